#pragma once
// The comments service's stand-in in tests: an AnswerFixture answering the
// service's paths ("/topic/load", "/topic/count", "/topic/comments",
// "/comment/submit", "/user/sso", "/user/logout", "/app/register") with what
// the test sets (platform/app/comments_service.h has the requests).
#include "testing/answer_fixture.h"

namespace testing_support {

using CommentsFixture = AnswerFixture;

}  // namespace testing_support

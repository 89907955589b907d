#pragma once
// The social-sharing service's stand-in in tests: an AnswerFixture that
// answers "/oauth/user?platform=<number>" per platform with a signed-in user
// (uid, token and the platform's raw profile), a failure or a cancellation,
// and records every request (platform/app/social_service.h has the wire
// form).
#include <string>
#include <vector>

#include "testing/answer_fixture.h"

namespace testing_support {

class SocialFixture {
 public:
  static inline const char* const kUserPath = "/oauth/user";

  std::string baseUrl() const { return server_.baseUrl(); }

  // profileJson: the platform's raw profile, a JSON object.
  void setUser(int platform, const std::string& uid, const std::string& token, const std::string& profileJson);
  void setFailure(int platform, int code, const std::string& message);
  void setCancelled(int platform);
  void setAnswer(int platform, FixtureAnswer answer);

  std::vector<RecordedRequest> userRequests() const { return server_.requestsFor(kUserPath); }
  AnswerFixture& server() { return server_; }

 private:
  AnswerFixture server_;
};

}  // namespace testing_support

#pragma once
// The sports service and the comments service answering with the sample
// data of testing/sample_data, for people trying the application without a
// phone (scripts/app) and for the tab walk's test: both on 127.0.0.1, ports
// chosen by the system.
//
// The data folder holds one JSON file per answer: "sports/sis-web/app/
// setting/getMenu.json" answers "/sis-web/app/setting/getMenu" of the sports
// service, "comments/topic/load.json" answers "/topic/load" of the comments
// service. A file named "<name>@<parameter>=<value>.json" answers the same
// path only when the request's parameter has that value, before the
// general answer (the match and news menus share one path, told apart by
// "type"; match and news details by "id"). A value no file names gets the
// general answer, or 404 when the path has none.
//
// A third server, the stream server, serves the media files a caller adds
// (with Range). "{{media}}" in an answer stands for its address, named by
// host name ("http://localhost:<port>", as the engine takes a stream URL on
// 127.0.0.1 for its own data cache): the sample play-URL answer of the live
// match points there.
#include <string>

#include <nlohmann/json.hpp>

#include "testing/answer_fixture.h"
#include "testing/cdn_fixture.h"
#include "testing/sports_fixture.h"

namespace testing_support {

class SampleServices {
 public:
  explicit SampleServices(const std::string& dataDirectory);

  SportsFixture& sports() { return sports_; }
  AnswerFixture& comments() { return comments_; }
  CdnFixture& media() { return media_; }
  // What "{{media}}" stands for.
  std::string mediaBaseUrl() const;
  // How many answer files were loaded.
  size_t answerCount() const { return answers_; }

  // The main bundle's settings that point the application at the services:
  // "SportsResourceHost", "SportsUserHost", "SportsStagingHost",
  // "PlayUrlServiceBaseUrl" (the sports service answers the play-URL paths
  // too) and "CommentsServiceHost".
  nlohmann::json bundleSettings() const;

 private:
  // First, so that its address is known when the answers are read.
  CdnFixture media_;
  SportsFixture sports_;
  AnswerFixture comments_;
  size_t answers_ = 0;
};

}  // namespace testing_support

#include "testing/social_fixture.h"

#include <nlohmann/json.hpp>

namespace testing_support {

void SocialFixture::setAnswer(int platform, FixtureAnswer answer) {
  server_.setAnswer(kUserPath, std::move(answer), std::make_pair(std::string("platform"), std::to_string(platform)));
}

void SocialFixture::setUser(int platform, const std::string& uid, const std::string& token,
                            const std::string& profileJson) {
  FixtureAnswer answer;
  answer.body = nlohmann::json{{"state", "success"},
                               {"uid", uid},
                               {"token", token},
                               {"profile", nlohmann::json::parse(profileJson)}}
                    .dump();
  setAnswer(platform, std::move(answer));
}

void SocialFixture::setFailure(int platform, int code, const std::string& message) {
  FixtureAnswer answer;
  answer.body = nlohmann::json{{"state", "fail"}, {"code", code}, {"message", message}}.dump();
  setAnswer(platform, std::move(answer));
}

void SocialFixture::setCancelled(int platform) {
  FixtureAnswer answer;
  answer.body = nlohmann::json{{"state", "cancel"}}.dump();
  setAnswer(platform, std::move(answer));
}

}  // namespace testing_support

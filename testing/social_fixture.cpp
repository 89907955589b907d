#include "testing/social_fixture.h"

#include <nlohmann/json.hpp>

namespace testing_support {
namespace {

FixtureAnswer socialAnswer(const nlohmann::json& body) {
  FixtureAnswer answer;
  answer.body = body.dump();
  return answer;
}

}  // namespace

void SocialFixture::setAnswer(const std::string& path, int platform, FixtureAnswer answer) {
  server_.setAnswer(path, std::move(answer), std::make_pair(std::string("platform"), std::to_string(platform)));
}

void SocialFixture::setUser(int platform, const std::string& uid, const std::string& token,
                            const std::string& profileJson) {
  setAnswer(platform, socialAnswer({{"state", "success"},
                                    {"uid", uid},
                                    {"token", token},
                                    {"profile", nlohmann::json::parse(profileJson)}}));
}

void SocialFixture::setShared(const std::string& path, int platform) {
  setAnswer(path, platform, socialAnswer({{"state", "success"}}));
}

void SocialFixture::setFailure(const std::string& path, int platform, int code, const std::string& message) {
  setAnswer(path, platform, socialAnswer({{"state", "fail"}, {"code", code}, {"message", message}}));
}

void SocialFixture::setCancelled(const std::string& path, int platform) {
  setAnswer(path, platform, socialAnswer({{"state", "cancel"}}));
}

}  // namespace testing_support

#include "platform/app/social_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/runloop/run_loop.h"
#include "testing/social_fixture.h"

namespace platform {
namespace {

class SocialServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SocialService::shared().reset();
    SocialServiceSettings settings;
    settings.host = fixture_.baseUrl();
    settings.installedPlatforms = {SocialPlatformWeChatSession};
    SocialServiceSettings::install(settings);
  }
  void TearDown() override {
    RunLoop::main().runUntilIdle();
    SocialServiceSettings::install(std::nullopt);
    SocialService::shared().reset();
  }

  struct Outcome {
    bool result = false;
    SocialUserInfo user;
    std::optional<Error> error;
    std::thread::id thread;
  };
  // Signs in on the platform and waits for the report, which comes on the
  // service's thread and is handed to the main loop as callers do.
  Outcome signIn(int platform, bool advanceToTimeout = false) {
    const size_t asked = fixture_.server().requestCount();
    std::optional<Outcome> outcome;
    SocialService::shared().getUserInfo(
        platform, SocialAuthOptions{}, [&](bool result, const SocialUserInfo& user, const std::optional<Error>& error) {
          Outcome reported{result, user, error, std::this_thread::get_id()};
          RunLoop::main().async([&outcome, reported] { outcome = reported; });
        });
    if (advanceToTimeout) {
      EXPECT_TRUE(fixture_.server().waitForRequests(asked + 1));
      RunLoop::main().advance(SocialService::kRequestTimeout);
    }
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return outcome.has_value(); }));
    return outcome.value_or(Outcome{});
  }

  ScopedSimulatedTime time_;
  testing_support::SocialFixture fixture_;
};

TEST_F(SocialServiceTest, ASignInReportsTheUserOnTheServicesOwnThread) {
  fixture_.setUser(22, "wx-openid", "wx-token", R"({"nickname": "微信用户", "headimgurl": "http://img.test/wx.png"})");
  EXPECT_TRUE(SocialService::shared().isClientInstalled(22));
  EXPECT_FALSE(SocialService::shared().isClientInstalled(24));

  const Outcome outcome = signIn(22);
  EXPECT_TRUE(outcome.result);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.user.uid, "wx-openid");
  EXPECT_EQ(outcome.user.token, "wx-token");
  EXPECT_EQ(outcome.user.rawData["headimgurl"], Value("http://img.test/wx.png"));
  EXPECT_NE(outcome.thread, std::this_thread::get_id());
  ASSERT_EQ(fixture_.userRequests().size(), 1u);
  EXPECT_EQ(fixture_.userRequests()[0].queryParameters.at("platform"), "22");

  SocialService::shared().cancelAuthorization(1);
  const auto calls = SocialService::shared().calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].operation, "getUserInfo");
  EXPECT_EQ(calls[0].arguments["viewStyle"], Value(2));
  EXPECT_EQ(calls[1], (SdkCall{"cancelAuthorization", *Value::parseJson(R"({"platform": 1})")}));
  for (const auto& call : calls) EXPECT_EQ(call.arguments.toJson().find("wx-token"), std::string::npos);
}

TEST_F(SocialServiceTest, RefusalsCancellationsAndSilenceAreFailures) {
  fixture_.setFailure(1, 21327, "expired");
  fixture_.setCancelled(6);
  testing_support::FixtureAnswer garbled;
  garbled.body = "<html>";
  fixture_.setAnswer(22, garbled);
  testing_support::FixtureAnswer silent;
  silent.silent = true;
  fixture_.setAnswer(24, silent);

  struct Row {
    int platform;
    int64_t code;
    bool silent;
  };
  for (const Row& row : {Row{1, 21327, false}, Row{6, SocialService::kErrorCancelled, false},
                         Row{22, SocialService::kErrorNoAnswer, false}, Row{24, SocialService::kErrorNoAnswer, true},
                         Row{23, SocialService::kErrorNoAnswer, false}}) {  // 23: no answer set (404)
    const Outcome outcome = signIn(row.platform, row.silent);
    EXPECT_FALSE(outcome.result) << row.platform;
    ASSERT_TRUE(outcome.error) << row.platform;
    EXPECT_EQ(outcome.error->domain, SocialService::kErrorDomain);
    EXPECT_EQ(outcome.error->code, row.code) << row.platform;
  }
}

}  // namespace
}  // namespace platform

/*
 * Drives the social-sharing client against a fixture HTTP server through sign-ins, shares and
 * callback URLs. Service callbacks arrive on a thread of the service's own, so the two helpers
 * post each report to the main run loop and run that loop until the last one is in; the tests then
 * read plain values. The service and its settings are process-wide, which is why set-up and
 * tear-down replace them around each test. Between them the tests check what the callbacks
 * reported, what the server received and what the call recorder kept.
 */
#include "platform/app/social_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/ui/image.h"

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
    // With 22 alone installed, a share through the client application of 24 is refused, while
    // sign-ins on other platforms still reach the server.
    settings.installedPlatforms = {SocialPlatformWeChatSession};
    SocialServiceSettings::install(settings);
  }
  void TearDown() override {
    // Blocks still queued run here, while the settings and the fixture are in place, so none is
    // left for the next test.
    RunLoop::main().runUntilIdle();
    // The settings hold the fixture's address, which must not outlive the fixture; it is destroyed
    // after this method.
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
    // Taken before the call, so that one more means this sign-in's own request. After three
    // earlier sign-ins of one request each, it is 3 and the wait below is for the fourth.
    const size_t asked = fixture_.server().requestCount();
    std::optional<Outcome> outcome;
    SocialService::shared().getUserInfo(
        platform, SocialAuthOptions{}, [&](bool result, const SocialUserInfo& user, const std::optional<Error>& error) {
          // The thread has to be read here: inside the posted block it would be the main loop's,
          // and a check against the main thread would prove nothing.
          Outcome reported{result, user, error, std::this_thread::get_id()};
          // Written on the main loop, where the waiting predicate also reads it, so no lock is
          // needed. The report is captured by value because the callback's references need not
          // last until the block runs.
          RunLoop::main().async([&outcome, reported] { outcome = reported; });
        });
    if (advanceToTimeout) {
      // Simulated time moves only once the request has reached the server. Moved earlier, the
      // request could start after the jump and its 30 seconds would still lie ahead.
      EXPECT_TRUE(fixture_.server().waitForRequests(asked + 1));
      RunLoop::main().advance(SocialService::kRequestTimeout);
    }
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return outcome.has_value(); }));
    // A failed expectation does not stop the helper, so an empty outcome becomes a default one,
    // without a result or an error, rather than a read of an empty optional.
    return outcome.value_or(Outcome{});
  }

  // One call of the share completion; code is empty when the call carried no error.
  struct Report {
    int platform;
    SocialShareState state;
    std::optional<int64_t> code;
    bool end;
    bool onServiceThread;
  };
  // Shares (through the client application, or the web interface with
  // web) and waits for the report with the end flag, in order.
  std::vector<Report> share(int platform, const SocialShareContent& content, bool web = false) {
    std::vector<Report> reports;
    const std::thread::id mainThread = std::this_thread::get_id();
    auto completion = [&reports, mainThread](int p, SocialShareState state, const Value&,
                                             const std::optional<Error>& error, bool end) {
      Report report{p, state, error ? std::optional<int64_t>(error->code) : std::nullopt, end,
                    std::this_thread::get_id() != mainThread};
      RunLoop::main().async([&reports, report] { reports.push_back(report); });
    };
    if (web) {
      SocialService::shared().shareContentViaWeb(platform, content, SocialAuthOptions{}, true, completion);
    } else {
      SocialService::shared().shareContent(platform, content, true, completion);
    }
    // A begin report alone keeps the loop running, since its end flag is false. The emptiness
    // check comes first because back() on an empty vector is undefined.
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return !reports.empty() && reports.back().end; }));
    return reports;
  }

  // Declared ahead of the fixture, so it is constructed first and destroyed last, and simulated
  // time covers the fixture's whole life.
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
  // The 2 is the default viewStyle of the options the helper passes.
  EXPECT_EQ(calls[0].arguments["viewStyle"], Value(2));
  EXPECT_EQ(calls[1], (SdkCall{"cancelAuthorization", *Value::parseJson(R"({"platform": 1})")}));
  for (const auto& call : calls) EXPECT_EQ(call.arguments.toJson().find("wx-token"), std::string::npos);
}

// A refusal keeps the server's own code, 21327, and a cancellation gives -2. An unreadable body, a
// time-out and a 404 all come out as -3.
TEST_F(SocialServiceTest, RefusalsCancellationsAndSilenceAreFailures) {
  fixture_.setFailure(1, 21327, "expired");
  fixture_.setCancelled(6);
  testing_support::FixtureAnswer garbled;
  garbled.body = "<html>";
  fixture_.setAnswer(22, garbled);
  testing_support::FixtureAnswer silent;
  // The server takes the request and never answers, so only the time-out can end this sign-in.
  silent.silent = true;
  fixture_.setAnswer(24, silent);

  struct Row {
    int platform;
    int64_t code;
    bool silent;
  };
  // The silent column makes the helper advance the clock; the other rows end with an answer and
  // need no time to pass.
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

TEST_F(SocialServiceTest, SharesPostTheirContentAndReportBeginThenTheOutcome) {
  using testing_support::SocialFixture;
  const std::string jpeg = Image::imageWithColor(Color{0, 0.5f, 1, 1}, Size{150, 150})->jpegRepresentation(0.8);
  const auto image = SocialImageAttachment::imageWithJPEGData(jpeg);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixelWidth, 150u);
  // The first 100 bytes are only a piece of the picture and do not decode, so no attachment is
  // made.
  EXPECT_FALSE(SocialImageAttachment::imageWithJPEGData(jpeg.substr(0, 100)));

  SocialShareContent content;
  // The ampersands here and in the URL test the form encoding: sent unescaped, the url field would
  // end at "id=a" and a stray field "b" would begin.
  content.text = "看球 & more";
  content.title = "标题";
  content.url = "http://m.test/live?id=a&b";
  content.mediaType = 4;
  content.image = image;
  fixture_.setShared(SocialFixture::kSharePath, 22);
  const auto reports = share(22, content);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].state, SocialShareStateBegin);
  EXPECT_FALSE(reports[0].end);
  EXPECT_EQ(reports[1].state, SocialShareStateSuccess);
  EXPECT_TRUE(reports[1].end);
  EXPECT_FALSE(reports[1].code);
  EXPECT_TRUE(reports[0].onServiceThread && reports[1].onServiceThread);
  const auto sent = fixture_.requestsFor(SocialFixture::kSharePath).at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.queryParameters.at("platform"), "22");
  EXPECT_EQ(sent.formParameters.at("text"), "看球 & more");
  EXPECT_EQ(sent.formParameters.at("url"), "http://m.test/live?id=a&b");
  EXPECT_EQ(sent.formParameters.at("mediaType"), "4");
  EXPECT_EQ(sent.formParameters.at("image"), jpeg);
  EXPECT_EQ(sent.formParameters.count("imageName"), 0u);
  const auto recorded = SocialService::shared().callsNamed("share").at(0).arguments;
  // The record holds the picture's byte count and size in pixels in place of the bytes, so the
  // expected text is built from the JPEG's actual length.
  const std::string imageRecord =
      R"({"jpegBytes": )" + std::to_string(jpeg.size()) + R"(, "width": 150, "height": 150})";
  EXPECT_EQ(recorded["image"], *Value::parseJson(imageRecord));
  EXPECT_EQ(recorded["statusBarTips"], Value(true));

  // Outcomes other than success, through either interface.
  fixture_.setFailure(SocialFixture::kSharePath, 22, 20003, "expired");
  fixture_.setCancelled(SocialFixture::kWebSharePath, 1);
  fixture_.setShared(SocialFixture::kWebSharePath, 6);
  testing_support::FixtureAnswer garbled;
  garbled.body = "{";
  fixture_.setAnswer(SocialFixture::kWebSharePath, 23, garbled);
  // From here on the shares carry a picture by name, which must arrive as "imageName" with no
  // "image" field.
  content.image = SocialImageAttachment::imageNamed("share_icon");
  struct Row {
    int platform;
    bool web;
    SocialShareState state;
    std::optional<int64_t> code;
  };
  // Platform 24 appears twice on purpose: through the client application it fails with -4 before
  // any request, while the web interface needs no installed client, sends the request and gets -3
  // from the 404.
  for (const Row& row : {Row{22, false, SocialShareStateFail, 20003},
                         Row{24, false, SocialShareStateFail, SocialService::kErrorNotInstalled},
                         Row{1, true, SocialShareStateCancel, SocialService::kErrorCancelled},
                         Row{6, true, SocialShareStateSuccess, std::nullopt},
                         Row{23, true, SocialShareStateFail, SocialService::kErrorNoAnswer},
                         Row{24, true, SocialShareStateFail, SocialService::kErrorNoAnswer}}) {  // 404
    SCOPED_TRACE(std::to_string(row.platform) + (row.web ? " web" : ""));
    const auto outcome = share(row.platform, content, row.web);
    // Two reports are required in each row, so even a share refused as not installed reports begin
    // before its failure.
    ASSERT_EQ(outcome.size(), 2u);
    EXPECT_EQ(outcome[0].state, SocialShareStateBegin);
    EXPECT_EQ(outcome[1].state, row.state);
    EXPECT_EQ(outcome[1].code, row.code);
  }
  // Not installed: nothing was sent for 24.
  EXPECT_EQ(fixture_.requestsFor(SocialFixture::kSharePath).size(), 2u);
  // Index 0 is platform 1's share, the first web row of the table.
  const auto web = fixture_.requestsFor(SocialFixture::kWebSharePath).at(0);
  EXPECT_EQ(web.formParameters.at("imageName"), "share_icon");
  EXPECT_EQ(web.formParameters.count("image"), 0u);
  EXPECT_EQ(SocialService::shared().callsNamed("shareWeb").at(0).arguments["viewStyle"], Value(2));
}

TEST_F(SocialServiceTest, TheURLHandlerTakesOnlyItsCallbackSchemes) {
  SocialServiceSettings settings;
  settings.callbackSchemes = {"wx1234abcd", "tencent100"};
  SocialServiceSettings::install(settings);
  struct Row {
    const char* url;
    const char* scheme;
    bool handled;
  };
  // The whole scheme must match, whatever its case: "Tencent100" is taken as "tencent100", but
  // "wx1234abcde", one letter longer than a listed scheme, is not, nor is a scheme that merely
  // appears in an https path. "1wx" yields no scheme because a URL scheme must start with a
  // letter.
  const Row rows[] = {
      {"wx1234abcd://oauth?code=1", "wx1234abcd", true}, {"Tencent100://qzapp/mqzone/0", "tencent100", true},
      {"wx1234abcde://oauth", "wx1234abcde", false},     {"https://example.com/wx1234abcd://", "https", false},
      {"://nothing", "", false},                         {"1wx://x", "", false},
      {"no scheme at all", "", false},                   {"", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(SocialService::urlScheme(row.url), row.scheme);
    EXPECT_EQ(SocialService::shared().handleOpenURL(row.url, "app", Value(), nullptr), row.handled);
  }
  // The URL itself, which may carry an authorisation code, is not recorded.
  const auto calls = SocialService::shared().callsNamed("handleOpenURL");
  // Refused URLs are recorded too: eight rows, eight calls.
  ASSERT_EQ(calls.size(), std::size(rows));
  // Comparing the complete text shows that no further field, such as the URL, slipped into the
  // record.
  EXPECT_EQ(calls[0].arguments.json().dump(), R"({"responseDelegate":false,"scheme":"wx1234abcd","sourceApplication":"app"})");
}

}  // namespace
}  // namespace platform

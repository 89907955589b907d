/*
 * Drives the shared play-URL client against a local HTTP fixture and checks what goes out and what
 * comes back. The test class points the client's base URL at the fixture, sets the network
 * interfaces and registers a recording analytics provider; its helpers start a request and run the
 * main loop until a handler has filled a PlayUrlOutcome. The tests then compare that outcome with
 * the fixture's recorded requests, the submitted events and the play log. The client, the bundle
 * settings and the analytics registry are shared by the whole process, so the constructor sets
 * them up and the destructor resets the last two.
 */
#include "app/playback/jp_net_work.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/analytics/recording_provider_test_support.h"
#include "app/playback/play_log.h"
#include "app/playback/playback_test_support.h"
#include "platform/foundation/environment.h"
#include "testing/sports_fixture.h"

namespace {

using platform::Value;
using testing_support::FixtureReply;

constexpr const char* kVodPath = "/sis-web/app/video/vod";
constexpr const char* kLivePath = "/sis-web/app/video/live";

// With silent set, the fixture takes the request and gives no answer, which is how the time-out
// and cancel tests keep a request running.
FixtureReply playUrlReply(int status, std::string body, bool silent = false) {
  FixtureReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.noAnswer = silent;
  return reply;
}

// What one request handed its caller.
struct PlayUrlOutcome {
  // Set by both handlers; the wait helper polls it, so a handler that left it false would look
  // like a request without an answer.
  bool done = false;
  bool onMainLoop = true;  // every handler ran on the main loop
  JPPlayItems items;
  bool failed = false;
  std::optional<std::string> failure;
};

class JPNetWorkTest : public playback_test::PlaybackTest {
 protected:
  // Analytics is reset before the provider is registered, so that events() counts the calls of
  // this test alone. With loopback as the sole interface there is no Wi-Fi address, and the client
  // sends its fall-back address unless a test sets other interfaces.
  JPNetWorkTest() {
    ORAnalytics::resetForTesting();
    platform::Error error;
    ORAnalytics::registerProvider(analytics_, &error);
    pointServiceAt(fixture_.baseUrl());
    platform::NetworkInterfaces::setAddresses(std::vector<platform::InterfaceAddress>{loopback()});
  }
  ~JPNetWorkTest() override {
    ORAnalytics::resetForTesting();
    platform::Bundle::mainBundle().setInfoDictionary(Value::object());
  }

  // Replaces the whole information dictionary, so any other setting, the fall-back client address
  // for one, goes back to its default.
  static void pointServiceAt(const std::string& baseUrl) {
    Value info = Value::object();
    info.set(JPNetWork::kServiceBaseUrlKey, baseUrl);
    platform::Bundle::mainBundle().setInfoDictionary(info);
  }

  static JPNetWork& client() { return JPNetWork::sharedJPNetWork(); }

  // Starts a request whose handlers fill outcome.
  static void start(bool live, const std::string& id, PlayUrlOutcome& outcome, const std::string& uid = "u7",
                    const std::string& nameOrFlag = "") {
    // Both handlers write through a reference, so the outcome must outlive the request. The
    // onMainLoop flag is combined with its old value: one call on another loop leaves it false for
    // good.
    auto success = [&outcome](const JPPlayItems& items) {
      outcome.done = true;
      outcome.onMainLoop = outcome.onMainLoop && platform::RunLoop::main().isCurrent();
      outcome.items = items;
    };
    auto failure = [&outcome](const std::optional<std::string>& message) {
      outcome.done = outcome.failed = true;
      outcome.onMainLoop = outcome.onMainLoop && platform::RunLoop::main().isCurrent();
      outcome.failure = message;
    };
    if (live) {
      client().requestLivePlayUrlWithLiveid(id, uid, nameOrFlag, success, failure);
    } else {
      client().requestPlayUrlWithVid(id, uid, nameOrFlag, success, failure);
    }
  }

  // Sends a request and runs the main loop until a handler has run.
  static PlayUrlOutcome request(bool live, const std::string& id = "v1", const std::string& uid = "u7",
                                const std::string& nameOrFlag = "") {
    // The outcome lives on this stack frame, which is why the wait comes before the return: the
    // handlers still refer to it until one of them has run.
    PlayUrlOutcome outcome;
    start(live, id, outcome, uid, nameOrFlag);
    EXPECT_TRUE(waitFor(outcome));
    EXPECT_TRUE(outcome.onMainLoop);
    return outcome;
  }

  static bool waitFor(const PlayUrlOutcome& outcome) {
    return platform::RunLoop::main().runUntil([&] { return outcome.done; });
  }

  // Runs what is still queued on the main loop before reading the day's log, so that lines written
  // from queued work are in the text.
  static std::string playLog() {
    platform::RunLoop::main().runUntilIdle();
    return testing_support::readFile(play_day_log_path());
  }

  // Keeps the submitEvent calls and drops the provider's other recorded operations, so that the
  // size checks count events and nothing else.
  std::vector<RecordedAnalyticsCall> events() const {
    std::vector<RecordedAnalyticsCall> out;
    for (const auto& call : analytics_->calls) {
      if (call.operation == "submitEvent") out.push_back(call);
    }
    return out;
  }

  testing_support::SportsFixture fixture_;
  std::shared_ptr<RecordingProvider> analytics_ = std::make_shared<RecordingProvider>();
};

// Compares the full request target, so a changed key, value or order fails the test. The replies
// are 404 because the query alone matters here; each request ends in its failure handler.
TEST_F(JPNetWorkTest, QueriesCarryTheTableKeysInOrder) {
  fixture_.setReply(kVodPath, playUrlReply(404, ""));
  fixture_.setReply(kLivePath, playUrlReply(404, ""));
  const std::vector<platform::InterfaceAddress> noWiFi = {loopback()};
  const std::vector<platform::InterfaceAddress> wifi = {loopback(), ipv4("en0", "192.168.1.23"),
                                                        link("en0", {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0xff})};
  const std::string vodTail = "&vtype=58,21,13,22,51,52&tss=m3u8&termid=2&platid=16&splatid=1601";
  const std::string liveTail = "&hwtype=iphone&ostype=un&termid=2&platid=10&splatid=1031";
  // The rows show when a pair is left out: an empty uid, id or name sends no key, and clientip
  // goes with a video id but not with a name alone. A live request without a flag takes the en0
  // link address, so the bytes 0a to ff become "0A:0B:0C:0D:0E:FF"; a given flag wins over it, and
  // with neither the key is absent. Colons and commas stay as they are, while the space in the
  // name becomes %20.
  struct Row {
    bool live;
    std::string id, uid, nameOrFlag;
    std::vector<platform::InterfaceAddress> interfaces;
    std::string target;
  } rows[] = {
      {false, "v1", "u7", "", wifi, "/sis-web/app/video/vod?version=1.0&from=8&uid=u7&vid=v1&clientip=192.168.1.23" + vodTail},
      {false, "v1", "", "", noWiFi, "/sis-web/app/video/vod?version=1.0&from=8&vid=v1&clientip=0.0.0.0" + vodTail},
      {false, "", "u7", "张 三", wifi, "/sis-web/app/video/vod?version=1.0&from=8&uid=u7&name=%E5%BC%A0%20%E4%B8%89" + vodTail},
      // An id cannot add parameters.
      {false, "a&vid=b", "u=7", "", noWiFi,
       "/sis-web/app/video/vod?version=1.0&from=8&uid=u%3D7&vid=a%26vid%3Db&clientip=0.0.0.0" + vodTail},
      {true, "l9", "u7", "", wifi, "/sis-web/app/video/live?version=1.0&from=8&liveid=l9&uid=u7&flag=0A:0B:0C:0D:0E:FF" + liveTail},
      {true, "l9", "u7", "given", wifi, "/sis-web/app/video/live?version=1.0&from=8&liveid=l9&uid=u7&flag=given" + liveTail},
      {true, "", "", "", noWiFi, "/sis-web/app/video/live?version=1.0&from=8" + liveTail},
  };
  for (const Row& row : rows) {
    platform::NetworkInterfaces::setAddresses(row.interfaces);
    // Clearing the recorded requests for each row lets the test demand exactly one and read it at
    // index 0.
    fixture_.clearRequests();
    request(row.live, row.id, row.uid, row.nameOrFlag);
    const auto seen = fixture_.requests();
    ASSERT_EQ(seen.size(), 1u) << row.target;
    EXPECT_EQ(seen[0].target, row.target);
    EXPECT_EQ(seen[0].method, "GET");
  }

  // The fall-back client address is a setting too.
  Value info = Value::object();
  info.set(JPNetWork::kServiceBaseUrlKey, fixture_.baseUrl());
  info.set(JPNetWork::kFallbackClientIpKey, "10.1.2.3");
  platform::Bundle::mainBundle().setInfoDictionary(info);
  platform::NetworkInterfaces::setAddresses(noWiFi);
  fixture_.clearRequests();
  request(false);
  EXPECT_EQ(fixture_.requests().at(0).queryParameters.at("clientip"), "10.1.2.3");

  // No parameter list and an empty list differ: the first gives no text, the second an empty text.
  EXPECT_EQ(JPNetWork::HTTPBodyWithParameters(std::nullopt), std::nullopt);
  EXPECT_EQ(JPNetWork::HTTPBodyWithParameters(JPNetWork::QueryPairs{}), "");
  // With an empty dictionary both URLs fall back to the default base address. This comes last,
  // since the client no longer points at the fixture afterwards.
  platform::Bundle::mainBundle().setInfoDictionary(Value::object());
  EXPECT_EQ(JPNetWork::getRequestUrl(false), "http://play-api.service.invalid/sis-web/app/video/vod");
  EXPECT_EQ(JPNetWork::getRequestUrl(true), "http://play-api.service.invalid/sis-web/app/video/live");
}

// Five entries go in and two items come out: "mp4_999" is no known key, and the text and the array
// are not objects. The JSON lists "mp4_350" first, yet "mp4_1080p3m" leads the items, so the order
// comes from the client's key list and not from the answer.
TEST_F(JPNetWorkTest, AnswersGiveItemsInTheOrderOfPreference) {
  fixture_.setJson(kVodPath, R"({"data": {"status": "200", "infos": {
      "mp4_350": {"mainUrl": "http://cdn/350.m3u8", "code": "12"},
      "mp4_999": {"mainUrl": "http://cdn/999.m3u8"},
      "mp4_800": "not an object",
      "mp4_180": [],
      "mp4_1080p3m": {"mainUrl": "http://cdn/1080.m3u8", "backUrl0": "http://b0", "backUrl1": "http://b1",
                      "backUrl2": 5, "token": "t0k", "code": 12}}}})");
  const PlayUrlOutcome vod = request(false);
  ASSERT_FALSE(vod.failed);
  ASSERT_EQ(vod.items.size(), 2u);
  const auto& best = *vod.items[0];
  EXPECT_EQ(best.bitStreamType(), "mp4_1080p3m");
  EXPECT_EQ(best.mainUrl(), "http://cdn/1080.m3u8");
  EXPECT_EQ(best.backUrl0(), "http://b0");
  EXPECT_EQ(best.backUrl1(), "http://b1");
  EXPECT_EQ(best.backUrl2(), std::nullopt);  // not text
  EXPECT_EQ(best.token(), "t0k");
  EXPECT_EQ(best.liveUrl(), std::nullopt);
  EXPECT_EQ(best.code(), 12);
  // The status is the text "200" in the answer and the code a plain 12 here but the text "12" in
  // the other entry; both forms give the same integers. The status belongs to the answer, so both
  // items carry it.
  EXPECT_EQ(best.status(), 200);
  EXPECT_EQ(best.playType(), 2u);
  EXPECT_EQ(vod.items[1]->bitStreamType(), "mp4_350");
  EXPECT_EQ(vod.items[1]->code(), 12);
  EXPECT_EQ(vod.items[1]->status(), 200);

  fixture_.setJson(kLivePath, R"({"data": {"status": 3, "infos": {
      "flv_350": {"url": "http://cdn/live350"},
      "flv_1000": {"url": "http://cdn/live1000", "code": " -12abc"},
      "mp4_800": {"mainUrl": "http://cdn/800.m3u8"}}}})");
  const PlayUrlOutcome live = request(true, "l9");
  ASSERT_EQ(live.items.size(), 2u);
  EXPECT_EQ(live.items[0]->bitStreamType(), "flv_1000");
  EXPECT_EQ(live.items[0]->liveUrl(), "http://cdn/live1000");
  EXPECT_EQ(live.items[0]->mainUrl(), std::nullopt);
  // Leading blanks are skipped, the sign is read and reading stops at the first character that is
  // no digit: " -12abc" gives -12.
  EXPECT_EQ(live.items[0]->code(), -12);
  EXPECT_EQ(live.items[1]->code(), 0);  // missing
  EXPECT_EQ(live.items[1]->status(), 3);
  EXPECT_EQ(live.items[1]->playType(), 1u);
  EXPECT_TRUE(events().empty());
}

// Covers answers that arrive but hold no usable stream. For a parsed answer the live kind hands
// its text to the failure handler where the on-demand kind hands over nothing; a status such as
// 404 is given as text by both. None of these cases submits an event, unlike a transport error.
TEST_F(JPNetWorkTest, AnswerFailuresReachTheFailureHandlerAndThePlayLog) {
  const std::string vodLine = "［error］ 请求点播接口失败－－－" + fixture_.baseUrl() + kVodPath;
  const std::string liveLine = "［error］ 请求直播接口失败－－－ " + fixture_.baseUrl() + kLivePath;
  // Printed as parsed: compact, members in name order.
  const std::string unknownOnly = R"({"data":{"infos":{"flv_999":{"url":"y"},"mp4_999":{"mainUrl":"x"}}}})";
  struct Row {
    bool live;
    int status;
    std::string body;
    std::optional<std::string> failure;
    std::string logged;  // what the play-log line ends with
  } rows[] = {
      {false, 404, "", "404", "\n404"},
      {true, 404, "", "404", "\n404"},
      {false, 200, "[]", std::nullopt, "\n[]"},
      {true, 200, "[]", "[]", "\n[]"},
      {false, 200, "<html>", std::nullopt, "\n(null)"},
      {true, 200, "<html>", std::nullopt, "\n(null)"},
      {false, 200, unknownOnly, std::nullopt, "\n" + unknownOnly},
      {true, 200, unknownOnly, unknownOnly, "\n" + unknownOnly},
      {true, 200, R"({"data": {"infos": "none"}})", R"({"data":{"infos":"none"}})", "\n" R"({"data":{"infos":"none"}})"},
      // Signed stream URLs reach the log without their signatures.
      {false, 200, R"({"data":{"infos":{"mp4_999":{"mainUrl":"http://cdn/a.m3u8?key=s3cret&tm=9"}}}})", std::nullopt,
       "\n" R"({"data":{"infos":{"mp4_999":{"mainUrl":"http://cdn/a.m3u8?key=***&tm=***"}}}})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    fixture_.setReply(row.live ? kLivePath : kVodPath, playUrlReply(row.status, row.body));
    const PlayUrlOutcome outcome = request(row.live, "i1");
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.failure, row.failure);
    const std::string line = (row.live ? liveLine : vodLine) + "?";
    const std::string log = playLog();
    // Rows of one kind write lines with the same beginning into the same log, so the search runs
    // from the end to find the entry of the present row. The "?" added to the line marks where the
    // query starts.
    const size_t at = log.rfind(line);
    ASSERT_NE(at, std::string::npos);
    const std::string entry = log.substr(at, log.find("\n时间戳:", at) - at);
    // Compares the end of the entry, since the query before it is covered by another test. The
    // minimum keeps the start index from wrapping below zero when the entry is shorter than the
    // expected text.
    EXPECT_EQ(entry.substr(entry.size() - std::min(entry.size(), row.logged.size())), row.logged);
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(JPNetWorkTest, TransportErrorsSubmitTheEventAndWriteThePlayLog) {
  // A fixture is started just to learn a port number and is gone when the block ends, so a
  // connection to that port finds nobody listening and fails in the transport.
  int closedPort = 0;
  {
    testing_support::SportsFixture gone;
    closedPort = gone.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(closedPort);
  pointServiceAt(base);
  const PlayUrlOutcome vod = request(false, "v1", "");
  EXPECT_TRUE(vod.failed);
  EXPECT_EQ(vod.failure, std::nullopt);  // transport errors give no failure reason
  const PlayUrlOutcome live = request(true, "l9", "");
  EXPECT_TRUE(live.failed);

  const auto submitted = events();
  ASSERT_EQ(submitted.size(), 2u);
  const std::string vodUrl = base + kVodPath + "?version=1.0&from=8&vid=v1&clientip=0.0.0.0"
                             "&vtype=58,21,13,22,51,52&tss=m3u8&termid=2&platid=16&splatid=1601";
  EXPECT_EQ(submitted[0].argument, "orvantaplayer.request_play_url_error");
  EXPECT_EQ(submitted[0].parameters["requestUrl"], Value(vodUrl));
  EXPECT_EQ(submitted[0].parameters["playType"], Value("vod"));
  EXPECT_EQ(submitted[0].parameters["Errordomain"], Value(platform::kHttpErrorDomain));
  EXPECT_TRUE(submitted[0].parameters["Error"].isObject());
  // Exactly these four keys are sent; the list is in byte order, where capitals come before small
  // letters.
  EXPECT_EQ(submitted[0].parameters.keys(), (std::vector<std::string>{"Error", "Errordomain", "playType", "requestUrl"}));
  EXPECT_EQ(submitted[1].parameters["playType"], Value("live"));

  const std::string log = playLog();
  const std::string description = submitted[0].parameters["Error"]["description"].textForm();
  // The two kinds log differently: the on-demand line puts the error's description right after
  // "(null)", while the live line, checked below, ends with "(null)" alone.
  EXPECT_NE(log.find("［error］ 请求点播接口失败－－－" + vodUrl + " \n(null)" + description + "\n时间戳:"),
            std::string::npos);
  EXPECT_NE(log.find("［error］ 请求直播接口失败－－- " + base + kLivePath + "?version=1.0&from=8&liveid=l9&hwtype="),
            std::string::npos);
  EXPECT_NE(log.find("&splatid=1031 \n (null)\n时间戳:"), std::string::npos);

  // An unconfigured service is never asked: the request fails at once.
  platform::Bundle::mainBundle().setInfoDictionary(Value::object());
  EXPECT_TRUE(request(false).failed);
  EXPECT_EQ(events().size(), 3u);
}

// The test clock stands in for real time: 1.9 s leaves the request running, and 0.2 s more makes
// 2.1 s, past the limit of 2.0 s.
TEST_F(JPNetWorkTest, SilentServiceFailsAfterTwoSecondsAndCancelTakesTheTransportPath) {
  fixture_.setReply(kVodPath, playUrlReply(200, "", true));
  fixture_.setReply(kLivePath, playUrlReply(200, "", true));
  PlayUrlOutcome timedOut;
  start(false, "v1", timedOut);
  // The request must have reached the fixture before the clock is moved. The count adds up over
  // the test, hence 3 further down: this one and the two that are cancelled.
  ASSERT_TRUE(fixture_.waitForRequests(1));
  platform::RunLoop::main().runUntilIdle();
  time_->advance(1.9);
  EXPECT_FALSE(timedOut.done);
  time_->advance(0.2);
  EXPECT_TRUE(timedOut.failed);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].parameters["playType"], Value("vod"));

  PlayUrlOutcome vod;
  PlayUrlOutcome live;
  start(false, "v2", vod);
  start(true, "l2", live);
  ASSERT_TRUE(fixture_.waitForRequests(3));
  client().cancelTask();
  ASSERT_TRUE(waitFor(vod));
  ASSERT_TRUE(waitFor(live));
  EXPECT_TRUE(vod.failed);
  EXPECT_TRUE(live.failed);
  // One event from the time-out and one from each cancelled request.
  ASSERT_EQ(events().size(), 3u);
  EXPECT_EQ(events()[2].parameters["Error"]["description"], Value("cancelled"));
  // The slots keep the cancelled tasks.
  ASSERT_TRUE(client().vodtask() && client().livetask());
  EXPECT_EQ(client().vodtask()->state(), platform::HttpTask::State::Completed);
  EXPECT_EQ(client().vodtask()->originalRequest().timeoutInterval, 2.0);
  client().cancelTask();  // completed tasks stay as they are
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(events().size(), 3u);
}

// Holds back the answer to the first request while the second is answered, which shows that a new
// request leaves the older one of its kind running.
TEST_F(JPNetWorkTest, TwoRequestsOfOneKindBothAnswerInArrivalOrder) {
  // The future is shared because the handler keeps a copy of it. If an assertion ends the test
  // early, the destroyed promise makes the future ready and the waiting handler goes on; the
  // ten-second limit bounds the wait in any case.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fixture_.setHandler(kVodPath, [released](const testing_support::RecordedRequest& request) {
    // The first request is answered only once the test lets it go.
    if (request.queryParameters.at("vid") == "first") released.wait_for(std::chrono::seconds(10));
    FixtureReply reply;
    reply.body = R"({"data": {"infos": {"mp4_800": {"mainUrl": "http://cdn/)" + request.queryParameters.at("vid") + "\"}}}}";
    return reply;
  });
  std::vector<std::string> answered;
  const auto success = [&answered](const JPPlayItems& items) { answered.push_back(*items.at(0)->mainUrl()); };
  client().requestPlayUrlWithVid("first", "", "", success, nullptr);
  // Makes sure that the first request is already at the service before the second is sent, so the
  // arrival order checked below comes from the held answer and not from the order of connecting.
  ASSERT_TRUE(fixture_.waitForRequests(1));
  client().requestPlayUrlWithVid("second", "", "", success, nullptr);
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return answered.size() == 1; }));
  release.set_value();
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return answered.size() == 2; }));
  EXPECT_EQ(answered, (std::vector<std::string>{"http://cdn/second", "http://cdn/first"}));
}

}  // namespace

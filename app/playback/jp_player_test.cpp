/*
 * Drives JPPlayer against fixture services and compares what it tells its host, which analytics
 * events it submits and what it stores and logs. PlayerTestBase puts the process-wide singletons
 * into a known state; the fixtures derived from it then choose what the player talks to: an
 * unstarted bridge, a delivery node serving files, or a running engine. A test sets the service's
 * answer first, loads, and runs the main loop until a recorded callback shows the step is reached.
 * Two clocks are in play: real time limits the waits for network and decoding, while playback
 * advances on the simulated time_. The recorders accumulate, so a later phase either clears them
 * or counts on from the earlier one.
 */
#include "app/playback/jp_player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/analytics/recording_provider_test_support.h"
#include "app/playback/jp_cat_time.h"
#include "app/playback/ozm_service.h"
#include "app/playback/play_log.h"
#include "app/playback/engine_stream_test_support.h"
#include "app/playback/playback_test_support.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/user_defaults.h"
#include "platform/media/audio_session.h"
#include "platform/net/http_session.h"
#include "platform/net/reachability.h"
#include "testing/cdn_fixture.h"
#include "testing/service_fixtures.h"
#include "testing/sports_fixture.h"

namespace {

using platform::Value;

// The fixture answers by path, so an answer must be set on the path that matches the live flag
// passed to loadMovieWithVid.
constexpr const char* kPlayerVodPath = "/sis-web/app/video/vod";
constexpr const char* kPlayerLivePath = "/sis-web/app/video/live";
// Real time for answers, reading and decoding; never reached when all is well.
constexpr double kPlayerWaitSeconds = 30.0;

// What the player told its host, in order.
class RecordingPlayerDelegate : public JPPlayerControlDelegate {
 public:
  // Sampled inside the callback, so an entry keeps the position of that tick even after playback
  // has moved on.
  struct Progress {
    double position;
    double duration;
  };

  // Holds callback names without arguments. Headset and volume reports go to their own vectors, so
  // route or volume changes never disturb a comparison of this sequence.
  std::vector<std::string> calls;
  std::vector<Progress> progress;
  std::vector<bool> headsets;
  std::vector<float> volumes;

  int count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }

  void playLoadStateChanged(JPPlayer&) override { calls.push_back("playLoadStateChanged"); }
  // Adds to both calls and progress. A test that clears just one of them can no longer match the
  // two by index.
  void playbackTimeChanged(JPPlayer& player) override {
    calls.push_back("playbackTimeChanged");
    progress.push_back({player.currentPlaybackTime(), player.duration()});
  }
  void playbackStreamArray(JPPlayer&) override { calls.push_back("playbackStreamArray"); }
  void preparedToPlay(JPPlayer&) override { calls.push_back("preparedToPlay"); }
  void playbackFinshed(JPPlayer&) override { calls.push_back("playbackFinshed"); }
  void loadMovieFailed(JPPlayer&) override { calls.push_back("loadMovieFailed"); }
  void enableScrubber(JPPlayer&) override { calls.push_back("enableScrubber"); }
  void disableScrubber(JPPlayer&) override { calls.push_back("disableScrubber"); }
  void startActivity() override { calls.push_back("startActivity"); }
  void stopActivity() override { calls.push_back("stopActivity"); }
  void syncHeadset(bool headphones) override { headsets.push_back(headphones); }
  void volumeChanged(float volume) override { volumes.push_back(volume); }
};

// One stream entry of a play-URL answer.
struct StreamEntry {
  std::string key;
  std::string url;
};

// Builds the service's answer as JSON. One vod entry gives
// {"data":{"status":1,"infos":{"mp4_800":{"mainUrl":"..."}}}}. The order of entries matters: the
// player falls back to the first offered key and streamArray is compared in the offered order.
std::string playUrlAnswer(bool live, const std::vector<StreamEntry>& entries) {
  Value infos = Value::object();
  for (const StreamEntry& entry : entries) {
    Value item = Value::object();
    // The two kinds carry the address under different names, "url" for live and "mainUrl" for vod,
    // so the flag here must agree with the path the answer is set on.
    item.set(live ? "url" : "mainUrl", entry.url);
    infos.set(entry.key, item);
  }
  Value data = Value::object();
  data.set("status", 1);
  data.set("infos", infos);
  Value answer = Value::object();
  answer.set("data", data);
  return answer.toJson();
}

// The player's world for one test: a home of its own on simulated time, a
// recording analytics provider, the play-URL service on a fixture and the
// player with its recording host.
class PlayerTestBase : public playback_test::PlaybackTest {
 protected:
  // The members are constructed before this body runs, so analytics_ can be registered and
  // service_ already has its base URL for setInfo. The analytics reset comes before the
  // registration because the other order would act on the provider just added.
  PlayerTestBase() {
    ORAnalytics::resetForTesting();
    platform::Error error;
    ORAnalytics::registerProvider(analytics_, &error);
    platform::AudioSession::sharedInstance().resetForTesting();
    // Loopback alone keeps the results independent of the machine's own interfaces. The AirPlay
    // test replaces this list to add a Wi-Fi address.
    platform::NetworkInterfaces::setAddresses(std::vector<platform::InterfaceAddress>{loopback()});
    setInfo(Value::object());
  }
  ~PlayerTestBase() override {
    // A derived fixture may have released the player already; resetting an empty pointer again
    // does nothing.
    player_.reset();  // released first: it stops the engine's channel
    JPOzmService::sharedPlayerOzmService().resetForTesting();
    ORAnalytics::resetForTesting();
    platform::AudioSession::sharedInstance().resetForTesting();
    platform::Bundle::mainBundle().setInfoDictionary(Value::object());
    JPCatTime::sharedInstance().setTimer_cap({});  // the marks are process-wide
  }

  // The bundle's settings, with the play-URL service on the fixture.
  void setInfo(Value info) {
    // Set last, so the fixture's address wins over any base URL already present in the settings
    // passed in.
    info.set(JPNetWork::kServiceBaseUrlKey, service_.baseUrl());
    platform::Bundle::mainBundle().setInfoDictionary(info);
  }
  static void setPlayLog(bool on) { platform::UserDefaults::standardUserDefaults()->setBool(on, "write_play_log"); }

  // On a repeated call the new player is built before the assignment lets go of the old one, so
  // events from the old player's release can follow the new one's creation. Both report to the
  // same host_ and analytics_.
  void makePlayer() {
    player_ = std::make_shared<JPPlayer>(platform::Rect(0, 0, 320, 180));
    player_->setPlayerDelegate(host_);
  }
  // Runs the main loop until the condition holds and returns false on timeout, so callers assert
  // the result. It must be called from the test body or a helper, not from a callback that the
  // loop itself is running.
  bool waitFor(const std::function<bool()>& condition) {
    return platform::RunLoop::main().runUntil(condition, kPlayerWaitSeconds);
  }
  // Counts from the last clear of host_->calls, not from the moment of waiting: a callback
  // recorded earlier satisfies it. To wait for a repeat, clear the calls or raise count, as the
  // end-of-play check does with 3.
  bool waitForCall(const std::string& call, int count = 1) {
    return waitFor([&] { return host_->count(call) >= count; });
  }

  // Identifiers of the submitted events (plain and timing), in order.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& call : analytics_->calls) {
      // Timed events recorded as eventDidBegin or eventWillEnd are left out, so exact comparisons
      // of the sequence concern submissions alone.
      if (call.operation == "submitEvent" || call.operation == "submitTimingEvent") out.push_back(call.argument);
    }
    return out;
  }
  int eventCount(const std::string& identifier) const {
    // events() returns a fresh vector at each call, so it is kept in one variable; begin and end
    // taken from two calls would belong to different vectors.
    const auto all = events();
    return static_cast<int>(std::count(all.begin(), all.end(), identifier));
  }
  // Searches from the newest call backwards and returns null when nothing matches. The pointer
  // leads into analytics_->calls, so it must be used before another call is recorded or the vector
  // is cleared.
  const RecordedAnalyticsCall* lastEvent(const std::string& identifier) const {
    for (auto it = analytics_->calls.rbegin(); it != analytics_->calls.rend(); ++it) {
      // rfind with position 0 can match only at the start, which makes this a prefix test covering
      // both submitEvent and submitTimingEvent.
      if (it->argument == identifier && it->operation.rfind("submit", 0) == 0) return &*it;
    }
    return nullptr;
  }
  static std::string playLog() {
    // Lets work queued on the main loop finish before the file is read, so the text does not
    // depend on how far the loop had got.
    platform::RunLoop::main().runUntilIdle();
    return testing_support::readFile(play_day_log_path());
  }
  // Counts matches that do not overlap: the search goes on behind the match, so "aa" occurs twice
  // in "aaaa". The part must not be empty, because its length is what moves the search forward.
  static int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }

  // Members are destroyed in reverse order, so the player declared last goes first and the host,
  // the provider and the service outlive it.
  testing_support::SportsFixture service_;
  std::shared_ptr<RecordingProvider> analytics_ = std::make_shared<RecordingProvider>();
  std::shared_ptr<RecordingPlayerDelegate> host_ = std::make_shared<RecordingPlayerDelegate>();
  std::shared_ptr<JPPlayer> player_;
};

// Without the engine: the bridge is one whose start failed (port 0), or none.
class JPPlayerTest : public PlayerTestBase {
 protected:
  JPPlayerTest() {
    // An unstarted bridge still builds loopback URLs, with port 0. That lets the choice of stream
    // and address be checked in full, although opening such a URL fails.
    JPOzmService::sharedPlayerOzmService().setOzmservice(OzmService::createUnstartedForTesting());
    makePlayer();
  }
};

// A stored key wins if it is offered. With nothing stored, the kind's default is taken, flv_1000
// for live and mp4_800 for vod, or else the first offered. A stored key that is not offered skips
// the default too: with flv_350 stored and flv_720p, flv_1000 offered, flv_720p is played.
TEST_F(JPPlayerTest, ChoosesTheStoredKeyTheKindsDefaultOrTheFirstOffered) {
  struct Row {
    const char* name;
    bool live;
    std::optional<std::string> stored;
    std::vector<std::string> offered;  // in the answer
    std::string played;
  } rows[] = {
      {"live default", true, std::nullopt, {"flv_1080p3", "flv_1300", "flv_1000"}, "flv_1000"},
      {"vod without its default", false, std::nullopt, {"mp4_1300", "mp4_350"}, "mp4_1300"},
      {"vod default", false, std::nullopt, {"mp4_720p", "mp4_800", "mp4_350"}, "mp4_800"},
      {"stored key", false, "mp4_350", {"mp4_720p", "mp4_800", "mp4_350"}, "mp4_350"},
      {"stored key not offered", true, "flv_350", {"flv_720p", "flv_1000"}, "flv_720p"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto defaults = platform::UserDefaults::standardUserDefaults();
    // The last digit is the kind, 1 for live and 0 for vod, so a choice made for one kind does not
    // affect the other.
    const std::string storedKey = row.live ? "current_User_Stream1" : "current_User_Stream0";
    defaults->setObject(row.stored ? Value(*row.stored) : Value(), storedKey);
    std::vector<StreamEntry> entries;
    for (const std::string& key : row.offered) entries.push_back({key, "http://cdn.example/" + key + ".m3u8"});
    service_.setJson(row.live ? kPlayerLivePath : kPlayerVodPath, playUrlAnswer(row.live, entries));
    host_->calls.clear();
    // A fresh player for the row, so the stream chosen for the row before cannot influence this
    // one.
    makePlayer();
    player_->loadMovieWithVid("v1", row.live, "Final");
    // By this callback the stream and both its URLs are settled. The failure to open port 0 comes
    // separately and is of no interest here.
    ASSERT_TRUE(waitForCall("playbackStreamArray"));
    EXPECT_EQ(player_->currentStream(), row.played);
    EXPECT_EQ(player_->streamArray(), row.offered);
    EXPECT_EQ(player_->currentPlayUrl(), "http://cdn.example/" + row.played + ".m3u8");
    // Compares the prefix alone, since the rest is the encoded stream URL.
    EXPECT_EQ(player_->currentPlayOzmUrl().rfind("http://127.0.0.1:0/play?enc=base64&url=", 0), 0u)
        << player_->currentPlayOzmUrl();
    EXPECT_EQ(player_->URL(), player_->currentPlayOzmUrl());
    defaults->removeObjectForKey(storedKey);
  }
}

// A chosen stream that gives no playable item is a failed load, with the
// play-log lines that say why.
TEST_F(JPPlayerTest, AStreamThatCannotBePlayedFailsTheLoad) {
  setPlayLog(true);
  // The query has one parameter that the log must mask and one it must keep: key comes out as ***,
  // while x=1 stays readable.
  service_.setJson(kPlayerVodPath, playUrlAnswer(false, {{"mp4_800", "http://cdn.example/a.m3u8?key=s3cret&x=1"}}));

  // The bridge's start failed: the loopback URL is on port 0 and the item
  // cannot even be opened.
  player_->loadMovieWithVid("v1", false, "Final");
  ASSERT_TRUE(waitForCall("loadMovieFailed"));
  EXPECT_EQ(eventCount("orvantapalyer.on_error"), 1);
  EXPECT_EQ(eventCount("orvantapalyer.playFailed"), 1);
  EXPECT_EQ(player_->readyPlay(), false);
  const std::string failed = playLog();
  EXPECT_EQ(occurrences(failed, "［error］ Invalid argument \n The media could not be opened."), 1) << failed;
  EXPECT_EQ(occurrences(failed, "［error］ assetFailedToPrepareForPlayback 请求返回播放url"
                                "http://cdn.example/a.m3u8?key=***&x=1 \n 当前播放ozm_urlhttp://127.0.0.1:0/play?"),
            1)
      << failed;
  EXPECT_EQ(failed.find("s3cret"), std::string::npos);

  // No bridge at all: no loopback URL, one line and a failed load.
  JPOzmService::sharedPlayerOzmService().setOzmservice(nullptr);
  // Without this the wait below would be met by the failure already recorded for the first load.
  host_->calls.clear();
  player_->loadMovieWithVid("v1", false, "Final");
  ASSERT_TRUE(waitForCall("loadMovieFailed"));
  EXPECT_EQ(player_->currentPlayOzmUrl(), "");
  // Still 1 from the first load, while playFailed has risen to 2. With no loopback URL there is no
  // item that could report an error, so this path goes straight to the failed load.
  EXPECT_EQ(eventCount("orvantapalyer.on_error"), 1);
  EXPECT_EQ(eventCount("orvantapalyer.playFailed"), 2);
  EXPECT_EQ(occurrences(playLog(), "［error］ 点播ozm url 为空 请求播放url为http://cdn.example/a.m3u8?key=***&x=1"), 1);
}

TEST_F(JPPlayerTest, StopDuringTheRequestCancelsItAndReportsTheTimeWithoutAFrame) {
  testing_support::FixtureReply silent;
  // Keeps the request open, so that stop() meets it in flight rather than already answered.
  silent.noAnswer = true;
  service_.setReply(kPlayerVodPath, silent);
  player_->loadMovieWithVid("v1", false, "");
  // Makes sure the request has reached the service before time moves; otherwise stop() could come
  // before anything was sent.
  ASSERT_TRUE(service_.waitForRequests(1));
  // These 1.5 simulated seconds are the "1500" in back_time, which is given in milliseconds.
  // Nothing was played, so playtime stays at "0.00".
  time_->advance(1.5);
  player_->stop();
  ASSERT_TRUE(waitForCall("loadMovieFailed"));
  const auto* back = lastEvent("orvantapalyer.back_time");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->parameters,
            objectValue({{"vid", "v1"}, {"videotype", "vod"}, {"title", ""}, {"playbacktime", "1500"}}));
  // The events of stop() itself come first; the cancelled request's error and the failed load
  // close the list. That is why the test waits for loadMovieFailed before it compares.
  EXPECT_EQ(events(), (std::vector<std::string>{"orvantaplayer.loading", "orvantapalyer.vodPlay",
                                                "orvantapalyer.load", "orvantapalyer.get_play_url",
                                                "orvantapalyer.back_time", "orvantapalyer.playtime",
                                                "orvantapalyer.stop", "orvantaplayer.request_play_url_error",
                                                "orvantapalyer.playFailed"}));
  // A user without an id is sent as the empty text.
  EXPECT_EQ(lastEvent("orvantaplayer.loading")->parameters,
            objectValue({{"vid", "v1"}, {"userid", ""}, {"videotype", "vod"}, {"title", ""}}));
  const auto* playtime = lastEvent("orvantapalyer.playtime");
  EXPECT_EQ(playtime->operation, "submitTimingEvent");
  EXPECT_EQ(playtime->parameters, objectValue({{"playtime", "0.00"}}));
}

TEST_F(JPPlayerTest, AnswersAfterTheHostLeftChangeNothingButFailuresReport) {
  struct Row {
    int status;
    bool failed;
  } rows[] = {{200, false}, {500, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    testing_support::FixtureReply reply;
    reply.status = row.status;
    // The 500 reply carries the same usable body, so the status alone decides between silence and
    // a reported failure.
    reply.body = playUrlAnswer(true, {{"flv_1000", "http://cdn.example/live"}});
    service_.setReply(kPlayerLivePath, reply);
    // Drops the previous row's request, which would otherwise satisfy waitForRequests(1) before
    // this row has sent one.
    service_.clearRequests();
    host_->calls.clear();
    makePlayer();
    player_->setUid("u7");
    player_->loadMovieWithVid("l9", true, "Derby");
    // Set before the main loop runs again, so the host has left by the time the answer is handled.
    player_->setIsLeavePlay(true);
    ASSERT_TRUE(service_.waitForRequests(1));
    // The checks below are mostly about what did not happen, so they mean something only once the
    // task has completed and the idle run after it has delivered its callbacks.
    ASSERT_TRUE(waitFor([&] { return JPNetWork::sharedJPNetWork().livetask()->state() == platform::HttpTask::State::Completed; }));
    time_->runUntilIdle();
    EXPECT_EQ(host_->count("loadMovieFailed"), row.failed ? 1 : 0);
    EXPECT_EQ(host_->count("playbackStreamArray"), 0);
    EXPECT_TRUE(player_->streamArray().empty());
    EXPECT_EQ(player_->avplayer(), nullptr);
  }
  // The live request's timed event: opened twice, never closed.
  EXPECT_EQ(std::count_if(analytics_->calls.begin(), analytics_->calls.end(),
                          [](const RecordedAnalyticsCall& c) { return c.operation == "eventDidBegin"; }),
            2);
  EXPECT_EQ(std::count_if(analytics_->calls.begin(), analytics_->calls.end(),
                          [](const RecordedAnalyticsCall& c) { return c.operation == "eventWillEnd"; }),
            0);
}

// Nothing was loaded, so there is no URL to reopen. The failure is reported within the call
// itself, which is why no wait is needed, and no item is created.
TEST_F(JPPlayerTest, ReactivationWithoutAStoredUrlFails) {
  player_->ozmActivePlay();
  EXPECT_EQ(host_->calls, (std::vector<std::string>{"loadMovieFailed"}));
  EXPECT_EQ(events(), (std::vector<std::string>{"orvantapalyer.playFailed"}));
  EXPECT_EQ(player_->playerItem(), nullptr);
}

// With AirPlay video on, a new answer is opened at the device's Wi-Fi
// address; a stream switch opens the loopback address again.
TEST_F(JPPlayerTest, AirPlayOpensTheWiFiAddressOnlyForANewAnswer) {
  // setAddresses takes the whole list, so loopback has to be named again beside the Wi-Fi
  // interface.
  platform::NetworkInterfaces::setAddresses(std::vector<platform::InterfaceAddress>{loopback(), ipv4("en0", "192.168.1.5")});
  service_.setJson(kPlayerVodPath, playUrlAnswer(false, {{"mp4_800", "http://cdn.example/800.m3u8"},
                                                   {"mp4_350", "http://cdn.example/350.m3u8"}}));
  player_->setAirPlayOpen(true);
  player_->loadMovieWithVid("v1", false, "Final");
  ASSERT_TRUE(waitForCall("playbackStreamArray"));
  const std::string loopback = player_->currentPlayOzmUrl();
  // Everything behind the host, starting with ":0/play?". Comparing with this tail shows that
  // AirPlay changes the host and leaves port, path and query alone.
  const std::string tail = loopback.substr(std::string("http://127.0.0.1").size());
  EXPECT_EQ(player_->URL(), "http://192.168.1.5" + tail);

  // Takes effect within the call: the new stream comes from the answer already held, with no
  // further request to wait for. The choice is also stored under the vod key for later loads.
  player_->setCurrentRes(std::string("mp4_350"));
  EXPECT_EQ(player_->currentPlayUrl(), "http://cdn.example/350.m3u8");
  EXPECT_EQ(player_->URL().rfind("http://127.0.0.1:0/play?", 0), 0u) << player_->URL();
  EXPECT_EQ(platform::UserDefaults::standardUserDefaults()->stringForKey("current_User_Stream0"), "mp4_350");
}

TEST_F(JPPlayerTest, AudioRouteAndVolumeReachTheHostOncePrepared) {
  service_.setJson(kPlayerVodPath, playUrlAnswer(false, {{"mp4_800", "http://cdn.example/800.m3u8"}}));
  player_->loadMovieWithVid("v1", false, "Final");
  ASSERT_TRUE(waitForCall("playbackStreamArray"));
  auto& session = platform::AudioSession::sharedInstance();
  EXPECT_TRUE(session.isActive());
  for (const char* route : {"Headphone", "AirTunes", "Speaker", "LineOut"}) {
    session.changeRouteForTesting(std::string(route));
    // Delivers the change before the next one is made, so the reports keep the order of the
    // routes.
    time_->runUntilIdle();
  }
  // Four route changes give two reports, true and then false: a change of route does not always
  // reach the host.
  EXPECT_EQ(host_->headsets, (std::vector<bool>{true, false}));
  platform::MusicPlayerController::applicationMusicPlayer().setVolume(0.25f);
  time_->runUntilIdle();
  // 0.25 has an exact float representation, so the vectors can be compared for equality without a
  // tolerance.
  EXPECT_EQ(host_->volumes, (std::vector<float>{0.25f}));

  player_->stop();
  session.changeRouteForTesting(std::string("Headphone"));
  time_->runUntilIdle();
  // Still the two reports from before: after stop() a new route no longer reaches the host.
  EXPECT_EQ(host_->headsets.size(), 2u);
}

TEST_F(JPPlayerTest, SurfaceControlBarAndFillMode) {
  EXPECT_EQ(player_->backgroundColor(), platform::Color::blackColor());
  EXPECT_TRUE(player_->clipsToBounds());
  EXPECT_TRUE(player_->isFullScreen());
  EXPECT_EQ(player_->playbackView()->frame(), platform::Rect(0, 0, 320, 180));
  EXPECT_EQ(platform::AudioSession::sharedInstance().category(), platform::AudioSessionCategory::MediaPlayback);

  player_->addPlayControlView();
  const auto bar = player_->playControlView();
  ASSERT_NE(bar, nullptr);
  // The bar is 60 high and sits at the bottom edge: 180 - 60 = 120 here, and 360 - 60 = 300 after
  // the resize below.
  EXPECT_EQ(bar->frame(), platform::Rect(0, 120, 320, 60));
  // The cast yields the address of the player's delegate interface, which can differ from the
  // address of the JPPlayer object itself when there are several bases.
  EXPECT_EQ(bar->playDelegate().get(), static_cast<JPControlViewControlDelegate*>(player_.get()));
  EXPECT_EQ(player_->subviews().back(), bar);
  player_->setFrame(platform::Rect(0, 0, 640, 360));
  // Changing the frame does not have to move the subviews at once; this forces the layout before
  // their frames are read.
  player_->layoutIfNeeded();
  EXPECT_EQ(bar->frame(), platform::Rect(0, 300, 640, 60));
  EXPECT_EQ(player_->playbackView()->frame(), platform::Rect(0, 0, 640, 360));

  // The player starts in full screen, so switching off and then on gives two real changes and two
  // size events.
  player_->setFullScreen(false);
  EXPECT_EQ(player_->playbackView()->videoGravity(), platform::VideoGravity::ResizeAspect);
  player_->setFullScreen(true);
  EXPECT_EQ(player_->playbackView()->videoGravity(), platform::VideoGravity::ResizeAspectFill);
  EXPECT_EQ(eventCount("orvantapalyer.video_size_changed"), 2);
}

// A field missing from a node prints as (null), a JSON null as <null> and false as 0; numbers and
// strings print as they are. A list entry that is not an object still gets its line, with (null)
// throughout. Fields outside the fixed set, such as n2's location, are left out.
TEST(JPPlayerCDNInfoTest, ReportsTheNodesOfAStateReply) {
  const std::string nodes =
      R"({"errorCode":0,"data":{"gslbData":{"ercode":0,"nodelist":[
          {"name":"n1","playlevel":1,"detail":"d1","leavetime":30,"aid":"a","slicetime":2.5,"gone":false},
          {"name":"n2","location":"http://n2/x"},
          "not a node",
          {"name":"n3","playlevel":"3","gone":null}]}}})";
  const std::string tail =
      "&&CDN信息"
      "－－－－－name:n1 --playlevel:1 --detail:d1 --leavetime:30 --aid:a --slicetime:2.5 --gone:0"
      "－－－－－name:n2 --playlevel:(null) --detail:(null) --leavetime:(null) --aid:(null) --slicetime:(null) --gone:(null)"
      "－－－－－name:(null) --playlevel:(null) --detail:(null) --leavetime:(null) --aid:(null) --slicetime:(null) --gone:(null)"
      "－－－－－name:n3 --playlevel:3 --detail:(null) --leavetime:(null) --aid:(null) --slicetime:(null) --gone:<null>";
  EXPECT_EQ(JPPlayer::cdnInfoReport(200, nodes, "http://cdn/a.m3u8?tm=1&key=k", "v1", "Final"),
            "播放url:http://cdn/a.m3u8?tm=***&key=***&&播放ID:v1&&播放标题：Final" + tail);
  // An empty URL, id or title drops its label along with the value, but the node part keeps its
  // leading "&&" even when nothing stands before it.
  EXPECT_EQ(JPPlayer::cdnInfoReport(200, nodes, "", "", ""), tail);
  EXPECT_EQ(JPPlayer::cdnInfoReport(200, R"({"data":{"gslbData":{"nodelist":[]}}})", "", "v1", ""),
            "&&播放ID:v1&&CDN信息");

  // These replies give no report at all, as opposed to an empty one: a status other than 200, an
  // empty body, or a level of the JSON that is absent or of the wrong type. An empty nodelist with
  // status 200 does not belong here; it yields the heading without nodes.
  struct Row {
    int status;
    const char* body;
  } nothing[] = {
      {404, R"({"data":{"gslbData":{"nodelist":[]}}})"},
      {200, ""},
      {200, "[1]"},
      {200, R"({"data":[]})"},
      {200, R"({"data":{"gslbData":"x"}})"},
      {200, R"({"data":{"gslbData":{"nodelist":{"name":"n"}}}})"},
      {200, R"({"data":{"gslbData":{}}})"},
  };
  for (const Row& row : nothing) EXPECT_EQ(JPPlayer::cdnInfoReport(row.status, row.body, "u", "i", "t"), std::nullopt) << row.body;
}

// ------------------------------------------------------ on real streams

// The stream: ffmpeg's 10 s HLS stream (testing/media: five 2 s segments).
class PlayerMediaBase : public PlayerTestBase {
 protected:
  // The stream is made once for the suite. If that fails, SetUp skips the tests with the reason
  // instead of failing them. JPPlayerEngineE2E replaces both functions and does not consult
  // ready_.
  static void SetUpTestSuite() { ready_ = playback_test::EngineStream::makeStream(); }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << playback_test::EngineStream::skipReason();
  }

  static std::string playlist(bool withEnd) { return playback_test::EngineStream::playlist(withEnd); }
  // End of the last loaded range in seconds, or 0 while nothing is loaded.
  static double loadedEnd(const platform::MediaPlayerItem& item) {
    const auto ranges = item.loadedTimeRanges();
    return ranges.empty() ? 0.0 : ranges.back().end();
  }
  // Until the current item is ready and likely to keep up.
  bool waitUntilPlayable() {
    // Readiness alone is not enough: an item can be ready while the player still waits for data,
    // and simulated time advanced then would not count as play.
    return waitFor([&] {
      const auto& item = player_->playerItem();
      return item && player_->readyPlay() && item->isPlaybackLikelyToKeepUp() && !player_->isLoading();
    });
  }
  bool waitUntilWholeStreamRead() {
    return waitFor([&] { return player_->playerItem() && player_->playerItem()->isReadingFinished(); });
  }

  static inline bool ready_ = false;
};

class JPPlayerMediaE2E : public PlayerMediaBase {
 protected:
  JPPlayerMediaE2E() { cdn_.addDirectory(playback_test::EngineStream::stream().directory, "/"); }
  // The player goes before the node that may still hold one of its requests.
  ~JPPlayerMediaE2E() override { player_.reset(); }
  // As a member of the derived class it is destroyed before the base destructor starts, so the
  // base's own release of the player would come too late; hence the reset in this destructor.
  testing_support::CdnFixture cdn_;
};

// A stall is reported as buffering only when more than five seconds of a
// known duration are left; a live item has no duration, so it never is.
TEST_F(JPPlayerMediaE2E, OnlyAnItemWithADurationReportsBufferingStart) {
  struct Row {
    const char* name;
    bool withEnd;
    const char* held;  // the segment the library waits for (a live item starts three before the edge)
    // On demand, segments 0 and 1 give 4 s before the held one, so a stall there leaves 6 of 10 s,
    // above the five-second limit. The live item starts at segment 2 and has 2 and 3 loaded, also
    // 4 s, but has no duration to measure against.
    int bufferingStarts;
  } rows[] = {{"on demand", true, "/seg002.ts", 1}, {"live", false, "/seg004.ts", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cdn_.clearFaults();
    cdn_.clearRequests();
    testing_support::CdnFault hold;
    hold.kind = testing_support::CdnFault::kHold;
    // Placed before the load, so the library cannot fetch the segment before the hold applies.
    cdn_.addFault(row.held, hold);
    cdn_.setFile("/index.m3u8", playlist(row.withEnd), "application/vnd.apple.mpegurl");
    makePlayer();
    analytics_->calls.clear();
    player_->loadMovie(cdn_.url("/index.m3u8"));
    ASSERT_TRUE(waitUntilPlayable());
    // Looked at again every fifth of a second: the held request may come
    // between the look and the count a wait starts from.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kPlayerWaitSeconds);
    while (cdn_.requestsFor(row.held).empty()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no request for " << row.held;
      cdn_.waitForRequests(cdn_.requestCount() + 1, 0.2);
    }
    time_->runUntilIdle();
    // More than one segment must be loaded, or play could not pass the 2 s that are checked after
    // the stall.
    ASSERT_GT(loadedEnd(*player_->playerItem()), 2.0);
    // Well beyond the loaded part, so play is sure to run dry at the held segment.
    time_->advance(10.0);
    ASSERT_TRUE(waitFor([&] { return player_->isLoading(); }));
    EXPECT_GT(player_->currentPlaybackTime(), 2.0);
    EXPECT_EQ(eventCount("orvantapalyer.buffering_start"), row.bufferingStarts);
    // The live item is loading too, yet its state stays at playing: state and event follow the
    // same decision.
    EXPECT_EQ(player_->playState(), row.bufferingStarts ? JPPlayStateBuffering : JPPlayStatePlaying);
    cdn_.release(row.held);
    // Released within the row, so the player is gone before the next row clears the faults and
    // swaps the playlist.
    player_.reset();
  }
}

// ------------------------------------------------ through the engine

// The engine in this process as the application starts it (its port picked
// by the system, its time service a fixture), nginx serving the stream by
// host name, the play-URL service offering it as "mp4_800" and, from
// another path, as "mp4_350".
class JPPlayerEngineE2E : public PlayerMediaBase {
 protected:
  static void SetUpTestSuite() { playback_test::EngineStream::setUpSuite(); }
  static void TearDownTestSuite() { playback_test::EngineStream::tearDownSuite(); }
  void SetUp() override {
    if (!playback_test::EngineStream::skipReason().empty()) GTEST_SKIP() << playback_test::EngineStream::skipReason();
    Value info = Value::object();
    info.set(JPNetWork::kServiceBaseUrlKey, service_.baseUrl());
    engine_ = std::make_unique<playback_test::EngineStream::Engine>(info);
    service_.setJson(kPlayerVodPath, playUrlAnswer(false, {{"mp4_800", nginxUrl("/index.m3u8")},
                                                     {"mp4_350", nginxUrl("/low/index.m3u8")}}));
    makePlayer();
  }
  void TearDown() override {
    // Releasing a player sends its stop URL to the bridge, so the engine must still be running.
    // When SetUp skipped, both pointers are empty and the resets do nothing.
    player_.reset();
    engine_.reset();
  }
  static std::string nginxUrl(const std::string& path) { return playback_test::EngineStream::url(path); }

  // Loads "v1" and waits until the whole stream is read and playing.
  void loadAndRead() {
    // With the whole stream read, later jumps in simulated time cannot stall on the network. The
    // assertions end only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as
    // well.
    player_->loadMovieWithVid("v1", false, "Final");
    ASSERT_TRUE(waitForCall("preparedToPlay")) << ::testing::PrintToString(host_->calls);
    ASSERT_TRUE(waitUntilWholeStreamRead());
    ASSERT_TRUE(waitUntilPlayable());
    ASSERT_TRUE(player_->isPlaying());
  }
  // Lands a seek the player started and waits until it plays on.
  void settleSeek() {
    ASSERT_TRUE(waitFor([&] {
      return !player_->isLoading() && player_->playerItem()->isPlaybackLikelyToKeepUp();
    }));
  }

  std::unique_ptr<playback_test::EngineStream::Engine> engine_;
};

TEST_F(JPPlayerEngineE2E, AVideoIdPlaysThroughTheEngine) {
  setPlayLog(true);
  analytics_->calls.clear();
  ASSERT_NO_FATAL_FAILURE(loadAndRead());
  EXPECT_EQ(player_->currentStream(), "mp4_800");
  EXPECT_EQ(player_->currentPlayUrl(), nginxUrl("/index.m3u8"));
  EXPECT_NE(player_->currentPlayOzmUrl().find("/play?enc=base64&url="), std::string::npos);
  EXPECT_NEAR(player_->duration(), 10.0, 0.01);
  EXPECT_EQ(player_->playState(), JPPlayStatePlaying);
  const std::vector<std::string> expectedCalls = {"startActivity", "playbackStreamArray", "disableScrubber",
                                                  "playbackTimeChanged", "startActivity", "playLoadStateChanged"};
  ASSERT_GE(host_->calls.size(), expectedCalls.size());
  // Compares the first six calls only, since the order of what follows depends on how reading and
  // decoding proceed.
  EXPECT_EQ(std::vector<std::string>(host_->calls.begin(), host_->calls.begin() + 6), expectedCalls);
  EXPECT_EQ(host_->count("enableScrubber"), 1);
  EXPECT_GE(host_->count("stopActivity"), 1);
  EXPECT_EQ(host_->count("loadMovieFailed"), 0);

  // Progress every half second of play.
  player_->addPlayerTimeObserver();
  // The load has already reported progress once; clearing leaves just the ticks of the loop below.
  // Six steps of 0.5 s should give positions 0.5 to 3.0, and the same 3 s come back as the play
  // time after stop().
  host_->progress.clear();
  for (int step = 0; step < 6; ++step) time_->advance(0.5);
  ASSERT_EQ(host_->progress.size(), 6u);
  for (size_t i = 0; i < host_->progress.size(); ++i) {
    EXPECT_NEAR(host_->progress[i].position, 0.5 * static_cast<double>(i + 1), 0.05) << i;
    EXPECT_NEAR(host_->progress[i].duration, 10.0, 0.01);
  }
  EXPECT_GT(player_->playbackView()->presentedFrameCount(), 0);

  testing::internal::CaptureStdout();
  player_->stop();
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("Local stop url is: http://127.0.0.1:"), std::string::npos) << console;
  EXPECT_NE(console.find("/play/stop?enc=base64&url="), std::string::npos);
  EXPECT_EQ(console.find("OZM-DEMO: Error getting"), std::string::npos) << console;
  EXPECT_EQ(player_->avplayer(), nullptr);
  EXPECT_FALSE(player_->isPlaying());

  // The item's keep-up may be reported while the player starts, before the
  // first frame is: the second "buffering_end" is checked apart.
  std::vector<std::string> submitted = events();
  // Starts behind the first five events, the last of which is the "buffering_end" that always
  // comes at that place, so what is found and removed is the second one.
  const auto keptUp = std::find(submitted.begin() + 5, submitted.end(), "orvantapalyer.buffering_end");
  ASSERT_NE(keptUp, submitted.end()) << ::testing::PrintToString(submitted);
  submitted.erase(keptUp);
  EXPECT_EQ(submitted, (std::vector<std::string>{
                           "orvantaplayer.loading", "orvantapalyer.vodPlay", "orvantapalyer.load",
                           "orvantapalyer.get_play_url",
                           "orvantapalyer.buffering_end",  // the stall every prepare starts with
                           "orvantapalyer.on_prepared", "orvantapalyer.start", "orvantapalyer.play_first_frame",
                           "orvantapalyer.ozm_stop", "orvantapalyer.ozm_service_disconnected",
                           "orvantapalyer.playtime", "orvantapalyer.stop"}));
  EXPECT_EQ(lastEvent("orvantapalyer.play_first_frame")->parameters,
            objectValue({{"vid", "v1"}, {"videotype", "vod"}, {"title", "Final"}}));
  const auto* playtime = lastEvent("orvantapalyer.playtime");
  EXPECT_EQ(playtime->parameters, objectValue({{"playtime", "3.00"}}));
  EXPECT_NEAR(playtime->duration, 3.0, 1e-6);

  const std::string log = playLog();
  // The times are 0 because no simulated time passes during the load, however long it takes in
  // reality.
  for (const char* line : {"［time］ 请求点播地址时间:0  Final&&v1", "［time］ ozm获取linkurl时间:0  Final&&v1",
                           "［time］ ozm至播放第一帧时间:0  Final&&v1", "［time］ 准备播放函数执行时间:0  Final&&v1"}) {
    EXPECT_EQ(occurrences(log, line), 1) << line << "\n" << log;
  }
  auto defaults = platform::UserDefaults::standardUserDefaults();
  for (const char* key : {"record_request_time", "record_ozm_play_time", "record_ozm_end_play_time", "record_preparePlay"})
    EXPECT_TRUE(defaults->objectForKey(key).isNumber()) << key;
  EXPECT_EQ(defaults->integerForKey("record_play__count"), 1);
  EXPECT_EQ(defaults->integerForKey("record_play_kabob_count"), 1);
  EXPECT_NEAR(defaults->doubleForKey("record_play_time"), 3.0, 1e-6);

  // The last stream's stop URL is kept: the release sends it again.
  analytics_->calls.clear();
  testing::internal::CaptureStdout();
  player_.reset();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Local stop url is: http://127.0.0.1:"), std::string::npos);
  // The list has no second playtime or stop event: the play was already closed by stop(), and the
  // release adds just the bridge's events and its own.
  EXPECT_EQ(events(), (std::vector<std::string>{"orvantapalyer.ozm_stop", "orvantapalyer.ozm_service_disconnected",
                                                "orvantapalyer.release"}));
}

TEST_F(JPPlayerEngineE2E, SeeksEndsAndReactivation) {
  ASSERT_NO_FATAL_FAILURE(loadAndRead());
  analytics_->calls.clear();
  host_->calls.clear();

  player_->pause();
  EXPECT_FALSE(player_->isPlaying());
  EXPECT_EQ(lastEvent("orvantapalyer.pause")->parameters,
            objectValue({{"vid", "v1"}, {"videotype", "vod"}, {"title", "Final"}}));
  player_->play();
  EXPECT_TRUE(player_->isPlaying());
  EXPECT_EQ(events(), (std::vector<std::string>{"orvantapalyer.pause", "orvantapalyer.start"}));

  // An exact seek on the ready item; its end is reported at the next ready.
  player_->seekToTime(6);
  ASSERT_NO_FATAL_FAILURE(settleSeek());
  // Exact equality holds because no simulated time passes while the seek settles.
  EXPECT_DOUBLE_EQ(player_->currentPlaybackTime(), 6.0);
  EXPECT_EQ(eventCount("orvantapalyer.seek_start"), 1);
  EXPECT_EQ(eventCount("orvantapalyer.seek_end"), 0);
  EXPECT_EQ(eventCount("orvantapalyer.buffering_start"), 0);  // a seek is no stall

  // Back in the foreground at 4.9 s: a new item, sought to 4 s.
  player_->seekToTime(4);
  ASSERT_NO_FATAL_FAILURE(settleSeek());
  time_->advance(0.9);
  // Copied rather than held by reference, because the next call replaces the player's item.
  const auto before = player_->playerItem();
  player_->ozmActivePlay();
  EXPECT_NE(player_->playerItem(), before);
  ASSERT_TRUE(waitForCall("preparedToPlay"));
  ASSERT_NO_FATAL_FAILURE(settleSeek());
  EXPECT_DOUBLE_EQ(player_->currentPlaybackTime(), 4.0);
  // The seeks to 6 s and 4 s and the one made by the reactivation give three starts. Only the new
  // item became ready afterwards, so there is a single end.
  EXPECT_EQ(eventCount("orvantapalyer.seek_start"), 3);
  EXPECT_EQ(eventCount("orvantapalyer.seek_end"), 1);
  EXPECT_TRUE(player_->isPlaying());

  // A seek to -1 or to the duration ends the item at once.
  for (int64_t target : {int64_t{-1}, int64_t{10}}) {
    player_->seekToTime(target);
  }
  EXPECT_EQ(host_->count("playbackFinshed"), 2);
  EXPECT_EQ(eventCount("orvantapalyer.playfinshed"), 2);
  // Unchanged: both targets are treated as the end of play, not as seeks.
  EXPECT_EQ(eventCount("orvantapalyer.seek_start"), 3);

  // Played to its end: one report.
  ASSERT_TRUE(waitUntilWholeStreamRead());
  // The last position was 4 s, so the end of the 10 s stream is 6 s of play away; 14 half-second
  // steps give 7.
  for (int step = 0; step < 14; ++step) time_->advance(0.5);
  ASSERT_TRUE(waitForCall("playbackFinshed", 3));
  // Time beyond the end, to show that the report is not repeated.
  time_->advance(1.0);
  EXPECT_EQ(eventCount("orvantapalyer.playfinshed"), 3);
  EXPECT_FALSE(player_->isPlaying());
}

TEST_F(JPPlayerEngineE2E, AStreamSwitchResumesAtTheWholeSecond) {
  ASSERT_NO_FATAL_FAILURE(loadAndRead());
  time_->advance(5.7);
  // Cleared after the 5.7 s of play, so the first event seen is the one the switch itself submits.
  analytics_->calls.clear();
  host_->calls.clear();
  testing::internal::CaptureStdout();
  player_->setCurrentRes(std::string("mp4_350"));
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("Local stop url is: "), std::string::npos);
  EXPECT_EQ(console.find("OZM-DEMO: Error getting"), std::string::npos) << console;
  EXPECT_EQ(platform::UserDefaults::standardUserDefaults()->stringForKey("current_User_Stream0"), "mp4_350");
  EXPECT_EQ(player_->currentStream(), "mp4_350");
  EXPECT_EQ(player_->currentPlayUrl(), nginxUrl("/low/index.m3u8"));

  ASSERT_TRUE(waitForCall("preparedToPlay"));
  ASSERT_NO_FATAL_FAILURE(settleSeek());
  // The fraction is dropped, 5.7 becoming 5, whereas the play time reported for the old stream
  // keeps it as "5.70".
  EXPECT_DOUBLE_EQ(player_->currentPlaybackTime(), 5.0);
  EXPECT_TRUE(player_->isPlaying());
  const auto all = events();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.front(), "orvantapalyer.set_stream_quality_type");
  EXPECT_EQ(eventCount("orvantapalyer.seek_start"), 1);
  EXPECT_EQ(eventCount("orvantapalyer.seek_end"), 1);
  EXPECT_EQ(eventCount("orvantapalyer.play_first_frame"), 0);  // only a load's first ready
  EXPECT_EQ(eventCount("orvantapalyer.back_time"), 0);
  EXPECT_EQ(lastEvent("orvantapalyer.playtime")->parameters, objectValue({{"playtime", "5.70"}}));
}

// The engine's content-delivery nodes of a load-balanced stream, kept once
// per player; with the play-log switch off they reach no log.
TEST_F(JPPlayerEngineE2E, TheContentDeliveryNodesAreKeptOncePerPlayer) {
  setPlayLog(false);
  testing_support::GslbFixture gslb;
  // The prefix tells the answers apart: a report built from the second answer would name m1 to m3
  // instead of n1 to n3, so an unchanged text shows it was not fetched anew.
  const auto answerNamed = [&](const std::string& prefix) {
    testing_support::GslbAnswer answer = testing_support::GslbAnswer::to(nginxUrl("/index.m3u8"));
    answer.nodes = {{prefix + "1", nginxUrl("/index.m3u8")},
                    {prefix + "2", nginxUrl("/low/index.m3u8")},
                    {prefix + "3", nginxUrl("/index.m3u8")}};
    return answer;
  };
  gslb.setAnswer("/vod/gslb", answerNamed("n"));
  const std::string streamUrl = gslb.url("/vod/gslb?vid=7");
  service_.setJson(kPlayerVodPath, playUrlAnswer(false, {{"mp4_800", streamUrl}}));
  auto defaults = platform::UserDefaults::standardUserDefaults();

  player_->loadMovieWithVid("v1", false, "Final");
  ASSERT_TRUE(waitFor([&] { return defaults->stringForKey(JPPlayer::kCDNInfoKey).has_value(); }));
  // The fixture's nodes appear in the report by name alone, so the other fields print as absent.
  const std::string none = " --playlevel:(null) --detail:(null) --leavetime:(null) --aid:(null) --slicetime:(null) --gone:(null)";
  const std::string report = "播放url:" + streamUrl + "&&播放ID:v1&&播放标题：Final&&CDN信息－－－－－name:n1" + none +
                             "－－－－－name:n2" + none + "－－－－－name:n3" + none;
  EXPECT_EQ(defaults->stringForKey(JPPlayer::kCDNInfoKey), report);
  EXPECT_EQ(gslb.requestsFor("/vod/gslb").size(), 1u);

  // A second load in the same player asks nothing more: once its first
  // frame is shown, a request of ours to the same route, sent after any the
  // player could have sent, finds the report unchanged.
  gslb.setAnswer("/vod/gslb", answerNamed("m"));
  player_->loadMovieWithVid("v2", false, "Replay");
  // The analytics are not cleared in this test, so the count covers the first frames of both
  // loads.
  ASSERT_TRUE(waitFor([&] { return eventCount("orvantapalyer.play_first_frame") == 2; }));
  const auto bridge = JPOzmService::sharedPlayerOzmService().ozmservice();
  platform::HttpRequest probe;
  probe.url = bridge->statePlayUrl(bridge->tessaroUrl(streamUrl)) + "&gslb=1";
  auto session = platform::HttpSession::create(platform::SessionConfiguration::defaultSessionConfiguration());
  // 0 means no reply yet and -1 a request that ended without a response, so a failed probe ends
  // the wait at once and shows up in the status check.
  int probeStatus = 0;
  session->dataTask(probe, [&](const std::shared_ptr<platform::HttpTask>&,
                               const std::optional<platform::HttpResponse>& response, const std::string&,
                               const std::optional<platform::Error>&) {
    probeStatus = response ? response->statusCode : -1;
  });
  ASSERT_TRUE(waitFor([&] { return probeStatus != 0; }));
  // Lets callbacks queued alongside the probe's run before the stored report is compared.
  time_->runUntilIdle();
  EXPECT_EQ(probeStatus, 200);
  EXPECT_EQ(defaults->stringForKey(JPPlayer::kCDNInfoKey), report);
  EXPECT_EQ(playLog().find("CDN信息"), std::string::npos);
}

}  // namespace

// The media player on real streams: ffmpeg's 10 s HLS stream (testing/media:
// H.264 160x120 at 25 frames a second, AAC, five 2 s segments; its frames
// sit at 0.023 + 0.04 k s of item time) served by nginx or by the
// content-delivery fixture with faults. Reading and decoding are real; the
// play clock is the main run loop's simulated clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "platform/media/media_player.h"
#include "platform/media/media_player_item.h"
#include "platform/media/player_layer_view.h"
#include "platform/runloop/run_loop.h"
#include "testing/cdn_fixture.h"
#include "testing/media.h"
#include "testing/nginx.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

constexpr double kWaitSeconds = 30.0;  // real time for reading and decoding; never reached when all is well

// What an item tells: its notifications and the observed keys' values.
class ItemWatch {
 public:
  // The Initial option records each key's value at once, so the lists begin with the state before
  // any change. Create the watch right after the item, before the loop runs: changes arrive on the
  // main loop, so none is missed.
  explicit ItemWatch(const std::shared_ptr<MediaPlayerItem>& item) : item_(item) {
    NotificationCenter::defaultCenter().addObserver(this, "", item.get(), [this](const Notification& n) {
      notifications.push_back(n.name);
      if (n.name == kMediaPlayerItemNewErrorLogEntryNotification)
        comments.push_back(*n.userInfo["errorComment"].stringValue());
    });
    for (const char* key : {"status", "playbackLikelyToKeepUp", "playbackBufferEmpty"}) {
      item->addObserver(this, key, KeyValueObservingOptionNew | KeyValueObservingOptionInitial,
                        [this](const std::string& k, const ObservedChange& c) { values[k].push_back(c.newValue); });
    }
  }
  // Both registrations capture this, so they must go before the members do. The watch holds the
  // item strongly until then, so a test that wants to destroy the item cannot keep a watch on it.
  ~ItemWatch() {
    NotificationCenter::defaultCenter().removeObserver(this);
    item_->removeObserver(this);
  }
  int count(const char* name) const { return static_cast<int>(std::count(notifications.begin(), notifications.end(), name)); }
  bool logMentions(const std::string& text) const {
    for (const std::string& comment : comments) {
      if (comment.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::vector<std::string> notifications;
  std::vector<std::string> comments;
  std::map<std::string, std::vector<Value>> values;

 private:
  std::shared_ptr<MediaPlayerItem> item_;
};

// Strong references to all three parts, so a test decides when each is let go. Left alone, they
// are released in reverse order: layer, player, item.
struct Rig {
  std::shared_ptr<MediaPlayerItem> item;
  std::shared_ptr<MediaPlayer> player;
  std::shared_ptr<PlayerLayerView> layer;
};

// Gives 0 when nothing is loaded, which is also the case while a seek is pending.
double loadedEnd(const MediaPlayerItem& item) {
  const auto ranges = item.loadedTimeRanges();
  return ranges.empty() ? 0.0 : ranges.back().end();
}

// The stream is built once and shared through static members, while each test has its own
// simulated clock and delivery fixture, so faults and requests do not carry over between tests.
class MediaPlayerE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_support::HlsStreamSpec spec;
    spec.seconds = 10;
    spec.segmentSeconds = 2;
    ready_ = testing_support::makeHlsStream(spec, stream_, error_);
  }
  void SetUp() override {
    // If the stream could not be built, each test is skipped with the reason kept in error_
    // instead of failing.
    if (!ready_) GTEST_SKIP() << error_;
    cdn_.addDirectory(stream_.directory, "/");
  }

  // The stream's playlist; without the end tag it is a live one. replace
  // names other URIs for some segments (by index).
  static std::string playlist(bool withEnd, const std::map<size_t, std::string>& replace = {}) {
    // Each segment is declared as 2 s long, so five of them add up to the 10 s duration the tests
    // expect.
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (size_t i = 0; i < stream_.segmentNames.size(); ++i) {
      const auto it = replace.find(i);
      text += "#EXTINF:2.000000,\n" + (it != replace.end() ? it->second : stream_.segmentNames[i]) + "\n";
    }
    return withEnd ? text + "#EXT-X-ENDLIST\n" : text;
  }

  // Reading starts as soon as the item is created, but its results reach the item through the main
  // loop, so a caller can still add observers before anything changes.
  Rig open(const std::string& url) {
    Rig rig;
    rig.item = MediaPlayerItem::createWithURL(url);
    rig.player = MediaPlayer::createWithPlayerItem(rig.item);
    rig.layer = std::make_shared<PlayerLayerView>(Rect(0, 0, 320, 180));
    rig.layer->setPlayer(rig.player);
    return rig;
  }
  bool waitFor(const std::function<bool()>& condition) { return time->runUntil(condition, kWaitSeconds); }
  // Waits (real time) until the fixture was asked for path.
  void waitForRequestOf(const std::string& path) {
    while (cdn_.requestsFor(path).empty()) ASSERT_TRUE(cdn_.waitForRequests(cdn_.requestCount() + 1, kWaitSeconds));
  }
  // A failed item ends the wait too, so a broken stream is reported at once and not after the full
  // time limit.
  bool waitUntilReady(const Rig& rig) {
    return waitFor([&] { return rig.item->status() != MediaPlayerItemStatus::Unknown; }) &&
           rig.item->status() == MediaPlayerItemStatus::ReadyToPlay;
  }
  // Advances in steps until the item played to its end (or 30 s passed).
  void playToTheEnd(Rig& rig, ItemWatch& watch) {
    rig.player->play();
    // At most 60 steps of 0.5 s, which is 30 s of item time. A fatal assertion in here leaves only
    // this helper, so callers still check the end notification themselves.
    for (int step = 0; step < 60 && watch.count(kMediaPlayerItemDidPlayToEndTimeNotification) == 0; ++step) {
      // Simulated time moves only when there is something to play or reading is over; otherwise
      // the steps could be used up while real reading is still under way.
      ASSERT_TRUE(waitFor([&] { return rig.item->isPlaybackLikelyToKeepUp() || rig.item->isReadingFinished(); }));
      time->advance(0.5);
    }
  }

  static inline testing_support::HlsStream stream_;
  static inline std::string error_;
  static inline bool ready_ = false;
  ScopedSimulatedTime time;
  testing_support::CdnFixture cdn_;
};

TEST_F(MediaPlayerE2E, PlaysAStreamNginxServesOnTheLoopClock) {
  const std::string nginxProgram = testing_support::nginxProgram();
  if (nginxProgram.empty()) GTEST_SKIP() << "nginx is not installed";
  testing_support::TempDir www, work;
  testing_support::writeFile(www.file("index.m3u8"), playlist(true));
  for (const std::string& name : stream_.segmentNames)
    testing_support::writeFile(www.file(name), testing_support::readFile(stream_.directory + "/" + name));
  testing_support::NginxFileServer nginx(nginxProgram, www.path(), work.path());
  ASSERT_NE(nginx.port(), 0) << testing_support::readFile(work.file("error.log"));

  Rig rig = open(nginx.url("/index.m3u8"));
  ItemWatch watch(rig.item);
  std::vector<Value> currentItems;
  // The observer goes through the player's current item, so it hears the tracks once as the
  // initial value and once more when the item opens.
  rig.player->addObserver(&currentItems, "currentItem.tracks", KeyValueObservingOptionNew | KeyValueObservingOptionInitial,
                          [&](const std::string&, const ObservedChange& c) { currentItems.push_back(c.newValue); });
  ASSERT_TRUE(waitUntilReady(rig)) << rig.item->error()->localizedDescription();
  // Exactly unknown and then ready: the item announces a status only when it differs from the last
  // one told.
  EXPECT_EQ(watch.values["status"], (std::vector<Value>{Value(0), Value(1)}));
  EXPECT_EQ(rig.item->duration(), MediaTime::withSeconds(10.0));
  EXPECT_EQ(rig.item->tracks(),
            (std::vector<MediaTrack>{{1, "video", "H.264", Size{160, 120}, true}, {2, "audio", "AAC", Size{}, true}}));
  ASSERT_EQ(currentItems.size(), 2u);
  EXPECT_EQ(currentItems.back().size(), 2u);
  // The 160x120 picture is 4:3, so at the full height of 180 it is 240 wide. The 80 left over from
  // 320 is split evenly, which puts x at 40.
  EXPECT_EQ(rig.layer->videoRect(), Rect(40, 0, 240, 180));

  // The whole stream is read ahead; then the clock alone moves playback.
  ASSERT_TRUE(waitFor([&] { return rig.item->isReadingFinished(); }));
  EXPECT_EQ(rig.item->loadedTimeRanges().size(), 1u);
  EXPECT_NEAR(loadedEnd(*rig.item), 10.0, 0.05);
  std::vector<double> times;
  rig.player->addPeriodicTimeObserverForInterval(0.5, [&](MediaTime t) { times.push_back(t.seconds()); });
  rig.player->play();
  // Ten steps of 0.5 s bring the clock to 5.0.
  for (int step = 0; step < 10; ++step) time->advance(0.5);
  EXPECT_NEAR(rig.player->currentTime().seconds(), 5.0, 1e-6);
  // Every frame up to 5.0 s (0.023 ... 4.983) and none after it.
  ASSERT_TRUE(waitFor([&] { return rig.layer->presentedFrameCount() >= 125; }));
  // Frames sit at 0.023 + 0.04 k, so k = 0 to 124 gives 125 frames, the last at 4.983; the next,
  // at 5.023, is not due. Decoding runs in real time, so the wait above lets late frames arrive
  // and this check then rules out extra ones.
  EXPECT_EQ(rig.layer->presentedFrameCount(), 125);
  EXPECT_NEAR(rig.layer->lastFrameTime(), 4.983, 0.001);
  EXPECT_EQ(rig.layer->lastFrameSize(), (Size{160, 120}));

  // Twelve more steps would reach 11.0, past the end, so the clock has to stop at 10.0 by itself.
  // All 250 frames (10 s at 25 a second) are due by then, the last at 9.983.
  for (int step = 0; step < 12; ++step) time->advance(0.5);
  ASSERT_TRUE(waitFor([&] { return rig.layer->presentedFrameCount() >= 250; }));
  EXPECT_EQ(rig.layer->presentedFrameCount(), 250);
  EXPECT_EQ(watch.count(kMediaPlayerItemDidPlayToEndTimeNotification), 1);
  // Reaching the end sets the rate to 0, unlike a stall, which leaves it alone.
  EXPECT_EQ(rig.player->rate(), 0.0);
  EXPECT_NEAR(rig.player->currentTime().seconds(), 10.0, 1e-6);
  // The times 0.5 to 9.5 make 19 calls. A twentieth at 10.0 is accepted but not required, as the
  // clock stops at that very moment.
  ASSERT_GE(times.size(), 19u);
  for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], 0.5 * static_cast<double>(i + 1), 1e-6) << i;
  EXPECT_LE(times.size(), 20u);
  // The message is evaluated only if the check fails, and then there is at least one comment for
  // front() to return.
  EXPECT_EQ(watch.count(kMediaPlayerItemNewErrorLogEntryNotification), 0) << watch.comments.front();
}

TEST_F(MediaPlayerE2E, SeeksLandOnTheTargetOrTheKeyFrameBeforeIt) {
  // With zero tolerance the seek lands on the target itself, and the first frame shown is the next
  // one after it: for 6.0 that is k = 150, at 6.023. An unlimited tolerance before the target lets
  // 3.3 fall back to the key frame at 2.023.
  struct Row {
    double target;
    double tolerance;
    double landing;     // currentTime once the seek completed
    double firstFrame;  // the first frame shown after it
  } rows[] = {
      {6.0, 0.0, 6.0, 6.023},
      {0.0, 0.0, 0.0, 0.023},
      {3.3, kMediaTimePositiveInfinity, 2.023, 2.023},  // the key frame of the 2 s segment
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    Rig rig = open(cdn_.url("/index.m3u8"));
    ASSERT_TRUE(waitUntilReady(rig));
    // Without this wait the opening frame could be taken for the one after the seek; with it, a
    // count of 2 means the seek's own first frame.
    ASSERT_TRUE(waitFor([&] { return rig.layer->presentedFrameCount() == 1; }));  // the opening frame
    bool done = false, landed = false;
    rig.player->seekToTime(row.target, row.tolerance, 0.0, [&](bool finished) {
      done = true;
      landed = finished;
    });
    // No loop turn has run since the request, so this reads the pending seek's target and not a
    // landing.
    EXPECT_NEAR(rig.player->currentTime().seconds(), row.target, 1e-9);  // while it seeks
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_TRUE(landed);
    // The completion runs after the item has moved its anchor, so the landing can be read as soon
    // as done is set.
    EXPECT_NEAR(rig.player->currentTime().seconds(), row.landing, 0.001);
    ASSERT_TRUE(waitFor([&] { return rig.layer->presentedFrameCount() == 2; }));
    EXPECT_NEAR(rig.layer->lastFrameTime(), row.firstFrame, 0.001);
    EXPECT_GE(rig.layer->lastFrameTime(), row.landing);
    // Frames are 0.04 s apart, so the first one at or after the landing must come less than 0.04 s
    // later.
    EXPECT_LT(rig.layer->lastFrameTime(), row.landing + 0.04);
  }
}

TEST_F(MediaPlayerE2E, ALivePlaylistHasNoEndAndRunsDry) {
  cdn_.setFile("/live.m3u8", playlist(false), "application/vnd.apple.mpegurl");
  Rig rig = open(cdn_.url("/live.m3u8"));
  ItemWatch watch(rig.item);
  ASSERT_TRUE(waitUntilReady(rig));
  EXPECT_TRUE(rig.item->duration().isIndefinite());
  // The library starts three segments before the live edge; once it asks
  // for the playlist again it has read all three.
  while (cdn_.requestsFor("/live.m3u8").size() < 2) ASSERT_TRUE(cdn_.waitForRequests(cdn_.requestCount() + 1, kWaitSeconds));
  // The second playlist request is seen on the server's side. The loop still has to run before the
  // item takes over what was read.
  time->runUntilIdle();
  ASSERT_TRUE(rig.item->isPlaybackLikelyToKeepUp());
  rig.player->play();
  // Twenty seconds is far more than the three segments hold, so the clock must stop at the end of
  // the loaded data.
  time->advance(20.0);
  // Playback could not start with less than 2 s loaded, so the position must get at least that
  // far.
  EXPECT_GE(rig.player->currentTime().seconds(), 2.0 - 1e-3);
  EXPECT_NEAR(rig.player->currentTime().seconds(), loadedEnd(*rig.item), 1e-6);
  EXPECT_FALSE(rig.item->isPlaybackLikelyToKeepUp());
  EXPECT_TRUE(rig.item->isPlaybackBufferEmpty());
  // Running dry stops the clock but not the requested rate, so playback would resume by itself if
  // more data came.
  EXPECT_EQ(rig.player->rate(), 1.0);
  EXPECT_EQ(watch.count(kMediaPlayerItemDidPlayToEndTimeNotification), 0);
  // One change each way: on when enough is loaded, off when the data runs out, with no flicker
  // between.
  EXPECT_EQ(watch.values["playbackLikelyToKeepUp"], (std::vector<Value>{Value(false), Value(true), Value(false)}));
}

TEST_F(MediaPlayerE2E, ALateSegmentStallsPlaybackUntilItComes) {
  testing_support::CdnFault hold;
  hold.kind = testing_support::CdnFault::kHold;
  // The held segment is the last of the five, so loading stops at about 8 s of the 10 s until it
  // is released.
  cdn_.addFault("/seg004.ts", hold);
  Rig rig = open(cdn_.url("/index.m3u8"));
  ItemWatch watch(rig.item);
  ASSERT_TRUE(waitUntilReady(rig));
  // The reader waits for the late segment (what the demuxer read of the one
  // before it but has not parsed yet comes with it).
  waitForRequestOf("/seg004.ts");
  ASSERT_TRUE(waitFor([&] { return rig.item->isPlaybackLikelyToKeepUp(); }));
  ASSERT_LT(loadedEnd(*rig.item), 8.1);
  rig.player->play();
  // Ten seconds would reach the end of the stream, but the clock has to stop where the loaded data
  // ends.
  time->advance(10.0);
  EXPECT_NEAR(rig.player->currentTime().seconds(), loadedEnd(*rig.item), 1e-6);
  EXPECT_FALSE(rig.item->isPlaybackLikelyToKeepUp());
  EXPECT_TRUE(rig.item->isPlaybackBufferEmpty());
  cdn_.release("/seg004.ts");
  // Either the end being loaded or 2 s of new data turns the flag on again.
  ASSERT_TRUE(waitFor([&] { return rig.item->isPlaybackLikelyToKeepUp(); }));
  EXPECT_FALSE(rig.item->isPlaybackBufferEmpty());
  ASSERT_TRUE(waitFor([&] { return rig.item->isReadingFinished(); }));
  playToTheEnd(rig, watch);
  EXPECT_EQ(watch.count(kMediaPlayerItemDidPlayToEndTimeNotification), 1);
  // There is no second false at the end: once reading has finished the end counts as loaded, so
  // the buffer is not reported empty.
  EXPECT_EQ(watch.values["playbackLikelyToKeepUp"],
            (std::vector<Value>{Value(false), Value(true), Value(false), Value(true)}));
}

// A segment that cannot be had is skipped with a line in the error log, and
// playback goes on over its two seconds.
TEST_F(MediaPlayerE2E, ASegmentThatCannotBeHadIsLoggedAndSkipped) {
  // The path points to a segment that really exists on disk, so the second row can fail only
  // because of the protocol and not because the file is missing.
  const std::string onDisk = "file://" + stream_.directory + "/" + stream_.segmentNames[2];
  struct Row {
    const char* name;
    std::string playlist;
    std::optional<testing_support::CdnFault::Kind> fault;
    const char* logged;
  } rows[] = {
      {"answers 500", playlist(true), testing_support::CdnFault::kStatus500, "500"},
      {"names a file", playlist(true, {{2, onDisk}}), std::nullopt, "Protocol 'file' not on whitelist"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one fixture. Without this, the fault of the first row would still be in place
    // for the second, which has to fail on its URI alone.
    cdn_.clearFaults();
    cdn_.setFile("/index.m3u8", row.playlist, "application/vnd.apple.mpegurl");
    if (row.fault) {
      testing_support::CdnFault fault;
      fault.kind = *row.fault;
      fault.times = -1;
      cdn_.addFault("/seg002.ts", fault);
    }
    Rig rig = open(cdn_.url("/index.m3u8"));
    ItemWatch watch(rig.item);
    ASSERT_TRUE(waitUntilReady(rig));
    playToTheEnd(rig, watch);
    // A skipped segment does not end reading with an error, so the end stays at the 10 s duration.
    // The clock crosses the gap and the normal end notification is posted.
    EXPECT_EQ(watch.count(kMediaPlayerItemDidPlayToEndTimeNotification), 1);
    EXPECT_TRUE(watch.logMentions(row.logged)) << ::testing::PrintToString(watch.comments);
    EXPECT_TRUE(watch.logMentions("Failed to open segment 2")) << ::testing::PrintToString(watch.comments);
    // Each log line is announced once, so the counts agree as long as the log stays under its
    // limit and drops nothing.
    EXPECT_EQ(rig.item->errorLog().size(), watch.comments.size());
    // Four segments of frames: none of the missing one's.
    ASSERT_TRUE(waitFor([&] { return rig.layer->presentedFrameCount() >= 200; }));
    // Five segments hold 250 frames; the 50 of the skipped one are absent.
    EXPECT_EQ(rig.layer->presentedFrameCount(), 200);
  }
}

TEST_F(MediaPlayerE2E, AStreamThatCannotBeOpenedFailsTheItem) {
  // A port with no listener makes the connection be refused straight away, so the row does not
  // depend on a timeout.
  const int closedPort = testing_support::freeTcpPort();
  ASSERT_NE(closedPort, 0);
  struct Row {
    std::string url;
    const char* description;
  } rows[] = {
      {cdn_.url("/missing.m3u8"), "Server returned 404 Not Found"},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/index.m3u8", "Connection refused"},
      {"file://" + stream_.playlistPath, "Invalid argument"},  // not on the protocol whitelist
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    Rig rig = open(row.url);
    ItemWatch watch(rig.item);
    // This waits for the failure directly, because waitUntilReady() would return false for a
    // failed item and for a timeout alike.
    ASSERT_TRUE(waitFor([&] { return rig.item->status() == MediaPlayerItemStatus::Failed; }));
    ASSERT_TRUE(rig.item->error());
    EXPECT_EQ(rig.item->error()->domain, kMediaErrorDomain);
    // libav reports errors as negative numbers, and the item's error keeps that sign.
    EXPECT_LT(rig.item->error()->code, 0);
    EXPECT_EQ(rig.item->error()->localizedDescription(), row.description);
    // The status goes from unknown to failed without passing through ready.
    EXPECT_EQ(watch.values["status"], (std::vector<Value>{Value(0), Value(2)}));
    EXPECT_FALSE(rig.item->isPlaybackLikelyToKeepUp());
  }
}

TEST_F(MediaPlayerE2E, LettingGoOfAnItemInterruptsAStalledRead) {
  // The two rows stall the reader at different stages: while the playlist is being opened, and
  // later within a media segment. Each is also let go in its own way.
  struct Row {
    const char* path;
    bool replace;  // replaced in its player, else destroyed
  } rows[] = {{"/index.m3u8", false}, {"/seg001.ts", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    cdn_.clearFaults();
    cdn_.clearRequests();
    testing_support::CdnFault stall;
    stall.kind = testing_support::CdnFault::kStall;
    stall.times = -1;
    stall.bodyBytes = std::string(row.path) == "/index.m3u8" ? -1 : 1000;
    cdn_.addFault(row.path, stall);
    Rig rig = open(cdn_.url("/index.m3u8"));
    // The request has to arrive first, otherwise the item could be let go before its reader is in
    // the read that is to be interrupted.
    waitForRequestOf(row.path);
    // Uses the real clock, since the loop's time is simulated and would not show a blocked thread.
    const auto start = std::chrono::steady_clock::now();
    if (row.replace) {
      // rig.item still holds the item here, so this measures how long stopping the reader takes
      // and not destruction.
      rig.player->replaceCurrentItemWithPlayerItem(nullptr);
    } else {
      // Every reference held here is dropped. The item's destructor stops the reader on this
      // thread, so a read that could not be interrupted would show up in the measured time.
      rig.layer.reset();
      rig.player.reset();
      rig.item.reset();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // About 0.1 s: the library looks at the interrupt between short waits.
    EXPECT_LT(seconds, 3.0);
  }
}

TEST_F(MediaPlayerE2E, ReadingAheadStopsAMinuteAheadOfThePosition) {
  testing_support::HlsStreamSpec spec;
  // Longer than the 60 s read-ahead, so the reader has to pause before the end of the stream; a
  // shorter stream would simply finish.
  spec.seconds = 90;
  spec.segmentSeconds = 6;
  testing_support::HlsStream longStream;
  std::string error;
  ASSERT_TRUE(testing_support::makeHlsStream(spec, longStream, error)) << error;
  testing_support::CdnFixture cdn;
  cdn.addDirectory(longStream.directory, "/");
  Rig rig = open(cdn.url("/index.m3u8"));
  ASSERT_TRUE(waitUntilReady(rig));
  ASSERT_TRUE(waitFor([&] { return rig.item->isPlaybackBufferFull(); }));
  // The position is still 0, so the bound of 60 s ahead is also the end of the loaded range.
  EXPECT_NEAR(loadedEnd(*rig.item), 60.0, 0.5);
  EXPECT_FALSE(rig.item->isReadingFinished());
  rig.player->play();
  time->advance(10.0);
  // Both conditions are needed: the full flag may still be set from before the position moved, so
  // the loaded end must be seen to grow as well. From position 10 the bound lies at 70.
  ASSERT_TRUE(waitFor([&] { return loadedEnd(*rig.item) > 69.5 && rig.item->isPlaybackBufferFull(); }));
  EXPECT_NEAR(loadedEnd(*rig.item), 70.0, 0.5);
}

TEST_F(MediaPlayerE2E, ASegmentInMemoryPlaysToItsEnd) {
  // Only the first segment is given, without a playlist, so the duration comes from the data
  // itself and is about 2 s.
  auto item = MediaPlayerItem::createWithData(testing_support::readFile(stream_.directory + "/" + stream_.segmentNames[0]));
  Rig rig{item, MediaPlayer::createWithPlayerItem(item), std::make_shared<PlayerLayerView>()};
  rig.layer->setPlayer(rig.player);
  ItemWatch watch(item);
  ASSERT_TRUE(waitUntilReady(rig));
  EXPECT_NEAR(item->duration().seconds(), 2.0, 0.05);
  playToTheEnd(rig, watch);
  EXPECT_EQ(watch.count(kMediaPlayerItemDidPlayToEndTimeNotification), 1);
  ASSERT_TRUE(waitFor([&] { return rig.layer->presentedFrameCount() >= 50; }));
  // Two seconds at 25 frames a second make 50 frames.
  EXPECT_EQ(rig.layer->presentedFrameCount(), 50);
}

}  // namespace
}  // namespace platform

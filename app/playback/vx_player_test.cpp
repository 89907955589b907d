/*
 * Drives a VXPlayer in a key window through its methods, its buttons and platform notifications,
 * and checks the views, the host's calls and the recorded analytics events. A load queues its
 * decision for a later turn, so tests run simulated time to idle before they read the result.
 * Loads, seeks and stream switches are counted by the identifiers the analytics provider recorded.
 * Where a test needs a ready item without an engine, it calls preparedToPlay itself. The last two
 * tests play a real stream through the engine and wait for its conditions instead.
 */
#include "app/playback/vx_player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/analytics/recording_provider_test_support.h"
#include "app/playback/engine_stream_test_support.h"
#include "app/playback/ozm_service.h"
#include "app/playback/play_log.h"
#include "app/playback/playback_test_support.h"
#include "app/views/vx_reply_data_manager.h"
#include "app/views/vx_user_singleton.h"
#include "platform/app/application.h"
#include "platform/foundation/notification_center.h"
#include "platform/media/audio_session.h"
#include "platform/net/http_session.h"
#include "platform/net/reachability.h"
#include "platform/ui/window.h"
#include "testing/sports_fixture.h"

namespace {

using platform::Rect;
using platform::Value;

// The fixture keeps one reply for each of these paths. A test that needs a failing or a successful
// answer replaces the waiting reply for the replay path before it loads.
constexpr const char* kVodPath = "/sis-web/app/video/vod";
constexpr const char* kLivePath = "/sis-web/app/video/live";

// Puts the host's calls in one list, with the full-screen flag written into the text as "news 1"
// or "news 0". Comparing the whole list therefore checks the order, the argument and the absence
// of other calls at once.
class RecordingPlayerHost : public VXPlayerControllerDelegate {
 public:
  std::vector<std::string> calls;
  void backAction() override { calls.push_back("backAction"); }
  void shareViewAppear() override { calls.push_back("shareViewAppear"); }
  void changeNewsScreen(bool fullScreen) override { calls.push_back(fullScreen ? "news 1" : "news 0"); }
};

// The player on a 375 x 667 phone in a key window, on Wi-Fi, on simulated
// time, with a recording analytics provider and host. The engine's bridge is
// one whose start failed, and the play-URL service (a fixture) keeps every
// request waiting unless a test says otherwise.
class VXPlayerTest : public playback_test::PlaybackTest {
 protected:
  // The shared services are reset and filled before a test can make its first player, since a
  // player's events, alerts and requests all go to them.
  VXPlayerTest() {
    ORAnalytics::resetForTesting();
    platform::Error error;
    ORAnalytics::registerProvider(analytics_, &error);
    platform::Application::sharedApplication().resetForTesting();
    platform::AlertView::dismissAllForTesting();
    platform::AudioSession::sharedInstance().resetForTesting();
    VXReplyDataManager::instance().resetForTesting();
    // The status is overridden before the notifier starts, so the monitor begins on Wi-Fi and the
    // network of the machine running the test does not decide the outcome.
    platform::Reachability::setStatusOverride(platform::ReachableViaWiFi);
    monitor_->startNotifier();
    Value info = Value::object();
    info.set(JPNetWork::kServiceBaseUrlKey, service_.baseUrl());
    platform::Bundle::mainBundle().setInfoDictionary(info);
    JPOzmService::sharedPlayerOzmService().setOzmservice(OzmService::createUnstartedForTesting());
    testing_support::FixtureReply waiting;
    // A request without an answer stays open, so a load neither succeeds nor fails and the spinner
    // and the play button stay as the load left them.
    waiting.noAnswer = true;
    service_.setReply(kVodPath, waiting);
    service_.setReply(kLivePath, waiting);
    window_->makeKeyAndVisible();
  }
  // The order matters. The window also owns the player, so the player is taken out of it before
  // the test's own pointer is dropped. The idle run then lets queued work and the release finish
  // while the services are still set up, and the resets come last.
  ~VXPlayerTest() override {
    if (player_) player_->removeFromSuperview();
    player_.reset();
    monitor_->stopNotifier();
    time_->runUntilIdle();
    JPOzmService::sharedPlayerOzmService().resetForTesting();
    platform::Reachability::setStatusOverride(std::nullopt);
    platform::AlertView::dismissAllForTesting();
    platform::AudioSession::sharedInstance().resetForTesting();
    platform::Application::sharedApplication().resetForTesting();
    VXReplyDataManager::instance().resetForTesting();
    platform::Bundle::mainBundle().setInfoDictionary(Value::object());
    ORAnalytics::resetForTesting();
  }

  // Can be called again within a test to start over with a fresh player. The window, the host and
  // the analytics record are kept, so event counts go on from their old values and a test clears
  // the host's calls itself. The layout pass makes pinned frames readable at once.
  void makePlayer(const Rect& frame = Rect(0, 0, 375, 210)) {
    if (player_) player_->removeFromSuperview();
    player_ = VXPlayer::create(frame);
    player_->setDelegate(host_);
    window_->addSubview(player_);
    player_->layoutIfNeeded();
  }
  // Tells the player what it is to show and sets up its controls. It starts no load; that takes
  // loadPlayerWithVid or a play request afterwards.
  void request(const std::string& id, bool live = false, int64_t type = VXPlayerInfo::kPlayTypeMatch) {
    player_->setPlayInfo(VXPlayerInfo(id, "Final", live, type));
  }
  // Loads the request's id on Wi-Fi and lets the decision run.
  void loadRequested(const std::string& id) {
    // Running to idle covers the queued decision but not the service's answer. Tests that depend
    // on the answer wait with waitForRequests or runUntil as well.
    player_->loadPlayerWithVid(id);
    time_->runUntilIdle();
  }
  // The new status reaches the player as a notification from the monitor, so the main loop has to
  // run before the player can have reacted.
  static void setNetwork(platform::NetworkStatus status) {
    platform::Reachability::setStatusOverride(status);
    platform::RunLoop::main().runUntilIdle();
  }

  // Counts from the start of the test and across all players made in it. Where earlier events may
  // exist, tests note the count first and compare with that value plus the expected change.
  int eventCount(const std::string& identifier) const {
    return static_cast<int>(std::count_if(analytics_->calls.begin(), analytics_->calls.end(),
                                          [&](const RecordedAnalyticsCall& c) { return c.argument == identifier; }));
  }
  // One event is recorded each time an id is opened as a new source, so an unchanged count proves
  // that playback was resumed and not loaded again.
  int loads() const { return eventCount("orvantapalyer.set_data_source"); }
  // Runs the main loop first, so that lines logged just before are part of the text. A day without
  // a log gives an empty string.
  static std::string playLog() {
    platform::RunLoop::main().runUntilIdle();
    return read_today_play_log().value_or("");
  }
  // A new player has one recognizer on its tap area, and each failure shown adds another. The
  // tests use the count to tell whether a step was treated as a failure.
  size_t gestures() const { return player_->tapGestureRecognizerView()->gestureRecognizers().size(); }
  // The five-tap gestures added by failures, run once each.
  void tapFiveTimes() {
    // The area also holds the recognizer for single taps, which is told apart by its number of
    // taps and left alone. After several failures several five-tap recognizers run, and each
    // opening replaces the panel of the one before.
    for (const auto& g : player_->tapGestureRecognizerView()->gestureRecognizers()) {
      auto tap = std::dynamic_pointer_cast<platform::TapGestureRecognizer>(g);
      if (tap && tap->numberOfTapsRequired() == VXPlayer::kDiagnosticsTaps) tap->simulateTaps(5);
    }
  }
  static std::vector<std::shared_ptr<platform::AlertView>> alerts() { return platform::AlertView::visibleAlerts(); }

  testing_support::SportsFixture service_;
  // The application's monitor, which posts the changes.
  std::shared_ptr<platform::Reachability> monitor_ = platform::Reachability::reachabilityForInternetConnection();
  std::shared_ptr<RecordingProvider> analytics_ = std::make_shared<RecordingProvider>();
  std::shared_ptr<RecordingPlayerHost> host_ = std::make_shared<RecordingPlayerHost>();
  std::shared_ptr<platform::Window> window_ = std::make_shared<platform::Window>(Rect(0, 0, 375, 667));
  // The test and the window both own the player. To release it, a test must call
  // removeFromSuperview and also reset this pointer.
  std::shared_ptr<VXPlayer> player_;
};

TEST_F(VXPlayerTest, ViewTreeAndVisibilityFollowTheRequest) {
  // Hosts get this player once its maker is installed.
  installPlayerMaker();
  EXPECT_NE(std::dynamic_pointer_cast<VXPlayer>(VXPlayerView::make(Rect(0, 0, 320, 180))), nullptr);
  // The maker is shared by the process, so it is taken out again once the one view made through it
  // has been checked.
  VXPlayerView::installMaker(nullptr);

  makePlayer();
  EXPECT_EQ(player_->JDPlayer()->frame(), Rect(0, 0, 375, 210));
  EXPECT_EQ(player_->JDPlayer()->backgroundColor(), platform::Color::blackColor());
  EXPECT_TRUE(player_->controlView()->isHidden());
  EXPECT_TRUE(player_->controlView()->clipsToBounds());
  // The tap area fills the space between the two bars of 40: it starts at 40 and is 210 - 40 - 40
  // = 130 high.
  EXPECT_EQ(player_->tapGestureRecognizerView()->frame(), Rect(0, 40, 375, 130));
  EXPECT_EQ(player_->topView()->frame(), Rect(0, 0, 375, 40));
  EXPECT_EQ(player_->topView()->backgroundPatternImage()->name(), "player_landscape_navigationbar_bg");
  EXPECT_EQ(player_->backBtn()->frame(), Rect(5, 0, 40, 40));
  EXPECT_EQ(player_->shareBtn()->frame(), Rect(335, 0, 40, 40));
  EXPECT_EQ(player_->resourceBtn()->frame(), Rect(305, 9.5, 55, 21));
  EXPECT_EQ(player_->resourceBtn()->currentTitle(), "标清");
  EXPECT_TRUE(player_->resourceBtn()->isHidden());
  // The menu already has its place for full screen. At x 589 it lies beyond the 375 points of the
  // small player, and in a width of 667 it ends 8 before the edge.
  EXPECT_EQ(player_->resourceListView()->frame(), Rect(589, 40, 70, 38));
  EXPECT_EQ(player_->bottomView()->frame(), Rect(0, 170, 375, 40));
  EXPECT_EQ(player_->playBtn()->frame(), Rect(5, 0, 40, 40));
  EXPECT_EQ(player_->playBtn()->imageForState(platform::ControlStateSelected)->name(), "player_landscape_icon_pause");
  EXPECT_EQ(player_->soundBtn()->frame(), Rect(295, 0, 40, 40));
  EXPECT_TRUE(player_->soundBtn()->isHidden());
  EXPECT_EQ(player_->fullScreenBtn()->frame(), Rect(330, 0, 40, 40));
  const auto& slider = player_->duringS();
  EXPECT_EQ(slider->frame(), Rect(45, 0, 290, 40));
  EXPECT_FALSE(slider->isEnabled());
  EXPECT_EQ(slider->value(), 0.0f);
  EXPECT_EQ(slider->maximumValue(), 1.0f);
  EXPECT_EQ(slider->currentThumbImage()->name(), "player_portrait_point");
  EXPECT_EQ(player_->startTimeL()->text(), "00:00:00");
  // Centred across the player, (375 - 100) / 2 = 137.5, and placed 35 above the middle, 210 / 2 -
  // 35 = 70. The full-screen test applies the same rule to other sizes.
  EXPECT_EQ(player_->airPlayImage()->frame(), Rect(137.5, 70, 100, 71));
  EXPECT_TRUE(player_->airPlayImage()->isHidden());
  EXPECT_EQ(player_->activityIndicatorView()->frame(), Rect(175, 92.5, 25, 25));
  EXPECT_TRUE(player_->activityIndicatorView()->isHidden());

  // Which controls a request shows outside full screen.
  struct Row {
    const char* name;
    bool live;
    int64_t type;
    bool slider, share, back;
  } rows[] = {{"match replay", false, VXPlayerInfo::kPlayTypeMatch, true, true, true},
              {"live match", true, VXPlayerInfo::kPlayTypeMatch, false, true, true},
              {"news video", false, VXPlayerInfo::kPlayTypeNews, true, false, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // One player takes all three requests in turn, so each request must also undo the one before.
    // The slider hidden for the live match has to come back for the news video.
    request("v1", row.live, row.type);
    EXPECT_FALSE(player_->controlView()->isHidden());
    EXPECT_EQ(!player_->duringS()->isHidden(), row.slider);
    EXPECT_TRUE(player_->startTimeL()->isHidden());
    EXPECT_TRUE(player_->totleTimeL()->isHidden());
    EXPECT_EQ(!player_->shareBtn()->isHidden(), row.share);
    EXPECT_EQ(!player_->backBtn()->isHidden(), row.back);
    EXPECT_EQ(player_->bottomView()->backgroundPatternImage()->name(), "player_portrait_controlbar_bg");
  }
}

TEST_F(VXPlayerTest, NetworkGateAsksOnCellularAndOnlyAlertsWithoutNetwork) {
  makePlayer();
  // Wi-Fi before the request: the play button does not work yet.
  loadRequested("v1");
  // The load came before any setPlayInfo, and such a load is dropped without an alert or an error
  // overlay.
  EXPECT_EQ(loads(), 0);
  EXPECT_FALSE(player_->playBtn()->isSelected());
  EXPECT_TRUE(alerts().empty());
  EXPECT_EQ(player_->playErrorView(), nullptr);

  // A change to cellular pauses and asks; so does a load on cellular.
  // Cancelling leaves everything stopped, and a later change to Wi-Fi does
  // not start playback.
  request("v1");
  setNetwork(platform::ReachableViaWWAN);
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts().front()->message(), "使用3G/4G网络播放可能会产生额外费用");
  // The alert caused by the network change is removed here, so the single alert counted next must
  // come from the load.
  platform::AlertView::dismissAllForTesting();
  loadRequested("v1");
  ASSERT_EQ(alerts().size(), 1u);
  auto alert = alerts().front();
  EXPECT_EQ(alert->title(), "");
  EXPECT_EQ(alert->message(), "使用3G/4G网络播放可能会产生额外费用");
  EXPECT_EQ(alert->buttonTitleAtIndex(0), "取消播放");
  EXPECT_EQ(alert->buttonTitleAtIndex(1), "继续播放");
  EXPECT_EQ(loads(), 0);
  // Nothing is loading at this point, so the spinner is started by hand. Otherwise the check after
  // the cancel would pass even if cancelling did not stop it.
  player_->activityIndicatorView()->startAnimating();
  alert->tapButtonAtIndex(0);
  time_->runUntilIdle();
  EXPECT_FALSE(player_->playBtn()->isSelected());
  EXPECT_FALSE(player_->isPlayPause());
  EXPECT_FALSE(player_->activityIndicatorView()->isAnimating());
  setNetwork(platform::ReachableViaWiFi);
  // Cancelling leaves no pending wish to play, so the return of Wi-Fi has nothing to start.
  EXPECT_EQ(loads(), 0);
  EXPECT_TRUE(alerts().empty());

  // "继续播放" plays.
  setNetwork(platform::ReachableViaWWAN);
  platform::AlertView::dismissAllForTesting();
  loadRequested("v1");
  ASSERT_EQ(alerts().size(), 1u);
  alerts().front()->tapButtonAtIndex(1);
  time_->runUntilIdle();
  EXPECT_EQ(loads(), 1);
  EXPECT_TRUE(player_->playBtn()->isSelected());
  EXPECT_TRUE(player_->isPlayPause());
  EXPECT_TRUE(player_->activityIndicatorView()->isAnimating());
  EXPECT_EQ(player_->playingVid(), "v1");
  EXPECT_TRUE(platform::Application::sharedApplication().isIdleTimerDisabled());

  // Losing the network while playing: paused, the user's intention cleared,
  // and only the no-network alert.
  setNetwork(platform::NotReachable);
  EXPECT_FALSE(player_->playBtn()->isSelected());
  EXPECT_FALSE(player_->isPlaying());
  // isPlayPause holds the user's intention to play, apart from whether the core is playing now. A
  // call or a share pauses and keeps it; losing the network clears it, so playback does not come
  // back by itself.
  EXPECT_FALSE(player_->isPlayPause());
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts().front()->message(), "无网络,请您检查网络连接");
  EXPECT_EQ(alerts().front()->buttonTitleAtIndex(0), "确定");
  EXPECT_EQ(alerts().front()->numberOfButtons(), 1);
  alerts().front()->tapButtonAtIndex(0);

  // Without network a load only alerts; a play request then shows the
  // overlay with its replay control and the diagnostics gesture.
  makePlayer();
  request("v2");
  loadRequested("v2");
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts().front()->message(), "无网络,请您检查网络连接");
  EXPECT_EQ(player_->playErrorView(), nullptr);
  // The refused load raised the alert alone. The count stays at the one recognizer of a new player
  // because no failure was shown yet; the tap on the play button below adds the second.
  EXPECT_EQ(gestures(), 1u);
  EXPECT_TRUE(player_->playBtn()->simulateTap());
  time_->runUntilIdle();
  ASSERT_NE(player_->playErrorView(), nullptr);
  EXPECT_FALSE(player_->playErrorView()->isHidden());
  EXPECT_EQ(player_->playErrorView()->errorLabel()->text(), "无任何网络，请检查网络重试");
  EXPECT_FALSE(player_->playErrorView()->replayButton()->isHidden());
  EXPECT_EQ(player_->playErrorView()->frame(), Rect(87.5, 60, 200, 60));
  EXPECT_FALSE(player_->playBtn()->isSelected());
  EXPECT_FALSE(player_->isPlayPause());
  // The one load counted is that of the earlier player, so neither the load nor the play request
  // without network opened a source.
  EXPECT_EQ(loads(), 1);
  EXPECT_NE(playLog().find("［error］ 播放失败 无网络"), std::string::npos);
  EXPECT_EQ(gestures(), 2u);
  tapFiveTimes();
  ASSERT_NE(player_->showErrorView(), nullptr);
  // Outside full screen the panel is added to the window and covers all of it, not just the area
  // of the player.
  EXPECT_EQ(player_->showErrorView()->superview(), window_);
  EXPECT_EQ(player_->showErrorView()->frame(), Rect(0, 0, 375, 667));
  EXPECT_NE(player_->showErrorView()->showTextView()->text().find("［error］ 播放失败 无网络"), std::string::npos);
}

TEST_F(VXPlayerTest, PlayDecisionLoadsANewIdAndResumesTheLoadedOne) {
  makePlayer();
  request("v1");
  loadRequested("v1");
  ASSERT_TRUE(service_.waitForRequests(1));
  EXPECT_EQ(loads(), 1);
  EXPECT_TRUE(player_->activityIndicatorView()->isAnimating());
  EXPECT_FALSE(player_->duringS()->isEnabled());

  // The loaded id resumes without a reload: pause, then play again.
  EXPECT_TRUE(player_->playBtn()->simulateTap());
  EXPECT_FALSE(player_->isPlaying());
  EXPECT_FALSE(player_->activityIndicatorView()->isAnimating());
  EXPECT_TRUE(player_->playBtn()->simulateTap());
  // Resuming the loaded id takes effect within the tap itself. The idle run after it gives a
  // wrongly queued reload the chance to show up in the two counts that follow.
  EXPECT_TRUE(player_->isPlaying());
  time_->runUntilIdle();
  EXPECT_EQ(loads(), 1);
  EXPECT_EQ(service_.requestCount(), 1u);
  EXPECT_TRUE(player_->isPlayPause());

  // After its end the same id starts again from 0.
  player_->playbackFinshed(*player_->JDPlayer());
  EXPECT_TRUE(player_->playEnd());
  EXPECT_FALSE(player_->playBtn()->isSelected());
  EXPECT_FALSE(player_->isPlayPause());
  player_->play();
  time_->runUntilIdle();
  // The restart is a seek within the source that is already open: one seek is recorded while the
  // number of loads stays at one.
  EXPECT_EQ(eventCount("orvantapalyer.seek_start"), 1);
  EXPECT_EQ(loads(), 1);

  // A new id loads.
  player_->loadPlayerWithVid("v2");
  time_->runUntilIdle();
  EXPECT_EQ(loads(), 2);

  // The decision runs on a later turn, and a view whose core was released
  // by then plays nothing more.
  player_->loadPlayerWithVid("v3");
  // Drops the core while the decision for "v3" is still queued, so the decision must cope with
  // finding none when it runs.
  player_->playWillQuit();
  time_->runUntilIdle();
  EXPECT_EQ(loads(), 2);
  EXPECT_EQ(player_->JDPlayer(), nullptr);
}

TEST_F(VXPlayerTest, FailuresShowTheirOverlayLogLineAndGesture) {
  testing_support::FixtureReply failing;
  failing.status = 500;
  service_.setReply(kVodPath, failing);
  makePlayer();

  // No id: E1, without a replay control.
  request("");
  loadRequested("");
  ASSERT_NE(player_->playErrorView(), nullptr);
  EXPECT_EQ(player_->playErrorView()->errorLabel()->text(), "暂无视频，请稍后再试");
  EXPECT_TRUE(player_->playErrorView()->replayButton()->isHidden());
  EXPECT_EQ(loads(), 0);
  EXPECT_NE(playLog().find("［error］ 播放失败 播放id 为空"), std::string::npos);
  EXPECT_EQ(gestures(), 2u);
  // The overlay sits below the bars, and the replay control is reachable.
  const auto& layers = player_->controlView()->subviews();
  // Later subviews lie above earlier ones. A lower position than the top bar keeps the overlay
  // under the bars, so the buttons in them can still be reached.
  EXPECT_LT(std::find(layers.begin(), layers.end(), player_->playErrorView()),
            std::find(layers.begin(), layers.end(), player_->topView()));

  // The host's own "no video" overlay.
  player_->showPlayError(false);
  EXPECT_TRUE(player_->playErrorView()->isHidden());
  player_->showPlayError(true);
  EXPECT_FALSE(player_->playErrorView()->isHidden());
  EXPECT_EQ(player_->playErrorView()->errorLabel()->text(), "暂无视频，请稍后再试");
  // Counts so far: one from the start, one from the empty id and one from this call. Hiding the
  // overlay added none.
  EXPECT_EQ(gestures(), 3u);

  // A failed load: E3, the id forgotten so that the next play reloads it.
  request("v1");
  loadRequested("v1");
  ASSERT_TRUE(service_.waitForRequests(1));
  // The failing answer comes from the service in its own time, so the test waits for the error
  // event. The idle run after it lets the player finish its handling before the state is read.
  ASSERT_TRUE(time_->runUntil([&] { return eventCount("orvantapalyer.on_error") >= 1; }));
  time_->runUntilIdle();
  EXPECT_EQ(loads(), 1);
  EXPECT_EQ(player_->playingVid(), "");
  EXPECT_EQ(player_->playErrorView()->errorLabel()->text(), "暂时无法获取视频，请稍后再试");
  EXPECT_FALSE(player_->playErrorView()->isHidden());
  EXPECT_FALSE(player_->playErrorView()->replayButton()->isHidden());
  EXPECT_FALSE(player_->playBtn()->isSelected());
  EXPECT_FALSE(player_->isPlayPause());
  EXPECT_FALSE(player_->activityIndicatorView()->isAnimating());
  // The line still names "v1" although playingVid is empty by now, so the text has to be put
  // together before the id is forgotten.
  EXPECT_NE(playLog().find("［error］ loadMovieFailed: playingVid:v1"), std::string::npos);
  EXPECT_EQ(gestures(), 4u);

  // The replay control reloads the same id.
  EXPECT_TRUE(platform::tapAtPoint(*player_, player_->playErrorView()->replayButton()->convertPointToView(
                                                 platform::Point{40, 14}, player_.get())));
  time_->runUntilIdle();
  EXPECT_EQ(loads(), 2);
  ASSERT_TRUE(service_.waitForRequests(2));
  ASSERT_TRUE(time_->runUntil([&] { return eventCount("orvantapalyer.on_error") >= 2; }));
  // A failed replay ends like the first failure: paused, its overlay shown,
  // and the id not loaded a third time.
  time_->runUntilIdle();
  // The failure forgets the id, which would let a further play request load it again. After the
  // idle run the counts still stand at two, so a failed replay does not start another one by
  // itself.
  EXPECT_EQ(loads(), 2);
  EXPECT_EQ(service_.requestCount(), 2u);
  EXPECT_FALSE(player_->playBtn()->isSelected());
  EXPECT_FALSE(player_->isPlayPause());
  EXPECT_FALSE(player_->playErrorView()->isHidden());

  // Five taps open the panel; a second opening replaces the first.
  time_->runUntilIdle();
  tapFiveTimes();
  // This copy keeps the first panel alive after the player has replaced it, so its missing
  // superview can still be checked.
  const auto first = player_->showErrorView();
  ASSERT_NE(first, nullptr);
  player_->showVXPlayerShowErrorView();
  EXPECT_EQ(first->superview(), nullptr);
  EXPECT_EQ(player_->showErrorView()->superview(), window_);
}

TEST_F(VXPlayerTest, LifeCycleAndInterruptionsKeepTheUsersIntention) {
  auto& center = platform::NotificationCenter::defaultCenter();
  auto& application = platform::Application::sharedApplication();
  makePlayer();
  request("v1");
  loadRequested("v1");
  ASSERT_TRUE(player_->isPlaying());

  // A call event from the call centre's queue pauses on the main loop.
  std::thread caller([&] { center.postNotificationName(kUINotificationCallertoEnter); });
  caller.join();
  time_->runUntilIdle();
  EXPECT_FALSE(player_->isPlaying());
  EXPECT_FALSE(player_->playBtn()->isSelected());
  EXPECT_TRUE(player_->isPlayPause());

  // Resigning active pauses; becoming active after a short interruption
  // resumes the loaded id.
  player_->play();
  time_->runUntilIdle();
  // Unlike the call event, this notification pauses before the post returns, so the checks follow
  // without running the loop.
  center.postNotificationName(kAppWillResignInactiveNotification);
  EXPECT_FALSE(player_->isPlaying());
  EXPECT_FALSE(player_->playBtn()->isSelected());
  application.launch();
  time_->runUntilIdle();
  EXPECT_TRUE(player_->isPlaying());
  EXPECT_TRUE(player_->playBtn()->isSelected());
  EXPECT_EQ(loads(), 1);

  // Back from a sharing service: still paused, and the flag cleared.
  center.postNotificationName(kAppWillResignInactiveNotification);
  application.enterBackground();
  // Set while the application is in the background, the flag marks the coming return as one from
  // sharing. That return leaves the video paused and clears the flag, so it does not affect a
  // later return.
  VXReplyDataManager::instance().setIsToShare(true);
  application.enterForeground();
  time_->runUntilIdle();
  EXPECT_FALSE(player_->isPlaying());
  EXPECT_FALSE(VXReplyDataManager::instance().isToShare());

  // An item that becomes ready while the host is away is paused at once,
  // and the host's return resumes it.
  player_->setWillDisappear();
  player_->play();
  time_->runUntilIdle();
  player_->preparedToPlay(*player_->JDPlayer());
  // The ready item would normally go on playing. With the host away it is paused, yet the
  // intention stays set, and that is what setWillappear resumes below.
  EXPECT_FALSE(player_->isPlaying());
  EXPECT_FALSE(player_->playBtn()->isSelected());
  EXPECT_TRUE(player_->isPlayPause());
  player_->setWillappear(false);
  EXPECT_TRUE(player_->isPlaying());
  EXPECT_TRUE(player_->playBtn()->isSelected());
  EXPECT_FALSE(player_->isLeavePlayView());

  // Release, once the queued decision has run: reported, and the screen may
  // lock again.
  player_->removeFromSuperview();
  player_.reset();
  // Dropping the last pointer held by the test does not report the release at once. The count is
  // still zero here and reaches two after the idle run, so code that relies on the release must
  // let the loop run.
  EXPECT_EQ(eventCount("orvantapalyer.release"), 0);
  time_->runUntilIdle();
  EXPECT_EQ(eventCount("orvantapalyer.release"), 2);  // the view's, then its core's
  EXPECT_FALSE(application.isIdleTimerDisabled());
}

TEST_F(VXPlayerTest, BarHidesFiveSecondsAfterItShowsOnceAnItemIsReady) {
  makePlayer();
  request("v1");
  auto tapArea = [&] { player_->showControlViewTap(); };
  // Taps before the first ready item never hide the bar.
  tapArea();
  tapArea();
  // Six seconds is longer than the hiding delay, so a timer started by either tap would have
  // hidden the bar by now.
  time_->advance(6.0);
  EXPECT_FALSE(player_->hasHiddenControlView());
  EXPECT_EQ(player_->bottomView()->alpha(), 1.0);

  player_->preparedToPlay(*player_->JDPlayer());
  EXPECT_TRUE(player_->isPreparedToPlay());
  EXPECT_TRUE(player_->duringS()->isEnabled());
  // The total goes from 4.9 s to 5.1 s across the limit of five. hasHiddenControlView changes when
  // the hiding starts, and the alpha values are read after another 0.2 s, when the fade has ended.
  time_->advance(4.9);
  EXPECT_FALSE(player_->hasHiddenControlView());
  time_->advance(0.2);
  EXPECT_TRUE(player_->hasHiddenControlView());
  time_->advance(0.2);
  EXPECT_EQ(player_->topView()->alpha(), 0.0);
  EXPECT_EQ(player_->bottomView()->alpha(), 0.0);

  // A tap shows it, and the timer starts when the show has finished; a tap
  // while shown hides it and stops the timer.
  tapArea();
  EXPECT_FALSE(player_->hasHiddenControlView());
  time_->advance(0.15);
  EXPECT_EQ(player_->bottomView()->alpha(), 1.0);
  // This is 5.05 s after the tap. A timer started by the tap itself would have fired at 5.0 s, but
  // the bar still shows. At 5.15 s it is hidden, so the delay counts from the end of the fade.
  time_->advance(4.9);
  EXPECT_FALSE(player_->hasHiddenControlView());
  time_->advance(0.1);
  EXPECT_TRUE(player_->hasHiddenControlView());
  // The first tap shows the bar again and the second hides it within the five seconds. The timer
  // must be stopped then, or it would fire later for a bar that is already hidden.
  tapArea();
  time_->advance(1.0);
  tapArea();
  EXPECT_TRUE(player_->hasHiddenControlView());
  EXPECT_FALSE(player_->isAutoHideTimerRunning());

  // A news player's top bar stays hidden outside full screen.
  makePlayer();
  // The request hides the buttons of the top bar but leaves the bar itself in place. After the
  // first hide and show the bar stays away, since it has nothing to offer outside full screen.
  request("n1", false, VXPlayerInfo::kPlayTypeNews);
  EXPECT_FALSE(player_->topView()->isHidden());
  player_->preparedToPlay(*player_->JDPlayer());
  time_->advance(5.1);
  tapArea();
  EXPECT_TRUE(player_->topView()->isHidden());
  EXPECT_TRUE(player_->backBtn()->isHidden());
}

TEST_F(VXPlayerTest, BackButtonStopsReleasesAndTellsTheHost) {
  makePlayer();
  request("v1");
  loadRequested("v1");
  EXPECT_TRUE(player_->backBtn()->simulateTap());
  // Both the stop and the release of the core happen within the tap, before any further turn of
  // the loop.
  EXPECT_EQ(player_->JDPlayer(), nullptr);
  EXPECT_FALSE(player_->isPlaying());
  EXPECT_EQ(host_->calls, (std::vector<std::string>{"backAction"}));
}

// ------------------------------------------------ full screen, streams, volume

// The rectangle a turned view takes in its superview before the turn.
Rect unturnedFrame(const platform::View& view) {
  // A turned view's frame is the box around it, while its centre and bounds keep their values. The
  // volume slider has bounds of 103 x 20 around (15.5, 52), which gives (-36, 42) here, while its
  // turned frame is (5.5, 0.5, 20, 103).
  const Rect b = view.bounds();
  return Rect(view.center().x - b.size.width / 2, view.center().y - b.size.height / 2, b.size.width, b.size.height);
}

TEST_F(VXPlayerTest, FullScreenTurnsTheVideoTowardsTheDeviceAndLaysTheControlsOutLandscape) {
  // Where the full-screen button's centre lies on the screen once turned.
  struct Row {
    const char* name;
    platform::DeviceOrientation orientation;
    double angle;
    // In the landscape controls the button's centre is (642, 355), which is (308.5, 167.5) from
    // the middle. A quarter turn by M_PI / 2 makes that (-167.5, 308.5), and from the screen's
    // middle (187.5, 333.5) it lands at (20, 642). The opposite turn gives (355, 25).
    platform::Point fullScreenButton;
  } rows[] = {{"portrait", platform::DeviceOrientation::Portrait, M_PI / 2, {20, 642}},
              {"landscape left", platform::DeviceOrientation::LandscapeLeft, M_PI / 2, {20, 642}},
              {"landscape right", platform::DeviceOrientation::LandscapeRight, -M_PI / 2, {355, 25}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    makePlayer();
    request("v1");
    player_->showPlayError(true);  // the overlay follows the geometry
    host_->calls.clear();
    // Events of the earlier rows are in the record too, so each row measures from its own starting
    // count.
    const int changes = eventCount("orvantapalyer.video_size_changed");
    platform::Device::setOrientation(row.orientation);
    ASSERT_TRUE(player_->fullScreenBtn()->simulateTap());
    time_->advance(0.25);

    EXPECT_TRUE(player_->isFullScreen());
    EXPECT_TRUE(player_->fullScreenBtn()->isSelected());
    // The device's own value is stored even for portrait, although the video is then turned just
    // as for landscape left.
    EXPECT_EQ(player_->currentOrientation(), static_cast<int64_t>(row.orientation));
    EXPECT_EQ(host_->calls, (std::vector<std::string>{"news 1"}));
    EXPECT_EQ(eventCount("orvantapalyer.video_size_changed"), changes + 1);
    // The player itself is not turned and simply fills the screen. The core's view and the control
    // view inside it carry the rotation.
    EXPECT_EQ(player_->frame(), Rect(0, 0, 375, 667));
    // The core pointer is converted because a braced list needs one element type, and controlView
    // already returns a pointer to a plain view.
    for (const auto& turned : {std::shared_ptr<platform::View>(player_->JDPlayer()), player_->controlView()}) {
      EXPECT_EQ(turned->transformRotation(), row.angle);
      EXPECT_EQ(turned->frame(), Rect(0, 0, 375, 667));
      // Turned views keep landscape bounds inside a portrait frame. The controls are placed in
      // those bounds, so the bottom bar is at 375 - 40 = 335 and the tap area is 375 - 80 = 295
      // high.
      EXPECT_EQ(turned->bounds(), Rect(0, 0, 667, 375));
    }
    EXPECT_EQ(player_->topView()->frame(), Rect(0, 0, 667, 40));
    EXPECT_EQ(player_->bottomView()->frame(), Rect(0, 335, 667, 40));
    EXPECT_EQ(player_->playBtn()->frame().origin.x, 10);
    EXPECT_EQ(player_->duringS()->frame(), Rect(85, 0, 462, 40));
    EXPECT_EQ(player_->startTimeL()->frame(), Rect(50, 0, 40, 40));
    EXPECT_EQ(player_->totleTimeL()->frame(), Rect(542, 0, 40, 40));
    // Centred in the landscape bounds: (667 - 200) / 2 = 233.5 and (375 - 60) / 2 = 157.5.
    EXPECT_EQ(player_->playErrorView()->frame(), Rect(233.5, 157.5, 200, 60));
    EXPECT_EQ(player_->airPlayImage()->frame(), Rect(283.5, 152.5, 100, 71));
    EXPECT_EQ(player_->tapGestureRecognizerView()->frame(), Rect(0, 40, 667, 295));
    EXPECT_FALSE(player_->startTimeL()->isHidden());
    EXPECT_FALSE(player_->totleTimeL()->isHidden());
    EXPECT_FALSE(player_->soundBtn()->isHidden());
    EXPECT_FALSE(player_->backBtn()->isHidden());
    EXPECT_TRUE(player_->shareBtn()->isHidden());
    EXPECT_EQ(player_->bottomView()->backgroundPatternImage()->name(), "player_landscape_controlbar_bg");
    // The route button alone, pinned in the wider top bar.
    player_->layoutIfNeeded();
    EXPECT_EQ(player_->airPlayView()->frame(), Rect(542, 5, 40, 30));
    EXPECT_TRUE(player_->airPlayView()->showsRouteButton());
    EXPECT_FALSE(player_->airPlayView()->showsVolumeSlider());

    // A finger on the turned full-screen button brings a match player back
    // to the screen's width at 0.56 of it.
    ASSERT_TRUE(platform::tapAtPoint(*window_, row.fullScreenButton));
    time_->advance(0.25);
    EXPECT_FALSE(player_->isFullScreen());
    EXPECT_FALSE(player_->fullScreenBtn()->isSelected());
    EXPECT_EQ(host_->calls, (std::vector<std::string>{"news 1", "news 0"}));
    EXPECT_EQ(eventCount("orvantapalyer.video_size_changed"), changes + 2);
    // About 210. The product is written out so that the expected frames carry the same rounding as
    // a height computed this way.
    const double height = 375 * 0.56;
    EXPECT_EQ(player_->frame(), Rect(0, 0, 375, height));
    for (const auto& turned : {std::shared_ptr<platform::View>(player_->JDPlayer()), player_->controlView()}) {
      EXPECT_EQ(turned->transformRotation(), 0.0);
      EXPECT_EQ(turned->frame(), Rect(0, 0, 375, height));
    }
    EXPECT_EQ(player_->topView()->frame(), Rect(0, 0, 375, 40));
    EXPECT_EQ(player_->bottomView()->frame(), Rect(0, height - 40, 375, 40));
    EXPECT_EQ(player_->duringS()->frame(), Rect(45, 0, 290, 40));
    EXPECT_EQ(player_->playErrorView()->frame(), Rect(87.5, 60, 200, 60));
    EXPECT_EQ(player_->airPlayImage()->frame(), Rect(137.5, height / 2 - 35, 100, 71));
    EXPECT_EQ(player_->tapGestureRecognizerView()->frame(), Rect(0, 40, 375, height - 80));
    EXPECT_TRUE(player_->startTimeL()->isHidden());
    EXPECT_TRUE(player_->soundBtn()->isHidden());
    EXPECT_FALSE(player_->shareBtn()->isHidden());
    EXPECT_EQ(player_->bottomView()->backgroundPatternImage()->name(), "player_portrait_controlbar_bg");
  }

  // A news player returns to its creation frame; in full screen its back
  // button shows and only converts back.
  makePlayer(Rect(0, 64, 375, 211));
  request("n1", false, VXPlayerInfo::kPlayTypeNews);
  host_->calls.clear();
  player_->changeFullScreen(true);
  time_->advance(0.25);
  EXPECT_FALSE(player_->topView()->isHidden());
  EXPECT_FALSE(player_->backBtn()->isHidden());
  EXPECT_TRUE(player_->shareBtn()->isHidden());
  ASSERT_TRUE(player_->backBtn()->simulateTap());
  time_->advance(0.25);
  EXPECT_FALSE(player_->isFullScreen());
  EXPECT_EQ(player_->frame(), Rect(0, 64, 375, 211));
  EXPECT_EQ(player_->JDPlayer()->frame(), Rect(0, 0, 375, 211));
  EXPECT_EQ(player_->controlView()->frame(), Rect(0, 0, 375, 211));
  EXPECT_EQ(player_->bottomView()->frame(), Rect(0, 171, 375, 40));
  // There is no "backAction" in the list: in full screen the tap leaves full screen and goes no
  // further.
  EXPECT_EQ(host_->calls, (std::vector<std::string>{"news 1", "news 0"}));
  EXPECT_TRUE(player_->topView()->isHidden());
  EXPECT_TRUE(player_->backBtn()->isHidden());
  EXPECT_TRUE(player_->shareBtn()->isHidden());
}

TEST_F(VXPlayerTest, FullScreenFollowsTheHostsRotationRules) {
  makePlayer();
  request("v1");
  host_->calls.clear();
  const int changes = eventCount("orvantapalyer.video_size_changed");

  // The state the player has already: nothing.
  player_->changeFullScreen(false);
  // Portrait means leaving full screen, which the player has already done. Both calls must end
  // before they reach the host or the analytics.
  player_->followDeviceOrientation(platform::DeviceOrientation::Portrait);
  EXPECT_TRUE(host_->calls.empty());
  EXPECT_EQ(eventCount("orvantapalyer.video_size_changed"), changes);

  platform::Device::setOrientation(platform::DeviceOrientation::LandscapeLeft);
  player_->followDeviceOrientation(platform::DeviceOrientation::LandscapeLeft);
  time_->advance(0.25);
  EXPECT_TRUE(player_->isFullScreen());
  EXPECT_EQ(player_->JDPlayer()->transformRotation(), M_PI / 2);
  // The raw value of landscape left; landscape right is 4 below. The host's rotation rules and the
  // player share these numbers.
  EXPECT_EQ(player_->currentOrientation(), 3);
  player_->changeFullScreen(true);
  player_->followDeviceOrientation(platform::DeviceOrientation::LandscapeLeft);
  EXPECT_EQ(host_->calls, (std::vector<std::string>{"news 1"}));

  // Turned to the other landscape: turned the other way, still landscape.
  platform::Device::setOrientation(platform::DeviceOrientation::LandscapeRight);
  player_->followDeviceOrientation(platform::DeviceOrientation::LandscapeRight);
  time_->advance(0.25);
  EXPECT_TRUE(player_->isFullScreen());
  EXPECT_EQ(player_->currentOrientation(), 4);
  EXPECT_EQ(player_->JDPlayer()->transformRotation(), -M_PI / 2);
  EXPECT_EQ(player_->controlView()->transformRotation(), -M_PI / 2);
  EXPECT_EQ(player_->controlView()->bounds(), Rect(0, 0, 667, 375));
  EXPECT_EQ(player_->topView()->frame(), Rect(0, 0, 667, 40));
  EXPECT_EQ(player_->frame(), Rect(0, 0, 375, 667));
  // Going from one landscape to the other counts as a further change into full screen, so the host
  // hears the same call twice in a row and must be able to take it.
  EXPECT_EQ(host_->calls, (std::vector<std::string>{"news 1", "news 1"}));

  platform::Device::setOrientation(platform::DeviceOrientation::Portrait);
  player_->followDeviceOrientation(platform::DeviceOrientation::Portrait);
  time_->advance(0.25);
  EXPECT_FALSE(player_->isFullScreen());
  EXPECT_EQ(player_->frame(), Rect(0, 0, 375, 375 * 0.56));
  // Three changes since the start: into landscape left, over to landscape right, and back to
  // portrait. The repeated calls in between added none.
  EXPECT_EQ(eventCount("orvantapalyer.video_size_changed"), changes + 3);
}

TEST_F(VXPlayerTest, InFullScreenTheControlsFollowTheRequest) {
  struct Row {
    const char* name;
    bool live;
    int64_t type;
    bool slider, labels;
  } rows[] = {{"match replay", false, VXPlayerInfo::kPlayTypeMatch, true, true},
              {"live match", true, VXPlayerInfo::kPlayTypeMatch, false, false},
              {"news video", false, VXPlayerInfo::kPlayTypeNews, true, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own player, because the checks leave the last one in full screen with its
    // bar hidden.
    makePlayer();
    request("v1", row.live, row.type);
    player_->changeFullScreen(true);
    time_->advance(0.25);
    EXPECT_EQ(!player_->duringS()->isHidden(), row.slider);
    EXPECT_EQ(!player_->startTimeL()->isHidden(), row.labels);
    EXPECT_EQ(!player_->totleTimeL()->isHidden(), row.labels);
    EXPECT_TRUE(player_->shareBtn()->isHidden());
    // The back button follows the bar in full screen.
    EXPECT_FALSE(player_->backBtn()->isHidden());
    // A tap does not hide the bar until an item has been ready once, so this comes before the tap
    // that should hide the bar and the back button with it.
    player_->preparedToPlay(*player_->JDPlayer());
    player_->showControlViewTap();
    EXPECT_TRUE(player_->backBtn()->isHidden());
  }

  // Share: pauses, keeps the user's intention and asks the host.
  makePlayer();
  request("v1");
  loadRequested("v1");
  ASSERT_TRUE(player_->isPlayPause());
  host_->calls.clear();
  ASSERT_TRUE(player_->shareBtn()->simulateTap());
  EXPECT_FALSE(player_->playBtn()->isSelected());
  EXPECT_FALSE(player_->isPlaying());
  // The pause for sharing leaves the intention set, unlike the loss of the network.
  EXPECT_TRUE(player_->isPlayPause());
  EXPECT_EQ(host_->calls, (std::vector<std::string>{"shareViewAppear"}));
}

TEST_F(VXPlayerTest, StreamMenuListsTheCoresStreamsAndSwitchesBetweenThem) {
  // No streams: no menu, no stream button, also in full screen.
  makePlayer();
  request("v1");
  player_->preparedToPlay(*player_->JDPlayer());
  player_->changeFullScreen(true);
  time_->advance(0.25);
  EXPECT_TRUE(player_->streamArray().empty());
  EXPECT_TRUE(player_->resourceBtn()->isHidden());
  // Called directly because the button is hidden and would refuse a simulated tap. The action
  // itself has to leave an empty menu closed.
  player_->resourceBtnAction();
  EXPECT_TRUE(player_->resourceListView()->isHidden());
  EXPECT_FALSE(player_->resourceBtn()->isSelected());

  Value stream = Value::object();
  stream.set("mainUrl", "http://127.0.0.1:1/index.m3u8");
  Value infos = Value::object();
  for (const char* key : {"mp4_350", "mp4_800", "mp4_1300"}) infos.set(key, stream);
  // The answer must be in place before the load asks for it. The test needs the list of streams
  // from it, not a video from its URL.
  service_.setJson(kVodPath, objectValue({{"data", objectValue({{"status", 1}, {"infos", infos}})}}).toJson());
  makePlayer();
  request("v1");
  loadRequested("v1");
  const auto core = player_->JDPlayer();
  ASSERT_TRUE(time_->runUntil([&] { return !core->streamArray().empty(); }, 30.0));
  time_->runUntilIdle();
  // The menu follows the order in which the core lists its streams. The test takes that order from
  // here and does not assume the one in which the keys were added above.
  const std::vector<std::string> keys = core->streamArray();
  ASSERT_EQ(keys.size(), 3u);
  ASSERT_EQ(core->currentStream(), "mp4_800");
  // The menu is built from the core's list when the item becomes ready, so the core must have its
  // streams before this call.
  player_->preparedToPlay(*core);

  ASSERT_EQ(player_->streamArray().size(), 3u);
  std::vector<std::shared_ptr<platform::Button>> entries;
  std::vector<Rect> separators;
  for (const auto& sub : player_->resourceListView()->subviews()) {
    // The menu's subviews are a mix: the entries are buttons and the lines between them are
    // labels, so the type sorts them.
    if (auto entry = std::dynamic_pointer_cast<platform::Button>(sub)) entries.push_back(entry);
    if (std::dynamic_pointer_cast<platform::Label>(sub)) separators.push_back(sub->frame());
  }
  ASSERT_EQ(entries.size(), 3u);
  // Three entries need two lines. An entry starts at 30 * i + 8 and is 29 high, so the first ends
  // at 37 and its line lies at 38; the second ends at 67 and its line lies at 68.
  EXPECT_EQ(separators, (std::vector<Rect>{Rect(5, 38, 60, 1), Rect(5, 68, 60, 1)}));
  EXPECT_EQ(player_->resourceListView()->frame(), Rect(589, 40, 70, 101));
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(player_->streamArray()[i].steamKey, keys[i]);
    // The tag is how a tapped entry is traced to its stream: 500 plus its position in streamArray.
    EXPECT_EQ(entries[i]->tag(), static_cast<int64_t>(500 + i));
    EXPECT_EQ(entries[i]->frame(), Rect(0, 30.0 * static_cast<double>(i) + 8, 70, 29));
    EXPECT_EQ(entries[i]->currentTitle(), VXPlayer::getStreamName(keys[i], false));
    EXPECT_EQ(entries[i]->isSelected(), keys[i] == "mp4_800");
  }
  EXPECT_EQ(player_->selectedStreamBtn()->tag(), 500 + (std::find(keys.begin(), keys.end(), "mp4_800") - keys.begin()));
  EXPECT_EQ(player_->resourceBtn()->currentTitle(), "标清");
  // The stream button shows only in full screen.
  EXPECT_TRUE(player_->resourceBtn()->isHidden());
  player_->changeFullScreen(true);
  time_->advance(0.25);
  EXPECT_FALSE(player_->resourceBtn()->isHidden());

  // An entry (also the one already playing) switches the core to its key
  // after keeping the position; the menu closes.
  const auto chooseEntry = [&](size_t i) {
    ASSERT_TRUE(player_->resourceBtn()->simulateTap());
    EXPECT_TRUE(player_->resourceBtn()->isSelected());
    EXPECT_FALSE(player_->resourceListView()->isHidden());
    ASSERT_TRUE(entries[i]->simulateTap());
    EXPECT_TRUE(player_->resourceListView()->isHidden());
    EXPECT_FALSE(player_->resourceBtn()->isSelected());
  };
  const size_t fluent = std::find(keys.begin(), keys.end(), "mp4_350") - keys.begin();
  // A value the core could not have. Finding 0 afterwards proves that the position was taken from
  // the core at the switch.
  player_->setCurrentPlayTime(42);
  chooseEntry(fluent);
  EXPECT_EQ(player_->currentPlayTime(), 0.0);  // the core's position: nothing plays
  EXPECT_EQ(core->currentStream(), "mp4_350");
  EXPECT_EQ(eventCount("orvantapalyer.set_stream_quality_type"), 1);
  EXPECT_EQ(player_->resourceBtn()->currentTitle(), "流畅");
  EXPECT_EQ(player_->selectedStreamBtn(), entries[fluent]);
  // Selecting the new entry must also deselect "mp4_800", which was marked when the menu was
  // built.
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e->isSelected(); }), 1);
  chooseEntry(fluent);
  EXPECT_EQ(eventCount("orvantapalyer.set_stream_quality_type"), 2);

  // A tag the menu does not list does nothing.
  for (int64_t tag : {499, 503, -1}) {
    auto stray = platform::Button::buttonWithType(platform::ButtonType::Custom);
    stray->setTag(tag);
    player_->changeStream(stray);
  }
  player_->changeStream(nullptr);
  EXPECT_EQ(eventCount("orvantapalyer.set_stream_quality_type"), 2);
  EXPECT_EQ(core->currentStream(), "mp4_350");

  // Hiding the bar closes the menu.
  ASSERT_TRUE(player_->resourceBtn()->simulateTap());
  // Hides the bar without a tap and must close the menu with it, or the menu would still be open
  // when the bar comes back.
  player_->hiddenPlayerControlView();
  EXPECT_TRUE(player_->resourceListView()->isHidden());
  EXPECT_FALSE(player_->resourceBtn()->isSelected());
}

TEST(VXPlayerStreamNames, LiveAndReplayKeysHaveTheirOwnNames) {
  struct Row {
    // The kind of request takes part in the lookup. In these rows the "flv" keys have names for
    // live video and the "mp4" keys for replays, so "mp4_800" is "标清" for a replay and has no name
    // when live. Unknown and empty keys give no name either, which differs from an empty one.
    const char* key;
    bool live;
    std::optional<std::string> name;
  } rows[] = {{"flv_350", true, "流畅"},      {"mp4_350", false, "流畅"},   {"flv_1000", true, "标清"},
              {"mp4_800", false, "标清"},     {"flv_1300", true, "高清"},   {"mp4_1300", false, "高清"},
              {"flv_720p", true, "超清"},     {"mp4_720p", false, "超清"},  {"flv_1080p3", true, "1080P"},
              {"mp4_1080p3m", false, "1080P"}, {"mp4_180", false, "极速"},  {"mp4_180", true, std::nullopt},
              {"mp4_800", true, std::nullopt}, {"flv_1000", false, std::nullopt}, {"flv_9000", true, std::nullopt},
              {"", false, std::nullopt}};
  for (const Row& row : rows) {
    EXPECT_EQ(VXPlayer::getStreamName(row.key, row.live), row.name) << row.key << (row.live ? " live" : " replay");
  }
}

TEST_F(VXPlayerTest, VolumeButtonShowsAnUprightSliderOnTheMusicPlayersVolume) {
  makePlayer();
  request("v1");
  const auto& sound = player_->soundView();
  EXPECT_EQ(sound->frame(), Rect(592, 225, 30, 108));
  EXPECT_TRUE(sound->isHidden());
  EXPECT_TRUE(player_->isSoundViewHide());
  EXPECT_EQ(sound->backgroundImage()->name(), "player_landscape_sound_bg");
  const auto& slider = sound->slider();
  EXPECT_EQ(unturnedFrame(*slider), Rect(-36, 42, 103, 20));
  EXPECT_EQ(slider->transformRotation(), VXSoundView::kSliderRotation);
  EXPECT_EQ(slider->frame(), Rect(5.5, 0.5, 20, 103));  // standing upright
  EXPECT_EQ(slider->currentThumbImage()->name(), "player_landscape_point");
  EXPECT_EQ(slider->minimumValue(), 0.0f);
  EXPECT_EQ(slider->maximumValue(), 1.0f);

  // The volume button is hidden outside full screen, and a hidden button does not take a simulated
  // tap.
  player_->changeFullScreen(true);
  time_->advance(0.25);
  auto& music = platform::MusicPlayerController::applicationMusicPlayer();
  const auto picture = [&] { return player_->soundBtn()->imageForState(platform::ControlStateNormal)->name(); };
  struct Row {
    // The rows mark the edges: silence has its own picture, 0.5 already belongs to the second
    // level, 0.99 still does, and the third level is kept for full volume.
    float volume;
    const char* picture;
  } rows[] = {{0.0f, "player_landscape_icon_mute"},
              {0.3f, "player_landscape_icon_sound_1"},
              {0.5f, "player_landscape_icon_sound_2"},
              {0.99f, "player_landscape_icon_sound_2"},
              {1.0f, "player_landscape_icon_sound_3"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.volume);
    // Both are needed. The slider reads the music player's volume when it opens, while the
    // button's picture follows the volume that was reported.
    music.setVolume(row.volume);
    player_->volumeChanged(row.volume);
    EXPECT_EQ(picture(), row.picture);
    ASSERT_TRUE(player_->soundBtn()->simulateTap());
    EXPECT_FALSE(sound->isHidden());
    EXPECT_FALSE(player_->isSoundViewHide());
    EXPECT_EQ(slider->value(), row.volume);
    // While the slider is open the button shows the pressed form of the same picture, and the
    // second tap takes it back.
    EXPECT_EQ(picture(), std::string(row.picture) + "_press");
    ASSERT_TRUE(player_->soundBtn()->simulateTap());
    EXPECT_TRUE(sound->isHidden());
    EXPECT_EQ(picture(), row.picture);
  }

  // The slider opens at the music player's volume, even after it moved
  // elsewhere; dragging it sets that volume; the core's reports move it.
  player_->volumeChanged(0.9f);
  // The last report said 0.9 and the music player now has 0.6. Opening at 0.6 proves that the
  // slider asks the music player and does not reuse the report.
  music.setVolume(0.6f);
  ASSERT_TRUE(player_->soundBtn()->simulateTap());
  EXPECT_EQ(slider->value(), 0.6f);
  // The drag passes 0.4 and ends at 0.2. The last value is the one that stays, and the picture
  // changes with it without a report from the core.
  ASSERT_TRUE(slider->simulateDrag({0.4f, 0.2f}));
  EXPECT_EQ(music.volume(), 0.2f);
  EXPECT_EQ(picture(), "player_landscape_icon_sound_1_press");
  player_->volumeChanged(0.8f);
  EXPECT_EQ(slider->value(), 0.8f);
  EXPECT_EQ(picture(), "player_landscape_icon_sound_2_press");
  // A drag past either end, or a value that is not a number, leaves the
  // music player's volume inside 0 to 1.
  ASSERT_TRUE(slider->simulateDrag({1.7f}));
  EXPECT_EQ(music.volume(), 1.0f);
  ASSERT_TRUE(slider->simulateDrag({-0.4f}));
  EXPECT_EQ(music.volume(), 0.0f);
  // The drag reaches 0.5 before the value that is not a number, so the 0 read next is the result
  // of that last value and not a leftover of the 0.5.
  ASSERT_TRUE(slider->simulateDrag({0.5f, std::numeric_limits<float>::quiet_NaN()}));
  EXPECT_EQ(music.volume(), 0.0f);
  // Moves the volume away from 0, so that the final check expects an ordinary level and not the
  // picture for silence.
  player_->volumeChanged(0.8f);

  // Hiding the bar hides the slider.
  player_->preparedToPlay(*player_->JDPlayer());
  player_->showControlViewTap();
  EXPECT_TRUE(player_->hasHiddenControlView());
  EXPECT_TRUE(sound->isHidden());
  EXPECT_TRUE(player_->isSoundViewHide());
  EXPECT_EQ(picture(), "player_landscape_icon_sound_2");
}

TEST_F(VXPlayerTest, DiagnosticsPanelOpenedInFullScreenOpensAgainAfterLeavingIt) {
  makePlayer();
  request("v1");
  // Shown for its side effect: a failure adds the five-tap recognizer without which the panel
  // could not be opened by taps.
  player_->showPlayError(true);
  player_->changeFullScreen(true);
  time_->advance(0.25);
  tapFiveTimes();
  const auto first = player_->showErrorView();
  ASSERT_NE(first, nullptr);
  // In full screen the panel goes into the turned control view, so it is turned with it and its
  // frame is that view's landscape bounds. As the last subview it lies above the bars.
  EXPECT_EQ(first->superview(), player_->controlView());
  EXPECT_EQ(first->frame(), Rect(0, 0, 667, 375));
  EXPECT_EQ(player_->controlView()->subviews().back(), first);

  player_->changeFullScreen(false);
  time_->advance(0.25);
  const auto again = player_->showErrorView();
  // The open panel cannot simply stay, because its parent and size are those of the landscape
  // layout. Leaving full screen removes it and opens a new one in the window.
  ASSERT_NE(again, first);
  EXPECT_EQ(first->superview(), nullptr);
  EXPECT_EQ(again->superview(), window_);
  EXPECT_EQ(again->frame(), Rect(0, 0, 375, 667));
  EXPECT_EQ(window_->subviews().back(), again);

  // A panel the user closed stays closed.
  again->cancelSend();
  player_->changeFullScreen(true);
  time_->advance(0.25);
  EXPECT_EQ(player_->showErrorView(), again);
  // The player still holds the closed panel. Whether one is reopened on a turn therefore depends
  // on the panel being in a view tree, not on the pointer being set.
  EXPECT_EQ(again->superview(), nullptr);
}

// ------------------------------------------------ through the engine

// A match replay through the engine in this process: the play-URL service
// offers the 10 s stream on nginx as "mp4_800".
class VXPlayerEngineE2E : public VXPlayerTest {
 protected:
  static void SetUpTestSuite() { playback_test::EngineStream::setUpSuite(); }
  static void TearDownTestSuite() { playback_test::EngineStream::tearDownSuite(); }
  void SetUp() override {
    // A skip here ends SetUp before the engine is made, but TearDown still runs. It therefore has
    // to work with no player and no engine.
    if (!playback_test::EngineStream::skipReason().empty()) GTEST_SKIP() << playback_test::EngineStream::skipReason();
    Value info = Value::object();
    info.set(JPNetWork::kServiceBaseUrlKey, service_.baseUrl());
    engine_ = std::make_unique<playback_test::EngineStream::Engine>(info);
    Value stream = Value::object();
    stream.set("mainUrl", playback_test::EngineStream::url("/index.m3u8"));
    Value infos = Value::object();
    infos.set("mp4_800", stream);
    service_.setJson(kVodPath, objectValue({{"data", objectValue({{"status", 1}, {"infos", infos}})}}).toJson());
  }
  // The player goes first and the idle run completes its release, which stops the channel through
  // the engine. The engine must exist until that is done.
  void TearDown() override {
    if (player_) player_->removeFromSuperview();
    player_.reset();
    time_->runUntilIdle();
    engine_.reset();
  }

  bool waitFor(const std::function<bool()>& condition) { return time_->runUntil(condition, 30.0); }
  // Loads the request on Wi-Fi and waits until the whole stream is read and
  // plays.
  void playToReady(const std::string& id) {
    // An ASSERT in this helper returns from the helper alone. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that the test ends too.
    player_->loadPlayerWithVid(id);
    ASSERT_TRUE(waitFor([&] {
      const auto& core = player_->JDPlayer();
      const auto& item = core->playerItem();
      // Waiting until the stream is read to its end keeps later steps of simulated time from
      // running into data that has not arrived yet.
      return player_->isPreparedToPlay() && item && item->isReadingFinished() && item->isPlaybackLikelyToKeepUp() &&
             !core->isLoading() && core->isPlaying();
    }));
    time_->runUntilIdle();
  }
  // The engine's answer to a stop of the stream: 404 once no channel plays it.
  static int stopStatus(const std::string& streamUrl) {
    auto bridge = JPOzmService::sharedPlayerOzmService().ozmservice();
    platform::HttpRequest stop;
    // The probe is itself a request to stop, so it ends a channel that is still playing. It
    // belongs after the release that is being checked. A result of -1 means that no response came.
    stop.url = bridge->stopUrl(bridge->tessaroUrl(streamUrl));
    const auto reply = platform::sendSynchronousRequest(stop, 10.0);
    return reply.response ? reply.response->statusCode : -1;
  }

  std::unique_ptr<playback_test::EngineStream::Engine> engine_;
};

TEST_F(VXPlayerEngineE2E, AMatchReplayPlaysShowsItsProgressAndStopsTheChannelOnRelease) {
  makePlayer(Rect(0, 0, 375, 210));
  request("v1");
  // This first load is made apart from playToReady so that the spinner can be checked while the
  // stream is still on its way.
  player_->loadPlayerWithVid("v1");
  time_->runUntilIdle();
  EXPECT_TRUE(player_->activityIndicatorView()->isAnimating());
  ASSERT_NO_FATAL_FAILURE(playToReady("v1"));
  EXPECT_FALSE(player_->activityIndicatorView()->isAnimating());
  EXPECT_TRUE(player_->playBtn()->isSelected());
  EXPECT_TRUE(player_->duringS()->isEnabled());
  EXPECT_EQ(player_->totleTimeL()->text(), "00:00:10");

  // Four seconds of play; the bar hides five seconds after it was shown.
  for (int step = 0; step < 8; ++step) time_->advance(0.5);
  // Eight steps of 0.5 s make 4 s of a 10 s stream, which is 0.4 on the slider. Two more steps
  // reach the five seconds after which the bar hides.
  EXPECT_NEAR(player_->duringS()->value(), 0.4, 0.01);
  EXPECT_EQ(player_->startTimeL()->text(), "00:00:04");
  EXPECT_FALSE(player_->hasHiddenControlView());
  for (int step = 0; step < 2; ++step) time_->advance(0.5);
  EXPECT_TRUE(player_->hasHiddenControlView());

  // Releasing the view stops the engine's channel.
  const std::string streamUrl = player_->JDPlayer()->currentPlayUrl();
  ASSERT_FALSE(streamUrl.empty());
  player_->removeFromSuperview();
  player_.reset();
  time_->runUntilIdle();
  EXPECT_EQ(stopStatus(streamUrl), 404);
}

TEST_F(VXPlayerEngineE2E, SeekingFromTheSliderTheForegroundReturnAndTheExternalRoute) {
  auto& application = platform::Application::sharedApplication();
  application.launch();
  makePlayer();
  request("v1");
  ASSERT_NO_FATAL_FAILURE(playToReady("v1"));
  const auto& core = player_->JDPlayer();

  // A play request while the core plays changes nothing.
  player_->play();
  time_->runUntilIdle();
  // Counts the one load made by playToReady, so the extra play request neither opened the source
  // again nor disturbed the running core.
  EXPECT_EQ(loads(), 1);
  EXPECT_TRUE(core->isPlaying());

  // A drag moves the start label; the release seeks to the whole second,
  // and the progress reports come back.
  ASSERT_TRUE(player_->duringS()->simulateDrag({0.3f, 0.47f}));
  // 0.47 of 10 s is 4.7 s, cut down to 4. Playback goes on from exactly 4.0 s, and one second
  // later the slider stands at 0.5.
  EXPECT_EQ(player_->currentSeekTime(), 4);
  ASSERT_TRUE(waitFor([&] { return !core->isLoading() && core->playerItem()->isPlaybackLikelyToKeepUp(); }));
  EXPECT_DOUBLE_EQ(core->currentPlaybackTime(), 4.0);
  EXPECT_TRUE(player_->playBtn()->isSelected());
  for (int step = 0; step < 2; ++step) time_->advance(0.5);
  EXPECT_NEAR(player_->duringS()->value(), 0.5, 0.01);
  EXPECT_EQ(player_->startTimeL()->text(), "00:00:05");

  // While video plays on an external screen, resigning active does not
  // pause it (the core is kept from reporting the route to the view here).
  core->setPlayerDelegate({});
  core->avplayer()->setExternalPlaybackActiveForTesting(true);
  platform::NotificationCenter::defaultCenter().postNotificationName(kAppWillResignInactiveNotification);
  EXPECT_TRUE(core->isPlaying());
  EXPECT_TRUE(player_->playBtn()->isSelected());
  core->avplayer()->setExternalPlaybackActiveForTesting(false);
  // The view listens to the core again from here on; the steps below need its reports for the play
  // button, the spinner and the error overlay.
  core->setPlayerDelegate(player_);

  // Into the background and back: the engine is re-activated, the core
  // rebuilds its item and the video plays on.
  platform::NotificationCenter::defaultCenter().postNotificationName(kAppWillResignInactiveNotification);
  EXPECT_FALSE(core->isPlaying());
  application.enterBackground();
  application.enterForeground();
  ASSERT_TRUE(waitFor([&] { return core->isPlaying() && !core->isLoading(); }));
  EXPECT_TRUE(player_->isPlaying());
  EXPECT_TRUE(player_->playBtn()->isSelected());
  // The return rebuilt the item inside the core. No new source was opened, so the count is still
  // one.
  EXPECT_EQ(loads(), 1);

  // The external route turned on reopens the same id for it (the core is
  // told first, so its answer is opened at the device's Wi-Fi address, which
  // the engine on 127.0.0.1 does not serve); turned off, the id reopens on
  // the device and plays.
  platform::NetworkInterfaces::setAddresses(std::vector<platform::InterfaceAddress>{loopback(), ipv4("en0", "127.0.0.2")});
  player_->syncAirplayVideoActive(1);
  EXPECT_FALSE(player_->airPlayImage()->isHidden());
  time_->runUntilIdle();
  // Unlike the return from the background, a change of route opens the id again, because the
  // stream's address depends on the device that fetches it. Each change adds one load: two here
  // and three after the route is turned off.
  EXPECT_EQ(loads(), 2);
  ASSERT_TRUE(waitFor([&] { return player_->playErrorView() && !player_->playErrorView()->isHidden(); }));
  EXPECT_EQ(core->URL().rfind("http://127.0.0.2:", 0), 0u) << core->URL();
  EXPECT_EQ(player_->playErrorView()->errorLabel()->text(), "暂时无法获取视频，请稍后再试");
  // Turned off after the failed attempt, whose overlay is still showing. The route change alone
  // has to bring the video back, without a tap on the replay button.
  player_->syncAirplayVideoActive(0);
  EXPECT_TRUE(player_->airPlayImage()->isHidden());
  time_->runUntilIdle();
  EXPECT_EQ(loads(), 3);
  ASSERT_TRUE(waitFor([&] { return core->URL().rfind("http://127.0.0.1:", 0) == 0 && core->isPlaying(); }))
      << core->URL();
}

}  // namespace

/*
 * Starts the app and turns system events into screens. Launch sets up the store, the window with
 * its tabs, analytics and the play engine in an order that later steps lean on, then handles the
 * notification the app was opened from. Remote payloads, reminders and reminder buttons are
 * checked first and can then reach playMatch or loadNewsDetail, which find the controller on
 * screen and present the new one over it. bIsActive_, switched by the life cycle calls, decides
 * whether a notification arriving in a running app opens a screen. Push, sharing and comments have
 * setup methods of their own, separate from launch.
 */
#include "app/shell/app_delegate.h"

#include <cmath>
#include <optional>

#include "app/analytics/app_analytics_dispatcher.h"
#include "app/analytics/or_analytics.h"
#include "app/analytics/tencent_analytics_provider.h"
#include "app/data/data_repository.h"
#include "app/data/match.h"
#include "app/data/sports_resource.h"
#include "app/data/vx_background_session_manager.h"
#include "app/match/match_screens.h"
#include "app/match/vx_match_detail_controller.h"
#include "app/playback/ozm_service.h"
#include "app/playback/vx_player.h"
#include "app/shell/app_shell_settings.h"
#include "app/shell/vx_tabbar_controller.h"
#include "app/social/vx_news_detail_view_controller.h"
#include "app/views/vx_globle_variate.h"
#include "app/views/vx_match_subscription.h"
#include "app/views/vx_navigation_controller.h"
#include "app/views/vx_reply_data_manager.h"
#include "app/views/vx_user_singleton.h"
#include "app/views/vx_utities_method.h"
#include "app/views/vx_view_controller.h"
#include "platform/app/push_client.h"
#include "platform/foundation/date.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"
#include "platform/net/url.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/progress_overlay.h"
#include "platform/ui/tab_bar_controller.h"
#include "platform/ui/toast.h"

namespace {

// The form of the match time text a reminder carries, such as "2015-06-01 19:30:00". It is parsed
// only when the reminder has no usable start number.
constexpr const char* kMatchTimeFormat = "yyyy-MM-dd HH:mm:ss";
// Ids are decimal numbers; anything longer than a 64-bit number is not one.
constexpr size_t kMaxPushIdLength = 19;

// A payload that is not an object and a key without text both read as "", so callers compare the
// result directly and need no check of their own.
std::string textOf(const platform::Value& object, const char* key) {
  if (!object.isObject()) return "";
  return object[key].stringValue().value_or("");
}

// Looks at the form only: "18215" and "007" pass, while "", "-5", "18a" and a run of twenty digits
// do not.
bool isDecimalId(const std::string& text) {
  if (text.empty() || text.size() > kMaxPushIdLength) return false;
  for (unsigned char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The match id of a reminder of ours: marked as one and naming a match.
std::optional<std::string> reminderMatchId(const platform::Value& userInfo) {
  // Action payloads of remote notifications come through here as well, so the mark is tested
  // before the id is looked at.
  if (textOf(userInfo, "notifyType") != VXUtitiesMethod::kLocalNotifyType) return std::nullopt;
  std::string id = textOf(userInfo, VXUtitiesMethod::kLocalNotifyMatchID);
  if (id.empty()) return std::nullopt;
  return id;
}

// Leaves out whatever the navigation controller presents, unlike throughNavigation. The result is
// null for a null controller, and callers have to allow for that.
std::shared_ptr<platform::ViewController> topOf(const std::shared_ptr<platform::ViewController>& controller) {
  if (auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(controller)) {
    return navigation->topViewController();
  }
  return controller;
}

// A navigation controller's presented controller, else its top controller.
std::shared_ptr<platform::ViewController> throughNavigation(const std::shared_ptr<platform::ViewController>& controller) {
  auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(controller);
  if (!navigation) return controller;
  if (auto presented = navigation->presentedViewController()) return presented;
  return navigation->topViewController();
}

}  // namespace

// The observers added at launch are registered under this pointer, so this one call takes them all
// out before the address goes stale.
AppDelegate::~AppDelegate() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

// ------------------------------------------------------------------ launch

bool AppDelegate::applicationDidFinishLaunchingWithOptions(platform::Application& application,
                                                           const platform::LaunchOptions& options) {
  // Both run ahead of everything else, so they are done before the tabs are built and before a
  // launch notification can open a match.
  installPlayerMaker();
  installMatchScreens();

  // The observer must not keep the delegate alive, so it holds a weak pointer. This needs the
  // delegate to be owned by a shared_ptr; otherwise lock() gives null and network changes are
  // ignored.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // Added before startNotifier() below, so that a change reported right after the monitor starts
  // already has a listener.
  platform::NotificationCenter::defaultCenter().addObserver(
      this, platform::Reachability::kReachabilityChangedNotification, nullptr,
      [weak](const platform::Notification& notification) {
        if (auto self = weak.lock()) self->reachabilityChange(notification);
      });

  // Counts the launch as a refresh: applicationWillEnterForeground measures its interval from
  // here, and a return soon after the start posts nothing.
  VXGlobleVariate::sharedInstance().setLocationRefreshTime(platform::Date::now().timeIntervalSince1970);

  auto group = platform::UserDefaults::suite("group." + platform::Bundle::mainBundle().bundleIdentifier());
  // Entered until the flag has been stored. A true first launch that finds reminders already
  // scheduled cancels them; both branches then set the flag, so later launches leave the user's
  // reminders alone.
  if (!group->boolForKey(kLaunchedAppKey)) {
    // A launch file that is there and cannot be read (damaged, or not read
    // for now) tells of an earlier launch: the reminders scheduled since are
    // the user's.
    // Decisions 120 and 138.
    if (group->foundFileNotReadWhole()) {
      platform::logLine(
          "AppDelegate: the launch file could not be read: not a first launch, the scheduled reminders stay");
    } else if (!application.scheduledLocalNotifications().empty()) {
      application.cancelAllLocalNotifications();
    }
    group->setBool(true, kLaunchedAppKey);
    group->synchronize();
  }

  // Held in a field because the monitor has to outlive this method to go on reporting changes.
  currentReachability_ = platform::Reachability::reachabilityWithHostName(AppShellSettings::current().reachabilityHost);
  currentReachability_->startNotifier();
  // The monitor tells only of changes: the screens start from what it sees
  // now. No network at launch is not announced.
  VXGlobleVariate::sharedInstance().setNetworkStatus(currentReachability_->currentReachabilityStatus());

  // The store has to be configured before the reminders are compared with it just below.
  setupSportsResource();
  // The store is the one record of the subscriptions: the reminders follow
  // it, whatever a run that ended between the two left, and whatever the
  // run's saves change in it.
  VXMatchSubscription::bringRemindersInLine();
  // This observer and the two after it capture nothing, so they need no weak pointer. They are
  // still registered under this, which is how the destructor finds them.
  platform::NotificationCenter::defaultCenter().addObserver(
      this, kDataRepositoryStoreChangedNotification, nullptr,
      [](const platform::Notification&) { VXMatchSubscription::followTheStore(); });
  // A schedule file read late brings back what the start could not see.
  platform::NotificationCenter::defaultCenter().addObserver(
      this, platform::Application::kLocalNotificationsReadNotification, nullptr,
      [](const platform::Notification&) { VXMatchSubscription::followTheStore(); });
  // What was taken out for a clock that was wrong comes back when it is
  // right.
  platform::NotificationCenter::defaultCenter().addObserver(
      this, platform::Application::kSignificantTimeChangeNotification, nullptr,
      [](const platform::Notification& notification) {
        VXMatchSubscription::followTheClock(notification.userInfo["seconds"].doubleValue(),
                                            notification.userInfo["woke"].boolValue());
      });

  const platform::ScreenInfo screen = platform::Screen::mainScreen();
  // The window and its tabs go up before the launch notification is handled further down:
  // playMatch and loadNewsDetail need a controller to present from, and without one they show
  // nothing.
  window_ = std::make_shared<platform::Window>(platform::Rect(0, 0, screen.width, screen.height));
  tabbarC_ = std::make_shared<VXTabbarController>();
  window_->setRootViewController(tabbarC_);
  window_->makeKeyAndVisible();

  VXReplyDataManager::setLaunchTime();

  // Analytics comes up before the engine, so the engine's start event
  // reaches its provider.
  const platform::Bundle& bundle = platform::Bundle::mainBundle();
  // A bundle without the channel key gives an empty optional, which does not equal the in-house
  // name, so such a build gets the standard configuration.
  const bool inHouse = bundle.objectForInfoDictionaryKey(kPublishChannelKey).stringValue() == kInHouseChannel;
  ORAnalytics::setupWithConfiguration(inHouse ? ORAnalyticsConfiguration::debugConfiguration()
                                              : ORAnalyticsConfiguration::standardConfiguration());
  const std::string analyticsKey = bundle.objectForInfoDictionaryKey(kAnalyticsAppKeyKey).stringValue().value_or("");
  platform::Error error;
  ORAnalytics::registerProvider(std::make_shared<TencentAnalyticsProvider>(analyticsKey), &error);

  JPOzmService::sharedPlayerOzmService().startOzm();

  // A launch from a notification opens its screen without asking bIsActive_, the test that the
  // handlers of a running app make. The payload still goes to the push client first, as it does
  // there.
  if (options.remoteNotification.isObject()) {
    platform::PushClient::shared().handleReceiveNotification(options.remoteNotification);
    loadRemoteNotification(options.remoteNotification);
  }
  if (options.localNotification) {
    // Cancelled before it is opened, in the same order as applicationDidReceiveLocalNotification.
    // openReminder then ignores it if it is not one of the match reminders.
    application.cancelLocalNotification(*options.localNotification);
    openReminder(options.localNotification->userInfo);
  }

  // Comes after registerProvider, so the provider is already in place when the session begins.
  ORAnalytics::startSession();
  return true;
}

void AppDelegate::setupSportsResource() {
  // The store lives in the documents directory and is handed over as a file URL, not as a plain
  // path.
  const std::string url = platform::fileURLWithPath(platform::documentsDirectory() + "/" + kStoreFileName);
  SportsResource::sharedResource()->setupWithConfiguration(
      SportsResourceConfiguration::configurationWithPersistentStoreURL(url));
}

// -------------------------------------------------------------- life cycle

void AppDelegate::applicationWillResignActive(platform::Application&) {
  // From here until applicationDidBecomeActive, an arriving notification may open a screen. While
  // the flag is true it may not.
  bIsActive_ = false;
  // Made once, the first time the app resigns, and then kept. Later resigns find it set and only
  // post the notification below, so the call handler is not installed twice.
  if (!callCenter_) {
    callCenter_ = std::make_shared<platform::CallCenter>();
    // Any call event pauses the player, which touches its views: post on
    // the main loop.
    callCenter_->setCallEventHandler([](const platform::Call&) {
      platform::RunLoop::main().async(
          [] { platform::NotificationCenter::defaultCenter().postNotificationName(kCallerToEnterNotification); });
    });
  }
  platform::NotificationCenter::defaultCenter().postNotificationName(kWillResignInactiveNotification);
}

void AppDelegate::applicationDidBecomeActive(platform::Application&) { bIsActive_ = true; }

void AppDelegate::applicationWillEnterForeground(platform::Application&) {
  // There may be no engine yet, in which case there is nothing to activate.
  if (auto engine = JPOzmService::sharedPlayerOzmService().ozmservice()) engine->activate();
  VXGlobleVariate& global = VXGlobleVariate::sharedInstance();
  const double now = platform::Date::now().timeIntervalSince1970;
  // The new time is stored before the notification goes out, so observers already see the refresh
  // as done. Coming back again within kRefreshInterval posts nothing.
  if (global.secondsSinceLocationRefresh() > kRefreshInterval) {
    global.setLocationRefreshTime(now);
    platform::NotificationCenter::defaultCenter().postNotificationName(kRefreshLiveRoomNotification);
  }
}

void AppDelegate::reachabilityChange(const platform::Notification& notification) {
  auto monitor = notification.objectAs<platform::Reachability>();
  // Without a monitor in the notification there is no status to read, and the stored one stays as
  // it was.
  if (!monitor) return;
  const platform::NetworkStatus status = monitor->currentReachabilityStatus();
  // Every reported status is stored for the screens, but only the loss of the network is announced
  // to the user.
  VXGlobleVariate::sharedInstance().setNetworkStatus(status);
  if (status == platform::NotReachable) platform::Toast::show(kNoNetworkToast);
}

void AppDelegate::selectedViewController(int64_t index) {
  // The tabs exist only once launch has built them; a call before that does nothing.
  if (!tabbarC_) return;
  tabbarC_->setSelectedIndex(index);
  tabbarC_->selectedItem(index);
}

// ------------------------------------------------------ payloads, reminders

void AppDelegate::applicationDidReceiveRemoteNotification(platform::Application&, const platform::Value& payload) {
  // The push client and the analytics get the payload whether or not the app is active. Only the
  // screen depends on bIsActive_, so nothing is presented over what the user is doing.
  platform::PushClient::shared().handleReceiveNotification(payload);
  AppAnalyticsDispatcher::reportPushActiveWithID(platform::PushClient::getMessageID(payload));
  if (!bIsActive_) loadRemoteNotification(payload);
}

// Maps a payload to a screen: type "3" with pushid "18215" becomes playMatch("18215"), while types
// "1" and "2" both open news and pass their number on as the news type. Another type, or a pushid
// that is not a decimal id, is dropped without a message.
void AppDelegate::loadRemoteNotification(const platform::Value& payload) {
  const std::string type = textOf(payload, "type");
  const std::string pushId = textOf(payload, "pushid");
  if (!isDecimalId(pushId)) return;
  if (type == "1" || type == "2") {
    loadNewsDetail(pushId, type == "1" ? 1 : 2);
  } else if (type == "3") {
    playMatch(pushId);
  }
}

void AppDelegate::applicationDidReceiveLocalNotification(platform::Application& application,
                                                         const platform::LocalNotification& notification) {
  // The reminder is cancelled even while the app is active, when it opens nothing.
  application.cancelLocalNotification(notification);
  if (!bIsActive_) openReminder(notification.userInfo);
}

void AppDelegate::openReminder(const platform::Value& userInfo) {
  if (auto matchId = reminderMatchId(userInfo)) playMatch(*matchId);
}

void AppDelegate::applicationHandleActionWithIdentifier(platform::Application&, const std::string& identifier,
                                                        const platform::LocalNotification& notification,
                                                        std::function<void()> completionHandler) {
  // Local and remote actions share one path; they differ only in where the dictionary comes from,
  // here the reminder's userInfo and in the remote variant the whole payload.
  handleActionWithIdentifierForNotification(identifier, notification.userInfo, std::move(completionHandler));
}

void AppDelegate::applicationHandleActionWithIdentifierForRemoteNotification(platform::Application&,
                                                                             const std::string& identifier,
                                                                             const platform::Value& payload,
                                                                             std::function<void()> completionHandler) {
  handleActionWithIdentifierForNotification(identifier, payload, std::move(completionHandler));
}

void AppDelegate::handleActionWithIdentifierForNotification(const std::string& identifier,
                                                            const platform::Value& userInfo,
                                                            std::function<void()> completionHandler) {
  // Called before any work, so each early return below has already answered the system. It also
  // means that the loading started by playMatch goes on after the handler has run.
  if (completionHandler) completionHandler();
  const auto matchId = reminderMatchId(userInfo);
  if (!matchId) return;
  if (identifier == kLaterRemindAction) {
    const std::string matchTime = textOf(userInfo, VXUtitiesMethod::kLocalNotifyMatchTime);
    // The start the reminder was made for, whatever the time zone now.
    const platform::Value made = userInfo[VXUtitiesMethod::kLocalNotifyMatchStart];
    // A stored number is an exact moment and is preferred if it is finite. Otherwise the match
    // time text is parsed, and text that does not parse leaves start empty, which ends the action
    // at the next test.
    const auto start = made.isNumber() && std::isfinite(made.doubleValue())
                           ? std::optional<platform::Date>(platform::Date{made.doubleValue()})
                           : platform::DateFormatter(kMatchTimeFormat).dateFromString(matchTime);
    // The second reminder is meant for kRemindLead before the start, so there must be more time
    // left than that. With a lead of 300 seconds, for example, a start 300 seconds away is refused
    // and one 301 seconds away goes on.
    if (!start || start->timeIntervalSinceDate(platform::Date::now()) <= kRemindLead) return;
    const auto name = userInfo[VXUtitiesMethod::kLocalNotifyMatchName].stringValue();
    if (auto later = VXUtitiesMethod::matchLocalNotification(*matchId, matchTime, name, kRemindLead, start)) {
      // Marked, so that bringing the reminders in line with the rule keeps it.
      later->userInfo.set(VXUtitiesMethod::kLocalNotifyLater, true);
      platform::Application::sharedApplication().scheduleLocalNotification(*later);
    }
  } else if (identifier == kPlayAction) {
    playMatch(*matchId);
  }
}

// ------------------------------------------------------------ opening screens

std::shared_ptr<platform::ViewController> AppDelegate::firstViewController() const {
  // Stays within the selected tab and does not look at presented screens, which is why it serves
  // only as the fallback in presentingController.
  return tabbarC_ ? topOf(tabbarC_->selectedViewController()) : nullptr;
}

// Finds the controller to present from by following presentations upwards. A screen presented by
// the root wins; failing that, the search starts at the selected tab's top controller or at what
// that one presents. If the root presents a navigation controller showing a match, the loop stops
// at the navigation controller, since it presents nothing, and the last line turns it into the
// match screen. The result is null without a window or root, or when a root that is no tab
// controller presents nothing.
std::shared_ptr<platform::ViewController> AppDelegate::onScreenViewController() const {
  auto root = window_ ? window_->rootViewController() : nullptr;
  if (!root) return nullptr;
  auto tabs = std::dynamic_pointer_cast<platform::TabBarController>(root);
  std::shared_ptr<platform::ViewController> current = root->presentedViewController();
  if (!current && tabs) {
    auto top = topOf(tabs->selectedViewController());
    current = top ? top->presentedViewController() : nullptr;
    if (!current) current = top;
  }
  while (current) {
    auto presented = current->presentedViewController();
    if (!presented) break;
    // Passing through a navigation controller here lets the next round look at the screen inside
    // it, which may be presenting something itself.
    current = throughNavigation(presented);
  }
  return current ? throughNavigation(current) : nullptr;
}

std::shared_ptr<platform::ViewController> AppDelegate::presentingController() const {
  if (auto controller = onScreenViewController()) return controller;
  return firstViewController();
}

void AppDelegate::presentWrapped(const std::shared_ptr<platform::ViewController>& presenter,
                                 const std::shared_ptr<platform::ViewController>& screen) {
  // Either pointer may be null, so callers pass on the result of a lookup or of a weak lock()
  // unchecked.
  if (!presenter || !screen) return;
  // The screen gets a navigation controller of its own, so what it pushes later does not land on
  // the presenter's stack.
  presenter->presentViewController(VXNavigationController::create(screen), true);
}

// Shows a progress overlay, loads the match and presents its detail screen when the answer comes.
// With no controller to present from, nothing is loaded.
void AppDelegate::playMatch(const std::string& matchId) {
  auto presenter = presentingController();
  if (!presenter) return;
  std::shared_ptr<platform::View> overlayHost = presenter->view();
  platform::ProgressOverlay::showOnView(*overlayHost, true);
  // The load may outlast the delegate, the presenter and the view, so the callbacks hold all three
  // weakly and look them up again on arrival.
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  std::weak_ptr<platform::ViewController> weakPresenter = presenter;
  std::weak_ptr<platform::View> weakHost = overlayHost;
  auto hideOverlay = [weakHost] {
    if (auto host = weakHost.lock()) platform::ProgressOverlay::hideForView(*host, true);
  };
  // Of the two callbacks that receive a match, the first is empty; the screen is opened from the
  // second. Both that one and the failure callback move to the main loop before they touch views.
  SportsResource::sharedResource()->matchService()->matchDetailsWithID(
      matchId, 1, [](const std::shared_ptr<Match>&) {},
      [weakSelf, weakPresenter, hideOverlay](const std::shared_ptr<Match>& match) {
        platform::RunLoop::main().async([weakSelf, weakPresenter, hideOverlay, match] {
          // Hidden before the checks, so the overlay goes away even when there is no match or the
          // delegate is gone.
          hideOverlay();
          auto self = weakSelf.lock();
          if (!self || !match) return;
          self->presentWrapped(weakPresenter.lock(),
                               std::make_shared<VXMatchDetailController>(match, kMatchFromNotification));
        });
      },
      [hideOverlay](SportsServiceErrorCode) { platform::RunLoop::main().async(hideOverlay); });
}

void AppDelegate::loadNewsDetail(const std::string& newsId, uint64_t newsType) {
  auto presenter = presentingController();
  auto screen = std::make_shared<VXNewsDetailViewController>(newsId, newsType, true);
  // The read event is reported whether or not there is a controller to present the page.
  AppAnalyticsDispatcher::readMatchEventNewsEventWithID(newsId, kNotificationPageName);
  presentWrapped(presenter, screen);
}

// ---------------------------------------------------- URLs, watch, sessions

bool AppDelegate::applicationOpenURL(platform::Application&, const std::string& url,
                                     const std::string& sourceApplication, const platform::Value& annotation) {
  // URLs that are not callbacks of the social service are refused here, and false tells the system
  // they were not handled.
  if (!platform::SocialService::isCallbackURL(url)) return false;
  // lock() gives a null pointer if no shared_ptr owns the delegate, where shared_from_this() would
  // throw.
  return platform::SocialService::shared().handleOpenURL(url, sourceApplication, annotation, weak_from_this().lock());
}

bool AppDelegate::applicationHandleOpenURL(platform::Application& application, const std::string& url) {
  // The variant without a source passes an empty application name and a null annotation, so both
  // entry points follow the same rule on URLs.
  return applicationOpenURL(application, url, "", platform::Value());
}

void AppDelegate::applicationHandleWatchKitExtensionRequest(platform::Application&, const platform::Value& request,
                                                            std::function<void(const platform::Value&)> reply) {
  if (textOf(request, "action") != kWatchLoadData) return;
  platform::HttpRequest download;
  download.url = AppShellSettings::current().watchTestDownloadUrl;
  // The reply is copied into the callback and so lives until the download ends. The answer carries
  // "1", or "2" when the download reports an error.
  VXBackgroundSessionManager::sharedManager()->downloadTaskWithRequest(
      download, nullptr,
      [reply](const std::shared_ptr<platform::HttpTask>&, const std::optional<platform::HttpResponse>&,
              const std::optional<std::string>&, const std::optional<platform::Error>& error) {
        if (!reply) return;
        platform::Value answer = platform::Value::object();
        answer.set("result", error ? "2" : "1");
        reply(answer);
      });
}

void AppDelegate::applicationHandleEventsForBackgroundURLSession(platform::Application&, const std::string&,
                                                                std::function<void()> completionHandler) {
  // Only stored here, not called: it moves to the manager that also runs the download above.
  VXBackgroundSessionManager::sharedManager()->setSavedCompletionHandler(std::move(completionHandler));
}

// ----------------------------------------------------------- registration

platform::UserNotificationCategory AppDelegate::subscribeMatchCategory() {
  platform::UserNotificationCategory category;
  category.identifier = VXUtitiesMethod::kSubscribeMatchCategory;
  // These identifiers are the ones handleActionWithIdentifierForNotification compares with, so the
  // two places must change together. Reminding later only schedules and can run in the background;
  // playing presents a screen and needs the app in front.
  category.actions.push_back(
      {kLaterRemindAction, kLaterRemindTitle, platform::UserNotificationActivationMode::Background, false, false});
  category.actions.push_back(
      {kPlayAction, kPlayTitle, platform::UserNotificationActivationMode::Foreground, false, false});
  return category;
}

void AppDelegate::registerPushForIOS8() {
  platform::UserNotificationSettings settings;
  settings.types = kNotificationTypes;
  // The category travels with the settings. Reminders refer to it by its identifier, and that is
  // how they get their two buttons.
  settings.categories.push_back(subscribeMatchCategory());
  platform::Application& application = platform::Application::sharedApplication();
  application.registerUserNotificationSettings(settings);
  application.registerForRemoteNotifications();
}

void AppDelegate::registerPush() {
  // The way for systems before 8.0, which takes the types alone: no category is registered, so
  // reminders there have no buttons.
  platform::Application::sharedApplication().registerForRemoteNotificationTypes(kNotificationTypes);
}

void AppDelegate::applicationDidRegisterForRemoteNotificationsWithDeviceToken(platform::Application&,
                                                                              const std::string& deviceToken) {
  // Both callbacks are empty, so neither success nor failure of the device registration has any
  // effect here.
  platform::PushClient::shared().registerDevice(deviceToken, [] {}, [] {});
}

void AppDelegate::setupPush(const platform::LaunchOptions& options) {
  const AppShellSettings settings = AppShellSettings::current();
  platform::PushClient& push = platform::PushClient::shared();
  push.startApp(settings.pushAccessId, settings.pushAppKey);
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The client keeps this callback, so it holds the delegate weakly. It also checks isUnRegister()
  // when it runs, not when it is set up, so an unregistered client is not registered again.
  push.initForReregister([weak] {
    auto self = weak.lock();
    if (!self || platform::PushClient::shared().isUnRegister()) return;
    if (systemVersionNumber() < 8.0) {
      self->registerPush();
    } else {
      self->registerPushForIOS8();
    }
  });
  platform::Application::sharedApplication().setApplicationIconBadgeNumber(0);
  // The launch options are rebuilt as a plain object for the client. A key is set only when its
  // notification exists, so an ordinary start passes an empty object.
  platform::Value launchOptions = platform::Value::object();
  if (options.remoteNotification.isObject()) launchOptions.set("remoteNotification", options.remoteNotification);
  if (options.localNotification) launchOptions.set("localNotification", options.localNotification->toValue());
  push.handleLaunching(launchOptions, [] {}, [] {});
}

void AppDelegate::setupShare() {
  const AppShellSettings settings = AppShellSettings::current();
  platform::SocialService& sharing = platform::SocialService::shared();
  sharing.registerApp(settings.sharingAppKey);
  sharing.connectPlatform(platform::SocialPlatformSinaWeibo, settings.weiboAppKey, settings.weiboRedirectUri);
  // QQ and its share target are connected separately but with the same app id.
  sharing.connectPlatform(platform::SocialPlatformQQShare, settings.qqAppId);
  sharing.connectPlatform(platform::SocialPlatformQQ, settings.qqAppId);
  sharing.connectPlatform(platform::SocialPlatformWeChatSession, settings.weChatAppId);
}

void AppDelegate::setupComments() {
  VXReplyDataManager& comments = VXReplyDataManager::instance();
  comments.commentsServiceStart();
  // Brings the comment service in line with the app's own login: a logged-in user is signed on
  // with id, name and picture, and otherwise the service is logged out so that no earlier session
  // stays. The result of the sign-on is ignored.
  auto user = VXUserSingleton::userSingleton();
  if (user->loginState()) {
    comments.loginSSOWithUserID(user->userId(), user->nickName(), user->avatar(), "", [](bool) {});
  } else {
    comments.logout();
  }
}

void AppDelegate::testLocalNotification() {
  platform::LocalNotification notification;
  // Due ten seconds from the call, which leaves time to put the app in the background first.
  notification.fireDate = platform::Date::now().addingTimeInterval(10);
  notification.timeZone = platform::TimeZone::defaultTimeZone();
  notification.alertBody = "您预约比赛已经开始，精彩不容错过！";
  // The category is set only from 8.0 on, the versions for which registerPushForIOS8 registers it.
  if (systemVersionNumber() >= 8.0) notification.category = VXUtitiesMethod::kSubscribeMatchCategory;
  platform::Value userInfo = platform::Value::object();
  userInfo.set(VXUtitiesMethod::kLocalNotifyMatchID, "18215");
  notification.userInfo = userInfo;
  platform::Application::sharedApplication().scheduleLocalNotification(notification);
}

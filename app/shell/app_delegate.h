#pragma once
// The application delegate: the launch, the life cycle, and what reaches
// the application from outside its screens.
//
// Launch, in this order: watch reachability changes, stamp the refresh
// time, cancel every scheduled reminder on the first launch of the
// installation ("launchedApp" in the app group's defaults; a launch file
// that is there and could not be read is not a first launch), start the
// reachability monitor, set up the data services on Documents/
// database.sqlite, put the tab bar into a new key window, record the launch
// time, set up analytics and register its provider (before the engine, so
// the engine's start event reaches the provider), start the engine, open
// what a launching payload or reminder names, and start the analytics
// session.
//
// Life cycle: active between become-active and resign-active; every resign
// posts "appWillResignInactive" and the first creates the call centre,
// whose call events are posted as "kUINotificationCallertoEnter" on the
// main loop; every return to the foreground re-activates the engine and,
// more than 3600 s after the refresh stamp, posts "refreshLiveRoomFromZero"
// and moves the stamp. A reachability change stores the status; a change
// to no network shows "网络似乎不给力，请稍后重试" each time.
//
// From outside, only what is well formed opens a screen: a payload of
// "type" "1" or "2" (news of that type) or "3" (a match) with a decimal
// "pushid", and a reminder marked "notifyType" "LocalNotifyType" with a
// match id. Payloads open screens only while the application is not
// active; the reminder's "playAction" opens even while active. Screens are
// presented over whatever is on screen. Open-URL callbacks reach the
// sharing service's handler only under its callback schemes.
//
// Main thread only, except the call centre's handler.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/app/application.h"
#include "platform/app/call_center.h"
#include "platform/app/social_service.h"
#include "platform/foundation/notification_center.h"
#include "platform/net/reachability.h"
#include "platform/ui/window.h"

class VXTabbarController;

class AppDelegate : public platform::ApplicationDelegate,
                    public platform::SocialURLResponseDelegate,
                    public std::enable_shared_from_this<AppDelegate> {
 public:
  // Notifications the application posts (no object, no user information).
  static inline const char* const kRefreshLiveRoomNotification = "refreshLiveRoomFromZero";
  static inline const char* const kWillResignInactiveNotification = "appWillResignInactive";
  static inline const char* const kCallerToEnterNotification = "kUINotificationCallertoEnter";
  static inline const char* const kNoNetworkToast = "网络似乎不给力，请稍后重试";
  static inline const char* const kLaunchedAppKey = "launchedApp";
  static inline const char* const kPublishChannelKey = "AXPublishChannelKey";
  static inline const char* const kAnalyticsAppKeyKey = "AXMobileAnalyticsAppKey";
  static inline const char* const kInHouseChannel = "InHouse";
  static inline const char* const kStoreFileName = "database.sqlite";
  static inline const char* const kNotificationPageName = "通知";
  static inline const char* const kLaterRemindAction = "laterRemindAction";
  static inline const char* const kLaterRemindTitle = "稍后提醒";
  static inline const char* const kPlayAction = "playAction";
  static inline const char* const kPlayTitle = "立即观看";
  static inline const char* const kWatchLoadData = "loadData";
  static constexpr double kRefreshInterval = 3600;
  static constexpr double kRemindLead = 300.0;
  static constexpr int64_t kMatchFromNotification = 2;
  static constexpr unsigned kNotificationTypes = 7;  // badge, sound and alert

  ~AppDelegate() override;

  // Life cycle.
  bool applicationDidFinishLaunchingWithOptions(platform::Application& application,
                                                const platform::LaunchOptions& options) override;
  void applicationWillResignActive(platform::Application& application) override;
  void applicationDidBecomeActive(platform::Application& application) override;
  void applicationWillEnterForeground(platform::Application& application) override;
  void setupSportsResource();
  void reachabilityChange(const platform::Notification& notification);
  // Selects the tab of the root tab bar.
  void selectedViewController(int64_t index);

  // Notifications and URLs.
  void applicationDidReceiveRemoteNotification(platform::Application& application,
                                               const platform::Value& payload) override;
  void applicationDidReceiveLocalNotification(platform::Application& application,
                                              const platform::LocalNotification& notification) override;
  void applicationHandleActionWithIdentifier(platform::Application& application, const std::string& identifier,
                                             const platform::LocalNotification& notification,
                                             std::function<void()> completionHandler) override;
  void applicationHandleActionWithIdentifierForRemoteNotification(platform::Application& application,
                                                                  const std::string& identifier,
                                                                  const platform::Value& payload,
                                                                  std::function<void()> completionHandler) override;
  // The common action handler.
  void handleActionWithIdentifierForNotification(const std::string& identifier, const platform::Value& userInfo,
                                                 std::function<void()> completionHandler);
  void loadRemoteNotification(const platform::Value& payload);
  void loadNewsDetail(const std::string& newsId, uint64_t newsType);
  void playMatch(const std::string& matchId);
  // The controller on screen, or none.
  std::shared_ptr<platform::ViewController> onScreenViewController() const;
  // The top controller of the selected tab.
  std::shared_ptr<platform::ViewController> firstViewController() const;
  bool applicationOpenURL(platform::Application& application, const std::string& url,
                          const std::string& sourceApplication, const platform::Value& annotation) override;
  bool applicationHandleOpenURL(platform::Application& application, const std::string& url);
  void applicationHandleWatchKitExtensionRequest(platform::Application& application, const platform::Value& request,
                                                 std::function<void(const platform::Value&)> reply) override;
  void applicationHandleEventsForBackgroundURLSession(platform::Application& application,
                                                     const std::string& identifier,
                                                     std::function<void()> completionHandler) override;
  void applicationDidRegisterForRemoteNotificationsWithDeviceToken(platform::Application& application,
                                                                   const std::string& deviceToken) override;

  // Push registration and the set-up routines of the push, sharing and
  // comments services, which the launch does not run.
  void registerPushForIOS8();
  void registerPush();
  void setupPush(const platform::LaunchOptions& options);
  void setupShare();
  void setupComments();
  // Schedules one sample reminder 10 s ahead; nothing calls it.
  void testLocalNotification();

  const std::shared_ptr<VXTabbarController>& tabbarC() const { return tabbarC_; }
  bool isActive() const { return bIsActive_; }
  const std::shared_ptr<platform::Reachability>& currentReachability() const { return currentReachability_; }
  const std::shared_ptr<platform::Window>& window() const { return window_; }
  void setWindow(std::shared_ptr<platform::Window> window) { window_ = std::move(window); }
  const std::shared_ptr<platform::CallCenter>& callCenter() const { return callCenter_; }
  void setCallCenter(std::shared_ptr<platform::CallCenter> center) { callCenter_ = std::move(center); }

  // The reminder category with its two actions.
  static platform::UserNotificationCategory subscribeMatchCategory();

 private:
  std::shared_ptr<platform::ViewController> presentingController() const;
  void presentWrapped(const std::shared_ptr<platform::ViewController>& presenter,
                      const std::shared_ptr<platform::ViewController>& screen);
  void openReminder(const platform::Value& userInfo);

  std::shared_ptr<VXTabbarController> tabbarC_;
  bool bIsActive_ = false;
  std::shared_ptr<platform::Reachability> currentReachability_;
  std::shared_ptr<platform::Window> window_;
  std::shared_ptr<platform::CallCenter> callCenter_;
};

#pragma once
// The application object: its delegate and life-cycle callbacks, the key
// window, opened URLs and the badge number, and the local-notification
// schedule.
//
// Life cycle: launch() runs the delegate's launch callback and makes the
// application active; resignActive(), enterBackground(), enterForeground()
// and terminate() drive the other callbacks as the system would. The
// running application calls ApplicationMain(), which launches and then runs
// the main run loop; tests call the steps themselves.
//
// Besides telling the delegate, the application posts
// kWillEnterForegroundNotification, kDidEnterBackgroundNotification and
// kDidBecomeActiveNotification (no object, no user information) on the
// default notification centre, each after the delegate's callback of the
// same step.
//
// Local notifications: scheduled ones are kept in a file under the home
// directory ("Library/LocalNotifications/scheduled.json"), so they survive
// the process; they fire at their dates on the main run loop's wall clock
// (simulated time in tests), whatever it is set to meanwhile: when it is set
// either way, or the process runs again after it was stopped, the schedule is
// looked at again at once (said in a log line), and what came due is
// delivered. Before delivery, the due notifications pass the check the
// application set (setDueLocalNotificationsCheck), which takes out those
// that no longer mean anything (a reminder of something that has begun):
// they leave the schedule unfired, and those it withholds are kept beside
// the schedule (withheldLocalNotifications()), in its file, until the
// application gives them back or lets them go. Each set of the clock and
// each run after a stop is also posted (kSignificantTimeChangeNotification),
// so that the application can look at what it took out by the clock before.
// What was delivered is kept beside the schedule (firedLocalNotifications()),
// in its file, so that the application can tell a reminder it already gave
// from a new one: for as long as the application's check of the fired ones
// keeps it (setFiredLocalNotificationsCheck), else for a day.
//
// What left the schedule (the fired and the withheld) is written twice: in
// the schedule file, which holds the truth, and after it in a record of its
// own beside it ("Library/LocalNotifications/delivered.json"), so that a
// damaged schedule file loses none of it. The record is only ever written
// after the schedule file said the same, or in place of a schedule file
// that cannot be written, so at each reading it adds to the schedule file
// what that lacks: a notification the record says was delivered is not
// delivered again, even when the schedule file (brought back from a backup,
// or one that could not be written) still lists it; what either lists as
// fired or withheld is so. The fired ones are lost only when neither file
// read whole says it lists them all. A record that is not whole is kept
// aside and written anew; one not read for a passing cause is read again at
// a later look at the schedule. A write of either file that fails is tried
// again every kRewriteSeconds while the run holds what it lacks, so that
// what was delivered while the home took no writes is written once it takes
// them again; a delivery that neither file could take is said at error.
//
// A notification that fires while the application is active goes to
// the delegate's applicationDidReceiveLocalNotification at once; otherwise
// the system shows it (deliveredLocalNotifications()) until the user opens
// it or picks one of its category's actions (openDeliveredLocalNotification,
// performActionForDeliveredLocalNotification). A schedule file that is there
// and cannot be read whole is kept aside under a name of its own with an
// error line that names it, and its whole records are listed and take its
// place in the same step (settleFileNotReadWhole); one that could not be read
// for a passing cause (descriptors or memory ran out), or that is another
// user's and may not be read, is left as it is, with an error line. While
// such a file is at its path the process writes nothing over it. One not
// read for a passing cause is read again at each later look at the schedule
// (a change, a delivery) until it reads: then what it holds joins the run's
// schedule, less what the run delivered meanwhile, and is written
// (kLocalNotificationsReadNotification). A failed
// write of the schedule is an error line with its cause; a caller that must
// know whether its change is kept changes the schedule in one step
// (changeScheduledLocalNotifications).
//
// Remote notifications: registerForRemoteNotifications() asks the push
// service for a device token, which reaches the delegate on a later loop
// turn (or the registration error a test set). A payload that arrives while
// the application runs goes to the delegate at once
// (receiveRemoteNotification); one the user opens brings the application to
// the foreground first, launching it with the payload when it is not
// running (openRemoteNotification). Actions of a payload's category
// ("aps" -> "category") come through performActionForRemoteNotification.
//
// The companion watch's requests and the events of background URL sessions
// reach the delegate through receiveWatchKitExtensionRequest and
// handleEventsForBackgroundURLSession, which the system (a test) calls.
//
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/local_notification.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/window.h"

namespace platform {

class Application;
struct FileRead;

enum class ApplicationState { Active, Inactive, Background };

struct LaunchOptions {
  std::optional<LocalNotification> localNotification;
  // The payload of a remote notification that launched the application, or
  // absent.
  Value remoteNotification;
};

// Every operation is optional (empty by default).
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual bool applicationDidFinishLaunchingWithOptions(Application& application, const LaunchOptions& options) {
    (void)application, (void)options;
    return true;
  }
  virtual void applicationWillResignActive(Application& application) { (void)application; }
  virtual void applicationDidEnterBackground(Application& application) { (void)application; }
  virtual void applicationWillEnterForeground(Application& application) { (void)application; }
  virtual void applicationDidBecomeActive(Application& application) { (void)application; }
  virtual void applicationWillTerminate(Application& application) { (void)application; }
  virtual void applicationDidReceiveLocalNotification(Application& application, const LocalNotification& n) {
    (void)application, (void)n;
  }
  // The delegate calls completionHandler when it is done.
  virtual void applicationHandleActionWithIdentifier(Application& application, const std::string& identifier,
                                                     const LocalNotification& n,
                                                     std::function<void()> completionHandler) {
    (void)application, (void)identifier, (void)n;
    if (completionHandler) completionHandler();
  }
  virtual void applicationDidRegisterUserNotificationSettings(Application& application,
                                                              const UserNotificationSettings& settings) {
    (void)application, (void)settings;
  }
  virtual bool applicationOpenURL(Application& application, const std::string& url,
                                  const std::string& sourceApplication, const Value& annotation) {
    (void)application, (void)url, (void)sourceApplication, (void)annotation;
    return false;
  }
  virtual void applicationDidReceiveRemoteNotification(Application& application, const Value& payload) {
    (void)application, (void)payload;
  }
  // The delegate calls completionHandler when it is done.
  virtual void applicationHandleActionWithIdentifierForRemoteNotification(Application& application,
                                                                          const std::string& identifier,
                                                                          const Value& payload,
                                                                          std::function<void()> completionHandler) {
    (void)application, (void)identifier, (void)payload;
    if (completionHandler) completionHandler();
  }
  virtual void applicationDidRegisterForRemoteNotificationsWithDeviceToken(Application& application,
                                                                           const std::string& deviceToken) {
    (void)application, (void)deviceToken;
  }
  virtual void applicationDidFailToRegisterForRemoteNotificationsWithError(Application& application,
                                                                           const Error& error) {
    (void)application, (void)error;
  }
  // A request of the companion watch; reply may be called once, later, or
  // never.
  virtual void applicationHandleWatchKitExtensionRequest(Application& application, const Value& request,
                                                         std::function<void(const Value&)> reply) {
    (void)application, (void)request, (void)reply;
  }
  // Events of the background URL session identifier are waiting; the
  // delegate calls completionHandler once they have been handled.
  virtual void applicationHandleEventsForBackgroundURLSession(Application& application,
                                                             const std::string& identifier,
                                                             std::function<void()> completionHandler) {
    (void)application, (void)identifier, (void)completionHandler;
  }
};

class Application {
 public:
  static inline const char* const kWillEnterForegroundNotification = "platform.application.willEnterForeground";
  static inline const char* const kDidEnterBackgroundNotification = "platform.application.didEnterBackground";
  static inline const char* const kDidBecomeActiveNotification = "platform.application.didBecomeActive";
  // The wall clock was set (user information "seconds": how far, ahead when
  // positive) or the process ran again after it was stopped ("woke": true,
  // "seconds": how long), posted on the main loop once the schedule was
  // looked at again.
  // Decision 277.
  static inline const char* const kSignificantTimeChangeNotification = "platform.application.significantTimeChange";
  // The schedule's file, which could not be read for a passing cause (said
  // at error), was read at a later look at the schedule: what it holds
  // joined the run's schedule, less what the run delivered meanwhile, and
  // the file is written again. Posted on the main loop, no user
  // information.
  // Decision 282.
  static inline const char* const kLocalNotificationsReadNotification = "platform.application.localNotificationsRead";

  static Application& sharedApplication();

  std::shared_ptr<ApplicationDelegate> delegate() const { return delegate_; }
  void setDelegate(std::shared_ptr<ApplicationDelegate> delegate) { delegate_ = std::move(delegate); }
  ApplicationState applicationState() const { return state_; }
  bool isLaunched() const { return launched_; }
  std::shared_ptr<Window> keyWindow() const { return Window::keyWindow(); }

  // URLs handed to other applications (the store, a browser) are recorded.
  bool openURL(const std::string& url);
  std::vector<std::string> openedURLs() const { return openedURLs_; }
  int64_t applicationIconBadgeNumber() const { return badgeNumber_; }
  void setApplicationIconBadgeNumber(int64_t number) { badgeNumber_ = number; }
  // While set, the screen does not dim and lock on its own.
  bool isIdleTimerDisabled() const { return idleTimerDisabled_; }
  void setIdleTimerDisabled(bool disabled) { idleTimerDisabled_ = disabled; }

  // Life cycle.
  bool launch(const LaunchOptions& options = {});
  void resignActive();
  void enterBackground();
  void enterForeground();
  void terminate();
  // An outside application hands the application a URL.
  bool receiveOpenURL(const std::string& url, const std::string& sourceApplication, const Value& annotation = Value());

  // Notification settings; the delegate hears of them on the next loop turn.
  void registerUserNotificationSettings(const UserNotificationSettings& settings);
  std::optional<UserNotificationSettings> currentUserNotificationSettings() const { return settings_; }

  // The schedule. A notification scheduled or cancelled is in the schedule
  // of this run even when the file cannot take it (said in an error line).
  void scheduleLocalNotification(const LocalNotification& notification);
  std::vector<LocalNotification> scheduledLocalNotifications();
  // Cancels the scheduled notification the copy came from (by its schedule
  // id), or the first with the same content when it has none.
  void cancelLocalNotification(const LocalNotification& notification);
  void cancelAllLocalNotifications();
  // Changes the schedule in one step, kept or not at all: change edits the
  // list of scheduled notifications (those it adds have no schedule id), and
  // the file is written once with the result. True when the file holds it
  // (also when nothing changed, and nothing is then written); when it cannot
  // be written (a full disk, a folder that refuses, a file that is not
  // written in this process, whose content this run does not know, even for
  // a change of nothing), the schedule stays as it was, in this run too,
  // the error line says why, and false comes back with the cause in
  // *failure.
  // Decision 178.
  bool changeScheduledLocalNotifications(const std::function<void(std::vector<LocalNotification>&)>& change,
                                         std::string* failure = nullptr);
  // Changes the schedule of this run in one step whether or not the file
  // takes it, for a change the run must follow whatever the disk says (what
  // was answered no fires nothing): the run's schedule has it at once, and
  // the file is written with it now or, when it cannot be (said in the
  // error line), with the next write of the schedule that succeeds (any
  // change, a delivery). True when the file holds it; false with the cause
  // in *failure.
  // changeFired, when given, edits the fired ones in the same step, and
  // changeWithheld the withheld ones.
  // Decisions 195 and 329.
  bool changeScheduledLocalNotificationsInRun(
      const std::function<void(std::vector<LocalNotification>&)>& change, std::string* failure = nullptr,
      const std::function<void(std::vector<LocalNotification>&)>& changeFired = nullptr,
      const std::function<void(std::vector<LocalNotification>&)>& changeWithheld = nullptr);
  // Takes out of the notifications that came due (in the order they are
  // delivered) those that no longer mean anything; they leave the schedule
  // unfired. Those it moves into withheld are kept beside the schedule
  // (withheldLocalNotifications), the others are forgotten. One check at a
  // time; none delivers everything.
  // Decisions 263 and 329.
  using DueCheck =
      std::function<void(std::vector<LocalNotification>& due, std::vector<LocalNotification>& withheld)>;
  void setDueLocalNotificationsCheck(DueCheck check) { dueCheck_ = std::move(check); }
  // What the check withheld, oldest first, in this run and the runs before,
  // until a change of the schedule (changeScheduledLocalNotificationsInRun's
  // changeWithheld) gives it back or lets it go.
  // Decision 329.
  std::vector<LocalNotification> withheldLocalNotifications();
  // How long a write of the schedule file or of the record beside it that
  // failed waits before it is tried again.
  // Decision 330.
  static constexpr double kRewriteSeconds = 2;
  // The notifications delivered (to the delegate or shown), oldest first,
  // that the check of the fired ones keeps; without a check, those whose
  // dates are within the last day, at most kFiredKept of them.
  // Decisions 264 and 278.
  static constexpr size_t kFiredKept = 128;
  std::vector<LocalNotification> firedLocalNotifications();
  // Takes out of the fired notifications those the application no longer
  // needs, given the schedule they are kept beside; it decides alone, at each
  // reading and each write of the fired ones, once set. One check at a time.
  // Decision 278.
  using FiredCheck =
      std::function<void(const std::vector<LocalNotification>& scheduled, std::vector<LocalNotification>& fired)>;
  void setFiredLocalNotificationsCheck(FiredCheck check) { firedCheck_ = std::move(check); }
  // The schedule's file was there and could not be read whole when this
  // process read it, or it said its fired ones were not all known, or an
  // older version wrote it with as many as it kept (kFiredKept, the oldest
  // left out), and the record beside it did not make up for it (not read
  // whole, or itself not knowing them all): the fired ones are not known,
  // until a change of the fired ones (changeScheduledLocalNotificationsInRun's
  // changeFired) makes up for them. Both files say so while they are not
  // known.
  // Decisions 279 and 282.
  bool firedLocalNotificationsLost();
  // Notifications that fired while the application was not active and that
  // the user has not opened yet.
  std::vector<LocalNotification> deliveredLocalNotifications() const { return delivered_; }
  // The user opens a shown notification: the application comes to the
  // foreground (launching when it is not running) and the delegate receives
  // it while inactive. False when it is not shown.
  bool openDeliveredLocalNotification(const LocalNotification& notification);
  // The user picks an action of the notification's category: a foreground
  // action brings the application to the foreground first. False when the
  // notification is not shown or its category has no such action.
  bool performActionForDeliveredLocalNotification(const std::string& identifier,
                                                  const LocalNotification& notification);

  // Remote notifications.
  void registerForRemoteNotifications();
  // The form of older systems, with the notification types (recorded).
  void registerForRemoteNotificationTypes(unsigned types);
  bool isRegisteredForRemoteNotifications() const { return registeredForRemote_; }
  unsigned remoteNotificationTypes() const { return remoteTypes_; }
  // The device token of this installation (32 random bytes made once and
  // kept in the standard user defaults).
  static std::string deviceToken();
  // While set, a registration fails with the error (tests).
  void setRemoteNotificationRegistrationErrorForTesting(std::optional<Error> error) {
    remoteRegistrationError_ = std::move(error);
  }
  void receiveRemoteNotification(const Value& payload);
  void openRemoteNotification(const Value& payload);
  // False when the payload's category has no such action among the
  // registered settings.
  bool performActionForRemoteNotification(const std::string& identifier, const Value& payload);
  void receiveWatchKitExtensionRequest(const Value& request, std::function<void(const Value&)> reply);
  void handleEventsForBackgroundURLSession(const std::string& identifier, std::function<void()> completionHandler);

  // Forgets the state of this process (delegate, life cycle, records) and
  // reads the schedule again from its file, as a new process would (tests).
  void resetForTesting();

 private:
  Application();
  void clockChanged(const ClockChange& change);
  // The notifications just delivered join the fired ones.
  void noteFired(const std::vector<LocalNotification>& delivered, double now);
  // The fired ones that the check, or without one the day and kFiredKept,
  // keeps beside the schedule.
  std::vector<LocalNotification> firedKeptBeside(const std::vector<LocalNotification>& scheduled,
                                                 std::vector<LocalNotification> fired) const;
  std::string storePath() const;
  std::string deliveryRecordPath() const;
  void syncStore();
  void loadStore(const std::string& path, const FileRead& found);
  // What was found of the record beside the schedule file: what it holds,
  // else nothing (a damaged one is kept aside; one not read is not written
  // until it is read, at a later look at the schedule).
  // Decision 331.
  std::optional<DeliveryRecord> loadDeliveryRecord(const FileRead& found);
  // The record, not read for a passing cause, is read again: what it holds
  // joins the run's, and the files are written from it. Nothing while the
  // cause lasts.
  void readDeliveryRecordAgain();
  // The schedule file read as *list, *fired (with firedWhole) and
  // *withheld; the record beside it adds what they lack, and takes out of
  // *list what it says was delivered. Whether the fired ones are known.
  // Decision 331.
  bool joinDeliveryRecord(const std::optional<DeliveryRecord>& record, bool scheduleKnows,
                          std::vector<LocalNotification>* list);
  // The file, not read for a passing cause, is read again: what it holds
  // joins the run's schedule, less what the run delivered meanwhile, and
  // kLocalNotificationsReadNotification is posted. Nothing while the cause
  // lasts.
  void readStoreAgain();
  // Writes the schedule file and the record beside it: whether either holds
  // what the run delivered.
  bool saveStore();
  // Both changes of the schedule: inRun makes the run's schedule follow a
  // change the file did not take.
  bool changeSchedule(const std::function<void(std::vector<LocalNotification>&)>& change, bool inRun,
                      std::string* failure,
                      const std::function<void(std::vector<LocalNotification>&)>& changeFired = nullptr,
                      const std::function<void(std::vector<LocalNotification>&)>& changeWithheld = nullptr);
  // Writes the list as the schedule file, with the fired ones kept beside
  // it (which the run then holds): whether it was written, else the error
  // line said and the cause in *failure.
  // Decisions 119 and 331.
  bool writeStore(const std::vector<LocalNotification>& list, const std::vector<LocalNotification>& fired,
                  const std::vector<LocalNotification>& withheld, std::string* failure, bool quiet = false);
  // Writes the record beside the schedule file with the run's fired and
  // withheld ones, when it does not hold them yet: whether it holds them.
  // quiet: a failure is not said (a write tried again).
  // Decisions 330 and 331.
  bool writeDeliveryRecord(bool quiet = false);
  // A write that failed is tried again kRewriteSeconds later.
  void rewriteLater();
  void rewrite();
  // What the schedule file says of its fired ones: not all known (false)
  // while they are lost, all that the application's check keeps (true), or
  // nothing (kept as older versions kept them).
  std::optional<bool> firedWhole() const;
  void arm();
  void deliverDue();
  void becomeActive();
  void willEnterForeground();
  void deliverDeviceToken();
  // Brings a running application to the foreground, inactive; false when it
  // is not running.
  bool comeForward();
  std::optional<LocalNotification> takeDelivered(const LocalNotification& notification);

  std::shared_ptr<ApplicationDelegate> delegate_;
  ApplicationState state_ = ApplicationState::Background;
  bool launched_ = false;
  std::vector<std::string> openedURLs_;
  int64_t badgeNumber_ = 0;
  bool idleTimerDisabled_ = false;
  std::optional<UserNotificationSettings> settings_;
  bool registeredForRemote_ = false;
  unsigned remoteTypes_ = 0;
  std::optional<Error> remoteRegistrationError_;

  std::string loadedPath_;
  std::vector<LocalNotification> scheduled_;
  // Why the schedule file is not written in this process (a damaged file
  // that could not be kept aside, or one that could not be read, is still
  // at its path); empty when it is written.
  std::string storeNotWrittenBecause_;
  // The run's schedule holds a change the file could not take: the next
  // write, even of a change of nothing, writes the whole schedule.
  bool fileBehind_ = false;
  uint64_t nextScheduleId_ = 1;
  std::vector<LocalNotification> fired_;
  // The file at the path was not read whole: its fired ones are not known.
  bool firedLost_ = false;
  std::vector<LocalNotification> withheld_;
  // What the record beside the schedule file holds (its text, as read or
  // last written), nothing when it is not known to hold anything.
  std::optional<std::string> deliveryRecordHeld_;
  // Why the record beside the schedule file is not written in this
  // process (one that could not be read is at its path); empty when it is.
  std::string deliveryRecordNotWrittenBecause_;
  bool deliveryRecordBehind_ = false;
  // The record could not be read for a passing cause: read again at the
  // next look at the schedule.
  bool deliveryRecordReadAgain_ = false;
  std::shared_ptr<DelayedCall> rewrite_;
  uint64_t rewriteGeneration_ = 0;
  // The file could not be read for a passing cause: it is read again at
  // the next look at the schedule; what was delivered until then.
  bool readAgain_ = false;
  std::vector<LocalNotification> deliveredUnread_;
  DueCheck dueCheck_;
  FiredCheck firedCheck_;
  std::vector<LocalNotification> delivered_;
  std::shared_ptr<DelayedCall> timer_;
  uint64_t armedGeneration_ = 0;
  bool armed_ = false;
};

// Sets the delegate, launches, and runs the main run loop until it stops.
// While it runs, the key window is laid out sixty times a second (only when
// something changed), as the screen's refresh would; tests lay out
// themselves.
int ApplicationMain(std::shared_ptr<ApplicationDelegate> delegate, const LaunchOptions& options = {});

}  // namespace platform

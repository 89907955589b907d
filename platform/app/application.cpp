#include "platform/app/application.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/value.h"
#include "platform/runloop/timer.h"

namespace platform {
namespace {
// A notification counts as due within this much of its fire date, so clock
// rounding never leaves it a hair short.
constexpr double kDueSlack = 1e-6;
// Sixty frames a second.
constexpr double kScreenRefreshInterval = 1.0 / 60;
// A schedule file far larger than any schedule is not read.
constexpr size_t kMaxScheduleFileBytes = 16u << 20;
// How long a delivered notification is kept among the fired ones.
constexpr double kFiredKeptSeconds = 86400;
}  // namespace

Application& Application::sharedApplication() {
  static auto* application = new Application();
  return *application;
}

// Never destroyed (see sharedApplication): its observer stays with the loop.
Application::Application() {
  RunLoop::main().addClockObserver([this](const ClockChange& change) { clockChanged(change); });
}

void Application::clockChanged(const ClockChange& change) {
  // The calls made for the notifications' dates moved with the clock: what
  // is due now is delivered in the loop's next turns.
  const long long seconds = std::llround(std::fabs(change.seconds));
  Value info = Value::object();
  info.set("seconds", change.seconds);
  if (change.kind == ClockChange::Kind::kWallClockSet) {
    logLine(std::string("Application: the clock was set ") + (change.seconds > 0 ? "forward " : "back ") +
            std::to_string(seconds) + " s: the scheduled local notifications are looked at again");
  } else {
    logLine("Application: the process ran again after " + std::to_string(seconds) +
            " s stopped: the scheduled local notifications are looked at again");
    info.set("woke", true);
  }
  NotificationCenter::defaultCenter().postNotificationName(kSignificantTimeChangeNotification, std::move(info));
}

bool Application::openURL(const std::string& url) {
  if (url.empty()) return false;
  openedURLs_.push_back(url);
  return true;
}

// ----------------------------------------------------------------- life cycle

bool Application::launch(const LaunchOptions& options) {
  if (launched_) return false;
  launched_ = true;
  state_ = ApplicationState::Inactive;
  syncStore();
  bool result = true;
  if (auto d = delegate_) result = d->applicationDidFinishLaunchingWithOptions(*this, options);
  becomeActive();
  return result;
}

void Application::becomeActive() {
  state_ = ApplicationState::Active;
  if (auto d = delegate_) d->applicationDidBecomeActive(*this);
  NotificationCenter::defaultCenter().postNotificationName(kDidBecomeActiveNotification);
}

void Application::willEnterForeground() {
  if (auto d = delegate_) d->applicationWillEnterForeground(*this);
  state_ = ApplicationState::Inactive;
  NotificationCenter::defaultCenter().postNotificationName(kWillEnterForegroundNotification);
}

void Application::resignActive() {
  if (state_ != ApplicationState::Active) return;
  if (auto d = delegate_) d->applicationWillResignActive(*this);
  state_ = ApplicationState::Inactive;
}

void Application::enterBackground() {
  resignActive();
  if (state_ == ApplicationState::Background) return;
  state_ = ApplicationState::Background;
  if (auto d = delegate_) d->applicationDidEnterBackground(*this);
  NotificationCenter::defaultCenter().postNotificationName(kDidEnterBackgroundNotification);
}

void Application::enterForeground() {
  if (!launched_) {
    launch();
    return;
  }
  if (state_ == ApplicationState::Background) willEnterForeground();
  if (state_ == ApplicationState::Inactive) becomeActive();
}

void Application::terminate() {
  if (!launched_) return;
  if (auto d = delegate_) d->applicationWillTerminate(*this);
  launched_ = false;
  state_ = ApplicationState::Background;
}

bool Application::receiveOpenURL(const std::string& url, const std::string& sourceApplication,
                                 const Value& annotation) {
  auto d = delegate_;
  return d && d->applicationOpenURL(*this, url, sourceApplication, annotation);
}

void Application::registerUserNotificationSettings(const UserNotificationSettings& settings) {
  settings_ = settings;
  RunLoop::main().async([this, settings] {
    if (auto d = delegate_) d->applicationDidRegisterUserNotificationSettings(*this, settings);
  });
}

// ------------------------------------------------------------------ schedule

std::string Application::storePath() const { return homeDirectory() + "/Library/LocalNotifications/scheduled.json"; }

void Application::syncStore() {
  const std::string path = storePath();
  if (path != loadedPath_) {
    loadStore(path, readFileReporting(path, kMaxScheduleFileBytes));
  } else if (readAgain_) {
    readStoreAgain();
  }
  if (!armed_ || armedGeneration_ != RunLoop::main().generation()) arm();
}

void Application::loadStore(const std::string& path, const FileRead& found) {
  loadedPath_ = path;
  scheduled_.clear();
  fired_.clear();
  firedLost_ = false;
  nextScheduleId_ = 1;
  armed_ = false;
  storeNotWrittenBecause_.clear();
  fileBehind_ = false;
  readAgain_ = found.passingError();
  deliveredUnread_.clear();
  if (found.missing()) return;
  size_t skipped = 0;
  std::vector<LocalNotification> list;
  std::string damage;
  if (!found.read()) {
    damage = found.unreadable();
  } else if (auto whole = scheduledNotificationsFromJson(found.data, &skipped)) {
    list = std::move(*whole);
    // Those that are no longer needed go at their first reading or write,
    // when the application's check has been set.
    std::optional<bool> firedWhole;
    fired_ = firedNotificationsFromJson(found.data, &firedWhole);
    // A file that says its fired ones were not all known (written while
    // they were lost), or one of an older version, which kept the last
    // kFiredKept alone, that lists as many: what was delivered is not known.
    if (firedWhole == false || (!firedWhole && fired_.size() >= kFiredKept)) {
      firedLost_ = true;
      logLine("Application: the scheduled local notifications file (" + path + ") " +
              (firedWhole == false ? "does not list every notification delivered"
                                   : "lists the last " + std::to_string(fired_.size()) +
                                         " notifications delivered alone, as an older version kept them") +
              ": the others delivered are not known");
    }
  } else {
    damage = "is not a whole schedule";
    list = scheduledNotificationsSalvagedFromJson(found.data, &skipped);
  }
  if (skipped > 0) logLine("Application: skipped " + std::to_string(skipped) + " damaged scheduled local notifications");
  // Schedule ids only tell this process's copies apart: number them afresh.
  for (auto& n : list) {
    n.scheduleId = nextScheduleId_++;
    scheduled_.push_back(std::move(n));
  }
  if (damage.empty()) return;
  firedLost_ = true;
  const std::string head = "Application: the scheduled local notifications file (" + path + ") " + damage + ": ";
  const std::string listed = std::to_string(scheduled_.size()) + " whole notification" +
                             (scheduled_.size() == 1 ? "" : "s") + " listed";
  // What was listed takes the damaged file's place before anything else
  // changes.
  const std::string whole = scheduledNotificationsToJson(scheduled_, fired_, firedWhole());
  storeNotWrittenBecause_ =
      settleFileNotReadWhole(path, found, head, listed, listed, scheduled_.empty() ? nullptr : &whole);
}

void Application::readStoreAgain() {
  const FileRead found = readFileReporting(loadedPath_, kMaxScheduleFileBytes);
  if (found.passingError()) return;
  std::vector<LocalNotification> runScheduled = std::move(scheduled_);
  std::vector<LocalNotification> runFired = std::move(fired_);
  const std::vector<LocalNotification> delivered = std::move(deliveredUnread_);
  const uint64_t next = nextScheduleId_;
  loadStore(loadedPath_, found);
  const auto among = [](const std::vector<LocalNotification>& list, const LocalNotification& n) {
    return std::any_of(list.begin(), list.end(), [&n](const LocalNotification& m) { return m.sameContent(n); });
  };
  // What the file holds, less what this run delivered meanwhile, numbered
  // on from the run's copies; then the run's own that it lacks.
  nextScheduleId_ = next;
  std::vector<LocalNotification> merged;
  for (auto& n : scheduled_) {
    if (among(delivered, n)) continue;
    n.scheduleId = nextScheduleId_++;
    merged.push_back(std::move(n));
  }
  for (auto& n : runScheduled) {
    if (!among(merged, n)) merged.push_back(std::move(n));
  }
  scheduled_ = std::move(merged);
  for (auto& n : runFired) {
    if (!among(fired_, n)) fired_.push_back(std::move(n));
  }
  logLine("Application: the scheduled local notifications file (" + loadedPath_ +
          "), not read before for a passing cause, is read: " + std::to_string(scheduled_.size()) +
          " scheduled with what this run scheduled and less what it delivered meanwhile");
  if (storeNotWrittenBecause_.empty()) saveStore();
  RunLoop::main().async(
      [] { NotificationCenter::defaultCenter().postNotificationName(kLocalNotificationsReadNotification); });
}

std::optional<bool> Application::firedWhole() const {
  if (firedLost_) return false;
  // Without the application's check, kFiredKept at most are kept, as
  // older versions kept them.
  if (firedCheck_) return true;
  return std::nullopt;
}

void Application::saveStore() {
  std::string failure;
  fired_ = firedKeptBeside(scheduled_, std::move(fired_));
  if (!writeStore(scheduled_, fired_, &failure)) fileBehind_ = true;
}

bool Application::writeStore(const std::vector<LocalNotification>& list, const std::vector<LocalNotification>& fired,
                             std::string* failure) {
  const std::string file = "the scheduled local notifications file (" + loadedPath_ + ")";
  if (!storeNotWrittenBecause_.empty()) {
    *failure = storeNotWrittenBecause_;
    logError("Application: " + file + " is not written: " + *failure);
    return false;
  }
  const std::string dir = loadedPath_.substr(0, loadedPath_.rfind('/'));
  if (!createDirectories(dir)) {
    const std::string lost = homeLostCause();
    *failure = lost.empty() ? "cannot make the folder " + dir : lost;
  } else if (writeFileAtomically(loadedPath_, scheduledNotificationsToJson(list, fired, firedWhole()), failure)) {
    fileBehind_ = false;
    return true;
  }
  logError("Application: could not write " + file + ": " + *failure);
  return false;
}

void Application::arm() {
  if (timer_) timer_->cancel();
  timer_.reset();
  armed_ = true;
  armedGeneration_ = RunLoop::main().generation();
  if (scheduled_.empty()) return;
  RunLoop& loop = RunLoop::main();
  const double now = loop.now();
  double earliest = now;
  bool first = true;
  for (const auto& n : scheduled_) {
    const double at = n.fireDate ? n.fireDate->timeIntervalSince1970 : now;
    if (first || at < earliest) earliest = at;
    first = false;
  }
  // At its date, whatever the wall clock is set to meanwhile.
  timer_ = loop.atDate(earliest, [this] { deliverDue(); });
}

void Application::deliverDue() {
  if (storePath() != loadedPath_) {
    syncStore();
    return;
  }
  if (readAgain_) syncStore();
  const double now = RunLoop::main().now();
  std::vector<LocalNotification> due;
  std::vector<LocalNotification> kept;
  for (auto& n : scheduled_) {
    if (!n.fireDate || n.fireDate->timeIntervalSince1970 <= now + kDueSlack) {
      due.push_back(std::move(n));
    } else {
      kept.push_back(std::move(n));
    }
  }
  scheduled_ = std::move(kept);
  std::stable_sort(due.begin(), due.end(), [&](const LocalNotification& a, const LocalNotification& b) {
    const double fa = a.fireDate ? a.fireDate->timeIntervalSince1970 : now;
    const double fb = b.fireDate ? b.fireDate->timeIntervalSince1970 : now;
    return fa != fb ? fa < fb : a.scheduleId < b.scheduleId;
  });
  const bool changed = !due.empty();
  if (changed && dueCheck_) dueCheck_(due);
  // The file not read yet may hold them too: they are not delivered again
  // when it is.
  if (readAgain_) deliveredUnread_.insert(deliveredUnread_.end(), due.begin(), due.end());
  noteFired(due, now);
  if (changed) saveStore();
  arm();
  for (const auto& n : due) {
    if (launched_ && state_ == ApplicationState::Active) {
      if (auto d = delegate_) d->applicationDidReceiveLocalNotification(*this, n);
    } else {
      delivered_.push_back(n);
    }
  }
}

void Application::noteFired(const std::vector<LocalNotification>& delivered, double now) {
  for (LocalNotification n : delivered) {
    if (!n.fireDate) n.fireDate = Date{now};
    fired_.push_back(std::move(n));
  }
}

std::vector<LocalNotification> Application::firedKeptBeside(const std::vector<LocalNotification>& scheduled,
                                                            std::vector<LocalNotification> kept) const {
  if (firedCheck_) {
    firedCheck_(scheduled, kept);
    return kept;
  }
  const double now = RunLoop::main().now();
  std::erase_if(kept, [now](const LocalNotification& n) {
    return !n.fireDate || !(n.fireDate->timeIntervalSince1970 >= now - kFiredKeptSeconds);
  });
  if (kept.size() > kFiredKept) kept.erase(kept.begin(), kept.end() - kFiredKept);
  return kept;
}

std::vector<LocalNotification> Application::firedLocalNotifications() {
  syncStore();
  fired_ = firedKeptBeside(scheduled_, std::move(fired_));
  return fired_;
}

bool Application::firedLocalNotificationsLost() {
  syncStore();
  return firedLost_;
}

void Application::scheduleLocalNotification(const LocalNotification& notification) {
  syncStore();
  LocalNotification n = notification;
  n.scheduleId = nextScheduleId_++;
  scheduled_.push_back(n);
  saveStore();
  arm();
}

std::vector<LocalNotification> Application::scheduledLocalNotifications() {
  syncStore();
  return scheduled_;
}

void Application::cancelLocalNotification(const LocalNotification& notification) {
  syncStore();
  auto it = scheduled_.end();
  if (notification.scheduleId != 0) {
    it = std::find_if(scheduled_.begin(), scheduled_.end(),
                      [&](const LocalNotification& n) { return n.scheduleId == notification.scheduleId; });
  } else {
    it = std::find_if(scheduled_.begin(), scheduled_.end(),
                      [&](const LocalNotification& n) { return n.sameContent(notification); });
  }
  if (it == scheduled_.end()) return;
  scheduled_.erase(it);
  saveStore();
  arm();
}

void Application::cancelAllLocalNotifications() {
  syncStore();
  scheduled_.clear();
  saveStore();
  arm();
}

bool Application::changeScheduledLocalNotifications(
    const std::function<void(std::vector<LocalNotification>&)>& change, std::string* failure) {
  return changeSchedule(change, false, failure);
}

bool Application::changeScheduledLocalNotificationsInRun(
    const std::function<void(std::vector<LocalNotification>&)>& change, std::string* failure,
    const std::function<void(std::vector<LocalNotification>&)>& changeFired) {
  return changeSchedule(change, true, failure, changeFired);
}

bool Application::changeSchedule(const std::function<void(std::vector<LocalNotification>&)>& change, bool inRun,
                                 std::string* failure,
                                 const std::function<void(std::vector<LocalNotification>&)>& changeFired) {
  syncStore();
  std::vector<LocalNotification> changed = scheduled_;
  change(changed);
  std::vector<LocalNotification> fired = fired_;
  if (changeFired) changeFired(fired);
  fired = firedKeptBeside(changed, std::move(fired));
  uint64_t next = nextScheduleId_;
  for (auto& n : changed) {
    if (n.scheduleId == 0) n.scheduleId = next++;
  }
  const bool same = std::equal(changed.begin(), changed.end(), scheduled_.begin(), scheduled_.end(),
                               [](const LocalNotification& a, const LocalNotification& b) {
                                 return a.scheduleId == b.scheduleId && a.sameContent(b);
                               }) &&
                    std::equal(fired.begin(), fired.end(), fired_.begin(), fired_.end(),
                               [](const LocalNotification& a, const LocalNotification& b) { return a.sameContent(b); });
  // A file not written in this process (not read, or damaged and not kept
  // aside) holds what this run does not know: no change is kept in it. One
  // behind the run's schedule takes it with this write, and so does one
  // that says its fired ones are lost when they were made up for.
  const bool lost = firedLost_;
  if (same && storeNotWrittenBecause_.empty() && !fileBehind_ && !(changeFired && lost)) return true;
  if (changeFired) firedLost_ = false;
  std::string cause;
  const bool written = writeStore(changed, fired, &cause);
  if (!written && failure) *failure = cause;
  // Not written, the change stays out of the run too, unless the run must
  // follow it; the file then lags behind until a write succeeds.
  if (!written && !inRun) {
    firedLost_ = lost;
    return false;
  }
  if (!written) fileBehind_ = true;
  scheduled_ = std::move(changed);
  fired_ = std::move(fired);
  nextScheduleId_ = next;
  arm();
  return written;
}

std::optional<LocalNotification> Application::takeDelivered(const LocalNotification& notification) {
  for (auto it = delivered_.begin(); it != delivered_.end(); ++it) {
    const bool match = notification.scheduleId != 0 ? it->scheduleId == notification.scheduleId
                                                    : it->sameContent(notification);
    if (match) {
      LocalNotification n = *it;
      delivered_.erase(it);
      return n;
    }
  }
  return std::nullopt;
}

bool Application::openDeliveredLocalNotification(const LocalNotification& notification) {
  auto n = takeDelivered(notification);
  if (!n) return false;
  if (!launched_) {
    LaunchOptions options;
    options.localNotification = *n;
    launch(options);
    return true;
  }
  if (state_ == ApplicationState::Background) willEnterForeground();
  if (auto d = delegate_) d->applicationDidReceiveLocalNotification(*this, *n);
  if (state_ != ApplicationState::Active) becomeActive();
  return true;
}

bool Application::performActionForDeliveredLocalNotification(const std::string& identifier,
                                                             const LocalNotification& notification) {
  if (!settings_ || !notification.category) return false;
  const auto action = settings_->action(*notification.category, identifier);
  if (!action) return false;
  auto n = takeDelivered(notification);
  if (!n) return false;
  const bool foreground = action->activationMode == UserNotificationActivationMode::Foreground;
  if (!launched_) {
    launch();
    if (!foreground) enterBackground();
  } else if (foreground) {
    enterForeground();
  }
  if (auto d = delegate_) d->applicationHandleActionWithIdentifier(*this, identifier, *n, [] {});
  return true;
}

// ------------------------------------------------------- remote notifications

std::string Application::deviceToken() {
  static const char* const kKey = "platform.application.deviceToken";
  auto defaults = UserDefaults::standardUserDefaults();
  if (auto stored = defaults->stringForKey(kKey); stored && stored->size() == 64) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    std::string token;
    for (size_t i = 0; i < stored->size(); i += 2) {
      const int high = nibble((*stored)[i]), low = nibble((*stored)[i + 1]);
      if (high < 0 || low < 0) break;
      token += static_cast<char>(high * 16 + low);
    }
    if (token.size() == 32) return token;
  }
  static const char* const kHex = "0123456789abcdef";
  std::random_device random;
  std::string token, hex;
  for (int i = 0; i < 32; ++i) {
    const unsigned char c = static_cast<unsigned char>(random() & 0xff);
    token += static_cast<char>(c);
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  defaults->setObject(hex, kKey);
  defaults->synchronize();
  return token;
}

void Application::deliverDeviceToken() {
  RunLoop::main().async([this] {
    auto d = delegate_;
    if (!d) return;
    if (remoteRegistrationError_) {
      d->applicationDidFailToRegisterForRemoteNotificationsWithError(*this, *remoteRegistrationError_);
    } else {
      d->applicationDidRegisterForRemoteNotificationsWithDeviceToken(*this, deviceToken());
    }
  });
}

void Application::registerForRemoteNotifications() {
  registeredForRemote_ = true;
  deliverDeviceToken();
}

void Application::registerForRemoteNotificationTypes(unsigned types) {
  remoteTypes_ = types;
  registeredForRemote_ = true;
  deliverDeviceToken();
}

bool Application::comeForward() {
  if (!launched_) return false;
  if (state_ == ApplicationState::Background) willEnterForeground();
  return true;
}

void Application::receiveRemoteNotification(const Value& payload) {
  if (!launched_) return;
  if (auto d = delegate_) d->applicationDidReceiveRemoteNotification(*this, payload);
}

void Application::openRemoteNotification(const Value& payload) {
  if (!comeForward()) {
    LaunchOptions options;
    options.remoteNotification = payload;
    launch(options);
    return;
  }
  if (auto d = delegate_) d->applicationDidReceiveRemoteNotification(*this, payload);
  if (state_ != ApplicationState::Active) becomeActive();
}

bool Application::performActionForRemoteNotification(const std::string& identifier, const Value& payload) {
  const auto category = payload["aps"]["category"].stringValue();
  if (!settings_ || !category) return false;
  const auto action = settings_->action(*category, identifier);
  if (!action) return false;
  const bool foreground = action->activationMode == UserNotificationActivationMode::Foreground;
  if (!launched_) {
    launch();
    if (!foreground) enterBackground();
  } else if (foreground) {
    enterForeground();
  }
  if (auto d = delegate_) d->applicationHandleActionWithIdentifierForRemoteNotification(*this, identifier, payload, [] {});
  return true;
}

void Application::receiveWatchKitExtensionRequest(const Value& request, std::function<void(const Value&)> reply) {
  if (auto d = delegate_) d->applicationHandleWatchKitExtensionRequest(*this, request, std::move(reply));
}

void Application::handleEventsForBackgroundURLSession(const std::string& identifier,
                                                      std::function<void()> completionHandler) {
  if (auto d = delegate_) d->applicationHandleEventsForBackgroundURLSession(*this, identifier, std::move(completionHandler));
}

void Application::resetForTesting() {
  delegate_.reset();
  state_ = ApplicationState::Background;
  launched_ = false;
  openedURLs_.clear();
  badgeNumber_ = 0;
  idleTimerDisabled_ = false;
  settings_.reset();
  registeredForRemote_ = false;
  remoteTypes_ = 0;
  remoteRegistrationError_.reset();
  delivered_.clear();
  dueCheck_ = nullptr;
  firedCheck_ = nullptr;
  fired_.clear();
  firedLost_ = false;
  readAgain_ = false;
  deliveredUnread_.clear();
  if (timer_) timer_->cancel();
  timer_.reset();
  loadedPath_.clear();
  scheduled_.clear();
  storeNotWrittenBecause_.clear();
  fileBehind_ = false;
  armed_ = false;
}

int ApplicationMain(std::shared_ptr<ApplicationDelegate> delegate, const LaunchOptions& options) {
  Application& app = Application::sharedApplication();
  app.setDelegate(std::move(delegate));
  app.launch(options);
  // The screen's refresh: what changed is laid out before it would show.
  auto refresh = Timer::scheduledTimer(kScreenRefreshInterval, true, [](Timer&) {
    if (auto window = Window::keyWindow()) window->layoutIfNeeded();
  });
  RunLoop::main().run();
  refresh->invalidate();
  return 0;
}

}  // namespace platform

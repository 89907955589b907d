/*
 * Drives an application's life cycle and its schedule of local notifications on the main run loop,
 * telling the delegate about each step. The public schedule calls start with syncStore, which
 * loads the schedule file and the delivery record beside it when the home has changed or an
 * earlier read failed for a passing cause. One timer, set for the earliest fire date, leads to
 * deliverDue, which writes down what it delivers before the delegate hears of it. A write that
 * fails marks its file as behind, and a later retry writes it from the lists held in memory.
 * Notifications that fall due while the application is not active wait in a list until they are
 * opened or acted on.
 */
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

// Made at the first call and not deleted, so the callbacks that capture this pointer for the loop
// stay valid until the process ends.
Application& Application::sharedApplication() {
  static auto* application = new Application();
  return *application;
}

// Never destroyed (see sharedApplication): its observer stays with the loop.
Application::Application() {
  RunLoop::main().addClockObserver([this](const ClockChange& change) { clockChanged(change); });
}

// Only logs and posts; delivery is left to the timer. The log rounds and drops the sign while
// observers get the signed value: a change of -90.4 logs "back 90 s" and posts -90.4.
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
    // Set on this branch alone, so observers tell a stopped process from a set clock by whether
    // the key is there.
    info.set("woke", true);
  }
  NotificationCenter::defaultCenter().postNotificationName(kSignificantTimeChangeNotification, std::move(info));
}

// Only notes the URL in openedURLs_; true means it was not empty, not that anything showed it.
bool Application::openURL(const std::string& url) {
  if (url.empty()) return false;
  openedURLs_.push_back(url);
  return true;
}

// ----------------------------------------------------------------- life cycle

bool Application::launch(const LaunchOptions& options) {
  // A second launch is refused until terminate clears the flag, so the delegate gets one launch
  // call for each run of the application.
  if (launched_) return false;
  launched_ = true;
  state_ = ApplicationState::Inactive;
  // Loads the schedule and sets the timer before the delegate is called, so the delegate can list
  // or change notifications from its launch callback.
  syncStore();
  bool result = true;
  // The local copy keeps the delegate alive through the call even if the callback sets another
  // one. The other delegate calls here do the same.
  if (auto d = delegate_) result = d->applicationDidFinishLaunchingWithOptions(*this, options);
  // Done whatever the delegate answered; its answer only goes back to the caller.
  becomeActive();
  return result;
}

// The state changes first, so both the delegate and the observers already see Active. The steps
// that leave a state work the other way round: their delegate call comes while the old state still
// holds.
void Application::becomeActive() {
  state_ = ApplicationState::Active;
  if (auto d = delegate_) d->applicationDidBecomeActive(*this);
  NotificationCenter::defaultCenter().postNotificationName(kDidBecomeActiveNotification);
}

// The delegate is called while the state is still Background; observers are told once it is
// Inactive. Callers check that the state is Background, as this method does not.
void Application::willEnterForeground() {
  if (auto d = delegate_) d->applicationWillEnterForeground(*this);
  state_ = ApplicationState::Inactive;
  NotificationCenter::defaultCenter().postNotificationName(kWillEnterForegroundNotification);
}

// Does nothing unless the state is Active, which lets enterBackground call it from any state.
void Application::resignActive() {
  if (state_ != ApplicationState::Active) return;
  if (auto d = delegate_) d->applicationWillResignActive(*this);
  state_ = ApplicationState::Inactive;
}

// An active application passes through Inactive first, so the delegate hears that it resigns
// before it hears that it is in the background. A repeated call ends at the state check with no
// second callback.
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
  // Two tests in a row, not alternatives: from Background the first step leaves Inactive, which
  // the second then turns into Active. An active application passes both untouched.
  if (state_ == ApplicationState::Background) willEnterForeground();
  if (state_ == ApplicationState::Inactive) becomeActive();
}

// The delegate is called while launched_ is still set. The schedule and its timer stay as they
// are, so a notification that falls due afterwards is put in delivered_, and opening it launches
// the application again.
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

// The settings count at once, so actions can be looked up right after this call, but the delegate
// hears of them in a later turn. The lambda holds its own copy, so a second registration before
// then does not alter what the first one reports.
void Application::registerUserNotificationSettings(const UserNotificationSettings& settings) {
  settings_ = settings;
  RunLoop::main().async([this, settings] {
    if (auto d = delegate_) d->applicationDidRegisterUserNotificationSettings(*this, settings);
  });
}

// ------------------------------------------------------------------ schedule

std::string Application::storePath() const { return homeDirectory() + "/Library/LocalNotifications/scheduled.json"; }

// Built from loadedPath_ rather than storePath, so the record stays with the schedule file in use
// even after the home has moved. loadStore must have set loadedPath_ before this is called.
std::string Application::deliveryRecordPath() const {
  return loadedPath_.substr(0, loadedPath_.rfind('/')) + "/delivered.json";
}

// Brings the lists in step with the files before they are used. A new path means a full load;
// otherwise only a read that failed for a passing cause is repeated. The schedule comes before the
// record because reading it again reads the record too.
void Application::syncStore() {
  const std::string path = storePath();
  if (path != loadedPath_) {
    loadStore(path, readFileReporting(path, kMaxScheduleFileBytes));
  } else if (readAgain_) {
    readStoreAgain();
  } else if (deliveryRecordReadAgain_) {
    readDeliveryRecordAgain();
  }
  // loadStore clears armed_, so a fresh load gets a timer here. A different generation means the
  // timer was set on an earlier run of the loop and has to be set again.
  if (!armed_ || armedGeneration_ != RunLoop::main().generation()) arm();
}

// Starts from nothing for this path: every list and flag of an earlier home is cleared, then the
// record and the schedule file are read and joined. The caller sets the timer afterwards.
void Application::loadStore(const std::string& path, const FileRead& found) {
  loadedPath_ = path;
  scheduled_.clear();
  fired_.clear();
  withheld_.clear();
  firedLost_ = false;
  nextScheduleId_ = 1;
  armed_ = false;
  // While this text is not empty, writeStore refuses to touch the schedule file and gives the text
  // as its reason.
  storeNotWrittenBecause_.clear();
  fileBehind_ = false;
  deliveryRecordBehind_ = false;
  readAgain_ = found.passingError();
  deliveredUnread_.clear();
  const std::optional<DeliveryRecord> record =
      loadDeliveryRecord(readFileReporting(deliveryRecordPath(), kMaxScheduleFileBytes));
  size_t skipped = 0;
  std::vector<LocalNotification> list;
  std::string damage;
  // Whether the schedule file lists every notification delivered that is
  // kept, and if not, why.
  std::string notAllListed;
  if (found.missing()) {
    // Nothing was scheduled, and nothing delivered but what the record
    // beside it says.
  } else if (!found.read()) {
    damage = found.unreadable();
  } else if (auto whole = scheduledNotificationsFromJson(found.data, &skipped)) {
    list = std::move(*whole);
    // Those that are no longer needed go at their first reading or write,
    // when the application's check has been set.
    std::optional<bool> firedWhole;
    // firedWhole has three values: true or false as the file says, or unset when the file says
    // nothing about it.
    fired_ = firedNotificationsFromJson(found.data, &firedWhole, &withheld_);
    // A file that says its fired ones were not all known (written while
    // they were lost), or one of an older version, which kept the last
    // kFiredKept alone, that lists as many: what was delivered is not known
    // from it.
    if (firedWhole == false) {
      notAllListed = "does not list every notification delivered";
    } else if (!firedWhole && fired_.size() >= kFiredKept) {
      notAllListed = "lists the last " + std::to_string(fired_.size()) +
                     " notifications delivered alone, as an older version kept them";
    }
  } else {
    // Only scheduled notifications are salvaged here. fired_ is still empty at this point, so what
    // was delivered can come from the record alone.
    damage = "is not a whole schedule";
    list = scheduledNotificationsSalvagedFromJson(found.data, &skipped);
  }
  const bool scheduleKnows = damage.empty() && notAllListed.empty();
  // A missing schedule file counts as knowing, as it has neither damage nor a gap. A damaged one
  // leaves scheduleKnows false, and then firedLost_ is cleared only by a record that calls itself
  // whole.
  firedLost_ = !joinDeliveryRecord(record, scheduleKnows, &list);
  if (!notAllListed.empty() && firedLost_) {
    logLine("Application: the scheduled local notifications file (" + path + ") " + notAllListed +
            ": the others delivered are not known");
  }
  if (skipped > 0) logLine("Application: skipped " + std::to_string(skipped) + " damaged scheduled local notifications");
  // Schedule ids only tell this process's copies apart: number them afresh.
  for (auto& n : list) {
    n.scheduleId = nextScheduleId_++;
    scheduled_.push_back(std::move(n));
  }
  if (damage.empty()) return;
  const std::string head = "Application: the scheduled local notifications file (" + path + ") " + damage + ": ";
  const std::string listed = std::to_string(scheduled_.size()) + " whole notification" +
                             (scheduled_.size() == 1 ? "" : "s") + " listed" +
                             (firedLost_ ? ""
                                         : "; what was delivered is known from the record beside it (" +
                                               deliveryRecordPath() + ")");
  // What was listed takes the damaged file's place before anything else
  // changes.
  const std::string whole = scheduledNotificationsToJson(scheduled_, fired_, firedWhole(), withheld_);
  // A null pointer is passed when nothing is scheduled, so there is no text to put in the damaged
  // file's place. A reason that comes back blocks writeStore until a later load clears it.
  storeNotWrittenBecause_ =
      settleFileNotReadWhole(path, found, head, listed, listed, scheduled_.empty() ? nullptr : &whole);
}

// Gives the record only if it was read and decoded in full; a missing, unreadable or damaged one
// gives nothing, and the schedule file's own list is then relied on. A missing record is no error
// and does not block writing.
std::optional<DeliveryRecord> Application::loadDeliveryRecord(const FileRead& found) {
  deliveryRecordHeld_.reset();
  deliveryRecordNotWrittenBecause_.clear();
  deliveryRecordReadAgain_ = found.passingError();
  const std::string path = deliveryRecordPath();
  if (found.missing()) return std::nullopt;
  std::optional<DeliveryRecord> record;
  if (found.read()) record = deliveryRecordFromJson(found.data);
  if (record) {
    // The raw text is kept so that writeDeliveryRecord can skip a write that would change nothing.
    deliveryRecordHeld_ = found.data;
    return record;
  }
  const std::string head = "Application: the record of delivered local notifications (" + path + ") " +
                           (found.read() ? std::string("is not a whole record") : found.unreadable()) + ": ";
  const std::string used = "what the scheduled local notifications file lists as delivered is used";
  deliveryRecordNotWrittenBecause_ = settleFileNotReadWhole(path, found, head, used, used);
  return std::nullopt;
}

void Application::readDeliveryRecordAgain() {
  const FileRead found = readFileReporting(deliveryRecordPath(), kMaxScheduleFileBytes);
  // Still failing: deliveryRecordReadAgain_ stays set and the next syncStore tries once more.
  if (found.passingError()) return;
  const std::optional<DeliveryRecord> record = loadDeliveryRecord(found);
  // The run's own list is passed, so notifications the record names as delivered leave the live
  // schedule. Passing !firedLost_ means a record can complete what is known but cannot take away
  // what was known before.
  firedLost_ = !joinDeliveryRecord(record, !firedLost_, &scheduled_);
  logLine("Application: the record of delivered local notifications (" + deliveryRecordPath() +
          "), not read before for a passing cause, is read: " + std::to_string(scheduled_.size()) +
          " scheduled, less what it says was delivered");
  // Written from what the run holds now, and the schedule file with it
  // where it may be.
  if (storeNotWrittenBecause_.empty()) {
    saveStore();
  } else {
    writeDeliveryRecord();
  }
  // The notification the timer was set for may just have left the list.
  arm();
}

// Merges the record into fired_ and withheld_, takes delivered notifications out of the list, and
// returns whether everything delivered is now known. Entries are compared by content because
// schedule ids are numbered anew at each load and mean nothing across files.
bool Application::joinDeliveryRecord(const std::optional<DeliveryRecord>& record, bool scheduleKnows,
                                     std::vector<LocalNotification>* list) {
  if (!record) return scheduleKnows;
  const auto among = [](const std::vector<LocalNotification>& in, const LocalNotification& n) {
    return std::any_of(in.begin(), in.end(), [&n](const LocalNotification& m) { return m.sameContent(n); });
  };
  for (const auto& n : record->fired) {
    if (!among(fired_, n)) fired_.push_back(n);
  }
  for (const auto& n : record->withheld) {
    if (!among(withheld_, n)) withheld_.push_back(n);
  }
  // The record is written after the schedule file, or in place of one that
  // could not be written: a notification it says was delivered was, also
  // when the schedule file (older, brought back from a backup) lists it.
  const size_t listed = list->size();
  std::erase_if(*list, [&](const LocalNotification& n) { return among(record->fired, n); });
  if (list->size() < listed) {
    logLine("Application: " + std::to_string(listed - list->size()) +
            " notifications the scheduled local notifications file (" + loadedPath_ +
            ") lists were delivered, as the record beside it (" + deliveryRecordPath() +
            ") says: they are not delivered again");
  }
  // A record with firedWhole unset does not equal true, so it adds its entries but does not vouch
  // that they are all there.
  return scheduleKnows || record->firedWhole == true;
}

// The run went on with its own lists while the file could not be read, so this merges the two. A
// cause that has still not passed leaves everything as it is for the next try.
void Application::readStoreAgain() {
  const FileRead found = readFileReporting(loadedPath_, kMaxScheduleFileBytes);
  if (found.passingError()) return;
  // These lists must be moved aside before loadStore, which clears the members.
  std::vector<LocalNotification> runScheduled = std::move(scheduled_);
  std::vector<LocalNotification> runFired = std::move(fired_);
  std::vector<LocalNotification> runWithheld = std::move(withheld_);
  const std::vector<LocalNotification> delivered = std::move(deliveredUnread_);
  // loadStore numbers from 1 again, which would clash with ids this run has already handed out.
  // With next at 4 and two notifications in the file, they first get 1 and 2, then 4 and 5 below.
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
    // Delivered by this run while the file was unread: keeping it would deliver it a second time.
    if (among(delivered, n)) continue;
    n.scheduleId = nextScheduleId_++;
    merged.push_back(std::move(n));
  }
  // The run's copies keep their ids. One whose content the file also lists is dropped, and the
  // file's copy with its new id stands for both.
  for (auto& n : runScheduled) {
    if (!among(merged, n)) merged.push_back(std::move(n));
  }
  scheduled_ = std::move(merged);
  for (auto& n : runFired) {
    if (!among(fired_, n)) fired_.push_back(std::move(n));
  }
  for (auto& n : runWithheld) {
    if (!among(withheld_, n)) withheld_.push_back(std::move(n));
  }
  logLine("Application: the scheduled local notifications file (" + loadedPath_ +
          "), not read before for a passing cause, is read: " + std::to_string(scheduled_.size()) +
          " scheduled with what this run scheduled and less what it delivered meanwhile");
  if (storeNotWrittenBecause_.empty()) saveStore();
  // Posted in a later turn, so observers do not run inside the syncStore of a call that is still
  // halfway through its change.
  RunLoop::main().async(
      [] { NotificationCenter::defaultCenter().postNotificationName(kLocalNotificationsReadNotification); });
}

// The answer is written into both files and read back by the next load. Lost comes before the
// check: a check cannot vouch for entries that are already gone.
std::optional<bool> Application::firedWhole() const {
  if (firedLost_) return false;
  // Without the application's check, kFiredKept at most are kept, as
  // older versions kept them.
  if (firedCheck_) return true;
  return std::nullopt;
}

// Writes both files from the run's lists and succeeds if either took them, since either one is
// enough to stop a second delivery at the next start. A failure does not undo the change in
// memory; it marks what is behind and plans a retry.
bool Application::saveStore() {
  std::string failure;
  fired_ = firedKeptBeside(scheduled_, std::move(fired_));
  const bool written = writeStore(scheduled_, fired_, withheld_, &failure);
  if (!written) fileBehind_ = true;
  const bool recorded = writeDeliveryRecord();
  rewriteLater();
  return written || recorded;
}

// Takes the lists as arguments so that changeSchedule can try a write before it adopts the change.
// The firedWhole answer still comes from the members, so firedLost_ must be right before the call.
// Success clears fileBehind_; on failure the caller decides whether to set it. The quiet form
// keeps retries from filling the log.
bool Application::writeStore(const std::vector<LocalNotification>& list, const std::vector<LocalNotification>& fired,
                             const std::vector<LocalNotification>& withheld, std::string* failure, bool quiet) {
  const std::string file = "the scheduled local notifications file (" + loadedPath_ + ")";
  if (!storeNotWrittenBecause_.empty()) {
    *failure = storeNotWrittenBecause_;
    if (!quiet) logError("Application: " + file + " is not written: " + *failure);
    return false;
  }
  const std::string dir = loadedPath_.substr(0, loadedPath_.rfind('/'));
  if (!createDirectories(dir)) {
    // A home lost for the run explains the failure better than the folder that could not be made,
    // so that cause is preferred.
    const std::string lost = homeLostCause();
    *failure = lost.empty() ? "cannot make the folder " + dir : lost;
  } else if (writeFileAtomically(loadedPath_, scheduledNotificationsToJson(list, fired, firedWhole(), withheld),
                                 failure)) {
    fileBehind_ = false;
    return true;
  }
  if (!quiet) logError("Application: could not write " + file + ": " + *failure);
  return false;
}

bool Application::writeDeliveryRecord(bool quiet) {
  // A record that must not be overwritten is not marked as behind, so no retries are planned for
  // it.
  if (!deliveryRecordNotWrittenBecause_.empty()) return false;
  const std::string text = deliveryRecordToJson(DeliveryRecord{fired_, withheld_, firedWhole()});
  // Nothing is held after a missing or damaged record, and then the comparison fails and the
  // record is written.
  if (deliveryRecordHeld_ == text) {
    deliveryRecordBehind_ = false;
    return true;
  }
  const std::string path = deliveryRecordPath();
  const std::string dir = path.substr(0, path.rfind('/'));
  std::string failure;
  if (!createDirectories(dir)) {
    const std::string lost = homeLostCause();
    failure = lost.empty() ? "cannot make the folder " + dir : lost;
  } else if (writeFileAtomically(path, text, &failure)) {
    deliveryRecordHeld_ = text;
    deliveryRecordBehind_ = false;
    return true;
  }
  // Set here rather than by the callers, so a failure from any of them is picked up by
  // rewriteLater.
  deliveryRecordBehind_ = true;
  if (!quiet) {
    logError("Application: could not write the record of delivered local notifications (" + path + "): " + failure);
  }
  return false;
}

// Plans one retry if a file is behind and may be written. A schedule file blocked by
// storeNotWrittenBecause_ does not count, and a home lost for the run ends the retries.
void Application::rewriteLater() {
  const bool scheduleBehind = fileBehind_ && storeNotWrittenBecause_.empty();
  if ((!scheduleBehind && !deliveryRecordBehind_) || !homeLostCause().empty()) return;
  RunLoop& loop = RunLoop::main();
  // A retry already waits on this loop. One from an earlier generation does not count and is
  // replaced.
  if (rewrite_ && rewriteGeneration_ == loop.generation()) return;
  rewriteGeneration_ = loop.generation();
  rewrite_ = loop.after(kRewriteSeconds, [this] { rewrite(); });
}

void Application::rewrite() {
  // Cleared first, or the rewriteLater below would take this finished call for one still waiting
  // and plan nothing.
  rewrite_.reset();
  // The home has moved, and these lists belong to the old path; the next syncStore loads the new
  // one.
  if (storePath() != loadedPath_) return;
  if (fileBehind_ && storeNotWrittenBecause_.empty()) {
    std::string failure;
    fired_ = firedKeptBeside(scheduled_, std::move(fired_));
    writeStore(scheduled_, fired_, withheld_, &failure, true);
  }
  writeDeliveryRecord(true);
  if ((fileBehind_ && storeNotWrittenBecause_.empty()) || deliveryRecordBehind_) {
    rewriteLater();
    return;
  }
  logLine("Application: the scheduled local notifications file (" + loadedPath_ +
          ") and the record beside it are written again: what this run delivered and changed while they could "
          "not be is kept");
}

// Replaces the timer with one for the earliest notification; deliverDue calls this again for the
// next, so a single timer serves the whole list. Anything that changes scheduled_ has to end here.
void Application::arm() {
  if (timer_) timer_->cancel();
  timer_.reset();
  // Set even when the list is empty, so syncStore does not come back here at every call.
  armed_ = true;
  armedGeneration_ = RunLoop::main().generation();
  if (scheduled_.empty()) return;
  RunLoop& loop = RunLoop::main();
  const double now = loop.now();
  double earliest = now;
  bool first = true;
  for (const auto& n : scheduled_) {
    const double at = n.fireDate ? n.fireDate->timeIntervalSince1970 : now;
    // The first entry is taken even if it lies after now; otherwise a schedule wholly in the
    // future would fire at once. With now at 1000 and dates 1060 and 1030 the timer is set for
    // 1030; an undated entry would make it 1000.
    if (first || at < earliest) earliest = at;
    first = false;
  }
  // At its date, whatever the wall clock is set to meanwhile.
  timer_ = loop.atDate(earliest, [this] { deliverDue(); });
}

void Application::deliverDue() {
  // The timer was set for another home's schedule. syncStore loads the new one and sets its timer,
  // and nothing of the old is delivered.
  if (storePath() != loadedPath_) {
    syncStore();
    return;
  }
  // Tried before the due ones are picked, so that what the files list or say was delivered is
  // taken into account.
  if (readAgain_ || deliveryRecordReadAgain_) syncStore();
  const double now = RunLoop::main().now();
  std::vector<LocalNotification> due;
  std::vector<LocalNotification> kept;
  for (auto& n : scheduled_) {
    // With now at 1000, a fire date of 1000.0000005 is already due. One without a date is due at
    // the first chance.
    if (!n.fireDate || n.fireDate->timeIntervalSince1970 <= now + kDueSlack) {
      due.push_back(std::move(n));
    } else {
      kept.push_back(std::move(n));
    }
  }
  scheduled_ = std::move(kept);
  // Oldest date first, with undated ones placed at now and ties settled by id. With now at 100, id
  // 5 dated 90, id 1 dated 100 and an undated id 2 go out as 5, 1, 2.
  std::stable_sort(due.begin(), due.end(), [&](const LocalNotification& a, const LocalNotification& b) {
    const double fa = a.fireDate ? a.fireDate->timeIntervalSince1970 : now;
    const double fb = b.fireDate ? b.fireDate->timeIntervalSince1970 : now;
    return fa != fb ? fa < fb : a.scheduleId < b.scheduleId;
  });
  // Taken before the check sees the list: even if nothing is left to deliver, the notifications
  // have left scheduled_ and that must be saved.
  const bool changed = !due.empty();
  std::vector<LocalNotification> withheld;
  if (changed && dueCheck_) dueCheck_(due, withheld);
  // The file not read yet may hold them too: they are not delivered again
  // when it is.
  if (readAgain_) {
    deliveredUnread_.insert(deliveredUnread_.end(), due.begin(), due.end());
    deliveredUnread_.insert(deliveredUnread_.end(), withheld.begin(), withheld.end());
  }
  for (auto& n : withheld) {
    const auto same = [&n](const LocalNotification& m) { return m.sameContent(n); };
    if (std::none_of(withheld_.begin(), withheld_.end(), same)) withheld_.push_back(std::move(n));
  }
  // Has to come before saveStore, so that the files say these were delivered before the delegate
  // is told. A process that stops during a callback then does not deliver them again.
  noteFired(due, now);
  if (changed && !saveStore() && !due.empty()) {
    // Tried again while the home may take writes again in this run (a
    // remount, space freed); a home lost for the run never does.
    const bool tried = rewrite_ && rewriteGeneration_ == RunLoop::main().generation();
    logError("Application: the " + std::to_string(due.size()) + " local notification" + (due.size() == 1 ? "" : "s") +
             " delivered now cannot be written in the scheduled local notifications file (" + loadedPath_ +
             ") nor in the record beside it: " +
             (tried ? "what was delivered is written when the home takes writes again in this run; a start before "
                      "that delivers it again"
                    : "the next start delivers it again"));
  }
  // Set before the callbacks, which may themselves schedule or cancel; the loop below runs over
  // its own list and is not disturbed by that.
  arm();
  for (const auto& n : due) {
    // Looked at again for each notification, as a callback may change the state or the delegate
    // between two of them.
    if (launched_ && state_ == ApplicationState::Active) {
      if (auto d = delegate_) d->applicationDidReceiveLocalNotification(*this, n);
    } else {
      delivered_.push_back(n);
    }
  }
}

// Works on copies, so the delegate still gets an undated notification as it was scheduled. The
// kept copy needs a date, because firedKeptBeside drops those without one.
void Application::noteFired(const std::vector<LocalNotification>& delivered, double now) {
  for (LocalNotification n : delivered) {
    if (!n.fireDate) n.fireDate = Date{now};
    fired_.push_back(std::move(n));
  }
}

std::vector<LocalNotification> Application::firedKeptBeside(const std::vector<LocalNotification>& scheduled,
                                                            std::vector<LocalNotification> kept) const {
  // With a check set, the application alone decides what is kept, and neither the age nor the
  // count limit below applies.
  if (firedCheck_) {
    firedCheck_(scheduled, kept);
    return kept;
  }
  const double now = RunLoop::main().now();
  std::erase_if(kept, [now](const LocalNotification& n) {
    // With now at 100000 the limit is 13600: a date of 13600 stays and 13599 goes. Written as a
    // negated comparison, it also drops a date that is not a number.
    return !n.fireDate || !(n.fireDate->timeIntervalSince1970 >= now - kFiredKeptSeconds);
  });
  // New entries are appended, so the front holds those added first and they go first.
  if (kept.size() > kFiredKept) kept.erase(kept.begin(), kept.end() - kFiredKept);
  return kept;
}

std::vector<LocalNotification> Application::firedLocalNotifications() {
  syncStore();
  // Entries age without any write, so the list is cut down again at each reading; the files follow
  // at their next write.
  fired_ = firedKeptBeside(scheduled_, std::move(fired_));
  return fired_;
}

bool Application::firedLocalNotificationsLost() {
  syncStore();
  return firedLost_;
}

std::vector<LocalNotification> Application::withheldLocalNotifications() {
  syncStore();
  return withheld_;
}

// Any id in the argument is replaced by a fresh one; callers find it through
// scheduledLocalNotifications. Equal content is not looked for, so scheduling twice delivers
// twice.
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
  // An id names exactly the copy that was listed. Zero marks a notification the caller built
  // itself, and then the first one with the same content is cancelled; further equal ones stay.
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

// Only what is still scheduled goes. Delivered notifications waiting to be opened and the withheld
// ones stay.
void Application::cancelAllLocalNotifications() {
  syncStore();
  scheduled_.clear();
  saveStore();
  arm();
}

// All or nothing: if the file cannot be written, the run keeps its old schedule as well and the
// cause goes to failure.
bool Application::changeScheduledLocalNotifications(
    const std::function<void(std::vector<LocalNotification>&)>& change, std::string* failure) {
  return changeSchedule(change, false, failure);
}

// The run follows the change even if the file does not; false then means the file is behind, not
// that the change was refused.
bool Application::changeScheduledLocalNotificationsInRun(
    const std::function<void(std::vector<LocalNotification>&)>& change, std::string* failure,
    const std::function<void(std::vector<LocalNotification>&)>& changeFired,
    const std::function<void(std::vector<LocalNotification>&)>& changeWithheld) {
  return changeSchedule(change, true, failure, changeFired, changeWithheld);
}

// Every edit is made on copies, and the members are replaced only after the write has been tried,
// so a refused change leaves no trace. The two public forms differ in inRun, which says whether a
// failed write still changes the run.
bool Application::changeSchedule(const std::function<void(std::vector<LocalNotification>&)>& change, bool inRun,
                                 std::string* failure,
                                 const std::function<void(std::vector<LocalNotification>&)>& changeFired,
                                 const std::function<void(std::vector<LocalNotification>&)>& changeWithheld) {
  syncStore();
  std::vector<LocalNotification> changed = scheduled_;
  change(changed);
  std::vector<LocalNotification> fired = fired_;
  if (changeFired) changeFired(fired);
  fired = firedKeptBeside(changed, std::move(fired));
  std::vector<LocalNotification> withheld = withheld_;
  if (changeWithheld) changeWithheld(withheld);
  // Counted in a local, so a refused change uses up no ids.
  uint64_t next = nextScheduleId_;
  for (auto& n : changed) {
    if (n.scheduleId == 0) n.scheduleId = next++;
  }
  const auto sameList = [](const std::vector<LocalNotification>& a, const std::vector<LocalNotification>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const LocalNotification& x, const LocalNotification& y) { return x.sameContent(y); });
  };
  // Ids are compared as well: replacing an entry by a new one of equal content counts as a change,
  // because the copy has a new id.
  const bool same = std::equal(changed.begin(), changed.end(), scheduled_.begin(), scheduled_.end(),
                               [](const LocalNotification& a, const LocalNotification& b) {
                                 return a.scheduleId == b.scheduleId && a.sameContent(b);
                               }) &&
                    sameList(fired, fired_) && sameList(withheld, withheld_);
  // A file not written in this process (not read, or damaged and not kept
  // aside) holds what this run does not know: no change is kept in it. One
  // behind the run's schedule takes it with this write, and so does one
  // that says its fired ones are lost when they were made up for.
  const bool lost = firedLost_;
  if (same && storeNotWrittenBecause_.empty() && !fileBehind_ && !(changeFired && lost)) {
    // The record beside it is made from what the run holds (at the first
    // change of a run that found it missing or not the same); one behind
    // is tried again on its own.
    if (!deliveryRecordBehind_) writeDeliveryRecord();
    rewriteLater();
    return true;
  }
  // Cleared before the write because firedWhole puts this flag into the file. The failed case
  // below sets it back.
  if (changeFired) firedLost_ = false;
  std::string cause;
  const bool written = writeStore(changed, fired, withheld, &cause);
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
  withheld_ = std::move(withheld);
  nextScheduleId_ = next;
  // Comes after the members are replaced, since the record is made from them and not from the
  // local lists.
  writeDeliveryRecord();
  rewriteLater();
  arm();
  // Tells of the schedule file alone; a record that was written does not turn a failure into
  // success.
  return written;
}

// Takes the notification out of the waiting list, so it can be opened or acted on once; a second
// try finds nothing. Matching follows the rule of cancelLocalNotification: by id, or by content if
// the id is zero.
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

// If the application is not launched, the notification travels in the launch options and the
// receive callback is not made. Otherwise that callback comes after the step out of the background
// but before the application becomes active.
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
  // The action is looked up before the notification is taken, so an unknown identifier leaves it
  // waiting for a valid one.
  const auto action = settings_->action(*notification.category, identifier);
  if (!action) return false;
  auto n = takeDelivered(notification);
  if (!n) return false;
  const bool foreground = action->activationMode == UserNotificationActivationMode::Foreground;
  if (!launched_) {
    launch();
    // launch ends in the active state, so a background action puts the application back before its
    // handler is called.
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
  // The 32 raw bytes are stored as 64 lowercase hex digits. A value of another length, or with any
  // other character, is not used, and a new token takes its place below.
  if (auto stored = defaults->stringForKey(kKey); stored && stored->size() == 64) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    std::string token;
    for (size_t i = 0; i < stored->size(); i += 2) {
      const int high = nibble((*stored)[i]), low = nibble((*stored)[i + 1]);
      // Stopping early leaves the token shorter than 32 bytes, which the size check after the loop
      // turns away. A good pair such as "a7" gives 10 * 16 + 7 = 167.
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
    // The high half goes first, as the decoder above expects: 167 is written as 'a' for 10 and '7'
    // for 7.
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  defaults->setObject(hex, kKey);
  defaults->synchronize();
  return token;
}

// The delegate and the error are read when the turn runs, not when it is asked for, so either may
// still be set right after registering.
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

// Returns false if the application must be launched instead. It goes no further than Inactive, so
// the caller can hand over the notification before it calls becomeActive.
bool Application::comeForward() {
  if (!launched_) return false;
  if (state_ == ApplicationState::Background) willEnterForeground();
  return true;
}

// Dropped if the application is not launched, and the state is left alone, so one in the
// background stays there.
void Application::receiveRemoteNotification(const Value& payload) {
  if (!launched_) return;
  if (auto d = delegate_) d->applicationDidReceiveRemoteNotification(*this, payload);
}

// Follows the same order as opening a local notification, but nothing is looked up or used up: the
// payload is passed on as given.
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

// Works like the local form, except that the category comes from the payload and there is no
// waiting list, so the same payload can be acted on more than once.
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

// The reply is handed to the delegate, which has to call it; with no delegate set, it is not
// called.
void Application::receiveWatchKitExtensionRequest(const Value& request, std::function<void(const Value&)> reply) {
  if (auto d = delegate_) d->applicationHandleWatchKitExtensionRequest(*this, request, std::move(reply));
}

void Application::handleEventsForBackgroundURLSession(const std::string& identifier,
                                                      std::function<void()> completionHandler) {
  if (auto d = delegate_) d->applicationHandleEventsForBackgroundURLSession(*this, identifier, std::move(completionHandler));
}

// The shared object lives as long as the process, so its state has to be cleared by hand. Timers
// are cancelled as well as dropped, so no callback of an earlier test runs in the next. The clock
// observer stays.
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
  withheld_.clear();
  deliveryRecordHeld_.reset();
  deliveryRecordNotWrittenBecause_.clear();
  deliveryRecordBehind_ = false;
  deliveryRecordReadAgain_ = false;
  if (rewrite_) rewrite_->cancel();
  rewrite_.reset();
  readAgain_ = false;
  deliveredUnread_.clear();
  if (timer_) timer_->cancel();
  timer_.reset();
  // An empty path matches no store path, so the next syncStore loads afresh, which also restarts
  // the schedule ids.
  loadedPath_.clear();
  scheduled_.clear();
  storeNotWrittenBecause_.clear();
  fileBehind_ = false;
  armed_ = false;
}

// The delegate is set before launch so that it gets the launch callbacks. The call stays in the
// loop until the loop ends, and only then is the refresh timer stopped.
int ApplicationMain(std::shared_ptr<ApplicationDelegate> delegate, const LaunchOptions& options) {
  Application& app = Application::sharedApplication();
  app.setDelegate(std::move(delegate));
  app.launch(options);
  // The screen's refresh: what changed is laid out before it would show.
  auto refresh = Timer::scheduledTimer(kScreenRefreshInterval, true, [](Timer&) {
    // The key window is looked up at each tick, so a window that changes or goes away needs no new
    // timer.
    if (auto window = Window::keyWindow()) window->layoutIfNeeded();
  });
  RunLoop::main().run();
  refresh->invalidate();
  return 0;
}

}  // namespace platform

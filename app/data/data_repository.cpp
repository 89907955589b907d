#include "app/data/data_repository.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/data/cache_store_entities.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/net/url.h"
#include "platform/runloop/run_loop.h"
#include "platform/store/fetch_request.h"
#include "platform/store/kept_aside_record.h"
#include "platform/store/store_error.h"

namespace {

constexpr const char* kInMemoryOnly = "this run keeps what it saves in memory only";
// How often the emptying of a store log that another program's read kept
// full is tried again (without waiting: one try takes no time).
constexpr double kStoreLogRetrySeconds = 1.0;
// The pause between two bounds of a look at the store that goes on (see
// SaveChain::goOnWithLookLater).
constexpr double kStoreLookPauseSeconds = 0.1;
// Beside the store, from the moment a damaged store is to be kept aside
// until the reminders have followed the fresh store that takes its place
// (VXMatchSubscription): why it was kept aside, and where
// (platform::KeptAsideRecord, which the store's keep-aside writes). A start
// killed in between finds it and does not take the fresh store for the
// user's subscriptions.
std::string keptAsideRecord(const std::string& store) { return platform::keptAsideRecordPath(store); }

void rememberKeptAside(const std::string& store, const platform::KeptAsideRecord& record) {
  std::string failure;
  if (platform::writeFileAtomically(keptAsideRecord(store), record.text(), &failure)) return;
  platform::logError("DataRepository: " + keptAsideRecord(store) + " cannot be written (" + failure +
                     "): a start that ends before the reminders follow the fresh store takes it for the user's "
                     "subscriptions");
}

void forgetKeptAside(const std::string& store) {
  const platform::FileFolder folder(keptAsideRecord(store));
  if (folder.fd() >= 0) ::unlinkat(folder.fd(), folder.name().c_str(), 0);
}

// The reminders followed the fresh store: the record goes, whatever is at
// its name (a folder is kept aside as it is, as an unreadable file of the
// home is), and the line says what the next start reads.
void settleKeptAside(const std::string& store) {
  const std::string record = keptAsideRecord(store);
  const platform::FileFolder folder(record);
  const std::string next = "the next start reads the store as the record of what is subscribed";
  if (folder.fd() < 0 || ::unlinkat(folder.fd(), folder.name().c_str(), 0) == 0 || errno == ENOENT) {
    if (folder.fd() >= 0) platform::logLine("DataRepository: " + record + " is removed: " + next);
    return;
  }
  if (errno == EISDIR || errno == EPERM) {
    std::string cause;
    if (const auto aside = platform::keepFileAside(record, &cause)) {
      platform::logLine("DataRepository: " + record + " is no file the application wrote; kept as " + *aside +
                        ": " + next);
      return;
    }
    platform::logError("DataRepository: " + record + " cannot be moved away (" + cause +
                       "): the next start finds it again and keeps the reminders as they are");
    return;
  }
  platform::logError("DataRepository: " + record + " cannot be removed (" + std::strerror(errno) +
                     "): the next start finds it again and keeps the reminders as they are");
}

// Why and where the store was kept aside, while the record says so; a
// record that is there and cannot be read says so all the same, one not
// read for now (descriptors ran out) says nothing yet, nor does one whose
// fresh store waits for the next start to be put in place.
std::optional<platform::KeptAsideRecord> keptAsideCause(const std::string& store) {
  const platform::FileRead found = platform::readFileReporting(keptAsideRecord(store), 64u << 10);
  if (found.read()) {
    auto record = platform::KeptAsideRecord::fromText(found.data);
    if (record.underWay()) return std::nullopt;
    return record;
  }
  if (found.missing() || found.passingError()) return std::nullopt;
  platform::KeptAsideRecord record;
  record.cause = "its record " + keptAsideRecord(store) + " " + found.unreadable();
  return record;
}

// The store at path could not be opened: a damaged file is kept aside with
// its journals and a fresh store is made at its name; anything else is left
// as it is. Said at error either way.
void openInPlaceOfDamagedStore(platform::PersistentStoreCoordinator& coordinator, const std::string& path,
                               const platform::Error& error) {
  const std::string store = "DataRepository: the object store " + path;
  if (platform::isStoreLocked(error)) {
    platform::logError(store + " is held locked by another program (" + error.localizedDescription() +
                       "); it is left as it is and opened on the store's thread as soon as the lock goes; until "
                       "then every save is answered as not kept");
    return;
  }
  if (!platform::isStoreDamage(error)) {
    platform::logError(store + " cannot be opened (" + error.localizedDescription() + "); it is left as it is and " +
                       kInMemoryOnly);
    return;
  }
  platform::KeptAsideRecord record;
  record.cause = error.localizedDescription();
  rememberKeptAside(path, record);
  std::string cause;
  const auto aside =
      platform::keepFileAside(path, &cause, platform::PersistentStoreCoordinator::companionSuffixes());
  if (!aside) {
    forgetKeptAside(path);
    platform::logError(store + " is damaged (" + error.localizedDescription() + ") and cannot be kept aside (" +
                       cause + "); " + kInMemoryOnly);
    return;
  }
  // Where it went, for the words; nothing could be read of it to carry.
  record.keptAs = *aside;
  record.carried = 0;
  rememberKeptAside(path, record);
  platform::Error freshError;
  if (!coordinator.addPersistentStoreWithType(platform::kSQLiteStoreType, "", path, platform::Value(), &freshError)) {
    platform::logError(store + " is damaged (" + error.localizedDescription() + "); kept aside as " + *aside +
                       "; a fresh store cannot be made either (" + freshError.localizedDescription() + "); " +
                       kInMemoryOnly);
    return;
  }
  platform::logError(store + " is damaged (" + error.localizedDescription() + "); kept aside as " + *aside +
                     "; a fresh store is made at its name");
}

// What a store found damaged while running carries into the fresh one: the
// user's own choices, the subscribed matches (their teams come along).
platform::FetchRequest subscribedMatches() {
  auto request = platform::FetchRequest::fetchRequestWithEntityName(_Match::entityName());
  request.setPredicate(platform::Predicate::predicateWithFormat("SELF.isSubscribe == %@", {platform::Value(true)}));
  return request;
}

// The file a store URL names.
std::string storePath(const std::string& url) { return platform::pathOfFileURL(url); }

}  // namespace

// The callers whose changes wait in the main context for a main save,
// failed saves said once per cause, and the one replacement of a damaged
// store; shared with the saves still queued on the store executor.
struct DataRepository::SaveChain : std::enable_shared_from_this<DataRepository::SaveChain> {
  std::mutex mutex;
  std::vector<CompletionHandler> waiting;  // in the order their changes reached the main context
  std::string lastCause;  // empty after a save that wrote something
  bool replacementTried = false;
  // Why the last keep-aside could not be made (said once).
  std::string keepAsideFailure;
  bool replaced = false;  // a fresh store took the damaged one's place
  // A keep-aside of the damaged store is queued on the store executor or
  // under way: the store is taken for one replaced, and its record is not
  // settled, until it ends. The damage the look at the open found waits
  // here for the executor to be made.
  bool keepingAside = false;
  std::optional<platform::Error> damageAtOpen;
  // The look at the store has not ended (left to the store executor at the
  // start, cut short, or stopped by a passing cause): it goes on there, and
  // until it ends the store may yet be kept aside (lookingAtStore).
  bool looking = false;
  // The store file the start found held locked by another program: opened
  // on the store executor, at once, before each main save and again every
  // kStoreBusyWaitSeconds, until it opens. Until then every save is
  // refused: nothing of it would be kept.
  std::string lockedPath;
  bool lockedStillSaid = false;
  // The contexts, for the emptying of the store's log tried again.
  std::weak_ptr<platform::ManagedObjectContext> executor;
  std::weak_ptr<platform::ManagedObjectContext> mainContext;
  // The store's log kept from emptying (another program reads the store): a
  // spell from the first save whose saves the file alone lacks (said) to
  // the log staying emptied for kDataRepositoryStoreLogQuietSeconds of the
  // main loop's clock (said). Within it each hold (the log keeping saves its file
  // lacks) is tried again every kStoreLogRetrySeconds until it is emptied.
  bool logSpell = false;
  bool logHeld = false;
  uint64_t logHolds = 0;  // the number of the present (or last) hold
  // A look at the locks of a store that waits for them is queued.
  bool lockLookQueued = false;
  // The wait before a look a passing cause stopped is tried again (0 until
  // one is stopped; decision 371).
  double lookRetryWait = 0;

  // After a save, an open or a try: a log that could not be emptied into
  // the store file (another program's read keeps it) is said when a spell
  // begins, and emptied on the store executor every kStoreLogRetrySeconds
  // of the main loop's clock until it is, without waiting for that read;
  // once emptied (by a try or by a later save's own), the spell ends when
  // no save is held for kDataRepositoryStoreLogQuietSeconds, which is said
  // too.
  void followTheLog(platform::PersistentStoreCoordinator& coordinator) {
    const std::string behind = coordinator.savesOnlyInLog();
    const auto stores = coordinator.persistentStores();
    if (stores.empty()) return;
    uint64_t hold = 0;
    bool begins = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (behind.empty() != logHeld) return;
      logHeld = !behind.empty();
      hold = logHeld ? ++logHolds : logHolds;
      begins = logHeld && !logSpell;
      logSpell = true;
    }
    if (!behind.empty() && begins) {
      platform::logLine("DataRepository: the object store " + stores.front() +
                        " keeps its latest saves in its log " + stores.front() + "-wal (" + behind +
                        "): the file alone lacks them until they go into it, which is tried again until it can "
                        "be; a copy of the store's folder made meanwhile holds them only with the log");
    }
    if (behind.empty()) {
      endSpellLater(weak_from_this(), hold);
    } else {
      emptyLogLater(weak_from_this(), hold);
    }
  }

  // The executor and the main context, while both are there.
  std::pair<std::shared_ptr<platform::ManagedObjectContext>, std::shared_ptr<platform::ManagedObjectContext>>
  contexts() {
    std::lock_guard<std::mutex> lock(mutex);
    return {executor.lock(), mainContext.lock()};
  }

  // Runs step on the store executor once seconds of the main loop's clock
  // went by.
  static void onExecutorAfter(const std::weak_ptr<SaveChain>& chain, double seconds,
                              std::function<void(const std::weak_ptr<SaveChain>&)> step) {
    const auto self = chain.lock();
    const auto main = self ? self->contexts().second : nullptr;
    if (!main) return;
    main->performBlock([chain, seconds, step] {
      platform::RunLoop::main().after(seconds, [chain, step] {
        const auto self = chain.lock();
        const auto executor = self ? self->contexts().first : nullptr;
        if (executor) executor->performBlock([chain, step] { step(chain); });
      });
    });
  }

  // The look at the store goes on on the store executor for at most
  // `seconds`, queued behind the saves waiting there; cut short again, it
  // goes on for twice as long, queued again, until it ends. Stopped by a
  // passing cause, it is tried again after kStoreBusyWaitSeconds of the
  // main loop's clock. What it ends with is acted on there, between saves:
  // damage kept aside (replace), and the end posted as a change of the
  // store, so the reminders follow it.
  static void goOnWithLookLater(const std::weak_ptr<SaveChain>& chain, double seconds) {
    // (Decision 371: a look a passing cause stops is tried again after a
    // wait that doubles from kDataRepositoryLookRetryFirstSeconds to
    // kDataRepositoryLookRetryLongestSeconds, its bound as it was; nothing
    // runs meanwhile but the main loop's timer, saves do not make it, and
    // the cause is said once. The next start looks again.)
    const auto self = chain.lock();
    const auto executor = self ? self->contexts().first : nullptr;
    if (!executor) return;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->looking = true;
    }
    executor->performBlock([chain, seconds] {
      const auto self = chain.lock();
      const auto main = self ? self->contexts().second : nullptr;
      const auto coordinator = main ? main->persistentStoreCoordinator() : nullptr;
      if (!coordinator) return;
      // Never shorter than the bound of a look at an open.
      const double bound = std::max(seconds, platform::storeCheckSeconds());
      const auto gone = coordinator->goOnWithLook(bound);
      if (!gone.ended) {
        // Cut short again, the next bound is twice as long, after a pause
        // that lets the saves and the reads go first; stopped by a passing
        // cause, it starts again after a wait that grows each time.
        double pause = kStoreLookPauseSeconds;
        double next = bound * 2;
        {
          std::lock_guard<std::mutex> lock(self->mutex);
          if (gone.unfinished.empty()) {
            self->lookRetryWait = 0;
          } else {
            next = bound;
            pause = self->lookRetryWait = self->lookRetryWait <= 0
                                              ? kDataRepositoryLookRetryFirstSeconds
                                              : std::min(self->lookRetryWait * 2, kDataRepositoryLookRetryLongestSeconds);
          }
        }
        onExecutorAfter(chain, pause,
                        [next](const std::weak_ptr<SaveChain>& chain) { goOnWithLookLater(chain, next); });
        return;
      }
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lookRetryWait = 0;
      }
      if (gone.damage) self->replace(*coordinator, *gone.damage);
      self->noteLookEnded(*coordinator);
      main->performBlock([] {
        platform::NotificationCenter::defaultCenter().postNotificationName(kDataRepositoryStoreChangedNotification);
      });
    });
  }

  // A store opened on the record of a whole look is looked at again beside
  // the saves (decision 372) once seconds of the main loop's clock went by:
  // kDataRepositoryLookBesideAfterStartSeconds after a start that is due
  // for it, and every kDataRepositoryLookBesideEverySeconds of running. The
  // look runs on a thread of its own; its end is acted on on the store
  // executor (indexes rebuilt, damage kept aside) and posted as a change of
  // the store.
  static void lookBesideTheSavesLater(const std::weak_ptr<SaveChain>& chain, double seconds) {
    const auto self = chain.lock();
    const auto main = self ? self->contexts().second : nullptr;
    if (!main) return;
    main->performBlock([chain, seconds] {
      platform::RunLoop::main().after(seconds, [chain] {
        const auto self = chain.lock();
        const auto main = self ? self->contexts().second : nullptr;
        const auto coordinator = main ? main->persistentStoreCoordinator() : nullptr;
        if (!coordinator) return;
        const bool started = coordinator->lookBesideTheSaves([chain](platform::PersistentStoreCoordinator::BesideLook
                                                                         look) {
          const auto self = chain.lock();
          const auto executor = self ? self->contexts().first : nullptr;
          if (!executor) return;
          executor->performBlock([chain, look = std::move(look)] {
            const auto self = chain.lock();
            const auto main = self ? self->contexts().second : nullptr;
            const auto coordinator = main ? main->persistentStoreCoordinator() : nullptr;
            if (!coordinator) return;
            const auto gone = coordinator->endLookBesideTheSaves(look);
            if (gone.damage) self->replace(*coordinator, *gone.damage);
            // What it found, looked at again by the store's connection, was
            // stopped by a passing cause: it goes on as a start's look does.
            if (!coordinator->lookEnded()) {
              goOnWithLookLater(chain, 2 * platform::storeCheckSeconds());
              return;
            }
            self->noteLookEnded(*coordinator);
            main->performBlock([] {
              platform::NotificationCenter::defaultCenter().postNotificationName(
                  kDataRepositoryStoreChangedNotification);
            });
          });
        });
        if (started) {
          std::lock_guard<std::mutex> lock(self->mutex);
          self->looking = true;
        }
        lookBesideTheSavesLater(chain, kDataRepositoryLookBesideEverySeconds);
      });
    });
  }

  // A look that ended (at a save, or at a keep-aside) no longer keeps the
  // store taken for one replaced.
  void noteLookEnded(const platform::PersistentStoreCoordinator& coordinator) {
    if (!coordinator.lookEnded()) return;
    std::lock_guard<std::mutex> lock(mutex);
    looking = false;
  }

  static void emptyLogLater(const std::weak_ptr<SaveChain>& chain, uint64_t hold) {
    onExecutorAfter(chain, kStoreLogRetrySeconds, [hold](const auto& chain) { emptyLogNow(chain, hold); });
  }

  // On the store executor: one try of the hold, while it lasts.
  static void emptyLogNow(const std::weak_ptr<SaveChain>& chain, uint64_t hold) {
    const auto self = chain.lock();
    const auto main = self ? self->contexts().second : nullptr;
    const auto coordinator = main ? main->persistentStoreCoordinator() : nullptr;
    if (!coordinator) return;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      if (!self->logHeld || self->logHolds != hold) return;
    }
    if (coordinator->emptyLog()) {
      self->followTheLog(*coordinator);
    } else {
      emptyLogLater(chain, hold);
    }
  }

  // The spell ends when no save was held since the log was emptied (hold).
  static void endSpellLater(const std::weak_ptr<SaveChain>& chain, uint64_t hold) {
    onExecutorAfter(chain, kDataRepositoryStoreLogQuietSeconds, [hold](const std::weak_ptr<SaveChain>& chain) {
      const auto self = chain.lock();
      const auto main = self ? self->contexts().second : nullptr;
      const auto coordinator = main ? main->persistentStoreCoordinator() : nullptr;
      if (!coordinator) return;
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        if (!self->logSpell || self->logHeld || self->logHolds != hold) return;
        self->logSpell = false;
      }
      const auto stores = coordinator->persistentStores();
      if (stores.empty()) return;
      platform::logLine("DataRepository: the log of the object store " + stores.front() +
                        " is emptied into it: the file alone holds every save again");
    });
  }

  // A store read as it is because its file system refused a lock is looked
  // at again on the store executor every kDataRepositoryStoreLockRetrySeconds
  // of the main loop's clock while it waits; once it takes locks, that is
  // posted as a change of the store.
  static void lookAtLocksLater(const std::weak_ptr<SaveChain>& chain) {
    const auto self = chain.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      if (self->lockLookQueued) return;
      self->lockLookQueued = true;
    }
    onExecutorAfter(chain, kDataRepositoryStoreLockRetrySeconds, [](const std::weak_ptr<SaveChain>& chain) {
      const auto self = chain.lock();
      const auto main = self ? self->contexts().second : nullptr;
      const auto coordinator = main ? main->persistentStoreCoordinator() : nullptr;
      if (!self) return;
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lockLookQueued = false;
      }
      if (!coordinator || !coordinator->waitsForLocks()) return;
      if (!coordinator->lookAtLocksAgain()) {
        lookAtLocksLater(chain);
        return;
      }
      main->performBlock([] {
        platform::NotificationCenter::defaultCenter().postNotificationName(kDataRepositoryStoreChangedNotification);
      });
    });
  }

  // On the store executor: the store the start found locked is opened. True
  // when it opened now.
  bool reopen(platform::PersistentStoreCoordinator& coordinator) {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(mutex);
      path = lockedPath;
    }
    if (path.empty()) return false;
    const std::string store = "DataRepository: the object store " + path;
    platform::Error error;
    if (!coordinator.addPersistentStoreWithType(platform::kSQLiteStoreType, "", path, platform::Value(), &error)) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!platform::isStoreLocked(error)) lockedPath.clear();
      if (!lockedStillSaid || lockedPath.empty()) {
        platform::logError(store + " still cannot be opened (" + error.localizedDescription() + "); " +
                           (lockedPath.empty() ? std::string(kInMemoryOnly)
                                               : "it is opened as soon as the lock goes"));
      }
      lockedStillSaid = true;
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      lockedPath.clear();
    }
    platform::logLine(store + " opened once the lock held on it went; what this run saves from now on is kept "
                      "there");
    if (const auto damage = coordinator.damage()) replace(coordinator, *damage);
    if (const std::string readOnly = coordinator.readOnlyCause(); !readOnly.empty()) {
      platform::logError(store + " opens read-only (" + readOnly +
                         "): this run shows what it holds and keeps nothing it saves; each save not kept is said");
    }
    return true;
  }
  // The refusal of a save while the store the start found locked has not
  // opened; none when it is open.
  std::optional<platform::Error> refusalWhileLocked() {
    std::lock_guard<std::mutex> lock(mutex);
    if (lockedPath.empty()) return std::nullopt;
    platform::Error error = platform::makeStoreError(
        platform::StoreErrorCode::WriteFailed,
        "the store " + lockedPath + " is in use by another program and has not opened yet: the save is not kept");
    error.userInfo.set("path", lockedPath);
    return error;
  }

  // Opens the store the start found locked on the store executor, which
  // waits for the lock, and again every kStoreBusyWaitSeconds of the main
  // loop's clock until it opens (or a save opened it); its opening is posted
  // as a change of the store.
  static void openWhenUnlocked(const std::weak_ptr<SaveChain>& chain,
                               const std::weak_ptr<platform::ManagedObjectContext>& background,
                               const std::weak_ptr<platform::ManagedObjectContext>& main) {
    const auto executor = background.lock();
    if (!executor) return;
    executor->performBlock([chain, background, main] {
      const auto self = chain.lock();
      const auto mainContext = main.lock();
      const auto coordinator = mainContext ? mainContext->persistentStoreCoordinator() : nullptr;
      if (!self || !coordinator) return;
      const bool opened = self->reopen(*coordinator);
      if (opened && !coordinator->lookEnded()) goOnWithLookLater(chain, 2 * platform::storeCheckSeconds());
      if (!opened && !self->refusalWhileLocked()) return;
      mainContext->performBlock([opened, chain, background, main] {
        if (opened) {
          platform::NotificationCenter::defaultCenter().postNotificationName(kDataRepositoryStoreChangedNotification);
          return;
        }
        platform::RunLoop::main().after(platform::kStoreBusyWaitSeconds,
                                        [chain, background, main] { openWhenUnlocked(chain, background, main); });
      });
    });
  }

  void wait(CompletionHandler handler) {
    std::lock_guard<std::mutex> lock(mutex);
    waiting.push_back(std::move(handler));
  }
  std::vector<CompletionHandler> takeWaiting() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(waiting, {});
  }

  void note(const std::optional<platform::Error>& error) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!error) {
      lastCause.clear();
      return;
    }
    // A read-only store was said at the start; each save it does not keep
    // is said too, so none is lost without a word.
    if (error->domain == platform::kStoreErrorDomain &&
        error->code == static_cast<int64_t>(platform::StoreErrorCode::ReadOnly)) {
      platform::logLine("DataRepository: " + error->localizedDescription());
      return;
    }
    // The kind of failure, not its wording: the same full disk met while
    // writing one entity or another is one cause.
    std::string cause = error->domain + " " + std::to_string(error->code);
    if (const platform::Value sqlite = error->userInfo["sqliteErrorCode"]; sqlite.isNumber()) {
      cause += " " + std::to_string(sqlite.intValue() & 0xff);
    }
    if (cause == lastCause) return;
    lastCause = cause;
    platform::logError("DataRepository: a save to the object store failed: " + error->localizedDescription());
  }

  // A save found the store damaged: kept aside and replaced once, at once,
  // so that this run's saves and the user's subscriptions go on in a fresh
  // store. True when the save may be made again there. On the store
  // executor.
  bool replace(platform::PersistentStoreCoordinator& coordinator, const platform::Error& damage) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (replacementTried) {
        keepingAside = false;
        return false;
      }
      replacementTried = true;
      keepingAside = true;
    }
    const auto stores = coordinator.persistentStores();
    const std::string store =
        "DataRepository: the object store " + (stores.empty() ? std::string("(none)") : stores.front());
    std::string failure;
    const auto replaced = coordinator.replaceDamagedStore(subscribedMatches(), damage.localizedDescription(), &failure);
    noteLookEnded(coordinator);
    std::unique_lock<std::mutex> lock(mutex);
    keepingAside = false;
    if (replaced && (!replaced->rebuilt.empty() || !replaced->waiting.empty() || !replaced->usedAsItIs.empty())) {
      // Its indexes alone were hurt and are rebuilt, or are by the next
      // save, or no damage was found (said): the store goes on where it is,
      // no replacement was made, and the save is made again.
      replacementTried = false;
      // A look a passing cause stopped (said) goes on on the store
      // executor until it ends; the store is read around its indexes.
      if (coordinator.lookEnded() || looking) return true;
      looking = true;
      lock.unlock();
      onExecutorAfter(weak_from_this(), platform::kStoreBusyWaitSeconds, [](const std::weak_ptr<SaveChain>& chain) {
        goOnWithLookLater(chain, 2 * platform::storeCheckSeconds());
      });
      return true;
    }
    if (!replaced) {
      // Nothing moved (a read that failed, a full disk): the store stays
      // where it is, its saves refused as damaged, and the next save that
      // meets the damage tries again; each cause is said once.
      replacementTried = false;
      if (failure != keepAsideFailure) {
        keepAsideFailure = failure;
        platform::logError(store + " is damaged (" + damage.localizedDescription() + ") and cannot be kept aside " +
                           "now (" + failure + "): it stays where it is, and the next save tries again");
      }
      return false;
    }
    keepAsideFailure.clear();
    if (!replaced->fresh) {
      // The store at its name is no longer the one read: no reminder is
      // taken out for what it lacks.
      this->replaced = true;
      platform::logError(store + " is damaged (" + damage.localizedDescription() + "); kept aside as " +
                         replaced->keptAside + "; " + replaced->failure +
                         (replaced->freshWaits ? "; the next save opens it, carrying the " +
                                                     std::to_string(replaced->asked) + " subscribed matches that "
                                                     "could be read"
                                               : std::string("; nothing more is saved in this run")));
      return false;
    }
    this->replaced = true;
    platform::logError(store + " is damaged (" + damage.localizedDescription() + "); kept aside as " +
                       replaced->keptAside + "; a fresh store is made at its name, carrying the " +
                       std::to_string(replaced->asked) + " subscribed matches that could be read, with their teams (" +
                       std::to_string(replaced->carried) + " objects)" +
                       (replaced->unread == 0 ? std::string()
                                              : "; " + std::to_string(replaced->unread) +
                                                    (replaced->unread == 1 ? " stretch of its rows could not be "
                                                                             "read and is not carried"
                                                                           : " stretches of its rows could not be "
                                                                             "read and are not carried")));
    return true;
  }

  // The damaged store is kept aside on the store executor (replace), never
  // on the caller's thread; its end is posted on the main loop as a change
  // of the store. Whether a keep-aside is queued or under way now.
  static bool keepAsideLater(const std::shared_ptr<SaveChain>& chain, const platform::Error& damage) {
    const auto [executor, main] = chain->contexts();
    if (!executor || !main) return false;
    {
      std::lock_guard<std::mutex> lock(chain->mutex);
      if (chain->keepingAside) return true;
      if (chain->replacementTried) return false;
      chain->keepingAside = true;
    }
    std::weak_ptr<SaveChain> weak = chain;
    executor->performBlock([weak, damage] {
      const auto self = weak.lock();
      const auto main = self ? self->contexts().second : nullptr;
      const auto coordinator = main ? main->persistentStoreCoordinator() : nullptr;
      if (!coordinator) return;
      self->replace(*coordinator, damage);
      main->performBlock([] {
        platform::NotificationCenter::defaultCenter().postNotificationName(kDataRepositoryStoreChangedNotification);
      });
    });
    return true;
  }

  // The private save of saveContext: the caller's changes go into the main
  // context, and the caller waits for the main save that holds them. Its
  // error when it failed (the context rolled back).
  std::optional<platform::Error> savePrivate(platform::ManagedObjectContext& background,
                                             const CompletionHandler& handler) {
    platform::Error error;
    if (!background.save(&error)) {
      background.rollback();
      note(error);
      return error;
    }
    // The caller's changes are in the main context now: the next main save
    // holds them, whichever caller queued it, and answers this one too.
    if (handler) wait(handler);
    return std::nullopt;
  }

  // The main save of saveContext, on the store executor.
  void saveMain(const std::shared_ptr<platform::ManagedObjectContext>& main) {
    // Every caller whose changes reached the main context since the last
    // main save: this save holds them all, so each hears its outcome. No
    // caller can join meanwhile, as every step of the chain runs on this
    // queue.
    const std::vector<CompletionHandler> answered = takeWaiting();
    const auto coordinator = main->persistentStoreCoordinator();
    const bool opened = coordinator && reopen(*coordinator);
    platform::Error error;
    std::optional<platform::Error> mainError;
    // Only a save that writes something tells that the file takes writes
    // again.
    const bool writes = main->hasChanges();
    bool saved = false;
    bool replacedNow = false;
    if (const auto locked = writes ? refusalWhileLocked() : std::nullopt) {
      error = *locked;
    } else {
      saved = main->save(&error);
      if (!saved && platform::isStoreDamage(error) && coordinator && replace(*coordinator, error)) {
        replacedNow = true;
        saved = main->save(&error);
      }
    }
    if (!saved) {
      main->rollback();
      mainError = error;
    }
    if (mainError || writes) note(mainError);
    if (coordinator) {
      noteLookEnded(*coordinator);
      followTheLog(*coordinator);
      if (coordinator->waitsForLocks()) lookAtLocksLater(weak_from_this());
    }
    // What the store file holds changed (or can now be read, or is a fresh
    // one): its watchers hear of it once the answers are out. A store kept
    // in memory holds nothing of the user's.
    const bool changed =
        (opened || replacedNow || (saved && writes)) && coordinator && !coordinator->persistentStores().empty();
    if (answered.empty() && !changed) return;
    main->performBlock([answered, mainError, changed] {
      for (const auto& handler : answered) handler(mainError);
      if (changed) {
        platform::NotificationCenter::defaultCenter().postNotificationName(kDataRepositoryStoreChangedNotification);
      }
    });
  }
};

std::shared_ptr<DataRepository> DataRepository::sharedInstance() {
  static const std::shared_ptr<DataRepository> instance = std::make_shared<DataRepository>();
  return instance;
}

DataRepository::DataRepository() : saveChain_(std::make_shared<SaveChain>()) {}

DataRepository::~DataRepository() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

std::string DataRepository::storeURL() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return storeURL_;
}

void DataRepository::setStoreURL(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  storeURL_ = url;
}

void DataRepository::setupWithPersistentStoreURL(const std::string& url) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mainContext_) return;
  }
  setStoreURL(url);
  setupPersistentStack();
}

std::shared_ptr<const platform::ManagedObjectModel> DataRepository::managedObjectModel() const {
  return cacheStoreManagedObjectModel();
}

std::shared_ptr<platform::PersistentStoreCoordinator> DataRepository::persistentStoreCoordinator() {
  std::optional<platform::Error> failure;
  std::shared_ptr<platform::PersistentStoreCoordinator> coordinator;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!coordinator_) {
      coordinator_ = std::make_shared<platform::PersistentStoreCoordinator>(managedObjectModel());
      const std::string path = storePath(storeURL_);
      platform::Error error;
      // The look at the store is made on the store executor
      // (setupPersistentStack): the start never waits for it.
      platform::Value options = platform::Value::object();
      options.set(platform::kStoreLookLaterOption, true);
      if (!coordinator_->addPersistentStoreWithType(platform::kSQLiteStoreType, "", path, options, &error)) {
        failure = error;
        openInPlaceOfDamagedStore(*coordinator_, path, error);
        if (platform::isStoreLocked(error)) {
          std::lock_guard<std::mutex> chainLock(saveChain_->mutex);
          saveChain_->lockedPath = path;
        }
      } else if (const auto damage = coordinator_->damage()) {
        // Found damaged by the look at its open: kept aside, and what can
        // be read of the subscriptions carried, on the store executor
        // before any save (setupPersistentStack); the start does not wait.
        std::lock_guard<std::mutex> chainLock(saveChain_->mutex);
        saveChain_->damageAtOpen = damage;
        saveChain_->keepingAside = true;
      }
      // A store kept aside at this open, or by an earlier run whose
      // reminders never followed the fresh store (killed in between): this
      // run takes the store for no record of what was subscribed.
      if (!platform::readFileReporting(keptAsideRecord(path), 64u << 10).missing()) {
        std::lock_guard<std::mutex> chainLock(saveChain_->mutex);
        saveChain_->replaced = true;
      }
      if (const std::string readOnly = coordinator_->readOnlyCause(); !readOnly.empty()) {
        platform::logError("DataRepository: the object store " + path + " opens read-only (" + readOnly +
                           "): this run shows what it holds and keeps nothing it saves; each save not kept is said");
      }
    }
    coordinator = coordinator_;
  }
  // Reported outside the lock: observers may ask the repository again.
  if (failure) handleCoredataPersistentCoordinatorError(*failure);
  return coordinator;
}

std::shared_ptr<platform::ManagedObjectContext> DataRepository::mainObjectContext() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mainContext_;
}

std::shared_ptr<platform::ManagedObjectContext> DataRepository::backroundManagedObjectContext() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return backgroundContext_;
}

void DataRepository::setupPersistentStack() {
  using platform::ManagedObjectContext;
  using platform::ManagedObjectContextConcurrencyType;
  auto main = ManagedObjectContext::create(ManagedObjectContextConcurrencyType::MainQueue);
  main->setUndoManager(std::make_shared<platform::UndoManager>());
  main->setPersistentStoreCoordinator(persistentStoreCoordinator());
  auto background = ManagedObjectContext::create(ManagedObjectContextConcurrencyType::PrivateQueue);
  background->setParentContext(main);
  background->setUndoManager(nullptr);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mainContext_ = main;
    backgroundContext_ = background;
  }
  {
    std::lock_guard<std::mutex> lock(saveChain_->mutex);
    saveChain_->executor = background;
    saveChain_->mainContext = main;
  }
  obtainPermanentIDsBeforeSaving();
  std::optional<platform::Error> damage;
  {
    std::lock_guard<std::mutex> lock(saveChain_->mutex);
    damage = std::exchange(saveChain_->damageAtOpen, std::nullopt);
    if (damage) saveChain_->keepingAside = false;
  }
  if (damage) SaveChain::keepAsideLater(saveChain_, *damage);
  // A look at the store its bound cut short at the open goes on on the
  // store executor, never here.
  if (const auto coordinator = main->persistentStoreCoordinator(); coordinator && !coordinator->lookEnded()) {
    SaveChain::goOnWithLookLater(saveChain_, 2 * platform::storeCheckSeconds());
  }
  // A store its record vouches for is looked at again now and then, beside
  // the saves and off the start's path (decision 372).
  if (const auto coordinator = main->persistentStoreCoordinator()) {
    SaveChain::lookBesideTheSavesLater(saveChain_, coordinator->lookBesideTheSavesDue()
                                                       ? kDataRepositoryLookBesideAfterStartSeconds
                                                       : kDataRepositoryLookBesideEverySeconds);
  }
  // A log an earlier run left that another program's read keeps from
  // going into the file now.
  if (const auto coordinator = main->persistentStoreCoordinator()) {
    saveChain_->followTheLog(*coordinator);
    if (coordinator->waitsForLocks()) SaveChain::lookAtLocksLater(saveChain_);
  }
  // A store the start found locked waits for the lock on the store
  // executor, never here.
  if (saveChain_->refusalWhileLocked()) SaveChain::openWhenUnlocked(saveChain_, background, main);
}

void DataRepository::obtainPermanentIDsBeforeSaving() {
  auto& center = platform::NotificationCenter::defaultCenter();
  for (const auto& context : {mainObjectContext(), backroundManagedObjectContext()}) {
    center.addObserver(this, platform::kManagedObjectContextWillSaveNotification, context.get(),
                       [this](const platform::Notification& n) { contextWillSave(n); });
  }
}

void DataRepository::contextWillSave(const platform::Notification& notification) {
  auto context = notification.objectAs<platform::ManagedObjectContext>();
  if (!context) return;
  auto inserted = context->insertedObjects();
  if (inserted.empty()) return;
  platform::Error ignored;  // the save goes on either way
  context->obtainPermanentIDsForObjects(inserted, &ignored);
}

void DataRepository::saveContext(const std::shared_ptr<platform::ManagedObjectContext>& context,
                                 CompletionHandler completionHandler) {
  auto background = backroundManagedObjectContext();
  auto main = mainObjectContext();
  if (!context || context != background || !main) return;

  const auto chain = saveChain_;
  if (!background->isOnItsQueue()) {
    // Handed to the store executor whole: no caller off it waits for it,
    // as it may wait for another program's lock on the store.
    std::weak_ptr<platform::ManagedObjectContext> executor = background;
    background->performBlock([executor, main, chain, completionHandler] {
      const auto self = executor.lock();
      if (!self) return;
      const auto privateError = chain->savePrivate(*self, completionHandler);
      if (!privateError) {
        chain->saveMain(main);
        return;
      }
      // The caller hears of the failure first, on the main loop, where it
      // may take back what it changed in the main context before the main
      // save writes what that holds.
      main->performBlock([executor, main, chain, completionHandler, privateError] {
        if (completionHandler) completionHandler(privateError);
        if (const auto self = executor.lock()) self->performBlock([main, chain] { chain->saveMain(main); });
      });
    });
    return;
  }
  const auto privateError = chain->savePrivate(*background, completionHandler);
  if (privateError && completionHandler) completionHandler(privateError);
  // The main save writes the file: on the store executor too, after what
  // the private save reported, so the main loop never waits for a large
  // write. Only the handlers run there.
  background->performBlock([main, chain] { chain->saveMain(main); });
}

bool DataRepository::keepDamagedStoreAside(const platform::Error& damage) {
  if (!platform::isStoreDamage(damage)) return false;
  return SaveChain::keepAsideLater(saveChain_, damage);
}

bool DataRepository::replacedDamagedStore() const {
  std::lock_guard<std::mutex> lock(saveChain_->mutex);
  return saveChain_->replaced || saveChain_->keepingAside;
}

bool DataRepository::lookingAtStore() const {
  std::lock_guard<std::mutex> lock(saveChain_->mutex);
  return saveChain_->looking;
}

std::optional<platform::KeptAsideRecord> DataRepository::keptAsideStoreToSettle() const {
  {
    std::lock_guard<std::mutex> lock(saveChain_->mutex);
    if (saveChain_->keepingAside) return std::nullopt;
  }
  return keptAsideCause(storePath(storeURL()));
}

void DataRepository::settleKeptAsideStore() { settleKeptAside(storePath(storeURL())); }

void DataRepository::handleCoredataPersistentCoordinatorError(const platform::Error& error) {
  platform::Value userInfo = platform::Value::object();
  userInfo.set("description", "Failed to initialize the application's saved data");
  userInfo.set("failureReason", "There was an error creating or loading the application's saved data.");
  userInfo.set("underlyingError", error.toValue());
  auto wrapped = std::make_shared<platform::Error>(kDataRepositoryCreationErrorDomain,
                                                   kDataRepositoryCreationErrorCode, userInfo);
  platform::NotificationCenter::defaultCenter().postNotificationName(kDataRepositorySavingFailureNotification, wrapped,
                                                                     userInfo);
}

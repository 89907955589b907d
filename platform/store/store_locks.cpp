#include "platform/store/store_locks.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/folder.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/store/persistent_store_coordinator.h"
#include "platform/store/store_error.h"
#include "platform/store/store_image.h"
#include "platform/store/store_look.h"
#include "platform/store/store_internal.h"
#include "platform/store/store_sqlite.h"
#include "platform/store/store_vfs.h"
#include "platform/store/store_words.h"

namespace platform {
namespace store_detail {
namespace {

thread_local bool storeThread = false;

// The wait for a file another connection holds locked, and what tests
// set of it.
struct BusyWait {
  std::mutex mutex;
  double seconds = kStoreBusyWaitSeconds;
  std::function<void(double)> watch;
};
BusyWait& busyWait() {
  static auto* wait = new BusyWait();
  return *wait;
}

// Whether a program other than this one has the store, or its log's index,
// open as SQLite marks it (a lock on either): what is beside the store is
// then that program's too.
bool anotherProgramHasTheStore(const FileFolder& folder) {
  const auto locked = [&folder](const std::string& name, off_t from, off_t length) {
    base::Descriptor fd(::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return errno != ENOENT;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = from;
    probe.l_len = length;
    return ::fcntl(fd.get(), F_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
  };
  // SQLite's lock bytes: the database's from its pending byte on, the
  // index's after its header (each connection holds one of them while it
  // has the index open).
  return locked(folder.name(), 0x40000000, 512) || locked(folder.name() + "-shm", 120, 9);
}

// The image of the store file with its log (store_image.h): a read-only
// connection that never waits; null with the cause in failure.
sqlite3* openImageOf(const std::string& path, std::string& failure, size_t& commits) {
  auto image = store_detail::readStoreImage(path, &failure);
  if (!image) return nullptr;
  if (!image->logCause.empty()) {
    logError("platform::PersistentStoreCoordinator: the store's log " + image->logCause +
             ": the store " + path + " is read without the saves it may hold");
  }
  commits = image->commits;
  sqlite3* db = store_detail::openImage(std::move(image->bytes));
  if (!db) failure = "SQLite cannot read its image";
  return db;
}

}  // namespace

void markStoreThread() { storeThread = true; }
bool onStoreThread() { return storeThread; }

int waitWhileLocked(void*, int count) {
  if (!storeThread) return 0;
  using Clock = std::chrono::steady_clock;
  thread_local Clock::time_point began;
  const Clock::time_point now = Clock::now();
  if (count == 0) began = now;
  const double waited = std::chrono::duration<double>(now - began).count();
  double bound = kStoreBusyWaitSeconds;
  std::function<void(double)> watch;
  {
    BusyWait& wait = busyWait();
    std::lock_guard<std::mutex> lock(wait.mutex);
    bound = wait.seconds;
    watch = wait.watch;
  }
  if (watch) watch(waited);
  if (waited >= bound) return 0;
  static constexpr int kNapsMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  const int nap = count < static_cast<int>(std::size(kNapsMs)) ? kNapsMs[count] : 100;
  std::this_thread::sleep_for(std::chrono::duration<double>(std::min(nap / 1000.0, bound - waited)));
  return 1;
}

bool setJournalMode(sqlite3* db, const std::string& mode) {
  sqlite3_busy_handler(db, nullptr, nullptr);
  bool set = false;
  {
    Statement s(db, "PRAGMA journal_mode=" + mode);
    set = s.ok() && s.step() == SQLITE_ROW && s.textColumn(0) == mode;
  }
  sqlite3_busy_handler(db, waitWhileLocked, nullptr);
  return set;
}

void removeWhatTheOpenMade(const std::string& path, const std::vector<std::string>& madeSuffixes) {
  const FileFolder folder(path);
  if (madeSuffixes.empty() || folder.fd() < 0 || anotherProgramHasTheStore(folder)) return;
  for (const std::string& suffix : madeSuffixes) {
    const std::string name = folder.name() + suffix;
    struct stat status {};
    if (::fstatat(folder.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::geteuid() || (suffix != "-shm" && status.st_size != 0)) {
      continue;
    }
    ::unlinkat(folder.fd(), name.c_str(), 0);
  }
}

void removeEmptyStoreMade(const FileFolder& folder) {
  struct stat status {};
  if (folder.fd() < 0 || ::fstatat(folder.fd(), folder.name().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || status.st_size != 0) {
    return;
  }
  ::unlinkat(folder.fd(), folder.name().c_str(), 0);
}

}  // namespace store_detail

using store_detail::closeDatabase;
using store_detail::locksRefused;

void setStoreBusyWaitForTesting(std::optional<double> seconds, std::function<void(double waited)> watch) {
  store_detail::BusyWait& wait = store_detail::busyWait();
  std::lock_guard<std::mutex> lock(wait.mutex);
  wait.seconds = seconds.value_or(kStoreBusyWaitSeconds);
  wait.watch = std::move(watch);
}

sqlite3* PersistentStoreCoordinator::openAsItIs(const std::string& path, std::string cause, Error* error,
                                                OpenedFile* opened) {
  std::string failure;
  size_t commits = 0;
  sqlite3* db = store_detail::openImageOf(path, failure, commits);
  Error schemaError;
  if (db && !prepareSchemaLocked(db, true, &schemaError)) {
    closeDatabase(db);
    // Read once, it tells nothing of the file's damage: what was read may
    // have been written meanwhile.
    failure = schemaError.localizedDescription();
  }
  if (!db) {
    Error e = makeStoreError(StoreErrorCode::CannotOpen, "cannot open the store as it is (" + cause +
                                                             "): " + failure);
    e.userInfo.set("path", path);
    if (error) *error = std::move(e);
    return nullptr;
  }
  if (commits > 0) {
    logLine("platform::PersistentStoreCoordinator: the store " + path + " is read with the " +
            std::to_string(commits) + " saves its log holds (" + path + "-wal), which its file alone lacks");
  }
  opened->readOnly = std::move(cause);
  opened->asItIs = true;
  opened->wal = false;
  return db;
}

bool PersistentStoreCoordinator::readAsItIsFromNowLocked(const std::function<std::string(const std::string&)>& cause) {
  if (storePath_.empty() || !readOnly_.empty() || damage_ || gone_) return false;
  const std::string path = storePath_;
  OpenedFile opened;
  Error error;
  sqlite3* db = openAsItIs(path, cause(FileFolder(path).folder()), &error, &opened);
  if (!db) {
    logError("platform::PersistentStoreCoordinator: the store " + path + " takes no save now, and " +
             error.localizedDescription());
    return false;
  }
  logError("platform::PersistentStoreCoordinator: the store " + path + " is read as it is from now on (" +
           opened.readOnly + ")");
  // Saves its file alone lacks (in the log, which the image reads) still
  // lack there.
  std::string behind = savesOnlyInLog();
  takeStoreFileLocked(db, path, opened);
  std::lock_guard<std::mutex> state(stateMutex_);
  logBehind_ = std::move(behind);
  return true;
}

bool PersistentStoreCoordinator::readAsItIsOnceLocksAreRefusedLocked(int refused) {
  if (refused == 0 ||
      !readAsItIsFromNowLocked([refused](const std::string& folder) { return locksRefused(folder, refused); })) {
    return false;
  }
  locksRefused_.store(refused);
  return true;
}

bool PersistentStoreCoordinator::lookAtLocksAgain() {
  std::lock_guard<std::mutex> lock(mutex_);
  return takeLocksAgainLocked();
}

bool PersistentStoreCoordinator::takeLocksAgainLocked() {
  if (locksRefused_.load() == 0 || storePath_.empty()) return false;
  // The open for writing is the look at the lock: it takes the store's
  // shared lock as it reads the tables. Nothing it made beside the store is
  // left when the lock is refused.
  const std::string path = storePath_;
  std::vector<std::string> missing;
  for (const std::string& suffix : companionSuffixes()) {
    if (inspectFile(path + suffix).missing()) missing.push_back(suffix);
  }
  OpenedFile opened;
  Error error;
  int systemError = 0;
  sqlite3* db = openWritable(path, &error, &systemError, &opened);
  const int refused = store_detail::takeRefusedLock();
  if (!db) {
    store_detail::removeWhatTheOpenMade(path, missing);
    // The refusal says what stands now: the lock's error as met now, or
    // the cause the open met in its place.
    std::string now = refused != 0 ? locksRefused(FileFolder(path).folder(), refused) : opened.readOnly;
    if (refused != 0) locksRefused_.store(refused);
    if (!now.empty()) {
      std::lock_guard<std::mutex> state(stateMutex_);
      readOnly_ = std::move(now);
    }
    return false;
  }
  opened.wal = store_detail::setJournalMode(db, "wal");
  lookAtOpen(db, path, &opened, OpenLook::kNow);
  takeStoreFileLocked(db, path, opened);
  logLine("platform::PersistentStoreCoordinator: the store " + path +
          " takes locks again: it is written again, and saves are kept from now");
  return true;
}

}  // namespace platform

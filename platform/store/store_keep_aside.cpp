// Keeping a damaged store aside. A store file found damaged (by the look at
// its open, or by a save or a read that met damage) is looked at first,
// unless the look at its open found the damage: indexes alone hurt are
// rebuilt where the store is, or by the next save when a passing cause
// keeps the rebuild for now, and nothing is kept aside. Otherwise every row
// of the objects to carry that can be read is read, past the pages that
// cannot (and the objects their relationships name), and the store's path
// holds the damaged store or the fresh one whole at every moment:
//
//   1. the record beside the store (kept_aside_record.h) names the cause,
//      the name aside and the fresh store's name;
//   2. the fresh store is made under that name (a file made by this
//      process alone, in the rollback journal's mode, so that once closed
//      it is its file alone), the rows carried into it in one transaction,
//      and flushed with its folder;
//   3. the record says it is whole, and how many rows it holds;
//   4. (finishKeepAside, which a start that finds the record takes up
//      too) the damaged file and its companions get second names aside,
//      companions first, then their names at the store go, the file's
//      first; the fresh store is renamed to the store's path, the folder
//      flushed, and the record says nothing is under way.
//
// A kill before step 3 leaves the damaged store at its path with its
// companions (the next start removes the fresh store and looks at the
// damaged one again); after it, the next start finishes step 4. The
// damaged store's connection is closed without a checkpoint (its readers'
// connection, read-only, writes nothing): nothing is written to the kept
// file, nor is a log removed by the store's name. When
// the fresh store cannot be made, nothing moves; when it cannot be put in
// place, it waits for the next start, and the damaged file stays open for
// reads with nothing more saved in the run.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/whole_file.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/store/kept_aside_record.h"
#include "platform/store/persistent_store_coordinator.h"
#include "platform/store/store_error.h"
#include "platform/store/store_internal.h"
#include "platform/store/store_look.h"
#include "platform/store/store_sqlite.h"
#include "platform/store/store_vfs.h"

namespace platform {

using store_detail::ObjectSnapshot;

namespace {

using store_detail::closeDatabase;
using store_detail::execute;
using store_detail::quoted;
using store_detail::sqliteName;
using store_detail::Statement;

// ----------------------------------------------------------------- record

// A value on a line of its own: its line ends and escapes written as
// escapes.
std::string escaped(const std::string& value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescaped(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      out += value[i + 1] == 'n' ? '\n' : value[i + 1];
      ++i;
    } else {
      out += value[i];
    }
  }
  return out;
}

constexpr const char* kKeptAs = "kept as: ";
constexpr const char* kFresh = "fresh store: ";
constexpr const char* kWhole = "whole, rows: ";
constexpr const char* kCarried = "carried: ";
constexpr const char* kUnread = "unread: ";

std::optional<size_t> countIn(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18) {
    return std::nullopt;
  }
  return static_cast<size_t>(std::stoull(text));
}

// ------------------------------------------------------------ file steps

// Each step of the keep-aside that links, removes, renames, makes or
// flushes a file, or writes the record, asks the tests' fault for the path
// it is about first (FileOperation::kKeepAside): an error number fails the
// step as the system would, a throw stands for a process killed there.
int stepFault(const std::string& path) { return fileFaultForTesting(path, FileOperation::kKeepAside); }

std::string nameIn(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool statAt(int dir, const std::string& name, struct stat* status) {
  return ::fstatat(dir, name.c_str(), status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool somethingAt(int dir, const std::string& name) {
  struct stat status {};
  return statAt(dir, name, &status) || errno != ENOENT;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Flushes the folder's names to the disk.
int syncFolder(int dir, const std::string& path) {
  if (const int fault = stepFault(path); fault != 0) return fault;
  return ::fsync(dir) == 0 || errno == EINVAL ? 0 : errno;
}

// The names of a thing and its companions (suffixes), companions first.
std::vector<std::string> namesOfStore(const std::string& name) {
  std::vector<std::string> names;
  for (const std::string& suffix : PersistentStoreCoordinator::companionSuffixes()) names.push_back(name + suffix);
  names.push_back(name);
  return names;
}

// Moves what is at from's names (the file and its companions) to to's, so
// that it can be taken up again wherever it stopped: first each gets a
// second name at to (companions first; a file system without second names
// renames it, never over anything), then each name at from that is one of
// those goes, the file's first. 0, or the error number: EEXIST when a name
// at to holds something else.
int moveNames(int dir, const std::string& folder, const std::string& from, const std::string& to) {
  const std::vector<std::string> fromNames = namesOfStore(from);
  const std::vector<std::string> toNames = namesOfStore(to);
  for (size_t i = 0; i < fromNames.size(); ++i) {
    struct stat was {};
    struct stat there {};
    if (!statAt(dir, fromNames[i], &was)) continue;
    if (statAt(dir, toNames[i], &there)) {
      if (sameFile(was, there)) continue;
      return EEXIST;
    }
    if (const int fault = stepFault(folder + "/" + fromNames[i]); fault != 0) return fault;
    if (::linkat(dir, fromNames[i].c_str(), dir, toNames[i].c_str(), 0) == 0) continue;
    const int error = errno;
    if (error != EPERM && error != EOPNOTSUPP && error != EMLINK && error != ENOSYS) return error;
    if (const int renamed = base::renameWithoutReplacing(dir, fromNames[i], toNames[i]); renamed != 0) return renamed;
  }
  if (const int error = syncFolder(dir, folder + "/" + from); error != 0) return error;
  for (size_t i = fromNames.size(); i-- > 0;) {
    struct stat was {};
    struct stat there {};
    if (!statAt(dir, fromNames[i], &was)) continue;
    if (!statAt(dir, toNames[i], &there) || !sameFile(was, there)) return EEXIST;
    if (const int fault = stepFault(folder + "/" + fromNames[i]); fault != 0) return fault;
    if (::unlinkat(dir, fromNames[i].c_str(), 0) != 0 && errno != ENOENT) return errno;
  }
  return 0;
}

// Removes a fresh store that is not whole, and its companions.
int removeNames(int dir, const std::string& folder, const std::string& name) {
  for (const std::string& each : namesOfStore(name)) {
    if (!somethingAt(dir, each)) continue;
    if (const int fault = stepFault(folder + "/" + each); fault != 0) return fault;
    if (::unlinkat(dir, each.c_str(), 0) != 0 && errno != ENOENT) return errno;
  }
  return 0;
}

// A name in the folder where neither it nor a companion is.
std::optional<std::string> freeName(int dir, const std::function<std::string(int)>& candidate) {
  for (int number = 1; number <= 100; ++number) {
    const std::string name = candidate(number);
    bool taken = false;
    for (const std::string& each : namesOfStore(name)) taken = taken || somethingAt(dir, each);
    if (!taken) return name;
  }
  return std::nullopt;
}

// "<stem>-fresh[-<n>]<extension>" for the store's name.
std::string freshName(const std::string& name, int number) {
  const size_t dot = name.rfind('.');
  const bool extension = dot != std::string::npos && dot > 0;
  const std::string stem = extension ? name.substr(0, dot) : name;
  return stem + "-fresh" + (number > 1 ? "-" + std::to_string(number) : "") + (extension ? name.substr(dot) : "");
}

bool writeRecord(const std::string& store, const KeptAsideRecord& record, std::string* failure) {
  const std::string path = keptAsideRecordPath(store);
  if (const int fault = stepFault(path); fault != 0) {
    *failure = std::strerror(fault);
    return false;
  }
  return writeFileAtomically(path, record.text(), failure);
}

int removeRecord(int dir, const std::string& store) {
  const std::string path = keptAsideRecordPath(store);
  if (const int fault = stepFault(path); fault != 0) return fault;
  return ::unlinkat(dir, nameIn(path).c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
}

// A connection of the fresh store and its statements, closed however the
// making ends (a throw of the tests' kill too: the file is left as a
// process killed would leave it, but for the rollback of its transaction).
struct FreshConnection {
  sqlite3* db = nullptr;
  PreparedStatements prepared;
  FreshConnection() = default;
  FreshConnection(const FreshConnection&) = delete;
  FreshConnection& operator=(const FreshConnection&) = delete;
  ~FreshConnection() { close(); }
  void close() {
    store_detail::finalizeAll(prepared);
    closeDatabase(db);
  }
};

// ------------------------------------------------------------------ rows

// A page that cannot be read as one: damage, or a file cut short of it
// (a passing cause stops the carry instead).
bool unreadablePage(int rc) { return store_detail::isDamage(rc); }

enum class Probe { kReadable, kUnreadable, kPassing };

// Whether the table can be read from key on: its first row (or its end).
Probe probeAt(Statement& probe, int64_t key, int* rc) {
  probe.reset();
  probe.bindInt(1, key);
  *rc = probe.step();
  probe.reset();
  if (*rc == SQLITE_ROW || *rc == SQLITE_DONE) return Probe::kReadable;
  return unreadablePage(*rc) ? Probe::kUnreadable : Probe::kPassing;
}

// The first key after `after`, up to `last`, from which the table can be
// read again, past a stretch that cannot (decision 370): each key up to
// `last` (the highest the file names) is probed in turn, as the stretches
// that can and cannot be read alternate in any order. A probe descends the table's interior pages (read from the
// cache after the first) and finds the first row at or after its key:
// readable, the walk goes on from that row, so no readable page is left
// out and none is walked twice. Past kProbesOneByOne keys in a row that
// cannot be read (a store whose keys run far apart), the steps double and
// halve back to where reading begins, as a last resort, and so past
// `last`. Nothing when
// nothing after it can be read; false in *ok for a passing cause (its code
// in *rc).
constexpr int64_t kProbesOneByOne = 200'000;

std::optional<int64_t> nextReadableKey(Statement& probe, int64_t after, int64_t last, bool* ok, int* rc) {
  constexpr int64_t kLast = std::numeric_limits<int64_t>::max();
  int64_t bad = after;
  for (int64_t probed = 0; bad < last && probed < kProbesOneByOne; ++probed) {
    const Probe found = probeAt(probe, bad + 1, rc);
    if (found == Probe::kPassing) return *ok = false, std::nullopt;
    if (found == Probe::kReadable) return bad + 1;
    ++bad;
  }
  // Past the highest key the file names (rows another program wrote
  // without reserving their keys), or past the probes one by one.
  int64_t step = 1;
  int64_t good = 0;
  for (;;) {
    if (bad > kLast - step) return std::nullopt;
    const int64_t at = bad + step;
    const Probe found = probeAt(probe, at, rc);
    if (found == Probe::kPassing) return *ok = false, std::nullopt;
    if (found == Probe::kReadable) {
      good = at;
      break;
    }
    bad = at;
    if (step < (int64_t{1} << 61)) step *= 2;
  }
  while (good - bad > 1) {
    const int64_t middle = bad + (good - bad) / 2;
    const Probe found = probeAt(probe, middle, rc);
    if (found == Probe::kPassing) return *ok = false, std::nullopt;
    (found == Probe::kReadable ? good : bad) = middle;
  }
  return good;
}

std::optional<std::string> moveDamagedAside(int dir, const std::string& path, KeptAsideRecord& record) {
  // The damaged store's names go to the name aside the record gives; when
  // something else took it (a copy put back), to a free one.
  const FileFolder folder(path);
  const std::string kept = record.keptAs.substr(folder.folder().size() + 1);
  const int error = moveNames(dir, folder.folder(), folder.name(), kept);
  if (error == 0) return std::nullopt;
  if (error != EEXIST) return std::string("the damaged store cannot be moved aside: ") + std::strerror(error);
  std::string cause;
  const auto aside = keepFileAside(path, &cause, PersistentStoreCoordinator::companionSuffixes());
  if (!aside) return "the damaged store cannot be moved aside: " + cause;
  record.keptAs = *aside;
  return std::nullopt;
}

std::optional<std::string> undoKeepAside(int dir, const FileFolder& folder, const KeptAsideRecord& record) {
  // The fresh store, not whole, goes; the damaged store comes back to its
  // path when nothing took it (a copy of the folder put back in the middle
  // of the keep-aside); then the record goes.
  const std::string path = folder.folder() + "/" + folder.name();
  const std::string kept = record.keptAs.substr(folder.folder().size() + 1);
  if (const int error = removeNames(dir, folder.folder(), record.fresh.substr(folder.folder().size() + 1));
      error != 0) {
    return std::string("the fresh store that is not whole cannot be removed: ") + std::strerror(error);
  }
  if (!somethingAt(dir, folder.name()) && somethingAt(dir, kept)) {
    if (const int error = moveNames(dir, folder.folder(), kept, folder.name()); error != 0) {
      return std::string("the damaged store cannot be put back at its name: ") + std::strerror(error);
    }
  }
  if (const int error = removeRecord(dir, path); error != 0) {
    return std::string("its record cannot be removed: ") + std::strerror(error);
  }
  return std::nullopt;
}

}  // namespace

// ------------------------------------------------------------ the record

std::string keptAsideRecordPath(const std::string& store) { return store + "-kept-aside"; }

std::string KeptAsideRecord::text() const {
  std::string text = escaped(cause) + "\n";
  if (!keptAs.empty()) text += kKeptAs + escaped(keptAs) + "\n";
  if (!fresh.empty()) text += kFresh + escaped(fresh) + "\n";
  if (whole) text += kWhole + std::to_string(rows) + "\n";
  if (carried) text += kCarried + std::to_string(*carried) + "\n";
  if (unread > 0) text += kUnread + std::to_string(unread) + "\n";
  return text;
}

KeptAsideRecord KeptAsideRecord::fromText(const std::string& text) {
  KeptAsideRecord record;
  size_t at = 0;
  for (bool first = true; at < text.size(); first = false) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const auto value = [&line](const char* key) -> std::optional<std::string> {
      const std::string k = key;
      if (line.compare(0, k.size(), k) != 0) return std::nullopt;
      return unescaped(line.substr(k.size()));
    };
    if (first) {
      record.cause = unescaped(line);
    } else if (const auto kept = value(kKeptAs)) {
      record.keptAs = *kept;
    } else if (const auto fresh = value(kFresh)) {
      record.fresh = *fresh;
    } else if (const auto rows = value(kWhole)) {
      record.whole = countIn(*rows).has_value();
      record.rows = countIn(*rows).value_or(0);
    } else if (const auto carried = value(kCarried)) {
      record.carried = countIn(*carried);
    } else if (const auto unread = value(kUnread)) {
      record.unread = countIn(*unread).value_or(0);
    }
  }
  return record;
}

// ------------------------------------------------------------ keep-aside

std::optional<PersistentStoreCoordinator::DamagedStoreReplacement> PersistentStoreCoordinator::replaceDamagedStore(
    const FetchRequest& carried, const std::string& cause, std::string* failure) {
  auto fail = [failure](const std::string& why) -> std::optional<DamagedStoreReplacement> {
    if (failure) *failure = why;
    return std::nullopt;
  };
  Error bindError;
  const auto fetch = store_detail::bindFetchRequest(*model_, carried, &bindError);
  if (!fetch) return fail(bindError.localizedDescription());
  std::lock_guard<std::mutex> lock(mutex_);
  if (storePath_.empty() || !db_) return fail("no store file");
  if (auto mended = mendIndexesBeforeKeepingAsideLocked(cause)) return mended;

  Error readError;
  DamagedStoreReplacement replacement;
  const auto rows = readCarriedLocked(*fetch, &replacement.unread, &readError);
  if (!rows) return fail("what it holds cannot be read now (" + readError.localizedDescription() + ")");
  replacement.carried = rows->size();
  for (const auto& [id, snapshot] : *rows) {
    replacement.asked +=
        id.entityName() == fetch->entity->name() && store_detail::matchesAll(fetch->comparisons, snapshot);
  }
  // Nothing is written to the damaged file from now on, not even by the
  // close of its connection: it is kept as it is, with its log.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  KeptAsideRecord record;
  record.cause = cause;
  std::string why;
  if (!makeFreshBesideLocked(*rows, record, replacement, &why)) return fail(why);
  KeptAsideRecord finished;
  const auto notFinished = finishKeepAside(storePath_, &finished);
  if (notFinished || finished.keptAs.empty()) {
    replacement.failure = "the fresh store " + record.fresh + " cannot be put at its name (" +
                          notFinished.value_or("it is not whole") + "): the next start puts it there";
    return replacement;
  }
  replacement.keptAside = finished.keptAs;
  Error openError;
  OpenedFile opened;
  // Made whole by this process a moment ago: not looked at again.
  sqlite3* fresh = openStoreFile(storePath_, &openError, &opened, OpenLook::kNone);
  if (!fresh) {
    // The damaged file stays open for reads; nothing more is written to it
    // (damage_), and the next save, or the next add at the path, opens the
    // fresh store.
    replacement.failure = "the fresh store at its name cannot be opened now: " + openError.localizedDescription();
    replacement.freshWaits = true;
    freshAtPath_ = true;
    return replacement;
  }
  takeStoreFileLocked(fresh, storePath_, opened);
  replacement.fresh = true;
  return replacement;
}

bool PersistentStoreCoordinator::openFreshStoreLocked() {
  Error openError;
  OpenedFile opened;
  sqlite3* fresh = openStoreFile(storePath_, &openError, &opened);
  if (!fresh) return false;
  takeStoreFileLocked(fresh, storePath_, opened);
  logLine("platform::PersistentStoreCoordinator: the fresh store " + storePath_ +
          " opens now: it takes the saves from now");
  return true;
}

bool PersistentStoreCoordinator::makeFreshBesideLocked(const std::map<ManagedObjectID, ObjectSnapshot>& rows,
                                                       KeptAsideRecord& record, DamagedStoreReplacement& replacement,
                                                       std::string* failure) {
  // Steps 1 to 3: nothing of the damaged store moves until the record says
  // that the fresh store beside it is whole. A record of an earlier
  // keep-aside whose reminders have not followed yet is put back when
  // this one fails.
  const FileFolder folder(storePath_);
  const auto fail = [&](const std::string& why) {
    *failure = why;
    return false;
  };
  if (folder.fd() < 0) return fail(std::string("its folder cannot be opened: ") + std::strerror(folder.error()));
  const int dir = folder.fd();
  const std::time_t now = std::time(nullptr);
  const auto kept = freeName(dir, [&](int n) { return base::damagedName(folder.name(), now, n); });
  const auto fresh = freeName(dir, [&](int n) { return freshName(folder.name(), n); });
  if (!kept || !fresh) return fail("no free name beside it");
  const FileRead earlier = readFileReporting(keptAsideRecordPath(storePath_), 64u << 10);
  record.keptAs = folder.folder() + "/" + *kept;
  record.fresh = folder.folder() + "/" + *fresh;
  replacement.keptAside = record.keptAs;
  std::string why;
  if (!writeRecord(storePath_, record, &why)) {
    return fail("its record " + keptAsideRecordPath(storePath_) + " cannot be written: " + why);
  }
  const bool made = makeFreshStore(record.fresh, rows, &why);
  record.whole = true;
  record.rows = rows.size();
  record.carried = replacement.asked;
  record.unread = replacement.unread;
  if (made && writeRecord(storePath_, record, &why)) return true;
  if (made) why = "its record " + keptAsideRecordPath(storePath_) + " cannot be written: " + why;
  // Nothing moved: the damaged store stays at its path, and nothing of
  // this keep-aside is left beside it.
  std::string unused;
  if (removeNames(dir, folder.folder(), *fresh) == 0) {
    if (earlier.read()) {
      writeFileAtomically(keptAsideRecordPath(storePath_), earlier.data, &unused);
    } else {
      removeRecord(dir, storePath_);
    }
  }
  return fail("a fresh store cannot be made beside it: " + why);
}

bool PersistentStoreCoordinator::makeFreshStore(const std::string& path,
                                                const std::map<ManagedObjectID, ObjectSnapshot>& rows,
                                                std::string* failure) {
  // A file this process makes (never one that was at the name), in the
  // rollback journal's mode: closed, it is its file alone.
  if (const int fault = stepFault(path); fault != 0) return *failure = std::strerror(fault), false;
  FileRead found;
  const int fd = openOwnFile(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644, &found);
  if (fd < 0) return *failure = found.failure, false;
  ::close(fd);
  FreshConnection fresh;
  const int rc = sqlite3_open_v2(sqliteName(path).c_str(), &fresh.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                                 store_detail::storeVfsName());
  sqlite3* db = fresh.db;
  if (db) sqlite3_extended_result_codes(db, 1);
  Error error = rc == SQLITE_OK ? Error() : store_detail::sqliteError(StoreErrorCode::CannotOpen, db, rc, "open");
  bool ok = rc == SQLITE_OK && execute(db, "PRAGMA journal_mode=DELETE", StoreErrorCode::CannotOpen, &error) &&
            execute(db, "PRAGMA synchronous=FULL", StoreErrorCode::CannotOpen, &error) &&
            prepareSchemaLocked(db, false, &error) &&
            execute(db, "BEGIN IMMEDIATE", StoreErrorCode::WriteFailed, &error);
  for (auto it = rows.begin(); ok && it != rows.end(); ++it) {
    const EntityDescription* entity = model_->entityNamed(it->first.entityName());
    if (!entity) continue;
    if (const int inserted =
            insertRowLocked(Connection{db, &fresh.prepared}, *entity, it->first.primaryKey(), it->second);
        inserted != SQLITE_DONE) {
      error = store_detail::sqliteError(StoreErrorCode::WriteFailed, db, inserted, "cannot carry " + entity->name());
      ok = false;
    }
  }
  if (const int fault = ok ? stepFault(path) : 0; fault != 0) {
    error = makeStoreError(StoreErrorCode::WriteFailed, std::strerror(fault));
    ok = false;
  }
  ok = ok && execute(db, "COMMIT", StoreErrorCode::WriteFailed, &error);
  fresh.close();
  if (!ok) return *failure = error.localizedDescription(), false;
  const FileFolder folder(path);
  if (const int synced = syncFolder(folder.fd(), path); synced != 0) return *failure = std::strerror(synced), false;
  return true;
}

std::optional<bool> PersistentStoreCoordinator::freshStoreIsWhole(const std::string& path, size_t rows) const {
  // Whole as the record says: its rows all there, no transaction left open
  // in it (a copy taken while it was made is not). Nothing when it cannot
  // be looked at now.
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(sqliteName(path).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW,
                           store_detail::storeVfsName());
  size_t found = 0;
  for (const EntityDescription* entity : model_->entities()) {
    if (rc != SQLITE_OK) break;
    Statement count(db, "SELECT count(*) FROM " + quoted(entity->name()));
    rc = count.ok() ? count.step() : count.rc();
    if (rc == SQLITE_ROW) {
      found += static_cast<size_t>(count.intColumn(0));
      rc = SQLITE_OK;
    }
  }
  closeDatabase(db);
  const int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_NOMEM ||
      (primary == SQLITE_IOERR && rc != SQLITE_IOERR_SHORT_READ) || primary == SQLITE_CANTOPEN) {
    return std::nullopt;
  }
  return rc == SQLITE_OK && found == rows;
}

std::optional<std::string> PersistentStoreCoordinator::finishKeepAside(const std::string& path,
                                                                       KeptAsideRecord* finished) const {
  // Step 4, or its undoing when the fresh store is not known whole: the
  // damaged store at its path again (*finished then empty), to be looked
  // at and kept aside anew.
  const std::string recordPath = keptAsideRecordPath(path);
  const FileRead found = readFileReporting(recordPath, 64u << 10);
  // Its folder missing, nothing is there to finish.
  if (found.passingError() && found.errorNumber != ENOENT) {
    return "its record " + recordPath + " cannot be read now (" + found.failure + ")";
  }
  if (!found.read()) return std::nullopt;
  KeptAsideRecord record = KeptAsideRecord::fromText(found.data);
  *finished = record;
  const FileFolder folder(path);
  const std::string in = folder.folder() + "/";
  // A record naming files elsewhere is none this keep-aside wrote.
  if (!record.underWay() || record.fresh.rfind(in, 0) != 0 || record.keptAs.rfind(in, 0) != 0) return std::nullopt;
  if (folder.fd() < 0) return std::string("its folder cannot be opened: ") + std::strerror(folder.error());
  const int dir = folder.fd();
  const std::string fresh = record.fresh.substr(in.size());
  const auto failed = [](const std::string& what, int error) { return what + ": " + std::strerror(error); };
  // Renamed to the store's path already: the store is the fresh one.
  const bool renamed = record.whole && !somethingAt(dir, fresh);
  const auto whole = renamed || !record.whole ? std::optional<bool>(record.whole)
                                              : freshStoreIsWhole(record.fresh, record.rows);
  if (!whole) return "the fresh store " + record.fresh + " cannot be looked at now";
  if (!*whole) {
    *finished = KeptAsideRecord();
    return undoKeepAside(dir, folder, record);
  }
  if (!renamed) {
    if (const auto moved = moveDamagedAside(dir, path, record)) return moved;
    if (const int fault = stepFault(record.fresh); fault != 0) return failed("it cannot be renamed", fault);
    if (const int error = base::renameWithoutReplacing(dir, fresh, folder.name()); error != 0) {
      return failed("it cannot be renamed", error);
    }
    if (const int synced = syncFolder(dir, path); synced != 0) return failed("its folder cannot be flushed", synced);
  }
  record.fresh.clear();
  *finished = record;
  // Best effort: a record still naming the fresh store, gone from there,
  // says the same to the next start.
  std::string unused;
  writeRecord(path, record, &unused);
  return std::nullopt;
}

std::optional<PersistentStoreCoordinator::DamagedStoreReplacement>
PersistentStoreCoordinator::mendIndexesBeforeKeepingAsideLocked(const std::string& cause) {
  // Damage a save or a read met: the same look as at the open decides,
  // and indexes alone hurt are rebuilt where the store is. Damage the look
  // found at the open still stands. A look its bound cuts short goes on
  // until it ends, and only damage a look that ended finds is kept aside: a
  // store found whole (what was met was a read that failed or gave other
  // bytes for a while), or one the look could not say of for a passing
  // cause (said; it goes on later, rows read from their tables meanwhile),
  // stays where it is, and the save is made again.
  if (damageLookedAt_ || !readOnly_.empty()) return std::nullopt;
  const LookGoneOn gone =
      actOnLookLocked(store_detail::lookToTheEnd(db_, storePath_, store_detail::storeCheckBound()));
  if (gone.damage) return std::nullopt;
  DamagedStoreReplacement mended;
  if (!gone.ended || (gone.rebuilt.empty() && unrebuilt_.empty())) {
    damage_.reset();
    if (gone.ended) {
      logLine("platform::PersistentStoreCoordinator: the store " + storePath_ + " seemed damaged (" + cause +
              "), and a look finds it whole: it is used as it is, and looked at again when a save meets damage");
    }
    mended.usedAsItIs = gone.ended ? "a look finds it whole" : "it cannot be looked at whole (" + lookUnfinished_ + ")";
    return mended;
  }
  damage_.reset();
  if (!unrebuilt_.empty()) {
    // Indexes alone hurt, their rebuild kept for now by a passing cause
    // (another program's lock, a full disk): read around and rebuilt by
    // the next save, as after an open; nothing is kept aside for it.
    mended.waiting.assign(unrebuilt_.begin(), unrebuilt_.end());
    return mended;
  }
  mended.rebuilt = gone.rebuilt;
  return mended;
}

std::optional<std::map<ManagedObjectID, ObjectSnapshot>> PersistentStoreCoordinator::readCarriedLocked(
    const store_detail::BoundFetch& fetch, size_t* unread, Error* readError) {
  // Every row of the objects to carry that can be read, and of the objects
  // they name; nothing when a passing cause stops the read.
  std::map<ManagedObjectID, ObjectSnapshot> rows;
  const Connection store{db_, &prepared_};
  if (!readRowsPastDamageLocked(store, fetch, rows, unread, readError)) return std::nullopt;
  std::vector<ManagedObjectID> named;
  for (const auto& [id, snapshot] : rows) named.push_back(id);
  std::set<ManagedObjectID> looked(named.begin(), named.end());
  for (size_t next = 0; next < named.size(); ++next) {
    const EntityDescription* entity = model_->entityNamed(named[next].entityName());
    auto row = rows.find(named[next]);
    if (!entity || row == rows.end()) continue;
    for (size_t r = 0; r < entity->relationships().size(); ++r) {
      const std::string& destination = entity->relationships()[r].destinationEntity;
      const EntityDescription* target = model_->entityNamed(destination);
      for (int64_t key : row->second.relationships[r]) {
        ManagedObjectID id(destination, key);
        if (!target || !looked.insert(id).second) continue;
        if (auto snapshot = loadSnapshotLocked(store, *target, key)) {
          rows.emplace(id, std::move(*snapshot));
          named.push_back(id);
        }
      }
    }
  }
  return rows;
}

bool PersistentStoreCoordinator::readRowsPastDamageLocked(Connection c, const store_detail::BoundFetch& fetch,
                                                          std::map<ManagedObjectID, ObjectSnapshot>& rows,
                                                          size_t* unread, Error* error) {
  // The table walked by its keys from the table's own pages (no index,
  // which may lack rows); a stretch whose page cannot be read is stepped
  // over to the first key after it that reads, and so past every stretch
  // (decision 370), as SQLite's own recovery reads every page it can. Each
  // stretch met is counted once.
  const EntityDescription& entity = *fetch.entity;
  const std::string sql = "SELECT " + store_detail::selectColumns(entity) + " FROM " + quoted(entity.name()) +
                          " NOT INDEXED WHERE " + quoted(store_detail::kKeyColumn) + " >= ? ORDER BY " +
                          quoted(store_detail::kKeyColumn);
  Statement walk(c.db, sql);
  Statement probe(c.db, sql + " LIMIT 1");
  int rc = walk.ok() ? probe.rc() : walk.rc();
  bool ok = walk.ok() && probe.ok();
  // The highest key the file names for the entity (its rows' highest, the
  // keys reserved, those relationships name), as far as it can be read.
  std::optional<int64_t> highest;
  // Keys begin at 1.
  for (int64_t from = 1; ok;) {
    walk.reset();
    walk.bindInt(1, from);
    int64_t last = from;
    bool read = false;
    while ((rc = walk.step()) == SQLITE_ROW) {
      last = walk.intColumn(0);
      read = true;
      ObjectSnapshot snapshot = ObjectSnapshot::emptyFor(entity);
      for (size_t i = 0; i < entity.attributes().size(); ++i) {
        snapshot.attributes[i] = walk.attributeColumn(static_cast<int>(i) + 1, entity.attributes()[i]);
      }
      noteKey(entity.name(), last);
      // Relationships that cannot be read leave the row with those read.
      Error relations;
      readRelationshipsLocked(c, entity, last, snapshot, &relations);
      if (store_detail::matchesAll(fetch.comparisons, snapshot)) {
        rows[ManagedObjectID(entity.name(), last)] = std::move(snapshot);
      }
    }
    if (rc == SQLITE_DONE) return true;
    if (!unreadablePage(rc)) break;
    ++*unread;
    // From the row after the last one read, or past the key the walk
    // could not begin at.
    if (!highest) highest = c.db == db_ ? fileKeyFloorLocked(entity.name()).value_or(0) : 0;
    const int64_t after = read ? last : from;
    const auto next = nextReadableKey(probe, after, std::max(*highest, after), &ok, &rc);
    if (!ok) break;
    if (!next) return true;
    from = *next;
  }
  if (unreadablePage(rc)) return ++*unread, true;
  if (error) *error = store_detail::sqliteError(StoreErrorCode::ReadFailed, c.db, rc, "cannot read " + entity.name());
  return false;
}

}  // namespace platform

// Opening and saving: the store file opened (or made) and its tables read,
// the in-memory store until then, keys reserved in the file, reads through
// the connection of the calling thread, and saves written in one
// transaction each, the log emptied into the file after each. The look,
// the keep-aside, the locks and the words each have a file of their own
// (store_look.cpp, store_keep_aside.cpp, store_locks.cpp, store_words.cpp);
// the contract of the whole is persistent_store_coordinator.h's.
#include "platform/store/persistent_store_coordinator.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/folder.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/store/store_error.h"
#include "platform/store/store_locks.h"
#include "platform/store/store_look.h"
#include "platform/store/store_sqlite.h"
#include "platform/store/store_vfs.h"
#include "platform/store/store_words.h"

namespace platform {
namespace {

using store_detail::BoundFetch;
using store_detail::closeDatabase;
using store_detail::execute;
using store_detail::finalizeAll;
using store_detail::folderTakesNoFile;
using store_detail::folderTookNoFile;
using store_detail::goneError;
using store_detail::kKeyColumn;
using store_detail::kMetadataTable;
using store_detail::kPrimaryKeyTable;
using store_detail::kRelationTable;
using store_detail::locksRefused;
using store_detail::logCannotBeMade;
using store_detail::logNotWritable;
using store_detail::logWasNotWritable;
using store_detail::lookAtStore;
using store_detail::namesOf;
using store_detail::ObjectChange;
using store_detail::ObjectSnapshot;
using store_detail::quoted;
using store_detail::rebuildIndexes;
using store_detail::selectColumns;
using store_detail::removeEmptyStoreMade;
using store_detail::removeWhatTheOpenMade;
using store_detail::setJournalMode;
using store_detail::sqliteError;
using store_detail::sqliteName;
using store_detail::Statement;
using store_detail::waitWhileLocked;

// Keys are reserved 16 at a time, then twice as many each time up to 4096,
// so a large answer costs few write transactions.
constexpr int64_t kFirstKeyBlock = 16;
constexpr int64_t kLargestKeyBlock = 4096;
// How long a checkpoint kept by a read waits for a read of the readers'
// connection under way to end, to tell whose read keeps the log.
constexpr double kOwnReadWaitSeconds = 0.1;

const char* columnType(AttributeType type) {
  switch (type) {
    case AttributeType::String: return "TEXT";
    case AttributeType::Double:
    case AttributeType::Date: return "REAL";
    case AttributeType::Transformable: return "BLOB";
    default: return "INTEGER";
  }
}

std::string primaryKeyTableStatement(const char* ifNotExists) {
  return std::string("CREATE TABLE ") + ifNotExists + quoted(kPrimaryKeyTable) +
         " (\"Z_ENTITY\" TEXT PRIMARY KEY, \"Z_MAX\" INTEGER NOT NULL)";
}

// The indexes of the model's indexed attributes, for a new store and for
// one written before an attribute was indexed.
std::vector<std::string> indexStatements(const ManagedObjectModel& model) {
  std::vector<std::string> statements;
  for (const EntityDescription* entity : model.entities()) {
    for (const auto& a : entity->attributes()) {
      if (!a.indexed) continue;
      statements.push_back("CREATE INDEX IF NOT EXISTS " + quoted("Z_INDEX_" + entity->name() + "_" + a.name) +
                           " ON " + quoted(entity->name()) + " (" + quoted(a.name) + ")");
    }
  }
  return statements;
}

// The tables of a store written before, in db: its model must be this
// one; the indexes and the key reservations it lacks are made unless it
// is read-only.
bool readStoredSchema(const ManagedObjectModel& model, sqlite3* db, bool readOnly, Error* error) {
  Statement s(db, "SELECT \"Z_VALUE\" FROM " + quoted(kMetadataTable) + " WHERE \"Z_KEY\" = ?");
  if (!s.ok()) {
    if (error) *error = sqliteError(StoreErrorCode::NotAStore, db, s.rc(), "cannot read the store's model");
    return false;
  }
  s.bindText(1, "signature");
  const int rc = s.step();
  if (rc != SQLITE_ROW) {
    if (error) *error = makeStoreError(StoreErrorCode::NotAStore, "the store does not name its model");
    return false;
  }
  if (s.textColumn(0) != model.signature()) {
    if (error) {
      *error = makeStoreError(StoreErrorCode::IncompatibleModel,
                              "the store was written with another model than \"" + model.name() + "\"");
    }
    return false;
  }
  // Lookups work without them, only slower: a store that cannot take
  // them (read-only, full) is still opened.
  if (readOnly) return true;
  for (const auto& sql : indexStatements(model)) {
    Error indexError;
    if (!execute(db, sql, StoreErrorCode::CannotOpen, &indexError)) {
      logLine("platform::PersistentStoreCoordinator: no lookup index: " + indexError.localizedDescription());
    }
  }
  // A store written before keys were reserved in it. Without the table
  // keys are handed out from memory; a new row still never replaces one
  // that is there.
  Error keysError;
  if (!execute(db, primaryKeyTableStatement("IF NOT EXISTS "), StoreErrorCode::CannotOpen, &keysError)) {
    logLine("platform::PersistentStoreCoordinator: no key reservations: " + keysError.localizedDescription());
  }
  return true;
}

// A new store in db: every table in one transaction.
bool makeSchema(const ManagedObjectModel& model, sqlite3* db, Error* error) {
  if (!execute(db, "BEGIN IMMEDIATE", StoreErrorCode::CannotOpen, error)) return false;
  std::vector<std::string> statements;
  statements.push_back(primaryKeyTableStatement(""));
  statements.push_back("CREATE TABLE " + quoted(kMetadataTable) +
                       " (\"Z_KEY\" TEXT PRIMARY KEY, \"Z_VALUE\" TEXT NOT NULL)");
  statements.push_back("CREATE TABLE " + quoted(kRelationTable) +
                       " (\"Z_OWNER_ENTITY\" TEXT NOT NULL, \"Z_OWNER\" INTEGER NOT NULL, \"Z_NAME\" TEXT NOT NULL,"
                       " \"Z_POSITION\" INTEGER NOT NULL, \"Z_TARGET\" INTEGER NOT NULL,"
                       " PRIMARY KEY (\"Z_OWNER_ENTITY\", \"Z_OWNER\", \"Z_NAME\", \"Z_POSITION\")) WITHOUT ROWID");
  for (const EntityDescription* entity : model.entities()) {
    std::string sql = "CREATE TABLE " + quoted(entity->name()) + " (" + quoted(kKeyColumn) + " INTEGER PRIMARY KEY";
    for (const auto& a : entity->attributes()) sql += ", " + quoted(a.name) + " " + columnType(a.type);
    statements.push_back(sql + ")");
  }
  for (auto& sql : indexStatements(model)) statements.push_back(std::move(sql));
  bool ok = true;
  for (const auto& sql : statements) {
    if (!(ok = execute(db, sql, StoreErrorCode::CannotOpen, error))) break;
  }
  if (ok) {
    Statement s(db, "INSERT INTO " + quoted(kMetadataTable) + " (\"Z_KEY\", \"Z_VALUE\") VALUES (?, ?)");
    ok = s.ok();
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"model", model.name()},
                                     std::pair<std::string, std::string>{"signature", model.signature()}}) {
      if (!ok) break;
      s.bindText(1, key);
      s.bindText(2, value);
      ok = s.step() == SQLITE_DONE;
      s.reset();
    }
    if (!ok && error) *error = sqliteError(StoreErrorCode::CannotOpen, db, s.rc(), "cannot record the model");
  }
  if (ok && execute(db, "COMMIT", StoreErrorCode::CannotOpen, error)) return true;
  execute(db, "ROLLBACK", StoreErrorCode::CannotOpen, nullptr);
  return false;
}

// What is at the store's path and beside it, looked at as a read opens
// it, without following a link: SQLite would take a directory or a file
// without read access for a file it cannot open, and the damaged thing is
// kept aside by the caller. A file of several links is no damage: SQLite's
// open gives it a file of its own (store_vfs.h). A journal SQLite did not
// leave there (anything but a regular file) goes aside alone: the store is
// opened without it. Why the store cannot be opened, or nothing, with what
// is at the path in *found and the companions missing in *missing.
std::optional<Error> lookBesideTheStore(const std::string& path, FileRead* found, std::vector<std::string>* missing) {
  *found = inspectFile(path);
  if (found->notOurs()) {
    return makeStoreError(StoreErrorCode::CannotOpen, "cannot open the store: it is " + found->failure +
                                                          "; give it back with chown " + std::to_string(::geteuid()) +
                                                          " " + path);
  }
  if (found->damaged() || found->passingError()) {
    return makeStoreError(found->damaged() ? StoreErrorCode::Damaged : StoreErrorCode::CannotOpen,
                          "cannot open the store: " + found->failure);
  }
  for (const std::string& suffix : PersistentStoreCoordinator::companionSuffixes()) {
    const std::string companion = path + suffix;
    const FileRead beside = inspectFile(companion);
    // Another user's log or index is read as it is (by the open); another
    // user's rollback journal may hold a save that never ended.
    if (beside.passingError() || (beside.notOurs() && suffix == "-journal")) {
      return makeStoreError(StoreErrorCode::CannotOpen, "cannot open the store: " + companion + ": " + beside.failure);
    }
    if (beside.missing()) missing->push_back(suffix);
    if (!beside.damaged()) continue;
    const std::string notKept =
        store_detail::keepStoreCompanionAside(companion, beside, "the store is opened without it");
    if (!notKept.empty()) {
      return makeStoreError(StoreErrorCode::CannotOpen, "cannot open the store: " + companion + ": " + notKept);
    }
  }
  return std::nullopt;
}

// A connection for reads only, which never waits for a lock: it fails at
// once while another program holds the file. Null when it cannot be
// opened (said).
sqlite3* openReader(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(sqliteName(path).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW,
                                 store_detail::storeVfsName());
  if (rc != SQLITE_OK) {
    logLine("platform::PersistentStoreCoordinator: no connection for reads beside the store " + path + " (" +
            (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)) + "): every thread reads through the store's own");
    closeDatabase(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  return db;
}

// Why the look at a store opened is not made yet, when it is left to a
// store thread.
constexpr const char* kLookLater = "it is made on the store's thread";

// A look at a store that did not end, said once.
void sayLookUnfinished(const std::string& path, const std::string& why) {
  logLine("platform::PersistentStoreCoordinator: the store " + path + " cannot be looked at whole (" + why +
          "): it is used as it is, its rows read from their tables rather than through their indexes until the "
          "look, which goes on beside the saves, has ended");
}

// Whether the store's log beside path holds more than its header (a frame
// of a save, or what cannot be looked at).
bool logHoldsFrames(const std::string& path) {
  const FileFolder folder(path + "-wal");
  struct stat status {};
  if (folder.fd() < 0) return folder.error() != ENOENT;
  if (::fstatat(folder.fd(), folder.name().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno != ENOENT;
  return status.st_size > 32;
}

// Whether the store open in db is the file at path that a close left
// looked at whole (its record, store_look.h), standing as it stood then,
// with no save in its log: nothing has written to it since, so there is
// nothing for a look to find that it did not find then.
// The opens trusted on the record since (decision 372), or nothing. A
// record that counts kStoreOpensBetweenLooks opens or more vouches no
// longer: the look beside the saves of the tenth did not end (each run ended
// within its minute, or none could be made), so this open looks as one
// without a record does (decision 380).
std::optional<int> unchangedSinceLookedWhole(sqlite3* db, const std::string& path) {
  const auto now = store_detail::standingOf(path);
  int moved = 0;
  if (!now || sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved != 0) {
    return std::nullopt;
  }
  const auto opens = store_detail::lookedWholeAsItStands(path, *now);
  if (!opens || *opens >= kStoreOpensBetweenLooks || logHoldsFrames(path)) return std::nullopt;
  return opens;
}

// SQLite's count of the commits other connections made to the file db has
// open (its own commits leave it as it is), or -1 when it cannot be read.
int64_t othersCommitsOf(sqlite3* db) {
  if (!db) return -1;
  Statement s(db, "PRAGMA data_version");
  return s.ok() && s.step() == SQLITE_ROW ? s.intColumn(0) : -1;
}

}  // namespace

PersistentStoreCoordinator::PersistentStoreCoordinator(std::shared_ptr<const ManagedObjectModel> model)
    : model_(std::move(model)) {
  // Objects saved before a store file is added, or when none can be, live
  // in memory for this process.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK) {
    Error error;
    if (prepareSchemaLocked(db, false, &error)) {
      db_ = db;
      db = nullptr;
    } else {
      logLine("platform::PersistentStoreCoordinator: no in-memory store: " + error.localizedDescription());
    }
  }
  closeDatabase(db);
}

PersistentStoreCoordinator::~PersistentStoreCoordinator() {
  stopLookBesideTheSaves();
  finalizeAll(readerPrepared_);
  closeDatabase(reader_);
  dropPreparedLocked();
  const bool whole = looksWholeAtCloseLocked();
  closeDatabase(db_);
  if (storePath_.empty()) return;
  // Closed whole: the file stands as the last write of this run left it
  // (the close wrote nothing), and its log is gone. Any other close takes
  // the record away, so that the next open looks.
  const auto closed = whole ? store_detail::standingOf(storePath_) : std::nullopt;
  if (closed && closed == standing_ && !logHoldsFrames(storePath_)) {
    // The opens trusted since the last whole look: this one too, unless a
    // look of this run ended (at the open, or beside the saves).
    store_detail::writeLookedRecord(storePath_, *closed,
                                    opensSinceLook_ < 0 || besideLookEnded_ ? 0 : opensSinceLook_ + 1);
  } else {
    store_detail::removeLookedRecord(storePath_);
  }
}

bool PersistentStoreCoordinator::looksWholeAtCloseLocked() {
  if (storePath_.empty() || !db_ || !readOnly_.empty() || gone_ || damage_ || freshAtPath_ || damageMet_.load() ||
      changedBehind_ || !lookUnfinished_.empty() || !unrebuilt_.empty()) {
    return false;
  }
  // Nothing but this run's saves wrote to it since it was looked at (or
  // opened on the record): another program's write, or bytes changed
  // under the run, would be trusted at the next open otherwise. A commit of
  // another program's left in the log leaves the file standing as it was,
  // and the run's next checkpoint puts it into the file with its own: only
  // SQLite's count of others' commits tells it.
  if (othersCommits_ < 0 || othersCommitsOf(db_) != othersCommits_) return false;
  std::lock_guard<std::mutex> state(stateMutex_);
  return logBehind_.empty() && standing_ && store_detail::standingOf(storePath_) == standing_;
}

void PersistentStoreCoordinator::dropPreparedLocked() { finalizeAll(prepared_); }

bool PersistentStoreCoordinator::prepareSchemaLocked(sqlite3* db, bool readOnly, Error* error) {
  // Reading the schema is the first access to the file's content: a file
  // that is not a database fails here.
  int64_t tables = 0;
  bool hasMetadata = false;
  {
    Statement s(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
    if (!s.ok()) {
      if (error) *error = sqliteError(StoreErrorCode::CannotOpen, db, s.rc(), "cannot read the store");
      return false;
    }
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
      ++tables;
      if (s.textColumn(0) == kMetadataTable) hasMetadata = true;
    }
    if (rc != SQLITE_DONE) {
      if (error) *error = sqliteError(StoreErrorCode::CannotOpen, db, rc, "cannot read the store");
      return false;
    }
  }
  if (hasMetadata) return readStoredSchema(*model_, db, readOnly, error);
  if (tables > 0) {
    if (error) *error = makeStoreError(StoreErrorCode::NotAStore, "the file holds a database of something else");
    return false;
  }
  return makeSchema(*model_, db, error);
}

void PersistentStoreCoordinator::noteKey(const std::string& entityName, int64_t key) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  int64_t& known = knownKeys_[entityName];
  known = std::max(known, key);
}

int64_t PersistentStoreCoordinator::knownKey(const std::string& entityName) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  const auto it = knownKeys_.find(entityName);
  return it == knownKeys_.end() ? 0 : it->second;
}

const std::vector<std::string>& PersistentStoreCoordinator::companionSuffixes() {
  // Never destroyed: store work may go on during the program's exit
  // (decision 381).
  static const auto* const suffixes = new std::vector<std::string>{"-journal", "-wal", "-shm"};
  return *suffixes;
}

sqlite3* PersistentStoreCoordinator::openStoreFile(const std::string& path, Error* error, OpenedFile* opened,
                                                   OpenLook look) {
  auto fail = [&](Error e) -> sqlite3* {
    e.userInfo.set("path", path);
    if (error) *error = std::move(e);
    return nullptr;
  };
  FileRead found;
  std::vector<std::string> missing;  // companions not there before the open
  if (auto refused = lookBesideTheStore(path, &found, &missing)) return fail(std::move(*refused));
  // A folder that takes no new file takes no log either, and a log of
  // another user's takes no save: the store is read as it is, and nothing
  // is made beside it.
  const FileFolder folder(path);
  // The folder, held for the words of the cause as they stand at each time
  // they are said.
  const auto held = std::make_shared<base::Descriptor>(folder.fd() < 0 ? -1
                                                                      : ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0));
  const std::string folderPath = folder.folder();
  const std::string name = folder.name();
  const auto tookNoFile = [held, folderPath](int refused) {
    return [held, folderPath, refused] { return folderTookNoFile(held->get(), folderPath, refused); };
  };
  if (const int refused = folderTakesNoFile(folder); refused != 0 && !found.missing()) {
    opened->readOnlyNow = tookNoFile(refused);
    return openAsItIs(path, opened->readOnlyNow(), error, opened);
  }
  if (!logNotWritable(folder.fd(), name, path).empty() && !found.missing()) {
    opened->readOnlyNow = [held, name, path] { return logWasNotWritable(held->get(), name, path); };
    return openAsItIs(path, opened->readOnlyNow(), error, opened);
  }
  Error schemaError;
  int systemError = 0;
  sqlite3* db = openWritable(path, &schemaError, &systemError, opened);
  if (db) {
    // Not now (another program has the file open): tried again at a save.
    opened->wal = setJournalMode(db, "wal");
    if (!opened->wal) removeWhatTheOpenMade(path, missing);
    // A file left looked at whole and unchanged since is not looked at
    // again (nor read around, nor a save kept waiting for its look).
    if (look != OpenLook::kNone) {
      if (const auto opens = unchangedSinceLookedWhole(db, path)) {
        look = OpenLook::kNone;
        opened->opensSinceLook = *opens;
      }
    }
    lookAtOpen(db, path, opened, look);
    return db;
  }
  // A file system that takes no lock (a network disk whose lock service is
  // not running) would have every save wait for a lock no program holds:
  // the store is read as it is, and nothing the open made is left.
  if (const int refused = store_detail::takeRefusedLock(); refused != 0) {
    removeWhatTheOpenMade(path, missing);
    const std::string cause = locksRefused(folderPath, refused);
    opened->locksRefused = refused;
    if (!found.missing()) return openAsItIs(path, cause, error, opened);
    removeEmptyStoreMade(folder);
    return fail(makeStoreError(StoreErrorCode::CannotOpen, "cannot open the store: " + cause));
  }
  if (!opened->readOnly.empty() || (!isStoreDamage(schemaError) && !isStoreLocked(schemaError))) {
    // SQLite opened the file read-only (another user's, a read-only medium),
    // or its log could not be made: read as it is, and nothing is left
    // beside it.
    std::string cause = opened->readOnly;
    if (cause.empty() && (systemError == EACCES || systemError == EPERM)) {
      opened->readOnlyNow = tookNoFile(systemError);
      cause = opened->readOnlyNow();
    }
    if (cause.empty()) cause = logCannotBeMade(held->get(), folderPath, systemError);
    if (!cause.empty()) {
      removeWhatTheOpenMade(path, missing);
      return openAsItIs(path, std::move(cause), error, opened);
    }
  }
  return fail(std::move(schemaError));
}

void PersistentStoreCoordinator::lookAtOpen(sqlite3* db, const std::string& path, OpenedFile* opened,
                                            OpenLook when) {
  if (when == OpenLook::kNone) return;
  if (when == OpenLook::kLater) {
    opened->lookUnfinished = kLookLater;
    return;
  }
  store_detail::LookEnd look = lookAtStore(db, path, store_detail::storeCheckBound());
  opened->damage = std::move(look.damage);
  opened->unrebuilt = std::move(look.waiting);
  opened->lookUnfinished = look.unfinished;
  opened->lookStopped = !look.unfinished.empty() && !look.cutShort;
  if (!look.unfinished.empty()) sayLookUnfinished(path, look.unfinished);
}

sqlite3* PersistentStoreCoordinator::openWritable(const std::string& path, Error* error, int* systemError,
                                                  OpenedFile* opened) {
  // Every open of the store and its journals from here on, in this run,
  // follows the same rule (store_vfs.h): what is put at a name after the
  // look above is looked at as it is opened.
  sqlite3* db = nullptr;
  store_detail::takeRefusedWriteOpen();
  store_detail::takeRefusedCompanionOpen();
  store_detail::takeRefusedLock();
  const int rc = sqlite3_open_v2(sqliteName(path).c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                                 store_detail::storeVfsName());
  const std::string refused = store_detail::takeRefusedWriteOpen();
  if (rc != SQLITE_OK) {
    *error = sqliteError(StoreErrorCode::CannotOpen, db, rc, "cannot open the store");
    closeDatabase(db);
    return nullptr;
  }
  // SQLite opens a file it may not write read-only; the cause is what the
  // open for writing met. Such a file is read as it is.
  opened->readOnly.clear();
  if (sqlite3_db_readonly(db, "main") == 1) {
    opened->readOnly = refused.empty() ? "it opens for reading only" : refused;
    closeDatabase(db);
    return nullptr;
  }
  sqlite3_busy_handler(db, waitWhileLocked, nullptr);
  sqlite3_extended_result_codes(db, 1);
  if (!prepareSchemaLocked(db, false, error)) {
    const int companion = store_detail::takeRefusedCompanionOpen();
    *systemError = companion != 0 ? companion : sqlite3_system_errno(db);
    closeDatabase(db);
    return nullptr;
  }
  return db;
}

void PersistentStoreCoordinator::takeStoreFileLocked(sqlite3* db, const std::string& path, const OpenedFile& opened) {
  dropPreparedLocked();
  closeDatabase(db_);
  db_ = db;
  wal_ = opened.wal;
  keyBlocks_.clear();
  damage_ = opened.damage;
  damageLookedAt_ = damage_.has_value();
  freshAtPath_ = false;
  unrebuilt_ = opened.unrebuilt;
  lookUnfinished_ = opened.lookUnfinished;
  lookStopped_ = opened.lookStopped;
  opensSinceLook_ = opened.opensSinceLook;
  besideLookEnded_ = false;
  decideReadAroundLocked();
  locksRefused_.store(opened.locksRefused);
  gone_.reset();
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    logBehind_.clear();
  }
  // What a run ended in the middle of left in the log goes into the file,
  // unless the file is damaged (it is kept aside with its log as it is) or
  // may be: then once the look has ended.
  if (!damage_ && lookUnfinished_.empty()) checkpointLocked();
  standing_ = store_detail::standingOf(path);
  othersCommits_ = othersCommitsOf(db_);
  damageMet_ = false;
  changedBehind_ = false;
  // A store read as it is takes no write and waits for no lock: every
  // thread reads through its one connection.
  sqlite3* reader = opened.asItIs ? nullptr : openReader(path);
  {
    std::lock_guard<std::timed_mutex> lock(readerMutex_);
    finalizeAll(readerPrepared_);
    closeDatabase(reader_);
    reader_ = reader;
    fileAdded_ = reader_ != nullptr;
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (storePath_.empty()) {
    // The keys handed out so far came from memory: none is reserved in the
    // file.
    for (const auto& [entity, known] : knownKeys_) {
      if (known > 0) {
        unreserved_[entity].push_back(
            {1, known, "before it opened (while it was in use by another program, or could not be opened)"});
      }
    }
  }
  storePath_ = path;
  readOnly_ = opened.readOnly;
  readOnlyNow_ = opened.readOnlyNow;
}

bool PersistentStoreCoordinator::addPersistentStoreWithType(const std::string& storeType,
                                                            const std::string& configuration, const std::string& path,
                                                            const Value& options, Error* error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (storeType != kSQLiteStoreType || !configuration.empty()) {
      if (error) *error = makeStoreError(StoreErrorCode::CannotOpen, "only a SQLite store without configuration");
      return false;
    }
    if (!storePath_.empty() || opening_) {
      if (error) *error = makeStoreError(StoreErrorCode::CannotOpen, "the coordinator has a store already");
      return false;
    }
    if (path.empty()) {
      if (error) *error = makeStoreError(StoreErrorCode::CannotOpen, "no store path");
      return false;
    }
    opening_ = true;
  }
  // Opened without mutex_: the in-memory store is read meanwhile, on any
  // thread, while a store thread waits here for another program's lock.
  OpenedFile opened;
  KeptAsideRecord kept;
  const auto notFinished = finishKeepAside(path, &kept);
  if (notFinished && error) {
    *error = makeStoreError(StoreErrorCode::CannotOpen,
                            "cannot open the store: a keep-aside of it cannot be finished now: " + *notFinished);
    error->userInfo.set("path", path);
  }
  const Value lookLater = options.isObject() ? options[kStoreLookLaterOption] : Value();
  const OpenLook look = lookLater.isBool() && lookLater.boolValue() ? OpenLook::kLater : OpenLook::kNow;
  sqlite3* db = notFinished ? nullptr : openStoreFile(path, error, &opened, look);
  std::lock_guard<std::mutex> lock(mutex_);
  opening_ = false;
  if (!db) return false;
  takeStoreFileLocked(db, path, opened);
  return true;
}

std::vector<std::string> PersistentStoreCoordinator::persistentStores() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (storePath_.empty()) return {};
  return {storePath_};
}

std::string PersistentStoreCoordinator::readOnlyCause() const {
  std::function<std::string()> now;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (readOnly_.empty() || !readOnlyNow_) return readOnly_;
    now = readOnlyNow_;
  }
  // Looked at again, outside the lock: the words quote what stands now.
  return now();
}

bool PersistentStoreCoordinator::lookEnded() const { return !lookGoesOn_.load(); }

PersistentStoreCoordinator::LookGoneOn PersistentStoreCoordinator::goOnWithLook(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lookUnfinished_.empty() || !db_) return LookGoneOn{};
  return actOnLookLocked(lookAtStore(db_, storePath_, seconds));
}

PersistentStoreCoordinator::LookGoneOn PersistentStoreCoordinator::actOnLookLocked(
    const store_detail::LookEnd& look) {
  LookGoneOn gone;
  if (!look.unfinished.empty()) {
    // Said once: a look left to a store thread once it is cut short there,
    // one a passing cause stops whenever the cause is another.
    const bool saidCutShort = !lookUnfinished_.empty() && lookUnfinished_ != kLookLater;
    if (look.unfinished != lookUnfinished_ && !(look.cutShort && saidCutShort)) {
      sayLookUnfinished(storePath_, look.unfinished);
    }
    lookUnfinished_ = look.unfinished;
    lookStopped_ = !look.cutShort;
    decideReadAroundLocked();
    gone.ended = false;
    if (!look.cutShort) gone.unfinished = look.unfinished;
    return gone;
  }
  lookUnfinished_.clear();
  lookStopped_ = false;
  if (look.damage) {
    damage_ = look.damage;
    damageLookedAt_ = true;
    gone.damage = look.damage;
  }
  unrebuilt_.insert(look.waiting.begin(), look.waiting.end());
  decideReadAroundLocked();
  gone.rebuilt = look.rebuilt;
  if (!damage_) checkpointLocked();
  return gone;
}

void PersistentStoreCoordinator::decideReadAroundLocked() {
  const bool looking = !lookUnfinished_.empty() || besideLookRuns_.load();
  lookGoesOn_.store(looking);
  readAround_.store(!unrebuilt_.empty() || looking);
}

bool PersistentStoreCoordinator::lookBesideTheSavesDue() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opensSinceLook_ + 1 >= kStoreOpensBetweenLooks;
}

bool PersistentStoreCoordinator::lookBesideTheSaves(std::function<void(BesideLook)> done) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only beside the write-ahead log: in the rollback journal's mode its
    // read would keep every save out until it ended.
    if (storePath_.empty() || !db_ || !wal_ || !readOnly_.empty() || damage_ || gone_ || freshAtPath_ ||
        !lookUnfinished_.empty() || besideLookRuns_.load()) {
      return false;
    }
    path = storePath_;
    besideLookRuns_.store(true);
    // Until it ends, rows are read from their tables, as while the look of
    // an open goes on: an index it may find lacking rows misses none.
    decideReadAroundLocked();
  }
  std::lock_guard<std::mutex> beside(besideMutex_);
  if (besideThread_.joinable()) besideThread_.join();
  besideStop_ = false;
  besideThread_ = std::thread([this, path, done = std::move(done)] {
    sqlite3* db = openReader(path);
    {
      std::lock_guard<std::mutex> lock(besideMutex_);
      if (besideStop_) {
        closeDatabase(db);
        db = nullptr;
      }
      besideDb_ = db;
    }
    const store_detail::Findings found =
        db ? store_detail::lookWithoutMending(db) : store_detail::Findings{{}, "no connection for reads"};
    {
      std::lock_guard<std::mutex> lock(besideMutex_);
      besideDb_ = nullptr;
    }
    closeDatabase(db);
    done(BesideLook{found.findings, found.unfinished});
  });
  return true;
}

void PersistentStoreCoordinator::stopLookBesideTheSaves() {
  std::unique_lock<std::mutex> lock(besideMutex_);
  besideStop_ = true;
  if (besideDb_) sqlite3_interrupt(besideDb_);
  if (!besideThread_.joinable()) return;
  std::thread thread = std::move(besideThread_);
  lock.unlock();
  // The coordinator's last owner may let it go in the look's own end (done).
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

PersistentStoreCoordinator::LookGoneOn PersistentStoreCoordinator::endLookBesideTheSaves(const BesideLook& look) {
  std::lock_guard<std::mutex> lock(mutex_);
  LookGoneOn gone;
  if (!besideLookRuns_.exchange(false)) return gone;
  if (!look.unfinished.empty() || !db_) {
    // Not ended (a page that could not be read, the run's end): the next
    // start looks again, its count of opens kept.
    decideReadAroundLocked();
    gone.ended = false;
    gone.unfinished = look.unfinished;
    return gone;
  }
  if (look.findings.empty()) {
    besideLookEnded_ = true;
    decideReadAroundLocked();
    checkpointLocked();
    return gone;
  }
  // Found something: the look of the store's own connection decides, as
  // at an open, and mends what a rebuild of indexes mends (said).
  gone = actOnLookLocked(store_detail::lookAtStore(db_, storePath_, store_detail::kLookWithoutBound));
  besideLookEnded_ = gone.ended && !gone.damage;
  return gone;
}

std::optional<Error> PersistentStoreCoordinator::damage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return damage_;
}

std::optional<int64_t> PersistentStoreCoordinator::fileKeyFloorLocked(const std::string& entityName) {
  if (!db_) return std::nullopt;
  // Each of the three is read on its own: a damaged page of the entity's
  // rows (read as it is, or met only by a save) leaves the keys the file
  // reserved and those its relationships name, and a key below them handed
  // out to a new object would name a row already there, whose owners would
  // take the new object for theirs.
  std::optional<int64_t> floor;
  const auto raise = [&floor](int64_t key) { floor = std::max(floor.value_or(0), key); };
  Statement rows(db_, "SELECT max(" + quoted(kKeyColumn) + ") FROM " + quoted(entityName), &prepared_);
  if (rows.ok() && rows.step() == SQLITE_ROW) raise(rows.intColumn(0));
  // A store written before keys were reserved in it has no such table.
  Statement reserved(db_, "SELECT \"Z_MAX\" FROM " + quoted(kPrimaryKeyTable) + " WHERE \"Z_ENTITY\" = ?",
                     &prepared_);
  if (reserved.ok()) {
    reserved.bindText(1, entityName);
    const int rc = reserved.step();
    if (rc == SQLITE_ROW) raise(reserved.intColumn(0));
    if (rc == SQLITE_DONE) raise(0);
  }
  // Relationships name rows of the entity that may not be read (a carried
  // object of a store kept aside names the rows that could not be carried).
  std::vector<std::pair<std::string, std::string>> naming;
  for (const EntityDescription* owner : model_->entities()) {
    for (const auto& relationship : owner->relationships()) {
      if (relationship.destinationEntity == entityName) naming.emplace_back(owner->name(), relationship.name);
    }
  }
  if (!naming.empty()) {
    std::string sql = "SELECT max(\"Z_TARGET\") FROM " + quoted(kRelationTable) + " WHERE ";
    for (size_t n = 0; n < naming.size(); ++n) {
      sql += std::string(n == 0 ? "" : " OR ") + "(\"Z_OWNER_ENTITY\" = ? AND \"Z_NAME\" = ?)";
    }
    Statement named(db_, sql, &prepared_);
    if (named.ok()) {
      for (size_t n = 0; n < naming.size(); ++n) {
        named.bindText(static_cast<int>(2 * n + 1), naming[n].first);
        named.bindText(static_cast<int>(2 * n + 2), naming[n].second);
      }
      if (named.step() == SQLITE_ROW) raise(named.intColumn(0));
    }
  }
  return floor;
}

void PersistentStoreCoordinator::reserveKeysLocked(const std::string& entityName, KeyBlock& block) {
  block.size = block.size == 0 ? kFirstKeyBlock : std::min(block.size * 2, kLargestKeyBlock);
  // Above every key this coordinator knows, every row of the file and every
  // key reserved in it, by this coordinator or another.
  int64_t floor = knownKey(entityName);
  const bool file = !storePath_.empty();
  Error beginError;
  if (file) noteChangeBehindLocked();
  const bool began = db_ && !damage_ && readOnly_.empty() && !gone_ && (!file || stillAtItsPathLocked()) &&
                     execute(db_, "BEGIN IMMEDIATE", StoreErrorCode::WriteFailed, &beginError);
  if (const auto inFile = fileKeyFloorLocked(entityName)) floor = std::max(floor, *inFile);
  bool reserved = false;
  std::string why = isStoreLocked(beginError) ? "while it was in use by another program"
                                              : "while it could not take them";
  if (began) {
    Statement reserve(db_,
                      "INSERT INTO " + quoted(kPrimaryKeyTable) +
                          " (\"Z_ENTITY\", \"Z_MAX\") VALUES (?, ?) ON CONFLICT (\"Z_ENTITY\")"
                          " DO UPDATE SET \"Z_MAX\" = max(\"Z_MAX\", excluded.\"Z_MAX\")",
                      &prepared_);
    if (reserve.ok()) {
      reserve.bindText(1, entityName);
      reserve.bindInt(2, floor + block.size);
      reserved = reserve.step() == SQLITE_DONE;
    }
    Error commitError;
    reserved = reserved && execute(db_, "COMMIT", StoreErrorCode::WriteFailed, &commitError);
    if (reserved) checkpointLocked();
    if (!reserved) {
      why = isStoreLocked(commitError) ? "while it was in use by another program"
                                       : std::string("while it could not take them (") + sqlite3_errmsg(db_) + ")";
      execute(db_, "ROLLBACK", StoreErrorCode::WriteFailed, nullptr);
    }
  }
  block.next = floor + 1;
  block.last = floor + block.size;
  // Not reserved (the file held locked past the wait, a full disk, a store
  // without the table, a damaged one): the keys come from memory, and the
  // save that inserts one takes it in the file, or is refused when the file
  // holds it already (claimUnreservedKeysLocked).
  if (file && !reserved) unreserved_[entityName].push_back({block.next, block.last, why});
}

int64_t PersistentStoreCoordinator::allocatePrimaryKey(const std::string& entityName) {
  std::lock_guard<std::mutex> lock(mutex_);
  KeyBlock& block = keyBlocks_[entityName];
  if (block.next > block.last) reserveKeysLocked(entityName, block);
  const int64_t key = block.next++;
  noteKey(entityName, key);
  return key;
}

bool PersistentStoreCoordinator::claimUnreservedKeysLocked(const std::vector<ObjectChange>& changes, Error* error) {
  std::map<std::string, int64_t> highest;  // claimed, per entity
  for (const auto& change : changes) {
    const EntityDescription* entity = model_->entityNamed(change.id.entityName());
    const auto ranges = unreserved_.find(change.id.entityName());
    if (!change.inserted || !entity || ranges == unreserved_.end()) continue;
    const int64_t key = change.id.primaryKey();
    const auto range = std::find_if(ranges->second.begin(), ranges->second.end(),
                                    [key](const Unreserved& r) { return r.from <= key && key <= r.to; });
    if (range == ranges->second.end()) continue;
    Statement row(db_, "SELECT 1 FROM " + quoted(entity->name()) + " WHERE " + quoted(kKeyColumn) + " = ?",
                  &prepared_);
    if (!row.ok()) {
      if (error) *error = sqliteError(StoreErrorCode::WriteFailed, db_, row.rc(), "cannot save " + entity->name());
      return false;
    }
    row.bindInt(1, key);
    const int rc = row.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      if (error) *error = sqliteError(StoreErrorCode::WriteFailed, db_, rc, "cannot save " + entity->name());
      return false;
    }
    if (rc == SQLITE_ROW) {
      if (error) {
        *error = makeStoreError(StoreErrorCode::WriteFailed, "the store " + storePath_ +
                                                                 " could not reserve the keys of new objects " +
                                                                 range->why +
                                                                 ", and a row holds one of them now: the save is "
                                                                 "not kept");
      }
      return false;
    }
    int64_t& claimed = highest[entity->name()];
    claimed = std::max(claimed, key);
  }
  for (const auto& [entityName, key] : highest) {
    // Another coordinator of the file reserves above them from now on.
    Statement reserve(db_,
                      "INSERT INTO " + quoted(kPrimaryKeyTable) +
                          " (\"Z_ENTITY\", \"Z_MAX\") VALUES (?, ?) ON CONFLICT (\"Z_ENTITY\")"
                          " DO UPDATE SET \"Z_MAX\" = max(\"Z_MAX\", excluded.\"Z_MAX\")",
                      &prepared_);
    if (!reserve.ok()) continue;
    reserve.bindText(1, entityName);
    reserve.bindInt(2, key);
    reserve.step();
  }
  return true;
}

bool PersistentStoreCoordinator::stillAtItsPathLocked() {
  if (gone_) return false;
  // The write-ahead log keeps writing to a file moved away from its path,
  // where the rollback journal's new file at the path would fail: asked
  // before each write.
  int moved = 0;
  const bool asked = sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK;
  if (homeLostCause().empty() && (!asked || moved == 0)) return true;
  gone_ = goneError(storePath_);
  return false;
}

template <typename Read>
auto PersistentStoreCoordinator::withReadConnection(Read&& read) {
  // A lock the file system refuses during the read (its lock service gone
  // since the open) makes the store one read as it is, and the read is made
  // again there; a thread other than a store thread never waits for that.
  if (!store_detail::onStoreThread()) {
    std::unique_lock<std::timed_mutex> readers(readerMutex_);
    if (fileAdded_) {
      store_detail::takeRefusedLock();
      auto result = read(Connection{reader_, &readerPrepared_});
      const int refused = store_detail::takeRefusedLock();
      if (refused == 0) return result;
      readers.unlock();
      std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
      if (!lock.owns_lock() || !readAsItIsOnceLocksAreRefusedLocked(refused)) return result;
      return read(Connection{db_, &prepared_});
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  store_detail::takeRefusedLock();
  auto result = read(Connection{db_, &prepared_});
  if (!readAsItIsOnceLocksAreRefusedLocked(store_detail::takeRefusedLock())) return result;
  return read(Connection{db_, &prepared_});
}

bool PersistentStoreCoordinator::readRelationshipsLocked(Connection c, const EntityDescription& entity,
                                                         int64_t key, ObjectSnapshot& snapshot, Error* error) {
  Statement s(c.db,
              "SELECT \"Z_NAME\", \"Z_TARGET\" FROM " + quoted(kRelationTable) +
                  " WHERE \"Z_OWNER_ENTITY\" = ? AND \"Z_OWNER\" = ? ORDER BY \"Z_NAME\", \"Z_POSITION\"",
              c.prepared);
  if (!s.ok()) {
    if (error) *error = sqliteError(StoreErrorCode::ReadFailed, c.db, s.rc(), "cannot read relationships");
    return false;
  }
  s.bindText(1, entity.name());
  s.bindInt(2, key);
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    auto index = entity.relationshipIndex(s.textColumn(0));
    const int64_t target = s.intColumn(1);
    if (!index || target <= 0) continue;  // not of this model: skipped
    auto& members = snapshot.relationships[*index];
    if (!entity.relationships()[*index].toMany && !members.empty()) continue;
    // A member whose row cannot be read is still named here: its key is
    // never handed out again.
    noteKey(entity.relationships()[*index].destinationEntity, target);
    if (std::find(members.begin(), members.end(), target) == members.end()) members.push_back(target);
  }
  if (rc != SQLITE_DONE) {
    if (error) *error = sqliteError(StoreErrorCode::ReadFailed, c.db, rc, "cannot read relationships");
    return false;
  }
  return true;
}

std::optional<ObjectSnapshot> PersistentStoreCoordinator::loadSnapshotLocked(Connection c,
                                                                             const EntityDescription& entity,
                                                                             int64_t key) {
  if (!c.db) return std::nullopt;
  Statement s(c.db,
              "SELECT " + selectColumns(entity) + " FROM " + quoted(entity.name()) + " WHERE " + quoted(kKeyColumn) +
                  " = ?",
              c.prepared);
  if (!s.ok()) return std::nullopt;
  s.bindInt(1, key);
  if (const int rc = s.step(); rc != SQLITE_ROW) {
    if (store_detail::isDamage(rc)) damageMet_ = true;
    return std::nullopt;
  }
  noteKey(entity.name(), key);
  ObjectSnapshot snapshot = ObjectSnapshot::emptyFor(entity);
  for (size_t i = 0; i < entity.attributes().size(); ++i) {
    snapshot.attributes[i] = s.attributeColumn(static_cast<int>(i) + 1, entity.attributes()[i]);
  }
  Error error;
  if (!readRelationshipsLocked(c, entity, key, snapshot, &error)) {
    logLine("platform::PersistentStoreCoordinator: " + error.localizedDescription());
    return std::nullopt;
  }
  return snapshot;
}

std::optional<ObjectSnapshot> PersistentStoreCoordinator::loadSnapshot(const ManagedObjectID& id) {
  const EntityDescription* entity = model_->entityNamed(id.entityName());
  if (!entity) return std::nullopt;
  return withReadConnection([&](Connection c) { return loadSnapshotLocked(c, *entity, id.primaryKey()); });
}

bool PersistentStoreCoordinator::fetchSnapshots(const BoundFetch& fetch,
                                                std::map<ManagedObjectID, ObjectSnapshot>& candidates, Error* error) {
  Error met;
  const bool read = withReadConnection([&](Connection c) { return fetchSnapshotsLocked(c, fetch, candidates, &met); });
  if (read) return true;
  if (isStoreDamage(met)) damageMet_ = true;
  if (error) *error = std::move(met);
  return false;
}

bool PersistentStoreCoordinator::fetchSnapshotsLocked(Connection c, const BoundFetch& fetch,
                                                      std::map<ManagedObjectID, ObjectSnapshot>& candidates,
                                                      Error* error) {
  const EntityDescription& entity = *fetch.entity;
  if (!c.db) {
    if (error) *error = makeStoreError(StoreErrorCode::NoPersistentStore, "no store");
    return false;
  }
  // The same tests the contexts make afterwards, so the rows read are the
  // ones that can match.
  std::string sql = "SELECT " + selectColumns(entity) + " FROM " + quoted(entity.name());
  // While hurt indexes wait to be rebuilt, or the look that would find them
  // has not ended, the rows are read from the table itself: an index that
  // lacks a row would hide it (and the caller would store it again).
  if (readAround_.load()) sql += " NOT INDEXED";
  std::vector<const Value*> bound;
  const char* joiner = " WHERE ";
  for (const auto& c : fetch.comparisons) {
    const std::string column = quoted(entity.attributes()[c.attribute].name);
    const bool none = c.value.isAbsentOrNull();
    std::string test;
    switch (c.op) {
      case ComparisonOperator::Equal: test = none ? column + " IS NULL" : column + " = ?"; break;
      case ComparisonOperator::NotEqual: test = none ? column + " IS NOT NULL" : column + " IS NOT ?"; break;
      case ComparisonOperator::Less: test = none ? "0" : column + " < ?"; break;
      case ComparisonOperator::LessOrEqual: test = none ? "0" : column + " <= ?"; break;
      case ComparisonOperator::Greater: test = none ? "0" : column + " > ?"; break;
      case ComparisonOperator::GreaterOrEqual: test = none ? "0" : column + " >= ?"; break;
    }
    if (!none) bound.push_back(&c.value);
    sql += joiner + test;
    joiner = " AND ";
  }
  sql += " ORDER BY " + quoted(kKeyColumn);

  Statement s(c.db, sql, c.prepared);
  if (!s.ok()) {
    if (error) *error = sqliteError(StoreErrorCode::ReadFailed, c.db, s.rc(), "cannot fetch " + entity.name());
    return false;
  }
  for (size_t i = 0; i < bound.size(); ++i) s.bindValue(static_cast<int>(i) + 1, *bound[i]);
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    const int64_t key = s.intColumn(0);
    if (key <= 0) continue;
    noteKey(entity.name(), key);
    ObjectSnapshot snapshot = ObjectSnapshot::emptyFor(entity);
    for (size_t i = 0; i < entity.attributes().size(); ++i) {
      snapshot.attributes[i] = s.attributeColumn(static_cast<int>(i) + 1, entity.attributes()[i]);
    }
    if (!readRelationshipsLocked(c, entity, key, snapshot, error)) return false;
    candidates[ManagedObjectID(entity.name(), key)] = std::move(snapshot);
  }
  if (rc != SQLITE_DONE) {
    if (error) *error = sqliteError(StoreErrorCode::ReadFailed, c.db, rc, "cannot fetch " + entity.name());
    return false;
  }
  return true;
}

int PersistentStoreCoordinator::insertRowLocked(Connection c, const EntityDescription& entity, int64_t key,
                                                const ObjectSnapshot& snapshot) {
  // A plain insert: a row that is there already is never written over.
  std::string sql = "INSERT INTO " + quoted(entity.name()) + " (" + selectColumns(entity) + ") VALUES (?";
  for (size_t i = 0; i < entity.attributes().size(); ++i) sql += ", ?";
  Statement row(c.db, sql + ")", c.prepared);
  if (!row.ok()) return row.rc();
  row.bindInt(1, key);
  for (size_t i = 0; i < entity.attributes().size(); ++i) {
    row.bindAttribute(static_cast<int>(i) + 2, entity.attributes()[i], snapshot.attributes[i]);
  }
  const int rc = row.step();
  return rc == SQLITE_DONE ? writeRelationshipsLocked(c, entity, key, snapshot) : rc;
}

int PersistentStoreCoordinator::writeRelationshipsLocked(Connection c, const EntityDescription& entity, int64_t key,
                                                         const ObjectSnapshot& snapshot) {
  Statement clearRelations(
      c.db, "DELETE FROM " + quoted(kRelationTable) + " WHERE \"Z_OWNER_ENTITY\" = ? AND \"Z_OWNER\" = ?",
      c.prepared);
  if (!clearRelations.ok()) return clearRelations.rc();
  clearRelations.bindText(1, entity.name());
  clearRelations.bindInt(2, key);
  if (const int rc = clearRelations.step(); rc != SQLITE_DONE) return rc;
  Statement addRelation(c.db,
                        "INSERT INTO " + quoted(kRelationTable) +
                            " (\"Z_OWNER_ENTITY\", \"Z_OWNER\", \"Z_NAME\", \"Z_POSITION\", \"Z_TARGET\")"
                            " VALUES (?, ?, ?, ?, ?)",
                        c.prepared);
  if (!addRelation.ok()) return addRelation.rc();
  for (size_t r = 0; r < entity.relationships().size(); ++r) {
    const auto& members = snapshot.relationships[r];
    for (size_t position = 0; position < members.size(); ++position) {
      addRelation.reset();
      addRelation.bindText(1, entity.name());
      addRelation.bindInt(2, key);
      addRelation.bindText(3, entity.relationships()[r].name);
      addRelation.bindInt(4, static_cast<int64_t>(position));
      addRelation.bindInt(5, members[position]);
      if (const int rc = addRelation.step(); rc != SQLITE_DONE) return rc;
    }
  }
  return SQLITE_DONE;
}

int PersistentStoreCoordinator::writeChangeLocked(const ObjectChange& change, const EntityDescription& entity) {
  const int64_t key = change.id.primaryKey();
  const Connection store{db_, &prepared_};
  if (change.inserted) return insertRowLocked(store, entity, key, change.snapshot);
  // An object read before: its own row, and only what changed in it, so
  // what another writer changed in the same row meanwhile stays.
  bool present = false;
  if (!change.changedAttributes.empty()) {
    std::string sql = "UPDATE " + quoted(entity.name()) + " SET ";
    for (size_t n = 0; n < change.changedAttributes.size(); ++n) {
      sql += (n == 0 ? "" : ", ") + quoted(entity.attributes()[change.changedAttributes[n]].name) + " = ?";
    }
    Statement update(db_, sql + " WHERE " + quoted(kKeyColumn) + " = ?", &prepared_);
    if (!update.ok()) return update.rc();
    int index = 1;
    for (size_t i : change.changedAttributes) {
      update.bindAttribute(index++, entity.attributes()[i], change.snapshot.attributes[i]);
    }
    update.bindInt(index, key);
    if (const int rc = update.step(); rc != SQLITE_DONE) return rc;
    present = sqlite3_changes(db_) > 0;
  } else {
    Statement exists(db_, "SELECT 1 FROM " + quoted(entity.name()) + " WHERE " + quoted(kKeyColumn) + " = ?",
                     &prepared_);
    if (!exists.ok()) return exists.rc();
    exists.bindInt(1, key);
    const int rc = exists.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rc;
    present = rc == SQLITE_ROW;
  }
  // Read from a store that has since been replaced by a fresh one: the
  // object is written whole.
  if (!present) return insertRowLocked(store, entity, key, change.snapshot);
  if (change.changedRelationships.empty()) return SQLITE_DONE;
  return writeRelationshipsLocked(store, entity, key, change.snapshot);
}

bool PersistentStoreCoordinator::refuseAsReadOnlyLocked(Error* error) {
  if (error) {
    *error = makeStoreError(StoreErrorCode::ReadOnly, "the store " + storePath_ + " is read-only in this run (" +
                                                         readOnlyCause() + "): the save is not kept");
  }
  return false;
}

bool PersistentStoreCoordinator::refuseSaveLocked(Error e, Error* error) {
  const int writeError = store_detail::takeFailedWrite();
  execute(db_, "ROLLBACK", StoreErrorCode::WriteFailed, nullptr);
  // Its file system refuses locks now (a network disk whose lock service
  // went away), or takes no write (a disk remounted read-only after
  // errors): read as it is from now on, the save refused in its words.
  if (readAsItIsOnceLocksAreRefusedLocked(store_detail::takeRefusedLock())) return refuseAsReadOnlyLocked(error);
  if (writeError == EROFS && readAsItIsFromNowLocked([](const std::string& folder) {
        return "its folder " + folder + " is on a file system mounted read-only since the store was opened (" +
               std::strerror(EROFS) + "): the store is not written there; " + kHomeOnAWritableDisk;
      })) {
    return refuseAsReadOnlyLocked(error);
  }
  if (isStoreDamage(e)) damage_ = e;
  // SQLite writes no more to a store file that is no longer at its name
  // (its journal would have no name beside it): the file, its folder or
  // the home was moved or removed. That stands for the run, said as what
  // happened.
  // A home lost for the run refuses the journal's open at the path too,
  // which SQLite says as a file it cannot open: the home's words are the
  // cause.
  if (e.domain == kStoreErrorDomain && (e.userInfo["sqliteErrorCode"].intValue() == SQLITE_READONLY_DBMOVED ||
                                        !homeLostCause().empty())) {
    gone_ = goneError(storePath_);
    e = *gone_;
  } else if (isStoreLocked(e)) {
    Error locked = makeStoreError(StoreErrorCode::WriteFailed, "the store " + storePath_ +
                                                                  " is in use by another program (" +
                                                                  sqlite3_errstr(SQLITE_BUSY) +
                                                                  "): the save is not kept");
    locked.userInfo.set("sqliteErrorCode", e.userInfo["sqliteErrorCode"]);
    e = std::move(locked);
  }
  if (error) *error = std::move(e);
  return false;
}

bool PersistentStoreCoordinator::write(const std::vector<ObjectChange>& changes, Error* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!db_) {
    if (error) *error = makeStoreError(StoreErrorCode::NoPersistentStore, "no store");
    return false;
  }
  if (changes.empty()) return true;
  // Writing on in a damaged file could only spread the damage; the fresh
  // store a keep-aside put in its place is opened first.
  if (damage_ && freshAtPath_) openFreshStoreLocked();
  if (damage_) {
    if (error) *error = *damage_;
    return false;
  }
  if (!readOnly_.empty() && !takeLocksAgainLocked()) return refuseAsReadOnlyLocked(error);
  // Gone from its path: nothing more is written where it went.
  const bool file = !storePath_.empty();
  if (gone_ || (file && !stillAtItsPathLocked())) {
    if (error) *error = *gone_;
    return false;
  }
  // A look cut short ends before anything is written: a save through an
  // index that lacks rows could only add to the harm, and damage it finds
  // is kept aside rather than written on. It is made once, without a
  // bound: the save waits for its end either way, and a bound cut short
  // would begin it again from the first page. A look a passing cause
  // stopped (a page that cannot be read now) waits for its own try
  // (goOnWithLook, spaced by its caller: decision 371): made by each save,
  // it would meet the same cause again, and the save writes all the same.
  if (!lookUnfinished_.empty() && !lookStopped_) {
    actOnLookLocked(store_detail::lookToTheEnd(db_, storePath_, store_detail::kLookWithoutBound));
    if (damage_) {
      if (error) *error = *damage_;
      return false;
    }
  }
  noteChangeBehindLocked();
  // A store another program had open when it was opened takes the
  // write-ahead log now, when it can at once.
  if (file && !wal_) wal_ = setJournalMode(db_, "wal");
  store_detail::takeRefusedLock();
  store_detail::takeFailedWrite();
  Error failure;
  const auto fail = [&](Error e) { return refuseSaveLocked(std::move(e), error); };
  if (!execute(db_, "BEGIN IMMEDIATE", StoreErrorCode::WriteFailed, &failure)) return fail(failure);
  // Indexes the look at the open found hurt and could not rebuild then: a
  // save through them could only add to the harm (a row not found by its
  // key is inserted twice).
  if (!unrebuilt_.empty() && !rebuildIndexes(db_, unrebuilt_, &failure)) return fail(failure);
  if (!claimUnreservedKeysLocked(changes, &failure)) return fail(failure);
  for (const auto& change : changes) {
    const EntityDescription* entity = model_->entityNamed(change.id.entityName());
    if (!entity) continue;
    if (const int rc = writeChangeLocked(change, *entity); rc != SQLITE_DONE) {
      return fail(sqliteError(StoreErrorCode::WriteFailed, db_, rc, "cannot save " + entity->name()));
    }
  }
  if (!execute(db_, "COMMIT", StoreErrorCode::WriteFailed, &failure)) return fail(failure);
  if (!unrebuilt_.empty()) {
    logLine("platform::PersistentStoreCoordinator: the store " + storePath_ + " had indexes that did not match "
            "their tables: " + namesOf(unrebuilt_) + " rebuilt from the tables with the first save written, every "
            "row kept");
    unrebuilt_.clear();
    decideReadAroundLocked();
  }
  checkpointLocked();
  return true;
}

void PersistentStoreCoordinator::checkpointLocked() {
  // What a save wrote goes into the store file at once and the log is
  // emptied: between saves the store is its file alone, which a backup
  // copying the folder file by file takes whole. Another program's read
  // keeps the log from being emptied (SQLite then writes what that read
  // lets it); that is not waited for here: emptyLog() tries again.
  if (!wal_ || !db_) return noteStandingLocked();
  int logged = -1;  // frames in the log, and how many of them are in the file
  int inFile = -1;
  const auto checkpoint = [this, &logged, &inFile] {
    sqlite3_busy_handler(db_, nullptr, nullptr);
    const int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, &logged, &inFile);
    sqlite3_busy_handler(db_, waitWhileLocked, nullptr);
    return rc;
  };
  int rc = checkpoint();
  std::string behind;
  if ((rc & 0xff) == SQLITE_BUSY) {
    // Kept by a read of this process's readers' connection, or another
    // program's: tried once more with the readers' connection held still,
    // once its read under way (which never waits for a lock) is done, so a
    // log still kept is another program's doing. A read of its own that
    // lasts longer (or waits for this thread) is named as the cause.
    std::unique_lock<std::timed_mutex> readers(readerMutex_, std::defer_lock);
    if (readers.try_lock_for(std::chrono::duration<double>(kOwnReadWaitSeconds))) rc = checkpoint();
    behind = readers.owns_lock() ? "another program is reading the store"
                                 : "a read of this application's own was under way";
    // Every save went into the file, and only the log's cut waits for that
    // read (which began after the save): the file alone holds every save.
    if ((rc & 0xff) == SQLITE_BUSY && logged >= 0 && inFile >= logged) rc = SQLITE_OK;
  }
  if (rc == SQLITE_OK) behind.clear();
  // The look beside the saves reads in one transaction: the log is emptied
  // at its end (endLookBesideTheSaves), not said as another program's read.
  if ((rc & 0xff) == SQLITE_BUSY && besideLookRuns_.load()) behind.clear();
  // A checkpoint that failed for another cause leaves saves in the log only
  // when it holds any: one of no frame (as SQLite counts them, or by its
  // size when it could not count) holds none.
  if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY) {
    const bool noFrame = logged >= 0 ? inFile >= logged : !logHoldsFrames(storePath_);
    behind = noFrame ? std::string() : sqlite3_errmsg(db_);
  }
  noteStandingLocked();
  std::lock_guard<std::mutex> lock(stateMutex_);
  logBehind_ = std::move(behind);
}

void PersistentStoreCoordinator::noteStandingLocked() {
  if (!storePath_.empty()) standing_ = store_detail::standingOf(storePath_);
}

void PersistentStoreCoordinator::noteChangeBehindLocked() {
  // Between two writes of the run the file stands as the first left it,
  // unless another program wrote to it (or its bytes were changed under
  // the run).
  if (standing_ && !storePath_.empty() && store_detail::standingOf(storePath_) != standing_) changedBehind_ = true;
}

bool PersistentStoreCoordinator::emptyLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  {
    std::lock_guard<std::mutex> state(stateMutex_);
    if (logBehind_.empty()) return true;
  }
  checkpointLocked();
  std::lock_guard<std::mutex> state(stateMutex_);
  return logBehind_.empty();
}

std::string PersistentStoreCoordinator::savesOnlyInLog() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return logBehind_;
}

}  // namespace platform

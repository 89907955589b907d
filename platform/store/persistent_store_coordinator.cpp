#include "platform/store/persistent_store_coordinator.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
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
#include "platform/store/store_image.h"
#include "platform/store/store_vfs.h"
#include "platform/store/value_transformer.h"

namespace platform {
namespace {

using store_detail::BoundFetch;
using store_detail::ObjectChange;
using store_detail::ObjectSnapshot;

constexpr const char* kMetadataTable = "Z_METADATA";
constexpr const char* kRelationTable = "Z_RELATION";
constexpr const char* kPrimaryKeyTable = "Z_PRIMARYKEY";
constexpr const char* kKeyColumn = "Z_PK";
// Keys are reserved 16 at a time, then twice as many each time up to 4096,
// so a large answer costs few write transactions.
constexpr int64_t kFirstKeyBlock = 16;
constexpr int64_t kLargestKeyBlock = 4096;
// How long a checkpoint kept by a read waits for a read of the readers'
// connection under way to end, to tell whose read keeps the log.
constexpr double kOwnReadWaitSeconds = 0.1;

// Names come from the model, which admits plain identifiers only; quoting
// keeps them names whatever they are.
std::string quoted(const std::string& name) { return "\"" + name + "\""; }

const char* columnType(AttributeType type) {
  switch (type) {
    case AttributeType::String: return "TEXT";
    case AttributeType::Double:
    case AttributeType::Date: return "REAL";
    case AttributeType::Transformable: return "BLOB";
    default: return "INTEGER";
  }
}

thread_local bool storeThread = false;

// A file SQLite finds corrupt or not a database is damaged, whatever was
// being done with it; one another connection holds locked is in use by
// another program.
Error sqliteError(StoreErrorCode code, sqlite3* db, int rc, const std::string& what) {
  const int primary = rc & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) code = StoreErrorCode::Damaged;
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (primary == SQLITE_BUSY) message = "the store is in use by another program (" + message + ")";
  Error error = makeStoreError(code, what + ": " + message);
  error.userInfo.set("sqliteErrorCode", Value(rc));
  return error;
}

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

// SQLite's busy handler: on a store thread, true (go on) while the present
// wait is shorter than the bound, after a nap; the naps grow as SQLite's
// own do. Any other thread does not wait.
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

// Why a store file SQLite finds moved is no longer at its path: the home
// lost for the run, its folder gone, or the file itself moved or removed.
std::string goneCause(const std::string& path) {
  if (std::string lost = homeLostCause(); !lost.empty()) return lost;
  const FileFolder folder(path);
  if (folder.fd() < 0) return "its folder " + folder.folder() + " was moved or removed while the application runs";
  return "it was moved or removed while the application runs";
}

// One prepared statement; values are bound, never written into the text.
// Made with a cache, it is taken from there when the cache holds one of the
// same text, and goes back there, reset, when done: the reads that run once
// per object looked up are not compiled again each time.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql, PreparedStatements* cache = nullptr) : cache_(cache), sql_(sql) {
    if (cache_) {
      auto it = cache_->find(sql);
      if (it != cache_->end()) {
        stmt_ = it->second;
        cache_->erase(it);
        return;
      }
    }
    rc_ = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc_ != SQLITE_OK) cache_ = nullptr;
  }
  ~Statement() {
    if (cache_ && stmt_ && !cache_->count(sql_)) {
      reset();
      (*cache_)[sql_] = stmt_;
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
  int rc() const { return rc_; }

  void bindText(int index, const std::string& text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bindInt(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  void bindNull(int index) { sqlite3_bind_null(stmt_, index); }
  void bindBlob(int index, const std::string& data) {
    sqlite3_bind_blob(stmt_, index, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
  }
  // A value in the form its attribute keeps.
  void bindValue(int index, const Value& value) {
    if (value.isAbsentOrNull()) {
      bindNull(index);
    } else if (value.isBool()) {
      bindInt(index, value.boolValue() ? 1 : 0);
    } else if (value.isNumber() && value.json().is_number_integer()) {
      bindInt(index, value.integerValue());
    } else if (value.isNumber()) {
      sqlite3_bind_double(stmt_, index, value.doubleValue());
    } else if (value.isString()) {
      bindText(index, *value.stringValue());
    } else {
      bindNull(index);
    }
  }

  // A value of the attribute, through its transformer for a transformable
  // one.
  void bindAttribute(int index, const AttributeDescription& a, const Value& value) {
    if (a.type != AttributeType::Transformable) {
      bindValue(index, value);
      return;
    }
    auto transformer = ValueTransformer::valueTransformerForName(a.valueTransformerName);
    std::optional<std::string> data;
    if (transformer && !value.isAbsentOrNull()) data = transformer->transformedValue(value);
    if (data) {
      bindBlob(index, *data);
    } else {
      bindNull(index);
    }
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() {
    rc_ = sqlite3_step(stmt_);
    return rc_;
  }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  int64_t intColumn(int i) const { return sqlite3_column_int64(stmt_, i); }
  std::string textColumn(int i) const {
    const auto* p = sqlite3_column_blob(stmt_, i);
    const int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  // The column read as the attribute's type.
  Value attributeColumn(int i, const AttributeDescription& a) const {
    const int type = sqlite3_column_type(stmt_, i);
    if (type == SQLITE_NULL) {
      if (a.type == AttributeType::Transformable) return reverse(a, std::nullopt);
      return Value();
    }
    if (a.type == AttributeType::Transformable) return reverse(a, textColumn(i));
    Value raw;
    switch (type) {
      case SQLITE_INTEGER: raw = Value(static_cast<long long>(sqlite3_column_int64(stmt_, i))); break;
      case SQLITE_FLOAT: raw = Value(sqlite3_column_double(stmt_, i)); break;
      default: raw = Value(textColumn(i)); break;
    }
    return store_detail::coerceAttributeValue(raw, a.type);
  }

 private:
  static Value reverse(const AttributeDescription& a, const std::optional<std::string>& data) {
    auto transformer = ValueTransformer::valueTransformerForName(a.valueTransformerName);
    if (!transformer || !transformer->allowsReverseTransformation()) return Value();
    return transformer->reverseTransformedValue(data);
  }

  PreparedStatements* cache_;
  std::string sql_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

bool execute(sqlite3* db, const std::string& sql, StoreErrorCode code, Error* error) {
  Statement s(db, sql);
  int rc = s.ok() ? s.step() : s.rc();
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  if (error) *error = sqliteError(code, db, rc, "statement failed");
  return false;
}

// How long a look at a store file may go on, and what tests set of it.
struct CheckBound {
  std::mutex mutex;
  double seconds = kStoreCheckSeconds;
};
CheckBound& checkBound() {
  static auto* bound = new CheckBound();
  return *bound;
}

// SQLite's progress handler for a look: stop once its time is up.
int cutShortWhenDue(void* due) {
  return std::chrono::steady_clock::now() >= *static_cast<std::chrono::steady_clock::time_point*>(due) ? 1 : 0;
}

// What a look at a store file found.
struct StoreLook {
  std::vector<std::string> findings;  // SQLite's words for each fault; none when the store is whole
  std::set<std::string> indexes;      // the indexes named, when every finding is one index's alone
  std::string unfinished;             // why the look did not end; its findings then tell nothing
};

// The index a finding of SQLite's integrity check names, when the finding
// is that index's alone (its entries do not match its table's rows: a row
// missing from it, entries too many or repeated); empty for any other.
std::string indexOfFinding(const std::string& finding) {
  static const std::string kMissing = " missing from index ";
  static const std::string kMarks[] = {"wrong # of entries in index ", "non-unique entry in index "};
  if (finding.rfind("row ", 0) == 0) {
    const size_t at = finding.find(kMissing);
    if (at != std::string::npos && finding.find_first_not_of("0123456789", 4) == at) {
      return finding.substr(at + kMissing.size());
    }
  }
  for (const std::string& mark : kMarks) {
    if (finding.rfind(mark, 0) == 0) return finding.substr(mark.size());
  }
  return "";
}

// SQLite's integrity check of the file open in db (every page, row and
// index), cut short once kStoreCheckSeconds (or the tests' bound) went by.
StoreLook lookAt(sqlite3* db) {
  double seconds = kStoreCheckSeconds;
  {
    CheckBound& bound = checkBound();
    std::lock_guard<std::mutex> lock(bound.mutex);
    seconds = bound.seconds;
  }
  StoreLook look;
  auto due = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  sqlite3_progress_handler(db, 100, cutShortWhenDue, &due);
  int rc = SQLITE_OK;
  {
    Statement s(db, "PRAGMA integrity_check");
    rc = s.rc();
    const bool prepared = s.ok();
    while (prepared && (rc = s.step()) == SQLITE_ROW) {
      std::string finding = s.textColumn(0);
      if (finding == "ok") continue;
      // The page checks come as one finding of several lines.
      static const std::string kHeading = "*** in database main ***\n";
      if (finding.rfind(kHeading, 0) == 0) finding.erase(0, kHeading.size());
      std::replace(finding.begin(), finding.end(), '\n', ';');
      look.findings.push_back(std::move(finding));
    }
  }
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  const int primary = rc & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
    look.findings.push_back(sqlite3_errmsg(db));
  } else if (primary == SQLITE_INTERRUPT) {
    char took[32];
    std::snprintf(took, sizeof took, "%g", seconds);
    look.unfinished = std::string("it takes longer than ") + took + " s";
  } else if (rc != SQLITE_DONE) {
    look.unfinished = sqlite3_errmsg(db);
  }
  for (const std::string& finding : look.findings) {
    const std::string index = indexOfFinding(finding);
    if (index.empty()) {
      look.indexes.clear();
      break;
    }
    look.indexes.insert(index);
  }
  return look;
}

// The first findings of a look, as one text.
std::string summaryOf(const std::vector<std::string>& findings) {
  constexpr size_t kSaid = 3;
  std::string summary;
  for (size_t i = 0; i < findings.size() && i < kSaid; ++i) summary += (i == 0 ? "" : "; ") + findings[i];
  if (findings.size() > kSaid) summary += "; and " + std::to_string(findings.size() - kSaid) + " more";
  return summary;
}

// Rebuilds the indexes from their tables, inside the transaction under
// way; false with the cause in failure.
bool rebuildIndexes(sqlite3* db, const std::set<std::string>& indexes, Error* failure) {
  bool ok = true;
  for (auto it = indexes.begin(); ok && it != indexes.end(); ++it) {
    ok = execute(db, "REINDEX " + quoted(*it), StoreErrorCode::WriteFailed, failure);
  }
  return ok;
}

// The indexes' names, as one text.
std::string namesOf(const std::set<std::string>& indexes) {
  std::string names;
  for (const std::string& index : indexes) names += (names.empty() ? "" : ", ") + index;
  return names;
}

// Looks at the store file open in db for writing before it is used, and
// again when a save or a read met damage in it. Indexes that alone do not
// match their tables are rebuilt from the tables, in one transaction, said
// in one line and named in *rebuilt, and the store is looked at again; the
// damage found beyond them is returned. Nothing when the store is whole,
// when the look did not end (said: the store is used as it is), or when
// the rebuild must wait (another program's lock, a full disk: said, the
// indexes named in *waiting, which the next save rebuilds before it writes).
std::optional<Error> lookAtStore(sqlite3* db, const std::string& path, std::vector<std::string>* rebuilt,
                                 std::set<std::string>* waiting) {
  const std::string store = "platform::PersistentStoreCoordinator: the store " + path;
  StoreLook look = lookAt(db);
  if (!look.unfinished.empty()) {
    logLine(store + " cannot be looked at whole (" + look.unfinished + "): it is used as it is");
    return std::nullopt;
  }
  if (look.findings.empty()) return std::nullopt;
  if (!look.indexes.empty()) {
    const std::string names = namesOf(look.indexes);
    Error failure;
    bool ok = execute(db, "BEGIN IMMEDIATE", StoreErrorCode::WriteFailed, &failure) &&
              rebuildIndexes(db, look.indexes, &failure) &&
              execute(db, "COMMIT", StoreErrorCode::WriteFailed, &failure);
    if (!ok) execute(db, "ROLLBACK", StoreErrorCode::WriteFailed, nullptr);
    const int primary = failure.userInfo["sqliteErrorCode"].intValue() & 0xff;
    if (!ok && !isStoreDamage(failure) && primary != SQLITE_CONSTRAINT) {
      logError(store + " has indexes that do not match their tables (" + summaryOf(look.findings) +
               "), which cannot be rebuilt now (" + failure.localizedDescription() +
               "): it is read as it is, and they are rebuilt before the next save is written");
      if (waiting) *waiting = look.indexes;
      return std::nullopt;
    }
    StoreLook again = ok ? lookAt(db) : StoreLook{{failure.localizedDescription()}, {}, ""};
    if (again.findings.empty()) {
      logLine(store + " had indexes that did not match their tables (" + summaryOf(look.findings) + "): " +
              names + " rebuilt from the tables, every row kept" +
              (again.unfinished.empty() ? std::string() : " (not looked at again: " + again.unfinished + ")"));
      if (rebuilt) rebuilt->assign(look.indexes.begin(), look.indexes.end());
      return std::nullopt;
    }
    look = std::move(again);
  }
  Error damage = makeStoreError(StoreErrorCode::Damaged, "its check finds " + summaryOf(look.findings));
  damage.userInfo.set("sqliteErrorCode", Value(SQLITE_CORRUPT));
  damage.userInfo.set("path", path);
  return damage;
}

std::string primaryKeyTableStatement(const char* ifNotExists) {
  return std::string("CREATE TABLE ") + ifNotExists + quoted(kPrimaryKeyTable) +
         " (\"Z_ENTITY\" TEXT PRIMARY KEY, \"Z_MAX\" INTEGER NOT NULL)";
}

std::string selectColumns(const EntityDescription& entity) {
  std::string columns = quoted(kKeyColumn);
  for (const auto& a : entity.attributes()) columns += ", " + quoted(a.name);
  return columns;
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

void closeDatabase(sqlite3*& db) {
  if (db) sqlite3_close_v2(db);
  db = nullptr;
}

void finalizeAll(PreparedStatements& prepared) {
  for (auto& [sql, statement] : prepared) sqlite3_finalize(statement);
  prepared.clear();
}

// Asks for a journal mode without waiting for a lock: whether SQLite
// answers that it is in it now.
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

// The refusal of every save once the store file is no longer at its path.
Error goneError(const std::string& path) {
  Error gone = makeStoreError(StoreErrorCode::Gone, "the store " + path + " is no longer at its path (" +
                                                        goneCause(path) +
                                                        "): nothing more is saved in this run, so the save is not "
                                                        "kept; the next start opens the store found at the path, "
                                                        "or makes a new one there");
  gone.userInfo.set("path", path);
  return gone;
}

// The name SQLite is given for a path: never read as a URI ("file:" at
// its start), whatever the path holds.
std::string sqliteName(const std::string& path) { return path.rfind("file:", 0) == 0 ? "./" + path : path; }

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

// "owned by uid <n>, mode <bits in octal>".
std::string ownerAndMode(const struct stat& status) {
  char bits[8];
  std::snprintf(bits, sizeof bits, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  return "owned by uid " + std::to_string(status.st_uid) + ", mode " + bits;
}

// Whether the folder open as fd is immutable (its "i" attribute, chattr
// +i): nothing can be made in it, whatever its mode says.
bool immutableFolder(int fd) {
  int flags = 0;
  return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0;
}

// Why the store's log and its index cannot be made in its folder (open as
// folder, at path), with what to do, for the error number met making them
// (a folder this user may not write in, an immutable one, a read-only
// medium, a full disk); empty for any other. The folder's owner and mode
// are looked at as they are now.
std::string logCannotBeMade(int folder, const std::string& path, int error) {
  const std::string where = "its folder " + path;
  const std::string cannot = ": the store's log cannot be made beside it; ";
  const std::string again = " and start the application again";
  if (error == ENOSPC || error == EDQUOT) {
    return "the disk of " + where + " is full (" + std::strerror(error) + ")" + cannot +
           "make room on that disk" + again;
  }
  if (error == EROFS) {
    return where + " is on a read-only file system (" + std::strerror(error) + ")" + cannot + kHomeOnAWritableDisk;
  }
  if (error != EACCES && error != EPERM) return "";
  struct stat status {};
  if (folder < 0 || ::fstat(folder, &status) != 0) return "";
  if (error == EPERM && immutableFolder(folder)) {
    return where + " (" + ownerAndMode(status) + ") is immutable (its i attribute is set): no file can be made in "
           "it, whatever its mode" + cannot + "take the attribute away (chattr -i " + path + ", as root)" + again;
  }
  const uid_t uid = ::geteuid();
  const std::string user = std::to_string(uid);
  const std::string refused = where + " (" + ownerAndMode(status) + ") does not let uid " + user + " make files in it";
  if (status.st_uid == uid && (status.st_mode & S_IWUSR) != 0) {
    // Its mode lets its owner write: what refuses is no mode (an access
    // control list, a security module, the file system).
    return refused + " (" + std::strerror(error) + ", which its mode does not explain)" + cannot +
           "let this user make files there, or set PLATFORM_HOME to a folder of this user's," + again;
  }
  if (status.st_uid == uid) return refused + cannot + "give the folder its write back (chmod u+w " + path + ")" + again;
  if (status.st_uid == 0) {
    return refused + cannot + "give the folder to uid " + user + " (chown " + user + " " + path + ")" + again;
  }
  // Another user's: a chown or chmod there would hand that user's files to
  // this one.
  return refused + ": it is another user's, and the store's log cannot be made beside the store; set "
                   "PLATFORM_HOME to a folder of this user's" + again;
}

// The words of a store read as it is because its folder (open as folder,
// at path) took no new file at the open (error): as they stand now, the
// folder's owner and mode looked at again; one that takes files now says
// that the store is read as it was.
std::string folderTookNoFile(int folder, const std::string& path, int error) {
  const int now = folder < 0 ? error : (::faccessat(folder, ".", W_OK, AT_EACCESS) == 0 ? 0 : errno);
  if (now == 0) {
    struct stat status {};
    const std::string mode = ::fstat(folder, &status) == 0 ? " (" + ownerAndMode(status) + " now)" : "";
    return "its folder " + path + mode + " did not let uid " + std::to_string(::geteuid()) +
           " make files in it when the store was opened (" + std::strerror(error) +
           "): the store's log could not be made beside it, and the store is read as it was then; start the "
           "application again to keep what it saves";
  }
  const std::string words = logCannotBeMade(folder, path, now);
  return words.empty() ? logCannotBeMade(folder, path, error) : words;
}

// Why the store's folder takes no new file, as looked at before anything
// is opened: the error number, 0 when it does as far as that tells.
int folderTakesNoFile(const FileFolder& folder) {
  if (folder.fd() < 0 || ::faccessat(folder.fd(), ".", W_OK, AT_EACCESS) == 0) return 0;
  return logCannotBeMade(folder.fd(), folder.folder(), errno).empty() ? 0 : errno;
}

// Why the store's log or its index, there already, cannot be written by
// this process: another user's files (a program run as root left them), or
// files of this user's whose mode refuses its owner's write, which SQLite
// would open for reading only, refusing every save in its own words. The
// words name them, whose they are as they stand now, and what to do; empty
// when there is none such.
std::string logNotWritable(int folder, const std::string& name, const std::string& path) {
  if (folder < 0) return "";
  struct Files {
    std::string named;
    std::vector<std::string> paths;
    void add(const std::string& what, const std::string& file, const struct stat& status) {
      named += (named.empty() ? what : " and " + what) + file + " (" + ownerAndMode(status) + ")";
      paths.push_back(file);
    }
    std::string listed() const {
      std::string files;
      for (const std::string& file : paths) files += " " + file;
      return files;
    }
  };
  Files theirs;
  Files own;
  const uid_t uid = ::geteuid();
  static const std::pair<const char*, const char*> kFiles[] = {{"-wal", "its log "}, {"-shm", "its log's index "}};
  for (const auto& [suffix, what] : kFiles) {
    const std::string file = name + suffix;
    struct stat status {};
    if (::fstatat(folder, file.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
        ::faccessat(folder, file.c_str(), R_OK | W_OK, AT_EACCESS) == 0) {
      continue;
    }
    (status.st_uid == uid ? own : theirs).add(what, path + suffix, status);
  }
  const std::string user = std::to_string(uid);
  const std::string cannot = ": the store's saves cannot be kept beside it; ";
  std::vector<std::string> parts;
  if (!theirs.paths.empty()) {
    parts.push_back(theirs.named + " cannot be written by uid " + user + cannot + "give " +
                    (theirs.paths.size() == 1 ? "it" : "them") + " to uid " + user + " (chown " + user +
                    theirs.listed() + ")");
  }
  if (!own.paths.empty()) {
    const bool one = own.paths.size() == 1;
    parts.push_back(own.named + (one ? " is" : " are") + " this user's and read-only" + cannot + "give " +
                    (one ? "it its" : "them their") + " write back (chmod u+w" + own.listed() + ")");
  }
  if (parts.empty()) return "";
  std::string words;
  for (const std::string& part : parts) words += (words.empty() ? "" : "; ") + part;
  return words + " and start the application again";
}

// The words of a store read as it is because its log or its index could
// not be written at the open: as they stand now; once they can be, that the
// store is read as it was.
std::string logWasNotWritable(int folder, const std::string& name, const std::string& path) {
  const std::string now = logNotWritable(folder, name, path);
  if (!now.empty()) return now;
  return "its log " + path + "-wal or its log's index " + path + "-shm could not be written by uid " +
         std::to_string(::geteuid()) + " when the store was opened: the store is read as it was then; start the "
         "application again to keep what it saves";
}

// Why the store's folder (open as folder, at path) takes no lock for the
// store, its file system refusing every lock (error: a network disk whose
// lock service is not running): the store is not written without them.
std::string locksRefused(const std::string& path, int error) {
  return "its folder " + path + " is on a file system that takes no lock (" + std::strerror(error) +
         "), as a network disk whose lock service is not running: the store is not written without its locks; " +
         kHomeOnADiskWithLocks;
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

// What an open that went no further made beside the store (the log and its
// index, missing before it) goes again, so nothing is left there: a log
// holding frames, a file of another user or one that another program has
// open stays.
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

// The store file an open made where none was, which went no further (its
// file system takes no lock): removed while it is empty and this user's, so
// nothing is left of the open.
void removeEmptyStoreMade(const FileFolder& folder) {
  struct stat status {};
  if (folder.fd() < 0 || ::fstatat(folder.fd(), folder.name().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || status.st_size != 0) {
    return;
  }
  ::unlinkat(folder.fd(), folder.name().c_str(), 0);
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

namespace store_detail {

void markStoreThread() { storeThread = true; }
bool onStoreThread() { return storeThread; }

}  // namespace store_detail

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
  finalizeAll(readerPrepared_);
  closeDatabase(reader_);
  dropPreparedLocked();
  closeDatabase(db_);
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

  if (hasMetadata) {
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
    if (s.textColumn(0) != model_->signature()) {
      if (error) {
        *error = makeStoreError(StoreErrorCode::IncompatibleModel,
                                "the store was written with another model than \"" + model_->name() + "\"");
      }
      return false;
    }
    // Lookups work without them, only slower: a store that cannot take
    // them (read-only, full) is still opened.
    if (readOnly) return true;
    for (const auto& sql : indexStatements(*model_)) {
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
  if (tables > 0) {
    if (error) *error = makeStoreError(StoreErrorCode::NotAStore, "the file holds a database of something else");
    return false;
  }

  // A new store: every table in one transaction.
  if (!execute(db, "BEGIN IMMEDIATE", StoreErrorCode::CannotOpen, error)) return false;
  std::vector<std::string> statements;
  statements.push_back(primaryKeyTableStatement(""));
  statements.push_back("CREATE TABLE " + quoted(kMetadataTable) +
                       " (\"Z_KEY\" TEXT PRIMARY KEY, \"Z_VALUE\" TEXT NOT NULL)");
  statements.push_back("CREATE TABLE " + quoted(kRelationTable) +
                       " (\"Z_OWNER_ENTITY\" TEXT NOT NULL, \"Z_OWNER\" INTEGER NOT NULL, \"Z_NAME\" TEXT NOT NULL,"
                       " \"Z_POSITION\" INTEGER NOT NULL, \"Z_TARGET\" INTEGER NOT NULL,"
                       " PRIMARY KEY (\"Z_OWNER_ENTITY\", \"Z_OWNER\", \"Z_NAME\", \"Z_POSITION\")) WITHOUT ROWID");
  for (const EntityDescription* entity : model_->entities()) {
    std::string sql = "CREATE TABLE " + quoted(entity->name()) + " (" + quoted(kKeyColumn) + " INTEGER PRIMARY KEY";
    for (const auto& a : entity->attributes()) sql += ", " + quoted(a.name) + " " + columnType(a.type);
    statements.push_back(sql + ")");
  }
  for (auto& sql : indexStatements(*model_)) statements.push_back(std::move(sql));
  bool ok = true;
  for (const auto& sql : statements) {
    if (!(ok = execute(db, sql, StoreErrorCode::CannotOpen, error))) break;
  }
  if (ok) {
    Statement s(db, "INSERT INTO " + quoted(kMetadataTable) + " (\"Z_KEY\", \"Z_VALUE\") VALUES (?, ?)");
    ok = s.ok();
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"model", model_->name()},
                                     std::pair<std::string, std::string>{"signature", model_->signature()}}) {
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
  static const std::vector<std::string> suffixes{"-journal", "-wal", "-shm"};
  return suffixes;
}

sqlite3* PersistentStoreCoordinator::openStoreFile(const std::string& path, Error* error, OpenedFile* opened) {
  auto fail = [&](Error e) -> sqlite3* {
    e.userInfo.set("path", path);
    if (error) *error = std::move(e);
    return nullptr;
  };
  // What is at the path and beside it, looked at as a read opens it, without
  // following a link: SQLite would take a directory or a file without read
  // access for a file it cannot open, and the damaged thing is kept aside
  // by the caller. A file of several links is no damage: SQLite's open gives
  // it a file of its own (store_vfs.h).
  const FileRead found = inspectFile(path);
  if (found.notOurs()) {
    return fail(makeStoreError(StoreErrorCode::CannotOpen, "cannot open the store: it is " + found.failure +
                                                               "; give it back with chown " +
                                                               std::to_string(::geteuid()) + " " + path));
  }
  if (found.damaged() || found.passingError()) {
    return fail(makeStoreError(found.damaged() ? StoreErrorCode::Damaged : StoreErrorCode::CannotOpen,
                               "cannot open the store: " + found.failure));
  }
  std::vector<std::string> missing;  // companions not there before the open
  for (const std::string& suffix : companionSuffixes()) {
    // A journal SQLite did not leave there (anything but a regular file)
    // goes aside alone: the store is opened without it.
    const std::string companion = path + suffix;
    const FileRead beside = inspectFile(companion);
    // Another user's log or index is read as it is (below); another user's
    // rollback journal may hold a save that never ended.
    if (beside.passingError() || (beside.notOurs() && suffix == "-journal")) {
      return fail(makeStoreError(StoreErrorCode::CannotOpen, "cannot open the store: " + companion + ": " +
                                                                 beside.failure));
    }
    if (beside.missing()) missing.push_back(suffix);
    if (!beside.damaged()) continue;
    const std::string notKept =
        store_detail::keepStoreCompanionAside(companion, beside, "the store is opened without it");
    if (!notKept.empty()) {
      return fail(makeStoreError(StoreErrorCode::CannotOpen, "cannot open the store: " + companion + ": " + notKept));
    }
  }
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
    opened->damage = lookAtStore(db, path, nullptr, &opened->unrebuilt);
    return db;
  }
  // A file system that takes no lock (a network disk whose lock service is
  // not running) would have every save wait for a lock no program holds:
  // the store is read as it is, and nothing the open made is left.
  if (const int refused = store_detail::takeRefusedLock(); refused != 0) {
    removeWhatTheOpenMade(path, missing);
    const std::string cause = locksRefused(folderPath, refused);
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

sqlite3* PersistentStoreCoordinator::openAsItIs(const std::string& path, std::string cause, Error* error,
                                                OpenedFile* opened) {
  std::string failure;
  size_t commits = 0;
  sqlite3* db = openImageOf(path, failure, commits);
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

void PersistentStoreCoordinator::takeStoreFileLocked(sqlite3* db, const std::string& path, const OpenedFile& opened) {
  dropPreparedLocked();
  closeDatabase(db_);
  db_ = db;
  wal_ = opened.wal;
  keyBlocks_.clear();
  damage_ = opened.damage;
  damageLookedAt_ = damage_.has_value();
  unrebuilt_ = opened.unrebuilt;
  indexesWaiting_.store(!unrebuilt_.empty());
  gone_.reset();
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    logBehind_.clear();
  }
  // What a run ended in the middle of left in the log goes into the file,
  // unless the file is damaged: it is kept aside with its log as it is.
  if (!damage_) checkpointLocked();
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
                                                            const Value&, Error* error) {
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
  sqlite3* db = openStoreFile(path, error, &opened);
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

std::optional<Error> PersistentStoreCoordinator::damage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return damage_;
}

std::optional<int64_t> PersistentStoreCoordinator::fileKeyFloorLocked(const std::string& entityName) {
  if (!db_) return std::nullopt;
  Statement rows(db_, "SELECT max(" + quoted(kKeyColumn) + ") FROM " + quoted(entityName), &prepared_);
  if (!rows.ok() || rows.step() != SQLITE_ROW) return std::nullopt;
  int64_t floor = rows.intColumn(0);
  // A store written before keys were reserved in it has no such table.
  Statement reserved(db_, "SELECT \"Z_MAX\" FROM " + quoted(kPrimaryKeyTable) + " WHERE \"Z_ENTITY\" = ?",
                     &prepared_);
  if (reserved.ok()) {
    reserved.bindText(1, entityName);
    const int rc = reserved.step();
    if (rc == SQLITE_ROW) floor = std::max(floor, reserved.intColumn(0));
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::nullopt;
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
  const bool began = db_ && !damage_ && readOnly_.empty() && !gone_ && (!file || stillAtItsPathLocked()) &&
                     execute(db_, "BEGIN IMMEDIATE", StoreErrorCode::WriteFailed, &beginError);
  if (const auto inFile = fileKeyFloorLocked(entityName)) floor = std::max(floor, *inFile);
  bool reserved = false;
  std::string why = isStoreLocked(beginError) ? "while it was in use by another program"
                                              : "while it could not take them";
  if (began) {
    Statement reserve(db_,
                      "INSERT INTO " + quoted(kPrimaryKeyTable) +
                          " (\"Z_ENTITY\", \"Z_MAX\") VALUES (?, ?)"
                          " ON CONFLICT (\"Z_ENTITY\") DO UPDATE SET \"Z_MAX\" = excluded.\"Z_MAX\"",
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
  return refused != 0 &&
         readAsItIsFromNowLocked([refused](const std::string& folder) { return locksRefused(folder, refused); });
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
  if (s.step() != SQLITE_ROW) return std::nullopt;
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
  return withReadConnection([&](Connection c) { return fetchSnapshotsLocked(c, fetch, candidates, error); });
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
  // While hurt indexes wait to be rebuilt, the rows are read from the table
  // itself: an index that lacks a row would hide it.
  if (indexesWaiting_.load()) sql += " NOT INDEXED";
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

int PersistentStoreCoordinator::insertRowLocked(const EntityDescription& entity, int64_t key,
                                                const ObjectSnapshot& snapshot) {
  // A plain insert: a row that is there already is never written over.
  std::string sql = "INSERT INTO " + quoted(entity.name()) + " (" + selectColumns(entity) + ") VALUES (?";
  for (size_t i = 0; i < entity.attributes().size(); ++i) sql += ", ?";
  Statement row(db_, sql + ")", &prepared_);
  if (!row.ok()) return row.rc();
  row.bindInt(1, key);
  for (size_t i = 0; i < entity.attributes().size(); ++i) {
    row.bindAttribute(static_cast<int>(i) + 2, entity.attributes()[i], snapshot.attributes[i]);
  }
  const int rc = row.step();
  return rc == SQLITE_DONE ? writeRelationshipsLocked(entity, key, snapshot) : rc;
}

int PersistentStoreCoordinator::writeRelationshipsLocked(const EntityDescription& entity, int64_t key,
                                                         const ObjectSnapshot& snapshot) {
  Statement clearRelations(
      db_, "DELETE FROM " + quoted(kRelationTable) + " WHERE \"Z_OWNER_ENTITY\" = ? AND \"Z_OWNER\" = ?", &prepared_);
  if (!clearRelations.ok()) return clearRelations.rc();
  clearRelations.bindText(1, entity.name());
  clearRelations.bindInt(2, key);
  if (const int rc = clearRelations.step(); rc != SQLITE_DONE) return rc;
  Statement addRelation(db_,
                        "INSERT INTO " + quoted(kRelationTable) +
                            " (\"Z_OWNER_ENTITY\", \"Z_OWNER\", \"Z_NAME\", \"Z_POSITION\", \"Z_TARGET\")"
                            " VALUES (?, ?, ?, ?, ?)",
                        &prepared_);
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
  if (change.inserted) return insertRowLocked(entity, key, change.snapshot);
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
  if (!present) return insertRowLocked(entity, key, change.snapshot);
  if (change.changedRelationships.empty()) return SQLITE_DONE;
  return writeRelationshipsLocked(entity, key, change.snapshot);
}

bool PersistentStoreCoordinator::write(const std::vector<ObjectChange>& changes, Error* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!db_) {
    if (error) *error = makeStoreError(StoreErrorCode::NoPersistentStore, "no store");
    return false;
  }
  if (changes.empty()) return true;
  // Writing on in a damaged file could only spread the damage.
  if (damage_) {
    if (error) *error = *damage_;
    return false;
  }
  const auto refuseAsReadOnly = [&] {
    if (error) {
      *error = makeStoreError(StoreErrorCode::ReadOnly, "the store " + storePath_ + " is read-only in this run (" +
                                                           readOnlyCause() + "): the save is not kept");
    }
    return false;
  };
  if (!readOnly_.empty()) return refuseAsReadOnly();
  // Gone from its path: nothing more is written where it went.
  const bool file = !storePath_.empty();
  if (gone_ || (file && !stillAtItsPathLocked())) {
    if (error) *error = *gone_;
    return false;
  }
  // A store another program had open when it was opened takes the
  // write-ahead log now, when it can at once.
  if (file && !wal_) wal_ = setJournalMode(db_, "wal");
  store_detail::takeRefusedLock();
  store_detail::takeFailedWrite();
  Error failure;
  auto fail = [&](Error e) {
    const int writeError = store_detail::takeFailedWrite();
    execute(db_, "ROLLBACK", StoreErrorCode::WriteFailed, nullptr);
    // Its file system refuses locks now (a network disk whose lock service
    // went away), or takes no write (a disk remounted read-only after
    // errors): read as it is from now on, the save refused in its words.
    if (readAsItIsOnceLocksAreRefusedLocked(store_detail::takeRefusedLock())) return refuseAsReadOnly();
    if (writeError == EROFS && readAsItIsFromNowLocked([](const std::string& folder) {
          return "its folder " + folder + " is on a file system mounted read-only since the store was opened (" +
                 std::strerror(EROFS) + "): the store is not written there; " + kHomeOnAWritableDisk;
        })) {
      return refuseAsReadOnly();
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
  };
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
    indexesWaiting_.store(false);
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
  if (!wal_ || !db_) return;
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
  // A checkpoint that failed for another cause leaves saves in the log only
  // when it holds any: one of no frame (as SQLite counts them, or by its
  // size when it could not count) holds none.
  if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY) {
    const bool noFrame = logged >= 0 ? inFile >= logged : !logHoldsFrames(storePath_);
    behind = noFrame ? std::string() : sqlite3_errmsg(db_);
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  logBehind_ = std::move(behind);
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

void setStoreCheckBoundForTesting(std::optional<double> seconds) {
  CheckBound& bound = checkBound();
  std::lock_guard<std::mutex> lock(bound.mutex);
  bound.seconds = seconds.value_or(kStoreCheckSeconds);
}

void setStoreBusyWaitForTesting(std::optional<double> seconds, std::function<void(double waited)> watch) {
  BusyWait& wait = busyWait();
  std::lock_guard<std::mutex> lock(wait.mutex);
  wait.seconds = seconds.value_or(kStoreBusyWaitSeconds);
  wait.watch = std::move(watch);
}

std::optional<PersistentStoreCoordinator::DamagedStoreReplacement> PersistentStoreCoordinator::replaceDamagedStore(
    const FetchRequest& carried, std::string* failure) {
  auto fail = [failure](const std::string& cause) -> std::optional<DamagedStoreReplacement> {
    if (failure) *failure = cause;
    return std::nullopt;
  };
  Error bindError;
  const auto fetch = store_detail::bindFetchRequest(*model_, carried, &bindError);
  if (!fetch) return fail(bindError.localizedDescription());
  std::lock_guard<std::mutex> lock(mutex_);
  if (storePath_.empty() || !db_) return fail("no store file");
  // Damage a save or a read met: the same look as at the open decides,
  // and indexes alone hurt are rebuilt where the store is. Damage the look
  // does not find (or a look cut short) still stands.
  if (!damageLookedAt_ && readOnly_.empty()) {
    std::vector<std::string> rebuilt;
    std::set<std::string> waiting;
    const auto found = lookAtStore(db_, storePath_, &rebuilt, &waiting);
    if (found) {
      damage_ = found;
      damageLookedAt_ = true;
    } else if (!waiting.empty()) {
      // Indexes alone hurt, their rebuild kept for now by a passing cause
      // (another program's lock, a full disk): read around and rebuilt by
      // the next save, as after an open; nothing is kept aside for it.
      damage_.reset();
      unrebuilt_.insert(waiting.begin(), waiting.end());
      indexesWaiting_.store(true);
      DamagedStoreReplacement mended;
      mended.waiting.assign(waiting.begin(), waiting.end());
      return mended;
    } else if (!rebuilt.empty()) {
      damage_.reset();
      checkpointLocked();
      DamagedStoreReplacement mended;
      mended.rebuilt = std::move(rebuilt);
      return mended;
    }
  }

  // What can be read of the objects to carry and of the objects they name;
  // a read that fails keeps what came before it.
  std::map<ManagedObjectID, ObjectSnapshot> found;
  Error readError;
  const Connection store{db_, &prepared_};
  fetchSnapshotsLocked(store, *fetch, found, &readError);
  std::map<ManagedObjectID, ObjectSnapshot> rows;
  std::vector<ManagedObjectID> named;
  for (auto& [id, snapshot] : found) {
    if (!store_detail::matchesAll(fetch->comparisons, snapshot)) continue;
    named.push_back(id);
    rows.emplace(id, std::move(snapshot));
  }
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

  std::string cause;
  auto aside = keepFileAside(storePath_, &cause, companionSuffixes());
  if (!aside) return fail("it cannot be moved aside: " + cause);
  DamagedStoreReplacement replacement;
  replacement.keptAside = *aside;

  Error openError;
  OpenedFile opened;
  sqlite3* fresh = openStoreFile(storePath_, &openError, &opened);
  if (!fresh) {
    // The moved file stays open for reads; nothing more is written to a
    // file moved from its path (stillAtItsPathLocked).
    replacement.failure = "a fresh store cannot be made: " + openError.localizedDescription();
    return replacement;
  }
  takeStoreFileLocked(fresh, storePath_, opened);
  replacement.fresh = true;

  // The carried rows, in one transaction: all of them or none. Keys go on
  // above every key the contexts may hold (knownKeys_), and the first
  // reservation records that in the fresh file.
  Error carryError;
  bool ok = execute(db_, "BEGIN IMMEDIATE", StoreErrorCode::WriteFailed, &carryError);
  for (auto it = rows.begin(); ok && it != rows.end(); ++it) {
    const EntityDescription* entity = model_->entityNamed(it->first.entityName());
    if (!entity) continue;
    if (const int rc = insertRowLocked(*entity, it->first.primaryKey(), it->second); rc != SQLITE_DONE) {
      carryError = sqliteError(StoreErrorCode::WriteFailed, db_, rc, "cannot carry " + entity->name());
      ok = false;
    }
  }
  if (ok && execute(db_, "COMMIT", StoreErrorCode::WriteFailed, &carryError)) {
    checkpointLocked();
    replacement.carried = rows.size();
  } else {
    execute(db_, "ROLLBACK", StoreErrorCode::WriteFailed, nullptr);
    replacement.failure = "nothing could be carried: " + carryError.localizedDescription();
  }
  if (!readError.domain.empty()) {
    replacement.failure += (replacement.failure.empty() ? "" : "; ") +
                           std::string("some objects could not be read: ") + readError.localizedDescription();
  }
  return replacement;
}

}  // namespace platform

#pragma once
// The store file under the contexts: one SQLite database with a table per
// entity of the model (the columns named after its attributes), a table of
// relationship members in their order, and the model's signature, so a file
// written with another model is refused rather than misread.
//
// Every statement is prepared once from the model's names and fixed text;
// values only ever travel as bound parameters. Store files are reached
// through SQLite's own file system layer, with the write faults of
// platform::setFileFaultForTesting applied (a full disk for tests).
//
// Until a store file is added, and for good when adding it fails, the
// coordinator keeps saved objects in memory: the application runs on with
// what this process saved. A save writes all its changes in one
// transaction, or nothing.
//
// Several coordinators (in one process or several) may share a file: a new
// object's key is reserved in the file under a write transaction (in
// blocks, in the table Z_PRIMARYKEY), a new row is inserted and never
// written over an existing one, and a changed object updates only its own
// row, and only the attributes that changed. A key handed out while no
// reservation could be made (the file held locked past the wait, or not
// opened yet) is taken in the file by the save that inserts it, in the same
// transaction; when a row holds it already, that save is refused with the
// cause (the lock's: "... while it was in use by another program ..."),
// never written over the row or refused as a constraint.
//
// Every store file opened for writing is looked at before it is used
// (SQLite's integrity check of its pages, rows and indexes, bounded in
// time: kStoreCheckSeconds), unless its last close left it looked at whole
// and nothing wrote to it since: the close of a store looked at whole in
// its run (or opened so), that met no damage and stands as the run's last
// write left it, records the file beside it ("<store>-looked": device,
// inode, size, modification and change times), and an open that finds the
// file standing so, with no save in its log, makes no look. A copy, a
// restore, a write by another program, a link of a backup give the file
// another change time (or inode): it is looked at again. Indexes that
// alone do not match their tables (rows missing from them, or entries too
// many, as a copy taken during a save may leave them) are rebuilt from the
// tables, said in one line, every row kept; any other damage makes the
// file one found damaged (damage()) before anything reads it. A look its
// bound cuts short (a large store, a busy machine) goes on later: by
// goOnWithLook() on a store thread, and before the next save is written at
// the latest. Until it ends, rows are read from their tables rather than
// through an index that may lack some (as while indexes wait to be
// rebuilt), so a look-up by an indexed attribute never misses a row and
// nothing is stored twice.
//
// A file that SQLite finds damaged (StoreErrorCode::Damaged; the rule is
// store_detail::isDamage: a failed read, memory, a lock are passing causes,
// never damage) is written no more; replaceDamagedStore() moves it aside
// and puts a fresh one in its place once a look that ended finds damage
// beyond its indexes, rebuilds them when they alone are hurt, and leaves it
// where it is when the look finds it whole or cannot say.
// A process killed at any step of that leaves the damaged store at the
// path, or the fresh one whole, or the record beside it that the next add
// finishes the step by (kept_aside_record.h). Nor is a
// file found no longer at its path by a save (moved or removed, its folder
// or the home with it: StoreErrorCode::Gone): every save of the run is
// refused with what happened, and the next add at the path opens what is
// there.
//
// A writable store file is put in SQLite's write-ahead log mode, so that
// another program's write never stops a read and another program's read
// never stops a write. After each save (and at the open) the log is
// emptied into the file and cut to nothing, so between saves the store is
// its file alone: closing it writes nothing to the file, and a copy of its
// folder file by file, in any order, is a whole store. While another
// program's read keeps saves of the log from going into the file,
// savesOnlyInLog() says so, and emptyLog() tries again without waiting; a
// read that began after the save keeps only the log's cut (its frames are
// in the file), which the next save makes.
//
// A store whose log cannot be made beside it (its folder takes no new file
// for this user, a read-only medium, a full disk), whose log or its index
// is there and may not be written by this process (another user's, or the
// user's own of a mode without write), whose file system takes no lock (a
// network disk whose lock service is not running: SQLite would take every
// refused lock for another program's and wait), or that this process may
// read and not write, is read as it is: an image of the file with the saves
// its log holds (store_image.h), which never waits and writes nothing;
// what the open made beside it goes again. Every save is then refused
// (readOnlyCause: which folder or disk, and what to do); one whose file
// system refused a lock is tried again first (waitsForLocks), and written
// again once it takes locks.
//
// Threads. The store's own threads (the queues of private contexts) wait
// for a file another program holds locked (a backup or sync tool, a
// database browser), up to kStoreBusyWaitSeconds of real time at each
// statement, with naps that grow as SQLite's own busy wait takes them; past
// it the statement fails with SQLite's "database is locked", said as the
// store being in use by another program (isStoreLocked). No other thread
// ever waits for such a lock: a read made on another thread (the main
// loop's) goes through a connection of its own, under a mutex no store
// thread holds while it waits, and fails at once when the file is locked; an
// open or a write there fails at once too. While the store is in memory
// (before a file is added, or when none could be), every thread reads the
// one in-memory database, which never waits.
//
// Thread-safe: contexts on different threads may read and write at once.
// Decisions 125, 222, 223 and 343.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/store/managed_object_id.h"
#include "platform/store/fetch_request.h"
#include "platform/store/kept_aside_record.h"
#include "platform/store/object_model.h"
#include "platform/store/store_internal.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform {
namespace store_detail {
struct LookEnd;
}  // namespace store_detail

// Compiled reads by their text, kept while the store is open.
using PreparedStatements = std::map<std::string, sqlite3_stmt*>;

inline constexpr const char* kSQLiteStoreType = "SQLite";
// An option of addPersistentStoreWithType: true leaves the look at the
// store to a store thread (goOnWithLook, or the next save at the latest),
// so that the add never waits for it.
// Decision 302.
inline constexpr const char* kStoreLookLaterOption = "lookLater";
inline constexpr double kStoreBusyWaitSeconds = 5.0;
// A store opened on the record of a whole look (no look at its open) is
// looked at beside the saves at the latest at every this many opens since
// that look (decision 372).
inline constexpr int kStoreOpensBetweenLooks = 10;

// Tests: the wait of a store thread for a locked file lasts `seconds`
// (kStoreBusyWaitSeconds again when nothing), and `watch` hears, on the
// waiting thread, how long the present wait has lasted before each nap; it
// may let the lock go.
// Decisions 197 and 222.
void setStoreBusyWaitForTesting(std::optional<double> seconds, std::function<void(double waited)> watch = nullptr);

// How long the look at a store file's open may go on before it is cut
// short (said; it goes on later, see above); a small store takes
// milliseconds.
// Decisions 266, 302 and 345.
inline constexpr double kStoreCheckSeconds = 1.0;
// Tests: the look lasts at most `seconds` (kStoreCheckSeconds again when
// nothing), for the next `looks` looks only when that is positive (each
// look made with the bound of an open, and each storeCheckSeconds(), counts
// as one).
void setStoreCheckBoundForTesting(std::optional<double> seconds, int looks = 0);
// The bound of a look at a store's open now: kStoreCheckSeconds, or the
// tests' bound.
double storeCheckSeconds();

// Tests: each read of a store's file (the store file, its log, its
// journal) asks fault first, with the path and the read's offset: an error
// number fails that read as the system's read failing with it would (EIO:
// a disk's bad read); 0 lets it go on. Nothing: no fault.
void setStoreReadFaultForTesting(std::function<int(const std::string& path, int64_t offset)> fault);

class PersistentStoreCoordinator {
 public:
  explicit PersistentStoreCoordinator(std::shared_ptr<const ManagedObjectModel> model);
  ~PersistentStoreCoordinator();
  PersistentStoreCoordinator(const PersistentStoreCoordinator&) = delete;
  PersistentStoreCoordinator& operator=(const PersistentStoreCoordinator&) = delete;

  const std::shared_ptr<const ManagedObjectModel>& managedObjectModel() const { return model_; }

  // Opens the store file at path, creating it when it does not exist.
  // storeType must be kSQLiteStoreType and configuration empty; of options
  // only kStoreLookLaterOption is read (a file of another model is not
  // migrated). One store per
  // coordinator. True on success; otherwise the reason in error. What is at
  // path must be a regular file, reached without following a link at its
  // name (its folder as platform::FileFolder reaches it): anything else is
  // refused as StoreErrorCode::Damaged, as is a file SQLite finds corrupt; a
  // file of several links first gets a file of its own. Beside it, a
  // companion (companionSuffixes()) that is anything but a regular file is
  // kept aside alone (keepFileAside, with an error line) and the store is
  // opened without it. The same rule holds at every later open of the store
  // and its journals in the run (store_vfs.h). A keep-aside of the store
  // that its record says a kill cut short (replaceDamagedStore) is finished
  // first: the fresh store put at path when it is whole, else the damaged
  // store left (or put back) there; when that cannot be done now (the
  // record cannot be read, a file cannot be moved), the add fails with the
  // cause, as a passing one (StoreErrorCode::CannotOpen). A file another program holds
  // alone is waited for on a store thread only; elsewhere the add fails at
  // once (isStoreLocked). The reads of the in-memory store go on meanwhile.
  // Decisions 122, 140, 151, 306 and 351.
  bool addPersistentStoreWithType(const std::string& storeType, const std::string& configuration,
                                  const std::string& path, const Value& options = Value(), Error* error = nullptr);
  // The paths of the stores added (none, or one).
  std::vector<std::string> persistentStores() const;
  // Why the store added opened read-only, empty when it takes writes. A
  // store file this process may read and not write (another user's, on a
  // read-only file system, one of several links on a full disk, or in a
  // folder whose file system takes no lock) is opened read-only: it is read
  // as it is, and every save that would write to it is refused at once
  // (StoreErrorCode::ReadOnly, naming the cause), so no save is answered as
  // kept that the file does not hold. Words that quote a folder's or a
  // file's owner and mode look at it again each time they are asked, so
  // they say what stands now.
  // Decisions 155, 247, 272 and 274.
  std::string readOnlyCause() const;
  // Whether the store is read as it is because its file system refused a
  // lock (a network disk whose lock service went away, at the open or
  // since): each save tries the lock again first, and so does
  // lookAtLocksAgain().
  // Decision 299.
  bool waitsForLocks() const { return locksRefused_.load() != 0; }
  // Tries the lock of a store that waitsForLocks(): when its file system
  // takes locks again, the store is opened for writing as at an open (its
  // look included), said once ("... takes locks again: saves are kept from
  // now"), and true; otherwise the words of the refusals quote what is seen
  // now, and false. Called on a store thread.
  bool lookAtLocksAgain();
  // Why the store file is written no more as damaged: found so by the look
  // at its open (before anything read it) or met by a save; nothing when it
  // is not. replaceDamagedStore() keeps it aside.
  // Decisions 266 and 298.
  std::optional<Error> damage() const;

  // Whether the look at the store file has ended (or none is under way):
  // false while one cut short or left to a store thread at the open waits
  // to go on. Never waits.
  // Decision 302.
  bool lookEnded() const;
  // What goOnWithLook() did.
  struct LookGoneOn {
    bool ended = true;       // no look waits to go on now
    std::string unfinished;  // why it did not end, when a passing cause stopped it (not its bound)
    // Damage beyond what a rebuild of indexes mends: the store is found
    // damaged (damage()), and replaceDamagedStore() keeps it aside.
    std::optional<Error> damage;
    std::vector<std::string> rebuilt;  // indexes rebuilt from their tables
  };
  // Goes on with a look cut short, for at most `seconds` (its bound cuts
  // it short again: ended false, unfinished empty), and acts on what it
  // found: indexes rebuilt, damage kept for the keep-aside. Called on a
  // store thread, between saves. A look a passing cause stopped (a page
  // that could not be read) goes on by this alone: saves do not make it
  // again, so its caller decides how often it is tried.
  // Decisions 302, 345 and 371.
  LookGoneOn goOnWithLook(double seconds);

  // A store opened on the record of a whole look is looked at again now and
  // then all the same (decision 372): at the latest at every
  // kStoreOpensBetweenLooks-th open (lookBesideTheSavesDue()), and as often
  // as its caller asks (a week of running). Should that look not end (every
  // run shorter than its wait), the record vouches no more: the next open
  // looks as one without a record does (decision 380). The look runs on a thread of
  // its own through a connection for reads alone, holding nothing a save or
  // a read waits for; until it ends, rows are read from their tables rather
  // than through their indexes (lookEnded() is false meanwhile). Its end
  // (done, on that thread) is handed to endLookBesideTheSaves() on a store
  // thread, which acts on it as on a look at an open: indexes rebuilt, damage
  // kept for the keep-aside. False when none is started (one runs, another
  // look goes on, no writable file).
  struct BesideLook {
    std::vector<std::string> findings;
    std::string unfinished;
  };
  bool lookBesideTheSavesDue() const;
  bool lookBesideTheSaves(std::function<void(BesideLook)> done);
  LookGoneOn endLookBesideTheSaves(const BesideLook& look);

  // Why the store file alone lacks saves this coordinator made (their
  // frames wait in the log, for another program's read to end); empty when
  // it holds every one. A copy of the file without its log lacks them.
  // Decisions 246 and 275.
  std::string savesOnlyInLog() const;
  // Empties the log into the file now when nothing keeps it (never waits);
  // whether the file alone holds every save. Called on a store thread.
  // Decisions 246 and 275.
  bool emptyLog();

  // The suffixes of the files SQLite keeps beside a store file (its
  // journals); a store kept aside takes them along.
  static const std::vector<std::string>& companionSuffixes();

  // What replaceDamagedStore() did.
  // Decisions 270, 298 and 341.
  struct DamagedStoreReplacement {
    std::string keptAside;  // where the damaged file (and its companions) went, or goes
    bool fresh = false;     // a fresh store is at the old path and takes the saves
    size_t carried = 0;     // objects copied into it
    size_t asked = 0;       // of them, those the request asked for
    size_t unread = 0;      // stretches of rows of the damaged file that could not be read
    std::string failure;    // why the fresh store does not take the saves
    // The fresh store is at the path and could not be opened there now (a
    // read that failed): the next save opens it.
    bool freshWaits = false;
    // The damage was its indexes' alone: these were rebuilt from their
    // tables and the store goes on where it is (nothing kept aside).
    std::vector<std::string> rebuilt;
    // The damage was its indexes' alone, and their rebuild must wait (said):
    // these are read around and rebuilt by the next save (nothing kept
    // aside).
    std::vector<std::string> waiting;
    // No damage was found: why the store goes on where it is (a look that
    // finds it whole, or one that could not end, which is said and goes on
    // later: lookEnded() false, rows read from their tables meanwhile),
    // nothing kept aside; empty otherwise.
    std::string usedAsItIs;
  };
  // For a store found damaged: looks at it first, unless the look at its
  // open found the damage, and rebuilds its indexes when they alone are
  // hurt; a store the look finds whole, or cannot say of, stays where it is
  // (usedAsItIs), as only damage found by a look that ended is kept aside.
  // Otherwise reads every row of the objects `carried` finds in the
  // damaged file that can be read, past pages that cannot, and the objects
  // their relationships name; writes the record beside the store (cause,
  // the names aside and of the fresh store); makes the fresh store beside
  // it under that name with those objects under their own keys; once it is
  // whole on the disk (said in the record), moves the damaged file aside
  // with its companions and renames the fresh store to its path, and opens
  // it. Objects that contexts read before and change later are written
  // whole, so the contexts go on as they were. Nothing, with the cause in
  // *failure, when no store file is added, what it holds cannot be read now
  // (a passing cause), or the record or the fresh store cannot be made:
  // then nothing moved, and it stays as it was. When the fresh store cannot
  // be put in place or opened, it waits for the next add at the path (the
  // record says so) and the damaged file stays open for reads; one put in
  // place that could not be opened (a passing cause: freshWaits) is opened
  // by the next save, else nothing more is saved in this process. Tests: each step that links, removes,
  // renames, makes or flushes a file or writes the record asks
  // fileFaultForTesting(path, FileOperation::kKeepAside) first.
  // Decisions 123, 306 and 307.
  std::optional<DamagedStoreReplacement> replaceDamagedStore(const FetchRequest& carried, const std::string& cause,
                                                             std::string* failure = nullptr);

 private:
  friend class ManagedObjectContext;

  // One SQLite connection and the statements compiled for it.
  struct Connection {
    sqlite3* db = nullptr;
    PreparedStatements* prepared = nullptr;
  };

  // A new, never used key for an object of the entity.
  int64_t allocatePrimaryKey(const std::string& entityName);
  std::optional<store_detail::ObjectSnapshot> loadSnapshot(const ManagedObjectID& id);
  // Adds the stored objects that may match (a superset of those that do).
  bool fetchSnapshots(const store_detail::BoundFetch& fetch,
                      std::map<ManagedObjectID, store_detail::ObjectSnapshot>& candidates, Error* error);
  bool write(const std::vector<store_detail::ObjectChange>& changes, Error* error);

  // Keys handed out from memory, above the highest key reserved or known.
  struct KeyBlock {
    int64_t next = 1;
    int64_t last = 0;
    int64_t size = 0;
  };

  // Runs read with the connection for reads on this thread, its mutex held:
  // the store's own on a store thread and while the store is in memory, the
  // readers' (which never waits) on any other thread.
  template <typename Read>
  auto withReadConnection(Read&& read);
  // The store open for writing is read as it is from now on, as an open
  // would have it where its disk takes no lock or no write: every save
  // refused in the words cause gives for its folder, said once; whether it
  // is. mutex_ held.
  // Decision 269.
  bool readAsItIsFromNowLocked(const std::function<std::string(const std::string& folder)>& cause);
  // The same when a lock was refused (refused: its error number) by the
  // store's file system (a network disk whose lock service went away).
  bool readAsItIsOnceLocksAreRefusedLocked(int refused);
  // The store read as it is because its file system refused a lock is
  // opened for writing again when locks work now: said once, true. Else
  // the words of the refusal say what is seen now; false. mutex_ held.
  // Decision 299.
  bool takeLocksAgainLocked();

  // Reads (or, unless readOnly, makes) the model's tables in db.
  bool prepareSchemaLocked(sqlite3* db, bool readOnly, Error* error);
  // How a store file opened.
  struct OpenedFile {
    std::string readOnly;  // why it opened read-only; empty when it takes writes
    // The words of readOnly as they stand when asked (a folder's or a log's
    // owner and mode looked at again); none when they cannot change.
    std::function<std::string()> readOnlyNow;
    bool wal = false;      // it is in write-ahead log mode
    // Read-only, an image of the file and its log (store_image.h): nothing
    // waits for a lock on it.
    bool asItIs = false;
    // The look at it found damage beyond what a rebuild of its indexes mends.
    std::optional<Error> damage;
    // Indexes the look found hurt that could not be rebuilt then.
    std::set<std::string> unrebuilt;
    // Why the look did not end; empty when it did.
    std::string lookUnfinished;
    // It was stopped by a passing cause (not cut short by its bound).
    bool lookStopped = false;
    // No look: opened on the record of a whole look, after this many opens
    // trusted on it since (decision 372); -1 otherwise.
    int opensSinceLook = -1;
    // Read as it is because its file system refused a lock: the error.
    int locksRefused = 0;
  };
  // Opens the file at path as a store (made when missing): the connection,
  // or null with the reason in error. Touches no state of the coordinator.
  // The look at it: made now (bounded by storeCheckSeconds(), said when cut
  // short), left to a store thread, or none (a fresh store this process
  // made whole).
  enum class OpenLook { kNow, kLater, kNone };
  sqlite3* openStoreFile(const std::string& path, Error* error, OpenedFile* opened, OpenLook look = OpenLook::kNow);
  static void lookAtOpen(sqlite3* db, const std::string& path, OpenedFile* opened, OpenLook when);
  // The fresh store a keep-aside put at the path and could not open then,
  // opened now and taken in place of the damaged file; said. False when it
  // still cannot be.
  // Decision 341.
  bool openFreshStoreLocked();
  // The file opened for writing, its tables read or made; null with the
  // error (and the system's error number of SQLite's last failure), or
  // with opened->readOnly set when SQLite could open it for reading only.
  sqlite3* openWritable(const std::string& path, Error* error, int* systemError, OpenedFile* opened);
  // The file read as it is, read-only for the run for cause.
  sqlite3* openAsItIs(const std::string& path, std::string cause, Error* error, OpenedFile* opened);
  // Makes db (open at path) the store's connection, with a readers'
  // connection beside it; mutex_ held.
  void takeStoreFileLocked(sqlite3* db, const std::string& path, const OpenedFile& opened);
  void reserveKeysLocked(const std::string& entityName, KeyBlock& block);
  // The highest key of the entity in the file, rows and reservations; none
  // when it cannot be read.
  // Decision 343.
  std::optional<int64_t> fileKeyFloorLocked(const std::string& entityName);
  // The keys of new objects in changes that were handed out without a
  // reservation in the file are taken there, inside the write transaction;
  // false (with the error) when a row of the file holds one already.
  // Decision 223.
  bool claimUnreservedKeysLocked(const std::vector<store_detail::ObjectChange>& changes, Error* error);
  // Whether the file is still at its path in a home not lost: when not,
  // gone_ says so from now on.
  // Decisions 179 and 199.
  bool stillAtItsPathLocked();
  // The highest key of the entity known to this coordinator rises to key.
  void noteKey(const std::string& entityName, int64_t key);
  int64_t knownKey(const std::string& entityName);
  void dropPreparedLocked();
  std::optional<store_detail::ObjectSnapshot> loadSnapshotLocked(Connection c, const EntityDescription& entity,
                                                                 int64_t key);
  bool fetchSnapshotsLocked(Connection c, const store_detail::BoundFetch& fetch,
                            std::map<ManagedObjectID, store_detail::ObjectSnapshot>& candidates, Error* error);
  bool readRelationshipsLocked(Connection c, const EntityDescription& entity, int64_t key,
                               store_detail::ObjectSnapshot& snapshot, Error* error);
  // A whole row, and its relationships, in c's file; an error code of
  // SQLite or SQLITE_DONE.
  // Decision 125.
  int insertRowLocked(Connection c, const EntityDescription& entity, int64_t key,
                      const store_detail::ObjectSnapshot& snapshot);
  int writeRelationshipsLocked(Connection c, const EntityDescription& entity, int64_t key,
                               const store_detail::ObjectSnapshot& snapshot);
  int writeChangeLocked(const store_detail::ObjectChange& change, const EntityDescription& entity);
  // A save refused: rolled back, and e said as what stands (a store read as
  // it is from now on, one gone from its path, one in use by another
  // program); false.
  bool refuseSaveLocked(Error e, Error* error);
  // A save refused as the store is read-only in this run, in its words now.
  // Decision 155.
  bool refuseAsReadOnlyLocked(Error* error);
  // The keep-aside's steps (store_keep_aside.cpp): the look that may mend
  // the store where it is (what it did, or nothing when the store is to be
  // kept aside), the rows to carry as far as they can be read, and their
  // copy into the fresh store.
  // Decision 298.
  std::optional<DamagedStoreReplacement> mendIndexesBeforeKeepingAsideLocked(const std::string& cause);
  std::optional<std::map<ManagedObjectID, store_detail::ObjectSnapshot>> readCarriedLocked(
      const store_detail::BoundFetch& fetch, size_t* unread, Error* readError);
  // Every row of the fetch's entity that can be read and matches it, the
  // stretches that cannot be counted in *unread; false (with the error) for
  // a passing cause.
  bool readRowsPastDamageLocked(Connection c, const store_detail::BoundFetch& fetch,
                                std::map<ManagedObjectID, store_detail::ObjectSnapshot>& rows, size_t* unread,
                                Error* error);
  // The record written and the fresh store made whole beside the store,
  // nothing of the damaged store moved; false with the cause (nothing of it
  // left).
  // Decision 306.
  bool makeFreshBesideLocked(const std::map<ManagedObjectID, store_detail::ObjectSnapshot>& rows,
                             KeptAsideRecord& record, DamagedStoreReplacement& replacement, std::string* failure);
  bool makeFreshStore(const std::string& path, const std::map<ManagedObjectID, store_detail::ObjectSnapshot>& rows,
                      std::string* failure);
  // Whether the fresh store at path holds the rows the record says;
  // nothing when it cannot be looked at now.
  std::optional<bool> freshStoreIsWhole(const std::string& path, size_t rows) const;
  // Finishes a keep-aside of the store at path that its record says is
  // under way (*finished: the record as it stands after, empty when the
  // damaged store is at its path again); the cause when it cannot be now.
  // Decision 306.
  std::optional<std::string> finishKeepAside(const std::string& path, KeptAsideRecord* finished) const;
  // Acts on what a look at db_ found (see goOnWithLook); mutex_ held.
  // Decisions 266, 270 and 302.
  LookGoneOn actOnLookLocked(const store_detail::LookEnd& look);
  // Whether reads go around the indexes (NOT INDEXED): while hurt indexes
  // wait to be rebuilt or the look has not ended. mutex_ held.
  // Decision 303.
  void decideReadAroundLocked();
  // After a commit: the log's pages go into the file and the log is cut,
  // as far as other programs let it now (logBehind_ says why not).
  // Decisions 246 and 275.
  void checkpointLocked();
  // standing_ is the file as it stands now.
  void noteStandingLocked();
  // Before a write: changedBehind_ when the file no longer stands as the
  // run's last write left it.
  // Decision 351.
  void noteChangeBehindLocked();
  // Stops the look beside the saves and waits for its thread.
  void stopLookBesideTheSaves();
  // At the close: the store was looked at whole in the run (or opened on
  // the record of a close that had), met no damage, and stands as the last
  // write of the run left it.
  // Decisions 351 and 352.
  bool looksWholeAtCloseLocked();

  const std::shared_ptr<const ManagedObjectModel> model_;
  // The store's own connection and what goes with it. Never held by a
  // thread other than a store thread while a file is open, except for a
  // write or a key (which the application makes on store threads only).
  mutable std::mutex mutex_;
  sqlite3* db_ = nullptr;
  bool opening_ = false;  // an add opens a file, without mutex_
  bool wal_ = false;      // db_ is in write-ahead log mode
  std::map<std::string, KeyBlock> keyBlocks_;  // of db_
  // Keys handed out without a reservation in the file, per entity: ranges,
  // both ends included, and why they could not be reserved.
  struct Unreserved {
    int64_t from = 0;
    int64_t to = 0;
    std::string why;
  };
  std::map<std::string, std::vector<Unreserved>> unreserved_;
  std::optional<Error> damage_;  // db_ was found damaged: nothing more is written
  bool damageLookedAt_ = false;  // damage_ is what a look at db_ found
  // The store was kept aside and its fresh store is at storePath_, not
  // opened yet: the next save opens it (openFreshStoreLocked).
  bool freshAtPath_ = false;
  // Indexes of db_ that do not match their tables and wait to be rebuilt
  // (another program's lock, a full disk at the look): the next save
  // rebuilds them in its transaction before it writes.
  std::set<std::string> unrebuilt_;
  // Why the look at db_ has not ended (cut short, or stopped by a passing
  // cause); empty when it has.
  std::string lookUnfinished_;
  // The look was stopped by a passing cause (a page that could not be
  // read), not cut short by its bound: it goes on only by goOnWithLook(),
  // which its caller spaces, never by a save (decision 371).
  bool lookStopped_ = false;
  // The opens trusted on the record of the last whole look before this one
  // (-1: this run looked, or was opened on no record).
  int opensSinceLook_ = -1;
  // A look beside the saves ended in this run, finding nothing or mending
  // what it found: the close's record counts opens from 0 again.
  bool besideLookEnded_ = false;
  // The look beside the saves: its thread, its connection (for an
  // interrupt at the end of the run), under besideMutex_.
  std::atomic<bool> besideLookRuns_{false};
  std::mutex besideMutex_;
  std::thread besideThread_;
  sqlite3* besideDb_ = nullptr;
  bool besideStop_ = false;
  // Reads go around the indexes (decideReadAroundLocked); read without
  // mutex_.
  std::atomic<bool> readAround_{false};
  std::atomic<bool> lookGoesOn_{false};  // lookUnfinished_ is not empty; read without mutex_
  // db_ is read as it is because its file system refused a lock (the
  // error): each save, and lookAtLocksAgain(), try the lock again.
  std::atomic<int> locksRefused_{0};
  std::optional<Error> gone_;    // db_ is no longer at its path: nothing more is written
  // The store file as the last write of the run (or its open) left it.
  std::optional<store_detail::FileStanding> standing_;
  // A read met damage in db_ (a store thread's or another's): its close
  // takes the record of a look away.
  std::atomic<bool> damageMet_{false};
  // Another program wrote to the file between two writes of the run (seen
  // before the second): its close takes the record away.
  bool changedBehind_ = false;
  // SQLite's count of other connections' commits to db_'s file at its open
  // (PRAGMA data_version; -1 if unread): a count changed since at the close
  // is another program's write, which the close does not vouch for.
  // Decision 352.
  int64_t othersCommits_ = -1;
  PreparedStatements prepared_;  // of db_
  // The readers' connection to the store file (none while in memory); it
  // has no busy wait. Taken after mutex_ when both are.
  std::timed_mutex readerMutex_;
  sqlite3* reader_ = nullptr;
  bool fileAdded_ = false;  // reads off the store threads go to reader_
  PreparedStatements readerPrepared_;
  // Taken last, never held across anything that waits.
  mutable std::mutex stateMutex_;
  std::string storePath_;  // empty while in memory; written with mutex_ held too
  std::string readOnly_;   // why db_ opened read-only: nothing is written; as storePath_
  std::function<std::string()> readOnlyNow_;  // readOnly_'s words as they stand now; as readOnly_
  std::string logBehind_;  // why the log holds saves the file lacks; written with mutex_ held too
  // The highest key per entity read from a store or handed out: a fresh
  // store never hands out a key the contexts may hold.
  std::map<std::string, int64_t> knownKeys_;
};

}  // namespace platform

#pragma once
// The look at a store file and its mends. A store file opened for writing
// is looked at before it is used, and again when a save or a read met
// damage in it: SQLite's integrity check of every page, row and index,
// bounded in time (kStoreCheckSeconds, or the tests' bound). Indexes that
// alone do not match their tables (rows missing from them, entries too many
// or repeated) are rebuilt from the tables (REINDEX, one transaction), said
// in one line, and the store looked at again; any other finding is damage
// (store_detail::isDamage is the rule), returned as StoreErrorCode::Damaged
// with the check's words. A look cut short by its bound, or one that fails
// or meets a page it cannot read for a passing cause (an I/O error, memory,
// a lock), has not ended: it finds nothing and says why (the coordinator
// says it, and goes on with the look later); a rebuild kept by a passing
// cause (another program's lock, a full disk) names the indexes, which the
// next save rebuilds in its own transaction. Not for use outside
// platform/store.
// Decisions 266, 302 and 351.
#include <sqlite3.h>

#include <limits>
#include <optional>
#include <set>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/store/store_internal.h"

namespace platform::store_detail {

// How a look at a store file ended.
struct LookEnd {
  std::optional<Error> damage;        // found beyond what a rebuild of indexes mends
  std::vector<std::string> rebuilt;   // indexes rebuilt from their tables
  std::set<std::string> waiting;      // indexes hurt whose rebuild must wait
  std::string unfinished;             // why the look did not end; empty when it did
  bool cutShort = false;              // it did not end only because its time was up
};

// A look's bound for a look that is made to its end at once.
inline constexpr double kLookWithoutBound = std::numeric_limits<double>::infinity();

// The bound of a look at a store's open: kStoreCheckSeconds, or the tests'.
double storeCheckBound();

// Looks at the store file open in db (at path) for at most `seconds` and
// mends what a rebuild of its indexes mends.
// Decisions 266 and 298.
LookEnd lookAtStore(sqlite3* db, const std::string& path, double seconds);

// The same, and when its bound cuts it short, again without a bound, until
// it ends or a passing cause stops it: a look cannot be taken up where it
// was cut, so each bound cut short again would begin it again from the
// first page.
// Decisions 302 and 345.
LookEnd lookToTheEnd(sqlite3* db, const std::string& path, double firstSeconds);

// What SQLite's integrity check of the file open in db finds, with no
// bound and nothing mended (a connection for reads alone: decision 372):
// its findings, or why it did not end (unfinished). Stopped at once by
// sqlite3_interrupt of db.
struct Findings {
  std::vector<std::string> findings;
  std::string unfinished;
};
Findings lookWithoutMending(sqlite3* db);

// Rebuilds the indexes from their tables, inside the transaction under
// way; false with the cause in failure.
bool rebuildIndexes(sqlite3* db, const std::set<std::string>& indexes, Error* failure);

// The indexes' names, as one text.
std::string namesOf(const std::set<std::string>& indexes);

// The file at path as it stands now (reached in its folder as
// platform::FileFolder reaches it, a link at its name not followed);
// nothing when it cannot be looked at or is not a regular file.
std::optional<FileStanding> standingOf(const std::string& path);

// The record beside a store file ("<store>-looked") that its close writes
// when the store was looked at whole in the run (or opened on this record)
// and met no damage, naming the file as it stood once closed. An open that
// finds the file standing so, and no save in its log, makes no look: the
// file has not changed since. A record that cannot be read or written only
// means the next open looks.
// Decision 351.
std::string lookedRecordPath(const std::string& store);
// The number of opens trusted on the record of the store at path since its
// last whole look (decision 372), when the record names the file as it
// stands now; nothing when it does not (or cannot be read).
std::optional<int> lookedWholeAsItStands(const std::string& path, const FileStanding& now);
// Writes the record of the file closed standing so, once the step of the
// clock its last change fell in is over (a write in that step would leave
// it standing the same), or removes the record; both best effort (a record
// that stays names a file no longer standing so once it was written).
// opensSince: the opens trusted on the record since the store's last whole
// look, this run's included when it made none.
// Decisions 351, 352 and 372.
void writeLookedRecord(const std::string& path, const FileStanding& closed, int opensSince = 0);
void removeLookedRecord(const std::string& path);
// The step of the times of the file system that gave a file the change
// time changedNs, in ns, as the time shows it: a file system that keeps
// whole seconds (ext4 of small inodes, HFS+) or hundredths gives only
// times that are whole multiples of them. 1 for a time in nanoseconds.
// Decision 352.
int64_t fileTimeStep(int64_t changedNs);

}  // namespace platform::store_detail

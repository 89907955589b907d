#pragma once
// The look at a store file and its mends. A store file opened for writing
// is looked at before it is used, and again when a save or a read met
// damage in it: SQLite's integrity check of every page, row and index,
// bounded in time (kStoreCheckSeconds, or the tests' bound). Indexes that
// alone do not match their tables (rows missing from them, entries too many
// or repeated) are rebuilt from the tables (REINDEX, one transaction), said
// in one line, and the store looked at again; any other finding is damage
// (store_detail::isDamage is the rule), returned as StoreErrorCode::Damaged
// with the check's words. A look cut short, or one that fails or meets a
// page it cannot read for a passing cause (an I/O error, memory, a lock),
// finds nothing (said: the store is used as it is, and looked at again by
// the next open or the next save that meets damage); a rebuild kept by a
// passing cause (another
// program's lock, a full disk) names the indexes, which the next save
// rebuilds in its own transaction. Not for use outside platform/store.
#include <sqlite3.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/error.h"

namespace platform::store_detail {

// Looks at the store file open in db (at path) and mends what a rebuild of
// its indexes mends: the damage found beyond that, or nothing. The indexes
// rebuilt go to *rebuilt, those whose rebuild must wait to *waiting; why the
// look did not end to *unfinished (empty when it ended).
std::optional<Error> lookAtStore(sqlite3* db, const std::string& path, std::vector<std::string>* rebuilt,
                                 std::set<std::string>* waiting, std::string* unfinished = nullptr);

// Rebuilds the indexes from their tables, inside the transaction under
// way; false with the cause in failure.
bool rebuildIndexes(sqlite3* db, const std::set<std::string>& indexes, Error* failure);

// The indexes' names, as one text.
std::string namesOf(const std::set<std::string>& indexes);

}  // namespace platform::store_detail

/*
 * Sorts SQLite result codes into damage and passing failures, and turns a failed call into an
 * Error that carries the code. execute reports through sqliteError, which asks isDamage, so damage
 * is classed the same way in both.
 */
#include "platform/store/store_sqlite.h"

#include <sqlite3.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/store/persistent_store_coordinator.h"
#include "platform/store/store_error.h"

namespace platform::store_detail {

bool isDamage(int rc) {
  const int primary = rc & 0xff;
  // Compared whole: 522 & 0xff is 10, the primary code every I/O error shares, and the others are
  // no damage.
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || rc == SQLITE_IOERR_SHORT_READ;
}

int codeOfFinding(const std::string& finding) {
  // Constant expressions: read by a look that may end during the exit
  // (decision 381).
  static constexpr std::string_view kMarks[] = {"unable to get the page. error code=",
                                                "btreeInitPage() returns error code "};
  for (const std::string_view mark : kMarks) {
    const size_t at = finding.find(mark);
    if (at == std::string::npos) continue;
    const char* digits = finding.c_str() + at + mark.size();
    char* end = nullptr;
    const long code = std::strtol(digits, &end, 10);
    // Without digits, or with a code out of int's range, the search goes on to the next mark.
    if (end != digits && code > 0 && code <= std::numeric_limits<int>::max()) return static_cast<int>(code);
  }
  // A finding that names no code is a fault in the file itself, so it counts as damage.
  return SQLITE_CORRUPT;
}

Error sqliteError(StoreErrorCode code, sqlite3* db, int rc, const std::string& what) {
  const int primary = rc & 0xff;
  // Damage overrides the code the caller asked for.
  if (isDamage(rc)) code = StoreErrorCode::Damaged;
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (primary == SQLITE_BUSY) message = "the store is in use by another program (" + message + ")";
  Error error = makeStoreError(code, what + ": " + message);
  error.userInfo.set("sqliteErrorCode", Value(rc));
  return error;
}

bool execute(sqlite3* db, const std::string& sql, StoreErrorCode code, Error* error) {
  Statement s(db, sql);
  int rc = s.ok() ? s.step() : s.rc();
  // Stepped once only: a first row counts as success and is dropped.
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  if (error) *error = sqliteError(code, db, rc, "statement failed");
  return false;
}

void closeDatabase(sqlite3*& db) {
  // With statements still unfinalized, the close completes when the last of them is finalized.
  if (db) sqlite3_close_v2(db);
  db = nullptr;
}

void finalizeAll(PreparedStatements& prepared) {
  for (auto& [sql, statement] : prepared) sqlite3_finalize(statement);
  prepared.clear();
}

// SQLite may read a leading "file:" as a URI; "file:a" becomes "./file:a", a plain relative path.
std::string sqliteName(const std::string& path) { return path.rfind("file:", 0) == 0 ? "./" + path : path; }

}  // namespace platform::store_detail

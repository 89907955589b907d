#pragma once
// Where a table's rows or an index's entries begin in a SQLite file, for
// tests that damage one page of a store the way a storage fault or a torn
// copy would and leave the rest of the file sound; what SQLite's integrity
// check says of a file; and which files of a list are databases rather
// than the journals beside them.
#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct SqlitePage {
  size_t offset = 0;  // in bytes from the file's start
  size_t size = 0;
};

// The first page of a table's rows or an index's entries (type "table" or
// "index"); nothing when the file cannot be read as a database or has no
// such one. What a write-ahead log beside the file holds is written into
// the file first (a store open in this process keeps its pages there until
// then), so bytes put over the page reach what the store reads next.
inline std::optional<SqlitePage> sqliteRootPage(const std::string& path, const std::string& type,
                                                const std::string& name) {
  sqlite3* db = nullptr;
  std::optional<SqlitePage> page;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_master "
                               "WHERE type = ? AND name = ?",
                           -1, &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, type.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int64(stmt, 0) > 1) {
        const auto size = static_cast<size_t>(sqlite3_column_int64(stmt, 1));
        page = SqlitePage{static_cast<size_t>(sqlite3_column_int64(stmt, 0) - 1) * size, size};
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return page;
}

// The first page of the table's rows (above), for tests that damage one
// page of a store the way a storage fault would (zeros over it) and leave
// the rest of the file sound.
inline std::optional<SqlitePage> sqliteTablePage(const std::string& path, const std::string& table) {
  return sqliteRootPage(path, "table", table);
}

// The leaf pages of a table's rows, in the order of their keys, each with
// how many rows it holds (SQLite's dbstat table).
inline std::vector<std::pair<SqlitePage, int>> sqliteLeafPages(const std::string& path, const std::string& table) {
  std::vector<std::pair<SqlitePage, int>> pages;
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT pageno, pgsize, ncell FROM dbstat WHERE name = ? AND pagetype = 'leaf' "
                             "ORDER BY path",
                         -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto size = static_cast<size_t>(sqlite3_column_int64(stmt, 1));
      pages.push_back({{static_cast<size_t>(sqlite3_column_int64(stmt, 0) - 1) * size, size},
                       sqlite3_column_int(stmt, 2)});
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return pages;
}

// The file's bytes with the page zeroed, as a bad sector or a torn copy
// leaves them.
inline std::string withPageZeroed(std::string bytes, const SqlitePage& page) {
  if (bytes.size() >= page.offset + page.size) bytes.replace(page.offset, page.size, std::string(page.size, '\0'));
  return bytes;
}

// What SQLite's integrity check of the file says, one finding a line; "ok"
// when it finds nothing.
inline std::string sqliteIntegrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  std::string said;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK) {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      said += std::string(said.empty() ? "" : "\n") + reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    if (rc != SQLITE_DONE) said += std::string(said.empty() ? "" : "\n") + sqlite3_errmsg(db);
  } else {
    said = db ? sqlite3_errmsg(db) : "cannot be opened";
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return said;
}

// The paths of the list that are no companion of another path in it (a
// journal, a log or its index beside its database, by suffix).
inline std::vector<std::string> withoutCompanions(std::vector<std::string> paths,
                                                  const std::vector<std::string>& suffixes) {
  const std::vector<std::string> all = paths;
  std::erase_if(paths, [&](const std::string& path) {
    for (const std::string& suffix : suffixes) {
      if (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0 &&
          std::find(all.begin(), all.end(), path.substr(0, path.size() - suffix.size())) != all.end()) {
        return true;
      }
    }
    return false;
  });
  return paths;
}

}  // namespace testing_support

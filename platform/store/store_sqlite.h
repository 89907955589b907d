#pragma once
// The SQLite layer under the store's coordinator: the tables' fixed names,
// one prepared statement with its values bound (never written into the
// text) and the reads of its columns as the model's attributes, and the
// errors of SQLite as the store's (a file SQLite finds corrupt is damaged,
// one held locked is in use by another program). Not for use outside
// platform/store.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/store/object_model.h"
#include "platform/store/persistent_store_coordinator.h"
#include "platform/store/store_error.h"
#include "platform/store/store_internal.h"
#include "platform/store/value_transformer.h"

namespace platform::store_detail {

inline constexpr const char* kMetadataTable = "Z_METADATA";
inline constexpr const char* kRelationTable = "Z_RELATION";
inline constexpr const char* kPrimaryKeyTable = "Z_PRIMARYKEY";
inline constexpr const char* kKeyColumn = "Z_PK";

// Names come from the model, which admits plain identifiers only; quoting
// keeps them names whatever they are.
inline std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// The key column and then the entity's attributes, as a SELECT or an INSERT
// names them.
inline std::string selectColumns(const EntityDescription& entity) {
  std::string columns = quoted(kKeyColumn);
  for (const auto& a : entity.attributes()) columns += ", " + quoted(a.name);
  return columns;
}

// Whether what SQLite answered says that the store file itself is damaged:
// the one rule of the store for "is this damage". Damage is SQLITE_CORRUPT,
// SQLITE_NOTADB and a read short of what the file should hold
// (SQLITE_IOERR_SHORT_READ: the file is cut). Every other failure is a
// passing cause, which the store meets and goes on past: any other I/O
// error (a bad read of a USB disk, an SD card or a network home; the
// store's file layer gives an EIO as SQLITE_IOERR_READ, where SQLite's own
// would have it said as a malformed file), memory (SQLITE_NOMEM), a busy or
// locked file, a statement interrupted (a look cut short). A store is kept
// aside only for damage, and only once a look that ended finds it
// (store_look.h): SQLite may still answer SQLITE_CORRUPT for a file that
// is whole (a read that returned other bytes), which the look tells apart.
// A finding of the integrity check is classed by the code it quotes
// (codeOfFinding).
// Decision 298.
bool isDamage(int rc);

// The code of SQLite that a finding of its integrity check stands for: the
// error code it quotes where a page could not be read ("Page 8: unable to
// get the page. error code=8458", as SQLite 3.40 gives a failed read), and
// SQLITE_CORRUPT for any other finding.
int codeOfFinding(const std::string& finding);

// A file SQLite finds damaged (isDamage) is damaged, whatever was being
// done with it; one another connection holds locked is in use by another
// program.
Error sqliteError(StoreErrorCode code, sqlite3* db, int rc, const std::string& what);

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

// Runs one statement to its first row or its end; false with the error
// (of code, unless SQLite's says damage or a lock) otherwise.
bool execute(sqlite3* db, const std::string& sql, StoreErrorCode code, Error* error);

void closeDatabase(sqlite3*& db);
void finalizeAll(PreparedStatements& prepared);

// The name SQLite is given for a path: never read as a URI ("file:" at
// its start), whatever the path holds.
// Decision 248.
std::string sqliteName(const std::string& path);

}  // namespace platform::store_detail

#include "platform/store/persistent_store_coordinator.h"

#include <sqlite3.h>

#include <algorithm>

#include "platform/foundation/log.h"
#include "platform/store/store_error.h"
#include "platform/store/value_transformer.h"

namespace platform {
namespace {

using store_detail::BoundFetch;
using store_detail::ObjectChange;
using store_detail::ObjectSnapshot;

constexpr const char* kMetadataTable = "Z_METADATA";
constexpr const char* kRelationTable = "Z_RELATION";
constexpr const char* kKeyColumn = "Z_PK";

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

Error sqliteError(StoreErrorCode code, sqlite3* db, int rc, const std::string& what) {
  const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  Error error = makeStoreError(code, what + ": " + message);
  error.userInfo.set("sqliteErrorCode", Value(rc));
  return error;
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

}  // namespace

PersistentStoreCoordinator::PersistentStoreCoordinator(std::shared_ptr<const ManagedObjectModel> model)
    : model_(std::move(model)) {
  // Objects saved before a store file is added, or when none can be, live
  // in memory for this process.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK) {
    Error error;
    if (prepareSchemaLocked(db, &error)) {
      db_ = db;
      db = nullptr;
    } else {
      logLine("platform::PersistentStoreCoordinator: no in-memory store: " + error.localizedDescription());
    }
  }
  closeDatabase(db);
}

PersistentStoreCoordinator::~PersistentStoreCoordinator() {
  dropPreparedLocked();
  closeDatabase(db_);
}

void PersistentStoreCoordinator::dropPreparedLocked() {
  for (auto& [sql, statement] : prepared_) sqlite3_finalize(statement);
  prepared_.clear();
}

bool PersistentStoreCoordinator::prepareSchemaLocked(sqlite3* db, Error* error) {
  // Reading the schema is the first access to the file's content: a file
  // that is not a database fails here.
  int64_t tables = 0;
  bool hasMetadata = false;
  {
    Statement s(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
    if (!s.ok()) {
      const int rc = s.rc();
      if (error) {
        *error = sqliteError(rc == SQLITE_NOTADB ? StoreErrorCode::NotAStore : StoreErrorCode::CannotOpen, db, rc,
                             "cannot read the store");
      }
      return false;
    }
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
      ++tables;
      if (s.textColumn(0) == kMetadataTable) hasMetadata = true;
    }
    if (rc != SQLITE_DONE) {
      if (error) {
        *error = sqliteError(rc == SQLITE_NOTADB ? StoreErrorCode::NotAStore : StoreErrorCode::CannotOpen, db, rc,
                             "cannot read the store");
      }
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
    for (const auto& sql : indexStatements(*model_)) {
      Error indexError;
      if (!execute(db, sql, StoreErrorCode::CannotOpen, &indexError)) {
        logLine("platform::PersistentStoreCoordinator: no lookup index: " + indexError.localizedDescription());
      }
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

void PersistentStoreCoordinator::loadKeysLocked() {
  for (const EntityDescription* entity : model_->entities()) {
    Statement s(db_, "SELECT max(" + quoted(kKeyColumn) + ") FROM " + quoted(entity->name()));
    if (s.ok() && s.step() == SQLITE_ROW) {
      int64_t& last = lastKeys_[entity->name()];
      last = std::max(last, s.intColumn(0));
    }
  }
}

bool PersistentStoreCoordinator::addPersistentStoreWithType(const std::string& storeType,
                                                            const std::string& configuration, const std::string& path,
                                                            const Value&, Error* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (storeType != kSQLiteStoreType || !configuration.empty()) {
    if (error) *error = makeStoreError(StoreErrorCode::CannotOpen, "only a SQLite store without configuration");
    return false;
  }
  if (!storePath_.empty()) {
    if (error) *error = makeStoreError(StoreErrorCode::CannotOpen, "the coordinator has a store already");
    return false;
  }
  if (path.empty()) {
    if (error) *error = makeStoreError(StoreErrorCode::CannotOpen, "no store path");
    return false;
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    if (error) {
      *error = sqliteError(StoreErrorCode::CannotOpen, db, rc, "cannot open the store");
      error->userInfo.set("path", path);
    }
    closeDatabase(db);
    return false;
  }
  sqlite3_extended_result_codes(db, 1);
  Error schemaError;
  if (!prepareSchemaLocked(db, &schemaError)) {
    schemaError.userInfo.set("path", path);
    if (error) *error = schemaError;
    closeDatabase(db);
    return false;
  }
  dropPreparedLocked();
  closeDatabase(db_);
  db_ = db;
  storePath_ = path;
  loadKeysLocked();
  return true;
}

std::vector<std::string> PersistentStoreCoordinator::persistentStores() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (storePath_.empty()) return {};
  return {storePath_};
}

int64_t PersistentStoreCoordinator::allocatePrimaryKey(const std::string& entityName) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ++lastKeys_[entityName];
}

bool PersistentStoreCoordinator::readRelationshipsLocked(const EntityDescription& entity, int64_t key,
                                                         ObjectSnapshot& snapshot, Error* error) {
  Statement s(db_,
              "SELECT \"Z_NAME\", \"Z_TARGET\" FROM " + quoted(kRelationTable) +
                  " WHERE \"Z_OWNER_ENTITY\" = ? AND \"Z_OWNER\" = ? ORDER BY \"Z_NAME\", \"Z_POSITION\"",
              &prepared_);
  if (!s.ok()) {
    if (error) *error = sqliteError(StoreErrorCode::ReadFailed, db_, s.rc(), "cannot read relationships");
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
    if (std::find(members.begin(), members.end(), target) == members.end()) members.push_back(target);
  }
  if (rc != SQLITE_DONE) {
    if (error) *error = sqliteError(StoreErrorCode::ReadFailed, db_, rc, "cannot read relationships");
    return false;
  }
  return true;
}

std::optional<ObjectSnapshot> PersistentStoreCoordinator::loadSnapshot(const ManagedObjectID& id) {
  const EntityDescription* entity = model_->entityNamed(id.entityName());
  if (!entity) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!db_) return std::nullopt;
  Statement s(db_,
              "SELECT " + selectColumns(*entity) + " FROM " + quoted(entity->name()) + " WHERE " +
                  quoted(kKeyColumn) + " = ?",
              &prepared_);
  if (!s.ok()) return std::nullopt;
  s.bindInt(1, id.primaryKey());
  if (s.step() != SQLITE_ROW) return std::nullopt;
  ObjectSnapshot snapshot = ObjectSnapshot::emptyFor(*entity);
  for (size_t i = 0; i < entity->attributes().size(); ++i) {
    snapshot.attributes[i] = s.attributeColumn(static_cast<int>(i) + 1, entity->attributes()[i]);
  }
  Error error;
  if (!readRelationshipsLocked(*entity, id.primaryKey(), snapshot, &error)) {
    logLine("platform::PersistentStoreCoordinator: " + error.localizedDescription());
    return std::nullopt;
  }
  return snapshot;
}

bool PersistentStoreCoordinator::fetchSnapshots(const BoundFetch& fetch,
                                                std::map<ManagedObjectID, ObjectSnapshot>& candidates, Error* error) {
  const EntityDescription& entity = *fetch.entity;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!db_) {
    if (error) *error = makeStoreError(StoreErrorCode::NoPersistentStore, "no store");
    return false;
  }
  // The same tests the contexts make afterwards, so the rows read are the
  // ones that can match.
  std::string sql = "SELECT " + selectColumns(entity) + " FROM " + quoted(entity.name());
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

  Statement s(db_, sql, &prepared_);
  if (!s.ok()) {
    if (error) *error = sqliteError(StoreErrorCode::ReadFailed, db_, s.rc(), "cannot fetch " + entity.name());
    return false;
  }
  for (size_t i = 0; i < bound.size(); ++i) s.bindValue(static_cast<int>(i) + 1, *bound[i]);
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    const int64_t key = s.intColumn(0);
    if (key <= 0) continue;
    ObjectSnapshot snapshot = ObjectSnapshot::emptyFor(entity);
    for (size_t i = 0; i < entity.attributes().size(); ++i) {
      snapshot.attributes[i] = s.attributeColumn(static_cast<int>(i) + 1, entity.attributes()[i]);
    }
    if (!readRelationshipsLocked(entity, key, snapshot, error)) return false;
    candidates[ManagedObjectID(entity.name(), key)] = std::move(snapshot);
  }
  if (rc != SQLITE_DONE) {
    if (error) *error = sqliteError(StoreErrorCode::ReadFailed, db_, rc, "cannot fetch " + entity.name());
    return false;
  }
  return true;
}

bool PersistentStoreCoordinator::write(const std::vector<ObjectChange>& changes, Error* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!db_) {
    if (error) *error = makeStoreError(StoreErrorCode::NoPersistentStore, "no store");
    return false;
  }
  if (changes.empty()) return true;
  if (!execute(db_, "BEGIN IMMEDIATE", StoreErrorCode::WriteFailed, error)) return false;

  auto fail = [&](int rc, const std::string& what) {
    if (error) *error = sqliteError(StoreErrorCode::WriteFailed, db_, rc, what);
    execute(db_, "ROLLBACK", StoreErrorCode::WriteFailed, nullptr);
    return false;
  };

  Statement clearRelations(
      db_, "DELETE FROM " + quoted(kRelationTable) + " WHERE \"Z_OWNER_ENTITY\" = ? AND \"Z_OWNER\" = ?", &prepared_);
  Statement addRelation(db_,
                        "INSERT INTO " + quoted(kRelationTable) +
                            " (\"Z_OWNER_ENTITY\", \"Z_OWNER\", \"Z_NAME\", \"Z_POSITION\", \"Z_TARGET\")"
                            " VALUES (?, ?, ?, ?, ?)",
                        &prepared_);
  if (!clearRelations.ok()) return fail(clearRelations.rc(), "cannot prepare the save");
  if (!addRelation.ok()) return fail(addRelation.rc(), "cannot prepare the save");

  for (const auto& change : changes) {
    const EntityDescription* entity = model_->entityNamed(change.id.entityName());
    if (!entity) continue;
    std::string sql = "INSERT OR REPLACE INTO " + quoted(entity->name()) + " (" + selectColumns(*entity) +
                      ") VALUES (?";
    for (size_t i = 0; i < entity->attributes().size(); ++i) sql += ", ?";
    Statement row(db_, sql + ")", &prepared_);
    if (!row.ok()) return fail(row.rc(), "cannot save " + entity->name());
    row.bindInt(1, change.id.primaryKey());
    for (size_t i = 0; i < entity->attributes().size(); ++i) {
      const AttributeDescription& a = entity->attributes()[i];
      const Value& value = change.snapshot.attributes[i];
      const int index = static_cast<int>(i) + 2;
      if (a.type == AttributeType::Transformable) {
        auto transformer = ValueTransformer::valueTransformerForName(a.valueTransformerName);
        std::optional<std::string> data;
        if (transformer && !value.isAbsentOrNull()) data = transformer->transformedValue(value);
        if (data) {
          row.bindBlob(index, *data);
        } else {
          row.bindNull(index);
        }
      } else {
        row.bindValue(index, value);
      }
    }
    if (const int rc = row.step(); rc != SQLITE_DONE) return fail(rc, "cannot save " + entity->name());

    if (!change.inserted && change.changedRelationships.empty()) continue;
    clearRelations.reset();
    clearRelations.bindText(1, entity->name());
    clearRelations.bindInt(2, change.id.primaryKey());
    if (const int rc = clearRelations.step(); rc != SQLITE_DONE) return fail(rc, "cannot save relationships");
    for (size_t r = 0; r < entity->relationships().size(); ++r) {
      const auto& members = change.snapshot.relationships[r];
      for (size_t position = 0; position < members.size(); ++position) {
        addRelation.reset();
        addRelation.bindText(1, entity->name());
        addRelation.bindInt(2, change.id.primaryKey());
        addRelation.bindText(3, entity->relationships()[r].name);
        addRelation.bindInt(4, static_cast<int64_t>(position));
        addRelation.bindInt(5, members[position]);
        if (const int rc = addRelation.step(); rc != SQLITE_DONE) return fail(rc, "cannot save relationships");
      }
    }
  }
  Error commitError;
  if (!execute(db_, "COMMIT", StoreErrorCode::WriteFailed, &commitError)) {
    if (error) *error = commitError;
    execute(db_, "ROLLBACK", StoreErrorCode::WriteFailed, nullptr);
    return false;
  }
  return true;
}

}  // namespace platform

#pragma once
// What contexts and the store hand each other: an object's stored state, the
// changes a save pushes one level up, and a fetch request checked against the
// model. Not for use outside platform/store.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/store/fetch_request.h"
#include "platform/store/managed_object_id.h"
#include "platform/store/object_model.h"

namespace platform::store_detail {

// One object's attributes (absent: no value) and relationships (primary keys
// of destination objects, in order; a to-one holds at most one), indexed as
// the entity lists them.
struct ObjectSnapshot {
  std::vector<Value> attributes;
  std::vector<std::vector<int64_t>> relationships;

  static ObjectSnapshot emptyFor(const EntityDescription& entity) {
    ObjectSnapshot s;
    s.attributes.resize(entity.attributes().size());
    s.relationships.resize(entity.relationships().size());
    return s;
  }
  friend bool operator==(const ObjectSnapshot&, const ObjectSnapshot&) = default;
};

struct ObjectChange {
  ManagedObjectID id;
  ObjectSnapshot snapshot;  // the whole current state
  bool inserted = false;    // not known to the level above yet
  std::vector<size_t> changedAttributes;
  std::vector<size_t> changedRelationships;
};

struct BoundComparison {
  size_t attribute = 0;
  AttributeType type = AttributeType::String;
  ComparisonOperator op = ComparisonOperator::Equal;
  Value value;  // converted to the attribute's type; absent: nil
};

struct BoundFetch {
  const EntityDescription* entity = nullptr;
  std::vector<BoundComparison> comparisons;
  std::vector<std::pair<size_t, bool>> sorts;  // attribute index, ascending
  size_t limit = 0;
};

// Checks the request against the model: the entity exists, every key of the
// predicate and of the sort descriptors is an attribute that can be compared.
std::optional<BoundFetch> bindFetchRequest(const ManagedObjectModel& model, const FetchRequest& request, Error* error);

// The value in the form the attribute keeps: text for String, a boolean for
// Boolean, a 64-bit integer (clamped to the type's range) for the integer
// types, a double for Double and Date, the value itself for Transformable.
// Null, absent and values that cannot be read as the type give absent.
Value coerceAttributeValue(const Value& value, AttributeType type);

bool matchesAll(const std::vector<BoundComparison>& comparisons, const ObjectSnapshot& snapshot);

// The calling thread is one of the store's own (a private context's
// queue): the store's statements made on it wait for a file another
// program holds locked. No other thread ever waits for one.
void markStoreThread();
bool onStoreThread();
// Order of two attribute values of one type: absent first, numbers by value,
// texts by their bytes. Negative, zero or positive.
int compareAttributeValues(const Value& a, const Value& b);

// A store file as it stands: what any write to it changes (its change
// time, which no copy, restore or other program can set back, above all),
// and which file it is.
struct FileStanding {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;  // st_mtim, in nanoseconds
  int64_t changedNs = 0;   // st_ctim, in nanoseconds
  bool operator==(const FileStanding&) const = default;
};

}  // namespace platform::store_detail

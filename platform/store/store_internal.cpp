/*
 * Turns values and fetch requests into the checked, typed forms the store works on, then compares
 * and filters with them. Binding a request resolves its entity and attribute names to indexes and
 * coerces each predicate value to its attribute's type. Matching runs those bound comparisons
 * against an object's snapshot, and relies on both sides having been coerced alike. The functions
 * share no state: what they need comes in as arguments, and binding reports its failures through
 * the caller's Error.
 */
#include "platform/store/store_internal.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/store/store_error.h"

namespace platform::store_detail {
namespace {

// Booleans count as integers here, so a boolean against a whole number is compared exactly,
// without going through double.
bool isIntegral(const Value& v) { return v.isBool() || (v.isNumber() && v.json().is_number_integer()); }

// Kinds in the order values of mixed kinds sort; coerced values of one
// attribute are always of one kind.
int kindRank(const Value& v) {
  if (v.isBool() || v.isNumber()) return 0;
  if (v.isString()) return 1;
  return 2;
}

// Saturates instead of wrapping: 70000 becomes 32767 for Integer16, and -40000 becomes -32768. Any
// type but the two narrow ones keeps the full 64 bits.
long long clampInteger(int64_t v, AttributeType type) {
  switch (type) {
    case AttributeType::Integer16:
      return std::clamp<int64_t>(v, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max());
    case AttributeType::Integer32:
      return std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    default:
      return v;
  }
}

bool failBind(Error* error, StoreErrorCode code, const std::string& text) {
  if (error) *error = makeStoreError(code, text);
  return false;
}

}  // namespace

Value coerceAttributeValue(const Value& value, AttributeType type) {
  if (value.isAbsentOrNull()) return Value();
  const bool scalar = value.isBool() || value.isNumber() || value.isString();
  switch (type) {
    case AttributeType::String:
      if (value.isString()) return value;
      if (value.isBool() || value.isNumber()) return Value(value.textForm());
      return Value();
    case AttributeType::Boolean:
      if (value.isBool()) return value;
      // Any number but zero is true, so 0.5 gives true; NaN does too, as it is unequal to 0.0.
      if (value.isNumber()) return Value(value.doubleValue() != 0.0);
      if (value.isString()) return Value(value.boolValue());
      return Value();
    case AttributeType::Integer16:
    case AttributeType::Integer32:
    case AttributeType::Integer64:
      if (!scalar) return Value();
      return Value(clampInteger(value.integerValue(), type));
    case AttributeType::Double:
    case AttributeType::Date:
      if (!scalar) return Value();
      return Value(value.doubleValue());
    case AttributeType::Transformable:
      return value;
  }
  // Reached only by a type outside the cases above; the switch has no default, so compilers can
  // warn when an enumerator is added.
  return Value();
}

int compareAttributeValues(const Value& a, const Value& b) {
  const bool aNone = a.isAbsentOrNull(), bNone = b.isAbsentOrNull();
  if (aNone || bNone) return aNone == bNone ? 0 : (aNone ? -1 : 1);
  const int ra = kindRank(a), rb = kindRank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 0) {
    // Doubles hold whole numbers exactly only up to 2^53: 9007199254740993 and 9007199254740992
    // would come out equal below, so two integers are compared as integers.
    if (isIntegral(a) && isIntegral(b)) {
      const int64_t x = a.integerValue(), y = b.integerValue();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    const double x = a.doubleValue(), y = b.doubleValue();
    // NaN sorts before every other number and equals itself. With plain < and > it would seem
    // equal to everything, which is no consistent order to sort by.
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) == std::isnan(y) ? 0 : (std::isnan(x) ? -1 : 1);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (ra == 1) {
    // Both ranks are 1 here, so both values hold strings, as get_ref requires.
    const int c = a.json().get_ref<const std::string&>().compare(b.json().get_ref<const std::string&>());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  const int c = a.toJson().compare(b.toJson());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The comparisons are joined by "and"; an empty list matches every snapshot.
bool matchesAll(const std::vector<BoundComparison>& comparisons, const ObjectSnapshot& snapshot) {
  for (const auto& c : comparisons) {
    // An index past the snapshot's attributes fails the match instead of reading out of bounds.
    if (c.attribute >= snapshot.attributes.size()) return false;
    const Value& v = snapshot.attributes[c.attribute];
    const bool vNone = v.isAbsentOrNull(), cNone = c.value.isAbsentOrNull();
    bool ok;
    switch (c.op) {
      case ComparisonOperator::Equal:
        ok = (vNone || cNone) ? vNone == cNone : compareAttributeValues(v, c.value) == 0;
        break;
      case ComparisonOperator::NotEqual:
        // Unlike SQL's <>, an absent value does differ from a present one: absent against 5
        // matches, absent against absent does not.
        ok = (vNone || cNone) ? vNone != cNone : compareAttributeValues(v, c.value) != 0;
        break;
      case ComparisonOperator::Less:
        // Orderings never match when either side is absent. Without the guards, absent < 5 would
        // hold, since compareAttributeValues puts absent first.
        ok = !vNone && !cNone && compareAttributeValues(v, c.value) < 0;
        break;
      case ComparisonOperator::LessOrEqual:
        ok = !vNone && !cNone && compareAttributeValues(v, c.value) <= 0;
        break;
      case ComparisonOperator::Greater:
        ok = !vNone && !cNone && compareAttributeValues(v, c.value) > 0;
        break;
      case ComparisonOperator::GreaterOrEqual:
        ok = !vNone && !cNone && compareAttributeValues(v, c.value) >= 0;
        break;
      default:
        ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

// Stops at the first problem, with *error set if given. The result keeps the entity pointer the
// model gave, not a copy of the entity.
std::optional<BoundFetch> bindFetchRequest(const ManagedObjectModel& model, const FetchRequest& request, Error* error) {
  BoundFetch fetch;
  fetch.entity = model.entityNamed(request.entityName());
  if (!fetch.entity) {
    failBind(error, StoreErrorCode::NoSuchEntity, "no entity named \"" + request.entityName() + "\"");
    return std::nullopt;
  }
  const EntityDescription& entity = *fetch.entity;
  if (const auto& predicate = request.predicate()) {
    if (!predicate->isValid()) {
      failBind(error, StoreErrorCode::InvalidPredicate, "unreadable predicate: " + predicate->formatError());
      return std::nullopt;
    }
    for (const auto& c : predicate->comparisons()) {
      const auto index = entity.attributeIndex(c.key);
      if (!index) {
        failBind(error, StoreErrorCode::InvalidPredicate, "no attribute \"" + c.key + "\" in " + entity.name());
        return std::nullopt;
      }
      const AttributeDescription& a = entity.attributes()[*index];
      if (a.type == AttributeType::Transformable) {
        failBind(error, StoreErrorCode::InvalidPredicate, "cannot compare \"" + c.key + "\"");
        return std::nullopt;
      }
      BoundComparison bound{*index, a.type, c.op, coerceAttributeValue(c.value, a.type)};
      // An absent result from a value that was present means it could not be converted, such as an
      // array for an Integer32 attribute. Let through, it would turn silently into a test for nil;
      // a null the caller wrote stays a valid nil test.
      if (bound.value.isAbsent() && !c.value.isAbsentOrNull()) {
        failBind(error, StoreErrorCode::InvalidPredicate,
                 "the value for \"" + c.key + "\" cannot be read as " + attributeTypeName(a.type));
        return std::nullopt;
      }
      fetch.comparisons.push_back(std::move(bound));
    }
  }
  for (const auto& s : request.sortDescriptors()) {
    const auto index = entity.attributeIndex(s.key);
    if (!index || entity.attributes()[*index].type == AttributeType::Transformable) {
      failBind(error, StoreErrorCode::InvalidSortKey, "cannot sort " + entity.name() + " by \"" + s.key + "\"");
      return std::nullopt;
    }
    fetch.sorts.emplace_back(*index, s.ascending);
  }
  fetch.limit = request.fetchLimit();
  return fetch;
}

}  // namespace platform::store_detail

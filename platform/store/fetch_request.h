#pragma once
// What a fetch asks for: an entity, a predicate that objects must satisfy,
// the order of the results and how many at most.
//
// A predicate is a conjunction of comparisons between an attribute and a
// value, written in the platform's format ("SELF.matchId == %@",
// "SELF.menuType == %@ && SELF.level == 1"): a key, optionally after
// "SELF.", one of == = != <> < <= =< > >= =>, and a value: %@ (or %d, %ld,
// %i: the next argument), a number, YES/NO/TRUE/FALSE, nil/NULL, or a quoted
// text. Comparisons are joined with AND or &&. Values always stay values:
// they are compared with the attribute, never read as part of the format.
//
// Comparing with a value of another type converts the value to the
// attribute's type first (the text "2" compares as the number 2 with a
// numeric attribute). An attribute without a value equals only nil and is
// neither less nor greater than anything.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/value.h"

namespace platform {

enum class ComparisonOperator { Equal, NotEqual, Less, LessOrEqual, Greater, GreaterOrEqual };

struct Comparison {
  std::string key;
  ComparisonOperator op = ComparisonOperator::Equal;
  Value value;  // absent: nil
};

class Predicate {
 public:
  Predicate() = default;  // true for every object

  static Predicate predicateWithFormat(std::string_view format, std::vector<Value> arguments = {});
  static Predicate comparison(std::string key, ComparisonOperator op, Value value);
  // Both this and other.
  Predicate andPredicate(const Predicate& other) const;

  // False when the format could not be read; a fetch with an invalid
  // predicate fails with the reason.
  bool isValid() const { return error_.empty(); }
  const std::string& formatError() const { return error_; }
  const std::vector<Comparison>& comparisons() const { return comparisons_; }

 private:
  std::vector<Comparison> comparisons_;
  std::string error_;
};

struct SortDescriptor {
  std::string key;
  bool ascending = true;

  static SortDescriptor sortDescriptorWithKey(std::string key, bool ascending) {
    return SortDescriptor{std::move(key), ascending};
  }
};

class FetchRequest {
 public:
  explicit FetchRequest(std::string entityName) : entityName_(std::move(entityName)) {}
  static FetchRequest fetchRequestWithEntityName(std::string entityName) { return FetchRequest(std::move(entityName)); }

  const std::string& entityName() const { return entityName_; }
  const std::optional<Predicate>& predicate() const { return predicate_; }
  void setPredicate(std::optional<Predicate> predicate) { predicate_ = std::move(predicate); }
  // Texts compare by their bytes; objects without a value come first when
  // ascending. Without sort descriptors results come in insertion order.
  const std::vector<SortDescriptor>& sortDescriptors() const { return sortDescriptors_; }
  void setSortDescriptors(std::vector<SortDescriptor> descriptors) { sortDescriptors_ = std::move(descriptors); }
  // 0: no limit.
  size_t fetchLimit() const { return fetchLimit_; }
  void setFetchLimit(size_t limit) { fetchLimit_ = limit; }

 private:
  std::string entityName_;
  std::optional<Predicate> predicate_;
  std::vector<SortDescriptor> sortDescriptors_;
  size_t fetchLimit_ = 0;
};

}  // namespace platform

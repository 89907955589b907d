#pragma once
// Turns a value into stored data and back, registered by name. A
// transformable attribute of the model names the transformer that stores it;
// without one registered under that name its values are stored as no value.
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

namespace platform {

class ValueTransformer {
 public:
  virtual ~ValueTransformer() = default;

  // Value to stored data; nothing stores no value.
  virtual std::optional<std::string> transformedValue(const Value& value) const = 0;
  // Stored data (nothing: no value) back to a value; absent for no value.
  virtual Value reverseTransformedValue(const std::optional<std::string>& data) const = 0;
  // The kind of value the transformer makes ("dictionary" ...).
  virtual std::string transformedValueClass() const = 0;
  virtual bool allowsReverseTransformation() const { return true; }

  // Thread-safe. A null transformer removes the name.
  static void setValueTransformer(std::shared_ptr<ValueTransformer> transformer, const std::string& name);
  static std::shared_ptr<ValueTransformer> valueTransformerForName(const std::string& name);
};

}  // namespace platform

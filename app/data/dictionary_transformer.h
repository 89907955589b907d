#pragma once
// How the store keeps dictionary attributes (a match's live-stream
// information): as compact JSON text. A value that is a valid JSON object (a
// dictionary or an array whose contents are texts, finite numbers, booleans,
// nulls, arrays and dictionaries) is stored as its JSON encoding without white
// space; anything else is stored as no value. Stored data reads back as the
// dictionary or array it encodes; data that does not parse to one, and no
// data, read back as no value.
#include <optional>
#include <string>

#include "platform/foundation/value.h"
#include "platform/store/value_transformer.h"

class DictionaryTransformer : public platform::ValueTransformer {
 public:
  // The name the model's dictionary attributes refer to.
  static constexpr const char* kName = "NSDictionaryTransformer";

  std::optional<std::string> transformedValue(const platform::Value& value) const override;
  platform::Value reverseTransformedValue(const std::optional<std::string>& data) const override;
  std::string transformedValueClass() const override { return "dictionary"; }
  bool allowsReverseTransformation() const override { return true; }

  static bool isValidJSONObject(const platform::Value& value);
  // Registers one transformer under kName; later calls do nothing.
  // Thread-safe.
  static void registerTransformer();
};

/*
 * Turns dictionary or array values into JSON text for the store and back. transformedValue asks
 * isValidJSONObject before it encodes, and that check joins a walk over the value types with a
 * trial encoding. reverseTransformedValue holds the parsed data to the same top-level rule.
 */
#include "app/data/dictionary_transformer.h"

#include <cmath>
#include <mutex>

namespace {

// Recurses into containers. Iterating an object yields its values and not its keys, so bad keys
// are left for the strict dump to find.
bool holdsOnlyJsonValues(const platform::Value::Json& j) {
  switch (j.type()) {
    case platform::Value::Json::value_t::number_float:
      // dump writes NaN and infinity as null without an error, so the trial encoding alone would
      // not catch them.
      return std::isfinite(j.get<double>());
    case platform::Value::Json::value_t::array:
    case platform::Value::Json::value_t::object:
      for (const auto& item : j) {
        if (!holdsOnlyJsonValues(item)) return false;
      }
      return true;
    case platform::Value::Json::value_t::binary:
    case platform::Value::Json::value_t::discarded:
      return false;
    default:
      return true;
  }
}

}  // namespace

bool DictionaryTransformer::isValidJSONObject(const platform::Value& value) {
  if (!value.isObject() && !value.isArray()) return false;
  if (!holdsOnlyJsonValues(value.json())) return false;
  try {
    // Texts and keys must be UTF-8 the encoding can carry unchanged.
    (void)value.json().dump(-1, ' ', false, platform::Value::Json::error_handler_t::strict);
  } catch (const platform::Value::Json::exception&) {
    return false;
  }
  return true;
}

std::optional<std::string> DictionaryTransformer::transformedValue(const platform::Value& value) const {
  if (!isValidJSONObject(value)) return std::nullopt;
  // The check has already encoded this value strictly, so bad UTF-8 cannot make this dump throw.
  return value.json().dump();
}

platform::Value DictionaryTransformer::reverseTransformedValue(const std::optional<std::string>& data) const {
  if (!data) return platform::Value();
  auto parsed = platform::Value::parseJson(*data);
  if (!parsed || (!parsed->isObject() && !parsed->isArray())) return platform::Value();
  return *parsed;
}

void DictionaryTransformer::registerTransformer() {
  static std::once_flag once;
  std::call_once(once, [] { setValueTransformer(std::make_shared<DictionaryTransformer>(), kName); });
}

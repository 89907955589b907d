/*
 * Builds an error's readable texts and its Value form, preferring what userInfo supplies.
 */
#include "platform/foundation/error.h"

namespace platform {

std::string Error::localizedDescription() const {
  const Value description = userInfo["description"];
  // A description that is not text falls through to the built sentence, which for domain "net" and
  // code -5 ends in "(net error -5.)".
  if (description.isString()) return *description.stringValue();
  return "The operation couldn't be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::optional<std::string> Error::localizedFailureReason() const { return userInfo["failureReason"].stringValue(); }

Value Error::toValue() const {
  Value value = Value::object();
  value.set("domain", domain);
  value.set("code", static_cast<long long>(code));
  value.set("userInfo", userInfo);
  return value;
}

// GoogleTest finds this by argument-dependent lookup when printing an Error.
void PrintTo(const Error& error, std::ostream* os) {
  *os << error.domain << " " << error.code << " " << error.userInfo.toJson();
}

}  // namespace platform

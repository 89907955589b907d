#pragma once
// An error as the application's layers hand it on: a reverse-domain text, a
// signed code and user information (an object of values).
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "platform/foundation/value.h"

namespace platform {

struct Error {
  std::string domain;
  int64_t code = 0;
  Value userInfo = Value::object();

  Error() = default;
  Error(std::string domain, int64_t code, Value userInfo = Value::object())
      : domain(std::move(domain)), code(code), userInfo(std::move(userInfo)) {}

  // The user information's "description" text when it has one, else a text
  // built from the domain and the code.
  std::string localizedDescription() const;
  // The user information's "failureReason" text; nothing when it has none
  // (transport errors usually have none).
  std::optional<std::string> localizedFailureReason() const;
  // {"domain", "code", "userInfo"}, as errors travel inside other values.
  Value toValue() const;

  friend bool operator==(const Error& a, const Error& b) {
    return a.domain == b.domain && a.code == b.code && a.userInfo == b.userInfo;
  }
};

void PrintTo(const Error& error, std::ostream* os);

}  // namespace platform

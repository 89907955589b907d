#pragma once
// The process's TZ environment variable set for a test's while (a POSIX
// rule such as "EST5EDT,M3.2.0,M11.1.0", which needs no zone files), and
// what it was put back afterwards; the C library reads it again each time.
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace testing_support {

class ScopedTimeZoneVariable {
 public:
  explicit ScopedTimeZoneVariable(const std::string& rule) {
    if (const char* before = std::getenv("TZ")) before_ = before;
    ::setenv("TZ", rule.c_str(), 1);
    ::tzset();
  }
  ~ScopedTimeZoneVariable() {
    if (before_) {
      ::setenv("TZ", before_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZoneVariable(const ScopedTimeZoneVariable&) = delete;
  ScopedTimeZoneVariable& operator=(const ScopedTimeZoneVariable&) = delete;

 private:
  std::optional<std::string> before_;
};

}  // namespace testing_support

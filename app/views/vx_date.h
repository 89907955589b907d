#pragma once
// Parsing and formatting of the sports service's time texts
// ("yyyy-MM-dd HH:mm:ss", in the default time zone).
#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/date.h"

class VXDate {
 public:
  // Minutes from the time to now: the minute part of the difference while
  // the hour part is below 1 (negative for a time ahead), else hours x 60 +
  // minutes. 0 for a text that does not parse. Nothing in the application
  // calls it.
  static int64_t getMatchStartedMinute(const std::string& timeText);
  // Nothing in the application calls it.
  static std::optional<platform::Date> getMatchDate(const std::string& timeText);
  // The parsed time moved by interval seconds.
  static std::optional<platform::Date> getNotificationMatchDate(const std::string& timeText, double interval);
  // The date as "yyyy-MM-dd HH:mm:ss" (24-hour) in the default time zone.
  static std::string stringPresentation(const platform::Date& date);
};

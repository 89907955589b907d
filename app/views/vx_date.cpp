/*
 * Turns time texts into dates and back with one fixed pattern, building a new formatter for each
 * call.
 */
#include "app/views/vx_date.h"

namespace {
constexpr const char* kServiceFormat = "yyyy-MM-dd HH:mm:ss";

std::optional<platform::Date> parse(const std::string& text) {
  platform::DateFormatter formatter(kServiceFormat);
  return formatter.dateFromString(text);
}
}  // namespace

// A start 1 h 30 min ago gives 1 x 60 + 30 = 90, seconds dropped. A result of 0 can also mean a
// start under a minute ago.
int64_t VXDate::getMatchStartedMinute(const std::string& timeText) {
  const auto start = parse(timeText);
  if (!start) return 0;
  const auto diff = platform::Calendar::hourMinuteSecondBetween(*start, platform::Date::now());
  if (diff.hour < 1) return diff.minute;
  return diff.hour * 60 + diff.minute;
}

std::optional<platform::Date> VXDate::getMatchDate(const std::string& timeText) { return parse(timeText); }

// A negative interval gives an earlier time: -600 is ten minutes before.
std::optional<platform::Date> VXDate::getNotificationMatchDate(const std::string& timeText, double interval) {
  const auto date = parse(timeText);
  if (!date) return std::nullopt;
  return date->addingTimeInterval(interval);
}

std::string VXDate::stringPresentation(const platform::Date& date) {
  platform::DateFormatter formatter(kServiceFormat);
  formatter.setLocaleIdentifier("zh_CN");
  return formatter.stringFromDate(date);
}

#pragma once
// Dates, time zones, date formatters and the Gregorian calendar.
//
// A Date is seconds since 1970 (UTC). "Now" is the main run loop's time, so
// tests on simulated time see simulated dates. Time zones are the system's
// (the process's local zone) or fixed offsets named like "GMT+08:00".
//
// DateFormatter handles the numeric patterns of the application: "yyyy"
// (also "yyy": the whole year), "yy", "MM", "dd", "HH", "mm", "ss", "S…"
// (fractions) and literal text (quoted with '…' or any non-letter). Counts
// give the zero-padded width ("sss" writes seconds with three digits).
// Parsing is strict: every part of the pattern must be present, the whole
// text must be used, and fields must be in range, so "2015-06-01 20:30" does
// not parse with "yyyy-MM-dd HH:mm:ss". Patterns with other letters are not
// supported: formatting gives "" and parsing nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct Date {
  double timeIntervalSince1970 = 0.0;

  static Date now();
  static Date fromTimeIntervalSince1970(double seconds) { return Date{seconds}; }
  Date addingTimeInterval(double seconds) const { return Date{timeIntervalSince1970 + seconds}; }
  double timeIntervalSinceDate(const Date& other) const { return timeIntervalSince1970 - other.timeIntervalSince1970; }
  double timeIntervalSinceNow() const { return timeIntervalSince1970 - now().timeIntervalSince1970; }

  friend auto operator<=>(const Date&, const Date&) = default;
};

// Calendar fields of a date in some time zone. weekday: 1 Sunday … 7 Saturday.
struct DateComponents {
  int64_t year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  double fraction = 0.0;  // below one second
  int weekday = 0;

  friend bool operator==(const DateComponents&, const DateComponents&) = default;
};

class TimeZone {
 public:
  // The process's local zone (the TZ environment variable or the system's).
  // Decision 221.
  static TimeZone systemTimeZone();
  // The zone formatters and calendars use unless told otherwise: the system
  // zone until setDefaultTimeZone() picks another (tests fix it this way).
  static TimeZone defaultTimeZone();
  static void setDefaultTimeZone(const std::optional<TimeZone>& zone);
  // "GMT", "UTC", "GMT+08:00", "GMT+8", "GMT-0530", "UTC+01:00"; nothing for
  // other names.
  static std::optional<TimeZone> timeZoneWithName(std::string_view name);
  static TimeZone timeZoneForSecondsFromGMT(int seconds);

  const std::string& name() const { return name_; }
  bool isSystem() const { return system_; }
  int secondsFromGMTForDate(const Date& date) const;

  // Calendar fields of a date in this zone; nothing when the date is out of
  // the representable range.
  std::optional<DateComponents> components(const Date& date) const;
  // The date of the given fields in this zone. Fields out of their range
  // carry over (day 32 of January is the 1st of February).
  // Decision 194.
  std::optional<Date> date(const DateComponents& components) const;

  friend bool operator==(const TimeZone& a, const TimeZone& b) {
    return a.system_ == b.system_ && (a.system_ || a.offset_ == b.offset_);
  }

 private:
  TimeZone(bool system, int offset, std::string name) : system_(system), offset_(offset), name_(std::move(name)) {}
  bool system_;
  int offset_;
  std::string name_;
};

class DateFormatter {
 public:
  DateFormatter() = default;
  explicit DateFormatter(std::string dateFormat) : format_(std::move(dateFormat)) {}

  void setDateFormat(std::string format) { format_ = std::move(format); }
  const std::string& dateFormat() const { return format_; }
  // Unset means the default time zone at the time of use.
  void setTimeZone(const TimeZone& zone) { zone_ = zone; }
  TimeZone timeZone() const { return zone_ ? *zone_ : TimeZone::defaultTimeZone(); }
  // Kept for callers that name one ("zh_CN"); the numeric patterns read and
  // write the same in every locale.
  void setLocaleIdentifier(std::string identifier) { locale_ = std::move(identifier); }
  const std::string& localeIdentifier() const { return locale_; }

  std::string stringFromDate(const Date& date) const;
  std::optional<Date> dateFromString(std::string_view text) const;

 private:
  std::string format_;
  std::optional<TimeZone> zone_;
  std::string locale_;
};

// The Gregorian calendar in a time zone.
class Calendar {
 public:
  // In the default time zone.
  static Calendar currentCalendar();
  explicit Calendar(TimeZone zone) : zone_(std::move(zone)) {}

  const TimeZone& timeZone() const { return zone_; }
  DateComponents components(const Date& date) const;
  std::optional<Date> dateFromComponents(const DateComponents& components) const;
  // The time from one date to another split into whole hours, minutes and
  // seconds, each truncated toward zero (hours are not capped at a day).
  struct HourMinuteSecond {
    int64_t hour = 0;
    int64_t minute = 0;
    int64_t second = 0;
  };
  static HourMinuteSecond hourMinuteSecondBetween(const Date& from, const Date& to);

 private:
  TimeZone zone_;
};

}  // namespace platform

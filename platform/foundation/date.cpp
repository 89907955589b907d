/*
 * Turns instants (seconds since 1970) into calendar fields and back, and reads and writes them as
 * text by numeric patterns. A zone supplies an offset, fixed or asked of the C library for the
 * instant at hand, and both kinds then share the same day arithmetic. Formatting goes pattern,
 * tokens, fields, text; parsing fills the fields from the text, checks them, and lets the zone
 * find the instant. The default zone is shared by the whole process under a mutex, and is looked
 * up when a formatter without its own zone is used.
 */
#include "platform/foundation/date.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/log.h"
#include "platform/runloop/run_loop.h"

namespace platform {
namespace {

// Years 1 to 9999 (as the platform's formatters show them), in seconds.
constexpr double kEarliest = -62135596800.0;  // 0001-01-01T00:00:00Z
constexpr double kLatest = 253402300799.0;    // 9999-12-31T23:59:59Z
// A day: local times of the years 1 to 9999 lie this far beyond them in UTC.
constexpr double kZoneSlack = 86400.0;
// Named zones beyond this limit are refused, while offsets given in seconds are clamped to it.
constexpr int kMaxOffsetSeconds = 18 * 3600;

// Guards defaultZone, which is empty while the system zone is the default.
std::mutex defaultZoneMutex;
std::optional<TimeZone> defaultZone;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so a leap day is the last day of its year and January and
  // February belong to the year before. For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe
  // 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to land in the era below.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, through the same March-based year. Day 0 gives era 4, doe 135080,
// yoe 369, doy 306 and mp 10, hence 1 January, and the year goes back up by one to 1970.
void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out of the day count first, so that dividing by 365 cannot run into the
  // next year on the last day of a leap year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// Rounds down where C++ division rounds toward zero: one second before 1970 is floorDiv(-1, 86400)
// = -1, the day before, not day 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int weekdayOfDays(int64_t days) {
  // 1970-01-01 was a Thursday (5).
  return static_cast<int>(((days % 7) + 7 + 4) % 7) + 1;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table directly.
int daysInMonth(int64_t y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && isLeap(y)) ? 29 : days[m - 1];
}

// Dates whose local time (not their UTC time) lies in the years 1 to 9999:
// what parses in a zone also formats in it.
std::optional<DateComponents> fixedComponents(double t, int offset) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
  // extra second lets in fractions of the last second of year 9999.
  if (!(t + offset >= kEarliest && t + offset < kLatest + 1.0)) return std::nullopt;
  // Rounding down keeps the fraction from 0 up to 1 before 1970 as well: -0.25 becomes second -1
  // with fraction 0.75.
  const double whole = std::floor(t);
  const int64_t seconds = static_cast<int64_t>(whole) + offset;
  const int64_t days = floorDiv(seconds, 86400);
  const int64_t ofDay = seconds - days * 86400;
  DateComponents c;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(ofDay / 3600);
  c.minute = static_cast<int>(ofDay % 3600 / 60);
  c.second = static_cast<int>(ofDay % 60);
  c.fraction = t - whole;
  c.weekday = weekdayOfDays(days);
  return c;
}

// Normalises month into 1-12 (carrying into the year) and sums the rest as
// seconds, so every field may be out of its range.
double fixedSeconds(const DateComponents& c, int offset) {
  // Month 13 of 2015 becomes index 12, which carries one year and leaves January 2016. Days are
  // added to the first of that month, so day 32 then runs into 1 February.
  int64_t year = c.year;
  int64_t month = c.month - 1;
  year += floorDiv(month, 12);
  month = month - floorDiv(month, 12) * 12 + 1;
  const int64_t days = daysFromCivil(year, month, 1) + (c.day - 1);
  return static_cast<double>(days) * 86400.0 + c.hour * 3600.0 + c.minute * 60.0 + c.second + c.fraction - offset;
}

// The width is a minimum: longer numbers are kept whole, so 2015 at width 3 stays "2015". A minus
// sign is put in front of the padded digits.
std::string pad(int64_t value, size_t width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return value < 0 ? "-" + digits : digits;
}

// A pattern split into fields (a run of one letter) and literal text.
struct Token {
  char letter = 0;  // 0: literal
  size_t count = 0;
  std::string text;
};

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Neighbouring literal characters join into one token, so two fields next to each other in the
// list really do touch in the pattern. One unsupported letter outside quotes rejects the whole
// pattern.
std::optional<std::vector<Token>> tokenize(std::string_view pattern) {
  std::vector<Token> tokens;
  auto literal = [&](char c) {
    if (tokens.empty() || tokens.back().letter != 0) tokens.push_back(Token{});
    tokens.back().text.push_back(c);
  };
  for (size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if (c == '\'') {
      // A doubled quote stands for one quote character, both here and inside quoted text.
      if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
        literal('\'');
        i += 2;
        continue;
      }
      size_t j = i + 1;
      for (; j < pattern.size(); ++j) {
        if (pattern[j] == '\'') {
          if (j + 1 < pattern.size() && pattern[j + 1] == '\'') {
            literal('\'');
            ++j;
            continue;
          }
          break;
        }
        literal(pattern[j]);
      }
      // Steps over the closing quote. With no closing quote the rest of the pattern has been taken
      // as literal text, and this ends the loop.
      i = j + 1;
      continue;
    }
    if (isAsciiLetter(c)) {
      size_t j = i;
      while (j < pattern.size() && pattern[j] == c) ++j;
      switch (c) {
        case 'y': case 'M': case 'd': case 'H': case 'm': case 's': case 'S':
          break;
        default:
          return std::nullopt;
      }
      tokens.push_back(Token{c, j - i, {}});
      i = j;
      continue;
    }
    literal(c);
    ++i;
  }
  return tokens;
}

// Whether TZ starts as a POSIX rule does: a name (three letters or more, or
// one in angle brackets) followed by an offset ("CST-8", "<+03>-3",
// "EST5EDT,M3.2.0,M11.1.0").
bool zoneRule(std::string_view tz) {
  size_t at = 0;
  if (!tz.empty() && tz[0] == '<') {
    // The index of '>' is one more than the length of the name, so 4 means three characters, as in
    // "<+03>".
    at = tz.find('>');
    if (at == std::string_view::npos || at < 4) return false;
    ++at;
  } else {
    while (at < tz.size() && isAsciiLetter(tz[at])) ++at;
    if (at < 3) return false;
  }
  if (at < tz.size() && (tz[at] == '+' || tz[at] == '-')) ++at;
  // Only the start is checked, up to the first digit of the offset. A bare name such as "GMT" is
  // therefore not a rule.
  return at < tz.size() && tz[at] >= '0' && tz[at] <= '9';
}

// Whether TZ names a zone file (by its path, or below TZDIR, else
// /usr/share/zoneinfo) that holds a zone.
bool zoneFile(std::string_view tz) {
  if (!tz.empty() && tz[0] == ':') tz.remove_prefix(1);
  if (tz.empty()) return false;
  std::string path(tz);
  if (path[0] != '/') {
    const char* folder = std::getenv("TZDIR");
    path = std::string(folder && *folder ? folder : "/usr/share/zoneinfo") + "/" + path;
  }
  // O_NONBLOCK keeps the open from waiting if the path is a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[4] = {};
  const ssize_t n = ::read(fd, magic, sizeof magic);
  ::close(fd);
  // Zone files start with these four bytes. A directory can be opened but not read this way, so it
  // fails here.
  return n == 4 && std::string_view(magic, 4) == "TZif";
}

// A TZ the C library does not know is read as UTC without a word: said
// once per value, with what to do.
void sayUnknownZoneOnce(const std::string& tz) {
  static std::mutex mutex;
  // Never freed, so it stays usable while other statics are destroyed at exit.
  static auto* looked = new std::set<std::string>();
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Known values are remembered as well, so the zone folder is searched at most once per value.
    if (!looked->insert(tz).second) return;
  }
  if (tz == "UTC" || tz == "GMT" || zoneRule(tz) || zoneFile(tz)) return;
  logError("platform: the time zone TZ=\"" + tz +
           "\" is not one this system knows (no zone file of that name, nor a rule such as \"CST-8\"): times "
           "are read as UTC; set TZ to a zone name such as \"Asia/Shanghai\", or unset it for the system's zone");
}

}  // namespace

// ---------------------------------------------------------------------- Date

Date Date::now() { return Date{RunLoop::main().now()}; }

// ------------------------------------------------------------------ TimeZone

TimeZone TimeZone::systemTimeZone() {
  const char* tz = std::getenv("TZ");
  if (tz && *tz) sayUnknownZoneOnce(tz);
  // The offset 0 is not used: a system zone works out its offset for each date.
  return TimeZone(true, 0, tz && *tz ? tz : "Local");
}

TimeZone TimeZone::defaultTimeZone() {
  std::lock_guard<std::mutex> lock(defaultZoneMutex);
  return defaultZone ? *defaultZone : systemTimeZone();
}

void TimeZone::setDefaultTimeZone(const std::optional<TimeZone>& zone) {
  std::lock_guard<std::mutex> lock(defaultZoneMutex);
  defaultZone = zone;
}

// The name shows hours and minutes only, while the offset keeps its seconds: 3630 is named
// "GMT+01:00".
TimeZone TimeZone::timeZoneForSecondsFromGMT(int seconds) {
  if (seconds > kMaxOffsetSeconds) seconds = kMaxOffsetSeconds;
  if (seconds < -kMaxOffsetSeconds) seconds = -kMaxOffsetSeconds;
  if (seconds == 0) return TimeZone(false, 0, "GMT");
  const int magnitude = seconds < 0 ? -seconds : seconds;
  std::string name = std::string("GMT") + (seconds < 0 ? "-" : "+") + pad(magnitude / 3600, 2) + ":" +
                     pad(magnitude % 3600 / 60, 2);
  return TimeZone(false, seconds, name);
}

std::optional<TimeZone> TimeZone::timeZoneWithName(std::string_view name) {
  std::string_view rest;
  if (name.substr(0, 3) == "GMT" || name.substr(0, 3) == "UTC") {
    rest = name.substr(3);
  } else {
    return std::nullopt;
  }
  if (rest.empty()) return timeZoneForSecondsFromGMT(0);
  if (rest[0] != '+' && rest[0] != '-') return std::nullopt;
  const int sign = rest[0] == '-' ? -1 : 1;
  rest.remove_prefix(1);
  // Gives -1 for anything but n digits. Since hours also starts at -1, an unlisted length or a
  // stray character ends in the same refusal below.
  auto digitsAt = [&](size_t from, size_t n) -> int {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (i >= rest.size() || rest[i] < '0' || rest[i] > '9') return -1;
      v = v * 10 + (rest[i] - '0');
    }
    return v;
  };
  int hours = -1, minutes = 0;
  if (rest.size() == 1 || rest.size() == 2) {
    hours = digitsAt(0, rest.size());
  } else if (rest.size() == 4 && rest[1] == ':') {
    hours = digitsAt(0, 1);
    minutes = digitsAt(2, 2);
  } else if (rest.size() == 4) {
    hours = digitsAt(0, 2);
    minutes = digitsAt(2, 2);
  } else if (rest.size() == 5 && rest[2] == ':') {
    hours = digitsAt(0, 2);
    minutes = digitsAt(3, 2);
  }
  // The sign is applied after this check, so both directions have the same limit: "UTC+18:30" is
  // 66600 seconds, above 64800, and is refused.
  if (hours < 0 || minutes < 0 || minutes > 59 || hours * 3600 + minutes * 60 > kMaxOffsetSeconds) return std::nullopt;
  return timeZoneForSecondsFromGMT(sign * (hours * 3600 + minutes * 60));
}

int TimeZone::secondsFromGMTForDate(const Date& date) const {
  if (!system_) return offset_;
  // Refuses NaN and keeps the cast to time_t in range. The day of slack leaves room for local
  // times whose UTC instant falls just outside the years 1 to 9999.
  if (!(date.timeIntervalSince1970 >= kEarliest - kZoneSlack && date.timeIntervalSince1970 <= kLatest + kZoneSlack))
    return 0;
  const time_t t = static_cast<time_t>(std::floor(date.timeIntervalSince1970));
  struct tm local {};
  if (!localtime_r(&t, &local)) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

std::optional<DateComponents> TimeZone::components(const Date& date) const {
  if (!system_) return fixedComponents(date.timeIntervalSince1970, offset_);
  if (!(date.timeIntervalSince1970 >= kEarliest - kZoneSlack && date.timeIntervalSince1970 <= kLatest + kZoneSlack))
    return std::nullopt;
  return fixedComponents(date.timeIntervalSince1970, secondsFromGMTForDate(date));
}

std::optional<Date> TimeZone::date(const DateComponents& c) const {
  if (!system_) return Date{fixedSeconds(c, offset_)};
  // Checked before any carrying, and for the system zone only; a fixed zone converts whatever
  // fields it is given.
  if (c.year < 1 || c.year > 9999) return std::nullopt;
  // The local time read with each offset the zone has within a day of it;
  // the one whose instant has that offset is the date. The reading depends
  // on nothing but the fields: a time the change back to standard time
  // repeats is its first instant (the earlier), and one the change forward
  // skips is read with the offset before the change (02:30 becomes 03:30).
  // (mktime's guess for these depends on the times it converted before.)
  ::tzset();
  // The fields read as if they were UTC, the base from which each candidate offset is subtracted.
  const double local = fixedSeconds(c, 0);
  const int before = secondsFromGMTForDate(Date{local - kZoneSlack});
  const int after = secondsFromGMTForDate(Date{local + kZoneSlack});
  std::optional<double> found;
  for (const int offset : {before, after}) {
    const double at = local - offset;
    // In New York on 2015-11-01, 01:30 fits both offsets, giving 05:30 and 06:30 UTC, and the
    // earlier is kept. On 2015-03-08, 02:30 fits neither, so the offset before the change gives
    // 07:30 UTC.
    if (secondsFromGMTForDate(Date{at}) != offset) continue;
    if (!found || at < *found) found = at;
  }
  if (!found) found = local - before;
  // Carried fields can still move a valid year out of range, such as day 40 of December 9999.
  if (!(*found >= kEarliest - kZoneSlack && *found <= kLatest + kZoneSlack)) return std::nullopt;
  return Date{*found};
}

// ------------------------------------------------------------- DateFormatter

std::string DateFormatter::stringFromDate(const Date& date) const {
  const auto tokens = tokenize(format_);
  if (!tokens) return "";
  const auto c = timeZone().components(date);
  if (!c) return "";
  std::string out;
  for (const auto& token : *tokens) {
    switch (token.letter) {
      case 0:
        out += token.text;
        break;
      case 'y':
        out += token.count == 2 ? pad(c->year % 100, 2) : pad(c->year, token.count);
        break;
      case 'M':
        out += pad(c->month, token.count);
        break;
      case 'd':
        out += pad(c->day, token.count);
        break;
      case 'H':
        out += pad(c->hour, token.count);
        break;
      case 'm':
        out += pad(c->minute, token.count);
        break;
      case 's':
        out += pad(c->second, token.count);
        break;
      case 'S': {
        // Rounds down, since rounding up could turn 0.9996 at three digits into "1000".
        const double scaled = std::floor(c->fraction * std::pow(10.0, static_cast<double>(token.count)));
        out += pad(static_cast<int64_t>(scaled), token.count);
        break;
      }
    }
  }
  return out;
}

std::optional<Date> DateFormatter::dateFromString(std::string_view text) const {
  const auto tokens = tokenize(format_);
  if (!tokens || tokens->empty()) return std::nullopt;
  DateComponents c;
  size_t pos = 0;
  for (size_t t = 0; t < tokens->size(); ++t) {
    const Token& token = (*tokens)[t];
    if (token.letter == 0) {
      // pos never passes the end of the text, so substr cannot throw, and a text that is too short
      // simply compares unequal.
      if (text.substr(pos, token.text.size()) != token.text) return std::nullopt;
      pos += token.text.size();
      continue;
    }
    // A field right before another field takes exactly its width; otherwise
    // it takes at least one digit and at most its natural width.
    const bool abutting = t + 1 < tokens->size() && (*tokens)[t + 1].letter != 0;
    size_t minDigits = abutting ? token.count : 1;
    size_t maxDigits = abutting ? token.count : std::max<size_t>(token.count, token.letter == 'y' ? 4 : 2);
    if (token.letter == 'S') maxDigits = std::max<size_t>(maxDigits, 9);
    size_t end = pos;
    while (end < text.size() && end - pos < maxDigits && text[end] >= '0' && text[end] <= '9') ++end;
    if (end - pos < minDigits) return std::nullopt;
    const std::string_view digits = text.substr(pos, end - pos);
    int64_t value = 0;
    for (char d : digits) value = value * 10 + (d - '0');
    pos = end;
    switch (token.letter) {
      case 'y':
        // With "yy", "15" is 2015, but four digits before a separator are taken as the full year.
        c.year = (token.count == 2 && digits.size() == 2) ? 2000 + value : value;
        break;
      case 'M':
        c.month = static_cast<int>(value);
        break;
      case 'd':
        c.day = static_cast<int>(value);
        break;
      case 'H':
        c.hour = static_cast<int>(value);
        break;
      case 'm':
        c.minute = static_cast<int>(value);
        break;
      case 's':
        c.second = static_cast<int>(value);
        break;
      case 'S':
        // Scaled by the digits actually read, so "25" and "250" both mean a quarter of a second.
        c.fraction = static_cast<double>(value) / std::pow(10.0, static_cast<double>(digits.size()));
        break;
    }
  }
  if (pos != text.size()) return std::nullopt;
  // Fields the pattern lacks keep their defaults, so "HH:mm" gives a time on 1970-01-01. The month
  // is tested before daysInMonth uses it as an index.
  if (c.year < 1 || c.year > 9999 || c.month < 1 || c.month > 12 || c.day < 1 || c.day > daysInMonth(c.year, c.month) ||
      c.hour > 23 || c.minute > 59 || c.second > 59) {
    return std::nullopt;
  }
  return timeZone().date(c);
}

// ------------------------------------------------------------------ Calendar

Calendar Calendar::currentCalendar() { return Calendar(TimeZone::defaultTimeZone()); }

// A date out of range gives the default fields, told apart by weekday 0, since real dates have 1
// to 7.
DateComponents Calendar::components(const Date& date) const {
  auto c = zone_.components(date);
  return c ? *c : DateComponents{};
}

std::optional<Date> Calendar::dateFromComponents(const DateComponents& components) const {
  return zone_.date(components);
}

Calendar::HourMinuteSecond Calendar::hourMinuteSecondBetween(const Date& from, const Date& to) {
  const double diff = to.timeIntervalSince1970 - from.timeIntervalSince1970;
  HourMinuteSecond out;
  // Keeps the cast below within int64_t; NaN, infinite and huge differences give all zeros.
  if (!std::isfinite(diff) || std::fabs(diff) > 9.0e15) return out;
  const int64_t total = static_cast<int64_t>(diff);  // toward zero
  out.hour = total / 3600;
  // The remainder takes the sign of the total, so -90 seconds splits into 0 hours, -1 minute and
  // -30 seconds.
  out.minute = total % 3600 / 60;
  out.second = total % 60;
  return out;
}

}  // namespace platform

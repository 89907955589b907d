/*
 * Builds log entries and appends them to files, keeps usage counters and stream keys in the user
 * defaults, and formats times. A file entry is put together on the caller's thread, then unescaped
 * and written by a job on one serial queue, so callers do not wait for the disk and entries do not
 * interleave. A console entry takes the same unescaping but is printed at once on the caller's
 * thread. The counters depend on a switch in the defaults, while the log itself does not look at
 * it.
 */
#include "app/playback/play_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>

#include "app/playback/hardware.h"
#include "platform/foundation/date.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/foundation/network_interfaces.h"
#include "platform/foundation/user_defaults.h"
#include "platform/runloop/dispatch_queue.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/text.h"

namespace {

constexpr const char* kDayLogPrefix = "play_day.log_";
constexpr const char* kLogZone = "GMT+08:00";

platform::DispatchQueue& playLogQueue() {
  // Never destroyed: appends queued at exit still find their queue.
  static auto* queue = new platform::DispatchQueue("log_queue");
  return *queue;
}

// Fixing the zone keeps file names and entry times the same wherever the device is set to be.
std::string formatInLogZone(const std::string& pattern) {
  platform::DateFormatter formatter(pattern);
  formatter.setTimeZone(*platform::TimeZone::timeZoneWithName(kLogZone));
  return formatter.stringFromDate(platform::Date::now());
}

// The time lines come after the message, and the whole entry is unescaped later, so escapes inside
// the message are still in place here.
std::string playLogEntry(std::string_view message, bool forFile) {
  std::string entry(message);
  entry += "\n时间戳:" + strftime_now("%s");
  // Lowercase "s" means seconds, so the part after the dot is the seconds again in three digits:
  // seven seconds past the minute reads "07.007".
  entry += "\n系统时间:" + formatInLogZone("yyyy-MM-dd HH:mm:ss.sss");
  entry += "\n";
  entry += "\n" + std::string(120, '_') + "\n";
  // Files get one more line break, which leaves a blank line between entries; the console goes
  // without it.
  if (forFile) entry += "\n";
  return entry;
}

// One append job: a file at the size limit starts again empty.
// Decisions 151 and 183.
bool appendToLogFile(const std::string& path, const std::string& text) {
  // Written in place: a log of several names (a backup's) first gets a
  // file of its own, and a link or a FIFO at its name is not written. It is
  // reached through the home held (a home removed while this process runs
  // is not reached through its path), and its size is that of the file
  // opened, which is the one emptied.
  platform::FileRead found;
  const int fd = platform::openOwnFile(path, O_WRONLY | O_CREAT | O_APPEND, 0600, &found);
  if (fd < 0 && found.notOurs()) {
    // Another user's log is left to its owner, said once a process.
    platform::settleFileNotReadWhole(path, found, "Log: the play log (" + path + ") " + found.unreadable() + ": ", "",
                                     "");
  }
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  // The size is checked before the write, so a file one byte short of the limit (5242879) still
  // takes a whole entry and ends above it, while one of exactly 5242880 bytes is emptied first.
  // O_APPEND makes the following write start at the new end, which is 0 after the truncation.
  if (ok && static_cast<uint64_t>(st.st_size) >= Log::kMaxFileSize) ok = ::ftruncate(fd, 0) == 0;
  ok = ok && platform::writeAll(fd, text) == 0;
  // close stands on the left of "&&" so that it runs even after a failed step; its own failure
  // counts as a failed append too.
  return ::close(fd) == 0 && ok;
}


void addToCounter(const char* key, double amount) {
  if (!play_log_enabled()) return;
  auto defaults = platform::UserDefaults::standardUserDefaults();
  const platform::Value stored = defaults->objectForKey(key);
  // A stored value that is not a number is replaced, not converted: the text "100" plus 12.5 gives
  // 12.5.
  const double total = is_number_value(stored) ? stored.doubleValue() + amount : amount;
  defaults->setObject(platform::Value(total), key);
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of "\uXXXX" at position i, or nothing.
std::optional<uint32_t> javaEscapeAt(const std::string& text, size_t i) {
  // The length test comes first and makes the reads below stay in range. It also covers a position
  // past the text's end, which the search for a second surrogate can pass in.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
  uint32_t unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int digit = hexDigitValue(text[k]);
    if (digit < 0) return std::nullopt;
    // Four hexadecimal digits give at most 0xFFFF, so the later casts to char16_t lose nothing.
    unit = unit * 16 + static_cast<uint32_t>(digit);
  }
  return unit;
}

bool isHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// "\uXXXX" escapes to the characters they name; a surrogate pair gives one
// character, a lone surrogate names none and stays as text.
std::string decodeJavaEscapes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto unit = javaEscapeAt(text, i);
    if (!unit) {
      // Copying byte by byte keeps UTF-8 intact, because the backslash byte does not occur inside
      // a multibyte character.
      out.push_back(text[i++]);
      continue;
    }
    if (isHighSurrogate(*unit)) {
      auto low = javaEscapeAt(text, i + 6);
      if (low && isLowSurrogate(*low)) {
        out += platform::utf8FromUtf16(std::u16string{static_cast<char16_t>(*unit), static_cast<char16_t>(*low)});
        // Two escapes of six characters each have been used up.
        i += 12;
        continue;
      }
    }
    if (isHighSurrogate(*unit) || isLowSurrogate(*unit)) {
      out.push_back(text[i++]);
      continue;
    }
    out += platform::utf8FromUtf16(std::u16string(1, static_cast<char16_t>(*unit)));
    i += 6;
  }
  return out;
}

// The search goes on after each match in the original text, so replacements are not searched
// again. "from" must not be empty: the position would then stop advancing and the loop would not
// end.
std::string replaceEvery(const std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (size_t found = text.find(from); found != std::string::npos; found = text.find(from, start)) {
    out.append(text, start, found - start);
    out.append(to);
    start = found + from.size();
  }
  out.append(text, start, std::string::npos);
  return out;
}

// Drops the fraction toward zero. The limits are tested before the cast because converting a
// double outside the range of long is undefined; infinities and NaN give 0.
long wholePart(double value) {
  if (!std::isfinite(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<long>::max())) return std::numeric_limits<long>::max();
  if (value <= static_cast<double>(std::numeric_limits<long>::min())) return std::numeric_limits<long>::min();
  return static_cast<long>(value);
}

}  // namespace

// ----------------------------------------------------------------------- Log

void Log::write_log_file(const std::string& path, const std::string& content) {
  // The strings are captured by copy, since the job may run after the caller's own are gone.
  playLogQueue().async([path, content] {
    auto text = unescape_log_text(content);
    if (!text) return;
    if (!appendToLogFile(path, *text)) {
      std::printf("write_log_file exception.\n");
      std::fflush(stdout);
    }
  });
}

// ----------------------------------------------------------------- entries

void play_log_file_message(std::string_view message) {
  // One entry serves both files, so their times agree. The day's path is also worked out here,
  // before queueing, so an append that runs after midnight still goes to the file chosen at the
  // call.
  const std::string entry = playLogEntry(message, true);
  Log::write_log_file(play_day_log_path(), entry);
  Log::write_log_file(play_default_log_path(), entry);
}

void play_log_console_message(std::string_view message) {
  auto text = unescape_log_text(playLogEntry(message, false));
  if (!text) return;
  // Written by length, so a zero byte in the message does not cut the entry short.
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fflush(stdout);
}

std::optional<std::string> read_today_play_log() {
  // Appends still waiting in the queue are not part of what is read.
  auto data = platform::readFile(play_day_log_path());
  if (!data || !platform::isValidUtf8(*data)) return std::nullopt;
  return data;
}

// The day is that of GMT+08:00, so the name changes at 16:00 UTC.
std::string play_day_log_path() { return caches_path(kDayLogPrefix + formatInLogZone("yyyy-MM-dd")); }

std::string play_default_log_path() { return caches_path(kPlayDefaultLogName); }

std::string caches_path(const std::string& component) {
  const std::string caches = platform::cachesDirectory();
  if (component.empty()) return caches;
  return caches + "/" + component;
}

// ---------------------------------------------------------------- counters

bool is_number_value(const platform::Value& value) { return value.isNumber() || value.isBool(); }

bool play_log_enabled() {
  const platform::Value flag = platform::UserDefaults::standardUserDefaults()->objectForKey(kWritePlayLogKey);
  // The type is checked first, so a text such as "1" does not turn the switch on.
  return is_number_value(flag) && flag.boolValue();
}

void count_play_stall() { addToCounter(kStallCountKey, 1.0); }
void count_play() { addToCounter(kPlayCountKey, 1.0); }
void add_play_time(double seconds) { addToCounter(kPlayTimeKey, seconds); }

void save_preferred_stream_key(const platform::Value& key, int kind) {
  if (!key.isString()) return;
  platform::UserDefaults::standardUserDefaults()->setObject(key, kPreferredStreamKey + std::to_string(kind));
}

platform::Value preferred_stream_key(int kind) {
  return platform::UserDefaults::standardUserDefaults()->objectForKey(kPreferredStreamKey + std::to_string(kind));
}

// ------------------------------------------------------------------ device

std::optional<std::string> en0_ipv4_address() {
  std::optional<std::string> found;
  for (const auto& entry : platform::NetworkInterfaces::addresses()) {
    if (entry.family == platform::InterfaceAddress::Family::IPv4 && entry.name == platform::NetworkInterfaces::kWiFiName) {
      // The loop goes on after a match, so the last IPv4 address listed for the interface wins.
      found = entry.ipv4;
    }
  }
  return found;
}

std::optional<std::string> en0_mac_address() {
  return Hardware::en0HardwareAddress({"Error: if_nametoindex error/n", "Error: sysctl, take 1/n",
                                       "Could not allocate memory. error!/n", "Error: sysctl, take 2"});
}

std::string hw_machine_name() { return Hardware::platform(); }

// -------------------------------------------------------------------- text

std::optional<std::string> unescape_log_text(std::string_view input) {
  // The trip through UTF-16 makes the text valid UTF-8 before the steps below.
  std::string text = platform::utf8FromUtf16(platform::utf16FromUtf8(input));
  text = replaceEvery(text, "\\U", "\\u");
  text = replaceEvery(text, "\\n", "\\u000A");
  text = decodeJavaEscapes(text);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\\') out.push_back(c);
  }
  return out;
}

std::string strftime_now(const std::string& format) {
  // Rounds down, so a time before 1970 also falls in the second that contains it.
  const std::time_t now = static_cast<std::time_t>(std::floor(platform::RunLoop::main().now()));
  std::tm local {};
  if (!::localtime_r(&now, &local)) {
    platform::logLine("localtime error");
    return "";
  }
  char buffer[200];
  // A result of 0 covers both an empty format and one whose text, with its terminator, does not
  // fit in 200 bytes.
  const size_t n = std::strftime(buffer, sizeof buffer, format.c_str(), &local);
  if (n == 0) {
    platform::logLine("strftime returned 0");
    return "";
  }
  return std::string(buffer, n);
}

// 3725.9 gives 1 hour, leaving 125.9, then 2 minutes, leaving 5.9, so "01:02:05". Each part is cut
// toward zero and keeps its sign, so -61 gives "00:-1:-1".
std::string hms_text(double seconds) {
  const long hours = wholePart(seconds / 3600);
  const double rest = seconds - static_cast<double>(hours) * 3600;
  const long minutes = wholePart(rest / 60);
  const long secs = wholePart(rest - static_cast<double>(minutes) * 60);
  // Enough for three 64-bit numbers of 20 characters, two colons and the terminator.
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%02ld:%02ld:%02ld", hours, minutes, secs);
  return buffer;
}

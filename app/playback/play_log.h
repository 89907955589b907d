#pragma once
// The player's diagnostic log, usage counters, preferred stream keys and small
// device helpers.
//
// A log entry is the formatted message, the time as seconds since 1970, the
// date and time in the "GMT+08:00" zone and a separator line; play_log_file
// appends it to the day's file ("play_day.log_yyyy-MM-dd") and to
// "vx_play_default.log" in the caches directory, play_log_console prints it.
// Formats take values: "%@" writes a value's text form (see
// platform/foundation/format.h), and a "%" inside a value is written as it
// is. "Now" is the main run loop's clock.
//
// The counters count only while the "write_play_log" default is on; the
// stream keys are "current_User_Stream0" (on demand) and
// "current_User_Stream1" (live) in the standard user defaults.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/format.h"
#include "platform/foundation/value.h"
#include "platform/net/url.h"

// The player's file and user defaults, which the diagnostics page reads too.
inline constexpr const char* kPlayDefaultLogName = "vx_play_default.log";
inline constexpr const char* kWritePlayLogKey = "write_play_log";
inline constexpr const char* kStallCountKey = "record_play_kabob_count";
inline constexpr const char* kPlayCountKey = "record_play__count";
inline constexpr const char* kPlayTimeKey = "record_play_time";
inline constexpr const char* kPreferredStreamKey = "current_User_Stream";

// Appends to files off the caller's thread, on one serial queue "log_queue":
// appends run one at a time in the order of the calls. A file that has
// reached 5 MiB is started again empty by the next append. New files are
// readable by their owner only.
class Log {
 public:
  static constexpr uint64_t kMaxFileSize = 0x500000;

  static void write_log_file(const std::string& path, const std::string& content);
};

void play_log_file_message(std::string_view message);
void play_log_console_message(std::string_view message);

template <typename... Args>
void play_log_file(std::string_view format, const Args&... arguments) {
  play_log_file_message(platform::formatText(format, arguments...));
}

template <typename... Args>
void play_log_console(std::string_view format, const Args&... arguments) {
  play_log_console_message(platform::formatText(format, arguments...));
}

// An optional text as "%@" writes it: "(null)" when there is none.
inline platform::Value play_log_text(const std::optional<std::string>& text) {
  return text ? platform::Value(*text) : platform::Value();
}

// The same with every http or https URL of the text in its redacted form, so
// that signed stream URLs keep no signatures in the log or the trace.
template <typename... Args>
void play_log_file_redacted(std::string_view format, const Args&... arguments) {
  play_log_file_message(platform::redactedURLsInText(platform::formatText(format, arguments...)));
}

template <typename... Args>
void play_log_console_redacted(std::string_view format, const Args&... arguments) {
  play_log_console_message(platform::redactedURLsInText(platform::formatText(format, arguments...)));
}

// Today's day file, whole; nothing when it is missing, unreadable or not
// UTF-8.
std::optional<std::string> read_today_play_log();
// Today's day file ("play_day.log_2015-08-01").
std::string play_day_log_path();
std::string play_default_log_path();
std::string caches_path(const std::string& component);

// Whether a user default holds a number; booleans are numbers to the
// platform's defaults.
bool is_number_value(const platform::Value& value);
// The "write_play_log" default holds a number whose boolean value is YES.
bool play_log_enabled();
void count_play_stall();
void count_play();
void add_play_time(double seconds);

// Ignored unless the key is a text. kind: 0 on demand, 1 live.
void save_preferred_stream_key(const platform::Value& key, int kind);
platform::Value preferred_stream_key(int kind);

// The bitStreamType of each play item, in order; nothing for a missing list.
template <typename Items>
std::optional<std::vector<std::string>> stream_keys_of_items(const Items* items) {
  if (!items) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& item : *items) keys.push_back(item->bitStreamType());
  return keys;
}

std::optional<std::string> en0_ipv4_address();
std::optional<std::string> en0_mac_address();
std::string hw_machine_name();

// Escaped characters of the platform's descriptions as plain text: "\U" reads
// as "\u", a backslash and "n" as a line break, "\u" with four hexadecimal
// digits as the character they name (a surrogate pair as one character), and
// every backslash left over goes. Bytes that are not UTF-8 become U+FFFD.
std::optional<std::string> unescape_log_text(std::string_view text);

// The main loop's time in the local zone, formatted with strftime; "" when it
// cannot be formatted.
std::string strftime_now(const std::string& format);
// "%02ld:%02ld:%02ld" of hours, minutes and seconds.
std::string hms_text(double seconds);

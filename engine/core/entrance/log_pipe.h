#pragma once
// The engine's most recent log records, kept in memory so the local server
// can hand them out without reading the log file: "/log/pipe" answers them as
// JSON and "/log/text" as log text. LogPipe is the bounded store (the newest
// 1,000 records); LogPipeDefault fills it from the engine log's output
// callback while it is open.
//
// append runs on whichever thread writes to the log (inside the log's
// callback lock); the readers run on the event-loop thread. All three take
// the pipe's own lock for their whole walk.
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "engine/core/common/asio.h"
#include "engine/json/value.h"

namespace core::entrance {

struct LogRecord {
  int32_t level = 0;      // the line's level bit: 1 TRC, 2 INF, 4 WRN, 8 ERR, 16 FTL
  int64_t id = 0;         // 1 for the first record ever appended
  int64_t localTime = 0;  // µs, time of day at the append
  int64_t absTime = 0;    // µs, engine clock at the append
  std::string content;    // the message without time, level and line end
  std::string tag;        // empty for records from the engine log
};

class LogPipe {
 public:
  static constexpr int64_t kDefaultCapacity = 1000;

  // The event loop is not kept.
  explicit LogPipe(boost::asio::io_context& io);
  virtual ~LogPipe();
  LogPipe(const LogPipe&) = delete;
  LogPipe& operator=(const LogPipe&) = delete;

  virtual bool open();
  virtual bool close();
  // Adds a record at the newest end and drops the oldest beyond the capacity.
  virtual void append(int32_t level, const std::string& tag, const std::string& content);
  // Fills out with an array of the newest matching records first, stopping
  // at the first record whose id is at most minId or whose absTime is at
  // most minTime, and once limit entries are in it. A record matches when
  // its level shares a bit with levelMask, its content contains filter (when
  // not empty) and its tag is one of the ";"-separated tags (when not
  // empty). latestTime is raised to the newest absTime returned.
  virtual void queryJson(int64_t minId, int64_t minTime, int32_t levelMask, const std::string& tags,
                         const std::string& filter, int32_t limit, int64_t& latestTime, json::Value& out);
  // The newest matching records (as in queryJson, bounded by localTime
  // only) as "[time - LVL] content\r\n" lines, oldest first.
  virtual void renderText(int64_t minTime, int32_t levelMask, const std::string& tags, const std::string& filter,
                          int32_t limit, std::string& out);

  int64_t counter() const;
  size_t size() const;
  int64_t capacity() const { return capacity_; }

 protected:
  mutable std::mutex mutex_;
  int64_t counter_ = 0;
  int64_t capacity_ = kDefaultCapacity;
  std::deque<LogRecord> records_;  // oldest first
};

// The pipe the main service opens at engine start: every enabled line of the
// engine log becomes a record with an empty tag.
class LogPipeDefault : public LogPipe {
 public:
  explicit LogPipeDefault(boost::asio::io_context& io);
  // Closes the pipe.
  ~LogPipeDefault() override;

  // Makes onLogOutput the log's output callback (true; nothing happens
  // without a log).
  bool open() override;
  // Clears the log's output callback when this pipe had set it.
  bool close() override;

  static void onLogOutput(void* context, uint32_t level, const char* format, va_list args);

 private:
  bool hooked_ = false;
};

}  // namespace core::entrance

/*
 * Keeps log records in a bounded queue and reads them back by walking from the newest end, so a
 * walk can stop at its bound without touching older records. Records enter through append, called
 * directly or from the log's callback once it has formatted the line. The two readers share one
 * match test but differ in their bounds and in the order of their result. LogPipeDefault must be
 * opened after the log instance exists, or there is nothing to hook.
 */
#include "engine/core/entrance/log_pipe.h"

#include <set>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"

namespace core::entrance {
namespace {

// An empty text gives an empty set, which matches() takes as no restriction. "net;;disk" puts the
// empty tag in the set too, so untagged records pass.
std::set<std::string> tagSet(const std::string& tags) {
  std::set<std::string> set;
  if (!tags.empty()) common::splitToSet(tags, set, ';');
  return set;
}

bool matches(const LogRecord& record, int32_t levelMask, const std::string& filter, const std::set<std::string>& tags) {
  // A mask of 0 shares no bit with any level, so it selects nothing rather than everything.
  if ((record.level & levelMask) == 0) return false;
  if (!filter.empty() && record.content.find(filter) == std::string::npos) return false;
  if (!tags.empty() && tags.count(record.tag) == 0) return false;
  return true;
}

}  // namespace

LogPipe::LogPipe(boost::asio::io_context&) {}

LogPipe::~LogPipe() = default;

bool LogPipe::open() { return true; }

bool LogPipe::close() { return true; }

void LogPipe::append(int32_t level, const std::string& tag, const std::string& content) {
  LogRecord record;
  record.level = level;
  record.localTime = common::getSystemTimeMicros();
  record.absTime = common::getTimeMicros();
  record.content = content;
  record.tag = tag;
  // The strings are copied before the lock is taken, so readers wait for less. The id is given
  // under the lock, which makes ids rise along the queue even when several threads append.
  std::lock_guard<std::mutex> lock(mutex_);
  record.id = ++counter_;
  records_.push_back(std::move(record));
  while (static_cast<int64_t>(records_.size()) > capacity_) records_.pop_front();
}

void LogPipe::queryJson(int64_t minId, int64_t minTime, int32_t levelMask, const std::string& tags,
                        const std::string& filter, int32_t limit, int64_t& latestTime, json::Value& out) {
  out = json::Value(json::arrayValue);
  const std::set<std::string> wanted = tagSet(tags);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    // Ids fall along this walk, so once one is at or below minId no later one can pass. With minId
    // 3 and newest id 3 the walk ends at once.
    if (it->id <= minId || it->absTime <= minTime) break;
    if (!matches(*it, levelMask, filter, wanted)) continue;
    if (it->absTime > latestTime) latestTime = it->absTime;
    json::Value entry(json::objectValue);
    entry["id"] = json::Value(it->id);
    entry["localTime"] = json::Value(it->localTime);
    entry["absTime"] = json::Value(it->absTime);
    entry["level"] = json::Value(it->level);
    entry["content"] = json::Value(it->content);
    out.append(entry);
    if (static_cast<int64_t>(out.size()) >= limit) break;
  }
}

void LogPipe::renderText(int64_t minTime, int32_t levelMask, const std::string& tags, const std::string& filter,
                         int32_t limit, std::string& out) {
  out.clear();
  const std::set<std::string> wanted = tagSet(tags);
  std::vector<std::string> lines;  // newest first
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
      if (it->localTime <= minTime) break;
      if (!matches(*it, levelMask, filter, wanted)) continue;
      lines.push_back(common::format("[%s - %s] %s\r\n", common::formatMicroTime(it->localTime, true).c_str(),
                                     common::logLevelName(static_cast<uint32_t>(it->level)), it->content.c_str()));
      if (static_cast<int64_t>(lines.size()) >= limit) break;
    }
  }
  // The walk collected the newest lines first, so they are joined backwards, after the lock is
  // released.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += *it;
}

int64_t LogPipe::counter() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counter_;
}

size_t LogPipe::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.size();
}

LogPipeDefault::LogPipeDefault(boost::asio::io_context& io) : LogPipe(io) {}

// The callback holds a plain pointer to this pipe, so it must be cleared before the base class
// destroys the queue and its mutex.
LogPipeDefault::~LogPipeDefault() { LogPipeDefault::close(); }

bool LogPipeDefault::open() {
  if (common::Log* log = common::Log::instance()) {
    log->setOutputCallback(&LogPipeDefault::onLogOutput, this);
    hooked_ = true;
  }
  return true;
}

bool LogPipeDefault::close() {
  LogPipe::close();
  if (hooked_) {
    if (common::Log* log = common::Log::instance()) log->setOutputCallback(nullptr, nullptr);
    hooked_ = false;
  }
  return true;
}

void LogPipeDefault::onLogOutput(void* context, uint32_t level, const char* format, va_list args) {
  if (context == nullptr || format == nullptr) return;
  // The arguments are turned into text here because a va_list cannot be kept beyond the call.
  static_cast<LogPipeDefault*>(context)->append(static_cast<int32_t>(level), std::string(),
                                                 common::vformat(format, args));
}

}  // namespace core::entrance

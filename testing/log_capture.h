#pragma once
// Collects the engine log's lines for one test, each as "<level> <text>"
// (for example "ERR core::..."), with every level on and nothing written to
// the console. The log is created when no other code did, and the earlier
// settings come back at the end. Lines may arrive from any thread.
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/common/log.h"
#include "engine/core/common/text.h"

namespace testing_support {

class LogCapture {
 public:
  LogCapture() {
    ownsLog_ = core::common::Log::createInstance();
    core::common::Log& log = *core::common::Log::instance();
    previousTypes_ = log.setTypes(0);
    previousLevels_ = log.setLevels(255);
    log.setOutputCallback(&LogCapture::collect, this);
  }
  ~LogCapture() {
    core::common::Log& log = *core::common::Log::instance();
    log.setOutputCallback(nullptr, nullptr);
    log.setTypes(previousTypes_);
    log.setLevels(previousLevels_);
    if (ownsLog_) core::common::Log::destroyInstance();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& text) const { return count(text) > 0; }
  int count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int found = 0;
    for (const std::string& line : lines_) found += line.find(text) != std::string::npos ? 1 : 0;
    return found;
  }
  // Every line, each ending in a newline (for failure messages).
  std::string all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const std::string& line : lines_) text += line + "\n";
    return text;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  static void collect(void* user, uint32_t level, const char* format, va_list args) {
    auto* self = static_cast<LogCapture*>(user);
    std::string line = std::string(core::common::logLevelName(level)) + " " + core::common::vformat(format, args);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back(std::move(line));
  }

  bool ownsLog_ = false;
  uint32_t previousTypes_ = 0;
  uint32_t previousLevels_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace testing_support

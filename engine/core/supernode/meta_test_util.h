#pragma once
// Test helpers for the playlist model: a log capture and small builders.
#include <cstdarg>
#include <string>
#include <vector>

#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/meta.h"

namespace core::supernode::test {

// Collects the engine log's lines for one test (creating the log when no
// other test did) and keeps them off the console.
class LogCapture {
 public:
  LogCapture() {
    ownsLog_ = core::common::Log::createInstance();
    auto* log = core::common::Log::instance();
    previousTypes_ = log->setTypes(0);
    previousLevels_ = log->setLevels(255);
    log->setOutputCallback(&LogCapture::collect, &lines_);
  }
  ~LogCapture() {
    auto* log = core::common::Log::instance();
    log->setOutputCallback(nullptr, nullptr);
    log->setTypes(previousTypes_);
    log->setLevels(previousLevels_);
    if (ownsLog_) core::common::Log::destroyInstance();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  bool contains(const std::string& text) const {
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static void collect(void* userData, uint32_t, const char* format, va_list args) {
    static_cast<std::vector<std::string>*>(userData)->push_back(core::common::vformat(format, args));
  }

  bool ownsLog_ = false;
  uint32_t previousTypes_ = 0;
  uint32_t previousLevels_ = 0;
  std::vector<std::string> lines_;
};

// A segment with the given id, start time and duration (ms) and one
// whole-segment piece.
inline MetaSegment makeSegment(int64_t id, int64_t startTime, int64_t duration, const std::string& url = "") {
  MetaSegment segment;
  segment.id = id;
  segment.startTime = startTime;
  segment.duration = duration;
  segment.url = url.empty() ? core::common::format("s%ld.ts", id) : url;
  MetaPiece piece;
  piece.type = 1;
  piece.id = id;
  segment.pieces.push_back(piece);
  segment.piecePnCount = 1;
  return segment;
}

}  // namespace core::supernode::test

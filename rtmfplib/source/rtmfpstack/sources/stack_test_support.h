#pragma once
// Test helpers of the stack's tests: byte strings from hex, and a capture of
// the engine log lines the stack writes through glog.
#include <glog/logging.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/core/common/log.h"
#include "rtmfplib/source/rtmfpcomm/source/glog_bridge.h"
#include "rtmfplib/source/rtmfpstack/include/packet.h"

namespace rtmfplib::testing {

// "01 ab ff" (spaces optional) to bytes.
inline bytes take(const uint8_t* data, size_t n) { return bytes(data, data + n); }

inline bytes hex(const std::string& text) {
  bytes out;
  int high = -1;
  for (const char c : text) {
    int value;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      value = c - 'A' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = value;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | value));
      high = -1;
    }
  }
  return out;
}

inline bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

// Collects every engine log line while it lives; glog lines reach it through
// the bridge, verbose ones up to the given level.
class log_capture {
 public:
  explicit log_capture(int verbose = 0) {
    created_ = core::common::Log::instance() == nullptr;
    if (created_) core::common::Log::createInstance();
    core::common::Log::instance()->setTypes(0);
    core::common::Log::instance()->setLevels(0xFF);
    core::common::Log::instance()->setOutputCallback(&log_capture::collect, this);
    previous_verbose_ = FLAGS_v;
    FLAGS_v = verbose;
    installGlogBridge();
  }
  ~log_capture() {
    removeGlogBridge();
    FLAGS_v = previous_verbose_;
    core::common::Log::instance()->setOutputCallback(nullptr, nullptr);
    if (created_) core::common::Log::destroyInstance();
  }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  bool contains(const std::string& text) const {
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (const std::string& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  void clear() { lines_.clear(); }

 private:
  static void collect(void* self, uint32_t /*level*/, const char* format, va_list args) {
    char text[8192];
    std::vsnprintf(text, sizeof text, format, args);
    static_cast<log_capture*>(self)->lines_.emplace_back(text);
  }

  bool created_ = false;
  int previous_verbose_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace rtmfplib::testing

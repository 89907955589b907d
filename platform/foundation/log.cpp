/*
 * Sends each line to the installed sink, or to standard error while none is set, under one mutex.
 */
#include "platform/foundation/log.h"

#include <cstdio>
#include <mutex>

namespace platform {
namespace {
std::mutex sinkMutex;
std::function<void(const std::string&)>& sinkRef() {
  static auto* sink = new std::function<void(const std::string&)>();
  return *sink;
}
}  // namespace

void logLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(sinkMutex);
  if (sinkRef()) {
    // The sink runs with sinkMutex held, so it must not log a line or replace the sink itself.
    sinkRef()(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void logError(const std::string& line) { logLine("error: " + line); }

void setLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(sinkMutex);
  sinkRef() = std::move(sink);
}

}  // namespace platform

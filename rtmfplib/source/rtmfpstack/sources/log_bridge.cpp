#include "rtmfplib/source/rtmfpstack/include/log_bridge.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "rtmfplib/source/rtmfpcomm/source/glog_bridge.h"

namespace rtmfplib {
namespace {

// The one bridge of the process, and whose it is.
std::mutex stack_log_mutex;
SimpleSink* stack_log_bridge = nullptr;

int sink_level_of(google::LogSeverity severity) {
  switch (severity) {
    case google::GLOG_INFO: return 1;
    case google::GLOG_WARNING: return 2;
    case google::GLOG_ERROR: return 3;
    case google::GLOG_FATAL: return 4;
    default: return 0;
  }
}

}  // namespace

void SimpleSink::send(google::LogSeverity severity, const char* /*full_filename*/, const char* base_filename,
                      int line, const google::LogMessageTime& /*time*/, const char* message, size_t message_len) {
  // glog may call sinks from several threads at once: the line is built on
  // the caller's stack.
  char buffer[line_size];
  const char* file = base_filename != nullptr ? base_filename : "";
  const int file_length = static_cast<int>(std::min<size_t>(std::strlen(file), max_file_name));
  const int text_length = static_cast<int>(std::min<size_t>(message != nullptr ? message_len : 0, max_text));
  const int length = std::snprintf(buffer, sizeof buffer, "[%.*s : l%d] %.*s", file_length, file, line, text_length,
                                   message != nullptr ? message : "");
  if (length < 0) return;
  owner_->log(sink_level_of(severity), buffer, std::min(length, line_size - 1));
}

void log_init(simple_sink* owner) {
  std::lock_guard<std::mutex> lock(stack_log_mutex);
  if (stack_log_bridge != nullptr) {
    google::RemoveLogSink(stack_log_bridge);
    delete stack_log_bridge;
    stack_log_bridge = nullptr;
  } else if (initGlogQuietly("RTMFPLIB")) {
    FLAGS_minloglevel = 0;
    FLAGS_logbuflevel = 0;
  }
  stack_log_bridge = new SimpleSink(owner);
  // The owner forwards the lines now; the general bridge would write each
  // one a second time.
  setGlogBridgeQuiet(true);
  google::AddLogSink(stack_log_bridge);
}

void log_shutdown(simple_sink* owner) {
  std::lock_guard<std::mutex> lock(stack_log_mutex);
  if (stack_log_bridge == nullptr || stack_log_bridge->owner() != owner) return;
  google::RemoveLogSink(stack_log_bridge);
  delete stack_log_bridge;
  stack_log_bridge = nullptr;
  // glog stays initialised: the AMF codec logs through it too, and a later
  // log_init finds it ready.
  setGlogBridgeQuiet(false);
}

}  // namespace rtmfplib

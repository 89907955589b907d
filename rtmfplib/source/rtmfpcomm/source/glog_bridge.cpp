#include "rtmfplib/source/rtmfpcomm/source/glog_bridge.h"

#include <glog/logging.h>

#include <atomic>
#include <mutex>
#include <string>

#include "engine/core/common/log.h"

namespace rtmfplib {
namespace {

class GlogBridgeSink : public google::LogSink {
 public:
  void send(google::LogSeverity severity, const char* /*full_filename*/, const char* base_filename, int line,
            const google::LogMessageTime& /*time*/, const char* message, size_t message_len) override {
    if (quiet.load()) return;
    core::common::Log* log = core::common::Log::instance();
    if (log == nullptr) return;
    const std::string text(message, message_len);
    const char* file = base_filename == nullptr ? "?" : base_filename;
    switch (severity) {
      case google::GLOG_INFO: log->info("rtmfplib(%s:%d)::%s", file, line, text.c_str()); break;
      case google::GLOG_WARNING: log->warning("rtmfplib(%s:%d)::%s", file, line, text.c_str()); break;
      case google::GLOG_ERROR: log->error("rtmfplib(%s:%d)::%s", file, line, text.c_str()); break;
      default: log->fatal("rtmfplib(%s:%d)::%s", file, line, text.c_str()); break;
    }
  }

  std::atomic<bool> quiet{false};
};

std::mutex bridgeMutex;
bool bridgeInstalled = false;

// Never destroyed, so a line logged while the process exits still finds it.
GlogBridgeSink& bridgeSink() {
  static GlogBridgeSink* sink = new GlogBridgeSink();
  return *sink;
}

}  // namespace

bool initGlogQuietly(const char* program) {
  static std::mutex initMutex;
  std::lock_guard<std::mutex> lock(initMutex);
  if (google::IsGoogleLoggingInitialized()) return false;
  google::InitGoogleLogging(program);
  FLAGS_logtostderr = false;
  FLAGS_alsologtostderr = false;
  FLAGS_stderrthreshold = google::NUM_SEVERITIES;
  for (int severity = 0; severity < google::NUM_SEVERITIES; ++severity) google::SetLogDestination(severity, "");
  return true;
}

void setGlogBridgeQuiet(bool quiet) { bridgeSink().quiet.store(quiet); }

void installGlogBridge() {
  std::lock_guard<std::mutex> lock(bridgeMutex);
  if (bridgeInstalled) return;
  initGlogQuietly("rtmfplib");
  google::AddLogSink(&bridgeSink());
  bridgeInstalled = true;
}

void removeGlogBridge() {
  std::lock_guard<std::mutex> lock(bridgeMutex);
  if (!bridgeInstalled) return;
  google::RemoveLogSink(&bridgeSink());
  bridgeInstalled = false;
}

}  // namespace rtmfplib

/*
 * Keeps a few crash reporter settings in memory and records the installation as an SDK call. The
 * methods share the recorder's mutex, which also guards the list of calls, so each must let go of
 * it before it calls record or clearCalls.
 */
#include "platform/app/crash_reporter.h"

namespace platform {

CrashReporter& CrashReporter::shared() {
  static auto* reporter = new CrashReporter();
  return *reporter;
}

void CrashReporter::setLogOutputEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  logOutput_ = enabled;
}

bool CrashReporter::logOutputEnabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logOutput_;
}

void CrashReporter::setChannel(const std::string& channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  channel_ = channel;
}

std::string CrashReporter::channel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channel_;
}

void CrashReporter::installWithAppId(const std::string& appId) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    installed_ = true;
  }
  Value args = Value::object();
  args.set("appId", appId);
  record("installWithAppId", args);
}

bool CrashReporter::isInstalled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return installed_;
}

void CrashReporter::reset() {
  // Runs before the lock is taken: clearCalls locks the same non-recursive mutex and would
  // deadlock under it.
  clearCalls();
  std::lock_guard<std::mutex> lock(mutex_);
  logOutput_ = false;
  channel_.clear();
  installed_ = false;
}

}  // namespace platform

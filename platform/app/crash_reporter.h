#pragma once
// Recording stand-in for the crash reporter SDK: log output and channel
// settings, then installation with an app id (recorded as "installWithAppId"
// {appId}). Nothing is installed in the process.
#include <string>

#include "platform/app/sdk_call_recorder.h"

namespace platform {

class CrashReporter : public SdkCallRecorder {
 public:
  static CrashReporter& shared();

  void setLogOutputEnabled(bool enabled);
  bool logOutputEnabled() const;
  void setChannel(const std::string& channel);
  std::string channel() const;
  void installWithAppId(const std::string& appId);
  bool isInstalled() const;

  void reset();

 private:
  bool logOutput_ = false;
  std::string channel_;
  bool installed_ = false;
};

}  // namespace platform

#pragma once
// The common part of the recording stand-ins for outside SDKs: every call
// the application makes is kept, in order, as an operation name and its
// arguments, so tests can read what would have reached the outside service.
// Thread-safe: SDK calls come from the main thread and from network queues.
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

namespace platform {

struct SdkCall {
  std::string operation;
  Value arguments = Value::object();

  friend bool operator==(const SdkCall&, const SdkCall&) = default;
};

void PrintTo(const SdkCall& call, std::ostream* os);

class SdkCallRecorder {
 public:
  std::vector<SdkCall> calls() const;
  std::vector<SdkCall> callsNamed(const std::string& operation) const;
  void clearCalls();

 protected:
  void record(const std::string& operation, Value arguments = Value::object());
  mutable std::mutex mutex_;

 private:
  std::vector<SdkCall> calls_;
};

}  // namespace platform

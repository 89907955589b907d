/*
 * Keeps SDK calls in a list guarded by one mutex. Readers get copies, so they can walk a result
 * while other threads go on recording.
 */
#include "platform/app/sdk_call_recorder.h"

#include <ostream>

namespace platform {

void PrintTo(const SdkCall& call, std::ostream* os) { *os << call.operation << " " << call.arguments.toJson(); }

std::vector<SdkCall> SdkCallRecorder::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<SdkCall> SdkCallRecorder::callsNamed(const std::string& operation) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<SdkCall> out;
  for (const auto& c : calls_) {
    if (c.operation == operation) out.push_back(c);
  }
  return out;
}

void SdkCallRecorder::clearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

void SdkCallRecorder::record(const std::string& operation, Value arguments) {
  // Subclasses use this mutex for their own fields and must release it before they call record.
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(SdkCall{operation, std::move(arguments)});
}

}  // namespace platform

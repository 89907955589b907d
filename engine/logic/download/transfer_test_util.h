#pragma once
// Test support shared by the download tests: the signing salt of a test
// engine, the transfers' range size, how long a test waits for a transfer,
// and a disk of limited room for the transfers' writes.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "engine/logic/download/curl_task.h"

namespace logic::download::testing {

constexpr const char* kTestSalt = "test-salt";
constexpr int64_t kMiB = CurlTask::kRangeBytes;

// What the tests wait for at most: a transfer thread on a loaded machine.
constexpr std::chrono::milliseconds kWaitBudget{60'000};

// The disk the transfers write to while it lives (CurlTask's test seam), with
// room for so many bytes: each write takes what room is left, and the rest
// of it fails with the error (ENOSPC: a full disk, which cuts a write short
// the same way). Transfer threads only write; the test changes the room
// between them.
class DiskRoom {
 public:
  static constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

  explicit DiskRoom(int64_t bytes, int error = ENOSPC) : left_(bytes), error_(error) {
    CurlTask::setWriteRoomForTesting([this](const std::string&, size_t bytes, int& error) {
      const int64_t left = left_.load();
      const size_t taken = left < static_cast<int64_t>(bytes) ? static_cast<size_t>(left) : bytes;
      left_ -= static_cast<int64_t>(taken);
      if (taken < bytes) {
        error = error_;
        ++refusals_;
        // Another program made room meanwhile.
        const int64_t then = afterRefusal_.exchange(-1);
        if (then >= 0) left_ = then;
      }
      return taken;
    });
  }
  ~DiskRoom() { CurlTask::setWriteRoomForTesting(nullptr); }
  DiskRoom(const DiskRoom&) = delete;
  DiskRoom& operator=(const DiskRoom&) = delete;

  // Room for bytes from now on.
  void make(int64_t bytes = kUnlimited) { left_ = bytes; }
  // Room for bytes once a write has been refused.
  void makeAfterRefusal(int64_t bytes = kUnlimited) { afterRefusal_ = bytes; }
  // Writes that met a full disk.
  int refusals() const { return refusals_.load(); }

 private:
  std::atomic<int64_t> left_;
  const int error_;
  std::atomic<int64_t> afterRefusal_{-1};
  std::atomic<int> refusals_{0};
};

}  // namespace logic::download::testing

#pragma once
// Test support shared by the download tests: the signing salt of a test
// engine, the transfers' range size, how long a test waits for a transfer,
// runs of a transfer on the tests' clock, a disk of limited room for the
// transfers' writes, and a hold of transfers' threads inside their work.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/folder.h"
#include "engine/core/common/asio.h"
#include "engine/core/common/clock.h"
#include "engine/core/common/timer.h"
#include "engine/logic/download/curl_task.h"
#include "engine/logic/download/download_files.h"
#include "engine/logic/download/item.h"

namespace logic::download::testing {

constexpr const char* kTestSalt = "test-salt";
constexpr int64_t kMiB = CurlTask::kRangeBytes;

// What vouches for the bytes of the file at path (Item::heldProof: its mark
// and their digest), empty when nothing is there: what a record saved with
// its validator holds of them.
inline std::string heldOf(const std::string& path) {
  const ::base::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat there;
  if (file.get() < 0 || ::fstat(file.get(), &there) != 0) return std::string();
  return Item::heldProof(Item::placedMark(there), fileDigest(file.get(), static_cast<int64_t>(there.st_size)));
}

// What the tests wait for at most: a transfer thread on a loaded machine.
constexpr std::chrono::milliseconds kWaitBudget{60'000};

// Until the task's run has ended (its thread gone, the task no longer
// started), the loop run meanwhile; false after the wait budget.
inline bool waitEnded(boost::asio::io_context& io, const std::shared_ptr<CurlTask>& task) {
  return core::common::runUntil(
      io, [&] { return task->state() != Item::kStarted && !task->threadAlive(); }, kWaitBudget);
}

// Dispatches the task and waits for the outcome.
inline bool runTask(boost::asio::io_context& io, const std::shared_ptr<CurlTask>& task) {
  task->dispatch();
  return waitEnded(io, task);
}

// Runs the task, and again after each wait for its host (the clock moved on
// to it), at most most runs: how many runs it took to end (most + 1 when it
// had not ended after them), or -1 when a run did not end in the budget.
inline int runsToEnd(boost::asio::io_context& io, core::common::ManualClock& clock,
                     const std::shared_ptr<CurlTask>& task, int most) {
  for (int runs = 1; runs <= most; ++runs) {
    if (!runTask(io, task)) return -1;
    if (task->state() != Item::kPending || task->retryAt() == 0) return runs;
    clock.advanceMicros(task->retryAt() - core::common::getTimeMicros());
  }
  return most + 1;
}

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

// Holds transfers' threads at a step of their work (hold() is called on the
// thread, from a test hook: the library's fault hook, the hook before a
// download's file is opened) until the test, which waits for them to be
// there, lets them go, or until a condition holds (looked at every
// millisecond); a hold not let go ends after the wait budget. It knows the
// threads it held, to wait for their end.
class TransferHold {
 public:
  // The held threads go too, and those held later pass, once condition
  // holds.
  void releaseWhen(std::function<bool()> condition) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      condition_ = std::move(condition);
    }
    changed_.notify_all();
  }
  void hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    threads_.insert(::gettid());
    changed_.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + kWaitBudget;
    while (!released_ && !(condition_ && condition_()) && std::chrono::steady_clock::now() < deadline)
      changed_.wait_for(lock, condition_ ? std::chrono::milliseconds(1) : kWaitBudget);
  }
  // How many threads have been held, now (for a test that turns a loop
  // while it waits).
  size_t held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
  }
  // Until threads have been held.
  bool waitHeld(size_t threads = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitBudget, [&] { return threads_.size() >= threads; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  // Until every thread held has ended (the system has no thread of that
  // number left).
  bool waitThreadsEnded() {
    std::set<pid_t> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads = threads_;
    }
    const auto deadline = std::chrono::steady_clock::now() + kWaitBudget;
    for (const pid_t thread : threads) {
      const std::string path = "/proc/self/task/" + std::to_string(thread);
      struct stat status;
      while (::stat(path.c_str(), &status) == 0 || errno != ENOENT) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<bool()> condition_;
  std::set<pid_t> threads_;
  bool released_ = false;
};

}  // namespace logic::download::testing

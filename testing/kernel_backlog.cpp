/*
 * Tells whether loopback datagrams sent so far have left their CPUs' backlogs, by sending a marker
 * behind them from each CPU the first caller may run on and collecting the markers on one socket.
 * The first use builds a process-wide object that starts one pinned thread per CPU and waits until
 * all have reported in. Each wait then raises a round number, wakes the threads and reads until
 * every CPU's marker of that round is in or the time is up. Once a reason for doubt is stored,
 * later waits answer kUnknown without sending anything.
 */
#include "testing/kernel_backlog.h"

#include <arpa/inet.h>
#include <glob.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace testing_support {

namespace {

struct Marker {
  uint64_t round;
  uint32_t index;
  uint32_t moved;  // 1: its thread was not on its CPU when it sent it
};

// Which receive queues of lo steer datagrams to other CPUs, as a reason; empty
// when none does (or the kernel has no steering).
std::string steering() {
  // Zeroed so that globfree() below is harmless even when glob() matches nothing.
  glob_t found{};
  std::string reason;
  if (::glob("/sys/class/net/lo/queues/rx-*/rps_cpus", 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc && reason.empty(); ++i) {
      std::ifstream file(found.gl_pathv[i]);
      const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
      if (rps_mask_names_cpus(text)) {
        reason = std::string("receive packet steering is on for lo (") + found.gl_pathv[i] +
                 "), so a datagram may wait on another CPU than its sender's";
      }
    }
  }
  ::globfree(&found);
  return reason;
}

// One thread per CPU, each held on its CPU, sends a marker to a socket of its
// own when asked.
class MarkerSenders {
 public:
  static MarkerSenders& instance() {
    // Never destroyed: its threads wait until the process ends.
    static MarkerSenders* senders = new MarkerSenders();
    return *senders;
  }

  // Takes wait_mutex_ because wait() can still set the reason long after construction.
  std::string unknown() {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    return unknown_;
  }

  // Callers take turns: a second round started meanwhile would have its markers read and dropped
  // by the first caller.
  LoopbackDelivery wait(std::chrono::milliseconds bound) {
    std::lock_guard<std::mutex> one_at_a_time(wait_mutex_);
    if (!unknown_.empty()) return LoopbackDelivery::kUnknown;
    uint64_t round = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      round = ++round_;
    }
    wake_.notify_all();
    std::vector<bool> seen(cpus_.size(), false);
    size_t missing = cpus_.size();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (missing > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The cast cuts to whole milliseconds, so 0.9 ms left already counts as timed out.
      if (left.count() <= 0) return LoopbackDelivery::kTimedOut;
      pollfd readable{receiver_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check, which decides.
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
      Marker marker{};
      while (::recv(receiver_, &marker, sizeof marker, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof marker)) {
        // Markers of a round that timed out can still arrive: with round 5 awaited, one of round 4
        // is dropped. The index is checked before it is used on seen.
        if (marker.round != round || marker.index >= seen.size() || seen[marker.index]) continue;
        // A marker sent from another CPU queued behind the wrong datagrams and proves nothing
        // about its own CPU.
        if (marker.moved != 0) {
          unknown_ = "a thread held on CPU " + std::to_string(cpus_[marker.index]) + " ran elsewhere";
          return LoopbackDelivery::kUnknown;
        }
        seen[marker.index] = true;
        --missing;
      }
    }
    return LoopbackDelivery::kDelivered;
  }

 private:
  MarkerSenders() {
    unknown_ = steering();
    if (!unknown_.empty()) return;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
      unknown_ = std::string("the CPUs this thread may run on are not known: ") + std::strerror(errno);
      return;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) cpus_.push_back(cpu);
    }
    receiver_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind() picks a free one and getsockname() writes it back into to_. This
    // is finished before the threads start, which read to_ without a lock.
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof to_;
    if (receiver_ < 0 || ::bind(receiver_, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) != 0 ||
        ::getsockname(receiver_, reinterpret_cast<sockaddr*>(&to_), &length) != 0) {
      unknown_ = std::string("no loopback socket for the markers: ") + std::strerror(errno);
      return;
    }
    // Held while the threads start; started_.wait() releases it so that they can report in.
    std::unique_lock<std::mutex> lock(mutex_);
    for (size_t index = 0; index < cpus_.size(); ++index) {
      std::thread([this, index] { send_markers(index); }).detach();
    }
    started_.wait(lock, [this] { return ready_ == cpus_.size(); });
    if (!failed_.empty()) unknown_ = failed_;
  }

  void send_markers(size_t index) {
    const int cpu = cpus_[index];
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(cpu, &only);
    const int pinned = ::pthread_setaffinity_np(::pthread_self(), sizeof only, &only);
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    uint64_t done = 0;
    {
      // The thread reports in even after a failure, or the constructor would wait forever. Only
      // the first failure is kept.
      std::lock_guard<std::mutex> lock(mutex_);
      if (pinned != 0 && failed_.empty()) {
        failed_ = "a thread cannot be held on CPU " + std::to_string(cpu) + ": " + std::strerror(pinned);
      } else if (sender < 0 && failed_.empty()) {
        failed_ = std::string("no socket for a marker: ") + std::strerror(errno);
      }
      ++ready_;
      // Read under the same lock as the count: the constructor returns only after this, so the
      // first round cannot start unnoticed by a thread.
      done = round_;
    }
    started_.notify_all();
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Comparing numbers rather than relying on the wake-up means a notification sent while the
        // thread was busy is not lost. A thread that slept from round 3 to 5 sends one marker, for
        // 5.
        wake_.wait(lock, [&] { return round_ != done; });
        done = round_;
      }
      Marker marker{done, static_cast<uint32_t>(index), 0};
      marker.moved = ::sched_getcpu() != cpu ? 1 : 0;
      ::sendto(sender, &marker, sizeof marker, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    }
  }

  std::string unknown_;
  std::vector<int> cpus_;
  int receiver_ = -1;
  sockaddr_in to_{};
  // Guards unknown_ once constructed, and is taken before mutex_ where both are held.
  std::mutex wait_mutex_;
  // Guards round_, ready_ and failed_, which the sender threads share.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable started_;
  size_t ready_ = 0;
  std::string failed_;
  uint64_t round_ = 0;
};

}  // namespace

// Any nonzero hex digit is enough: "00000000,00000100" is true at its 1, while zeros, commas and
// the newline are passed over.
bool rps_mask_names_cpus(std::string_view text) {
  for (const char c : text) {
    if ((c >= '1' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return true;
  }
  return false;
}

LoopbackDelivery wait_for_loopback_delivery(std::chrono::milliseconds bound) {
  MarkerSenders& senders = MarkerSenders::instance();
  static std::once_flag said;
  const LoopbackDelivery delivery = senders.wait(bound);
  if (delivery == LoopbackDelivery::kUnknown) {
    // wait() has released wait_mutex_ by now, so unknown() can take it again here.
    std::call_once(said, [&] {
      std::fprintf(stderr,
                   "loopback delivery cannot be known here (%s): simulated time moves without waiting for datagrams "
                   "still on their way\n",
                   senders.unknown().c_str());
    });
  }
  return delivery;
}

std::string loopback_delivery_unknown() { return MarkerSenders::instance().unknown(); }

}  // namespace testing_support

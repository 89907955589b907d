#pragma once
// Test support for the tests that attack the engine program from outside
// (a process of its own, see engine_process_test_util.h): "/state/ok" asked
// over and over while a play goes on, with the slowest answer and the most
// resident memory (LoopWatch), the memory at rest, players' requests with
// curl, and the engine's log without the lines of "/state/ok".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/encoding.h"
#include "testing/engine_settings.h"
#include "testing/process.h"

namespace testing_support {

// How long the engine's loop may keep "/state/ok" waiting, and how long a
// refusal may take (before the bounds, seconds of a held loop, and the answer
// came when the whole answer had been read). The tight figures hold for an
// optimised build. A build with the sanitizers (or without optimisation) does
// everything several times slower, and many times more on a busy machine (a
// refusal took 1-2 s with 80 busy processes on 8 cores and three more copies
// of a test beside it): there the figures are printed and held only far
// enough to tell a refusal from the play answer time-out, and a held loop
// from one that answers.
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
constexpr double kSlowestStateOkMillis = 3000.0;
constexpr double kAnswerSeconds = 200.0;
#else
constexpr double kSlowestStateOkMillis = 100.0;
constexpr double kAnswerSeconds = 15.0;
#endif
// The play answer time-out the tests set: far beyond a refusal's bound.
constexpr int kPlayAnswerTimeout = 300;

// The settings of an engine these tests attack: the service's time from
// timeHost, the play answer time-out above, room for ten channels.
inline std::string attackedEngineSettings(const std::string& timeHost) {
  return EngineSettings()
      .set("core.envoriment.serviceHost.api", timeHost)
      .set("core.entrance.hlsServer.playAnswerTimeout", kPlayAnswerTimeout)
      .set("logic.channel.channelCapacity", 10)
      .json();
}

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Resident memory of a process in KiB (0 when it cannot be read).
inline long residentKib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// One "GET <target>" on a new connection with the socket's time-outs of
// seconds: the whole answer (head and body, its Content-Length or up to the
// server's close), or what came before the time ran out.
inline std::string askLoopback(int port, const std::string& target, int seconds = 10) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::string();
  timeval wait{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t got = 0;
      size_t whole = std::string::npos;
      while (reply.size() < whole && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        reply.append(buffer, static_cast<size_t>(got));
        const size_t head = reply.find("\r\n\r\n");
        if (whole != std::string::npos || head == std::string::npos) continue;
        std::string lower = reply.substr(0, head);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const size_t length = lower.find("\r\ncontent-length:");
        if (length != std::string::npos) whole = head + 4 + std::strtoull(lower.c_str() + length + 17, nullptr, 10);
      }
    }
  }
  ::close(fd);
  return reply;
}

// One "GET /state/ok" on a new connection; true when "200" came back within
// the socket's 10 s time-outs.
inline bool stateOk(int port) { return askLoopback(port, "/state/ok").rfind("HTTP/1.1 200", 0) == 0; }

// Asks "/state/ok" over and over and reads the engine's memory while a play
// goes on, until stopped: the slowest answer and the most memory.
class LoopWatch {
 public:
  LoopWatch(int port, int pid) : port_(port), pid_(pid), thread_([this]() { run(); }) {}
  ~LoopWatch() { stop(); }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double slowestMillis() const { return slowest_ * 1000.0; }
  long mostKib() const { return most_; }
  int samples() const { return samples_; }
  int failures() const { return failures_; }

 private:
  void run() {
    // At least a few samples, however quick the play.
    while (!stopping_ || samples_ < 3) {
      const auto start = Clock::now();
      if (!stateOk(port_)) ++failures_;
      slowest_ = std::max(slowest_, secondsSince(start));
      most_ = std::max(most_, residentKib(pid_));
      ++samples_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  const int port_;
  const int pid_;
  std::atomic<bool> stopping_{false};
  double slowest_ = 0;
  long most_ = 0;
  int samples_ = 0;
  int failures_ = 0;
  std::thread thread_;
};

// The last lines of a log, leaving out those of "/state/ok".
inline std::string logTail(const std::string& log, size_t lines) {
  std::vector<std::string> kept;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("/state/ok") == std::string::npos) kept.push_back(line);
  }
  std::string tail;
  for (size_t i = kept.size() > lines ? kept.size() - lines : 0; i < kept.size(); ++i) tail += kept[i] + "\n";
  return tail;
}

struct Answer {
  int status = 0;
  std::string body;
  double seconds = 0;
};

inline Answer ask(const std::string& curl, const std::string& url, const std::string& saveTo = "") {
  const auto start = Clock::now();
  std::vector<std::string> command = {curl, "-s", "--max-time", "290", "-w", "\n%{http_code}"};
  if (!saveTo.empty()) command.insert(command.end(), {"-o", saveTo});
  command.push_back(url);
  const auto result = runProgram(command, 300);
  Answer answer;
  answer.seconds = secondsSince(start);
  const size_t last = result.output.rfind('\n');
  if (last == std::string::npos) return answer;
  answer.body = result.output.substr(0, last);
  answer.status = std::atoi(result.output.substr(last + 1).c_str());
  return answer;
}

// The lowest resident memory of the next second: what the engine gives back
// on its own threads after a stop shows.
inline long restingKib(int pid) {
  long kib = residentKib(pid);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kib = std::min(kib, residentKib(pid));
  }
  return kib;
}

// The "/play" query of a stream URL, Base64-encoded.
inline std::string playQuery(const std::string& streamUrl) {
  return "enc=base64&url=" + core::common::urlEncode(core::common::base64Encode(streamUrl)) + "&multi=1";
}

}  // namespace testing_support

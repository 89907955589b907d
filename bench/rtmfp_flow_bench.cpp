// One RTMFP flow between two stacks in two processes on loopback, against
// raw UDP sendto/recvfrom of the same bytes in datagrams of the session's
// packet size, in one run. Prints bytes received per second of both, their
// ratio, and the CPU time (user + system, both processes) per MiB.
//
//   rtmfp_flow_bench [--mib=N] [--queue=N] [--loss=P,P,...] [--lossy-mib=N]
//
// --mib sets the amount of the loopback runs (default 256 MiB, 64 KiB
// messages); --queue how many messages the sender keeps written ahead
// (default 64, as a streaming writer would; a number at least the whole
// amount writes everything at once, as a bulk transfer does). --loss adds a
// run of the flow through the tests' UDP relay for each loss rate given in
// percent (each way), with 5 % duplicates and delays of 0 to 10 ms
// (reordering) each way, of --lossy-mib MiB (default 16). The relay runs on
// a thread of the receiving process whose CPU time is left out of the
// figures; each lossy run also prints how much of one core each process
// used, so that a flow held back by its congestion window (well under one
// core) can be told from one held back by the processor.
//
// The program runs itself again as the sending process (--send-udp,
// --send-rtmfp). The stack side goes through the rendezvous stand-in of the
// tests, on its own thread in this process. Both stacks are polled as an
// event loop would: an idle stack waits on its sockets and next timer.
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/clock.h"
#include "rtmfplib/source/rtmfpstack/include/settings.h"
#include "rtmfplib/source/rtmfpstack/sources/core_test_support.h"
#include "testing/rtmfp_rendezvous.h"
#include "testing/udp_relay.h"

namespace {

using Clock = std::chrono::steady_clock;
using rtmfplib::testing::core_rig;

constexpr size_t kMessage = 64 * 1024;
// User data per datagram of a 1280-byte session packet: what one packet of
// the stack carries.
constexpr size_t kDatagram = 1240;

double cpu_seconds(const rusage& usage) {
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

double own_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpu_seconds(usage);
}

// Starts this program again with the arguments; returns its pid.
pid_t spawn(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    std::string self = "/proc/self/exe";
    argv.push_back(self.data());
    std::vector<std::string> copy = args;
    for (std::string& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  return pid;
}

double wait_cpu(pid_t pid) {
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return cpu_seconds(usage);
}

// The sockets of the session's arena, once it is connected: an idle stack
// waits on them.
std::vector<int> session_sockets;

void watch_sockets(core_rig& rig, int32_t session_id) {
  session_sockets.clear();
  rtmfplib::Session* session = rig.core().find_session(static_cast<uint32_t>(session_id));
  if (session == nullptr || !session->arena) return;
  for (rtmfplib::AsioNetImpl* net : {session->arena->net_manager().ipv4, session->arena->net_manager().ipv6}) {
    if (net != nullptr && net->socket().is_open()) session_sockets.push_back(net->socket().native_handle());
  }
}

// Polls the stack; when it had nothing to do, waits as an event loop would
// until a datagram reaches its sockets or its next timer is due (at most a
// millisecond), so that an idle stack costs no processor time.
void poll_briefly(core_rig& rig) {
  if (rig.poll() != 0) return;
  if (session_sockets.empty()) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    return;
  }
  int64_t wait_us = 1000;
  const int64_t due = rig.core().next_timer_due_us();
  if (due >= 0) wait_us = std::clamp<int64_t>(due - core::common::getTimeMicros(), 0, wait_us);
  std::vector<pollfd> fds;
  for (const int fd : session_sockets) fds.push_back({fd, POLLIN, 0});
  const timespec timeout{0, static_cast<long>(wait_us * 1000)};
  ppoll(fds.data(), fds.size(), &timeout, nullptr);
}

bool poll_until(core_rig& rig, const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    poll_briefly(rig);
  }
  return true;
}

// Keeps the stack answering (its last acknowledgements) until the child is
// done; then the child's CPU time.
double wait_cpu_polling(pid_t pid, core_rig& rig) {
  for (;;) {
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, WNOHANG, &usage) == pid) return cpu_seconds(usage);
    poll_briefly(rig);
    rig.notes.clear();
  }
}

struct result {
  double mib_per_s = 0;
  double cpu_ms_per_mib = 0;
  uint64_t bytes = 0;
  double seconds = 0;
  double sender_cpu = 0;    // seconds
  double receiver_cpu = 0;  // seconds, without the relay's thread
  testing_support::UdpRelay::Counts up, down;
};

// The CPU time a thread of this process has used so far.
double thread_cpu(std::thread& thread) {
  clockid_t clock{};
  timespec now{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &now) != 0) return 0;
  return now.tv_sec + now.tv_nsec / 1e9;
}

// ---------------------------------------------------------------------------
// Raw UDP

int send_udp(uint16_t port, uint64_t total) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<uint8_t> datagram(kDatagram, 0x5a);
  for (uint64_t sent = 0; sent < total; sent += kDatagram) {
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The end.
  for (int i = 0; i < 20; ++i) sendto(fd, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
  return 0;
}

result run_udp(uint64_t total) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  socklen_t length = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  timeval wait{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  const double cpu_before = own_cpu();
  const pid_t child = spawn({"--send-udp", std::to_string(ntohs(local.sin_port)), std::to_string(total)});
  std::vector<uint8_t> buffer(65536);
  result r;
  Clock::time_point first, last;
  for (;;) {
    const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0, nullptr, nullptr);
    if (n < 0) break;  // a second without data
    if (n == 0) break;
    if (r.bytes == 0) first = Clock::now();
    r.bytes += static_cast<uint64_t>(n);
    last = Clock::now();
  }
  const double cpu = own_cpu() - cpu_before + wait_cpu(child);
  close(fd);
  const double seconds = std::chrono::duration<double>(last - first).count();
  const double mib = r.bytes / 1048576.0;
  r.mib_per_s = seconds > 0 ? mib / seconds : 0;
  r.cpu_ms_per_mib = mib > 0 ? cpu * 1000 / mib : 0;
  return r;
}

// ---------------------------------------------------------------------------
// RTMFP

rtmfplib::stack_settings bench_settings() {
  rtmfplib::stack_settings settings = rtmfplib::current_settings();
  settings.allow_loopback_peers = true;
  return settings;
}

int send_rtmfp(const std::string& url, const std::string& peer_hex, uint64_t total, uint64_t queue) {
  rtmfplib::scoped_settings loopback(bench_settings());
  core_rig rig;
  const int32_t server = rig.conn(url);
  if (!poll_until(rig, [&] { return rtmfplib::testing::opened(rig, server); }, std::chrono::seconds(30))) return 1;
  rtmfplib::bytes peer_id;
  for (size_t i = 0; i + 1 < peer_hex.size(); i += 2) {
    peer_id.push_back(static_cast<uint8_t>(std::stoi(peer_hex.substr(i, 2), nullptr, 16)));
  }
  const int32_t peer = rig.connpeer(server, peer_id);
  if (!poll_until(rig, [&] { return rtmfplib::testing::opened(rig, peer); }, std::chrono::seconds(30))) return 1;
  watch_sockets(rig, server);
  const rtmfplib::bytes message(kMessage, 0x5a);
  const uint64_t count = total / kMessage;
  // A window of messages queued at a time.
  uint64_t written = 0;
  uint64_t done = 0;
  while (done < count) {
    while (written < count && written < done + queue) {
      rig.write(peer, 3, message, written == 0, written == 0 ? rtmfplib::METADATA_TC : 0);
      ++written;
    }
    poll_briefly(rig);
    done += rig.written(3).size();
    rig.notes.clear();
  }
  return 0;
}

// loss < 0: the sender reaches the receiver directly; else through a relay
// with that chance of loss each way, 5 % duplicates and 0-10 ms delays.
result run_rtmfp(uint64_t total, uint64_t queue, double loss = -1) {
  rtmfplib::scoped_settings loopback(bench_settings());
  testing_support::RtmfpRendezvousThread server;
  core_rig receiver;
  const int32_t id = receiver.conn(server.server().url());
  if (!poll_until(receiver, [&] { return rtmfplib::testing::opened(receiver, id); }, std::chrono::seconds(30))) {
    std::fprintf(stderr, "no session to the stand-in\n");
    return {};
  }
  boost::asio::io_context relay_io;
  std::unique_ptr<testing_support::UdpRelay> relay;
  std::thread relay_thread;
  auto relay_work = boost::asio::make_work_guard(relay_io);
  if (loss >= 0) {
    rtmfplib::Session* session = receiver.core().find_session(static_cast<uint32_t>(id));
    const uint16_t port = session->arena->net_manager().ipv4->local_address().port;
    testing_support::UdpRelay::Options options;
    options.seed = 68;
    options.up = {loss, 0.05, 0, 10};
    options.down = {loss, 0.05, 0, 10};
    relay = std::make_unique<testing_support::UdpRelay>(
        relay_io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port), options);
    server.server().advertise(receiver.peer_id(id), rtmfplib::make_address("127.0.0.1", relay->port()));
    relay_thread = std::thread([&] { relay_io.run(); });
  }
  watch_sockets(receiver, id);
  result r;
  Clock::time_point first, last;
  receiver.message_sink = [&](uint64_t, const uint8_t*, size_t size) {
    if (r.bytes == 0) first = Clock::now();
    r.bytes += size;
    last = Clock::now();
  };
  std::string hex;
  for (const uint8_t b : receiver.peer_id(id)) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", b);
    hex += digits;
  }
  const double cpu_before = own_cpu();
  const pid_t child =
      spawn({"--send-rtmfp", server.server().url(), hex, std::to_string(total), std::to_string(queue)});
  const uint64_t expected = total / kMessage * kMessage;
  poll_until(receiver, [&] {
    receiver.notes.clear();
    return r.bytes >= expected;
  }, std::chrono::seconds(600));
  r.sender_cpu = wait_cpu_polling(child, receiver);
  double relay_cpu = 0;
  if (relay_thread.joinable()) {
    relay_cpu = thread_cpu(relay_thread);
    r.up = relay->up();
    r.down = relay->down();
    relay_work.reset();
    relay_io.stop();
    relay_thread.join();
  }
  r.receiver_cpu = own_cpu() - cpu_before - relay_cpu;
  const double cpu = r.receiver_cpu + r.sender_cpu;
  receiver.notes.clear();
  r.seconds = std::chrono::duration<double>(last - first).count();
  const double mib = r.bytes / 1048576.0;
  r.mib_per_s = r.seconds > 0 ? mib / r.seconds : 0;
  r.cpu_ms_per_mib = mib > 0 ? cpu * 1000 / mib : 0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  FLAGS_minloglevel = google::GLOG_ERROR;
  if (argc >= 4 && std::strcmp(argv[1], "--send-udp") == 0) {
    return send_udp(static_cast<uint16_t>(std::atoi(argv[2])), std::strtoull(argv[3], nullptr, 10));
  }
  if (argc >= 6 && std::strcmp(argv[1], "--send-rtmfp") == 0) {
    return send_rtmfp(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), std::strtoull(argv[5], nullptr, 10));
  }
  uint64_t mib = 256;
  uint64_t lossy_mib = 16;
  uint64_t queue = 64;
  std::vector<double> losses;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--mib=", 6) == 0) mib = std::strtoull(argv[i] + 6, nullptr, 10);
    if (std::strncmp(argv[i], "--lossy-mib=", 12) == 0) lossy_mib = std::strtoull(argv[i] + 12, nullptr, 10);
    if (std::strncmp(argv[i], "--queue=", 8) == 0) queue = std::max<uint64_t>(1, std::strtoull(argv[i] + 8, nullptr, 10));
    if (std::strncmp(argv[i], "--loss=", 7) == 0) {
      for (const char* p = argv[i] + 7; *p != '\0';) {
        char* end = nullptr;
        losses.push_back(std::strtod(p, &end) / 100.0);
        if (end == p) break;
        p = *end == ',' ? end + 1 : end;
      }
    }
  }
  const uint64_t total = mib << 20;
  const result udp = run_udp(total);
  const result rtmfp = run_rtmfp(total, queue);
  std::printf("raw UDP   : %8.1f MiB/s received (%.0f%% of %llu MiB arrived), CPU %.2f ms/MiB\n", udp.mib_per_s,
              100.0 * udp.bytes / total, static_cast<unsigned long long>(mib), udp.cpu_ms_per_mib);
  std::printf("RTMFP flow: %8.1f MiB/s received (%.0f%% arrived), CPU %.2f ms/MiB\n", rtmfp.mib_per_s,
              100.0 * rtmfp.bytes / total, rtmfp.cpu_ms_per_mib);
  std::printf("ratio     : %.2fx of raw UDP (goal at least 0.5x)\n",
              udp.mib_per_s > 0 ? rtmfp.mib_per_s / udp.mib_per_s : 0.0);
  for (const double loss : losses) {
    const uint64_t lossy_total = lossy_mib << 20;
    const result lossy = run_rtmfp(lossy_total, queue, loss);
    const double seconds = lossy.seconds > 0 ? lossy.seconds : 1;
    std::printf(
        "RTMFP %4.1f%% loss, 5%% duplicates, 0-10 ms delay: %8.1f MiB/s (%.0f%% of %llu MiB in %.1f s), CPU %.2f "
        "ms/MiB (%.2fx of the loopback flow); sender %.0f%%, receiver %.0f%% of a core; relay dropped %llu/%llu up, "
        "%llu/%llu down\n",
        loss * 100, lossy.mib_per_s, 100.0 * lossy.bytes / lossy_total, static_cast<unsigned long long>(lossy_mib),
        lossy.seconds, lossy.cpu_ms_per_mib, rtmfp.cpu_ms_per_mib > 0 ? lossy.cpu_ms_per_mib / rtmfp.cpu_ms_per_mib : 0.0,
        100 * lossy.sender_cpu / seconds, 100 * lossy.receiver_cpu / seconds,
        static_cast<unsigned long long>(lossy.up.dropped), static_cast<unsigned long long>(lossy.up.received),
        static_cast<unsigned long long>(lossy.down.dropped), static_cast<unsigned long long>(lossy.down.received));
  }
  return 0;
}

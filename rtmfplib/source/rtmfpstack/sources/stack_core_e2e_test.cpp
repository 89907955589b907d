// Handshakes between processes on the real clock, through lossy relays.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rtmfplib/source/rtmfpstack/include/handshake.h"
#include "rtmfplib/source/rtmfpstack/include/settings.h"
#include "rtmfplib/source/rtmfpstack/sources/core_test_support.h"
#include "rtmfplib/source/rtmfpstack/sources/stack_test_support.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace rtmfplib {
namespace {

using testing::core_rig;
using testing_support::RtmfpRendezvous;
using testing_support::UdpRelay;

std::string to_hex(const bytes& value) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t b : value) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

stack_settings loopback_peers() {
  stack_settings settings = current_settings();
  settings.allow_loopback_peers = true;
  return settings;
}

// Polls the rig on the real clock until pred holds or the time is up.
bool poll_until(core_rig& rig, const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    if (rig.poll() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// The child half of the test below: reaches the stand-in (through a relay)
// and then the peer it names, as introduced. Skipped when run on its own.
TEST(StackCoreChildProcess, ConnectsAsIntroduced) {
  const char* url = std::getenv("RTMFP_CHILD_SERVER");
  const char* target = std::getenv("RTMFP_CHILD_TARGET");
  if (url == nullptr || target == nullptr) GTEST_SKIP() << "runs only as a child of StackCoreE2E";
  // One attempt through the loss, with the patience of the 95 s handshake
  // lifetime rather than the peer connect time-out, after which the engine
  // would try again.
  stack_settings patient = loopback_peers();
  patient.peer_connect_timeout_ms = handshake_lifetime_ms;
  scoped_settings loopback(patient);
  core_rig rig;
  std::shared_ptr<testing::fake_interface_session> server_owner, peer_owner;
  const int32_t server = rig.conn(url, &server_owner);
  ASSERT_TRUE(poll_until(rig, [&] { return testing::opened(rig, server) || rig.count(102) > 0; },
                         std::chrono::seconds(150)));
  ASSERT_TRUE(testing::opened(rig, server)) << "server session closed with " << rig.notes.back().errcode;
  bytes peer_id;
  for (size_t i = 0; i + 1 < std::strlen(target); i += 2) {
    peer_id.push_back(static_cast<uint8_t>(std::stoi(std::string(target + i, 2), nullptr, 16)));
  }
  const int32_t peer = rig.connpeer(server, peer_id, &peer_owner);
  ASSERT_TRUE(poll_until(rig, [&] { return testing::opened(rig, peer) || !rig.for_target(peer_owner.get(), 102).empty(); },
                         std::chrono::seconds(150)));
  ASSERT_TRUE(testing::opened(rig, peer)) << "peer session closed with "
                                          << rig.for_target(peer_owner.get(), 102).front().errcode;
  std::printf("child connected\n");
}

TEST(StackCoreE2E, ProcessesReachTheStandInAndAPeerThroughLossyRelays) {
  constexpr int kChildren = 20;
  testing::log_capture logs;
  testing_support::TempDir dir;
  testing_support::RtmfpRendezvousThread server;

  // The test's own core reaches the stand-in directly and waits for peers.
  core_rig target;
  const int32_t target_server = target.conn(server.server().url());
  ASSERT_TRUE(poll_until(target, [&] { return testing::opened(target, target_server); }, std::chrono::seconds(30)));
  Session* session = target.core().find_session(static_cast<uint32_t>(target_server));
  const uint16_t target_port = session->arena->net_manager().ipv4->local_address().port;

  // Relays with 10% loss each way: one per child towards the stand-in, one
  // towards the test's core, which the stand-in names in its introductions.
  boost::asio::io_context relay_io;
  const auto lossy = [](uint64_t seed) {
    UdpRelay::Options options;
    options.seed = seed;
    options.up.drop = 0.1;
    options.down.drop = 0.1;
    return options;
  };
  const boost::asio::ip::address loopback = boost::asio::ip::make_address_v4("127.0.0.1");
  UdpRelay to_target(relay_io, {loopback, target_port}, lossy(1000));
  std::vector<std::unique_ptr<UdpRelay>> to_server;
  for (int i = 0; i < kChildren; ++i) {
    to_server.push_back(std::make_unique<UdpRelay>(relay_io, boost::asio::ip::udp::endpoint(loopback, server.server().port()),
                                                   lossy(static_cast<uint64_t>(i + 1))));
  }
  server.server().advertise(target.peer_id(target_server), make_address("127.0.0.1", to_target.port()));
  auto relay_work = boost::asio::make_work_guard(relay_io);
  std::thread relay_thread([&] { relay_io.run(); });

  std::vector<std::unique_ptr<testing_support::ChildProcess>> children;
  for (int i = 0; i < kChildren; ++i) {
    const std::string url = "rtmfp://127.0.0.1:" + std::to_string(to_server[static_cast<size_t>(i)]->port()) + "/app";
    children.push_back(std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{"env", "RTMFP_CHILD_SERVER=" + url,
                                 "RTMFP_CHILD_TARGET=" + to_hex(target.peer_id(target_server)),
                                 testing_support::selfExecutable(),
                                 "--gtest_filter=StackCoreChildProcess.ConnectsAsIntroduced"},
        dir.file("child" + std::to_string(i) + ".log")));
  }
  // Every handshake completes well inside the 95 s lifetime of one attempt.
  const bool all_done = poll_until(target, [&] {
    for (auto& child : children) {
      if (child->running()) return false;
    }
    return true;
  }, std::chrono::seconds(200));
  relay_work.reset();
  relay_io.stop();
  relay_thread.join();
  ASSERT_TRUE(all_done);

  for (int i = 0; i < kChildren; ++i) {
    const std::string log = testing_support::readFile(dir.file("child" + std::to_string(i) + ".log"));
    EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << "child " << i << ":\n" << log;
    EXPECT_NE(log.find("child connected"), std::string::npos) << "child " << i;
  }
  EXPECT_EQ(target.accepted().size(), static_cast<size_t>(kChildren));
  EXPECT_GT(to_target.up().dropped + to_target.down().dropped, 0u);
}

// The message stream of the test below: sizes from 1 byte to 1 MiB, 64 MiB
// in all, bytes made from the message's number.
struct stream_plan {
  static constexpr uint64_t total = 64ull << 20;
  std::vector<size_t> sizes;
  stream_plan() {
    uint64_t sum = 0;
    uint32_t x = 12345;
    while (sum < total) {
      x = x * 1664525u + 1013904223u;
      size_t size = 1 + (x >> 8) % (1u << 20);
      if (sizes.size() % 7 == 0) size = 1 + sizes.size() % 13;  // small ones too
      size = std::min<uint64_t>(size, total - sum);
      sizes.push_back(size);
      sum += size;
    }
  }
  static void fill(uint32_t index, uint8_t* out, size_t size) {
    uint32_t x = index * 2654435761u + 7;
    for (size_t i = 0; i < size; ++i) {
      x = x * 1103515245u + 12345u;
      out[i] = static_cast<uint8_t>(x >> 16);
    }
  }
  // FNV-1a over the bytes.
  static uint64_t digest(const uint8_t* data, size_t size) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    return h;
  }
};

// The child half of the stream test: reaches the stand-in, opens a session
// to the peer it names and writes the stream on one flow.
TEST(StackCoreChildProcess, StreamsToThePeer) {
  const char* url = std::getenv("RTMFP_CHILD_SERVER");
  const char* target = std::getenv("RTMFP_CHILD_STREAM_TARGET");
  if (url == nullptr || target == nullptr) GTEST_SKIP() << "runs only as a child of StackCoreE2E";
  // One attempt through the loss, with the patience of the 95 s handshake
  // lifetime rather than the peer connect time-out, after which the engine
  // would try again.
  stack_settings patient = loopback_peers();
  patient.peer_connect_timeout_ms = handshake_lifetime_ms;
  scoped_settings loopback(patient);
  core_rig rig;
  const int32_t server = rig.conn(url);
  ASSERT_TRUE(poll_until(rig, [&] { return testing::opened(rig, server); }, std::chrono::seconds(60)));
  bytes peer_id;
  for (size_t i = 0; i + 1 < std::strlen(target); i += 2) {
    peer_id.push_back(static_cast<uint8_t>(std::stoi(std::string(target + i, 2), nullptr, 16)));
  }
  const int32_t peer = rig.connpeer(server, peer_id);
  ASSERT_TRUE(poll_until(rig, [&] { return testing::opened(rig, peer); }, std::chrono::seconds(60)));
  const stream_plan plan;
  for (uint32_t i = 0; i < plan.sizes.size(); ++i) {
    bytes data(plan.sizes[i]);
    stream_plan::fill(i, data.data(), data.size());
    rig.write(peer, 3, data, i == 0, i == 0 ? METADATA_TC : 0);
  }
  ASSERT_TRUE(poll_until(rig, [&] { return rig.written(3).size() == plan.sizes.size(); }, std::chrono::seconds(400)));
  for (const auto& [id, code] : rig.written(3)) ASSERT_EQ(code, 0);
  std::printf("child streamed %zu messages\n", plan.sizes.size());
}

TEST(StackCoreE2E, StreamOf64MiBCrossesLossyRelaysWhole) {
  testing::log_capture logs;
  testing_support::TempDir dir;
  testing_support::RtmfpRendezvousThread server;
  core_rig target;
  const int32_t target_server = target.conn(server.server().url());
  ASSERT_TRUE(poll_until(target, [&] { return testing::opened(target, target_server); }, std::chrono::seconds(30)));
  Session* session = target.core().find_session(static_cast<uint32_t>(target_server));
  const uint16_t target_port = session->arena->net_manager().ipv4->local_address().port;

  // 5% loss, 5% duplicates and delays of 0 to 10 ms (reordering) both ways.
  UdpRelay::Options options;
  options.seed = 64;
  options.up = {0.05, 0.05, 0, 10};
  options.down = {0.05, 0.05, 0, 10};
  testing_support::UdpRelayThread relay({boost::asio::ip::make_address_v4("127.0.0.1"), target_port}, options);
  server.server().advertise(target.peer_id(target_server), make_address("127.0.0.1", relay.relay().port()));

  const stream_plan plan;
  size_t received = 0;
  bool in_order = true;
  target.message_sink = [&](uint64_t flow, const uint8_t* data, size_t size) {
    if (flow != 3 || received >= plan.sizes.size() || size != plan.sizes[received]) {
      in_order = false;
      return;
    }
    bytes expected(size);
    stream_plan::fill(static_cast<uint32_t>(received), expected.data(), size);
    if (stream_plan::digest(data, size) != stream_plan::digest(expected.data(), size)) in_order = false;
    ++received;
  };
  testing_support::ChildProcess child(
      {"env", "RTMFP_CHILD_SERVER=" + server.server().url(),
       "RTMFP_CHILD_STREAM_TARGET=" + to_hex(target.peer_id(target_server)), testing_support::selfExecutable(),
       "--gtest_filter=StackCoreChildProcess.StreamsToThePeer"},
      dir.file("child.log"));
  // The bound: 64 MiB in at most 400 s on a loaded machine with sanitizers.
  // Measured with sanitizers on the shared 8-core machine: 48.6 s at a load
  // average of 5 to 10, 165.6 s with 16 busy loops added (load 14 to 26),
  // 131.4 s at a load of 31 to 45 from other builds.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(poll_until(target, [&] { return received == plan.sizes.size() || !in_order || !child.running(); },
                         std::chrono::seconds(420)));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(in_order) << "message " << received << " differs";
  EXPECT_EQ(received, plan.sizes.size()) << testing_support::readFile(dir.file("child.log")).substr(0, 4000);
  poll_until(target, [&] { return !child.running(); }, std::chrono::seconds(60));
  const std::string log = testing_support::readFile(dir.file("child.log"));
  EXPECT_NE(log.find("child streamed"), std::string::npos) << log.substr(0, 4000);
  EXPECT_GT(relay.relay().up().dropped, 0u);
  EXPECT_GT(relay.relay().up().duplicated, 0u);
  std::printf("64 MiB in %zu messages took %.1f s\n", plan.sizes.size(), seconds);
}

}  // namespace
}  // namespace rtmfplib

// Play, calls and raw messages between the test and a child process, whose
// peer session crosses a relay that loses 5% of the datagrams each way. Real
// clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "rtmfplib/source/client/source/client_test_support.h"
#include "rtmfplib/source/rtmfpstack/include/asio_netimpl.h"
#include "testing/process.h"
#include "testing/rtmfp_rendezvous.h"
#include "testing/temp_dir.h"
#include "testing/udp_relay.h"

namespace rtmfplib_client {
namespace {

using rtmfplib::bytes;
using testing::recording_invoker;
using testing::recording_raw;
using testing::recording_status;
namespace amf = rtmfplib::amf;

std::string hex_of(const bytes& value) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t b : value) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

bytes bytes_of_hex(const std::string& text) {
  bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Polls the stack on the real clock until pred holds or the time is up.
bool poll_stack_until(rtmfplib::rtmfpstack& stack, const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    int reason = 0;
    if (stack.poll(&reason) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

const std::string kStreamName = "group";

constexpr int kFrames = 60;

// The child half: plays the test's stream, calls "hello", sends raw frames,
// and waits for the test's "welcome" and raw answer.
TEST(ClientChildProcess, PlaysThroughTheRelay) {
  const char* url = std::getenv("RTMFP_CLIENT_CHILD_SERVER");
  const char* target = std::getenv("RTMFP_CLIENT_CHILD_TARGET");
  if (url == nullptr || target == nullptr) GTEST_SKIP() << "runs only as a child of ClientE2E";
  rtmfplib::scoped_settings loopback(testing::loopback_peer_settings());
  rtmfplib::testing::stack_ptr stack = rtmfplib::testing::new_stack();
  recording_status status;
  server_connection* connection = create_server_connection(stack.get());
  connection->set_handler(&status);
  connection->connect(url);
  ASSERT_TRUE(poll_stack_until(*stack, [&] { return status.has("server 0"); }, std::chrono::seconds(60)));

  recording_invoker welcome("welcome", {"text"});
  recording_raw raw;
  peer_stream2* stream = connection->create_stream();
  stream->set_handler(&status);
  stream->add_invoke_handler("welcome", &welcome);
  stream->set_rawmessage_handler(&raw);
  stream->play(bytes_of_hex(target).data(), kStreamName, connection);
  ASSERT_TRUE(poll_stack_until(*stack, [&] { return status.has("stream s1 0"); }, std::chrono::seconds(60)));
  const std::string name = "child";
  const amf::amf0_string text(name.data(), static_cast<uint32_t>(name.size()));
  const amf::amf_type_base* args[] = {&text};
  stream->invoke("hello", 1, args);
  for (int i = 0; i < kFrames; ++i) {
    const std::string frame = "frame " + std::to_string(i) + std::string(600, '.');
    stream->send_raw(static_cast<uint32_t>(1000 + i), 9, static_cast<uint32_t>(frame.size()),
                     reinterpret_cast<const uint8_t*>(frame.data()));
  }
  ASSERT_TRUE(poll_stack_until(*stack, [&] { return !welcome.calls.empty() && !raw.calls.empty(); },
                               std::chrono::seconds(60)));
  EXPECT_EQ(welcome.calls, std::vector<std::string>{"welcome child"});
  EXPECT_EQ(raw.calls, std::vector<std::string>{"raw 8 99 reply"});
  stream->release();
  connection->release();
  std::printf("child done\n");
}

TEST(ClientE2E, PlayCallsAndRawMessagesCrossALossyRelay) {
  rtmfplib::scoped_settings loopback(testing::loopback_peer_settings());
  testing_support::TempDir dir;
  testing_support::RtmfpRendezvousThread server;

  // The test's client listens for the child's play.
  rtmfplib::testing::stack_ptr stack = rtmfplib::testing::new_stack();
  recording_status status;
  server_connection* connection = create_server_connection(stack.get());
  connection->set_handler(&status);
  connection->connect(server.server().url());
  ASSERT_TRUE(poll_stack_until(*stack, [&] { return status.has("server 0"); }, std::chrono::seconds(30)));
  const bytes id(connection->peer_id(), connection->peer_id() + 32);

  recording_invoker hello("hello", {"text"});
  recording_raw raw;
  peer_stream2* incoming = nullptr;
  status.on_stream = [&](peer_stream2* stream, int32_t) {
    incoming = stream;
    stream->add_invoke_handler("hello", &hello);
    stream->set_rawmessage_handler(&raw);
  };
  peer_listener* listener = connection->create_listener();
  listener->set_handler(&status);
  listener->listen(kStreamName, connection);

  // Introductions of this client name a relay in front of it.
  testing_support::UdpRelay::Options lossy;
  lossy.seed = 7;
  lossy.up.drop = 0.05;
  lossy.down.drop = 0.05;
  const auto observed = server.server().client(id)->observed;
  testing_support::UdpRelayThread relay(
      boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), observed.port), lossy);
  server.server().advertise(id, rtmfplib::make_address("127.0.0.1", relay.relay().port()));

  testing_support::ChildProcess child(
      {"env", "RTMFP_CLIENT_CHILD_SERVER=" + server.server().url(), "RTMFP_CLIENT_CHILD_TARGET=" + hex_of(id),
       testing_support::selfExecutable(), "--gtest_filter=ClientChildProcess.PlaysThroughTheRelay"},
      dir.file("child.log"));
  bool answered = false;
  const bool child_done = poll_stack_until(*stack, [&] {
    if (!answered && !hello.calls.empty() && raw.calls.size() == kFrames) {
      const std::string text = "child";
      const amf::amf0_string value(text.data(), static_cast<uint32_t>(text.size()));
      const amf::amf_type_base* args[] = {&value};
      incoming->invoke("welcome", 1, args);
      incoming->send_raw(99, 8, 5, reinterpret_cast<const uint8_t*>("reply"));
      answered = true;
    }
    return !child.running();
  }, std::chrono::seconds(200));
  const std::string log = testing_support::readFile(dir.file("child.log"));
  ASSERT_TRUE(child_done) << log;
  EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
  EXPECT_NE(log.find("child done"), std::string::npos) << log;
  EXPECT_EQ(hello.calls, std::vector<std::string>{"hello child"});
  ASSERT_EQ(raw.calls.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(raw.calls[static_cast<size_t>(i)],
              "raw 9 " + std::to_string(1000 + i) + " frame " + std::to_string(i) + std::string(600, '.'));
  }
  EXPECT_GT(relay.relay().up().dropped + relay.relay().down().dropped, 0u);

  if (incoming != nullptr) incoming->release();
  listener->release();
  connection->release();
}

}  // namespace
}  // namespace rtmfplib_client

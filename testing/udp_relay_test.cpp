/*
 * Checks the relay over real loopback sockets: plain forwarding, repeatable seeded faults, and
 * blackout. The echo target and the relay share one io_context that advances only when a test runs
 * it, while delays follow a manual clock. The round-trip helper sends a batch, then alternates
 * between running the loop, draining replies and moving the clock until the counters agree.
 */
#include "testing/udp_relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/timer.h"

namespace testing_support {
namespace {

using boost::asio::ip::udp;

// A target that echoes, a client socket, and the relay between them, all on
// one loop driven by the test on the manual clock.
class UdpRelayTest : public ::testing::Test {
 protected:
  udp::endpoint loopback(uint16_t port) { return udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port); }

  // Must run before a relay is built, because the port bound here is the relay's target.
  void startEcho() {
    echo_.open(udp::v4());
    echo_.bind(loopback(0));
    echoOnce();
  }
  void echoOnce() {
    echo_.async_receive_from(boost::asio::buffer(echoBuffer_), echoFrom_, [this](const boost::system::error_code& e,
                                                                                 size_t n) {
      // Replacing or closing the socket aborts the pending receive, and returning here ends the
      // echo chain.
      if (e) return;
      ++echoed_;
      echo_.send_to(boost::asio::buffer(echoBuffer_, n), echoFrom_);
      echoOnce();
    });
  }
  // Sends n one-byte datagrams numbered 0..n-1 and collects what comes back,
  // moving the manual clock to each delayed datagram's time.
  std::vector<uint8_t> roundTrip(UdpRelay& relay, int n) {
    udp::socket client(io_, loopback(0));
    // Lets collect() drain what has arrived and stop when the socket would block.
    client.non_blocking(true);
    for (int i = 0; i < n; ++i) {
      const uint8_t byte = static_cast<uint8_t>(i);
      client.send_to(boost::asio::buffer(&byte, 1), relay.endpoint());
    }
    std::vector<uint8_t> got;
    const auto collect = [&] {
      uint8_t byte;
      udp::endpoint from;
      boost::system::error_code e;
      while (client.receive_from(boost::asio::buffer(&byte, 1), from, 0, e) == 1 && !e) {
        EXPECT_EQ(from.port(), relay.port());
        got.push_back(byte);
      }
    };
    // Bounds the wait: 5000 rounds of at most 500 microseconds run the loop for about 2.5 seconds.
    // If the counts never agree, the partial result is returned and left to the caller's checks.
    for (int round = 0; round < 5000; ++round) {
      io_.run_for(std::chrono::microseconds(500));
      collect();
      const int64_t due = relay.next_due_us();
      if (due >= 0) {
        // Moves the clock forward only. A due time already reached just needs another run of the
        // loop for its timer handler.
        if (due > core::common::getTimeMicros()) clock_->set(due);
        continue;
      }
      // No waiting delay is not enough, since a datagram may still sit in a socket buffer. Each
      // hop must match the one before: with 20 sent and no loss, all the counts and the replies
      // must reach 20.
      const bool settled = relay.up().received == static_cast<uint64_t>(n) &&
                           relay.down().received == echoed_ && echoed_ == relay.up().sent &&
                           got.size() == relay.down().sent;
      if (settled) break;
    }
    return got;
  }

  core::common::ScopedManualClock clock_;
  boost::asio::io_context io_;
  udp::socket echo_{io_};
  uint8_t echoBuffer_[64] = {};
  udp::endpoint echoFrom_;
  uint64_t echoed_ = 0;
};

TEST_F(UdpRelayTest, ForwardsBothWaysThroughOneUpstreamPerClient) {
  startEcho();
  UdpRelay relay(io_, echo_.local_endpoint(), UdpRelay::Options());
  const std::vector<uint8_t> got = roundTrip(relay, 20);
  ASSERT_EQ(got.size(), 20u);
  // Zero delays send directly from the receive handler, so byte i comes back at index i.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i);
  EXPECT_EQ(relay.up().dropped + relay.down().dropped, 0u);
}

TEST_F(UdpRelayTest, SeededLossDuplicationAndDelayRepeatExactly) {
  UdpRelay::Options options;
  options.seed = 7;
  options.up = {0.2, 0.2, 5, 50};
  options.down = {0.2, 0.2, 5, 50};
  UdpRelay::Counts firstUp;
  UdpRelay::Counts firstDown;
  for (int run = 0; run < 2; ++run) {
    // The settling check compares echoed_ with the counters of a new relay, which start at zero.
    echoed_ = 0;
    echo_ = udp::socket(io_);
    startEcho();
    UdpRelay relay(io_, echo_.local_endpoint(), options);
    const std::vector<uint8_t> got = roundTrip(relay, 200);
    const UdpRelay::Counts up = relay.up();
    // About 200 * 0.2 = 40 drops are expected, and about 160 * 0.2 = 32 duplicates among the
    // survivors, so 10 leaves a wide margin.
    EXPECT_GT(up.dropped, 10u);
    EXPECT_GT(up.duplicated, 10u);
    EXPECT_EQ(up.received, 200u);
    // Dropping is decided before duplicating, and a duplicate adds one send: 40 drops and 32
    // duplicates would give 200 - 40 + 32 = 192.
    EXPECT_EQ(up.sent, up.received - up.dropped + up.duplicated);
    // Delays of 5 to 50 ms reorder the datagrams.
    EXPECT_FALSE(std::is_sorted(got.begin(), got.end()));
    const UdpRelay::Counts down = relay.down();
    EXPECT_EQ(got.size(), down.sent);
    if (run == 0) {
      firstUp = up;
      firstDown = down;
    } else {
      // The same seed makes the same decisions.
      EXPECT_EQ(up.dropped, firstUp.dropped);
      EXPECT_EQ(up.duplicated, firstUp.duplicated);
      // The down direction receives one echo per copy sent up, so its input count repeats only if
      // the up decisions did.
      EXPECT_EQ(down.received, firstDown.received);
      EXPECT_EQ(down.dropped, firstDown.dropped);
      EXPECT_EQ(down.duplicated, firstDown.duplicated);
    }
  }
}

TEST_F(UdpRelayTest, BlackoutDropsEverything) {
  startEcho();
  UdpRelay relay(io_, echo_.local_endpoint(), UdpRelay::Options());
  relay.set_blackout(true);
  udp::socket client(io_, loopback(0));
  const uint8_t byte = 1;
  client.send_to(boost::asio::buffer(&byte, 1), relay.endpoint());
  // Waiting on received is enough, because the same handler call also counts the drop.
  ASSERT_TRUE(core::common::runUntil(io_, [&] { return relay.up().received == 1; }));
  EXPECT_EQ(relay.up().dropped, 1u);
  EXPECT_EQ(echoed_, 0u);
}

}  // namespace
}  // namespace testing_support

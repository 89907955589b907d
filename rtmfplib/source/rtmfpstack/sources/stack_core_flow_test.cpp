// Flows between two cores (and raw peers) on one thread, on the manual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtmfplib/source/rtmfpstack/include/settings.h"
#include "rtmfplib/source/rtmfpstack/sources/core_test_support.h"
#include "rtmfplib/source/rtmfpstack/sources/stack_test_support.h"

namespace rtmfplib {
namespace {

using testing::core_rig;
using testing::log_capture;
using testing::opened;
using testing::raw_peer;
using testing::sim_loop;
using testing_support::RtmfpRendezvous;

stack_settings flow_test_settings() {
  stack_settings settings = current_settings();
  settings.allow_loopback_peers = true;
  return settings;
}

bytes message_of(size_t size, uint32_t seed) {
  bytes data(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : data) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return data;
}

// Two cores with a peer session from a to b.
class StackFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_.add(a_);
    loop_.add(b_);
    a_server_ = a_.conn(server_.url());
    b_server_ = b_.conn(server_.url());
    ASSERT_TRUE(loop_.run_until([&] { return opened(a_, a_server_) && opened(b_, b_server_); }));
    a_peer_ = a_.connpeer(a_server_, b_.peer_id(b_server_));
    ASSERT_TRUE(loop_.run_until([&] { return opened(a_, a_peer_) && !b_.accepted().empty(); }));
    b_peer_ = b_.accepted().back();
    // The accepted session takes its keys with the binding.
    ASSERT_TRUE(loop_.run_until([&] {
      Session* session = b_.core().find_session(static_cast<uint32_t>(b_peer_));
      return session != nullptr && session->is_open();
    }));
  }

  int64_t now_ms() { return clock_->nowMicros() / 1000; }

  log_capture logs_;
  core::common::ScopedManualClock clock_;
  scoped_settings settings_{flow_test_settings()};
  boost::asio::io_context io_;
  RtmfpRendezvous server_{io_};
  sim_loop loop_{clock_.clock(), io_};
  core_rig a_;
  core_rig b_;
  int32_t a_server_ = 0, b_server_ = 0, a_peer_ = 0, b_peer_ = 0;
};

TEST_F(StackFlowTest, MessagesArriveInOrderAndWritesReportDelivered) {
  std::vector<bytes> sent;
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 5; ++i) {
    sent.push_back(message_of(i == 2 ? 5000 : 10 + i, i));
    ids.push_back(a_.write(a_peer_, 3, sent.back(), i == 0, i == 0 ? METADATA_TC : 0));
  }
  ASSERT_TRUE(loop_.run_until([&] { return b_.received(3).size() == 5 && a_.written(3).size() == 5; }));
  EXPECT_EQ(b_.received(3), sent);
  const auto first = b_.notes[b_.notes.size() - 5];
  EXPECT_EQ(first.optype, 105u);
  EXPECT_EQ(first.metadata, METADATA_TC);
  EXPECT_EQ(first.interface_flow_id, -1);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(a_.written(3)[i], std::make_pair(ids[i], 0));
}

}  // namespace
}  // namespace rtmfplib

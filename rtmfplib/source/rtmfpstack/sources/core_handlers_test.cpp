#include "rtmfplib/source/rtmfpstack/include/core_handlers.h"

#include <gtest/gtest.h>

#include "rtmfplib/source/rtmfpstack/sources/stack_test_support.h"

namespace rtmfplib::impl {
namespace {

using testing::log_capture;

template <typename T>
using test_fifo = cache_queue_singlethread_t<T>;

TEST(NetIOReceiveTest, ResetOrRefusedFarPortReadsAsAnEmptyDatagram) {
  struct row {
    boost::system::error_code error;
    int32_t expected_error;
  };
  const row rows[] = {
      {boost::asio::error::connection_refused, 0},
      {boost::asio::error::connection_reset, 0},
      {boost::asio::error::network_unreachable, boost::asio::error::network_unreachable},
      {boost::asio::error::operation_aborted, boost::asio::error::operation_aborted},
  };
  for (const row& r : rows) {
    task::datagram_in datagram;
    NetIO_Handler::complete_receive(datagram, r.error, 100);
    EXPECT_EQ(datagram.error, r.expected_error) << r.error.message();
    EXPECT_EQ(datagram.packet.length, 0u);
  }
  task::datagram_in received;
  received.sender = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 4321);
  NetIO_Handler::complete_receive(received, {}, 42);
  EXPECT_EQ(received.error, 0);
  EXPECT_EQ(received.packet.length, 42u);
  EXPECT_EQ(received.packet.address.port, 4321);
}

TEST(NetIOSendTest, DatagramLongerThanItsBufferIsNotSentCut) {
  log_capture logs;
  boost::asio::io_context io;
  NetIO_Handler netio(io);
  test_fifo<task::datagram_out> done;
  netio.send().completion.bind_as_outqueue(done);
  task::datagram_out* datagram = netio.send().alloc();
  datagram->packet.length = 3000;
  datagram->arena = std::make_shared<Arena>(io);
  netio.send().push(datagram);
  EXPECT_EQ(netio.sends_in_flight(), 1u);
  io.run();
  ASSERT_EQ(done.pop(), datagram);
  EXPECT_EQ(datagram->result, boost::asio::error::message_size);
  EXPECT_EQ(netio.sends_in_flight(), 0u);
  EXPECT_TRUE(logs.contains("Datagram of 3000 bytes is longer than 2048, not sent"));
  done.free(datagram);
}

// IORecv_Handler alone, its outputs in plain queues.
class IORecvTest : public ::testing::Test {
 protected:
  IORecvTest() {
    core_.output<0>().bind_as_outqueue(retries_);
    core_.output<1>().bind_as_outqueue(posted_);
    core_.output<2>().bind_as_outqueue(decrypt_);
  }
  void receive(int32_t error, uint32_t length) {
    task::datagram_in* datagram = received_.alloc();
    datagram->error = error;
    datagram->packet.length = length;
    datagram->ipv6 = 1;
    datagram->arena = arena_;
    received_.push(datagram);
    core_.run_all<0>(received_);
  }

  log_capture logs_;
  boost::asio::io_context io_;
  std::shared_ptr<Arena> arena_ = std::make_shared<Arena>(io_);
  core_for<IORecv_Handler> core_;
  test_fifo<task::datagram_in> received_;
  test_fifo<recv_retry> retries_;
  test_fifo<task::datagram_in> posted_;
  test_fifo<task::datagram_in> decrypt_;
};

TEST_F(IORecvTest, DatagramGoesOnAndAFreshBufferIsPosted) {
  receive(0, 100);
  task::datagram_in* passed = decrypt_.pop();
  ASSERT_NE(passed, nullptr);
  EXPECT_EQ(passed->packet.length, 100u);
  task::datagram_in* fresh = posted_.pop();
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, passed);
  EXPECT_EQ(fresh->ipv6, 1);
  EXPECT_EQ(fresh->arena, arena_);
}

TEST_F(IORecvTest, ShortDatagramIsLoggedAndItsBufferPostedAgain) {
  receive(0, 5);
  EXPECT_TRUE(logs_.contains("Fail pack, size 5"));
  EXPECT_EQ(decrypt_.size(), 0u);
  EXPECT_EQ(posted_.size(), 1u);
}

TEST_F(IORecvTest, FailedReceiveIsRetriedAfterFiveSecondsUnlessTheArenaCloses) {
  receive(9, 0);
  EXPECT_TRUE(logs_.contains("SOCKET ERROR : 9"));
  recv_retry* retry = retries_.pop();
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->delay, 5000);
  EXPECT_EQ(retry->datagram.arena, arena_);
  EXPECT_EQ(posted_.size(), 0u);

  logs_.clear();
  arena_->close();
  receive(9, 0);
  EXPECT_TRUE(logs_.lines().empty());
  EXPECT_EQ(retries_.size(), 0u);
  EXPECT_EQ(posted_.size(), 0u);
}

}  // namespace
}  // namespace rtmfplib::impl

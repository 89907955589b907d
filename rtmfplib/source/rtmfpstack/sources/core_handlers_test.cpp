/*
 * Tests the network and flow handlers one at a time, with plain queues in place of the neighbours
 * they would feed. A test allocates a task, pushes it, runs the handler and looks at what came out
 * of each output. The NetIO tests use real loopback sockets and drive the io_context themselves,
 * while the flow tests run without a network on a manual clock. Handlers are given tasks from the
 * queues' own allocators, so a popped task goes back to the queue it came from.
 */
#include "rtmfplib/source/rtmfpstack/include/core_handlers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "engine/core/common/clock.h"
#include "rtmfplib/source/rtmfpstack/include/stack_if_message.h"
#include "rtmfplib/source/rtmfpstack/sources/stack_test_support.h"

namespace rtmfplib::impl {
namespace {

using testing::log_capture;

// The io_context runs on the test's own thread, so completions need no locked queue.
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
    // A length of 100 is passed along with each error to show that it is ignored and the packet
    // comes out empty.
    NetIO_Handler::complete_receive(datagram, r.error, 100);
    EXPECT_EQ(datagram.error, r.expected_error) << r.error.message();
    EXPECT_EQ(datagram.packet.length, 0u);
  }
  task::datagram_in received;
  received.sender = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 4321);
  // Without an error the length is kept and the sender's endpoint is converted into the packet's
  // address.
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
  // Longer than the 2048-byte buffer. The push still counts as a send in flight, and the refusal
  // comes back as an ordinary completion with an error.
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

// A resolution counts as in flight from its start until its completion is
// queued, whether it resolves on the resolver's thread or is refused at once.
TEST(NetIOResolveTest, ResolutionsCountAsInFlightUntilTheirCompletionIsQueued) {
  boost::asio::io_context io;
  NetIO_Handler netio(io);
  test_fifo<task::nameresolve> done;
  netio.resolve().completion.bind_as_outqueue(done);
  Session resolving(1000);
  resolving.arena = std::make_shared<Arena>(io);
  Session without_arena(1002);
  // The first session has an arena and resolves; the second has none, so its request ends as
  // aborted.
  for (Session* session : {&resolving, &without_arena}) {
    task::nameresolve* request = netio.resolve().alloc();
    request->host = "127.0.0.1";
    request->session = session_ref(session);
    netio.resolve().push(request);
    EXPECT_EQ(netio.resolves_in_flight(), 1u);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (done.size() == 0 && std::chrono::steady_clock::now() < give_up) {
      // An io_context that ran out of work stays stopped, and run_one_for would return at once
      // without this.
      io.restart();
      io.run_one_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(done.pop(), request);
    EXPECT_EQ(netio.resolves_in_flight(), 0u);
    EXPECT_EQ(request->error, session == &resolving ? 0 : int32_t{boost::asio::error::operation_aborted});
    // The session is a local of this test, so the request gives up its reference before it is
    // returned to the queue.
    request->session.reset();
    done.free(request);
  }
}

// A NetIO handler on a bound arena and a plain socket on loopback to talk to
// it.
class NetIOSocketTest : public ::testing::Test {
 protected:
  using udp = boost::asio::ip::udp;

  NetIOSocketTest() {
    // The acquire opens and binds the sockets, so the arena has a port before any buffer is
    // posted.
    arena_->acquire();
    netio_.receive().completion.bind_as_outqueue(received_);
    netio_.send().completion.bind_as_outqueue(sent_);
  }
  ~NetIOSocketTest() override {
    // The sockets close while the handler and its queues still exist; whatever has landed in the
    // queues is then freed.
    arena_->release();
    io_.poll();
    while (task::datagram_in* datagram = received_.pop()) received_.free(datagram);
    while (task::datagram_out* datagram = sent_.pop()) sent_.free(datagram);
  }
  udp::endpoint arena_endpoint() {
    // The arena is bound to any address, which is no destination to send to, so only its port is
    // used, with the loopback address.
    return udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), arena_->ipv4_socket().local_address().port);
  }
  void post_buffers(int count) {
    for (int i = 0; i < count; ++i) {
      task::datagram_in* buffer = netio_.receive().alloc();
      // Each buffer names the arena whose socket it is to be received on.
      buffer->arena = arena_;
      netio_.receive().push(buffer);
    }
  }
  // Runs the I/O service until the completions number count (bounded far
  // above what loopback needs).
  template <typename Queue>
  void run_until(Queue& queue, size_t count) {
    // The limit only keeps a failing test from hanging; a passing one stops as soon as the count
    // is reached.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (queue.size() < count && std::chrono::steady_clock::now() < give_up) {
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(100));
    }
  }
  // Waits for count completions and hands each to check before freeing it.
  template <typename Queue, typename Check>
  void take(Queue& queue, size_t count, Check&& check) {
    run_until(queue, count);
    // A failed assertion leaves this helper only, so the calling test goes on with its next line.
    ASSERT_EQ(queue.size(), count);
    while (auto* task = queue.pop()) {
      check(*task);
      queue.free(task);
    }
  }
  task::datagram_out* datagram_to(const udp::endpoint& to, uint8_t fill, uint32_t length) {
    task::datagram_out* datagram = netio_.send().alloc();
    datagram->arena = arena_;
    datagram->packet.address = from_endpoint(to);
    // The fill byte marks which datagram arrived. The length is not checked here, so callers must
    // keep it within the packet's data.
    std::memset(datagram->packet.data, fill, length);
    datagram->packet.length = length;
    return datagram;
  }

  // Declared first because the arena, the handler and the peer socket are built on it and must be
  // destroyed before it.
  boost::asio::io_context io_;
  std::shared_ptr<Arena> arena_ = std::make_shared<Arena>(io_);
  NetIO_Handler netio_{io_};
  test_fifo<task::datagram_in> received_;
  test_fifo<task::datagram_out> sent_;
  // Port 0 lets the system choose, so tests can run side by side.
  udp::socket peer_{io_, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)};
};

TEST_F(NetIOSocketTest, WaitingDatagramsFillThePostedBuffersInOrderAndTheRestWaits) {
  for (uint8_t i = 1; i <= 5; ++i) {
    // Each datagram has its own length and fill, 11 bytes of 1 up to 15 bytes of 5, so both order
    // and content can be checked. They are sent before any buffer is posted and wait in the
    // socket.
    const std::vector<uint8_t> payload(10u + i, i);
    peer_.send_to(boost::asio::buffer(payload), arena_endpoint());
  }
  post_buffers(8);
  // Eight buffers meet five waiting datagrams, so five complete and three stay posted.
  run_until(received_, 5);
  ASSERT_EQ(received_.size(), 5u);
  for (uint8_t i = 1; i <= 5; ++i) {
    task::datagram_in* datagram = received_.pop();
    EXPECT_EQ(datagram->error, 0);
    EXPECT_EQ(datagram->packet.length, 10u + i);
    EXPECT_EQ(datagram->packet.data[0], i);
    EXPECT_EQ(datagram->packet.address.port, peer_.local_endpoint().port());
    received_.free(datagram);
  }

  // The three buffers left wait for the next datagram.
  io_.restart();
  io_.poll();
  EXPECT_EQ(received_.size(), 0u);
  const uint8_t late[7] = {9, 9, 9, 9, 9, 9, 9};
  peer_.send_to(boost::asio::buffer(late), arena_endpoint());
  run_until(received_, 1);
  ASSERT_EQ(received_.size(), 1u);
  task::datagram_in* third = received_.pop();
  EXPECT_EQ(third->packet.length, 7u);
  received_.free(third);

  // Closing the arena hands the two still waiting back, aborted.
  arena_->close();
  take(received_, 2, [](const task::datagram_in& datagram) {
    EXPECT_EQ(datagram.error, boost::asio::error::operation_aborted);
  });
}

TEST_F(NetIOSocketTest, DatagramsLeaveInOrderAtTheFlush) {
  // Lets the test ask for data that should not be there, and keeps a missing datagram from
  // blocking the receive below.
  peer_.non_blocking(true);
  for (uint8_t i = 1; i <= 3; ++i) netio_.send().push(datagram_to(peer_.local_endpoint(), i, 100u + i));
  io_.poll();
  // A push alone only queues: nothing has reached the peer, yet all three already count as in
  // flight.
  EXPECT_EQ(peer_.available(), 0u);
  EXPECT_EQ(netio_.sends_in_flight(), 3u);

  netio_.flush_sends();
  run_until(sent_, 3);
  EXPECT_EQ(netio_.sends_in_flight(), 0u);
  ASSERT_EQ(sent_.size(), 3u);
  uint8_t buffer[256];
  for (uint8_t i = 1; i <= 3; ++i) {
    task::datagram_out* datagram = sent_.pop();
    EXPECT_EQ(datagram->result, 0);
    sent_.free(datagram);
    udp::endpoint from;
    boost::system::error_code ec;
    // Lengths 101 to 103 with fills 1 to 3 show that the datagrams arrived whole and in the order
    // pushed.
    EXPECT_EQ(peer_.receive_from(boost::asio::buffer(buffer), from, 0, ec), 100u + i) << ec.message();
    EXPECT_EQ(buffer[0], i);
    EXPECT_EQ(from, arena_endpoint());
  }

  // A datagram whose arena closed before the flush fails, as one pushed
  // after the close does.
  netio_.send().push(datagram_to(peer_.local_endpoint(), 4, 10));
  arena_->close();
  netio_.send().push(datagram_to(peer_.local_endpoint(), 5, 10));
  netio_.flush_sends();
  take(sent_, 2, [](const task::datagram_out& datagram) {
    EXPECT_EQ(datagram.result, boost::asio::error::address_family_not_supported);
  });
  EXPECT_EQ(netio_.sends_in_flight(), 0u);
}

// IORecv_Handler alone, its outputs in plain queues.
class IORecvTest : public ::testing::Test {
 protected:
  IORecvTest() {
    // The numbers are the handler's own output positions, so a change of their order there has to
    // be repeated here.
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
    // The handler runs to the end within this call, so the output queues can be read right after
    // it.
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
  // The received buffer travels on with its data, so another takes its place at the socket and the
  // number of posted receives does not shrink. It inherits the family and the arena.
  task::datagram_in* fresh = posted_.pop();
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, passed);
  EXPECT_EQ(fresh->ipv6, 1);
  EXPECT_EQ(fresh->arena, arena_);
}

TEST_F(IORecvTest, ShortDatagramIsLoggedAndItsBufferPostedAgain) {
  receive(0, 5);
  EXPECT_TRUE(logs_.contains("Fail pack, size 5"));
  // The same receive still has to be replaced, though nothing goes on to decryption.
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
  // Nothing is posted at once: the receive comes back through the retry, which carries the arena
  // it needs.
  EXPECT_EQ(posted_.size(), 0u);

  logs_.clear();
  arena_->close();
  receive(9, 0);
  // During closing a failed receive is expected, so it ends without a log line, a retry or a new
  // buffer.
  EXPECT_TRUE(logs_.lines().empty());
  EXPECT_EQ(retries_.size(), 0u);
  EXPECT_EQ(posted_.size(), 0u);
}

// An open session with its established part, for the flow handlers.
struct open_session {
  // Declared before the session so that the manual clock is already in force when the session is
  // built.
  core::common::ScopedManualClock clock;
  Session session{1000};
  open_session() {
    session.initiator = 1;
    session.state = SessionBase::S_OPEN;
    // The flow handlers work on the established part, so it is set up by hand here instead of
    // through a handshake.
    session.established = std::make_unique<EstablishedSession>(session);
    session.far_address = make_address("127.0.0.1", 9);
    session.far_session_id = 77;
  }
  ~open_session() {
    // The flows are taken down while the rest of the session is still whole.
    session.send_flows.reset();
    session.recv_flows.reset();
  }
};

// A congestion control that always allows the same number of packets.
class fixed_allowance final : public Congestion_Control {
 public:
  explicit fixed_allowance(uint32_t packets) : packets_(packets) {}
  bool can_send(uint32_t n) const override { return n <= packets_; }
  uint32_t credit() const override { return packets_; }
  void reset() override {}
  uint32_t consume(uint32_t n) override {
    // Recorded but not deducted, so a test sees how much each round charged while the allowance
    // stays the same.
    consumed.push_back(n);
    return packets_;
  }
  void on_all_acked() override {}
  void add_credit(uint32_t) override {}
  void on_ack() override {}
  void on_loss() override {}
  void on_timeout() override {}
  void on_congestion() override {}
  std::vector<uint32_t> consumed;

 private:
  uint32_t packets_;
};

// The far end's buffer takes a lot: the flow's credit is no limit here.
void open_credit(SendFlow& flow) {
  AckInfo ack;
  ack.flow_id = flow.flow_id;
  // Flow control would otherwise end a round early and hide the limit that the test is about.
  ack.buffer_blocks = 10000;
  flow.on_ack(ack, nullptr);
}

rtmfp_message* message_of_size(size_t n) {
  auto* message = stack_if::st::stack_if_message_v1::create();
  message->resize(static_cast<uint32_t>(n));
  return message;
}

// The chunk types and bodies of a plain packet.
std::vector<std::pair<uint8_t, bytes>> chunks_of(const packet_buffer& packet) {
  std::vector<std::pair<uint8_t, bytes>> chunks;
  buffer_reader reader = packet_reader(packet);
  PacketHeader header;
  parser::read_header(reader, header);
  for (;;) {
    // An empty reader to start with; next_chunk points it at the body of the chunk it found.
    buffer_reader body(reader.current, 0);
    const uint8_t type = parser::next_chunk(reader, body);
    if (type == CHUNK_END) break;
    // The body is copied, so the result stays usable after the packet is freed.
    chunks.emplace_back(type, bytes(body.current, body.end));
  }
  return chunks;
}

uint64_t first_flow_of(const packet_buffer& packet) {
  const auto chunks = chunks_of(packet);
  // Takes for granted that the first chunk is user data, as its type is not checked; a packet
  // without chunks makes at() throw.
  buffer_reader reader(chunks.at(0).second.data(), static_cast<uint32_t>(chunks.at(0).second.size()));
  UserDataChunk chunk;
  parser::read_user_data(reader, chunk);
  return chunk.flow_id;
}

// SendFlow_Merge_Handler alone over a session's sending flows.
class SendMergeTest : public ::testing::Test {
 protected:
  SendMergeTest() {
    // Packets leave by output 1 when they are ready for encryption and by output 2 when
    // acknowledgements are to be added first.
    core_.output<0>().bind_as_outqueue(timers_);
    core_.output<1>().bind_as_outqueue(encrypted_);
    core_.output<2>().bind_as_outqueue(with_acks_);
  }
  void round() {
    // One request makes the handler do one sending round over the session's flows.
    task::flow_out* request = requests_.alloc();
    request->session = session_ref(&s_.session);
    requests_.push(request);
    core_.run_all<0>(requests_);
  }
  std::vector<uint64_t> flows_sent() {
    std::vector<uint64_t> flows;
    // Empties the queue, so each call reports only the packets of the rounds since the last one.
    while (task::workdata_out* packet = encrypted_.pop()) {
      flows.push_back(first_flow_of(packet->packet));
      encrypted_.free(packet);
    }
    return flows;
  }

  log_capture logs_;
  open_session s_;
  core_for<SendFlow_Merge_Handler> core_;
  test_fifo<task::flow_out> requests_;
  test_fifo<task::delay_hosting> timers_;
  test_fifo<task::workdata_out> encrypted_;
  test_fifo<task::workdata_out> with_acks_;
};

TEST_F(SendMergeTest, AllowanceOfTwoEndsTheRoundAtTheFlowThatWaitsAndItGoesFirstNext) {
  SendFlows& flows = ensure_send_flows(s_.session);
  auto allowance = std::make_unique<fixed_allowance>(2);
  fixed_allowance* control = allowance.get();
  flows.set_congestion_control(std::move(allowance));
  for (uint64_t id = 1; id <= 3; ++id) {
    SendFlow* flow = flows.create(id, METADATA_TC, FLOW_NONE);
    open_credit(*flow);
    // Four messages of 3000 bytes per flow need far more than two packets, so it is the allowance
    // that ends each round, not a lack of data.
    for (int m = 0; m < 4; ++m) flow->enqueue(message_of_size(3000));
  }
  round();
  EXPECT_EQ(flows_sent(), (std::vector<uint64_t>{1, 1}));
  // Position 1 is the flow with id 2, the first that could not send. The next round begins there,
  // so flow 1 cannot use up every allowance.
  EXPECT_EQ(flows.start, 1u);
  // The round is charged once for both packets, not once for each.
  EXPECT_EQ(control->consumed, (std::vector<uint32_t>{2}));
  round();
  EXPECT_EQ(flows_sent(), (std::vector<uint64_t>{2, 2}));
  EXPECT_EQ(flows.start, 2u);
  // The retransmission timer is asked for once.
  EXPECT_EQ(timers_.size(), 1u);
}

TEST_F(SendMergeTest, PacketWithMoreThanFiftyBytesLeftTakesTheAcknowledgementsAlong) {
  // An acknowledgement is owed.
  RecvFlows& receiving = ensure_recv_flows(s_.session);
  RecvFlow* owing = receiving.create(40);
  UserDataChunk fragment;
  fragment.flow_id = 40;
  fragment.sequence = 1;
  fragment.fsn_offset = 1;
  // Taking in a fragment is what makes the receiving side owe an acknowledgement.
  owing->receive(fragment);
  ASSERT_TRUE(receiving.ack_pending());

  SendFlows& flows = ensure_send_flows(s_.session);
  flows.set_congestion_control(std::make_unique<fixed_allowance>(10));
  SendFlow* flow = flows.create(1, METADATA_NONE, FLOW_NONE);
  open_credit(*flow);
  // Header (3 bytes) and a chunk of 3 + 5 + the message: 1280 - 1217 = 63
  // bytes stay free, 60 of them offered for the next chunk.
  flow->enqueue(message_of_size(1206));
  round();
  ASSERT_EQ(with_acks_.size(), 1u);
  // The packet leaves by one output only, so it cannot be sent twice.
  EXPECT_EQ(encrypted_.size(), 0u);
  EXPECT_EQ(with_acks_.pop()->packet.length, 2u + 1217u);
  // 20 bytes more data: 40 offered, the packet goes straight on.
  flow->enqueue(message_of_size(1226));
  // The chunk and header now take 3 + 3 + 5 + 1226 = 1237 bytes, which leaves 43, or 40 after the
  // next chunk's own 3. That is under the limit of 50, where the first message left 60.
  round();
  EXPECT_EQ(with_acks_.size(), 0u);
  ASSERT_EQ(encrypted_.size(), 1u);
}

// RecvFlow_Merge_Handler alone.
class RecvMergeTest : public ::testing::Test {
 protected:
  RecvMergeTest() { core_.output<0>().bind_as_outqueue(encrypted_); }
  void merge(const AckInfo& ack, uint32_t ack_size, uint32_t exception, bool bitmap = false) {
    // The session must have its receiving side before the handler looks at it.
    ensure_recv_flows(s_.session);
    task::flowctrl_out* control = requests_.alloc();
    control->ack = ack;
    control->ack_size = ack_size;
    control->exception = exception;
    control->bitmap = bitmap ? 1 : 0;
    control->session = session_ref(&s_.session);
    requests_.push(control);
    // Acknowledgements enter by the handler's input 1, not 0 as in the other fixtures.
    core_.run_all<1>(requests_);
  }

  log_capture logs_;
  open_session s_;
  core_for<RecvFlow_Merge_Handler> core_;
  test_fifo<task::flowctrl_out> requests_;
  test_fifo<task::workdata_out> encrypted_;
};

TEST_F(RecvMergeTest, ExceptionWordGivesAReportBeforeTheAcknowledgement) {
  AckInfo ack;
  ack.flow_id = 7;
  ack.buffer_blocks = 10;
  ack.cumulative = 5;
  // The report below carries code 3, the low 16 bits of 0x10003; the bit above them is not part of
  // the code.
  merge(ack, 3, 0x10003);
  ASSERT_EQ(encrypted_.size(), 1u);
  const auto chunks = chunks_of(encrypted_.pop()->packet);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].first, CHUNK_FLOW_EXCEPTION);
  buffer_reader reader(chunks[0].second.data(), static_cast<uint32_t>(chunks[0].second.size()));
  FlowExceptionChunk report;
  parser::read_flow_exception(reader, report);
  EXPECT_EQ(report.flow_id, 7u);
  EXPECT_EQ(report.code, 3);
  EXPECT_EQ(chunks[1].first, CHUNK_ACK_RANGES);
}

TEST_F(RecvMergeTest, RangesTooLongForTheRoomBecomeABitmapThatFillsIt) {
  AckInfo ack;
  ack.flow_id = 7;
  ack.buffer_blocks = 10;
  ack.cumulative = 100;
  // Every other number received: 2 bytes a run as ranges.
  for (uint64_t k = 0; k < 6000; ++k) ack.received.emplace_back(102 + 2 * k, 102 + 2 * k);
  // The 6000 runs take 2 bytes each, which with 4 more gives the 12004 passed here, many times the
  // room in a packet.
  merge(ack, 12004, 0);
  ASSERT_EQ(encrypted_.size(), 1u);
  task::workdata_out* packet = encrypted_.pop();
  const auto chunks = chunks_of(packet->packet);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].first, CHUNK_ACK_BITMAP);
  // The numbers reach up to 12100, so a full bitmap would need about 1500 bytes. It is cut to the
  // room there is, and the packet comes out exactly full.
  EXPECT_EQ(packet->packet.length, 2u + default_packet_size);
}

TEST(FlowTimeoutTest, RetransmissionBacksOffAndAStaleTokenIsDropped) {
  open_session s;
  core_for<Flows_Timeout_Manage_Handler> core;
  test_fifo<task::delay_hosting> due, hosting;
  test_fifo<task::flow_out> wakes;
  test_fifo<task::flowctrl_out> acks;
  core.output<0>().bind_as_outqueue(hosting);
  core.output<1>().bind_as_outqueue(wakes);
  core.output<2>().bind_as_outqueue(acks);

  SendFlows& flows = ensure_send_flows(s.session);
  SendFlow* flow = flows.create(1, METADATA_NONE, FLOW_NONE);
  flow->enqueue(message_of_size(100));
  // A fragment has to be on its way before the timer has anything to send again, so one is taken
  // out of the flow by hand.
  ASSERT_TRUE(flow->prepare(false));
  UserDataChunk chunk;
  ASSERT_EQ(flow->next_fragment(1000, true, chunk), SendFlow::FRAGMENT_FILLED);
  flows.arm();
  EXPECT_EQ(flows.interval_ms(), 600u);
  // Each hosting hands out a new token. Hosting, withdrawing and hosting again leaves the first
  // token outdated while its timer could still fire.
  const uint32_t stale = flows.host();
  flows.unhost();
  const uint32_t current = flows.host();

  const auto fire = [&](uint32_t key) {
    task::delay_hosting* task = due.alloc();
    task->key = key;
    task->session = session_ref(&s.session);
    due.push(task);
    core.run_all<0>(due);
  };
  // Moves the clock a full interval on, so the timeout is truly due and only the token can hold it
  // back.
  s.clock->advanceMillis(600);
  fire(stale);
  // The outdated timer neither wakes the flow nor asks for another timer, so two timers cannot run
  // on side by side.
  EXPECT_EQ(wakes.size(), 0u);
  EXPECT_EQ(hosting.size(), 0u);
  fire(current);
  EXPECT_EQ(wakes.size(), 1u);
  // The interval grows from 600 to 854 ms, and the newly hosted timer waits for exactly that long.
  EXPECT_EQ(flows.interval_ms(), 854u);
  ASSERT_EQ(hosting.size(), 1u);
  task::delay_hosting* again = hosting.pop();
  EXPECT_EQ(again->delay, 854);
  EXPECT_TRUE(flows.token_current(again->key));
  // Hosting again retires the token that just fired, so a second delivery of it would be dropped
  // too.
  EXPECT_FALSE(flows.token_current(current));
}

TEST(SendFlowNotifyTest, CompletionsAndTheExceptionAreReportedOnce) {
  open_session s;
  core_for<SendFlowNotify_Handler> core;
  Interface_Notify_Queue notifications;
  test_fifo<task::flow_outret> results;
  // These two adapters offer the typed calls an output needs but push into one shared queue, so
  // the order between the two kinds of notification can be checked.
  struct written_port {
    Interface_Notify_Queue& queue;
    stack_if::stacknotify_writemsg* alloc() { return queue.get_alloc().alloc_writemsg(); }
    void push(stack_if::stacknotify_writemsg* n) { queue.push(n); }
    void free(stack_if::stacknotify_writemsg* n) { queue.free(n); }
  } written{notifications};
  struct exception_port {
    Interface_Notify_Queue& queue;
    stack_if::stacknotify_flowexc* alloc() { return queue.get_alloc().alloc_flowexc(); }
    void push(stack_if::stacknotify_flowexc* n) { queue.push(n); }
    void free(stack_if::stacknotify_flowexc* n) { queue.free(n); }
  } exceptions{notifications};
  core.output<0>().bind_as_outqueue(written);
  core.output<1>().bind_as_outqueue(exceptions);

  SendFlows& flows = ensure_send_flows(s.session);
  SendFlow* flow = flows.create(3, METADATA_NONE, FLOW_NONE);
  rtmfp_message* delivered = message_of_size(1);
  rtmfp_message* given_up = message_of_size(1);
  // Each completion pairs a message with its result code, 0 for the delivered one and 4 for the
  // one given up. The reference releases the message when it is dropped.
  flow->completions().push_back({SendFlow::message_ref(delivered, [](rtmfp_message* m) { m->release(); }), 0});
  flow->completions().push_back({SendFlow::message_ref(given_up, [](rtmfp_message* m) { m->release(); }), 4});
  flow->exception_close(5);
  const auto report = [&] {
    task::flow_outret* ret = results.alloc();
    // The flow is named by its slot in the session, not by its flow id.
    ret->slot = static_cast<uint32_t>(flow->slot);
    ret->session = session_ref(&s.session);
    results.push(ret);
    core.run_all<0>(results);
  };
  report();
  // The second run finds nothing new, which shows that reported completions and the exception are
  // not sent again.
  report();
  std::vector<std::pair<uint32_t, int32_t>> seen;
  while (stack_if::stack_async_op_task* n = notifications.pop()) {
    const auto& basic = static_cast<stack_if::stacknotify_sessbasic&>(*n);
    // Both kinds share this base, so the code can be read without telling them apart; it has to be
    // copied before the notification is freed.
    seen.emplace_back(n->optype(), basic.errcode);
    notifications.free(n);
  }
  // The exception with code 5 comes first although the completions were queued before it; the two
  // writes follow in their own order.
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, int32_t>>{{106, 5}, {103, 0}, {103, 4}}));
  EXPECT_TRUE(flow->completions().empty());
}

}  // namespace
}  // namespace rtmfplib::impl

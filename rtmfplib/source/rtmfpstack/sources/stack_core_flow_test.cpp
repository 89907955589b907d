// Flows between two cores (and raw peers) on one thread, on the manual clock.
#include <gtest/gtest.h>

#include <random>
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

// The copy keeps what is already in force and changes one field: the cores, raw peers and relay
// here meet on 127.0.0.1. The fixtures declare it ahead of io_ and the rigs, so it applies before
// a core is built.
stack_settings flow_test_settings() {
  stack_settings settings = current_settings();
  settings.allow_loopback_peers = true;
  return settings;
}

// Deterministic filler: the same size and seed give the same bytes, so comparing whole messages
// shows lost, swapped or damaged parts. The generator wraps modulo 2^32 and takes the top byte,
// because the low bits of such a generator repeat quickly. Seed 0 starts at x = 1; the first step
// gives 1015568748, whose top byte is 60. Size 0 yields an empty message.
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
  // The order matters: b's peer id comes from its server session, and a reaches b through its own,
  // so both must be open before connpeer. A failed ASSERT here makes gtest skip the test body, so
  // tests can use the four ids unchecked.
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

  // Members are destroyed in reverse order, so the rigs go first, while the loop, io context,
  // settings and clock they run on still exist. Keep the rigs last.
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

// The sizes are 10, 11, 5000, 13 and 14 bytes; the long one in the middle has to be reassembled
// without letting the short ones behind it overtake. Only the first write opens the flow and gives
// metadata.
TEST_F(StackFlowTest, MessagesArriveInOrderAndWritesReportDelivered) {
  std::vector<bytes> sent;
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 5; ++i) {
    sent.push_back(message_of(i == 2 ? 5000 : 10 + i, i));
    ids.push_back(a_.write(a_peer_, 3, sent.back(), i == 0, i == 0 ? METADATA_TC : 0));
  }
  ASSERT_TRUE(loop_.run_until([&] { return b_.received_count(3) == 5 && a_.written(3).size() == 5; }));
  EXPECT_EQ(b_.received(3), sent);
  // Counting back five from the end reaches the first message's note, because b's last five notes
  // are these five messages. An extra report arriving in between would shift the index.
  const auto first = b_.notes[b_.notes.size() - 5];
  EXPECT_EQ(first.optype, 105u);
  EXPECT_EQ(first.metadata, METADATA_TC);
  EXPECT_EQ(first.interface_flow_id, -1);
  // Each entry pairs the id that write returned with a result code, 0 for delivered, in the order
  // of the writes.
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(a_.written(3)[i], std::make_pair(ids[i], 0));
}

// A raw peer with a session to b, for packets made by hand.
class StackFlowRawTest : public StackFlowTest {
 protected:
  void SetUp() override {
    StackFlowTest::SetUp();
    // The server session is used just to find the arena's port: the raw peer must send its
    // handshake to the socket behind that session.
    Session* server = b_.core().find_session(static_cast<uint32_t>(b_server_));
    const rtmfp_address address =
        make_address("127.0.0.1", server->arena->net_manager().ipv4->local_address().port);
    peer_.start(b_.peer_id(b_server_), address);
    // The raw peer is not part of loop_, so it handles its packets only when pumped, here at each
    // check of the condition. Two accepted sessions are expected: a's from the base SetUp, then
    // this one, which is why back() gives the raw peer's id.
    ASSERT_TRUE(loop_.run_until([&] {
      peer_.pump();
      return peer_.open() && b_.accepted().size() == 2;
    }));
    raw_id_ = b_.accepted().back();
    ASSERT_TRUE(loop_.run_until([&] { return b_.core().find_session(static_cast<uint32_t>(raw_id_))->is_open(); }));
  }
  // Sends the packet and lets it and its answers be handled.
  void send(const std::vector<testing::raw_chunk>& chunks) {
    peer_.send_chunks(chunks);
    settle(0);
  }
  // The limit is one millisecond beyond the target, so the condition can be met before the wait
  // gives up. With 0 the end is already reached and no simulated time is asked for, which lets
  // tests see that a delayed acknowledgement has not gone yet. The last pump takes in what arrived
  // after the final check.
  void settle(int64_t ms) {
    const int64_t end = now_ms() + ms;
    loop_.run_until([&] {
      peer_.pump();
      return now_ms() >= end;
    }, ms + 1);
    peer_.pump();
  }
  // Flattens b's message reports, in the order they were made, into flow id and text; other report
  // types are skipped. A 105 note for "a" on flow 3 becomes {3, "a*"}, and a 104 note for "b"
  // becomes {3, "b"}.
  std::vector<std::pair<uint64_t, std::string>> delivered() const {
    std::vector<std::pair<uint64_t, std::string>> all;
    for (const auto& note : b_.notes) {
      if (note.optype == 104 || note.optype == 105) {
        all.emplace_back(note.flow_id, std::string(note.data.begin(), note.data.end()) + (note.optype == 105 ? "*" : ""));
      }
    }
    return all;
  }
  // An acknowledgement may come in either form, so tests that only care how many were sent count
  // both.
  size_t acks_received() const { return peer_.count(CHUNK_ACK_BITMAP) + peer_.count(CHUNK_ACK_RANGES); }

  raw_peer peer_{io_};
  int32_t raw_id_ = 0;
};

TEST_F(StackFlowRawTest, FragmentsOfSeveralFlowsInOnePacketAreTakenInTurn) {
  using testing::user_data;
  // The fourth argument makes "b" a Next User Data chunk, which takes its flow and sequence number
  // from the chunk before it. It must therefore stay directly behind "a".
  send({user_data(3, 1, "a", false, true), user_data(3, 2, "b", true), user_data(5, 1, "c", false, true)});
  // Flow 3 is finished (its messages reported) when flow 5 comes up; "*"
  // marks the first message of a flow.
  EXPECT_EQ(delivered(), (std::vector<std::pair<uint64_t, std::string>>{{3, "a*"}, {3, "b"}, {5, "c*"}}));
}

TEST_F(StackFlowRawTest, AcknowledgementWaitsHalfTheRtoAfterOneDataPacketAndGoesAtOnceAfterTwo) {
  using testing::user_data;
  // The first fragment carries options: acknowledged at once.
  send({user_data(7, 1, "first", false, true)});
  ASSERT_EQ(acks_received(), 1u);
  // Read before the timed part, so the expected delay comes from the session's own estimate and
  // not from a constant in the test.
  const uint32_t rto = b_.core().find_session(static_cast<uint32_t>(raw_id_))->established->rto();

  const int64_t sent = now_ms();
  // One packet without options only starts the acknowledgement timer. The count must still be 1
  // right after it, as send() lets no time pass.
  send({user_data(7, 2, "second")});
  EXPECT_EQ(acks_received(), 1u);
  ASSERT_TRUE(loop_.run_until([&] {
    peer_.pump();
    return acks_received() == 2;
  }, 5000));
  // Simulated time makes an exact comparison possible: with an RTO of 3000 ms the acknowledgement
  // would have to arrive 1500 ms after the send.
  EXPECT_EQ(peer_.received.back().at_us / 1000 - sent, rto / 2);

  // The acknowledgement just received reset the count of waiting packets, so "third" waits again
  // and "fourth", the second since then, releases one at once.
  send({user_data(7, 3, "third")});
  EXPECT_EQ(acks_received(), 2u);
  send({user_data(7, 4, "fourth")});
  EXPECT_EQ(acks_received(), 3u);
}

TEST_F(StackFlowRawTest, BurstTakenInOnePollIsAnsweredByOneAcknowledgementOfAllOfIt) {
  using testing::user_data;
  send({user_data(7, 1, "first", false, true)});
  ASSERT_EQ(acks_received(), 1u);

  // Ten data packets wait on the socket before the stack polls; one at a
  // time they would call for five acknowledgements.
  for (uint64_t n = 2; n <= 11; ++n) peer_.send_chunks({user_data(7, n, "data")});
  settle(0);
  EXPECT_EQ(delivered().size(), 11u);
  // One acknowledgement for the opening fragment plus one for the whole burst.
  ASSERT_EQ(acks_received(), 2u);
  // Keeps the newest acknowledgement of either form. The pointer refers into peer_.received, so
  // the peer must not be pumped again while it is in use.
  const testing::raw_chunk* last = nullptr;
  for (const auto& packet : peer_.received) {
    for (const auto& chunk : packet.chunks) {
      if (chunk.first == CHUNK_ACK_RANGES || chunk.first == CHUNK_ACK_BITMAP) last = &chunk;
    }
  }
  ASSERT_NE(last, nullptr);
  ASSERT_EQ(last->first, CHUNK_ACK_RANGES);
  AckInfo ack;
  buffer_reader reader(last->second.data(), last->second.size());
  parser::read_ack_ranges(reader, ack);
  EXPECT_EQ(ack.flow_id, 7u);
  // Fragments 1 to 11 arrived without a gap, so the cumulative number covers them all and no
  // ranges follow it.
  EXPECT_EQ(ack.cumulative, 11u);
  EXPECT_TRUE(ack.numbers().empty());
}

TEST_F(StackFlowRawTest, DataBetweenPingsIsTakenInChunkOrder) {
  using testing::user_data;
  // The reply to "b" shows that user data in the middle of a packet does not stop the chunks
  // behind it from being handled.
  send({{CHUNK_PING, testing::text_bytes("a")}, user_data(9, 1, "x", false, true), {CHUNK_PING, testing::text_bytes("b")}});
  EXPECT_EQ(peer_.bodies(CHUNK_PING_REPLY), (std::vector<bytes>{testing::text_bytes("a"), testing::text_bytes("b")}));
  EXPECT_EQ(delivered(), (std::vector<std::pair<uint64_t, std::string>>{{9, "x*"}}));
}

TEST_F(StackFlowRawTest, NextUserDataFirstEndsThePacket) {
  using testing::user_data;
  // A Next User Data chunk at the head has no predecessor to take its flow and sequence number
  // from. The rest of the packet is given up with it, so the ping behind it gets no reply.
  send({user_data(9, 1, "x", true), {CHUNK_PING, testing::text_bytes("after")}});
  EXPECT_TRUE(logs_.contains("Receive a workdata_in packet with first chunk is NextUserData"));
  EXPECT_EQ(peer_.count(CHUNK_PING_REPLY), 0u);
  EXPECT_TRUE(delivered().empty());
}

TEST_F(StackFlowRawTest, FlowsBeyondTheSessionLimitAreRefusedWithAnExceptionReport) {
  using testing::user_data;
  stack_settings few = flow_test_settings();
  few.max_flows_per_session = 2;
  // Takes effect although the session is already open. Flows 11 and 12 fill the limit of 2, so 13
  // is the first one refused.
  scoped_settings limit(few);
  send({user_data(11, 1, "a", false, true), user_data(12, 1, "b", false, true), user_data(13, 1, "c", false, true),
        user_data(13, 2, "d", true)});
  EXPECT_EQ(delivered(), (std::vector<std::pair<uint64_t, std::string>>{{11, "a*"}, {12, "b*"}}));
  const auto reports = peer_.bodies(CHUNK_FLOW_EXCEPTION);
  // Two fragments of flow 13 were in the packet, yet the refusal is reported once.
  ASSERT_EQ(reports.size(), 1u);
  buffer_reader reader(reports[0].data(), static_cast<uint32_t>(reports[0].size()));
  FlowExceptionChunk report;
  parser::read_flow_exception(reader, report);
  EXPECT_EQ(report.flow_id, 13u);
  EXPECT_TRUE(logs_.contains("refuses recv flow 13"));
}

TEST_F(StackFlowTest, FinishedFlowsLingerThenGoAndTheirSlotIsReused) {
  a_.write(a_peer_, 3, message_of(100, 1), true, METADATA_TC);
  a_.closeflow(a_peer_, 3);
  ASSERT_TRUE(loop_.run_until([&] { return b_.received(3).size() == 1 && a_.written(3).size() == 1; }));
  Session* a_session = a_.core().find_session(static_cast<uint32_t>(a_peer_));
  Session* b_session = b_.core().find_session(static_cast<uint32_t>(b_peer_));
  // The start of the sender's linger is caught by watching for the finished state; find() gives
  // null for an absent flow, hence the check first.
  ASSERT_TRUE(loop_.run_until([&] {
    SendFlow* flow = send_flows_of(*a_session)->find(3);
    return flow != nullptr && flow->state == FlowBase::S_FINISHED;
  }));
  const int64_t finished = now_ms();
  // The receiving side goes after 120 s, the sending side after 130 s.
  ASSERT_TRUE(loop_.run_until([&] { return recv_flows_of(*b_session)->find(3) == nullptr; }, 200000));
  // One second below the 120 s, because the receiver can finish before the sender has learned of
  // it, and the time here is counted from the sender's finish.
  EXPECT_GE(now_ms() - finished, 119000);
  ASSERT_TRUE(loop_.run_until([&] { return send_flows_of(*a_session)->find(3) == nullptr; }, 200000));
  EXPECT_GE(now_ms() - finished, 130000);
  a_.write(a_peer_, 4, message_of(10, 2), true, METADATA_TC);
  ASSERT_TRUE(loop_.run_until([&] { return b_.received(4).size() == 1; }));
  // Flow 4 sits at index 0, the place flow 3 gave up, so the list did not grow.
  EXPECT_EQ(send_flows_of(*a_session)->at(0)->flow_id, 4u);
}

TEST_F(StackFlowTest, WriteOnAFlowNeverOpenedReportsAFailedWrite) {
  a_.write(a_peer_, 9, message_of(10, 1));
  ASSERT_TRUE(loop_.run_until([&] { return !a_.written(9).empty(); }));
  // The single entry is write id 0 with code 1: a refused write gets no id of its own, but it is
  // still reported.
  EXPECT_EQ(a_.written(9), (std::vector<std::pair<uint32_t, int32_t>>{{0, 1}}));
  // A first write on a session that is not open goes silently.
  const size_t notes = a_.notes.size();
  a_.write(123456, 9, message_of(10, 1), true, METADATA_TC);
  loop_.run_for(100);
  EXPECT_EQ(a_.notes.size(), notes);
}

TEST_F(StackFlowTest, ClosingAFlowThatAnswersAReceivingFlowRefusesIt) {
  a_.write(a_peer_, 3, message_of(10, 1), true, METADATA_TC);
  ASSERT_TRUE(loop_.run_until([&] { return b_.received(3).size() == 1; }));
  // b answers on a flow of its own that it never opened, paired with a's
  // flow 3: closing it refuses a's flow.
  b_.closeflow(b_peer_, 21, 3);
  ASSERT_TRUE(loop_.run_until([&] { return a_.count(106) == 1; }));
  const auto& report = a_.notes.back();
  EXPECT_EQ(report.optype, 106u);
  EXPECT_EQ(report.flow_id, 3u);
  EXPECT_EQ(report.errcode, 0);
  // Further writes on it fail.
  a_.write(a_peer_, 3, message_of(10, 2));
  ASSERT_TRUE(loop_.run_until([&] {
    // The first, successful write is in the same list with code 0, so the wait looks for a 1 among
    // the entries instead of counting them.
    for (const auto& [id, code] : a_.written(3)) {
      if (code == 1) return true;
    }
    return false;
  }));
  // Leaves time for a second refusal report to show up; the failed write must not cause one.
  loop_.run_for(1000);
  EXPECT_EQ(a_.count(106), 1u);
}

struct loss_case {
  const char* name;
  testing_support::UdpRelay::Direction both_ways;
};

// a's session to b goes through a relay that loses, duplicates or delays
// datagrams both ways.
class relayed_pair : public ::testing::Test {
 protected:
  // Five percent loss for tests that use the plain fixture. SetUp asks for this value after
  // construction is complete, so an override in a derived class takes effect.
  virtual testing_support::UdpRelay::Direction both_ways() const { return {0.05, 0, 0, 0}; }

  void SetUp() override {
    loop_.add(a_);
    loop_.add(b_);
    a_server_ = a_.conn(server_.url());
    b_server_ = b_.conn(server_.url());
    ASSERT_TRUE(loop_.run_until([&] { return opened(a_, a_server_) && opened(b_, b_server_); }));
    // The relay can only be made now, since it forwards to the port of b's arena, which is known
    // once b's server session is open.
    relay_ = std::make_unique<testing_support::UdpRelay>(
        io_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), b_port()),
        relay_options());
    loop_.add(*relay_);
    // Must come before connpeer: from here on the rendezvous names the relay's port as b's
    // address, so a's handshake and data both pass through the relay.
    server_.advertise(b_.peer_id(b_server_), make_address("127.0.0.1", relay_->port()));
    a_peer_ = a_.connpeer(a_server_, b_.peer_id(b_server_), &a_owner_);
    ASSERT_TRUE(loop_.run_until([&] { return opened(a_, a_peer_) && !b_.accepted().empty(); }));
    b_peer_ = b_.accepted().back();
  }
  testing_support::UdpRelay::Options relay_options() {
    testing_support::UdpRelay::Options options;
    // A fixed seed keeps the relay's choices repeatable from run to run.
    options.seed = 42;
    options.up = both_ways();
    options.down = both_ways();
    return options;
  }
  uint16_t b_port() {
    Session* server = b_.core().find_session(static_cast<uint32_t>(b_server_));
    return server->arena->net_manager().ipv4->local_address().port;
  }

  log_capture logs_{1};
  core::common::ScopedManualClock clock_;
  scoped_settings settings_{flow_test_settings()};
  boost::asio::io_context io_;
  RtmfpRendezvous server_{io_};
  sim_loop loop_{clock_.clock(), io_};
  core_rig a_;
  core_rig b_;
  int32_t a_server_ = 0, b_server_ = 0, a_peer_ = 0, b_peer_ = 0;
  std::shared_ptr<testing::fake_interface_session> a_owner_;
  std::unique_ptr<testing_support::UdpRelay> relay_;  // in front of b
};

class StackFlowLossTest : public relayed_pair, public ::testing::WithParamInterface<loss_case> {
 protected:
  testing_support::UdpRelay::Direction both_ways() const override { return GetParam().both_ways; }
};

TEST_P(StackFlowLossTest, EveryMessageArrivesOnceInOrderAndWhole) {
  std::vector<bytes> sent;
  std::vector<uint32_t> ids;
  // The standard fixes the output of mt19937 for a given seed, so plain modulo gives the same
  // sizes on every platform.
  std::mt19937 sizes(7);
  for (uint32_t i = 0; i < 150; ++i) {
    // Sizes run from 1 to 32768, with every tenth message a single byte, so tiny messages travel
    // between ones that need many fragments.
    const size_t size = i % 10 == 0 ? 1 : 1 + sizes() % 32768;
    sent.push_back(message_of(size, i));
    ids.push_back(a_.write(a_peer_, 3, sent.back(), i == 0, i == 0 ? METADATA_TC : 0));
  }
  // Using >= lets a message delivered twice end the wait and fail the comparison below, instead of
  // running into the ten simulated minutes.
  ASSERT_TRUE(loop_.run_until([&] { return b_.received_count(3) >= sent.size() && a_.written(3).size() == sent.size(); },
                              600000));
  EXPECT_TRUE(b_.received(3) == sent);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(a_.written(3)[i], std::make_pair(ids[i], 0));
  // The relay's own counters prove that the impairment really happened; without them a run with no
  // losses would pass unnoticed.
  const auto up = relay_->up();
  if (GetParam().both_ways.drop > 0) {
    EXPECT_GT(up.dropped, 0u);
    // Losses shrink the congestion window.
    EXPECT_TRUE(logs_.contains("ccc downgrade to"));
  }
  if (GetParam().both_ways.duplicate > 0) {
    EXPECT_GT(up.duplicated, 0u);
  }
  EXPECT_EQ(a_.count(102) + b_.count(102), 0u);
}

using StackFlowBlackoutTest = relayed_pair;

// Neither side can tell the other about the close, so each has to reach the timeout, code 110, by
// itself. The reports are picked by owner, to keep the server sessions' notes out.
TEST_F(StackFlowBlackoutTest, BlackoutLongerThanTheIdleTimeClosesBothSides) {
  relay_->set_blackout(true);
  ASSERT_TRUE(loop_.run_until([&] {
    return !a_.for_target(a_owner_.get(), 102).empty() && !b_.for_target(b_.owner_of(b_peer_), 102).empty();
  }, 300000));
  EXPECT_EQ(a_.for_target(a_owner_.get(), 102)[0].errcode, 110);
  EXPECT_EQ(b_.for_target(b_.owner_of(b_peer_), 102)[0].errcode, 110);
}

INSTANTIATE_TEST_SUITE_P(
    Relay, StackFlowLossTest,
    ::testing::Values(loss_case{"OnePercentLoss", {0.01, 0, 0, 0}}, loss_case{"FivePercentLoss", {0.05, 0, 0, 0}},
                      loss_case{"TwentyPercentLoss", {0.2, 0, 0, 0}}, loss_case{"Duplicates", {0, 0.2, 0, 0}},
                      loss_case{"Reordering", {0, 0, 5, 50}},
                      loss_case{"LossDuplicatesAndReordering", {0.05, 0.05, 5, 50}}),
    [](const ::testing::TestParamInfo<loss_case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rtmfplib

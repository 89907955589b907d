#include "rtmfplib/source/rtmfpstack/include/sendflow.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "rtmfplib/source/rtmfpstack/include/recvflow.h"
#include "rtmfplib/source/rtmfpstack/include/stack_if_message.h"
#include "rtmfplib/source/rtmfpstack/sources/stack_test_support.h"

namespace rtmfplib {
namespace {

using testing::log_capture;
using message_v1 = stack_if::st::stack_if_message_v1;

// A message of n bytes (0, 1, 2 ... modulo 251) and a handle that tells
// whether it has been released.
struct test_message {
  message_v1* message;
  std::weak_ptr<message_v1> alive;

  explicit test_message(uint32_t n) : message(message_v1::create()) {
    message->resize(n);
    for (uint32_t i = 0; i < n; ++i) message->buffer()[i] = static_cast<uint8_t>(i % 251);
    alive = message->shared();
  }
  bool released() const { return alive.expired(); }
};

SendFlow make_send_flow(uint64_t associated = FLOW_NONE) { return SendFlow(2, 2, associated, METADATA_TC, 0, 0); }

AckInfo ack_of(uint64_t cumulative, uint32_t blocks = 16, std::vector<uint64_t> received = {}) {
  AckInfo ack;
  ack.flow_id = 2;
  ack.buffer_blocks = blocks;
  ack.cumulative = cumulative;
  ack.received = AckInfo::runs_of(received);
  return ack;
}

// Sends every message of the flow as whole fragments, one per packet.
std::vector<uint64_t> send_all(SendFlow& flow, uint32_t room = 200) {
  std::vector<uint64_t> sent;
  flow.prepare(false);
  UserDataChunk chunk;
  while (flow.next_fragment(room, true, chunk) == SendFlow::FRAGMENT_FILLED) sent.push_back(chunk.sequence);
  return sent;
}

// Congestion control v1 that records the credit each acknowledgement gives
// back and the losses it reports.
struct recording_congestion : Congestion_Control {
  bool can_send(uint32_t packets) const override { return real.can_send(packets); }
  uint32_t credit() const override { return real.credit(); }
  void reset() override { real.reset(); }
  uint32_t consume(uint32_t packets) override { return real.consume(packets); }
  void on_all_acked() override { real.on_all_acked(); }
  void add_credit(uint32_t packets) override {
    added.push_back(packets);
    real.add_credit(packets);
  }
  void on_ack() override { real.on_ack(); }
  void on_loss() override {
    ++losses;
    real.on_loss();
  }
  void on_timeout() override { real.on_timeout(); }
  void on_congestion() override { real.on_congestion(); }

  impl::ccc::v1 real;
  std::vector<uint32_t> added;
  int losses = 0;
};

TEST(SendFlowTest, LargeMessageGoesOutAsFirstMiddleAndLast) {
  SendFlow flow = make_send_flow();
  test_message m(3000);
  flow.enqueue(m.message);
  ASSERT_TRUE(flow.prepare(false));

  std::vector<uint8_t> controls;
  std::vector<uint8_t> data;
  UserDataChunk chunk;
  for (int packet = 0; packet < 3; ++packet) {
    // 12 header bytes and the 20-byte packet margin leave 1192 data bytes.
    ASSERT_EQ(flow.next_fragment(1212, true, chunk), SendFlow::FRAGMENT_FILLED);
    EXPECT_EQ(chunk.sequence, static_cast<uint64_t>(packet + 1));
    EXPECT_EQ(chunk.fsn_offset, chunk.sequence);
    EXPECT_TRUE(chunk.has_options);
    EXPECT_EQ(chunk.metadata, testing::hex("54 43 04 00"));
    controls.push_back(chunk.fragment_control);
    data.insert(data.end(), chunk.data, chunk.data + chunk.data_length);
    flow.on_ack(ack_of(0, 16), nullptr);  // room in the far buffer
  }
  EXPECT_EQ(controls, (std::vector<uint8_t>{FRAGMENT_FIRST, FRAGMENT_MIDDLE, FRAGMENT_LAST}));
  EXPECT_EQ(data, std::vector<uint8_t>(m.message->buffer(), m.message->buffer() + 3000));
  EXPECT_EQ(flow.next_fragment(1212, true, chunk), SendFlow::NOTHING_TO_SEND);

  flow.on_ack(ack_of(3), nullptr);
  ASSERT_EQ(flow.completions().size(), 1u);
  EXPECT_EQ(flow.completions()[0].code, SendFlow::DELIVERED);
  EXPECT_FALSE(m.released());
  flow.completions().clear();
  EXPECT_TRUE(m.released());
  EXPECT_TRUE(flow.is_idle());

  UserDataChunk next;
  test_message later(10);
  flow.enqueue(later.message);
  flow.prepare(false);
  ASSERT_EQ(flow.next_fragment(200, true, next), SendFlow::FRAGMENT_FILLED);
  EXPECT_FALSE(next.has_options);  // only until something is retired
  EXPECT_EQ(next.fsn_offset, 1u);
}

TEST(SendFlowTest, ThreeAcknowledgementsSkippingAFragmentMakeItLost) {
  log_capture log(3);
  SendFlow flow = make_send_flow();
  std::vector<test_message> messages;
  for (int i = 0; i < 5; ++i) {
    messages.emplace_back(10);
    flow.enqueue(messages.back().message);
  }
  EXPECT_EQ(send_all(flow), (std::vector<uint64_t>{1, 2, 3, 4, 5}));

  impl::ccc::v1 congestion;
  flow.on_ack(ack_of(1, 16, {3, 4, 5}), &congestion);
  ASSERT_EQ(flow.in_flight()[1].sequence, 2u);
  EXPECT_EQ(flow.in_flight()[1].state, SendFlow::E_SENT);
  EXPECT_EQ(congestion.window(), 2u);
  flow.on_ack(ack_of(1, 16, {3, 4, 5}), &congestion);
  EXPECT_EQ(congestion.window(), 4u);
  EXPECT_FALSE(log.contains("Nak packet 2"));
  flow.on_ack(ack_of(1, 16, {3, 4, 5}), &congestion);
  EXPECT_TRUE(log.contains("Nak packet 2"));
  EXPECT_EQ(flow.in_flight()[1].state, SendFlow::E_RESEND);
  EXPECT_EQ(congestion.window(), 3u);  // 4 / 1.414 + 1
  EXPECT_EQ(congestion.threshold(), 3u);

  // The lost fragment goes out again, and its acknowledgement retires all.
  EXPECT_EQ(send_all(flow), (std::vector<uint64_t>{2}));
  flow.on_ack(ack_of(5), &congestion);
  EXPECT_TRUE(flow.in_flight().empty());
  EXPECT_EQ(flow.completions().size(), 5u);
  EXPECT_EQ(congestion.credit(), congestion.window());
}

TEST(SendFlowTest, CreditComesFromTheFarBufferAndLimitsSending) {
  SendFlow flow = make_send_flow();
  EXPECT_EQ(flow.credit(), 2048u);
  test_message big(1500);
  flow.enqueue(big.message);
  flow.prepare(false);
  UserDataChunk chunk;
  ASSERT_EQ(flow.next_fragment(1300, true, chunk), SendFlow::FRAGMENT_FILLED);
  EXPECT_EQ(chunk.data_length, 1280u);  // at most the packet room less 20
  EXPECT_EQ(flow.credit(), 768u);
  flow.on_ack(ack_of(0, 3), nullptr);
  EXPECT_EQ(flow.credit(), 3072u);
  flow.on_ack(ack_of(0, 0), nullptr);
  EXPECT_EQ(flow.next_fragment(1300, true, chunk), SendFlow::NO_CREDIT);
}

TEST(SendFlowTest, TooSmallRoomForAFirstFragmentIsRefused) {
  log_capture log;
  SendFlow flow = make_send_flow();
  test_message m(10);
  flow.enqueue(m.message);
  flow.prepare(false);
  UserDataChunk chunk;
  EXPECT_EQ(flow.next_fragment(49, true, chunk), SendFlow::NO_ROOM);
  EXPECT_TRUE(log.contains("Too small packsize for first chunk: 49"));
  EXPECT_EQ(flow.next_fragment(22, false, chunk), SendFlow::NO_ROOM);  // 12 + 10 leaves nothing
  EXPECT_EQ(flow.next_fragment(50, true, chunk), SendFlow::FRAGMENT_FILLED);
}

TEST(SendFlowTest, ClosingAnIdleFlowSendsAFinalEndMarkerAndLingersOnItsAcknowledgement) {
  core::common::ScopedManualClock clock;
  log_capture log;
  SendFlow flow = make_send_flow(7);
  flow.close(false);
  EXPECT_EQ(flow.state.load(), FlowBase::S_CLOSED);
  EXPECT_EQ(flow.final_sequence(), 1u);
  ASSERT_TRUE(flow.prepare(false));
  UserDataChunk chunk;
  ASSERT_EQ(flow.next_fragment(200, true, chunk), SendFlow::FRAGMENT_FILLED);
  EXPECT_EQ(chunk.sequence, 1u);
  EXPECT_TRUE(chunk.abandon);
  EXPECT_TRUE(chunk.final);
  EXPECT_EQ(chunk.data_length, 0u);
  EXPECT_EQ(chunk.option_flags, USERDATA_OPT_METADATA | USERDATA_OPT_RETURN_FLOW);
  EXPECT_EQ(chunk.return_flow_id, 7u);

  flow.on_ack(ack_of(1), nullptr);
  EXPECT_EQ(flow.state.load(), FlowBase::S_FINISHED);
  EXPECT_EQ(flow.linger_remaining_ms(), 130000);
  EXPECT_TRUE(log.contains("Send flow 2/2 enter linger state"));
}

// The last fragment is cut but held back (no credit) when the flow closes:
// that fragment carries the final flag, and its acknowledgement ends the flow.
TEST(SendFlowTest, CloseWithTheLastFragmentCutButUnsentStillFinishes) {
  core::common::ScopedManualClock clock;
  SendFlow flow = make_send_flow();
  test_message m(2500);
  flow.enqueue(m.message);
  flow.prepare(false);
  UserDataChunk chunk;
  ASSERT_EQ(flow.next_fragment(1300, true, chunk), SendFlow::FRAGMENT_FILLED);
  ASSERT_EQ(flow.next_fragment(1300, true, chunk), SendFlow::NO_CREDIT);
  ASSERT_EQ(flow.queued(), 0u);
  ASSERT_EQ(flow.in_flight().size(), 2u);

  flow.close(false);
  EXPECT_EQ(flow.final_sequence(), 2u);
  EXPECT_EQ(flow.in_flight().size(), 2u);  // no end marker needed

  flow.on_ack(ack_of(1, 4), nullptr);
  flow.prepare(false);
  ASSERT_EQ(flow.next_fragment(1300, true, chunk), SendFlow::FRAGMENT_FILLED);
  EXPECT_EQ(chunk.sequence, 2u);
  EXPECT_TRUE(chunk.final);
  EXPECT_EQ(chunk.fragment_control, FRAGMENT_LAST);
  flow.on_ack(ack_of(2), nullptr);
  EXPECT_EQ(flow.state.load(), FlowBase::S_FINISHED);
  ASSERT_EQ(flow.completions().size(), 1u);
  EXPECT_EQ(flow.completions()[0].code, SendFlow::DELIVERED);
}

// The same, but the held-back last fragment no longer fits and is given up:
// the far end learns the end from the announced forward number, and its
// acknowledgement ends the flow.
TEST(SendFlowTest, CloseWithTheLastFragmentGivenUpFinishesOnTheAnnouncedForwardNumber) {
  core::common::ScopedManualClock clock;
  SendFlow flow = make_send_flow();
  test_message sent(10), dropped(100);
  flow.enqueue(sent.message);
  ASSERT_EQ(send_all(flow), (std::vector<uint64_t>{1}));
  flow.on_ack(ack_of(0, 0), nullptr);
  flow.enqueue(dropped.message);
  EXPECT_TRUE(send_all(flow).empty());  // cut as 2, held back
  flow.close(false);
  EXPECT_EQ(flow.final_sequence(), 2u);

  flow.on_ack(ack_of(1, 16), nullptr);
  flow.prepare(false);
  UserDataChunk chunk;
  ASSERT_EQ(flow.next_fragment(60, true, chunk), SendFlow::NO_ROOM);
  flow.cancel_current();
  EXPECT_EQ(flow.forward(), 2u);
  ASSERT_TRUE(flow.prepare(false));
  ASSERT_EQ(flow.next_fragment(200, true, chunk), SendFlow::FRAGMENT_FILLED);
  EXPECT_EQ(chunk.sequence, 2u);
  EXPECT_EQ(chunk.fsn_offset, 0u);
  EXPECT_TRUE(chunk.abandon);
  EXPECT_TRUE(chunk.final);

  flow.on_ack(ack_of(2), nullptr);
  EXPECT_EQ(flow.state.load(), FlowBase::S_FINISHED);
  ASSERT_EQ(flow.completions().size(), 2u);
  EXPECT_EQ(flow.completions()[1].code, SendFlow::GIVEN_UP);
}

// A flow that gave up its last fragment has only the announcement of its
// forward number left to send: it goes again after a time-out until the far
// end acknowledges it, however often it was announced before.
TEST(SendFlowTest, ForwardNumberIsAnnouncedAgainAfterATimeOut) {
  core::common::ScopedManualClock clock;
  SendFlow flow = make_send_flow();
  // A message cut and held back for want of credit, then given up as it no
  // longer fits.
  const auto hold = [&](test_message& m) {
    flow.on_ack(ack_of(flow.cumulative(), 0), nullptr);
    flow.enqueue(m.message);
    EXPECT_TRUE(send_all(flow).empty());
  };
  const auto give_up = [&] {
    flow.on_ack(ack_of(flow.cumulative(), 16), nullptr);
    flow.prepare(false);
    UserDataChunk chunk;
    ASSERT_EQ(flow.next_fragment(60, true, chunk), SendFlow::NO_ROOM);
    flow.cancel_current();
  };
  test_message first(100), last(100);
  hold(first);
  give_up();
  EXPECT_EQ(send_all(flow), (std::vector<uint64_t>{1}));  // the announcement, lost
  hold(last);
  flow.close(false);
  give_up();
  ASSERT_EQ(flow.final_sequence(), 2u);
  EXPECT_TRUE(send_all(flow).empty());

  EXPECT_TRUE(flow.on_timeout());
  flow.prepare(false);
  UserDataChunk chunk;
  ASSERT_EQ(flow.next_fragment(200, true, chunk), SendFlow::FRAGMENT_FILLED);
  EXPECT_EQ(chunk.sequence, 2u);
  EXPECT_TRUE(chunk.abandon);
  EXPECT_TRUE(chunk.final);
  flow.on_ack(ack_of(2), nullptr);
  EXPECT_EQ(flow.state.load(), FlowBase::S_FINISHED);
}

TEST(SendFlowTest, CloseWaitsForQueuedMessagesThenTheLastCutIsFinal) {
  SendFlow flow = make_send_flow();
  test_message a(10), b(10);
  flow.enqueue(a.message);
  flow.enqueue(b.message);
  flow.close(false);
  EXPECT_EQ(flow.final_sequence(), FLOW_NONE);
  std::vector<uint64_t> sent;
  flow.prepare(false);
  UserDataChunk chunk;
  while (flow.next_fragment(200, true, chunk) == SendFlow::FRAGMENT_FILLED) {
    sent.push_back(chunk.sequence);
    EXPECT_EQ(chunk.final, chunk.sequence == 2);
  }
  EXPECT_EQ(sent, (std::vector<uint64_t>{1, 2}));
}

TEST(SendFlowTest, GivingUpReportsEveryMessageAndAnnouncesTheEnd) {
  SendFlow flow = make_send_flow();
  test_message sent(10), queued(10);
  flow.enqueue(sent.message);
  send_all(flow);
  flow.enqueue(queued.message);
  flow.exception_close(3);
  EXPECT_TRUE(flow.exception_closed());
  EXPECT_EQ(flow.exception_code, 3);
  ASSERT_EQ(flow.completions().size(), 2u);
  EXPECT_EQ(flow.completions()[0].code, SendFlow::GIVEN_UP);
  EXPECT_EQ(flow.completions()[1].code, SendFlow::GIVEN_UP);
  EXPECT_EQ(flow.forward(), 1u);

  // The end marker tells the far end everything up to it is over.
  UserDataChunk chunk;
  flow.prepare(false);
  ASSERT_EQ(flow.next_fragment(200, true, chunk), SendFlow::FRAGMENT_FILLED);
  EXPECT_EQ(chunk.sequence, 2u);
  EXPECT_EQ(chunk.fsn_offset, 1u);
  EXPECT_TRUE(chunk.final);
  EXPECT_TRUE(chunk.abandon);
}

TEST(SendFlowTest, CancelledQueuedMessageOfAClosingFlowStillEndsTheFlow) {
  SendFlow flow = make_send_flow();
  test_message m(10);
  flow.enqueue(m.message);
  flow.close(false);
  flow.cancel(m.message->id());
  ASSERT_EQ(flow.completions().size(), 1u);
  EXPECT_EQ(flow.completions()[0].code, SendFlow::GIVEN_UP);
  EXPECT_EQ(flow.final_sequence(), 1u);
  flow.prepare(false);
  UserDataChunk chunk;
  ASSERT_EQ(flow.next_fragment(200, true, chunk), SendFlow::FRAGMENT_FILLED);
  EXPECT_TRUE(chunk.final);
}

TEST(SendFlowTest, TimeoutResendsWhatWasSentAndReturnsItsCredit) {
  log_capture log(4);
  SendFlow flow = make_send_flow();
  test_message a(100), b(100);
  flow.enqueue(a.message);
  flow.enqueue(b.message);
  send_all(flow);
  EXPECT_EQ(flow.credit(), 2048u - 200);
  EXPECT_TRUE(flow.on_timeout());
  EXPECT_TRUE(log.contains("Notify and find timeout!"));
  EXPECT_EQ(flow.credit(), 2048u);
  EXPECT_EQ(send_all(flow), (std::vector<uint64_t>{1, 2}));
  flow.on_ack(ack_of(2), nullptr);
  EXPECT_FALSE(flow.on_timeout());
  EXPECT_TRUE(flow.is_idle());
}

TEST(SendFlowTest, FragmentThatNoLongerFitsIsGivenUpByCancelCurrent) {
  log_capture log;
  SendFlow flow = make_send_flow();
  test_message m(500);
  flow.enqueue(m.message);
  send_all(flow, 1300);
  flow.on_timeout();
  flow.prepare(false);
  UserDataChunk chunk;
  ASSERT_EQ(flow.next_fragment(300, true, chunk), SendFlow::NO_ROOM);
  flow.cancel_current();
  EXPECT_TRUE(log.contains("Current deliver message has been canceled"));
  ASSERT_EQ(flow.completions().size(), 1u);
  EXPECT_EQ(flow.completions()[0].code, SendFlow::GIVEN_UP);
  flow.cancel_current();
  EXPECT_TRUE(log.contains("Seems nothing has just been out, give up"));
}

TEST(SendFlowTest, AcknowledgementsBelowTheCumulativeAreIgnored) {
  SendFlow flow = make_send_flow();
  test_message a(10), b(10);
  flow.enqueue(a.message);
  flow.enqueue(b.message);
  send_all(flow);
  flow.on_ack(ack_of(2, 5), nullptr);
  flow.on_ack(ack_of(1, 9), nullptr);
  EXPECT_EQ(flow.cumulative(), 2u);
  EXPECT_EQ(flow.credit(), 5u * 1024);
}

TEST(SendFlowTest, DestroyingTheFlowReleasesEveryMessageOnce) {
  test_message queued(10), in_flight(3000), done(10);
  {
    SendFlow flow = make_send_flow();
    flow.enqueue(done.message);
    send_all(flow);
    flow.on_ack(ack_of(1), nullptr);
    flow.enqueue(in_flight.message);
    flow.enqueue(queued.message);
    flow.prepare(false);
    UserDataChunk chunk;
    flow.next_fragment(1300, true, chunk);
    EXPECT_FALSE(done.released());  // its completion is not reported yet
  }
  EXPECT_TRUE(queued.released());
  EXPECT_TRUE(in_flight.released());
  EXPECT_TRUE(done.released());
}

TEST(SendFlowTest, TimeoutLetsTheOldestFragmentGoAgainWithoutCredit) {
  SendFlow flow = make_send_flow();
  test_message m(100);
  flow.enqueue(m.message);
  EXPECT_EQ(send_all(flow), (std::vector<uint64_t>{1}));
  flow.on_ack(ack_of(0, 0), nullptr);  // the far end's buffer is full
  EXPECT_EQ(flow.credit(), 0u);
  // Nothing was sent since the last time-out: still the oldest may go.
  flow.on_timeout();
  flow.on_timeout();
  EXPECT_EQ(send_all(flow), (std::vector<uint64_t>{1}));
}

TEST(SendFlowTest, LostRetransmissionIsFoundLostAgainByLaterAcknowledgements) {
  SendFlow flow = make_send_flow();
  std::vector<test_message> messages;
  for (int i = 0; i < 6; ++i) messages.emplace_back(10);
  for (auto& m : messages) flow.enqueue(m.message);
  EXPECT_EQ(send_all(flow).size(), 6u);
  // 1 is missing from three acknowledgements: sent again.
  for (uint64_t top = 2; top <= 4; ++top) flow.on_ack(ack_of(0, 16, {2, 3, top}), nullptr);
  EXPECT_EQ(send_all(flow), (std::vector<uint64_t>{1}));
  // Acknowledgements of what went out before the retransmission say nothing
  // about it.
  for (int i = 0; i < 3; ++i) flow.on_ack(ack_of(0, 16, {2, 3, 4, 5, 6}), nullptr);
  EXPECT_TRUE(send_all(flow).empty());
  // Three of later fragments: lost again.
  for (int i = 0; i < 3; ++i) {
    test_message later(10);
    flow.enqueue(later.message);
    messages.push_back(later);
  }
  EXPECT_EQ(send_all(flow), (std::vector<uint64_t>{7, 8, 9}));
  for (uint64_t top = 7; top <= 9; ++top) flow.on_ack(ack_of(0, 16, {2, 3, 4, 5, 6, top}), nullptr);
  EXPECT_EQ(send_all(flow), (std::vector<uint64_t>{1}));
}

// Acknowledgements come as runs that repeat, grow, join and overlap what
// earlier ones said; each fragment counts once, when it is first listed, and
// numbers never sent are no acknowledgement.
TEST(SendFlowTest, AcknowledgedRunsCountEachFragmentOnce) {
  SendFlow flow = make_send_flow();
  std::vector<test_message> messages;
  for (int i = 0; i < 20; ++i) messages.emplace_back(10);
  for (auto& m : messages) flow.enqueue(m.message);
  flow.prepare(false);
  UserDataChunk chunk;
  for (int i = 0; i < 12; ++i) ASSERT_EQ(flow.next_fragment(200, true, chunk), SendFlow::FRAGMENT_FILLED);

  struct Step {
    std::vector<ack_run> runs;
    uint32_t newly;  // the credit the acknowledgement gives back: new numbers and losses
    std::vector<uint64_t> acknowledged;
  } steps[] = {
      {{{3, 5}}, 3, {3, 4, 5}},
      {{{3, 5}}, 0, {3, 4, 5}},
      {{{3, 8}}, 4, {3, 4, 5, 6, 7, 8}},  // and 2, missing from three in a row, is lost
      {{{3, 4}, {10, 10}}, 1, {3, 4, 5, 6, 7, 8, 10}},
      {{{3, 12}}, 3, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {{{3, 12}, {14, 30}}, 0, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},  // 13 and later were never sent
  };
  recording_congestion congestion;
  for (size_t i = 0; i < std::size(steps); ++i) {
    AckInfo ack = ack_of(1);
    ack.received = steps[i].runs;
    flow.on_ack(ack, &congestion);
    ASSERT_EQ(congestion.added.size(), i + 1);
    // The first acknowledgement also moves the cumulative number from 0 to 1.
    EXPECT_EQ(congestion.added.back(), steps[i].newly + (i == 0 ? 1 : 0)) << "step " << i;
    std::vector<uint64_t> acknowledged;
    for (const auto& f : flow.in_flight()) {
      if (f.sequence > 1 && f.state == SendFlow::E_ACKED) acknowledged.push_back(f.sequence);
    }
    EXPECT_EQ(acknowledged, steps[i].acknowledged) << "step " << i;
  }
  // The cumulative acknowledgement takes over what the runs said.
  flow.on_ack(ack_of(12), nullptr);
  EXPECT_EQ(flow.forward(), 12u);
  EXPECT_EQ(flow.completions().size(), 12u);
}

// A far end that acknowledges numbers this flow never sent, again and again,
// then acknowledges what it really received: the numbers never sent count for
// nothing, so no fragment is found lost (neither then nor at the next real
// acknowledgement), nothing goes out again, the window is not cut, and the
// flow ends as it would have.
TEST(SendFlowTest, AcknowledgementsOfNumbersNeverSentChangeNothing) {
  core::common::ScopedManualClock clock;
  constexpr uint64_t far = uint64_t{1} << 40;
  struct Row {
    const char* name;
    uint64_t cumulative;
    std::vector<ack_run> runs;
  } rows[] = {
      {"runs just above the highest sent", 0, {{6, 9}}},
      {"runs far above", 0, {{7, 7}, {9, 9}, {far, far + 1000}}},
      {"cumulative above the highest sent", 9, {}},
      {"cumulative far above", far, {}},
      {"everything sent, runs above", 4, {{7, 9}}},
      {"cumulative and runs above", 9, {{11, 12}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_capture log(3);
    SendFlow flow = make_send_flow();
    recording_congestion congestion;
    std::vector<test_message> messages;
    const auto enqueue = [&](int n) {
      for (int i = 0; i < n; ++i) {
        messages.emplace_back(10);
        flow.enqueue(messages.back().message);
      }
    };
    enqueue(4);
    ASSERT_EQ(send_all(flow), (std::vector<uint64_t>{1, 2, 3, 4}));

    AckInfo bogus = ack_of(row.cumulative);
    bogus.received = row.runs;
    for (int i = 0; i < 4; ++i) {
      flow.on_ack(bogus, &congestion);
      EXPECT_TRUE(send_all(flow).empty());
    }
    EXPECT_LE(flow.cumulative(), 4u);
    for (const auto& f : flow.in_flight()) {
      if (f.sequence > flow.forward()) {
        EXPECT_EQ(f.state, SendFlow::E_SENT) << f.sequence;
      }
    }

    // Now the numbers listed before go out, and the far end says what it has:
    // everything up to 5, and 7.
    enqueue(5);
    ASSERT_EQ(send_all(flow), (std::vector<uint64_t>{5, 6, 7, 8, 9}));
    flow.on_ack(ack_of(5, 16, {7}), &congestion);
    EXPECT_TRUE(send_all(flow).empty());
    for (const auto& f : flow.in_flight()) {
      if (f.sequence > 5) {
        EXPECT_EQ(f.state, f.sequence == 7 ? SendFlow::E_ACKED : SendFlow::E_SENT) << f.sequence;
      }
    }
    flow.on_ack(ack_of(9), &congestion);
    EXPECT_TRUE(flow.is_idle());
    EXPECT_EQ(flow.held_bytes(), 0u);
    ASSERT_EQ(flow.completions().size(), 9u);
    for (const auto& done : flow.completions()) EXPECT_EQ(done.code, SendFlow::DELIVERED);

    // Closing: an acknowledgement past the end marker before it went out does
    // not end the flow; the marker goes out and its acknowledgement does.
    flow.close(false);
    AckInfo past_end = ack_of(far, 16, {far + 2});
    flow.on_ack(past_end, &congestion);
    EXPECT_EQ(flow.state.load(), FlowBase::S_CLOSED);
    flow.prepare(false);
    UserDataChunk chunk;
    ASSERT_EQ(flow.next_fragment(200, true, chunk), SendFlow::FRAGMENT_FILLED);
    EXPECT_EQ(chunk.sequence, 10u);
    EXPECT_TRUE(chunk.final);
    flow.on_ack(ack_of(10), &congestion);
    EXPECT_EQ(flow.state.load(), FlowBase::S_FINISHED);

    EXPECT_EQ(congestion.losses, 0);
    EXPECT_FALSE(log.contains("Nak packet"));
  }
}

// A message given up while its fragment waited to go out (it no longer fit)
// stays given up when the far end lists that fragment's number anyway.
TEST(SendFlowTest, FragmentGivenUpBeforeItWentOutStaysGivenUpWhenListed) {
  SendFlow flow = make_send_flow();
  test_message sent(1500), dropped(100), later(10);
  flow.enqueue(sent.message);
  ASSERT_EQ(send_all(flow, 1300), (std::vector<uint64_t>{1, 2}));
  flow.on_ack(ack_of(0, 0), nullptr);  // no credit: the next fragment waits
  flow.enqueue(dropped.message);
  EXPECT_TRUE(send_all(flow, 1300).empty());
  flow.on_ack(ack_of(0, 16), nullptr);
  flow.prepare(false);
  UserDataChunk chunk;
  ASSERT_EQ(flow.next_fragment(60, true, chunk), SendFlow::NO_ROOM);
  flow.cancel_current();
  flow.enqueue(later.message);
  ASSERT_EQ(send_all(flow), (std::vector<uint64_t>{4}));

  flow.on_ack(ack_of(0, 16, {3, 4}), nullptr);
  flow.on_ack(ack_of(4), nullptr);
  ASSERT_EQ(flow.completions().size(), 3u);
  EXPECT_EQ(flow.completions()[0].message.get(), sent.message);
  EXPECT_EQ(flow.completions()[0].code, SendFlow::DELIVERED);
  EXPECT_EQ(flow.completions()[1].message.get(), dropped.message);
  EXPECT_EQ(flow.completions()[1].code, SendFlow::GIVEN_UP);
  EXPECT_EQ(flow.completions()[2].code, SendFlow::DELIVERED);
}

TEST(SendFlowDeathTest, QueueingOnAClosedFlowIsAProgrammingError) {
  SendFlow flow = make_send_flow();
  flow.close(false);
  test_message m(10);
  EXPECT_DEATH(flow.enqueue(m.message), "Assert failed: state.load\\(\\) == S_OPEN");
  m.message->release();
}

TEST(CongestionControlTest, WindowGrowthLossAndTimeout) {
  log_capture log(1);
  impl::ccc::v1 ccc;
  EXPECT_EQ(ccc.window(), 1u);
  EXPECT_EQ(ccc.credit(), 1u);
  EXPECT_EQ(ccc.threshold(), 128u);

  std::vector<uint32_t> windows;
  for (int i = 0; i < 72; ++i) {
    ccc.on_ack();
    windows.push_back(ccc.window());
  }
  EXPECT_EQ(std::vector<uint32_t>(windows.begin(), windows.begin() + 10),
            (std::vector<uint32_t>{2, 4, 8, 16, 32, 64, 128, 130, 132, 134}));
  EXPECT_EQ(windows[70], 256u);
  EXPECT_EQ(windows[71], 256u);
  EXPECT_EQ(ccc.credit(), 256u);

  // 256 → 182 → 129 → 92, then +2 above the threshold up to 100.
  ccc.on_loss();
  EXPECT_EQ(ccc.window(), 182u);
  ccc.on_loss();
  ccc.on_loss();
  EXPECT_EQ(ccc.window(), 92u);
  EXPECT_EQ(ccc.threshold(), 65u);
  for (int i = 0; i < 4; ++i) ccc.on_ack();
  ASSERT_EQ(ccc.window(), 100u);
  ccc.on_loss();
  EXPECT_EQ(ccc.window(), 71u);
  EXPECT_EQ(ccc.threshold(), 51u);
  EXPECT_TRUE(log.contains("ccc downgrade to 71/51"));

  ccc.on_timeout();
  EXPECT_EQ(ccc.window(), 1u);
  EXPECT_EQ(ccc.credit(), 1u);
  EXPECT_TRUE(log.contains("ccc slow start "));

  EXPECT_EQ(ccc.consume(5), 0u);
  ccc.add_credit(10);
  EXPECT_EQ(ccc.credit(), 1u);  // never above the window
  EXPECT_TRUE(ccc.can_send(1));
  EXPECT_FALSE(ccc.can_send(2));
}

TEST(SendFlowsTest, RetransmissionTimerBacksOffTo10Seconds) {
  core::common::ScopedManualClock clock;
  Session session(2);
  SendFlows& flows = ensure_send_flows(session);
  flows.arm();
  EXPECT_EQ(flows.interval_ms(), 600u);  // RTO 450 + 150
  EXPECT_EQ(flows.remaining_ms(), 600);
  clock->advanceMillis(700);
  EXPECT_EQ(flows.remaining_ms(), -100);

  std::vector<uint32_t> intervals;
  for (int i = 0; i < 9; ++i) {
    flows.backoff();
    intervals.push_back(flows.interval_ms());
  }
  EXPECT_EQ(intervals, (std::vector<uint32_t>{854, 1216, 1732, 2468, 3516, 5010, 7139, 10000, 10000}));
  EXPECT_EQ(flows.remaining_ms(), 10000);
  auto* congestion = static_cast<impl::ccc::v1*>(flows.congestion_control());
  EXPECT_EQ(congestion->window(), 1u);
  EXPECT_TRUE(flows.can_send());
  congestion->consume(1);
  EXPECT_FALSE(flows.can_send());
}

}  // namespace
}  // namespace rtmfplib

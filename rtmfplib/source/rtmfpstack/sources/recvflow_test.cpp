#include "rtmfplib/source/rtmfpstack/include/recvflow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's count of the bytes the program holds.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "engine/core/common/clock.h"
#include "rtmfplib/source/rtmfpstack/include/stack_if_message.h"
#include "rtmfplib/source/rtmfpstack/include/sendflow.h"
#include "rtmfplib/source/rtmfpstack/include/settings.h"
#include "rtmfplib/source/rtmfpstack/sources/recvflow_reference.h"
#include "rtmfplib/source/rtmfpstack/sources/stack_test_support.h"

namespace rtmfplib {
namespace {

using testing::hex;
using testing::log_capture;

constexpr uint64_t kFlowId = 5;

// One fragment and the bytes it points to.
struct fragment {
  UserDataChunk chunk;
  std::string data;

  fragment(uint64_t sequence, uint64_t offset, uint8_t control = FRAGMENT_WHOLE, std::string bytes = "x")
      : data(std::move(bytes)) {
    chunk.flow_id = kFlowId;
    chunk.sequence = sequence;
    chunk.fsn_offset = offset;
    chunk.fragment_control = control;
  }
  fragment& abandoned() {
    chunk.abandon = true;
    return *this;
  }
  fragment& final() {
    chunk.final = true;
    return *this;
  }
  const UserDataChunk& get() {
    chunk.data = reinterpret_cast<const uint8_t*>(data.data());
    chunk.data_length = static_cast<uint32_t>(data.size());
    return chunk;
  }
};

RecvFlow make_flow() { return RecvFlow(2, kFlowId, FLOW_NONE, METADATA_NONE, 0, 0); }

// Delivers every ready message, each into its own message object.
std::vector<std::string> deliver_all(RecvFlow& flow) {
  std::vector<std::string> out;
  while (flow.message_ready()) {
    auto* message = stack_if::st::stack_if_message_v1::create();
    if (flow.deliver(*message)) out.emplace_back(reinterpret_cast<const char*>(message->buffer()), message->size());
    message->release();
  }
  return out;
}

size_t missing_entries(const RecvFlow& flow) {
  size_t n = 0;
  for (const RecvFlow::entry& e : flow.entries()) n += e.missing;
  return n;
}

TEST(RecvFlowTest, InOrderWholeFragmentsAreThreeMessagesWithNothingListed) {
  RecvFlow flow = make_flow();
  for (uint64_t s = 1; s <= 3; ++s) {
    fragment f(s, s, FRAGMENT_WHOLE, "m" + std::to_string(s));
    flow.receive(f.get());
  }
  EXPECT_EQ(flow.next_expected(), 4u);
  EXPECT_EQ(flow.pending_messages(), 3u);
  AckInfo ack;
  int32_t size = 0;
  bool bitmap = false;
  ASSERT_TRUE(flow.take_ack(ack, size, bitmap));
  EXPECT_EQ(ack.cumulative, 3u);
  EXPECT_TRUE(ack.numbers().empty());
  // Free blocks of 1024 bytes: the flow holds its three messages (data and
  // entries).
  EXPECT_EQ(flow.held_bytes(), 3 * (RecvFlow::entry_cost + RecvFlow::data_cost(2)));
  EXPECT_EQ(ack.buffer_blocks, ((12u << 20) - flow.held_bytes()) / 1024);
  EXPECT_TRUE(flow.first_message());
  EXPECT_EQ(deliver_all(flow), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_FALSE(flow.first_message());
  EXPECT_EQ(flow.entry_count(), 0u);
  EXPECT_FALSE(flow.take_ack(ack, size, bitmap));
}

TEST(RecvFlowTest, GapAcknowledgesNowAndPrefersTheShorterBitmap) {
  RecvFlow flow = make_flow();
  fragment first(1, 1), third(3, 3);
  flow.receive(first.get());
  flow.receive(third.get());
  EXPECT_TRUE(flow.ack_now());
  AckInfo ack;
  int32_t size = 0;
  bool bitmap = false;
  ASSERT_TRUE(flow.take_ack(ack, size, bitmap));
  EXPECT_EQ(ack.flow_id, kFlowId);
  EXPECT_EQ(ack.cumulative, 1u);
  EXPECT_EQ(ack.numbers(), (std::vector<uint64_t>{3}));
  EXPECT_TRUE(bitmap);  // 1 byte of bitmap against 2 of ranges
  // flow id 1 + window 2 + cumulative 1, then the 1-byte bitmap.
  EXPECT_EQ(size, 5);
}

TEST(RecvFlowTest, RangesWinWhenTheGapIsWide) {
  RecvFlow flow = make_flow();
  fragment first(1, 1), far(100, 100);
  flow.receive(first.get());
  flow.receive(far.get());
  EXPECT_FALSE(flow.bitmap_preferred());
  // A missing run of 98 (1 byte) and a received run of 1 (1 byte): 2 bytes
  // against a 13-byte bitmap.
  EXPECT_EQ(flow.ack_size(), 1 + 2 + 1 + 2);
}

TEST(RecvFlowTest, ForwardSequenceNumberJumpOnAnEmptyFlow) {
  RecvFlow flow = make_flow();
  fragment f(5, 2);  // fsn 3
  flow.receive(f.get());
  EXPECT_EQ(flow.next_expected(), 4u);
  ASSERT_EQ(flow.entry_count(), 2u);
  EXPECT_EQ(flow.entries()[0].sequence, 4u);
  EXPECT_TRUE(flow.entries()[0].missing);
  EXPECT_FALSE(flow.entries()[1].missing);
}

TEST(RecvFlowTest, RepeatedFragmentOnlyAcknowledges) {
  log_capture log(2);
  RecvFlow flow = make_flow();
  fragment f1(1, 1, FRAGMENT_WHOLE, "a"), f3(3, 3, FRAGMENT_WHOLE, "c");
  flow.receive(f1.get());
  flow.receive(f3.get());
  AckInfo ack;
  int32_t size = 0;
  bool bitmap = false;
  flow.take_ack(ack, size, bitmap);

  fragment again(3, 3, FRAGMENT_WHOLE, "changed");
  flow.receive(again.get());
  EXPECT_TRUE(flow.ack_now());
  EXPECT_TRUE(log.contains("Flow 5: fragment 3 is duplicated"));
  EXPECT_EQ(flow.next_expected(), 2u);
  EXPECT_EQ(flow.entry_count(), 3u);
  EXPECT_EQ(flow.entries()[2].data, testing::text_bytes("c"));

  fragment old(1, 1);
  flow.receive(old.get());
  EXPECT_TRUE(flow.ack_now());
  EXPECT_TRUE(log.contains("Flow 5: fragment 1 is duplicated to an old segment"));
  EXPECT_EQ(deliver_all(flow), (std::vector<std::string>{"a"}));
}

TEST(RecvFlowTest, FragmentsReassembleInOrderAfterWhatTheMessageHolds) {
  RecvFlow flow = make_flow();
  fragment a(1, 1, FRAGMENT_FIRST, "ab"), c(3, 3, FRAGMENT_LAST, "ef"), b(2, 2, FRAGMENT_MIDDLE, "cd");
  flow.receive(a.get());
  flow.receive(c.get());
  EXPECT_FALSE(flow.message_ready());
  flow.receive(b.get());
  ASSERT_TRUE(flow.message_ready());
  auto* message = stack_if::st::stack_if_message_v1::create();
  message->resize(2);
  message->buffer()[0] = 'z';
  message->buffer()[1] = 'z';
  ASSERT_TRUE(flow.deliver(*message));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(message->buffer()), message->size()), "zzabcdef");
  message->release();
  EXPECT_EQ(flow.entry_count(), 0u);
}

TEST(RecvFlowTest, AbandonedFragmentsDropTheirMessage) {
  struct Case {
    const char* name;
    std::vector<fragment> fragments;
    std::vector<std::string> delivered;
  } cases[] = {
      {"abandoned middle",
       {fragment(1, 1, FRAGMENT_FIRST, "a"), fragment(2, 2, FRAGMENT_MIDDLE).abandoned(),
        fragment(3, 3, FRAGMENT_WHOLE, "c")},
       {"c"}},
      // The forward sequence number gives up 2 and 3, which never arrived.
      {"abandoned by the forward sequence number",
       {fragment(1, 1, FRAGMENT_FIRST, "a"), fragment(4, 1, FRAGMENT_WHOLE, "d")},
       {"d"}},
      {"abandoned whole before a message", {fragment(1, 1).abandoned(), fragment(2, 2, FRAGMENT_WHOLE, "b")}, {"b"}},
  };
  for (Case& c : cases) {
    RecvFlow flow = make_flow();
    for (fragment& f : c.fragments) flow.receive(f.get());
    EXPECT_EQ(deliver_all(flow), c.delivered) << c.name;
    EXPECT_EQ(flow.pending_messages(), 0u) << c.name;
  }
}

TEST(RecvFlowTest, FinalFragmentFinishesAndLateFragmentsRestartTheLinger) {
  core::common::ScopedManualClock clock;
  log_capture log;
  RecvFlow flow = make_flow();
  fragment first(1, 1, FRAGMENT_WHOLE, "a");
  fragment last = fragment(2, 2, FRAGMENT_WHOLE, "b").final();
  flow.receive(first.get());
  flow.receive(last.get());
  EXPECT_TRUE(flow.ack_now());
  EXPECT_EQ(flow.state.load(), FlowBase::S_FINISHED);
  EXPECT_EQ(flow.final_sequence(), 2u);
  EXPECT_EQ(flow.linger_remaining_ms(), 120000);
  EXPECT_TRUE(log.contains("Recv flow 5/2 enter linger state"));
  EXPECT_EQ(deliver_all(flow), (std::vector<std::string>{"a", "b"}));

  clock->advanceSeconds(60);
  AckInfo ack;
  int32_t size = 0;
  bool bitmap = false;
  flow.take_ack(ack, size, bitmap);
  flow.receive(last.get());
  EXPECT_TRUE(flow.ack_now());
  EXPECT_TRUE(flow.ack_pending());
  EXPECT_EQ(flow.linger_remaining_ms(), 120000);

  fragment beyond(3, 3);
  flow.receive(beyond.get());  // above the final number: ignored
  EXPECT_FALSE(flow.ack_now());
}

TEST(RecvFlowTest, UnsupportedMandatoryOptionClosesTheFlowButKeepsAcknowledging) {
  log_capture log;
  RecvFlow flow = make_flow();
  fragment f(1, 1);
  f.chunk.has_options = true;
  f.chunk.option_flags = USERDATA_OPT_UNSUPPORTED;  // an option of type 0x07
  flow.receive(f.get());
  EXPECT_EQ(flow.state.load(), FlowBase::S_CLOSED);
  EXPECT_EQ(flow.exception_code, 0);
  EXPECT_TRUE(log.contains("Recv Flow 5/2 is closed with 0"));
  EXPECT_EQ(flow.next_expected(), 2u);

  fragment later(5, 5, FRAGMENT_WHOLE, "data");
  flow.receive(later.get());
  EXPECT_TRUE(flow.ack_now());
  EXPECT_EQ(flow.next_expected(), 6u);
  EXPECT_EQ(flow.entry_count(), 0u);
  EXPECT_FALSE(flow.message_ready());

  fragment end = fragment(6, 6).final();
  flow.receive(end.get());
  EXPECT_EQ(flow.state.load(), FlowBase::S_FINISHED);
}

TEST(RecvFlowTest, OptionsSetMetadataAndTheReturnAssociation) {
  RecvFlow flow = make_flow();
  fragment f(1, 1);
  f.chunk.has_options = true;
  f.chunk.option_flags = USERDATA_OPT_METADATA | USERDATA_OPT_RETURN_FLOW;
  f.chunk.metadata = hex("54 43 04 fa 89 01");
  f.chunk.return_flow_id = 3;
  flow.receive(f.get());
  EXPECT_EQ(flow.metadata_kind, METADATA_TC_FA_NUMBER);
  EXPECT_EQ(flow.associated, 3u);
  EXPECT_TRUE(flow.ack_now());
}

// A fragment far beyond the window must not make the flow allocate up to it:
// it is only acknowledged.
TEST(RecvFlowTest, FragmentBeyondTheWindowIsOnlyAcknowledged) {
  constexpr uint64_t far = uint64_t{1} << 40;
  {
    RecvFlow flow = make_flow();
    fragment f(far, far);  // forward sequence number 0
    flow.receive(f.get());
    EXPECT_LE(flow.entry_count(), RecvFlow::default_window);
    EXPECT_TRUE(flow.ack_now());
    EXPECT_TRUE(flow.ack_pending());
    EXPECT_EQ(flow.next_expected(), 1u);
    AckInfo ack;
    int32_t size = 0;
    bool bitmap = false;
    ASSERT_TRUE(flow.take_ack(ack, size, bitmap));
    EXPECT_EQ(ack.cumulative, 0u);
  }
  {
    RecvFlow flow = make_flow();
    fragment one(1, 1, FRAGMENT_FIRST, "a");
    flow.receive(one.get());
    AckInfo ack;
    int32_t size = 0;
    bool bitmap = false;
    flow.take_ack(ack, size, bitmap);
    fragment f(far, far - 1);  // forward sequence number 1
    flow.receive(f.get());
    EXPECT_LE(flow.entry_count(), RecvFlow::default_window);
    EXPECT_EQ(flow.entry_count(), 1u);
    EXPECT_TRUE(flow.ack_now());
    EXPECT_TRUE(flow.ack_pending());
    ASSERT_TRUE(flow.take_ack(ack, size, bitmap));
    EXPECT_EQ(ack.cumulative, 1u);
  }
}

TEST(RecvFlowTest, FullWindowTakesNoNewEntriesButItsHolesStillFill) {
  // A budget that holds a whole window of placeholders.
  stack_settings large = current_settings();
  large.recv_flow_buffer_bytes = 64u << 20;
  scoped_settings budget(large);
  RecvFlow flow = make_flow();
  fragment fits(RecvFlow::default_window, RecvFlow::default_window);  // fsn 0, entries 1 to 16383
  flow.receive(fits.get());
  EXPECT_EQ(flow.entry_count(), RecvFlow::default_window);
  // Room is still offered for the fragment the flow waits for.
  EXPECT_EQ(flow.buffer_blocks(), 2u);
  EXPECT_EQ(missing_entries(flow), RecvFlow::default_window - 1);
  EXPECT_TRUE(flow.ack_now());  // the list is near full

  fragment inside(5, 5);
  flow.receive(inside.get());
  EXPECT_FALSE(flow.entries()[4].missing);
  EXPECT_EQ(flow.entry_count(), RecvFlow::default_window);
  fragment beyond(RecvFlow::default_window + 1, RecvFlow::default_window + 1);
  flow.receive(beyond.get());
  EXPECT_EQ(flow.entry_count(), RecvFlow::default_window);
  EXPECT_FALSE(flow.ack_now());

  RecvFlow other = make_flow();
  fragment too_far(RecvFlow::default_window + 1, RecvFlow::default_window + 1);
  other.receive(too_far.get());
  EXPECT_EQ(other.entry_count(), 0u);
  EXPECT_TRUE(other.ack_now());
}

TEST(RecvFlowTest, MalformedNumbersAreIgnored) {
  RecvFlow flow = make_flow();
  fragment offset_above(3, 4);
  flow.receive(offset_above.get());
  fragment all_ones(FLOW_NONE, 1);
  flow.receive(all_ones.get());
  EXPECT_EQ(flow.entry_count(), 0u);
  EXPECT_FALSE(flow.ack_pending());
  EXPECT_EQ(flow.next_expected(), 0u);
}

TEST(RecvFlowTest, ProbeAcknowledgesNowAndTakeAckWithinNeedsTheRoom) {
  RecvFlow flow = make_flow();
  fragment f1(1, 1), f3(3, 3);
  flow.receive(f1.get());
  flow.receive(f3.get());
  AckInfo ack;
  bool bitmap = false;
  EXPECT_FALSE(flow.take_ack_within(4, ack, bitmap));
  EXPECT_TRUE(flow.ack_pending());
  ASSERT_TRUE(flow.take_ack_within(5, ack, bitmap));
  EXPECT_EQ(ack.numbers(), (std::vector<uint64_t>{3}));
  EXPECT_FALSE(flow.ack_pending());
  EXPECT_EQ(flow.acknowledged(), (std::vector<uint64_t>{3}));  // lent, not moved

  flow.probe();
  EXPECT_TRUE(flow.ack_now());
  EXPECT_TRUE(flow.ack_pending());
}

// The acknowledgement is kept up to date as fragments arrive; under loss,
// duplicates and reordering it always equals the walk over the entries, and
// the messages still come out whole and in order.
TEST(RecvFlowTest, AcknowledgementKeptAsFragmentsArriveEqualsTheWalkOverTheEntries) {
  std::mt19937_64 random(11);
  RecvFlow flow = make_flow();
  std::vector<uint64_t> outstanding;
  for (uint64_t s = 1; s <= 3000; ++s) outstanding.push_back(s);
  std::vector<std::string> got;
  size_t checked = 0;
  while (!outstanding.empty()) {
    // A window of the next numbers in random order, some lost and sent
    // again later, some twice.
    const size_t span = std::min<size_t>(outstanding.size(), 64);
    std::shuffle(outstanding.begin(), outstanding.begin() + static_cast<std::ptrdiff_t>(span), random);
    std::vector<uint64_t> again;
    for (size_t i = 0; i < span; ++i) {
      const uint64_t s = outstanding[i];
      if (random() % 5 == 0) {
        again.push_back(s);
        continue;
      }
      // Messages of three fragments.
      const uint8_t control = s % 3 == 1 ? FRAGMENT_FIRST : s % 3 == 2 ? FRAGMENT_MIDDLE : FRAGMENT_LAST;
      for (int copy = random() % 8 == 0 ? 2 : 1; copy > 0; --copy) {
        // The sender has given up nothing: its forward number is what was
        // acknowledged.
        const uint64_t forward = flow.next_expected() == 0 ? 0 : flow.next_expected() - 1;
        fragment f(s, s - std::min(forward, s), control, std::to_string(s) + ",");
        flow.receive(f.get());
        const testing::reference_ack walked = testing::walk_acknowledgement(flow);
        EXPECT_EQ(flow.acknowledged(), walked.listed);
        int32_t size = 0;
        bool bitmap = false;
        flow.ack_estimate(size, bitmap);
        EXPECT_EQ(size, walked.size);
        EXPECT_EQ(bitmap, walked.bitmap);
        ++checked;
      }
    }
    outstanding.erase(outstanding.begin(), outstanding.begin() + static_cast<std::ptrdiff_t>(span));
    outstanding.insert(outstanding.begin(), again.begin(), again.end());
    for (const std::string& message : deliver_all(flow)) got.push_back(message);
  }
  EXPECT_GT(checked, 3000u);
  ASSERT_EQ(got.size(), 1000u);
  for (uint64_t m = 0; m < 1000; ++m) {
    EXPECT_EQ(got[m], std::to_string(3 * m + 1) + "," + std::to_string(3 * m + 2) + "," + std::to_string(3 * m + 3) + ",");
  }
  EXPECT_EQ(flow.held_bytes(), 0u);
}

TEST(RecvFlowTest, DataPastTheByteBudgetIsNotTakenExceptTheFragmentAwaited) {
  log_capture log;
  // Room for ten fragments of 1 KiB after a gap at 1: the placeholder of 1
  // (with room for the fragment that fills it), each fragment's entry and
  // data, one run of received numbers (and the room for one more run that
  // taking a fragment asks for).
  const uint64_t one = RecvFlow::entry_cost + RecvFlow::data_cost(1024);
  const uint64_t limit = RecvFlow::entry_cost + RecvFlow::fill_reserve + 2 * RecvFlow::run_cost + 10 * one;
  stack_settings small = current_settings();
  small.recv_flow_buffer_bytes = limit;
  scoped_settings budget(small);
  recv_budget session;
  session.limit = 16 * 1024;
  RecvFlow flow(2, kFlowId, FLOW_NONE, METADATA_NONE, 0, 0, &session);
  const std::string kilobyte(1024, 'k');
  // 2 to 12 arrive while 1 is missing: ten fit.
  for (uint64_t s = 2; s <= 12; ++s) {
    fragment f(s, s, FRAGMENT_WHOLE, kilobyte);
    flow.receive(f.get());
  }
  EXPECT_EQ(flow.held_bytes(), limit - RecvFlow::run_cost);
  EXPECT_EQ(session.held, flow.held_bytes());
  EXPECT_EQ(flow.entries().back().sequence, 11u);  // 12 was not taken (nor acknowledged) and left no entry
  EXPECT_EQ(flow.acknowledged().size(), 10u);
  EXPECT_EQ(log.count("its buffer is full"), 1);
  EXPECT_EQ(flow.buffer_blocks(), 2u);

  // A second flow of the session has the rest of the session's budget.
  RecvFlow second(2, kFlowId + 1, FLOW_NONE, METADATA_NONE, 1, 1, &session);
  EXPECT_EQ(second.buffer_blocks(), (session.limit - session.held) / 1024);

  // A fragment far ahead asks for placeholders up to it: it is not taken
  // either, and leaves no entries behind.
  fragment far(2000, 2000, FRAGMENT_WHOLE, "x");
  second.receive(far.get());
  EXPECT_EQ(second.entry_count(), 0u);
  EXPECT_EQ(second.held_bytes(), 0u);

  // The awaited fragment is taken when the budget is full: eleven messages.
  fragment first(1, 1, FRAGMENT_WHOLE, kilobyte);
  flow.receive(first.get());
  EXPECT_EQ(deliver_all(flow).size(), 11u);
  EXPECT_EQ(flow.held_bytes(), 0u);
  EXPECT_EQ(session.held, 0u);
  EXPECT_EQ(flow.buffer_blocks(), limit / 1024);
}

// Bytes the process has allocated and not freed yet.
uint64_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// A peer fills every flow of several sessions with what costs the most to
// keep: fragments far ahead (placeholders up to them), one-byte fragments
// with one-byte gaps between them (an entry, a run and an allocation each),
// and messages that never end, arriving in order (1.2 MiB a flow, 77 MiB a
// session if nothing stopped them). Per session the memory stays within the
// session's budget and a fixed overhead: the session's objects and, per
// flow, the flow and the index blocks of its lists, at most 16 KiB.
TEST(RecvFlowBudgetTest, WhatAPeerMakesASessionHoldStaysWithinItsBudget) {
  constexpr uint64_t kOverheadPerFlow = 16 * 1024;
  const stack_settings settings = current_settings();
  const uint64_t flows_per_session = settings.max_flows_per_session;
  const std::string byte(1, 'b');
  const std::string packet(1200, 'p');
  struct Pattern {
    const char* name;
    std::function<void(RecvFlow&)> send;
  } patterns[] = {
      {"far fragments and one-byte gaps",
       [&](RecvFlow& flow) {
         fragment far(RecvFlow::default_window, RecvFlow::default_window, FRAGMENT_WHOLE, packet);
         flow.receive(far.get());
         for (uint64_t s = 2; s < 4096; s += 2) {
           fragment gap(s, s, FRAGMENT_WHOLE, byte);
           flow.receive(gap.get());
         }
       }},
      {"messages that never end",
       [&](RecvFlow& flow) {
         fragment first(1, 1, FRAGMENT_FIRST, packet);
         flow.receive(first.get());
         for (uint64_t s = 2; s <= 1024; ++s) {
           fragment middle(s, s, FRAGMENT_MIDDLE, packet);
           flow.receive(middle.get());
         }
       }},
  };
  for (const Pattern& pattern : patterns) {
    constexpr int kSessions = 2;
    const uint64_t before = heap_in_use();
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < kSessions; ++i) {
      sessions.push_back(std::make_unique<Session>(static_cast<uint32_t>(2 * i + 2)));
      RecvFlows& flows = ensure_recv_flows(*sessions.back());
      for (uint64_t id = 1; id <= flows_per_session; ++id) {
        RecvFlow* flow = flows.create(id);
        ASSERT_NE(flow, nullptr);
        pattern.send(*flow);
      }
      EXPECT_LE(flows.held_bytes(), settings.recv_session_buffer_bytes) << pattern.name;
    }
    const uint64_t per_session = (heap_in_use() - before) / kSessions;
    const uint64_t bound = settings.recv_session_buffer_bytes + flows_per_session * kOverheadPerFlow;
    std::printf("%s: %llu bytes per session (counted %llu), bound %llu (budget %llu + %llu per flow)\n",
                pattern.name, static_cast<unsigned long long>(per_session),
                static_cast<unsigned long long>(recv_flows_of(*sessions[0])->held_bytes()),
                static_cast<unsigned long long>(bound),
                static_cast<unsigned long long>(settings.recv_session_buffer_bytes),
                static_cast<unsigned long long>(kOverheadPerFlow));
    EXPECT_LE(per_session, bound) << pattern.name;
  }
}

// Three flows each bring a message larger than what the session leaves them
// while the others hold theirs: the flow that found no room first takes the
// session's reserve, finishes and delivers its message and hands the reserve
// on, so every message arrives.
TEST(RecvFlowBudgetTest, FlowsHoldingPartsOfMessagesTakeTheReserveInTurn) {
  stack_settings small = current_settings();
  small.recv_flow_buffer_bytes = 48 * 1024;
  small.recv_session_buffer_bytes = 64 * 1024;
  scoped_settings budget(small);
  Session session(2);
  RecvFlows& flows = ensure_recv_flows(session);
  constexpr uint64_t kFragments = 30;  // of 1 KiB each
  const std::string kilobyte(1024, 'k');
  std::vector<RecvFlow*> receiving;
  for (uint64_t id = 1; id <= 3; ++id) receiving.push_back(flows.create(id));
  std::vector<size_t> delivered(3, 0);
  bool refused = false;
  for (int round = 0; round < 1000; ++round) {
    bool all = true;
    for (size_t i = 0; i < receiving.size(); ++i) {
      RecvFlow& flow = *receiving[i];
      const uint64_t s = flow.next_expected() == 0 ? 1 : flow.next_expected();
      if (s > kFragments) continue;
      all = false;
      // The sender sends the fragment again until it is taken.
      const uint8_t control = s == 1 ? FRAGMENT_FIRST : s == kFragments ? FRAGMENT_LAST : FRAGMENT_MIDDLE;
      fragment f(s, s, control, kilobyte);
      flow.receive(f.get());
      refused = refused || flow.next_expected() <= s;
      for (const std::string& message : deliver_all(flow)) delivered[i] += message.size();
      EXPECT_LE(flows.held_bytes(), small.recv_session_buffer_bytes);
    }
    if (all) break;
  }
  EXPECT_TRUE(refused);  // the messages did not fit side by side
  EXPECT_EQ(delivered, std::vector<size_t>(3, kFragments * 1024));
  EXPECT_EQ(flows.held_bytes(), 0u);
}

TEST(RecvFlowTest, MessageGrowingPastTheLargestSizeRefusesTheFlow) {
  log_capture log;
  stack_settings small = current_settings();
  small.max_message_bytes = 4000;
  scoped_settings cap(small);
  RecvFlow flow = make_flow();
  const std::string part(1500, 'p');
  fragment a(1, 1, FRAGMENT_FIRST, part), b(2, 2, FRAGMENT_MIDDLE, part), c(3, 3, FRAGMENT_MIDDLE, part);
  flow.receive(a.get());
  flow.receive(b.get());
  EXPECT_EQ(flow.state.load(), FlowBase::S_OPEN);
  flow.receive(c.get());
  EXPECT_EQ(flow.state.load(), FlowBase::S_CLOSED);
  EXPECT_EQ(flow.exception_code, 0);
  EXPECT_EQ(flow.held_bytes(), 0u);
  EXPECT_TRUE(flow.ack_now());
  EXPECT_TRUE(log.contains("has a message over 4000 bytes, the flow is refused"));
}

TEST(FlowMetadataTest, SignaturesParseAndWrite) {
  struct Case {
    const char* bytes;
    int32_t kind;
  } cases[] = {
      {"54 43 04 fa 89 00", METADATA_TC_FA}, {"54 43 04 fa 89 07", METADATA_TC_FA_NUMBER},
      {"54 43 04 00", METADATA_TC},          {"54 43 04 07", METADATA_TC_NUMBER},
      {"54 43 04", METADATA_TC_NUMBER},      {"47 43 fa 89", METADATA_GC_FA},
      {"47 43", METADATA_GC},                {"47 43 00", METADATA_NONE},
      {"54 43", METADATA_NONE},              {"", METADATA_NONE},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_metadata(hex(c.bytes)), c.kind) << c.bytes;

  struct Written {
    int32_t kind;
    uint32_t number;
    const char* bytes;
  } written[] = {
      {METADATA_TC_NUMBER, 300, "54 43 04 82 2c"}, {METADATA_TC, 0, "54 43 04 00"}, {METADATA_GC, 0, "47 43"},
      {METADATA_TC_FA_NUMBER, 7, "54 43 04 fa 89 07"}, {METADATA_TC_FA, 0, "54 43 04 fa 89 00"},
      {METADATA_GC_FA, 0, "47 43 fa 89"},
  };
  for (const Written& w : written) {
    RecvFlow flow(2, 1, FLOW_NONE, w.kind, 0, w.number);
    EXPECT_EQ(write_metadata(flow), hex(w.bytes)) << w.kind;
  }

  log_capture log;
  RecvFlow unknown(2, 1, FLOW_NONE, 69, 0, 0);
  EXPECT_TRUE(write_metadata(unknown).empty());
  EXPECT_TRUE(log.contains("Unsupport metadata specified : 69"));
}

TEST(FlowCollectionTest, SessionHoldsAtMost64FlowsEachWayAndReusesSlots) {
  log_capture log;
  Session session(2);
  RecvFlows& receiving = ensure_recv_flows(session);
  SendFlows& sending = ensure_send_flows(session);
  EXPECT_EQ(&receiving, recv_flows_of(session));
  ASSERT_NE(sending.congestion_control(), nullptr);
  for (uint64_t id = 1; id <= 64; ++id) {
    ASSERT_NE(receiving.create(id), nullptr);
    ASSERT_NE(sending.create(id, METADATA_TC, FLOW_NONE), nullptr);
  }
  EXPECT_EQ(receiving.create(65), nullptr);
  EXPECT_EQ(sending.create(65, METADATA_TC, FLOW_NONE), nullptr);
  EXPECT_TRUE(log.contains("refuses recv flow 65"));
  EXPECT_TRUE(log.contains("refuses send flow 65"));

  EXPECT_EQ(receiving.find(10)->slot, 9);
  EXPECT_EQ(receiving.find(10)->key(), 19u);
  EXPECT_EQ(sending.find(10)->key(), 18u);
  ASSERT_TRUE(receiving.remove(10));
  EXPECT_EQ(receiving.at(9), nullptr);
  RecvFlow* again = receiving.create(65);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->slot, 9);
  EXPECT_EQ(again->number, 64u);
  EXPECT_EQ(receiving.size(), 64u);

  stack_settings settings = current_settings();
  settings.max_flows_per_session = 1;
  scoped_settings limited(settings);
  Session other(4);
  RecvFlows& few = ensure_recv_flows(other);
  EXPECT_NE(few.create(1), nullptr);
  EXPECT_EQ(few.create(2), nullptr);
}

TEST(FlowCollectionTest, HostingTokensAndPacketCount) {
  log_capture log;
  Session session(2);
  RecvFlows& flows = ensure_recv_flows(session);
  const uint32_t first = flows.host();
  EXPECT_EQ(first, 0x10001u);
  EXPECT_TRUE(flows.token_current(first));
  const uint32_t second = flows.host();
  EXPECT_TRUE(log.contains("Flows (1) duplicate hosting "));
  EXPECT_FALSE(flows.token_current(first));
  EXPECT_TRUE(flows.token_current(second));
  flows.unhost();
  EXPECT_FALSE(flows.hosted());

  EXPECT_FALSE(flows.any_packets());
  flows.count_packet();
  EXPECT_TRUE(flows.any_packets());
  EXPECT_FALSE(flows.ack_due());
  flows.count_packet();
  EXPECT_TRUE(flows.ack_due());
  flows.reset_packets();
  EXPECT_FALSE(flows.any_packets());
  EXPECT_EQ(flows.ack_delay(), 225u);  // RTO 450 before the session is established
}

}  // namespace
}  // namespace rtmfplib

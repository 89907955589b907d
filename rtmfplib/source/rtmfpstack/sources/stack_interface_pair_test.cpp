// Two stacks through the rendezvous stand-in, driven through the public
// interface only, on the manual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/clock.h"
#include "rtmfplib/source/rtmfpstack/include/rtmfpstack.h"
#include "rtmfplib/source/rtmfpstack/include/sendflow.h"
#include "rtmfplib/source/rtmfpstack/include/settings.h"
#include "rtmfplib/source/rtmfpstack/include/stack_if_v1.h"
#include "rtmfplib/source/rtmfpstack/sources/core_test_support.h"
#include "rtmfplib/source/rtmfpstack/sources/stack_interface_test_support.h"
#include "rtmfplib/source/rtmfpstack/sources/stack_test_support.h"

namespace rtmfplib {
namespace {

using testing::log_capture;
using testing::new_stack;
using testing::recording_events;
using testing::sim_loop;
using testing::stack_ptr;
using testing::text_message;
using testing_support::RtmfpRendezvous;

stack_settings pair_settings() {
  stack_settings settings = current_settings();
  settings.allow_loopback_peers = true;
  return settings;
}

class StackPairTest : public ::testing::Test {
 protected:
  // One stack with its session to the stand-in.
  struct side {
    stack_ptr stack = new_stack();
    rtmfpstack::Session* server = nullptr;
    recording_events server_events;
  };

  void SetUp() override {
    for (side* s : {&a_, &b_}) {
      ASSERT_NE(s->stack, nullptr);
      add(*s->stack);
      s->server = s->stack->create_session();
      ASSERT_EQ(s->server->set_events(&s->server_events), 0);
      ASSERT_EQ(s->server->connect(server_.url()), 0);
    }
    ASSERT_TRUE(loop_.run_until([&] { return a_.server_events.has("connected 0") && b_.server_events.has("connected 0"); }));
    b_.server_events.events_for_new = &b_peer_events_;
  }
  void TearDown() override {
    for (rtmfpstack::Session* session : held_) session->release();
    for (side* s : {&a_, &b_}) {
      if (s->server != nullptr) s->server->release();
      loop_.remove(s->stack.get());
    }
  }

  void add(rtmfpstack& stack) { testing::add_stack(loop_, stack); }

  // A session from a to b through the stand-in, accepted by b.
  rtmfpstack::Session* open_peer(recording_events& events) {
    rtmfpstack::Session* peer = a_.stack->create_session();
    held_.push_back(peer);
    EXPECT_EQ(peer->set_events(&events), 0);
    EXPECT_EQ(peer->connect_peer(a_.server, b_.server->near_peer_id()), 0);
    const size_t offered = b_.server_events.offered.size();
    EXPECT_TRUE(loop_.run_until([&] { return events.has("connected 0") && b_.server_events.offered.size() > offered; }));
    if (b_.server_events.offered.size() > offered) held_.push_back(b_.server_events.offered.back());
    return peer;
  }

  log_capture logs_;
  core::common::ScopedManualClock clock_;
  scoped_settings settings_{pair_settings()};
  boost::asio::io_context io_;
  RtmfpRendezvous server_{io_};
  sim_loop loop_{clock_.clock(), io_};
  side a_;
  side b_;
  recording_events b_peer_events_;
  std::vector<rtmfpstack::Session*> held_;
};

TEST_F(StackPairTest, PeersOpenFlowsExchangeMessagesAndCloseThem) {
  // Both server sessions know their own and the stand-in's identities.
  for (side* s : {&a_, &b_}) {
    EXPECT_TRUE(s->server->is_connected());
    ASSERT_NE(s->server->near_peer_id(), nullptr);
    ASSERT_NE(s->server->far_peer_id(), nullptr);
    ASSERT_NE(s->server->near_nonce(), nullptr);
    EXPECT_EQ(s->server->address()->port, server_.port());
    EXPECT_EQ(*s->server->url(), server_.url());
  }

  recording_events a_peer_events;
  rtmfpstack::Session* peer = open_peer(a_peer_events);
  ASSERT_EQ(b_.server_events.new_far_peer_ids.size(), 1u);
  EXPECT_EQ(b_.server_events.new_far_peer_ids[0], std::string(reinterpret_cast<const char*>(a_.server->near_peer_id()), 32));
  EXPECT_EQ(std::memcmp(peer->far_peer_id(), b_.server->near_peer_id(), 32), 0);
  rtmfpstack::Session* accepted = b_.server_events.offered.at(0);
  EXPECT_TRUE(accepted->is_connected());

  // a opens flow 2; b sees it as its flow 2 with the peer-session word.
  const uint64_t flow = peer->new_flow_id();
  EXPECT_EQ(flow, 2u);
  ASSERT_EQ(peer->write_meta(flow, text_message(*a_.stack, "hello"), 2), 0);
  ASSERT_TRUE(loop_.run_until([&] { return b_peer_events_.has("message 2 hello 0") && a_peer_events.has("written 2 0"); }));
  EXPECT_EQ(b_peer_events_.calls.front(), "flow_opened 2 130");  // 2 | 128

  // b answers on its flow 2, which names a's flow: a hears it on flow 2
  // without a new flow.
  ASSERT_EQ(accepted->write_meta(2, text_message(*b_.stack, "back"), 2), 0);
  ASSERT_EQ(peer->write(flow, text_message(*a_.stack, "more"), nullptr), 0);
  ASSERT_TRUE(loop_.run_until([&] { return a_peer_events.has("message 2 back 0") && b_peer_events_.has("message 2 more 0"); }));
  for (const std::string& call : a_peer_events.calls) EXPECT_EQ(call.rfind("flow_opened", 0), std::string::npos) << call;

  // b closes its flow 2, which refuses a's: a's flow is closed.
  accepted->close_flow(2);
  ASSERT_TRUE(loop_.run_until([&] { return a_peer_events.has("flow_closed 0 2"); }));
  EXPECT_TRUE(peer->is_connected());
}

TEST_F(StackPairTest, RefusedPeerSessionIsClosed) {
  b_.server_events.accept = false;
  recording_events a_peer_events;
  rtmfpstack::Session* peer = a_.stack->create_session();
  held_.push_back(peer);
  ASSERT_EQ(peer->set_events(&a_peer_events), 0);
  ASSERT_EQ(peer->connect_peer(a_.server, b_.server->near_peer_id()), 0);
  ASSERT_TRUE(loop_.run_until([&] {
    return !a_peer_events.calls.empty() && a_peer_events.calls.back().rfind("disconnected", 0) == 0;
  })) << ::testing::PrintToString(a_peer_events.calls);
  EXPECT_EQ(b_.server_events.new_far_peer_ids.size(), 1u);
  EXPECT_TRUE(b_.server->is_connected());
  EXPECT_FALSE(peer->is_connected());
}

// Both ends open a session to each other in the same turn, so each receives
// the other's IIKeying while waiting for its own RIKeying. The end with the
// greater peer id keeps its handshake; the other gives its own up (106) and
// answers, so one session opens, at once, and carries messages.
TEST_F(StackPairTest, CrossingSessionsSettleOnTheOneOfTheGreaterPeerId) {
  recording_events a_incoming;
  a_.server_events.events_for_new = &a_incoming;
  recording_events a_events, b_events;
  rtmfpstack::Session* from_a = a_.stack->create_session();
  rtmfpstack::Session* from_b = b_.stack->create_session();
  held_.push_back(from_a);
  held_.push_back(from_b);
  ASSERT_EQ(from_a->set_events(&a_events), 0);
  ASSERT_EQ(from_b->set_events(&b_events), 0);
  const int64_t start = core::common::getTimeMicros();
  ASSERT_EQ(from_a->connect_peer(a_.server, b_.server->near_peer_id()), 0);
  ASSERT_EQ(from_b->connect_peer(b_.server, a_.server->near_peer_id()), 0);

  const bool a_prevails = std::memcmp(a_.server->near_peer_id(), b_.server->near_peer_id(), 32) > 0;
  rtmfpstack::Session* kept = a_prevails ? from_a : from_b;
  recording_events& kept_events = a_prevails ? a_events : b_events;
  recording_events& gave_way_events = a_prevails ? b_events : a_events;
  side& answering = a_prevails ? b_ : a_;
  side& opening = a_prevails ? a_ : b_;
  recording_events& answering_events = a_prevails ? b_peer_events_ : a_incoming;
  ASSERT_TRUE(loop_.run_until([&] { return kept_events.has("connected 0") && gave_way_events.has("connected 106"); },
                              10000))
      << ::testing::PrintToString(a_events.calls) << ::testing::PrintToString(b_events.calls);
  EXPECT_LT(core::common::getTimeMicros() - start, 3'000'000);
  EXPECT_TRUE(logs_.contains("to the same peer, which goes on"));
  EXPECT_TRUE(logs_.contains("to the same peer, which gives way"));
  ASSERT_EQ(answering.server_events.offered.size(), 1u);
  EXPECT_TRUE(opening.server_events.offered.empty());
  rtmfpstack::Session* accepted = answering.server_events.offered[0];
  held_.push_back(accepted);

  const uint64_t flow = kept->new_flow_id();
  ASSERT_EQ(kept->write_meta(flow, text_message(a_prevails ? *a_.stack : *b_.stack, "hello"), 2), 0);
  ASSERT_TRUE(loop_.run_until([&] { return answering_events.has("message 2 hello 0"); }));
  // Nothing else opens or closes later.
  loop_.run_for(100000);
  EXPECT_EQ(answering.server_events.offered.size(), 1u);
  EXPECT_TRUE(opening.server_events.offered.empty());
  EXPECT_EQ(kept_events.calls.front(), "connected 0");
  for (const std::string& call : kept_events.calls) EXPECT_EQ(call.rfind("disconnected", 0), std::string::npos);
  EXPECT_EQ(gave_way_events.calls, std::vector<std::string>{"connected 106"});
  EXPECT_TRUE(kept->is_connected());
  EXPECT_TRUE(accepted->is_connected());
}

// A peer session nobody answers gives up at the connect time-out (110), not
// after the 95 s lifetime of other handshakes.
TEST_F(StackPairTest, PeerSessionWithoutAnAnswerGivesUpAtTheConnectTimeout) {
  recording_events events;
  rtmfpstack::Session* peer = a_.stack->create_session();
  held_.push_back(peer);
  ASSERT_EQ(peer->set_events(&events), 0);
  uint8_t nobody[32];
  std::memset(nobody, 0xEE, sizeof nobody);
  const int64_t start = core::common::getTimeMicros();
  ASSERT_EQ(peer->connect_peer(a_.server, nobody), 0);
  ASSERT_TRUE(loop_.run_until([&] { return !events.calls.empty(); }, 120000));
  const int64_t elapsed_ms = (core::common::getTimeMicros() - start) / 1000;
  EXPECT_EQ(events.calls, std::vector<std::string>{"connected 110"});
  EXPECT_GE(elapsed_ms, 10000);
  EXPECT_LE(elapsed_ms, 10200);
  EXPECT_FALSE(peer->is_connected());
}

// Sessions used and released on a second thread while the test's thread
// polls: nothing is used after its release, and no event reaches a session
// once its release has returned.
TEST_F(StackPairTest, SessionsWrittenClosedAndReleasedOnAnotherThread) {
  b_peer_events_.keep_messages = false;
  recording_events a_peer_events;
  a_peer_events.keep_messages = false;
  rtmfpstack::Session* peer = open_peer(a_peer_events);
  held_.erase(held_.begin());  // released on the other thread
  const uint64_t flow = peer->new_flow_id();
  ASSERT_EQ(peer->write_meta(flow, text_message(*a_.stack, "open"), 1), 0);
  ASSERT_TRUE(loop_.run_until([&] { return b_peer_events_.messages == 1; }));

  recording_events dropped_events;
  std::atomic<bool> done{false};
  std::thread other([&] {
    for (int i = 0; i < 300; ++i) {
      rtmfpstack::Message* message = text_message(*a_.stack, "message " + std::to_string(i));
      if (peer->write(flow, message, nullptr) != 0) message->release();
      if (i % 50 == 0) {
        // A session that goes while it connects.
        rtmfpstack::Session* short_lived = a_.stack->create_session();
        short_lived->set_events(&dropped_events);
        short_lived->connect_peer(a_.server, b_.server->near_peer_id());
        short_lived->release();
      }
    }
    peer->close_flow(flow);
    peer->release();
    a_peer_events.after_release = true;
    done = true;
  });
  // Simulated time waits for the thread: its writes, not time-outs, are
  // what this is about.
  loop_.hold_while([&]() -> const char* { return done ? nullptr : "the writing thread"; }, &other);
  const bool finished = loop_.run_until([&] { return done.load(); });
  other.join();
  loop_.remove(&other);
  ASSERT_TRUE(finished);
  loop_.run_for(1000);
  EXPECT_EQ(a_peer_events.late_events.load(), 0);
  EXPECT_GT(b_peer_events_.messages, 1u);
  EXPECT_TRUE(dropped_events.calls.empty()) << ::testing::PrintToString(dropped_events.calls);
}

// b stops answering (nothing polls it) while a writes on: a's send queue is
// held at its caps, the write past a cap is refused with 11 (the message
// stays the caller's) and the session counts as full, however long a keeps
// sending again. Once b answers, everything arrives, the queue empties and
// writes are taken again.
TEST_F(StackPairTest, PeerThatNeverAcknowledgesHoldsTheSendQueueAtItsCap) {
  stack_settings caps = pair_settings();
  caps.send_flow_queue_bytes = 96 * 1024;
  caps.send_session_queue_bytes = 160 * 1024;
  scoped_settings small(caps);
  b_peer_events_.keep_messages = false;
  recording_events a_peer_events;
  a_peer_events.keep_messages = false;
  rtmfpstack::Session* peer = open_peer(a_peer_events);
  const auto message = [&] {
    rtmfpstack::Message* m = a_.stack->create_message();
    m->resize(16 * 1024);
    return m;
  };
  const uint64_t flow = peer->new_flow_id();
  ASSERT_EQ(peer->write_meta(flow, message(), 2), 0);
  ASSERT_TRUE(loop_.run_until([&] { return a_peer_events.written == 1; }));
  EXPECT_EQ(peer->queued_bytes(), 0u);

  loop_.remove(b_.stack.get());
  // Flow by flow up to the flow's cap, then up to the session's.
  struct Step {
    uint64_t flow;
    int taken;
    uint64_t queued;
  } steps[] = {{flow, 6, 96 * 1024}, {peer->new_flow_id(), 4, 160 * 1024}};
  for (const Step& step : steps) {
    int taken = 0;
    while (taken < 100) {
      rtmfpstack::Message* m = message();
      const int32_t result = step.flow == flow ? peer->write(step.flow, m, nullptr) : peer->write_meta(step.flow, m, 2);
      if (result != 0) {
        EXPECT_EQ(result, 11);
        m->release();
        break;
      }
      ++taken;
    }
    EXPECT_EQ(taken, step.taken) << "flow " << step.flow;
    EXPECT_EQ(peer->queued_bytes(), step.queued) << "flow " << step.flow;
  }
  EXPECT_TRUE(peer->send_queue_full());
  EXPECT_TRUE(logs_.contains("its send queue is full: writes are refused"));

  // Time passes, a sends again and again: what its flows hold stays.
  loop_.run_for(5000);
  rtmfpstack::Message* refused = message();
  EXPECT_EQ(peer->write(flow, refused, nullptr), 11);
  refused->release();
  auto& core = dynamic_cast<stack_core::st::v1&>(dynamic_cast<stack_if::st::v1&>(*a_.stack).core());
  Session* held = core.find_session(static_cast<uint32_t>(dynamic_cast<stack_interface_session*>(peer)->session_id()));
  ASSERT_NE(held, nullptr);
  SendFlows* flows = send_flows_of(*held);
  ASSERT_NE(flows, nullptr);
  uint64_t in_flows = 0;
  for (size_t slot = 0; slot < flows->slot_count(); ++slot) {
    if (const SendFlow* f = flows->at(static_cast<int32_t>(slot))) in_flows += f->held_bytes();
  }
  EXPECT_EQ(in_flows, 160u * 1024);
  EXPECT_EQ(a_peer_events.written, 1u);

  add(*b_.stack);
  ASSERT_TRUE(loop_.run_until([&] { return a_peer_events.written == 11 && peer->queued_bytes() == 0; }))
      << a_peer_events.written << " written, " << peer->queued_bytes() << " bytes queued";
  EXPECT_EQ(b_peer_events_.messages, 11u);
  EXPECT_FALSE(peer->send_queue_full());
  EXPECT_EQ(peer->write(flow, message(), nullptr), 0);
}

TEST_F(StackPairTest, DestroyingAStackWithAConnectPendingDeliversNothing) {
  stack_ptr stack = new_stack();
  recording_events events;
  rtmfpstack::Session* session = stack->create_session();
  ASSERT_EQ(session->set_events(&events), 0);
  ASSERT_EQ(session->connect(server_.url()), 0);
  int reason = 0;
  stack->poll(&reason);  // the hello leaves; the stand-in is not polled
  stack.reset();
  io_.poll();
  EXPECT_TRUE(events.calls.empty());
  // The session the user still holds is safe to close and release.
  session->close();
  EXPECT_FALSE(session->is_connected());
  session->release();
}

}  // namespace
}  // namespace rtmfplib

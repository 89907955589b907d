#include "rtmfplib/source/rtmfpstack/include/session.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "engine/core/common/clock.h"
#include "rtmfplib/source/rtmfpstack/include/handshake.h"
#include "rtmfplib/source/rtmfpstack/sources/stack_test_support.h"

namespace rtmfplib {
namespace {

using testing::hex;

std::unique_ptr<Session> open_session(bool initiator, int32_t state = SessionBase::S_OPEN) {
  auto session = std::make_unique<Session>(initiator ? 2 : 0);
  session->initiator = initiator ? 1 : 0;
  session->state = state;
  session->established = std::make_unique<EstablishedSession>(*session);
  return session;
}

PacketHeader far_header(uint16_t timestamp, bool with_echo = false, uint16_t echo = 0) {
  PacketHeader header;
  header.ts = true;
  header.timestamp = timestamp;
  header.tse = with_echo;
  header.timestamp_echo = echo;
  return header;
}

TEST(SessionTest, ResponderIdsAreOddAndCreatorsPassEvenOnes) {
  Session first(0);
  Session second(0);
  EXPECT_EQ(first.id() % 2, 1u);
  EXPECT_EQ(second.id(), first.id() + 2);
  Session even(4);
  EXPECT_EQ(even.id(), 4u);
  EXPECT_DEATH(Session odd(7), "Assert failed: \\(sid & 1\\) == 0");
}

TEST(SessionTest, StatesFlagsAndClose) {
  struct Case {
    const char* name;
    bool established;
    int32_t state;
    uint32_t reason;
    int32_t after;
  } cases[] = {
      {"user close of an open session", true, SessionBase::S_OPEN, CLOSE_BY_USER, SessionBase::S_NEARCLOSE},
      {"user close of a lingering responder", true, SessionBase::S_OPENLINGER, CLOSE_BY_USER, SessionBase::S_NEARCLOSE},
      {"time-out of an open session", true, SessionBase::S_OPEN, CLOSE_TIMEOUT, SessionBase::S_CLOSED},
      {"user close after a far close", true, SessionBase::S_FARCLOSE, CLOSE_BY_USER, SessionBase::S_CLOSED},
      {"user close during the handshake", false, SessionBase::S_IHELLO_SENT, CLOSE_BY_USER, SessionBase::S_FAILED},
      {"duplicate during the handshake", false, SessionBase::S_KEYING_SENT, CLOSE_DUPLICATE, SessionBase::S_FAILED},
  };
  for (const Case& c : cases) {
    auto session = std::make_unique<Session>(0);
    session->state = c.established ? int32_t{SessionBase::S_OPEN} : c.state;
    if (c.established) session->established = std::make_unique<EstablishedSession>(*session);
    session->state = c.state;
    session->close(c.reason);
    EXPECT_EQ(session->state.load(), c.after) << c.name;
    EXPECT_EQ(session->close_reason.load(), c.reason) << c.name;
  }

  Session session(0);
  EXPECT_FALSE(session.is_open());
  for (const int32_t state : {6, 7}) {
    session.state = state;
    EXPECT_TRUE(session.is_open());
  }
  for (const int32_t state : {6, 7, 8, 9}) {
    session.state = state;
    EXPECT_TRUE(session.is_established());
  }
  for (const int32_t state : {0, 1, 2, 4, 5, 10}) {
    session.state = state;
    EXPECT_FALSE(session.is_established());
  }
  EXPECT_FALSE(session.notified());
  session.set_notified();
  EXPECT_TRUE(session.notified());
  EXPECT_FALSE(session.torn_down());
  session.set_torn_down();
  EXPECT_TRUE(session.torn_down() && session.notified());
}

TEST(SessionTest, CloseTimersOfUserAndFarCloses) {
  core::common::ScopedManualClock clock;
  auto session = open_session(true);
  EstablishedSession& e = *session->established;
  EXPECT_EQ(e.keepalive_remaining_ms(), 10000);
  EXPECT_EQ(e.idle_remaining_ms(), 120000);
  EXPECT_EQ(e.rto(), 450u);
  EXPECT_EQ(e.packet_size(), 1280u);

  EXPECT_TRUE(e.close_by_notify());
  EXPECT_EQ(session->state.load(), SessionBase::S_FARCLOSE);
  EXPECT_EQ(e.keepalive_remaining_ms(), 19000);
  EXPECT_EQ(e.idle_remaining_ms(), 19000);
  e.close_by_user();  // not open any more: nothing happens
  EXPECT_EQ(session->state.load(), SessionBase::S_FARCLOSE);
  EXPECT_FALSE(e.close_by_notify());
  e.closed();
  EXPECT_EQ(session->state.load(), SessionBase::S_CLOSED);

  auto other = open_session(false);
  other->established->close_by_user();
  EXPECT_EQ(other->state.load(), SessionBase::S_NEARCLOSE);
  EXPECT_EQ(other->established->keepalive_remaining_ms(), 5000);
  EXPECT_EQ(other->established->idle_remaining_ms(), 90000);
  clock->advanceMillis(6000);
  EXPECT_LT(other->established->keepalive_remaining_ms(), 0);
  other->established->restart_keepalive();
  EXPECT_EQ(other->established->keepalive_remaining_ms(), 5000);

  // Every received header restarts the idle timer.
  clock->advanceMillis(1000);
  other->established->on_header(far_header(5));
  EXPECT_EQ(other->established->idle_remaining_ms(), 90000);
}

TEST(SessionRttTest, SamplesFollowTheSmoothedEstimate) {
  core::common::ScopedManualClock clock;
  auto session = open_session(true);
  EstablishedSession& e = *session->established;
  PacketHeader sent;

  clock->advanceMillis(40);
  e.fill_header_with_echo(sent, false);
  ASSERT_TRUE(sent.ts);
  EXPECT_EQ(sent.timestamp, 10);
  clock->advanceMillis(100);
  e.on_header(far_header(700, true, sent.timestamp));
  EXPECT_EQ(e.rtt_sample(), 100u);
  EXPECT_EQ(e.smoothed_rtt(), 100u);
  EXPECT_EQ(e.rtt_variation(), 50u);
  EXPECT_EQ(e.rto(), 500u);

  e.fill_header_with_echo(sent, false);
  clock->advanceMillis(200);
  e.on_header(far_header(750, true, sent.timestamp));
  EXPECT_EQ(e.rtt_sample(), 200u);
  EXPECT_EQ(e.rtt_variation(), 62u);
  EXPECT_EQ(e.smoothed_rtt(), 112u);
  EXPECT_EQ(e.rto(), 560u);

  // The same echo again is not a new sample.
  clock->advanceMillis(400);
  e.on_header(far_header(760, true, sent.timestamp));
  EXPECT_EQ(e.rto(), 560u);
}

TEST(SessionRttTest, EchoFromTheFutureResetsUntilATimestampIsSent) {
  core::common::ScopedManualClock clock;
  auto session = open_session(false);
  EstablishedSession& e = *session->established;
  PacketHeader sent;
  clock->advanceMillis(400);
  e.fill_header_with_echo(sent, false);  // timestamp 100
  e.on_header(far_header(5, true, 101));  // an echo from the future: 0x8000 ticks or more
  EXPECT_EQ(e.rto(), 450u);
  EXPECT_EQ(e.smoothed_rtt(), 0xFFFFFFFFu);
  // Echoes are ignored until this side has sent a timestamp again.
  clock->advanceMillis(100);
  e.on_header(far_header(6, true, 100));
  EXPECT_EQ(e.rto(), 450u);
  e.fill_header_with_echo(sent, false);
  EXPECT_EQ(sent.mode, MODE_RESPONDER);
  clock->advanceMillis(100);
  e.on_header(far_header(7, true, sent.timestamp));
  EXPECT_EQ(e.rtt_sample(), 100u);
}

TEST(SessionHeaderTest, TimestampsAndEchoes) {
  core::common::ScopedManualClock clock;
  auto session = open_session(true);
  EstablishedSession& e = *session->established;
  PacketHeader header;

  clock->advanceMillis(8);
  e.fill_header_with_echo(header, false);
  EXPECT_EQ(header.mode, MODE_INITIATOR);
  EXPECT_TRUE(header.ts);
  EXPECT_FALSE(header.tse);  // no far timestamp yet
  e.fill_header_with_echo(header, false);
  EXPECT_FALSE(header.ts);  // same 4-ms tick: no timestamp
  clock->advanceMillis(4);
  e.fill_header_with_echo(header, false);
  EXPECT_TRUE(header.ts);

  // A far timestamp is echoed advanced by the time since it came.
  e.on_header(far_header(1000));
  clock->advanceMillis(65600);
  e.fill_header_with_echo(header, false);
  ASSERT_TRUE(header.tse);
  EXPECT_EQ(header.timestamp_echo, 1000 + 16400);
  e.fill_header_with_echo(header, false);
  EXPECT_FALSE(header.tse);  // the same echo is not repeated

  // After 128 s without a new one, nothing is echoed until one arrives.
  clock->advanceMillis(128000 - 65600 + 1);
  e.fill_header_with_echo(header, false);
  EXPECT_FALSE(header.tse);
  clock->advanceMillis(4);
  e.fill_header_with_echo(header, false);
  EXPECT_FALSE(header.tse);
  e.on_header(far_header(2000));
  clock->advanceMillis(8);
  e.fill_header_with_echo(header, false);
  ASSERT_TRUE(header.tse);
  EXPECT_EQ(header.timestamp_echo, 2002);

  PacketHeader plain;
  e.fill_header(plain, false);
  EXPECT_TRUE(plain.ts);
  EXPECT_FALSE(plain.tse);
  PacketHeader startup;
  fill_startup_header(startup);
  EXPECT_EQ(startup.mode, MODE_STARTUP);
  EXPECT_TRUE(startup.ts);
  EXPECT_FALSE(startup.tse || startup.tc || startup.tcr);
}

TEST(SessionKeyTest, HandshakeIndexOrderRekeyAndDuplicates) {
  handshake_key_order order;
  EXPECT_TRUE(order(hex("ff"), hex("00 00")));      // shorter first
  EXPECT_TRUE(order(hex("02 00"), hex("01 ff")));   // greater bytes first
  EXPECT_FALSE(order(hex("01 ff"), hex("02 00")));
  EXPECT_FALSE(order(hex("01"), hex("01")));
  std::map<bytes, int, handshake_key_order> index{{hex("01"), 1}, {hex("80"), 2}, {hex("00 00"), 3}};
  EXPECT_EQ(index.begin()->second, 2);

  // A peer initiator: the tag first, the far peer id after the RHello.
  Session session(2);
  session.initiator = 1;
  session.identity = bytes(32, 0x33);
  session.handshake = std::make_unique<Handshake>(session);
  EXPECT_EQ(session.handshake_key().size(), 16u);
  session.mark_duplicate();
  EXPECT_EQ(bytes(session.handshake_key().begin(), session.handshake_key().begin() + 6),
            (bytes{'F', 'A', 'I', 'L', '_', 0}));
  EXPECT_EQ(session.handshake_key().size(), 22u);
  EXPECT_DEATH(session.rekey(), "Assert failed: state.load\\(\\) >= S_KEYING_SENT && p_hs != nullptr");

  Session empty(0);
  EXPECT_DEATH(empty.handshake_key(), "Assert failed: !hs_tag.empty\\(\\)");

  // A responder's handshake key is the initiator's peer id from the start.
  Session responder(0);
  responder.identity = bytes(32, 0x44);
  responder.handshake = std::make_unique<Handshake>(responder);
  EXPECT_EQ(responder.handshake_key(), bytes(32, 0x44));
  EXPECT_EQ(responder.handshake->far_id(), bytes(32, 0x44));
  responder.state = SessionBase::S_OPENLINGER;
  responder.end_linger();
  EXPECT_EQ(responder.state.load(), SessionBase::S_OPEN);
  EXPECT_DEATH(responder.end_linger(), "Assert failed: state.load\\(\\) == S_OPENLINGER");
}

TEST(SessionDeathTest, EstablishedPartOnlyForOpenSessions) {
  Session session(0);
  session.state = SessionBase::S_KEYING_SENT;
  EXPECT_DEATH(EstablishedSession e(session),
               "Assert failed: p_base->state == SessionBase::S_OPEN \\|\\| p_base->state == SessionBase::S_OPENLINGER");
}

class recording_interface : public session_interface {
 public:
  explicit recording_interface(std::string name) : name(std::move(name)) {}
  void assign(const std::shared_ptr<session_interface>& other) override {
    assigned = std::static_pointer_cast<recording_interface>(other)->name;
  }
  std::string name;
  std::string assigned;
};

TEST(SessionTest, InterfaceObjectIsKeptOnceAndHandedNewOnesAfter) {
  auto first = std::make_shared<recording_interface>("first");
  auto second = std::make_shared<recording_interface>("second");
  {
    Session session(0);
    session.set_interface(first);
    EXPECT_EQ(session.interface_object(), first);
    session.set_interface(second);
    EXPECT_EQ(session.interface_object(), first);
    EXPECT_EQ(first->assigned, "second");
    EXPECT_EQ(first.use_count(), 2);
  }
  EXPECT_EQ(first.use_count(), 1);  // released with the record
}

}  // namespace
}  // namespace rtmfplib

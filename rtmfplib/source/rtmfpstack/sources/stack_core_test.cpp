#include "rtmfplib/source/rtmfpstack/include/stack_core_v1.h"

#include <gtest/gtest.h>

#include <chrono>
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

// Starts from the settings in force, so a test can take this copy and change one more field, as
// the session cap test does.
stack_settings loopback_settings() {
  stack_settings settings = current_settings();
  settings.allow_loopback_peers = true;
  return settings;
}

rtmfp_address loopback_port(uint16_t port) { return make_address("127.0.0.1", port); }

// Cores, the rendezvous stand-in and raw peers on one thread, on the manual
// clock.
class StackCoreTest : public ::testing::Test {
 protected:
  explicit StackCoreTest(RtmfpRendezvous::Options options = RtmfpRendezvous::Options())
      : server_(io_, options) {}

  // Adds the rig to the loop and opens its session to the stand-in.
  int32_t connect(core_rig& rig) {
    loop_.add(rig);
    const int32_t id = rig.conn(server_.url());
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. The id comes
    // back even when the session failed to open, and the caller's later checks then fail too.
    EXPECT_TRUE(loop_.run_until([&] { return opened(rig, id); })) << logs_.lines().size();
    return id;
  }
  // Where the rig's arena (behind the session) receives, on 127.0.0.1.
  rtmfp_address arena_address(core_rig& rig, int32_t id) {
    // The id must belong to a live session whose arena has an IPv4 socket; neither is checked
    // here.
    Session* session = rig.core().find_session(static_cast<uint32_t>(id));
    return loopback_port(session->arena->net_manager().ipv4->local_address().port);
  }
  // A raw peer with an open session to the rig's arena; returns the id the
  // rig gave that session.
  int32_t open_raw(raw_peer& peer, core_rig& rig, int32_t server_id) {
    // The count before the handshake shows that exactly one session was added, so back() is this
    // peer's. Without any accepted session the result is 0.
    const size_t before = rig.accepted().size();
    peer.start(rig.peer_id(server_id), arena_address(rig, server_id));
    EXPECT_TRUE(loop_.run_until([&] {
      peer.pump();
      return peer.open();
    }));
    const auto ids = rig.accepted();
    EXPECT_EQ(ids.size(), before + 1);
    return ids.empty() ? 0 : ids.back();
  }
  int64_t now_ms() { return clock_->nowMicros() / 1000; }
  // Lets simulated time pass while the raw peer answers what it receives.
  void pump_for(raw_peer& peer, int64_t ms) {
    // The result of the wait is ignored on purpose: reaching the end time and reaching the limit
    // mean the same here. The pump afterwards takes in packets that came after the last check.
    const int64_t end = now_ms() + ms;
    loop_.run_until([&] {
      peer.pump();
      return now_ms() >= end;
    }, ms);
    peer.pump();
  }

  // Rigs and raw peers are locals of the test bodies, so they are gone before these members are
  // destroyed.
  log_capture logs_;
  core::common::ScopedManualClock clock_;
  scoped_settings loopback_{loopback_settings()};
  boost::asio::io_context io_;
  RtmfpRendezvous server_;
  sim_loop loop_{clock_.clock(), io_};
};

TEST_F(StackCoreTest, TwoCoresReachTheStandInWithIdsAndNonces) {
  core_rig a;
  core_rig b;
  const int32_t a_id = connect(a);
  const int32_t b_id = connect(b);
  // Holds pointers, so the rigs themselves are not copied, and runs the same checks on both.
  for (const auto& [rig, id] : {std::pair{&a, a_id}, std::pair{&b, b_id}}) {
    const auto note = rig->sessconn(id);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->errcode, 0);
    // A core gives even ids to sessions it starts itself; sessions opened by a far peer get odd
    // ones.
    EXPECT_EQ(note->session_id % 2, 0);
    EXPECT_EQ(note->target, rig->owner_of(id));
    ASSERT_EQ(note->near_peer_id.size(), 32u);
    ASSERT_EQ(note->far_peer_id.size(), 32u);
    EXPECT_EQ(note->near_nonce.size(), 76u);  // this side's key component
    EXPECT_GT(note->far_nonce.size(), 64u);
    EXPECT_TRUE(same_address(note->address, server_.address()));
    // The stand-in saw the same peer id, from the arena's address.
    const auto client = server_.client(rig->peer_id(id));
    ASSERT_TRUE(client);
    EXPECT_TRUE(same_address(client->observed, arena_address(*rig, id)));
    EXPECT_EQ(client->client_session_id, static_cast<uint32_t>(id));
  }
  EXPECT_NE(a.peer_id(a_id), b.peer_id(b_id));
  EXPECT_EQ(a.count(102), 0u);
}

struct introduction_case {
  const char* name;
  RtmfpRendezvous::Introduction introduction;
  bool certificate_with_number;
};

class StackCoreIntroductionTest : public StackCoreTest, public ::testing::WithParamInterface<introduction_case> {
 protected:
  // options_for is static because it runs before the base class exists. gtest sets the parameter
  // before it builds the fixture, so GetParam() already works here.
  StackCoreIntroductionTest() : StackCoreTest(options_for(GetParam())) {}
  static RtmfpRendezvous::Options options_for(const introduction_case& c) {
    RtmfpRendezvous::Options options;
    options.introduction = c.introduction;
    options.certificate_with_number = c.certificate_with_number;
    return options;
  }
};

TEST_P(StackCoreIntroductionTest, PeerSessionOpensThroughTheIntroduction) {
  core_rig a;
  core_rig b;
  const int32_t a_server = connect(a);
  const int32_t b_server = connect(b);
  // Without automatic acceptance the handshake stops at the far side, and the test decides when
  // the session is bound.
  b.auto_accept = false;
  const int32_t peer = a.connpeer(a_server, b.peer_id(b_server));

  // The far side reports a session with an odd id, from a's peer id; the
  // RIKeying waits for the binding.
  const size_t seen = b.notes.size();
  ASSERT_TRUE(loop_.run_until([&] { return b.notes.size() > seen; }));
  const auto incoming = b.notes.back();
  EXPECT_EQ(incoming.optype, 101u);
  EXPECT_EQ(incoming.session_id % 2, 1);
  EXPECT_EQ(bytes(incoming.far_peer_id.begin(), incoming.far_peer_id.end()), a.peer_id(a_server));
  EXPECT_EQ(incoming.target, b.owner_of(b_server));  // reported through the server session
  // Three seconds without a binding must not open a's session: b announces the peer but holds back
  // its answer.
  loop_.run_for(3000);
  EXPECT_FALSE(opened(a, peer));

  b.bindpeer(incoming.session_id);
  ASSERT_TRUE(loop_.run_until([&] { return opened(a, peer); }));
  const auto note = a.sessconn(peer);
  EXPECT_EQ(note->errcode, 0);
  EXPECT_EQ(bytes(note->far_peer_id.begin(), note->far_peer_id.end()), b.peer_id(b_server));
  EXPECT_TRUE(same_address(note->address, arena_address(b, b_server)));
  if (GetParam().introduction == RtmfpRendezvous::Introduction::forward) {
    EXPECT_EQ(server_.counts().forwards, 1u);
    EXPECT_EQ(b.core().forwarded_hellos_answered(), 1u);
  } else {
    EXPECT_EQ(b.core().forwarded_hellos_answered(), 0u);
  }
  EXPECT_GE(server_.counts().redirects, 1u);
  EXPECT_EQ(a.count(102) + b.count(102), 0u);
}

// The third case differs from the first only in the certificate flag, so a failure there alone
// points at that form of the server's handshake data.
INSTANTIATE_TEST_SUITE_P(
    Introductions, StackCoreIntroductionTest,
    ::testing::Values(introduction_case{"Redirect", RtmfpRendezvous::Introduction::redirect, true},
                      introduction_case{"ForwardedIHello", RtmfpRendezvous::Introduction::forward, true},
                      introduction_case{"ServerNumberInKeyComponent", RtmfpRendezvous::Introduction::redirect, false}),
    [](const ::testing::TestParamInfo<introduction_case>& info) { return std::string(info.param.name); });

// A UDP socket on the test's loop that only notes when datagrams arrive.
class silent_endpoint {
 public:
  // Port 0 lets the system choose a free port. The first receive is started here, so datagrams are
  // noted as soon as the loop runs.
  silent_endpoint(boost::asio::io_context& io, core::common::ManualClock& clock)
      : socket_(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)), clock_(clock) {
    receive();
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }
  std::vector<int64_t> arrivals_ms;

 private:
  // Starts itself again after each datagram. On an error, such as the socket being closed, the
  // handler returns before it touches a member and the chain ends.
  void receive() {
    socket_.async_receive_from(boost::asio::buffer(buffer_), from_, [this](const boost::system::error_code& e, size_t) {
      if (e) return;
      arrivals_ms.push_back(clock_.nowMicros() / 1000);
      receive();
    });
  }
  boost::asio::ip::udp::socket socket_;
  core::common::ManualClock& clock_;
  uint8_t buffer_[2048];
  boost::asio::ip::udp::endpoint from_;
};

TEST_F(StackCoreTest, ConnectFailuresEndInOneCloseReport) {
  struct failure {
    const char* url;
    int32_t errcode;  // 0: the resolver's code, not 0
    const char* line;
  };
  // The first three fail while the URL is parsed. The last one parses, but its host cannot be
  // resolved; the resolver's code differs between platforms, so it is only required to be nonzero.
  const failure failures[] = {
      {"rtmfp://", 1, "Parse URL fail: rtmfp://"},
      {"rtmfp://rendezvous.invalid:0/app", 1, "Parse URL fail: rtmfp://rendezvous.invalid:0/app"},
      {"http://rendezvous.invalid/app", 1, "Parse URL fail: http://rendezvous.invalid/app"},
      {"rtmfp://no such host/app", 0, "Parse host name no such host fail"},
  };
  for (const failure& f : failures) {
    SCOPED_TRACE(f.url);
    // A fresh rig for each URL starts with no notes and no sessions, which makes the counts below
    // exact.
    core_rig rig;
    loop_.add(rig);
    std::shared_ptr<testing::fake_interface_session> owner;
    rig.conn(f.url, &owner);
    ASSERT_TRUE(loop_.run_until([&] { return rig.count(102) > 0; }));
    const auto closes = rig.for_target(owner.get(), 102);
    ASSERT_EQ(closes.size(), 1u);
    if (f.errcode != 0) {
      EXPECT_EQ(closes[0].errcode, f.errcode);
    } else {
      EXPECT_NE(closes[0].errcode, 0);
    }
    EXPECT_TRUE(logs_.contains(f.line)) << f.line;
    // The session is freed and nothing else is reported.
    ASSERT_TRUE(loop_.run_until([&] { return rig.core().session_count() == 0; }, 10000));
    // The close is the only note, so the failed session was never announced as open.
    EXPECT_EQ(rig.notes.size(), 1u);
  }
}

TEST_F(StackCoreTest, ConnectWithATakenOrOddIdFails) {
  core_rig rig;
  const int32_t id = connect(rig);
  // The existing id is even, so id + 1 is the odd case: with id 2 the attempts use 2 and 3. Both
  // are refused with code 1, and the session that holds the id stays untouched.
  for (const int32_t bad : {id, id + 1}) {
    std::shared_ptr<testing::fake_interface_session> owner;
    rig.conn(server_.url(), &owner, bad);
    ASSERT_TRUE(loop_.run_until([&] { return !rig.for_target(owner.get(), 102).empty(); }));
    EXPECT_EQ(rig.for_target(owner.get(), 102)[0].errcode, 1);
  }
  EXPECT_TRUE(rig.for_target(rig.owner_of(id), 102).empty());
  EXPECT_EQ(rig.core().session_count(), 1u);
}

TEST_F(StackCoreTest, UnansweredIHelloIsRepeatedWithDoublingIntervalsUntilTheLifetimeEnds) {
  // A bound socket that never answers, so the hello vanishes quietly and the system sends no "port
  // unreachable" back.
  silent_endpoint dead(io_, clock_.clock());
  core_rig rig;
  loop_.add(rig);
  std::shared_ptr<testing::fake_interface_session> owner;
  rig.conn("rtmfp://127.0.0.1:" + std::to_string(dead.port()) + "/app", &owner);
  ASSERT_TRUE(loop_.run_until([&] { return !dead.arrivals_ms.empty(); }));
  const int64_t start = dead.arrivals_ms.front();
  ASSERT_TRUE(loop_.run_until([&] { return rig.count(102) > 0; }, 200000));
  std::vector<int64_t> offsets;
  for (const int64_t at : dead.arrivals_ms) offsets.push_back(at - start);
  // The gaps are 1500, 3000, 6000, 12000, 24000 and 48000 ms. The next one would be 96000 and end
  // at 190500, far beyond the lifetime of 95000, so seven hellos are sent in all.
  EXPECT_EQ(offsets, (std::vector<int64_t>{0, 1500, 4500, 10500, 22500, 46500, 94500}));
  const auto closes = rig.for_target(owner.get(), 102);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].errcode, 110);
  EXPECT_EQ(now_ms() - start, 95000);
}

TEST_F(StackCoreTest, SecondSessionToTheSamePeerClosesAsDuplicate) {
  core_rig a;
  core_rig b;
  const int32_t a_server = connect(a);
  const int32_t b_server = connect(b);
  std::shared_ptr<testing::fake_interface_session> first_owner, second_owner;
  const int32_t first = a.connpeer(a_server, b.peer_id(b_server), &first_owner);
  // Started before the first has opened, so both handshakes run side by side and the duplicate is
  // noticed only once one of them is through.
  const int32_t second = a.connpeer(a_server, b.peer_id(b_server), &second_owner);
  ASSERT_TRUE(loop_.run_until([&] { return opened(a, first) && a.count(102) > 0; }));
  EXPECT_FALSE(opened(a, second));
  const auto closes = a.for_target(second_owner.get(), 102);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].errcode, 106);
  EXPECT_TRUE(logs_.contains("Session duplicate"));
  EXPECT_TRUE(a.for_target(first_owner.get(), 102).empty());
}

TEST_F(StackCoreTest, KeyingMessagesForNoSessionAreDropped) {
  core_rig b;
  const int32_t b_server = connect(b);
  raw_peer peer(io_);
  peer.start(b.peer_id(b_server), arena_address(b, b_server));
  RIKeyingChunk rikeying;
  // Well formed, but with meaningless key bytes: the session lookup fails first, so the key
  // material does not matter.
  rikeying.responder_session_id = 7;
  rikeying.key_component = {0x01, 0x02};
  rikeying.signature = {0x58};
  uint8_t buffer[256];
  buffer_writer writer(buffer, sizeof buffer);
  generate::write_rikeying(writer, rikeying);
  const bytes body(buffer, buffer + writer.size());

  // To a session id nobody holds, and outside any session.
  peer.send_handshake(0x7123456, {{CHUNK_RIKEYING, body}});
  peer.send_handshake(0, {{CHUNK_RIKEYING, body}});
  loop_.run_for(100);
  EXPECT_TRUE(logs_.contains("Catch handler error, reason: Session is not exist anymore"));
  EXPECT_TRUE(logs_.contains("Could not find associated session to open"));
  // The one note is the opening of b's server session; neither stray message reached the user.
  EXPECT_EQ(b.notes.size(), 1u);
}

TEST_F(StackCoreTest, IIKeyingAnswersDependOnSessionAddressAndServer) {
  core_rig b;
  const int32_t b_server = connect(b);
  raw_peer keeper(io_);
  open_raw(keeper, b, b_server);  // keeps the arena open after the server session goes

  // A repeated IIKeying from the same address gets the RIKeying again; from
  // another address its cookie no longer fits and it is dropped.
  raw_peer peer(io_);
  const int32_t accepted = open_raw(peer, b, b_server);
  ASSERT_NE(accepted, 0);
  EXPECT_EQ(peer.count(CHUNK_RIKEYING), 1u);
  peer.repeat_iikeying();
  ASSERT_TRUE(loop_.run_until([&] {
    peer.pump();
    return peer.count(CHUNK_RIKEYING) == 2;
  }));
  // A second socket has another port, and the cookie is bound to address and port. Being
  // non-blocking, its receive returns would_block at once when no answer has come.
  boost::asio::ip::udp::socket elsewhere(io_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  elsewhere.non_blocking(true);
  peer.repeat_iikeying(&elsewhere);
  loop_.run_for(500);
  uint8_t byte[2048];
  boost::system::error_code error;
  elsewhere.receive(boost::asio::buffer(byte), 0, error);
  EXPECT_EQ(error, boost::asio::error::would_block);
  EXPECT_TRUE(logs_.contains("Cookie indicate another address"));

  // Once the server session is gone, a new peer's IIKeying finds no server.
  raw_peer late(io_);
  // Stops the peer after the RHello, so it holds a valid cookie from the time when the server
  // session still existed.
  late.hold_iikeying = true;
  late.start(b.peer_id(b_server), arena_address(b, b_server));
  ASSERT_TRUE(loop_.run_until([&] {
    late.pump();
    return late.count(CHUNK_RHELLO) == 1;
  }));
  b.closesess(b_server);
  ASSERT_TRUE(loop_.run_until([&] { return b.core().find_session(static_cast<uint32_t>(b_server)) == nullptr; }, 30000));
  // The cookie and address still fit now; the missing server session is the only thing left to
  // refuse this.
  late.repeat_iikeying();
  loop_.run_for(500);
  late.pump();
  EXPECT_TRUE(logs_.contains("Server session not found or not match"));
  EXPECT_EQ(late.count(CHUNK_RIKEYING), 0u);
}

TEST_F(StackCoreTest, PeerArenaAnswersOnlyHellosToItsPeerId) {
  core_rig b;
  const int32_t b_server = connect(b);
  raw_peer peer(io_);
  peer.start(b.peer_id(b_server), arena_address(b, b_server));
  ASSERT_TRUE(loop_.run_until([&] {
    peer.pump();
    // The hello with the right peer id is answered once, which gives the baseline for the two that
    // must stay unanswered.
    return peer.count(CHUNK_RHELLO) == 1;
  }));
  const bytes tag(16, 0x42);
  // Builds an IHello outside any session, on id 0, with a fixed tag. The calls below vary only the
  // kind and value of the endpoint.
  const auto hello = [&](uint8_t type, const bytes& value) {
    uint8_t buffer[256];
    buffer_writer writer(buffer, sizeof buffer);
    generate::write_ihello(writer, type, value, tag);
    peer.send_handshake(0, {{CHUNK_IHELLO, bytes(buffer, buffer + writer.size())}});
  };
  hello(DISCRIMINATOR_URL, testing::text_bytes("rtmfp://127.0.0.1/app"));
  hello(DISCRIMINATOR_PEER_ID, bytes(32, 0x01));
  loop_.run_for(1000);
  peer.pump();
  EXPECT_EQ(peer.count(CHUNK_RHELLO), 1u);
}

TEST_F(StackCoreTest, ResponderSessionsPerArenaAreCapped) {
  stack_settings capped = loopback_settings();
  capped.max_sessions_per_arena = 2;
  scoped_settings cap(capped);
  core_rig b;
  const int32_t b_server = connect(b);
  raw_peer first(io_), second(io_), third(io_);
  open_raw(first, b, b_server);
  open_raw(second, b, b_server);
  third.start(b.peer_id(b_server), arena_address(b, b_server));
  // Five seconds leave room for repeated attempts by the third peer, which must fail as well.
  pump_for(third, 5000);
  EXPECT_FALSE(third.open());
  EXPECT_TRUE(logs_.contains("Arena holds 2 sessions opened by peers already"));
  EXPECT_EQ(b.accepted().size(), 2u);
}

TEST_F(StackCoreTest, OnlyTheInitiatorPings) {
  core_rig a;
  const int32_t a_server = connect(a);
  raw_peer peer(io_);
  open_raw(peer, a, a_server);
  loop_.run_for(5000);
  // Taken as a difference, so pings sent while the raw peer was connecting do not matter. A window
  // of 30 s with one ping every 10 s holds three.
  const uint32_t before = server_.client(a.peer_id(a_server))->pings;
  loop_.run_for(30000);
  peer.pump();
  // Every 10 s to the server a's own session goes to; never to the peer that
  // opened a session to a.
  EXPECT_EQ(server_.client(a.peer_id(a_server))->pings - before, 3u);
  EXPECT_EQ(peer.count(CHUNK_PING), 0u);
}

TEST_F(StackCoreTest, PingIsEchoedWithItsBytes) {
  core_rig b;
  const int32_t b_server = connect(b);
  raw_peer peer(io_);
  open_raw(peer, b, b_server);
  const bytes data = testing::text_bytes("twenty bytes of ping");
  ASSERT_EQ(data.size(), 20u);
  peer.send_chunks({{CHUNK_PING, data}});
  ASSERT_TRUE(loop_.run_until([&] {
    peer.pump();
    return peer.count(CHUNK_PING_REPLY) == 1;
  }));
  EXPECT_EQ(peer.bodies(CHUNK_PING_REPLY)[0], data);
}

TEST_F(StackCoreTest, UserCloseIsRepeatedUntilAcknowledgedAndReportedOnce) {
  core_rig b;
  const int32_t b_server = connect(b);
  raw_peer peer(io_);
  const int32_t id = open_raw(peer, b, b_server);
  // Session supervision takes an accepted session over when its handshake's
  // lifetime is over; the peer keeps it alive meanwhile.
  for (int i = 0; i < 10; ++i) {
    peer.send_chunks({{CHUNK_PING, {}}});
    loop_.run_for(10000);
  }
  peer.pump();
  // Drops the ping replies and handshake packets, so the count below covers only what follows the
  // close.
  peer.received.clear();
  b.closesess(id);
  loop_.run_for(15000);
  peer.pump();
  // At once, then at every pass of the supervisor, 5 s apart.
  EXPECT_GE(peer.count(CHUNK_SESSION_CLOSE_REQUEST), 3u);
  // The user hears nothing while the far side has not confirmed. The acknowledgement sent next is
  // what completes the close.
  EXPECT_TRUE(b.for_target(b.owner_of(id), 102).empty());
  peer.send_chunks({{CHUNK_SESSION_CLOSE_ACK, {}}});
  ASSERT_TRUE(loop_.run_until([&] { return !b.for_target(b.owner_of(id), 102).empty(); }));
  // Long enough for several more passes of the supervisor, none of which may report the close
  // again. Code 4 marks a close asked for by the user.
  loop_.run_for(20000);
  const auto closes = b.for_target(b.owner_of(id), 102);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].errcode, 4);
}

TEST_F(StackCoreTest, FarCloseIsAcknowledgedReportedAndLingers) {
  core_rig a;
  const int32_t a_server = connect(a);
  server_.request_close(a.peer_id(a_server));
  ASSERT_TRUE(loop_.run_until([&] { return a.count(102) == 1; }));
  loop_.run_for(100);
  EXPECT_EQ(a.notes.back().errcode, 0);
  EXPECT_EQ(server_.counts().close_acks_received, 1u);
  EXPECT_TRUE(logs_.contains("is notified to close"));
  // The session lingers 19 s, closes with 104 without a second report and
  // is freed.
  const int64_t closed_at = now_ms();
  ASSERT_TRUE(loop_.run_until([&] { return a.core().session_count() == 0; }));
  EXPECT_GE(now_ms() - closed_at, 19000);
  EXPECT_EQ(a.count(102), 1u);
}

TEST_F(StackCoreTest, SilentPeerEndsWithIdleTimeout) {
  core_rig b;
  const int32_t b_server = connect(b);
  raw_peer peer(io_);
  const int32_t id = open_raw(peer, b, b_server);
  const int64_t start = now_ms();
  // The peer is neither pumped nor made to send in this wait, so b hears nothing from it and the
  // idle time runs out. The limit of 200 s lies well above the 120 s expected.
  ASSERT_TRUE(loop_.run_until([&] { return !b.for_target(b.owner_of(id), 102).empty(); }, 200000));
  EXPECT_EQ(b.for_target(b.owner_of(id), 102)[0].errcode, 110);
  EXPECT_GE(now_ms() - start, 120000);
}

TEST_F(StackCoreTest, RetiredSessionIsFreedOnlyWhenNoTaskRefersToIt) {
  core_rig b;
  const int32_t b_server = connect(b);
  raw_peer peer(io_);
  const int32_t id = open_raw(peer, b, b_server);
  // Counts the server session and the raw peer's session, so freeing the latter must give exactly
  // one less.
  const size_t held = b.core().session_count();
  for (int i = 0; i < 10; ++i) {
    // A hundred seconds of pings carry the session past its handshake lifetime without letting it
    // go idle.
    peer.send_chunks({{CHUNK_PING, {}}});
    loop_.run_for(10000);
  }
  // Stands for a task that still refers to the session. As long as it is held, the session may be
  // closed but must remain findable.
  session_ref extra(b.core().find_session(static_cast<uint32_t>(id)));
  peer.send_chunks({{CHUNK_SESSION_CLOSE_REQUEST, {}}});
  ASSERT_TRUE(loop_.run_until([&] { return !b.for_target(b.owner_of(id), 102).empty(); }));
  // Far longer than the 19 s a closed session lingers, so the reference alone can be what keeps
  // it.
  loop_.run_for(60000);
  EXPECT_EQ(b.core().session_count(), held);
  EXPECT_NE(b.core().find_session(static_cast<uint32_t>(id)), nullptr);
  extra.reset();
  const int64_t released = now_ms();
  ASSERT_TRUE(loop_.run_until([&] { return b.core().session_count() == held - 1; }));
  // The release itself frees nothing at once; the core notices within two seconds that no
  // reference is left.
  EXPECT_LE(now_ms() - released, 2000);
  EXPECT_EQ(b.core().find_session(static_cast<uint32_t>(id)), nullptr);
  EXPECT_EQ(b.for_target(b.owner_of(id), 102).size(), 1u);
}

TEST_F(StackCoreTest, InboundPacketsThatFailAreDroppedWithTheirReason) {
  core_rig b;
  const int32_t b_server = connect(b);
  raw_peer peer(io_);
  open_raw(peer, b, b_server);
  // Waits for at least n ping replies and gives up after two simulated seconds; the result tells
  // whether they came.
  const auto replies = [&](size_t n) {
    return loop_.run_until([&] {
      peer.pump();
      return peer.count(CHUNK_PING_REPLY) >= n;
    }, 2000);
  };
  const auto ping = [](const char* text) { return testing::raw_chunk{CHUNK_PING, testing::text_bytes(text)}; };

  // Too short to be a packet; the socket goes on receiving.
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  peer.send_raw(five, sizeof five);
  // A session id nobody holds.
  packet_buffer stray;
  // Sealed correctly with the default key, so the unknown session id is the only reason to drop
  // it.
  ASSERT_TRUE(testing::seal_datagram(*std::make_unique<Encryption>(SCHEME_AES, default_session_key), 0x55555,
                                     testing::header_of_mode(MODE_INITIATOR), {ping("x")}, stray));
  peer.send_raw(stray.data, stray.length);
  // The responder side takes only the initiator's mode.
  peer.send_chunks({ping("mode")}, MODE_RESPONDER);
  // A chunk type outside the protocol after a ping: the ping is answered.
  peer.send_chunks({ping("before"), {0x7F, {1, 2}}, ping("after")});
  // Ping, another chunk, ping: answered in order.
  peer.send_chunks({ping("one"), {CHUNK_PING_REPLY, {9}}, {CHUNK_RHELLO_COOKIE_CHANGE, {}}, ping("two")});
  ASSERT_TRUE(replies(3));
  // More time for replies that must not come, so the exact list below would show a late one.
  loop_.run_for(200);
  peer.pump();

  EXPECT_TRUE(logs_.contains("Fail pack, size 5"));
  EXPECT_TRUE(logs_.contains("Catch handler error, reason: Session is not exist anymore"));
  EXPECT_TRUE(logs_.contains("Catch handler error, reason: Mode not match"));
  EXPECT_TRUE(logs_.contains("Catch handler error, reason: unexpected chunk type"));
  EXPECT_EQ(peer.bodies(CHUNK_PING_REPLY),
            (std::vector<bytes>{testing::text_bytes("before"), testing::text_bytes("one"), testing::text_bytes("two")}));
}

TEST_F(StackCoreTest, ShutdownSaysGoodbyeToEveryOpenSession) {
  // Held by pointer, so the test can destroy the core while the loop and the peers live on.
  auto b = std::make_unique<core_rig>();
  const int32_t b_server = connect(*b);
  std::vector<std::unique_ptr<raw_peer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<raw_peer>(io_));
    open_raw(*peers.back(), *b, b_server);
  }
  // The loop would otherwise go on polling a rig that no longer exists.
  loop_.remove(*b);
  b.reset();
  loop_.run_for(100);
  for (auto& peer : peers) {
    peer->pump();
    // The goodbye is a close acknowledgement sent without a request, so a peer can drop the
    // session at once and no answer is needed.
    EXPECT_EQ(peer->count(CHUNK_SESSION_CLOSE_ACK), 1u);
  }
  EXPECT_EQ(server_.counts().close_acks_received, 1u);
}

TEST_F(StackCoreTest, ShutdownReturnsWhenAClosePacketCannotBeSent) {
  auto b = std::make_unique<core_rig>();
  const int32_t b_server = connect(*b);
  raw_peer reachable(io_), unreachable(io_);
  open_raw(reachable, *b, b_server);
  const int32_t lost = open_raw(unreachable, *b, b_server);
  // The session now points at an IPv6 address the arena has no socket for.
  Session* session = b->core().find_session(static_cast<uint32_t>(lost));
  // A host without IPv6 has no such socket in the first place; elsewhere it is shut down to reach
  // the same state.
  if (session->arena->net_manager().ipv6 != nullptr) session->arena->ipv6_socket().shutdown();
  session->far_address = make_address("::1", 9);
  // Real time, because the destructor runs outside the loop and the manual clock would not show it
  // hanging.
  const auto started = std::chrono::steady_clock::now();
  loop_.remove(*b);
  b.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  loop_.run_for(100);
  reachable.pump();
  // One packet that cannot be sent must not keep the other sessions from getting their goodbye.
  EXPECT_EQ(reachable.count(CHUNK_SESSION_CLOSE_ACK), 1u);
}

// With no session and no work, poll handles nothing and reports no error, and -1 means that no
// timer is pending.
TEST(StackCorePollTest, IdleCorePollsNothing) {
  testing::core_rig rig;
  int error = 0;
  EXPECT_EQ(rig.core().poll(&error), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(rig.core().next_timer_due_us(), -1);
}

// The core is built but not initialised, so its working state is still null. gtest runs the
// statement in a child process, where the failed assertion ends only that child.
TEST(StackCoreDeathTest, TaskQueueBeforeInitIsAProgrammingError) {
  stack_core::st::v1 core;
  Interface_Task_Alloc alloc;
  EXPECT_DEATH(core.get_task_q(alloc), "Assert failed: p_working != nullptr");
}

}  // namespace
}  // namespace rtmfplib

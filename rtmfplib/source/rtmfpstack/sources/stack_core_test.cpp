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
    EXPECT_TRUE(loop_.run_until([&] { return opened(rig, id); })) << logs_.lines().size();
    return id;
  }
  // Where the rig's arena (behind the session) receives, on 127.0.0.1.
  rtmfp_address arena_address(core_rig& rig, int32_t id) {
    Session* session = rig.core().find_session(static_cast<uint32_t>(id));
    return loopback_port(session->arena->net_manager().ipv4->local_address().port);
  }
  // A raw peer with an open session to the rig's arena; returns the id the
  // rig gave that session.
  int32_t open_raw(raw_peer& peer, core_rig& rig, int32_t server_id) {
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
  for (const auto& [rig, id] : {std::pair{&a, a_id}, std::pair{&b, b_id}}) {
    const auto note = rig->sessconn(id);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->errcode, 0);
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

INSTANTIATE_TEST_SUITE_P(
    Introductions, StackCoreIntroductionTest,
    ::testing::Values(introduction_case{"Redirect", RtmfpRendezvous::Introduction::redirect, true},
                      introduction_case{"ForwardedIHello", RtmfpRendezvous::Introduction::forward, true},
                      introduction_case{"ServerNumberInKeyComponent", RtmfpRendezvous::Introduction::redirect, false}),
    [](const ::testing::TestParamInfo<introduction_case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rtmfplib

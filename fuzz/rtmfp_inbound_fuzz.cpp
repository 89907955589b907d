// Datagrams into the receive entry of a stack core that holds a session to
// the rendezvous stand-in and a session a peer opened to it. The harness
// seals and encrypts what the input gives, so the bytes reach the header and
// chunk readers, the handshake handlers and the session handlers. No input
// may crash the core, trip an assertion, or let it hold more sessions than
// its caps allow.
//
// Receiving flows of the peer's session must stay within their window and
// byte budgets.
//
// Input: a list of datagrams, each one byte k, one byte n and n bytes of a
// plain packet after its checksum (header flags, timestamps, chunks). k picks
// the protection: 0 the default key outside any session, 1 the peer's session
// key for its session, 2 the default key naming the peer's session id,
// 3 the peer's session key naming another session id.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/quiet_log.h"
#include "rtmfplib/source/rtmfpstack/include/settings.h"
#include "rtmfplib/source/rtmfpstack/sources/core_test_support.h"

namespace {

using namespace rtmfplib;

constexpr uint32_t kSessionCap = 4;

stack_settings fuzz_settings() {
  stack_settings settings = current_settings();
  settings.allow_loopback_peers = true;
  settings.max_sessions_per_arena = kSessionCap;
  return settings;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "rtmfp_inbound: %s\n", what);
  std::abort();
}

// The core under test with its sessions, driven on the manual clock.
struct world {
  core::common::ScopedManualClock clock;
  scoped_settings settings{fuzz_settings()};
  boost::asio::io_context io;
  testing_support::RtmfpRendezvous server{io};
  testing::core_rig core;
  testing::sim_loop loop{clock.clock(), io};
  std::unique_ptr<testing::raw_peer> peer;
  int32_t server_id = 0;

  world() {
    loop.add(core);
    server_id = core.conn(server.url());
    if (!loop.run_until([&] { return testing::opened(core, server_id); })) fail("no session to the stand-in");
  }

  rtmfp_address arena_address() {
    Session* session = core.core().find_session(static_cast<uint32_t>(server_id));
    return make_address("127.0.0.1", session->arena->net_manager().ipv4->local_address().port);
  }
  std::shared_ptr<Arena> arena() { return core.core().find_session(static_cast<uint32_t>(server_id))->arena; }

  // A peer session that is open, made anew when the last input closed it.
  void ensure_peer() {
    Session* held = peer && peer->open() ? core.core().find_session(peer->session()->far_session_id) : nullptr;
    if (held != nullptr && held->is_open()) return;
    peer = std::make_unique<testing::raw_peer>(io);
    peer->start(core.peer_id(server_id), arena_address());
    if (loop.run_until([&] {
          peer->pump();
          return peer->open();
        }, 5000)) {
      return;
    }
    // At the cap: let the closed sessions retire, then try once more.
    loop.run_for(200000);
    peer = std::make_unique<testing::raw_peer>(io);
    peer->start(core.peer_id(server_id), arena_address());
    loop.run_until([&] {
      peer->pump();
      return peer->open();
    }, 5000);
  }
};

bool seal_plain(Encryption& cipher, uint32_t far_id, const uint8_t* data, size_t n, packet_buffer& datagram) {
  packet_buffer plain;
  plain.far_session_id = far_id;
  std::memcpy(plain.data + 2, data, n);
  plain.length = static_cast<uint32_t>(n + 2);
  seal_packet(plain);
  return encrypt_packet(cipher, plain, datagram);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quietLog();
  static world* w = new world();

  w->ensure_peer();
  Encryption default_cipher(SCHEME_AES, default_session_key);
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t kind = data[at] & 3;
    const size_t n = std::min<size_t>(data[at + 1], size - at - 2);
    const uint8_t* plain = data + at + 2;
    at += 2 + n;
    const bool have_peer = w->peer && w->peer->open();
    Encryption* cipher = &default_cipher;
    uint32_t far_id = 0;
    if (kind == 1 || kind == 3) {
      if (!have_peer) continue;
      cipher = w->peer->session_encryption();
      far_id = kind == 1 ? w->peer->session()->far_session_id : static_cast<uint32_t>(w->server_id);
    } else if (kind == 2 && have_peer) {
      far_id = w->peer->session()->far_session_id;
    }
    packet_buffer datagram;
    if (!seal_plain(*cipher, far_id, plain, n, datagram)) continue;
    w->core.core().inject_datagram(datagram.data, datagram.length, w->peer ? w->peer->address() : rtmfp_address{},
                                   w->arena());
  }
  // Let timers and answers run a little, then check the caps.
  w->loop.run_for(50);
  if (w->peer) w->peer->pump();
  if (w->peer) w->peer->received.clear();
  if (w->core.core().session_count() > 2 + kSessionCap + 2) fail("more sessions than the caps allow");
  // Receiving flows hold at most their window and their byte budget.
  if (w->peer && w->peer->open()) {
    Session* held = w->core.core().find_session(w->peer->session()->far_session_id);
    RecvFlows* flows = held != nullptr ? recv_flows_of(*held) : nullptr;
    const stack_settings settings = current_settings();
    for (size_t slot = 0; flows != nullptr && slot < flows->slot_count(); ++slot) {
      const RecvFlow* flow = flows->at(static_cast<int32_t>(slot));
      if (flow == nullptr) continue;
      if (flow->entry_count() > flow->window()) fail("a receiving flow holds more than its window");
      if (flow->held_bytes() > settings.recv_flow_buffer_bytes + packet_data_size) fail("a flow holds past its budget");
    }
    // Everything the flows hold counts (entries, runs, data), at most one
    // fragment past the budget.
    if (flows != nullptr && flows->held_bytes() > settings.recv_session_buffer_bytes + packet_data_size) {
      fail("a session holds past its budget");
    }
  }
  return 0;
}

#include "rtmfplib/source/rtmfpstack/include/handshake.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "rtmfplib/source/rtmfpstack/include/arena.h"
#include "rtmfplib/source/rtmfpstack/include/asio_netimpl.h"
#include "rtmfplib/source/rtmfpstack/include/cookie_manager.h"
#include "rtmfplib/source/rtmfpstack/include/session.h"
#include "rtmfplib/source/rtmfpstack/include/settings.h"
#include "rtmfplib/source/rtmfpstack/sources/stack_test_support.h"

namespace rtmfplib {
namespace {

using testing::hex;
using testing::take;
using testing::text_bytes;

// Documentation addresses: nothing is ever sent in these tests.
const rtmfp_address server_address = make_address("192.0.2.1", 1935);
const rtmfp_address responder_address = make_address("192.0.2.2", 40000);
const rtmfp_address initiator_address = make_address("192.0.2.3", 50000);

bytes concat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

uint32_t next_even_id() {
  static uint32_t id = 0;
  return id += 2;
}

// The key pair, certificate and peer id a server session gives its arena.
struct identity {
  DHContext dh;
  bytes certificate;
  bytes peer_id;
  identity() {
    EXPECT_TRUE(dh_init(dh_group2_prime, dh, DH_GROUP_2));
    certificate = concat(hex("81 02 1d 02"), dh.public_number);
    peer_id = sha256(certificate);
  }
};

std::unique_ptr<Session> make_peer_initiator(const identity& own, const bytes& wanted) {
  auto session = std::make_unique<Session>(next_even_id());
  session->initiator = 1;
  session->identity = wanted;
  session->far_address = server_address;
  EXPECT_TRUE(dh_generate(dh_group2_prime, session->dh, &own.dh));
  session->handshake = std::make_unique<Handshake>(*session);
  session->handshake->set_near_id(own.peer_id);
  return session;
}

std::unique_ptr<Session> make_server_session(const std::vector<rtmfp_address>& resolved, uint16_t port = 1935) {
  auto session = std::make_unique<Session>(next_even_id());
  session->initiator = 1;
  session->server_session = 1;
  const std::string url = "rtmfp://rendezvous.invalid/app";
  session->identity = text_bytes(url);
  session->identity.push_back(0);
  session->port = port;
  EXPECT_TRUE(dh_init(dh_group2_prime, session->dh, DH_GROUP_2));
  session->handshake = std::make_unique<Handshake>(*session);
  EXPECT_EQ(session->state.load(), SessionBase::S_NAMERESOLVE);
  if (!resolved.empty()) {
    EXPECT_TRUE(session->handshake->on_name_resolved(resolved));
  }
  return session;
}

// The accepting end: an arena whose server session is open.
struct responder_side {
  boost::asio::io_context io;
  identity id;
  std::shared_ptr<Arena> arena = std::make_shared<Arena>(io);
  CookieManager cookies;

  responder_side() {
    arena->certificate = id.certificate;
    arena->peer_id = id.peer_id;
    arena->state = ARENA_PEER_ID;
  }

  RHelloChunk answer(const IHelloChunk& hello, const rtmfp_address& requester) {
    RHelloChunk rhello;
    rhello.tag = hello.tag;
    EXPECT_TRUE(cookies.make_cookie(*arena, cookies.current_key(arena->cookie_keys()), requester, rhello));
    return rhello;
  }

  // Checks the cookie and makes the responder session; null when refused.
  std::unique_ptr<Session> accept(const IIKeyingChunk& iikeying, const rtmfp_address& from, bool* opened) {
    *opened = false;
    if (!cookies.find_key(arena->cookie_keys(), iikeying.cookie) || !cookies.check_cookie(iikeying.cookie, from)) {
      return nullptr;
    }
    auto session = std::make_unique<Session>(0);
    session->identity = sha256(iikeying.certificate);
    session->arena = arena;
    session->far_address = server_address;
    EXPECT_TRUE(dh_generate(dh_group2_prime, session->dh, &id.dh));
    session->handshake = std::make_unique<Handshake>(*session);
    *opened = session->handshake->on_iikeying(iikeying, from);
    return session;
  }
};

// Both ends of a peer handshake: the initiator's IHello goes to the server,
// which redirects it to the responder.
struct peer_handshake {
  identity initiator_id;
  responder_side responder;
  std::unique_ptr<Session> initiator = make_peer_initiator(initiator_id, responder.id.peer_id);
  std::unique_ptr<Session> accepted;
  IIKeyingChunk iikeying;
  RIKeyingChunk rikeying;

  // Runs up to the IIKeying (optionally changed), the responder's answer (also
  // optionally changed) and the initiator's RIKeying step.
  bool run(const std::function<void(IIKeyingChunk&)>& edit_iikeying = nullptr,
           const std::function<void(RIKeyingChunk&)>& edit_rikeying = nullptr) {
    Handshake& hs = *initiator->handshake;
    const IHelloChunk hello = hs.make_ihello();
    hs.start_retransmit();
    RedirectChunk redirect;
    redirect.tag = hello.tag;
    redirect.addresses = {responder_address};
    if (!hs.on_redirect(redirect, server_address)) return false;
    const IHelloChunk again = hs.make_ihello();
    const RHelloChunk rhello = responder.answer(again, initiator_address);
    if (!hs.on_rhello(rhello, responder_address)) return false;
    iikeying = hs.make_iikeying();
    if (edit_iikeying) edit_iikeying(iikeying);
    bool opened = false;
    accepted = responder.accept(iikeying, initiator_address, &opened);
    if (!opened) return false;
    accepted->state = SessionBase::S_OPENLINGER;  // the application accepted it
    rikeying = accepted->handshake->make_rikeying();
    if (edit_rikeying) edit_rikeying(rikeying);
    return hs.on_rikeying(rikeying);
  }
};

TEST(HandshakeTest, PeerSessionsCompleteInMemoryWithCrossedKeys) {
  peer_handshake h;
  ASSERT_TRUE(h.run());
  const Handshake& near = *h.initiator->handshake;
  const Handshake& far = *h.accepted->handshake;

  // Peer ids are the SHA-256 of the certificates.
  EXPECT_EQ(near.far_id(), h.responder.id.peer_id);
  EXPECT_EQ(near.far_id(), sha256(h.responder.id.certificate));
  EXPECT_EQ(far.far_id(), sha256(h.iikeying.certificate));
  EXPECT_EQ(far.far_id(), h.initiator_id.peer_id);
  EXPECT_EQ(h.accepted->handshake_key(), h.initiator_id.peer_id);

  // Session ids and addresses.
  EXPECT_EQ(h.accepted->id() % 2, 1u);
  EXPECT_EQ(h.initiator->far_session_id, h.accepted->id());
  EXPECT_EQ(h.accepted->far_session_id, h.initiator->id());
  EXPECT_TRUE(same_address(h.initiator->far_address, responder_address));
  EXPECT_TRUE(same_address(h.accepted->far_address, initiator_address));

  // The layouts the initiator sends.
  EXPECT_EQ(h.iikeying.certificate, concat(hex("81 02 1d 02"), h.initiator_id.dh.public_number));
  ASSERT_EQ(h.iikeying.key_component.size(), 76u);
  EXPECT_EQ(take(h.iikeying.key_component.data(), 5), hex("02 1d 02 41 0e"));
  EXPECT_EQ(take(h.iikeying.key_component.data() + 69, 7), hex("03 1a 02 0a 02 1e 02"));
  EXPECT_EQ(h.iikeying.signature, hex("58"));
  EXPECT_EQ(h.iikeying.cookie.size(), cookie_size);
  ASSERT_EQ(h.rikeying.key_component.size(), 73u);  // no 0x63 echo by default
  EXPECT_EQ(take(h.rikeying.key_component.data(), 9), hex("03 1a 00 00 02 1e 00 41 0e"));
  EXPECT_EQ(h.rikeying.signature, hex("58"));
  EXPECT_EQ(far.key_component(), h.rikeying.key_component);
  EXPECT_EQ(near.key_component(), h.iikeying.key_component);

  // Crossed keys, AES on both sides.
  EXPECT_EQ(near.keys().scheme, SCHEME_AES);
  EXPECT_EQ(far.keys().scheme, SCHEME_AES);
  EXPECT_EQ(take(near.keys().encryption_key, 32), take(far.keys().decryption_key, 32));
  EXPECT_EQ(take(near.keys().decryption_key, 32), take(far.keys().encryption_key, 32));

  Encryption encryption;
  encryption.set_keys(near.keys());
  Decryption decryption;
  decryption.set_keys(far.keys());
  packet_buffer plain;
  plain.length = 20;
  plain.far_session_id = h.initiator->far_session_id;
  seal_packet(plain);
  packet_buffer datagram;
  ASSERT_TRUE(encrypt_packet(encryption, plain, datagram));
  EXPECT_EQ(unscramble_session_id(datagram.data, datagram.length), h.accepted->id());
  packet_buffer opened;
  EXPECT_TRUE(decrypt_packet(decryption, datagram, opened));
}

TEST(HandshakeTest, KeySchemeUnderBothSettings) {
  struct Case {
    const char* name;
    bool legacy;
    const char* initiator_adds;  // appended to the IIKeying's key component
    const char* responder_adds;  // appended to the RIKeying's key component
    uint32_t responder_scheme;
    uint32_t initiator_scheme;
    bool echoed;
  } cases[] = {
      {"default: request neither honoured nor echoed", false, "02 63 05", "", SCHEME_AES, SCHEME_AES, false},
      {"default: unasked echo ignored", false, "", "02 63 01", SCHEME_AES, SCHEME_AES, false},
      {"legacy: one-byte request selects XOR", true, "02 63 05", "", SCHEME_XOR, SCHEME_XOR, true},
      {"legacy: two-byte value is no request", true, "03 63 01 01", "", SCHEME_AES, SCHEME_AES, false},
  };
  for (const Case& c : cases) {
    scoped_settings settings(stack_settings{c.legacy, false});
    peer_handshake h;
    ASSERT_TRUE(h.run([&](IIKeyingChunk& i) { i.key_component = concat(i.key_component, hex(c.initiator_adds)); },
                      [&](RIKeyingChunk& r) { r.key_component = concat(r.key_component, hex(c.responder_adds)); }))
        << c.name;
    EXPECT_EQ(h.accepted->handshake->keys().scheme, c.responder_scheme) << c.name;
    EXPECT_EQ(h.initiator->handshake->keys().scheme, c.initiator_scheme) << c.name;
    const bytes& component = h.accepted->handshake->key_component();
    const bool echoed = component.size() >= 3 && take(component.data() + component.size() - 3, 3) == hex("02 63 01");
    EXPECT_EQ(echoed, c.echoed) << c.name;
  }
}

TEST(HandshakeTest, PeerNumberMustComeFromTheCertificateUnlessLegacy) {
  for (const bool legacy : {false, true}) {
    scoped_settings settings(stack_settings{legacy, false});
    testing::log_capture log;
    peer_handshake h;
    // A certificate with the group only and the number in the key component:
    // the peer id would no longer bind the key.
    const bool opened = h.run([&](IIKeyingChunk& i) {
      i.key_component = concat(concat(hex("81 02 0d 02"), h.initiator_id.dh.public_number), i.key_component);
      i.certificate = hex("02 1d 02");
    });
    EXPECT_EQ(opened, legacy);
    if (!legacy) {
      ASSERT_NE(h.accepted, nullptr);
      EXPECT_EQ(h.accepted->state.load(), SessionBase::S_FAILED);
      EXPECT_TRUE(log.contains("Could not find dh pub number from far end, quit"));
    }
  }
}

TEST(HandshakeTest, ServerSessionMayTakeTheNumberFromTheKeyComponent) {
  auto session = make_server_session({server_address});
  Handshake& hs = *session->handshake;
  const IHelloChunk hello = hs.make_ihello();
  EXPECT_EQ(hello.discriminator_type, DISCRIMINATOR_URL);
  EXPECT_EQ(hello.discriminator, text_bytes("rtmfp://rendezvous.invalid/app"));  // without the zero byte
  EXPECT_EQ(hello.tag.size(), 16u);
  EXPECT_EQ(session->handshake_key(), hello.tag);

  RHelloChunk rhello;
  rhello.tag = hello.tag;
  rhello.cookie = hex("01 02 03 04");
  rhello.certificate = hex("01 0a");  // no number in the server's certificate
  ASSERT_TRUE(hs.on_rhello(rhello, server_address));
  EXPECT_EQ(hs.near_id(), sha256(hs.certificate()));
  session->rekey();
  EXPECT_EQ(session->handshake_key(), hs.near_id());

  const IIKeyingChunk iikeying = hs.make_iikeying();
  EXPECT_EQ(iikeying.cookie, hex("01 02 03 04"));
  DHContext server;
  ASSERT_TRUE(dh_init(dh_group2_prime, server, DH_GROUP_2));
  ASSERT_TRUE(dh_compute_secret(server, session->dh.public_number.data(), session->dh.public_number.size()));
  RIKeyingChunk rikeying;
  rikeying.responder_session_id = 0x12345678;
  rikeying.key_component = concat(hex("81 02 0d 02"), server.public_number);
  rikeying.signature = hex("58");
  ASSERT_TRUE(hs.on_rikeying(rikeying));
  EXPECT_EQ(session->far_session_id, 0x12345678u);

  SessionKeys server_keys;
  ASSERT_TRUE(derive_keys(server, iikeying.key_component, rikeying.key_component, server_keys));
  EXPECT_EQ(take(hs.keys().encryption_key, 32), take(server_keys.decryption_key, 32));

  // A peer session given the same answer refuses it by default.
  testing::log_capture log;
  identity own;
  auto peer = make_peer_initiator(own, sha256(rhello.certificate));
  Handshake& peer_hs = *peer->handshake;
  rhello.tag = peer_hs.make_ihello().tag;
  ASSERT_TRUE(peer_hs.on_rhello(rhello, server_address));
  EXPECT_FALSE(peer_hs.on_rikeying(rikeying));
  EXPECT_TRUE(log.contains("Could not find dh pub number from far end, quit"));
}

TEST(HandshakeTest, RHelloChecks) {
  testing::log_capture log;
  responder_side responder;
  identity own;
  auto session = make_peer_initiator(own, responder.id.peer_id);
  Handshake& hs = *session->handshake;
  const RHelloChunk rhello = responder.answer(hs.make_ihello(), initiator_address);

  // From an address no IHello may go to.
  EXPECT_FALSE(hs.on_rhello(rhello, responder_address));
  EXPECT_TRUE(log.contains("RHello from unknown peer address, omit it 192.0.2.2:40000"));

  // A certificate of another peer.
  identity stranger;
  RHelloChunk other = rhello;
  other.certificate = stranger.certificate;
  EXPECT_FALSE(hs.on_rhello(other, server_address));
  EXPECT_TRUE(log.contains("Unmatch peerid with which attemping to connect, omit it"));
  EXPECT_EQ(session->state.load(), SessionBase::S_IHELLO_SENT);

  // A near id that is not ours.
  hs.set_near_id(bytes(31, 1));
  EXPECT_TRUE(log.contains("Wrong near id size: 31"));
  hs.set_near_id(bytes(32, 1));
  EXPECT_FALSE(hs.on_rhello(rhello, server_address));
  EXPECT_TRUE(log.contains("Wrong local certificate lead to another peerid "));
  EXPECT_EQ(session->state.load(), SessionBase::S_FAILED);
  EXPECT_FALSE(hs.on_rhello(rhello, server_address));  // wrong state now
}

// ---------------------------------------------------------------------------
// Retransmission on simulated time

TEST(HandshakeTimingTest, IHelloVisitsCandidatesLastToFirstAndDoublesAfterEachPass) {
  core::common::ScopedManualClock clock;
  const rtmfp_address a = make_address("192.0.2.10", 1);
  const rtmfp_address b = make_address("192.0.2.11", 1);
  const rtmfp_address c = make_address("192.0.2.12", 1);
  auto session = make_server_session({a, b, c}, 1935);
  Handshake& hs = *session->handshake;
  ASSERT_EQ(hs.candidates().size(), 3u);
  EXPECT_EQ(hs.candidates()[0].port, 1935);  // the session's port

  std::vector<std::pair<int64_t, std::string>> sent;
  const int64_t start = core::common::getTimeMicros();
  auto send = [&] {
    hs.make_ihello();
    sent.emplace_back((core::common::getTimeMicros() - start) / 1000, to_string(session->far_address));
  };
  send();
  hs.start_retransmit();
  while (sent.size() < 7) {
    const int64_t wait = hs.retransmit_remaining_ms();
    clock->advanceMillis(wait);
    ASSERT_LE(hs.retransmit_remaining_ms(), 0);
    hs.on_retransmit();
    send();
  }
  const std::vector<std::pair<int64_t, std::string>> expected = {
      {0, "192.0.2.12:1935"},     {1500, "192.0.2.11:1935"},  {3000, "192.0.2.10:1935"},
      {4500, "192.0.2.12:1935"},  {7500, "192.0.2.11:1935"},  {10500, "192.0.2.10:1935"},
      {13500, "192.0.2.12:1935"},
  };
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(hs.lifetime_remaining_ms(), 95000 - 13500);
}

TEST(HandshakeTimingTest, PeerHelloAndKeyingDoubleTheirInterval) {
  core::common::ScopedManualClock clock;
  identity own;
  auto session = make_peer_initiator(own, bytes(32, 9));
  Handshake& hs = *session->handshake;
  // A peer handshake lives for the peer connect time-out.
  EXPECT_EQ(hs.lifetime_remaining_ms(), 10000);
  hs.make_ihello();
  hs.start_retransmit();
  std::vector<uint32_t> gaps;
  for (int i = 0; i < 3; ++i) {
    const int64_t wait = hs.retransmit_remaining_ms();
    gaps.push_back(static_cast<uint32_t>(wait));
    clock->advanceMillis(wait);
    hs.on_retransmit();
    EXPECT_TRUE(same_address(session->far_address, server_address));
  }
  EXPECT_EQ(gaps, (std::vector<uint32_t>{1500, 3000, 6000}));
  EXPECT_EQ(hs.lifetime_remaining_ms(), 10000 - 10500);
}

// ---------------------------------------------------------------------------
// Cookies

struct cookie_case {
  core::common::ScopedManualClock clock;
  responder_side responder;
  RHelloChunk rhello = responder.answer(IHelloChunk(), initiator_address);

  bool check(const bytes& cookie, const rtmfp_address& from) {
    return responder.cookies.find_key(responder.arena->cookie_keys(), cookie) &&
           responder.cookies.check_cookie(cookie, from);
  }
};

TEST(CookieTest, ValidJustBeforeItsLifetimeAndExpiredJustAfter) {
  testing::log_capture log;
  cookie_case c;
  EXPECT_EQ(c.rhello.certificate, c.responder.id.certificate);
  ASSERT_EQ(c.rhello.cookie.size(), cookie_size);
  c.clock->advanceMillis(94999);
  EXPECT_TRUE(c.check(c.rhello.cookie, initiator_address));
  c.clock->advanceMillis(2);  // 95.001 s
  EXPECT_FALSE(c.check(c.rhello.cookie, initiator_address));
  EXPECT_TRUE(log.contains("Cookie is expired"));

  // The key is replaced once it is that old, with the next index; cookies of
  // the old key no longer find it.
  const cookie_key_entry& fresh = c.responder.cookies.current_key(c.responder.arena->cookie_keys());
  EXPECT_EQ(fresh.index, 1u);
  EXPECT_EQ(c.responder.arena->cookie_keys().entries.size(), 1u);
  EXPECT_FALSE(c.responder.cookies.find_key(c.responder.arena->cookie_keys(), c.rhello.cookie));
}

TEST(CookieTest, RefusedForAnotherAddressOrWhenDamaged) {
  testing::log_capture log;
  cookie_case c;
  struct Case {
    const char* name;
    rtmfp_address from;
    std::function<void(bytes&)> damage;
    const char* logged;
  } cases[] = {
      {"another port", make_address("192.0.2.3", 50001), nullptr, "Cookie indicate another address"},
      {"another host", make_address("192.0.2.4", 50000), nullptr, "Cookie indicate another address"},
      {"IPv6 requester", from_endpoint(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("::1"), 50000)),
       nullptr, "Cookie indicate another address"},
      {"damaged body", initiator_address, [](bytes& k) { k[40] ^= 0x10; }, "Cookie crc fail"},
      {"short", initiator_address, [](bytes& k) { k.pop_back(); }, "Wrong cookie size: 63"},
  };
  for (const Case& t : cases) {
    log.clear();
    bytes cookie = c.rhello.cookie;
    if (t.damage) t.damage(cookie);
    EXPECT_FALSE(c.check(cookie, t.from)) << t.name;
    EXPECT_TRUE(log.contains(t.logged)) << t.name;
  }
  EXPECT_TRUE(c.check(c.rhello.cookie, initiator_address));

  // Bytes that were never a cookie of this arena.
  bytes foreign(64);
  random_bytes(foreign.data(), foreign.size());
  EXPECT_FALSE(c.check(foreign, initiator_address));
  EXPECT_FALSE(c.check(bytes(), initiator_address));
}

TEST(CookieTest, OnlyAnArenaThatKnowsItsIdentityAnswers) {
  boost::asio::io_context io;
  Arena arena(io);
  CookieManager cookies;
  RHelloChunk rhello;
  EXPECT_FALSE(cookies.make_cookie(arena, cookies.current_key(arena.cookie_keys()), initiator_address, rhello));
  EXPECT_TRUE(rhello.cookie.empty());
}

// ---------------------------------------------------------------------------
// Safety

TEST(HandshakeSafetyTest, RedirectTable) {
  const rtmfp_address elsewhere = make_address("192.0.2.50", 3000);
  auto v6 = [](const char* text) {
    return from_endpoint(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(text), 3000));
  };
  struct Case {
    const char* name;
    bool allow_loopback;
    rtmfp_address source;
    std::vector<rtmfp_address> addresses;
    bool accepted;
    size_t candidates_after;
  } cases[] = {
      {"from the server the hello went to", false, server_address, {elsewhere}, true, 2},
      {"from an address no hello went to", false, make_address("192.0.2.99", 1935), {elsewhere}, false, 1},
      {"from the right host on another port", false, make_address("192.0.2.1", 1936), {elsewhere}, false, 1},
      {"to loopback", false, server_address, {make_address("127.0.0.1", 3000)}, false, 1},
      {"to loopback with the test setting", true, server_address, {make_address("127.0.0.1", 3000)}, true, 2},
      {"to 127.8.9.10", false, server_address, {make_address("127.8.9.10", 3000)}, false, 1},
      {"to 0.0.0.0/8 even with the setting", true, server_address, {make_address("0.1.2.3", 3000)}, false, 1},
      {"to multicast", true, server_address, {make_address("224.0.0.1", 3000)}, false, 1},
      {"to broadcast", true, server_address, {make_address("255.255.255.255", 3000)}, false, 1},
      {"to ::", true, server_address, {v6("::")}, false, 1},
      {"to ::1", false, server_address, {v6("::1")}, false, 1},
      {"to ::1 with the test setting", true, server_address, {v6("::1")}, true, 2},
      {"to ff02::1", true, server_address, {v6("ff02::1")}, false, 1},
      {"to a mapped loopback", false, server_address, {v6("::ffff:127.0.0.1")}, false, 1},
      {"refused ones dropped, the rest kept", false, server_address, {make_address("127.0.0.1", 3000), elsewhere},
       true, 2},
      {"last address already a candidate", false, server_address, {elsewhere, server_address}, false, 1},
      {"no address", false, server_address, {}, false, 1},
  };
  for (const Case& c : cases) {
    scoped_settings settings(stack_settings{false, c.allow_loopback});
    identity own;
    auto session = make_peer_initiator(own, bytes(32, 5));
    Handshake& hs = *session->handshake;
    RedirectChunk redirect;
    redirect.tag = hs.make_ihello().tag;
    redirect.addresses = c.addresses;
    EXPECT_EQ(hs.on_redirect(redirect, c.source), c.accepted) << c.name;
    EXPECT_EQ(hs.candidates().size(), c.candidates_after) << c.name;
    if (!c.accepted) {
      EXPECT_TRUE(same_address(session->far_address, server_address)) << c.name;
    }
  }
}

TEST(HandshakeSafetyTest, RedirectOnlyFromCandidatesAHelloReached) {
  const rtmfp_address a = make_address("192.0.2.10", 1);
  const rtmfp_address b = make_address("192.0.2.11", 1);
  auto session = make_server_session({a, b});
  Handshake& hs = *session->handshake;
  RedirectChunk redirect;
  redirect.tag = hs.make_ihello().tag;  // to b, the last candidate
  redirect.addresses = {make_address("192.0.2.60", 2)};
  EXPECT_FALSE(hs.on_redirect(redirect, make_address("192.0.2.10", 1935)));  // a: no hello yet
  EXPECT_TRUE(hs.on_redirect(redirect, make_address("192.0.2.11", 1935)));
  EXPECT_EQ(to_string(session->far_address), "192.0.2.60:2");
}

// Renders bytes in the forms a log line could carry them.
std::vector<std::string> renderings(const uint8_t* data, size_t n) {
  std::string list;
  std::string lower;
  std::string upper;
  char item[8];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(item, sizeof item, "0x%x", data[i]);
    list += (i != 0 ? ", " : "") + std::string(item);
    std::snprintf(item, sizeof item, "%02x", data[i]);
    lower += item;
    std::snprintf(item, sizeof item, "%02X", data[i]);
    upper += item;
  }
  return {list, lower, upper, std::string(reinterpret_cast<const char*>(data), n)};
}

TEST(HandshakeSafetyTest, LogOfAFullHandshakeHoldsNoSecretOrKeyBytes) {
  testing::log_capture log(10);  // every verbose line on
  peer_handshake h;
  ASSERT_TRUE(h.run());
  ASSERT_TRUE(log.contains("Assign a DH, generate pubkey as ["));  // verbose lines are captured
  ASSERT_TRUE(log.contains("Responder handshake success for session "));

  std::vector<std::string> secrets;
  for (const Session* s : {h.initiator.get(), h.accepted.get()}) {
    for (size_t offset = 0; offset + 8 <= dh_key_size; offset += 40) {
      for (const std::string& r : renderings(s->dh.shared_secret.data() + offset, 8)) secrets.push_back(r);
    }
    const SessionKeys& keys = s->handshake->keys();
    for (const uint8_t* key : {keys.encryption_key, keys.decryption_key}) {
      for (size_t offset = 0; offset + 8 <= 32; offset += 8) {
        for (const std::string& r : renderings(key + offset, 8)) secrets.push_back(r);
      }
    }
  }
  for (const std::string& line : log.lines()) {
    for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST(HandshakeDeathTest, CallOrderChecks) {
  identity own;
  auto peer = make_peer_initiator(own, bytes(32, 5));
  peer->state = SessionBase::S_KEYING_SENT;
  EXPECT_DEATH(peer->handshake->make_ihello(),
               "Assert failed: p_base->state.load\\(\\) == SessionBase::S_IHELLO_SENT");
  EXPECT_DEATH(peer->handshake->make_rikeying(),
               "Assert failed: p_base->state.load\\(\\) == SessionBase::S_OPENLINGER");
  auto server = make_server_session({}, 0);
  EXPECT_DEATH(server->handshake->on_name_resolved({server_address}), "Assert failed: p_base->far_hostport != 0");
}

}  // namespace
}  // namespace rtmfplib

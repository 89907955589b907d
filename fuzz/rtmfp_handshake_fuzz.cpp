// The handshake steps that read what the far end made: Redirect, RHello,
// IIKeying and RIKeying bodies, each taken by a handshake that waits for it,
// with the tag and cookie checks in front of it passed, so the bytes reach
// the address list, the certificates and the key components (option lists,
// Diffie-Hellman numbers, the key derivation). No input may crash the stack
// or trip an assertion.
//
// Input: one byte, then a chunk body. Bits 1-0 of the byte pick the step
// (0 Redirect, 1 RHello, 2 IIKeying, 3 RIKeying), bit 2 turns the legacy key
// schemes on, bit 3 makes the handshake a server session's (RHello, RIKeying)
// instead of a peer session's. A peer session wants the peer id the RHello's
// certificate hashes to, so its check passes too; a RIKeying follows an
// RHello whose certificate carries a number only for a peer session (a
// server's may come in the RIKeying).

#include <cstdint>
#include <memory>

#include "engine/core/common/clock.h"
#include "fuzz/quiet_log.h"
#include "rtmfplib/source/rtmfpstack/include/asio_netimpl.h"
#include "rtmfplib/source/rtmfpstack/include/handshake.h"
#include "rtmfplib/source/rtmfpstack/include/packet.h"
#include "rtmfplib/source/rtmfpstack/include/rtmfp_crypt.h"
#include "rtmfplib/source/rtmfpstack/include/session.h"
#include "rtmfplib/source/rtmfpstack/include/settings.h"

namespace {

using namespace rtmfplib;

// Documentation addresses: nothing is sent.
const rtmfp_address server_address = make_address("192.0.2.1", 1935);
const rtmfp_address responder_address = make_address("192.0.2.2", 40000);
const rtmfp_address initiator_address = make_address("192.0.2.3", 50000);

// The keys of this side and of a far peer, made once.
struct identities {
  DHContext near;
  DHContext far;
  bytes near_certificate;
  bytes far_certificate;  // a certificate with the far number
  identities() {
    dh_init(dh_group2_prime, near, DH_GROUP_2);
    dh_init(dh_group2_prime, far, DH_GROUP_2);
    near_certificate = {0x81, 0x02, 0x1d, 0x02};
    near_certificate.insert(near_certificate.end(), near.public_number.begin(), near.public_number.end());
    far_certificate = {0x81, 0x02, 0x1d, 0x02};
    far_certificate.insert(far_certificate.end(), far.public_number.begin(), far.public_number.end());
  }
};

const identities& keys() {
  static const identities made;
  return made;
}

// A session of this side waiting for the server's or the peer's answer to
// its IHello (S_IHELLO_SENT); a peer session wants the given peer id.
std::unique_ptr<Session> initiator(bool server, const bytes& wanted) {
  auto session = std::make_unique<Session>(2);
  session->initiator = 1;
  if (server) {
    session->server_session = 1;
    const char url[] = "rtmfp://rendezvous.invalid/app";
    session->identity.assign(url, url + sizeof url);  // with its zero byte
    session->port = 1935;
    dh_init(dh_group2_prime, session->dh, DH_GROUP_2);
    session->handshake = std::make_unique<Handshake>(*session);
    session->handshake->on_name_resolved({server_address});
  } else {
    session->identity = wanted;
    session->far_address = server_address;
    dh_generate(dh_group2_prime, session->dh, &keys().near);
    session->handshake = std::make_unique<Handshake>(*session);
    session->handshake->set_near_id(sha256(keys().near_certificate));
  }
  session->handshake->make_ihello();  // the IHello went to the first candidate
  session->handshake->start_retransmit();
  return session;
}

template <typename Chunk>
bool read(void (*reader)(buffer_reader&, Chunk&), const uint8_t* data, size_t size, Chunk& chunk) {
  buffer_reader body(data, static_cast<uint32_t>(size));
  try {
    reader(body, chunk);
  } catch (const std::exception&) {
    return false;  // the dispatcher drops a chunk it cannot read
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quietLog();
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const uint8_t* body = data + 1;
  const size_t length = size - 1;
  core::common::ScopedManualClock clock;
  stack_settings settings = current_settings();
  settings.legacy_key_schemes = (mode & 4) != 0;
  scoped_settings legacy(settings);
  const bool server = (mode & 8) != 0;

  switch (mode & 3) {
    case 0: {
      RedirectChunk redirect;
      if (!read(parser::read_redirect, body, length, redirect)) return 0;
      auto session = initiator(server, sha256(keys().far_certificate));
      session->handshake->on_redirect(redirect, server_address);
      break;
    }
    case 1: {
      RHelloChunk rhello;
      if (!read(parser::read_rhello, body, length, rhello)) return 0;
      auto session = initiator(server, sha256(rhello.certificate));
      if (session->handshake->on_rhello(rhello, server_address)) session->handshake->make_iikeying();
      break;
    }
    case 2: {
      IIKeyingChunk iikeying;
      if (!read(parser::read_iikeying, body, length, iikeying)) return 0;
      // The responder's session, made as the handler makes it once the
      // cookie checks out.
      auto session = std::make_unique<Session>(0);
      session->identity = sha256(iikeying.certificate);
      session->far_address = server_address;
      dh_generate(dh_group2_prime, session->dh, &keys().far);
      session->handshake = std::make_unique<Handshake>(*session);
      if (session->handshake->on_iikeying(iikeying, initiator_address)) {
        session->state = SessionBase::S_OPENLINGER;
        session->handshake->make_rikeying();
      }
      break;
    }
    default: {
      RIKeyingChunk rikeying;
      if (!read(parser::read_rikeying, body, length, rikeying)) return 0;
      // The answer to an RHello: a peer's certificate carries its number, a
      // server's here does not.
      RHelloChunk rhello;
      rhello.cookie.assign(64, 0x5c);
      rhello.certificate = server ? bytes{0x01, 0x0a} : keys().far_certificate;
      auto session = initiator(server, sha256(rhello.certificate));
      if (!session->handshake->on_rhello(rhello, server_address)) std::abort();
      session->handshake->on_rikeying(rikeying);
      break;
    }
  }
  return 0;
}

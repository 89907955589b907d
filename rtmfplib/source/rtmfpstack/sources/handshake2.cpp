#include <glog/logging.h>

#include <algorithm>

#include "engine/core/common/clock.h"
#include "rtmfplib/source/rtmfpstack/include/asio_netimpl.h"
#include "rtmfplib/source/rtmfpstack/include/handshake.h"
#include "rtmfplib/source/rtmfpstack/include/rtmfp_assert.h"
#include "rtmfplib/source/rtmfpstack/include/session.h"
#include "rtmfplib/source/rtmfpstack/include/settings.h"

namespace rtmfplib {
namespace {

constexpr uint8_t OPTION_DH_NUMBER = 0x0d;
constexpr uint8_t OPTION_DH_GROUP = 0x1d;
constexpr uint8_t OPTION_NONCE = 0x0e;
constexpr uint8_t OPTION_HMAC = 0x1a;
constexpr uint8_t OPTION_SSEQ = 0x1e;
constexpr uint8_t OPTION_XOR_SCHEME = 0x63;
constexpr uint8_t SIGNATURE = 0x58;
constexpr uint32_t max_retransmit_interval_ms = 1u << 30;

int64_t now_us() { return core::common::getTimeMicros(); }

struct option {
  uint32_t type;
  const uint8_t* value;
  uint32_t length;
};

// The options of a certificate or key component from a far end. A damaged
// list ends at the damage; options of length 0 carry nothing.
std::vector<option> parse_options(const bytes& list) {
  std::vector<option> options;
  buffer_reader reader(list.data(), static_cast<uint32_t>(list.size()));
  try {
    while (!reader.at_end()) {
      const uint32_t length = reader.read_vlu32();
      if (length == 0) continue;
      if (length > reader.remaining()) break;
      buffer_reader item(reader.current, length);
      reader.skip(length);
      const uint32_t type = item.read_vlu32();
      options.push_back({type, item.current, item.remaining()});
    }
  } catch (const reader_overbound&) {
  } catch (const bit7var_overflow&) {
  }
  return options;
}

// A key component that carries option 0x63 with a one-byte value.
bool asks_for_xor_scheme(const bytes& key_component) {
  for (const option& o : parse_options(key_component)) {
    if (o.type == OPTION_XOR_SCHEME && o.length == 1) return true;
  }
  return false;
}

void append_option(bytes& out, uint8_t type, std::initializer_list<uint8_t> value) {
  uint8_t buffer[16];
  buffer_writer writer(buffer, sizeof buffer);
  const bytes data(value);
  generate::write_option(writer, type, data);
  out.insert(out.end(), buffer, buffer + writer.size());
}

void append_nonce(bytes& out) {
  uint8_t nonce[64];
  random_bytes(nonce, sizeof nonce);
  uint8_t buffer[80];
  buffer_writer writer(buffer, sizeof buffer);
  generate::write_option(writer, OPTION_NONCE, nonce, sizeof nonce);
  out.insert(out.end(), buffer, buffer + writer.size());
}

}  // namespace

Handshake::Handshake(Session& session) : session_(session) {
  const int64_t now = now_us();
  retransmit_.start_us = now;
  lifetime_.start_us = now;
  if (session.initiator) {
    tag_.resize(16);
    random_bytes(tag_.data(), tag_.size());
    session.set_handshake_key(tag_);
    if (session.server_session) {
      discriminator_type_ = DISCRIMINATOR_URL;
      discriminator_ = session.identity;
      if (!discriminator_.empty() && discriminator_.back() == 0) discriminator_.pop_back();
      session.state.store(SessionBase::S_NAMERESOLVE);
    } else {
      discriminator_type_ = DISCRIMINATOR_PEER_ID;
      discriminator_ = session.identity;
      // A peer that does not answer soon is tried again by the caller.
      set_deadline(lifetime_, current_settings().peer_connect_timeout_ms);
      candidates_.assign(1, session.far_address);
      hello_sent_.assign(1, false);
      address_index_ = 1;
      session.state.store(SessionBase::S_IHELLO_SENT);
    }
    LOG(INFO) << "Initiator handshake for session " << session.id() << " has been created";
  } else {
    set_deadline(lifetime_, handshake_lifetime_ms);
    retransmit_.interval_ms = handshake_lifetime_ms;
    set_deadline(retransmit_, handshake_lifetime_ms);
    far_id_ = session.identity;
    session.set_handshake_key(session.identity);
    LOG(INFO) << "Responder handshake for session " << session.id() << " has been created";
  }
}

Handshake::~Handshake() { LOG(INFO) << "Handshake for session " << session_.id() << " has been released"; }

void Handshake::set_near_id(const bytes& id) {
  if (id.size() != 32) {
    LOG(WARNING) << "Wrong near id size: " << id.size();
    return;
  }
  near_id_ = id;
}

IHelloChunk Handshake::make_ihello() {
  RTMFP_ASSERT(session_.state.load() == SessionBase::S_IHELLO_SENT,
               "p_base->state.load() == SessionBase::S_IHELLO_SENT");
  if (address_index_ >= 1 && address_index_ <= candidates_.size()) hello_sent_[address_index_ - 1] = true;
  IHelloChunk chunk;
  chunk.discriminator_type = discriminator_type_;
  chunk.discriminator = discriminator_;
  chunk.tag = tag_;
  return chunk;
}

IIKeyingChunk Handshake::make_iikeying() {
  IIKeyingChunk chunk;
  chunk.initiator_session_id = initiator_session_id_;
  chunk.cookie = cookie_;
  chunk.certificate = certificate_;
  chunk.key_component = initiator_key_component_;
  chunk.signature = iikeying_signature_;
  return chunk;
}

RIKeyingChunk Handshake::make_rikeying() {
  RTMFP_ASSERT(session_.state.load() == SessionBase::S_OPENLINGER,
               "p_base->state.load() == SessionBase::S_OPENLINGER");
  RIKeyingChunk chunk;
  chunk.responder_session_id = responder_session_id_;
  chunk.key_component = responder_key_component_;
  chunk.signature = rikeying_signature_;
  return chunk;
}

bool Handshake::on_name_resolved(const std::vector<rtmfp_address>& addresses) {
  if (session_.state.load() != SessionBase::S_NAMERESOLVE || addresses.empty()) return false;
  RTMFP_ASSERT(session_.port != 0, "p_base->far_hostport != 0");
  candidates_ = addresses;
  for (rtmfp_address& address : candidates_) address.port = session_.port;
  hello_sent_.assign(candidates_.size(), false);
  address_index_ = static_cast<uint32_t>(candidates_.size());
  update_address();
  set_deadline(lifetime_, handshake_lifetime_ms);
  session_.state.store(SessionBase::S_IHELLO_SENT);
  return true;
}

bool Handshake::on_redirect(const RedirectChunk& redirect, const rtmfp_address& source) {
  if (session_.state.load() != SessionBase::S_IHELLO_SENT || redirect.addresses.empty()) return false;

  // Only the addresses our hellos went to may send us elsewhere: the tag
  // alone is readable by anyone on the path.
  bool known_source = false;
  for (size_t i = 0; i < candidates_.size(); ++i) {
    if (hello_sent_[i] && same_address(candidates_[i], source)) known_source = true;
  }
  if (!known_source) {
    LOG(INFO) << "Redirect from an address no hello went to, omit it " << to_string(source);
    return false;
  }

  const bool allow_loopback = current_settings().allow_loopback_peers;
  std::vector<rtmfp_address> destinations;
  for (const rtmfp_address& address : redirect.addresses) {
    if (is_refused_peer_address(address, allow_loopback)) {
      LOG(WARNING) << "Redirect to a refused address, omit it " << to_string(address);
      continue;
    }
    destinations.push_back(address);
  }
  if (destinations.empty()) return false;
  const rtmfp_address& last = destinations.back();
  for (const rtmfp_address& candidate : candidates_) {
    if (same_address(candidate, last)) return false;
  }

  VLOG(4) << "Session " << session_.id() << " has redirect chunk";
  candidates_.insert(candidates_.end(), destinations.begin(), destinations.end());
  hello_sent_.resize(candidates_.size(), false);
  address_index_ = static_cast<uint32_t>(candidates_.size());
  update_address();
  return true;
}

bool Handshake::on_rhello(const RHelloChunk& rhello, const rtmfp_address& source) {
  if (session_.state.load() != SessionBase::S_IHELLO_SENT) return false;
  far_id_ = sha256(rhello.certificate);
  if (!session_.server_session && session_.identity.size() == 32 && session_.identity != far_id_) {
    LOG(INFO) << "Unmatch peerid with which attemping to connect, omit it";
    return false;
  }
  const bool known = std::any_of(candidates_.begin(), candidates_.end(),
                                 [&](const rtmfp_address& candidate) { return same_address(candidate, source); });
  if (!known) {
    LOG(INFO) << "RHello from unknown peer address, omit it " << to_string(source);
    return false;
  }
  session_.far_address = source;
  find_public_number(rhello.certificate);
  cookie_ = rhello.cookie;
  initiator_session_id_ = session_.id();

  build_certificate();
  if (session_.server_session) {
    near_id_ = sha256(certificate_);
  } else if (sha256(certificate_) != near_id_) {
    LOG(ERROR) << "Wrong local certificate lead to another peerid ";
    session_.state.store(SessionBase::S_FAILED);
    return false;
  }

  initiator_key_component_.clear();
  append_option(initiator_key_component_, OPTION_DH_GROUP, {static_cast<uint8_t>(session_.dh.group)});
  append_nonce(initiator_key_component_);
  append_option(initiator_key_component_, OPTION_HMAC, {0x02, 0x0a});
  append_option(initiator_key_component_, OPTION_SSEQ, {0x02});
  iikeying_signature_.assign(1, SIGNATURE);
  session_.state.store(SessionBase::S_KEYING_SENT);
  return true;
}

bool Handshake::on_iikeying(const IIKeyingChunk& iikeying, const rtmfp_address& source) {
  RTMFP_ASSERT(session_.state == SessionBase::S_UNKNOWN, "p_base->state == SessionBase::S_UNKNOWN");
  const bool legacy = current_settings().legacy_key_schemes;
  // The peer id is the hash of the certificate, so only a number inside the
  // certificate is bound to it.
  bool found = find_public_number(iikeying.certificate);
  if (!found && legacy) found = find_public_number(iikeying.key_component);
  if (!found) {
    LOG(ERROR) << "Could not find dh pub number from far end, quit";
    session_.state.store(SessionBase::S_FAILED);
    return false;
  }
  const uint32_t scheme = legacy && asks_for_xor_scheme(iikeying.key_component) ? SCHEME_XOR : SCHEME_AES;

  responder_key_component_.clear();
  append_option(responder_key_component_, OPTION_HMAC, {0x00, 0x00});
  append_option(responder_key_component_, OPTION_SSEQ, {0x00});
  append_nonce(responder_key_component_);
  if (scheme == SCHEME_XOR) append_option(responder_key_component_, OPTION_XOR_SCHEME, {0x01});
  rikeying_signature_.assign(1, SIGNATURE);

  far_key_component_ = iikeying.key_component;
  if (!derive_keys(session_.dh, far_key_component_, responder_key_component_, keys_)) {
    LOG(ERROR) << "Could not derive the session keys";
    session_.state.store(SessionBase::S_FAILED);
    return false;
  }
  keys_.scheme = scheme;
  responder_session_id_ = session_.id();
  LOG(INFO) << "Responder handshake success for session " << session_.id();
  session_.far_address = source;
  session_.far_session_id = iikeying.initiator_session_id;
  return true;
}

bool Handshake::on_rikeying(const RIKeyingChunk& rikeying) {
  if (session_.state.load() != SessionBase::S_KEYING_SENT) return false;
  session_.far_session_id = rikeying.responder_session_id;
  const bool legacy = current_settings().legacy_key_schemes;
  // A server's number may come in its key component; a peer's must have
  // come in the certificate its peer id is made of.
  if (session_.dh.shared_secret.empty() && (session_.server_session || legacy)) {
    find_public_number(rikeying.key_component);
  }
  if (session_.dh.shared_secret.empty()) {
    LOG(ERROR) << "Could not find dh pub number from far end, quit";
    return false;
  }
  // This side never asks for the XOR scheme; an unasked echo is ignored.
  const uint32_t scheme = legacy && asks_for_xor_scheme(rikeying.key_component) ? SCHEME_XOR : SCHEME_AES;
  far_key_component_ = rikeying.key_component;
  if (!derive_keys(session_.dh, far_key_component_, initiator_key_component_, keys_)) {
    LOG(ERROR) << "Could not derive the session keys";
    return false;
  }
  keys_.scheme = scheme;
  LOG(INFO) << "Initiator handshake success for session " << session_.id();
  return true;
}

void Handshake::start_retransmit() {
  retransmit_.interval_ms = first_retransmit_ms;
  set_deadline(retransmit_, retransmit_.interval_ms);
}

void Handshake::on_retransmit() {
  if (session_.state.load() == SessionBase::S_IHELLO_SENT) {
    if (address_index_ > 1) {
      --address_index_;
      set_deadline(retransmit_, retransmit_.interval_ms);
      update_address();
      return;
    }
    address_index_ = static_cast<uint32_t>(candidates_.size());
    update_address();
  }
  retransmit_.interval_ms = std::min(retransmit_.interval_ms * 2, max_retransmit_interval_ms);
  set_deadline(retransmit_, retransmit_.interval_ms);
}

int64_t Handshake::retransmit_remaining_ms() const { return remaining_ms(retransmit_); }

int64_t Handshake::lifetime_remaining_ms() const { return remaining_ms(lifetime_); }

const bytes& Handshake::key_component() const {
  return session_.initiator ? initiator_key_component_ : responder_key_component_;
}

void Handshake::set_deadline(timer& t, uint32_t ms) {
  t.deadline_us = (now_us() - t.start_us) + int64_t{ms} * 1000;
}

int64_t Handshake::remaining_ms(const timer& t) const {
  const int64_t left = t.start_us + t.deadline_us - now_us();
  return left >= 0 ? left / 1000 : -((-left + 999) / 1000);
}

void Handshake::update_address() {
  if (address_index_ < 1 || address_index_ > candidates_.size()) return;
  session_.far_address = candidates_[address_index_ - 1];
  VLOG(4) << "Session " << session_.id() << " update addr to " << address_index_ << "("
          << to_string(session_.far_address) << ")";
}

bool Handshake::find_public_number(const bytes& options) {
  for (const option& o : parse_options(options)) {
    if ((o.type != OPTION_DH_NUMBER && o.type != OPTION_DH_GROUP) || o.length <= 1) continue;
    if (o.value[0] != session_.dh.group) {
      LOG(ERROR) << "DH type " << static_cast<uint32_t>(o.value[0]) << " is not match with the initied type: "
                 << session_.dh.group;
      continue;
    }
    if (dh_compute_secret(session_.dh, o.value + 1, o.length - 1)) return true;
  }
  return false;
}

void Handshake::build_certificate() {
  bytes value;
  value.reserve(1 + session_.dh.public_number.size());
  value.push_back(static_cast<uint8_t>(session_.dh.group));
  value.insert(value.end(), session_.dh.public_number.begin(), session_.dh.public_number.end());
  uint8_t buffer[8 + 1 + dh_key_size];
  buffer_writer writer(buffer, sizeof buffer);
  generate::write_option(writer, OPTION_DH_GROUP, value);
  certificate_.assign(buffer, buffer + writer.size());
}

}  // namespace rtmfplib

// The handshake handlers: both ends of the four-way handshake, its timers and
// the sessions whose handshake fails to start.
#include <glog/logging.h>

#include <algorithm>
#include <string>
#include <variant>

#include "rtmfplib/source/rtmfpstack/include/core_handlers.h"
#include "rtmfplib/source/rtmfpstack/include/handshake.h"
#include "rtmfplib/source/rtmfpstack/include/settings.h"

namespace rtmfplib::impl {
namespace {

// Builds the message the session's state calls for and sends it.
void send_handshake(const handler_t::queue_adapter<task::handshake_out>& output, Session& session, bool first) {
  task::handshake_out* message = output.alloc();
  if (!make_handshake_message(session, *message, first)) {
    output.free(message);
    return;
  }
  message->session = session_ref(&session);
  output.push(message);
}

void report_open(const handler_t::queue_adapter<task::session_open>& output, Session& session, bool initiator) {
  task::session_open* open = output.alloc();
  open->session = session_ref(&session);
  open->initiator = initiator ? 1 : 0;
  output.push(open);
}

// Enters the session under its tag; a tag some other handshake holds ends
// this one (tags are 16 random bytes, so it never happens by chance).
void enter_handshake(handshake_index& index, Session& session) {
  if (index.find(session.handshake_key()) != nullptr) {
    session.close(CLOSE_FAILED);
    throw handshake_create_fail();
  }
  index.insert(session.handshake_key(), session);
}

// Whether the session, found under the peer id of an IIKeying, is this
// stack's own handshake to that peer waiting for its RIKeying: both ends
// opened a session to each other at once. The peer id tells the peer, not
// the address: behind a NAT that maps each destination apart, or a relay,
// the peer's IIKeying comes from another address than its RHello did.
bool crosses(const Session& own) {
  return own.initiator && !own.server_session && own.handshake != nullptr &&
         own.state.load() == SessionBase::S_KEYING_SENT;
}

// Crossing handshakes are settled by one rule both ends apply: the end whose
// peer id is the greater (the 32 bytes compared as unsigned numbers, first
// byte first) keeps its own handshake; the other gives its own up and
// answers the far end's, so that one session opens.
// Decision 72.
bool near_end_prevails(const bytes& near_id, const bytes& far_id) { return near_id > far_id; }

std::string host_text(const Session& session) {
  std::string host(session.host.begin(), session.host.end());
  if (!host.empty() && host.back() == '\0') host.pop_back();
  return host;
}

}  // namespace

bool make_handshake_message(Session& session, task::handshake_out& out, bool first) {
  if (session.handshake == nullptr) return false;
  Handshake& handshake = *session.handshake;
  const int32_t state = session.state.load();
  if (state != SessionBase::S_OPENLINGER && state != SessionBase::S_KEYING_SENT &&
      state != SessionBase::S_IHELLO_SENT) {
    return false;
  }
  // The timer first: a repeated IHello goes to the next candidate, and the
  // message marks the address it is built for.
  if (first) {
    handshake.start_retransmit();
  } else {
    handshake.on_retransmit();
  }
  if (state == SessionBase::S_OPENLINGER) {
    out.chunk = handshake.make_rikeying();
  } else if (state == SessionBase::S_KEYING_SENT) {
    out.chunk = handshake.make_iikeying();
  } else {
    out.chunk = handshake.make_ihello();
  }
  return true;
}

void open_session(Session& session) {
  const Handshake& handshake = *session.handshake;
  session.encryption = std::make_unique<Encryption>();
  session.encryption->set_keys(handshake.keys());
  session.decryption = std::make_unique<Decryption>();
  session.decryption->set_keys(handshake.keys());
  if (session.server_session && session.arena) {
    Arena& arena = *session.arena;
    arena.certificate = handshake.certificate();
    arena.peer_id = handshake.near_id();
    arena.server_address = session.far_address;
    arena.state = ARENA_PEER_ID;
  }
  session.state = session.initiator ? SessionBase::S_OPEN : SessionBase::S_OPENLINGER;
  session.established = std::make_unique<EstablishedSession>(session);
}

void release_handshake(Session& session) { session.handshake.reset(); }

// ---------------------------------------------------------------------------
// Handshake_Initiator_Handler

void Handshake_Initiator_Handler::handle(task::nameresolve& resolved, out_t& out, col_t& col) {
  Session* session = resolved.session.get();
  if (session == nullptr) return;
  if (resolved.error != 0 || resolved.endpoints.empty()) {
    LOG(INFO) << "Parse host name " << resolved.host << " fail";
    if (session->close_reason.load() == 0) {
      session->close(resolved.error != 0 ? static_cast<uint32_t>(resolved.error) : CLOSE_FAILED);
    }
  }
  if (session->close_reason.load() != 0) throw handshake_create_fail();

  host_session(std::get<3>(out), resolved.session, supervision_start_ms);
  if (session->handshake == nullptr || !session->handshake->on_name_resolved(resolved.endpoints)) return;
  enter_handshake(*std::get<handshake_index*>(col), *session);

  // Receive buffers for the arena's sockets, IPv6 first; a family without a
  // socket gets one, which is refused with its log line.
  auto& receive = std::get<1>(out);
  const uint32_t posted = std::max<uint32_t>(1, current_settings().receives_per_socket);
  for (const uint8_t ipv6 : {uint8_t{1}, uint8_t{0}}) {
    NetManager& net = session->arena->net_manager();
    const bool present = (ipv6 != 0 ? net.ipv6 : net.ipv4) != nullptr;
    for (uint32_t i = 0; i < (present ? posted : 1u); ++i) {
      task::datagram_in* buffer = receive.alloc();
      buffer->ipv6 = ipv6;
      buffer->arena = session->arena;
      receive.push(buffer);
    }
  }
  send_handshake(std::get<2>(out), *session, true);
}

void Handshake_Initiator_Handler::handle(task::handshake_begin& begin, out_t& out, col_t& col) {
  Session* session = begin.session.get();
  if (session == nullptr) return;
  if (session->close_reason.load() != 0) throw handshake_create_fail();
  if (session->server_session) {
    task::nameresolve* request = std::get<0>(out).alloc();
    request->host = host_text(*session);
    request->session = begin.session;
    std::get<0>(out).push(request);
    return;
  }
  if (session->initiator) {
    enter_handshake(*std::get<handshake_index*>(col), *session);
    send_handshake(std::get<2>(out), *session, true);
    host_session(std::get<3>(out), begin.session, supervision_start_ms);
    return;
  }
  // A session the far side opened, accepted by the interface: its RIKeying.
  send_handshake(std::get<2>(out), *session, true);
}

void Handshake_Initiator_Handler::handle(task::handshake_init& init, out_t& out, col_t& col) {
  handshake_index& index = *std::get<handshake_index*>(col);

  if (const auto* rikeying = std::get_if<RIKeyingChunk>(&init.chunk)) {
    Session* session = init.session.get();
    if (session == nullptr) {
      LOG(WARNING) << "Could not find associated session to open";
      return;
    }
    if (session->handshake == nullptr) {
      LOG(WARNING) << "Could not find handshake for RIKeying";
      return;
    }
    if (!session->initiator || !session->handshake->on_rikeying(*rikeying)) return;
    open_session(*session);
    report_open(std::get<4>(out), *session, true);
    return;
  }

  const bytes& tag = std::holds_alternative<RHelloChunk>(init.chunk) ? std::get<RHelloChunk>(init.chunk).tag
                                                                    : std::get<RedirectChunk>(init.chunk).tag;
  Session* session = index.find(tag);
  if (session == nullptr) return;
  if (session->handshake == nullptr) {
    LOG(WARNING) << "Could not find handshake in this session";
    return;
  }

  if (const auto* redirect = std::get_if<RedirectChunk>(&init.chunk)) {
    if (session->handshake->on_redirect(*redirect, init.source)) send_handshake(std::get<2>(out), *session, true);
    return;
  }

  const auto& rhello = std::get<RHelloChunk>(init.chunk);
  if (!session->handshake->on_rhello(rhello, init.source)) return;
  index.erase(session->handshake_key(), *session);
  session->rekey();
  if (index.find(session->handshake_key()) != nullptr) {
    LOG(WARNING) << "Session duplicate";
    session->mark_duplicate();
    session->close(CLOSE_DUPLICATE);
    return;
  }
  index.insert(session->handshake_key(), *session);
  send_handshake(std::get<2>(out), *session, true);
}

// ---------------------------------------------------------------------------
// Handshake_Responder_Handler

void Handshake_Responder_Handler::handle(task::handshake_resp& resp, out_t& out, col_t& col) {
  if (!resp.arena) return;
  if (const auto* hello = std::get_if<IHelloChunk>(&resp.chunk)) {
    on_hello(resp, *hello, out);
  } else {
    on_iikeying(resp, std::get<IIKeyingChunk>(resp.chunk), out, col);
  }
}

void Handshake_Responder_Handler::on_hello(task::handshake_resp& resp, const IHelloChunk& hello, out_t& out) {
  Arena& arena = *resp.arena;
  if (resp.forwarded && !same_address(resp.source, arena.server_address)) return;
  const int32_t wanted = hello.discriminator_type == DISCRIMINATOR_URL ? ARENA_URL : ARENA_PEER_ID;
  if (arena.state.load() != wanted || hello.discriminator != arena.peer_id) return;

  const rtmfp_address& reply_to = resp.forwarded ? hello.reply_address : resp.source;
  if (resp.forwarded && is_refused_peer_address(reply_to, current_settings().allow_loopback_peers)) {
    LOG(WARNING) << "Forwarded hello names a refused address, omit it " << to_string(reply_to);
    return;
  }
  RHelloChunk rhello;
  rhello.tag = hello.tag;
  if (!cookies_.make_cookie(arena, cookies_.current_key(arena.cookie_keys()), reply_to, rhello)) return;
  auto& output = std::get<1>(out);
  task::handshake_nosess_out* reply = output.alloc();
  reply->chunk = std::move(rhello);
  reply->destination = reply_to;
  reply->arena = resp.arena;
  output.push(reply);
  if (resp.forwarded) ++forwarded_answered_;
}

void Handshake_Responder_Handler::on_iikeying(task::handshake_resp& resp, const IIKeyingChunk& iikeying, out_t& out,
                                              col_t& col) {
  Arena& arena = *resp.arena;
  if (!cookies_.find_key(arena.cookie_keys(), iikeying.cookie) || !cookies_.check_cookie(iikeying.cookie, resp.source)) {
    return;
  }
  const bytes peer_id = sha256(iikeying.certificate);
  handshake_index& hs_index = *std::get<handshake_index*>(col);
  Session* giving_way = hs_index.find(peer_id);
  if (giving_way != nullptr) {
    Session& known = *giving_way;
    if (known.state.load() == SessionBase::S_OPENLINGER && same_address(known.far_address, resp.source)) {
      send_handshake(std::get<0>(out), known, false);
      return;
    }
    if (!crosses(known)) return;
    if (near_end_prevails(arena.peer_id, peer_id)) {
      LOG(INFO) << "Handshake from " << to_string(resp.source) << " crosses session " << known.id()
                << " to the same peer, which goes on";
      return;
    }
  }
  Session* server = arena.peer_id.empty() ? nullptr : hs_index.find(arena.peer_id);
  if (server == nullptr || !server->server_session) {
    LOG(WARNING) << "Server session not found or not match";
    return;
  }
  session_set& sessions = *std::get<session_set*>(col);
  const uint32_t limit = current_settings().max_sessions_per_arena;
  if (sessions.responder_sessions_on(&arena) >= limit) {
    LOG(WARNING) << "Arena holds " << limit << " sessions opened by peers already, IIKeying from "
                 << to_string(resp.source) << " dropped";
    return;
  }
  if (giving_way != nullptr) {
    LOG(INFO) << "Handshake from " << to_string(resp.source) << " crosses session " << giving_way->id()
              << " to the same peer, which gives way";
    // Out of the index at once, so that the responder session below takes
    // the peer's key; its supervision reports the close.
    hs_index.erase(giving_way->handshake_key(), *giving_way);
    giving_way->mark_duplicate();
    giving_way->close(CLOSE_DUPLICATE);
  }

  auto session = std::make_unique<Session>(0);
  session->identity = peer_id;
  session->far_address = server->far_address;
  bind_visitor(*session, visitor_of(*server));
  if (!dh_generate(dh_group2_prime, session->dh, &server->dh)) throw handshake_create_fail();
  session->arena = resp.arena;
  session->arena->acquire();
  session->handshake = std::make_unique<Handshake>(*session);
  Session& created = sessions.adopt(std::move(session));

  const session_ref held(&created);
  const int32_t lifetime = hosting_delay(created.handshake->lifetime_remaining_ms());
  hs_index.insert(created.handshake_key(), created);
  std::get<session_index*>(col)->insert(created);
  if (created.handshake->on_iikeying(iikeying, resp.source)) {
    report_open(std::get<3>(out), created, false);
  } else {
    LOG(WARNING) << "Invalid IIKey, this session will be fail-lingered ";
  }
  host_session(std::get<2>(out), held, lifetime);
}

// ---------------------------------------------------------------------------
// Handshake_Manage_Handler and HSInit_Exception_Handler

bool Handshake_Manage_Handler::handle(task::delay_hosting& due, out_t& out, col_t&) {
  Session* session = due.session.get();
  if (session == nullptr) return true;
  const int32_t state = session->state.load();
  if (state >= SessionBase::S_IHELLO_SENT && state <= SessionBase::S_KEYING_SENT) {
    Handshake* handshake = session->handshake.get();
    if (handshake != nullptr && handshake->lifetime_remaining_ms() > 0) {
      if (handshake->retransmit_remaining_ms() <= 0) send_handshake(std::get<2>(out), *session, false);
      due.delay = hosting_delay(std::min(handshake->lifetime_remaining_ms(), handshake->retransmit_remaining_ms()));
      std::get<0>(out).push(&due);
      return false;
    }
    if (session->close_reason.load() == 0) session->close(CLOSE_TIMEOUT);
  } else if (state == SessionBase::S_FAILED && session->close_reason.load() == 0) {
    session->close(CLOSE_FAILED);
  }
  if (state < SessionBase::S_OPEN) {
    // A handshake that did not open its session never reports success.
    if (session->close_reason.load() == 0) session->close(CLOSE_FAILED);
    send_session_close(std::get<3>(out), *session);
  }
  host_session(std::get<1>(out), due.session, hand_over_ms);
  return true;
}

void HSInit_Exception_Handler::handle(task::nameresolve& failed, out_t& out, col_t&) { take_over(failed.session, out); }

void HSInit_Exception_Handler::handle(task::handshake_begin& failed, out_t& out, col_t&) {
  take_over(failed.session, out);
}

void HSInit_Exception_Handler::take_over(const session_ref& session, out_t& out) {
  if (!session) return;
  if (session->close_reason.load() == 0) session->close(CLOSE_FAILED);
  host_session(std::get<0>(out), session, Handshake_Manage_Handler::hand_over_ms);
}

}  // namespace rtmfplib::impl

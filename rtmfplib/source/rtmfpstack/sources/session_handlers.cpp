// Session control: pings and the far side's close, the reports of opened and
// closed sessions, supervision and exit.
#include <glog/logging.h>

#include <algorithm>
#include <string>
#include <variant>

#include "rtmfplib/source/rtmfpstack/include/core_handlers.h"
#include "rtmfplib/source/rtmfpstack/include/handshake.h"

namespace rtmfplib::impl {
namespace {

std::string as_text(const bytes& value) { return std::string(value.begin(), value.end()); }

void send_session_control(const handler_t::queue_adapter<task::session>& output, Session& session,
                  decltype(task::session::kind) kind) {
  task::session* control = output.alloc();
  control->kind = std::move(kind);
  control->session = session_ref(&session);
  output.push(control);
}

}  // namespace

void Session_Handler::handle(task::session& control, out_t& out, col_t&) {
  Session* session = control.session.get();
  if (session == nullptr || !session->is_established() || session->established == nullptr) return;
  EstablishedSession& established = *session->established;
  auto& to_merge = std::get<0>(out);
  auto& to_control = std::get<1>(out);
  if (auto* ping = std::get_if<task::session_ping>(&control.kind)) {
    if (established.accept_ping()) send_session_control(to_merge, *session, task::session_ping_reply{std::move(ping->payload)});
  } else if (std::holds_alternative<task::session_ping_reply>(control.kind)) {
    established.accept_pong();
  } else if (std::holds_alternative<task::session_close_request>(control.kind)) {
    if (established.close_by_notify()) {
      send_session_control(to_merge, *session, task::session_close_ack{});
      send_session_close(to_control, *session);
    }
  } else {
    established.closed();
    send_session_close(to_control, *session);
  }
}

void SessionControl_Handler::handle(task::session_open& open, out_t& out, col_t&) {
  Session* session = open.session.get();
  if (session == nullptr) return;
  if (session->handshake == nullptr) {
    LOG(WARNING) << "Could not report session " << session->id() << " before handshake object is released ";
    session->close(CLOSE_FAILED);
    return;
  }
  auto& output = std::get<0>(out);
  stack_if::stacknotify_sessconn* notify = output.alloc();
  if (notify != nullptr) {
    const Handshake& handshake = *session->handshake;
    notify->errcode = 0;
    notify->session_id = static_cast<int32_t>(session->id());
    notify->near_peer_id = as_text(handshake.near_id());
    notify->far_peer_id = as_text(handshake.far_id());
    notify->near_nonce = as_text(handshake.key_component());
    notify->far_nonce = as_text(handshake.far_key_component());
    notify->address = session->server_session && session->arena ? session->arena->server_address
                                                                 : session->far_address;
    notify->embedded.assign(visitor_of(*session));
  } else {
    LOG(ERROR) << "No memory for the connection report of session " << session->id();
  }
  // A session the far side opened reports through the server session it
  // arrived on; it gets an interface session of its own when it is bound.
  if (!session->initiator) bind_visitor(*session, nullptr);
  if (notify != nullptr) output.push(notify);
  if (session->state.load() == SessionBase::S_OPEN) release_handshake(*session);
}

void SessionControl_Handler::handle(task::session_close& close, out_t& out, col_t&) {
  Session* session = close.session.get();
  if (session == nullptr || session->notified()) return;
  if (session->state.load() == SessionBase::S_NEARCLOSE) {
    send_session_control(std::get<2>(out), *session, task::session_close_request{});
    return;
  }
  session->set_notified();
  auto& output = std::get<1>(out);
  stack_if::stacknotify_sessclose* notify = output.alloc();
  if (notify == nullptr) {
    LOG(ERROR) << "No memory for the close report of session " << session->id();
    return;
  }
  notify->errcode = static_cast<int32_t>(session->close_reason.load());
  notify->embedded.assign(visitor_of(*session));
  output.push(notify);
}

bool Session_Manage_Handler::handle(task::delay_hosting& due, out_t& out, col_t& col) {
  Session* session = due.session.get();
  if (session == nullptr) return true;
  auto& hosting = std::get<0>(out);
  int32_t state = session->state.load();
  if (state == SessionBase::S_OPENLINGER) {
    release_handshake(*session);
    session->end_linger();
    state = SessionBase::S_OPEN;
  }

  EstablishedSession* established = session->established.get();
  const bool live = state >= SessionBase::S_OPEN && state <= SessionBase::S_FARCLOSE && established != nullptr;
  if (live && established->idle_remaining_ms() <= 0) {
    session->close(state == SessionBase::S_FARCLOSE ? CLOSE_FAR : CLOSE_TIMEOUT);
  } else if (live && state == SessionBase::S_FARCLOSE) {
    due.delay = hosting_delay(established->idle_remaining_ms());
    hosting.push(&due);
    return false;
  } else if (live) {
    if (state == SessionBase::S_NEARCLOSE) {
      send_session_control(std::get<1>(out), *session, task::session_close_request{});
    } else if (state == SessionBase::S_OPEN && session->initiator) {
      send_session_control(std::get<1>(out), *session, task::session_ping{});
    }
    established->restart_keepalive();
    due.delay = hosting_delay(std::min(established->idle_remaining_ms(), established->keepalive_remaining_ms()));
    hosting.push(&due);
    return false;
  }

  // Retirement: once out of the indexes' reach for new handshakes, then
  // freed when no task refers to the session any more.
  if (!session->torn_down()) {
    if (session->has_handshake_key()) std::get<handshake_index*>(col)->erase(session->handshake_key(), *session);
    if (session->arena) {
      if (session->server_session) session->arena->state = ARENA_NO_IDENTITY;
      session->arena->release();
    }
    send_session_close(std::get<2>(out), *session);
  }
  due.session.reset();
  if (session->ref_count() > 0) {
    session->set_torn_down();
    due.session = session_ref(session);
    due.delay = free_check_ms;
    hosting.push(&due);
    return false;
  }
  std::get<session_index*>(col)->erase(*session);
  std::get<session_set*>(col)->free(*session);
  return true;
}

void Session_Exit_Handler::handle(exit_notify&, out_t& out, col_t& col) {
  auto& output = std::get<0>(out);
  session_index& index = *std::get<session_index*>(col);
  for (const auto& entry : index.entries()) {
    Session* session = entry.second;
    sessions_.push_back(session);
    if (!session->is_open()) continue;
    task::workdata_out* packet = output.alloc();
    try {
      packet->packet.address = session->far_address;
      packet->packet.far_session_id = session->far_session_id;
      packet->session = session_ref(session);
      generate::packet_writer writer(packet->packet, false);
      writer.set_limit(session->established ? session->established->packet_size() : default_packet_size);
      PacketHeader header;
      if (session->established) {
        session->established->fill_header_with_echo(header, false);
      } else {
        fill_startup_header(header);
      }
      generate::write_header(writer.writer(), header);
      const buffer_writer chunk = writer.begin_chunk();
      writer.end_chunk(CHUNK_SESSION_CLOSE_ACK, chunk);
      writer.finish();
    } catch (const std::exception& e) {
      LOG(INFO) << "Catch handler error, reason: " << e.what();
      output.free(packet);
      continue;
    }
    output.push(packet);
  }
  index.clear();
}

void Session_Exit_Handler::release_arenas() {
  for (Session* session : sessions_) {
    if (!session->arena) continue;
    if (!session->torn_down()) {
      if (session->server_session) session->arena->state = ARENA_NO_IDENTITY;
      session->arena->release();
      session->set_torn_down();
    }
    session->arena->close();
  }
}

void Session_Exit_Handler::free_sessions(session_set& sessions) {
  for (Session* session : sessions_) {
    // A session some task still refers to goes with the core, after the
    // tasks.
    if (session->ref_count() == 0) sessions.free(*session);
  }
  sessions_.clear();
}

}  // namespace rtmfplib::impl

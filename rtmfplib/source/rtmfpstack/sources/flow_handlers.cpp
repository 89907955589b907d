// The flows in the pipeline: received data and acknowledgements, the merges
// that build data and acknowledgement packets, the flow timers and the
// reports of flows to the interface.
#include <glog/logging.h>

#include <limits>

#include "rtmfplib/source/rtmfpstack/include/core_handlers.h"

namespace rtmfplib::impl {
namespace {

uint32_t flow_packet_limit(const Session& session) {
  return session.established ? session.established->packet_size() : default_packet_size;
}

// A packet of the session: destination, far session id and the session's
// header (with the timestamp echo rules).
void start_session_packet(task::workdata_out& packet, Session& session, generate::packet_writer& writer) {
  packet.packet.address = session.far_address;
  packet.packet.far_session_id = session.far_session_id;
  writer.set_limit(flow_packet_limit(session));
  PacketHeader header;
  if (session.established) {
    session.established->fill_header_with_echo(header, false);
  } else {
    fill_startup_header(header);
  }
  generate::write_header(writer.writer(), header);
}

// Runs packet building; its errors go on as data_generate_fail.
template <typename Build>
void build_or_fail(Build&& build) {
  try {
    build();
  } catch (const generate::generator_fail& e) {
    throw data_generate_fail(e.what());
  } catch (const writer_overbound& e) {
    throw data_generate_fail(e.what());
  } catch (const Merge_Pub::chunk_out_fail& e) {
    throw data_generate_fail(e.what());
  }
}

void report_flow(const handler_t::queue_adapter<task::flow_outret>& output, const FlowBase& flow, Session& session) {
  task::flow_outret* ret = output.alloc();
  ret->slot = static_cast<uint32_t>(flow.slot);
  ret->session = session_ref(&session);
  output.push(ret);
}

void linger_flow(const handler_t::queue_adapter<task::delay_hosting>& output, const FlowBase& flow, Session& session) {
  task::delay_hosting* request = output.alloc();
  request->key = flow.key();
  request->delay = hosting_delay(flow.linger_remaining_ms());
  request->session = session_ref(&session);
  output.push(request);
}

void wake_sending(const handler_t::queue_adapter<task::flow_out>& output, Session& session) {
  task::flow_out* flow = output.alloc();
  flow->session = session_ref(&session);
  output.push(flow);
}

// An acknowledgement task naming no flow: the merge writes every pending one.
void acknowledge_pending(const handler_t::queue_adapter<task::flowctrl_out>& output, Session& session) {
  task::flowctrl_out* control = output.alloc();
  control->session = session_ref(&session);
  output.push(control);
}

// The flow's acknowledgement, with its exception word when it was refused.
void acknowledge_flow(const handler_t::queue_adapter<task::flowctrl_out>& output, RecvFlow& flow, Session& session) {
  task::flowctrl_out* control = output.alloc();
  int32_t size = 0;
  bool bitmap = false;
  if (!flow.take_ack(control->ack, size, bitmap)) {
    output.free(control);
    return;
  }
  control->ack_size = static_cast<uint32_t>(size);
  control->bitmap = bitmap ? 1 : 0;
  control->exception = flow.state.load() == FlowBase::S_CLOSED ? 0x10000u | flow.exception_code : 0;
  control->session = session_ref(&session);
  output.push(control);
}

RecvFlow* next_with_ack(RecvFlows& flows) {
  const size_t count = flows.slot_count();
  for (size_t i = 0; i < count; ++i) {
    const auto slot = static_cast<int32_t>((flows.start + i) % count);
    RecvFlow* flow = flows.at(slot);
    if (flow != nullptr && flow->ack_pending()) {
      flows.start = static_cast<uint32_t>((slot + 1) % count);
      return flow;
    }
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Flow_RecvHandler

bool Flow_RecvHandler::handle(task::workdata_in& work, out_t& out, col_t&) {
  Session* session = work.session.get();
  if (session == nullptr || !session->is_open()) return true;
  RecvFlows& flows = ensure_recv_flows(*session);
  flows.count_packet();

  RecvFlow* current = nullptr;
  int32_t state_before = FlowBase::S_OPEN;
  bool ack_later = true;
  bool forward = false;
  bool refusing = false;  // the run of chunks is for a flow the session refused
  uint64_t refused = 0;
  UserDataChunk fragment;
  fragment.flow_id = FLOW_NONE;
  const auto finish_current = [&] {
    if (current == nullptr) return;
    finish(*current, state_before, *session, out);
    if (current->ack_now()) ack_later = false;
    current = nullptr;
  };

  buffer_reader reader(work.packet.data + work.chunk_begin, work.chunk_end - work.chunk_begin);
  try {
    for (;;) {
      task::record_unread(work, reader);
      buffer_reader body(reader.current, 0);
      uint8_t type = CHUNK_END;
      parse_or_fail([&] { type = parser::next_chunk(reader, body); });
      if (type == CHUNK_END) break;
      if (type == CHUNK_USER_DATA) {
        parse_or_fail([&] {
          fragment = UserDataChunk();
          parser::read_user_data(body, fragment);
        });
      } else if (type == CHUNK_NEXT_USER_DATA) {
        parse_or_fail([&] { parser::read_next_user_data(body, fragment); });
      } else if (type == CHUNK_BUFFER_PROBE) {
        uint64_t flow_id = 0;
        parse_or_fail([&] { parser::read_buffer_probe(body, flow_id); });
        fragment.flow_id = flow_id;
      } else {
        forward = true;
        break;
      }

      if (current != nullptr && current->flow_id != fragment.flow_id) finish_current();
      if (current == nullptr) current = flows.find(fragment.flow_id);
      if (type == CHUNK_BUFFER_PROBE) {
        if (current != nullptr) {
          state_before = current->state.load();
          current->probe();
        }
        continue;
      }
      if (current == nullptr) {
        if (type == CHUNK_NEXT_USER_DATA) {
          if (refusing && fragment.flow_id == refused) continue;
          LOG(ERROR) << "Receive a workdata_in packet with first chunk is NextUserData";
          return true;
        }
        current = flows.create(fragment.flow_id);
        if (current == nullptr) {
          refuse(fragment.flow_id, fragment.sequence, *session, out);
          refusing = true;
          refused = fragment.flow_id;
          ack_later = false;
          continue;
        }
      }
      state_before = current->state.load();
      current->receive(fragment);
    }
  } catch (const handler_t::handler_failure&) {
    // What the flow took before the damage still counts.
    finish_current();
    throw;
  }
  finish_current();

  if (ack_later) {
    if (flows.ack_due()) {
      acknowledge_pending(std::get<3>(out), *session);
    } else if (!flows.hosted()) {
      task::delay_hosting* request = std::get<0>(out).alloc();
      request->key = flows.host();
      request->delay = static_cast<int32_t>(flows.ack_delay());
      request->session = work.session;
      std::get<0>(out).push(request);
    }
  }
  if (forward) {
    std::get<2>(out).push(&work);
    return false;
  }
  return true;
}

void Flow_RecvHandler::finish(RecvFlow& flow, int32_t state_before, Session& session, out_t& out) {
  if (flow.state.load() == FlowBase::S_FINISHED && state_before != FlowBase::S_FINISHED) {
    linger_flow(std::get<1>(out), flow, session);
  }
  if (flow.ack_now()) acknowledge_flow(std::get<3>(out), flow, session);
  if (flow.message_ready()) report_flow(std::get<4>(out), flow, session);
}

void Flow_RecvHandler::refuse(uint64_t flow_id, uint64_t sequence, Session& session, out_t& out) {
  auto& output = std::get<3>(out);
  task::flowctrl_out* control = output.alloc();
  control->ack.flow_id = flow_id;
  control->ack.buffer_blocks = 0;
  control->ack.cumulative = sequence;
  control->ack_size = vlu_size(flow_id) + vlu_size(0) + vlu_size(sequence);
  control->exception = 0x10000u;
  control->session = session_ref(&session);
  output.push(control);
}

// ---------------------------------------------------------------------------
// Flow_SendHandler

void Flow_SendHandler::handle(task::flowctrl& control, out_t& out, col_t&) {
  Session* session = control.session.get();
  if (session == nullptr || !session->is_open()) return;
  SendFlows* flows = send_flows_of(*session);
  const uint64_t flow_id = control.exception ? control.report.flow_id : control.ack.flow_id;
  SendFlow* flow = flows != nullptr ? flows->find(flow_id) : nullptr;
  if (flow == nullptr) throw flow_notexist_fail();
  if (flow->state.load() == FlowBase::S_FINISHED) return;

  const bool was_rejected = flow->exception_closed();
  if (control.exception) {
    flow->exception_close(control.report.code);
  } else {
    flow->on_ack(control.ack, flows->congestion_control());
  }
  flows->arm();
  if (flow->state.load() == FlowBase::S_FINISHED) linger_flow(std::get<0>(out), *flow, *session);

  // Anything queued, in flight or to send again: the merge has work.
  bool busy = false;
  for (size_t slot = 0; slot < flows->slot_count() && !busy; ++slot) {
    const SendFlow* other = flows->at(static_cast<int32_t>(slot));
    busy = other != nullptr && !other->is_idle();
  }
  if (busy && flows->can_send()) wake_sending(std::get<1>(out), *session);
  if (!flow->completions().empty() || (flow->exception_closed() && !was_rejected)) {
    report_flow(std::get<2>(out), *flow, *session);
  }
}

// ---------------------------------------------------------------------------
// SendFlow_Merge_Handler

void SendFlow_Merge_Handler::handle(task::flow_out& request, out_t& out, col_t&) {
  Session* session = request.session.get();
  if (session == nullptr || !session->is_open()) return;
  SendFlows* flows = send_flows_of(*session);
  if (flows == nullptr) return;
  Congestion_Control* congestion = flows->congestion_control();
  const uint32_t allowance = congestion != nullptr ? congestion->credit() : std::numeric_limits<uint32_t>::max();
  uint32_t used = 0;
  const size_t count = flows->slot_count();
  const size_t start = count != 0 && flows->start < count ? flows->start : 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t slot = (start + i) % count;
    SendFlow* flow = flows->at(static_cast<int32_t>(slot));
    if (flow == nullptr) continue;
    if (!serve(*flow, *session, allowance, used, out)) {
      flows->start = static_cast<uint32_t>(slot);
      break;
    }
  }
  if (congestion != nullptr) congestion->consume(used);
  if (!flows->hosted()) {
    flows->arm();
    task::delay_hosting* timer = std::get<0>(out).alloc();
    timer->key = flows->host();
    timer->delay = hosting_delay(flows->remaining_ms());
    timer->session = request.session;
    std::get<0>(out).push(timer);
  }
}

bool SendFlow_Merge_Handler::serve(SendFlow& flow, Session& session, uint32_t allowance, uint32_t& used,
                                   out_t& out) {
  if (!flow.prepare(false)) return true;
  const bool rejected = flow.exception_closed();
  if (used >= allowance && !rejected) return false;
  auto& to_encrypt = std::get<1>(out);
  auto& to_acks = std::get<2>(out);
  bool done = false;
  do {
    task::workdata_out* packet = to_encrypt.alloc();
    packet->session = session_ref(&session);
    uint32_t room_left = 0;
    try {
      fill(flow, session, *packet, done, room_left);
    } catch (const data_generate_fail& e) {
      LOG(ERROR) << "Chunk general failure: " << e.what();
      to_encrypt.free(packet);
      return true;
    }
    if (!rejected) ++used;
    // In order: each packet leaves before the next is built.
    RecvFlows* acks = recv_flows_of(session);
    if (room_left > ack_room && acks != nullptr && acks->ack_pending()) {
      emit(to_acks, packet);
    } else {
      emit(to_encrypt, packet);
    }
  } while (!done && flow.wants_to_send() && used < allowance);
  return true;
}

void SendFlow_Merge_Handler::fill(SendFlow& flow, Session& session, task::workdata_out& packet, bool& done,
                                  uint32_t& room_left) {
  build_or_fail([&] {
    generate::packet_writer writer(packet.packet, false);
    start_session_packet(packet, session, writer);
    bool first = true;
    bool wrote = false;
    while (writer.room() > 3) {
      buffer_writer chunk = writer.begin_chunk();
      room_left = chunk.capacity - chunk.size();
      UserDataChunk fragment;
      const int result = flow.next_fragment(room_left, first, fragment);
      if (result == SendFlow::FRAGMENT_FILLED) {
        generate::write_user_data(chunk, fragment, !first);
        writer.end_chunk(first ? CHUNK_USER_DATA : CHUNK_NEXT_USER_DATA, chunk);
        first = false;
        wrote = true;
        continue;
      }
      if (result == SendFlow::NO_ROOM) {
        if (!wrote) {
          LOG(WARNING) << "Warning: send flow " << flow.flow_id
                       << " has a chunk which could not be accommodated in current MTU";
          flow.cancel_current();
        }
        break;
      }
      // Nothing more, or the far end's buffer is full: this flow is done for
      // the round.
      done = true;
      if (!wrote) LOG(WARNING) << "Warning: send flow " << flow.flow_id << " may reported a failed positive send";
      break;
    }
    writer.finish();
    if (!wrote) throw Merge_Pub::chunk_out_fail();
  });
}

// ---------------------------------------------------------------------------
// RecvFlow_Merge_Handler

void merge_acknowledgements(task::workdata_out& packet, RecvFlows& flows, uint32_t limit, bool forced) {
  build_or_fail([&] {
    generate::packet_writer writer(packet.packet, true);
    writer.set_limit(limit);
    bool first_pass = true;
    while (writer.room() > 3) {
      buffer_writer chunk = writer.begin_chunk();
      RecvFlow* flow = next_with_ack(flows);
      bool wrote = false;
      if (flow != nullptr) {
        AckInfo ack;
        bool bitmap = false;
        if (flow->take_ack_within(chunk.capacity - chunk.size(), ack, bitmap)) {
          generate::write_ack(chunk, ack, bitmap);
          writer.end_chunk(bitmap ? CHUNK_ACK_BITMAP : CHUNK_ACK_RANGES, chunk);
          wrote = true;
        }
      } else {
        flows.reset_packets();
      }
      if (!wrote) {
        if (first_pass && forced) {
          writer.finish();
          throw Merge_Pub::chunk_out_fail();
        }
        break;
      }
      first_pass = false;
    }
    writer.finish();
  });
}

bool RecvFlow_Merge_Handler::handle(task::workdata_out& packet, out_t& out, col_t&) {
  Session* session = packet.session.get();
  RecvFlows* flows = session != nullptr ? recv_flows_of(*session) : nullptr;
  if (flows != nullptr) merge_acknowledgements(packet, *flows, flow_packet_limit(*session), false);
  std::get<0>(out).push(&packet);
  return false;
}

void RecvFlow_Merge_Handler::handle(task::flowctrl_out& control, out_t& out, col_t&) {
  Session* session = control.session.get();
  if (session == nullptr || !session->is_open()) return;
  RecvFlows* flows = recv_flows_of(*session);
  if (flows == nullptr) return;
  flows->unhost();
  const bool names_flow = control.ack_size != 0;
  if (!names_flow && !flows->ack_pending()) return;

  auto& output = std::get<0>(out);
  task::workdata_out* packet = output.alloc();
  packet->session = control.session;
  try {
    build_or_fail([&] {
      generate::packet_writer writer(packet->packet, false);
      start_session_packet(*packet, *session, writer);
      if (names_flow) {
        if (control.exception != 0) {
          buffer_writer report = writer.begin_chunk();
          generate::write_flow_exception(report, control.ack.flow_id, control.exception & 0xFFFFu);
          writer.end_chunk(CHUNK_FLOW_EXCEPTION, report);
          control.exception = 0;
        }
        buffer_writer chunk = writer.begin_chunk();
        if (control.bitmap == 0 && control.ack_size <= chunk.capacity - chunk.size()) {
          generate::write_ack_ranges(chunk, control.ack);
          writer.end_chunk(CHUNK_ACK_RANGES, chunk);
        } else {
          // Cut to the room left.
          generate::write_ack_bitmap(chunk, control.ack);
          writer.end_chunk(CHUNK_ACK_BITMAP, chunk);
          control.bitmap = 1;
        }
      }
      writer.finish();
    });
    merge_acknowledgements(*packet, *flows, flow_packet_limit(*session), !names_flow);
  } catch (...) {
    output.free(packet);
    throw;
  }
  output.push(packet);
}

// ---------------------------------------------------------------------------
// Flow timers

bool Flows_Timeout_Manage_Handler::handle(task::delay_hosting& due, out_t& out, col_t&) {
  Session* session = due.session.get();
  if (session == nullptr || !session->is_open()) return true;
  if ((due.key & 1u) != 0) {
    RecvFlows* flows = recv_flows_of(*session);
    if (flows != nullptr && flows->token_current(due.key)) acknowledge_pending(std::get<2>(out), *session);
    return true;
  }
  SendFlows* flows = send_flows_of(*session);
  if (flows == nullptr || !flows->token_current(due.key)) return true;
  flows->unhost();
  if (flows->remaining_ms() <= 0) {
    bool outstanding = false;
    const size_t count = flows->slot_count();
    for (size_t i = 0; i < count; ++i) {
      SendFlow* flow = flows->at(static_cast<int32_t>((flows->start + i) % count));
      if (flow != nullptr && flow->on_timeout()) outstanding = true;
    }
    if (!outstanding) return true;
    flows->backoff();
    wake_sending(std::get<1>(out), *session);
  }
  due.delay = hosting_delay(flows->remaining_ms());
  due.key = flows->host();
  std::get<0>(out).push(&due);
  return false;
}

bool Flow_Linger_Manage_Handler::handle(task::delay_hosting& due, out_t& out, col_t&) {
  Session* session = due.session.get();
  if (session == nullptr || !session->is_open()) return true;
  const int32_t slot = flow_slot_of(due.key);
  RecvFlows* receiving = recv_flows_of(*session);
  SendFlows* sending = send_flows_of(*session);
  FlowBase* flow = nullptr;
  if (flow_handle_sending(due.key)) {
    if (sending != nullptr) flow = sending->at(slot);
  } else if (receiving != nullptr) {
    flow = receiving->at(slot);
  }
  if (flow == nullptr) return true;
  const int64_t left = flow->linger_remaining_ms();
  if (left > 0) {
    due.delay = hosting_delay(left);
    due.key = flow->key();
    std::get<0>(out).push(&due);
    return false;
  }
  if (flow_handle_sending(due.key)) {
    sending->remove(flow->flow_id);
  } else {
    receiving->remove(flow->flow_id);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Reports to the interface

void RecvFlowNotify_Handler::handle(task::flow_outret& ret, out_t& out, col_t&) {
  Session* session = ret.session.get();
  RecvFlows* flows = session != nullptr ? recv_flows_of(*session) : nullptr;
  RecvFlow* flow = flows != nullptr ? flows->at(static_cast<int32_t>(ret.slot)) : nullptr;
  if (flow == nullptr || messages_ == nullptr) return;
  const Interface_Sess_Visitor* visitor = visitor_of(*session);
  while (flow->message_ready()) {
    rtmfpstack::Message* message = messages_->create_message();
    if (message == nullptr) {
      LOG(ERROR) << "No memory for a message of flow " << flow->flow_id;
      return;
    }
    const bool first = flow->first_message();
    if (!flow->deliver(*message)) {
      // Dropped with its line; the messages after it still come.
      message->release();
      continue;
    }
    if (first) {
      stack_if::stacknotify_firstreadmsg* notify = std::get<0>(out).alloc();
      if (notify == nullptr) {
        message->release();
        continue;
      }
      notify->message = message;
      notify->flow_id = flow->flow_id;
      notify->metadata = flow->metadata_kind;
      notify->interface_flow_id = flow->associated == FLOW_NONE ? -1 : static_cast<int64_t>(flow->associated);
      notify->visitor = visitor != nullptr ? visitor->clone() : nullptr;
      std::get<0>(out).push(notify);
    } else {
      stack_if::stacknotify_readmsg* notify = std::get<1>(out).alloc();
      if (notify == nullptr) {
        message->release();
        continue;
      }
      notify->message = message;
      notify->flow_id = flow->flow_id;
      notify->visitor = visitor != nullptr ? visitor->clone() : nullptr;
      std::get<1>(out).push(notify);
    }
  }
}

void SendFlowNotify_Handler::handle(task::flow_outret& ret, out_t& out, col_t&) {
  Session* session = ret.session.get();
  SendFlows* flows = session != nullptr ? send_flows_of(*session) : nullptr;
  SendFlow* flow = flows != nullptr ? flows->at(static_cast<int32_t>(ret.slot)) : nullptr;
  if (flow == nullptr) return;
  const Interface_Sess_Visitor* visitor = visitor_of(*session);
  if (flow->exception_closed() && flow->exception_reported == 0) {
    flow->exception_reported = 1;
    if (stack_if::stacknotify_flowexc* notify = std::get<1>(out).alloc()) {
      notify->errcode = flow->exception_code;
      notify->flow_id = flow->flow_id;
      notify->visitor = visitor != nullptr ? visitor->clone() : nullptr;
      std::get<1>(out).push(notify);
    }
  }
  for (const SendFlow::completion& done : flow->completions()) {
    if (stack_if::stacknotify_writemsg* notify = std::get<0>(out).alloc()) {
      notify->errcode = done.code;
      notify->flow_id = flow->flow_id;
      notify->message_id = done.message->id();
      notify->bytes = done.message->size();
      notify->visitor = visitor != nullptr ? visitor->clone() : nullptr;
      std::get<0>(out).push(notify);
    }
  }
  flow->completions().clear();
}

}  // namespace rtmfplib::impl

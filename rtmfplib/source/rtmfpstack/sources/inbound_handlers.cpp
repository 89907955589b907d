// The inbound path: completed receives, decryption and chunk dispatch.
#include <glog/logging.h>

#include <variant>

#include "rtmfplib/source/rtmfpstack/include/core_handlers.h"
#include "rtmfplib/source/rtmfpstack/include/rtmfp_crypt.h"

namespace rtmfplib::impl {
namespace {

constexpr uint32_t min_datagram_size = 6;

// The arena a handshake chunk arrived on: the datagram's, or for a packet of
// a session the session's.
std::shared_ptr<Arena> arena_of(const task::workdata_in& work) {
  if (work.arena) return work.arena;
  return work.session ? work.session->arena : nullptr;
}

// Takes a task from the output, lets fill() set it and hands it to its
// consumer at once; a failure while filling returns the task to its pool.
template <typename T, typename Fill>
void dispatch_chunk(const handler_t::queue_adapter<T>& output, Fill&& fill) {
  T* task = output.alloc();
  try {
    fill(*task);
  } catch (...) {
    output.free(task);
    throw;
  }
  emit(output, task);
}

}  // namespace

bool IORecv_Handler::handle(task::datagram_in& datagram, out_t& out, col_t&) {
  auto& retry = std::get<0>(out);
  auto& post = std::get<1>(out);
  auto& decrypt = std::get<2>(out);
  if (datagram.error == 0) {
    if (datagram.packet.length < min_datagram_size) {
      LOG(INFO) << "Fail pack, size " << datagram.packet.length;
      post.push(&datagram);
      return false;
    }
    task::datagram_in* fresh = post.alloc();
    fresh->ipv6 = datagram.ipv6;
    fresh->arena = datagram.arena;
    post.push(fresh);
    decrypt.push(&datagram);
    return false;
  }
  if (!datagram.arena || datagram.arena->closing()) return true;
  LOG(ERROR) << "SOCKET ERROR : " << datagram.error;
  recv_retry* request = retry.alloc();
  request->delay = retry_delay_ms;
  request->datagram.ipv6 = datagram.ipv6;
  request->datagram.arena = datagram.arena;
  retry.push(request);
  return true;
}

bool IORecv_Handler::handle(recv_retry& due, out_t& out, col_t&) {
  auto& post = std::get<1>(out);
  if (!due.datagram.arena || due.datagram.arena->closing()) return true;
  task::datagram_in* buffer = post.alloc();
  buffer->ipv6 = due.datagram.ipv6;
  buffer->arena = due.datagram.arena;
  post.push(buffer);
  return true;
}

void Decrypt_Handler::handle(task::datagram_in& datagram, out_t& out, col_t& col) {
  auto& output = std::get<0>(out);
  if (datagram.error != 0) throw packet_crc_fail();
  task::workdata_in* work = output.alloc();
  try {
    const uint32_t id = unscramble_session_id(datagram.packet.data, datagram.packet.length);
    Decryption* cipher = nullptr;
    if (id != 0) {
      Session* session = std::get<session_index*>(col)->find(id);
      if (session == nullptr) throw no_session_fail();
      work->session = session_ref(session);
      if (session->is_established()) {
        if (session->decryption == nullptr) throw packet_crc_fail();
        cipher = session->decryption.get();
      }
    }
    if (cipher == nullptr) {
      // Outside a session, or a session still shaking hands: the default key.
      cipher = &std::get<default_decryption*>(col)->cipher;
      work->arena = datagram.arena;
    }
    if (!decrypt_packet(*cipher, datagram.packet, work->packet)) throw packet_crc_fail();
    work->packet.address = datagram.packet.address;
    work->packet.far_session_id = id;
    work->source = datagram.packet.address;
  } catch (...) {
    output.free(work);
    throw;
  }
  output.push(work);
}

bool Datadispatcher_Handler::handle(task::workdata_in& work, out_t& out, col_t&) {
  auto& to_session = std::get<0>(out);
  auto& to_initiator = std::get<1>(out);
  auto& to_responder = std::get<2>(out);
  auto& to_flowctrl = std::get<3>(out);
  auto& to_flows = std::get<4>(out);

  buffer_reader reader = packet_reader(work.packet);
  if (work.chunk_end == 0) {
    PacketHeader header;
    parse_or_fail([&] { parser::read_header(reader, header); });
    Session* session = work.session.get();
    if (work.packet.far_session_id != 0 && session != nullptr && session->is_established()) {
      const uint8_t expected = session->initiator ? MODE_RESPONDER : MODE_INITIATOR;
      if (header.mode != expected) throw data_parse_fail("Mode not match");
      if (session->established) session->established->on_header(header);
    }
  } else {
    reader = buffer_reader(work.packet.data + work.chunk_begin, work.chunk_end - work.chunk_begin);
  }

  for (;;) {
    task::record_unread(work, reader);
    buffer_reader body(reader.current, 0);
    uint8_t type = CHUNK_END;
    parse_or_fail([&] { type = parser::next_chunk(reader, body); });
    switch (type) {
      case CHUNK_END:
        return true;
      case CHUNK_USER_DATA:
      case CHUNK_NEXT_USER_DATA:
      case CHUNK_BUFFER_PROBE:
        // The flow handler resumes at this very chunk and hands the packet
        // back for any chunk of another kind.
        to_flows.push(&work);
        return false;
      case CHUNK_PING:
      case CHUNK_PING_REPLY: {
        PingChunk ping;
        parse_or_fail([&] { type == CHUNK_PING ? parser::read_ping(body, ping) : parser::read_ping_reply(body, ping); });
        dispatch_chunk(to_session, [&](task::session& control) {
          if (type == CHUNK_PING) {
            control.kind = task::session_ping{std::move(ping.message)};
          } else {
            control.kind = task::session_ping_reply{std::move(ping.message)};
          }
          control.session = work.session;
        });
        break;
      }
      case CHUNK_SESSION_CLOSE_REQUEST:
      case CHUNK_SESSION_CLOSE_ACK:
        dispatch_chunk(to_session, [&](task::session& control) {
          if (type == CHUNK_SESSION_CLOSE_REQUEST) {
            control.kind = task::session_close_request{};
          } else {
            control.kind = task::session_close_ack{};
          }
          control.session = work.session;
        });
        break;
      case CHUNK_IHELLO:
      case CHUNK_FORWARDED_IHELLO:
      case CHUNK_IIKEYING: {
        std::variant<IHelloChunk, IIKeyingChunk> chunk;
        std::shared_ptr<Arena> arena = arena_of(work);
        parse_or_fail([&] {
          if (type == CHUNK_IIKEYING) {
            parser::read_iikeying(body, chunk.emplace<IIKeyingChunk>());
          } else if (type == CHUNK_IHELLO) {
            parser::read_ihello(body, chunk.emplace<IHelloChunk>());
          } else {
            parser::read_forwarded_ihello(body, chunk.emplace<IHelloChunk>());
            // Forwarded by the far end of the session whose packet carried it.
            arena = work.session ? work.session->arena : nullptr;
          }
        });
        if (!arena) throw data_parse_fail("No arena information: may be a wrong packet");
        dispatch_chunk(to_responder, [&](task::handshake_resp& resp) {
          resp.chunk = std::move(chunk);
          resp.forwarded = type == CHUNK_FORWARDED_IHELLO;
          resp.arena = arena;
          resp.source = work.source;
        });
        break;
      }
      case CHUNK_RHELLO:
      case CHUNK_REDIRECT:
      case CHUNK_RIKEYING: {
        std::variant<RHelloChunk, RedirectChunk, RIKeyingChunk> chunk;
        parse_or_fail([&] {
          if (type == CHUNK_RHELLO) {
            parser::read_rhello(body, chunk.emplace<RHelloChunk>());
          } else if (type == CHUNK_REDIRECT) {
            parser::read_redirect(body, chunk.emplace<RedirectChunk>());
          } else {
            parser::read_rikeying(body, chunk.emplace<RIKeyingChunk>());
          }
        });
        dispatch_chunk(to_initiator, [&](task::handshake_init& init) {
          init.chunk = std::move(chunk);
          init.arena = arena_of(work);
          init.session = work.session;
          init.source = work.source;
        });
        break;
      }
      case CHUNK_RHELLO_COOKIE_CHANGE:
        // Routed but not interpreted: it has no effect.
        break;
      case CHUNK_ACK_BITMAP:
      case CHUNK_ACK_RANGES:
      case CHUNK_FLOW_EXCEPTION: {
        task::flowctrl parsed;
        parse_or_fail([&] {
          if (type == CHUNK_FLOW_EXCEPTION) {
            parsed.exception = true;
            parser::read_flow_exception(body, parsed.report);
          } else if (type == CHUNK_ACK_BITMAP) {
            parsed.bitmap = true;
            parser::read_ack_bitmap(body, parsed.ack);
          } else {
            parser::read_ack_ranges(body, parsed.ack);
          }
        });
        dispatch_chunk(to_flowctrl, [&](task::flowctrl& control) {
          control = std::move(parsed);
          control.session = work.session;
        });
        break;
      }
      default:
        throw data_parse_fail("unexpected chunk type");
    }
  }
}

}  // namespace rtmfplib::impl

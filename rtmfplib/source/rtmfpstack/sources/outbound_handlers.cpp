// The outbound path: packets of session-control and handshake chunks,
// encryption, and the datagrams coming back from the socket.
#include <glog/logging.h>

#include <variant>

#include "rtmfplib/source/rtmfpstack/include/core_handlers.h"
#include "rtmfplib/source/rtmfpstack/include/rtmfp_crypt.h"

namespace rtmfplib::impl {
namespace {

// Builds one packet with one chunk: allocates it, lets address() set its
// destination and references, writes the header and the chunk write()
// returns the type of, and pushes it. A failure recycles the packet; packet
// building errors go on as data_generate_fail.
template <typename Address, typename Write>
void merge_packet(const handler_t::queue_adapter<task::workdata_out>& output, uint32_t limit,
                  const PacketHeader& header, Address&& address, Write&& write) {
  task::workdata_out* packet = output.alloc();
  try {
    address(*packet);
    generate::packet_writer writer(packet->packet, false);
    writer.set_limit(limit);
    generate::write_header(writer.writer(), header);
    buffer_writer chunk = writer.begin_chunk();
    const uint8_t type = write(chunk);
    writer.end_chunk(type, chunk);
    writer.finish();
  } catch (const generate::generator_fail& e) {
    output.free(packet);
    throw data_generate_fail(e.what());
  } catch (const writer_overbound& e) {
    output.free(packet);
    throw data_generate_fail(e.what());
  } catch (const Merge_Pub::chunk_out_fail& e) {
    output.free(packet);
    throw data_generate_fail(e.what());
  } catch (...) {
    output.free(packet);
    throw;
  }
  output.push(packet);
}

uint32_t session_packet_limit(const Session& session) {
  return session.established ? session.established->packet_size() : default_packet_size;
}

PacketHeader startup_header() {
  PacketHeader header;
  fill_startup_header(header);
  return header;
}

}  // namespace

void Merge_Handler::handle(task::session& control, out_t& out, col_t&) {
  Session* session = control.session.get();
  if (session == nullptr) return;
  PacketHeader header;
  if (session->established) {
    session->established->fill_header_with_echo(header, false);
  } else {
    fill_startup_header(header);
  }
  merge_packet(
      std::get<0>(out), session_packet_limit(*session), header,
      [&](task::workdata_out& packet) {
        packet.session = control.session;
        packet.packet.address = session->far_address;
        packet.packet.far_session_id = session->far_session_id;
      },
      [&](buffer_writer& chunk) -> uint8_t {
        if (const auto* ping = std::get_if<task::session_ping>(&control.kind)) {
          generate::write_ping(chunk, ping->payload);
          return CHUNK_PING;
        }
        if (const auto* reply = std::get_if<task::session_ping_reply>(&control.kind)) {
          generate::write_ping_reply(chunk, reply->payload);
          return CHUNK_PING_REPLY;
        }
        if (std::holds_alternative<task::session_close_request>(control.kind)) return CHUNK_SESSION_CLOSE_REQUEST;
        return CHUNK_SESSION_CLOSE_ACK;
      });
}

void Merge_Handler::handle(task::handshake_out& hs, out_t& out, col_t&) {
  Session* session = hs.session.get();
  if (session == nullptr) return;
  // No session reference: a handshake packet goes out under the default key.
  merge_packet(
      std::get<0>(out), session_packet_limit(*session), startup_header(),
      [&](task::workdata_out& packet) {
        packet.arena = session->arena;
        packet.packet.address = session->far_address;
        packet.packet.far_session_id = session->far_session_id;
      },
      [&](buffer_writer& chunk) -> uint8_t {
        if (const auto* hello = std::get_if<IHelloChunk>(&hs.chunk)) {
          generate::write_ihello(chunk, hello->discriminator_type, hello->discriminator, hello->tag);
          return CHUNK_IHELLO;
        }
        if (const auto* iikeying = std::get_if<IIKeyingChunk>(&hs.chunk)) {
          generate::write_iikeying(chunk, *iikeying);
          return CHUNK_IIKEYING;
        }
        generate::write_rikeying(chunk, std::get<RIKeyingChunk>(hs.chunk));
        return CHUNK_RIKEYING;
      });
}

void Merge_Handler::handle(task::handshake_nosess_out& hs, out_t& out, col_t&) {
  merge_packet(
      std::get<0>(out), default_packet_size, startup_header(),
      [&](task::workdata_out& packet) {
        packet.arena = hs.arena;
        packet.packet.address = hs.destination;
        packet.packet.far_session_id = 0;
      },
      [&](buffer_writer& chunk) -> uint8_t {
        if (const auto* hello = std::get_if<IHelloChunk>(&hs.chunk)) {
          generate::write_forwarded_ihello(chunk, hello->discriminator_type, hello->discriminator, hello->tag,
                                           hello->reply_address);
          return CHUNK_FORWARDED_IHELLO;
        }
        if (const auto* rhello = std::get_if<RHelloChunk>(&hs.chunk)) {
          generate::write_rhello(chunk, rhello->tag, rhello->cookie, rhello->certificate);
          return CHUNK_RHELLO;
        }
        const auto& redirect = std::get<RedirectChunk>(hs.chunk);
        generate::write_redirect(chunk, redirect.tag, redirect.addresses);
        return CHUNK_REDIRECT;
      });
}

void Encrypt_Handler::handle(task::workdata_out& plain, out_t& out, col_t& col) {
  auto& send = std::get<0>(out);
  Encryption* cipher = &std::get<default_encryption*>(col)->cipher;
  std::shared_ptr<Arena> arena = plain.arena;
  if (plain.session) {
    cipher = plain.session->encryption.get();
    arena = plain.session->arena;
    if (cipher == nullptr) throw data_generate_fail("Session has no keys to send with");
  }
  task::datagram_out* datagram = send.alloc();
  seal_packet(plain.packet);
  if (!encrypt_packet(*cipher, plain.packet, datagram->packet)) {
    send.free(datagram);
    throw data_generate_fail("Packet encryption failure");
  }
  datagram->arena = std::move(arena);
  datagram->ipv6 = datagram->packet.address.is_ipv6;
  send.push(datagram);
}

void NetIO_Default_Terminal_Handler::handle(task::datagram_out& sent, out_t&, col_t&) {
  if (sent.result != 0) LOG(WARNING) << "Send datagram fail " << sent.result;
}

}  // namespace rtmfplib::impl

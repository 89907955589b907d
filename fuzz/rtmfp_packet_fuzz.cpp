// Arbitrary bytes as the plain RTMFP packet after its checksum: the header
// and every chunk either decode or fail with one of the codec's own errors,
// never reading outside the packet. Chunks that decode are written back and
// read again to the same record. The same bytes as a datagram go through the
// default-key decryption, which refuses them or hands over a packet that is
// parsed the same way.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/quiet_log.h"
#include "rtmfplib/source/rtmfpstack/include/packet.h"
#include "rtmfplib/source/rtmfpstack/include/rtmfp_crypt.h"

namespace {

using namespace rtmfplib;

// Drives each input along two paths that meet in parse_packet: once as a plain packet, once as a
// datagram that has to get through decrypt_packet first. parse_packet walks the chunks and hands
// each to decode_chunk, which reads it into a record and, for most types, uses round_trip to
// encode that record, decode it again and compare the two. An expected decoding error ends only
// the chunk it came from, while a difference aborts the process so that the fuzzer reports the
// input. One UserDataChunk is kept for the whole packet, since a next-user-data chunk is read on
// top of the one before it.
void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "round trip differs: %s\n", what);
  std::abort();
}

// Compares 16 address bytes for IPv6 but only the first 4 for IPv4, so whatever lies in the unused
// rest of an IPv4 record cannot make two equal addresses differ.
bool same(const rtmfp_address& a, const rtmfp_address& b) {
  return a.is_ipv6 == b.is_ipv6 && a.port == b.port && a.origin == b.origin &&
         std::memcmp(a.address, b.address, a.is_ipv6 ? 16 : 4) == 0;
}

// Writes a record with an encoder and hands the body to a check.
template <typename Write, typename Check>
void round_trip(Write write, Check check) {
  uint8_t buffer[4096];
  buffer_writer writer(buffer, sizeof buffer);
  try {
    write(writer);
  } catch (const writer_overbound&) {
    return;  // too long to write back into the buffer
  }
  // The reader ends where the writer stopped, so the second decoding sees only the bytes just
  // written and not the uninitialised rest of the buffer.
  buffer_reader reader(buffer, writer.size());
  check(reader);
}

// Decoding errors are left to the caller. The fragment belongs to the caller too and carries state
// from one user data chunk to the next; the other records are local to their case.
void decode_chunk(uint8_t type, buffer_reader& body, UserDataChunk& fragment) {
  switch (type) {
    case CHUNK_IHELLO:
    case CHUNK_FORWARDED_IHELLO: {
      IHelloChunk c;
      // Both kinds fill the same record; only the forwarded one also has a reply address, which is
      // why it is written and compared in that branch alone.
      if (type == CHUNK_IHELLO) {
        parser::read_ihello(body, c);
      } else {
        parser::read_forwarded_ihello(body, c);
      }
      round_trip(
          [&](buffer_writer& w) {
            if (type == CHUNK_IHELLO) {
              generate::write_ihello(w, c.discriminator_type, c.discriminator, c.tag);
            } else {
              generate::write_forwarded_ihello(w, c.discriminator_type, c.discriminator, c.tag, c.reply_address);
            }
          },
          [&](buffer_reader& r) {
            IHelloChunk again;
            if (type == CHUNK_IHELLO) {
              parser::read_ihello(r, again);
            } else {
              parser::read_forwarded_ihello(r, again);
              require(same(again.reply_address, c.reply_address), "forwarded address");
            }
            require(again.discriminator_type == c.discriminator_type && again.discriminator == c.discriminator &&
                        again.tag == c.tag,
                    "ihello");
          });
      break;
    }
    case CHUNK_RHELLO: {
      RHelloChunk c;
      parser::read_rhello(body, c);
      round_trip([&](buffer_writer& w) { generate::write_rhello(w, c.tag, c.cookie, c.certificate); },
                 [&](buffer_reader& r) {
                   RHelloChunk again;
                   parser::read_rhello(r, again);
                   require(again.tag == c.tag && again.cookie == c.cookie && again.certificate == c.certificate,
                           "rhello");
                 });
      break;
    }
    case CHUNK_REDIRECT: {
      RedirectChunk c;
      parser::read_redirect(body, c);
      round_trip([&](buffer_writer& w) { generate::write_redirect(w, c.tag, c.addresses); },
                 [&](buffer_reader& r) {
                   RedirectChunk again;
                   parser::read_redirect(r, again);
                   require(again.tag == c.tag && again.addresses.size() == c.addresses.size(), "redirect");
                   // The sizes were required to be equal just above, and require does not return
                   // on a difference, so the index is valid in both lists.
                   for (size_t i = 0; i < c.addresses.size(); ++i) require(same(again.addresses[i], c.addresses[i]), "redirect address");
                 });
      break;
    }
    case CHUNK_IIKEYING: {
      IIKeyingChunk c;
      parser::read_iikeying(body, c);
      round_trip([&](buffer_writer& w) { generate::write_iikeying(w, c); },
                 [&](buffer_reader& r) {
                   IIKeyingChunk again;
                   parser::read_iikeying(r, again);
                   require(again.initiator_session_id == c.initiator_session_id && again.cookie == c.cookie &&
                               again.certificate == c.certificate && again.key_component == c.key_component &&
                               again.signature == c.signature,
                           "iikeying");
                 });
      break;
    }
    case CHUNK_RIKEYING: {
      RIKeyingChunk c;
      parser::read_rikeying(body, c);
      round_trip([&](buffer_writer& w) { generate::write_rikeying(w, c); },
                 [&](buffer_reader& r) {
                   RIKeyingChunk again;
                   parser::read_rikeying(r, again);
                   require(again.responder_session_id == c.responder_session_id &&
                               again.key_component == c.key_component && again.signature == c.signature,
                           "rikeying");
                 });
      break;
    }
    // Pings, like flow exceptions and buffer probes below, are only decoded: here the check is
    // that reading them ends normally or with an expected error.
    case CHUNK_PING:
    case CHUNK_PING_REPLY: {
      PingChunk c;
      parser::read_ping(body, c);
      break;
    }
    case CHUNK_FLOW_EXCEPTION: {
      FlowExceptionChunk c;
      parser::read_flow_exception(body, c);
      break;
    }
    case CHUNK_ACK_BITMAP:
    case CHUNK_ACK_RANGES: {
      AckInfo c;
      const bool bitmap = type == CHUNK_ACK_BITMAP;
      if (bitmap) {
        parser::read_ack_bitmap(body, c);
      } else {
        parser::read_ack_ranges(body, c);
      }
      // Either form of what was read reads back to the same numbers.
      for (const bool form : {false, true}) {
        round_trip([&](buffer_writer& w) { generate::write_ack(w, c, form); },
                   [&](buffer_reader& r) {
                     AckInfo again;
                     if (form) {
                       parser::read_ack_bitmap(r, again);
                     } else {
                       parser::read_ack_ranges(r, again);
                     }
                     // These two must survive in both forms, even where a bitmap had to drop
                     // numbers from the end of the list.
                     require(again.flow_id == c.flow_id && again.cumulative == c.cumulative, "ack head");
                     // A bitmap is cut at the buffer; every number it keeps is one of the list's.
                     if (!form || again.numbers().size() == c.numbers().size()) require(again.received == c.received, "ack numbers");
                   });
      }
      break;
    }
    case CHUNK_USER_DATA:
    case CHUNK_NEXT_USER_DATA: {
      if (type == CHUNK_USER_DATA) {
        parser::read_user_data(body, fragment);
      } else {
        parser::read_next_user_data(body, fragment);
      }
      const UserDataChunk c = fragment;
      // Both chunk kinds leave a complete record behind, so either is written in the full form and
      // read into a fresh record, which has no earlier fragment to inherit from.
      round_trip([&](buffer_writer& w) { generate::write_user_data(w, c, false); },
                 [&](buffer_reader& r) {
                   UserDataChunk again;
                   parser::read_user_data(r, again);
                   require(again.flow_id == c.flow_id && again.sequence == c.sequence &&
                               again.fsn_offset == c.fsn_offset && again.final == c.final &&
                               again.abandon == c.abandon && again.fragment_control == c.fragment_control,
                           "user data");
                   // Metadata is compared only when the option flag says the record has it.
                   if ((c.option_flags & USERDATA_OPT_METADATA) != 0) require(again.metadata == c.metadata, "metadata");
                   if (!c.abandon) {
                     // The length is compared first, so memcmp never runs past the shorter data,
                     // and it is skipped for zero bytes, when the pointers need not be valid.
                     require(again.data_length == c.data_length &&
                                 (c.data_length == 0 || std::memcmp(again.data, c.data, c.data_length) == 0),
                             "user data bytes");
                   }
                 });
      break;
    }
    case CHUNK_BUFFER_PROBE: {
      uint64_t flow = 0;
      parser::read_buffer_probe(body, flow);
      break;
    }
    default:
      break;
  }
}

void parse_packet(const packet_buffer& packet) {
  buffer_reader reader = packet_reader(packet);
  // Declared outside the loop so that a next-user-data chunk finds the fragment read before it,
  // even with other chunks in between.
  UserDataChunk fragment;
  try {
    PacketHeader header;
    parser::read_header(reader, header);
  } catch (const reader_overbound&) {
    // Without a complete header there is no known start for the first chunk, so nothing more is
    // read.
    return;
  }
  // An empty placeholder; next_chunk points it at the body of each chunk it finds.
  buffer_reader body(nullptr, 0);
  for (uint8_t type = parser::next_chunk(reader, body); type != CHUNK_END; type = parser::next_chunk(reader, body)) {
    // The try block is inside the loop, so a malformed chunk does not keep later ones from being
    // tested. Only the three listed error types are accepted; any other exception escapes and ends
    // the run as a failure.
    try {
      decode_chunk(type, body, fragment);
    } catch (const parser::data_error&) {
    } catch (const reader_overbound&) {
    } catch (const bit7var_overflow&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quietLog();
  // Leaves room for the two bytes put in front of the input in the plain packet; longer inputs are
  // skipped, not cut.
  if (size > packet_data_size - 2) return 0;

  packet_buffer packet;
  if (size != 0) std::memcpy(packet.data + 2, data, size);
  // The length includes the two checksum bytes, so 10 input bytes give a packet of length 12.
  packet.length = static_cast<uint32_t>(size + 2);
  parse_packet(packet);

  // Built once and reused for every later input in the process.
  static Decryption decryption(SCHEME_AES, default_session_key);
  packet_buffer datagram;
  if (size != 0) std::memcpy(datagram.data, data, size);
  datagram.length = static_cast<uint32_t>(size);
  packet_buffer plain;
  // The output packet is parsed only when decryption reports success; a refusal is a normal
  // result.
  if (decrypt_packet(decryption, datagram, plain)) parse_packet(plain);
  return 0;
}

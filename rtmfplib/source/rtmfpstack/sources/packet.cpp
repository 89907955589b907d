#include "rtmfplib/source/rtmfpstack/include/packet.h"

#include <glog/logging.h>

#include <algorithm>
#include <limits>

#include "rtmfplib/source/rtmfpstack/include/rtmfp_assert.h"

namespace rtmfplib {
namespace {

constexpr uint32_t checksum_size = 2;

void write_vlu_bytes(buffer_writer& w, const bytes& value) {
  w.write_vlu32(static_cast<uint32_t>(value.size()));
  w.write_bytes(value.data(), static_cast<uint32_t>(value.size()));
}

// A VLU32 length and that many bytes; a length longer than the rest is a
// format error.
void read_vlu_bytes(buffer_reader& r, bytes& out) {
  const uint32_t length = r.read_vlu32();
  if (length > r.remaining()) throw parser::data_error();
  out.assign(r.current, r.current + length);
  r.skip(length);
}

void read_rest(buffer_reader& r, bytes& out) {
  out.assign(r.current, r.end);
  r.skip(r.remaining());
}

// The endpoint discriminator of an IHello or a Forwarded IHello.
void read_discriminator(buffer_reader& r, IHelloChunk& chunk) {
  const uint32_t length = r.read_vlu32();
  if (length > r.remaining()) throw reader_overbound();
  buffer_reader discriminator(r.current, length);
  r.skip(length);

  bool found = false;
  while (!discriminator.at_end()) {
    const uint32_t option_length = discriminator.read_vlu32();
    if (option_length == 0) continue;
    if (option_length > discriminator.remaining()) throw parser::data_error();
    buffer_reader option(discriminator.current, option_length);
    discriminator.skip(option_length);
    const uint32_t type = option.read_vlu32();
    if (type != DISCRIMINATOR_URL && type != DISCRIMINATOR_PEER_ID) continue;
    found = true;
    chunk.discriminator_type = static_cast<uint8_t>(type);
    read_rest(option, chunk.discriminator);
  }
  if (!found || chunk.discriminator.empty()) throw parser::data_error();
}

void read_ack_head(buffer_reader& r, AckInfo& ack) {
  ack.flow_id = r.read_vlu64();
  if (ack.flow_id == 0) throw parser::data_error();
  ack.buffer_blocks = r.read_vlu32();
  ack.cumulative = r.read_vlu64();
  ack.received.clear();
}

void read_flags(uint8_t flags, UserDataChunk& chunk) {
  chunk.has_options = (flags & 0x80u) != 0;
  chunk.fragment_control = static_cast<uint8_t>((flags >> 4) & 0x03u);
  chunk.abandon = (flags & 0x02u) != 0;
  chunk.final = (flags & 0x01u) != 0;
  chunk.option_flags = 0;
  chunk.metadata.clear();
  chunk.return_flow_id = 0;
}

void read_user_data_rest(buffer_reader& r, UserDataChunk& chunk) {
  if (chunk.has_options) parser::read_userdata_options(r, chunk);
  chunk.data = r.current;
  chunk.data_length = r.remaining();
  r.skip(r.remaining());
}

}  // namespace

buffer_reader packet_reader(const packet_buffer& packet) {
  const uint32_t length = std::min(packet.length, packet_data_size);
  if (length < checksum_size) return buffer_reader(packet.data + checksum_size, 0);
  return buffer_reader(packet.data + checksum_size, length - checksum_size);
}

// ---------------------------------------------------------------------------
// Encoders

namespace generate {

packet_writer::packet_writer(packet_buffer& packet, bool append)
    : packet_(packet), writer_(packet.data + checksum_size, packet_limit_max) {
  uint32_t used = 0;
  if (append) {
    const uint32_t length = std::min(packet.length, packet_data_size);
    used = length > checksum_size ? length - checksum_size : 0;
  }
  // A packet already past the limit has no room left, and the writer's
  // capacity never falls below what it holds.
  writer_.capacity = std::max(writer_.capacity, used);
  writer_.current = writer_.start + used;
}

void packet_writer::set_limit(uint32_t n) {
  if (n > packet_limit_max) throw writer_overbound();
  writer_.capacity = std::max(n, writer_.size());
}

uint32_t packet_writer::room() const { return writer_.capacity - writer_.size(); }

buffer_writer packet_writer::begin_chunk() {
  if (room() < 3) throw writer_overbound();
  chunk_start_ = writer_.current;
  return buffer_writer(writer_.current + 3, room() - 3);
}

void packet_writer::end_chunk(uint8_t type, const buffer_writer& chunk) {
  if (chunk_start_ == nullptr || writer_.current != chunk_start_ || chunk.start != chunk_start_ + 3 ||
      chunk.size() + 3 > room()) {
    chunk_start_ = nullptr;
    throw generator_fail();
  }
  const uint32_t length = chunk.size();
  chunk_start_[0] = type;
  chunk_start_[1] = static_cast<uint8_t>(length >> 8);
  chunk_start_[2] = static_cast<uint8_t>(length);
  writer_.current = chunk.current;
  chunk_start_ = nullptr;
}

void packet_writer::finish() { packet_.length = static_cast<uint32_t>(writer_.current - packet_.data); }

void write_header(buffer_writer& w, const PacketHeader& header) {
  uint8_t flags[5];
  uint32_t length = 0;
  flags[length++] = static_cast<uint8_t>((header.tc ? 0x80u : 0u) | (header.tcr ? 0x40u : 0u) |
                                         (header.ts ? 0x08u : 0u) | (header.tse ? 0x04u : 0u) |
                                         (header.mode & 0x03u));
  if (header.ts) {
    flags[length++] = static_cast<uint8_t>(header.timestamp >> 8);
    flags[length++] = static_cast<uint8_t>(header.timestamp);
  }
  if (header.tse) {
    flags[length++] = static_cast<uint8_t>(header.timestamp_echo >> 8);
    flags[length++] = static_cast<uint8_t>(header.timestamp_echo);
  }
  w.write_bytes(flags, length);
}

void write_ihello(buffer_writer& w, uint8_t discriminator_type, const bytes& value, const bytes& tag) {
  const auto option_length = static_cast<uint32_t>(value.size() + 1);
  w.write_vlu32(option_length + vlu_size(option_length));
  w.write_vlu32(option_length);
  w.write_u8(discriminator_type);
  w.write_bytes(value.data(), static_cast<uint32_t>(value.size()));
  w.write_bytes(tag.data(), static_cast<uint32_t>(tag.size()));
}

void write_forwarded_ihello(buffer_writer& w, uint8_t discriminator_type, const bytes& value, const bytes& tag,
                            const rtmfp_address& reply_address) {
  const auto option_length = static_cast<uint32_t>(value.size() + 1);
  w.write_vlu32(option_length + vlu_size(option_length));
  w.write_vlu32(option_length);
  w.write_u8(discriminator_type);
  w.write_bytes(value.data(), static_cast<uint32_t>(value.size()));
  w.write_address(reply_address);
  w.write_bytes(tag.data(), static_cast<uint32_t>(tag.size()));
}

void write_rhello(buffer_writer& w, const bytes& tag, const bytes& cookie, const bytes& certificate) {
  write_vlu_bytes(w, tag);
  write_vlu_bytes(w, cookie);
  w.write_bytes(certificate.data(), static_cast<uint32_t>(certificate.size()));
}

void write_redirect(buffer_writer& w, const bytes& tag, const std::vector<rtmfp_address>& addresses) {
  write_vlu_bytes(w, tag);
  for (const rtmfp_address& address : addresses) w.write_address(address);
}

void write_iikeying(buffer_writer& w, const IIKeyingChunk& chunk) {
  w.write_u32(chunk.initiator_session_id);
  write_vlu_bytes(w, chunk.cookie);
  write_vlu_bytes(w, chunk.certificate);
  write_vlu_bytes(w, chunk.key_component);
  w.write_bytes(chunk.signature.data(), static_cast<uint32_t>(chunk.signature.size()));
}

void write_rikeying(buffer_writer& w, const RIKeyingChunk& chunk) {
  w.write_u32(chunk.responder_session_id);
  write_vlu_bytes(w, chunk.key_component);
  w.write_bytes(chunk.signature.data(), static_cast<uint32_t>(chunk.signature.size()));
}

void write_ping(buffer_writer& w, const bytes& message) {
  w.write_bytes(message.data(), static_cast<uint32_t>(message.size()));
}

void write_ping_reply(buffer_writer& w, const bytes& message) { write_ping(w, message); }

void write_flow_exception(buffer_writer& w, uint64_t flow_id, uint32_t code) {
  w.write_vlu64(flow_id);
  w.write_vlu32(code);
}

void write_ack_bitmap(buffer_writer& w, const AckInfo& ack) {
  w.write_vlu64(ack.flow_id);
  w.write_vlu32(ack.buffer_blocks);
  w.write_vlu64(ack.cumulative);
  if (ack.received.empty()) return;

  // The byte being built covers top - 7 (bit 0) to top (bit 7); numbers
  // below its first byte are no valid entries.
  uint64_t top = ack.cumulative + 9;
  uint8_t accumulator = 0;
  for (const auto& [first, last] : ack.received) {
    for (uint64_t number = std::max(first, ack.cumulative + 2); number <= last; ++number) {
      while (number > top) {
        if (w.size() >= w.capacity) return;  // out of room: the rest counts as not received
        w.write_u8(accumulator);
        accumulator = 0;
        top += 8;
      }
      accumulator |= static_cast<uint8_t>(0x80u >> (top - number));
      if (number == last) break;
    }
  }
  if (w.size() < w.capacity) w.write_u8(accumulator);
}

void write_ack_ranges(buffer_writer& w, const AckInfo& ack) {
  w.write_vlu64(ack.flow_id);
  w.write_vlu32(ack.buffer_blocks);
  w.write_vlu64(ack.cumulative);
  uint64_t previous = ack.cumulative;
  for (const auto& [first, last] : ack.received) {
    RTMFP_ASSERT(first > previous + 1, "i.ackSequences[0] > i.cumulativeAck + 1");
    w.write_vlu64(first - previous - 2);
    w.write_vlu64(last - first);
    previous = last;
  }
}

void write_ack(buffer_writer& w, const AckInfo& ack, bool bitmap) {
  if (bitmap) {
    write_ack_bitmap(w, ack);
  } else {
    write_ack_ranges(w, ack);
  }
}

void write_user_data(buffer_writer& w, const UserDataChunk& chunk, bool next) {
  const bool options =
      chunk.has_options || (chunk.option_flags & (USERDATA_OPT_METADATA | USERDATA_OPT_RETURN_FLOW)) != 0;
  w.write_u8(static_cast<uint8_t>((options ? 0x80u : 0u) | ((chunk.fragment_control & 0x03u) << 4) |
                                  (chunk.abandon ? 0x02u : 0u) | (chunk.final ? 0x01u : 0u)));
  if (!next) {
    // The wire carries the offset as a VLU32.
    if (chunk.fsn_offset > UINT32_MAX) throw generator_fail();
    w.write_vlu64(chunk.flow_id);
    w.write_vlu64(chunk.sequence);
    w.write_vlu32(static_cast<uint32_t>(chunk.fsn_offset));
  }
  if (options) {
    if (chunk.option_flags & USERDATA_OPT_METADATA) write_option(w, 0x00, chunk.metadata);
    if (chunk.option_flags & USERDATA_OPT_RETURN_FLOW) {
      uint8_t* length_byte = w.current;
      w.write_u8(0);
      const uint32_t before = w.size();
      w.write_vlu32(0x0a);
      w.write_vlu64(chunk.return_flow_id);
      *length_byte = static_cast<uint8_t>(w.size() - before);
    }
    w.write_u8(0x00);
  }
  if (!chunk.abandon) w.write_bytes(chunk.data, chunk.data_length);
}

uint32_t write_option(buffer_writer& w, uint32_t type, const uint8_t* value, uint32_t length) {
  const uint32_t before = w.size();
  w.write_vlu32(length + vlu_size(type));
  w.write_vlu32(type);
  w.write_bytes(value, length);
  return w.size() - before;
}

uint32_t write_option(buffer_writer& w, uint32_t type, const bytes& value) {
  return write_option(w, type, value.data(), static_cast<uint32_t>(value.size()));
}

}  // namespace generate

std::vector<uint64_t> AckInfo::numbers() const {
  std::vector<uint64_t> all;
  for (const auto& [first, last] : received) {
    for (uint64_t number = first;; ++number) {
      all.push_back(number);
      if (number == last) break;
    }
  }
  return all;
}

std::vector<ack_run> AckInfo::runs_of(const std::vector<uint64_t>& numbers) {
  std::vector<ack_run> runs;
  for (const uint64_t number : numbers) {
    if (!runs.empty() && runs.back().second + 1 == number) {
      runs.back().second = number;
    } else {
      runs.emplace_back(number, number);
    }
  }
  return runs;
}

// ---------------------------------------------------------------------------
// Decoders

namespace parser {

void read_header(buffer_reader& r, PacketHeader& header) {
  const uint8_t flags = r.read_u8();
  header.tc = (flags & 0x80u) != 0;
  header.tcr = (flags & 0x40u) != 0;
  header.ts = (flags & 0x08u) != 0;
  header.tse = (flags & 0x04u) != 0;
  header.mode = flags & 0x03u;
  header.timestamp = header.ts ? r.read_u16() : 0;
  header.timestamp_echo = header.tse ? r.read_u16() : 0;
}

uint8_t next_chunk(buffer_reader& packet, buffer_reader& body) {
  if (packet.remaining() < 3) return CHUNK_END;
  const uint8_t type = packet.current[0];
  const uint32_t length = (static_cast<uint32_t>(packet.current[1]) << 8) | packet.current[2];
  if (length > packet.remaining() - 3) return CHUNK_END;
  body = buffer_reader(packet.current + 3, length);
  packet.skip(3 + length);
  return type;
}

void read_ihello(buffer_reader& r, IHelloChunk& chunk) {
  read_discriminator(r, chunk);
  read_rest(r, chunk.tag);
}

void read_forwarded_ihello(buffer_reader& r, IHelloChunk& chunk) {
  read_discriminator(r, chunk);
  r.read_address(chunk.reply_address);
  read_rest(r, chunk.tag);
}

void read_rhello(buffer_reader& r, RHelloChunk& chunk) {
  read_vlu_bytes(r, chunk.tag);
  read_vlu_bytes(r, chunk.cookie);
  read_rest(r, chunk.certificate);
}

void read_redirect(buffer_reader& r, RedirectChunk& chunk) {
  read_vlu_bytes(r, chunk.tag);
  chunk.addresses.clear();
  while (!r.at_end()) {
    rtmfp_address address;
    r.read_address(address);
    chunk.addresses.push_back(address);
  }
}

void read_iikeying(buffer_reader& r, IIKeyingChunk& chunk) {
  chunk.initiator_session_id = r.read_u32();
  read_vlu_bytes(r, chunk.cookie);
  read_vlu_bytes(r, chunk.certificate);
  read_vlu_bytes(r, chunk.key_component);
  read_rest(r, chunk.signature);
}

void read_rikeying(buffer_reader& r, RIKeyingChunk& chunk) {
  chunk.responder_session_id = r.read_u32();
  read_vlu_bytes(r, chunk.key_component);
  read_rest(r, chunk.signature);
}

void read_ping(buffer_reader& r, PingChunk& chunk) { read_rest(r, chunk.message); }

void read_ping_reply(buffer_reader& r, PingChunk& chunk) { read_rest(r, chunk.message); }

void read_flow_exception(buffer_reader& r, FlowExceptionChunk& chunk) {
  chunk.flow_id = r.read_vlu64();
  chunk.code = static_cast<uint16_t>(r.read_vlu32());
}

void read_ack_bitmap(buffer_reader& r, AckInfo& ack) {
  read_ack_head(r, ack);
  uint64_t base = ack.cumulative;
  while (!r.at_end()) {
    const uint8_t bits = r.read_u8();
    // Sequence numbers past 2^64 are no acknowledgement.
    if (base > std::numeric_limits<uint64_t>::max() - 9) throw data_error();
    for (int k = 0; k < 8; ++k) {
      if ((bits & (1u << k)) == 0) continue;
      const uint64_t number = base + 2 + static_cast<uint64_t>(k);
      if (!ack.received.empty() && ack.received.back().second + 1 == number) {
        ack.received.back().second = number;
      } else {
        ack.received.emplace_back(number, number);
      }
    }
    base += 8;
  }
}

void read_ack_ranges(buffer_reader& r, AckInfo& ack) {
  read_ack_head(r, ack);
  uint64_t previous = ack.cumulative;
  uint64_t listed = 0;
  constexpr uint64_t top = std::numeric_limits<uint64_t>::max();
  while (!r.at_end()) {
    const uint64_t holes = r.read_vlu32();
    const uint64_t count = static_cast<uint64_t>(r.read_vlu32()) + 1;
    // Numbers past 2^64 or more of them than any receiver keeps are no
    // acknowledgement this stack could have asked for.
    if (previous > top - holes - 2) throw data_error();
    const uint64_t first = previous + holes + 2;
    if (count > max_acknowledged_numbers - listed) throw data_error();
    if (first > top - (count - 1)) throw data_error();
    listed += count;
    previous = first + count - 1;
    ack.received.emplace_back(first, previous);
  }
}

void read_user_data(buffer_reader& r, UserDataChunk& chunk) {
  read_flags(r.read_u8(), chunk);
  chunk.flow_id = r.read_vlu64();
  chunk.sequence = r.read_vlu64();
  chunk.fsn_offset = r.read_vlu32();
  read_user_data_rest(r, chunk);
}

void read_next_user_data(buffer_reader& r, UserDataChunk& chunk) {
  read_flags(r.read_u8(), chunk);
  chunk.sequence += 1;
  chunk.fsn_offset += 1;
  read_user_data_rest(r, chunk);
}

void read_buffer_probe(buffer_reader& r, uint64_t& flow_id) { flow_id = r.read_vlu64(); }

void read_userdata_options(buffer_reader& r, UserDataChunk& chunk) {
  for (uint32_t length = r.read_vlu32(); length != 0; length = r.read_vlu32()) {
    if (length > r.remaining()) throw data_error();
    buffer_reader option(r.current, length);
    r.skip(length);
    const uint32_t type = option.read_vlu32();
    if (type == 0x00) {
      chunk.option_flags |= USERDATA_OPT_METADATA;
      read_rest(option, chunk.metadata);
    } else if (type == 0x0a) {
      chunk.option_flags |= USERDATA_OPT_RETURN_FLOW;
      chunk.return_flow_id = option.read_vlu64();
    } else {
      LOG(WARNING) << "Unknown opt type in userdata options: " << type;
      if (type < 0x2000) chunk.option_flags |= USERDATA_OPT_UNSUPPORTED;
    }
  }
}

}  // namespace parser
}  // namespace rtmfplib

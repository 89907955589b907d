#pragma once
// The RTMFP codec: the layout of a plain (decrypted) packet, its header and
// its chunks, with an encoder and a decoder for every chunk body the stack
// sends or accepts. Encoders live in rtmfplib::generate, decoders in
// rtmfplib::parser. They know nothing of sessions or flows: byte ranges in,
// plain records out, and back. Protection around the plain packet (session id
// scrambling, checksum, padding, encryption) is rtmfp_crypt.h.
//
// A plain packet in packet_buffer::data: checksum (2 bytes), header flags,
// optional timestamp and timestamp echo, then chunks (type u8, body length
// u16, body) and 0xFF padding. All integers are big-endian; VLU is the 7-bit
// variable-length integer of the byte reader and writer.
//
// Decoders throw parser::data_error, reader_overbound or bit7var_overflow on
// malformed input and never read outside the range they are given.
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "rtmfplib/source/rtmfpcomm/source/byte_buffer.h"

namespace rtmfplib {

using bytes = std::vector<uint8_t>;

// Size of the data area of every packet and datagram task.
constexpr uint32_t packet_data_size = 2048;
// The largest packet limit (bytes after the checksum): a packet of this size,
// padded to 16 bytes, plus the 4-byte scrambled session id still fits the
// 2048-byte datagram buffer.
constexpr uint32_t packet_limit_max = 2030;
// The packet limit of packets outside a session, and of every session.
constexpr uint32_t default_packet_size = 1280;

// The packet and datagram buffer shared by the pipeline's tasks.
struct packet_buffer {
  rtmfp_address address;                // far end: source of a received packet, destination of a sent one
  uint8_t data[packet_data_size] = {};  // the packet bytes
  uint32_t length = 0;                  // bytes used in data
  uint32_t far_session_id = 0;          // the id scrambled into an outgoing datagram
};

enum chunk_type : uint8_t {
  CHUNK_END = 0x00,
  CHUNK_PING = 0x01,
  CHUNK_SESSION_CLOSE_REQUEST = 0x0C,
  CHUNK_FORWARDED_IHELLO = 0x0F,
  CHUNK_USER_DATA = 0x10,
  CHUNK_NEXT_USER_DATA = 0x11,
  CHUNK_BUFFER_PROBE = 0x18,
  CHUNK_IHELLO = 0x30,
  CHUNK_IIKEYING = 0x38,
  CHUNK_PING_REPLY = 0x41,
  CHUNK_SESSION_CLOSE_ACK = 0x4C,
  CHUNK_ACK_BITMAP = 0x50,
  CHUNK_ACK_RANGES = 0x51,
  CHUNK_FLOW_EXCEPTION = 0x5E,
  CHUNK_RHELLO = 0x70,
  CHUNK_REDIRECT = 0x71,
  CHUNK_RIKEYING = 0x78,
  CHUNK_RHELLO_COOKIE_CHANGE = 0x79,
};

// Endpoint discriminator option types.
constexpr uint8_t DISCRIMINATOR_URL = 0x0a;
constexpr uint8_t DISCRIMINATOR_PEER_ID = 0x0f;

// Header modes.
constexpr uint8_t MODE_INITIATOR = 1;
constexpr uint8_t MODE_RESPONDER = 2;
constexpr uint8_t MODE_STARTUP = 3;

struct PacketHeader {
  uint16_t timestamp = 0;  // units of 4 ms
  uint16_t timestamp_echo = 0;
  bool tc = false;   // time critical
  bool tcr = false;  // time critical reverse
  bool ts = false;   // a timestamp follows
  bool tse = false;  // a timestamp echo follows
  uint8_t mode = MODE_INITIATOR;
};

// User data option flags.
constexpr uint32_t USERDATA_OPT_METADATA = 1u << 0;
constexpr uint32_t USERDATA_OPT_RETURN_FLOW = 1u << 1;
constexpr uint32_t USERDATA_OPT_UNSUPPORTED = 1u << 16;

// Fragment control values.
constexpr uint8_t FRAGMENT_WHOLE = 0;
constexpr uint8_t FRAGMENT_FIRST = 1;
constexpr uint8_t FRAGMENT_LAST = 2;
constexpr uint8_t FRAGMENT_MIDDLE = 3;

// One user data fragment (User Data or Next User Data).
struct UserDataChunk {
  uint8_t fragment_control = FRAGMENT_WHOLE;
  bool has_options = false;
  bool abandon = false;
  bool final = false;
  uint32_t option_flags = 0;
  bytes metadata;
  uint64_t return_flow_id = 0;
  uint64_t flow_id = 0;
  uint64_t sequence = 0;
  uint64_t fsn_offset = 0;  // forward sequence number offset (a VLU32 on the wire)
  const uint8_t* data = nullptr;  // into the packet
  uint32_t data_length = 0;
};

// Consecutive received sequence numbers, first to last.
using ack_run = std::pair<uint64_t, uint64_t>;

// An acknowledgement, bitmap or ranges.
struct AckInfo {
  uint64_t flow_id = 0;
  uint32_t buffer_blocks = 0;
  uint64_t cumulative = 0;
  // The received numbers above cumulative + 1 as runs, ascending, with at
  // least one number not received between two runs. They stay runs from the
  // wire to the flows, so that reading, writing and applying an
  // acknowledgement cost what it encodes rather than the span of numbers it
  // covers.
  std::vector<ack_run> received;

  // The received numbers one by one.
  std::vector<uint64_t> numbers() const;
  // The runs of ascending numbers.
  static std::vector<ack_run> runs_of(const std::vector<uint64_t>& numbers);
};

struct IHelloChunk {
  uint8_t discriminator_type = DISCRIMINATOR_URL;
  bytes discriminator;  // the option's value (URL or 32-byte peer id)
  bytes tag;
  rtmfp_address reply_address;  // Forwarded IHello only
};

struct RHelloChunk {
  bytes tag;
  bytes cookie;
  bytes certificate;
};

struct RedirectChunk {
  bytes tag;
  std::vector<rtmfp_address> addresses;
};

struct IIKeyingChunk {
  uint32_t initiator_session_id = 0;
  bytes cookie;
  bytes certificate;
  bytes key_component;
  bytes signature;
};

struct RIKeyingChunk {
  uint32_t responder_session_id = 0;
  bytes key_component;
  bytes signature;
};

struct PingChunk {
  bytes message;
};

struct FlowExceptionChunk {
  uint64_t flow_id = 0;
  uint16_t code = 0;
};

// The reader over a plain packet's bytes after the checksum.
buffer_reader packet_reader(const packet_buffer& packet);

namespace generate {

class generator_fail : public std::exception {
 public:
  const char* what() const noexcept override { return "Fail while generating"; }
};

// Builds chunks into a packet buffer, within the packet's limit.
class packet_writer {
 public:
  // append false starts right after the checksum (the header comes first);
  // append true continues after the packet's current length.
  packet_writer(packet_buffer& packet, bool append);

  // The packet may hold at most n bytes after the checksum; n above
  // packet_limit_max throws writer_overbound.
  void set_limit(uint32_t n);

  // Reserves a chunk's type and length and returns a writer over the room up
  // to the limit; writer_overbound when not even 3 bytes remain.
  buffer_writer begin_chunk();
  // Writes type and body length and moves past the body; generator_fail when
  // this writer moved since begin_chunk or the chunk writer is not the one it
  // gave out.
  void end_chunk(uint8_t type, const buffer_writer& chunk);
  // Stores the packet length (bytes from the checksum on). Run it also after a
  // failed chunk: the packet then stays as it was before begin_chunk.
  void finish();

  // The writer over the packet itself (the header is written through it).
  buffer_writer& writer() { return writer_; }
  // Bytes left up to the limit.
  uint32_t room() const;

 private:
  packet_buffer& packet_;
  buffer_writer writer_;
  uint8_t* chunk_start_ = nullptr;
};

void write_header(buffer_writer& w, const PacketHeader& header);
void write_ihello(buffer_writer& w, uint8_t discriminator_type, const bytes& value, const bytes& tag);
void write_forwarded_ihello(buffer_writer& w, uint8_t discriminator_type, const bytes& value, const bytes& tag,
                            const rtmfp_address& reply_address);
void write_rhello(buffer_writer& w, const bytes& tag, const bytes& cookie, const bytes& certificate);
void write_redirect(buffer_writer& w, const bytes& tag, const std::vector<rtmfp_address>& addresses);
void write_iikeying(buffer_writer& w, const IIKeyingChunk& chunk);
void write_rikeying(buffer_writer& w, const RIKeyingChunk& chunk);
void write_ping(buffer_writer& w, const bytes& message);
void write_ping_reply(buffer_writer& w, const bytes& message);
void write_flow_exception(buffer_writer& w, uint64_t flow_id, uint32_t code);
void write_ack_bitmap(buffer_writer& w, const AckInfo& ack);
void write_ack_ranges(buffer_writer& w, const AckInfo& ack);
void write_ack(buffer_writer& w, const AckInfo& ack, bool bitmap);
void write_user_data(buffer_writer& w, const UserDataChunk& chunk, bool next);
// Option length (value length + VLU size of the type), type, value; returns
// the bytes written.
uint32_t write_option(buffer_writer& w, uint32_t type, const uint8_t* value, uint32_t length);
uint32_t write_option(buffer_writer& w, uint32_t type, const bytes& value);

}  // namespace generate

namespace parser {

class data_error : public std::exception {
 public:
  const char* what() const noexcept override { return "Unexpected data format"; }
};

// The most sequence numbers one acknowledgement may list: a receiver never
// holds more than its window of entries.
constexpr size_t max_acknowledged_numbers = 16384;

void read_header(buffer_reader& r, PacketHeader& header);
// The next chunk's type and a reader over its body; 0 at the end of the list
// (fewer than 3 bytes left, a length longer than the rest, or type 0).
uint8_t next_chunk(buffer_reader& packet, buffer_reader& body);

void read_ihello(buffer_reader& r, IHelloChunk& chunk);
void read_forwarded_ihello(buffer_reader& r, IHelloChunk& chunk);
void read_rhello(buffer_reader& r, RHelloChunk& chunk);
void read_redirect(buffer_reader& r, RedirectChunk& chunk);
void read_iikeying(buffer_reader& r, IIKeyingChunk& chunk);
void read_rikeying(buffer_reader& r, RIKeyingChunk& chunk);
void read_ping(buffer_reader& r, PingChunk& chunk);
void read_ping_reply(buffer_reader& r, PingChunk& chunk);
void read_flow_exception(buffer_reader& r, FlowExceptionChunk& chunk);
void read_ack_bitmap(buffer_reader& r, AckInfo& ack);
void read_ack_ranges(buffer_reader& r, AckInfo& ack);
void read_user_data(buffer_reader& r, UserDataChunk& chunk);
// chunk holds the fragment before it in the packet: the flow id stays, the
// sequence number and the forward sequence number offset grow by one.
void read_next_user_data(buffer_reader& r, UserDataChunk& chunk);
void read_buffer_probe(buffer_reader& r, uint64_t& flow_id);
void read_userdata_options(buffer_reader& r, UserDataChunk& chunk);

}  // namespace parser
}  // namespace rtmfplib

/*
 * Implements the bounded read and write cursors and the stream output on a few shared helpers that
 * turn integers into big-endian bytes or 7-bit groups and back. Fixed-size reads check the
 * remaining length before moving the cursor. Writers encode into a small local array and hand it
 * over in one write_bytes call, so a value is written whole or not at all. The stream functions
 * use the same encoders but pass the bytes to the sink with no bound check.
 */
#include "rtmfplib/source/rtmfpcomm/source/byte_buffer.h"

#include <cstring>

namespace rtmfplib {
namespace {

// Encodes a VLU of the given length into out (most significant group first).
void encode_vlu(uint64_t value, uint32_t length, uint8_t* out) {
  // Works from the last byte back, since the low seven bits belong there; each byte but the last
  // gets bit 7 as the continuation mark. 300 with length 2 gives 0x2C last, then 300 >> 7 = 2
  // gives 0x82 first. A length that is too small would drop the high groups.
  for (uint32_t i = length; i-- > 0;) {
    out[i] = static_cast<uint8_t>(value & 0x7F) | (i + 1 < length ? 0x80 : 0x00);
    value >>= 7;
  }
}

// Gives at most 5, which is what the 5-byte arrays of its callers rely on. It agrees with vlu_size
// for every 32-bit value.
uint32_t vlu32_length(uint32_t value) {
  if (value < 0x80u) return 1;
  if (value < 0x4000u) return 2;
  if (value < 0x200000u) return 3;
  if (value < 0x10000000u) return 4;
  return 5;
}

// Keeps only the low bytes of the value; anything above the requested width is dropped.
void store_be(uint8_t* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

uint64_t load_be(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | in[i];
  return value;
}

}  // namespace

// Every 28 bits fill four groups, so larger values add 4 and recurse on the rest. 2^63 leaves
// 2^35, then 2^7, which takes 2 bytes: 4 + 4 + 2 = 10, the maximum.
uint32_t vlu_size(uint64_t value) {
  if (value < 0x80u) return 1;
  if (value < 0x4000u) return 2;
  if (value < 0x200000u) return 3;
  if (value < 0x10000000u) return 4;
  return 4 + vlu_size(value >> 28);
}

// ---------------------------------------------------------------------------
// buffer_reader

buffer_reader::buffer_reader(const void* data, uint32_t size)
    : size(size),
      start(static_cast<const uint8_t*>(data)),
      current(static_cast<const uint8_t*>(data)),
      end(static_cast<const uint8_t*>(data) + size) {}

void buffer_reader::read_bytes(void* destination, uint32_t n) {
  if (n > remaining()) throw reader_overbound();
  // A zero-length read may come with null pointers, which memcpy must not receive even for a
  // length of 0.
  if (n != 0) std::memcpy(destination, current, n);
  current += n;
}

uint8_t buffer_reader::read_u8() {
  if (remaining() < 1) throw reader_overbound();
  return *current++;
}

uint16_t buffer_reader::read_u16() {
  if (remaining() < 2) throw reader_overbound();
  const auto value = static_cast<uint16_t>(load_be(current, 2));
  current += 2;
  return value;
}

uint32_t buffer_reader::read_u32() {
  if (remaining() < 4) throw reader_overbound();
  const auto value = static_cast<uint32_t>(load_be(current, 4));
  current += 4;
  return value;
}

uint64_t buffer_reader::read_u64() {
  if (remaining() < 8) throw reader_overbound();
  const uint64_t value = load_be(current, 8);
  current += 8;
  return value;
}

// Makes room for the next group only after a continuation bit: 82 2C gives 2, then 256, then 256 +
// 44 = 300. With five bytes the first group is shifted by 28, so its upper three bits fall out of
// the 32-bit result.
uint32_t buffer_reader::read_vlu32() {
  uint32_t result = 0;
  for (int i = 0; i < 5; ++i) {
    const uint8_t byte = read_u8();
    result |= byte & 0x7Fu;
    if ((byte & 0x80u) == 0) return result;
    result <<= 7;
  }
  throw bit7var_overflow();
}

// Ten groups carry 70 bits, so of the first group in a 10-byte value only the lowest bit survives.
uint64_t buffer_reader::read_vlu64() {
  uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    const uint8_t byte = read_u8();
    result |= byte & 0x7Fu;
    if ((byte & 0x80u) == 0) return result;
    result <<= 7;
  }
  throw bit7var_overflow();
}

void buffer_reader::read_address(rtmfp_address& address) {
  if (remaining() < 1) throw reader_overbound();
  const uint8_t flags = *current;
  const bool ipv6 = (flags & 0x80u) != 0;
  // The whole record, 19 bytes for IPv6 or 7 for IPv4, is checked before the cursor moves. The
  // reads below therefore cannot throw halfway and leave it inside the record.
  if (remaining() < 1u + (ipv6 ? 16u : 4u) + 2u) throw reader_overbound();
  ++current;
  address.origin = flags & 0x03u;
  address.is_ipv6 = ipv6 ? 1 : 0;
  // Clears what an earlier IPv6 record left behind, because an IPv4 address fills only four of the
  // sixteen bytes.
  std::memset(address.address, 0, sizeof address.address);
  if (ipv6) {
    std::memcpy(address.address, current, 16);
    current += 16;
  } else {
    const uint32_t host = read_u32();
    std::memcpy(address.address, &host, sizeof host);
  }
  address.port = read_u16();
}

void buffer_reader::skip(uint32_t n) {
  if (n > remaining()) throw reader_overbound();
  current += n;
}

// An offset equal to size is allowed and puts the cursor at the end.
void buffer_reader::seek(uint32_t offset) {
  if (offset > size) throw reader_overbound();
  current = start + offset;
}

uint8_t buffer_reader::peek_u8() const {
  if (current == end) throw reader_overbound();
  return *current;
}

// ---------------------------------------------------------------------------
// buffer_writer

buffer_writer::buffer_writer(void* buffer, uint32_t capacity)
    : capacity(capacity), start(static_cast<uint8_t*>(buffer)), current(static_cast<uint8_t*>(buffer)) {}

void buffer_writer::write_bytes(const void* source, uint32_t n) {
  // Subtracting the used size from the capacity cannot wrap, because the cursor never passes the
  // capacity here; adding n to the size could overflow 32 bits and let a huge n through.
  if (n > capacity - size()) throw writer_overbound();
  if (n != 0) std::memcpy(current, source, n);
  current += n;
}

void buffer_writer::write_u8(uint8_t value) { write_bytes(&value, 1); }

void buffer_writer::write_u16(uint16_t value) {
  uint8_t bytes[2];
  store_be(bytes, value, 2);
  write_bytes(bytes, 2);
}

void buffer_writer::write_u32(uint32_t value) {
  uint8_t bytes[4];
  store_be(bytes, value, 4);
  write_bytes(bytes, 4);
}

void buffer_writer::write_vlu32(uint32_t value) {
  uint8_t bytes[5];
  const uint32_t length = vlu32_length(value);
  encode_vlu(value, length, bytes);
  write_bytes(bytes, length);
}

void buffer_writer::write_vlu64(uint64_t value) {
  uint8_t bytes[10];
  const uint32_t length = vlu_size(value);
  encode_vlu(value, length, bytes);
  write_bytes(bytes, length);
}

void buffer_writer::write_address(const rtmfp_address& address) {
  // Room for the longest record: 1 flag byte, 16 address bytes and 2 port bytes.
  uint8_t bytes[19];
  uint32_t length = 0;
  bytes[length++] = static_cast<uint8_t>((address.origin & 0x03u) | (address.is_ipv6 ? 0x80u : 0x00u));
  if (address.is_ipv6) {
    std::memcpy(bytes + length, address.address, 16);
    length += 16;
  } else {
    uint32_t host;
    // The IPv4 address is held as a host-order integer, so it is loaded as one and stored
    // big-endian; the IPv6 bytes are already in network order and are copied as they are.
    std::memcpy(&host, address.address, sizeof host);
    store_be(bytes + length, host, 4);
    length += 4;
  }
  store_be(bytes + length, address.port, 2);
  length += 2;
  write_bytes(bytes, length);
}

// ---------------------------------------------------------------------------
// Stream output

namespace amf {

void put_bytes(std::streambuf& sink, const void* data, size_t length) {
  // An empty block makes no call on the sink, so data may then be null.
  if (length != 0) sink.sputn(static_cast<const char*>(data), static_cast<std::streamsize>(length));
}

void put_u8(std::streambuf& sink, uint8_t value) { sink.sputn(reinterpret_cast<const char*>(&value), 1); }

void put_u16(std::streambuf& sink, uint16_t value) {
  uint8_t bytes[2];
  store_be(bytes, value, 2);
  sink.sputn(reinterpret_cast<const char*>(bytes), 2);
}

void put_u32(std::streambuf& sink, uint32_t value) {
  uint8_t bytes[4];
  store_be(bytes, value, 4);
  sink.sputn(reinterpret_cast<const char*>(bytes), 4);
}

void put_u64(std::streambuf& sink, uint64_t value) {
  uint8_t bytes[8];
  store_be(bytes, value, 8);
  sink.sputn(reinterpret_cast<const char*>(bytes), 8);
}

void put_vlu32(std::streambuf& sink, uint32_t value) {
  uint8_t bytes[5];
  const uint32_t length = vlu32_length(value);
  encode_vlu(value, length, bytes);
  sink.sputn(reinterpret_cast<const char*>(bytes), length);
}

}  // namespace amf
}  // namespace rtmfplib

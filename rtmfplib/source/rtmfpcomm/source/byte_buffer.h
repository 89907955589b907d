#pragma once
// Bounded big-endian byte cursors of the RTMFP library: buffer_reader walks a
// caller's byte range, buffer_writer fills a caller's buffer of fixed
// capacity. Both know the 7-bit variable-length unsigned integer (VLU) and the
// RTMFP address record, and throw the exception classes below when a range
// or buffer runs out. The put_* functions write the same big-endian forms to
// a std::streambuf, the byte sink of the AMF writers. Nothing here allocates,
// logs or locks; callers catch the exceptions around a whole message.
#include <cstdint>
#include <exception>
#include <streambuf>

namespace rtmfplib {

// A read, skip or seek past the end of a buffer_reader.
class reader_overbound : public std::exception {
 public:
  const char* what() const noexcept override { return "Reader overbound"; }
};

// A write past the capacity of a buffer_writer.
class writer_overbound : public std::exception {
 public:
  const char* what() const noexcept override { return "Writer overbound"; }
};

// A VLU longer than its maximum byte count (5 for 32 bits, 10 for 64 bits).
class bit7var_overflow : public std::exception {
 public:
  const char* what() const noexcept override { return "7 bit variable integar excceed expected size"; }
};

// A codec operation this library does not provide (externalizable objects,
// vectors and dictionaries written back, AMF0 forms of AMF3-only values).
class still_not_implied : public std::exception {
 public:
  const char* what() const noexcept override { return "Call a function which is still not implied"; }
};

// The in-memory form of an RTMFP address record.
struct rtmfp_address {
  uint32_t origin = 0;         // 0 to 3, the two low bits of the wire flags
  uint8_t address[16] = {};    // IPv6 bytes in network order; IPv4 as a host-order u32 in the first four
  uint16_t port = 0;           // host order
  uint8_t is_ipv6 = 0;         // 1 for IPv6
};

// Number of bytes of the VLU of a value: 1 below 128, 2 below 16,384, 3 below
// 2,097,152, 4 up to 2^28 - 1, above that 4 plus the size of value >> 28.
uint32_t vlu_size(uint64_t value);

// "No value" for sequence numbers and flow identifiers.
constexpr uint64_t vlu_none() { return ~uint64_t{0}; }

struct buffer_reader {
  uint32_t size;
  const uint8_t* start;
  const uint8_t* current;
  const uint8_t* end;

  buffer_reader(const void* data, uint32_t size);

  uint32_t remaining() const { return static_cast<uint32_t>(end - current); }
  uint32_t position() const { return static_cast<uint32_t>(current - start); }

  // All of these throw reader_overbound, leaving the cursor unchanged, when
  // fewer bytes remain than they need.
  void read_bytes(void* destination, uint32_t n);
  uint8_t read_u8();
  uint16_t read_u16();
  uint32_t read_u32();
  uint64_t read_u64();
  // A VLU of at most 5 bytes; only the low 32 bits of a 5-byte value are kept.
  // A short VLU keeps the bytes read before the missing one consumed; five
  // bytes with bit 7 set throw bit7var_overflow.
  uint32_t read_vlu32();
  // A VLU of at most 10 bytes.
  uint64_t read_vlu64();
  void read_address(rtmfp_address& address);
  void skip(uint32_t n);
  // Moves the cursor to an offset from the start (used to rewind).
  void seek(uint32_t offset);

  // The next byte without consuming it.
  uint8_t peek_u8() const;
  bool at_end() const { return current == end; }
};

struct buffer_writer {
  uint32_t capacity;
  uint8_t* start;
  uint8_t* current;

  buffer_writer(void* buffer, uint32_t capacity);

  uint32_t size() const { return static_cast<uint32_t>(current - start); }

  // All of these throw writer_overbound, writing nothing, when the bytes
  // would not fit.
  void write_bytes(const void* source, uint32_t n);
  void write_u8(uint8_t value);
  void write_u16(uint16_t value);
  void write_u32(uint32_t value);
  void write_vlu32(uint32_t value);
  void write_vlu64(uint64_t value);
  void write_address(const rtmfp_address& address);
};

namespace amf {

// Big-endian integers and VLUs put into a stream buffer with one sputn each;
// the count the sink accepts is not checked.
void put_u8(std::streambuf& sink, uint8_t value);
void put_u16(std::streambuf& sink, uint16_t value);
void put_u32(std::streambuf& sink, uint32_t value);
void put_u64(std::streambuf& sink, uint64_t value);
void put_vlu32(std::streambuf& sink, uint32_t value);
void put_bytes(std::streambuf& sink, const void* data, size_t length);

}  // namespace amf
}  // namespace rtmfplib

#pragma once
// Headers of the AMF messages RTMFP peers exchange, and a stream buffer that
// writes straight into a stack message.
//
// A message starts with a type byte, a big-endian u32 timestamp and a name
// (an AMF0 string): type 20 is an AMF0 command, 17 an AMF3 command (a byte
// between timestamp and name, written 0, read as anything), both followed by
// the transaction id (an AMF0 number); type 15 is an AMF3 data message (the
// same extra byte, no transaction id). The message's values follow the
// header.
//
// Reading throws amf::deserialize_fail for another type byte,
// amf::type_unmatch_fail for a name or transaction id of another AMF type and
// rtmfplib::reader_overbound for truncated input.
#include <cstdint>
#include <streambuf>
#include <string>

#include "rtmfplib/source/rtmfpcomm/source/byte_buffer.h"
#include "rtmfplib/source/rtmfpcomm/source/rtmfp_message.h"

namespace rtmfplib::amf_message {

class amf_msg_base {
 public:
  virtual ~amf_msg_base() = default;
  virtual void read(buffer_reader& reader) = 0;
  virtual void write(std::streambuf& sink) const = 0;

  uint32_t version = 3;  // not used by the header
  uint32_t timestamp = 0;
  std::string name;  // the command or handler name
};

// A command: the header carries a transaction id, kept as the eight bytes of
// its AMF0 number in wire order and sent back unchanged.
class amf_callback_msg : public amf_msg_base {
 public:
  void set_transaction(double number);
  double transaction() const;

  uint64_t transaction_id = 0;
  std::string handler = "Application";  // not on the wire
};

class amf_msg_type20 final : public amf_callback_msg {
 public:
  static constexpr uint8_t type = 0x14;
  void read(buffer_reader& reader) override;
  void write(std::streambuf& sink) const override;
};

class amf_msg_type17 final : public amf_callback_msg {
 public:
  static constexpr uint8_t type = 0x11;
  void read(buffer_reader& reader) override;
  void write(std::streambuf& sink) const override;
};

class amf_msg_type15 final : public amf_msg_base {
 public:
  static constexpr uint8_t type = 0x0F;
  void read(buffer_reader& reader) override;
  void write(std::streambuf& sink) const override;
};

// A write-only stream buffer over a stack message: what is written lands in
// the message's own bytes. The message is made at least 1024 bytes long and
// grows by half its size (or by what is missing, if more) whenever a write
// would not fit; commit() cuts it to the bytes written. Without commit the
// message keeps its grown size.
class rtmfp_message_stream_adapt : public std::streambuf {
 public:
  static constexpr uint32_t initial_size = 1024;

  explicit rtmfp_message_stream_adapt(rtmfp_message& message);

  uint32_t used_size() const { return static_cast<uint32_t>(pptr() - pbase()); }
  void commit();

 protected:
  std::streamsize xsputn(const char* source, std::streamsize count) override;
  int_type overflow(int_type c) override;

 private:
  // Resizes the message by the larger of half its size and the shortfall,
  // and moves the put area onto its (possibly moved) bytes.
  void grow(uint64_t shortfall);
  void rebase(uint32_t used);

  rtmfp_message& message_;
};

}  // namespace rtmfplib::amf_message

/*
 * Encodes and decodes the headers of three message types and supplies the growing put area they
 * can be written into. Each read and write goes through one shared head routine, and types 20 and
 * 17 then add the transaction id, so the field order of the two directions has to be changed
 * together. On the buffer side, the put pointers must always match the message's current bytes,
 * which is why every resize is followed by rebase.
 */
#include "rtmfplib/source/rtmfpcomm/source/amf_message.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "rtmfplib/source/rtmfpcomm/source/amf_internal.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_types.h"

namespace rtmfplib::amf_message {
namespace {

// Type byte, timestamp, the extra byte of types 17 and 15, and the name.
void read_message_head(buffer_reader& reader, uint8_t type, bool extra_byte, amf_msg_base& header) {
  // Checked before any field is assigned, so a wrong type leaves the header as it was; a failure
  // further on can leave a new timestamp beside the old name.
  if (reader.read_u8() != type) throw amf::deserialize_fail();
  header.timestamp = reader.read_u32();
  if (extra_byte) reader.skip(1);
  amf::amf0_string name;
  name.amf0_deserialize(reader);
  header.name = name.str();
}

void write_message_head(std::streambuf& sink, uint8_t type, bool extra_byte, const amf_msg_base& header) {
  amf::put_u8(sink, type);
  amf::put_u32(sink, header.timestamp);
  if (extra_byte) amf::put_u8(sink, 0);
  amf::amf0_string(header.name.data(), static_cast<uint32_t>(header.name.size())).amf0_serialize(sink);
}

void read_transaction(buffer_reader& reader, amf_callback_msg& header) {
  amf::amf_data_type<unsigned long long, 5> number;
  number.amf0_deserialize(reader);
  // Copied without a byte swap, since both sides hold wire order.
  header.transaction_id = number.value;
}

void write_transaction(std::streambuf& sink, const amf_callback_msg& header) {
  amf::amf_data_type<unsigned long long, 5>(header.transaction_id).amf0_serialize(sink);
}

}  // namespace

void amf_callback_msg::set_transaction(double number) {
  uint64_t bits;
  std::memcpy(&bits, &number, sizeof bits);
  // 1.0 has the bits 0x3FF0000000000000, so the first byte in memory becomes 3F on any host.
  amf::detail::store_be64(&transaction_id, bits);
}

double amf_callback_msg::transaction() const {
  const uint64_t bits = amf::detail::load_be64(&transaction_id);
  double number;
  std::memcpy(&number, &bits, sizeof number);
  return number;
}

void amf_msg_type20::read(buffer_reader& reader) {
  read_message_head(reader, type, false, *this);
  read_transaction(reader, *this);
}

void amf_msg_type20::write(std::streambuf& sink) const {
  write_message_head(sink, type, false, *this);
  write_transaction(sink, *this);
}

void amf_msg_type17::read(buffer_reader& reader) {
  read_message_head(reader, type, true, *this);
  read_transaction(reader, *this);
}

void amf_msg_type17::write(std::streambuf& sink) const {
  write_message_head(sink, type, true, *this);
  write_transaction(sink, *this);
}

void amf_msg_type15::read(buffer_reader& reader) { read_message_head(reader, type, true, *this); }

void amf_msg_type15::write(std::streambuf& sink) const { write_message_head(sink, type, true, *this); }

rtmfp_message_stream_adapt::rtmfp_message_stream_adapt(rtmfp_message& message) : message_(message) {
  if (message_.size() < initial_size) message_.resize(initial_size);
  rebase(0);
}

void rtmfp_message_stream_adapt::rebase(uint32_t used) {
  char* base = reinterpret_cast<char*>(message_.buffer());
  setp(base, base + message_.size());
  // setp puts the write position back at the base, so the bytes already used must be skipped
  // again.
  pbump(static_cast<int>(used));
}

void rtmfp_message_stream_adapt::grow(uint64_t shortfall) {
  const uint32_t used = used_size();
  const uint64_t size = message_.size();
  // With 1000 of 1024 bytes used, a 2000-byte write is short by 1976, which beats 512 and gives
  // 3000. The 1 lets a message of 0 or 1 bytes grow, as half of that is 0.
  const uint64_t wanted = size + std::max<uint64_t>({size / 2, shortfall, 1});
  // A message cannot hold more than 4 GiB - 1 bytes; pbump takes an int.
  if (wanted > static_cast<uint64_t>(std::numeric_limits<int>::max())) throw amf::serialize_fail();
  message_.resize(static_cast<uint32_t>(wanted));
  rebase(used);
}

std::streamsize rtmfp_message_stream_adapt::xsputn(const char* source, std::streamsize count) {
  if (count <= 0) return 0;
  const uint64_t needed = static_cast<uint64_t>(used_size()) + static_cast<uint64_t>(count);
  if (needed > message_.size()) grow(needed - message_.size());
  std::memcpy(pptr(), source, static_cast<size_t>(count));
  pbump(static_cast<int>(count));
  return count;
}

rtmfp_message_stream_adapt::int_type rtmfp_message_stream_adapt::overflow(int_type c) {
  // An eof argument carries no character: nothing is stored and success is reported.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  if (pptr() == epptr()) grow(0);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

void rtmfp_message_stream_adapt::commit() {
  const uint32_t used = used_size();
  message_.resize(used);
  // Moves the end of the put area to the cut size, so a later write grows the message again
  // instead of running past it.
  rebase(used);
}

}  // namespace rtmfplib::amf_message

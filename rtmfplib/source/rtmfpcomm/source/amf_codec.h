#pragma once
// Entry points for writing and reading AMF values: a serializer that writes one
// value at a time onto a std::streambuf in AMF0 or AMF3, an AMF0 object writer
// that needs no store, a deserializer over a byte range, the recursive value
// readers, and the mixed reads and writes of AMF0 command streams that switch
// to AMF3 for objects and arrays (marker 0x11).
#include <cstdint>
#include <streambuf>

#include "rtmfplib/source/rtmfpcomm/source/amf_types.h"
#include "rtmfplib/source/rtmfpcomm/source/byte_buffer.h"

namespace rtmfplib::amf {

class amf_serializer {
 public:
  explicit amf_serializer(std::streambuf* sink) : sink(sink) {}
  void set_version(uint32_t v) { version = v; }  // 0 selects AMF0, anything else AMF3
  amf_serializer& write(const amf_type_base& value);

  uint32_t version = 3;
  std::streambuf* sink;
};

// Writes an AMF0 object member by member, exactly as called.
class amf0_object_serializer {
 public:
  explicit amf0_object_serializer(std::streambuf* sink) : sink(sink) {}
  void begin_object();
  amf0_object_serializer& property(const char* name);
  amf0_object_serializer& value(const amf_type_base& v);
  void end_object();

  uint32_t version = 3;  // not used: everything is AMF0
  std::streambuf* sink;
};

void write_amf0_object_begin(amf_serializer& serializer);
void write_amf0_object_end(amf_serializer& serializer);
// u16 length and the bytes; a name of 65,536 bytes or more does not fit and
// raises serialize_fail without writing anything.
void write_amf0_property_name(std::streambuf& sink, const char* name);

class amf_deserializer {
 public:
  amf_deserializer(const uint8_t* begin, const uint8_t* end) : cursor(begin), end(end) {}
  void set_version(uint32_t v) { version = v; }
  // Reads the target in the current version; failures propagate and leave
  // the cursor where it was.
  amf_deserializer& read(amf_type_base& target);
  // Reads the target only when the next value suits it: AMF0 through
  // read_amf0_value, otherwise read_mixed_value in AMF3 mode.
  amf_deserializer& read_checked(amf_type_base& target);

  uint32_t version = 3;
  const uint8_t* cursor;
  const uint8_t* end;
};

// Reads the target when the current byte is an AMF0 marker it accepts; a
// type_unmatch_fail inside rewinds the reader to where the value began. Either
// way no type mismatch escapes; other failures do.
void read_amf0_value(buffer_reader& reader, amf_type_base& target);

// The recursive value readers for members and elements.
void read_amf0_any(buffer_reader& reader, amf_serialize_runtime* store, amf_value& out);
void read_amf3_any(buffer_reader& reader, amf_serialize_runtime* store, amf_value& out);

// Consumes a 0x11 (switch to AMF3) marker when it is next.
bool skip_avmplus_marker(buffer_reader& reader);

// With amf3 set, the value's AMF3 form. Otherwise objects and arrays (types
// 9, 10, 104, 105) are written as 0x11 and their AMF3 form, everything else in
// its AMF0 form.
void write_amf0_value(std::streambuf& sink, bool amf3, const amf_type_base& value);

// Reads one value of an AMF0 stream that may switch to AMF3, or of an AMF3
// stream when amf3 is set. A value that does not suit the target is not read
// and leaves the reader where it was.
void read_mixed_value(buffer_reader& reader, bool amf3, amf_type_base& target);

}  // namespace rtmfplib::amf

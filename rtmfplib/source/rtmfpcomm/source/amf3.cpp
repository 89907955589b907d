// AMF3 forms of the value classes, the recursive AMF3 value reader, and the
// mixed AMF0/AMF3 command stream functions.
//
// Every AMF3 integer, length, reference and header is the 7-bit VLU of the
// byte reader: below 2,097,152 it is the published U29; from there up the
// fourth byte carries 7 bits and a fifth byte may follow.
#include <glog/logging.h>

#include <algorithm>
#include <string>

#include "rtmfplib/source/rtmfpcomm/source/amf_codec.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_internal.h"

namespace rtmfplib::amf {

using detail::nesting_guard;
using detail::store_of;

namespace {

// One of these bytes opens an AMF3 value. False and true are complete values in themselves, so a
// boolean has no bytes after its marker.
enum : uint8_t {
  amf3_undefined = 0x00,
  amf3_null = 0x01,
  amf3_false = 0x02,
  amf3_true = 0x03,
  amf3_integer = 0x04,
  amf3_double = 0x05,
  amf3_string_marker = 0x06,
  amf3_xml_document = 0x07,
  amf3_date = 0x08,
  amf3_array = 0x09,
  amf3_object = 0x0A,
  amf3_xml = 0x0B,
  amf3_byte_array = 0x0C,
  amf3_vector_int = 0x0D,
  amf3_vector_uint = 0x0E,
  amf3_vector_double = 0x0F,
  amf3_vector_object = 0x10,
  amf3_dictionary = 0x11,
};

// The same byte as amf3_dictionary, and the mode decides which is meant. Where an AMF0 value may
// start, 0x11 switches one value to AMF3; where an AMF3 value may start, it opens a dictionary.
constexpr uint8_t avmplus_marker = 0x11;

// The VLU header of an inline value whose length or count is n: n << 1 | 1.
void put_inline_header(std::streambuf& sink, uint64_t n) {
  // The shift costs the header its top bit, so 2^31 - 1 is the largest n: 0x7FFFFFFF becomes
  // 0xFFFFFFFF. For a small case, n = 3 becomes 7.
  if (n > 0x7FFFFFFFu) {
    LOG(ERROR) << "AMF3 length " << n << " does not fit in a header";
    throw serialize_fail();
  }
  put_vlu32(sink, static_cast<uint32_t>(n << 1 | 1));
}

// A clear low bit marks a reference, so number 1 goes out as 0x02. The callers pass only numbers
// that are zero or more.
void put_object_reference(std::streambuf& sink, int64_t number) {
  put_vlu32(sink, static_cast<uint32_t>(static_cast<uint64_t>(number) << 1));
}

// An array key: optional '-' and decimal digits within 32 bits. Negative keys
// stand for their bit pattern.
bool parse_array_key(const std::string& key, uint32_t& index) {
  // Leading zeros are accepted, so "007" is key 7. Different spellings can therefore name the same
  // element: "-1" and "4294967295" both give 0xFFFFFFFF.
  size_t at = 0;
  const bool negative = !key.empty() && key[0] == '-';
  if (negative) at = 1;
  // Refuses the empty key and a lone "-", neither of which has a digit.
  if (at == key.size()) return false;
  uint64_t value = 0;
  for (; at < key.size(); ++at) {
    const char c = key[at];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so value is at most 0xFFFFFFFF before the next multiplication and
    // the 64-bit sum cannot wrap, however long the key is.
    if (value > 0xFFFFFFFFu) return false;
  }
  if (negative) {
    // The lowest 32-bit integer is -2147483648, whose magnitude 0x80000000 is still allowed and is
    // its own bit pattern.
    if (value > 0x80000000u) return false;
    index = static_cast<uint32_t>(-static_cast<int64_t>(value));
  } else {
    index = static_cast<uint32_t>(value);
  }
  return true;
}

}  // namespace

namespace detail {

// Returns -1 for a type with no AMF3 marker, which amf_type_base::amf3_serialize turns into an
// exception. Plain type_bool is among those, so a boolean has to report type_true or type_false to
// be written.
int amf3_marker_of(amf_type type) {
  switch (type) {
    case type_undefined: return amf3_undefined;
    case type_null: return amf3_null;
    case type_false: return amf3_false;
    case type_true: return amf3_true;
    case type_int: return amf3_integer;
    case type_number: return amf3_double;
    case type_string:
    case type_long_string: return amf3_string_marker;
    case type_xmldoc: return amf3_xml_document;
    case type_date: return amf3_date;
    case type_array: return amf3_array;
    // An object flagged as ECMA array has no AMF3 form of its own: it is
    // written as the object it is.
    case type_object:
    case type_typed_object:
    case type_ecma_array: return amf3_object;
    case type_xml: return amf3_xml;
    case type_bytearray: return amf3_byte_array;
    case type_vector_int: return amf3_vector_int;
    case type_vector_uint: return amf3_vector_uint;
    case type_vector_double: return amf3_vector_double;
    case type_vector_object: return amf3_vector_object;
    case type_dictionary: return amf3_dictionary;
    default: return -1;
  }
}

// Narrower than the inverse of amf3_marker_of: long strings, typed objects and ECMA arrays have a
// marker for writing but are not matched here. amf_string and amf_object override amf3_accepts and
// look at the marker alone.
bool amf3_type_accepts(amf_type type, uint8_t marker) {
  switch (marker) {
    case amf3_undefined: return type == type_undefined;
    case amf3_null: return type == type_null;
    case amf3_false:
    case amf3_true: return type == type_bool || type == type_true || type == type_false;
    case amf3_integer: return type == type_int;
    case amf3_double: return type == type_number;
    case amf3_string_marker: return type == type_string;
    case amf3_xml_document: return type == type_xmldoc;
    case amf3_date: return type == type_date;
    case amf3_array: return type == type_array;
    case amf3_object: return type == type_object;
    case amf3_xml: return type == type_xml;
    case amf3_byte_array: return type == type_bytearray;
    case amf3_vector_int: return type == type_vector_int;
    case amf3_vector_uint: return type == type_vector_uint;
    case amf3_vector_double: return type == type_vector_double;
    case amf3_vector_object: return type == type_vector_object;
    case amf3_dictionary: return type == type_dictionary;
    default: return false;
  }
}

int32_t read_amf3_string(buffer_reader& reader, amf_serialize_runtime* store) {
  // Bit 0 of the header selects the form. When clear, the rest is the number of an earlier string;
  // when set, it is the byte length, so 0x07 announces three bytes.
  const uint32_t header = reader.read_vlu32();
  if ((header & 1) == 0) return resolve_read(store->string_refs, header >> 1, "string");
  const uint32_t length = header >> 1;
  // The length comes from the input and may be as large as 2^31 - 1, so it is compared with what
  // is left before the view is made and the cursor moves.
  if (length > reader.remaining()) throw reader_overbound();
  amf_string_item item;
  // The view points into the reader's buffer and nothing is copied here, so that buffer has to
  // stay in place while the item is read through the view.
  item.view = reinterpret_cast<const char*>(reader.current);
  item.view_length = length;
  reader.skip(length);
  const int32_t index = store->append(std::move(item));
  // An empty string gets a store item but no reference number. The writer skips the number in the
  // same way; if only one side did, later string references would be off by one.
  if (length != 0) register_read(store->string_refs, index);
  return index;
}

std::string read_amf3_name(buffer_reader& reader, amf_serialize_runtime* store) {
  // With no byte left this test is skipped, and the header read in read_amf3_string meets the end
  // of the input instead.
  if (!reader.at_end() && reader.peek_u8() == 0x01) {  // the empty name takes no item
    reader.skip(1);
    return std::string();
  }
  const auto& item = store->item_as<amf_string_item>(read_amf3_string(reader, store));
  // Copies the text, since callers keep names as map keys and in traits. The null test keeps
  // std::string from being built from a null pointer.
  return std::string(item.data() == nullptr ? "" : item.data(), item.length());
}

void write_amf3_name(std::streambuf& sink, amf_serialize_runtime* store, const std::string& name) {
  if (name.empty()) {
    put_u8(sink, 0x01);
    return;
  }
  // Written in full every time; it still takes a string reference number,
  // as the reader counts every non-empty string.
  put_inline_header(sink, name.size());
  ++store->written_strings.next;
  put_bytes(sink, name.data(), name.size());
}

void write_amf3_string_item(std::streambuf& sink, amf_serialize_runtime* store, int32_t index) {
  const auto& item = store->item_as<amf_string_item>(index);
  const uint32_t length = item.length();
  // Matches the reader: the one-byte form takes no string number, so nothing is registered.
  if (length == 0) {
    put_u8(sink, 0x01);
    return;
  }
  // Checked ahead of the registration below, so a string that is refused does not take a number.
  if (length > 0x7FFFFFFFu) {
    LOG(ERROR) << "AMF3 length " << length << " does not fit in a header";
    throw serialize_fail();
  }
  // The lookup goes by item index and not by text. Two items that both hold "abc" are each written
  // in full, and only a second write of the same item becomes a reference.
  const int64_t written = lookup_or_register_write(store->written_strings, index);
  if (written >= 0) {
    put_object_reference(sink, written);
    return;
  }
  put_inline_header(sink, length);
  put_bytes(sink, item.data(), length);
}

// Writes one nested value with its marker. Scalars are held in the amf_value itself and need no
// store; the other kinds are an index into the store, for which a handle is found and asked to
// write itself.
void write_amf3_member(std::streambuf& sink, amf_serialize_runtime* store, const amf_value& value) {
  switch (value.which()) {
    case value_undefined: put_u8(sink, amf3_undefined); return;
    case value_null: put_u8(sink, amf3_null); return;
    case value_int: boost::get<amf_data_type<int, 3>>(value).amf3_serialize(sink); return;
    case value_number: boost::get<amf_data_type<unsigned long long, 5>>(value).amf3_serialize(sink); return;
    case value_bool: boost::get<amf_bool>(value).amf3_serialize(sink); return;
    default: break;
  }
  const int32_t index = boost::get<amf_item_ref>(value).index;
  if (store == nullptr) throw reference_fail();
  // Returns false for items that have no handle type of their own, which are then sorted out below
  // by the type recorded in the raw item.
  if (with_item_handle(store, index, [&](const auto& handle) { handle.amf3_serialize(sink); })) return;
  amf_item& item = store->item_at(index);
  switch (item.which()) {
    case item_raw: {
      const int32_t raw_type = boost::get<amf_raw_item>(item).type;
      if (raw_type == type_xmldoc) {
        // The handle is only a way to reach the virtual writer: it is pointed at the existing item
        // by its index, so the write is registered under that item.
        amf_oldxml handle(store, false);
        handle.index = index;
        handle.amf3_serialize(sink);
      } else if (raw_type == type_xml) {
        amf3_apply_raw_type<type_xml> handle(store, false);
        handle.index = index;
        handle.amf3_serialize(sink);
      } else if (raw_type == type_bytearray) {
        amf3_apply_raw_type<type_bytearray> handle(store, false);
        handle.index = index;
        handle.amf3_serialize(sink);
      } else {
        // Vectors and dictionaries end here. They were read only as spans, and a span can hold
        // reference numbers that are right only in the stream it came from.
        LOG(ERROR) << "Could not serialize pending type " << raw_type;
        throw serialize_fail();
      }
      return;
    }
    default: throw type_unmatch_fail();  // traits are no value
  }
}

void read_amf3_raw(amf_type_base& self, amf_readable_raw& handle, buffer_reader& reader) {
  amf_serialize_runtime& store = store_of(handle);
  // The qualified call runs the base marker check alone and bypasses any override in the class of
  // self.
  self.amf_type_base::amf3_deserialize(reader);
  const uint32_t header = reader.read_vlu32();
  if ((header & 1) == 0) {
    handle.index = resolve_read(store.object_refs, header >> 1, "object");
    return;
  }
  const uint32_t length = header >> 1;
  // Keeps both the span and the cursor inside the input, whatever length the header claims.
  if (length > reader.remaining()) throw reader_overbound();
  amf_raw_item item;
  item.type = self.type();
  item.begin = reader.current;
  item.end = reader.current + length;
  reader.skip(length);
  handle.index = store.append(item);
  register_read(store.object_refs, handle.index);
}

void write_amf3_raw(const amf_type_base& self, const amf_readable_raw& handle, std::streambuf& sink) {
  amf_serialize_runtime& store = store_of(handle);
  const auto& item = store.item_as<amf_raw_item>(handle.index);
  self.amf_type_base::amf3_serialize(sink);
  // The marker is already out at this point because a reference carries it too: a byte array
  // written a second time as object 0 is 0C 00.
  const int64_t written = lookup_or_register_write(store.written_objects, handle.index);
  if (written >= 0) {
    put_object_reference(sink, written);
    return;
  }
  const auto length = static_cast<uint64_t>(item.end - item.begin);
  put_inline_header(sink, length);
  put_bytes(sink, item.begin, length);
}

// Reads a vector or dictionary just far enough to find where it ends and records the bytes as a
// span. Nested values are decoded on the way because they take string, object and traits numbers
// that later references count on.
void read_amf3_pending(amf_type_base& self, amf_readable_raw& handle, buffer_reader& reader) {
  amf_serialize_runtime& store = store_of(handle);
  self.amf_type_base::amf3_deserialize(reader);
  // Taken after the marker and before the header, so the span starts with the count and leaves the
  // marker out.
  const uint8_t* span_begin = reader.current;
  const uint32_t header = reader.read_vlu32();
  if ((header & 1) == 0) {
    handle.index = resolve_read(store.object_refs, header >> 1, "object");
    return;
  }
  nesting_guard guard(&store, false);
  const amf_type type = self.type();
  amf_raw_item item;
  item.type = type;
  item.begin = span_begin;
  const int32_t index = store.append(item);
  // Registered ahead of the contents, so the container has a lower number than the objects inside
  // it and those can refer back to it.
  register_read(store.object_refs, index);
  handle.index = index;
  reader.read_u8();  // fixed-length flag of vectors, weak-keys flag of dictionaries
  const uint32_t count = header >> 1;
  switch (type) {
    case type_vector_int:
    case type_vector_uint:
    case type_vector_double: {
      // Multiplied in 64 bits. A count of 0x7FFFFFFF with four-byte elements is 0x1FFFFFFFC, which
      // 32 bits would cut to 0xFFFFFFFC. Once the test below has passed, the narrowing cast loses
      // nothing.
      const uint64_t bytes = static_cast<uint64_t>(count) * (type == type_vector_double ? 8 : 4);
      if (bytes > reader.remaining()) throw reader_overbound();
      reader.skip(static_cast<uint32_t>(bytes));
      break;
    }
    case type_vector_object: {
      read_amf3_string(reader, &store);  // element type name
      for (uint32_t i = 0; i < count; ++i) {
        // Elements have to carry the object marker. Anything else, null included, ends in
        // type_unmatch_fail.
        amf_object element(&store, false);
        element.amf3_deserialize(reader);
      }
      break;
    }
    default: {  // dictionary: pairs read and dropped, their items stay
      for (uint32_t i = 0; i < count; ++i) {
        amf_value key, value;
        read_amf3_any(reader, &store, key);
        read_amf3_any(reader, &store, value);
      }
      break;
    }
  }
  // append was given a copy of the local item, so the end goes into the stored one. It stays unset
  // when reading an element throws.
  store.item_as<amf_raw_item>(index).end = reader.current;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Marker handling

bool amf_type_base::amf3_accepts(uint8_t marker) const { return detail::amf3_type_accepts(type(), marker); }

void amf_type_base::amf3_deserialize(buffer_reader& reader) {
  // Only peeked at, so a refused marker is still under the cursor when the exception leaves.
  // amf3_accepts is virtual, and each class decides there what it takes.
  const uint8_t marker = reader.peek_u8();
  if (!amf3_accepts(marker)) {
    LOG(ERROR) << "Unexpected AMF3 marker " << static_cast<int>(marker);
    throw type_unmatch_fail();
  }
  reader.skip(1);
}

void amf_type_base::amf3_serialize(std::streambuf& sink) const {
  const int marker = detail::amf3_marker_of(type());
  // Thrown before the marker is put, so an unsupported type adds nothing to the sink.
  if (marker < 0) {
    LOG(ERROR) << "Unsupported type for AMF3 serialization" << static_cast<int>(type());
    throw type_unmatch_fail();
  }
  put_u8(sink, static_cast<uint8_t>(marker));
}

// ---------------------------------------------------------------------------
// Scalars

void amf_bool::amf3_deserialize(buffer_reader& reader) {
  // Does the marker step itself because the marker is also the value. Unlike the base version it
  // logs nothing on a mismatch.
  const uint8_t marker = reader.peek_u8();
  if (marker != amf3_false && marker != amf3_true) throw type_unmatch_fail();
  reader.skip(1);
  value = marker == amf3_true;
}

void amf_bool::amf3_serialize(std::streambuf& sink) const { amf_type_base::amf3_serialize(sink); }

void amf_data_type<int, 3>::amf3_deserialize(buffer_reader& reader) {
  amf_type_base::amf3_deserialize(reader);
  // The 32 bits are taken as they are, with no sign extension from bit 28: 0x1FFFFFFF reads as
  // 536870911, and only 0xFFFFFFFF reads as -1.
  value = static_cast<int>(reader.read_vlu32());
}

void amf_data_type<int, 3>::amf3_serialize(std::streambuf& sink) const {
  amf_type_base::amf3_serialize(sink);
  const auto bits = static_cast<uint32_t>(value);
  // Only a warning: all 32 bits still go out. A negative value always gets here, and -1 is written
  // as the five bytes 8F FF FF FF 7F.
  if (bits > 0x1FFFFFFFu) LOG(WARNING) << "Encode an AMF int larger than 2^29, truncate it";
  put_vlu32(sink, bits);
}

void amf_data_type<unsigned long long, 5>::amf3_deserialize(buffer_reader& reader) {
  amf_type_base::amf3_deserialize(reader);
  // The eight bytes stay in stream order and are put back unswapped, so on a little-endian machine
  // value is not the double's bit pattern as a number.
  reader.read_bytes(&value, 8);
}

void amf_data_type<unsigned long long, 5>::amf3_serialize(std::streambuf& sink) const {
  amf_type_base::amf3_serialize(sink);
  put_bytes(sink, &value, 8);
}

void amf_data_type<long long, 5>::amf3_deserialize(buffer_reader& reader) {
  amf_type_base::amf3_deserialize(reader);
  // Makes a short input a deserialize_fail here, before read_u64 is called. The marker has been
  // consumed by then.
  if (reader.remaining() < 8) throw deserialize_fail();
  // The stream holds a double while the member is an integer, so both directions convert: 1 is
  // written as 05 3F F0 and six zero bytes.
  value = detail::double_bits_to_int64(reader.read_u64());
}

void amf_data_type<long long, 5>::amf3_serialize(std::streambuf& sink) const {
  amf_type_base::amf3_serialize(sink);
  put_u64(sink, detail::int64_to_double_bits(value));
}

// Accepts no marker, so amf3_deserialize below refuses whatever it peeks at, and read_mixed_value
// passes over such a target without an exception.
bool amf0_string::amf3_accepts(uint8_t) const { return false; }

void amf0_string::amf3_deserialize(buffer_reader& reader) { amf_type_base::amf3_deserialize(reader); }

void amf0_string::amf3_serialize(std::streambuf&) const {
  LOG(ERROR) << "Unsupported type for AMF3 serialization" << static_cast<int>(type());
  throw type_unmatch_fail();
}

// ---------------------------------------------------------------------------
// Store values

bool amf_string::amf3_accepts(uint8_t marker) const { return marker == amf3_string_marker; }

void amf_string::amf3_deserialize(buffer_reader& reader) {
  amf_serialize_runtime& s = store_of(*this);
  amf_type_base::amf3_deserialize(reader);
  index = detail::read_amf3_string(reader, &s);
}

void amf_string::amf3_serialize(std::streambuf& sink) const {
  amf_serialize_runtime& s = store_of(*this);
  // The result is dropped. The call matters only if it fails, and here that happens before the
  // marker is in the sink.
  s.item_as<amf_string_item>(index);
  amf_type_base::amf3_serialize(sink);
  detail::write_amf3_string_item(sink, &s, index);
}

void amf_date::amf3_deserialize(buffer_reader& reader) {
  amf_serialize_runtime& s = store_of(*this);
  amf_type_base::amf3_deserialize(reader);
  const uint32_t header = reader.read_vlu32();
  if ((header & 1) == 0) {
    index = detail::resolve_read(s.object_refs, header >> 1, "object");
    return;
  }
  // Dates share the object numbering, so an inline date takes a number there just as an object
  // does.
  const int32_t date_index = s.append(amf_date_item());
  detail::register_read(s.object_refs, date_index);
  index = date_index;
  s.item_as<amf_date_item>(date_index).bits = reader.read_u64();
}

void amf_date::amf3_serialize(std::streambuf& sink) const {
  amf_serialize_runtime& s = store_of(*this);
  const uint64_t bits = s.item_as<amf_date_item>(index).bits;
  amf_type_base::amf3_serialize(sink);
  const int64_t written = detail::lookup_or_register_write(s.written_objects, index);
  if (written >= 0) {
    put_object_reference(sink, written);
    return;
  }
  // A date has no length, so its inline header is the low bit alone.
  put_u8(sink, 0x01);
  put_u64(sink, bits);
}

bool amf_object::amf3_accepts(uint8_t marker) const { return marker == amf3_object; }

void amf_object::amf3_deserialize(buffer_reader& reader) {
  amf_serialize_runtime& s = store_of(*this);
  amf_type_base::amf3_deserialize(reader);
  // AMF3 has no such flag. Without the reset, a handle used before for an ECMA array would keep
  // it.
  ecma_array = false;
  const uint32_t header = reader.read_vlu32();
  if ((header & 1) == 0) {
    index = detail::resolve_read(s.object_refs, header >> 1, "object");
    return;
  }
  // Placed after the reference case, so only inline objects count toward the depth limit.
  nesting_guard guard(&s, false);
  const int32_t object_index = s.append(amf_object_item());
  // Registered before the members are read, so a member may refer to the object that holds it: 0A
  // 00 inside object 0 is that object.
  detail::register_read(s.object_refs, object_index);
  index = object_index;

  int32_t traits_index;
  // From the low end the header bits mean inline object, inline traits, externalizable and
  // dynamic, with the sealed name count above them. 0x23 is inline with two sealed names and not
  // dynamic; 0x05 refers to traits 1.
  if ((header & 2) == 0) {
    traits_index = detail::resolve_read(s.traits_refs, header >> 2, "traits");
  } else {
    traits_index = s.append(amf_traits_item());
    detail::register_read(s.traits_refs, traits_index);
    if ((header & 4) != 0) {
      const std::string class_name = detail::read_amf3_name(reader, &s);
      s.item_as<amf_traits_item>(traits_index).externalizable = true;
      LOG(WARNING) << "Could not handle externalizable object " << class_name;
      // The body of an externalizable object is laid out by its class and carries no length, so
      // there is no way to step over it.
      throw still_not_implied();
    }
    amf_traits_item traits;
    traits.class_name = detail::read_amf3_name(reader, &s);
    traits.dynamic = (header & 8) != 0;
    // Names are collected as they decode; the count never sizes a reservation.
    for (uint32_t i = 0, count = header >> 4; i < count; ++i)
      traits.sealed_names.push_back(detail::read_amf3_name(reader, &s));
    s.item_as<amf_traits_item>(traits_index) = std::move(traits);
  }
  // Items are kept in a deque, so this stays valid while members append more.
  const amf_traits_item& traits = s.item_as<amf_traits_item>(traits_index);

  std::map<std::string, amf_value> sealed;
  // Values come in the order of the names in the traits, not in map order. If a name is repeated,
  // the last value stays.
  for (const std::string& name : traits.sealed_names) {
    amf_value value;
    read_amf3_any(reader, &s, value);
    sealed[name] = std::move(value);
  }
  std::map<std::string, amf_value> dynamic;
  if (traits.dynamic) {
    for (;;) {
      std::string name = detail::read_amf3_name(reader, &s);
      if (name.empty()) break;
      amf_value value;
      read_amf3_any(reader, &s, value);
      dynamic[std::move(name)] = std::move(value);
    }
  }
  // Filled in only once the members are read. Until then, or for good if one of them throws, the
  // stored object is empty; a member that refers back holds just the index.
  amf_object_item& object = s.item_as<amf_object_item>(object_index);
  object.traits = traits_index;
  object.sealed_members = std::move(sealed);
  object.dynamic_members = std::move(dynamic);
}

void amf_object::amf3_serialize(std::streambuf& sink) const {
  amf_serialize_runtime& s = store_of(*this);
  amf_object_item& object = s.item_as<amf_object_item>(index);
  put_u8(sink, amf3_object);
  // Registered before the members are written, so an object that contains itself ends in a
  // reference and not in endless recursion.
  const int64_t written = detail::lookup_or_register_write(s.written_objects, index);
  if (written >= 0) {
    put_object_reference(sink, written);
    return;
  }
  nesting_guard guard(&s, true);
  bool dynamic = true;
  if (object.traits == -1) {
    put_u8(sink, 0x0B);  // inline anonymous dynamic traits, no sealed members
    put_u8(sink, 0x01);  // empty class name
    // The reader numbers each inline traits block, so this one uses up a number although no later
    // object refers to it. A class written next is then traits 1, with reference header 0x05.
    ++s.written_traits.next;
  } else {
    const amf_traits_item& traits = s.item_as<amf_traits_item>(object.traits);
    dynamic = traits.dynamic;
    const int64_t traits_written = detail::lookup_or_register_write(s.written_traits, object.traits);
    if (traits_written >= 0) {
      put_vlu32(sink, static_cast<uint32_t>(static_cast<uint64_t>(traits_written) << 2 | 1));
    } else {
      if (traits.externalizable) {
        LOG(WARNING) << "Could not handle externalizable object " << traits.class_name;
        throw still_not_implied();
      }
      // The count is shifted left by four, so 2^28 names or more would not fit in the 32-bit
      // header.
      if (traits.sealed_names.size() >= (1u << 28)) throw serialize_fail();
      put_vlu32(sink, static_cast<uint32_t>(traits.sealed_names.size() << 4 | (traits.dynamic ? 8 : 0) | 3));
      detail::write_amf3_name(sink, &s, traits.class_name);
      for (const std::string& name : traits.sealed_names) detail::write_amf3_name(sink, &s, name);
    }
    // Follows the order of the names because the reader matches values to names by position alone.
    for (const std::string& name : traits.sealed_names) {
      auto member = object.sealed_members.find(name);
      // A sealed name without a value cannot be left out, so it is written as undefined. This also
      // adds the member to the stored object, so writing can change the item.
      if (member == object.sealed_members.end()) member = object.sealed_members.emplace(name, amf_value()).first;
      detail::write_amf3_member(sink, &s, member->second);
    }
  }
  // Without the dynamic flag the reader expects no name list and no closing empty name. Dynamic
  // members that the object holds are left out.
  if (!dynamic) return;
  for (const auto& [name, value] : object.dynamic_members) {
    detail::write_amf3_name(sink, &s, name);
    detail::write_amf3_member(sink, &s, value);
  }
  put_u8(sink, 0x01);
}

void amf_array::amf3_deserialize(buffer_reader& reader) {
  amf_serialize_runtime& s = store_of(*this);
  amf_type_base::amf3_deserialize(reader);
  const uint32_t header = reader.read_vlu32();
  if ((header & 1) == 0) {
    index = detail::resolve_read(s.object_refs, header >> 1, "object");
    return;
  }
  nesting_guard guard(&s, false);
  const int32_t array_index = s.append(amf_array_item());
  detail::register_read(s.object_refs, array_index);
  index = array_index;
  const uint32_t dense_count = header >> 1;

  std::map<uint32_t, amf_value> sparse;
  // Kept in 64 bits because the top key 0xFFFFFFFF gives an end of 2^32.
  uint64_t sparse_end = 0;
  uint32_t sparse_min = 0xFFFFFFFFu;
  for (;;) {
    const std::string key = detail::read_amf3_name(reader, &s);
    if (key.empty()) break;
    uint32_t key_index;
    if (!parse_array_key(key, key_index)) {
      LOG(ERROR) << "AMF3 array key is not a 32-bit decimal integer";
      throw deserialize_fail();
    }
    amf_value value;
    read_amf3_any(reader, &s, value);
    // A key that comes twice, in whatever spelling, keeps its last value.
    sparse[key_index] = std::move(value);
    sparse_end = std::max<uint64_t>(sparse_end, uint64_t{key_index} + 1);
    sparse_min = std::min(sparse_min, key_index);
  }
  std::vector<amf_value> dense;  // grows as elements decode, never from the count
  for (uint32_t i = 0; i < dense_count; ++i) {
    amf_value value;
    read_amf3_any(reader, &s, value);
    dense.push_back(std::move(value));
  }
  amf_array_item& array = s.item_as<amf_array_item>(array_index);
  array.dense = std::move(dense);
  array.dense_capacity = detail::dense_capacity_for(array.dense.size());
  array.sparse = std::move(sparse);
  array.sparse_min = sparse_min;
  // One past the highest element, dense or sparse: sparse key 5 alone gives length 6. Key
  // 0xFFFFFFFF would give 2^32 and is capped at 0xFFFFFFFF.
  array.length = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(dense_count, sparse_end), 0xFFFFFFFFu));
}

void amf_array::amf3_serialize(std::streambuf& sink) const {
  amf_serialize_runtime& s = store_of(*this);
  amf_array_item& array = s.item_as<amf_array_item>(index);
  put_u8(sink, amf3_array);
  const int64_t written = detail::lookup_or_register_write(s.written_objects, index);
  if (written >= 0) {
    put_object_reference(sink, written);
    return;
  }
  nesting_guard guard(&s, true);
  // The dense count comes first, but the dense values follow only after the sparse pairs and their
  // closing empty name.
  put_inline_header(sink, array.dense.size());
  for (const auto& [key, value] : array.sparse) {
    // Keys go out as unsigned decimals, so one that was read as "-1" is written back as
    // "4294967295".
    detail::write_amf3_name(sink, &s, std::to_string(key));
    detail::write_amf3_member(sink, &s, value);
  }
  put_u8(sink, 0x01);
  for (const amf_value& element : array.dense) detail::write_amf3_member(sink, &s, element);
}

// ---------------------------------------------------------------------------
// Recursive reader and mixed streams

void read_amf3_any(buffer_reader& reader, amf_serialize_runtime* store, amf_value& out) {
  // Refused before the marker is looked at, so even a scalar cannot be read here without a store.
  if (store == nullptr) throw reference_fail();
  const uint8_t marker = reader.peek_u8();
  // Lets a temporary handle read the value and keeps only the item index. out is assigned after
  // the read, so it is unchanged if that throws.
  auto read_into = [&](auto&& value) {
    value.amf3_deserialize(reader);
    out = amf_item_ref{value.index};
  };
  switch (marker) {
    case amf3_undefined: reader.skip(1); out = amf_null_type<type_undefined>(); return;
    case amf3_null: reader.skip(1); out = amf_null_type<type_null>(); return;
    case amf3_false:
    case amf3_true: {
      amf_bool value;
      value.amf3_deserialize(reader);
      out = value;
      return;
    }
    case amf3_integer: {
      amf_data_type<int, 3> value;
      value.amf3_deserialize(reader);
      out = value;
      return;
    }
    case amf3_double: {
      amf_data_type<unsigned long long, 5> value;
      value.amf3_deserialize(reader);
      out = value;
      return;
    }
    case amf3_string_marker: read_into(amf_string(store, false)); return;
    case amf3_xml_document: read_into(amf_oldxml(store, false)); return;
    case amf3_date: read_into(amf_date(store, false)); return;
    case amf3_array: read_into(amf_array(store, false)); return;
    case amf3_object: read_into(amf_object(store, false)); return;
    case amf3_xml: read_into(amf3_apply_raw_type<type_xml>(store, false)); return;
    case amf3_byte_array: read_into(amf3_apply_raw_type<type_bytearray>(store, false)); return;
    case amf3_vector_int: read_into(amf_pending_type<type_vector_int>(store, false)); return;
    case amf3_vector_uint: read_into(amf_pending_type<type_vector_uint>(store, false)); return;
    case amf3_vector_double: read_into(amf_pending_type<type_vector_double>(store, false)); return;
    case amf3_vector_object: read_into(amf_pending_type<type_vector_object>(store, false)); return;
    case amf3_dictionary: read_into(amf_pending_type<type_dictionary>(store, false)); return;
    default:
      LOG(ERROR) << "Unexpected amf3 marker in recursive deserialize: " << static_cast<char>(marker);
      throw deserialize_fail();
  }
}

// Takes at most one marker: a second 0x11 would be the dictionary marker of the AMF3 value that
// follows.
bool skip_avmplus_marker(buffer_reader& reader) {
  if (reader.at_end() || reader.peek_u8() != avmplus_marker) return false;
  reader.skip(1);
  return true;
}

// In an AMF0 stream, objects and arrays are each written in AMF3 behind their own 0x11, as the
// switch covers one value only. Other types stay in AMF0.
void write_amf0_value(std::streambuf& sink, bool amf3, const amf_type_base& value) {
  if (amf3) {
    value.amf3_serialize(sink);
    return;
  }
  switch (value.type()) {
    case type_object:
    case type_array:
    case type_typed_object:
    case type_ecma_array:
      put_u8(sink, avmplus_marker);
      value.amf3_serialize(sink);
      return;
    default: value.amf0_serialize(sink); return;
  }
}

// Reads the next value into target if its type fits. A mismatch is not an error: the cursor is
// left at or returned to where it was, so a caller can tell by the position that nothing was read.
void read_mixed_value(buffer_reader& reader, bool amf3, amf_type_base& target) {
  // Taken before the 0x11 may be skipped, so going back gives that marker back as well.
  const uint32_t start = reader.position();
  if (reader.at_end()) return;
  if (amf3 || skip_avmplus_marker(reader)) {
    if (!reader.at_end() && target.amf3_accepts(reader.peek_u8())) {
      try {
        target.amf3_deserialize(reader);
      } catch (const type_unmatch_fail&) {
        // A mismatch deeper inside the value lands here too. The cursor goes back, but items
        // already added to the store are not removed; other exceptions pass through.
        reader.seek(start);
      }
    } else {
      reader.seek(start);
    }
    return;
  }
  if (!target.amf0_accepts(reader.peek_u8())) return;
  try {
    target.amf0_deserialize(reader);
  } catch (const type_unmatch_fail&) {
    reader.seek(start);
  }
}

}  // namespace rtmfplib::amf

// AMF0 forms of the value classes, the recursive AMF0 value reader, and the
// serializer and deserializer entry points.
#include <glog/logging.h>

#include <cstring>

#include "rtmfplib/source/rtmfpcomm/source/amf_codec.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_internal.h"

namespace rtmfplib::amf {

using detail::nesting_guard;
using detail::store_of;

namespace {

enum : uint8_t {
  amf0_number = 0x00,
  amf0_boolean = 0x01,
  amf0_string_marker = 0x02,
  amf0_object = 0x03,
  amf0_null = 0x05,
  amf0_undefined = 0x06,
  amf0_reference = 0x07,
  amf0_ecma_array = 0x08,
  amf0_object_end = 0x09,
  amf0_strict_array = 0x0A,
  amf0_date = 0x0B,
  amf0_long_string = 0x0C,
  amf0_xml_document = 0x0F,
  amf0_typed_object = 0x10,
};

// Reads an AMF0 string body (after its marker) as a view into the input.
void read_amf0_string_body(buffer_reader& reader, uint8_t marker, const char*& data, uint32_t& length) {
  length = marker == amf0_long_string ? reader.read_u32() : reader.read_u16();
  if (length > reader.remaining()) throw reader_overbound();
  data = reinterpret_cast<const char*>(reader.current);
  reader.skip(length);
}

void write_amf0_string_body(std::streambuf& sink, const char* data, uint32_t length) {
  if (length < 65536)
    put_u16(sink, static_cast<uint16_t>(length));
  else
    put_u32(sink, length);
  put_bytes(sink, data, length);
}

// The u16 reference number written in place of a repeated object or array.
void write_amf0_reference(std::streambuf& sink, int64_t number) {
  if (number > 0xFFFF) {
    LOG(ERROR) << "AMF0 reference number " << number << " does not fit in 16 bits";
    throw serialize_fail();
  }
  put_u8(sink, amf0_reference);
  put_u16(sink, static_cast<uint16_t>(number));
}

int32_t resolve_amf0_reference(buffer_reader& reader, amf_serialize_runtime& store) {
  return detail::resolve_read(store.object_refs, reader.read_u16(), "object");
}

void write_amf0_members(std::streambuf& sink, amf_serialize_runtime* store,
                        const std::map<std::string, amf_value>& members) {
  for (const auto& [name, value] : members) {
    detail::write_amf0_name(sink, name.data(), name.size());
    detail::write_amf0_member(sink, store, value);
  }
}

}  // namespace

namespace detail {

int amf0_marker_of(amf_type type) {
  switch (type) {
    case type_undefined: return amf0_undefined;
    case type_null: return amf0_null;
    case type_bool:
    case type_true:
    case type_false: return amf0_boolean;
    case type_string: return amf0_string_marker;
    case type_number: return amf0_number;
    case type_date: return amf0_date;
    case type_xmldoc: return amf0_xml_document;
    case type_object: return amf0_object;
    case type_array: return amf0_strict_array;
    case type_object_end: return amf0_object_end;
    case type_long_string: return amf0_long_string;
    case type_typed_object: return amf0_typed_object;
    case type_ecma_array: return amf0_ecma_array;
    default: return -1;
  }
}

bool amf0_type_accepts(amf_type type, uint8_t marker) {
  switch (marker) {
    case amf0_number: return type == type_number;
    case amf0_boolean: return type == type_bool || type == type_true || type == type_false;
    case amf0_string_marker:
    case amf0_long_string: return type == type_string;
    case amf0_object:
    case amf0_ecma_array:
    case amf0_typed_object: return type == type_object;
    case amf0_null: return type == type_null;
    case amf0_undefined: return type == type_undefined;
    case amf0_reference: return type == type_object || type == type_array || type == type_ecma_array;
    case amf0_object_end: return type == type_object_end;
    case amf0_strict_array: return type == type_array;
    case amf0_date: return type == type_date;
    case amf0_xml_document: return type == type_xmldoc;
    default: return false;
  }
}

std::string read_amf0_name(buffer_reader& reader) {
  const uint16_t length = reader.read_u16();
  if (length > reader.remaining()) throw reader_overbound();
  std::string name(reinterpret_cast<const char*>(reader.current), length);
  reader.skip(length);
  return name;
}

void write_amf0_name(std::streambuf& sink, const char* name, size_t length) {
  if (length > 0xFFFF) {
    LOG(ERROR) << "AMF0 name of " << length << " bytes does not fit in 16 bits";
    throw serialize_fail();
  }
  put_u16(sink, static_cast<uint16_t>(length));
  put_bytes(sink, name, length);
}

void write_amf0_member(std::streambuf& sink, amf_serialize_runtime* store, const amf_value& value) {
  switch (value.which()) {
    case value_undefined: put_u8(sink, amf0_undefined); return;
    case value_null: put_u8(sink, amf0_null); return;
    case value_int: {
      const double d = boost::get<amf_data_type<int, 3>>(value).value;
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      put_u8(sink, amf0_number);
      put_u64(sink, bits);
      return;
    }
    case value_number: boost::get<amf_data_type<unsigned long long, 5>>(value).amf0_serialize(sink); return;
    case value_bool: boost::get<amf_bool>(value).amf0_serialize(sink); return;
    default: break;
  }
  const int32_t index = boost::get<amf_item_ref>(value).index;
  if (store == nullptr) throw reference_fail();
  if (with_item_handle(store, index, [&](const auto& handle) { handle.amf0_serialize(sink); })) return;
  amf_item& item = store->item_at(index);
  switch (item.which()) {
    case item_raw: {
      const int32_t raw_type = boost::get<amf_raw_item>(item).type;
      if (raw_type != type_xmldoc) {
        LOG(ERROR) << "Could not serialize pending type " << raw_type;
        throw serialize_fail();
      }
      amf_oldxml handle(store, false);
      handle.index = index;
      handle.amf0_serialize(sink);
      return;
    }
    default: throw type_unmatch_fail();  // traits are no value
  }
}

void read_amf0_raw(amf_type_base& self, amf_readable_raw& handle, buffer_reader& reader) {
  self.amf_type_base::amf0_deserialize(reader);
  amf_serialize_runtime& store = store_of(handle);
  const uint32_t length = reader.read_u32();
  if (length > reader.remaining()) throw reader_overbound();
  amf_raw_item item;
  item.type = type_xmldoc;
  item.begin = reader.current;
  item.end = reader.current + length;
  reader.skip(length);
  handle.index = store.append(item);
}

void write_amf0_raw(const amf_type_base& self, const amf_readable_raw& handle, std::streambuf& sink) {
  const auto& item = store_of(handle).item_as<amf_raw_item>(handle.index);
  self.amf_type_base::amf0_serialize(sink);
  const auto length = static_cast<uint32_t>(item.end - item.begin);
  put_u32(sink, length);
  put_bytes(sink, item.begin, length);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Marker handling

bool amf_type_base::amf0_accepts(uint8_t marker) const { return detail::amf0_type_accepts(type(), marker); }

void amf_type_base::amf0_deserialize(buffer_reader& reader) {
  const uint8_t marker = reader.peek_u8();
  if (!amf0_accepts(marker)) {
    LOG(ERROR) << "Unexpected AMF0 marker " << static_cast<int>(marker);
    throw type_unmatch_fail();
  }
  reader.skip(1);
  switch (marker) {
    case amf0_reference:
      reference = 1;
      [[fallthrough]];
    case amf0_string_marker:
    case amf0_object:
    case amf0_ecma_array:
    case amf0_strict_array:
    case amf0_long_string:
    case amf0_typed_object: amf0_marker = marker; break;
    default: break;
  }
}

void amf_type_base::amf0_serialize(std::streambuf& sink) const {
  const int marker = detail::amf0_marker_of(type());
  if (marker < 0) {
    LOG(ERROR) << "Unsupported type for AMF0 serialization" << static_cast<int>(type());
    throw type_unmatch_fail();
  }
  put_u8(sink, static_cast<uint8_t>(marker));
}

// ---------------------------------------------------------------------------
// Scalars

void amf_bool::amf0_deserialize(buffer_reader& reader) {
  amf_type_base::amf0_deserialize(reader);
  value = reader.read_u8() != 0;
}

void amf_bool::amf0_serialize(std::streambuf& sink) const {
  amf_type_base::amf0_serialize(sink);
  put_u8(sink, value ? 1 : 0);
}

void amf_data_type<int, 3>::amf0_deserialize(buffer_reader&) { throw still_not_implied(); }
void amf_data_type<int, 3>::amf0_serialize(std::streambuf&) const { throw still_not_implied(); }

void amf_data_type<unsigned long long, 5>::amf0_deserialize(buffer_reader& reader) {
  amf_type_base::amf0_deserialize(reader);
  reader.read_bytes(&value, 8);
}

void amf_data_type<unsigned long long, 5>::amf0_serialize(std::streambuf& sink) const {
  amf_type_base::amf0_serialize(sink);
  put_bytes(sink, &value, 8);
}

void amf_data_type<long long, 5>::amf0_deserialize(buffer_reader& reader) {
  amf_type_base::amf0_deserialize(reader);
  if (reader.remaining() < 8) throw deserialize_fail();
  value = detail::double_bits_to_int64(reader.read_u64());
}

void amf_data_type<long long, 5>::amf0_serialize(std::streambuf& sink) const {
  amf_type_base::amf0_serialize(sink);
  put_u64(sink, detail::int64_to_double_bits(value));
}

bool amf0_string::amf0_accepts(uint8_t marker) const {
  return marker == amf0_string_marker || marker == amf0_long_string;
}

void amf0_string::amf0_deserialize(buffer_reader& reader) {
  const uint8_t marker = reader.peek_u8();
  amf_type_base::amf0_deserialize(reader);
  read_amf0_string_body(reader, marker, view_data, view_length);
}

void amf0_string::amf0_serialize(std::streambuf& sink) const {
  amf_type_base::amf0_serialize(sink);
  write_amf0_string_body(sink, view_data, view_length);
}

// ---------------------------------------------------------------------------
// Store values

bool amf_string::amf0_accepts(uint8_t marker) const {
  return marker == amf0_string_marker || marker == amf0_long_string;
}

void amf_string::amf0_deserialize(buffer_reader& reader) {
  amf_serialize_runtime& s = store_of(*this);
  const uint8_t marker = reader.peek_u8();
  amf_type_base::amf0_deserialize(reader);
  amf_string_item item;
  read_amf0_string_body(reader, marker, item.view, item.view_length);
  index = s.append(std::move(item));
}

void amf_string::amf0_serialize(std::streambuf& sink) const {
  const auto& item = store_of(*this).item_as<amf_string_item>(index);
  amf_type_base::amf0_serialize(sink);
  write_amf0_string_body(sink, item.data(), item.length());
}

void amf_date::amf0_deserialize(buffer_reader& reader) {
  amf_serialize_runtime& s = store_of(*this);
  amf_type_base::amf0_deserialize(reader);
  amf_date_item item;
  item.bits = reader.read_u64();
  index = s.append(item);
  reader.read_u16();  // time zone, unused
}

void amf_date::amf0_serialize(std::streambuf& sink) const {
  const uint64_t bits = store_of(*this).item_as<amf_date_item>(index).bits;
  amf_type_base::amf0_serialize(sink);
  put_u64(sink, bits);
  put_u16(sink, 0);
}

bool amf_object::amf0_accepts(uint8_t marker) const {
  return marker == amf0_object || marker == amf0_ecma_array || marker == amf0_typed_object ||
         marker == amf0_reference;
}

void amf_object::amf0_deserialize(buffer_reader& reader) {
  amf_serialize_runtime& s = store_of(*this);
  const uint8_t marker = reader.peek_u8();
  amf_type_base::amf0_deserialize(reader);
  ecma_array = marker == amf0_ecma_array;
  if (marker == amf0_reference) {
    index = resolve_amf0_reference(reader, s);
    return;
  }
  nesting_guard guard(&s, false);
  const int32_t object_index = s.append(amf_object_item());
  detail::register_read(s.object_refs, object_index);
  index = object_index;

  if (marker == amf0_typed_object) {
    amf_traits_item traits;
    traits.class_name = detail::read_amf0_name(reader);
    const int32_t traits_index = s.append(std::move(traits));
    s.item_as<amf_object_item>(object_index).traits = traits_index;
  }

  std::map<std::string, amf_value> members;
  if (marker == amf0_ecma_array) {
    const uint32_t count = reader.read_u32();
    for (uint32_t i = 0; i < count; ++i) {
      std::string name = detail::read_amf0_name(reader);
      if (name.empty()) {
        LOG(ERROR) << "Empty member name inside an AMF0 ECMA array";
        throw deserialize_fail();
      }
      amf_value value;
      read_amf0_any(reader, &s, value);
      members[std::move(name)] = std::move(value);
    }
  } else {
    for (;;) {
      std::string name = detail::read_amf0_name(reader);
      if (name.empty()) break;
      amf_value value;
      read_amf0_any(reader, &s, value);
      members[std::move(name)] = std::move(value);
    }
  }
  s.item_as<amf_object_item>(object_index).dynamic_members = std::move(members);

  if (marker == amf0_ecma_array && reader.read_u16() != 0) {
    LOG(ERROR) << "AMF0 ECMA array without its empty end name";
    throw deserialize_fail();
  }
  amf_null_type<type_object_end> end;
  end.amf0_deserialize(reader);
}

void amf_object::amf0_serialize(std::streambuf& sink) const {
  amf_serialize_runtime& s = store_of(*this);
  amf_object_item& object = s.item_as<amf_object_item>(index);
  const int64_t written = detail::lookup_or_register_write(s.written_objects, index);
  if (written >= 0) {
    write_amf0_reference(sink, written);
    return;
  }
  nesting_guard guard(&s, true);
  const amf_type t = ecma_array ? type_ecma_array : object.traits != -1 ? type_typed_object : type_object;
  put_u8(sink, static_cast<uint8_t>(detail::amf0_marker_of(t)));
  if (t == type_typed_object) {
    const std::string& class_name = s.item_as<amf_traits_item>(object.traits).class_name;
    detail::write_amf0_name(sink, class_name.data(), class_name.size());
  }
  if (t == type_ecma_array) {
    put_u32(sink, static_cast<uint32_t>(object.dynamic_members.size()));
  } else {
    write_amf0_members(sink, &s, object.sealed_members);
  }
  write_amf0_members(sink, &s, object.dynamic_members);
  put_u16(sink, 0);
  put_u8(sink, amf0_object_end);
}

bool amf_array::amf0_accepts(uint8_t marker) const {
  return marker == amf0_strict_array || marker == amf0_reference;
}

void amf_array::amf0_deserialize(buffer_reader& reader) {
  amf_serialize_runtime& s = store_of(*this);
  const uint8_t marker = reader.peek_u8();
  amf_type_base::amf0_deserialize(reader);
  if (marker == amf0_reference) {
    index = resolve_amf0_reference(reader, s);
    return;
  }
  nesting_guard guard(&s, false);
  const int32_t array_index = s.append(amf_array_item());
  detail::register_read(s.object_refs, array_index);
  index = array_index;
  const uint32_t count = reader.read_u32();
  std::vector<amf_value> elements;  // grows as elements decode, never from the count
  for (uint32_t i = 0; i < count; ++i) {
    amf_value value;
    read_amf0_any(reader, &s, value);
    elements.push_back(std::move(value));
  }
  amf_array_item& array = s.item_as<amf_array_item>(array_index);
  array.dense = std::move(elements);
  array.dense_capacity = detail::dense_capacity_for(array.dense.size());
  array.length = count;
}

void amf_array::amf0_serialize(std::streambuf& sink) const {
  amf_serialize_runtime& s = store_of(*this);
  amf_array_item& array = s.item_as<amf_array_item>(index);
  const int64_t written = detail::lookup_or_register_write(s.written_objects, index);
  if (written >= 0) {
    write_amf0_reference(sink, written);
    return;
  }
  nesting_guard guard(&s, true);
  put_u8(sink, amf0_strict_array);
  put_u32(sink, array.length);
  for (const amf_value& element : array.dense) detail::write_amf0_member(sink, &s, element);
  for (uint64_t i = array.dense.size(); i < array.length; ++i) {
    auto found = array.sparse.find(static_cast<uint32_t>(i));
    if (found == array.sparse.end())
      put_u8(sink, amf0_undefined);
    else
      detail::write_amf0_member(sink, &s, found->second);
  }
}

// ---------------------------------------------------------------------------
// Recursive reader and entry points

void read_amf0_any(buffer_reader& reader, amf_serialize_runtime* store, amf_value& out) {
  if (store == nullptr) throw reference_fail();
  const uint8_t marker = reader.peek_u8();
  switch (marker) {
    case amf0_number: {
      amf_data_type<unsigned long long, 5> number;
      number.amf0_deserialize(reader);
      out = number;
      return;
    }
    case amf0_boolean: {
      amf_bool value;
      value.amf0_deserialize(reader);
      out = value;
      return;
    }
    case amf0_string_marker:
    case amf0_long_string: {
      amf_string value(store, false);
      value.amf0_deserialize(reader);
      out = amf_item_ref{value.index};
      return;
    }
    case amf0_object:
    case amf0_ecma_array:
    case amf0_typed_object:
    case amf0_reference: {
      amf_object value(store, false);
      value.amf0_deserialize(reader);
      out = amf_item_ref{value.index};
      return;
    }
    case amf0_null: reader.skip(1); out = amf_null_type<type_null>(); return;
    case amf0_undefined: reader.skip(1); out = amf_null_type<type_undefined>(); return;
    case amf0_strict_array: {
      amf_array value(store, false);
      value.amf0_deserialize(reader);
      out = amf_item_ref{value.index};
      return;
    }
    case amf0_date: {
      amf_date value(store, false);
      value.amf0_deserialize(reader);
      out = amf_item_ref{value.index};
      return;
    }
    case amf0_xml_document: {
      amf_oldxml value(store, false);
      value.amf0_deserialize(reader);
      out = amf_item_ref{value.index};
      return;
    }
    default:
      LOG(ERROR) << "Unexpected amf0 marker in recursive deserialize: " << static_cast<char>(marker);
      throw deserialize_fail();
  }
}

void read_amf0_value(buffer_reader& reader, amf_type_base& target) {
  if (reader.at_end() || !target.amf0_accepts(reader.peek_u8())) return;
  const uint32_t start = reader.position();
  try {
    target.amf0_deserialize(reader);
  } catch (const type_unmatch_fail&) {
    reader.seek(start);
  }
}

amf_serializer& amf_serializer::write(const amf_type_base& value) {
  if (version == 0)
    value.amf0_serialize(*sink);
  else
    value.amf3_serialize(*sink);
  return *this;
}

void amf0_object_serializer::begin_object() { put_u8(*sink, amf0_object); }

amf0_object_serializer& amf0_object_serializer::property(const char* name) {
  write_amf0_property_name(*sink, name);
  return *this;
}

amf0_object_serializer& amf0_object_serializer::value(const amf_type_base& v) {
  v.amf0_serialize(*sink);
  return *this;
}

void amf0_object_serializer::end_object() {
  put_u16(*sink, 0);
  put_u8(*sink, amf0_object_end);
}

void write_amf0_object_begin(amf_serializer& serializer) { put_u8(*serializer.sink, amf0_object); }

void write_amf0_object_end(amf_serializer& serializer) {
  put_u16(*serializer.sink, 0);
  amf_null_type<type_object_end>().amf0_serialize(*serializer.sink);
}

void write_amf0_property_name(std::streambuf& sink, const char* name) {
  detail::write_amf0_name(sink, name, std::strlen(name));
}

namespace {

buffer_reader reader_over(const uint8_t* begin, const uint8_t* end) {
  const auto length = static_cast<size_t>(end - begin);
  return buffer_reader(begin, length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(length));
}

}  // namespace

amf_deserializer& amf_deserializer::read(amf_type_base& target) {
  buffer_reader reader = reader_over(cursor, end);
  if (version == 0)
    target.amf0_deserialize(reader);
  else
    target.amf3_deserialize(reader);
  cursor = reader.current;
  return *this;
}

amf_deserializer& amf_deserializer::read_checked(amf_type_base& target) {
  buffer_reader reader = reader_over(cursor, end);
  if (version == 0)
    read_amf0_value(reader, target);
  else
    read_mixed_value(reader, true, target);
  cursor = reader.current;
  return *this;
}

}  // namespace rtmfplib::amf

/*
 * Builds value graphs directly from the store's item structs, without the codec's readers and
 * writers, so tests have values to hold against what the codec does. Scalars are complete in
 * themselves; strings, objects, arrays, dates and raw spans are appended to the store and come
 * back as references. Children are therefore built before the obj or arr that holds them, while a
 * cycle starts from empty_obj and is closed with add_member.
 */
#pragma once
// Small builders for AMF value graphs in tests.
#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "rtmfplib/source/rtmfpcomm/source/amf_internal.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_types.h"

namespace rtmfplib::amf::test_support {

// The value field holds wire bytes, so the double is stored big-endian: 1.0 becomes 3F F0 and six
// zeros.
inline amf_value number(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  amf_data_type<unsigned long long, 5> n;
  detail::store_be64(&n.value, bits);
  return n;
}

inline amf_value integer(int v) { return amf_data_type<int, 3>(v); }
inline amf_value boolean(bool v) { return amf_bool(v); }
inline amf_value null_value() { return amf_null_type<1>(); }
inline amf_value undefined_value() { return amf_null_type<0>(); }
inline amf_value ref(int32_t index) { return amf_item_ref{index}; }

inline amf_value str(amf_serialize_runtime* s, const std::string& text) {
  amf_string_item item;
  item.owned = true;
  item.text = text;
  return ref(s->append(std::move(item)));
}

// Returns the bare item index, to be passed as traits_index to obj, not a value.
inline int32_t traits(amf_serialize_runtime* s, const std::string& class_name, bool dynamic = true,
                      std::vector<std::string> sealed = {}) {
  amf_traits_item item;
  item.class_name = class_name;
  item.dynamic = dynamic;
  item.sealed_names = std::move(sealed);
  return s->append(std::move(item));
}

using members = std::vector<std::pair<std::string, amf_value>>;

// A traits_index of -1 gives an object without traits. When a name is listed twice, the last value
// stays.
inline amf_value obj(amf_serialize_runtime* s, const members& dynamic, int32_t traits_index = -1,
                     const members& sealed = {}) {
  amf_object_item item;
  item.traits = traits_index;
  for (const auto& [name, value] : dynamic) item.dynamic_members[name] = value;
  for (const auto& [name, value] : sealed) item.sealed_members[name] = value;
  return ref(s->append(std::move(item)));
}

// An object item whose members are filled in later (for sharing and cycles).
inline int32_t empty_obj(amf_serialize_runtime* s) { return s->append(amf_object_item()); }

inline void add_member(amf_serialize_runtime* s, int32_t object, const std::string& name, const amf_value& value) {
  s->item_as<amf_object_item>(object).dynamic_members[name] = value;
}

// A length of 0 means work it out: two dense elements and a sparse one at 9 give 10. Other lengths
// are taken as given, even if they do not match the elements.
inline amf_value arr(amf_serialize_runtime* s, const std::vector<amf_value>& dense,
                     const std::vector<std::pair<uint32_t, amf_value>>& sparse = {}, uint32_t length = 0) {
  amf_array_item item;
  item.dense = dense;
  uint64_t end = dense.size();
  for (const auto& [index, value] : sparse) {
    item.sparse[index] = value;
    end = std::max<uint64_t>(end, uint64_t{index} + 1);
    item.sparse_min = std::min(item.sparse_min, index);
  }
  // A sparse index of 0xFFFFFFFF makes end 2^32, which is cut to fit the 32-bit length.
  item.length = length != 0 ? length : static_cast<uint32_t>(std::min<uint64_t>(end, 0xFFFFFFFFu));
  return ref(s->append(std::move(item)));
}

// Dates keep the double's bits in host order, so unlike number there is no byte swap.
inline amf_value date(amf_serialize_runtime* s, double milliseconds) {
  amf_date_item item;
  std::memcpy(&item.bits, &milliseconds, sizeof item.bits);
  return ref(s->append(item));
}

// The span must outlive the store's use of it.
inline amf_value raw(amf_serialize_runtime* s, int32_t type, const std::string& span) {
  amf_raw_item item;
  item.type = type;
  item.begin = reinterpret_cast<const uint8_t*>(span.data());
  item.end = item.begin + span.size();
  return ref(s->append(item));
}

// A table row: values built in a store and the bytes they are written as.
struct layout_row {
  const char* name;
  // Takes the store as an argument, so one row can build its values afresh in more than one store.
  std::function<std::vector<amf_value>(amf_serialize_runtime*)> build;
  std::string bytes;
  bool decodes_to_built = true;  // reading the bytes gives the built values back
  bool single_value = true;      // the bytes hold exactly one value
};

}  // namespace rtmfplib::amf::test_support

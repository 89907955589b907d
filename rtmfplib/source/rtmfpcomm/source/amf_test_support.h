#pragma once
// Test and fuzz support for the AMF codec (not part of the library): whole
// messages of values decoded and encoded in AMF0, AMF3 or mixed form, a
// structural comparison of two value graphs, and the round-trip check that
// the tests and the fuzz targets share.
#include <glog/logging.h>

#include <cstring>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rtmfplib/source/rtmfpcomm/source/amf_codec.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_internal.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_types.h"
#include "rtmfplib/source/rtmfpcomm/source/rtmfp_message.h"

namespace rtmfplib::amf::test_support {

// amf0 and amf3: values read with the recursive readers and written by kind.
// mixed: an AMF0 command stream that switches to AMF3 for objects and arrays,
// read with read_mixed_value and written with write_amf0_value; mixed_amf3:
// the same functions in AMF3 mode.
enum class stream_format { amf0, amf3, mixed, mixed_amf3 };

// A message buffer of plain bytes, in place of the stack's.
class vector_message final : public rtmfp_message {
 public:
  void release() override {}
  uint32_t id() const override { return 0; }
  uint8_t* data() override { return bytes.empty() ? nullptr : bytes.data(); }
  uint32_t size() const override { return static_cast<uint32_t>(bytes.size()); }
  uint8_t* buffer() override { return bytes.data(); }
  void resize(uint32_t n) override {
    bytes.resize(n, 0);
    ++resizes;
  }
  std::string text() const { return std::string(bytes.begin(), bytes.end()); }

  std::vector<uint8_t> bytes;
  int resizes = 0;
};

// Thrown by the helpers when a value reads nothing (it did not suit any
// target), so a message is not decodable as a whole.
struct not_decodable {};

// Collects the glog lines the codec writes while it lives.
class glog_capture : public google::LogSink {
 public:
  glog_capture() { google::AddLogSink(this); }
  ~glog_capture() override { google::RemoveLogSink(this); }
  glog_capture(const glog_capture&) = delete;
  glog_capture& operator=(const glog_capture&) = delete;

  void send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, size_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(severity, std::string(message, length));
  }
  bool has(google::LogSeverity severity, const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [s, line] : lines_)
      if (s == severity && line == text) return true;
    return false;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<google::LogSeverity, std::string>> lines_;
};

inline std::string bytes_of(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

inline std::string b(std::initializer_list<int> list) { return bytes_of(list); }

// The eight wire bytes of an AMF number.
inline std::string be_double(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  std::string out(8, '\0');
  detail::store_be64(out.data(), bits);
  return out;
}

using store_ptr = std::unique_ptr<amf_serialize_runtime, void (*)(amf_serialize_runtime*)>;
inline store_ptr new_store() { return store_ptr(amf_serialize_runtime::create(), amf_serialize_runtime::destroy); }

inline std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A typed value object for a member value, chosen by the kind of the item a
// reference names.
inline std::unique_ptr<amf_type_base> typed_of(amf_serialize_runtime* store, const amf_value& value) {
  switch (value.which()) {
    case value_undefined: return std::make_unique<amf_null_type<0>>();
    case value_null: return std::make_unique<amf_null_type<1>>();
    case value_int: return std::make_unique<amf_data_type<int, 3>>(boost::get<amf_data_type<int, 3>>(value));
    case value_number:
      return std::make_unique<amf_data_type<unsigned long long, 5>>(
          boost::get<amf_data_type<unsigned long long, 5>>(value));
    case value_bool: return std::make_unique<amf_bool>(boost::get<amf_bool>(value));
    default: break;
  }
  const int32_t index = boost::get<amf_item_ref>(value).index;
  auto with_index = [index](auto handle) {
    handle->index = index;
    return std::unique_ptr<amf_type_base>(std::move(handle));
  };
  amf_item& item = store->item_at(index);
  switch (item.which()) {
    case item_string: return with_index(std::make_unique<amf_string>(store, false));
    case item_object: return with_index(std::make_unique<amf_object>(store, false));
    case item_array: return with_index(std::make_unique<amf_array>(store, false));
    case item_date: return with_index(std::make_unique<amf_date>(store, false));
    case item_raw:
      switch (boost::get<amf_raw_item>(item).type) {
        case type_xmldoc: return with_index(std::make_unique<amf_oldxml>(store, false));
        case type_xml: return with_index(std::make_unique<amf3_apply_raw_type<type_xml>>(store, false));
        case type_bytearray: return with_index(std::make_unique<amf3_apply_raw_type<type_bytearray>>(store, false));
        case type_vector_int: return with_index(std::make_unique<amf_pending_type<type_vector_int>>(store, false));
        case type_vector_uint: return with_index(std::make_unique<amf_pending_type<type_vector_uint>>(store, false));
        case type_vector_double:
          return with_index(std::make_unique<amf_pending_type<type_vector_double>>(store, false));
        case type_vector_object:
          return with_index(std::make_unique<amf_pending_type<type_vector_object>>(store, false));
        default: return with_index(std::make_unique<amf_pending_type<type_dictionary>>(store, false));
      }
    default: throw type_unmatch_fail();
  }
}

// The member value a typed value object stands for.
inline amf_value value_of(const amf_type_base& typed) {
  if (auto* handle = dynamic_cast<const amf_reference_type*>(&typed)) return amf_item_ref{handle->index};
  if (auto* v = dynamic_cast<const amf_bool*>(&typed)) return *v;
  if (auto* v = dynamic_cast<const amf_data_type<int, 3>*>(&typed)) return *v;
  if (auto* v = dynamic_cast<const amf_data_type<unsigned long long, 5>*>(&typed)) return *v;
  if (dynamic_cast<const amf_null_type<1>*>(&typed) != nullptr) return amf_null_type<1>();
  return amf_null_type<0>();
}

// A read target for the value that starts at the reader, in AMF0 or AMF3.
inline std::unique_ptr<amf_type_base> target_for(amf_serialize_runtime* store, uint8_t marker, bool amf3) {
  if (!amf3) {
    switch (marker) {
      case 0x00: return std::make_unique<amf_data_type<unsigned long long, 5>>();
      case 0x01: return std::make_unique<amf_bool>();
      case 0x02:
      case 0x0C: return std::make_unique<amf_string>(store, false);
      case 0x03:
      case 0x07:
      case 0x08:
      case 0x10: return std::make_unique<amf_object>(store, false);
      case 0x05: return std::make_unique<amf_null_type<1>>();
      case 0x06: return std::make_unique<amf_null_type<0>>();
      case 0x0A: return std::make_unique<amf_array>(store, false);
      case 0x0B: return std::make_unique<amf_date>(store, false);
      case 0x0F: return std::make_unique<amf_oldxml>(store, false);
      default: return nullptr;
    }
  }
  switch (marker) {
    case 0x00: return std::make_unique<amf_null_type<0>>();
    case 0x01: return std::make_unique<amf_null_type<1>>();
    case 0x02:
    case 0x03: return std::make_unique<amf_bool>();
    case 0x04: return std::make_unique<amf_data_type<int, 3>>();
    case 0x05: return std::make_unique<amf_data_type<unsigned long long, 5>>();
    case 0x06: return std::make_unique<amf_string>(store, false);
    case 0x07: return std::make_unique<amf_oldxml>(store, false);
    case 0x08: return std::make_unique<amf_date>(store, false);
    case 0x09: return std::make_unique<amf_array>(store, false);
    case 0x0A: return std::make_unique<amf_object>(store, false);
    case 0x0B: return std::make_unique<amf3_apply_raw_type<type_xml>>(store, false);
    case 0x0C: return std::make_unique<amf3_apply_raw_type<type_bytearray>>(store, false);
    case 0x0D: return std::make_unique<amf_pending_type<type_vector_int>>(store, false);
    case 0x0E: return std::make_unique<amf_pending_type<type_vector_uint>>(store, false);
    case 0x0F: return std::make_unique<amf_pending_type<type_vector_double>>(store, false);
    case 0x10: return std::make_unique<amf_pending_type<type_vector_object>>(store, false);
    case 0x11: return std::make_unique<amf_pending_type<type_dictionary>>(store, false);
    default: return nullptr;
  }
}

// Decodes a whole message: AMF0 and AMF3 values with the recursive readers,
// mixed streams (AMF0 that may switch to AMF3) with read_mixed_value into a
// target chosen by the marker. Codec failures propagate.
inline std::vector<amf_value> decode_stream(std::string_view bytes, amf_serialize_runtime* store,
                                            stream_format format) {
  buffer_reader reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
  std::vector<amf_value> values;
  while (!reader.at_end()) {
    amf_value value;
    if (format == stream_format::amf0) {
      read_amf0_any(reader, store, value);
    } else if (format == stream_format::amf3) {
      read_amf3_any(reader, store, value);
    } else {
      const bool amf3 = format == stream_format::mixed_amf3;
      const uint32_t start = reader.position();
      const bool switched = !amf3 && reader.peek_u8() == 0x11 && reader.remaining() > 1;
      auto target = target_for(store, reader.start[start + (switched ? 1 : 0)], amf3 || switched);
      if (target == nullptr) throw not_decodable();
      read_mixed_value(reader, amf3, *target);
      if (reader.position() == start) throw not_decodable();
      value = value_of(*target);
    }
    values.push_back(std::move(value));
  }
  return values;
}

inline std::string encode_stream(const std::vector<amf_value>& values, amf_serialize_runtime* store,
                                 stream_format format) {
  std::stringbuf sink;
  for (const amf_value& value : values) {
    if (format == stream_format::amf0)
      detail::write_amf0_member(sink, store, value);
    else if (format == stream_format::amf3)
      detail::write_amf3_member(sink, store, value);
    else
      write_amf0_value(sink, format == stream_format::mixed_amf3, *typed_of(store, value));
  }
  return sink.str();
}

// Structural equality of values in two stores. Strings, dates, raw spans and
// traits compare by content; objects and arrays must also keep their sharing
// (each item of one side pairs with exactly one of the other), which is what
// references and cycles need.
class graph_compare {
 public:
  graph_compare(amf_serialize_runtime& a, amf_serialize_runtime& b) : a_(a), b_(b) {}

  bool equal(const amf_value& va, const amf_value& vb) {
    pending_.clear();
    if (!values_equal(va, vb)) return false;
    while (!pending_.empty()) {
      auto [ia, ib] = pending_.back();
      pending_.pop_back();
      if (!items_equal(ia, ib)) return false;
    }
    return true;
  }

  std::string why;

 private:
  bool fail(const std::string& reason) {
    why = reason;
    return false;
  }

  static std::string text_of(const amf_string_item& s) {
    return std::string(s.data() == nullptr ? "" : s.data(), s.length());
  }

  bool values_equal(const amf_value& va, const amf_value& vb) {
    if (va.which() != vb.which()) return fail("kinds differ");
    switch (va.which()) {
      case value_int:
        return boost::get<amf_data_type<int, 3>>(va).value == boost::get<amf_data_type<int, 3>>(vb).value ||
               fail("integers differ");
      case value_number:
        return boost::get<amf_data_type<unsigned long long, 5>>(va).value ==
                   boost::get<amf_data_type<unsigned long long, 5>>(vb).value ||
               fail("numbers differ");
      case value_bool:
        return boost::get<amf_bool>(va).value == boost::get<amf_bool>(vb).value || fail("booleans differ");
      case value_reference: break;
      default: return true;
    }
    const int32_t ia = boost::get<amf_item_ref>(va).index;
    const int32_t ib = boost::get<amf_item_ref>(vb).index;
    if (ia == -1 || ib == -1) return ia == ib || fail("one reference is empty");
    const amf_item& item_a = a_.item_at(ia);
    const amf_item& item_b = b_.item_at(ib);
    if (item_a.which() != item_b.which()) return fail("item kinds differ");
    if (item_a.which() == item_object || item_a.which() == item_array) {
      auto fa = a_to_b_.find(ia);
      auto fb = b_to_a_.find(ib);
      if (fa != a_to_b_.end() || fb != b_to_a_.end()) {
        return (fa != a_to_b_.end() && fa->second == ib && fb != b_to_a_.end() && fb->second == ia) ||
               fail("sharing differs");
      }
      a_to_b_[ia] = ib;
      b_to_a_[ib] = ia;
      pending_.emplace_back(ia, ib);
      return true;
    }
    return items_equal(ia, ib);
  }

  bool traits_equal(int32_t ta, int32_t tb) {
    amf_traits_item anonymous;
    const amf_traits_item& x = ta == -1 ? anonymous : a_.item_as<amf_traits_item>(ta);
    const amf_traits_item& y = tb == -1 ? anonymous : b_.item_as<amf_traits_item>(tb);
    return (x.dynamic == y.dynamic && x.externalizable == y.externalizable && x.class_name == y.class_name &&
            x.sealed_names == y.sealed_names) ||
           fail("traits differ");
  }

  bool maps_equal(const std::map<std::string, amf_value>& x, const std::map<std::string, amf_value>& y) {
    if (x.size() != y.size()) return fail("member counts differ");
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->first != j->first) return fail("member names differ: " + i->first + " / " + j->first);
      if (!values_equal(i->second, j->second)) return fail(why + " in member " + i->first);
    }
    return true;
  }

  bool items_equal(int32_t ia, int32_t ib) {
    const amf_item& x = a_.item_at(ia);
    const amf_item& y = b_.item_at(ib);
    switch (x.which()) {
      case item_string:
        return text_of(boost::get<amf_string_item>(x)) == text_of(boost::get<amf_string_item>(y)) ||
               fail("strings differ");
      case item_date:
        return boost::get<amf_date_item>(x).bits == boost::get<amf_date_item>(y).bits || fail("dates differ");
      case item_raw: {
        const auto& rx = boost::get<amf_raw_item>(x);
        const auto& ry = boost::get<amf_raw_item>(y);
        return (rx.type == ry.type && std::string(rx.begin, rx.end) == std::string(ry.begin, ry.end)) ||
               fail("raw spans differ");
      }
      case item_traits: return traits_equal(ia, ib);
      case item_object: {
        const auto& ox = boost::get<amf_object_item>(x);
        const auto& oy = boost::get<amf_object_item>(y);
        return traits_equal(ox.traits, oy.traits) && maps_equal(ox.sealed_members, oy.sealed_members) &&
               maps_equal(ox.dynamic_members, oy.dynamic_members);
      }
      default: {
        const auto& ax = boost::get<amf_array_item>(x);
        const auto& ay = boost::get<amf_array_item>(y);
        if (ax.length != ay.length || ax.dense.size() != ay.dense.size() || ax.sparse.size() != ay.sparse.size())
          return fail("array shapes differ");
        for (size_t i = 0; i < ax.dense.size(); ++i)
          if (!values_equal(ax.dense[i], ay.dense[i])) return false;
        for (auto i = ax.sparse.begin(), j = ay.sparse.begin(); i != ax.sparse.end(); ++i, ++j)
          if (i->first != j->first || !values_equal(i->second, j->second)) return fail("sparse elements differ");
        return true;
      }
    }
  }

  amf_serialize_runtime& a_;
  amf_serialize_runtime& b_;
  std::map<int32_t, int32_t> a_to_b_;
  std::map<int32_t, int32_t> b_to_a_;
  std::vector<std::pair<int32_t, int32_t>> pending_;
};

// The deepest nesting of objects and arrays the writer will go through, and
// whether it will meet a value with no form it can write (vectors and
// dictionaries anywhere; in mixed streams also top-level AMF3-only values),
// following the writer's own order and its rule that an item met again is a
// reference.
struct write_forecast {
  uint32_t depth = 0;
  uint32_t objects = 0;
  bool unwritable = false;
};

inline write_forecast forecast_write(amf_serialize_runtime& store, const std::vector<amf_value>& values,
                                     stream_format format) {
  write_forecast forecast;
  std::set<int32_t> seen;
  const bool amf3_members = format != stream_format::amf0;
  const bool mixed_amf0 = format == stream_format::mixed;
  auto children_of = [&](int32_t index) {
    std::vector<int32_t> children;
    auto add = [&](const amf_value& v) {
      if (const auto* ref = boost::get<amf_item_ref>(&v)) children.push_back(ref->index);
    };
    const amf_item& item = store.item_at(index);
    if (const auto* object = boost::get<amf_object_item>(&item)) {
      if (amf3_members && object->traits != -1) {
        const auto& traits = store.item_as<amf_traits_item>(object->traits);
        for (const auto& name : traits.sealed_names) {
          auto found = object->sealed_members.find(name);
          if (found != object->sealed_members.end()) add(found->second);
        }
        if (traits.dynamic)
          for (const auto& member : object->dynamic_members) add(member.second);
      } else {
        for (const auto& member : object->sealed_members) add(member.second);
        for (const auto& member : object->dynamic_members) add(member.second);
      }
    } else if (const auto* array = boost::get<amf_array_item>(&item)) {
      if (amf3_members) {
        for (const auto& element : array->sparse) add(element.second);
        for (const auto& element : array->dense) add(element);
      } else {
        for (const auto& element : array->dense) add(element);
        for (const auto& element : array->sparse)
          if (element.first >= array->dense.size()) add(element.second);
      }
    }
    return children;
  };
  for (const amf_value& top : values) {
    const auto* ref = boost::get<amf_item_ref>(&top);
    if (ref == nullptr) {
      if (mixed_amf0 && top.which() == value_int) forecast.unwritable = true;
      continue;
    }
    if (mixed_amf0) {
      if (const auto* raw = boost::get<amf_raw_item>(&store.item_at(ref->index)))
        if (raw->type != type_xmldoc) forecast.unwritable = true;
    }
    // Depth-first, as the writer goes: a stack of child lists.
    std::vector<std::pair<std::vector<int32_t>, size_t>> stack;
    auto visit = [&](int32_t index) {
      if (!seen.insert(index).second) return;
      const amf_item& item = store.item_at(index);
      if (const auto* raw = boost::get<amf_raw_item>(&item)) {
        if (raw->type >= type_vector_int) forecast.unwritable = true;
        return;
      }
      if (item.which() != item_object && item.which() != item_array) return;
      ++forecast.objects;
      stack.emplace_back(children_of(index), 0);
      forecast.depth = std::max<uint32_t>(forecast.depth, static_cast<uint32_t>(stack.size()));
    };
    visit(ref->index);
    while (!stack.empty()) {
      auto& [children, next] = stack.back();
      if (next == children.size()) {
        stack.pop_back();
        continue;
      }
      visit(children[next++]);
    }
  }
  return forecast;
}

// Whether an exception is one the codec raises on bad input or unwritable
// values, as opposed to a fault such as a failed allocation.
inline bool is_codec_error(const std::exception& e) {
  return dynamic_cast<const amf_fail_base*>(&e) != nullptr || dynamic_cast<const reader_overbound*>(&e) != nullptr ||
         dynamic_cast<const writer_overbound*>(&e) != nullptr || dynamic_cast<const bit7var_overflow*>(&e) != nullptr ||
         dynamic_cast<const still_not_implied*>(&e) != nullptr || dynamic_cast<const boost::bad_get*>(&e) != nullptr;
}

// The round trip that tests and fuzz targets check on any input: when the
// input decodes as a whole, encoding it succeeds unless the forecast says the
// writer must refuse, the encoding decodes to an equal value, and encoding
// that again gives the same bytes. Returns an empty text when all holds, else
// what went wrong.
inline std::string check_round_trip(std::string_view input, stream_format format) {
  std::unique_ptr<amf_serialize_runtime, void (*)(amf_serialize_runtime*)> first(
      amf_serialize_runtime::create(), amf_serialize_runtime::destroy);
  std::vector<amf_value> values;
  try {
    values = decode_stream(input, first.get(), format);
  } catch (const std::exception& e) {
    // Not a message: one of the codec's own errors is all that is asked.
    if (is_codec_error(e)) return std::string();
    return std::string("decoding failed with a foreign error: ") + e.what();
  } catch (const not_decodable&) {
    return std::string();
  }
  const write_forecast forecast = forecast_write(*first, values, format);
  const bool may_refuse = forecast.unwritable || forecast.depth > max_nesting_depth ||
                          (format == stream_format::amf0 && forecast.objects > 0xFFFF);
  std::string encoded;
  try {
    encoded = encode_stream(values, first.get(), format);
  } catch (const std::exception& e) {
    if (may_refuse && is_codec_error(e)) return std::string();
    return std::string("encoding failed: ") + e.what();
  }
  if (forecast.depth > max_nesting_depth) return "encoding went deeper than the nesting limit";
  std::unique_ptr<amf_serialize_runtime, void (*)(amf_serialize_runtime*)> second(
      amf_serialize_runtime::create(), amf_serialize_runtime::destroy);
  std::vector<amf_value> again;
  try {
    again = decode_stream(encoded, second.get(), format);
  } catch (const std::exception& e) {
    return std::string("re-decoding failed: ") + e.what() + " on " + hex(encoded);
  } catch (const not_decodable&) {
    return "re-decoding read nothing on " + hex(encoded);
  }
  if (again.size() != values.size()) return "value counts differ after re-decoding " + hex(encoded);
  graph_compare compare(*first, *second);
  for (size_t i = 0; i < values.size(); ++i)
    if (!compare.equal(values[i], again[i])) return "value " + std::to_string(i) + ": " + compare.why;
  std::string encoded_again;
  try {
    encoded_again = encode_stream(again, second.get(), format);
  } catch (const std::exception& e) {
    return std::string("second encoding failed: ") + e.what();
  }
  if (encoded_again != encoded) return "encodings differ: " + hex(encoded) + " / " + hex(encoded_again);
  return std::string();
}

// Every strict prefix of one encoded value fails with a codec error. Returns
// an empty text when it does, else the first prefix that did not.
inline std::string check_truncations(std::string_view value, stream_format format) {
  std::unique_ptr<amf_serialize_runtime, void (*)(amf_serialize_runtime*)> store(amf_serialize_runtime::create(),
                                                                                amf_serialize_runtime::destroy);
  for (size_t n = 1; n < value.size(); ++n) {
    amf_serialize_runtime::clear(store.get());
    try {
      decode_stream(value.substr(0, n), store.get(), format);
      return "the first " + std::to_string(n) + " bytes decoded";
    } catch (const std::exception& e) {
      if (!is_codec_error(e)) return "the first " + std::to_string(n) + " bytes gave " + e.what();
    } catch (const not_decodable&) {
    }
  }
  return std::string();
}

}  // namespace rtmfplib::amf::test_support

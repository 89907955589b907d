#pragma once
// AMF values and the per-message value store.
//
// Every AMF value is an object of a class derived from amf_type_base, which
// knows its AMF type and reads and writes itself in AMF0 and AMF3. Scalars
// (undefined, null, booleans, integers, numbers, AMF0 string views) hold their
// value inline. Compound values (strings, objects, arrays, dates, XML and
// byte-array spans, traits) live as items of an amf_serialize_runtime store and
// value objects refer to them by a handle {item index, store}. The store also
// carries the reference tables of one message, so it is cleared (or a new one
// taken) before every message that is read or written.
//
// Strings and spans read from the wire point into the input: the input must
// outlive every use of the store's items. The store and its handles belong to
// one thread at a time.
//
// Failures are thrown: the amf_fail_base family, rtmfplib::reader_overbound
// and kin from the byte reader, rtmfplib::still_not_implied, and boost::bad_get
// from setters that meet a member of another kind. Callers catch them around
// a whole message and drop it.
#include <boost/variant.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <streambuf>
#include <string>
#include <vector>

#include "rtmfplib/source/rtmfpcomm/source/byte_buffer.h"

namespace rtmfplib::amf {

enum amf_type : int32_t {
  type_undefined = 0,
  type_null = 1,
  type_bool = 2,
  type_int = 3,
  type_string = 4,
  type_number = 5,
  type_date = 6,
  type_xmldoc = 7,
  type_xml = 8,
  type_object = 9,
  type_array = 10,
  type_bytearray = 11,
  type_vector_int = 12,
  type_vector_uint = 13,
  type_vector_double = 14,
  type_vector_object = 15,
  type_dictionary = 16,
  type_true = 100,
  type_false = 101,
  type_object_end = 102,
  type_long_string = 103,
  type_typed_object = 104,
  type_ecma_array = 105,
};

// Input nesting deeper than this is refused, and so is a graph whose writing
// would recurse deeper.
constexpr uint32_t max_nesting_depth = 256;

class amf_fail_base : public std::exception {};

class deserialize_fail : public amf_fail_base {
 public:
  const char* what() const noexcept override { return "AMF Deserialize failure"; }
};

class serialize_fail : public amf_fail_base {
 public:
  const char* what() const noexcept override { return "AMF serialize failure"; }
};

class reference_fail : public amf_fail_base {
 public:
  const char* what() const noexcept override { return "AMF reference error"; }
};

class type_unmatch_fail : public amf_fail_base {
 public:
  const char* what() const noexcept override { return "AMF type unmatch"; }
};

class object_error : public amf_fail_base {
 public:
  const char* what() const noexcept override { return "AMF object acess error"; }
};

class amf_serialize_runtime;

// ---------------------------------------------------------------------------
// Value base classes

class amf_type_base {
 public:
  amf_type_base() = default;
  amf_type_base(const amf_type_base&) = default;
  amf_type_base& operator=(const amf_type_base&) = default;
  virtual ~amf_type_base() = default;

  virtual amf_type type() const = 0;
  // The base forms read (check and consume) or write the marker only.
  virtual void amf0_deserialize(buffer_reader& reader);
  virtual void amf0_serialize(std::streambuf& sink) const;
  virtual void amf3_deserialize(buffer_reader& reader);
  virtual void amf3_serialize(std::streambuf& sink) const;

  // Whether a value of this class may be read from a marker.
  virtual bool amf0_accepts(uint8_t marker) const;
  virtual bool amf3_accepts(uint8_t marker) const;

  uint8_t reference = 0;       // 1 when read through the AMF0 reference marker 0x07
  uint8_t amf0_marker = 0xFF;  // the AMF0 marker read for compound values, 0xFF = none
};

template <int T>
class amf_type_base_t : public amf_type_base {
 public:
  amf_type type() const override { return static_cast<amf_type>(T); }
};

template <typename V>
class amf_data_type_base_t {
 public:
  amf_data_type_base_t() = default;
  explicit amf_data_type_base_t(V v) : value(v) {}
  V value{};
};

// Undefined (0), null (1) and the AMF0 object end (102): the marker is all.
template <int T>
class amf_null_type : public amf_type_base_t<T> {};

class amf_bool : public amf_data_type_base_t<bool>, public amf_type_base {
 public:
  amf_bool() = default;
  explicit amf_bool(bool v) : amf_data_type_base_t<bool>(v) {}
  amf_type type() const override { return value ? type_true : type_false; }
  void amf0_deserialize(buffer_reader& reader) override;
  void amf0_serialize(std::streambuf& sink) const override;
  void amf3_deserialize(buffer_reader& reader) override;
  void amf3_serialize(std::streambuf& sink) const override;
};

template <typename V, int T>
class amf_data_type;

// The AMF3 integer. It has no AMF0 form.
template <>
class amf_data_type<int, 3> : public amf_type_base_t<3>, public amf_data_type_base_t<int> {
 public:
  amf_data_type() = default;
  explicit amf_data_type(int v) : amf_data_type_base_t<int>(v) {}
  void amf0_deserialize(buffer_reader& reader) override;
  void amf0_serialize(std::streambuf& sink) const override;
  void amf3_deserialize(buffer_reader& reader) override;
  void amf3_serialize(std::streambuf& sink) const override;
};

// A number kept as its eight wire bytes (a big-endian IEEE double) in wire
// order, not converted.
template <>
class amf_data_type<unsigned long long, 5> : public amf_type_base_t<5>,
                                             public amf_data_type_base_t<unsigned long long> {
 public:
  amf_data_type() = default;
  explicit amf_data_type(unsigned long long wire_bytes) : amf_data_type_base_t<unsigned long long>(wire_bytes) {}
  void amf0_deserialize(buffer_reader& reader) override;
  void amf0_serialize(std::streambuf& sink) const override;
  void amf3_deserialize(buffer_reader& reader) override;
  void amf3_serialize(std::streambuf& sink) const override;
};

// A number held as an i64 and carried on the wire as an IEEE double: reading
// truncates toward zero and clamps to +-2^53; writing refuses magnitudes above
// 2^53 - 1 with serialize_fail.
template <>
class amf_data_type<long long, 5> : public amf_type_base_t<5>, public amf_data_type_base_t<long long> {
 public:
  amf_data_type() = default;
  explicit amf_data_type(long long v) : amf_data_type_base_t<long long>(v) {}
  void amf0_deserialize(buffer_reader& reader) override;
  void amf0_serialize(std::streambuf& sink) const override;
  void amf3_deserialize(buffer_reader& reader) override;
  void amf3_serialize(std::streambuf& sink) const override;
};

class amf_int64_indouble : public amf_data_type<long long, 5> {
 public:
  amf_int64_indouble() = default;
  explicit amf_int64_indouble(long long v) : amf_data_type<long long, 5>(v) {}
};

// A string view (pointer and length) that owns nothing.
class amf0_sole_string {
 public:
  amf0_sole_string() = default;
  amf0_sole_string(const char* data, uint32_t length) : view_data(data), view_length(length) {}
  std::string str() const { return std::string(view_data == nullptr ? "" : view_data, view_length); }
  const char* view_data = nullptr;
  uint32_t view_length = 0;
};

// An AMF0 string without a store. It has no AMF3 form: a string outside the
// store cannot take part in the AMF3 string reference table, so reading or
// writing it in AMF3 raises type_unmatch_fail (use amf_string there).
class amf0_string : public amf0_sole_string, public amf_type_base {
 public:
  amf0_string() = default;
  amf0_string(const char* data, uint32_t length) : amf0_sole_string(data, length) {}
  amf_type type() const override { return view_length >= 65536 ? type_long_string : type_string; }
  bool amf0_accepts(uint8_t marker) const override;
  bool amf3_accepts(uint8_t marker) const override;
  void amf0_deserialize(buffer_reader& reader) override;
  void amf0_serialize(std::streambuf& sink) const override;
  void amf3_deserialize(buffer_reader& reader) override;
  void amf3_serialize(std::streambuf& sink) const override;
};

// ---------------------------------------------------------------------------
// Handles

// A handle: an item index (-1 = none) in a store it does not own.
class amf_reference_type {
 public:
  explicit amf_reference_type(amf_serialize_runtime* store = nullptr) : store(store) {}
  bool is_valid() const { return index != -1; }
  int32_t index = -1;
  amf_serialize_runtime* store = nullptr;
};

// A handle to a string item.
class amf_sole_string : public amf_reference_type {
 public:
  using amf_reference_type::amf_reference_type;
  uint32_t length() const;  // 0 for index -1
  const char* data() const;
  void assign(const std::string& text);  // the item becomes owned text
  std::string str() const;
};

class amf_string : public amf_type_base, public amf_sole_string {
 public:
  amf_string(amf_serialize_runtime* store, bool create);
  amf_type type() const override;
  bool amf0_accepts(uint8_t marker) const override;
  bool amf3_accepts(uint8_t marker) const override;
  void amf0_deserialize(buffer_reader& reader) override;
  void amf0_serialize(std::streambuf& sink) const override;
  void amf3_deserialize(buffer_reader& reader) override;
  void amf3_serialize(std::streambuf& sink) const override;
};

// A handle to a traits item (new ones: dynamic, not externalizable, no class
// name, no members).
class amf_traits_ref : public amf_reference_type {
 public:
  amf_traits_ref(amf_serialize_runtime* store, bool create);
};

class amf_object : public amf_type_base, public amf_reference_type {
 public:
  amf_object(amf_serialize_runtime* store, bool create, int32_t traits_index = -1);

  // 105 when flagged as ECMA array, else 104 when the object item has a
  // traits index, else 9.
  amf_type type() const override;
  bool amf0_accepts(uint8_t marker) const override;
  bool amf3_accepts(uint8_t marker) const override;
  void amf0_deserialize(buffer_reader& reader) override;
  void amf0_serialize(std::streambuf& sink) const override;
  void amf3_deserialize(buffer_reader& reader) override;
  void amf3_serialize(std::streambuf& sink) const override;

  // Reads look among the dynamic members first, then the sealed ones; writes
  // go to the dynamic members. Setters meeting a member of another kind throw
  // boost::bad_get and change nothing.
  int get_int(const std::string& name) const;
  int get_int_or(const std::string& name, int fallback) const;
  long long get_number_or(const std::string& name, long long fallback) const;
  bool get_bool_or(const std::string& name, bool fallback) const;
  void get_string(const std::string& name, std::string& out) const;
  void get_reference(const std::string& name, amf_reference_type& out) const;
  void set_int(const std::string& name, int value);
  void set_number(const std::string& name, long long value);
  void set_bool(const std::string& name, bool value);
  void set_undefined(const std::string& name);
  void set_null(const std::string& name);
  void set_string(const std::string& name, const std::string& text);
  void set_cstring(const std::string& name, const char* text);
  void set_reference(const std::string& name, const amf_reference_type& target);

  bool ecma_array = false;
};

class amf_array : public amf_type_base_t<10>, public amf_reference_type {
 public:
  amf_array(amf_serialize_runtime* store, bool create);

  bool amf0_accepts(uint8_t marker) const override;
  void amf0_deserialize(buffer_reader& reader) override;
  void amf0_serialize(std::streambuf& sink) const override;
  void amf3_deserialize(buffer_reader& reader) override;
  void amf3_serialize(std::streambuf& sink) const override;

  uint32_t length() const;
  void get_string(uint32_t index, std::string& out) const;
  void get_reference(uint32_t index, amf_reference_type& out) const;
  void set_reference(uint32_t index, const amf_reference_type& target);
};

class amf_date : public amf_type_base_t<6>, public amf_reference_type {
 public:
  amf_date(amf_serialize_runtime* store, bool create);
  // The date as the bits of an IEEE double (milliseconds since 1970 UTC).
  uint64_t value() const;
  void amf0_deserialize(buffer_reader& reader) override;
  void amf0_serialize(std::streambuf& sink) const override;
  void amf3_deserialize(buffer_reader& reader) override;
  void amf3_serialize(std::streambuf& sink) const override;
};

// A handle to a raw item: a span of bytes the store does not own.
class amf_readable_raw : public amf_reference_type {
 public:
  amf_readable_raw(amf_serialize_runtime* store, bool create, int32_t raw_type);
  const uint8_t* data() const;
  uint32_t size() const;
  // Points the span at caller memory, which must stay alive until the store
  // is cleared or the value written.
  void assign(const uint8_t* bytes, uint32_t length);
};

class amf_raw_type : public amf_readable_raw {
 public:
  using amf_readable_raw::amf_readable_raw;
};

namespace detail {
void read_amf0_raw(amf_type_base& self, amf_readable_raw& handle, buffer_reader& reader);
void write_amf0_raw(const amf_type_base& self, const amf_readable_raw& handle, std::streambuf& sink);
void read_amf3_raw(amf_type_base& self, amf_readable_raw& handle, buffer_reader& reader);
void write_amf3_raw(const amf_type_base& self, const amf_readable_raw& handle, std::streambuf& sink);
void read_amf3_pending(amf_type_base& self, amf_readable_raw& handle, buffer_reader& reader);
[[noreturn]] void throw_still_not_implied();
}  // namespace detail

// XML document (7), XML (8) and byte array (11). Only the XML document has an
// AMF0 form.
template <int T>
class amf3_apply_raw_type : public amf_type_base_t<T>, public amf_raw_type {
 public:
  amf3_apply_raw_type(amf_serialize_runtime* store, bool create) : amf_raw_type(store, create, T) {}
  void amf0_deserialize(buffer_reader& reader) override {
    if constexpr (T == type_xmldoc)
      detail::read_amf0_raw(*this, *this, reader);
    else
      amf_type_base::amf0_deserialize(reader);
  }
  void amf0_serialize(std::streambuf& sink) const override {
    if constexpr (T == type_xmldoc)
      detail::write_amf0_raw(*this, *this, sink);
    else
      amf_type_base::amf0_serialize(sink);
  }
  void amf3_deserialize(buffer_reader& reader) override { detail::read_amf3_raw(*this, *this, reader); }
  void amf3_serialize(std::streambuf& sink) const override { detail::write_amf3_raw(*this, *this, sink); }
};

class amf_oldxml : public amf3_apply_raw_type<7> {
 public:
  using amf3_apply_raw_type<7>::amf3_apply_raw_type;
};

// AMF3 vectors (12 to 15) and dictionaries (16): read only, kept as the span
// of their encoding.
template <int T>
class amf_pending_type : public amf_type_base_t<T>, public amf_readable_raw {
 public:
  amf_pending_type(amf_serialize_runtime* store, bool create) : amf_readable_raw(store, create, T) {}
  void amf0_deserialize(buffer_reader&) override { detail::throw_still_not_implied(); }
  void amf0_serialize(std::streambuf&) const override { detail::throw_still_not_implied(); }
  void amf3_deserialize(buffer_reader& reader) override { detail::read_amf3_pending(*this, *this, reader); }
  void amf3_serialize(std::streambuf&) const override { detail::throw_still_not_implied(); }
};

// ---------------------------------------------------------------------------
// Items and member values

// A member or element that refers to an item of the same store.
struct amf_item_ref {
  int32_t index = -1;
};

// The value of an object member or array element. Compound values are always
// item references, so one item may be shared and cycles are possible.
using amf_value = boost::variant<amf_null_type<0>, amf_null_type<1>, amf_data_type<int, 3>,
                                 amf_data_type<unsigned long long, 5>, amf_bool, amf_item_ref>;

enum amf_value_kind : int { value_undefined = 0, value_null, value_int, value_number, value_bool, value_reference };

struct amf_string_item {
  // A string read from the wire is a view into the input; one set through the
  // API owns its text.
  const char* view = nullptr;
  uint32_t view_length = 0;
  bool owned = false;
  std::string text;

  const char* data() const { return owned ? text.data() : view != nullptr ? view : ""; }
  uint32_t length() const { return owned ? static_cast<uint32_t>(text.size()) : view_length; }
};

struct amf_traits_item {
  bool dynamic = true;
  bool externalizable = false;
  std::string class_name;
  std::vector<std::string> sealed_names;
};

struct amf_object_item {
  int32_t traits = -1;
  std::map<std::string, amf_value> dynamic_members;
  std::map<std::string, amf_value> sealed_members;
};

struct amf_array_item {
  uint32_t length = 0;                   // one past the highest index in use (saturating)
  uint32_t sparse_min = 0xFFFFFFFFu;     // smallest sparse index, all ones = none
  std::vector<amf_value> dense;          // indexes 0 to dense.size() - 1
  std::map<uint32_t, amf_value> sparse;  // every other index
  // Reserved dense capacity: the dense part never reaches it, and an element
  // placed at or beyond twice of it goes to the sparse part. The number is
  // kept here and the vector only grows as elements arrive, so a message of
  // many small arrays costs no more memory than its elements.
  uint32_t dense_capacity = 128;
};

struct amf_date_item {
  uint64_t bits = 0;  // IEEE double bits, host order
};

struct amf_raw_item {
  int32_t type = 0;  // 7, 8, 11 or 12 to 16
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
};

using amf_item = boost::variant<amf_string_item, amf_traits_item, amf_object_item, amf_array_item,
                                amf_date_item, amf_raw_item>;

enum amf_item_kind : int { item_string = 0, item_traits, item_object, item_array, item_date, item_raw };

// Reference numbers handed out while writing: item index -> number.
struct amf_write_table {
  std::map<uint32_t, uint32_t> numbers;
  uint32_t next = 0;
};

// The value store of one message.
class amf_serialize_runtime {
 public:
  static amf_serialize_runtime* create();
  static void destroy(amf_serialize_runtime* store);  // a null store is ignored
  // Empties the reference tables and destroys every item; the store stays
  // usable.
  static void clear(amf_serialize_runtime* store);

  // Appends an item and returns its index.
  int32_t append(amf_item item);

  // The item at an index, of the expected kind: reference_fail for an index
  // outside the store, type_unmatch_fail for an item of another kind.
  template <typename T>
  T& item_as(int32_t index) {
    T* found = boost::get<T>(&item_at(index));
    if (found == nullptr) throw type_unmatch_fail();
    return *found;
  }
  amf_item& item_at(int32_t index);

  // Reference tables while reading: reference number -> item index. Every new
  // value of the table's family takes the next number.
  std::vector<uint32_t> string_refs;
  std::vector<uint32_t> traits_refs;
  std::vector<uint32_t> object_refs;  // objects, arrays, dates, XML, byte arrays, vectors, dictionaries
  // Reference tables while writing. They are kept apart from the reading ones
  // so that values read from a message can be written without a clear.
  amf_write_table written_strings;
  amf_write_table written_traits;
  amf_write_table written_objects;

  // Every compound value, addressed by index; items are only appended.
  std::deque<amf_item> items;

  // Current nesting while reading or writing one value.
  uint32_t depth = 0;
};

// Calls f with a handle on the stored string, object, array or date at index
// and answers true; answers false, without calling f, for any other item.
template <typename F>
bool with_item_handle(amf_serialize_runtime* store, int32_t index, F&& f) {
  const auto visit = [&](auto handle) {
    handle.index = index;
    f(handle);
    return true;
  };
  switch (store->item_at(index).which()) {
    case item_string: return visit(amf_string(store, false));
    case item_object: return visit(amf_object(store, false));
    case item_array: return visit(amf_array(store, false));
    case item_date: return visit(amf_date(store, false));
    default: return false;
  }
}

}  // namespace rtmfplib::amf

// The value store, handles, the object and array API, and the helpers both
// codecs share.
#include <glog/logging.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rtmfplib/source/rtmfpcomm/source/amf_internal.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_types.h"

namespace rtmfplib::amf {
namespace detail {

// Does not return: callers such as place_dense_element rely on the process ending here instead of
// checking a result.
void assert_failed(const char* text) {
  // Straight to standard error as well: glog may have been told to write
  // only to its sinks.
  std::fprintf(stderr, "Assert failed: %s\n", text);
  // abort does not promise to flush open streams, so the text is pushed out first.
  std::fflush(stderr);
  LOG(ERROR) << "Assert failed: " << text;
  std::abort();
}

void throw_still_not_implied() { throw still_not_implied(); }

// Counts one level of nesting for as long as the guard lives. The limit is tested before the count
// goes up, and a throwing constructor runs no destructor, so a refused level leaves depth
// unchanged. Reading and writing share the counter; clear resets it, so no guard may be alive
// across a clear.
nesting_guard::nesting_guard(amf_serialize_runtime* store, bool writing) : store_(store) {
  if (store_->depth >= max_nesting_depth) {
    LOG(ERROR) << "AMF value nested deeper than " << max_nesting_depth << " levels";
    if (writing) throw serialize_fail();
    throw deserialize_fail();
  }
  ++store_->depth;
}

nesting_guard::~nesting_guard() { --store_->depth; }

// Turns a handle without a store into reference_fail. The handle's index is not checked here.
amf_serialize_runtime& store_of(const amf_reference_type& handle) {
  if (handle.store == nullptr) throw reference_fail();
  return *handle.store;
}

// An item's position in the table is its reference number, so items must be registered in the
// order the stream numbers them: the first gets 0.
void register_read(std::vector<uint32_t>& table, int32_t item) { table.push_back(static_cast<uint32_t>(item)); }

// Maps a reference number from the input to an item index. The number is untrusted input, so one
// at or past the table's end throws; family only names the table in the log.
int32_t resolve_read(const std::vector<uint32_t>& table, uint32_t number, const char* family) {
  if (number >= table.size()) {
    LOG(ERROR) << "Unknown AMF " << family << " reference " << number;
    throw reference_fail();
  }
  return static_cast<int32_t>(table[number]);
}

// Returns -1 the first time an item is met, meaning it must be written in full, and its earlier
// number afterwards. With next at 0, items 7, 9, 7 give -1, -1, 0. The first call already assigns
// the number, so calling this without writing the item would shift later references.
int64_t lookup_or_register_write(amf_write_table& table, int32_t item) {
  const auto inserted = table.numbers.emplace(static_cast<uint32_t>(item), table.next);
  if (!inserted.second) return inserted.first->second;
  ++table.next;
  return -1;
}

int64_t double_bits_to_int64(uint64_t bits) {
  constexpr int64_t limit = int64_t{1} << 53;
  const bool negative = (bits >> 63) != 0;
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  // 1075 is the bias 1023 plus 52 fraction bits, so a larger exponent means at least 2^53.
  // Infinities and NaNs have the field 2047 and are clamped here too. Together with the next test
  // this keeps the shift between 0 and 52.
  if (exponent > 1075) return negative ? -limit : limit;
  if (exponent < 1023) return 0;
  const uint64_t magnitude = ((bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52)) >> (1075 - exponent);
  return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

uint64_t int64_to_double_bits(int64_t value) {
  constexpr int64_t largest = (int64_t{1} << 53) - 1;
  if (value == 0) return 0;
  // Within this range a double holds each integer exactly. 9007199254740991 passes and
  // 9007199254740992 throws, so the clamped 2^53 from double_bits_to_int64 cannot be written back.
  if (value > largest || value < -largest) throw serialize_fail();
  const double d = static_cast<double>(value);
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

// Built up by shifts, so the result depends on neither the host's byte order nor the alignment of
// bytes.
uint64_t load_be64(const void* bytes) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | p[i];
  return value;
}

void store_be64(void* bytes, uint64_t value) {
  auto* p = static_cast<uint8_t*>(bytes);
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

// number.value holds the eight wire bytes as they lie in memory, not a native integer, so it must
// be loaded big-endian before its bits mean anything.
uint64_t number_bits(const amf_data_type<unsigned long long, 5>& number) { return load_be64(&number.value); }

// Grows dense just far enough: index 5 on a size of 3 makes it 6, with default values at 3 and 4.
// The caller must have raised dense_capacity already and keeps length and sparse_min up to date
// itself. value must not refer into dense, as the resize may move its elements.
void place_dense_element(amf_array_item& array, uint32_t index, const amf_value& value) {
  if (index >= array.dense_capacity) assert_failed("ind < arr.dense_arr.capacity()");
  if (index >= array.dense.size()) array.dense.resize(static_cast<size_t>(index) + 1);
  array.dense[index] = value;
}

// Doubles from 128 until n fits: 0 gives 128 and 300 gives 512. Past 2^31 the next step would be
// 2^32, which is cut to the largest 32-bit value.
uint32_t dense_capacity_for(uint64_t n) {
  uint64_t capacity = 128;
  while (capacity < n) capacity *= 2;
  return capacity > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(capacity);
}

}  // namespace detail

using detail::store_of;

// ---------------------------------------------------------------------------
// Store

amf_serialize_runtime* amf_serialize_runtime::create() { return new amf_serialize_runtime(); }

// Null is fine, as delete ignores it. Handles keep a plain pointer to the store and must not be
// used afterwards.
void amf_serialize_runtime::destroy(amf_serialize_runtime* store) { delete store; }

// Empties the store for reuse at the same address. The reference tables hold item indexes, so they
// must go together with the items. Handles made earlier keep their old index, which may later name
// a different item.
void amf_serialize_runtime::clear(amf_serialize_runtime* store) {
  if (store == nullptr) return;
  store->string_refs.clear();
  store->traits_refs.clear();
  store->object_refs.clear();
  store->written_strings = amf_write_table();
  store->written_traits = amf_write_table();
  store->written_objects = amf_write_table();
  store->items.clear();
  store->depth = 0;
}

// The limit keeps indexes within int32_t, where -1 is left free to mean no item.
int32_t amf_serialize_runtime::append(amf_item item) {
  if (items.size() >= 0x7FFFFFFFu) throw reference_fail();
  items.push_back(std::move(item));
  return static_cast<int32_t>(items.size() - 1);
}

// An empty handle's index of -1 fails here like one past the end.
amf_item& amf_serialize_runtime::item_at(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= items.size()) throw reference_fail();
  return items[static_cast<size_t>(index)];
}

// ---------------------------------------------------------------------------
// Handles

uint32_t amf_sole_string::length() const {
  // Tested before store_of, so an empty handle reads as an empty string even without a store.
  if (index == -1) return 0;
  return store_of(*this).item_as<amf_string_item>(index).length();
}

const char* amf_sole_string::data() const {
  if (index == -1) return "";
  return store_of(*this).item_as<amf_string_item>(index).data();
}

// Changes the item, not the handle, so whatever else names the same index sees the new text.
// Clearing the view drops the link to bytes held elsewhere.
void amf_sole_string::assign(const std::string& text) {
  auto& item = store_of(*this).item_as<amf_string_item>(index);
  item.owned = true;
  item.text = text;
  item.view = nullptr;
  item.view_length = 0;
}

// Copies the text out. An item's data() may be null, which std::string must not be built from, so
// "" takes its place.
std::string amf_sole_string::str() const {
  if (index == -1) return std::string();
  const auto& item = store_of(*this).item_as<amf_string_item>(index);
  return std::string(item.data() == nullptr ? "" : item.data(), item.length());
}

amf_string::amf_string(amf_serialize_runtime* store, bool create) : amf_sole_string(store) {
  if (create) index = store_of(*this).append(amf_string_item());
}

// Does not throw: an empty handle, a bad index or an item of another kind counts as a plain
// string. The split follows the two-byte length of a short AMF0 string: 65535 bytes still fit,
// 65536 need the long form.
amf_type amf_string::type() const {
  if (store == nullptr || index < 0 || static_cast<size_t>(index) >= store->items.size()) return type_string;
  const auto* item = boost::get<amf_string_item>(&store->items[static_cast<size_t>(index)]);
  return item != nullptr && item->length() >= 65536 ? type_long_string : type_string;
}

amf_traits_ref::amf_traits_ref(amf_serialize_runtime* store, bool create) : amf_reference_type(store) {
  if (create) index = store_of(*this).append(amf_traits_item());
}

// traits_index is stored unchecked; -1 means an object without traits.
amf_object::amf_object(amf_serialize_runtime* store, bool create, int32_t traits_index) : amf_reference_type(store) {
  if (create) {
    amf_object_item item;
    item.traits = traits_index;
    index = store_of(*this).append(std::move(item));
  }
}

// The handle's ecma_array flag wins over the item. Otherwise having a traits item makes the object
// typed, whatever the class name in it.
amf_type amf_object::type() const {
  if (ecma_array) return type_ecma_array;
  if (store == nullptr || index < 0 || static_cast<size_t>(index) >= store->items.size()) return type_object;
  const auto* item = boost::get<amf_object_item>(&store->items[static_cast<size_t>(index)]);
  return item != nullptr && item->traits != -1 ? type_typed_object : type_object;
}

amf_array::amf_array(amf_serialize_runtime* store, bool create) : amf_reference_type(store) {
  if (create) index = store_of(*this).append(amf_array_item());
}

amf_date::amf_date(amf_serialize_runtime* store, bool create) : amf_reference_type(store) {
  if (create) index = store_of(*this).append(amf_date_item());
}

// Gives the bit pattern of the date's double in host order, unlike number values, which hold wire
// bytes.
uint64_t amf_date::value() const { return store_of(*this).item_as<amf_date_item>(index).bits; }

amf_readable_raw::amf_readable_raw(amf_serialize_runtime* store, bool create, int32_t raw_type)
    : amf_reference_type(store) {
  if (create) {
    amf_raw_item item;
    item.type = raw_type;
    index = store_of(*this).append(item);
  }
}

const uint8_t* amf_readable_raw::data() const { return store_of(*this).item_as<amf_raw_item>(index).begin; }

uint32_t amf_readable_raw::size() const {
  const auto& item = store_of(*this).item_as<amf_raw_item>(index);
  return static_cast<uint32_t>(item.end - item.begin);
}

// Keeps pointers only, with no copy, so the bytes must stay in place for as long as the item is
// read.
void amf_readable_raw::assign(const uint8_t* bytes, uint32_t length) {
  auto& item = store_of(*this).item_as<amf_raw_item>(index);
  item.begin = bytes;
  item.end = bytes + length;
}

// ---------------------------------------------------------------------------
// Object API

namespace {

// Dynamic members come first and hide a sealed member of the same name. Setters write only dynamic
// members, so this order is what lets getters see a newly set value.
const amf_value* find_member(const amf_object_item& object, const std::string& name) {
  auto dynamic = object.dynamic_members.find(name);
  if (dynamic != object.dynamic_members.end()) return &dynamic->second;
  auto sealed = object.sealed_members.find(name);
  if (sealed != object.sealed_members.end()) return &sealed->second;
  return nullptr;
}

// Creates a dynamic member holding value, or hands the existing one of kind T
// to update (boost::bad_get when it is of another kind).
template <typename T>
T& member_for_write(amf_object_item& object, const std::string& name, const T& initial, bool& created) {
  // Sealed members are not searched: setting a sealed name adds a dynamic member that hides it in
  // find_member.
  auto found = object.dynamic_members.find(name);
  if (found == object.dynamic_members.end()) {
    created = true;
    return boost::get<T>(object.dynamic_members.emplace(name, initial).first->second);
  }
  created = false;
  return boost::get<T>(found->second);
}

void copy_string_item(amf_serialize_runtime& store, int32_t index, std::string& out) {
  const auto& item = store.item_as<amf_string_item>(index);
  out.assign(item.data() == nullptr ? "" : item.data(), item.length());
}

amf_object_item& object_item_of(const amf_object& object) {
  return store_of(object).item_as<amf_object_item>(object.index);
}

amf_array_item& array_item_of(const amf_array& array) { return store_of(array).item_as<amf_array_item>(array.index); }

int32_t new_owned_string(amf_serialize_runtime& store, const std::string& text) {
  amf_string_item item;
  item.owned = true;
  item.text = text;
  return store.append(std::move(item));
}

}  // namespace

// The strict getter: a missing member throws object_error and one of another kind
// type_unmatch_fail. A number member counts as another kind, even when it holds a whole value.
int amf_object::get_int(const std::string& name) const {
  const amf_value* member = find_member(object_item_of(*this), name);
  if (member == nullptr) throw object_error();
  const auto* value = boost::get<amf_data_type<int, 3>>(member);
  if (value == nullptr) throw type_unmatch_fail();
  return value->value;
}

int amf_object::get_int_or(const std::string& name, int fallback) const {
  const amf_value* member = find_member(object_item_of(*this), name);
  const auto* value = member == nullptr ? nullptr : boost::get<amf_data_type<int, 3>>(member);
  return value == nullptr ? fallback : value->value;
}

// Accepts only number members; an int member gives the fallback. Fractions are cut off and large
// values clamped by double_bits_to_int64.
long long amf_object::get_number_or(const std::string& name, long long fallback) const {
  const amf_value* member = find_member(object_item_of(*this), name);
  const auto* value = member == nullptr ? nullptr : boost::get<amf_data_type<unsigned long long, 5>>(member);
  // All 64 bits set counts as no value. Other NaN patterns pass and come out as plus or minus
  // 2^53.
  if (value == nullptr || value->value == ~0ull) return fallback;
  return detail::double_bits_to_int64(detail::number_bits(*value));
}

bool amf_object::get_bool_or(const std::string& name, bool fallback) const {
  const amf_value* member = find_member(object_item_of(*this), name);
  const auto* value = member == nullptr ? nullptr : boost::get<amf_bool>(member);
  return value == nullptr ? fallback : value->value;
}

// Leaves out untouched when the member is missing, is no reference or is empty, so a caller can
// put a default there first.
void amf_object::get_string(const std::string& name, std::string& out) const {
  const amf_value* member = find_member(object_item_of(*this), name);
  const auto* ref = member == nullptr ? nullptr : boost::get<amf_item_ref>(member);
  if (ref == nullptr || ref->index == -1) return;
  copy_string_item(store_of(*this), ref->index, out);
}

// Always overwrites out: without a usable reference it gets this store and index -1. The kind of
// the item is not checked here.
void amf_object::get_reference(const std::string& name, amf_reference_type& out) const {
  const amf_value* member = find_member(object_item_of(*this), name);
  const auto* ref = member == nullptr ? nullptr : boost::get<amf_item_ref>(member);
  out.store = store;
  out.index = ref == nullptr ? -1 : ref->index;
}

// The value is passed as the initial one for a new member and assigned again for an existing one.
// A member keeps its kind: setting an int over a string throws boost::bad_get, and the other
// setters behave alike.
void amf_object::set_int(const std::string& name, int value) {
  bool created;
  member_for_write(object_item_of(*this), name, amf_data_type<int, 3>(value), created).value = value;
}

void amf_object::set_number(const std::string& name, long long value) {
  uint64_t wire;
  // Converted before the member is looked up, so a value out of range throws without leaving a new
  // member behind. 1 is stored as the bytes 3F F0 and six zeros.
  detail::store_be64(&wire, detail::int64_to_double_bits(value));
  bool created;
  member_for_write(object_item_of(*this), name, amf_data_type<unsigned long long, 5>(wire), created).value = wire;
}

void amf_object::set_bool(const std::string& name, bool value) {
  bool created;
  member_for_write(object_item_of(*this), name, amf_bool(value), created).value = value;
}

// Cannot be used to clear a member: one that holds another kind throws boost::bad_get.
void amf_object::set_undefined(const std::string& name) {
  bool created;
  member_for_write(object_item_of(*this), name, amf_null_type<0>(), created);
}

void amf_object::set_null(const std::string& name) {
  bool created;
  member_for_write(object_item_of(*this), name, amf_null_type<1>(), created);
}

void amf_object::set_string(const std::string& name, const std::string& text) {
  amf_serialize_runtime& s = store_of(*this);
  bool created;
  amf_item_ref& ref = member_for_write(object_item_of(*this), name, amf_item_ref{}, created);
  // True for a member just created and for an existing empty reference. Otherwise the item is
  // rewritten in place below, which also changes the text for other members that share it.
  if (ref.index == -1) {
    ref.index = new_owned_string(s, text);
    return;
  }
  auto& item = s.item_as<amf_string_item>(ref.index);
  item.owned = true;
  item.text = text;
  item.view = nullptr;
  item.view_length = 0;
}

// Null becomes the empty text, since building a std::string from a null pointer is undefined.
void amf_object::set_cstring(const std::string& name, const char* text) {
  set_string(name, text == nullptr ? std::string() : std::string(text));
}

// Only the index is kept, so target must belong to this object's store. The member is pointed at
// another item; the old item stays in the store unchanged.
void amf_object::set_reference(const std::string& name, const amf_reference_type& target) {
  bool created;
  member_for_write(object_item_of(*this), name, amf_item_ref{}, created).index = target.index;
}

// ---------------------------------------------------------------------------
// Array API

namespace {

// The dense part wins for indexes below its size. A gap inside dense is returned as its default
// value; null means that neither part has the index.
const amf_value* find_element(const amf_array_item& array, uint32_t index) {
  if (index < array.dense.size()) return &array.dense[index];
  auto found = array.sparse.find(index);
  return found == array.sparse.end() ? nullptr : &found->second;
}

}  // namespace

uint32_t amf_array::length() const { return array_item_of(*this).length; }

void amf_array::get_string(uint32_t index, std::string& out) const {
  const amf_value* element = find_element(array_item_of(*this), index);
  const auto* ref = element == nullptr ? nullptr : boost::get<amf_item_ref>(element);
  if (ref == nullptr || ref->index == -1) return;
  copy_string_item(store_of(*this), ref->index, out);
}

void amf_array::get_reference(uint32_t index, amf_reference_type& out) const {
  const amf_value* element = find_element(array_item_of(*this), index);
  const auto* ref = element == nullptr ? nullptr : boost::get<amf_item_ref>(element);
  out.store = store;
  out.index = ref == nullptr ? -1 : ref->index;
}

// Replaces an element that exists, which must already be a reference or boost::bad_get is thrown.
// Otherwise it raises length and puts the element in the dense part if its index is below twice
// the capacity, else in the sparse map.
void amf_array::set_reference(uint32_t index, const amf_reference_type& target) {
  amf_array_item& array = array_item_of(*this);
  const amf_item_ref element{target.index};
  if (const amf_value* existing = find_element(array, index)) {
    // The array is not const here; only find_element's return type adds const, so casting it away
    // is allowed.
    boost::get<amf_item_ref>(const_cast<amf_value&>(*existing)) = element;
    return;
  }
  // The last possible index would wrap index + 1 to 0, so length stops at 0xFFFFFFFF.
  if (index >= array.length) array.length = index == 0xFFFFFFFFu ? index : index + 1;
  const uint64_t capacity = array.dense_capacity;
  // With a capacity of 128, index 100 goes to dense, 200 doubles the capacity to 256 first, and
  // 300 goes to sparse. The 64-bit capacity keeps the doubling from wrapping.
  if (index < 2 * capacity) {
    if (index >= capacity) {
      // Must come before the moves below, because place_dense_element aborts on an index at or
      // past the capacity.
      array.dense_capacity = static_cast<uint32_t>(std::min<uint64_t>(2 * capacity, 0xFFFFFFFFu));
      // Sparse elements now below the capacity move to the dense part; those
      // below the old dense size stay where they are, as the dense elements
      // at their indexes come first.
      const size_t old_dense = array.dense.size();
      for (auto it = array.sparse.begin(); it != array.sparse.end() && it->first < array.dense_capacity;) {
        if (it->first < old_dense) {
          ++it;
          continue;
        }
        detail::place_dense_element(array, it->first, it->second);
        it = array.sparse.erase(it);
      }
      // The smallest key may just have moved away, so it is taken afresh; 0xFFFFFFFF stands for an
      // empty map.
      array.sparse_min = array.sparse.empty() ? 0xFFFFFFFFu : array.sparse.begin()->first;
    }
    // A moved element with a higher index may already have stretched dense past this one. The slot
    // is then only a gap, since find_element found nothing here.
    detail::place_dense_element(array, index, element);
    return;
  }
  array.sparse.emplace(index, element);
  if (index < array.sparse_min) array.sparse_min = index;
}

}  // namespace rtmfplib::amf

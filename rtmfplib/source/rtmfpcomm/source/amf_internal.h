#pragma once
// Helpers shared by the AMF0 and AMF3 codec sources. Not for callers.
#include <cstdint>
#include <streambuf>
#include <string>

#include "rtmfplib/source/rtmfpcomm/source/amf_types.h"

namespace rtmfplib::amf::detail {

// Logs "Assert failed: <text>" and aborts: a programming error, never input.
[[noreturn]] void assert_failed(const char* text);

// Counts one level of nesting for as long as it lives; beyond
// max_nesting_depth it logs and throws deserialize_fail (reading) or
// serialize_fail (writing).
class nesting_guard {
 public:
  nesting_guard(amf_serialize_runtime* store, bool writing);
  ~nesting_guard();
  nesting_guard(const nesting_guard&) = delete;
  nesting_guard& operator=(const nesting_guard&) = delete;

 private:
  amf_serialize_runtime* store_;
};

// The store behind a handle; reference_fail when it has none.
amf_serialize_runtime& store_of(const amf_reference_type& handle);

// Reading: registers a new item under the next number of a table, or looks a
// number up (reference_fail for a number that was never registered).
void register_read(std::vector<uint32_t>& table, int32_t item);
int32_t resolve_read(const std::vector<uint32_t>& table, uint32_t number, const char* family);

// Writing: the number an item was written under, or -1 after registering it
// under the next number.
int64_t lookup_or_register_write(amf_write_table& table, int32_t item);

// IEEE double bits (host order) to i64: truncated toward zero, 0 below 1,
// +-2^53 from 2^53 up (also infinities and NaNs).
int64_t double_bits_to_int64(uint64_t bits);
// i64 to IEEE double bits; serialize_fail beyond +-(2^53 - 1).
uint64_t int64_to_double_bits(int64_t value);

uint64_t load_be64(const void* bytes);
void store_be64(void* bytes, uint64_t value);

// The wire bytes of a number value (an AMF number kept in wire order).
uint64_t number_bits(const amf_data_type<unsigned long long, 5>& number);

// AMF0 and AMF3 markers of a type, -1 when the type has none.
int amf0_marker_of(amf_type type);
int amf3_marker_of(amf_type type);
bool amf0_type_accepts(amf_type type, uint8_t marker);
bool amf3_type_accepts(amf_type type, uint8_t marker);

// Members and elements written by their kind.
void write_amf0_member(std::streambuf& sink, amf_serialize_runtime* store, const amf_value& value);
void write_amf3_member(std::streambuf& sink, amf_serialize_runtime* store, const amf_value& value);

// AMF0 names: u16 length and bytes. A name of 65,536 bytes or more raises
// serialize_fail before anything is written.
std::string read_amf0_name(buffer_reader& reader);
void write_amf0_name(std::streambuf& sink, const char* name, size_t length);

// AMF3 strings: the item index of a string read inline or by reference, and
// the text of names (names are never written as references).
int32_t read_amf3_string(buffer_reader& reader, amf_serialize_runtime* store);
std::string read_amf3_name(buffer_reader& reader, amf_serialize_runtime* store);
void write_amf3_name(std::streambuf& sink, amf_serialize_runtime* store, const std::string& name);
void write_amf3_string_item(std::streambuf& sink, amf_serialize_runtime* store, int32_t index);

// Places an element in the dense part of an array item; the index must be
// below the reserved dense capacity.
void place_dense_element(amf_array_item& array, uint32_t index, const amf_value& value);

// The smallest reserved dense capacity (128 doubled) that holds n elements.
uint32_t dense_capacity_for(uint64_t n);

}  // namespace rtmfplib::amf::detail

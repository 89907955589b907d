/*
 * Checks the AMF3 reader and writer and the mixed AMF0/AMF3 streams against bytes spelled out by
 * hand. A table pairs functions that build values in a store with the bytes they should give, and
 * the layout tests run it through encoding, decoding, round trips and truncation. The tests after
 * it cover what the table cannot express: log messages, refused input, reference numbers, cursor
 * positions and limits on nesting and counts. Values other than scalars are indices into a store,
 * so a store has to outlive the values built or read with it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "rtmfplib/source/rtmfpcomm/source/amf_codec.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_test_builders.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_test_support.h"

namespace rtmfplib::amf {
namespace {

using namespace test_support;
using B = std::string;

// Static because a raw item holds only begin and end pointers, so the text has to outlive the
// stores that point to it.
const std::string& span_text() {
  static const std::string text = "<a/>";
  return text;
}

// The literal contains no zero byte, which would end the std::string early.
const std::string& byte_span() {
  static const std::string bytes = "\x01\x02";
  return bytes;
}

using values = std::vector<amf_value>;

// The builder ignores the store it is given, as an integer is held in the value itself and needs
// no item.
layout_row int_row(const char* name, int value, B bytes) {
  return {name, [value](auto) { return values{integer(value)}; }, std::move(bytes)};
}

// Where a row ends in flags, the first is decodes_to_built and the second single_value. The
// integer rows sit on both sides of each point where the VLU grows by a byte, such as 127 and 128.
std::vector<layout_row> amf3_rows() {
  return {
      {"undefined", [](auto) { return values{undefined_value()}; }, b({0x00})},
      {"null", [](auto) { return values{null_value()}; }, b({0x01})},
      {"false", [](auto) { return values{boolean(false)}; }, b({0x02})},
      {"true", [](auto) { return values{boolean(true)}; }, b({0x03})},
      int_row("integer 0", 0, b({0x04, 0x00})),
      int_row("integer 127", 127, b({0x04, 0x7F})),
      int_row("integer 128", 128, b({0x04, 0x81, 0x00})),
      int_row("integer 16383", 16383, b({0x04, 0xFF, 0x7F})),
      int_row("integer 16384", 16384, b({0x04, 0x81, 0x80, 0x00})),
      int_row("integer 2097151", 2097151, b({0x04, 0xFF, 0xFF, 0x7F})),
      int_row("integer 2097152", 2097152, b({0x04, 0x81, 0x80, 0x80, 0x00})),
      int_row("integer 268435455", 268435455, b({0x04, 0xFF, 0xFF, 0xFF, 0x7F})),
      int_row("integer 268435456", 268435456, b({0x04, 0x81, 0x80, 0x80, 0x80, 0x00})),
      int_row("integer 2^29 - 1", 536870911, b({0x04, 0x81, 0xFF, 0xFF, 0xFF, 0x7F})),
      int_row("integer 2^29", 536870912, b({0x04, 0x82, 0x80, 0x80, 0x80, 0x00})),
      int_row("integer -1", -1, b({0x04, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F})),
      {"double", [](auto) { return values{number(1.5)}; }, b({0x05}) + be_double(1.5)},
      {"string", [](auto s) { return values{str(s, "abc")}; }, b({0x06, 0x07, 'a', 'b', 'c'})},
      {"empty string", [](auto s) { return values{str(s, "")}; }, b({0x06, 0x01})},
      {"long string", [](auto s) { return values{str(s, std::string(65536, 'x'))}; },
       b({0x06, 0x88, 0x80, 0x01}) + std::string(65536, 'x')},
      {"string written twice becomes a reference",
       [](auto s) {
         // One item used twice, so the second write is string 0 by reference, 06 00. The next row
         // builds two items with the same text and gets no reference.
         const amf_value text = str(s, "abc");
         return values{text, text};
       },
       b({0x06, 0x07, 'a', 'b', 'c', 0x06, 0x00}), true, false},
      {"equal texts are two strings", [](auto s) { return values{str(s, "abc"), str(s, "abc")}; },
       b({0x06, 0x07, 'a', 'b', 'c', 0x06, 0x07, 'a', 'b', 'c'}), true, false},
      {"date", [](auto s) { return values{date(s, 1.5e12)}; }, b({0x08, 0x01}) + be_double(1.5e12)},
      {"date written twice becomes a reference",
       [](auto s) {
         // Dates are counted with the objects, so the second write refers to object 0.
         const amf_value when = date(s, 0.0);
         return values{when, when};
       },
       b({0x08, 0x01}) + be_double(0.0) + b({0x08, 0x00}), true, false},
      {"xml document", [](auto s) { return values{raw(s, type_xmldoc, span_text())}; },
       b({0x07, 0x09, '<', 'a', '/', '>'})},
      {"xml", [](auto s) { return values{raw(s, type_xml, span_text())}; }, b({0x0B, 0x09, '<', 'a', '/', '>'})},
      {"byte array", [](auto s) { return values{raw(s, type_bytearray, byte_span())}; },
       b({0x0C, 0x05, 0x01, 0x02})},
      {"anonymous object", [](auto s) { return values{obj(s, {{"a", boolean(true)}})}; },
       b({0x0A, 0x0B, 0x01, 0x03, 'a', 0x03, 0x01})},
      {"object written twice becomes a reference",
       [](auto s) {
         // The unrelated empty object in front takes number 0. The shared one is therefore number
         // 1, and its reference header is 1 << 1 = 2.
         const amf_value shared = obj(s, {});
         return values{obj(s, {}), shared, shared};
       },
       b({0x0A, 0x0B, 0x01, 0x01, 0x0A, 0x0B, 0x01, 0x01, 0x0A, 0x02}), true, false},
      {"traits written twice become a reference",
       [](auto s) {
         // The anonymous object takes traits number 0, which makes Foo number 1 and the header of
         // the last object 1 << 2 | 1 = 0x05.
         const int32_t foo = traits(s, "Foo");
         return values{obj(s, {}), obj(s, {}, foo), obj(s, {}, foo)};
       },
       b({0x0A, 0x0B, 0x01, 0x01, 0x0A, 0x0B, 0x07, 'F', 'o', 'o', 0x01, 0x0A, 0x05, 0x01}), true, false},
      {"sealed members of a typed object",
       [](auto s) {
         // Two sealed names and no dynamic part give 2 << 4 | 3 = 0x23. The values follow without
         // names and without a closing empty name.
         return values{obj(s, {}, traits(s, "Pt", false, {"x", "y"}), {{"x", integer(1)}, {"y", integer(2)}})};
       },
       b({0x0A, 0x23, 0x05, 'P', 't', 0x03, 'x', 0x03, 'y', 0x04, 0x01, 0x04, 0x02})},
      {"sealed and dynamic members",
       [](auto s) {
         // One sealed name plus the dynamic bit give 1 << 4 | 8 | 3 = 0x1B. The sealed value comes
         // first, then the named members and the empty name that ends them.
         return values{obj(s, {{"d", null_value()}}, traits(s, "", true, {"x"}), {{"x", boolean(false)}})};
       },
       b({0x0A, 0x1B, 0x01, 0x03, 'x', 0x02, 0x03, 'd', 0x01, 0x01})},
      {"missing sealed member is written undefined",
       [](auto s) { return values{obj(s, {}, traits(s, "", false, {"x"}))}; },
       b({0x0A, 0x13, 0x01, 0x03, 'x', 0x00}), false},
      {"names take string numbers, values refer back",
       [](auto s) {
         // The member name "a" takes string number 0, so "v" is number 1 and comes back as 06 02.
         // If names were not counted, the reference would be 06 00.
         const amf_value text = str(s, "v");
         return values{obj(s, {{"a", text}, {"b", text}})};
       },
       b({0x0A, 0x0B, 0x01, 0x03, 'a', 0x06, 0x03, 'v', 0x03, 'b', 0x06, 0x02, 0x01})},
      {"object that contains itself",
       [](auto s) {
         // The object is made first and added to itself afterwards by index. Its reference is 0A
         // 00 because it is number 0 before its members are written.
         const int32_t self = empty_obj(s);
         add_member(s, self, "self", ref(self));
         return values{ref(self)};
       },
       b({0x0A, 0x0B, 0x01, 0x09, 's', 'e', 'l', 'f', 0x0A, 0x00, 0x01})},
      {"empty array", [](auto s) { return values{arr(s, {})}; }, b({0x09, 0x01, 0x01})},
      {"dense and sparse elements", [](auto s) { return values{arr(s, {integer(1)}, {{5, null_value()}})}; },
       b({0x09, 0x03, 0x03, '5', 0x01, 0x01, 0x04, 0x01})},
      {"sparse element at the top index",
       [](auto s) { return values{arr(s, {}, {{0xFFFFFFFFu, null_value()}})}; },
       b({0x09, 0x01, 0x15}) + "4294967295" + b({0x01, 0x01})},
      {"array holding one object twice",
       [](auto s) {
         // The array is object 0 and the shared object is object 1, hence 0A 02 for the second
         // element.
         const amf_value shared = obj(s, {});
         return values{arr(s, {shared, shared})};
       },
       b({0x09, 0x05, 0x01, 0x0A, 0x0B, 0x01, 0x01, 0x0A, 0x02})},
  };
}

TEST(Amf3LayoutTest, ValuesAreWrittenAsTheTableSays) {
  for (const layout_row& row : amf3_rows()) {
    SCOPED_TRACE(row.name);
    store_ptr store = new_store();
    const values built = row.build(store.get());
    // Compared as hex text so that a failure prints readable bytes.
    EXPECT_EQ(hex(encode_stream(built, store.get(), stream_format::amf3)), hex(row.bytes));
  }
}

TEST(Amf3LayoutTest, BytesReadBackAsTheValues) {
  for (const layout_row& row : amf3_rows()) {
    // Leaves out the row with a missing sealed member, which reads back as an explicit undefined
    // and so differs from what was built.
    if (!row.decodes_to_built) continue;
    SCOPED_TRACE(row.name);
    store_ptr built = new_store();
    const values expected = row.build(built.get());
    // A second store keeps the two graphs apart. Item indices need not agree between them, so the
    // comparison walks the values and does not compare indices.
    store_ptr read = new_store();
    const values decoded = decode_stream(row.bytes, read.get(), stream_format::amf3);
    ASSERT_EQ(decoded.size(), expected.size());
    graph_compare compare(*built, *read);
    for (size_t i = 0; i < decoded.size(); ++i) EXPECT_TRUE(compare.equal(expected[i], decoded[i])) << compare.why;
  }
}

TEST(Amf3LayoutTest, DecodeEncodeDecodeGivesAnEqualValue) {
  // Starts from the bytes, so rows that do not decode to the built values can take part as well.
  for (const layout_row& row : amf3_rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(check_round_trip(row.bytes, stream_format::amf3), "");
    EXPECT_EQ(check_round_trip(row.bytes, stream_format::mixed_amf3), "");
  }
}

TEST(Amf3LayoutTest, EveryTruncationIsACleanError) {
  for (const layout_row& row : amf3_rows()) {
    // A row with several values can be cut between two of them, which leaves a shorter but valid
    // stream and no error to expect.
    if (!row.single_value) continue;
    SCOPED_TRACE(row.name);
    EXPECT_EQ(check_truncations(row.bytes, stream_format::amf3), "");
  }
}

// ---------------------------------------------------------------------------
// Values and their errors

TEST(Amf3ValueTest, IntegersBeyondTwentyNineBitsWarnAndTravelWhole) {
  glog_capture logs;
  std::stringbuf sink;
  // 2^29 - 1 is the largest value that gives no warning. -1 has all 32 bits set and does warn, yet
  // both read back unchanged.
  amf_data_type<int, 3>(536870911).amf3_serialize(sink);
  EXPECT_EQ(logs.size(), 0u);
  amf_data_type<int, 3>(-1).amf3_serialize(sink);
  EXPECT_TRUE(logs.has(google::GLOG_WARNING, "Encode an AMF int larger than 2^29, truncate it"));
  const B bytes = sink.str();
  buffer_reader reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
  amf_data_type<int, 3> first, second;
  first.amf3_deserialize(reader);
  second.amf3_deserialize(reader);
  EXPECT_EQ(first.value, 536870911);
  EXPECT_EQ(second.value, -1);
}

TEST(Amf3ValueTest, BooleansCarryTheirValueInTheMarker) {
  // The third byte is the null marker, which a boolean has to refuse.
  const B bytes = b({0x03, 0x02, 0x01});
  buffer_reader reader(bytes.data(), 3);
  amf_bool value;
  value.amf3_deserialize(reader);
  EXPECT_TRUE(value.value);
  value.amf3_deserialize(reader);
  EXPECT_FALSE(value.value);
  glog_capture logs;
  EXPECT_THROW(value.amf3_deserialize(reader), type_unmatch_fail);
  // amf_bool checks the marker itself and does not use the base class version, which would have
  // logged the mismatch.
  EXPECT_EQ(logs.size(), 0u);
  EXPECT_EQ(reader.position(), 2u);
}

TEST(Amf3ValueTest, ArrayKeysMustBeDecimalIntegers) {
  const struct {
    const char* key;
    bool accepted;
    uint32_t index;
  } cases[] = {
      {"5", true, 5},        {"007", true, 7},      {"-1", true, 0xFFFFFFFFu}, {"-2147483648", true, 0x80000000u},
      {"4294967295", true, 0xFFFFFFFFu},            {"x", false, 0},           {"4294967296", false, 0},
      {"-2147483649", false, 0},                    {"-", false, 0},           {"1x", false, 0},
      {" 1", false, 0},      {"+1", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string key = c.key;
    // An array with no dense elements and one sparse null. The key header is the length times two
    // plus one, so "007" gets 0x07, and the last 0x01 is the empty name that ends the pairs.
    const B bytes = b({0x09, 0x01, static_cast<int>(key.size() * 2 + 1)}) + key + b({0x01, 0x01});
    store_ptr store = new_store();
    if (!c.accepted) {
      EXPECT_THROW(decode_stream(bytes, store.get(), stream_format::amf3), deserialize_fail);
      continue;
    }
    const values read = decode_stream(bytes, store.get(), stream_format::amf3);
    const auto& array = store->item_as<amf_array_item>(boost::get<amf_item_ref>(read[0]).index);
    ASSERT_EQ(array.sparse.size(), 1u);
    EXPECT_EQ(array.sparse.begin()->first, c.index);
    EXPECT_EQ(array.sparse_min, c.index);
    // The length is one past the key, except at the top index, where that would not fit in 32
    // bits.
    EXPECT_EQ(array.length, c.index == 0xFFFFFFFFu ? 0xFFFFFFFFu : c.index + 1);
  }
}

TEST(Amf3ValueTest, ObjectsWithoutDynamicTraitsEndAfterTheirSealedMembers) {
  store_ptr store = new_store();
  // Header 0x03 means inline traits, not dynamic and without sealed names; 0x01 is the empty class
  // name. The object ends there, so 04 05 has to come out as a second value, the integer 5.
  const values read = decode_stream(b({0x0A, 0x03, 0x01, 0x04, 0x05}), store.get(), stream_format::amf3);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ((boost::get<amf_data_type<int, 3>>(read[1]).value), 5);

  // Dynamic members of an object whose traits are not dynamic are not written.
  const amf_value sealed_only = obj(store.get(), {{"d", null_value()}}, traits(store.get(), "", false));
  EXPECT_EQ(hex(encode_stream({sealed_only}, store.get(), stream_format::amf3)), "0A 03 01");
}

TEST(Amf3ValueTest, ExternalizableObjectsAreRefused) {
  glog_capture logs;
  store_ptr store = new_store();
  // Header 0x07 sets the externalizable bit. The 0x07 after it is the header of the three-byte
  // class name.
  EXPECT_THROW(decode_stream(b({0x0A, 0x07, 0x07, 'F', 'o', 'o'}), store.get(), stream_format::amf3),
               still_not_implied);
  EXPECT_TRUE(logs.has(google::GLOG_WARNING, "Could not handle externalizable object Foo"));
  const int32_t external = traits(store.get(), "Bar");
  // Set by hand on the stored traits, to reach the refusal on the writing side.
  store->item_as<amf_traits_item>(external).externalizable = true;
  EXPECT_THROW(encode_stream({obj(store.get(), {}, external)}, store.get(), stream_format::amf3), still_not_implied);
  EXPECT_TRUE(logs.has(google::GLOG_WARNING, "Could not handle externalizable object Bar"));
}

TEST(Amf3ValueTest, VectorsAndDictionariesAreKeptAsSpansAndNotWritten) {
  glog_capture logs;
  const B vector_int = b({0x0D, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02});
  // One element, the fixed-length flag, an empty element type name and an anonymous empty object.
  const B vector_object = b({0x10, 0x03, 0x00, 0x01, 0x0A, 0x0B, 0x01, 0x01});
  const B dictionary = b({0x11, 0x03, 0x00, 0x06, 0x03, 'k', 0x04, 0x01});
  const B vector_double = b({0x0F, 0x03, 0x01}) + be_double(2.0);
  for (const B& bytes : {vector_int, vector_object, dictionary, vector_double}) {
    SCOPED_TRACE(hex(bytes));
    store_ptr store = new_store();
    const values read = decode_stream(bytes, store.get(), stream_format::amf3);
    ASSERT_EQ(read.size(), 1u);
    const auto& span = store->item_as<amf_raw_item>(boost::get<amf_item_ref>(read[0]).index);
    // For these four kinds the stored type number is one below the marker: 0x0D is kept as type
    // 12, the number in the log message checked below.
    EXPECT_EQ(span.type, bytes[0] - 1);
    // The span starts one byte in because the marker is not part of it, and it has to reach
    // exactly to the end of the input.
    EXPECT_EQ(span.begin, reinterpret_cast<const uint8_t*>(bytes.data()) + 1);
    EXPECT_EQ(span.end, reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size());
    EXPECT_THROW(encode_stream(read, store.get(), stream_format::amf3), serialize_fail);
    // Returns an empty string even though the line above shows that the value cannot be written,
    // so a refused write does not count as a failed round trip.
    EXPECT_EQ(check_round_trip(bytes, stream_format::amf3), "");
    EXPECT_EQ(check_truncations(bytes, stream_format::amf3), "");
  }
  EXPECT_TRUE(logs.has(google::GLOG_ERROR, "Could not serialize pending type 12"));

  // The items inside a vector of objects keep their numbers: 0A 02 is the
  // element read inside it (the vector itself is number 0).
  store_ptr store = new_store();
  const values read = decode_stream(vector_object + b({0x0A, 0x02}), store.get(), stream_format::amf3);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(store->item_at(boost::get<amf_item_ref>(read[1]).index).which(), item_object);

  std::stringbuf sink;
  // A vector or dictionary handle that is asked directly fails with still_not_implied, unlike a
  // decoded one met as a stored item, which gives serialize_fail.
  amf_pending_type<type_dictionary> own(store.get(), true);
  EXPECT_THROW(own.amf3_serialize(sink), still_not_implied);

  // A count whose elements would overflow 32 bits of length.
  EXPECT_THROW(decode_stream(b({0x0D, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}), store.get(), stream_format::amf3),
               reader_overbound);
}

TEST(Amf3ValueTest, UnregisteredReferencesAreErrors) {
  // Numbers start at 0 and are the header shifted right by one, or by two for traits: 0A 05 asks
  // for traits 5 >> 2 = 1.
  const B cases[] = {
      b({0x06, 0x02}),                    // string 1
      b({0x06, 0x03, 'a', 0x06, 0x02}),   // string 1 after string 0
      b({0x06, 0x01, 0x06, 0x00}),        // an empty string takes no number
      b({0x0A, 0x02}),                    // object 1
      b({0x0A, 0x05, 0x01}),              // traits 1
      b({0x08, 0x00}),                    // date 0
      b({0x09, 0x04}),                    // array 2
      b({0x0C, 0x00}),                    // byte array 0
      b({0x0D, 0x00}),                    // vector 0
      b({0x0A, 0x0B, 0x01, 0x03, 'a', 0x0A, 0x02, 0x01}),  // object 1 from inside object 0
  };
  for (const B& bytes : cases) {
    SCOPED_TRACE(hex(bytes));
    store_ptr store = new_store();
    EXPECT_THROW(decode_stream(bytes, store.get(), stream_format::amf3), reference_fail);
  }
}

TEST(Amf3ValueTest, UnknownMarkersInsideValues) {
  glog_capture logs;
  store_ptr store = new_store();
  // 0x12 is one past the highest marker and stands where the only dense element should be.
  EXPECT_THROW(decode_stream(b({0x09, 0x03, 0x01, 0x12}), store.get(), stream_format::amf3), deserialize_fail);
  // The marker is logged as a character, not as a number, so the expected text ends in the raw
  // byte.
  EXPECT_TRUE(logs.has(google::GLOG_ERROR, "Unexpected amf3 marker in recursive deserialize: \x12"));
  amf_string text(store.get(), false);
  const B number = b({0x05});
  buffer_reader reader(number.data(), 1);
  EXPECT_THROW(text.amf3_deserialize(reader), type_unmatch_fail);
  EXPECT_TRUE(logs.has(google::GLOG_ERROR, "Unexpected AMF3 marker 5"));
  std::stringbuf sink;
  // The marker that closes an AMF0 object has no AMF3 counterpart. Its type number 102 follows the
  // message text without a space.
  EXPECT_THROW(amf_null_type<type_object_end>().amf3_serialize(sink), type_unmatch_fail);
  EXPECT_TRUE(logs.has(google::GLOG_ERROR, "Unsupported type for AMF3 serialization102"));
}

TEST(Amf3ValueTest, EcmaArrayObjectsAreWrittenAsObjects) {
  store_ptr store = new_store();
  amf_object ecma(store.get(), true);
  ecma.ecma_array = true;
  // Gives the object one dynamic member; 61 in the expected bytes is the name "a", and the 01
  // after it is the null.
  ecma.set_null("a");
  std::stringbuf sink;
  amf_serializer(&sink).write(ecma);
  EXPECT_EQ(hex(sink.str()), "0A 0B 01 03 61 01 01");

  const B bytes = sink.str();
  amf_object read(store.get(), false);
  amf_deserializer(reinterpret_cast<const uint8_t*>(bytes.data()),
                   reinterpret_cast<const uint8_t*>(bytes.data() + bytes.size()))
      .read(read);
  // The flag does not survive the trip, as the bytes are those of a plain object. The member does.
  EXPECT_FALSE(read.ecma_array);
  EXPECT_EQ(store->item_as<amf_object_item>(read.index).dynamic_members.count("a"), 1u);
}

TEST(Amf3ValueTest, Amf0StringsHaveNoAmf3Form) {
  glog_capture logs;
  std::stringbuf sink;
  EXPECT_THROW(amf0_string("abc", 3).amf3_serialize(sink), type_unmatch_fail);
  EXPECT_TRUE(logs.has(google::GLOG_ERROR, "Unsupported type for AMF3 serialization4"));
  // The refusal comes before a marker is put, so the sink is still empty.
  EXPECT_EQ(sink.str(), "");

  const B bytes = b({0x06, 0x07, 'a', 'b', 'c'});
  buffer_reader reader(bytes.data(), 5);
  amf0_string target;
  // The target accepts no AMF3 marker, so the call returns without an exception and leaves both
  // cursor and target alone.
  read_mixed_value(reader, true, target);
  EXPECT_EQ(reader.position(), 0u);
  EXPECT_EQ(target.view_length, 0u);
}

// ---------------------------------------------------------------------------
// Mixed command streams

TEST(MixedStreamTest, Amf0StreamsSwitchToAmf3ForOneValue) {
  store_ptr store = new_store();
  // The 0x11 that switches to AMF3, followed by an anonymous empty object.
  const B object = b({0x11, 0x0A, 0x0B, 0x01, 0x01});
  buffer_reader reader(object.data(), static_cast<uint32_t>(object.size()));
  amf_object target(store.get(), false);
  read_mixed_value(reader, false, target);
  EXPECT_TRUE(reader.at_end());
  EXPECT_TRUE(store->item_as<amf_object_item>(target.index).dynamic_members.empty());

  const B text = b({0x11, 0x06, 0x01});
  buffer_reader text_reader(text.data(), 3);
  amf_object other(store.get(), false);
  read_mixed_value(text_reader, false, other);  // a string is no object: the 0x11 is given back
  EXPECT_EQ(text_reader.position(), 0u);
  EXPECT_FALSE(other.is_valid());

  // An AMF0 string "x" followed by the AMF0 number 2.0, to show that AMF0 values are read with no
  // switch marker.
  const B plain = b({0x02, 0x00, 0x01, 'x', 0x00}) + be_double(2.0);
  buffer_reader plain_reader(plain.data(), static_cast<uint32_t>(plain.size()));
  amf_string name(store.get(), false);
  amf_int64_indouble count;
  read_mixed_value(plain_reader, false, name);
  read_mixed_value(plain_reader, false, count);
  EXPECT_EQ(name.str(), "x");
  EXPECT_EQ(count.value, 2);
  read_mixed_value(plain_reader, false, count);  // at the end: nothing to read
  EXPECT_TRUE(plain_reader.at_end());

  buffer_reader switch_reader(object.data(), static_cast<uint32_t>(object.size()));
  EXPECT_TRUE(skip_avmplus_marker(switch_reader));
  // The next byte is 0x0A, so nothing is skipped and the position stays at 1.
  EXPECT_FALSE(skip_avmplus_marker(switch_reader));
  EXPECT_EQ(switch_reader.position(), 1u);
}

TEST(MixedStreamTest, WritesObjectsAndArraysInAmf3AndTheRestInAmf0) {
  store_ptr store = new_store();
  amf_object object(store.get(), true);
  amf_array array(store.get(), true);
  amf_string text(store.get(), true);
  text.assign("x");
  std::stringbuf sink;
  write_amf0_value(sink, false, text);
  write_amf0_value(sink, false, object);
  write_amf0_value(sink, false, array);
  write_amf0_value(sink, false, amf_int64_indouble(1));
  // The string and the number have AMF0 markers, 0x02 and 0x00, while the object and the array
  // each get a 0x11 of their own.
  EXPECT_EQ(hex(sink.str()), hex(b({0x02, 0x00, 0x01, 'x', 0x11, 0x0A, 0x0B, 0x01, 0x01, 0x11, 0x09, 0x01, 0x01,
                                    0x00, 0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})));

  amf_serialize_runtime::clear(store.get());
  amf_string again(store.get(), true);
  again.assign("x");
  std::stringbuf amf3;
  // With amf3 set, even strings and numbers use AMF3 markers and no 0x11 is written.
  write_amf0_value(amf3, true, again);
  write_amf0_value(amf3, true, amf_int64_indouble(1));
  EXPECT_EQ(hex(amf3.str()), hex(b({0x06, 0x03, 'x', 0x05, 0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})));
}

TEST(MixedStreamTest, ReadCheckedInAmf3IsTheMixedReadInAmf3Mode) {
  store_ptr store = new_store();
  const B bytes = b({0x06, 0x03, 'x', 0x0A, 0x0B, 0x01, 0x01});
  const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
  amf_deserializer deserializer(begin, begin + bytes.size());
  amf_object object(store.get(), false);
  // The cursor is on a string, so the object is passed over without an exception and the cursor
  // does not move.
  deserializer.read_checked(object);
  EXPECT_EQ(deserializer.cursor, begin);
  amf_string text(store.get(), false);
  // The calls chain because read_checked hands back the deserializer. The object that was refused
  // before is read once the string is out of the way.
  deserializer.read_checked(text).read_checked(object);
  EXPECT_EQ(text.str(), "x");
  EXPECT_TRUE(object.is_valid());
  EXPECT_EQ(deserializer.cursor, begin + bytes.size());
}

TEST(MixedStreamTest, CommandStreamsRoundTrip) {
  // A typical command: name, number 1.0, an AMF3 object holding app = "live", then an AMF0 null
  // and an AMF0 date with its two zone bytes.
  const B connect = b({0x02, 0x00, 0x07}) + "connect" + b({0x00}) + be_double(1.0) +
                    b({0x11, 0x0A, 0x0B, 0x01, 0x07, 'a', 'p', 'p', 0x06, 0x09, 'l', 'i', 'v', 'e', 0x01}) +
                    b({0x05, 0x0B}) + be_double(0.0) + b({0x00, 0x00});
  const B amf0_objects = b({0x03, 0x00, 0x01, 'a', 0x05, 0x00, 0x00, 0x09, 0x07, 0x00, 0x00,
                            0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x0A, 0x00, 0x00, 0x00, 0x00});
  // Reference numbers carry on from one switched value to the next: 0A 00 is the object behind the
  // first 0x11, and 06 00 is the string "x".
  const B shared = b({0x11, 0x0A, 0x0B, 0x01, 0x01, 0x11, 0x0A, 0x00, 0x11, 0x06, 0x03, 'x', 0x11, 0x06, 0x00});
  for (const B& bytes : {connect, amf0_objects, shared}) {
    SCOPED_TRACE(hex(bytes));
    store_ptr store = new_store();
    EXPECT_FALSE(decode_stream(bytes, store.get(), stream_format::mixed).empty());
    EXPECT_EQ(check_round_trip(bytes, stream_format::mixed), "");
  }
  // A top-level AMF3 integer has no AMF0 form to go back to.
  store_ptr store = new_store();
  const values read = decode_stream(b({0x11, 0x04, 0x05}), store.get(), stream_format::mixed);
  EXPECT_THROW(encode_stream(read, store.get(), stream_format::mixed), still_not_implied);
  // The write back is refused, as shown above, and the round trip check accepts that.
  EXPECT_EQ(check_round_trip(b({0x11, 0x04, 0x05}), stream_format::mixed), "");
}

// ---------------------------------------------------------------------------
// Limits on outside input

B nested_arrays(size_t levels) {
  // Each outer level is an array with one dense element and no sparse pairs; the innermost is
  // empty. The count therefore includes the innermost array.
  B out;
  for (size_t i = 1; i < levels; ++i) out += b({0x09, 0x03, 0x01});
  out += b({0x09, 0x01, 0x01});
  return out;
}

TEST(Amf3LimitsTest, NestingIsLimited) {
  store_ptr store = new_store();
  // 256 levels is the deepest that is read, and one more is refused.
  EXPECT_EQ(decode_stream(nested_arrays(256), store.get(), stream_format::amf3).size(), 1u);
  EXPECT_EQ(check_round_trip(nested_arrays(256), stream_format::amf3), "");
  amf_serialize_runtime::clear(store.get());
  EXPECT_THROW(decode_stream(nested_arrays(257), store.get(), stream_format::amf3), deserialize_fail);
  amf_serialize_runtime::clear(store.get());
  // Far beyond the limit, to show that the depth is cut off before the recursion can use up the
  // stack.
  EXPECT_THROW(decode_stream(nested_arrays(100000), store.get(), stream_format::amf3), deserialize_fail);
}

B vlu(uint32_t value) {
  // Five bytes is the longest VLU, reached from 2^28 upward.
  uint8_t buffer[5];
  buffer_writer writer(buffer, sizeof buffer);
  writer.write_vlu32(value);
  return B(reinterpret_cast<const char*>(buffer), writer.size());
}

// One object whose members, in name order, each refer to an object that
// refers to the one before: shallow to read, deep to write back. The outer
// object is number 0 and link i is number i + 1.
B reference_chain(int links) {
  B out = b({0x0A, 0x0B, 0x01});
  for (int i = 0; i <= links; ++i) {
    char name[16];
    // Names count down while links are read upward. Members are written in name order, so the last
    // link goes first and pulls in all the others, one inside the next. Zero padding keeps text
    // order equal to number order and fixes the name at five bytes, header 0x0B.
    std::snprintf(name, sizeof name, "k%04d", 9999 - i);
    out += b({0x0B}) + name;
    if (i == 0)
      out += b({0x0A, 0x0B, 0x01, 0x01});
    else
      out += b({0x0A, 0x0B, 0x01, 0x03, 'p', 0x0A}) + vlu(static_cast<uint32_t>(i) << 1) + b({0x01});
  }
  return out + b({0x01});
}

TEST(Amf3LimitsTest, GraphsTooDeepToWriteAreRefusedCleanly) {
  store_ptr store = new_store();
  // Written back, 201 links nest inside each other and the outer object makes 202 levels, which is
  // within the limit. Reading needs only two levels, since the links are references.
  const values shallow = decode_stream(reference_chain(200), store.get(), stream_format::amf3);
  EXPECT_NO_THROW(encode_stream(shallow, store.get(), stream_format::amf3));
  EXPECT_EQ(check_round_trip(reference_chain(200), stream_format::amf3), "");

  amf_serialize_runtime::clear(store.get());
  const values deep = decode_stream(reference_chain(300), store.get(), stream_format::amf3);
  EXPECT_THROW(encode_stream(deep, store.get(), stream_format::amf3), serialize_fail);
  // The depth count is back at zero although the exception came from hundreds of levels down, so
  // the store can be used again.
  EXPECT_EQ(store->depth, 0u);
  EXPECT_EQ(check_round_trip(reference_chain(300), stream_format::amf3), "");
}

TEST(Amf3LimitsTest, CountsFromTheInputReserveNothing) {
  store_ptr store = new_store();
  // The headers claim up to 2^31 - 1 elements or bytes, or 2^28 - 1 sealed names for the object,
  // with next to nothing behind them. The expected error is the end of the input, reached without
  // first making room for the claimed count.
  for (const B& bytes : {b({0x09, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x01}), b({0x0A, 0x8F, 0xFF, 0xFF, 0xFF, 0x73, 0x01}),
                         b({0x06, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}), b({0x11, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x00})}) {
    SCOPED_TRACE(hex(bytes));
    amf_serialize_runtime::clear(store.get());
    EXPECT_THROW(decode_stream(bytes, store.get(), stream_format::amf3), reader_overbound);
  }
}

}  // namespace
}  // namespace rtmfplib::amf

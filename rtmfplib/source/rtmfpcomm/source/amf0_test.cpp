/*
 * Checks AMF0 encoding and decoding byte for byte. One table of rows, each pairing a builder of
 * values with the expected bytes, drives four tests: writing, reading back, a decode-encode-decode
 * round trip and truncation. The other tests call the typed wrappers, the serializer and the
 * deserializer directly for what the table can't show: cursor positions, log lines, exception
 * types, and limits on nesting, counts, names and reference numbers. Objects live in a store and
 * are named by index. The store also holds the reference numbers and the nesting depth, so a test
 * that reuses one store clears it where leftovers would matter.
 */
#include <gtest/gtest.h>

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

const std::string& xml_text() {
  // Static, so the text outlives each store and value that the rows build from it.
  static const std::string text = "<a/>";
  return text;
}

// A row holds a name, a builder that creates its values in the given store, and the expected
// bytes. The first optional flag is false where decoding gives a different value than the one
// built: integer 1 comes back as the number 1.0, and array gaps come back as real undefined
// elements. The second is false where the bytes hold more than one top-level value.
std::vector<layout_row> amf0_rows() {
  const B one = be_double(1.0);
  // 65536 is the first length that doesn't fit a 16-bit count, so it forces marker 0x0C with the
  // 32-bit length 00 01 00 00. The builder captures the text by value because it runs after this
  // function has returned.
  const B long_text(65536, 'x');
  return {
      {"string", [](auto s) { return std::vector<amf_value>{str(s, "connect")}; },
       b({0x02, 0x00, 0x07, 0x63, 0x6F, 0x6E, 0x6E, 0x65, 0x63, 0x74})},
      {"long string", [long_text](auto s) { return std::vector<amf_value>{str(s, long_text)}; },
       b({0x0C, 0x00, 0x01, 0x00, 0x00}) + long_text},
      {"empty string", [](auto s) { return std::vector<amf_value>{str(s, "")}; }, b({0x02, 0x00, 0x00})},
      {"number", [](auto) { return std::vector<amf_value>{number(1.0)}; }, b({0x00}) + one},
      {"integer as number", [](auto) { return std::vector<amf_value>{integer(1)}; }, b({0x00}) + one, false},
      {"true", [](auto) { return std::vector<amf_value>{boolean(true)}; }, b({0x01, 0x01})},
      {"false", [](auto) { return std::vector<amf_value>{boolean(false)}; }, b({0x01, 0x00})},
      {"null", [](auto) { return std::vector<amf_value>{null_value()}; }, b({0x05})},
      {"undefined", [](auto) { return std::vector<amf_value>{undefined_value()}; }, b({0x06})},
      {"empty object", [](auto s) { return std::vector<amf_value>{obj(s, {})}; }, b({0x03, 0x00, 0x00, 0x09})},
      {"object members in name order",
       [](auto s) {
         // Added as c, a, b but expected as a, b, c: the encoder orders members by name, so the
         // bytes don't depend on insertion order.
         return std::vector<amf_value>{obj(s, {{"c", null_value()}, {"a", number(1.0)}, {"b", str(s, "x")}})};
       },
       b({0x03, 0x00, 0x01, 'a', 0x00}) + one +
           b({0x00, 0x01, 'b', 0x02, 0x00, 0x01, 'x', 0x00, 0x01, 'c', 0x05, 0x00, 0x00, 0x09})},
      {"typed object",
       [](auto s) { return std::vector<amf_value>{obj(s, {{"x", number(1.0)}}, traits(s, "Point"))}; },
       b({0x10, 0x00, 0x05, 'P', 'o', 'i', 'n', 't', 0x00, 0x01, 'x', 0x00}) + one + b({0x00, 0x00, 0x09})},
      {"strict array", [](auto s) { return std::vector<amf_value>{arr(s, {number(1.0), str(s, "x")})}; },
       b({0x0A, 0x00, 0x00, 0x00, 0x02, 0x00}) + one + b({0x02, 0x00, 0x01, 'x'})},
      {"strict array longer than its dense part",
       [](auto s) { return std::vector<amf_value>{arr(s, {null_value(), null_value()}, {}, 5)}; },
       b({0x0A, 0x00, 0x00, 0x00, 0x05, 0x05, 0x05, 0x06, 0x06, 0x06}), false},
      {"sparse element within the length",
       [](auto s) { return std::vector<amf_value>{arr(s, {null_value()}, {{2, boolean(true)}})}; },
       b({0x0A, 0x00, 0x00, 0x00, 0x03, 0x05, 0x06, 0x01, 0x01}), false},
      {"date", [](auto s) { return std::vector<amf_value>{date(s, 1.5e12)}; },
       b({0x0B}) + be_double(1.5e12) + b({0x00, 0x00})},
      {"xml document", [](auto s) { return std::vector<amf_value>{raw(s, type_xmldoc, xml_text())}; },
       b({0x0F, 0x00, 0x00, 0x00, 0x04, '<', 'a', '/', '>'})},
      {"object written twice becomes a reference",
       [](auto s) {
         // The outer object takes number 0 and the shared one number 1 when it is written under
         // "a". Its second use under "b" therefore shrinks to 07 00 01.
         const amf_value shared = obj(s, {});
         return std::vector<amf_value>{obj(s, {{"a", shared}, {"b", shared}})};
       },
       b({0x03, 0x00, 0x01, 'a', 0x03, 0x00, 0x00, 0x09, 0x00, 0x01, 'b', 0x07, 0x00, 0x01, 0x00, 0x00, 0x09})},
      {"object that contains itself",
       [](auto s) {
         // The object has to exist before its member can point at it, so it is created empty and
         // filled afterwards. The inner reference is 07 00 00, which works on reading only if an
         // object gets its number before its members are read.
         const int32_t self = empty_obj(s);
         add_member(s, self, "self", ref(self));
         return std::vector<amf_value>{ref(self)};
       },
       b({0x03, 0x00, 0x04, 's', 'e', 'l', 'f', 0x07, 0x00, 0x00, 0x00, 0x00, 0x09})},
      {"arrays and objects share one numbering",
       [](auto s) {
         // The array itself takes number 0, so the object inside it is 1 and the second element
         // becomes 07 00 01.
         const amf_value shared = obj(s, {});
         return std::vector<amf_value>{arr(s, {shared, shared})};
       },
       b({0x0A, 0x00, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x09, 0x07, 0x00, 0x01})},
      {"values of one message share one numbering",
       [](auto s) {
         // Numbering carries on from one top-level value to the next: the second value is just a
         // reference to number 0. Cutting the bytes after the first four leaves a complete
         // message, which is why this row is kept out of the truncation test.
         const amf_value shared = obj(s, {});
         return std::vector<amf_value>{shared, shared};
       },
       b({0x03, 0x00, 0x00, 0x09, 0x07, 0x00, 0x00}), true, false},
  };
}

TEST(Amf0LayoutTest, ValuesAreWrittenAsTheTableSays) {
  for (const layout_row& row : amf0_rows()) {
    SCOPED_TRACE(row.name);
    // A new store for each row makes reference numbers start at 0 again, as the expected bytes
    // assume.
    store_ptr store = new_store();
    const std::vector<amf_value> values = row.build(store.get());
    EXPECT_EQ(hex(encode_stream(values, store.get(), stream_format::amf0)), hex(row.bytes));
  }
}

TEST(Amf0LayoutTest, BytesReadBackAsTheValues) {
  for (const layout_row& row : amf0_rows()) {
    // Rows whose decoded form differs from the built one are still covered by the round-trip test,
    // which starts from the bytes.
    if (!row.decodes_to_built) continue;
    SCOPED_TRACE(row.name);
    store_ptr built = new_store();
    const std::vector<amf_value> expected = row.build(built.get());
    store_ptr read = new_store();
    const std::vector<amf_value> values = decode_stream(row.bytes, read.get(), stream_format::amf0);
    // Must stop the test on a mismatch, since the loop below indexes both vectors with the same i.
    ASSERT_EQ(values.size(), expected.size());
    // The two graphs sit in different stores, so indices can't be compared directly. One comparer
    // serves the whole row, and its reason is read only after equal() has failed.
    graph_compare compare(*built, *read);
    for (size_t i = 0; i < values.size(); ++i) EXPECT_TRUE(compare.equal(expected[i], values[i])) << compare.why;
  }
}

TEST(Amf0LayoutTest, DecodeEncodeDecodeGivesAnEqualValue) {
  for (const layout_row& row : amf0_rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(check_round_trip(row.bytes, stream_format::amf0), "");
  }
}

TEST(Amf0LayoutTest, EveryTruncationIsACleanError) {
  for (const layout_row& row : amf0_rows()) {
    // A prefix of a row with several values can itself be a valid message, so only single-value
    // rows must fail at each cut.
    if (!row.single_value) continue;
    SCOPED_TRACE(row.name);
    EXPECT_EQ(check_truncations(row.bytes, stream_format::amf0), "");
  }
}

// ---------------------------------------------------------------------------
// Typed values

TEST(Amf0TypedTest, EcmaArrayReadsBackFlaggedWithTheCursorAfterTheEnd) {
  store_ptr store = new_store();
  amf_object ecma(store.get(), true);
  ecma.ecma_array = true;
  ecma.set_null("a");
  // The wrapper writes straight into this buffer; version 0 selects AMF0 and is set before the
  // write.
  std::stringbuf sink;
  amf_serializer serializer(&sink);
  serializer.set_version(0);
  serializer.write(ecma);
  // Marker, 32-bit member count 1, the name "a" with its 16-bit length, null, then the empty name
  // and 0x09 that close the array: 12 bytes.
  const B expected = b({0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x61, 0x05, 0x00, 0x00, 0x09});
  ASSERT_EQ(hex(sink.str()), hex(expected));

  // The extra null byte proves that the reader stops by the format and not at the end of input:
  // the cursor must rest at offset 12 of 13.
  const B input = expected + b({0x05});
  amf_object read(store.get(), false);
  amf_deserializer deserializer(reinterpret_cast<const uint8_t*>(input.data()),
                                reinterpret_cast<const uint8_t*>(input.data() + input.size()));
  deserializer.set_version(0);
  deserializer.read(read);
  EXPECT_EQ(read.type(), type_ecma_array);
  EXPECT_EQ(read.amf0_marker, 0x08);
  EXPECT_EQ(store->item_as<amf_object_item>(read.index).dynamic_members.size(), 1u);
  EXPECT_EQ(deserializer.cursor, reinterpret_cast<const uint8_t*>(input.data()) + expected.size());

  EXPECT_EQ(check_truncations(expected, stream_format::amf0), "");
  EXPECT_EQ(check_round_trip(expected, stream_format::amf0), "");
  EXPECT_EQ(check_round_trip(expected, stream_format::mixed), "");

  // An ECMA array nested in another value is kept as a plain object.
  const B nested = b({0x03, 0x00, 0x01, 'e'}) + expected + b({0x00, 0x00, 0x09});
  EXPECT_EQ(check_round_trip(nested, stream_format::amf0), "");
}

TEST(Amf0TypedTest, EcmaArrayErrors) {
  store_ptr store = new_store();
  // The member count is binding in both directions. In the first case it says 2 but the second
  // name is empty; in the second it says 1 but the name "b" follows where the empty closing name
  // belongs.
  const struct {
    const char* name;
    B bytes;
  } cases[] = {
      {"empty name among the counted members", b({0x08, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 'a', 0x05, 0x00, 0x00,
                                                  0x05, 0x00, 0x00, 0x09})},
      {"no empty name after the counted members",
       b({0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 'a', 0x05, 0x00, 0x01, 'b', 0x05, 0x00, 0x00, 0x09})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    buffer_reader reader(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    amf_object target(store.get(), false);
    EXPECT_THROW(target.amf0_deserialize(reader), deserialize_fail);
  }
}

TEST(Amf0TypedTest, Int64InDouble) {
  std::stringbuf sink;
  amf_int64_indouble(1).amf0_serialize(sink);
  EXPECT_EQ(hex(sink.str()), hex(b({0x00, 0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})));

  // The fraction is cut towards zero, so -2.75 reads as -2 and not -3.
  const B bytes = b({0x00}) + be_double(-2.75);
  buffer_reader reader(bytes.data(), 9);
  amf_int64_indouble read;
  read.amf0_deserialize(reader);
  EXPECT_EQ(read.value, -2);

  // Eight bytes are the marker and only seven of the double's eight, so the read must throw.
  buffer_reader short_reader(bytes.data(), 8);
  EXPECT_THROW(read.amf0_deserialize(short_reader), deserialize_fail);

  // 9007199254740992 is 2^53, from where a double can no longer tell neighbouring integers apart.
  // A refused write still leaves one byte in the sink, so the caller can't go on using that
  // output.
  std::stringbuf refused;
  EXPECT_THROW(amf_int64_indouble(9007199254740992).amf0_serialize(refused), serialize_fail);
  EXPECT_EQ(hex(refused.str()), "00");  // the marker went out first
}

TEST(Amf0TypedTest, StringViewsAndDates) {
  // Four values back to back: a short string, a string with a 32-bit length, a date with a
  // non-zero time zone, and a null. Each read must end exactly where the next one starts.
  const B input = b({0x02, 0x00, 0x03, 'a', 'b', 'c', 0x0C, 0x00, 0x00, 0x00, 0x01, 'z', 0x0B}) + be_double(86400000.0) +
                  b({0xFF, 0x7F, 0x05});
  buffer_reader reader(input.data(), static_cast<uint32_t>(input.size()));
  amf0_string short_text, long_text;
  short_text.amf0_deserialize(reader);
  long_text.amf0_deserialize(reader);
  EXPECT_EQ(short_text.str(), "abc");
  // Offset 3 skips the marker and the two length bytes. Because the view points into the input,
  // the input must outlive it.
  EXPECT_EQ(short_text.view_data, input.data() + 3);  // a view, no copy
  EXPECT_EQ(long_text.str(), "z");

  store_ptr store = new_store();
  amf_date when(store.get(), false);
  when.amf0_deserialize(reader);  // the time zone is dropped whatever it holds
  const double ms = 86400000.0;
  uint64_t bits;
  // The date's value is the bit pattern of the double, not a count of milliseconds, so the
  // expected number is copied bit by bit instead of converted.
  std::memcpy(&bits, &ms, sizeof bits);
  EXPECT_EQ(when.value(), bits);
  EXPECT_TRUE(store->object_refs.empty());  // AMF0 dates take no reference number
  amf_null_type<1> null;
  null.amf0_deserialize(reader);
  EXPECT_TRUE(reader.at_end());

  std::stringbuf sink;
  amf0_string(input.data() + 3, 3).amf0_serialize(sink);
  when.amf0_serialize(sink);
  // The time zone read as FF 7F is written back as zero, so these date bytes don't survive a round
  // trip unchanged.
  EXPECT_EQ(hex(sink.str()), hex(b({0x02, 0x00, 0x03, 'a', 'b', 'c', 0x0B}) + be_double(86400000.0) + b({0, 0})));
}

TEST(Amf0TypedTest, ReadCheckedReadsOnlyWhatSuitsTheTarget) {
  store_ptr store = new_store();
  // The string fills offsets 0 to 3 and the object starts at 4. The object's empty name is
  // followed by 0x05 where the end marker 0x09 belongs.
  const B input = b({0x02, 0x00, 0x01, 'x', 0x03, 0x00, 0x00, 0x05});
  const auto* begin = reinterpret_cast<const uint8_t*>(input.data());
  amf_deserializer deserializer(begin, begin + input.size());
  deserializer.set_version(0);

  glog_capture logs;
  amf_object target(store.get(), false);
  deserializer.read_checked(target);  // a string is no object: nothing read
  EXPECT_FALSE(target.is_valid());
  EXPECT_EQ(deserializer.cursor, begin);
  // A type mismatch is an expected outcome for read_checked, so it is silent; damaged content
  // further down is logged.
  EXPECT_EQ(logs.size(), 0u);

  amf_string text(store.get(), false);
  deserializer.read_checked(text);
  EXPECT_EQ(text.str(), "x");
  EXPECT_EQ(deserializer.cursor, begin + 4);

  // The object's end marker is wrong: the reader is put back, the half-read
  // object stays in the store.
  deserializer.read_checked(target);
  EXPECT_EQ(deserializer.cursor, begin + 4);
  // The target is valid even though the read failed, so is_valid() is no sign of success here; the
  // unmoved cursor is.
  EXPECT_TRUE(target.is_valid());
  EXPECT_TRUE(logs.has(google::GLOG_ERROR, "Unexpected AMF0 marker 5"));

  // A plain read lets the mismatch through and leaves the cursor.
  amf_data_type<unsigned long long, 5> n;
  EXPECT_THROW(deserializer.read(n), type_unmatch_fail);
  EXPECT_EQ(deserializer.cursor, begin + 4);
  EXPECT_TRUE(logs.has(google::GLOG_ERROR, "Unexpected AMF0 marker 3"));
}

TEST(Amf0TypedTest, RemembersMarkersAndReferences) {
  store_ptr store = new_store();
  // An empty object, a reference to number 0 and an empty array.
  const B input = b({0x03, 0x00, 0x00, 0x09, 0x07, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00});
  buffer_reader reader(input.data(), static_cast<uint32_t>(input.size()));
  amf_object first(store.get(), false), again(store.get(), false);
  amf_array array(store.get(), false);
  first.amf0_deserialize(reader);
  again.amf0_deserialize(reader);
  array.amf0_deserialize(reader);
  EXPECT_EQ(first.amf0_marker, 0x03);
  EXPECT_EQ(first.reference, 0);
  EXPECT_EQ(again.amf0_marker, 0x07);
  // The number on the wire is 0, yet the field holds 1, while an object read in full holds 0. The
  // field is thus not the raw wire number.
  EXPECT_EQ(again.reference, 1);
  EXPECT_EQ(again.index, first.index);
  EXPECT_EQ(array.amf0_marker, 0x0A);
  // The object and the array were numbered; reading a reference adds no entry.
  EXPECT_EQ(store->object_refs.size(), 2u);
}

TEST(Amf0TypedTest, UnreadableMembersAndReferences) {
  store_ptr store = new_store();
  glog_capture logs;
  // A movie clip marker inside an object: the object keeps no members.
  const B clip = b({0x03, 0x00, 0x01, 'a', 0x05, 0x00, 0x01, 'b', 0x04, 0x00, 0x00, 0x09});
  buffer_reader reader(clip.data(), static_cast<uint32_t>(clip.size()));
  amf_object target(store.get(), false);
  EXPECT_THROW(target.amf0_deserialize(reader), deserialize_fail);
  EXPECT_TRUE(store->item_as<amf_object_item>(target.index).dynamic_members.empty());
  EXPECT_TRUE(logs.has(google::GLOG_ERROR, "Unexpected amf0 marker in recursive deserialize: \x04"));

  // Each marker stands as the sole element of an array. 0x09 is among them because it is only
  // accepted after an empty name, not as a value.
  for (int marker : {0x09, 0x0D, 0x0E, 0x11, 0x12, 0xFF}) {
    const B bytes = b({0x0A, 0x00, 0x00, 0x00, 0x01, marker});
    EXPECT_THROW(decode_stream(bytes, store.get(), stream_format::amf0), deserialize_fail) << marker;
  }
  // A reference to an object that was never read.
  const B dangling = b({0x03, 0x00, 0x01, 'a', 0x07, 0x00, 0x05, 0x00, 0x00, 0x09});
  amf_serialize_runtime::clear(store.get());
  EXPECT_THROW(decode_stream(dangling, store.get(), stream_format::amf0), reference_fail);
  // After clearing, no object is numbered, so even a reference to 0 must fail.
  amf_serialize_runtime::clear(store.get());
  EXPECT_THROW(decode_stream(b({0x07, 0x00, 0x00}), store.get(), stream_format::amf0), reference_fail);
}

TEST(Amf0TypedTest, ValuesWithoutAnAmf0Form) {
  store_ptr store = new_store();
  glog_capture logs;
  std::stringbuf sink;
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_THROW((amf_data_type<int, 3>(1).amf0_serialize(sink)), still_not_implied);
  amf3_apply_raw_type<type_xml> xml(store.get(), true);
  EXPECT_THROW(xml.amf0_serialize(sink), type_unmatch_fail);
  // The type number is appended to the message without a space, hence the 8 right after the last
  // word.
  EXPECT_TRUE(logs.has(google::GLOG_ERROR, "Unsupported type for AMF0 serialization8"));
  amf_pending_type<type_vector_int> vector(store.get(), true);
  EXPECT_THROW(vector.amf0_serialize(sink), still_not_implied);
  // The three refusals share this sink, so it shows that each of them throws before writing its
  // marker.
  EXPECT_EQ(sink.str(), "");

  // Inside an object, a byte array has no form either.
  static const std::string span = "\x01\x02";
  const amf_value holder = obj(store.get(), {{"b", raw(store.get(), type_bytearray, span)}});
  EXPECT_THROW(encode_stream({holder}, store.get(), stream_format::amf0), serialize_fail);
  EXPECT_TRUE(logs.has(google::GLOG_ERROR, "Could not serialize pending type 11"));
  // A class description is stored like other items and can be referenced, but it isn't a value, so
  // it fails with a different exception than the byte array.
  const amf_value traits_member = obj(store.get(), {{"t", ref(traits(store.get(), "T"))}});
  EXPECT_THROW(encode_stream({traits_member}, store.get(), stream_format::amf0), type_unmatch_fail);

  const B int_marker = b({0x04});
  buffer_reader reader(int_marker.data(), 1);
  amf_data_type<int, 3> integer_target;
  EXPECT_THROW(integer_target.amf0_deserialize(reader), still_not_implied);
}

TEST(Amf0TypedTest, NamesTooLongForSixteenBits) {
  store_ptr store = new_store();
  // Names carry a 16-bit length, so 65535 is the longest that fits. Unlike strings, they have no
  // long form to fall back on: member names and class names are both refused one character later.
  const std::string long_name(65536, 'n');
  std::stringbuf sink;
  EXPECT_THROW(encode_stream({obj(store.get(), {{long_name, null_value()}})}, store.get(), stream_format::amf0),
               serialize_fail);
  EXPECT_THROW(encode_stream({obj(store.get(), {}, traits(store.get(), long_name))}, store.get(), stream_format::amf0),
               serialize_fail);
  EXPECT_THROW(write_amf0_property_name(sink, long_name.c_str()), serialize_fail);
  EXPECT_EQ(sink.str(), "");  // nothing of the name was written
  write_amf0_property_name(sink, std::string(65535, 'n').c_str());
  EXPECT_EQ(sink.str().size(), 2u + 65535u);
}

TEST(Amf0TypedTest, ReferenceNumbersBeyondSixteenBitsAreRefused) {
  store_ptr store = new_store();
  std::vector<amf_value> elements;
  // With the array as 0, these objects take numbers 1 to 65536, one more than 16 bits can hold.
  for (int i = 0; i < 65536; ++i) elements.push_back(obj(store.get(), {}));
  elements.push_back(elements.back());  // number 65536 once the array itself is 0
  EXPECT_THROW(encode_stream({arr(store.get(), elements)}, store.get(), stream_format::amf0), serialize_fail);
  // Restarts the numbering, so that the second array is number 0 again.
  amf_serialize_runtime::clear(store.get());
  std::vector<amf_value> fitting;
  // One object fewer makes the last number 65535, the highest that can be written.
  for (int i = 0; i < 65535; ++i) fitting.push_back(obj(store.get(), {}));
  fitting.push_back(fitting.back());
  const B bytes = encode_stream({arr(store.get(), fitting)}, store.get(), stream_format::amf0);
  // A strict array has no end marker, so the reference to its last element forms the final three
  // bytes.
  EXPECT_EQ(hex(bytes.substr(bytes.size() - 3)), "07 FF FF");
}

TEST(Amf0ObjectSerializerTest, WritesExactlyWhatItIsTold) {
  std::stringbuf sink;
  // Writes directly to the sink as it is called, without building an object in a store. The caller
  // must open the object, follow each name with one value, and close it; properties stay in call
  // order and aren't sorted by name.
  amf0_object_serializer object(&sink);
  object.begin_object();
  object.property("app").value(amf0_string("live", 4));
  object.property("fpad").value(amf_bool(false));
  object.property("capabilities").value(amf_int64_indouble(15));
  object.property("swfUrl").value(amf_null_type<0>());
  object.end_object();
  const B expected = b({0x03, 0x00, 0x03, 'a', 'p', 'p', 0x02, 0x00, 0x04, 'l', 'i', 'v', 'e', 0x00, 0x04, 'f', 'p',
                        'a', 'd', 0x01, 0x00, 0x00, 0x0C}) +
                     "capabilities" + b({0x00}) + be_double(15.0) + b({0x00, 0x06}) + "swfUrl" +
                     b({0x06, 0x00, 0x00, 0x09});
  EXPECT_EQ(hex(sink.str()), hex(expected));

  // Builds an object from the free functions instead. Names go into the buffer directly and values
  // through the serializer, so the output is right only because both write to the same buffer in
  // turn.
  std::stringbuf pair;
  amf_serializer serializer(&pair);
  write_amf0_object_begin(serializer);
  write_amf0_property_name(pair, "k");
  serializer.set_version(0);
  serializer.write(amf_null_type<1>());
  write_amf0_object_end(serializer);
  EXPECT_EQ(hex(pair.str()), hex(b({0x03, 0x00, 0x01, 'k', 0x05, 0x00, 0x00, 0x09})));
}

// ---------------------------------------------------------------------------
// Limits on outside input

B nested_objects(size_t levels) {
  // Each level but the innermost opens an object with the single member "a", and the innermost is
  // empty. For levels = 2 this gives 03 00 01 'a', then 03 00 00 09, then the outer end 00 00 09.
  B out;
  for (size_t i = 1; i < levels; ++i) out += b({0x03, 0x00, 0x01, 'a'});
  out += b({0x03, 0x00, 0x00, 0x09});
  for (size_t i = 1; i < levels; ++i) out += b({0x00, 0x00, 0x09});
  return out;
}

TEST(Amf0LimitsTest, NestingIsLimited) {
  store_ptr store = new_store();
  // 256 levels is the deepest nesting accepted; one more is refused below.
  EXPECT_EQ(decode_stream(nested_objects(256), store.get(), stream_format::amf0).size(), 1u);
  EXPECT_EQ(check_round_trip(nested_objects(256), stream_format::amf0), "");
  amf_serialize_runtime::clear(store.get());
  EXPECT_THROW(decode_stream(nested_objects(257), store.get(), stream_format::amf0), deserialize_fail);
  // The depth must be counted back down while the exception unwinds, or later reads from the same
  // store would hit the limit too early.
  EXPECT_EQ(store->depth, 0u);
  // 100000 arrays, each holding the next, in 500000 bytes. Decoding recurses per level, so without
  // the limit such small input could exhaust the stack.
  B deep;
  for (int i = 0; i < 100000; ++i) deep += b({0x0A, 0x00, 0x00, 0x00, 0x01});
  amf_serialize_runtime::clear(store.get());
  EXPECT_THROW(decode_stream(deep, store.get(), stream_format::amf0), deserialize_fail);
}

TEST(Amf0LimitsTest, CountsFromTheInputReserveNothing) {
  store_ptr store = new_store();
  // Each input claims 4294967295 elements, members or bytes but holds at most one. Decoding must
  // run into the end of the input and report that, rather than first allocating room for the
  // claimed count.
  for (const B& bytes : {b({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x05}), b({0x08, 0xFF, 0xFF, 0xFF, 0xFF}),
                         b({0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}), b({0x0F, 0xFF, 0xFF, 0xFF, 0xFF})}) {
    EXPECT_THROW(decode_stream(bytes, store.get(), stream_format::amf0), reader_overbound);
  }
}

}  // namespace
}  // namespace rtmfplib::amf

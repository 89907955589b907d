/*
 * Exercises the AMF value store through the handles that read and write it: object, array, string,
 * date and raw-bytes handles, each naming an item in one amf_serialize_runtime by index. Most
 * tests run on a fixture with a fresh store and one object item, write through a handle and then
 * check either the getters or the stored items themselves. Together they pin which mismatches
 * throw, which fall back to a default, and which leave or clear the caller's output. The last two
 * tests need no store: they fix the exception texts and the abort on a dense array write outside
 * the reserve.
 */
#include "rtmfplib/source/rtmfpcomm/source/amf_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "rtmfplib/source/rtmfpcomm/source/amf_codec.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_internal.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_test_support.h"

namespace rtmfplib::amf {
namespace {

using test_support::bytes_of;

// Builds a number value as the store holds it: the bits of the double are copied out unchanged,
// then written most significant byte first into the integer field. The field therefore has wire
// order in memory, and reading it as a plain integer on a little-endian machine gives swapped
// bytes.
amf_data_type<unsigned long long, 5> number_of(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  amf_data_type<unsigned long long, 5> number;
  detail::store_be64(&number.value, bits);
  return number;
}

// Copies the eight bytes of the field exactly as they lie in memory, so a comparison with a
// literal byte list checks the stored order on a machine of either endianness.
std::string wire_bytes(const amf_data_type<unsigned long long, 5>& number) {
  return std::string(reinterpret_cast<const char*>(&number.value), 8);
}

// Gives each test its own store and one object item in it. A handle is only a store pointer plus
// an index, so tests can reach the same item through the handle or directly through item_as.
class AmfStoreTest : public ::testing::Test {
 protected:
  // Has to be declared before object, whose initializer calls store.get(); members are built in
  // declaration order and destroyed in reverse, so the store also outlives the handle.
  std::unique_ptr<amf_serialize_runtime, void (*)(amf_serialize_runtime*)> store{amf_serialize_runtime::create(),
                                                                                 amf_serialize_runtime::destroy};
  amf_object object{store.get(), true};

  // Looks in the dynamic members only, so a name held as a sealed member, or not held at all,
  // makes at() throw std::out_of_range.
  const amf_value& member(const std::string& name) {
    return store->item_as<amf_object_item>(object.index).dynamic_members.at(name);
  }
};

// Contrasts the strict getter with the forgiving ones: get_int throws for a missing name and, with
// another exception, for a wrong kind, while the _or getters return the default in both cases.
TEST_F(AmfStoreTest, GettersByKindAndDefaults) {
  auto& item = store->item_as<amf_object_item>(object.index);
  item.dynamic_members["n"] = number_of(2.0);
  item.dynamic_members["i"] = amf_data_type<int, 3>(7);
  item.dynamic_members["b"] = amf_bool(true);
  // All bits set is a NaN whichever way the bytes are ordered, so no number_of is needed. This
  // pattern makes get_number_or return its default, unlike the ordinary quiet NaN in the
  // conversion test below, which comes back as 2^53.
  item.dynamic_members["nan"] = amf_data_type<unsigned long long, 5>(~0ull);
  item.sealed_members["s"] = amf_data_type<int, 3>(9);
  item.sealed_members["i"] = amf_data_type<int, 3>(100);  // dynamic members are looked at first

  EXPECT_EQ(object.get_int("i"), 7);
  EXPECT_EQ(object.get_int("s"), 9);
  EXPECT_THROW(object.get_int("missing"), object_error);
  EXPECT_THROW(object.get_int("n"), type_unmatch_fail);
  EXPECT_EQ(object.get_int_or("n", -5), -5);  // a number is no integer
  EXPECT_EQ(object.get_int_or("missing", -5), -5);
  EXPECT_EQ(object.get_number_or("n", -5), 2);
  EXPECT_EQ(object.get_number_or("i", -5), -5);  // an integer is no number
  EXPECT_EQ(object.get_number_or("nan", -5), -5);
  EXPECT_TRUE(object.get_bool_or("b", false));
  EXPECT_FALSE(object.get_bool_or("n", false));
}

// Fractions are cut toward zero, and values out of range end at plus or minus 2^53 =
// 9007199254740992. A quiet NaN lands on the positive limit.
TEST_F(AmfStoreTest, NumberConversionsTruncateAndClamp) {
  const struct {
    double value;
    long long expected;
  } cases[] = {
      {1.5, 1},
      {-1.5, -1},
      {0.75, 0},
      {-0.0, 0},
      {4503599627370497.0, 4503599627370497},  // 2^52 + 1, exact
      {9007199254740991.0, 9007199254740991},
      {1e300, 9007199254740992},
      {-std::numeric_limits<double>::infinity(), -9007199254740992},
      {std::numeric_limits<double>::quiet_NaN(), 9007199254740992},
  };
  auto& item = store->item_as<amf_object_item>(object.index);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    item.dynamic_members["x"] = number_of(c.value);
    // The default 12345 equals none of the expected values, so a conversion that wrongly fell back
    // to it would fail here.
    EXPECT_EQ(object.get_number_or("x", 12345), c.expected);
  }
}

// The largest accepted magnitude is 2^53 - 1. Its double has the exponent field 0x433 (1075 - 1023
// = 52) and 52 mantissa bits set, which gives the bytes 43 3F FF and so on.
TEST_F(AmfStoreTest, SetNumberStoresDoubleBitsAndRefusesBeyondTwoToTheFiftyThree) {
  object.set_number("x", 9007199254740991);
  EXPECT_EQ(wire_bytes(boost::get<amf_data_type<unsigned long long, 5>>(member("x"))),
            bytes_of({0x43, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_THROW(object.set_number("x", 9007199254740992), serialize_fail);
  // The smallest long long has no positive counterpart in its type, so a range check that negated
  // its argument would overflow on it.
  EXPECT_THROW(object.set_number("x", std::numeric_limits<long long>::min()), serialize_fail);
  EXPECT_EQ(object.get_number_or("x", 0), 9007199254740991);  // untouched
  object.set_number("x", -9007199254740991);
  EXPECT_EQ(object.get_number_or("x", 0), -9007199254740991);
  object.set_number("zero", 0);
  EXPECT_EQ(wire_bytes(boost::get<amf_data_type<unsigned long long, 5>>(member("zero"))), std::string(8, '\0'));
}

// A setter may replace a value of its own kind but not one of another kind; the mismatch surfaces
// as boost::bad_get, not as one of the AMF exceptions.
TEST_F(AmfStoreTest, SettersKeepTheKindOfAnExistingMember) {
  object.set_string("s", "text");
  EXPECT_THROW(object.set_int("s", 1), boost::bad_get);
  EXPECT_THROW(object.set_bool("s", true), boost::bad_get);
  EXPECT_THROW(object.set_undefined("s"), boost::bad_get);
  object.set_int("i", 1);
  object.set_int("i", 2);
  EXPECT_EQ(object.get_int("i"), 2);
  EXPECT_THROW(object.set_string("i", "x"), boost::bad_get);
  EXPECT_THROW(object.set_number("i", 1), boost::bad_get);
  object.set_null("z");
  object.set_null("z");
  EXPECT_THROW(object.set_undefined("z"), boost::bad_get);
  object.set_undefined("u");
  EXPECT_EQ(member("u").which(), value_undefined);
  object.set_bool("b", true);
  object.set_bool("b", false);
  EXPECT_TRUE(object.get_bool_or("missing", true));
  // The default is true, so a false result can only come from the stored member and shows that the
  // second set_bool took effect.
  EXPECT_FALSE(object.get_bool_or("b", true));
  std::string out;
  object.get_string("s", out);
  EXPECT_EQ(out, "text");
}

TEST_F(AmfStoreTest, SetStringReusesItsItem) {
  // Counted after the fixture has created its object item, so the difference below is caused by
  // the string alone: the first set adds one item and the second writes into it.
  const size_t before = store->items.size();
  object.set_string("s", "one");
  object.set_cstring("s", "two");
  EXPECT_EQ(store->items.size(), before + 1);
  std::string out;
  object.get_string("s", out);
  EXPECT_EQ(out, "two");

  // A reference member still without an item gets one.
  object.set_reference("r", amf_reference_type(store.get()));
  object.set_string("r", "three");
  object.get_string("r", out);
  EXPECT_EQ(out, "three");
}

// The two getters treat a mismatch differently: get_string leaves its output alone when no string
// item is there to read, while get_reference resets the handle it was given.
TEST_F(AmfStoreTest, GetStringAndReferenceLeaveOrClearTheirOutputs) {
  amf_object child(store.get(), true);
  object.set_reference("child", child);
  object.set_reference("empty", amf_reference_type(store.get()));
  object.set_int("i", 3);

  std::string out = "unchanged";
  object.get_string("missing", out);
  object.get_string("i", out);
  object.get_string("empty", out);
  EXPECT_EQ(out, "unchanged");
  // Here the reference does lead to an item, but an object rather than a string, so the call
  // throws instead of leaving the output alone.
  EXPECT_THROW(object.get_string("child", out), type_unmatch_fail);

  amf_object handle(store.get(), false);
  object.get_reference("child", handle);
  EXPECT_EQ(handle.index, child.index);
  // The handle still points at child from the call before, so the invalid result proves that it
  // was cleared and not merely left unset.
  object.get_reference("i", handle);
  EXPECT_FALSE(handle.is_valid());

  auto& item = store->item_as<amf_object_item>(object.index);
  // Index 1000 lies far past the few items this store holds, so following the reference has to
  // fail on the range check.
  item.dynamic_members["far"] = amf_item_ref{1000};
  EXPECT_THROW(object.get_string("far", out), reference_fail);
}

// An object's type follows from its state: traits make it typed, the ecma_array flag then takes
// precedence over the traits, and a handle without an item still reports a plain object.
TEST_F(AmfStoreTest, TypesOfObjectsAndStrings) {
  EXPECT_EQ(object.type(), type_object);
  amf_traits_ref traits(store.get(), true);
  amf_object typed(store.get(), true, traits.index);
  EXPECT_EQ(typed.type(), type_typed_object);
  typed.ecma_array = true;
  EXPECT_EQ(typed.type(), type_ecma_array);
  EXPECT_EQ(amf_object(store.get(), false).type(), type_object);

  amf_string text(store.get(), true);
  EXPECT_EQ(text.type(), type_string);
  // 65536 is one more than a 16-bit length field can express, hence the long string type.
  text.assign(std::string(65536, 'x'));
  EXPECT_EQ(text.type(), type_long_string);
  EXPECT_EQ(text.length(), 65536u);
  EXPECT_EQ(amf0_string("abc", 3).type(), type_string);
  EXPECT_EQ(amf_bool(true).type(), type_true);
  EXPECT_EQ(amf_bool(false).type(), type_false);
}

// An index below the reserve goes to the dense part, one below twice the reserve first doubles it,
// and a larger one goes to the sparse map. The reserve starts at 128, so 300 is sparse (not below
// 256) while 200 triggers the doubling. After each doubling, sparse entries that now fit move over
// and sparse_min is recomputed.
TEST_F(AmfStoreTest, ArrayPlacementBetweenDenseAndSparseParts) {
  amf_array array(store.get(), true);
  amf_string element(store.get(), true);
  auto& item = store->item_as<amf_array_item>(array.index);

  array.set_reference(0, element);
  array.set_reference(300, element);  // beyond 2 x 128
  EXPECT_EQ(array.length(), 301u);
  EXPECT_EQ(item.dense.size(), 1u);
  EXPECT_EQ(item.sparse.count(300), 1u);
  EXPECT_EQ(item.sparse_min, 300u);

  array.set_reference(200, element);  // doubles the reserve to 256
  EXPECT_EQ(item.dense_capacity, 256u);
  EXPECT_EQ(item.dense.size(), 201u);
  EXPECT_EQ(item.dense[100].which(), value_undefined);  // the gap
  EXPECT_EQ(item.sparse.count(300), 1u);
  EXPECT_EQ(array.length(), 301u);

  array.set_reference(600, element);  // beyond 2 x 256
  array.set_reference(260, element);  // doubles to 512: 300 moves to the dense part, 600 stays
  EXPECT_EQ(item.dense_capacity, 512u);
  EXPECT_EQ(item.dense.size(), 301u);
  ASSERT_EQ(item.sparse.size(), 1u);
  EXPECT_EQ(item.sparse_min, 600u);
  array.set_reference(1000, element);  // doubles to 1024: the sparse part empties
  EXPECT_EQ(item.dense_capacity, 1024u);
  EXPECT_TRUE(item.sparse.empty());
  // The largest 32-bit value marks an empty sparse part, so every real index compares lower.
  EXPECT_EQ(item.sparse_min, 0xFFFFFFFFu);
  EXPECT_EQ(item.dense.size(), 1001u);
  // The length is the highest index ever placed plus one, whichever part holds it: 1000 gives
  // 1001.
  EXPECT_EQ(array.length(), 1001u);

  amf_reference_type out(store.get());
  array.get_reference(300, out);
  EXPECT_EQ(out.index, element.index);
  array.get_reference(2000, out);
  EXPECT_FALSE(out.is_valid());
  std::string text = "unchanged";
  array.get_string(100, text);  // undefined element
  EXPECT_EQ(text, "unchanged");

  // An element of another kind is not overwritten.
  EXPECT_THROW(array.set_reference(100, element), boost::bad_get);
  // An empty reference is of the same kind as a filled one, so unlike the undefined element above
  // it may replace what is there.
  array.set_reference(0, amf_reference_type(store.get()));
  array.get_reference(0, out);
  EXPECT_FALSE(out.is_valid());
}

// The input is an AMF0 object: marker 03, the name "a" with a 16-bit length, string marker 02 with
// "b", then an empty name and 09 as the end.
TEST_F(AmfStoreTest, ClearEmptiesTheStoreAndOldHandlesFail) {
  const std::string input = bytes_of({0x03, 0x00, 0x01, 0x61, 0x02, 0x00, 0x01, 0x62, 0x00, 0x00, 0x09});
  amf_object read(store.get(), false);
  amf_deserializer deserializer(reinterpret_cast<const uint8_t*>(input.data()),
                                reinterpret_cast<const uint8_t*>(input.data() + input.size()));
  deserializer.set_version(0);
  deserializer.read(read);
  std::string text;
  read.get_string("a", text);
  EXPECT_EQ(text, "b");

  amf_serialize_runtime::clear(store.get());
  EXPECT_TRUE(store->items.empty());
  EXPECT_TRUE(store->object_refs.empty());
  // The handle keeps its index across the clear, but the item list is now empty, so the index is
  // out of range.
  EXPECT_THROW(read.get_string("a", text), reference_fail);
  // Both calls have to accept a null store and return.
  amf_serialize_runtime::clear(nullptr);
  amf_serialize_runtime::destroy(nullptr);
}

// The valid indexes run from 0 to size - 1, so -1 and size are the nearest values on either side
// that must fail.
TEST_F(AmfStoreTest, ItemAccessChecksIndexAndKind) {
  EXPECT_THROW(store->item_at(-1), reference_fail);
  EXPECT_THROW(store->item_at(static_cast<int32_t>(store->items.size())), reference_fail);
  EXPECT_THROW(store->item_as<amf_array_item>(object.index), type_unmatch_fail);
  amf_date date(store.get(), true);
  EXPECT_EQ(date.value(), 0u);
  amf_readable_raw raw(store.get(), true, type_bytearray);
  const uint8_t span[] = {1, 2, 3};
  raw.assign(span, 3);
  // The handle keeps the caller's pointer instead of copying the bytes, so the span has to outlive
  // its use.
  EXPECT_EQ(raw.data(), span);
  EXPECT_EQ(raw.size(), 3u);
  amf_array array(nullptr, false);
  EXPECT_THROW(array.length(), reference_fail);
}

// The texts are compared character by character, so changing one, even its spelling, fails here.
TEST(AmfErrorsTest, FixedTexts) {
  EXPECT_STREQ(deserialize_fail().what(), "AMF Deserialize failure");
  EXPECT_STREQ(serialize_fail().what(), "AMF serialize failure");
  EXPECT_STREQ(reference_fail().what(), "AMF reference error");
  EXPECT_STREQ(type_unmatch_fail().what(), "AMF type unmatch");
  EXPECT_STREQ(object_error().what(), "AMF object acess error");
}

// With a reserve of 4 the valid indexes are 0 to 3, so 4 is the first to abort. The expected
// message is a regular expression matched against the child's stderr, which is why its parentheses
// are escaped.
TEST(AmfArrayDeathTest, DenseElementBeyondTheReserveAborts) {
  amf_array_item array;
  array.dense_capacity = 4;
  EXPECT_DEATH(detail::place_dense_element(array, 4, amf_value()), "Assert failed: ind < arr.dense_arr.capacity\\(\\)");
}

}  // namespace
}  // namespace rtmfplib::amf

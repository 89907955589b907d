// Writing a value, reading the text back and writing again gives the same
// text in both writer forms; integers, booleans, null, strings and
// containers of them come back as equal values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "engine/json/reader.h"
#include "engine/json/value.h"
#include "engine/json/writer.h"

namespace json {
namespace {

// The written text does not keep the width or signedness of an integer, so the four integer types
// count as one kind.
bool isInteger(const Value& v) {
  return v.type() == intValue || v.type() == uintValue || v.type() == int64Value || v.type() == uint64Value;
}

// The type is tested first because asInt64 turns a large unsigned value negative:
// 18446744073709551615 would come out as -1.
bool isNegative(const Value& v) { return (v.type() == intValue || v.type() == int64Value) && v.asInt64() < 0; }

// Equality up to the integer width: the reader reads every integer as a
// 64-bit value, and sparse arrays come back dense with nulls.
bool sameValue(const Value& a, const Value& b) {
  // Signs must agree before the values are compared. -1 and 18446744073709551615 share the same 64
  // bits and would otherwise pass as equal.
  if (isInteger(a) || isInteger(b)) {
    if (!isInteger(a) || !isInteger(b) || isNegative(a) != isNegative(b)) return false;
    return isNegative(a) ? a.asInt64() == b.asInt64() : a.asUInt64() == b.asUInt64();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case stringValue:
    case booleanValue:
      return a.asString() == b.asString();
    case realValue:
      return a.asDouble() == b.asDouble();
    case arrayValue:
      // size() is the highest index plus one, so an array holding only indexes 0 and 3 has size 4,
      // like the four entries it is read back as.
      if (a.size() != b.size()) return false;
      // The const operator[] gives null for a gap, which matches the null that was written in its
      // place.
      for (uint32_t i = 0; i < a.size(); ++i)
        if (!sameValue(a[static_cast<int>(i)], b[static_cast<int>(i)])) return false;
      return true;
    case objectValue:
      if (a.getMemberNames() != b.getMemberNames()) return false;
      for (const std::string& name : a.getMemberNames())
        if (!sameValue(a.get(name), b.get(name))) return false;
      return true;
    // Two nulls are equal by type alone.
    default:
      return true;
  }
}

// Builds random value trees from a seed. The tests use fixed seeds so that a failing run can be
// repeated.
class RandomValues {
 public:
  explicit RandomValues(uint32_t seed) : generator_(seed) {}

  Value make(int depth, bool withReals) {
    // Below depth 3 only the first eight kinds can be drawn, which leaves out arrays and objects.
    // This ends the recursion: containers occur at depths 0 to 3 and their deepest entries at 4.
    const int kind = pick(depth > 3 ? 8 : 10);
    switch (kind) {
      case 0:
        return Value();
      case 1:
        return Value(pick(2) == 1);
      case 2:
        return Value(static_cast<int32_t>(generator_()));
      case 3:
        return Value(static_cast<uint32_t>(generator_()));
      case 4: {
        // The reader takes magnitudes from -9223372036854775799 up as integers.
        const int64_t value = static_cast<int64_t>(wide());
        return Value(value < -9223372036854775799LL ? value / 2 : value);
      }
      case 5: {
        // ... and up to 18446744073709551609.
        const uint64_t value = wide();
        return Value(value > 18446744073709551609ULL ? value / 2 : value);
      }
      case 6:
        // Without reals this kind still yields something, an integer from 0 to 999.
        return withReals ? Value(real()) : Value(static_cast<int64_t>(pick(1000)));
      case 7:
        return Value(text());
      case 8: {
        Value array(arrayValue);
        const int count = pick(6);
        for (int i = 0; i < count; ++i) {
          // An index may run ahead by up to 2, leaving a gap or being met again. If i = 1 lands on
          // 3, then i = 2 is inserted before it and i = 3 overwrites it.
          const int index = pick(4) == 0 ? i + pick(3) : i;  // sometimes sparse
          array[index] = make(depth + 1, withReals);
        }
        return array;
      }
      default: {
        Value object(objectValue);
        const int count = pick(6);
        // Random names can repeat, the empty one above all, so an object may end up with fewer
        // than count members.
        for (int i = 0; i < count; ++i) object[text()] = make(depth + 1, withReals);
        return object;
      }
    }
  }

 private:
  // Gives 0 to bound - 1; bound must be positive, as the remainder by zero is undefined.
  int pick(int bound) { return static_cast<int>(generator_() % static_cast<uint32_t>(bound)); }
  // The random shift of 0 to 63 bits spreads the results over all magnitudes; unshifted, nearly
  // all would be huge.
  uint64_t wide() {
    const uint64_t value = (static_cast<uint64_t>(generator_()) << 32) | generator_();
    return value >> pick(64);
  }
  double real() {
    const double mantissa = static_cast<double>(static_cast<int32_t>(generator_())) / 1000.0;
    const double value = mantissa * std::pow(10.0, pick(40) - 20);
    return value == 0.0 ? 0.5 : value;  // never a negative zero
  }
  std::string text() {
    std::string text;
    const int length = pick(12);
    for (int i = 0; i < length; ++i) {
      // Mostly letters, sometimes any byte but NUL (escapes, quotes, UTF-8).
      text += pick(3) == 0 ? static_cast<char>(1 + pick(255)) : static_cast<char>('a' + pick(26));
    }
    return text;
  }

  std::mt19937 generator_;
};

// Compares text with text, not value with value, because writing a real rounds it to ten digits.
// The first writing may lose digits; the second must not change anything further.
template <typename WriterType>
void expectFixedPoint(const Value& value) {
  WriterType writer;
  const std::string first = writer.write(value);
  Reader reader;
  Value reread;
  ASSERT_TRUE(reader.parse(first, reread)) << reader.getFormattedErrorMessages() << first;
  ASSERT_EQ(writer.write(reread), first);
}

TEST(JsonRoundTripTest, WrittenTextIsAFixedPoint) {
  RandomValues values(20240611);
  for (int i = 0; i < 3000; ++i) {
    const Value value = values.make(0, true);
    expectFixedPoint<FastWriter>(value);
    expectFixedPoint<StyledWriter>(value);
  }
}

// Reals are left out since their rounding would break strict equality.
TEST(JsonRoundTripTest, ValuesWithoutRealsComeBackEqual) {
  RandomValues values(99);
  for (int i = 0; i < 3000; ++i) {
    const Value value = values.make(0, false);
    for (const std::string& text : {value.toFastString(), value.toStyledString()}) {
      Value reread;
      ASSERT_TRUE(reread.parse(text)) << text;
      ASSERT_TRUE(sameValue(value, reread)) << text;
    }
  }
}

// 1e+20 stays a real because its text has an exponent, while 1.0 is written without a fraction and
// so returns as an integer.
TEST(JsonRoundTripTest, RealsKeepTenSignificantDigits) {
  struct Case {
    double value;
    ValueType rereadType;
    std::string text;
  };
  const Case cases[] = {
      {1.0, int64Value, "1"},  // a whole real comes back as an integer
      {-250.0, int64Value, "-250"},
      {3.14159265358979, realValue, "3.141592654"},
      {1e20, realValue, "1e+20"},
      {0.1, realValue, "0.1"},
  };
  for (const Case& c : cases) {
    const std::string text = Value(c.value).toFastString();
    EXPECT_EQ(text, c.text);
    Value reread;
    ASSERT_TRUE(reread.parse(text));
    EXPECT_EQ(reread.type(), c.rereadType) << text;
    EXPECT_EQ(reread.toFastString(), text);
  }
}

}  // namespace
}  // namespace json

/*
 * Checks the byte cursors, the VLU coding, the address record and the stream output against
 * literal byte strings. Most tests write a value into a local buffer or a stringbuf and compare
 * the bytes, or read a literal and compare both the value and the cursor position. The position
 * matters because fixed-size reads must leave the cursor alone on failure, while a failed VLU read
 * keeps what it has consumed.
 */
#include "rtmfplib/source/rtmfpcomm/source/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace rtmfplib {
namespace {

// Takes ints so that values above 0x7F can be listed without a narrowing error, and appends them
// one at a time so that zero bytes stay in the string.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// Covers only the bytes up to the cursor, so leftovers from an earlier writer on the same buffer
// do not show.
std::string written(const buffer_writer& writer) {
  return std::string(reinterpret_cast<const char*>(writer.start), writer.size());
}

// A null range of size 0 is a valid reader: operations of length 0 succeed, and offset 0 is both
// its start and its end.
TEST(BufferReaderTest, EmptyReaderRefusesBytesButAcceptsZeroLengthOperations) {
  buffer_reader reader(nullptr, 0);
  EXPECT_THROW(reader.read_u8(), reader_overbound);
  reader.skip(0);
  char sink = 0;
  reader.read_bytes(&sink, 0);
  reader.seek(0);
  EXPECT_THROW(reader.seek(1), reader_overbound);
  EXPECT_EQ(reader.position(), 0u);
}

// The widths 1 + 2 + 4 + 8 use up exactly the 15 bytes, so the next read has to fail.
TEST(BufferReaderTest, ReadsBigEndianAndStopsAtTheEnd) {
  const std::string data = bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D,
                                  0x0E, 0x0F});
  buffer_reader reader(data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_EQ(reader.read_u8(), 0x01);
  EXPECT_EQ(reader.read_u16(), 0x0203);
  EXPECT_EQ(reader.read_u32(), 0x04050607u);
  EXPECT_EQ(reader.read_u64(), 0x08090A0B0C0D0E0Full);
  EXPECT_THROW(reader.read_u8(), reader_overbound);

  // A read that does not fit leaves the cursor where it was.
  buffer_reader shorter(data.data(), 3);
  // Leaves two of the three bytes, so each failing call below asks for more than remains, and the
  // position must still be 1 after all of them.
  shorter.skip(1);
  EXPECT_THROW(shorter.read_u32(), reader_overbound);
  EXPECT_THROW(shorter.skip(3), reader_overbound);
  char two[2];
  EXPECT_THROW(shorter.read_bytes(two, 3), reader_overbound);
  EXPECT_EQ(shorter.position(), 1u);
  EXPECT_EQ(shorter.read_u16(), 0x0203);  // the last bytes still read
  EXPECT_THROW(shorter.read_u8(), reader_overbound);
  shorter.seek(0);
  EXPECT_EQ(shorter.read_u8(), 0x01);
}

struct VluCase {
  uint64_t value;
  uint32_t size;
  std::string encoding;  // empty when only the size is pinned
};

// The rows sit on both sides of each length change, such as 127 and 128 or 16383 and 16384. 300 is
// 2 * 128 + 44, hence 82 2C. Every value fits 32 bits, so the casts below lose nothing and the
// 32-bit, 64-bit and stream forms must all give the same bytes.
TEST(VluTest, BoundariesAndExamples) {
  const std::vector<VluCase> cases = {
      {0, 1, bytes({0x00})},
      {127, 1, bytes({0x7F})},
      {128, 2, bytes({0x81, 0x00})},
      {300, 2, bytes({0x82, 0x2C})},
      {16383, 2, bytes({0xFF, 0x7F})},
      {16384, 3, bytes({0x81, 0x80, 0x00})},
      {2097151, 3, bytes({0xFF, 0xFF, 0x7F})},
      {2097152, 4, bytes({0x81, 0x80, 0x80, 0x00})},
      {268435455, 4, bytes({0xFF, 0xFF, 0xFF, 0x7F})},
      {268435456, 5, bytes({0x81, 0x80, 0x80, 0x80, 0x00})},
      {4294967295u, 5, bytes({0x8F, 0xFF, 0xFF, 0xFF, 0x7F})},
  };
  for (const VluCase& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(vlu_size(c.value), c.size);

    uint8_t buffer[16];
    buffer_writer writer(buffer, sizeof buffer);
    writer.write_vlu32(static_cast<uint32_t>(c.value));
    EXPECT_EQ(written(writer), c.encoding);

    buffer_writer writer64(buffer, sizeof buffer);
    writer64.write_vlu64(c.value);
    EXPECT_EQ(written(writer64), c.encoding);

    std::stringbuf sink;
    amf::put_vlu32(sink, static_cast<uint32_t>(c.value));
    EXPECT_EQ(sink.str(), c.encoding);

    buffer_reader reader(c.encoding.data(), static_cast<uint32_t>(c.encoding.size()));
    EXPECT_EQ(reader.read_vlu32(), c.value);
    // Decoding must also use up the whole encoding, not just arrive at the right value.
    EXPECT_TRUE(reader.at_end());
    buffer_reader reader64(c.encoding.data(), static_cast<uint32_t>(c.encoding.size()));
    EXPECT_EQ(reader64.read_vlu64(), c.value);
  }
}

// The values take 6, 8, 9 and 10 bytes; 2^56 - 1 is the last to fit into eight groups of seven
// bits. The buffer holds exactly the 10-byte maximum.
TEST(VluTest, SixtyFourBitSizesAndRoundTrips) {
  EXPECT_EQ(vlu_size(uint64_t{1} << 63), 10u);
  EXPECT_EQ(vlu_size(vlu_none()), 10u);
  EXPECT_EQ(vlu_none(), 0xFFFFFFFFFFFFFFFFull);
  for (uint64_t value : {uint64_t{1} << 35, (uint64_t{1} << 56) - 1, uint64_t{1} << 56, vlu_none()}) {
    SCOPED_TRACE(value);
    uint8_t buffer[10];
    buffer_writer writer(buffer, sizeof buffer);
    writer.write_vlu64(value);
    EXPECT_EQ(writer.size(), vlu_size(value));
    buffer_reader reader(buffer, writer.size());
    EXPECT_EQ(reader.read_vlu64(), value);
  }
}

// Separates two failures: too many continuation bytes gives bit7var_overflow, while data that ends
// inside a VLU gives reader_overbound.
TEST(VluTest, OverlongAndShortForms) {
  // A sixth byte is present, so the error comes from the limit of five bytes and not from the end
  // of the data.
  const std::string five_continuations = bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x00});
  buffer_reader overlong(five_continuations.data(), 6);
  EXPECT_THROW(overlong.read_vlu32(), bit7var_overflow);
  EXPECT_EQ(overlong.position(), 5u);  // the bytes stay consumed

  const std::string zero = bytes({0x80, 0x80, 0x80, 0x80, 0x00});
  buffer_reader padded(zero.data(), 5);
  // Leading groups of zero are accepted, so an encoding longer than necessary still decodes, here
  // to 0.
  EXPECT_EQ(padded.read_vlu32(), 0u);

  // A 5-byte value keeps only its low 32 bits.
  const std::string wide = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
  buffer_reader truncating(wide.data(), 5);
  EXPECT_EQ(truncating.read_vlu32(), 0xFFFFFFFFu);

  // All ten bytes are read before the limit is reached, so the overflow is reported although no
  // data remains.
  const std::string ten(10, static_cast<char>(0x80));
  buffer_reader overlong64(ten.data(), 10);
  EXPECT_THROW(overlong64.read_vlu64(), bit7var_overflow);

  const std::string cut = bytes({0x81, 0x80});
  buffer_reader short_read(cut.data(), 2);
  EXPECT_THROW(short_read.read_vlu32(), reader_overbound);
  EXPECT_EQ(short_read.position(), 2u);  // what was read before the missing byte stays read
}

// Checks both record lengths, 7 and 19 bytes, in both directions. Port 1935 is 0x078F and
// therefore ends the IPv4 record as 07 8F.
TEST(AddressRecordTest, Ipv4AndIpv6Records) {
  rtmfp_address v4;
  v4.origin = 2;
  const uint32_t loopback = 0x7F000001;
  // The address field takes IPv4 as a host-order integer, so the variable is copied in as it is
  // and the writer produces the network order.
  std::memcpy(v4.address, &loopback, 4);
  v4.port = 1935;
  uint8_t buffer[32];
  buffer_writer writer(buffer, sizeof buffer);
  writer.write_address(v4);
  EXPECT_EQ(written(writer), bytes({0x02, 0x7F, 0x00, 0x00, 0x01, 0x07, 0x8F}));

  // Flag bits 2-6 are ignored when reading.
  const std::string record = bytes({0x7E, 0x7F, 0x00, 0x00, 0x01, 0x07, 0x8F});
  buffer_reader reader(record.data(), 7);
  rtmfp_address read;
  reader.read_address(read);
  EXPECT_EQ(read.origin, 2u);
  EXPECT_EQ(read.is_ipv6, 0);
  EXPECT_EQ(read.port, 1935);
  EXPECT_EQ(std::memcmp(read.address, &loopback, 4), 0);

  // 0x81 combines the IPv6 bit with origin 1, and 04 D2 is port 1234. The result goes into the
  // struct that already holds the IPv4 record, so each field has to be overwritten.
  std::string v6 = bytes({0x81});
  for (int i = 0; i < 16; ++i) v6.push_back(static_cast<char>(i));
  v6 += bytes({0x04, 0xD2});
  buffer_reader reader6(v6.data(), static_cast<uint32_t>(v6.size()));
  reader6.read_address(read);
  EXPECT_TRUE(reader6.at_end());
  EXPECT_EQ(read.is_ipv6, 1);
  EXPECT_EQ(read.origin, 1u);
  EXPECT_EQ(read.address[15], 15);
  EXPECT_EQ(read.port, 1234);
  buffer_writer writer6(buffer, sizeof buffer);
  writer6.write_address(read);
  EXPECT_EQ(written(writer6), v6);

  // An IPv6 flag with only IPv4 bytes behind it: refused, cursor unchanged.
  const std::string cut = bytes({0x80, 0x7F, 0x00, 0x00, 0x01, 0x07, 0x8F});
  buffer_reader short_reader(cut.data(), 7);
  EXPECT_THROW(short_reader.read_address(read), reader_overbound);
  // The flag byte was only looked at, so the failed read has not consumed even that one.
  EXPECT_EQ(short_reader.position(), 0u);
}

// The first writer is filled to the last byte, then refuses a single one more.
TEST(BufferWriterTest, RefusesWhatDoesNotFitAndWritesNothingOfIt) {
  uint8_t buffer[4];
  buffer_writer writer(buffer, sizeof buffer);
  writer.write_u32(0x01020304);
  EXPECT_THROW(writer.write_u8(5), writer_overbound);
  EXPECT_EQ(written(writer), bytes({0x01, 0x02, 0x03, 0x04}));

  // With two of three bytes used, each refused value needs at least two: 300 takes two as a VLU
  // and the default IPv4 record seven. None may leave a partial byte, which the final one-byte VLU
  // confirms by fitting exactly.
  buffer_writer small(buffer, 3);
  small.write_u16(0xA1B2);
  EXPECT_THROW(small.write_u16(1), writer_overbound);
  EXPECT_THROW(small.write_vlu32(300), writer_overbound);
  rtmfp_address address;
  EXPECT_THROW(small.write_address(address), writer_overbound);
  EXPECT_EQ(small.size(), 2u);
  small.write_vlu32(127);
  EXPECT_EQ(written(small), bytes({0xA1, 0xB2, 0x7F}));
}

// The bytes count up across the calls, so a swapped byte order or a wrong width in any of the four
// functions shifts or reorders the result.
TEST(StreamOutputTest, PutsBigEndianIntegers) {
  std::stringbuf sink;
  amf::put_u8(sink, 0xAB);
  amf::put_u16(sink, 0x0102);
  amf::put_u32(sink, 0x03040506);
  amf::put_u64(sink, 0x0708090A0B0C0D0Eull);
  EXPECT_EQ(sink.str(), bytes({0xAB, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D,
                               0x0E}));
}

// Pins the exact texts, so code or logs that match on them notice a change here first.
TEST(ByteBufferErrorsTest, FixedTexts) {
  EXPECT_STREQ(reader_overbound().what(), "Reader overbound");
  EXPECT_STREQ(writer_overbound().what(), "Writer overbound");
  EXPECT_STREQ(bit7var_overflow().what(), "7 bit variable integar excceed expected size");
  EXPECT_STREQ(still_not_implied().what(), "Call a function which is still not implied");
}

}  // namespace
}  // namespace rtmfplib

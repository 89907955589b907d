#include "engine/protocol/cdn/rtmp_chunk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/rtmp_fixture.h"

namespace protocol::cdn::rtmp {
namespace {

namespace bytes = testing_support::rtmp_bytes;

std::string encodeToText(uint32_t chunkSize, uint32_t chunkStreamId, uint32_t timestamp, const std::string& payload,
                         const std::string& before = "") {
  RTMPMessage message;
  message.timestamp = timestamp;
  message.streamId = 0x01020304;
  message.typeId = 9;
  message.length = static_cast<uint32_t>(payload.size());
  message.payload = reinterpret_cast<const uint8_t*>(payload.data());
  std::vector<uint8_t> out(before.begin(), before.end());
  RTMPChunkWriter writer(chunkSize, chunkStreamId);
  writer.encode(message, out, out.size());
  EXPECT_EQ(writer.encodedSize(), out.size() - before.size());
  return std::string(out.begin(), out.end());
}

std::string pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 31 + 7);
  return out;
}

TEST(RTMPChunkWriterTest, CutsMessagesIntoAFullHeaderAndOneByteContinuations) {
  struct Row {
    size_t length;
    std::string expected;  // besides the payload bytes
  };
  const std::string header = std::string("\x03\x00\x00\x05", 4);  // fmt 0, id 3, timestamp 5
  for (const Row& row : {Row{0, ""}, Row{128, ""}, Row{129, "\xC3"}, Row{300, "\xC3\xC3"}}) {
    SCOPED_TRACE(row.length);
    const std::string payload = pattern(row.length);
    std::string expected = header + bytes::u24(static_cast<uint32_t>(row.length)) + "\x09" +
                           std::string("\x04\x03\x02\x01", 4);
    for (size_t at = 0, chunk = 0; at < payload.size(); at += 128, ++chunk) {
      if (chunk > 0) expected += row.expected.substr(chunk - 1, 1);
      expected += payload.substr(at, 128);
    }
    EXPECT_EQ(encodeToText(128, 3, 5, payload, "head"), "head" + expected);
  }
}

TEST(RTMPChunkWriterTest, BasicHeaderWidthsByChunkStreamId) {
  struct Row {
    uint32_t id;
    std::string basic;
  };
  for (const Row& row : {Row{2, "\x02"}, Row{63, "\x3F"}, Row{64, std::string("\x00\x00", 2)},
                         Row{319, std::string("\x00\xFF", 2)}, Row{320, std::string("\x01\x00\x01", 3)},
                         Row{65599, "\x01\xFF\xFF"}}) {
    SCOPED_TRACE(row.id);
    const std::string text = encodeToText(128, row.id, 0, pattern(129));
    EXPECT_EQ(text.substr(0, row.basic.size()), row.basic);
    EXPECT_EQ(basicHeaderWidth(row.id), row.basic.size());
    // The continuation repeats the basic header with fmt 3.
    std::string continuation = row.basic;
    continuation[0] = static_cast<char>(continuation[0] | 0xC0);
    EXPECT_EQ(text.substr(row.basic.size() + 11 + 128, row.basic.size()), continuation);
    EXPECT_EQ(text.size(), row.basic.size() * 2 + 11 + 129);
  }
  EXPECT_THROW(RTMPChunkWriter(128, 1), RTMPCodecFail);
  EXPECT_THROW(RTMPChunkWriter(128, 65600), RTMPCodecFail);
}

TEST(RTMPChunkWriterTest, LargeTimestampsGoIntoTheFirstChunksExtendedField) {
  const std::string text = encodeToText(128, 3, 0x1000000, pattern(129));
  EXPECT_EQ(text.substr(1, 3), "\xFF\xFF\xFF");
  EXPECT_EQ(text.substr(12, 4), std::string("\x01\x00\x00\x00", 4));
  // The fmt 3 chunk carries none.
  EXPECT_EQ(text.size(), 1 + 11 + 4 + 128 + 1 + 1u);
  EXPECT_EQ(static_cast<uint8_t>(text[16 + 128]), 0xC3);
}

// Reads one chunk header from text into the stream; false when incomplete.
bool readChunk(const std::string& text, RTMPChunkStream& stream, uint32_t chunkSize = 128) {
  RTMPChunkReader reader(reinterpret_cast<const uint8_t*>(text.data()), text.size(), chunkSize);
  return reader.readMessageHeader(stream);
}

TEST(RTMPChunkReaderTest, AThreeByteBasicHeaderIsReadOnlyWhenAllOfItIsThere) {
  const std::string chunk = bytes::chunkHeader(0, 320, 0, 4, 8, 1) + "abcd";
  for (size_t available = 0; available < 3; ++available) {
    RTMPChunkReader reader(reinterpret_cast<const uint8_t*>(chunk.data()), available, 128);
    EXPECT_FALSE(reader.basicHeaderRead()) << available;
    EXPECT_FALSE(reader.headerComplete());
  }
  RTMPChunkReader three(reinterpret_cast<const uint8_t*>(chunk.data()), 3, 128);
  EXPECT_TRUE(three.basicHeaderRead());
  EXPECT_EQ(three.chunkStreamId(), 320u);
  EXPECT_FALSE(three.headerComplete());
  RTMPChunkReader whole(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(), 128);
  EXPECT_TRUE(whole.headerComplete());
  EXPECT_EQ(whole.fmt(), 0);
  RTMPChunkReader twoBytes(reinterpret_cast<const uint8_t*>("\x40\xFF"), 2, 128);
  EXPECT_EQ(twoBytes.chunkStreamId(), 319u);
}

TEST(RTMPChunkReaderTest, AnExtendedTimestampWithoutItsFourBytesIsIncompleteNotAnError) {
  const std::string chunk = bytes::chunkHeader(0, 4, 0x1234567, 2, 8, 1) + "xy";
  for (size_t cut = 1; cut <= 4; ++cut) {
    RTMPChunkStream stream;
    EXPECT_FALSE(readChunk(chunk.substr(0, 12 + 4 - cut), stream)) << cut;
    EXPECT_FALSE(stream.initialised);
    EXPECT_EQ(stream.length, 0u);
  }
  RTMPChunkStream stream;
  ASSERT_TRUE(readChunk(chunk, stream));
  EXPECT_EQ(stream.timestamp, 0x1234567u);
  EXPECT_EQ(stream.length, 2u);
  EXPECT_EQ(stream.typeId, 8u);
  EXPECT_EQ(stream.streamId, 1u);
  EXPECT_EQ(stream.chunkEnd, 18u);
}

TEST(RTMPChunkReaderTest, LaterHeadersReuseTheStoredFieldsAndDelta) {
  RTMPChunkStream stream;
  ASSERT_TRUE(readChunk(bytes::chunkHeader(0, 4, 1000, 10, 9, 1) + pattern(10), stream));
  EXPECT_EQ(stream.remaining, 0u);
  ASSERT_TRUE(readChunk(bytes::chunkHeader(2, 4, 40) + pattern(10), stream));
  EXPECT_EQ(stream.timestamp, 1040u);
  // fmt 3 after a complete message: a new message, the same length and type,
  // the timestamp advanced by the stored delta.
  ASSERT_TRUE(readChunk(bytes::chunkHeader(3, 4, 0) + pattern(10), stream));
  EXPECT_EQ(stream.timestamp, 1080u);
  EXPECT_EQ(stream.length, 10u);
  EXPECT_EQ(stream.typeId, 9u);
  ASSERT_TRUE(readChunk(bytes::chunkHeader(1, 4, 20, 300, 8) + pattern(128), stream));
  EXPECT_EQ(stream.timestamp, 1100u);
  EXPECT_EQ(stream.remaining, 172u);
  // A continuation changes no timestamp.
  ASSERT_TRUE(readChunk(bytes::chunkHeader(3, 4, 0) + pattern(128), stream));
  EXPECT_EQ(stream.timestamp, 1100u);
  EXPECT_EQ(stream.remaining, 44u);
  // fmt 0 after fmt 0: the absolute timestamp becomes the delta.
  ASSERT_TRUE(readChunk(bytes::chunkHeader(0, 4, 500, 1, 8, 1) + "z", stream));
  ASSERT_TRUE(readChunk(bytes::chunkHeader(3, 4, 0) + "z", stream));
  EXPECT_EQ(stream.timestamp, 1000u);
}

TEST(RTMPChunkReaderTest, BytesToCompleteCountTheRestAndTheContinuationHeaders) {
  struct Row {
    uint32_t id;
    uint32_t length;
    size_t payloadGiven;
    uint32_t chunkSize;
    uint32_t expected;
  };
  for (const Row& row : {Row{4, 300, 50, 128, 300 - 50 + 2}, Row{64, 300, 128, 128, 172 + 2 * 2},
                         Row{320, 257, 0, 128, 257 + 2 * 3}, Row{4, 100, 10, 4096, 90}}) {
    SCOPED_TRACE(row.id);
    const std::string text = bytes::chunkHeader(0, row.id, 0, row.length, 9, 1) + pattern(row.payloadGiven);
    RTMPChunkStream stream;
    RTMPChunkReader reader(reinterpret_cast<const uint8_t*>(text.data()), text.size(), row.chunkSize);
    ASSERT_TRUE(reader.readMessageHeader(stream));
    EXPECT_EQ(reader.position(), text.size());
    EXPECT_EQ(reader.bytesToComplete(stream), row.expected);
  }
}

TEST(RTMPChunkReaderTest, MalformedHeadersFail) {
  RTMPChunkStream fresh;
  EXPECT_THROW(readChunk(bytes::chunkHeader(1, 4, 0, 10, 9), fresh), RTMPCodecFail);
  EXPECT_THROW(readChunk(bytes::chunkHeader(3, 4, 0), fresh), RTMPCodecFail);
  RTMPChunkStream stream;
  EXPECT_THROW(readChunk(bytes::chunkHeader(0, 4, 0, kMaxMessageLength + 1, 9, 1), stream), RTMPCodecFail);
  EXPECT_TRUE(readChunk(bytes::chunkHeader(0, 4, 0, kMaxMessageLength, 9, 1), stream));
  EXPECT_THROW(RTMPChunkReader(reinterpret_cast<const uint8_t*>("\x03"), 1, 0), RTMPCodecFail);
}

TEST(RTMPChunkStreamTableTest, KeepsAtMostSixtyFourStreamsAboveId63) {
  RTMPChunkStreamTable table;
  EXPECT_EQ(table.find(64), nullptr);
  EXPECT_NE(table.find(63), nullptr);
  for (uint32_t id = 1000; id < 1000 + kMaxHighChunkStreams; ++id) table.at(id).length = id;
  EXPECT_EQ(table.at(1000).length, 1000u);
  EXPECT_THROW(table.at(64), RTMPCodecFail);
  EXPECT_EQ(table.find(64), nullptr);
  EXPECT_NO_THROW(table.at(5));
}

}  // namespace
}  // namespace protocol::cdn::rtmp

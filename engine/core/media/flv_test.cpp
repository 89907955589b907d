#include "engine/core/media/flv.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/core/media/media_test_util.h"

namespace core::media {
namespace {

using test::at;
using test::byteText;
using test::CountingBuffer;

const uint8_t* bytesOf(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// Tag type, data size, timestamp and data of the tag at offset (after the
// previous tag size); offset moves past it.
struct FlvTag {
  uint32_t previousSize = 0;
  uint8_t type = 0;
  uint32_t timestamp = 0;
  std::string data;
};

FlvTag readTag(const std::string& bytes, size_t& offset) {
  FlvTag tag;
  tag.previousSize = (at(bytes, offset) << 24) | (at(bytes, offset + 1) << 16) | (at(bytes, offset + 2) << 8) |
                     at(bytes, offset + 3);
  tag.type = at(bytes, offset + 4);
  const size_t size = (at(bytes, offset + 5) << 16) | (at(bytes, offset + 6) << 8) | at(bytes, offset + 7);
  tag.timestamp = (uint32_t{at(bytes, offset + 11)} << 24) | (at(bytes, offset + 8) << 16) |
                  (at(bytes, offset + 9) << 8) | at(bytes, offset + 10);
  EXPECT_EQ(bytes.substr(offset + 12, 3), std::string(3, '\0'));
  tag.data = bytes.substr(offset + 15, size);
  offset += 15 + size;
  return tag;
}

TEST(FlvTagHeaderTest, ReadsVideoAndAudioHeadersAndRefusesShortOnes) {
  FlvVideoHeader video;
  ASSERT_TRUE(video.parse(bytesOf(byteText({0x17, 0x01, 0xFF, 0xFF, 0xD8})), 5));
  EXPECT_TRUE(video.isKeyFrame());
  EXPECT_TRUE(video.isAvc());
  EXPECT_FALSE(video.isAvcSequenceHeader());
  EXPECT_EQ(video.compositionTime, -40);
  EXPECT_EQ(video.size, 5u);
  EXPECT_FALSE(video.parse(bytesOf(byteText({0x17, 0x00, 0x00})), 3));
  ASSERT_TRUE(video.parse(bytesOf(byteText({0x22})), 1));
  EXPECT_EQ(video.codecId, 2);
  EXPECT_EQ(video.size, 1u);
  EXPECT_FALSE(video.parse(nullptr, 0));

  FlvAudioHeader audio;
  ASSERT_TRUE(audio.parse(bytesOf(byteText({0xAF, 0x00})), 2));
  EXPECT_TRUE(audio.isAacSequenceHeader());
  EXPECT_EQ(audio.rate, 3);
  EXPECT_EQ(audio.sampleSize, 1);
  EXPECT_EQ(audio.type, 1);
  EXPECT_FALSE(audio.parse(bytesOf(byteText({0xAF})), 1));
  ASSERT_TRUE(audio.parse(bytesOf(byteText({0x2E})), 1));
  EXPECT_EQ(audio.soundFormat, 2);
  EXPECT_EQ(audio.size, 1u);
}

TEST(FlvMuxerTest, MediaWaitsForTheMetadataWhichBringsTheKeptSequenceHeaders) {
  CountingBuffer out;
  FlvMuxer muxer(&out);
  const std::string avcHeader = byteText({0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x64});
  const std::string aacHeader = byteText({0xAF, 0x00, 0x12, 0x10});
  const std::string values = byteText({0x08, 0, 0, 0, 0, 0, 0, 9});
  muxer.writeHeader(true, true);
  muxer.writeHeader(true, true);
  muxer.writeVideoTag(500, bytesOf(avcHeader), static_cast<uint32_t>(avcHeader.size()));
  muxer.writeAudioTag(500, bytesOf(aacHeader), static_cast<uint32_t>(aacHeader.size()));
  muxer.writeVideoTag(520, bytesOf(byteText({0x27, 0x01, 0, 0, 0})), 5);
  EXPECT_EQ(out.bytes(), byteText({'F', 'L', 'V', 1, 5, 0, 0, 0, 9}));

  muxer.writeMetadata(500, bytesOf(values), static_cast<uint32_t>(values.size()));
  muxer.writeAudioTag(600, bytesOf(byteText({0xAF, 0x01, 0x21})), 3);
  muxer.writeAudioTag(500 + (1u << 24) + 5, bytesOf(byteText({0xAF, 0x01, 0x22})), 3);
  const std::string bytes = out.bytes();
  size_t offset = 9;
  const FlvTag script = readTag(bytes, offset);
  EXPECT_EQ(script.previousSize, 0u);
  EXPECT_EQ(script.type, 18);
  EXPECT_EQ(script.timestamp, 0u);
  // The values come with their name.
  EXPECT_EQ(script.data, byteText({0x02, 0x00, 0x0A}) + "onMetaData" + values);
  const FlvTag video = readTag(bytes, offset);
  EXPECT_EQ(video.previousSize, script.data.size() + 11);
  EXPECT_EQ(video.type, 9);
  EXPECT_EQ(video.timestamp, 0u);
  EXPECT_EQ(video.data, avcHeader);
  const FlvTag audio = readTag(bytes, offset);
  EXPECT_EQ(audio.type, 8);
  EXPECT_EQ(audio.data, aacHeader);
  const FlvTag frame = readTag(bytes, offset);
  EXPECT_EQ(frame.timestamp, 100u);
  const size_t late = offset;
  const FlvTag far = readTag(bytes, offset);
  EXPECT_EQ(bytes.substr(late + 8, 4), byteText({0x00, 0x00, 0x05, 0x01}));
  EXPECT_EQ(far.timestamp, (1u << 24) + 5);
  EXPECT_EQ(offset, bytes.size());
  EXPECT_EQ(out.syncs, 5);

  // Values that bring their name are written as they are.
  CountingBuffer named;
  FlvMuxer other(&named);
  const std::string withName = byteText({0x02, 0x00, 0x01, 'x', 0x05});
  other.writeMetadata(0, bytesOf(withName), static_cast<uint32_t>(withName.size()));
  size_t start = 0;
  EXPECT_EQ(readTag(named.bytes(), start).data, withName);
}

}  // namespace
}  // namespace core::media

/*
 * Checks the codec configuration helpers against fixed byte strings: parsing and rewriting an
 * H.264 decoder record, walking length-prefixed NAL units, and building ADTS headers. Malformed
 * input is made by altering or cutting one good record, so each case differs from a passing one in
 * a single respect. Log output is captured where a warning or error, or its absence, is part of
 * the expected result.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/core/media/adts.h"
#include "engine/core/media/h264.h"
#include "engine/core/media/media_test_util.h"
#include "engine/core/media/metadata.h"
#include "testing/log_capture.h"

namespace core::media {
namespace {

using lib::adts;
using lib::h264::AVCDecoderConfigurationRecord;
using lib::h264::NaluReader;
using test::byteText;

const std::string& kHighRecord = test::kHighProfileRecord;

bool parseText(AVCDecoderConfigurationRecord& record, const std::string& bytes) {
  return record.parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(AVCDecoderConfigurationRecordTest, ReadsTheParameterSetsAndWritesThemBack) {
  AVCDecoderConfigurationRecord record;
  // Both writers must leave the output empty for a record that has parsed nothing.
  std::string none;
  record.writeParameterSets(none);
  record.spropParameterSets(none);
  EXPECT_TRUE(none.empty());

  ASSERT_TRUE(parseText(record, kHighRecord));
  EXPECT_TRUE(record.parsed);
  EXPECT_EQ(record.AVCProfileIndication, 0x64);
  EXPECT_EQ(record.AVCLevelIndication, 0x1F);
  EXPECT_EQ(record.lengthSizeMinusOne, 3);
  ASSERT_EQ(record.sequenceParameterSets.size(), 1u);
  ASSERT_EQ(record.pictureParameterSets.size(), 1u);
  EXPECT_EQ(record.chroma_format, 1);
  EXPECT_EQ(record.numOfSequenceParameterSetExt, 0);
  std::string annexB;
  record.writeParameterSets(annexB);
  // Each parameter set is preceded by a four-byte start code, the SPS first and then the PPS.
  EXPECT_EQ(annexB, byteText({0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0, 0, 0, 1, 0x68, 0xEE, 0x3C}));
  std::string sprop;
  record.spropParameterSets(sprop);
  // The same two sets in base64, joined by a comma: 67 64 00 1F becomes Z2QAHw== and 68 EE 3C
  // becomes aO48.
  EXPECT_EQ(sprop, "Z2QAHw==,aO48");
}

// Every row first loads the good record and then parses the bad one into the same object, so a
// refusal that cleared or half replaced the earlier contents would show up in the checks on parsed
// and the SPS count.
TEST(AVCDecoderConfigurationRecordTest, MalformedRecordsAreRefusedAndChangeNothing) {
  testing_support::LogCapture log;
  struct Row {
    const char* name;
    std::string bytes;
  };
  std::string version2 = kHighRecord;
  version2[0] = 2;
  std::string reservedBits = kHighRecord;
  // 0x03 keeps the length size of 3 but clears the six reserved bits above it, which must be set.
  reservedBits[4] = 0x03;
  std::string countBits = kHighRecord;
  // The count of one SPS stays in the low five bits, while the three reserved bits above it are
  // cleared.
  countBits[5] = 0x01;
  // The cuts follow the record's layout: the SPS takes bytes 8 to 11, the PPS count is byte 12 and
  // the PPS takes bytes 15 to 17. Keeping 10 bytes therefore splits the SPS, 12 ends just before
  // the PPS count, and 16 leaves one byte of the PPS.
  const Row rows[] = {
      {"version 2", version2},
      {"five bytes", kHighRecord.substr(0, 5)},
      {"length size without its reserved bits", reservedBits},
      {"SPS count without its reserved bits", countBits},
      {"SPS past the end", kHighRecord.substr(0, 10)},
      {"no PPS count", kHighRecord.substr(0, 12)},
      {"PPS past the end", kHighRecord.substr(0, 16)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AVCDecoderConfigurationRecord record;
    ASSERT_TRUE(parseText(record, kHighRecord));
    EXPECT_FALSE(parseText(record, row.bytes));
    EXPECT_TRUE(record.parsed);
    EXPECT_EQ(record.sequenceParameterSets.size(), 1u);
  }
  EXPECT_TRUE(log.contains("WRN core::media::lib::h264::AVCDecoderConfigurationRecord("));
  EXPECT_TRUE(log.contains("::Unexpected h264 version: 2"));

  // A broken extension of a High profile is skipped, not a failure.
  AVCDecoderConfigurationRecord record;
  std::string badExtension = kHighRecord;
  // Byte 18 follows the last PPS and carries the chroma format. With its reserved bits clear the
  // extension is ignored, so chroma_format stays 0 although the low bits say 1.
  badExtension[18] = 0x01;
  EXPECT_TRUE(parseText(record, badExtension));
  EXPECT_EQ(record.chroma_format, 0);
}

TEST(NaluReaderTest, WalksLengthPrefixedUnitsAndStopsAtAnOverrun) {
  // Two good units of 2 and 1 bytes, then a length of 9 with a single byte left.
  const std::string frame = byteText({0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x06, 0, 0, 0, 9, 0x41});
  NaluReader reader(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), 4);
  const uint8_t* unit = nullptr;
  size_t size = 0;
  ASSERT_TRUE(reader.next(unit, size));
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(unit[0], 0x65);
  ASSERT_TRUE(reader.next(unit, size));
  EXPECT_EQ(size, 1u);
  EXPECT_FALSE(reader.next(unit, size));
  // next returns false both at a clean end and at an overrun; valid tells the two apart.
  EXPECT_FALSE(reader.valid());

  // The lengths 1 and 2 with their two-byte prefixes use up all 7 bytes, so the reader ends
  // cleanly and stays valid.
  const std::string twoByte = byteText({0, 1, 0x09, 0, 2, 0x41, 0x42});
  NaluReader shortLengths(reinterpret_cast<const uint8_t*>(twoByte.data()), twoByte.size(), 2);
  int units = 0;
  while (shortLengths.next(unit, size)) ++units;
  EXPECT_EQ(units, 2);
  EXPECT_TRUE(shortLengths.valid());
  // With a length size of 0 no unit can be delimited, so the first call already fails.
  NaluReader noLength(reinterpret_cast<const uint8_t*>(twoByte.data()), twoByte.size(), 0);
  EXPECT_FALSE(noLength.next(unit, size));
}

TEST(AdtsTest, HeaderFieldsAndBytes) {
  audioMetaData audio;
  audio.objectType = 2;
  audio.rate = 44100;
  audio.channels = 2;
  const adts header = adts::build(audio, 100);
  EXPECT_EQ(header.profile, 1);
  EXPECT_EQ(header.samplingFrequencyIndex, 4);
  uint8_t out[7];
  // One byte short of the header size is refused.
  EXPECT_FALSE(adts::write(header, out, 6));
  ASSERT_TRUE(adts::write(header, out, sizeof out));
  // 0x50 is profile 1 shifted by 6 plus index 4 shifted by 2, 0x80 holds the low bits of 2
  // channels, and the frame length is 100 + 7 = 107.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 7), byteText({0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC}));

  audio.objectType = 0;
  audio.rate = 3;  // an index
  audio.channels = 6;
  // 8184 is the largest raw length that fits: with the 7 header bytes it gives 8191, all 13 bits
  // set.
  const adts byIndex = adts::build(audio, 8184);
  EXPECT_EQ(byIndex.profile, 1);
  EXPECT_EQ(byIndex.samplingFrequencyIndex, 3);
  EXPECT_EQ(byIndex.channelConfiguration, 6);
  EXPECT_EQ(byIndex.frameLength, 8191);
}

TEST(AdtsTest, SamplingRatesMapToTheirIndexes) {
  testing_support::LogCapture log;
  const uint32_t rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  audioMetaData audio;
  // Runs the table both ways: a rate in Hz must build its index, and an index stored as the rate
  // must read back as Hz.
  for (uint32_t index = 0; index < 13; ++index) {
    audio.rate = rates[index];
    EXPECT_EQ(adts::build(audio, 1).samplingFrequencyIndex, index) << rates[index];
    audio.rate = index;
    EXPECT_EQ(audio.sampleRate(), rates[index]);
  }
  // Checked before the bad rate below, so it proves that no listed rate logs an error.
  EXPECT_TRUE(log.lines().empty());
  audio.rate = 12345;
  EXPECT_EQ(adts::build(audio, 1).samplingFrequencyIndex, 15);
  EXPECT_TRUE(log.contains("ERR core::media::lib::adts("));
  EXPECT_TRUE(log.contains("::Invalid sample rate: 12345"));
  EXPECT_EQ(audio.sampleRate(), 12345u);
  audio.rate = audioMetaData::kUnknownRate;
  EXPECT_EQ(audio.sampleRate(), 0u);
  // 13 is small enough to count as an index but lies past the last table entry, so it has no rate.
  audio.rate = 13;
  EXPECT_EQ(audio.sampleRate(), 0u);
}

}  // namespace
}  // namespace core::media

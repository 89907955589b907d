#include "engine/core/media/ts_muxer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/media/media_test_util.h"

namespace core::media {
namespace {

using test::at;
using test::byteText;
using test::CountingBuffer;

std::string frameBytes(size_t size, int seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 7 + seed);
  return out;
}

// One TS packet as a reader sees it.
struct TsPacket {
  uint16_t pid = 0;
  bool start = false;
  int continuity = 0;
  int adaptationLength = -1;  // -1: no adaptation field
  uint8_t adaptationFlags = 0;
  std::string payload;
};

std::vector<TsPacket> readPackets(const std::string& bytes) {
  std::vector<TsPacket> packets;
  EXPECT_EQ(bytes.size() % kTsPacketSize, 0u);
  for (size_t offset = 0; offset + kTsPacketSize <= bytes.size(); offset += kTsPacketSize) {
    const std::string p = bytes.substr(offset, kTsPacketSize);
    EXPECT_EQ(at(p, 0), 0x47);
    TsPacket packet;
    packet.start = (at(p, 1) & 0x40) != 0;
    packet.pid = static_cast<uint16_t>(((at(p, 1) & 0x1F) << 8) | at(p, 2));
    packet.continuity = at(p, 3) & 15;
    size_t payload = 4;
    if (at(p, 3) & 0x20) {
      packet.adaptationLength = at(p, 4);
      packet.adaptationFlags = packet.adaptationLength > 0 ? at(p, 5) : 0;
      payload = 5 + packet.adaptationLength;
    }
    packet.payload = p.substr(payload);
    packets.push_back(packet);
  }
  return packets;
}

uint64_t readTimestamp(const std::string& bytes, size_t offset) {
  const auto byte = [&](size_t i) { return uint64_t{static_cast<uint8_t>(bytes[offset + i])}; };
  return ((byte(0) >> 1 & 7) << 30) | (byte(1) << 22) | ((byte(2) >> 1) << 15) | (byte(3) << 7) | (byte(4) >> 1);
}

FlvVideoHeader videoHeader(bool key, int32_t compositionTime) {
  FlvVideoHeader header;
  header.frameType = key ? 1 : 2;
  header.codecId = kFlvCodecAvc;
  header.avcPacketType = 1;
  header.compositionTime = compositionTime;
  header.size = 5;
  return header;
}

TEST(TsMuxerTest, ASmallKeyFrameIsOnePacketPaddedInItsAdaptationField) {
  CountingBuffer out;
  TsMuxer muxer(&out);
  const std::string frame = frameBytes(100, 1);
  muxer.writeVideoFrame(1000, videoHeader(true, 40), frame);
  const std::string bytes = out.bytes();
  ASSERT_EQ(bytes.size(), kTsPacketSize);
  EXPECT_EQ(bytes.substr(0, 4), byteText({0x47, 0x41, 0x00, 0x30}));
  EXPECT_EQ(at(bytes, 4), 64);    // 7 + 57 bytes of stuffing
  EXPECT_EQ(at(bytes, 5), 0x50);  // random access, PCR
  const uint64_t pcrBase = (uint64_t{at(bytes, 6)} << 25) | (uint64_t{at(bytes, 7)} << 17) |
                           (uint64_t{at(bytes, 8)} << 9) | (uint64_t{at(bytes, 9)} << 1) | (at(bytes, 10) >> 7);
  EXPECT_EQ(pcrBase, 90000u);
  EXPECT_EQ(at(bytes, 10) & 0x7E, 0x7E);
  EXPECT_EQ(at(bytes, 11), 0);
  const size_t pes = 4 + 1 + 64;
  EXPECT_EQ(bytes.substr(pes, 9), byteText({0, 0, 1, 0xE0, 0, 113, 0x80, 0xC0, 10}));
  EXPECT_EQ(at(bytes, pes + 9) >> 4, 3);
  EXPECT_EQ(at(bytes, pes + 14) >> 4, 1);
  EXPECT_EQ(readTimestamp(bytes, pes + 9), 90000u + 40 * 90);
  EXPECT_EQ(readTimestamp(bytes, pes + 14), 90000u);
  EXPECT_EQ(bytes.substr(kTsPacketSize - 100), frame);
  EXPECT_EQ(muxer.packetCount(), 1u);
  EXPECT_EQ(out.syncs, 1);
}

TEST(TsMuxerTest, AnAudioFrameFillsThreePackets) {
  CountingBuffer out;
  TsMuxer muxer(&out);
  const std::string frame = frameBytes(500, 2);
  muxer.writeAudioFrame(2000, FlvAudioHeader(), frame);
  const std::vector<TsPacket> packets = readPackets(out.bytes());
  ASSERT_EQ(packets.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(packets[i].pid, kTsAudioPid);
    EXPECT_EQ(packets[i].continuity, static_cast<int>(i));
    EXPECT_EQ(packets[i].start, i == 0);
  }
  EXPECT_EQ(packets[0].adaptationLength, 7);
  EXPECT_EQ(packets[0].adaptationFlags, 0x40);
  EXPECT_EQ(out.bytes().substr(6, 6), std::string(6, '\xFF'));
  EXPECT_EQ(packets[0].payload.size(), 19u + 157);
  EXPECT_EQ(readTimestamp(packets[0].payload, 9), 180000u);
  EXPECT_EQ(readTimestamp(packets[0].payload, 14), 180000u);
  EXPECT_EQ(packets[1].adaptationLength, -1);
  EXPECT_EQ(packets[1].payload.size(), 184u);
  EXPECT_EQ(packets[2].adaptationLength, 24);
  EXPECT_EQ(packets[2].adaptationFlags, 0x40);
  EXPECT_EQ(packets[2].payload.size(), 159u);
  EXPECT_EQ(packets[0].payload.substr(19) + packets[1].payload + packets[2].payload, frame);
  EXPECT_EQ(out.syncs, 1);
}

TEST(TsMuxerTest, FramesOfEverySizeComeBackWhole) {
  struct Row {
    size_t size;
    size_t packets;
  };
  // 157 fit the first packet; 182 more fit one packet with a one-byte
  // adaptation field, 183 more need two.
  for (const Row& row : {Row{0, 1}, Row{156, 1}, Row{157, 1}, Row{158, 2}, Row{157 + 181, 2}, Row{157 + 182, 2},
                         Row{157 + 183, 3}, Row{157 + 184, 2}, Row{157 + 185, 3}, Row{70000, 381}}) {
    SCOPED_TRACE(row.size);
    CountingBuffer out;
    TsMuxer muxer(&out);
    const std::string frame = frameBytes(row.size, 3);
    muxer.writeVideoFrame(0, videoHeader(false, 0), frame);
    const std::vector<TsPacket> packets = readPackets(out.bytes());
    ASSERT_EQ(packets.size(), row.packets);
    std::string payload;
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].continuity, static_cast<int>(i % 16));
      if (i > 0 && packets[i].adaptationLength >= 0) {
        EXPECT_EQ(packets[i].adaptationFlags, 0x00);
      }
      payload += packets[i].payload;
    }
    const size_t pesLength = (at(payload, 4) << 8) | at(payload, 5);
    // A PES too long for its 16-bit length announces none.
    EXPECT_EQ(pesLength, row.size + 13 > 0xFFFF ? 0 : row.size + 13);
    EXPECT_EQ(payload.substr(19), frame);
  }
}

TEST(TsMuxerTest, TablesNameTheStreamsTheyCanCarry) {
  struct Row {
    const char* video;
    const char* audio;
    bool written;
    std::string streams;  // PMT stream entries
  };
  const Row rows[] = {
      {"avc1", "aac", true, byteText({0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00})},
      {"h265", nullptr, true, byteText({0x24, 0xE1, 0x00, 0xF0, 0x00})},
      {nullptr, "aac", true, byteText({0x0F, 0xE1, 0x01, 0xF0, 0x00})},
      {"avc1", "MP3", false, ""},
      {"H263", "aac", false, ""},
      {nullptr, "Speex", false, ""},
      {nullptr, nullptr, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.video ? row.video : "-") + "/" + (row.audio ? row.audio : "-"));
    CountingBuffer out;
    TsMuxer muxer(&out);
    EXPECT_EQ(muxer.writeTables(row.video, row.audio), row.written);
    if (!row.written) {
      EXPECT_TRUE(out.bytes().empty());
      continue;
    }
    const std::string bytes = out.bytes();
    ASSERT_EQ(bytes.size(), 2 * kTsPacketSize);
    EXPECT_EQ(muxer.packetCount(), 2u);
    EXPECT_EQ(bytes.substr(0, 21), byteText({0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00,
                                             0x00, 0x00, 0x01, 0xF0, 0x00, 0x2A, 0xB1, 0x04, 0xB2}));
    EXPECT_EQ(bytes.substr(21, kTsPacketSize - 21), std::string(kTsPacketSize - 21, '\xFF'));
    const std::string pmt = bytes.substr(kTsPacketSize);
    const size_t sectionLength = 13 + row.streams.size();
    EXPECT_EQ(pmt.substr(0, 17), byteText({0x47, 0x50, 0x00, 0x10, 0x00, 0x02, 0xB0, static_cast<int>(sectionLength),
                                           0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00}));
    EXPECT_EQ(pmt.substr(17, row.streams.size()), row.streams);
    // The CRC of a section with its CRC is 0.
    EXPECT_EQ(mpegCrc32(reinterpret_cast<const uint8_t*>(pmt.data()) + 5, sectionLength + 3), 0u);
  }
}

}  // namespace
}  // namespace core::media

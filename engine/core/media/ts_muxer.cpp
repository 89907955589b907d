#include "engine/core/media/ts_muxer.h"

#include <cstring>

namespace core::media {
namespace {

constexpr uint64_t kTimestampMask = (uint64_t{1} << 33) - 1;
constexpr uint8_t kVideoStreamId = 0xE0;
constexpr uint8_t kAudioStreamId = 0xC0;
// The payload room of a PES's first packet: 188 - 4 (TS header) - 8
// (adaptation field with PCR) - 19 (PES header).
constexpr size_t kFirstPayloadRoom = 157;
constexpr size_t kPesHeaderSize = 19;

// Frame time in ms as 90 kHz ticks.
uint64_t tsTicks(int64_t millis) { return static_cast<uint64_t>(millis * 90) & kTimestampMask; }

// A PTS or DTS in its 5-byte form with marker bits.
uint8_t* putTsTimestamp(uint8_t* p, uint8_t prefix, uint64_t ts) {
  p[0] = static_cast<uint8_t>((prefix << 4) | (((ts >> 30) & 7) << 1) | 1);
  p[1] = static_cast<uint8_t>(ts >> 22);
  p[2] = static_cast<uint8_t>((((ts >> 15) & 0x7F) << 1) | 1);
  p[3] = static_cast<uint8_t>(ts >> 7);
  p[4] = static_cast<uint8_t>(((ts & 0x7F) << 1) | 1);
  return p + 5;
}

}  // namespace

uint8_t streamTypeOf(const std::string& codecName) {
  if (codecName == "avc1") return 0x1B;
  if (codecName == "aac") return 0x0F;
  if (codecName == "h265") return 0x24;
  return 0;
}

uint32_t mpegCrc32(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= uint32_t{data[i]} << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

bool TsMuxer::writeTables(const char* videoCodec, const char* audioCodec) {
  if (videoCodec == nullptr && audioCodec == nullptr) return false;
  const uint8_t videoType = videoCodec != nullptr ? streamTypeOf(videoCodec) : 0;
  const uint8_t audioType = audioCodec != nullptr ? streamTypeOf(audioCodec) : 0;
  if ((videoCodec != nullptr && videoType == 0) || (audioCodec != nullptr && audioType == 0)) return false;

  const uint8_t pat[] = {0x00, 0xB0, 13, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00};
  writeTable(0, pat, sizeof pat);

  uint8_t pmt[32];
  size_t n = 0;
  const size_t streams = (videoCodec != nullptr ? 1 : 0) + (audioCodec != nullptr ? 1 : 0);
  const size_t sectionLength = 13 + 5 * streams;
  pmt[n++] = 0x02;
  pmt[n++] = static_cast<uint8_t>(0xB0 | (sectionLength >> 8));
  pmt[n++] = static_cast<uint8_t>(sectionLength);
  const uint8_t program[] = {0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00};
  std::memcpy(pmt + n, program, sizeof program);
  n += sizeof program;
  const auto addStream = [&](uint8_t type, uint16_t pid) {
    pmt[n++] = type;
    pmt[n++] = static_cast<uint8_t>(0xE0 | (pid >> 8));
    pmt[n++] = static_cast<uint8_t>(pid);
    pmt[n++] = 0xF0;
    pmt[n++] = 0x00;
  };
  if (videoCodec != nullptr) addStream(videoType, kTsVideoPid);
  if (audioCodec != nullptr) addStream(audioType, kTsAudioPid);
  writeTable(kTsPmtPid, pmt, n);
  return true;
}

void TsMuxer::writeTable(uint16_t pid, const uint8_t* section, size_t length) {
  uint8_t packet[kTsPacketSize];
  std::memset(packet, 0xFF, sizeof packet);
  packet[0] = 0x47;
  packet[1] = static_cast<uint8_t>(0x40 | (pid >> 8));
  packet[2] = static_cast<uint8_t>(pid);
  packet[3] = 0x10;
  packet[4] = 0;  // pointer_field
  std::memcpy(packet + 5, section, length);
  const uint32_t crc = mpegCrc32(section, length);
  uint8_t* p = packet + 5 + length;
  p[0] = static_cast<uint8_t>(crc >> 24);
  p[1] = static_cast<uint8_t>(crc >> 16);
  p[2] = static_cast<uint8_t>(crc >> 8);
  p[3] = static_cast<uint8_t>(crc);
  out_->sputn(reinterpret_cast<const char*>(packet), sizeof packet);
  ++packetCount_;
}

void TsMuxer::writeVideoFrame(uint32_t frameTime, const FlvVideoHeader& header, const std::string& frame) {
  const uint64_t dts = tsTicks(frameTime);
  const uint64_t pts = tsTicks(int64_t{frameTime} + header.compositionTime);
  writePes(kTsVideoPid, kVideoStreamId, true, header.isKeyFrame(), pts, dts, frame, videoContinuity_);
}

void TsMuxer::writeAudioFrame(uint32_t frameTime, const FlvAudioHeader&, const std::string& frame) {
  const uint64_t ts = tsTicks(frameTime);
  writePes(kTsAudioPid, kAudioStreamId, false, true, ts, ts, frame, audioContinuity_);
}

void TsMuxer::writePes(uint16_t pid, uint8_t streamId, bool video, bool randomAccess, uint64_t pts, uint64_t dts,
                       const std::string& payload, uint32_t& continuity) {
  const auto* data = reinterpret_cast<const uint8_t*>(payload.data());
  const size_t length = payload.size();
  uint8_t head[kTsPacketSize];

  // First packet: adaptation field (PCR on video), PES header, payload;
  // a short frame is padded with stuffing in the adaptation field.
  const size_t stuffing = length < kFirstPayloadRoom ? kFirstPayloadRoom - length : 0;
  uint8_t* p = head;
  *p++ = 0x47;
  *p++ = static_cast<uint8_t>(0x40 | (pid >> 8));
  *p++ = static_cast<uint8_t>(pid);
  *p++ = static_cast<uint8_t>(0x30 | (continuity++ & 15));
  *p++ = static_cast<uint8_t>(7 + stuffing);
  if (video) {
    *p++ = static_cast<uint8_t>((randomAccess ? 0x40 : 0) | 0x10);
    *p++ = static_cast<uint8_t>(dts >> 25);
    *p++ = static_cast<uint8_t>(dts >> 17);
    *p++ = static_cast<uint8_t>(dts >> 9);
    *p++ = static_cast<uint8_t>(dts >> 1);
    *p++ = static_cast<uint8_t>(((dts & 1) << 7) | 0x7E);
    *p++ = 0x00;
  } else {
    *p++ = 0x40;
    std::memset(p, 0xFF, 6);
    p += 6;
  }
  std::memset(p, 0xFF, stuffing);
  p += stuffing;
  // A PES too long for the 16-bit length is written unbounded (0), as video
  // PES may be.
  const size_t pesLength = length + 13;
  const size_t announced = pesLength > 0xFFFF ? 0 : pesLength;
  const uint8_t pesStart[] = {0x00, 0x00, 0x01, streamId, static_cast<uint8_t>(announced >> 8),
                              static_cast<uint8_t>(announced), 0x80, 0xC0, 10};
  std::memcpy(p, pesStart, sizeof pesStart);
  p += sizeof pesStart;
  p = putTsTimestamp(p, 3, pts);
  p = putTsTimestamp(p, 1, dts);
  size_t written = std::min(length, kFirstPayloadRoom);
  out_->sputn(reinterpret_cast<const char*>(head), p - head);
  if (written > 0) out_->sputn(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(written));
  ++packetCount_;
  static_assert(4 + 8 + kPesHeaderSize + kFirstPayloadRoom == kTsPacketSize);

  while (written < length) {
    const size_t remaining = length - written;
    p = head;
    *p++ = 0x47;
    *p++ = static_cast<uint8_t>(pid >> 8);
    *p++ = static_cast<uint8_t>(pid);
    size_t room = 184;
    if (remaining > 183) {
      *p++ = static_cast<uint8_t>(0x10 | (continuity++ & 15));
    } else {
      *p++ = static_cast<uint8_t>(0x30 | (continuity++ & 15));
      const size_t adaptation = remaining <= 181 ? 183 - remaining : 1;
      *p++ = static_cast<uint8_t>(adaptation);
      *p++ = randomAccess ? 0x40 : 0x00;
      std::memset(p, 0xFF, adaptation - 1);
      p += adaptation - 1;
      room = 184 - 1 - adaptation;
    }
    const size_t n = std::min(remaining, room);
    out_->sputn(reinterpret_cast<const char*>(head), p - head);
    out_->sputn(reinterpret_cast<const char*>(data + written), static_cast<std::streamsize>(n));
    written += n;
    ++packetCount_;
  }
  out_->pubsync();
}

}  // namespace core::media

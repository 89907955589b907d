#pragma once
// An MPEG-TS writer (ISO/IEC 13818-1) for one program: PAT and PMT once,
// then H.264 and AAC frames as PES packets on PIDs 0x100 and 0x101, with the
// PCR on the video PID. Frames go into a stream buffer, which is synced
// once per frame.
#include <cstdint>
#include <streambuf>
#include <string>

#include "engine/core/media/flv.h"

namespace core::media {

constexpr size_t kTsPacketSize = 188;
constexpr uint16_t kTsVideoPid = 0x100;
constexpr uint16_t kTsAudioPid = 0x101;
constexpr uint16_t kTsPmtPid = 0x1000;

// The MPEG-TS stream type of a codec name: "avc1" 0x1B, "aac" 0x0F, "h265"
// 0x24, any other 0 (not carried).
uint8_t streamTypeOf(const std::string& codecName);

// The MPEG-2 CRC-32 of PSI sections (polynomial 0x04C11DB7, initial value
// all ones, no reflection, no final XOR).
uint32_t mpegCrc32(const uint8_t* data, size_t length);

class TsMuxer {
 public:
  explicit TsMuxer(std::streambuf* out) : out_(out) {}

  // Writes PAT and a PMT with the video stream (when named) and then the
  // audio stream (when named). False, writing nothing, when neither is
  // named or a named codec has no stream type.
  bool writeTables(const char* videoCodec, const char* audioCodec);
  // One access unit (Annex B) at its frame time in ms since the stream's
  // base; the FLV header gives the key-frame flag and composition time.
  void writeVideoFrame(uint32_t frameTime, const FlvVideoHeader& header, const std::string& frame);
  // One ADTS frame at its frame time in ms.
  void writeAudioFrame(uint32_t frameTime, const FlvAudioHeader& header, const std::string& frame);

  uint32_t packetCount() const { return packetCount_; }

 private:
  void writeTable(uint16_t pid, const uint8_t* section, size_t length);
  void writePes(uint16_t pid, uint8_t streamId, bool video, bool randomAccess, uint64_t pts, uint64_t dts,
                const std::string& payload, uint32_t& continuity);

  std::streambuf* out_;
  uint32_t packetCount_ = 0;
  uint32_t audioContinuity_ = 0;
  uint32_t videoContinuity_ = 0;
};

}  // namespace core::media

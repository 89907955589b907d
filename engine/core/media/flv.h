#pragma once
// FLV: the headers at the front of FLV video and audio tag bodies (the
// payloads RTMP carries), and a writer of FLV streams.
#include <cstddef>
#include <cstdint>
#include <streambuf>
#include <string>

namespace core::media {

// FLV tag types.
constexpr uint8_t kFlvAudioTag = 8;
constexpr uint8_t kFlvVideoTag = 9;
constexpr uint8_t kFlvScriptTag = 18;
// FLV video codec 7 and sound format 10.
constexpr uint8_t kFlvCodecAvc = 7;
constexpr uint8_t kFlvSoundAac = 10;

// Whether timestamp a lies at or after b on the 32-bit millisecond clock
// (across a wrap).
inline bool flvTimeNotBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

// The front of a video tag body: frame type and codec id, and for AVC the
// packet type and the composition time.
struct FlvVideoHeader {
  // False when the body is shorter than its header.
  bool parse(const uint8_t* data, size_t length);
  bool isKeyFrame() const { return frameType == 1; }
  bool isInfoFrame() const { return frameType == 5; }
  bool isAvc() const { return codecId == kFlvCodecAvc; }
  bool isAvcSequenceHeader() const { return isAvc() && avcPacketType == 0; }
  // A picture a decoder can start from: a key frame, for AVC one that
  // carries coded data (not a sequence header or its end).
  bool startsPictures() const { return isKeyFrame() && (!isAvc() || avcPacketType == 1); }

  uint8_t frameType = 0;
  uint8_t codecId = 0;
  uint8_t avcPacketType = 0;
  int32_t compositionTime = 0;  // ms, signed 24 bits
  uint32_t size = 0;            // 5 for AVC, else 1
};

// The front of an audio tag body: sound format, rate, size and type bits,
// and for AAC the packet type.
struct FlvAudioHeader {
  bool parse(const uint8_t* data, size_t length);
  bool isAac() const { return soundFormat == kFlvSoundAac; }
  bool isAacSequenceHeader() const { return isAac() && aacPacketType == 0; }

  uint8_t soundFormat = 0;
  uint8_t rate = 0;  // 0-3: 5,500, 11,025, 22,050, 44,100 Hz
  uint8_t sampleSize = 0;  // 0: 8 bits, 1: 16 bits
  uint8_t type = 0;  // 0 mono, 1 stereo
  uint8_t aacPacketType = 0;
  uint32_t size = 0;  // 2 for AAC, else 1
};

// Writes an FLV stream into a stream buffer: the file header, then tags
// (each after the previous tag's size), syncing the buffer after each tag.
// Media tags wait for the metadata; the latest sequence headers are kept
// and written right after it.
class FlvMuxer {
 public:
  explicit FlvMuxer(std::streambuf* out) : out_(out) {}

  // "FLV", version 1, the audio and video flags and the header size; once.
  void writeHeader(bool audio, bool video);
  // A script tag at time 0 from the AMF0 values of an "onMetaData" (its
  // name is written first when the values come without it); timestamps
  // then count from timestamp. The kept sequence headers follow.
  void writeMetadata(uint32_t timestamp, const uint8_t* data, uint32_t length);
  void writeVideoTag(uint32_t timestamp, const uint8_t* data, uint32_t length);
  void writeAudioTag(uint32_t timestamp, const uint8_t* data, uint32_t length);

  bool metadataWritten() const { return metadataWritten_; }

 private:
  void writeTag(uint8_t type, uint32_t timestamp, const uint8_t* data, uint32_t length,
                const std::string& prefix = std::string());

  std::streambuf* out_;
  uint32_t baseTimestamp_ = 0;
  uint32_t previousTagSize_ = 0;
  bool headerWritten_ = false;
  bool metadataWritten_ = false;
  std::string avcSequenceHeader_;
  std::string aacSequenceHeader_;
};

}  // namespace core::media

/*
 * Reads the codec header at the front of FLV video and audio bodies, and writes a stream of FLV
 * tags to out_. The muxer holds back media tags until writeMetadata has run, but keeps the latest
 * AVC and AAC sequence headers that arrive before then and writes them right after the metadata.
 * All tags go through writeTag, which rebases timestamps and carries the previous tag's size
 * forward.
 */
#include "engine/core/media/flv.h"

#include "engine/core/common/log.h"

namespace core::media {
namespace {

// The AMF0 name of the metadata's script tag.
constexpr char kOnMetaDataName[] = "\x02\x00\x0AonMetaData";
// Tag bodies are at most this long (the 24-bit data size).
constexpr uint32_t kMaxTagData = 0xFFFFFF;

}  // namespace

// On success, size is the number of header bytes before the payload: 5 for AVC, 1 for other
// codecs. On false for a short AVC body, the fields from the first byte are already set.
bool FlvVideoHeader::parse(const uint8_t* data, size_t length) {
  if (data == nullptr || length < 1) return false;
  frameType = data[0] >> 4;
  codecId = data[0] & 15;
  avcPacketType = 0;
  compositionTime = 0;
  size = 1;
  if (codecId != kFlvCodecAvc) return true;
  if (length < 5) return false;
  avcPacketType = data[1];
  int32_t cts = (int32_t{data[2]} << 16) | (int32_t{data[3]} << 8) | data[4];
  // Sign-extends the 24-bit value: 0xFFFFFF becomes -1.
  if (cts & 0x800000) cts -= 0x1000000;
  compositionTime = cts;
  size = 5;
  return true;
}

bool FlvAudioHeader::parse(const uint8_t* data, size_t length) {
  if (data == nullptr || length < 1) return false;
  soundFormat = data[0] >> 4;
  rate = (data[0] >> 2) & 3;
  sampleSize = (data[0] >> 1) & 1;
  type = data[0] & 1;
  aacPacketType = 0;
  size = 1;
  if (soundFormat != kFlvSoundAac) return true;
  if (length < 2) return false;
  aacPacketType = data[1];
  size = 2;
  return true;
}

void FlvMuxer::writeHeader(bool audio, bool video) {
  // Later calls do nothing, so the flags of the first call stand.
  if (headerWritten_) return;
  headerWritten_ = true;
  // The flag byte is 4 for audio plus 1 for video, so 5 for both; the last four bytes give the
  // header's own length, 9.
  const char header[9] = {'F', 'L', 'V', 1, static_cast<char>((audio ? 4 : 0) | (video ? 1 : 0)), 0, 0, 0, 9};
  out_->sputn(header, sizeof header);
}

void FlvMuxer::writeMetadata(uint32_t timestamp, const uint8_t* data, uint32_t length) {
  // Must be set before any tag is written below, since media times are relative to it; the
  // replayed sequence headers thus get time 0.
  baseTimestamp_ = timestamp;
  // A script tag names its value; an RTMP source hands over the value alone.
  const bool named = length > 0 && data[0] == 0x02;
  // 0x02 is the AMF0 string marker, so such data brings its own name. The explicit length keeps
  // the zero byte inside the prefix and drops the terminator.
  writeTag(kFlvScriptTag, timestamp, data, length,
           named ? std::string() : std::string(kOnMetaDataName, sizeof kOnMetaDataName - 1));
  metadataWritten_ = true;
  if (!avcSequenceHeader_.empty())
    writeTag(kFlvVideoTag, timestamp, reinterpret_cast<const uint8_t*>(avcSequenceHeader_.data()),
             static_cast<uint32_t>(avcSequenceHeader_.size()));
  if (!aacSequenceHeader_.empty())
    writeTag(kFlvAudioTag, timestamp, reinterpret_cast<const uint8_t*>(aacSequenceHeader_.data()),
             static_cast<uint32_t>(aacSequenceHeader_.size()));
}

void FlvMuxer::writeVideoTag(uint32_t timestamp, const uint8_t* data, uint32_t length) {
  FlvVideoHeader header;
  // Cached even before the metadata, when the tag itself is not written; a newer sequence header
  // replaces the old one.
  if (header.parse(data, length) && header.isAvcSequenceHeader())
    avcSequenceHeader_.assign(reinterpret_cast<const char*>(data), length);
  if (metadataWritten_) writeTag(kFlvVideoTag, timestamp, data, length);
}

void FlvMuxer::writeAudioTag(uint32_t timestamp, const uint8_t* data, uint32_t length) {
  FlvAudioHeader header;
  if (header.parse(data, length) && header.isAacSequenceHeader())
    aacSequenceHeader_.assign(reinterpret_cast<const char*>(data), length);
  if (metadataWritten_) writeTag(kFlvAudioTag, timestamp, data, length);
}

void FlvMuxer::writeTag(uint8_t type, uint32_t timestamp, const uint8_t* data, uint32_t length,
                        const std::string& prefix) {
  // Summed in 64 bits so that a length near the 32-bit limit cannot wrap past the check.
  const uint64_t size = uint64_t{length} + prefix.size();
  if (size > kMaxTagData) {
    ENGINE_LOG(error, "core::media::FlvMuxer(%d)::Tag of %llu bytes does not fit, dropped", __LINE__,
               static_cast<unsigned long long>(size));
    // Leaves before any output, so previousTagSize_ still describes the last tag written.
    return;
  }
  // Unsigned subtraction survives a clock wrap: base 0xFFFFFFF0 and timestamp 0x10 give 0x20.
  const uint32_t time = type == kFlvScriptTag ? 0 : timestamp - baseTimestamp_;
  // Four bytes of previous tag size, then the 11-byte tag header. The time goes out as its low 24
  // bits followed by the high byte: 0x01020304 is written 02 03 04 01.
  const uint8_t head[15] = {
      static_cast<uint8_t>(previousTagSize_ >> 24), static_cast<uint8_t>(previousTagSize_ >> 16),
      static_cast<uint8_t>(previousTagSize_ >> 8),  static_cast<uint8_t>(previousTagSize_),
      type,
      static_cast<uint8_t>(size >> 16),             static_cast<uint8_t>(size >> 8),
      static_cast<uint8_t>(size),
      static_cast<uint8_t>(time >> 16),             static_cast<uint8_t>(time >> 8),
      static_cast<uint8_t>(time),                   static_cast<uint8_t>(time >> 24),
      0,                                            0,
      0};
  out_->sputn(reinterpret_cast<const char*>(head), sizeof head);
  if (!prefix.empty()) out_->sputn(prefix.data(), static_cast<std::streamsize>(prefix.size()));
  if (length > 0) out_->sputn(reinterpret_cast<const char*>(data), length);
  // Counts the 11-byte tag header but not the four size bytes before it: a 100-byte body gives
  // 111.
  previousTagSize_ = static_cast<uint32_t>(size) + 11;
  out_->pubsync();
}

}  // namespace core::media

#pragma once
// What a real-time stream channel knows of its stream's video and audio: it
// reads the RTMP "onMetaData" values, the AVC decoder configuration record
// and the AAC AudioSpecificConfig of the sequence headers, and writes the
// SDP media sections of the channel's open answer. Event-loop thread only.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/media/metadata.h"

namespace logic::rtlstream {

class MetadatafromRTMP {
 public:
  // Reads the AMF0 values of an "onMetaData" (an object or ECMA array);
  // false (logged) when they are not one.
  bool updateMeta(const uint8_t* data, uint32_t length);
  // A fresh AVC record (avc) or plain video record; a fresh audio record.
  void resetVideoMeta(bool avc);
  void resetAudioMeta();
  // Reads a decoder configuration record into the video metadata, which
  // becomes an AVC record; false (logged, the record unchanged) when it is
  // malformed.
  bool updateAvcConfig(const uint8_t* data, uint32_t length);
  // Reads an AudioSpecificConfig (at least 2 bytes) into the audio
  // metadata.
  void updateAudioConfig(const uint8_t* data, uint32_t length);
  // Milliseconds between samples: video 0 (unknown), audio 1,024,000 / rate
  // (0 when the rate is unknown).
  uint32_t videoSampleInterval() const { return 0; }
  uint32_t audioSampleInterval() const;
  // Appends the SDP section of the audio or video stream with that RTP
  // payload type (96 or 97 below 96); false when the stream cannot be
  // described (no AVC video, or audio of an object type above 6).
  bool buildSdp(std::string& out, bool audio, int32_t payloadType) const;
  // The payload of an AAC (audio) or AVC (video) sequence header tag body,
  // or null for any other body.
  static const uint8_t* skipFlvTagHeader(const uint8_t* data, uint32_t length, bool audio,
                                         uint32_t* payloadLength = nullptr);

  std::shared_ptr<core::media::videoMetaData> videoMeta;
  std::shared_ptr<core::media::audioMetaData> audioMeta;

 private:
  // The video metadata as an AVC record, created or converted when needed.
  core::media::avcMetaData& avcRecord();
};

// The FLV names of video codec ids and sound formats.
std::string flvVideoCodecName(long long id);
std::string flvAudioCodecName(long long format);

}  // namespace logic::rtlstream

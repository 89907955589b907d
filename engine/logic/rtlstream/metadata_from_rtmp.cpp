#include "engine/logic/rtlstream/metadata_from_rtmp.h"

#include <limits>

#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/http_parser.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_codec.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_types.h"
#include "rtmfplib/source/rtmfpcomm/source/byte_buffer.h"

namespace logic::rtlstream {
namespace {

namespace amf = rtmfplib::amf;

int32_t metadataInt(const amf::amf_object& object, const char* name) {
  const long long value = object.get_number_or(name, 0);
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

uint32_t metadataUnsigned(const amf::amf_object& object, const char* name, uint32_t fallback) {
  const long long value = object.get_number_or(name, fallback);
  if (value < 0) return 0;
  if (value > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

// Server text for a log line.
std::string printable(const std::string& text) { return core::supernode::percentEncodeControlBytes(text); }

}  // namespace

std::string flvVideoCodecName(long long id) {
  static const char* const kNames[] = {"Invalid ID 0", "Invalid ID 1", "H263", "Screen", "VP6", "VP6+Alpha",
                                       "Screen v2"};
  if (id < 0) return "Invalid";
  if (id >= 7) return "avc1";
  return kNames[id];
}

std::string flvAudioCodecName(long long format) {
  static const char* const kNames[] = {"PCM",         "ADPCM", "MP3",      "PCM-le", "Nelly16khzMono",
                                       "Nelly8khzMono", "Nellymoser", "G771A", "G771mu", "Invalid ID 9",
                                       "aac",         "Speex", "MP3-8khz", "DSS",    ""};
  if (format < 0 || format > 14) return "Invalid";
  return kNames[format];
}

core::media::avcMetaData& MetadatafromRTMP::avcRecord() {
  auto avc = std::dynamic_pointer_cast<core::media::avcMetaData>(videoMeta);
  if (!avc) {
    avc = std::make_shared<core::media::avcMetaData>();
    if (videoMeta) {
      avc->codecName = videoMeta->codecName;
      avc->width = videoMeta->width;
      avc->height = videoMeta->height;
      avc->videoDataRate = videoMeta->videoDataRate;
    }
    videoMeta = avc;
  }
  return *avc;
}

void MetadatafromRTMP::resetVideoMeta(bool avc) {
  if (avc)
    videoMeta = std::make_shared<core::media::avcMetaData>();
  else
    videoMeta = std::make_shared<core::media::videoMetaData>();
  videoMeta->avc = avc ? 1 : 0;
}

void MetadatafromRTMP::resetAudioMeta() { audioMeta = std::make_shared<core::media::audioMetaData>(); }

bool MetadatafromRTMP::updateMeta(const uint8_t* data, uint32_t length) {
  amf::amf_serialize_runtime* store = amf::amf_serialize_runtime::create();
  bool parsed = true;
  try {
    rtmfplib::buffer_reader reader(data, length);
    amf::amf_object object(store, false);
    amf::read_amf0_value(reader, object);
    if (!object.is_valid()) throw amf::type_unmatch_fail();

    const long long videoId = object.get_number_or("videocodecid", 0);
    if (videoId != 0) {
      if (!videoMeta)
        resetVideoMeta(videoId == 7);
      else if (videoId == 7)
        avcRecord();
      ENGINE_LOG(info, "logic::rtlstream::MetadatafromRTMP(%d)::Recv flv metadata for video codec %lld", __LINE__,
                 videoId);
      videoMeta->codecName = flvVideoCodecName(videoId);
      videoMeta->height = metadataInt(object, "height");
      videoMeta->width = metadataInt(object, "width");
      videoMeta->videoDataRate = metadataInt(object, "videodatarate");
    }
    std::string videoName;
    object.get_string("videocodecid", videoName);
    if (!videoName.empty()) {
      core::media::avcMetaData& avc = avcRecord();
      ENGINE_LOG(info, "logic::rtlstream::MetadatafromRTMP(%d)::Recv f4v metadata for video codec %s", __LINE__,
                 printable(videoName).c_str());
      if (videoName == "avc1") {
        avc.avc = 1;
        avc.codecName = videoName;
        avc.height = metadataInt(object, "height");
        avc.width = metadataInt(object, "width");
      }
    }
    std::string audioName;
    object.get_string("audiocodecid", audioName);
    if (!audioName.empty()) {
      if (!audioMeta) resetAudioMeta();
      ENGINE_LOG(info, "logic::rtlstream::MetadatafromRTMP(%d)::Recv f4v metadata for audio codec %s", __LINE__,
                 printable(audioName).c_str());
      audioMeta->codecName = audioName;
    }
    const long long audioId = object.get_number_or("audiocodecid", 0);
    if (audioId != 0) {
      if (!audioMeta) resetAudioMeta();
      ENGINE_LOG(info, "logic::rtlstream::MetadatafromRTMP(%d)::Recv flv metadata for audio codec %lld", __LINE__,
                 audioId);
      audioMeta->codecName = flvAudioCodecName(audioId);
      audioMeta->channels = object.get_bool_or("stereo", true) ? 2 : 1;
      audioMeta->rate = metadataUnsigned(object, "audiosamplerate", core::media::audioMetaData::kUnknownRate);
      audioMeta->sampleSize = metadataUnsigned(object, "audiosamplesize", 0);
    }
  } catch (const std::exception&) {
    ENGINE_LOG(warning, "logic::rtlstream::MetadatafromRTMP(%d)::meta data decode fail", __LINE__);
    parsed = false;
  }
  amf::amf_serialize_runtime::destroy(store);
  return parsed;
}

bool MetadatafromRTMP::updateAvcConfig(const uint8_t* data, uint32_t length) {
  core::media::avcMetaData& avc = avcRecord();
  if (avc.record.parse(data, length)) return true;
  ENGINE_LOG(error, "logic::rtlstream::MediafromRTMPBase(%d)::AVC stream head parse failure", __LINE__);
  return false;
}

void MetadatafromRTMP::updateAudioConfig(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length < 2) return;
  if (!audioMeta) resetAudioMeta();
  core::media::audioMetaData& audio = *audioMeta;
  audio.codecName = "aac";
  audio.config.assign(reinterpret_cast<const char*>(data), length);
  const uint8_t b0 = data[0];
  const uint8_t b1 = data[1];
  audio.objectType = b0 >> 3;
  uint32_t frequencyIndex = 0;
  if (audio.objectType < 31) {
    frequencyIndex = static_cast<uint32_t>(((b0 & 7) << 1) | (b1 >> 7));
  } else if (length == 2) {
    ENGINE_LOG(info,
               "logic::rtlstream::MetadatafromRTMP(%d)::Invalid Audio Specific Config: 31 objtype but only 4 bytes",
               __LINE__);
    return;
  } else {
    audio.objectType = static_cast<uint32_t>(32 | ((b0 & 3) << 3) | (b1 >> 5));
    frequencyIndex = (b1 >> 1) & 15;
  }
  if (frequencyIndex != 15) audio.rate = frequencyIndex;
}

uint32_t MetadatafromRTMP::audioSampleInterval() const {
  const uint32_t rate = audioMeta ? audioMeta->sampleRate() : 0;
  return rate == 0 ? 0 : 1024000 / rate;
}

bool MetadatafromRTMP::buildSdp(std::string& out, bool audio, int32_t payloadType) const {
  const int pt = payloadType < 96 ? (audio ? 97 : 96) : payloadType;
  if (audio) {
    if (!audioMeta || audioMeta->objectType > 6) return false;
    std::string config;
    for (unsigned char c : audioMeta->config) core::common::appendFormat(config, "%02X", c);
    if (config.empty()) config = "\"\"";
    core::common::appendFormat(out, "m=audio 0 RTP/AVP %d\r\n", pt);
    core::common::appendFormat(out, "a=rtpmap:%d MPEG4-GENERIC/%u", pt, audioMeta->sampleRate());
    if (audioMeta->channels > 0) core::common::appendFormat(out, "/%u", audioMeta->channels);
    out += "\r\n";
    core::common::appendFormat(out,
                               "a=fmtp:%d streamType=5; profile-level-id=%d;mode=AAC-hbr;config=%s;sizeLength=13; "
                               "indexLength=3; indexDeltaLength=3\r\n",
                               pt, static_cast<int>(audioMeta->objectType), config.c_str());
    return true;
  }
  const auto avc = std::dynamic_pointer_cast<const core::media::avcMetaData>(videoMeta);
  if (!avc || avc->avc != 1) return false;
  std::string sets;
  std::string level;
  if (avc->record.parsed) {
    sets = "sprop-parameter-sets=";
    avc->record.spropParameterSets(sets);
    sets += "; ";
    level = core::common::format("profile-level-id=%02X%02X%02X", avc->record.AVCProfileIndication,
                                 avc->record.profile_compatibility, avc->record.AVCLevelIndication);
  }
  core::common::appendFormat(out,
                             "m=video 0 RTP/AVP %d\r\na=rtpmap:%d H264/90000\r\na=fmtp:%d packetization-mode=1; "
                             "%s%s\r\n",
                             pt, pt, pt, sets.c_str(), level.c_str());
  return true;
}

const uint8_t* MetadatafromRTMP::skipFlvTagHeader(const uint8_t* data, uint32_t length, bool audio,
                                                  uint32_t* payloadLength) {
  if (data == nullptr) return nullptr;
  const uint32_t header = audio ? 2 : 5;
  if (length < header) return nullptr;
  if (audio ? (data[0] >> 4) != 10 || data[1] != 0 : (data[0] & 15) != 7 || data[1] != 0) return nullptr;
  if (payloadLength != nullptr) *payloadLength = length - header;
  return data + header;
}

}  // namespace logic::rtlstream

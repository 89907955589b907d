#include "engine/logic/rtlstream/media_from_rtmp.h"

#include "engine/core/common/log.h"
#include "engine/core/media/adts.h"
#include "engine/core/media/flv.h"
#include "engine/core/media/h264.h"

namespace logic::rtlstream {

void MediafromRTMPBase::updateMeta(const uint8_t* data, uint32_t length) {
  const bool hadVideo = videoMeta != nullptr;
  MetadatafromRTMP::updateMeta(data, length);
  if (!hadVideo && videoMeta) awaitKeyFrame();
  onStreamInfo();
  if (!started_) started_ = sampleBegin();
}

void MediafromRTMPBase::pushPayload(const uint8_t* data, uint32_t length, uint32_t channel, uint32_t timestamp,
                                    uint32_t) {
  if (!checkChannel(channel, __LINE__)) return;
  const uint32_t type = channelType(channel);
  if (type < 64)
    pushVideo(data, length, timestamp);
  else if (type < 128)
    pushAudio(data, length, timestamp);
}

void MediafromRTMPBase::pushVideo(const uint8_t* data, uint32_t length, uint32_t timestamp) {
  if (!videoHeader_.parse(data, length)) {
    ENGINE_LOG(error, "logic::rtlstream::MediafromRTMPBase(%d)::Video tag of %d bytes is too short, dropped", __LINE__,
               static_cast<int>(length));
    return;
  }
  videoPayload_ = data + videoHeader_.size;
  videoPayloadLength_ = length - videoHeader_.size;
  if (videoHeader_.isAvc() ? videoHeader_.isAvcSequenceHeader() : videoHeader_.isInfoFrame()) {
    lastVideoInfo_.assign(reinterpret_cast<const char*>(videoPayload_), videoPayloadLength_);
    if (videoHeader_.isAvc()) updateAvcConfig(videoPayload_, videoPayloadLength_);
    awaitKeyFrame();
    ENGINE_LOG(info, "logic::rtlstream::MediafromRTMPBase(%d)::Stream video information packet updated", __LINE__);
    return;
  }
  if (!started_) return;
  if (lossWindow_) {
    if (core::media::flvTimeNotBefore(timestamp, lossStart_) && core::media::flvTimeNotBefore(lossEnd_, timestamp))
      return;
    if (!core::media::flvTimeNotBefore(lossEnd_, timestamp)) {
      ENGINE_LOG(info, "logic::rtlstream::MediafromRTMPBase(%d)::Video has passed losting frame region", __LINE__);
      lossWindow_ = false;
      awaitKeyFrame();
    }
  }
  videoFrame_.clear();
  const auto avc = std::dynamic_pointer_cast<core::media::avcMetaData>(videoMeta);
  if (!keyFrameReady_) {
    if (videoHeader_.isKeyFrame()) {
      keyFrameReady_ = true;
      if (!clockRunning_) baseTimestamp_ = timestamp;
      parameterSetsDue_ = true;
      ENGINE_LOG(info, "logic::rtlstream::MediafromRTMPBase(%d)::Video recv first key frame", __LINE__);
    } else if (!keyFrameWaitOver(timestamp)) {
      return;
    }
  }
  videoFrameStarts_ = parameterSetsDue_;
  if (parameterSetsDue_) {
    parameterSetsDue_ = false;
    if (avc) avc->record.writeParameterSets(videoFrame_);
  }
  videoFrameTime_ = timestamp - baseTimestamp_;
  if (!videoHeader_.isAvc()) {
    videoFrame_.append(reinterpret_cast<const char*>(videoPayload_), videoPayloadLength_);
  } else {
    const uint32_t lengthSize = avc && avc->record.parsed ? avc->record.lengthSizeMinusOne + 1u : 4u;
    core::media::lib::h264::NaluReader units(videoPayload_, videoPayloadLength_, lengthSize);
    firstNal_ = true;
    const uint8_t* unit = nullptr;
    size_t size = 0;
    while (units.next(unit, size)) appendNalUnit(unit, size);
  }
  if (videoFrame_.empty()) return;
  clockRunning_ = true;
  onVideoSample();
}

void MediafromRTMPBase::pushAudio(const uint8_t* data, uint32_t length, uint32_t timestamp) {
  if (!audioHeader_.parse(data, length)) {
    ENGINE_LOG(error, "logic::rtlstream::MediafromRTMPBase(%d)::Audio tag of %d bytes is too short, dropped", __LINE__,
               static_cast<int>(length));
    return;
  }
  audioPayload_ = data + audioHeader_.size;
  audioPayloadLength_ = length - audioHeader_.size;
  if (audioHeader_.isAacSequenceHeader()) {
    updateAudioConfig(audioPayload_, audioPayloadLength_);
    lastAudioHeader_.assign(reinterpret_cast<const char*>(data), length);
    if (!videoMeta && !clockRunning_) baseTimestamp_ = timestamp;
    return;
  }
  if (!started_ || (!keyFrameReady_ && !keyFrameWaitOver(timestamp))) return;
  audioFrameTime_ = timestamp - baseTimestamp_;
  if (audioHeader_.isAac()) {
    if (!appendAacFrame(audioPayload_, audioPayloadLength_)) return;
  } else {
    audioFrame_.assign(reinterpret_cast<const char*>(audioPayload_), audioPayloadLength_);
  }
  clockRunning_ = true;
  onAudioSample();
}

void MediafromRTMPBase::awaitKeyFrame() {
  keyFrameReady_ = false;
  waitStarted_ = false;
}

bool MediafromRTMPBase::keyFrameWaitOver(uint32_t timestamp) {
  if (keyFrameWait_ == kWaitForKeyFrame) return false;
  if (!waitStarted_) {
    waitStarted_ = true;
    waitStart_ = timestamp;
  }
  if (!core::media::flvTimeNotBefore(timestamp, waitStart_ + keyFrameWait_)) return false;
  ENGINE_LOG(warning,
             "logic::rtlstream::MediafromRTMPBase(%d)::No key frame came in %u ms, the stream goes on from %u without "
             "one",
             __LINE__, timestamp - waitStart_, timestamp);
  keyFrameReady_ = true;
  parameterSetsDue_ = true;
  if (!clockRunning_) baseTimestamp_ = timestamp;
  return true;
}

bool MediafromRTMPBase::appendAacFrame(const uint8_t* data, uint32_t length) {
  using core::media::lib::adts;
  if (length > adts::kMaxRawLength) {
    ENGINE_LOG(error, "logic::rtlstream::MediafromRTMPBase(%d)::AAC frame of %d bytes is too long for ADTS, dropped",
               __LINE__, static_cast<int>(length));
    return false;
  }
  core::media::audioMetaData audio = audioMeta ? *audioMeta : core::media::audioMetaData();
  if (audio.rate == core::media::audioMetaData::kUnknownRate) {
    static const uint32_t kTagRates[] = {5500, 11025, 22050, 44100};
    audio.rate = kTagRates[audioHeader_.rate & 3];
  }
  if (audio.channels == 0) audio.channels = audioHeader_.type != 0 ? 2 : 1;
  if (audio.sampleSize == 0) audio.sampleSize = audioHeader_.sampleSize != 0 ? 16 : 8;
  audioFrame_.resize(adts::kSize);
  adts::write(adts::build(audio, length), reinterpret_cast<uint8_t*>(audioFrame_.data()), audioFrame_.size());
  audioFrame_.append(reinterpret_cast<const char*>(data), length);
  return true;
}

void MediafromRTMPBase::appendNalUnit(const uint8_t* data, size_t length) {
  static const char kLongStart[] = {0, 0, 0, 1};
  if (firstNal_)
    videoFrame_.append(kLongStart, 4);
  else
    videoFrame_.append(kLongStart + 1, 3);
  firstNal_ = false;
  videoFrame_.append(reinterpret_cast<const char*>(data), length);
}

void MediafromRTMPBase::onQualityWarning(const logic::base::QualityWarning& warning) {
  Media::onQualityWarning(warning);
  if (warning.channel != -1 &&
      (warning.channel < 0 || static_cast<uint32_t>(warning.channel) >= channelCount() ||
       channelType(static_cast<uint32_t>(warning.channel)) >= 64)) {
    ENGINE_LOG(warning, "logic::rtlstream::MediafromRTMPBase(%d)::Get unrecognized desc", __LINE__);
    return;
  }
  if (warning.kind == 1) {
    if (!lossWindow_) {
      lossWindow_ = true;
      lossStart_ = warning.timestamp;
      lossEnd_ = warning.timestamp + kLossWindowMillis;
      ENGINE_LOG(info, "logic::rtlstream::MediafromRTMPBase(%d)::Set frame lost window from %d", __LINE__,
                 static_cast<int>(warning.timestamp));
    } else if (!core::media::flvTimeNotBefore(warning.timestamp, lossStart_)) {
      lossStart_ = warning.timestamp;
      ENGINE_LOG(info, "logic::rtlstream::MediafromRTMPBase(%d)::Update frame lost window to start from %d", __LINE__,
                 static_cast<int>(warning.timestamp));
    }
  } else if (warning.kind == 0 && lossWindow_) {
    lossEnd_ = warning.timestamp;
    ENGINE_LOG(info, "logic::rtlstream::MediafromRTMPBase(%d)::Update frame lost window to end after %d", __LINE__,
               static_cast<int>(warning.timestamp));
  }
}

}  // namespace logic::rtlstream

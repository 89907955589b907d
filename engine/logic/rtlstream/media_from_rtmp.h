#pragma once
// The base of every output of a real-time stream that needs whole frames:
// it takes the channel's FLV tag bodies and hands its subclass one frame at
// a time, H.264 access units in Annex B form (start codes, the parameter
// sets before the first key frame) and AAC frames behind an ADTS header,
// each with its time in ms since the first key frame. Nothing comes before
// sampleBegin succeeds (after the first metadata) and, when the stream has
// video, before the first key frame; a new AVC sequence header or the end
// of a loss window makes video wait for a key frame again. Once a frame has
// gone out the output's clock keeps its base: a later key frame that ends
// such a wait (a publisher's new session, whose play times the channel
// carries on) never turns the clock back. A subclass may bound the wait for
// a key frame (setKeyFrameWaitMillis, in the stream's time from the first
// frame that waited): past it, audio and video go on from the frame at
// hand, the parameter sets before the next video frame. Event-loop thread
// only.
#include <cstdint>
#include <string>

#include "engine/core/media/flv.h"
#include "engine/core/media/media.h"
#include "engine/logic/rtlstream/metadata_from_rtmp.h"

namespace logic::rtlstream {

class MediafromRTMPBase : public MetadatafromRTMP, public logic::base::Media {
 public:
  // How long a loss window lasts when its end is not announced.
  static constexpr uint32_t kLossWindowMillis = 5000;
  // No bound on the wait for a key frame.
  static constexpr uint32_t kWaitForKeyFrame = 0xFFFFFFFFu;

  MediafromRTMPBase() = default;

  // The onMetaData values: the metadata is read, the subclass hears of it
  // (onStreamInfo) and, unless it has, starts (sampleBegin).
  void updateMeta(const uint8_t* data, uint32_t length) override;
  using logic::base::Media::updateMeta;
  // One FLV tag body of a channel.
  void pushPayload(const uint8_t* data, uint32_t length, uint32_t channel, uint32_t timestamp,
                   uint32_t subStream) override;
  using logic::base::Media::pushPayload;
  // Opens, moves or closes the loss window of the video.
  void onQualityWarning(const logic::base::QualityWarning& warning) override;

  bool started() const { return started_; }
  void setKeyFrameWaitMillis(uint32_t millis) { keyFrameWait_ = millis; }

 protected:
  // Writes whatever comes before the first frame; false keeps the output
  // silent.
  virtual bool sampleBegin() = 0;
  // audioFrame_ (ADTS or raw) at audioFrameTime_; videoFrame_ (Annex B or
  // raw) at videoFrameTime_ with videoHeader_.
  virtual void onAudioSample() = 0;
  virtual void onVideoSample() = 0;
  virtual void onStreamInfo() {}
  // The audio frame becomes an ADTS header and the raw frame; false (the
  // frame dropped) when the frame is too long for ADTS.
  virtual bool appendAacFrame(const uint8_t* data, uint32_t length);
  // A start code (4 bytes for the frame's first unit, else 3) and the unit.
  virtual void appendNalUnit(const uint8_t* data, size_t length);

  std::string lastVideoInfo_;    // the last AVC sequence header or video info frame
  std::string lastAudioHeader_;  // the last AAC sequence header tag body
  bool started_ = false;
  bool keyFrameReady_ = true;  // no key frame is awaited
  uint32_t keyFrameWait_ = kWaitForKeyFrame;
  bool waitStarted_ = false;  // a frame waited for the key frame
  uint32_t waitStart_ = 0;    // its time
  bool parameterSetsDue_ = false;  // the next video frame starts the stream
  bool videoFrameStarts_ = false;  // the frame at hand does (it has the parameter sets)
  bool lossWindow_ = false;
  uint32_t lossStart_ = 0;
  uint32_t lossEnd_ = 0;
  uint32_t baseTimestamp_ = 0;
  bool clockRunning_ = false;  // a frame went out: the base stays
  core::media::FlvVideoHeader videoHeader_;
  const uint8_t* videoPayload_ = nullptr;
  uint32_t videoPayloadLength_ = 0;
  uint32_t videoFrameTime_ = 0;
  bool firstNal_ = true;
  std::string videoFrame_;
  core::media::FlvAudioHeader audioHeader_;
  const uint8_t* audioPayload_ = nullptr;
  uint32_t audioPayloadLength_ = 0;
  uint32_t audioFrameTime_ = 0;
  std::string audioFrame_;

 private:
  void pushVideo(const uint8_t* data, uint32_t length, uint32_t timestamp);
  void pushAudio(const uint8_t* data, uint32_t length, uint32_t timestamp);
  // A key frame is awaited again (from the next frame's time on).
  void awaitKeyFrame();
  // While a key frame is awaited: true when the wait's bound has passed at
  // this frame's time, which then starts the clock when it has not run.
  bool keyFrameWaitOver(uint32_t timestamp);
};

}  // namespace logic::rtlstream

#pragma once
// HTTP progressive outputs of a real-time stream: one endless chunked
// response per client, MPEG-TS (TSHttpOut) or FLV (FLVHttpOut). HttpPDOut is
// the common part: a stream buffer whose every flush becomes one chunk of
// the response on the request's connection. A flush that finds the client
// gone, or the client so slow that more than kMaxQueuedBytes wait unsent,
// ends the output: it lets go of itself from the event loop, and its
// release call takes it out of the channel's fan-out first.
//
// Outputs are made with std::make_shared and hold themselves from attach on.
// Event-loop thread only.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "engine/core/media/flv.h"
#include "engine/core/media/media.h"
#include "engine/core/media/ts_muxer.h"
#include "engine/logic/rtlstream/media_from_rtmp.h"
#include "engine/logic/rtlstream/metadata_from_rtmp.h"

namespace core::supernode {
class HttpConnection;
}

namespace logic::rtlstream {

class HttpPDOut : public std::streambuf, public std::enable_shared_from_this<HttpPDOut> {
 public:
  // Unsent bytes a client may leave on its connection before it is dropped.
  static constexpr uint64_t kMaxQueuedBytes = 8u << 20;
  // The buffer's size when a subclass set none.
  static constexpr size_t kDefaultBufferSize = 10240;

  HttpPDOut() = default;
  // Calls the release callback.
  ~HttpPDOut() override;
  HttpPDOut(const HttpPDOut&) = delete;
  HttpPDOut& operator=(const HttpPDOut&) = delete;

  // Writes to the connection's pending request from now on (keep-alive
  // off); release is called when the output goes.
  void attach(std::function<void()> release, std::shared_ptr<core::supernode::HttpConnection> connection);
  // Ends a begun response (what is buffered, then its last chunk) and lets
  // the output go (the stream ended or failed). A response not begun is
  // left unwritten, for the request's failure answer.
  void stop();

  bool disconnected() const { return disconnected_; }
  bool responseStarted() const { return started_; }

 protected:
  int sync() override;
  int_type overflow(int_type c) override;

  std::vector<char> buffer_;

 private:
  // Marks the output gone and lets go of it from the event loop.
  void end();

  std::function<void()> release_;
  std::shared_ptr<core::supernode::HttpConnection> connection_;
  std::shared_ptr<HttpPDOut> self_;
  bool started_ = false;
  bool disconnected_ = false;
};

// FLV tags written straight from the channel's tag bodies into a stream
// buffer. A client that joins a running stream starts at a video key
// frame: sequence headers go out as they come, video before the first key
// frame is left out, and so is audio before that key frame's time. The
// channel hands each track on by itself, so audio runs up to a frame ahead
// of video: audio that comes while the key frame is awaited waits for it
// (kMaxHeldAudioBytes at most) and goes out after it when its time is not
// before the key frame's. Audio waits once the metadata names a video codec
// or a video tag came; when audio went out before either (a stream without
// video), it keeps going as it comes, and so does audio that waited
// kMaxAudioWaitMillis of its own time for video the metadata named but no
// tag brought.
class FLVfromRTMPBase : public logic::base::Media {
 public:
  // Audio held for the first key frame beyond this is left out, oldest
  // first.
  static constexpr size_t kMaxHeldAudioBytes = 1u << 20;
  // How long (in audio time) audio waits for video only the metadata named.
  static constexpr uint32_t kMaxAudioWaitMillis = 5000;

  explicit FLVfromRTMPBase(std::streambuf* out) : muxer_(out) {}

  // The FLV header and the metadata's script tag.
  void updateMeta(const uint8_t* data, uint32_t length) override;
  using logic::base::Media::updateMeta;
  void pushPayload(const uint8_t* data, uint32_t length, uint32_t channel, uint32_t timestamp,
                   uint32_t subStream) override;
  using logic::base::Media::pushPayload;

  // A video key frame went out.
  bool videoStarted() const { return videoStarted_; }

 private:
  struct HeldAudio {
    uint32_t timestamp;
    std::string body;
  };

  void pushVideo(const uint8_t* data, uint32_t length, uint32_t timestamp);
  void pushAudio(const uint8_t* data, uint32_t length, uint32_t timestamp);
  // Held audio before that time is left out.
  void dropHeldAudioBefore(uint32_t timestamp);
  // Writes the held audio in its order and forgets it.
  void releaseHeldAudio();

  core::media::FlvMuxer muxer_;
  MetadatafromRTMP metadata_;
  bool videoSeen_ = false;  // a video tag came
  bool videoStarted_ = false;
  bool audioFlowing_ = false;  // audio goes as it comes
  std::deque<HeldAudio> heldAudio_;
  size_t heldAudioBytes_ = 0;
  uint32_t videoLeftOut_ = 0;
  uint32_t audioLeftOut_ = 0;
};

class FLVHttpOut : public HttpPDOut, public FLVfromRTMPBase {
 public:
  FLVHttpOut() : FLVfromRTMPBase(this) {}

  // The stream ended (its channel closed): stop().
  void close() override { stop(); }
};

// Frames of the stream as MPEG-TS: tables once the metadata names codecs TS
// carries, then PES packets.
class TSfromRTMPBase : public MediafromRTMPBase {
 public:
  explicit TSfromRTMPBase(std::streambuf* out) : muxer_(out) {}

 protected:
  bool sampleBegin() override;
  void onAudioSample() override;
  void onVideoSample() override;

  core::media::TsMuxer muxer_;
};

class TSHttpOut : public HttpPDOut, public TSfromRTMPBase {
 public:
  // The buffer holds 100 packets.
  static constexpr size_t kBufferSize = 100 * core::media::kTsPacketSize;

  TSHttpOut();
  // The stream ended (its channel closed): stop().
  void close() override { stop(); }
};

}  // namespace logic::rtlstream

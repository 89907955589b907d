#pragma once
// HTTP progressive outputs of a real-time stream: one endless chunked
// response per client, MPEG-TS (TSHttpOut) or FLV (FLVHttpOut). HttpPDOut is
// the common part: a stream buffer whose every flush becomes one chunk of
// the response on the request's connection. A flush that finds the client
// gone, or the client so slow that more than kMaxQueuedBytes wait unsent,
// ends the output: it lets go of itself from the event loop, and its
// release call takes it out of the channel's fan-out first.
//
// What the outputs of every stream queue together is bounded too
// (OutputBudget): large tag bodies, the metadata and MPEG-TS frames are one
// shared copy that every client's connection queues, and a client's own
// bytes (tag heads, small tags, chunk framing) count per client; past the
// bound the slowest client is dropped first.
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
#include "engine/logic/rtlstream/multi_media_adapter.h"
#include "engine/logic/rtlstream/output_budget.h"

namespace core::supernode {
class HttpConnection;
}

namespace logic::rtlstream {

class HttpPDOut : public std::streambuf, public std::enable_shared_from_this<HttpPDOut> {
 public:
  // Unsent bytes a client may leave on its connection before it is dropped.
  // Decision 78.
  static constexpr uint64_t kMaxQueuedBytes = 8u << 20;
  // The buffer's size when a subclass set none.
  static constexpr size_t kDefaultBufferSize = 10240;
  // The socket's send buffer (the system's own queue of a client).
  static constexpr int kSocketSendBytes = 256 * 1024;
  // Shared bytes shorter than this are copied into the response instead.
  static constexpr size_t kSharedBytes = RTMPSourceForMultiMediaAdapter::kSharedPayloadBytes;

  HttpPDOut() = default;
  // Calls the release callback.
  ~HttpPDOut() override;
  HttpPDOut(const HttpPDOut&) = delete;
  HttpPDOut& operator=(const HttpPDOut&) = delete;

  // Writes to the connection's pending request from now on (keep-alive
  // off); release is called when the output goes. The output counts in
  // the OutputBudget until it ends.
  void attach(std::function<void()> release, std::shared_ptr<core::supernode::HttpConnection> connection);
  // Ends a begun response (what is buffered, then its last chunk) and lets
  // the output go (the stream ended or failed). A response not begun is
  // left unwritten, for the request's failure answer.
  void stop();

  bool disconnected() const { return disconnected_; }
  bool responseStarted() const { return started_; }
  // Bytes given to the connection and not yet written.
  uint64_t unsentBytes() const;

 protected:
  int sync() override;
  int_type overflow(int_type c) override;
  // A write of the bytes named by shareNext goes out from their holder
  // (when they are kSharedBytes or more).
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  // The next write of exactly the holder's bytes is queued without a copy,
  // within the chunk being written (until clearShared).
  void shareNext(const logic::base::PayloadBufferPtr& holder) { offered_ = holder; }
  void clearShared() { offered_.reset(); }

  std::vector<char> buffer_;

 private:
  friend class OutputBudget;

  // Marks the output gone and lets go of it from the event loop; a dropped
  // client's connection closes.
  void end(bool dropClient = false);
  // The bound of all outputs was passed and this client is the slowest.
  void dropForBudget(uint64_t total);

  std::function<void()> release_;
  std::shared_ptr<core::supernode::HttpConnection> connection_;
  std::shared_ptr<HttpPDOut> self_;
  logic::base::PayloadBufferPtr offered_;
  // Bytes written without a copy in the chunk being written, and where in
  // it (after that many bytes of the put area).
  logic::base::PayloadBufferPtr shared_;
  size_t sharedAt_ = 0;
  bool started_ = false;
  bool disconnected_ = false;
  bool counted_ = false;  // in the budget
};

// The setting (seconds) that bounds a joining client's wait for a key
// frame, and its default and highest value in ms.
// Decision 81.
inline constexpr const char* kKeyFrameWaitKey = "logic.rtlstream.keyFrameWait";
inline constexpr uint32_t kDefaultKeyFrameWaitMillis = 3000;
inline constexpr uint32_t kHighestKeyFrameWaitMillis = 60000;
// The wait from the settings, in ms.
uint32_t configuredKeyFrameWaitMillis();

// FLV tags written straight from the channel's tag bodies into a stream
// buffer. A client that joins a running stream starts at a video key
// frame: sequence headers go out as they come, video before the first key
// frame is left out, and so is audio before that key frame's time. The
// channel hands each track on by itself, so audio runs ahead of video or
// behind it: audio that comes while the key frame is awaited waits for it
// (kMaxHeldAudioBytes at most) and goes out after it when its time is not
// before the key frame's, and audio that comes after the key frame with an
// older time is left out until the first audio at or after it (for as long
// as the video runs keyFrameWaitMillis past the key frame). Audio waits
// once the metadata names a video codec or a video tag came; when audio
// went out before either (a stream without video), it keeps going as it
// comes.
//
// The wait has a bound: keyFrameWaitMillis of the stream's time from the
// client's first audio or video frame. Once it passed, the held audio goes
// out and audio goes on as it comes, and, when no key frame came, video
// starts at the next frame that carries a picture (logged).
// Decisions 56, 81 and 104.
class FLVfromRTMPBase : public logic::base::Media {
 public:
  // Audio held for the first key frame beyond this is left out, oldest
  // first.
  static constexpr size_t kMaxHeldAudioBytes = 1u << 20;

  explicit FLVfromRTMPBase(std::streambuf* out);

  // The FLV header and the metadata's script tag.
  void updateMeta(const uint8_t* data, uint32_t length) override;
  using logic::base::Media::updateMeta;
  void pushPayload(const uint8_t* data, uint32_t length, uint32_t channel, uint32_t timestamp,
                   uint32_t subStream) override;
  using logic::base::Media::pushPayload;

  // A video frame went out.
  bool videoStarted() const { return videoStarted_; }
  uint32_t keyFrameWaitMillis() const { return keyFrameWait_; }
  void setKeyFrameWaitMillis(uint32_t millis) { keyFrameWait_ = millis; }

 private:
  struct HeldAudio {
    uint32_t timestamp;
    std::string body;
  };

  void pushVideo(const uint8_t* data, uint32_t length, uint32_t timestamp);
  void pushAudio(const uint8_t* data, uint32_t length, uint32_t timestamp);
  // Notes the client's first frame; true once the wait for a key frame
  // lasted its bound at this time.
  bool waitedEnough(uint32_t timestamp);
  // Held audio before that time is left out.
  void dropHeldAudioBefore(uint32_t timestamp);
  // Writes the held audio in its order and forgets it.
  void releaseHeldAudio();

  core::media::FlvMuxer muxer_;
  MetadatafromRTMP metadata_;
  uint32_t keyFrameWait_;
  bool videoSeen_ = false;  // a video frame came (not a header)
  bool videoStarted_ = false;
  bool audioFlowing_ = false;  // audio goes as it comes
  bool waitStarted_ = false;   // the client's first frame came
  uint32_t waitStart_ = 0;     // its time
  std::deque<HeldAudio> heldAudio_;
  size_t heldAudioBytes_ = 0;
  uint32_t videoLeftOut_ = 0;
  uint32_t audioLeftOut_ = 0;
  // After the key frame: audio before its time is left out until the
  // first audio at or after it.
  bool dropLateAudio_ = false;
  uint32_t lateAudioBefore_ = 0;
  uint32_t lateAudioLeftOut_ = 0;
};

class FLVHttpOut : public HttpPDOut, public FLVfromRTMPBase, public SharedMetadataSink {
 public:
  FLVHttpOut() : FLVfromRTMPBase(this) {}

  // Large tag bodies come as the fan-out's shared copy and are queued as
  // they are; so is the metadata (updateSharedMeta).
  bool acceptSharedPayload() override { return true; }
  void pushPayload(const logic::base::PayloadBufferPtr& payload, uint32_t channel, uint32_t timestamp,
                   uint32_t subStream) override;
  using FLVfromRTMPBase::pushPayload;
  void updateSharedMeta(const logic::base::PayloadBufferPtr& metadata) override;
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

class TSHttpOut;

// One MPEG-TS writer for every TS output of a stream: it takes the stream
// from the fan-out, muxes each frame once and hands its packets, one
// shared run per frame, to its outputs; each output sends the tables first
// and starts at a video key frame (any frame of a stream without video).
// The writer's clock starts at its own first key frame, so a client that
// joins later gets times that do not start at 0. Video waits for a key
// frame configuredKeyFrameWaitMillis at most, here and in each output.
// Outputs are not owned; a leaving output is removed (also from within a
// call to it).
// Decisions 78 and 79.
class TSRunWriter : public TSfromRTMPBase {
 public:
  // One frame's packets.
  struct Run {
    logic::base::PayloadBufferPtr bytes;
    bool video = false;
    bool keyFrame = false;
    uint32_t time = 0;  // ms, the writer's clock
  };

  TSRunWriter();

  void add(TSHttpOut* output);
  // False when the output was not one of the writer's.
  bool remove(const logic::base::Media* output);
  size_t outputCount() const { return outputs_.size(); }
  // PAT and PMT; empty until the metadata named codecs TS carries.
  const std::string& tables() const { return tables_; }
  bool hasVideo() const { return videoMeta != nullptr; }

  // The stream ended: every output stops.
  void close() override;

 protected:
  bool sampleBegin() override;
  void onAudioSample() override;
  void onVideoSample() override;

 private:
  // Collects what the muxer writes; a sync ends a frame.
  class Collector : public std::streambuf {
   public:
    explicit Collector(TSRunWriter& owner) : owner_(owner) {}
    logic::base::PayloadBuffer bytes;

   protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int_type overflow(int_type c) override;
    int sync() override;

   private:
    TSRunWriter& owner_;
  };

  // Hands the collected frame to every output.
  void emit();

  Collector collector_;
  std::string tables_;
  Run frame_;  // the frame being written
  std::vector<std::pair<const logic::base::Media*, TSHttpOut*>> outputs_;
};

class TSHttpOut : public HttpPDOut, public TSfromRTMPBase {
 public:
  // The buffer holds 100 packets.
  static constexpr size_t kBufferSize = 100 * core::media::kTsPacketSize;

  TSHttpOut();
  // The stream ended (its channel closed): stop().
  void close() override { stop(); }

  // A frame from the stream's writer. An output that has not started
  // starts with it (the tables, then the run) when it is a key frame, any
  // frame of a stream without video, or a video frame once the wait for a
  // key frame lasted the bound of the writer's clock. Audio frames older
  // than the video frame it started at are left out until the first audio
  // at or after it, while the video runs less than that bound past it.
  void takeRun(const TSRunWriter& writer, const TSRunWriter::Run& run);
  bool runStarted() const { return runStarted_; }

 private:
  uint32_t keyFrameWait_;
  bool runStarted_ = false;
  bool waitStarted_ = false;
  uint32_t waitStart_ = 0;
  uint32_t runsLeftOut_ = 0;
  // After the start at a video frame: audio before its time is left out
  // until the first audio at or after it.
  bool dropLateAudio_ = false;
  uint32_t startTime_ = 0;
  uint32_t lateAudioLeftOut_ = 0;
};

}  // namespace logic::rtlstream

#pragma once
// The reading half of a player item (internal to platform/media). A reader
// thread opens the stream with libavformat and reads packets ahead of the
// play position; a decoder thread decodes them with libavcodec, at most a
// second ahead of it. Both publish what they found in one shared state that
// the item takes on the main loop (take()); wake() tells the item there is
// something to take.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/media/media_types.h"

struct AVFormatContext;
struct AVIOContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct AVDictionary;

namespace platform::media_detail {

inline constexpr double kReadAheadSeconds = 60.0;
inline constexpr int64_t kReadAheadBytes = 64ll << 20;
inline constexpr double kDecodeAheadSeconds = 1.0;
inline constexpr size_t kMaxQueuedFrames = 256;
inline constexpr size_t kMaxErrorLogEvents = 100;
// Item times beyond this (115 days) are damaged stamps: such packets and
// frames count as untimed, such a duration as none.
inline constexpr double kMaxItemSeconds = 1.0e7;

struct OpenedStream {
  MediaTime duration;
  std::vector<MediaTrack> tracks;
  Size presentationSize;
};

struct ReaderFrame {
  uint64_t serial = 0;
  double time = 0.0;  // item time
  int width = 0;
  int height = 0;
};

struct ReaderSeekResult {
  uint64_t serial = 0;
  bool ok = false;
  double time = 0.0;  // where playback lands
};

// What changed since the last take().
struct ReaderUpdate {
  std::optional<OpenedStream> opened;
  std::optional<Error> failure;  // opening failed
  uint64_t serial = 0;           // the seek the fields below belong to
  bool hasData = false;          // bufferedEnd is known
  double bufferedEnd = 0.0;
  bool finished = false;
  std::optional<Error> finishError;
  bool bufferFull = false;
  std::vector<ReaderSeekResult> seeks;
  std::vector<ReaderFrame> frames;
  std::vector<std::string> logLines;
};

class MediaReader {
 public:
  // data: the stream's bytes for an in-memory item (url is then unused).
  MediaReader(std::string url, std::optional<std::string> data, std::function<void()> wake);
  ~MediaReader();
  MediaReader(const MediaReader&) = delete;
  MediaReader& operator=(const MediaReader&) = delete;

  void start();
  // Interrupts a blocking read and joins both threads; idempotent.
  void stop();

  // Main loop side.
  void setPlayPosition(double position);
  void requestSeek(uint64_t serial, double target, double toleranceBefore, double toleranceAfter);
  ReaderUpdate take();

  // The library's log lines about this reader (on its threads).
  void addLogLine(const std::string& line);

 private:
  struct QueuedPacket {
    AVPacket* packet = nullptr;  // null: end of stream, drain the decoders
    uint64_t serial = 0;
    double time = 0.0;
    bool timed = false;
  };
  struct SeekRequest {
    uint64_t serial = 0;
    double target = 0.0;
    double before = 0.0;
    double after = 0.0;
  };
  struct Probe {
    bool ok = false;          // the demuxer took the seek
    bool found = false;       // a key frame came
    double keyTime = 0.0;
    std::vector<QueuedPacket> packets;  // from the key frame on
    bool ended = false;       // reading ended while probing
    int endCode = 0;
  };

  void readerMain();
  void decoderMain();
  bool open();
  void fail(int code, const std::string& reason);
  void readOne();
  void seekTo(const SeekRequest& request);
  Probe probeAt(double itemTime);
  void finishLocked(int code);
  void pushLocked(QueuedPacket packet);
  void clearPacketsLocked();
  bool packetFor(AVPacket* packet, QueuedPacket& out) const;
  void decodePacket(AVCodecContext* codec, const AVPacket* packet, uint64_t serial, double dropBefore, AVFrame* frame);
  // Tells the item (once until it takes) that there is something to take.
  void publishLocked();

  static int interruptCallback(void* opaque);
  static int openNested(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options);
  static int readMemory(void* opaque, uint8_t* buffer, int size);
  static int64_t seekMemory(void* opaque, int64_t offset, int whence);

  const std::string url_;
  const std::optional<std::string> data_;
  const std::function<void()> wake_;
  int64_t memoryOffset_ = 0;

  std::atomic<bool> aborted_{false};
  std::thread reader_;
  std::thread decoder_;

  // Reader thread only (the decoder's codecs once decodersReady_).
  AVFormatContext* format_ = nullptr;
  AVIOContext* memoryIO_ = nullptr;
  AVCodecContext* video_ = nullptr;
  AVCodecContext* audio_ = nullptr;
  int videoIndex_ = -1;
  int audioIndex_ = -1;
  double startTime_ = 0.0;  // stream seconds of item time 0
  // The first packet's time (microseconds): the HLS demuxer refuses seeks
  // before it.
  std::optional<int64_t> firstStamp_;
  bool firstPacketRead_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool decodersReady_ = false;
  bool openFailed_ = false;
  double position_ = 0.0;
  std::optional<SeekRequest> seekRequest_;
  std::deque<QueuedPacket> packets_;
  int64_t packetBytes_ = 0;
  uint64_t serial_ = 0;
  double dropBefore_ = -1.0;  // frames of serial_ before this are dropped (exact seeks)
  bool hasData_ = false;
  double bufferedEnd_ = 0.0;
  bool finished_ = false;
  std::optional<Error> finishError_;
  bool bufferFull_ = false;
  ReaderUpdate pending_;  // the events since the last take()
  bool wakePending_ = false;
  uint64_t wakeGeneration_ = 0;
};

}  // namespace platform::media_detail

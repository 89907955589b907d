/*
 * Reads a media item over HTTP or from bytes in memory with the FFmpeg libraries and reports its
 * tracks, buffered extent and the times and sizes of its decoded video frames. One thread demuxes
 * packets into a queue and a second decodes them as the play position nears. Both share state
 * under mutex_ and sleep on changed_; results gather in pending_ until the owner, woken through
 * wake_, collects them with take(). A seek runs on the demuxing thread, empties the queue and
 * installs a new serial, by which later packets and frames are told from earlier ones. Contexts
 * are freed after stop() has joined both threads.
 */
#include "platform/media/media_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/foundation/log.h"
#include "platform/net/url.h"
#include "platform/runloop/run_loop.h"

namespace platform::media_detail {
namespace {

// Everything the item and the playlists it names may be read with: plain and
// TLS HTTP (with their transports) and the decryption layer of encrypted
// segments. Never "file" or any other protocol.
constexpr const char* kProtocolWhitelist = "http,https,tcp,tls,crypto";
// The containers a phone player plays: HLS and the segment formats it
// carries (MPEG-TS, fragmented MP4, raw AAC and MP3), MP4 files.
constexpr const char* kStreamFormats = "hls,mpegts,mov,aac,mp3";
// HLS is absent here, so a playlist handed over as bytes fails to open.
constexpr const char* kMemoryFormats = "mpegts,mov,aac,mp3";
// Decoders of the codecs it plays.
constexpr const char* kDecoderWhitelist = "h264,hevc,aac,aac_fixed,mp3float,mp3,ac3,ac3_fixed,eac3";
// Up to 4K pictures.
constexpr int64_t kMaxPixels = 4096ll * 2304;
constexpr int kMemoryBufferSize = 32 * 1024;
// Packets read after a seek before giving up on finding a key frame.
constexpr int kProbePackets = 2048;
// Steps back (1 s, 2 s, 4 s, ...) in search of a key frame before a target.
constexpr int kSeekBackSteps = 8;
// Slack of 0.1 ms when comparing times, which come from different integer time bases and carry
// rounding errors as doubles.
constexpr double kTimeEpsilon = 1e-4;
constexpr size_t kMaxPendingLogLines = 100;
// A longer line is logged in pieces of this size.
constexpr size_t kMaxPartialLogLine = 4096;
// What a queued packet costs besides its payload.
constexpr int64_t kPacketOverheadBytes = 256;

const char* codecDisplayName(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_H264: return "H.264";
    case AV_CODEC_ID_HEVC: return "HEVC";
    case AV_CODEC_ID_AAC: return "AAC";
    case AV_CODEC_ID_MP3: return "MP3";
    case AV_CODEC_ID_AC3: return "AC-3";
    case AV_CODEC_ID_EAC3: return "E-AC-3";
    default: return avcodec_get_name(id);
  }
}

// Must agree with kDecoderWhitelist: a codec accepted here whose decoder is not on that list still
// fails in avcodec_open2, and its stream is then treated as absent.
bool isPlayableCodec(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AC3:
    case AV_CODEC_ID_EAC3:
      return true;
    default:
      return false;
  }
}

std::string libraryErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE + 64] = {};
  if (av_strerror(code, text, sizeof text) < 0) std::snprintf(text, sizeof text, "Error number %d occurred", code);
  return text;
}

Error libraryError(int code, const std::string& reason) {
  Value info = Value::object();
  info.set("description", libraryErrorText(code));
  info.set("failureReason", reason);
  return Error(kMediaErrorDomain, code, info);
}

// Converts to the library's microseconds, so 1.5 becomes 1500000. Values beyond the limits are
// clamped, because casting an out-of-range double to an integer is undefined.
int64_t microsecondsOf(double seconds) {
  const double us = std::round(seconds * AV_TIME_BASE);
  // Written as a negated comparison so that NaN, for which each comparison is false, is caught
  // here too and never reaches the cast.
  if (!(us > -9.0e18)) return -9000000000000000000ll;
  if (!(us < 9.0e18)) return 9000000000000000000ll;
  return static_cast<int64_t>(us);
}

// Returns an opened context that the caller owns, or null when the codec is not played or any step
// fails.
AVCodecContext* openDecoder(const AVStream* stream) {
  const AVCodecID id = stream->codecpar->codec_id;
  if (!isPlayableCodec(id)) return nullptr;
  const AVCodec* codec = avcodec_find_decoder(id);
  if (!codec) return nullptr;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (!context) return nullptr;
  if (avcodec_parameters_to_context(context, stream->codecpar) < 0) {
    avcodec_free_context(&context);
    return nullptr;
  }
  // One thread per decoder: the library's log lines then come from the
  // item's own decoding thread, which names the item they belong to.
  context->thread_count = 1;
  // Pictures with more pixels are refused by the decoder: 3840x2160 is 8294400 and fits under the
  // limit of 9437184.
  context->max_pixels = kMaxPixels;
  // The codec parameters do not carry the time base, so the decoder has to be told what unit the
  // packets' timestamps are in.
  context->pkt_timebase = stream->time_base;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "codec_whitelist", kDecoderWhitelist, 0);
  const int result = avcodec_open2(context, codec, &options);
  av_dict_free(&options);
  // avcodec_free_context also sets the pointer to null, so the return below yields null on
  // failure.
  if (result < 0) avcodec_free_context(&context);
  return context;
}

// --------------------------------------------------------------- library log
//
// The library logs process-wide; lines are tied to an item by the thread that
// writes them (every library call of an item runs on its reader's threads).

thread_local MediaReader* tLogReader = nullptr;

// Scopes must not nest on one thread: the destructor clears the pointer instead of restoring an
// earlier one. A line logged on a thread without a scope goes to the process log but to no item.
struct LogScope {
  explicit LogScope(MediaReader* reader) { tLogReader = reader; }
  ~LogScope() { tLogReader = nullptr; }
};

void emitLibraryLine(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.empty()) return;
  // Redaction comes before both outputs, so neither the process log nor the item's log gets the
  // raw URLs.
  line = redactedURLsInText(line);
  logLine("media: " + line);
  // addLogLine locks the reader's mutex_. A library call that may log must therefore not be made
  // while that mutex is held, or the thread would deadlock on itself.
  if (tLogReader) tLogReader->addLogLine(line);
}

void libraryLogCallback(void* context, int level, const char* format, va_list arguments) {
  // The low byte holds the level, where larger numbers are less severe; higher bits can carry a
  // colour and would spoil the comparison.
  if ((level & 0xff) > AV_LOG_WARNING) return;
  // The library writes a line in pieces; each thread gathers its own (a
  // plain buffer: nothing for the thread to free when it ends).
  thread_local char partial[kMaxPartialLogLine];
  thread_local size_t partialLength = 0;
  auto append = [](const char* text) {
    for (; *text; ++text) {
      // A newline ends the line and is not stored. A full buffer also ends it, but then the
      // current character is kept and becomes the first of the next piece.
      if (*text == '\n' || partialLength == sizeof partial) {
        emitLibraryLine(std::string(partial, partialLength));
        partialLength = 0;
        if (*text == '\n') continue;
      }
      partial[partialLength++] = *text;
    }
  };
  // The name goes in front only when a new line starts; later pieces of the same line continue
  // without it. By the library's convention a logging context begins with a pointer to its
  // AVClass, hence the cast.
  if (partialLength == 0) {
    const AVClass* cls = context ? *static_cast<const AVClass* const*>(context) : nullptr;
    if (cls && cls->item_name) {
      append("[");
      append(cls->item_name(context));
      append("] ");
    }
  }
  char text[1024];
  // Zero keeps the library from adding its own prefix, which would repeat the name and add a
  // memory address.
  int printPrefix = 0;
  av_log_format_line2(context, level, format, arguments, text, sizeof text, &printPrefix);
  append(text);
}

void initializeLibrary() {
  static std::once_flag once;
  // Readers may be constructed on several threads, while the log callback and network setup are
  // process-wide.
  std::call_once(once, [] {
    av_log_set_callback(&libraryLogCallback);
    avformat_network_init();
  });
}

}  // namespace

// ---------------------------------------------------------------- MediaReader

MediaReader::MediaReader(std::string url, std::optional<std::string> data, std::function<void()> wake)
    : url_(std::move(url)), data_(std::move(data)), wake_(std::move(wake)) {
  initializeLibrary();
  // Until a seek sets a landing time, no frame is too early to be reported.
  dropBefore_ = -std::numeric_limits<double>::infinity();
}

MediaReader::~MediaReader() {
  // Both threads use the contexts freed below, so they must have ended first. That is also why the
  // queue can then be cleared without taking mutex_.
  stop();
  clearPacketsLocked();
  if (video_) avcodec_free_context(&video_);
  if (audio_) avcodec_free_context(&audio_);
  if (format_) avformat_close_input(&format_);
  // avformat_close_input leaves an I/O context supplied by the caller alone. The buffer is freed
  // through the context because the library may have replaced the one allocated in open().
  if (memoryIO_) {
    av_freep(&memoryIO_->buffer);
    avio_context_free(&memoryIO_);
  }
}

// Not to be called again while the threads run: assigning to a joinable std::thread terminates the
// process.
void MediaReader::start() {
  reader_ = std::thread([this] { readerMain(); });
  decoder_ = std::thread([this] { decoderMain(); });
}

// Setting aborted_ ends the loops, satisfies the waits and, through interruptCallback, breaks off
// blocking network calls. It is set under the lock so that a thread about to sleep cannot miss the
// notification. A repeated call finds nothing to join. It must not run on either of the two
// threads, which would be joining themselves.
void MediaReader::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    aborted_ = true;
  }
  changed_.notify_all();
  if (reader_.joinable()) reader_.join();
  if (decoder_.joinable()) decoder_.join();
}

void MediaReader::setPlayPosition(double position) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The position gates both reading ahead and decoding ahead, so a change wakes both threads; an
    // unchanged one need not.
    if (position == position_) return;
    position_ = position;
  }
  changed_.notify_all();
}

void MediaReader::requestSeek(uint64_t serial, double target, double toleranceBefore, double toleranceAfter) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // There is one slot: a newer request replaces one not yet picked up, and the replaced serial
    // gets no result.
    seekRequest_ = SeekRequest{serial, target, toleranceBefore, toleranceAfter};
    // Moved at once, so the read-ahead and decode-ahead limits are measured from the target before
    // the seek has landed.
    position_ = target;
  }
  changed_.notify_all();
}

// Hands over the events gathered since the last call, once each, together with a snapshot of the
// current state, which is repeated on each call. Clearing wakePending_ lets the next
// publishLocked() wake the owner again.
ReaderUpdate MediaReader::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  ReaderUpdate update = std::move(pending_);
  // Moving leaves the members in an unspecified state, so a fresh object makes sure no event is
  // delivered twice.
  pending_ = ReaderUpdate();
  wakePending_ = false;
  update.serial = serial_;
  update.hasData = hasData_;
  update.bufferedEnd = bufferedEnd_;
  update.finished = finished_;
  update.finishError = finishError_;
  update.bufferFull = bufferFull_;
  return update;
}

void MediaReader::addLogLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_.logLines.size() >= kMaxPendingLogLines) pending_.logLines.erase(pending_.logLines.begin());
  pending_.logLines.push_back(line);
  publishLocked();
}

// Requires mutex_. Many changes share one wake until take() runs, but a new generation of the main
// run loop permits another even if the last was never answered. wake_ runs with the mutex held, so
// it must not call back into take() directly.
void MediaReader::publishLocked() {
  const uint64_t generation = RunLoop::main().generation();
  if (wakePending_ && wakeGeneration_ == generation) return;
  wakePending_ = true;
  wakeGeneration_ = generation;
  if (wake_) wake_();
}

// ------------------------------------------------------------- reader thread

void MediaReader::readerMain() {
  LogScope scope(this);
  if (!open()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The decoder thread waits for either success or this flag; without it, it would sleep until
      // stop().
      openFailed_ = true;
    }
    changed_.notify_all();
    return;
  }
  // Each turn serves one seek or reads one packet. The choice is made under the lock and the work
  // done outside it, since both can block on the network.
  for (;;) {
    std::optional<SeekRequest> seek;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        if (aborted_) return;
        // A seek waits for the first packet, which says where the stream begins.
        if (seekRequest_ && (firstPacketRead_ || finished_)) {
          seek = std::move(seekRequest_);
          // A moved-from optional still counts as holding a value, so without the reset the same
          // seek would be served again.
          seekRequest_.reset();
          break;
        }
        // The thread stays alive at the end of the stream, or after a read error, because a seek
        // can set reading going again.
        if (finished_) {
          changed_.wait(lock);
          continue;
        }
        // Reading pauses when enough seconds are buffered past the play position or the queue
        // holds too many bytes. It resumes when setPlayPosition() or the decoder taking a packet
        // changes either figure, since both notify changed_.
        const bool full =
            (hasData_ && bufferedEnd_ - position_ > kReadAheadSeconds) || packetBytes_ >= kReadAheadBytes;
        if (full != bufferFull_) {
          bufferFull_ = full;
          publishLocked();
        }
        if (!full) break;
        changed_.wait(lock);
      }
    }
    if (seek) {
      seekTo(*seek);
    } else {
      readOne();
    }
  }
}

bool MediaReader::open() {
  format_ = avformat_alloc_context();
  if (!format_) {
    fail(AVERROR(ENOMEM), "The media could not be opened.");
    return false;
  }
  // Set before opening, because avformat_open_input already does network I/O and stop() would
  // otherwise have to wait for a stalled connection.
  format_->interrupt_callback.callback = &MediaReader::interruptCallback;
  format_->interrupt_callback.opaque = this;
  // Gives openNested its way back to the reader, as it is handed nothing but the format context.
  format_->opaque = this;
  format_->io_open = &MediaReader::openNested;
  if (data_) {
    // Allocated with av_malloc because the library may free or replace the buffer itself.
    auto* buffer = static_cast<unsigned char*>(av_malloc(kMemoryBufferSize));
    memoryIO_ = buffer ? avio_alloc_context(buffer, kMemoryBufferSize, 0, this, &MediaReader::readMemory, nullptr,
                                            &MediaReader::seekMemory)
                       : nullptr;
    if (!memoryIO_) {
      // The context never took the buffer over, so it is still ours; freeing null does nothing.
      av_free(buffer);
      avformat_free_context(format_);
      format_ = nullptr;
      fail(AVERROR(ENOMEM), "The media could not be opened.");
      return false;
    }
    format_->pb = memoryIO_;
  }
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", kProtocolWhitelist, 0);
  av_dict_set(&options, "format_whitelist", data_ ? kMemoryFormats : kStreamFormats, 0);
  av_dict_set(&options, "codec_whitelist", kDecoderWhitelist, 0);
  // A new connection for every segment: the HLS demuxer's reuse of a
  // connection loses it when the next segment cannot be had.
  av_dict_set(&options, "http_persistent", "0", 0);
  int result = avformat_open_input(&format_, data_ ? "" : url_.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (result < 0) {
    format_ = nullptr;  // freed by the library
    fail(result, "The media could not be opened.");
    return false;
  }
  // An HLS playlist without an end has no duration; what the library would
  // estimate from the playlist's size is not one.
  const bool isPlaylist = std::strcmp(format_->iformat->name, "hls") == 0;
  // Taken before avformat_find_stream_info, which may fill in an estimate.
  const int64_t headerDuration = format_->duration;
  result = avformat_find_stream_info(format_, nullptr);
  if (result < 0) {
    fail(result, "The media's streams could not be read.");
    return false;
  }

  videoIndex_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  // Naming the video stream as the related one prefers audio from the same program.
  audioIndex_ = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, videoIndex_ >= 0 ? videoIndex_ : -1, nullptr, 0);
  // A stream without a usable decoder is treated as absent, so an item can go on with sound or
  // picture alone. packetFor() then rejects that stream's packets.
  if (videoIndex_ >= 0 && !(video_ = openDecoder(format_->streams[videoIndex_]))) videoIndex_ = -1;
  if (audioIndex_ >= 0 && !(audio_ = openDecoder(format_->streams[audioIndex_]))) audioIndex_ = -1;
  if (videoIndex_ < 0 && audioIndex_ < 0) {
    fail(AVERROR_DECODER_NOT_FOUND, "The media has no video or audio the player can decode.");
    return false;
  }

  // Subtracted from the timestamps so that item time begins at zero: with a start of 10.0 s, a
  // packet stamped 12.5 s lies at 2.5 s. If the container gives no start, the earliest of the
  // chosen streams is used, and zero if they have none either.
  if (format_->start_time != AV_NOPTS_VALUE) {
    startTime_ = static_cast<double>(format_->start_time) / AV_TIME_BASE;
  } else {
    startTime_ = std::numeric_limits<double>::infinity();
    for (const int index : {videoIndex_, audioIndex_}) {
      if (index < 0) continue;
      const AVStream* stream = format_->streams[index];
      if (stream->start_time != AV_NOPTS_VALUE)
        startTime_ = std::min(startTime_, stream->start_time * av_q2d(stream->time_base));
    }
    if (!std::isfinite(startTime_)) startTime_ = 0.0;
  }

  OpenedStream opened;
  const int64_t duration = isPlaylist ? headerDuration : format_->duration;
  const double seconds = static_cast<double>(duration) / AV_TIME_BASE;
  // An unknown, non-positive or implausibly long duration is reported as indefinite.
  opened.duration = duration != AV_NOPTS_VALUE && seconds > 0.0 && seconds <= kMaxItemSeconds
                        ? MediaTime::withSeconds(seconds)
                        : MediaTime::indefinite();
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    const AVCodecParameters* parameters = format_->streams[i]->codecpar;
    if (parameters->codec_type != AVMEDIA_TYPE_VIDEO && parameters->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    MediaTrack track;
    track.trackID = static_cast<int>(i) + 1;
    track.mediaType = parameters->codec_type == AVMEDIA_TYPE_VIDEO ? "video" : "audio";
    track.codec = codecDisplayName(parameters->codec_id);
    if (parameters->codec_type == AVMEDIA_TYPE_VIDEO)
      track.naturalSize = Size{static_cast<double>(parameters->width), static_cast<double>(parameters->height)};
    // Audio and video streams are listed even when not decoded; just the ones chosen above are
    // marked enabled.
    track.enabled = static_cast<int>(i) == videoIndex_ || static_cast<int>(i) == audioIndex_;
    opened.tracks.push_back(track);
  }
  if (videoIndex_ >= 0) {
    const AVCodecParameters* parameters = format_->streams[videoIndex_]->codecpar;
    double width = parameters->width;
    const AVRational aspect = parameters->sample_aspect_ratio;
    // Stretches the width for non-square pixels: 720x576 with an aspect of 16:15 is presented as
    // 768x576. An unknown aspect has a zero numerator and leaves the width as it is.
    if (aspect.num > 0 && aspect.den > 0) width = width * aspect.num / aspect.den;
    opened.presentationSize = Size{width, static_cast<double>(parameters->height)};
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.opened = std::move(opened);
    // The decoder contexts, stream indexes and start time are complete before this flag is set
    // under the lock. The decoder thread waits for it and afterwards reads them without locking,
    // so they must not change from here on.
    decodersReady_ = true;
    publishLocked();
  }
  changed_.notify_all();
  return true;
}

void MediaReader::fail(int code, const std::string& reason) {
  // Once stopped, an error is merely the interruption taking effect and is not reported.
  if (aborted_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.failure = libraryError(code, reason);
  publishLocked();
}

// Fills in the item time and tells whether the packet belongs to a decoded stream. On false the
// caller still has to free the packet. For example, a stamp of 1350000 in units of 1/90000 s is 15
// s, or 5 s with a start time of 10 s.
bool MediaReader::packetFor(AVPacket* packet, QueuedPacket& out) const {
  const AVStream* stream = format_->streams[packet->stream_index];
  const int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  out.packet = packet;
  out.timed = false;
  if (stamp != AV_NOPTS_VALUE) {
    const double time = static_cast<double>(stamp) * av_q2d(stream->time_base) - startTime_;
    // A time out of range leaves the packet untimed: it is still decoded, without waiting for the
    // position, but does not count towards the buffered end.
    if (std::abs(time) <= kMaxItemSeconds) {
      out.time = time;
      out.timed = true;
    }
  }
  return packet->stream_index == videoIndex_ || packet->stream_index == audioIndex_;
}

// Requires mutex_ and takes over the packet. An entry without a packet marks the end of the
// stream.
void MediaReader::pushLocked(QueuedPacket packet) {
  if (packet.packet) {
    // decoderMain() subtracts this same sum on taking the packet; the two must stay equal or the
    // byte count drifts.
    packetBytes_ += packet.packet->size + kPacketOverheadBytes;
    if (packet.timed) {
      const AVStream* stream = format_->streams[packet.packet->stream_index];
      const double length = std::max(0.0, static_cast<double>(packet.packet->duration) * av_q2d(stream->time_base));
      const double end = packet.time + (std::isfinite(length) ? length : 0.0);
      // Keeps the furthest end, since video packets come in decoding order and their times can
      // step back: ends of 1.00, 1.12 and 1.04 leave 1.12.
      if (!hasData_ || end > bufferedEnd_) bufferedEnd_ = end;
      hasData_ = true;
    }
  }
  packet.serial = serial_;
  packets_.push_back(packet);
}

void MediaReader::clearPacketsLocked() {
  for (QueuedPacket& queued : packets_) av_packet_free(&queued.packet);
  packets_.clear();
  packetBytes_ = 0;
}

// Used for a true end and for read errors alike. What is queued still gets decoded; only an error
// also sets finishError_.
void MediaReader::finishLocked(int code) {
  finished_ = true;
  finishError_.reset();
  if (code != AVERROR_EOF) finishError_ = libraryError(code, "The stream could not be read to its end.");
  pushLocked(QueuedPacket{});  // the decoders drain what they hold
  publishLocked();
}

void MediaReader::readOne() {
  AVPacket* packet = av_packet_alloc();
  // May block on the network, so it runs without mutex_.
  const int result = packet ? av_read_frame(format_, packet) : AVERROR(ENOMEM);
  if (result < 0) {
    av_packet_free(&packet);
    if (aborted_) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finishLocked(result);
    }
    changed_.notify_all();
    return;
  }
  if (!firstPacketRead_) {
    firstPacketRead_ = true;
    // The decoding stamp is preferred, as it does not run ahead of the presentation stamp.
    // probeAt() uses the result, in microseconds, as the earliest time it asks for.
    const int64_t stamp = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (stamp != AV_NOPTS_VALUE)
      firstStamp_ = av_rescale_q(stamp, format_->streams[packet->stream_index]->time_base, AV_TIME_BASE_Q);
  }
  QueuedPacket queued;
  if (!packetFor(packet, queued)) {
    av_packet_free(&packet);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pushLocked(queued);
    publishLocked();
  }
  changed_.notify_all();
}

// Seeks the demuxer and reads up to the first timed key frame of the reference stream, discarding
// what comes before it. The caller owns the packet returned. Without a key frame, either ended is
// set with the code, or the packet limit or a stop cut the search short. ok is false only if the
// seek itself failed.
MediaReader::Probe MediaReader::probeAt(double itemTime) {
  Probe probe;
  int64_t stamp = microsecondsOf(startTime_ + std::max(0.0, itemTime));
  if (firstStamp_) stamp = std::max(stamp, *firstStamp_);
  // Stream -1 means the stamp is in microseconds; using it as the upper bound too asks for a point
  // at or before it.
  if (avformat_seek_file(format_, -1, std::numeric_limits<int64_t>::min(), stamp, stamp, 0) < 0) return probe;
  probe.ok = true;
  const int reference = videoIndex_ >= 0 ? videoIndex_ : audioIndex_;
  for (int count = 0; count < kProbePackets && !aborted_; ++count) {
    AVPacket* packet = av_packet_alloc();
    const int result = packet ? av_read_frame(format_, packet) : AVERROR(ENOMEM);
    if (result < 0) {
      av_packet_free(&packet);
      probe.ended = true;
      probe.endCode = result;
      break;
    }
    QueuedPacket queued;
    // packetFor() has to come first because it sets queued.timed, tested last.
    if (!packetFor(packet, queued) || packet->stream_index != reference || !(packet->flags & AV_PKT_FLAG_KEY) ||
        !queued.timed) {
      av_packet_free(&packet);
      continue;
    }
    probe.found = true;
    probe.keyTime = queued.time;
    probe.packets.push_back(queued);
    break;
  }
  return probe;
}

// Lands a seek: on the key frame at or before the target when it lies within
// the tolerance before it, on the key frame after it when that lies within
// the tolerance after it, otherwise exactly on the target, decoding from the
// key frame before it and dropping the frames in between. Demuxers that
// answer a seek with the first key frame at or after the time asked (HLS)
// are asked again further back until one at or before the target comes.
void MediaReader::seekTo(const SeekRequest& request) {
  const double target = std::max(0.0, request.target);
  auto release = [](Probe& probe) {
    for (QueuedPacket& queued : probe.packets) av_packet_free(&queued.packet);
    probe.packets.clear();
  };
  Probe current = probeAt(target);
  if (!current.ok) {
    // Nothing has been changed yet, so the queue and serial stay as they were and the seek is
    // answered as failed.
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.seeks.push_back(ReaderSeekResult{request.serial, false, 0.0});
    publishLocked();
    return;
  }
  // What the first probe found, which may lie on either side of the target.
  const std::optional<double> keyAfter = current.found ? std::optional<double>(current.keyTime) : std::nullopt;
  bool currentIsFirst = true;
  double probedAt = target;
  double back = 1.0;
  // With target 10, key frames at 4 and 12 and a demuxer that answers with the next key frame, the
  // probes at 10, 9, 8 and 6 give 12, and the one at 2 gives 4, which ends the search. The eighth
  // step reaches 128 s back.
  for (int step = 0; step < kSeekBackSteps && !aborted_ && probedAt > 0.0 &&
                     !(current.found && current.keyTime <= target + kTimeEpsilon);
       ++step) {
    probedAt = std::max(0.0, target - back);
    back *= 2.0;
    release(current);
    current = probeAt(probedAt);
    currentIsFirst = false;
    if (!current.ok) break;
  }
  const bool keyBefore = current.ok && current.found && current.keyTime <= target + kTimeEpsilon;

  double landing = target;
  bool fromKeyAfter = false;
  if (keyBefore && target - current.keyTime <= request.before + kTimeEpsilon) {
    landing = current.keyTime;
  } else if (keyAfter && *keyAfter - target <= request.after + kTimeEpsilon) {
    // When the first probe already landed before the target but outside the tolerance, the maximum
    // gives the target itself: a key frame at 4 for target 10 lands on 10, decoding from 4.
    landing = std::max(target, *keyAfter);
    fromKeyAfter = true;
  } else if (!keyBefore) {
    fromKeyAfter = true;  // no key frame before the target: decode from the first one after it
  }
  // Later probes moved the demuxer further back, so it must be placed at the target again for
  // reading to continue from the right packet.
  if (fromKeyAfter && !currentIsFirst) {
    release(current);
    current = probeAt(target);
  }
  if (aborted_) {
    release(current);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The queue is emptied and the serial replaced under one lock, before pushing, because
    // pushLocked() stamps packets with the current serial_.
    clearPacketsLocked();
    serial_ = request.serial;
    dropBefore_ = landing;
    // Set together with bufferedEnd_ so that pushing a key frame from before the landing cannot
    // pull the end back: with a landing at 10, a packet at 4 leaves it at 10.
    hasData_ = true;
    bufferedEnd_ = landing;
    finished_ = false;
    finishError_.reset();
    for (QueuedPacket& queued : current.packets) pushLocked(queued);
    // The queue owns these packets now, so they are forgotten here, not freed.
    current.packets.clear();
    if (!current.ok) {
      finishLocked(AVERROR_EOF);
    } else if (!current.found && current.ended) {
      finishLocked(current.endCode);
    }
    pending_.seeks.push_back(ReaderSeekResult{request.serial, true, landing});
    publishLocked();
  }
  changed_.notify_all();
}

// ------------------------------------------------------------ decoder thread

void MediaReader::decoderMain() {
  LogScope scope(this);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return aborted_ || decodersReady_ || openFailed_; });
    if (!decodersReady_ || aborted_) return;
  }
  AVFrame* frame = av_frame_alloc();
  if (!frame) return;
  uint64_t serial = 0;
  double dropBefore = -std::numeric_limits<double>::infinity();
  for (;;) {
    QueuedPacket queued;
    bool serialChanged = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A packet is taken when the play position comes within kDecodeAheadSeconds of it. One with
      // a new serial or without a time is taken at once.
      changed_.wait(lock, [&] {
        if (aborted_) return true;
        if (packets_.empty()) return false;
        const QueuedPacket& next = packets_.front();
        return next.serial != serial || !next.timed || next.time <= position_ + kDecodeAheadSeconds;
      });
      if (aborted_) break;
      queued = packets_.front();
      packets_.pop_front();
      if (queued.packet) packetBytes_ -= queued.packet->size + kPacketOverheadBytes;
      if (queued.serial != serial) {
        serialChanged = true;
        serial = queued.serial;
        // Copied under the same lock as the packet, so the limit belongs to the same seek.
        dropBefore = dropBefore_;
      }
    }
    changed_.notify_all();  // room for the reader
    for (AVCodecContext* codec : {video_, audio_}) {
      // Discards pictures held from before the seek, which would otherwise come out under the new
      // serial.
      if (codec && serialChanged) avcodec_flush_buffers(codec);
    }
    if (!queued.packet) {
      for (AVCodecContext* codec : {video_, audio_}) {
        if (!codec) continue;
        // A null packet makes the decoder give up the frames it still holds for reordering. It
        // then accepts no more input until flushed, which a later seek relies on.
        decodePacket(codec, nullptr, serial, dropBefore, frame);
        avcodec_flush_buffers(codec);
      }
      continue;
    }
    // packetFor() let just two streams into the queue, so what is not video is audio.
    AVCodecContext* codec = queued.packet->stream_index == videoIndex_ ? video_ : audio_;
    decodePacket(codec, queued.packet, serial, dropBefore, frame);
    av_packet_free(&queued.packet);
  }
  av_frame_free(&frame);
}

void MediaReader::decodePacket(AVCodecContext* codec, const AVPacket* packet, uint64_t serial, double dropBefore,
                               AVFrame* frame) {
  int sent = avcodec_send_packet(codec, packet);
  // If the first send is refused because output is waiting, the loop below empties it, the packet
  // is sent again and the second round collects its frames. Other send errors are not reported;
  // decoding goes on with the next packet.
  for (int round = 0; round < 2; ++round) {
    while (avcodec_receive_frame(codec, frame) >= 0) {
      // Audio is decoded and dropped: nothing is sounded.
      if (codec == video_) {
        int64_t stamp = frame->best_effort_timestamp;
        if (stamp == AV_NOPTS_VALUE) stamp = frame->pts;
        const AVStream* stream = format_->streams[videoIndex_];
        const double time = stamp == AV_NOPTS_VALUE
                                ? std::numeric_limits<double>::quiet_NaN()
                                : static_cast<double>(stamp) * av_q2d(stream->time_base) - startTime_;
        // Comparisons with NaN are false, so a frame without a time is dropped. After a seek
        // landing on 10 from a key frame at 4, the frames between are decoded because later ones
        // depend on them, but not reported.
        if (std::abs(time) <= kMaxItemSeconds && time + kTimeEpsilon >= dropBefore) {
          std::lock_guard<std::mutex> lock(mutex_);
          // If the owner does not collect in time, the oldest frames go first.
          if (pending_.frames.size() >= kMaxQueuedFrames) pending_.frames.erase(pending_.frames.begin());
          // Decoding runs outside the lock, so a frame with the old serial can still arrive after
          // a seek was answered; the serial lets the owner tell.
          pending_.frames.push_back(ReaderFrame{serial, time, frame->width, frame->height});
          publishLocked();
        }
      }
      av_frame_unref(frame);
    }
    if (sent != AVERROR(EAGAIN)) break;
    sent = avcodec_send_packet(codec, packet);  // the decoder had output waiting
  }
}

// --------------------------------------------------------- library callbacks

int MediaReader::interruptCallback(void* opaque) {
  // The library polls this during blocking I/O, and a non-zero result makes the call return early.
  return static_cast<MediaReader*>(opaque)->aborted_.load() ? 1 : 0;
}

// Every stream the demuxers open (the playlist, its variants, segments and
// keys) comes through here, with the protocol whitelist and certificate
// checks, and stops when the item goes away.
int MediaReader::openNested(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options) {
  auto* reader = static_cast<MediaReader*>(s->opaque);
  AVDictionary* merged = nullptr;
  if (options) av_dict_copy(&merged, *options, 0);
  // Set after copying the demuxer's options, so these values replace any it passed.
  av_dict_set(&merged, "protocol_whitelist", kProtocolWhitelist, 0);
  av_dict_set(&merged, "tls_verify", "1", 0);
  const AVIOInterruptCB interrupt{&MediaReader::interruptCallback, reader};
  const int result = avio_open2(pb, url, flags, &interrupt, &merged);
  if (options) {
    // The caller gets back the options avio_open2 did not use, in place of its own dictionary,
    // which must be freed first.
    av_dict_free(options);
    *options = merged;
  } else {
    av_dict_free(&merged);
  }
  return result;
}

int MediaReader::readMemory(void* opaque, uint8_t* buffer, int size) {
  auto* reader = static_cast<MediaReader*>(opaque);
  const int64_t total = static_cast<int64_t>(reader->data_->size());
  const int64_t left = total - reader->memoryOffset_;
  // The end is signalled by this code, not by a count of zero. With 100000 bytes read 32768 at a
  // time, three full reads are followed by one of 1696 and then by this.
  if (left <= 0 || size <= 0) return AVERROR_EOF;
  const int count = static_cast<int>(std::min<int64_t>(left, size));
  std::memcpy(buffer, reader->data_->data() + reader->memoryOffset_, static_cast<size_t>(count));
  reader->memoryOffset_ += count;
  return count;
}

int64_t MediaReader::seekMemory(void* opaque, int64_t offset, int whence) {
  auto* reader = static_cast<MediaReader*>(opaque);
  const int64_t total = static_cast<int64_t>(reader->data_->size());
  // A query for the size, which must not move the offset.
  if (whence & AVSEEK_SIZE) return total;
  int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = reader->memoryOffset_; break;
    case SEEK_END: base = total; break;
    default: return AVERROR(EINVAL);
  }
  // Bounding the offset first keeps the addition below from overflowing.
  if (offset > total || offset < -total) return AVERROR(EINVAL);
  const int64_t position = base + offset;
  // The position just past the last byte is allowed; the next read there reports the end. For 1000
  // bytes, SEEK_END with -200 gives 800.
  if (position < 0 || position > total) return AVERROR(EINVAL);
  reader->memoryOffset_ = position;
  return position;
}

}  // namespace platform::media_detail

/*
 * Sends live media to HTTP clients as chunked FLV or MPEG-TS responses. Muxers write into a stream
 * buffer, and sync() turns what has gathered there, plus at most one shared buffer, into a chunk,
 * then checks the client's queue and the common budget. An FLV output has its own muxer and start
 * logic, while a TSRunWriter muxes a frame once and hands the bytes to its TSHttpOut objects.
 * attach() has to come before the first write, and after end() sync() refuses to flush. Because a
 * flush can end an output, callers recheck disconnected_ or walk a copy of the output list.
 */
#include "engine/logic/rtlstream/http_out.h"

#include <algorithm>
#include <utility>

#include "engine/core/common/asio.h"
#include "engine/core/common/global_configure.h"
#include "engine/core/common/log.h"
#include "engine/core/media/flv.h"
#include "engine/core/supernode/http_connection.h"

namespace logic::rtlstream {
namespace {

// A setting's whole number, or fallback when it is not set.
int64_t settingOr(const char* key, int64_t fallback) {
  const auto* configure = core::common::GlobalConfigure::instance();
  if (configure == nullptr || !configure->configuration.isMember(key)) return fallback;
  return configure->configuration.get(key).asInt64();
}

}  // namespace

// ---------------------------------------------------------------------------
// HttpPDOut

HttpPDOut::~HttpPDOut() {
  // end() clears counted_ when it leaves the budget, so this removal is only for an output
  // destroyed without having ended.
  if (counted_) OutputBudget::instance().remove(this, 0, nullptr);
  if (release_) release_();
}

// The object must already be owned by a shared_ptr, or shared_from_this() throws. The buffer is
// sized before setp() because a later resize could move the memory the put area points into; a
// size set by a subclass constructor is kept.
void HttpPDOut::attach(std::function<void()> release, std::shared_ptr<core::supernode::HttpConnection> connection) {
  release_ = std::move(release);
  connection_ = std::move(connection);
  if (connection_) {
    connection_->setKeepAlive(false, 0);
    // The system would take megabytes of a client that does not read.
    boost::system::error_code ignored;
    connection_->socket().set_option(boost::asio::socket_base::send_buffer_size(kSocketSendBytes), ignored);
  }
  started_ = false;
  disconnected_ = false;
  if (buffer_.empty()) buffer_.resize(kDefaultBufferSize);
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  // A deliberate reference to itself: the output stays alive without an outside owner until end()
  // moves this pointer out.
  self_ = shared_from_this();
  OutputBudget& budget = OutputBudget::instance();
  budget.setMaxBytes(OutputBudget::configuredMaxBytes());
  budget.add(this);
  counted_ = true;
}

uint64_t HttpPDOut::unsentBytes() const { return connection_ ? connection_->queuedBytes() : 0; }

void HttpPDOut::stop() {
  if (disconnected_) return;
  // An answer that has not begun is not begun only to end: the request
  // stays free for the answer its failure gets (what the buffer holds, such
  // as the TS tables, goes with the output).
  if (!started_) {
    // Empties the put area without sending it, so no 200 response goes out for a stream that
    // failed before its first flush.
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    shared_.reset();
    end();
    return;
  }
  // This flush can itself end the output (connection closed, queue too long, budget passed), hence
  // the second look at disconnected_ before the last chunk.
  sync();
  if (disconnected_) return;
  // In chunked encoding an empty chunk marks the end of the body.
  if (started_ && connection_) connection_->writeChunk(std::string());
  end();
}

// Recognises the offered buffer by address and exact length, and then only notes its place instead
// of copying it. With 11 bytes already buffered, sharedAt_ becomes 11; if 4 more bytes follow,
// sync() sends 11 bytes of head, the shared body, then 4 bytes of tail. A chunk has room for one
// shared buffer, so while shared_ is set other writes are copied.
std::streamsize HttpPDOut::xsputn(const char* s, std::streamsize n) {
  // Small bytes cost less copied than held as an item of their own.
  if (offered_ && !shared_ && n >= static_cast<std::streamsize>(kSharedBytes) &&
      s == reinterpret_cast<const char*>(offered_->data()) && static_cast<size_t>(n) == offered_->size()) {
    shared_ = std::move(offered_);
    sharedAt_ = static_cast<size_t>(pptr() - pbase());
    return n;
  }
  return std::streambuf::xsputn(s, n);
}

int HttpPDOut::sync() {
  if (disconnected_) return -1;
  if (connection_ && connection_->isOpen()) {
    const size_t size = static_cast<size_t>(pptr() - pbase());
    // Shared bytes do not advance pptr(), so an empty put area alone does not mean there is
    // nothing to send.
    if (size == 0 && !shared_) return 0;
    core::supernode::HttpConnection::SharedBytes body;
    size_t at = size;
    if (shared_) {
      at = std::min(sharedAt_, size);
      body.data = reinterpret_cast<const char*>(shared_->data());
      body.size = shared_->size();
      body.holder = std::move(shared_);
    }
    const std::string_view head(pbase(), at);
    const std::string_view tail(pbase() + at, size - at);
    bool sent = false;
    // The first flush also sends the response headers. Without a shared body the buffered bytes
    // travel with them; with one, the headers go first and the three parts follow as a separate
    // chunk.
    if (!started_) {
      sent = body.holder ? connection_->sendChunkedResponse(200, "OK", "application/octet-stream", std::string(),
                                                            {{"Pragma", "no-cache"}}) &&
                               connection_->writeChunk(head, body, tail)
                         : connection_->sendChunkedResponse(200, "OK", "application/octet-stream",
                                                            std::string(head), {{"Pragma", "no-cache"}});
      ENGINE_LOG(info, "logic::rtlstream::HttpPDOut(%d)::Start response to http request", __LINE__);
      started_ = true;
    } else {
      sent = connection_->writeChunk(head, body, tail);
    }
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    // The limit is inclusive: exactly 8 MiB (8388608 bytes) still queued is accepted, one byte
    // more drops the client.
    if (sent && connection_->queuedBytes() <= kMaxQueuedBytes) {
      OutputBudget& budget = OutputBudget::instance();
      // Charges this client only for what it alone holds. With 1000000 bytes queued, 900000 of
      // them shared, and 10 items, that is 100000 plus 10 times kItemBytes.
      budget.setOwn(this, connection_->queuedBytes() - connection_->sharedQueuedBytes() +
                              connection_->queuedItems() * core::supernode::HttpConnection::kItemBytes);
      budget.enforce();
      // enforce() can pick this very output and come back through dropForBudget(), so the flag is
      // read again rather than assuming success.
      return disconnected_ ? -1 : 0;
    }
    if (sent) {
      ENGINE_LOG(error, "logic::rtlstream::HttpPDOut(%d)::Client(%s) too slow, %llu bytes unsent, drop it", __LINE__,
                 connection_->peer.c_str(), static_cast<unsigned long long>(connection_->queuedBytes()));
      end(true);
      return -1;
    }
  }
  ENGINE_LOG(info, "logic::rtlstream::HttpPDOut(%d)::Http disconnect ...", __LINE__);
  end();
  return -1;
}

// Called when the put area is full: flushes it, then stores c in the freed space. A long write can
// therefore go out as several chunks. The check of pptr() against epptr() covers a put area with
// no room even after the flush, and the final 0 reports success for a call that carried no
// character.
HttpPDOut::int_type HttpPDOut::overflow(int_type c) {
  if (sync() != 0 || pptr() == epptr()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }
  return 0;
}

void HttpPDOut::dropForBudget(uint64_t total) {
  ENGINE_LOG(error,
             "logic::rtlstream::HttpPDOut(%d)::Players hold %llu bytes, more than %llu in all: the slowest, client(%s) "
             "with %llu bytes unsent, is dropped",
             __LINE__, static_cast<unsigned long long>(total),
             static_cast<unsigned long long>(OutputBudget::instance().maxBytes()),
             connection_ ? connection_->peer.c_str() : "", static_cast<unsigned long long>(unsentBytes()));
  end(true);
}

// Steps are ordered: unsent bytes are read before abort() lets go of the queue, and counted_ is
// cleared before the budget is called, so the destructor does not remove the output a second time.
void HttpPDOut::end(bool dropClient) {
  disconnected_ = true;
  offered_.reset();
  shared_.reset();
  const uint64_t unsent = unsentBytes();
  // A dropped client gets nothing more: its connection lets go of what it
  // holds at once, and so does the system (a reset instead of sending on).
  if (dropClient && connection_) connection_->abort();
  if (counted_) {
    counted_ = false;
    OutputBudget::instance().remove(this, unsent, dropClient ? nullptr : connection_);
  }
  if (!self_ || !connection_) return;
  // The output is often ended from inside its own sync(), with muxer calls still on the stack. The
  // posted handler carries the last self reference, so destruction, and with it release_, waits
  // until the event loop runs it. A repeated end() finds self_ empty and returns above.
  std::shared_ptr<HttpPDOut> self = std::move(self_);
  boost::asio::post(connection_->socket().get_executor(), [self] {
    ENGINE_LOG(info, "logic::rtlstream::HttpPDOut(%d)::Deleteing HttpPDOut ...", __LINE__);
  });
}

// ---------------------------------------------------------------------------
// FLV

uint32_t configuredKeyFrameWaitMillis() {
  // The setting is in seconds and is clamped before the multiplication, so a huge value cannot
  // overflow: 90 becomes 60 and gives 60000 ms, -5 gives 0, and an unset key gives 3000.
  const int64_t seconds = settingOr(kKeyFrameWaitKey, kDefaultKeyFrameWaitMillis / 1000);
  return static_cast<uint32_t>(std::clamp<int64_t>(seconds, 0, kHighestKeyFrameWaitMillis / 1000) * 1000);
}

FLVfromRTMPBase::FLVfromRTMPBase(std::streambuf* out)
    : muxer_(out), keyFrameWait_(configuredKeyFrameWaitMillis()) {}

void FLVfromRTMPBase::updateMeta(const uint8_t* data, uint32_t length) {
  muxer_.writeHeader(true, true);
  muxer_.writeMetadata(0, data, length);
  // Parsed for this class's own use: pushAudio() looks at videoMeta to decide whether audio has a
  // key frame to wait for.
  metadata_.updateMeta(data, length);
}

void FLVfromRTMPBase::pushPayload(const uint8_t* data, uint32_t length, uint32_t channel, uint32_t timestamp,
                                  uint32_t) {
  // Types below 64 are video, 64 to 127 audio, and higher ones are ignored. The type is not used
  // until the channel has passed the range check.
  const uint32_t type = channelType(channel);
  if (channel >= channelCount()) return;
  if (type < 64)
    pushVideo(data, length, timestamp);
  else if (type < 128)
    pushAudio(data, length, timestamp);
}

// The first call starts the clock as well as testing it. With a first frame at 5000 and a wait of
// 3000, the answer turns true from 8000 on; with a wait of 0 it is true at once.
bool FLVfromRTMPBase::waitedEnough(uint32_t timestamp) {
  if (!waitStarted_) {
    waitStarted_ = true;
    waitStart_ = timestamp;
  }
  return core::media::flvTimeNotBefore(timestamp, waitStart_ + keyFrameWait_);
}

void FLVfromRTMPBase::pushVideo(const uint8_t* data, uint32_t length, uint32_t timestamp) {
  // Set for sequence headers too, so audio starts waiting as soon as a video tag of whatever kind
  // arrives.
  videoSeen_ = true;
  // Nothing goes out before the metadata (the muxer keeps the sequence
  // headers), and headers go out whenever they come.
  core::media::FlvVideoHeader header;
  const bool parsed = header.parse(data, length);
  // Audio that stays behind the key frame for the whole wait is not left
  // out any longer: it goes on as it comes.
  if (dropLateAudio_ && core::media::flvTimeNotBefore(timestamp, lateAudioBefore_ + keyFrameWait_))
    dropLateAudio_ = false;
  // Tags passing here do not set videoStarted_: a sequence header or info frame goes out while the
  // client still waits for its key frame.
  if (videoStarted_ || !muxer_.metadataWritten() ||
      (parsed && (header.isAvcSequenceHeader() || header.isInfoFrame()))) {
    muxer_.writeVideoTag(timestamp, data, length);
    return;
  }
  if (parsed && header.startsPictures()) {
    muxer_.writeVideoTag(timestamp, data, length);
    videoStarted_ = true;
    // Trimming must come before the release below. For a key frame at 4000 with audio held at
    // 3960, 3980, 4000 and 4020, the first two are discarded and the last two follow the key
    // frame.
    dropHeldAudioBefore(timestamp);
    // Audio of the track that runs behind the video may still be older
    // than the key frame: it is left out until the audio reaches its time.
    if (!audioFlowing_ && heldAudio_.empty()) {
      // Nothing left after trimming means no held audio reached the key frame's time, so older
      // audio may still arrive. Audio that was already flowing is not filtered, which would cut a
      // gap into it.
      lateAudioBefore_ = timestamp;
      dropLateAudio_ = true;
    }
    releaseHeldAudio();
    ENGINE_LOG(info,
               "logic::rtlstream::FLVfromRTMPBase(%d)::Video starts at key frame %u, %u video and %u audio tags "
               "before it left out",
               __LINE__, timestamp, videoLeftOut_, audioLeftOut_);
    return;
  }
  // A frame that carries a picture (for AVC, coded data) starts the video
  // once the wait lasted its bound; the audio held meanwhile goes first.
  const bool picture = parsed && (!header.isAvc() || header.avcPacketType == 1);
  // The order of the tests matters: a tag without a picture is left out before waitedEnough()
  // runs, so it does not start the wait clock.
  if (!picture || !waitedEnough(timestamp)) {
    ++videoLeftOut_;
    return;
  }
  ENGINE_LOG(warning,
             "logic::rtlstream::FLVfromRTMPBase(%d)::No key frame came in %u ms, video starts at frame %u without "
             "one, %u video tags before it left out",
             __LINE__, timestamp - waitStart_, timestamp, videoLeftOut_);
  videoStarted_ = true;
  // There is no key frame to align with, so held audio is released untrimmed and later audio
  // passes straight through.
  audioFlowing_ = true;
  releaseHeldAudio();
  muxer_.writeVideoTag(timestamp, data, length);
}

void FLVfromRTMPBase::pushAudio(const uint8_t* data, uint32_t length, uint32_t timestamp) {
  core::media::FlvAudioHeader header;
  // AAC sequence headers skip both the late-audio filter and the holding below, since a decoder
  // needs them before the frames. A tag that fails to parse is treated as ordinary audio.
  const bool sequenceHeader = header.parse(data, length) && header.isAacSequenceHeader();
  if (dropLateAudio_ && !sequenceHeader) {
    // With a key frame at 4000, audio at 3990 is left out; audio at 4000 switches the filter off
    // and is written.
    if (!core::media::flvTimeNotBefore(timestamp, lateAudioBefore_)) {
      ++lateAudioLeftOut_;
      return;
    }
    dropLateAudio_ = false;
    if (lateAudioLeftOut_ > 0)
      ENGINE_LOG(info,
                 "logic::rtlstream::FLVfromRTMPBase(%d)::Audio starts at %u, %u audio tags before key frame %u that "
                 "came after it left out",
                 __LINE__, timestamp, lateAudioLeftOut_, lateAudioBefore_);
  }
  if (!sequenceHeader && !videoStarted_ && !audioFlowing_ && muxer_.metadataWritten()) {
    // Once set, audioFlowing_ stays set, so a video track that turns up later does not make audio
    // wait again.
    if (!videoSeen_ && !metadata_.videoMeta) {
      audioFlowing_ = true;  // no sign of video
    } else if (waitedEnough(timestamp)) {
      ENGINE_LOG(warning,
                 "logic::rtlstream::FLVfromRTMPBase(%d)::No key frame came in %u ms, audio goes on without video",
                 __LINE__, timestamp - waitStart_);
      audioFlowing_ = true;
      // Runs before the current tag is written, which keeps the audio in its order of arrival.
      releaseHeldAudio();
    } else {
      // The body is copied because the caller's bytes are only a raw pointer here.
      heldAudio_.push_back({timestamp, std::string(reinterpret_cast<const char*>(data), length)});
      heldAudioBytes_ += length;
      // heldAudioBytes_ equals the sum of the held body sizes, so the loop ends at the latest with
      // an empty queue. A single tag above the limit is therefore discarded itself.
      while (heldAudioBytes_ > kMaxHeldAudioBytes) {
        heldAudioBytes_ -= heldAudio_.front().body.size();
        heldAudio_.pop_front();
        ++audioLeftOut_;
      }
      return;
    }
  }
  muxer_.writeAudioTag(timestamp, data, length);
}

void FLVfromRTMPBase::dropHeldAudioBefore(uint32_t timestamp) {
  // Held audio is in its time order.
  while (!heldAudio_.empty() && !core::media::flvTimeNotBefore(heldAudio_.front().timestamp, timestamp)) {
    heldAudioBytes_ -= heldAudio_.front().body.size();
    heldAudio_.pop_front();
    ++audioLeftOut_;
  }
}

void FLVfromRTMPBase::releaseHeldAudio() {
  for (const HeldAudio& held : heldAudio_)
    muxer_.writeAudioTag(held.timestamp, reinterpret_cast<const uint8_t*>(held.body.data()),
                         static_cast<uint32_t>(held.body.size()));
  heldAudio_.clear();
  heldAudioBytes_ = 0;
}

// Offers the payload, then lets the base class write from the same address, which is what xsputn()
// matches on. Clearing afterwards releases the reference when the tag was held, left out or
// copied. Held audio lives in its own string, so it is copied when it finally goes out.
void FLVHttpOut::pushPayload(const logic::base::PayloadBufferPtr& payload, uint32_t channel, uint32_t timestamp,
                             uint32_t subStream) {
  if (!payload) return;
  shareNext(payload);
  FLVfromRTMPBase::pushPayload(payload->data(), static_cast<uint32_t>(payload->size()), channel, timestamp,
                               subStream);
  clearShared();
}

void FLVHttpOut::updateSharedMeta(const logic::base::PayloadBufferPtr& metadata) {
  if (!metadata) return;
  shareNext(metadata);
  FLVfromRTMPBase::updateMeta(metadata->data(), static_cast<uint32_t>(metadata->size()));
  clearShared();
}

// ---------------------------------------------------------------------------
// MPEG-TS

bool TSfromRTMPBase::sampleBegin() {
  // False until the metadata has named at least one track; a missing track is passed to the muxer
  // as a null codec name.
  if (!videoMeta && !audioMeta) return false;
  return muxer_.writeTables(videoMeta ? videoMeta->codecName.c_str() : nullptr,
                            audioMeta ? audioMeta->codecName.c_str() : nullptr);
}

void TSfromRTMPBase::onAudioSample() { muxer_.writeAudioFrame(audioFrameTime_, audioHeader_, audioFrame_); }

void TSfromRTMPBase::onVideoSample() { muxer_.writeVideoFrame(videoFrameTime_, videoHeader_, videoFrame_); }

std::streamsize TSRunWriter::Collector::xsputn(const char* s, std::streamsize n) {
  if (n > 0) bytes.insert(bytes.end(), s, s + n);
  return n;
}

// The collector has no put area, so single characters arrive here. not_eof() keeps the result from
// looking like a failure.
TSRunWriter::Collector::int_type TSRunWriter::Collector::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) bytes.push_back(static_cast<uint8_t>(c));
  return traits_type::not_eof(c);
}

int TSRunWriter::Collector::sync() {
  owner_.emit();
  return 0;
}

// The base receives the address of collector_ before that member is constructed, so nothing may be
// written through it until construction is complete.
TSRunWriter::TSRunWriter() : TSfromRTMPBase(&collector_), collector_(*this) {
  setKeyFrameWaitMillis(configuredKeyFrameWaitMillis());
}

void TSRunWriter::add(TSHttpOut* output) {
  if (output == nullptr) return;
  for (const auto& entry : outputs_)
    if (entry.second == output) return;
  // The Media pointer is stored beside the output because remove() is given only that; with
  // several base classes its address can differ from the output's own.
  outputs_.emplace_back(static_cast<const logic::base::Media*>(output), output);
}

bool TSRunWriter::remove(const logic::base::Media* output) {
  for (auto it = outputs_.begin(); it != outputs_.end(); ++it) {
    if (it->first != output) continue;
    outputs_.erase(it);
    return true;
  }
  return false;
}

void TSRunWriter::close() {
  // Stopping an output may take it out of the list.
  const auto current = outputs_;
  for (const auto& entry : current) {
    // An output removed while an earlier one was closing may be gone already, so its copied
    // pointer is used only if it is still listed.
    if (std::find(outputs_.begin(), outputs_.end(), entry) != outputs_.end()) entry.second->close();
  }
}

bool TSRunWriter::sampleBegin() {
  collector_.bytes.clear();
  if (!TSfromRTMPBase::sampleBegin()) return false;
  // The tables open every output's stream instead of the first frame.
  tables_.assign(collector_.bytes.begin(), collector_.bytes.end());
  // Without this the tables would be emitted again as part of the first frame's run, after
  // takeRun() had already sent them.
  collector_.bytes.clear();
  return true;
}

void TSRunWriter::onAudioSample() {
  // frame_ has to be filled before the base call, because the muxer's sync leads to emit(), which
  // copies it.
  frame_.video = false;
  frame_.keyFrame = false;
  frame_.time = audioFrameTime_;
  TSfromRTMPBase::onAudioSample();
}

void TSRunWriter::onVideoSample() {
  frame_.video = true;
  // A frame the writer's stream starts from, key frame or not, is where
  // its outputs may start too.
  frame_.keyFrame = videoHeader_.isKeyFrame() || videoFrameStarts_;
  frame_.time = videoFrameTime_;
  TSfromRTMPBase::onVideoSample();
}

void TSRunWriter::emit() {
  if (collector_.bytes.empty()) return;
  Run run = frame_;
  // All outputs get the same shared buffer, so muxed bytes are not duplicated per client.
  run.bytes = OutputBudget::instance().share(std::move(collector_.bytes));
  // A moved-from buffer has no guaranteed content; a fresh one makes the next frame start empty.
  collector_.bytes = logic::base::PayloadBuffer();
  const auto current = outputs_;
  for (const auto& entry : current) {
    // takeRun() can end outputs and change the list, so the loop walks a copy and skips entries
    // that have left.
    if (std::find(outputs_.begin(), outputs_.end(), entry) != outputs_.end()) entry.second->takeRun(*this, run);
  }
}

TSHttpOut::TSHttpOut()
    : TSfromRTMPBase(static_cast<HttpPDOut*>(this)), keyFrameWait_(configuredKeyFrameWaitMillis()) {
  buffer_.resize(kBufferSize);
}

void TSHttpOut::takeRun(const TSRunWriter& writer, const TSRunWriter::Run& run) {
  if (disconnected()) return;
  if (!runStarted_) {
    // No tables means the writer has no usable codecs yet, and a client could not make sense of
    // the packets.
    if (writer.tables().empty()) return;
    if (writer.hasVideo() && !(run.video && run.keyFrame)) {
      if (!waitStarted_) {
        waitStarted_ = true;
        waitStart_ = run.time;
      }
      // Audio cannot start a stream that has video, even after the wait. With a first run at 1000
      // and a wait of 3000, an audio run at 4000 is still left out, while a video frame at 4000
      // starts the client.
      if (!run.video || !core::media::flvTimeNotBefore(run.time, waitStart_ + keyFrameWait_)) {
        ++runsLeftOut_;
        return;
      }
      ENGINE_LOG(warning,
                 "logic::rtlstream::TSHttpOut(%d)::No key frame came in %u ms, the client starts at frame %u "
                 "without one, %u frames before it left out",
                 __LINE__, run.time - waitStart_, run.time, runsLeftOut_);
    }
    runStarted_ = true;
    // Audio that runs behind the video may still be older than the frame
    // the client starts at: it is left out until the audio reaches its time.
    dropLateAudio_ = writer.hasVideo();
    startTime_ = run.time;
    // Only buffered here, so the tables and the first run normally leave together in the flush at
    // the end.
    sputn(writer.tables().data(), static_cast<std::streamsize>(writer.tables().size()));
  } else if (dropLateAudio_ && run.video) {
    // Audio that stays behind the start for the whole wait goes on as it
    // comes.
    dropLateAudio_ = !core::media::flvTimeNotBefore(run.time, startTime_ + keyFrameWait_);
  } else if (dropLateAudio_) {
    // Equal times pass: after a start at 4000, audio at 3999 is left out and audio at 4000 ends
    // the filter.
    if (!core::media::flvTimeNotBefore(run.time, startTime_)) {
      ++lateAudioLeftOut_;
      return;
    }
    dropLateAudio_ = false;
    if (lateAudioLeftOut_ > 0)
      ENGINE_LOG(info,
                 "logic::rtlstream::TSHttpOut(%d)::Audio starts at %u, %u audio frames before the start at %u that "
                 "came after it left out",
                 __LINE__, run.time, lateAudioLeftOut_, startTime_);
  }
  shareNext(run.bytes);
  sputn(reinterpret_cast<const char*>(run.bytes->data()), static_cast<std::streamsize>(run.bytes->size()));
  clearShared();
  // Flushing per run passes a frame on without waiting for the buffer to fill. It can end this
  // output, so nothing is done after it.
  pubsync();
}

}  // namespace logic::rtlstream

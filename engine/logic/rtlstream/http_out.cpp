#include "engine/logic/rtlstream/http_out.h"

#include "engine/core/common/log.h"
#include "engine/core/media/flv.h"
#include "engine/core/supernode/http_connection.h"

namespace logic::rtlstream {

HttpPDOut::~HttpPDOut() {
  if (release_) release_();
}

void HttpPDOut::attach(std::function<void()> release, std::shared_ptr<core::supernode::HttpConnection> connection) {
  release_ = std::move(release);
  connection_ = std::move(connection);
  if (connection_) connection_->setKeepAlive(false, 0);
  started_ = false;
  disconnected_ = false;
  if (buffer_.empty()) buffer_.resize(kDefaultBufferSize);
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  self_ = shared_from_this();
}

void HttpPDOut::stop() {
  if (disconnected_) return;
  // An answer that has not begun is not begun only to end: the request
  // stays free for the answer its failure gets (what the buffer holds, such
  // as the TS tables, goes with the output).
  if (!started_) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    end();
    return;
  }
  sync();
  if (disconnected_) return;
  if (started_ && connection_) connection_->writeChunk(std::string());
  end();
}

int HttpPDOut::sync() {
  if (disconnected_) return -1;
  if (connection_ && connection_->isOpen()) {
    const size_t size = static_cast<size_t>(pptr() - pbase());
    if (size == 0) return 0;
    const std::string bytes(pbase(), size);
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    bool sent = false;
    if (!started_) {
      sent = connection_->sendChunkedResponse(200, "OK", "application/octet-stream", bytes, {{"Pragma", "no-cache"}});
      ENGINE_LOG(info, "logic::rtlstream::HttpPDOut(%d)::Start response to http request", __LINE__);
      started_ = true;
    } else {
      sent = connection_->writeChunk(bytes);
    }
    if (sent && connection_->queuedBytes() <= kMaxQueuedBytes) return 0;
    if (sent) {
      ENGINE_LOG(error, "logic::rtlstream::HttpPDOut(%d)::Client(%s) too slow, %llu bytes unsent, drop it", __LINE__,
                 connection_->peer.c_str(), static_cast<unsigned long long>(connection_->queuedBytes()));
      connection_->close();
      end();
      return -1;
    }
  }
  ENGINE_LOG(info, "logic::rtlstream::HttpPDOut(%d)::Http disconnect ...", __LINE__);
  end();
  return -1;
}

HttpPDOut::int_type HttpPDOut::overflow(int_type c) {
  if (sync() != 0 || pptr() == epptr()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }
  return 0;
}

void HttpPDOut::end() {
  disconnected_ = true;
  if (!self_ || !connection_) return;
  std::shared_ptr<HttpPDOut> self = std::move(self_);
  boost::asio::post(connection_->socket().get_executor(), [self] {
    ENGINE_LOG(info, "logic::rtlstream::HttpPDOut(%d)::Deleteing HttpPDOut ...", __LINE__);
  });
}

void FLVfromRTMPBase::updateMeta(const uint8_t* data, uint32_t length) {
  muxer_.writeHeader(true, true);
  muxer_.writeMetadata(0, data, length);
  metadata_.updateMeta(data, length);
}

void FLVfromRTMPBase::pushPayload(const uint8_t* data, uint32_t length, uint32_t channel, uint32_t timestamp,
                                  uint32_t) {
  const uint32_t type = channelType(channel);
  if (channel >= channelCount()) return;
  if (type < 64)
    pushVideo(data, length, timestamp);
  else if (type < 128)
    pushAudio(data, length, timestamp);
}

void FLVfromRTMPBase::pushVideo(const uint8_t* data, uint32_t length, uint32_t timestamp) {
  videoSeen_ = true;
  // Nothing goes out before the metadata (the muxer keeps the sequence
  // headers), and headers go out whenever they come.
  core::media::FlvVideoHeader header;
  const bool parsed = header.parse(data, length);
  if (videoStarted_ || !muxer_.metadataWritten() ||
      (parsed && (header.isAvcSequenceHeader() || header.isInfoFrame()))) {
    muxer_.writeVideoTag(timestamp, data, length);
    return;
  }
  if (!parsed || !header.startsPictures()) {
    ++videoLeftOut_;
    // The key frame comes after this frame: held audio before it never goes.
    dropHeldAudioBefore(timestamp);
    return;
  }
  muxer_.writeVideoTag(timestamp, data, length);
  videoStarted_ = true;
  dropHeldAudioBefore(timestamp);
  releaseHeldAudio();
  ENGINE_LOG(info,
             "logic::rtlstream::FLVfromRTMPBase(%d)::Video starts at key frame %u, %u video and %u audio tags "
             "before it left out",
             __LINE__, timestamp, videoLeftOut_, audioLeftOut_);
}

void FLVfromRTMPBase::pushAudio(const uint8_t* data, uint32_t length, uint32_t timestamp) {
  core::media::FlvAudioHeader header;
  const bool sequenceHeader = header.parse(data, length) && header.isAacSequenceHeader();
  if (!sequenceHeader && !videoStarted_ && !audioFlowing_ && muxer_.metadataWritten()) {
    if (!videoSeen_ && !metadata_.videoMeta) {
      audioFlowing_ = true;  // no sign of video
    } else if (!videoSeen_ && !heldAudio_.empty() &&
               core::media::flvTimeNotBefore(timestamp, heldAudio_.front().timestamp + kMaxAudioWaitMillis)) {
      ENGINE_LOG(warning,
                 "logic::rtlstream::FLVfromRTMPBase(%d)::No video came for %u ms of audio, audio goes on without it",
                 __LINE__, timestamp - heldAudio_.front().timestamp);
      audioFlowing_ = true;
      releaseHeldAudio();
    } else {
      heldAudio_.push_back({timestamp, std::string(reinterpret_cast<const char*>(data), length)});
      heldAudioBytes_ += length;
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

bool TSfromRTMPBase::sampleBegin() {
  if (!videoMeta && !audioMeta) return false;
  return muxer_.writeTables(videoMeta ? videoMeta->codecName.c_str() : nullptr,
                            audioMeta ? audioMeta->codecName.c_str() : nullptr);
}

void TSfromRTMPBase::onAudioSample() { muxer_.writeAudioFrame(audioFrameTime_, audioHeader_, audioFrame_); }

void TSfromRTMPBase::onVideoSample() { muxer_.writeVideoFrame(videoFrameTime_, videoHeader_, videoFrame_); }

TSHttpOut::TSHttpOut() : TSfromRTMPBase(static_cast<HttpPDOut*>(this)) { buffer_.resize(kBufferSize); }

}  // namespace logic::rtlstream

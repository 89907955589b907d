#include "engine/logic/rtlstream/channel.h"

#include <algorithm>
#include <limits>

#include "engine/core/common/clock.h"
#include "engine/core/common/key_store.h"
#include "engine/core/common/log.h"
#include "engine/core/common/random.h"
#include "engine/core/common/text.h"
#include "engine/core/media/flv.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/saturating.h"
#include "engine/logic/base/authorization.h"
#include "engine/logic/base/manager.h"
#include "engine/logic/base/peer.h"
#include "engine/logic/rtlstream/http_out.h"
#include "engine/logic/rtlstream/output_budget.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/base/session.h"

namespace logic::rtlstream {
namespace {

using logic::base::PayloadBufferPtr;
using PeerPtr = Channel::PeerPtr;

constexpr uint64_t kWrapThreshold = 0x80000000ull;

// Whether the 32-bit millisecond timestamp lies after last: above it, or
// below it by at least half the range (the clock wrapped).
bool laterOnClock(uint32_t timestamp, uint32_t last) {
  return timestamp > last || last - timestamp >= kWrapThreshold;
}

bool isVideoType(uint32_t type) { return type < 64; }
bool isAudioType(uint32_t type) { return type >= 64 && type < 128; }

// The sub-stream index as the channel counts it: -1 for the whole stream.
int64_t subStreamIndex(uint32_t subStream) {
  return subStream == logic::base::kNoSubStream ? -1 : static_cast<int64_t>(subStream);
}

// The tag body is a sequence header (AVC or a video info frame; AAC) of a
// track of that type.
bool isSequenceHeader(uint32_t type, const PayloadBufferPtr& payload) {
  if (payload->size() < 2) return false;
  const uint8_t* data = payload->data();
  if (isVideoType(type)) return ((data[0] & 15) == core::media::kFlvCodecAvc && data[1] == 0) || (data[0] >> 4) == 5;
  return isAudioType(type) && (data[0] >> 4) == core::media::kFlvSoundAac && data[1] == 0;
}

}  // namespace

// The channel as its sessions see it: the fan-out to the outputs, whose
// Media side leads to the channel's own media operations. The fan-out
// itself is reached through the fanOut... calls.
class Channel::Source final : public RTMPSourceForMultiMediaAdapter {
 public:
  explicit Source(Channel& owner) : owner_(owner) {}

  bool supportSubStream() override { return true; }
  bool isThreadSafe() override { return false; }
  bool acceptSharedPayload() override { return true; }
  void setChannels(uint32_t count, const uint32_t* types) override { owner_.setChannels(count, types); }
  void setSubStreamCnt(uint32_t count) override { owner_.setSubStreamCnt(count); }
  void updateMeta(uint32_t channel, const uint8_t* data, uint32_t length) override {
    owner_.updateMeta(channel, data, length);
  }
  void updateMeta(const uint8_t* data, uint32_t length) override { owner_.updateMeta(data, length); }
  void pushPayload(const PayloadBufferPtr& payload, uint32_t channel, uint32_t timestamp,
                   uint32_t subStream) override {
    owner_.pushPayload(payload, channel, timestamp, subStream);
  }
  void pushPayload(const uint8_t* data, uint32_t length, uint32_t channel, uint32_t timestamp,
                   uint32_t subStream) override {
    owner_.pushPayload(data, length, channel, timestamp, subStream);
  }

  void fanOutChannels(uint32_t count, const uint32_t* types) {
    RTMPSourceForMultiMediaAdapter::setChannels(count, types);
  }
  void fanOutMeta(const uint8_t* data, uint32_t length) { RTMPSourceForMultiMediaAdapter::updateMeta(data, length); }
  void fanOutPayload(const uint8_t* data, uint32_t length, uint32_t channel, uint32_t timestamp) {
    RTMPSourceForMultiMediaAdapter::pushPayload(data, length, channel, timestamp, logic::base::kNoSubStream);
  }
  // The base Media's check of a channel index (logged when invalid).
  void refuseChannel(uint32_t channel) { logic::base::Media::pushPayload(nullptr, 0, channel, 0, 0); }

 private:
  Channel& owner_;
};

void registerChannelKind() {
  logic::base::Manager::registerKind(
      logic::base::Channel::kStream,
      [](const std::string& text, const core::supernode::Url& parsed, logic::base::Manager& manager,
         boost::asio::io_context& io, logic::base::EventListener* listener) -> std::shared_ptr<logic::base::Channel> {
        return std::make_shared<Channel>(text, parsed, manager, io, listener);
      });
}

Channel::Channel(const std::string& text, const core::supernode::Url& parsed, logic::base::Manager& owner,
                 boost::asio::io_context& io, logic::base::EventListener* eventListener)
    : logic::base::Channel(kStream, text, parsed, owner, io, eventListener),
      source_(std::make_unique<Source>(*this)),
      dispatchTimer_(io),
      scheduleTimer_(io),
      trimTimer_(io) {
  context().selectorType = "stream";
}

Channel::~Channel() { Channel::close(); }

logic::base::Media& Channel::sink() { return *source_; }

size_t Channel::outputCount() const {
  if (!tsWriter_) return source_->sinkCount();
  return source_->sinkCount() - 1 + tsWriter_->outputCount();
}

bool Channel::open() {
  if (!logic::base::Channel::open()) return false;
  initialized_ = false;
  core::supernode::Url& request = mutableUrl();
  const auto streamId = request.query.find("stream_id");
  streamId_ = streamId != request.query.end() ? streamId->second : std::string();
  const auto role = request.query.find("p2prole");
  if (role != request.query.end()) {
    const int64_t value = core::common::toInt64(role->second, -1);
    uploadSubStream_ = value >= 0 && value < kNoUploadSubStream ? static_cast<uint32_t>(value) : kNoUploadSubStream;
  }
  debugLink_ = request.query.count("debuglink") > 0;

  if (debugLink_) {
    core::supernode::Url source = request;
    source.query.clear();
    source.fragment.clear();
    meta().metaUrl = source.toString();
    requestMeta();
  } else {
    core::supernode::Enviroment& env = environment();
    request.query["format"] = "1";
    request.query["expect"] = env.defaultGslbExpect;
    // The key store logs an error when there is no secret for the platform
    // and no default one; the request then goes unsigned.
    const std::string secret = manager().keyStore().secretFor(context().splatid);
    if (!secret.empty()) {
      const int64_t expiry = core::supernode::addSaturating<int64_t>(manager().authorization()->serverTime(),
                                                                      kSignatureLifetime);
      request.query["tm"] = core::common::toString(expiry);
      request.query["key"] = core::common::KeyStore::liveSignature(streamId_, expiry, secret);
    }
    const std::string gslbUrl = request.toString();
    pipeline().setGslbUrls(gslbUrl, manager().authorization()->encryptUrl(gslbUrl));
    requestGslb();
  }
  lastCdnRefresh_ = activeTime();
  return true;
}

bool Channel::close() {
  dispatchTimer_.cancel();
  scheduleTimer_.cancel();
  if (trimArmed_) {
    trimArmed_ = false;
    trimTimer_.cancel();
    manager().playlistWorker().trimMemory();
  }
  logic::base::Channel::close();
  for (Track& track : tracks_) {
    track.peerQueue.clear();
    track.sourceQueue.clear();
    track.uploadHistory.clear();
  }
  queuedBytes_ = 0;
  restart_ = Restart();
  detectors_.clear();
  for (const PeerPtr& peer : uploadPeers_) peer->uploadingTo = false;
  uploadPeers_.clear();
  // The outputs end their streams and leave.
  source_->close();
  return true;
}

void Channel::requestMeta() {
  activate(core::common::getTimeMicros(), false);
  if (pool()) {
    if (answer().answered) {
      pool()->reopenCdn();
    } else {
      pool()->open();
      armMetaTimer(kOpenTimeoutMillis);
    }
    return;
  }
  completeOpen(500, "Internal Protocol Failed", std::string());
}

void Channel::onMetaTimeout(const boost::system::error_code& error) {
  if (error || !opened() || answer().answered || initialized_) return;
  const logic::base::OpenPipeline::TryFailure problem = openProblem();
  failOpen(problem.timedOut ? 504 : 502, problem.cause);
}

logic::base::OpenPipeline::TryFailure Channel::openProblem() const {
  logic::base::OpenPipeline::TryFailure problem;
  if (badMetadata_) {
    problem.cause = "metadata that is not AMF from " + sourceText();
    return problem;
  }
  const PeerPtr front = frontStablePeer();
  const std::string waiting = front && front->session ? front->session->problem() : std::string();
  if (!waiting.empty()) {
    problem.cause = waiting;
    problem.timedOut = true;
    return problem;
  }
  problem = pipeline().lastFailure();
  if (problem.cause.empty()) {
    problem.cause = "no stream from " + sourceText() + " yet";
    problem.timedOut = true;
  }
  return problem;
}

std::string Channel::sourceText() const {
  const std::string& source = meta().metaUrl.empty() ? urlText() : meta().metaUrl;
  return source.substr(0, source.find_first_of("?#"));
}

void Channel::failOpen(int32_t status, const std::string& cause) {
  cancelOpenTimer();
  // Nothing more comes for the outputs: a begun answer ends with its last
  // chunk, one not begun is left to the failure.
  source_->close();
  completeOpen(status, status == 504 ? "Gateway Timeout" : "Bad Gateway",
               core::common::format("%d - Stream not opened: %s", static_cast<int>(status), cause.c_str()));
}

bool Channel::openP2p() {
  const std::string resource = streamId_ + kResourceSuffix;
  meta().p2pGroupId = resource;
  if (!pool() || pool()->reopenP2p() != 1) {
    ENGINE_LOG(error, "logic::rtlstream::Channel(%d)::p2p pool could not opened for id %s", __LINE__,
               resource.c_str());
  }
  setMediaStartTime(core::common::getTimeMicros());

  uint32_t length = 0;
  if (videoSequenceHeader_) {
    if (const uint8_t* record = skipFlvTagHeader(videoSequenceHeader_->data(),
                                                 static_cast<uint32_t>(videoSequenceHeader_->size()), false, &length))
      updateAvcConfig(record, length);
  }
  if (audioSequenceHeader_) {
    if (const uint8_t* config = skipFlvTagHeader(audioSequenceHeader_->data(),
                                                 static_cast<uint32_t>(audioSequenceHeader_->size()), true, &length))
      updateAudioConfig(config, length);
  }

  int32_t videoIndex = -1;
  int32_t audioIndex = -1;
  for (size_t i = 0; i < tracks_.size(); ++i) {
    if (isVideoType(tracks_[i].type)) videoIndex = static_cast<int32_t>(i);
    if (isAudioType(tracks_[i].type)) audioIndex = static_cast<int32_t>(i);
  }
  std::string audio;
  std::string video;
  if (audioIndex >= 0 && buildSdp(audio, true, -1)) core::common::appendFormat(audio, "a=control:%d\r\n", audioIndex);
  if (videoIndex >= 0 && buildSdp(video, false, -1)) core::common::appendFormat(video, "a=control:%d\r\n", videoIndex);
  completeOpen(200, "OK", video + audio);
  postSchedule(false);
  return true;
}

void Channel::attachOutput(logic::base::Media* output, bool detach) {
  if (output == nullptr) return;
  if (detach) {
    // The output is going: only its address is used.
    if (tsWriter_ && tsWriter_->remove(output) && tsWriter_->outputCount() == 0) {
      source_->removeSink(tsWriter_.get());
      // The writer may be handing out a frame: it goes after that.
      boost::asio::post(io(), [writer = std::move(tsWriter_)] {});
    }
    source_->removeSink(output);
    // The last output of a closed channel gives back what every output that
    // went since the last time held, at once (the channel may go with it).
    OutputBudget& budget = OutputBudget::instance();
    if (!opened() && outputCount() == 0) {
      if (budget.trimDue(1)) manager().playlistWorker().trimMemory();
    } else if (budget.trimDue()) {
      trimLater();
    }
    return;
  }
  markPlayerRequest(core::common::getTimeMicros());
  if (auto* ts = dynamic_cast<TSHttpOut*>(output)) {
    if (!tsWriter_) {
      tsWriter_ = std::make_shared<TSRunWriter>();
      source_->addSink(tsWriter_.get());
    }
    tsWriter_->add(ts);
    return;
  }
  source_->addSink(output);
}

void Channel::trimLater() {
  if (trimArmed_) return;
  trimArmed_ = true;
  trimTimer_.expires_after(std::chrono::milliseconds(kTrimDelayMillis));
  trimTimer_.async_wait(
      [self = std::weak_ptr<logic::base::Channel>(shared_from_this()), this](const boost::system::error_code& error) {
        if (error || self.expired() || !trimArmed_) return;
        trimArmed_ = false;
        manager().playlistWorker().trimMemory();
      });
}

void Channel::setChannels(uint32_t count, const uint32_t* types) {
  if (answer().answered || initialized_) {
    if (count != tracks_.size())
      ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "setChannels", __LINE__);
    return;
  }
  source_->fanOutChannels(count, types);
  queuedBytes_ = 0;
  restart_ = Restart();
  tracks_.assign(count, Track());
  maxSampleInterval_ = 0;
  for (uint32_t i = 0; i < count; ++i) {
    Track& track = tracks_[i];
    track.type = types[i];
    if (isVideoType(track.type)) track.sampleInterval = kDefaultVideoInterval;
    if (isAudioType(track.type)) track.sampleInterval = kDefaultAudioInterval;
    maxSampleInterval_ = std::max(maxSampleInterval_, track.sampleInterval);
  }
}

void Channel::setSubStreamCnt(uint32_t count) {
  if (answer().answered || initialized_) {
    if (count != subStreamCount_)
      ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "setSubStreamCnt", __LINE__);
    return;
  }
  if (tracks_.empty()) {
    ENGINE_LOG(error, "logic::rtlstream::Channel(%d)::Could not init substream: no channel info!", __LINE__);
    return;
  }
  subStreamCount_ = count;
  subStreams_.assign(count, StreamStatus());
  detectorLimit_ = 1;
  uploadLimit_ = count;
  if (uploadSubStream_ >= count) {
    const uint32_t drawn = core::common::randomU32() & 0x7FFFFFFFu;
    uploadSubStream_ = count == 0 ? drawn : drawn % count;
  }
  ENGINE_LOG(info, "logic::rtlstream::Channel(%d)::Init with %d sub streams and decide to upload substream %d",
             __LINE__, static_cast<int>(count), static_cast<int>(uploadSubStream_));
}

void Channel::updateMeta(uint32_t, const uint8_t*, uint32_t) {
  if (!answer().answered)
    ENGINE_LOG(error, "logic::rtlstream::Channel(%d)::Unexpected called for another version of updateMeta", __LINE__);
}

void Channel::updateMeta(const uint8_t* data, uint32_t length) {
  // Values that are not AMF would reach the players as they came.
  if (!MetadatafromRTMP::updateMeta(data, length)) {
    ENGINE_LOG(error, "logic::rtlstream::Channel(%d)::Metadata of %u bytes from %s is not AMF, not passed on", __LINE__,
               static_cast<unsigned>(length), sourceText().c_str());
    if (!videoMeta && !audioMeta) badMetadata_ = true;
    return;
  }
  badMetadata_ = false;
  sessionHint_ = true;
  source_->fanOutMeta(data, length);
  for (size_t i = 0; i < tracks_.size(); ++i) {
    Track& track = tracks_[i];
    if (isVideoType(track.type)) {
      const uint32_t interval = videoSampleInterval();
      track.sampleInterval = interval > 0 ? interval : kDefaultVideoInterval;
      ENGINE_LOG(info, "logic::rtlstream::Channel(%d)::Video channel %d has updated its sampling interval to %d ms",
                 __LINE__, static_cast<int>(i), static_cast<int>(track.sampleInterval));
    } else if (isAudioType(track.type)) {
      const uint32_t interval = audioSampleInterval();
      track.sampleInterval = interval > 0 ? interval : kDefaultAudioInterval;
      ENGINE_LOG(info, "logic::rtlstream::Channel(%d)::Audio channel %d has updated its sampling interval to %d ms",
                 __LINE__, static_cast<int>(i), static_cast<int>(track.sampleInterval));
    }
    maxSampleInterval_ = std::max(maxSampleInterval_, track.sampleInterval);
  }
  initWhenReady();
}

void Channel::initWhenReady() {
  if (initialized_ || answer().answered || !opened() || (!videoMeta && !audioMeta)) return;
  // The SDP names the tracks' parameter sets and audio configuration, which
  // the sequence headers carry: a source sends them before its first
  // frames, and often after the metadata.
  const bool allDelivered =
      std::all_of(tracks_.begin(), tracks_.end(), [](const Track& track) {
        return track.delivered || (!isVideoType(track.type) && !isAudioType(track.type));
      });
  const bool heldLongEnough = firstPlayTime_ > 0 && newestPlayTime_ > firstPlayTime_ + holdTime_;
  if (!allDelivered && !heldLongEnough) return;
  initFromSource();
}

void Channel::initFromSource() {
  initialized_ = true;
  cancelOpenTimer();
  ENGINE_LOG(info, "logic::rtlstream::Channel(%d)::Channel %s has been inited from base rtmp source", __LINE__,
             urlText().c_str());
  if (subStreamCount_ == 0)
    ENGINE_LOG(error, "logic::rtlstream::Channel(%d)::Channel %s do not support sub stream", __LINE__,
               urlText().c_str());
  holdTime_ = kHoldMillis;
  historyWindow_ = kHistoryWindowMillis;
  checkInterval_ = kHoldMillis / lagDivisor_ + 2;
  dispatchStage_ = 0;
  newestPlayTime_ = 0;
  lastCheckPlayTime_ = 0;
  expectedPlayTime_ = 0;
  lastInvestigation_ = 0;
  if (!openP2p()) completeOpen(500, "Internal Protocol Failed", std::string());
}

void Channel::pushPayload(const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t) {
  static uint64_t calls = 0;
  if (calls++ % 100000 == 0)
    ENGINE_LOG(error, "logic::rtlstream::Channel(%d)::Unexpected called for another version of pushPayload",
               __LINE__);
}

void Channel::pushPayload(const PayloadBufferPtr& payload, uint32_t channel, uint32_t timestamp, uint32_t subStream) {
  takePayload(payload, channel, timestamp, subStream, nullptr);
}

void Channel::takePayload(const PayloadBufferPtr& payload, uint32_t channel, uint32_t timestamp,
                          uint32_t subStream, PeerDetector* trial) {
  if (!payload) return;
  if (channel >= tracks_.size()) {
    source_->refuseChannel(channel);
    return;
  }
  const int64_t sub = subStreamIndex(subStream);
  if (sub >= static_cast<int64_t>(subStreamCount_)) {
    ENGINE_LOG(error, "logic::rtlstream::Channel(%d)::Unexpected substream %d in channel %s", __LINE__,
               static_cast<int>(sub), urlText().c_str());
    return;
  }
  // The checks of the trials, the answer to the opener and the outputs may
  // close the channel on the way; it stays whole until the end.
  const std::shared_ptr<logic::base::Channel> keep = shared_from_this();
  const int64_t now = core::common::getTimeMicros();
  const uint64_t size = payload->size();
  if (queuedBytes_ + size > kMaxQueuedBytes) {
    if (!queueFullLogged_)
      ENGINE_LOG(error, "logic::rtlstream::Channel(%d)::Held payloads reach %llu bytes, payloads dropped", __LINE__,
                 static_cast<unsigned long long>(queuedBytes_));
    queueFullLogged_ = true;
    return;
  }
  queueFullLogged_ = false;

  // Only the source itself may start a new time base; peers follow it.
  Track& track = tracks_[channel];
  const bool fromPeer = sub >= 0 && (trial != nullptr || subStreams_[static_cast<size_t>(sub)].peer != nullptr);
  if (!fromPeer) {
    switch (checkSourceClock(channel, timestamp, payload, subStream, now)) {
      case SourceClock::kHeld:
        return;
      case SourceClock::kRestart:
        restartTimeBase(now);
        return;
      case SourceClock::kNewBase:
        beginTimeBase(channel, timestamp, now);
        break;
      case SourceClock::kOn:
        break;
    }
    sessionHint_ = false;
    if (!track.sourceSeen || laterOnClock(timestamp, track.lastSourceTimestamp)) track.lastSourceTimestamp = timestamp;
    track.sourceSeen = true;
  }
  if (lateUnlogged_ > 0 && now - lateLoggedAt_ >= kLateLogMillis * 1000) logLateCount(now);
  // The play time: the time base plus the source time, whose 32-bit
  // timestamp's wraps count on.
  const uint32_t last = static_cast<uint32_t>(track.sourceTime);
  const uint64_t wraps = track.sourceTime >> 32;
  const bool wrapped = timestamp < last && last - timestamp >= kWrapThreshold;
  const uint64_t sourceTime = ((wraps + (wrapped ? 1 : 0)) << 32) | timestamp;
  const uint64_t playTime = timeBase_ + sourceTime;
  // A sub-stream may come from a peer: its payloads change nothing until
  // they are found new (and, from a peer, within the stream).
  if (sub >= 0) {
    if (fromPeer && !nearStream(playTime)) {
      ENGINE_LOG(error, "logic::rtlstream::Channel(%d)::Dropped a payload at %lld in substream %d, current %lld ",
                 __LINE__, static_cast<long long>(playTime), static_cast<int>(sub),
                 static_cast<long long>(newestPlayTime_));
      return;
    }
  }
  // Payloads the source sent too still tell how far a peer on trial got.
  if (trial != nullptr) trial->notePlayTime(playTime);
  if (sub >= 0 && !acceptSubStreamPayload(static_cast<uint32_t>(sub), channel, playTime, payload)) return;
  if (playTime > track.playTime) {
    track.sourceTime = sourceTime;
    track.playTime = playTime;
  }
  if (wrapped) {
    ENGINE_LOG(info, "logic::rtlstream::Channel(%d)::Play time has been wrapped to %lld in substream %d of channel %s ",
               __LINE__, static_cast<long long>(track.playTime), static_cast<int>(sub), urlText().c_str());
  }
  if (isSequenceHeader(track.type, payload))
    (isVideoType(track.type) ? videoSequenceHeader_ : audioSequenceHeader_) = payload;
  track.delivered = true;
  if (firstPlayTime_ == 0) firstPlayTime_ = playTime;

  const bool upload = sub >= 0 && static_cast<uint32_t>(sub) == uploadSubStream_;
  if (upload) {
    if (track.uploadHistory.empty() || playTime >= track.uploadHistory.back().first)
      track.uploadHistory.emplace_back(playTime, payload);
    while (!track.uploadHistory.empty() && track.uploadHistory.front().first + historyWindow_ < playTime)
      track.uploadHistory.pop_front();
  }

  core::common::ProtocolType protocolType = core::common::kProtocolCdn;
  PeerPtr from = frontStablePeer();
  if (sub < 0) {
    if (!track.sourceQueue.empty() && playTime < track.sourceQueue.back().first) {
      dropLate(playTime, track.sourceQueue.back().first, now);
    } else {
      track.sourceQueue.emplace_back(playTime, payload);
      queuedBytes_ += size;
    }
  } else {
    StreamStatus& status = subStreams_[static_cast<size_t>(sub)];
    if (playTime < status.newestPlayTime)
      ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "pushPayload", __LINE__);
    status.newestPlayTime = std::max(status.newestPlayTime, playTime);
    track.peerQueue.emplace(playTime, payload);
    queuedBytes_ += size;
    if (status.peer) {
      from = status.peer;
      if (from->session) protocolType = from->session->protocolType();
    }
  }
  if (from) from->addReceivedBytes(static_cast<int64_t>(size));
  stat().addReceived(false, protocolType, 1, static_cast<int64_t>(size));
  updateTraffic();

  if (playTime > newestPlayTime_) {
    newestPlayTime_ = playTime;
    if ((playTime >> 16) + 1 > dispatchStage_) {
      dispatchStage_ = static_cast<uint32_t>((playTime >> 16) + 1);
      stageStartPlayTime_ = playTime;
      stageStartClock_ = now;
      armDispatch(dispatchStage_);
      ENGINE_LOG(trace, "logic::rtlstream::Channel(%d)::Start new dispatch peroid in %lld (stage %d) ", __LINE__,
                 static_cast<long long>(playTime), static_cast<int>(dispatchStage_));
    }
    if (lastCheckPlayTime_ == 0) lastCheckPlayTime_ = newestPlayTime_;
    if (lastCheckPlayTime_ + checkInterval_ / 2 < newestPlayTime_) {
      lastCheckPlayTime_ = newestPlayTime_;
      investigate(newestPlayTime_, false);
    }
  } else if (newestPlayTime_ - playTime >= 2ull * historyWindow_) {
    ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "pushPayload", __LINE__);
  }

  initWhenReady();
  if (!opened()) return;
  dispatchChannel(channel, newestPlayTime_);
  if (upload && opened()) uploadPayload(channel, payload, timestamp);
}

Channel::SourceClock Channel::checkSourceClock(uint32_t channel, uint32_t timestamp, const PayloadBufferPtr& payload,
                                              uint32_t subStream, int64_t now) {
  // Measured against the source's own newest timestamps: peers cannot make
  // the source look as if it stepped back.
  const Track& track = tracks_[channel];
  const uint32_t last = track.lastSourceTimestamp;
  const bool back = track.sourceSeen && timestamp != last && !laterOnClock(timestamp, last);
  if (restart_.active) {
    // At or past its track's newest and near the old clock's front: what
    // waited was late. (A track that was silent for a while is neither.)
    if (!back && track.sourceSeen && !(restart_.front - timestamp > kTimeBaseRewindMillis &&
                                       !laterOnClock(timestamp, restart_.front))) {
      cancelRestart(now);
      return SourceClock::kOn;
    }
    if (restart_.bytes + payload->size() > kMaxRestartBytes || restart_.held.size() >= kMaxRestartPayloads) {
      dropLate(timeBase_ + timestamp, track.playTime, now);
      return SourceClock::kHeld;
    }
    restart_.held.push_back({payload, channel, timestamp, subStream});
    restart_.bytes += payload->size();
    restart_.back[channel] = true;
    if (laterOnClock(timestamp, restart_.newest)) restart_.newest = timestamp;
    // Every track that was running went back: a new session.
    bool everyTrack = restart_.held.size() >= 2;
    for (size_t i = 0; i < tracks_.size() && everyTrack; ++i)
      everyTrack = !restart_.running[i] || restart_.back[i];
    const bool lasted = restart_.newest - restart_.held.front().timestamp >= kRestartSpanMillis;
    return everyTrack || lasted || sessionHint_ ? SourceClock::kRestart : SourceClock::kHeld;
  }
  if (!back) return SourceClock::kOn;
  if (sessionHint_) return SourceClock::kNewBase;
  if (last - timestamp <= kTimeBaseRewindMillis && !isSequenceHeader(track.type, payload)) return SourceClock::kOn;
  restart_.active = true;
  restart_.held.assign(1, {payload, channel, timestamp, subStream});
  restart_.bytes = payload->size();
  restart_.back.assign(tracks_.size(), false);
  restart_.back[channel] = true;
  restart_.newest = timestamp;
  // The old clock's front, and the tracks that ran up to near it.
  restart_.front = last;
  for (const Track& each : tracks_)
    if (each.sourceSeen && laterOnClock(each.lastSourceTimestamp, restart_.front))
      restart_.front = each.lastSourceTimestamp;
  restart_.running.assign(tracks_.size(), false);
  for (size_t i = 0; i < tracks_.size(); ++i) {
    const uint32_t newest = tracks_[i].lastSourceTimestamp;
    restart_.running[i] = tracks_[i].sourceSeen && restart_.front - newest <= kTimeBaseRewindMillis;
  }
  return SourceClock::kHeld;
}

void Channel::restartTimeBase(int64_t now) {
  Restart restart = std::move(restart_);
  restart_ = Restart();
  const Restart::Held& first = restart.held.front();
  beginTimeBase(first.channel, first.timestamp, now);
  // Taken in their order on the new time base (which none of them steps
  // back from).
  for (const Restart::Held& held : restart.held)
    takePayload(held.payload, held.channel, held.timestamp, held.subStream, nullptr);
}

void Channel::cancelRestart(int64_t now) {
  for (const Restart::Held& held : restart_.held)
    dropLate(timeBase_ + held.timestamp, tracks_[held.channel].playTime, now);
  restart_ = Restart();
}

void Channel::dropLate(uint64_t playTime, uint64_t current, int64_t now) {
  ++lateDropped_;
  lateBehind_ = current > playTime ? current - playTime : 0;
  if (!lateLogged_ || now - lateLoggedAt_ >= kLateLogMillis * 1000) {
    if (lateUnlogged_ > 0) {
      ++lateUnlogged_;
      logLateCount(now);
      return;
    }
    ENGINE_LOG(error, "logic::rtlstream::Channel(%d)::Detected an rewinded timestamp: %lld, current %lld ", __LINE__,
               static_cast<long long>(playTime), static_cast<long long>(current));
    lateLogged_ = true;
    lateLoggedAt_ = now;
    return;
  }
  ++lateUnlogged_;
}

void Channel::logLateCount(int64_t now) {
  ENGINE_LOG(error,
             "logic::rtlstream::Channel(%d)::%llu late payloads dropped in %lld ms, the last %llu ms behind its "
             "track",
             __LINE__, static_cast<unsigned long long>(lateUnlogged_),
             static_cast<long long>((now - lateLoggedAt_) / 1000), static_cast<unsigned long long>(lateBehind_));
  lateUnlogged_ = 0;
  lateLoggedAt_ = now;
}

void Channel::beginTimeBase(uint32_t channel, uint32_t timestamp, int64_t now) {
  const uint64_t start = newestPlayTime_ + std::max<uint32_t>(maxSampleInterval_, 1) +
                         std::min<uint32_t>(timestamp, kTimeBaseLeadMillis);
  ENGINE_LOG(warning,
             "logic::rtlstream::Channel(%d)::Source timestamp %u of channel %d steps back from %u: a new time base "
             "starts at play time %lld in channel %s",
             __LINE__, timestamp, static_cast<int>(channel), tracks_[channel].lastSourceTimestamp,
             static_cast<long long>(start), urlText().c_str());
  // Modulo 2^64: the time base plus a source time is the play time.
  timeBase_ = start - timestamp;
  for (Track& track : tracks_) {
    track.sourceTime = 0;
    track.sourceSeen = false;
  }
  // The dispatch timer estimates the play time from here.
  stageStartPlayTime_ = start;
  stageStartClock_ = now;
}

bool Channel::nearStream(uint64_t playTime) const {
  const uint64_t window = 2ull * historyWindow_;
  return newestPlayTime_ == 0 || (playTime + window > newestPlayTime_ && playTime < newestPlayTime_ + window);
}

bool Channel::acceptSubStreamPayload(uint32_t subStream, uint32_t channel, uint64_t playTime,
                                     const PayloadBufferPtr& payload) {
  StreamStatus& status = subStreams_[subStream];
  if (status.tracks.size() < tracks_.size()) status.tracks.resize(tracks_.size());
  StreamStatus::TrackProgress& progress = status.tracks[channel];
  if (progress.seen && playTime < progress.playTime) {
    ENGINE_LOG(trace, "logic::rtlstream::Channel(%d)::Detected an rewinded timestamp: %lld, current %lld ", __LINE__,
               static_cast<long long>(playTime), static_cast<long long>(progress.playTime));
    return false;
  }
  if (progress.seen && playTime == progress.playTime) {
    for (const PayloadBufferPtr& taken : progress.atPlayTime) {
      if (taken == payload || *taken == *payload) return false;
    }
  } else {
    progress.atPlayTime.clear();
  }
  progress.seen = true;
  progress.playTime = playTime;
  progress.atPlayTime.push_back(payload);
  return true;
}

void Channel::uploadPayload(uint32_t channel, const PayloadBufferPtr& payload, uint32_t timestamp) {
  if (uploadPeers_.empty()) return;
  protocol::base::Session::MediaBatch batch(1);
  batch[0].data = payload;
  batch[0].timestamp = timestamp;
  batch[0].messageType = isVideoType(tracks_[channel].type) ? 9 : 8;
  const int64_t size = static_cast<int64_t>(payload->size());
  // The list may change while sessions take the payload.
  const std::list<PeerPtr> peers = uploadPeers_;
  for (const PeerPtr& peer : peers) {
    if (!peer->session) continue;
    peer->session->sendMedia(batch);
    peer->addSentBytes(size);
    stat().addSent(peer->session->protocolType(), 1, size);
  }
}

void Channel::removeQueued(const PayloadBufferPtr& payload) {
  const uint64_t size = payload ? payload->size() : 0;
  queuedBytes_ = queuedBytes_ >= size ? queuedBytes_ - size : 0;
}

void Channel::dispatchChannel(uint32_t index, uint64_t playTime) {
  // The outputs may leave (or close the channel) from within their calls.
  const std::shared_ptr<logic::base::Channel> keep = shared_from_this();
  while (index < tracks_.size() && opened()) {
    Track& track = tracks_[index];
    const bool hasPeer = !track.peerQueue.empty();
    const bool hasSource = !track.sourceQueue.empty();
    if (!hasPeer && !hasSource) return;
    const bool fromSource = hasSource && (!hasPeer || track.sourceQueue.front().first < track.peerQueue.begin()->first);
    const uint64_t at = fromSource ? track.sourceQueue.front().first : track.peerQueue.begin()->first;
    if (!(at + holdTime_ < playTime)) return;
    PayloadBufferPtr payload;
    if (fromSource) {
      payload = std::move(track.sourceQueue.front().second);
      track.sourceQueue.pop_front();
    } else {
      payload = std::move(track.peerQueue.begin()->second);
      track.peerQueue.erase(track.peerQueue.begin());
    }
    removeQueued(payload);
    source_->fanOutPayload(payload->data(), static_cast<uint32_t>(payload->size()), index,
                           static_cast<uint32_t>(at));
  }
}

void Channel::armDispatch(uint32_t stage) {
  dispatchTimer_.expires_after(std::chrono::milliseconds(std::max<uint32_t>(maxSampleInterval_, 1)));
  dispatchTimer_.async_wait([self = std::weak_ptr<logic::base::Channel>(shared_from_this()), this,
                             stage](const boost::system::error_code& error) {
    if (error || self.expired()) return;
    dispatchByTimeout(stage);
  });
}

void Channel::dispatchByTimeout(uint32_t stage) {
  if (!opened() || stage != dispatchStage_) {
    ENGINE_LOG(trace, "logic::rtlstream::Channel(%d)::Dispatch route for stage %d has ended", __LINE__,
               static_cast<int>(stage));
    return;
  }
  const int64_t elapsed = std::max<int64_t>(core::common::getTimeMicros() - stageStartClock_, 0);
  const uint64_t estimated = stageStartPlayTime_ + static_cast<uint64_t>(elapsed / 1000);
  const std::shared_ptr<logic::base::Channel> keep = shared_from_this();
  for (uint32_t i = 0; i < tracks_.size() && opened(); ++i) {
    const Track& track = tracks_[i];
    if (track.playTime + track.sampleInterval + kStallMarginMillis < estimated &&
        estimated < track.playTime + holdTime_) {
      ENGINE_LOG(trace, "logic::rtlstream::Channel(%d)::Dispatch channel %d by timeout at %lld", __LINE__,
                 static_cast<int>(i), static_cast<long long>(estimated));
      dispatchChannel(i, estimated);
    }
  }
  if (opened() && stage == dispatchStage_) armDispatch(stage);
}

std::shared_ptr<logic::base::Peer> Channel::frontStablePeer() const {
  return peers().stable().empty() ? nullptr : peers().stable().front();
}

void Channel::onScheduleTimeout(int32_t timerType, core::common::EngineTimer* timer) {
  if (timerType == kScheduleTimer && timer == &scheduleTimer_) schedule(false);
}

}  // namespace logic::rtlstream

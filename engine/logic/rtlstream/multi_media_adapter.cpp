#include "engine/logic/rtlstream/multi_media_adapter.h"

#include <vector>

#include "engine/core/media/flv.h"
#include "engine/logic/rtlstream/output_budget.h"

namespace logic::rtlstream {
namespace {

constexpr uint32_t kAdapterVideoChannel = 0;
constexpr uint32_t kAdapterAudioChannel = 1;

}  // namespace

void RTMPSourceForMultiMediaAdapter::addSink(logic::base::Media* sink) {
  if (sink == nullptr) return;
  uint32_t flags = 0;
  if (!channelTypes_.empty()) {
    sink->setChannels(channelCount(), channelTypes_.data());
    flags |= kChannelsGiven;
  }
  if (metadata_) {
    giveMetadata(sink);
    flags |= kMetadataGiven;
  }
  sinks_[sink] = flags;
}

void RTMPSourceForMultiMediaAdapter::removeSink(logic::base::Media* sink) { sinks_.erase(sink); }

void RTMPSourceForMultiMediaAdapter::forEachSink(
    const std::function<void(logic::base::Media* sink, uint32_t& flags)>& f) {
  std::vector<logic::base::Media*> current;
  current.reserve(sinks_.size());
  for (const auto& entry : sinks_) current.push_back(entry.first);
  for (logic::base::Media* sink : current) {
    auto found = sinks_.find(sink);
    if (found != sinks_.end()) f(sink, found->second);
  }
}

void RTMPSourceForMultiMediaAdapter::giveMetadata(logic::base::Media* sink) {
  sink->setChannels(channelCount(), channelTypes_.data());
  // Held: the sink may take a new metadata buffer's place in the call.
  const logic::base::PayloadBufferPtr metadata = metadata_;
  if (auto* shared = dynamic_cast<SharedMetadataSink*>(sink)) {
    shared->updateSharedMeta(metadata);
    return;
  }
  sink->updateMeta(metadata->data(), static_cast<uint32_t>(metadata->size()));
}

void RTMPSourceForMultiMediaAdapter::setChannels(uint32_t count, const uint32_t* types) {
  Media::setChannels(count, types);
  forEachSink([&](logic::base::Media* sink, uint32_t& flags) {
    flags |= kChannelsGiven;
    sink->setChannels(count, types);
  });
}

void RTMPSourceForMultiMediaAdapter::updateMeta(const uint8_t* data, uint32_t length) {
  logic::base::PayloadBufferPtr held = assignPayLoadBuf();
  held->assign(data, data + length);
  metadata_ = held;
  forEachSink([&](logic::base::Media* sink, uint32_t& flags) {
    flags |= kMetadataGiven;
    giveMetadata(sink);
  });
}

void RTMPSourceForMultiMediaAdapter::pushPayload(const uint8_t* data, uint32_t length, uint32_t channel,
                                                 uint32_t timestamp, uint32_t subStream) {
  const uint32_t type = channelType(channel);
  if (channel < channelCount() && length > 1) {
    const bool video = type < 64;
    const bool audio = type >= 64 && type < 128;
    const bool videoHeader =
        video && (((data[0] & 15) == core::media::kFlvCodecAvc && data[1] == 0) || (data[0] >> 4) == 5);
    const bool audioHeader = audio && (data[0] >> 4) == core::media::kFlvSoundAac && data[1] == 0;
    if (videoHeader || audioHeader) {
      logic::base::PayloadBufferPtr held = assignPayLoadBuf();
      held->assign(data, data + length);
      (videoHeader ? videoHeader_ : audioHeader_) = held;
      for (auto& entry : sinks_) entry.second |= videoHeader ? kVideoHeaderGiven : kAudioHeaderGiven;
    }
  }
  logic::base::PayloadBufferPtr shared;
  forEachSink([&](logic::base::Media* sink, uint32_t& flags) {
    if ((flags & kCaughtUp) == 0) catchUp(sink, flags, timestamp);
    if (sinks_.count(sink) == 0) return;
    if (length >= kSharedPayloadBytes && sink->acceptSharedPayload()) {
      if (!shared) shared = OutputBudget::instance().share(data, length);
      sink->pushPayload(shared, channel, timestamp, subStream);
    } else {
      sink->pushPayload(data, length, channel, timestamp, subStream);
    }
  });
}

void RTMPSourceForMultiMediaAdapter::catchUp(logic::base::Media* sink, uint32_t& flags, uint32_t timestamp) {
  // The flags are set before the calls: a sink may leave during them.
  const uint32_t had = flags;
  flags |= kChannelsGiven | kCaughtUp | (metadata_ ? kMetadataGiven : 0) | (audioHeader_ ? kAudioHeaderGiven : 0) |
           (videoHeader_ ? kVideoHeaderGiven : 0);
  const logic::base::PayloadBufferPtr audioHeader = audioHeader_;
  const logic::base::PayloadBufferPtr videoHeader = videoHeader_;
  if ((had & kChannelsGiven) == 0) sink->setChannels(channelCount(), channelTypes_.data());
  if ((had & kMetadataGiven) == 0 && metadata_ && sinks_.count(sink) != 0) giveMetadata(sink);
  if ((had & kAudioHeaderGiven) == 0 && audioHeader && sinks_.count(sink) != 0)
    sink->pushPayload(audioHeader->data(), static_cast<uint32_t>(audioHeader->size()), kAdapterAudioChannel,
                      timestamp, logic::base::kNoSubStream);
  if ((had & kVideoHeaderGiven) == 0 && videoHeader && sinks_.count(sink) != 0)
    sink->pushPayload(videoHeader->data(), static_cast<uint32_t>(videoHeader->size()), kAdapterVideoChannel,
                      timestamp, logic::base::kNoSubStream);
}

void RTMPSourceForMultiMediaAdapter::onQualityWarning(const logic::base::QualityWarning& warning) {
  forEachSink([&](logic::base::Media* sink, uint32_t&) { sink->onQualityWarning(warning); });
}

void RTMPSourceForMultiMediaAdapter::close() {
  forEachSink([](logic::base::Media* sink, uint32_t&) { sink->close(); });
}

}  // namespace logic::rtlstream

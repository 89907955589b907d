#pragma once
// How a channel reports to its consumer, the local server: its open answer
// is ready (segment -1, piece -1), or a piece of a segment was stored.
// Called on the engine's event-loop thread.
#include <cstdint>
#include <memory>

namespace logic::base {

class Channel;

class EventListener {
 public:
  virtual ~EventListener() = default;
  virtual void onChannelData(const std::shared_ptr<Channel>& channel, int64_t segmentId, int32_t pieceIndex) = 0;
};

}  // namespace logic::base

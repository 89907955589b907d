#pragma once
// How a channel reports to its consumer, the local server: its open answer
// is ready (segment -1, piece -1), or a piece of a segment was stored; and,
// while it has no answer yet, that a try of its open failed (the channel
// tries again; the cause is its pipeline's lastFailure). The manager reports
// through the channel's listener that it closed the channel. Called on the
// engine's event-loop thread.
#include <cstdint>
#include <memory>
#include <string>

namespace logic::base {

class Channel;

class EventListener {
 public:
  virtual ~EventListener() = default;
  virtual void onChannelData(const std::shared_ptr<Channel>& channel, int64_t segmentId, int32_t pieceIndex) = 0;
  virtual void onChannelOpenFailure(const std::shared_ptr<Channel>& channel) { (void)channel; }
  // The manager closed the channel for the cause given, in a few words for
  // a player ("a newer play of ... closed it"); the channel is out of its
  // table.
  virtual void onChannelClosed(const std::shared_ptr<Channel>& channel, const std::string& cause) {
    (void)channel;
    (void)cause;
  }
};

}  // namespace logic::base

#pragma once
// The local server's side of the channels. It plugs into the local server
// as its channel manager (install registers it with the main service), owns
// the logic::base::Manager and serves "/play": the request's stream URL goes
// to the manager, and the player gets the channel's open answer (the local
// playlist, a 302 to the meta URL, or the error status and text), at once
// when the channel has answered, else as soon as it answers. Several
// players waiting on one channel all get the same answer. When no channel
// can be had the answer is 403 "403 - Channels overflow, multi(%s), now %d,
// max count %d".
//
// It is the listener of every channel it opens. Event-loop thread only.
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "engine/core/entrance/server_parts.h"
#include "engine/logic/base/event_listener.h"

namespace core::entrance {
class HlsServer;
}
namespace core::supernode {
class Enviroment;
}

namespace logic::base {

class Manager;

class ChannelFront : public core::entrance::ChannelManagerInterface,
                     public EventListener,
                     public std::enable_shared_from_this<ChannelFront> {
 public:
  // Gives every local server the main service creates a ChannelFront of its
  // own. Call once, before the engine starts.
  static void install();

  // The server owns the front; the environment must outlive it.
  ChannelFront(core::entrance::HlsServer& server, core::supernode::Enviroment& environment);
  ~ChannelFront() override;
  ChannelFront(const ChannelFront&) = delete;
  ChannelFront& operator=(const ChannelFront&) = delete;

  bool start() override;
  // Drops the waiting requests and stops the manager.
  bool stop() override;
  // The manager's idle check, then the sweep of waiting requests.
  void checkIdle() override;
  void setCapacity(int32_t capacity) override;
  void setDefaultMultiMode(bool multi) override;
  void setPlayedHistoryKey(const std::string& key) override;
  bool handlePlay(core::supernode::HttpConnection* connection) override;

  void onChannelData(const std::shared_ptr<Channel>& channel, int64_t segmentId, int32_t pieceIndex) override;

  // Drops the waiting requests whose connection closed, and closes those
  // whose channel is gone.
  void sweepPending();
  size_t pendingCount() const { return pending_.size(); }
  const std::shared_ptr<Manager>& manager() const { return manager_; }

 private:
  struct PendingRequest {
    std::string channelId;
    int64_t segmentId = -1;  // -1: the open answer
    std::shared_ptr<core::supernode::HttpConnection> connection;
  };

  void addPending(const std::string& channelId, int64_t segmentId, core::supernode::HttpConnection* connection);
  // Writes the channel's open answer.
  static void sendAnswer(Channel& channel, core::supernode::HttpConnection& connection);

  core::entrance::HlsServer& server_;
  core::supernode::Enviroment& environment_;
  std::shared_ptr<Manager> manager_;
  std::list<PendingRequest> pending_;
};

}  // namespace logic::base

#pragma once
// One remote source or peer of a transport manager. A session is open from
// open() to close(); it is connected once the transport can carry requests
// over it, which the transport reports with
// EventListener::onProtocolSessionOpen. Sessions are held by std::shared_ptr
// in their manager's list and in the channel's peer records; a session keeps
// only a weak reference to its manager, so a channel may hold it after the
// manager is gone. Event-loop thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/kinds.h"
#include "engine/core/common/timer.h"

namespace protocol::base {

class Manager;
class Message;
struct StreamControl;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // One payload of a media batch: an FLV tag body, its millisecond
  // timestamp and its RTMP message type (8 audio, 9 video), by which the
  // receiver picks its track.
  struct MediaEntry {
    std::shared_ptr<std::vector<uint8_t>> data;
    uint32_t timestamp = 0;
    uint8_t messageType = 0;
  };
  // A batch of media payloads for sendMedia.
  using MediaBatch = std::vector<MediaEntry>;

  Session(Manager& manager, const std::string& id);
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  virtual void onTimer(int32_t timerType, core::common::EngineTimer* timer, const boost::system::error_code& error);
  // Sets opened; 1.
  virtual int32_t open();
  // Clears opened; 1.
  virtual int32_t close();
  // 0 (not sent) in the base.
  virtual int32_t send(Message& message);
  virtual int32_t sendMedia(const MediaBatch& batch);
  virtual int32_t sendStreamControl(const StreamControl& control);
  // The last measured receive speed in bytes per second; -1 in the base.
  virtual int64_t speed() const;
  // Recomputes and returns the speed; -1 in the base.
  virtual int64_t measureSpeed(int64_t nowMicros, bool busy);
  virtual bool isConnected() const;
  // Whether the manager is stable (content delivery).
  virtual bool isStable() const;
  // Why the session delivers no stream, in a few words for a player: why
  // it ended ("connection refused by 127.0.0.1:1935"), or what it still
  // waits for ("no stream cam from 127.0.0.1:1935 yet (no publisher?)").
  // Empty in the base, and once the stream flows.
  virtual std::string problem() const;

  // As Manager::startTimer, calling onTimer.
  void startTimer(int32_t timerType, core::common::EngineTimer& timer, int64_t milliseconds);

  core::common::ProtocolType protocolType() const { return protocolType_; }
  // The name of the protocol type ("unknown" above 5).
  const char* protocolName() const;
  // Caches Manager::parseClientType of peerInfo (of description when
  // peerInfo is empty) in clientType, unless the session is stable or the
  // type is already known.
  void updateClientType();
  // The manager, or null once it is gone.
  std::shared_ptr<Manager> manager() const { return manager_.lock(); }

  std::string description;  // the node's name, or a peer's platform, module and version
  std::string id;           // a node's URL, a peer's id
  std::string address;      // "host:port" for logs
  std::string peerInfo;
  bool opened = false;
  bool connected = false;
  int32_t clientType = 0;

 private:
  std::weak_ptr<Manager> manager_;
  const core::common::ProtocolType protocolType_;
  const bool stable_;
};

}  // namespace protocol::base

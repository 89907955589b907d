#pragma once
// The content-delivery transport of a channel's pool (protocol type 1,
// "cdn"). It turns the node list of the channel's load-balancing answer
// into sessions: the primary session on the channel's own meta, and, while
// the context allows several nodes (cdnMultiRequest, cdnMultiMaxHost), one
// more session per further node. Its sessions are stable sources to the
// channel. Real-time stream channels ("stream") get stream-source sessions
// from a factory that their transport registers; without one they get none.
// Event-loop thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/protocol/base/manager.h"

namespace protocol::cdn {

class Manager : public protocol::base::Manager {
 public:
  // Makes the session of one stream source: (manager, source URL, empty for
  // the channel's own).
  using StreamSessionFactory =
      std::function<std::shared_ptr<protocol::base::Session>(Manager& manager, const std::string& url)>;

  Manager(boost::asio::io_context& io, protocol::base::Pool* pool, protocol::base::EventListener* listener);
  ~Manager() override;

  // Closes, then opens the sessions of the node list. 1.
  int32_t open() override;
  // Closes every session and empties the list, without telling the
  // listener. 1.
  int32_t close() override;

  void openSessions();
  // Restarts the meta fetch of every content-delivery session that is not
  // connected (after another session's download failed).
  void activateIdleSessions();

  bool opened() const { return opened_; }

  // Registers this transport with protocol::base::Pool (engine start).
  static void registerTransport();
  // Registers the maker of real-time stream sessions; empty removes it.
  static void setStreamSessionFactory(StreamSessionFactory factory);

 private:
  bool opened_ = false;
};

}  // namespace protocol::cdn

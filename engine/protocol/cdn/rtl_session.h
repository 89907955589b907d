#pragma once
// The content-delivery session of a real-time stream channel: instead of
// fetching pieces it plays the channel's "rtmp" URL into the channel's media
// sink through one RTMPSource. The channel drives it with stream-control
// orders (request, set sink, pause, clear sink). A connection that ends by
// itself (refused, not RTMP, ended by the server) is reported at once, the
// session's problem naming why; a watch every 5 s reports the session closed
// once the source's connection is gone for any other reason. A source is
// made on the first request and never restarted. Event-loop thread only.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/common/timer.h"
#include "engine/protocol/base/session.h"

namespace protocol::cdn {

class RTMPSource;

class RtlSession : public protocol::base::Session {
 public:
  // The watch interval.
  static constexpr int64_t kWatchMillis = 5000;

  // An empty URL plays the channel's own meta URL (the primary session).
  RtlSession(protocol::base::Manager& manager, const std::string& url);
  // Closes the session and the source's connection.
  ~RtlSession() override;

  void onTimer(int32_t timerType, core::common::EngineTimer* timer, const boost::system::error_code& error) override;
  // Tells the listener (posted) that the session opened; 1.
  int32_t open() override;
  // Detaches the source's media and stops the watch; 1.
  int32_t close() override;
  // Refused: 0.
  int32_t send(protocol::base::Message& message) override;
  // 1 handled, 0 refused.
  int32_t sendStreamControl(const protocol::base::StreamControl& control) override;
  // The source's problem (why it ended, or what it waits for).
  std::string problem() const override;

  bool primary() const { return primary_; }
  const std::string& url() const { return url_; }
  const std::shared_ptr<RTMPSource>& source() const { return source_; }

  // Makes the content-delivery manager create these sessions for
  // real-time stream channels.
  static void registerTransport();

 private:
  // Tells the listener once that the session is gone.
  void reportClosed();

  boost::asio::io_context& io_;
  std::shared_ptr<RTMPSource> source_;
  bool primary_;
  std::string url_;
  core::common::EngineTimer watchTimer_;
  bool closeReported_ = false;
};

}  // namespace protocol::cdn

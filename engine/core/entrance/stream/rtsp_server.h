#pragma once
// The local server's "/stream" paths: real-time stream channels played as
// an HTTP progressive stream (MPEG-TS for a path containing ".ts", FLV for
// ".flv") or over RTSP (OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN on the same
// listening socket), the channel opened from the request's query as for
// "/play" ("url", "enc" and the play keys), and refused as there: 400 with
// the cause for a missing or unplayable URL (rtmp while real-time streams
// are off included).
//
// RTSP: DESCRIBE answers the channel's SDP with "Content-Base: <path>/<id>",
// at once or when the channel answers. SETUP of "<path>/<id>/<track>" (the
// track in decimal digits, else 404) takes a Transport of "RTP/AVP" or
// "RTP/AVP/UDP" with "unicast;client_port=a-b", a < b (anything else: 461
// "Unsupported Transport"); the first SETUP makes a session (an id from
// the system's generator, one RTPSession with a pair of ports of the RTP
// port table, announced as "server_port"), a SETUP naming that session adds
// a track to it. One connection holds at most kMaxSessionsPerConnection
// sessions. RTP goes only to the RTSP connection's own peer address, never
// to one a request names. PLAY starts the session's output (its
// connection then holds a long answer at the local server, as a stream does),
// TEARDOWN ends it and frees its ports; the sessions of a connection that
// closed end on the next turn of the event loop and free theirs. The SETUP
// answer's Session header announces kSessionTimeout ("<id>;timeout=60"): a
// session that hears nothing from its client for that long (no request on
// its connection or naming it, and, while it plays, no RTCP from the
// client) is torn down with a log line and frees its ports.
//
// Requests that wait for a channel's answer are the channel front's
// waiting requests (ChannelFront::addNotifier); the front offers the
// channel's answer here first. A failed open (502 or 504 with the cause, see
// logic::rtlstream::Channel) answers them with its status, except an HTTP
// stream whose output has begun its answer (an FLV header went out with the
// metadata): that answer ends with its last chunk and the connection closes. The server is plugged into every local
// server by install(), after the channel front. Event-loop thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "engine/core/common/timer.h"
#include "engine/core/entrance/server_parts.h"
#include "engine/core/supernode/http_connection.h"

namespace logic::base {
class Channel;
}
namespace logic::rtlstream {
class Channel;
}

namespace core::entrance {

class ChannelFront;
class HlsServer;

namespace rtl {
class RTPSession;
}

class RTSPServer : public StreamFrontInterface, public std::enable_shared_from_this<RTSPServer> {
 public:
  using HttpConnection = core::supernode::HttpConnection;

  static constexpr const char* kPublicMethods = "OPTIONS,DESCRIBE,SETUP,PLAY,TEARDOWN";
  static constexpr int32_t kMaxRtspRequests = 65535;
  // Sessions one RTSP connection may hold at once (a viewer needs one); a
  // SETUP for another is answered 455 with the cause.
  // Decision 64.
  static constexpr size_t kMaxSessionsPerConnection = 4;
  // How long a session lives without hearing from its client (µs), as its
  // Session header announces.
  // Decision 100.
  static constexpr int64_t kSessionTimeout = 60'000'000;

  // A transport a client offered that RTP can be sent with.
  struct RtpTransport {
    std::string profile;  // "RTP/AVP" or "RTP/AVP/UDP"
    uint16_t rtpPort = 0;
    uint16_t rtcpPort = 0;
  };
  // The first offer of a "Transport" header (offers separated by ",") that
  // is unicast RTP over UDP with client ports ("client_port=a-b" with
  // a < b, RTCP on b, or "=a" for a and a + 1). Parameters naming other
  // hosts ("destination") are not honoured. False when no offer is.
  static bool parseTransport(const std::string& header, RtpTransport& out);

  // Gives every local server with a channel front an RTSPServer. Call once,
  // after ChannelFront::install.
  static void install();

  // Both must outlive the server (the local server owns both).
  RTSPServer(HlsServer& server, ChannelFront& front);
  // Ends every RTSP session.
  ~RTSPServer() override;
  RTSPServer(const RTSPServer&) = delete;
  RTSPServer& operator=(const RTSPServer&) = delete;

  bool handleRtsp(HttpConnection* connection) override;
  bool handleHttpStream(HttpConnection* connection) override;
  // Answers the requests waiting for a stream channel's open answer; false
  // for other channels.
  bool onChannelData(const std::shared_ptr<logic::base::Channel>& channel, int64_t segmentId,
                     int32_t pieceIndex) override;

  // The channel of the request's stream URL, found or opened; null after
  // answering 403 (with the extra headers) when none can be had.
  std::shared_ptr<logic::base::Channel> openChannel(HttpConnection* connection,
                                                    const HttpConnection::Headers& extraHeaders);
  void logRequest(HttpConnection* connection) const;

  size_t sessionCount() const { return sessions_.size(); }
  // The RTP session of an RTSP session id, or null.
  std::shared_ptr<rtl::RTPSession> rtpSession(const std::string& id) const;

 private:
  struct Session {
    std::weak_ptr<HttpConnection> connection;
    std::shared_ptr<logic::rtlstream::Channel> channel;
    std::shared_ptr<rtl::RTPSession> rtp;
    bool playing = false;
    int64_t lastRequest = 0;  // µs, engine clock: the last request on its connection or naming it
  };

  bool describe(HttpConnection* connection, HttpConnection::Headers& headers);
  bool setup(HttpConnection* connection, HttpConnection::Headers& headers);
  bool play(HttpConnection* connection, HttpConnection::Headers& headers);
  bool teardown(HttpConnection* connection, HttpConnection::Headers& headers);
  // The session the request's "Session" header names, or sessions_.end().
  std::map<std::string, Session>::iterator findSession(HttpConnection* connection);
  // Takes the session's output off its channel and lets it go.
  void dropSession(const std::string& id);
  // Drops the sessions whose connection is gone.
  void sweepSessions();
  size_t sessionsOf(const HttpConnection* connection) const;
  // The request heard from the sessions of its connection and the one it
  // names.
  void heardFrom(HttpConnection* connection);
  // When the session last heard from its client (µs, engine clock).
  static int64_t lastHeard(const Session& session);
  // Tears down the sessions that heard nothing for kSessionTimeout.
  void expireSessions();
  // Sets the timer for the first session to time out.
  void armSessionTimer();

  HlsServer& server_;
  ChannelFront& front_;
  std::map<std::string, Session> sessions_;
  core::common::EngineTimer sessionTimer_;
};

}  // namespace core::entrance

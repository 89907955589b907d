/*
 * Serves a channel's real-time stream to players, either inside an HTTP answer as TS or FLV, or as
 * RTP over UDP steered by RTSP requests. DESCRIBE opens the channel and names it in Content-Base,
 * SETUP finds it again by that id and creates a session with its own port pair, and PLAY attaches
 * the session's RTP output to the channel. The sessions live in sessions_, and each way a session
 * ends (TEARDOWN, a closed connection, silence, destruction) goes through dropSession. Requests
 * that must wait for the channel to open are left with the channel front and answered from
 * onChannelData. Work started by a closing connection is posted to the event loop and holds the
 * server only weakly.
 */
#include "engine/core/entrance/stream/rtsp_server.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/core/common/random.h"
#include "engine/core/common/text.h"
#include "engine/core/entrance/front/channel_front.h"
#include "engine/core/entrance/hls_server.h"
#include "engine/core/entrance/main_service.h"
#include "engine/json/value.h"
#include "engine/logic/base/channel.h"
#include "engine/logic/base/manager.h"
#include "engine/logic/rtlstream/channel.h"
#include "engine/logic/rtlstream/http_out.h"
#include "engine/logic/rtlstream/rtp_session.h"

namespace core::entrance {
namespace {

using Headers = core::supernode::HttpConnection::Headers;

bool rtspContains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// An HTTP request on a path that an output of the stream answers.
bool carriesOutput(const core::supernode::HttpConnection& connection) {
  // The word may stand anywhere in the path, not only at its end. handleHttpStream picks its
  // output by the same tests, so a change to one needs the same change in the other.
  return rtspContains(connection.version, "HTTP") &&
         (rtspContains(connection.path, ".ts") || rtspContains(connection.path, ".flv"));
}

std::string rtspTrimmed(std::string text) {
  core::common::trim(text);
  return text;
}

// The RTP and RTCP ports of a "client_port": a range "a-b" that goes up
// (RTCP on b), or "a" alone for a and a + 1, every port from 1 to 65535.
bool readClientPorts(const std::string& text, RTSPServer::RtpTransport& out) {
  // "5000-5001" gives 5000 and 5001, and "5000" alone gives the same pair. "5001-5000" is refused
  // because RTCP must lie above RTP, and "65535" alone because its RTCP port would be 65536. out
  // is written only after every check has passed.
  const size_t dash = text.find('-');
  const auto number = [](const std::string& digits, int64_t& value) {
    // The length and digit tests come before the conversion, so signs, blanks and overlong numbers
    // never reach it. What five digits can still get wrong, such as 0 or 99999, the range test
    // below refuses.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    value = core::common::toInt64(digits, 0);
    return value >= 1 && value <= 65535;
  };
  int64_t rtp = 0;
  int64_t rtcp = 0;
  if (!number(text.substr(0, dash), rtp)) return false;
  if (dash != std::string::npos && !number(text.substr(dash + 1), rtcp)) return false;
  if (dash == std::string::npos) rtcp = rtp + 1;
  if (rtcp <= rtp || rtcp > 65535) return false;
  out.rtpPort = static_cast<uint16_t>(rtp);
  out.rtcpPort = static_cast<uint16_t>(rtcp);
  return true;
}

// The track of a SETUP path: the "a=control" number of the SDP, decimal
// digits only and at most nine of them; -1 for anything else.
int32_t trackNumber(const std::string& text) {
  // Nine digits at most keep the value at or below 999999999, which fits an int32_t. An empty
  // text, as from a path that ends in a slash, also gives -1.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  return core::common::toInt(text, -1);
}

}  // namespace

// Takes the first usable offer in the client's own order. For
// "RTP/AVP/TCP;interleaved=0-1,RTP/AVP;unicast;client_port=5000-5001" the first offer falls at the
// profile test and the second is chosen. When no offer fits, the result is false and out keeps its
// old value.
bool RTSPServer::parseTransport(const std::string& header, RtpTransport& out) {
  std::vector<std::string> offers;
  core::common::splitToVector(header, offers, ',');
  for (const std::string& offer : offers) {
    std::vector<std::string> items;
    core::common::splitToVector(offer, items, ';');
    if (items.empty()) continue;
    RtpTransport transport;
    transport.profile = rtspTrimmed(items[0]);
    if (transport.profile != "RTP/AVP" && transport.profile != "RTP/AVP/UDP") continue;
    bool unicast = false;
    bool ports = false;
    bool refused = false;
    // Items that are not known here are passed over, so extra parameters do not spoil an offer.
    // refused is never reset within an offer: one bad client_port rules it out even if another
    // client_port in it is good.
    for (size_t i = 1; i < items.size(); ++i) {
      const std::string item = rtspTrimmed(items[i]);
      if (item == "unicast") {
        unicast = true;
      } else if (item == "multicast") {
        refused = true;
      } else if (item.rfind("client_port=", 0) == 0) {
        // 12 is the length of "client_port=".
        ports = readClientPorts(item.substr(12), transport);
        refused = refused || !ports;
      }
    }
    if (unicast && ports && !refused) {
      out = transport;
      return true;
    }
  }
  return false;
}

namespace {

// The session id of a "Session" header ("id;timeout=60").
std::string sessionIdOf(const std::string& header) {
  // Without a semicolon find gives npos and the whole header is taken, so "A1B2" and
  // "A1B2;timeout=60" name the same session.
  return rtspTrimmed(header.substr(0, header.find(';')));
}

std::string newSessionId() {
  uint8_t bytes[8];
  core::common::secureRandomBytes(bytes, sizeof bytes);
  std::string id;
  // Two digits per byte, zero-padded, make every id 16 characters long; a byte of 10 becomes "0A".
  for (uint8_t byte : bytes) core::common::appendFormat(id, "%02X", byte);
  return id;
}

}  // namespace

// Only registers a plugin; the stream front itself is built when the plugin is run with a server.
// The server's channel manager must be in place by then and must be a ChannelFront, otherwise no
// stream front is set.
void RTSPServer::install() {
  MainService::addServerPlugin([](HlsServer& server) {
    const auto front = std::dynamic_pointer_cast<ChannelFront>(server.channelManager());
    if (!front) {
      ENGINE_LOG(error, "core::entrance::RTSPServer(%d)::No channel front, streams are not served", __LINE__);
      return;
    }
    // The port table is set up before the stream front exists, hence before any SETUP can ask for
    // a port pair.
    rtl::RtpPortTable::instance().configureFromSettings();
    // RTSPServer is given plain references and takes no share in owning the server or the channel
    // manager, so both must outlive its use of them.
    server.setStreamFront(std::make_shared<RTSPServer>(server, *front));
  });
}

RTSPServer::RTSPServer(HlsServer& server, ChannelFront& front)
    : server_(server), front_(front), sessionTimer_(server.ioContext()) {}

// begin() is read afresh on each turn because dropSession erases the entry. Going through
// dropSession also takes each output off its channel, which holds it only as a raw pointer.
RTSPServer::~RTSPServer() {
  while (!sessions_.empty()) dropSession(sessions_.begin()->first);
}

void RTSPServer::logRequest(HttpConnection* connection) const {
  std::string headers;
  for (const auto& [name, value] : connection->headers) headers += "[" + name + ":" + value + "] ";
  ENGINE_LOG(trace, "core::entrance::RTSPServer(%d)::Http Request detail: %s\n%s\n%s", __LINE__,
             connection->version.c_str(), connection->url.c_str(), headers.c_str());
}

// The callers take a null channel to mean that nothing is left to do for the request, and return
// true without sending an answer of their own. DESCRIBE passes its CSeq header along in
// extraHeaders.
std::shared_ptr<logic::base::Channel> RTSPServer::openChannel(HttpConnection* connection, const Headers& extraHeaders) {
  json::Value params;
  HlsServer::parseParams(connection, params);
  return front_.openForPlayer(connection, params, extraHeaders);
}

bool RTSPServer::handleHttpStream(HttpConnection* connection) {
  logRequest(connection);
  // A stream, and a wait for the channel's answer, are long answers: past
  // their share the request is answered 503 before any channel opens.
  if (!server_.admitLongAnswer(*connection)) return true;
  const std::shared_ptr<logic::base::Channel> channel = openChannel(connection, Headers());
  if (!channel) return true;
  if (rtspContains(connection->version, "HTTP")) {
    const auto stream = std::dynamic_pointer_cast<logic::rtlstream::Channel>(channel);
    std::shared_ptr<logic::rtlstream::HttpPDOut> output;
    // sink and output point to the same object: the channel takes it as a Media, while attach
    // belongs to HttpPDOut.
    logic::base::Media* sink = nullptr;
    if (stream && rtspContains(connection->path, ".ts")) {
      auto ts = std::make_shared<logic::rtlstream::TSHttpOut>();
      sink = ts.get();
      output = ts;
    } else if (stream && rtspContains(connection->path, ".flv")) {
      auto flv = std::make_shared<logic::rtlstream::FLVHttpOut>();
      sink = flv.get();
      output = flv;
    } else {
      ENGINE_LOG(error, "core::entrance::RTSPServer(%d)::Channel could not support specified media type: %s",
                 __LINE__, connection->path.c_str());
      connection->sendResponse(404, "Not Found", "text/plain", std::string());
      return true;
    }
    // The output receives its connection and its way of leaving the channel before the channel
    // learns of it, so no data can arrive at an output without a connection. The callback holds
    // the channel by shared pointer, so the channel still exists when the output detaches.
    output->attach([stream, sink] { stream->attachOutput(sink, true); }, connection->shared_from_this());
    stream->attachOutput(sink, false);
  }
  // Segment -1 stands for the open answer. When the channel opens with 200, onChannelData leaves a
  // TS or FLV request alone because its output carries the stream; a failure is reported through
  // this entry.
  front_.addNotifier(channel->id(), -1, 0, connection);
  return true;
}

bool RTSPServer::handleRtsp(HttpConnection* connection) {
  logRequest(connection);
  // Sessions of closed connections go first, so that the request cannot find or refresh one of
  // them.
  sweepSessions();
  heardFrom(connection);
  const auto cseq = connection->headers.find("cseq");
  if (cseq == connection->headers.end()) {
    connection->sendResponseWithHeaders(400, "Bad Request", "", std::string(), {{"cseq", "1"}});
    return true;
  }
  // The request's CSeq is copied into the answer so that the client can match the two. The method
  // handlers get this map by reference and add their own headers to it.
  Headers headers{{"CSeq", cseq->second}};
  // The connection has to stay open between requests, since a session is dropped when the
  // connection that made it closes.
  connection->setKeepAlive(true, kMaxRtspRequests);
  const std::string& method = connection->method;
  if (method == "OPTIONS") {
    headers["Public"] = kPublicMethods;
    connection->sendResponseWithHeaders(200, "OK", "", std::string(), headers);
    return true;
  }
  if (method == "DESCRIBE") return describe(connection, headers);
  if (method == "SETUP") return setup(connection, headers);
  if (method == "PLAY") return play(connection, headers);
  if (method == "TEARDOWN") return teardown(connection, headers);
  ENGINE_LOG(error, "core::entrance::RTSPServer(%d)::Request method (%s) not support now", __LINE__, method.c_str());
  connection->sendResponseWithHeaders(400, "Bad Request", "", std::string(), headers);
  return true;
}

// A channel that has already answered is answered from here at once, with whatever code it holds.
// Otherwise the request waits and onChannelData answers it later.
bool RTSPServer::describe(HttpConnection* connection, Headers& headers) {
  const std::shared_ptr<logic::base::Channel> channel = openChannel(connection, headers);
  if (!channel) return true;
  if (channel->type() != logic::base::Channel::kStream) {
    ENGINE_LOG(error, "core::entrance::RTSPServer(%d)::Channel %s is no real-time stream", __LINE__,
               channel->id().c_str());
    connection->sendResponseWithHeaders(404, "Not Found", "", std::string(), headers);
    return true;
  }
  // The channel id must be the last part of this address: with a track number added behind it,
  // setup reads both back from the path.
  headers["Content-Base"] = connection->path + "/" + channel->id();
  const logic::base::OpenPipeline::Answer& answer = channel->answer();
  if (answer.answered) {
    connection->sendResponseWithHeaders(static_cast<uint32_t>(answer.code), answer.details, answer.type,
                                        answer.content, headers);
  } else if (server_.admitLongAnswer(*connection, headers)) {
    // The local headers are not kept with the waiting entry; onChannelData builds CSeq and
    // Content-Base again from the connection.
    front_.addNotifier(channel->id(), -1, 0, connection);
  }
  return true;
}

// Gives end() both for a missing header and for an unknown id. It does not compare the connection
// that made the session; setup does that itself.
std::map<std::string, RTSPServer::Session>::iterator RTSPServer::findSession(HttpConnection* connection) {
  const auto header = connection->headers.find("session");
  if (header == connection->headers.end()) return sessions_.end();
  return sessions_.find(sessionIdOf(header->second));
}

// The checks run before a port is opened or a session stored, so a refused SETUP leaves nothing
// behind. A path without a valid track or a known stream channel returns false with no answer
// sent, which leaves the answer to the caller.
bool RTSPServer::setup(HttpConnection* connection, Headers& headers) {
  const auto transportHeader = connection->headers.find("transport");
  if (transportHeader == connection->headers.end()) {
    connection->sendResponseWithHeaders(455, "Method Not Valid In This State", "", std::string(), headers);
    return true;
  }
  // A SETUP joins a session only when it names one this connection made.
  auto existing = sessions_.end();
  if (connection->headers.count("session") > 0) {
    existing = findSession(connection);
    // The session holds its connection weakly; if that is gone, lock gives null, which cannot
    // equal the current connection.
    if (existing == sessions_.end() || existing->second.connection.lock().get() != connection) {
      connection->sendResponseWithHeaders(400, "Bad Request", "", std::string(), headers);
      return true;
    }
  }

  const std::string& path = connection->path;
  const size_t slash = path.rfind('/');
  // The last two parts of the path are the channel id and the track: "/stream/x/AB12/0" gives
  // track 0 and, from the rest "/stream/x/AB12", the channel id "AB12".
  const std::string trackText = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  const int32_t track = trackNumber(trackText);
  if (track < 0) {
    ENGINE_LOG(error, "core::entrance::RTSPServer(%d)::Invalid channeld id: %s", __LINE__, trackText.c_str());
    return false;
  }
  const std::string rest = path.substr(0, slash);
  const std::string channelId = rest.substr(rest.rfind('/') + 1);
  const std::shared_ptr<logic::base::Channel> found = front_.manager()->findById(channelId);
  const auto channel = std::dynamic_pointer_cast<logic::rtlstream::Channel>(found);
  if (!channel) {
    ENGINE_LOG(error, "core::entrance::RTSPServer(%d)::Could not find channel by id %s", __LINE__, channelId.c_str());
    return false;
  }
  // track is known to be zero or more here, so the cast cannot wrap. A session carries the tracks
  // of one channel only, so joining it with a track of another channel gives 404.
  if (static_cast<size_t>(track) >= channel->tracks().size() ||
      (existing != sessions_.end() && existing->second.channel != channel)) {
    connection->sendResponseWithHeaders(404, "Not Found", "", std::string(), headers);
    return true;
  }
  RtpTransport transport;
  if (!parseTransport(transportHeader->second, transport)) {
    connection->sendResponseWithHeaders(461, "Unsupported Transport", "", std::string(), headers);
    return true;
  }
  boost::system::error_code error;
  const boost::asio::ip::address peer = connection->socket().remote_endpoint(error).address();
  // local_endpoint is asked only if the first call succeeded, because its own success would clear
  // the earlier error. RTP goes to the address the request came from; the client chooses only the
  // ports.
  const boost::asio::ip::address local = error ? peer : connection->socket().local_endpoint(error).address();
  if (error) {
    connection->sendResponseWithHeaders(400, "Bad Request", "", std::string(), headers);
    return true;
  }

  if (existing == sessions_.end()) {
    // The limit counts new sessions only; a further track that joins an existing session is not
    // held against it.
    if (sessionsOf(connection) >= kMaxSessionsPerConnection) {
      ENGINE_LOG(error, "core::entrance::RTSPServer(%d)::Client %s holds %d sessions on its connection, SETUP refused",
                 __LINE__, connection->peer.c_str(), static_cast<int>(kMaxSessionsPerConnection));
      connection->sendResponseWithHeaders(
          455, "Method Not Valid In This State", "text/plain",
          core::common::format("455 - At most %d sessions per connection", static_cast<int>(kMaxSessionsPerConnection)),
          headers);
      return true;
    }
    auto rtp = std::make_shared<rtl::RTPSession>(server_.ioContext());
    if (!rtp->openPorts(local)) {
      connection->sendResponseWithHeaders(503, "Service Unavailable", "text/plain", "503 - No free RTP port pair",
                                          headers);
      return true;
    }
    const std::string id = newSessionId();
    Session session;
    session.connection = connection->shared_from_this();
    session.channel = channel;
    session.rtp = rtp;
    // The callback goes to the RTPSession itself, so it takes that session as a raw pointer; a
    // shared one would let the session keep itself alive.
    session.lastRequest = core::common::getTimeMicros();
    // The output leaves its channel at once when its connection is found
    // closed; the session goes from the loop.
    rtp->watch(session.connection, [weak = weak_from_this(), id, channel, raw = rtp.get(),
                                    &io = server_.ioContext()] {
      channel->attachOutput(raw, true);
      boost::asio::post(io, [weak, id] {
        if (const std::shared_ptr<RTSPServer> self = weak.lock()) self->dropSession(id);
      });
    });
    existing = sessions_.emplace(id, std::move(session)).first;
    // Must follow the emplace, because with an empty map armSessionTimer cancels the timer instead
    // of setting it.
    armSessionTimer();
    // The session ends with its connection: a full local server closes
    // idle plain connections for room before this one, and the ports come
    // back as soon as the connection closes, played or not.
    connection->carriesSession = true;
    // A later session on the same connection replaces this handler, which loses nothing: the sweep
    // looks at every session, not at one id. Posting it keeps dropSession, which changes the
    // connection's flags, out of the connection's own close call.
    connection->closeHandler = [weak = weak_from_this(), &io = server_.ioContext()] {
      boost::asio::post(io, [weak] {
        if (const std::shared_ptr<RTSPServer> self = weak.lock()) self->sweepSessions();
      });
    };
  }
  rtl::RTPSession& rtp = *existing->second.rtp;
  // Each SETUP sets the client ports of its own track, while all tracks of the session are
  // answered with the same server port pair.
  rtp.setDestination(static_cast<uint32_t>(track), boost::asio::ip::udp::endpoint(peer, transport.rtpPort),
                     boost::asio::ip::udp::endpoint(peer, transport.rtcpPort));
  headers["Transport"] = core::common::format("%s;unicast;client_port=%u-%u;server_port=%u-%u",
                                              transport.profile.c_str(), unsigned{transport.rtpPort},
                                              unsigned{transport.rtcpPort}, unsigned{rtp.rtpPort()},
                                              unsigned{rtp.rtcpPort()});
  // The timeout is kept in microseconds and told in seconds: 60000000 would read ";timeout=60".
  headers["Session"] =
      existing->first + core::common::format(";timeout=%d", static_cast<int>(kSessionTimeout / 1'000'000));
  connection->sendResponseWithHeaders(200, "OK", "", std::string(), headers);
  return true;
}

// A repeated PLAY on a playing session neither attaches the output a second time nor asks for
// another long answer; it is simply answered 200.
bool RTSPServer::play(HttpConnection* connection, Headers& headers) {
  const auto found = findSession(connection);
  if (found == sessions_.end()) {
    connection->sendResponseWithHeaders(454, "Session Not Found", "", std::string(), headers);
    return true;
  }
  Session& session = found->second;
  // A playing session is a long answer; past their share the PLAY is
  // answered 503 and the session waits, set up, for another.
  if (!session.playing && !server_.admitLongAnswer(*connection, headers)) return true;
  if (!session.playing) {
    session.playing = true;
    session.channel->attachOutput(session.rtp.get(), false);
    // Its viewer's control connection may stay silent while it plays: it
    // holds a long answer, and a full local server takes it only as one.
    if (const std::shared_ptr<HttpConnection> own = session.connection.lock()) own->sessionPlays = true;
  }
  headers["Session"] = found->first;
  // The same open-ended range is answered whatever range the request asked for.
  headers["Range"] = "npt=0.000-";
  connection->sendResponseWithHeaders(200, "OK", "", std::string(), headers);
  return true;
}

bool RTSPServer::teardown(HttpConnection* connection, Headers& headers) {
  const auto found = findSession(connection);
  if (found == sessions_.end()) {
    connection->sendResponseWithHeaders(454, "Session Not Found", "", std::string(), headers);
    return true;
  }
  // found is no longer valid after this call.
  dropSession(found->first);
  connection->sendResponseWithHeaders(200, "OK", "", std::string(), headers);
  return true;
}

std::shared_ptr<rtl::RTPSession> RTSPServer::rtpSession(const std::string& id) const {
  const auto found = sessions_.find(id);
  return found != sessions_.end() ? found->second.rtp : nullptr;
}

// May be called twice for one id, as when a close callback comes after a TEARDOWN; the second call
// finds nothing and returns.
void RTSPServer::dropSession(const std::string& id) {
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return;
  // The copy keeps the channel and the RTP session alive past the erase. id may be a reference to
  // the map's own key, as teardown and the destructor pass it, so it must not be read after the
  // erase.
  const Session session = found->second;
  sessions_.erase(found);
  // The channel lets go of the raw pointer before the RTP session closes, so it cannot send into a
  // closed output.
  session.channel->attachOutput(session.rtp.get(), true);
  // Logs the end; its release callback finds the session gone.
  session.rtp->close();
  // A connection left without sessions is a plain one again, and one left
  // without a playing session holds no long answer any more.
  if (const std::shared_ptr<HttpConnection> connection = session.connection.lock()) {
    if (sessionsOf(connection.get()) == 0) connection->carriesSession = false;
    // Cleared first and then worked out from the sessions that remain, since another session of
    // the same connection may still be playing.
    connection->sessionPlays = false;
    for (const auto& entry : sessions_)
      if (entry.second.playing && entry.second.connection.lock() == connection) connection->sessionPlays = true;
  }
}

// A request refreshes every session its connection made, and also the one it names, which lets a
// client keep a session alive over another connection.
void RTSPServer::heardFrom(HttpConnection* connection) {
  const int64_t now = core::common::getTimeMicros();
  const auto named = findSession(connection);
  for (auto& [id, session] : sessions_)
    if (session.connection.lock().get() == connection) session.lastRequest = now;
  if (named != sessions_.end()) named->second.lastRequest = now;
}

int64_t RTSPServer::lastHeard(const Session& session) {
  // RTCP reports count only while the session plays; before PLAY only requests keep it alive.
  // While it plays, the later of the two times holds.
  return session.playing ? std::max(session.lastRequest, session.rtp->lastReportTime()) : session.lastRequest;
}

void RTSPServer::expireSessions() {
  const int64_t now = core::common::getTimeMicros();
  // The ids are collected first because dropSession erases from the map, which must not happen
  // while it is being walked.
  std::vector<std::string> quiet;
  for (const auto& [id, session] : sessions_)
    if (lastHeard(session) + kSessionTimeout <= now) quiet.push_back(id);
  for (const std::string& id : quiet) {
    // This reference points into the map and dies with dropSession, so the log line has to come
    // first.
    const Session& session = sessions_.at(id);
    const std::shared_ptr<HttpConnection> connection = session.connection.lock();
    ENGINE_LOG(info,
               "core::entrance::RTSPServer(%d)::Session %s of client %s heard nothing for %ld s (%s), torn down",
               __LINE__, id.c_str(), connection ? connection->peer.c_str() : "gone",
               static_cast<long>((now - lastHeard(session)) / 1'000'000),
               session.playing ? "no request, no RTCP" : "no request");
    dropSession(id);
  }
  armSessionTimer();
}

// Sets one timer for the session that falls due first. Later requests do not move it: it then
// fires early, expireSessions finds nothing to drop and sets it again from the current times.
void RTSPServer::armSessionTimer() {
  if (sessions_.empty()) {
    sessionTimer_.cancel();
    return;
  }
  int64_t due = std::numeric_limits<int64_t>::max();
  for (const auto& [id, session] : sessions_) due = std::min(due, lastHeard(session) + kSessionTimeout);
  // Setting a new time cancels a wait already pending; its handler is called with an error and
  // returns without doing anything.
  sessionTimer_.expires_at(core::common::EngineClock::time_point(std::chrono::microseconds(due)));
  sessionTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (error) return;
    if (const std::shared_ptr<RTSPServer> self = weak.lock()) self->expireSessions();
  });
}

size_t RTSPServer::sessionsOf(const HttpConnection* connection) const {
  size_t count = 0;
  for (const auto& [id, session] : sessions_) count += session.connection.lock().get() == connection ? 1 : 0;
  return count;
}

void RTSPServer::sweepSessions() {
  // Collected first and dropped afterwards, since dropSession changes the map.
  std::vector<std::string> gone;
  for (const auto& [id, session] : sessions_) {
    const std::shared_ptr<HttpConnection> connection = session.connection.lock();
    if (!connection || !connection->isOpen()) gone.push_back(id);
  }
  for (const std::string& id : gone) dropSession(id);
}

// Any event of a stream channel counts as consumed, even if no request was waiting; other channels
// return false and leave the event to the player requests. The segment and piece numbers are not
// used.
bool RTSPServer::onChannelData(const std::shared_ptr<logic::base::Channel>& channel, int64_t, int32_t) {
  if (channel->type() != logic::base::Channel::kStream) return false;
  sweepSessions();
  const logic::base::OpenPipeline::Answer& answer = channel->answer();
  front_.answerNotifiers(channel->id(), [&](ChannelNotify& notify) {
    const std::shared_ptr<HttpConnection> connection = notify.connection;
    // The callback returns true for an entry it has answered or that has no connection left, and
    // false for one it leaves alone, such as a request waiting for a segment.
    if (notify.segmentId >= 0 || !connection) return !connection;
    if (answer.code == 302) {
      connection->sendRedirect(302, answer.details, answer.type, answer.body());
      return true;
    }
    const bool rtsp = rtspContains(connection->version, "RTSP");
    // An HTTP stream's output carries the stream from here on; any other
    // HTTP request ("/play") gets the answer itself.
    if (!rtsp && answer.code == 200 && carriesOutput(*connection)) return false;
    Headers headers;
    if (rtsp) {
      const auto cseq = connection->headers.find("cseq");
      // The same headers that describe would have sent, with "1" in place of a missing CSeq as in
      // handleRtsp.
      headers["CSeq"] = cseq != connection->headers.end() ? cseq->second : "1";
      headers["Content-Base"] = connection->path + "/" + channel->id();
    }
    if (answer.code == 200) {
      connection->sendResponseWithHeaders(200, answer.details, answer.type, answer.content, headers);
    } else {
      // A failure: an HTTP stream whose output began its answer ends it.
      notify.fail(static_cast<uint32_t>(answer.code), answer.details, answer.body(), headers);
    }
    return true;
  });
  return true;
}

}  // namespace core::entrance

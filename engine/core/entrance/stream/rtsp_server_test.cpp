// The "/stream" front on a real local server on 127.0.0.1, on simulated
// time: RTSP requests from a raw client, real-time stream channels playing
// an in-process RTMP source, RTP read from UDP sockets of the test.
#include "engine/core/entrance/stream/rtsp_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/text.h"
#include "engine/core/common/timer.h"
#include "engine/core/entrance/front/channel_front.h"
#include "engine/core/entrance/hls_server.h"
#include "engine/core/supernode/http_server.h"
#include "engine/json/value.h"
#include "engine/logic/base/channel_test_util.h"
#include "engine/logic/rtlstream/channel.h"
#include "engine/logic/rtlstream/rtlstream_test_util.h"
#include "engine/logic/rtlstream/rtp_session.h"
#include "engine/logic/rtlstream/rtp_test_util.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/cdn/manager.h"
#include "engine/protocol/cdn/rtl_session.h"
#include "testing/engine_settings.h"
#include "testing/nginx.h"
#include "testing/rtmp_fixture.h"
#include "testing/service_fixtures.h"

namespace core::entrance {
namespace {

using core::supernode::testing_http::bodyOf;
using core::supernode::testing_http::headerValue;
using core::supernode::testing_http::RawClient;
using core::supernode::testing_http::statusLine;
using core::supernode::testing_http::StreamClient;
using rtl::test::Receiver;
namespace bytes = testing_support::rtmp_bytes;
namespace media = logic::rtlstream::test;

constexpr int64_t kNow = 1'700'000'000;

// What a source sends first: the metadata and both sequence headers.
std::string streamHead() {
  return bytes::metaData({{"width", bytes::amfNumber(320)},
                          {"height", bytes::amfNumber(240)},
                          {"videocodecid", bytes::amfNumber(7)},
                          {"audiocodecid", bytes::amfNumber(10)},
                          {"audiosamplerate", bytes::amfNumber(44100)}}) +
         bytes::message(6, 9, 1, 0, media::avcSequenceHeaderTag()) +
         bytes::message(4, 8, 1, 0, media::aacSequenceHeaderTag());
}

std::string videoMessage(uint32_t timestamp, bool key) {
  return bytes::message(6, 9, 1, timestamp,
                        media::avcFrameTag(key, 0, {rtl::test::nal(key ? 0x65 : 0x41)}));
}

class RtspServerTest : public ::testing::Test {
 protected:
  RtspServerTest() : time(kNow), services(time.host()) {
    protocol::cdn::Manager::registerTransport();
    protocol::cdn::RtlSession::registerTransport();
    logic::rtlstream::registerChannelKind();
    services.environment->rtlStreamEnabled = true;
    EXPECT_TRUE(rtl::test::useTestPortRange());
    server = std::make_shared<HlsServer>(1, io, nullptr);
    front = std::make_shared<ChannelFront>(*server, *services.environment);
    server->setChannelManager(front);
    streams = std::make_shared<RTSPServer>(*server, *front);
    server->setStreamFront(streams);
    EXPECT_TRUE(server->startService("127.0.0.1", port, false, true));
    EXPECT_TRUE(runUntil([&] { return front->manager()->authorization()->remoteServerTime() > 0; }));
  }
  ~RtspServerTest() override {
    server->shutdown();
    io.restart();
    io.poll();
    logic::base::Manager::registerKind(logic::base::Channel::kStream, nullptr);
    protocol::cdn::Manager::setStreamSessionFactory(nullptr);
    protocol::base::Pool::registerManagerFactory(protocol::base::kProtocolCdn, nullptr);
  }

  bool runUntil(const std::function<bool()>& done) { return core::common::runUntil(io, done); }
  // Runs the loop until every timer due by now on the manual clock has fired
  // and what it started has run: a timer set for now fires with them or
  // after them.
  void runDueTimers() {
    core::common::EngineTimer marker(io);
    marker.expires_at(core::common::EngineClock::now());
    bool fired = false;
    marker.async_wait([&fired](const boost::system::error_code&) { fired = true; });
    ASSERT_TRUE(runUntil([&] { return fired; }));
    io.restart();
    io.poll();
  }
  // "/stream<suffix>?enc=base64&url=..." for the source's stream.
  std::string target(const std::string& suffix = std::string()) const {
    const std::string url = source.url("/live/match?debuglink=1");
    return "/stream" + suffix + "?enc=base64&url=" + core::common::urlEncode(core::common::base64Encode(url));
  }
  std::string exchange(RawClient& client, const std::string& request) {
    client.clear();
    client.send(request);
    return client.readResponses(1);
  }
  std::string rtsp(RawClient& client, const std::string& method, const std::string& path, int cseq,
                   const std::string& headers = std::string()) {
    return exchange(client, method + " " + path + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers +
                                "\r\n");
  }
  // The session id of an answer's Session header ("<id>;timeout=60").
  static std::string sessionOf(const std::string& answer) {
    const std::string header = headerValue(answer, "Session");
    return header.substr(0, header.find(';'));
  }
  std::shared_ptr<logic::rtlstream::Channel> channel() const {
    const auto& channels = front->manager()->channels();
    return channels.empty() ? nullptr
                            : std::dynamic_pointer_cast<logic::rtlstream::Channel>(channels.begin()->second);
  }
  // The Transport header of a client receiving on the pair. The two
  // receivers are swapped first when needed: a client's RTCP port is above
  // its RTP port.
  std::string transport(Receiver& rtp, Receiver& rtcp, const std::string& extra = std::string()) const {
    if (rtcp.endpoint().port() < rtp.endpoint().port()) std::swap(rtp, rtcp);
    return "Transport: RTP/AVP/UDP;unicast;client_port=" + std::to_string(rtp.endpoint().port()) + "-" +
           std::to_string(rtcp.endpoint().port()) + extra + "\r\n";
  }
  // DESCRIBE on the client once the source sends its head; the channel's id.
  std::string describe(RawClient& client) {
    testing_support::RtmpFixture::Script script;
    script.afterPlay = streamHead();
    source.setScript(script);
    const std::string answer = rtsp(client, "DESCRIBE", target(), 2);
    EXPECT_EQ(statusLine(answer), "RTSP/1.0 200 OK") << answer;
    return channel() ? channel()->id() : std::string();
  }

  core::common::ScopedManualClock clock;
  boost::asio::io_context io;
  testing_support::TimeFixture time;
  logic::base::testing::EngineServices services;
  testing_support::RtmpFixture source;
  std::shared_ptr<HlsServer> server;
  std::shared_ptr<ChannelFront> front;
  std::shared_ptr<RTSPServer> streams;
  uint32_t port = 0;
};

TEST_F(RtspServerTest, RequestsAreAnsweredByMethodWithTheirCSeq) {
  const std::string absolute = "rtsp://127.0.0.1:" + std::to_string(port) + "/stream";
  struct Row {
    std::string request;
    const char* status;
    std::vector<std::pair<const char*, const char*>> headers;
  };
  const std::vector<Row> rows = {
      {"OPTIONS /stream RTSP/1.0\r\nCSeq: 1\r\n\r\n",
       "RTSP/1.0 200 OK",
       {{"CSeq", "1"}, {"Public", "OPTIONS,DESCRIBE,SETUP,PLAY,TEARDOWN"}}},
      {"OPTIONS " + absolute + "/live?x=1 RTSP/1.0\r\nCSeq: 7\r\n\r\n", "RTSP/1.0 200 OK", {{"CSeq", "7"}}},
      {"OPTIONS /stream RTSP/1.0\r\n\r\n", "RTSP/1.0 400 Bad Request", {{"cseq", "1"}}},
      {"SETUP /stream/live/abc/0 RTSP/1.0\r\nCSeq: 3\r\n\r\n", "RTSP/1.0 455 Method Not Valid In This State",
       {{"CSeq", "3"}}},
      {"SETUP /stream/live/abc/0 RTSP/1.0\r\nCSeq: 4\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n"
       "Session: 12345678\r\n\r\n",
       "RTSP/1.0 400 Bad Request",
       {{"CSeq", "4"}}},
      {"SETUP /stream/live/abc/0 RTSP/1.0\r\nCSeq: 5\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n",
       "RTSP/1.0 404 Not Found",
       {}},
      {"SETUP /stream/live/abc/x RTSP/1.0\r\nCSeq: 6\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n",
       "RTSP/1.0 404 Not Found",
       {}},
      {"PAUSE /stream RTSP/1.0\r\nCSeq: 8\r\n\r\n", "RTSP/1.0 400 Bad Request", {{"CSeq", "8"}}},
      {"PLAY /stream/live/abc RTSP/1.0\r\nCSeq: 9\r\nSession: 12345678\r\n\r\n", "RTSP/1.0 454 Session Not Found",
       {{"CSeq", "9"}}},
      {"TEARDOWN /stream/live/abc RTSP/1.0\r\nCSeq: 10\r\n\r\n", "RTSP/1.0 454 Session Not Found", {{"CSeq", "10"}}},
      // A head over its bound is answered in the version of its request
      // line, with the CSeq when that line ends within the bound.
      {"OPTIONS /stream RTSP/1.0\r\nCSeq: 11\r\nX: " + std::string(102400, 'a') + "\r\n\r\n",
       "RTSP/1.0 431 Request Header Fields Too Large",
       {{"CSeq", "11"}}},
      {"OPTIONS /stream RTSP/1.0\r\nX: " + std::string(102400, 'a') + "\r\nCSeq: 12\r\n\r\n",
       "RTSP/1.0 431 Request Header Fields Too Large",
       {{"CSeq", ""}}},
      {"GET /stream/live.ts HTTP/1.1\r\nCSeq: 13\r\nX: " + std::string(102400, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large",
       {{"CSeq", ""}}},
      {"OPTIONS /stream" + std::string(102400, 'a') + " RTSP/1.0\r\nCSeq: 14\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large",
       {{"CSeq", ""}}},
      {"SETUP /stream/live/abc/0 RTSP/1.0\r\nCSeq: 15\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "RTSP/1.0 400 Bad Request",
       {{"CSeq", "15"}}},
      // An absolute HTTP target is not a "/stream" path.
      {"GET http://127.0.0.1:" + std::to_string(port) + "/stream/live.flv HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    RawClient client(io, static_cast<uint16_t>(port));
    ASSERT_TRUE(client.connected());
    const std::string answer = exchange(client, row.request);
    EXPECT_EQ(statusLine(answer), row.status) << answer;
    for (const auto& [name, value] : row.headers) EXPECT_EQ(headerValue(answer, name), value) << answer;
  }
  EXPECT_TRUE(services.logs.contains("::Request method (PAUSE) not support now"));
  EXPECT_TRUE(services.logs.contains("::Could not find channel by id abc"));
  EXPECT_TRUE(services.logs.contains("::Invalid channeld id: x"));
  // The request heads go to the trace level.
  EXPECT_TRUE(services.logs.contains("TRC core::entrance::RTSPServer("));
  EXPECT_EQ(streams->sessionCount(), 0u);
}

TEST_F(RtspServerTest, ADescribeWaitsForTheChannelAndALaterOneIsAnsweredAtOnce) {
  RawClient client(io, static_cast<uint16_t>(port));
  client.send("DESCRIBE " + target() + " RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n");
  ASSERT_TRUE(runUntil([&] { return !source.commands("play").empty(); }));
  ASSERT_TRUE(channel());
  // A "/play" of the same stream has no output to carry it: it waits for
  // the channel's answer as well, and gets it.
  RawClient player(io, static_cast<uint16_t>(port));
  player.send("GET " + target().replace(0, 7, "/play") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(runUntil([&] { return front->pendingCount() == 2; }));
  EXPECT_EQ(client.readUntil([](const std::string& text) { return !text.empty(); }, std::chrono::milliseconds(20)),
            "");

  ASSERT_TRUE(source.send(streamHead()));
  const std::string first = client.readResponses(1);
  EXPECT_EQ(statusLine(first), "RTSP/1.0 200 OK") << first;
  EXPECT_EQ(headerValue(first, "CSeq"), "2");
  EXPECT_EQ(headerValue(first, "Content-Type"), "application/sdp");
  EXPECT_EQ(headerValue(first, "Content-Base"), "/stream/" + channel()->id());
  EXPECT_NE(bodyOf(first).find("sprop-parameter-sets=Z2QAHw==,aO48;"), std::string::npos) << first;
  const std::string played = player.readResponses(1);
  EXPECT_EQ(statusLine(played), "HTTP/1.1 200 OK") << played;
  EXPECT_EQ(headerValue(played, "Content-Type"), "application/sdp");
  EXPECT_EQ(bodyOf(played), bodyOf(first));
  EXPECT_EQ(front->pendingCount(), 0u);

  const std::string second = rtsp(client, "DESCRIBE", target(), 3);
  EXPECT_EQ(statusLine(second), "RTSP/1.0 200 OK");
  EXPECT_EQ(headerValue(second, "CSeq"), "3");
  EXPECT_EQ(bodyOf(second), bodyOf(first));
  EXPECT_EQ(front->manager()->channels().size(), 1u);
}

TEST_F(RtspServerTest, SetupPlayAndTeardownDriveOneRtpSessionToTheClientsOwnAddress) {
  RawClient client(io, static_cast<uint16_t>(port));
  const std::string id = describe(client);
  ASSERT_FALSE(id.empty());
  const std::string base = "/stream/" + id;
  Receiver videoRtp(io), videoRtcp(io), audioRtp(io), audioRtcp(io);

  // Transports that cannot carry RTP to this client.
  for (const char* offer : {"RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP;multicast;client_port=5000-5001",
                            "RTP/AVP;unicast", "RTP/SAVP;unicast;client_port=5000-5001",
                            "RTP/AVP;unicast;client_port=0-1", "RTP/AVP;unicast;client_port=70000-70001",
                            "RTP/AVP;unicast;client_port=65535-1", "RTP/AVP;unicast;client_port=5000-4000",
                            "RTP/AVP;unicast;client_port=5000-5000",
                            "RTP/AVP;unicast;client_port=65535"}) {
    SCOPED_TRACE(offer);
    const std::string answer = rtsp(client, "SETUP", base + "/0", 4, std::string("Transport: ") + offer + "\r\n");
    EXPECT_EQ(statusLine(answer), "RTSP/1.0 461 Unsupported Transport") << answer;
  }
  EXPECT_EQ(streams->sessionCount(), 0u);
  // Tracks that are not the SDP's decimal "a=control" numbers 0 and 1; the
  // first two read as 0 and 1 when taken to 32 bits.
  for (const char* track : {"2", "4294967296", "4294967297", "1x", "-1", "+1", "X1", "0000000001"}) {
    SCOPED_TRACE(track);
    const std::string answer = rtsp(client, "SETUP", base + "/" + track, 5, transport(videoRtp, videoRtcp));
    EXPECT_EQ(statusLine(answer), "RTSP/1.0 404 Not Found") << answer;
  }
  EXPECT_EQ(streams->sessionCount(), 0u);

  // The first track makes the session; a destination in the request is
  // not honoured.
  const std::string video =
      rtsp(client, "SETUP", base + "/0", 6, transport(videoRtp, videoRtcp, ";destination=10.9.9.9"));
  ASSERT_EQ(statusLine(video), "RTSP/1.0 200 OK") << video;
  // The session's id, and how long it lives without a word from the client.
  const std::string session = sessionOf(video);
  ASSERT_EQ(session.size(), 16u);
  EXPECT_EQ(headerValue(video, "Session"), session + ";timeout=60");
  std::shared_ptr<rtl::RTPSession> rtp = streams->rtpSession(session);
  ASSERT_TRUE(rtp);
  const std::string ports = std::to_string(videoRtp.endpoint().port()) + "-" + std::to_string(videoRtcp.endpoint().port());
  EXPECT_EQ(headerValue(video, "Transport"),
            "RTP/AVP/UDP;unicast;client_port=" + ports + ";server_port=" + std::to_string(rtp->rtpPort()) + "-" +
                std::to_string(rtp->rtcpPort()));
  EXPECT_EQ(rtp->rtpEndpoints()[0], videoRtp.endpoint());
  EXPECT_EQ(rtp->rtcpEndpoints()[0], videoRtcp.endpoint());
  // The second track joins it.
  const std::string audio = rtsp(client, "SETUP", base + "/1", 7, transport(audioRtp, audioRtcp) + "Session: " + session + "\r\n");
  ASSERT_EQ(statusLine(audio), "RTSP/1.0 200 OK") << audio;
  EXPECT_EQ(headerValue(audio, "Session"), session + ";timeout=60");
  EXPECT_EQ(streams->sessionCount(), 1u);
  EXPECT_EQ(rtp->rtpEndpoints()[1], audioRtp.endpoint());

  const std::string play = rtsp(client, "PLAY", base, 8, "Session: " + session + "\r\n");
  ASSERT_EQ(statusLine(play), "RTSP/1.0 200 OK");
  EXPECT_EQ(headerValue(play, "Session"), session);
  EXPECT_EQ(channel()->outputCount(), 1u);
  // Frames go on past the hold time: the key frame reaches the client.
  for (uint32_t ts = 40; ts <= 2000; ts += 40) ASSERT_TRUE(source.send(videoMessage(ts, ts == 40)));
  std::vector<uint8_t> types;
  ASSERT_TRUE(runUntil([&] {
    for (const rtl::test::RtpPacket& packet : videoRtp.packets()) types.push_back(packet.nalType());
    return types.size() >= 3;
  }));
  EXPECT_EQ(std::vector<uint8_t>(types.begin(), types.begin() + 3), (std::vector<uint8_t>{7, 8, 5}));

  const uint16_t rtpPort = rtp->rtpPort();
  EXPECT_TRUE(rtl::RtpPortTable::instance().inUse(rtpPort));
  const std::string teardown = rtsp(client, "TEARDOWN", base, 9, "Session: " + session + "\r\n");
  EXPECT_EQ(statusLine(teardown), "RTSP/1.0 200 OK");
  EXPECT_EQ(streams->sessionCount(), 0u);
  EXPECT_EQ(channel()->outputCount(), 0u);
  rtp.reset();
  EXPECT_FALSE(rtl::RtpPortTable::instance().inUse(rtpPort));
  EXPECT_FALSE(rtl::RtpPortTable::instance().inUse(rtpPort + 1));
}

TEST_F(RtspServerTest, AClientThatGoesAwayLosesItsSessionAndPorts) {
  RawClient client(io, static_cast<uint16_t>(port));
  const std::string id = describe(client);
  ASSERT_FALSE(id.empty());
  Receiver rtp(io), rtcp(io);
  const std::string video = rtsp(client, "SETUP", "/stream/" + id + "/0", 3, transport(rtp, rtcp));
  const std::string session = sessionOf(video);
  ASSERT_EQ(statusLine(rtsp(client, "PLAY", "/stream/" + id, 4, "Session: " + session + "\r\n")), "RTSP/1.0 200 OK");
  uint16_t rtpPort = 0;
  {
    const std::shared_ptr<rtl::RTPSession> output = streams->rtpSession(session);
    ASSERT_TRUE(output);
    rtpPort = output->rtpPort();
  }
  client.socket().close();
  // The session ends once the server saw the close, frames or none.
  ASSERT_TRUE(runUntil([&] { return streams->sessionCount() == 0; }));
  EXPECT_FALSE(rtl::RtpPortTable::instance().inUse(rtpPort));
  EXPECT_EQ(channel()->outputCount(), 0u);
  EXPECT_TRUE(services.logs.contains("::Session on port " + std::to_string(rtpPort) + " ends"));
}

// One connection holds a few sessions, not every RTP port pair: SETUPs
// beyond the bound are refused with the cause, another client is still
// served, and the ports of a connection's sessions (set up, never played)
// come back when it closes, without a further request or frame.
TEST_F(RtspServerTest, SessionsOfOneConnectionAreBoundedAndFreedWhenItCloses) {
  RawClient greedy(io, static_cast<uint16_t>(port));
  const std::string id = describe(greedy);
  ASSERT_FALSE(id.empty());
  const std::string track = "/stream/" + id + "/0";
  rtl::RtpPortTable& table = rtl::RtpPortTable::instance();
  const size_t portsBefore = table.usedCount();
  Receiver rtp(io), rtcp(io);
  const size_t bound = RTSPServer::kMaxSessionsPerConnection;
  for (size_t i = 0; i < bound + 3; ++i) {
    SCOPED_TRACE(i);
    const std::string answer = rtsp(greedy, "SETUP", track, static_cast<int>(10 + i), transport(rtp, rtcp));
    if (i < bound) {
      EXPECT_EQ(statusLine(answer), "RTSP/1.0 200 OK") << answer;
    } else {
      EXPECT_EQ(statusLine(answer), "RTSP/1.0 455 Method Not Valid In This State") << answer;
      EXPECT_EQ(headerValue(answer, "CSeq"), std::to_string(10 + i));
      EXPECT_EQ(bodyOf(answer), "455 - At most " + std::to_string(bound) + " sessions per connection");
    }
  }
  EXPECT_EQ(streams->sessionCount(), bound);
  EXPECT_EQ(table.usedCount(), portsBefore + 2 * bound);

  RawClient other(io, static_cast<uint16_t>(port));
  Receiver otherRtp(io), otherRtcp(io);
  const std::string served = rtsp(other, "SETUP", track, 1, transport(otherRtp, otherRtcp));
  ASSERT_EQ(statusLine(served), "RTSP/1.0 200 OK") << served;
  const std::string otherSession = sessionOf(served);

  greedy.socket().close();
  EXPECT_TRUE(runUntil([&] { return streams->sessionCount() == 1; }));
  EXPECT_EQ(table.usedCount(), portsBefore + 2);
  EXPECT_TRUE(streams->rtpSession(otherSession));
}

// A key frame larger than 64 KB (as an 8 Mbit/s stream has) reaches an
// RTSP viewer whole: its IDR unit in FU-A fragmentation units, every
// datagram within a 1,500-byte path MTU, the SDP announcing mode 1.
TEST_F(RtspServerTest, AKeyFrameLargerThan64KBReachesTheViewerInFragmentationUnits) {
  RawClient client(io, static_cast<uint16_t>(port));
  const std::string id = describe(client);
  ASSERT_FALSE(id.empty());
  EXPECT_NE(channel()->answer().body().find("packetization-mode=1;"), std::string::npos);
  Receiver rtp(io), rtcp(io);
  const std::string setup = rtsp(client, "SETUP", "/stream/" + id + "/0", 3, transport(rtp, rtcp));
  const std::string session = sessionOf(setup);
  ASSERT_EQ(statusLine(rtsp(client, "PLAY", "/stream/" + id, 4, "Session: " + session + "\r\n")), "RTSP/1.0 200 OK");

  std::string idr = rtl::test::nal(0x65, 74149);
  for (size_t i = 1; i < idr.size(); ++i) idr[i] = static_cast<char>(i * 131 + (i >> 9));
  ASSERT_TRUE(source.send(bytes::message(6, 9, 1, 40, media::avcFrameTag(true, 0, {rtl::test::nal(0x06, 10), idr}))));
  // Frames go on past the hold time, so the key frame is sent: the
  // parameter sets, the SEI and the IDR unit.
  std::vector<rtl::test::RtpPacket> packets;
  size_t largest = 0;
  std::vector<std::string> units;
  std::string error;
  uint32_t ts = 80;
  ASSERT_TRUE(runUntil([&] {
    if (ts <= 4000) source.send(videoMessage(ts, false));
    ts += 40;
    for (const std::string& datagram : rtp.drain()) {
      largest = std::max(largest, datagram.size());
      packets.push_back(rtl::test::parseRtp(datagram));
    }
    units = rtl::test::nalUnits(packets, error);
    return units.size() >= 4 || (!error.empty() && error != "the last unit has no end");
  }));
  ASSERT_GE(units.size(), 4u) << error;
  EXPECT_EQ(units[0].substr(0, 1), "\x67");
  EXPECT_EQ(units[1].substr(0, 1), "\x68");
  EXPECT_EQ(units[2], rtl::test::nal(0x06, 10));
  EXPECT_EQ(units[3].size(), idr.size());
  EXPECT_TRUE(units[3] == idr);
  EXPECT_LE(largest + 40 + 8, 1500u);
  size_t fragments = 0;
  for (const rtl::test::RtpPacket& packet : packets) fragments += packet.nalType() == 28 ? 1 : 0;
  EXPECT_GE(fragments, idr.size() / (1500 - 40 - 8 - 12));
  EXPECT_FALSE(services.logs.contains("too large for one datagram"));
}

// The body of a chunked answer when its framing holds to the last chunk
// and nothing follows it; false otherwise.
bool strictDechunk(const std::string& encoded, std::string& body) {
  body.clear();
  for (size_t at = 0;;) {
    const size_t line = encoded.find("\r\n", at);
    if (line == std::string::npos) return false;
    const std::string size = encoded.substr(at, line - at);
    if (size.empty() || size.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    const size_t length = std::stoul(size, nullptr, 16);
    at = line + 2;
    if (length == 0) return encoded.substr(at) == "\r\n";
    if (encoded.size() < at + length + 2 || encoded.compare(at + length, 2, "\r\n") != 0) return false;
    body.append(encoded, at, length);
    at += length + 2;
  }
}

int statusLines(const std::string& reply, const std::string& version) {
  int count = 0;
  for (size_t at = reply.find(version + " "); at != std::string::npos; at = reply.find(version + " ", at + 1)) ++count;
  return count;
}

// A stream that does not open is answered as "/play" is: 502 with the cause
// at once when the source's connection ends before the stream began, else
// once the open's 10 s (or a shorter play answer time-out) are over, 504
// naming what the source still waits for (502 after metadata that is not
// AMF). An FLV answer that began with the metadata ends with its last chunk
// and the connection closes: never a second status line. RTSP answers keep
// their CSeq. On simulated time: "at once" means without the clock moving.
TEST_F(RtspServerTest, AStreamThatDoesNotOpenIsAnsweredWithItsCause) {
  const testing_support::ClosedTcpPort closed;
  testing_support::RtmpFixture notRtmp;
  testing_support::RtmpFixture::Script http;
  http.s0 = 'H';
  notRtmp.setScript(http);
  const std::string metadata = bytes::metaData({{"width", bytes::amfNumber(320)},
                                                {"videocodecid", bytes::amfNumber(7)},
                                                {"audiocodecid", bytes::amfNumber(10)}});
  const std::string notAmf = bytes::message(5, 18, 1, 0, bytes::amfString("onMetaData") + "\x0b\xff\xfe not AMF");
  const std::string server = "127.0.0.1:" + std::to_string(source.port());
  struct Row {
    const char* what;
    std::string url;
    std::string afterPlay;
    int64_t answerTimeoutSeconds;  // the play answer time-out
    int64_t waitSeconds;           // 0: answered at once
    int status;
    std::string cause;
    bool flvBegun;  // the FLV answer began with the metadata
  };
  const std::vector<Row> rows = {
      {"refused", "rtmp://127.0.0.1:" + std::to_string(closed.port()) + "/live/r0", "", 30, 0, 502,
       "connection refused by 127.0.0.1:" + std::to_string(closed.port()), false},
      {"name not found", "rtmp://stream.nosuch.invalid/live/r1", "", 30, 0, 502,
       "host name stream.nosuch.invalid not found", false},
      {"not RTMP", notRtmp.url("/live/r2"), "", 30, 0, 502,
       "answer that is not RTMP from 127.0.0.1:" + std::to_string(notRtmp.port()), false},
      {"no publisher", source.url("/live/r3"), "", 30, 10, 504, "no stream r3 from " + server + " yet (no publisher?)",
       false},
      {"metadata, no media", source.url("/live/r4"), metadata, 30, 10, 504,
       "metadata but no media of stream r4 from " + server + " yet", true},
      {"metadata, no media, a 5 s answer time-out", source.url("/live/r5"), metadata, 5, 5, 504,
       "metadata but no media of stream r5 from " + server + " yet", true},
      {"metadata that is not AMF", source.url("/live/r6"), notAmf, 30, 10, 502,
       "metadata that is not AMF from " + source.url("/live/r6"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testing_support::RtmpFixture::Script script;
    script.afterPlay = row.afterPlay;
    source.setScript(script);
    const size_t plays = source.commands("play").size();
    front->setPlayAnswerTimeout(row.answerTimeoutSeconds * 1'000'000);
    const std::string query =
        "?enc=base64&url=" + core::common::urlEncode(core::common::base64Encode(row.url + "?debuglink=1"));
    RawClient flv(io, static_cast<uint16_t>(port));
    RawClient ts(io, static_cast<uint16_t>(port));
    RawClient describe(io, static_cast<uint16_t>(port));
    flv.send("GET /stream/live.flv" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ts.send("GET /stream/live.ts" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    describe.send("DESCRIBE /stream/live" + query + " RTSP/1.0\r\nCSeq: 5\r\n\r\n");
    if (row.waitSeconds > 0) {
      // The source got as far as it will; nobody has an answer yet.
      ASSERT_TRUE(runUntil([&] {
        return front->pendingCount() == 3 && source.commands("play").size() > plays &&
               (row.afterPlay != notAmf || services.logs.contains("is not AMF, not passed on"));
      })) << services.logs.all();
      if (row.flvBegun) {
        const auto header = [](const std::string& text) { return text.find("FLV\x01") != std::string::npos; };
        EXPECT_TRUE(header(flv.readUntil(header)));
      }
      // A millisecond before the time-out, with every timer due run, all
      // three still wait; the answers come at it.
      clock->advanceMillis(row.waitSeconds * 1000 - 1);
      runDueTimers();
      EXPECT_EQ(front->pendingCount(), 3u);
      EXPECT_EQ(ts.received() + describe.received(), "");
      clock->advanceMillis(1);
    }
    const std::string body = std::to_string(row.status) + " - Stream not opened: " + row.cause;
    const std::string text = row.status == 504 ? " Gateway Timeout" : " Bad Gateway";
    const std::string tsReply = ts.readToEnd();
    EXPECT_EQ(statusLine(tsReply), "HTTP/1.1 " + std::to_string(row.status) + text) << tsReply;
    EXPECT_EQ(bodyOf(tsReply), body);
    const std::string described = describe.readResponses(1);
    EXPECT_EQ(statusLine(described), "RTSP/1.0 " + std::to_string(row.status) + text) << described;
    EXPECT_EQ(headerValue(described, "CSeq"), "5");
    EXPECT_EQ(bodyOf(described), body);
    const std::string flvReply = flv.readToEnd();
    EXPECT_TRUE(flv.closedByPeer());
    EXPECT_EQ(statusLines(flvReply, "HTTP/1.1"), 1) << flvReply;
    if (row.flvBegun) {
      EXPECT_EQ(statusLine(flvReply), "HTTP/1.1 200 OK");
      EXPECT_EQ(headerValue(flvReply, "Transfer-Encoding"), "chunked");
      std::string stream;
      EXPECT_TRUE(strictDechunk(bodyOf(flvReply), stream)) << flvReply;
      // The FLV header and the metadata's script tag, nothing else.
      EXPECT_EQ(stream.substr(0, 13), std::string("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13));
      EXPECT_EQ(stream[13], 18);
    } else {
      EXPECT_EQ(statusLine(flvReply), "HTTP/1.1 " + std::to_string(row.status) + text) << flvReply;
      EXPECT_EQ(bodyOf(flvReply), body);
    }
    EXPECT_EQ(front->pendingCount(), 0u);
    std::printf("  %-42s %d %s\n", row.what, row.status, row.waitSeconds == 0 ? "at once" : "at the time-out");
  }
}

TEST_F(RtspServerTest, AnHttpStreamPathNeedsTsOrFlv) {
  RawClient client(io, static_cast<uint16_t>(port));
  const std::string answer = exchange(client, "GET " + target("/live") + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 404 Not Found") << answer;
  EXPECT_EQ(bodyOf(answer), "");
  EXPECT_TRUE(services.logs.contains("::Channel could not support specified media type: /stream/live"));
}

// Connections that set up their sessions and then say nothing (no PLAY, no
// keep-alive) hold RTP ports only as long as the Session header announces:
// 60 s after their last request each session is torn down with its line
// and its ports come back, so a later viewer gets a pair. A session whose
// connection keeps sending requests, and a playing one whose client sends
// RTCP reports, are kept; the playing one ends 60 s after its last report.
TEST_F(RtspServerTest, SessionsThatHearNothingForTheirTimeOutEndAndFreeTheirPorts) {
  // Ten pairs of the test's own range.
  rtl::RtpPortTable& table = rtl::RtpPortTable::instance();
  const testing_support::PortRange range = testing_support::rtpPortRange();
  ASSERT_TRUE(table.configure(range.base, range.base + 19));
  RawClient talker(io, static_cast<uint16_t>(port));
  const std::string id = describe(talker);
  ASSERT_FALSE(id.empty());
  const std::string track = "/stream/" + id + "/0";
  Receiver rtp(io), rtcp(io);
  int cseq = 10;
  const std::string talking = sessionOf(rtsp(talker, "SETUP", track, ++cseq, transport(rtp, rtcp)));
  RawClient reporter(io, static_cast<uint16_t>(port));
  Receiver reporterRtp(io), reporterRtcp(io);
  const std::string reporting = sessionOf(rtsp(reporter, "SETUP", track, 1, transport(reporterRtp, reporterRtcp)));
  ASSERT_EQ(statusLine(rtsp(reporter, "PLAY", "/stream/" + id, 2, "Session: " + reporting + "\r\n")),
            "RTSP/1.0 200 OK");
  const std::shared_ptr<rtl::RTPSession> reported = streams->rtpSession(reporting);
  ASSERT_TRUE(reported);
  // Every other pair goes to connections that set up 4 sessions each and
  // fall silent.
  std::vector<std::unique_ptr<RawClient>> silent;
  size_t silentSessions = 0;
  std::string answer;
  while (statusLine(answer) != "RTSP/1.0 503 Service Unavailable" && silent.size() < 10) {
    silent.push_back(std::make_unique<RawClient>(io, static_cast<uint16_t>(port)));
    for (int i = 0; i < 4; ++i) {
      answer = rtsp(*silent.back(), "SETUP", track, i + 1, transport(rtp, rtcp));
      if (statusLine(answer) != "RTSP/1.0 200 OK") break;
      ++silentSessions;
    }
  }
  ASSERT_EQ(statusLine(answer), "RTSP/1.0 503 Service Unavailable") << answer;
  ASSERT_GE(silentSessions, 1u);
  RawClient later(io, static_cast<uint16_t>(port));
  EXPECT_EQ(bodyOf(rtsp(later, "SETUP", track, 1, transport(rtp, rtcp))), "503 - No free RTP port pair");

  // The talker asks for OPTIONS every 30 s, the reporter's client reports
  // every 5 s.
  const std::string receiverReport = std::string("\x81\xc9\x00\x07", 4) + std::string(28, '\x01');
  const boost::asio::ip::udp::endpoint serverRtcp(boost::asio::ip::make_address("127.0.0.1"), reported->rtcpPort());
  const int64_t start = core::common::getTimeMicros();
  bool reports = true;
  const auto advanceTo = [&](int64_t micros) {
    while (core::common::getTimeMicros() < start + micros) {
      const int64_t now = core::common::getTimeMicros();
      clock->advanceMicros(std::min<int64_t>(5'000'000, start + micros - now));
      runDueTimers();
      const int64_t elapsed = core::common::getTimeMicros() - start;
      if (elapsed % 30'000'000 == 0) {
        ASSERT_EQ(statusLine(rtsp(talker, "OPTIONS", "/stream", ++cseq)), "RTSP/1.0 200 OK");
      }
      if (reports && elapsed % 5'000'000 == 0) {
        reporterRtcp.send(receiverReport, serverRtcp);
        ASSERT_TRUE(runUntil([&] { return reported->lastReportTime() == core::common::getTimeMicros(); }));
      }
    }
  };
  advanceTo(RTSPServer::kSessionTimeout - 1);
  EXPECT_EQ(streams->sessionCount(), 2 + silentSessions);
  EXPECT_FALSE(services.logs.contains("heard nothing for"));
  advanceTo(RTSPServer::kSessionTimeout);
  EXPECT_EQ(streams->sessionCount(), 2u);
  EXPECT_EQ(services.logs.count("heard nothing for 60 s (no request), torn down"), static_cast<int>(silentSessions))
      << services.logs.all();
  EXPECT_EQ(table.usedCount(), 4u);
  const std::string served = rtsp(later, "SETUP", track, 2, transport(rtp, rtcp));
  EXPECT_EQ(statusLine(served), "RTSP/1.0 200 OK") << served;
  EXPECT_EQ(statusLine(rtsp(later, "TEARDOWN", "/stream/" + id, 3, "Session: " + sessionOf(served) + "\r\n")),
            "RTSP/1.0 200 OK");

  // Two more time-outs: both talk on. Then the reports stop: the playing
  // session ends 60 s after the last one.
  advanceTo(3 * RTSPServer::kSessionTimeout);
  EXPECT_TRUE(streams->rtpSession(talking));
  EXPECT_TRUE(streams->rtpSession(reporting));
  reports = false;
  advanceTo(4 * RTSPServer::kSessionTimeout - 1);
  EXPECT_TRUE(streams->rtpSession(reporting));
  advanceTo(4 * RTSPServer::kSessionTimeout);
  EXPECT_FALSE(streams->rtpSession(reporting));
  EXPECT_TRUE(streams->rtpSession(talking));
  EXPECT_EQ(services.logs.count("heard nothing for 60 s (no request, no RTCP), torn down"), 1);
  EXPECT_TRUE(services.logs.contains("::Session " + reporting + " of client 127.0.0.1:"));
}

// As many FLV players as the local server keeps connections, none of them
// reading: "/state/ok", "/play" and a new player are answered while they
// are there (each newcomer takes the place of the player that has taken
// nothing for the longest, once that is a few seconds), and the players
// left are dropped, each with
// its line, once they have taken no byte for the send time-out (20 s here,
// from the setting).
TEST_F(RtspServerTest, PlayersThatNeverReadLeaveRoomAndAreDroppedAtTheSendTimeout) {
  json::Value settings;
  settings["core.entrance.hlsServer.sendTimeout"] = 20;
  server->configure(settings);
  ASSERT_EQ(server->sendTimeout, 20'000'000);
  testing_support::RtmpFixture::Script script;
  script.afterPlay = streamHead();
  source.setScript(script);
  // As many players as long answers may be.
  const size_t cap = server->longAnswerShare();
  ASSERT_EQ(cap, 240u);
  std::vector<std::unique_ptr<StreamClient>> players;
  for (size_t i = 0; i < cap; ++i) {
    players.push_back(std::make_unique<StreamClient>(static_cast<uint16_t>(port), target("/live.flv")));
    ASSERT_TRUE(players.back()->ok()) << i;
    // Taken before the next (the listen queue is short).
    ASSERT_TRUE(runUntil([&] { return channel() && channel()->outputCount() == i + 1; })) << i;
  }
  // 4 s of a 140 kbit/s stream (700-byte frames at 25 a second), a key
  // frame a second: what passed the hold time goes to the players, more
  // than their receive buffers take.
  for (uint32_t ts = 40; ts <= 4000; ts += 40) {
    const bool key = ts % 1000 == 40;
    ASSERT_TRUE(source.send(
        bytes::message(6, 9, 1, ts, media::avcFrameTag(key, 0, {rtl::test::nal(key ? 0x65 : 0x41, 700)}))));
  }
  // Each player's system takes what it will (its acknowledgements may wait
  // a moment) and leaves the rest waiting at the server.
  const auto everyOneSettled = [&] {
    std::map<std::string, core::supernode::HttpConnection*> byPeer;
    for (const auto& connection : server->connections()) byPeer[connection->peer] = connection.get();
    for (const auto& player : players) {
      const auto found = byPeer.find(player->peer());
      if (found == byPeer.end() || !player->settled(*found->second) || found->second->unacknowledgedBytes() == 0 ||
          !StreamClient::windowClosed(*found->second))
        return false;
    }
    return true;
  };
  ASSERT_TRUE(runUntil(everyOneSettled));
  // The sweeps see them wait (within their 5 s interval), and they wait on,
  // past the stall and short of the send time-out.
  const int64_t stall = core::supernode::HttpServer::kStallBeforeMakingRoom;
  for (int i = 0; i < 7; ++i) {
    clock->advanceSeconds(2.5);
    runDueTimers();
  }
  EXPECT_EQ(server->connections().size(), cap);
  EXPECT_FALSE(services.logs.contains("Refuse connection("));
  const int64_t now = core::common::getTimeMicros();
  ASSERT_GE(std::count_if(server->connections().begin(), server->connections().end(),
                          [&](const auto& connection) {
                            return connection->sendWaitSince != 0 && connection->sendWaitSince + stall <= now;
                          }),
            3);

  RawClient state(io, static_cast<uint16_t>(port));
  const std::string ok = exchange(state, "GET /state/ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(statusLine(ok), "HTTP/1.1 200 OK") << ok;
  EXPECT_EQ(bodyOf(ok), "OK");
  RawClient play(io, static_cast<uint16_t>(port));
  const std::string played =
      exchange(play, "GET " + target().replace(0, 7, "/play") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(statusLine(played), "HTTP/1.1 200 OK") << played;
  EXPECT_EQ(headerValue(played, "Content-Type"), "application/sdp");
  RawClient player(io, static_cast<uint16_t>(port));
  player.send("GET " + target("/live.flv") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto header = [](const std::string& text) { return text.find("FLV\x01") != std::string::npos; };
  EXPECT_TRUE(header(player.readUntil(header))) << player.received();
  EXPECT_EQ(statusLine(player.received()), "HTTP/1.1 200 OK");
  const int madeRoom = services.logs.count("bytes unsent, to make room for connection(127.0.0.1:");
  EXPECT_GE(madeRoom, 1);
  EXPECT_FALSE(services.logs.contains("Refuse connection("));

  // The players left wait since the sweeps saw them (no byte taken since);
  // each goes when its wait reaches the time-out, not before.
  int64_t first = INT64_MAX;
  int64_t last = 0;
  size_t left = 0;
  for (const auto& connection : server->connections()) {
    if (connection->sendWaitSince == 0) continue;
    first = std::min(first, connection->sendWaitSince);
    last = std::max(last, connection->sendWaitSince);
    ++left;
  }
  ASSERT_EQ(left, cap - static_cast<size_t>(madeRoom));
  clock->advanceMicros(first + server->sendTimeout - 1 - core::common::getTimeMicros());
  runDueTimers();
  EXPECT_EQ(services.logs.count("the client took no byte for"), madeRoom) << "none goes before its time";
  clock->advanceMicros(last + server->sendTimeout - core::common::getTimeMicros());
  runDueTimers();
  EXPECT_EQ(services.logs.count("the client took no byte for"), madeRoom + static_cast<int>(left))
      << services.logs.all();
  // The new player is served on.
  const std::string playerPeer = "127.0.0.1:" + std::to_string(player.socket().local_endpoint().port());
  size_t kept = 0;
  for (const auto& connection : server->connections()) {
    EXPECT_EQ(connection->sendWaitSince, 0) << connection->peer;
    kept += connection->peer == playerPeer && connection->isOpen() ? 1 : 0;
  }
  EXPECT_EQ(kept, 1u);
  std::printf("  %zu players that never read: %d made room for a newcomer, %zu dropped at the send time-out\n", cap,
              madeRoom, left);
}

// A full local server keeps the control connection of a playing session,
// silent as it is while the media goes over UDP, and long answers keep to
// their share (one of two slots here): a newcomer takes the place of a
// connection whose session was set up and not played, answered 503 as it
// goes, though the viewer's has been idle longer; a player that asks for a
// stream, and a second viewer's PLAY, while the viewer's session holds the
// share, are answered 503 at once with a Retry-After (the PLAY with its
// CSeq, its session kept set up, no stream attached), and the viewer plays
// on. HEAD of a stream is answered with the head alone. Once its session is
// torn down, the second viewer's PLAY is admitted, and the first viewer's
// connection, a plain one now, makes room.
TEST_F(RtspServerTest, AFullServerKeepsTheConnectionOfAPlayingSession) {
  // A close comes at once; the budget only ends a wait that failed.
  constexpr std::chrono::seconds kCloseBudget(10);
  server->maxConnections = 2;
  ASSERT_EQ(server->longAnswerShare(), 1u);
  const uint16_t local = static_cast<uint16_t>(port);
  RawClient viewer(io, local);
  const std::string id = describe(viewer);
  ASSERT_FALSE(id.empty());
  // HEAD of a stream, within the share: its head alone, and the close.
  const auto askHead = [&](const std::string& status) {
    RawClient head(io, local);
    head.send("HEAD " + target("/live.flv") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    head.readToEnd(kCloseBudget);
    EXPECT_EQ(statusLine(head.received()), status) << head.received();
    EXPECT_EQ(bodyOf(head.received()), "");
    EXPECT_TRUE(head.closedByPeer());
  };
  askHead("HTTP/1.1 200 OK");
  ASSERT_TRUE(runUntil([&] { return server->connections().size() == 1; }));
  Receiver rtp(io), rtcp(io);
  const std::string playing = sessionOf(rtsp(viewer, "SETUP", "/stream/" + id + "/0", 3, transport(rtp, rtcp)));
  ASSERT_EQ(statusLine(rtsp(viewer, "PLAY", "/stream/" + id, 4, "Session: " + playing + "\r\n")), "RTSP/1.0 200 OK");
  // What plays: the viewer's session (and the HEAD's output until the
  // channel's next data finds its connection gone).
  const size_t outputs = channel()->outputCount();
  clock->advanceSeconds(1);
  runDueTimers();
  RawClient setUp(io, local);
  Receiver setUpRtp(io), setUpRtcp(io);
  const std::string waiting =
      sessionOf(rtsp(setUp, "SETUP", "/stream/" + id + "/0", 1, transport(setUpRtp, setUpRtcp)));
  ASSERT_TRUE(streams->rtpSession(waiting));
  clock->advanceSeconds(5);
  runDueTimers();

  // A player takes the set-up session's place, and is refused its stream.
  RawClient player(io, local);
  player.send("GET " + target("/live.flv") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  player.readToEnd(kCloseBudget);
  EXPECT_EQ(statusLine(player.received()), "HTTP/1.1 503 Service Unavailable") << player.received();
  EXPECT_EQ(headerValue(player.received(), "Retry-After"), "2");
  EXPECT_TRUE(player.closedByPeer());
  setUp.readToEnd(kCloseBudget);
  EXPECT_TRUE(setUp.closedByPeer());
  // Its SETUP's answer, then the 503.
  EXPECT_NE(setUp.received().find("\r\n\r\nRTSP/1.0 503 Service Unavailable\r\n"), std::string::npos)
      << setUp.received();
  ASSERT_TRUE(runUntil([&] { return !streams->rtpSession(waiting); }));
  EXPECT_TRUE(services.logs.contains("), with a session, last active "));
  EXPECT_EQ(services.logs.count("Refuse the long answer to connection(127.0.0.1:"), 1);
  EXPECT_EQ(channel()->outputCount(), outputs);
  EXPECT_TRUE(streams->rtpSession(playing));
  EXPECT_EQ(statusLine(rtsp(viewer, "OPTIONS", "/stream", 5)), "RTSP/1.0 200 OK");

  // HEAD past the share: the 503's head alone.
  askHead("HTTP/1.1 503 Service Unavailable");

  // A second viewer's PLAY past the share.
  clock->advanceSeconds(1);
  runDueTimers();
  RawClient second(io, local);
  Receiver secondRtp(io), secondRtcp(io);
  const std::string secondSession =
      sessionOf(rtsp(second, "SETUP", "/stream/" + id + "/0", 1, transport(secondRtp, secondRtcp)));
  ASSERT_TRUE(streams->rtpSession(secondSession));
  const std::string refusedPlay = rtsp(second, "PLAY", "/stream/" + id, 2, "Session: " + secondSession + "\r\n");
  EXPECT_EQ(statusLine(refusedPlay), "RTSP/1.0 503 Service Unavailable") << refusedPlay;
  EXPECT_EQ(headerValue(refusedPlay, "CSeq"), "2");
  EXPECT_EQ(headerValue(refusedPlay, "Retry-After"), "2");
  EXPECT_TRUE(streams->rtpSession(secondSession));
  EXPECT_EQ(channel()->outputCount(), outputs);
  EXPECT_TRUE(streams->rtpSession(playing));

  ASSERT_EQ(statusLine(rtsp(viewer, "TEARDOWN", "/stream/" + id, 6, "Session: " + playing + "\r\n")),
            "RTSP/1.0 200 OK");
  EXPECT_EQ(statusLine(rtsp(second, "PLAY", "/stream/" + id, 3, "Session: " + secondSession + "\r\n")),
            "RTSP/1.0 200 OK");
  clock->advanceSeconds(2);
  runDueTimers();
  RawClient next(io, local);
  EXPECT_EQ(statusLine(rtsp(next, "OPTIONS", "/stream", 1)), "RTSP/1.0 200 OK");
  viewer.readToEnd(kCloseBudget);
  EXPECT_TRUE(viewer.closedByPeer());
  EXPECT_TRUE(services.logs.contains("), plain, last active "));
  EXPECT_TRUE(streams->rtpSession(secondSession));
}

TEST(RtspAuthority, OnlyAnRtspSchemeAndItsHostGo) {
  const std::pair<const char*, const char*> rows[] = {
      {"rtsp://127.0.0.1:6990/stream/live", "/stream/live"},
      {"RTSP://host/stream", "/stream"},
      {"rtsp://host", "/"},
      {"/stream/live", "/stream/live"},
      {"http://127.0.0.1/stream", "http://127.0.0.1/stream"},
      {"rtsp:/x", "rtsp:/x"},
  };
  for (const auto& [in, out] : rows) {
    std::string text = in;
    HlsServer::stripRtspAuthority(text);
    EXPECT_EQ(text, out) << in;
  }
}

}  // namespace
}  // namespace core::entrance

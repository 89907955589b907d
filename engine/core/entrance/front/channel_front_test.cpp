#include "engine/core/entrance/front/channel_front.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/text.h"
#include "engine/core/common/timer.h"
#include "engine/core/entrance/hls_server.h"
#include "engine/logic/base/channel_test_util.h"
#include "engine/logic/vod/channel.h"
#include "engine/protocol/cdn/manager.h"
#include "testing/cdn_fixture.h"
#include "testing/service_fixtures.h"

namespace logic::base {
namespace {

using core::entrance::ChannelFront;

using core::supernode::testing_http::RawClient;
using testing::EngineServices;
using testing_support::GslbAnswer;

const char* const kVodPlaylist =
    "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.000,\nseg0.ts\n#EXTINF:2.000,\nseg1.ts\n#EXT-X-ENDLIST\n";

struct CountingDownloads : core::entrance::DownloadManagerInterface {
  bool initialize() override { return true; }
  bool stop() override { return true; }
  void stopRunning() override { ++stops; }
  int stops = 0;
};

class ChannelFrontTest : public ::testing::Test {
 protected:
  ChannelFrontTest() : time(1'700'000'000), services(time.host()) {
    testing::registerTestKinds();
    server = std::make_shared<core::entrance::HlsServer>(1, io, nullptr);
    front = std::make_shared<ChannelFront>(*server, *services.environment);
    downloads = std::make_shared<CountingDownloads>();
    server->setChannelManager(front);
    server->setDownloadManager(downloads);
    uint32_t port = 0;
    EXPECT_TRUE(server->startService("127.0.0.1", port, false, true));
    EXPECT_TRUE(runUntil([&] { return front->manager()->authorization()->remoteServerTime() > 0; }));
  }
  ~ChannelFrontTest() override {
    server->shutdown();
    server.reset();
    front.reset();
    io.restart();
    io.poll();
    testing::unregisterKinds();
  }

  bool runUntil(const std::function<bool()>& predicate) { return core::common::runUntil(io, predicate); }
  std::string metaUrl(const std::string& path) const { return testing::viaLocalhost(cdn.url(path)); }
  // "/play" of the URL; the Base64 goes out as the application writes it,
  // "+" unescaped.
  std::unique_ptr<RawClient> play(const std::string& url, const std::string& extra = "") {
    auto client = std::make_unique<RawClient>(io, static_cast<uint16_t>(server->listenPort()));
    client->send("GET /play?enc=base64&url=" + core::common::base64Encode(url) + extra +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return client;
  }
  static std::string body(const std::string& response) {
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
  }
  static std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

  core::common::ScopedManualClock clock;
  boost::asio::io_context io;
  testing_support::TimeFixture time;
  EngineServices services;
  testing_support::GslbFixture gslb;
  testing_support::CdnFixture cdn;
  std::shared_ptr<core::entrance::HlsServer> server;
  std::shared_ptr<ChannelFront> front;
  std::shared_ptr<CountingDownloads> downloads;
};

TEST_F(ChannelFrontTest, PlayAnswersWithTheLocalPlaylist) {
  cdn.setFile("/vod/index.m3u8", kVodPlaylist);
  gslb.setAnswer("/gslb/vod", GslbAnswer::to(metaUrl("/vod/index.m3u8")));
  // A URL whose Base64 holds "+", which reaches the server as a space.
  std::string url = gslb.url("/gslb/vod?k=");
  while (core::common::base64Encode(url).find('+') == std::string::npos) url += "~";
  auto client = play(url);
  const std::string& response = client->readResponses(1);
  EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
  EXPECT_NE(response.find("Content-Type: application/x-mpegURL\r\n"), std::string::npos);
  EXPECT_NE(response.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
  const std::string id = core::common::md5Hex(url);
  EXPECT_NE(body(response).find("/play/slices/1.ts?id=" + id + "&segment=1\r\n#EXT-X-ENDLIST\r\n"), std::string::npos)
      << response;
  EXPECT_EQ(downloads->stops, 1);
  auto channel = front->manager()->findById(id);
  ASSERT_TRUE(channel);
  EXPECT_GT(channel->playerFlushTime(), 0);

  // Once answered, the answer is replayed at once.
  auto again = play(url);
  EXPECT_EQ(body(again->readResponses(1)), body(response));
  EXPECT_EQ(gslb.requestsFor("/gslb/vod").size(), 1u);
}

TEST_F(ChannelFrontTest, PlayersWaitingOnOneChannelGetTheSameAnswer) {
  gslb.setSilent("/gslb/slow");
  const std::string url = gslb.url("/gslb/slow");
  auto first = play(url);
  ASSERT_TRUE(runUntil([&] { return front->pendingCount() == 1; }));
  auto second = play(url);
  ASSERT_TRUE(runUntil([&] { return front->pendingCount() == 2; }));
  EXPECT_EQ(front->manager()->channels().size(), 1u);

  // The load balancer answers the next try.
  cdn.setFile("/vod/slow.m3u8", kVodPlaylist);
  gslb.setAnswer("/gslb/slow", GslbAnswer::to(metaUrl("/vod/slow.m3u8")));
  clock->advanceMillis(Channel::kGslbTimeoutMillis);
  const std::string& a = first->readResponses(1);
  const std::string& b = second->readResponses(1);
  EXPECT_EQ(statusLine(a), "HTTP/1.1 200 OK");
  EXPECT_EQ(a, b);
  EXPECT_NE(body(a).find("#EXT-X-ENDLIST"), std::string::npos);
  EXPECT_EQ(front->pendingCount(), 0u);
}

// A player whose "/play" waits when its channel closes is answered 502
// naming why: a newer play of another stream (one plays at a time by
// default), a newer play beyond the table's capacity, "/play/stop".
TEST_F(ChannelFrontTest, AWaitingPlayWhoseChannelClosesHearsWhy) {
  struct Row {
    const char* what;
    std::function<std::unique_ptr<RawClient>(const std::string& waits, const std::string& newer)> close;
    std::string cause;  // with newer for %s
  };
  const std::string single = "a newer play (%s) closed its channel: one stream plays at a time unless the plays ask "
                             "for multi=1";
  const std::vector<Row> rows = {
      {"a newer play", [&](const std::string&, const std::string& newer) { return play(newer); }, single},
      {"a newer play beyond the capacity",
       [&](const std::string&, const std::string& newer) {
         front->setCapacity(1);
         return play(newer, "&multi=1");
       },
       "a newer play (%s) took its channel's place: 1 channels play at most"},
      {"/play/stop",
       [&](const std::string& waits, const std::string&) {
         auto stop = std::make_unique<RawClient>(io, static_cast<uint16_t>(server->listenPort()));
         stop->send("GET /play/stop?enc=base64&url=" + core::common::base64Encode(waits) +
                    " HTTP/1.1\r\n\r\n");
         EXPECT_EQ(body(stop->readResponses(1)), "Stop OK");
         return stop;
       },
       "its channel was stopped"},
  };
  std::vector<std::unique_ptr<RawClient>> others;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    const std::string waits = "/gslb/waits" + std::to_string(i);
    const std::string newer = "/gslb/newer" + std::to_string(i);
    gslb.setSilent(waits);
    gslb.setSilent(newer);
    auto waiting = play(gslb.url(waits));
    ASSERT_TRUE(runUntil([&] { return front->manager()->findByUrl(gslb.url(waits)) && !gslb.requestsFor(waits).empty(); }));
    others.push_back(row.close(gslb.url(waits), gslb.url(newer)));
    const std::string& response = waiting->readResponses(1);
    EXPECT_EQ(statusLine(response), "HTTP/1.1 502 Bad Gateway") << response;
    EXPECT_EQ(body(response), "502 - Stream not opened: " + core::common::format(row.cause.c_str(), gslb.url(newer).c_str()));
    front->setCapacity(3);
  }
}

TEST_F(ChannelFrontTest, ForeignLivePlaylistRedirectsThePlayer) {
  cdn.setFile("/live/index.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.000,\ns1.ts\n");
  gslb.setAnswer("/gslb/live", GslbAnswer::to(metaUrl("/live/index.m3u8")));
  auto client = play(gslb.url("/gslb/live"), "&stream=1");
  const std::string& response = client->readResponses(1);
  EXPECT_EQ(statusLine(response), "HTTP/1.1 302 Moved");
  EXPECT_NE(response.find("Location: " + metaUrl("/live/index.m3u8") + "\r\n"), std::string::npos) << response;
}

TEST_F(ChannelFrontTest, PlayWithoutAPlayableStreamUrlIsABadRequest) {
  const std::string https = "https://" + gslb.host() + "/gslb/tls";
  const std::string wss = "wss://" + gslb.host() + "/gslb/tls";
  const std::string base64Answer =
      "400 - Bad stream URL: \"url\" is not the Base64 of an http URL (enc=base64, the default; a plain URL needs "
      "enc=raw)";
  const std::string tls = "400 - Stream URL refused: %s is not supported, the engine speaks no TLS: use an http URL";
  struct Case {
    std::string query;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"", "400 - No stream URL: the request has no \"url\" item"},
      {"?enc=base64&url=", "400 - No stream URL: the request has no \"url\" item"},
      {"?enc=base64&url=!!!!", base64Answer},
      {"?enc=base64&url=aHR0cDovL2", base64Answer},  // cut short
      {"?url=" + core::common::urlEncode(gslb.url("/gslb/plain")), base64Answer},  // a plain URL, no "enc"
      {"?enc=defb64&url=aHR0cDovL2g%3D", "400 - Bad stream URL: \"url\" is not the deflated Base64 of an http URL"},
      {"?enc=raw&url=h%2Fa.m3u8", "400 - Bad stream URL: \"url\" is not an http URL (not a URL)"},
      {"?enc=raw&url=file%3A%2F%2F%2Fetc%2Fpasswd", "400 - Stream URL refused: scheme file is not supported"},
      {"?enc=base64&url=" + core::common::urlEncode(core::common::base64Encode(https)),
       core::common::format(tls.c_str(), "https")},
      {"?enc=raw&url=" + core::common::urlEncode(wss), core::common::format(tls.c_str(), "wss")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    services.logs.clear();
    RawClient client(io, static_cast<uint16_t>(server->listenPort()));
    client.send("GET /play" + c.query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string& response = client.readResponses(1);
    EXPECT_EQ(statusLine(response), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(response.find("Content-Type: text/plain\r\n"), std::string::npos);
    EXPECT_EQ(body(response), c.body);
    // One line says why; nothing was opened or sent.
    EXPECT_EQ(services.logs.count("Refused play url("), 1);
    EXPECT_TRUE(services.logs.contains(c.body));
    EXPECT_FALSE(services.logs.contains("Start download"));
  }
  EXPECT_TRUE(front->manager()->channels().empty());
  EXPECT_EQ(gslb.server().requestCount(), 0u);
  EXPECT_EQ(downloads->stops, 0);
}

TEST_F(ChannelFrontTest, OpenThatFailsIsForbidden) {
  logic::base::Manager::registerKind(
      Channel::kVod, [](const std::string& u, const core::supernode::Url& parsed, Manager& owner,
                        boost::asio::io_context& context, EventListener* listener) {
        auto channel = std::make_shared<testing::TestChannel>(Channel::kVod, u, parsed, owner, context, listener);
        channel->openResult = false;
        return channel;
      });
  auto client = play(gslb.url("/gslb/fails"));
  const std::string& response = client->readResponses(1);
  EXPECT_EQ(statusLine(response), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(response.find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_EQ(body(response), "403 - Channels overflow, multi(no), now 0, max count 3");
  EXPECT_EQ(downloads->stops, 0);
}

TEST_F(ChannelFrontTest, StoppingTheServerLetsTheWaitingPlayersGo) {
  gslb.setSilent("/gslb/held");
  auto client = play(gslb.url("/gslb/held"));
  ASSERT_TRUE(runUntil([&] { return front->pendingCount() == 1; }));
  server->stop();
  EXPECT_EQ(front->pendingCount(), 0u);
  client->readToEnd();
  EXPECT_TRUE(client->closedByPeer());
  EXPECT_EQ(client->received(), "");
}

TEST_F(ChannelFrontTest, FailedOpenAnswersItsErrorAndIsTriedAnewNextTime) {
  gslb.setAnswer("/gslb/empty", GslbAnswer());
  const std::string url = gslb.url("/gslb/empty");
  auto client = play(url);
  const std::string& response = client->readResponses(1);
  EXPECT_EQ(statusLine(response), "HTTP/1.1 500 GSLB Response Failed 52002");
  EXPECT_NE(response.find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_EQ(body(response), "GSLB Response Failed 52002");

  cdn.setFile("/vod/later.m3u8", kVodPlaylist);
  gslb.setAnswer("/gslb/empty", GslbAnswer::to(metaUrl("/vod/later.m3u8")));
  auto retry = play(url);
  EXPECT_EQ(statusLine(retry->readResponses(1)), "HTTP/1.1 200 OK");
}

TEST_F(ChannelFrontTest, WaitingPlayerOfAClosedChannelIsAnsweredAndLetGo) {
  gslb.setSilent("/gslb/gone");
  const std::string url = gslb.url("/gslb/gone");
  auto client = play(url);
  ASSERT_TRUE(runUntil([&] { return front->pendingCount() == 1; }));
  EXPECT_TRUE(front->manager()->close(url));
  EXPECT_EQ(front->pendingCount(), 0u);
  front->sweepNotifiers();
  client->readToEnd();
  EXPECT_TRUE(client->closedByPeer());
  EXPECT_EQ(statusLine(client->received()), "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(body(client->received()), "502 - Stream not opened: its channel was stopped");
}

TEST_F(ChannelFrontTest, StateRoutesDescribeTheChannels) {
  cdn.setFile("/vod/state.m3u8", kVodPlaylist);
  gslb.setAnswer("/gslb/state", GslbAnswer::to(metaUrl("/vod/state.m3u8")));
  const std::string url = gslb.url("/gslb/state?v=1");
  EXPECT_EQ(statusLine(play(url, "&taskid=t1")->readResponses(1)), "HTTP/1.1 200 OK");
  const std::string id = core::common::md5Hex(url);
  const auto get = [&](const std::string& target) {
    RawClient client(io, static_cast<uint16_t>(server->listenPort()));
    client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return client.readResponses(1);
  };
  const std::string encoded = core::common::urlEncode(core::common::base64Encode(url));

  clock->advanceSeconds(30);
  const std::string task = get("/state/play?enc=base64&url=" + encoded);
  EXPECT_EQ(statusLine(task), "HTTP/1.1 200 OK");
  EXPECT_NE(task.find("Content-Type: application/json\r\n"), std::string::npos);
  json::Value reply;
  ASSERT_TRUE(reply.parse(body(task)));
  EXPECT_EQ(reply.get("state").get("type").asString(), "play");
  EXPECT_EQ(reply.get("state").get("resource").get("url_id").asString(), id);
  EXPECT_EQ(reply.get("state").get("resource").get("taskid").asString(), "t1");
  // The request counts as player activity.
  EXPECT_EQ(front->manager()->findById(id)->activeTime(), core::common::getTimeMicros());

  // The application's form, and the URL Base64-encoded once more.
  const std::string application = "&ozm=1&simple=1&maxDuration=1000&gslb=1";
  for (const std::string& item : {encoded, core::common::urlEncode(core::common::base64Encode(
                                                core::common::base64Encode(url)))}) {
    ASSERT_TRUE(reply.parse(body(get("/state/play?enc=base64&url=" + item + application))));
    EXPECT_EQ(reply.get("errorCode").asInt(), 0);
    EXPECT_EQ(reply.get("data").get("id").asString(), id);
    EXPECT_EQ(reply.get("data").get("gslbData").get("nodelist").type(), json::arrayValue);
    EXPECT_FALSE(reply.get("data").isMember("metaData"));
  }

  const std::string missing = get("/state/play?enc=base64&url=" + core::common::base64Encode("http://other.example/"));
  EXPECT_EQ(statusLine(missing), "HTTP/1.1 404 Channel Not Found");
  EXPECT_NE(missing.find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_EQ(body(missing), "");

  // The manager's reports reach "/state/current".
  ASSERT_TRUE(reply.parse(body(get("/state/current"))));
  EXPECT_EQ(reply.get("state").get("resources").size(), 1u);
  EXPECT_TRUE(reply.get("state").get("global").isMember("timeserver_time"));
  ASSERT_TRUE(reply.parse(body(get("/state/current?ozm=1&simple=1"))));
  ASSERT_EQ(reply.get("channels").size(), 1u);
  EXPECT_EQ(reply.get("channels")[0].get("id").asString(), id);
  EXPECT_TRUE(reply.get("manager").get("authSynced").asBool());
}

TEST_F(ChannelFrontTest, PlayIsNotFoundWithoutTheChannelSide) {
  auto bare = std::make_shared<core::entrance::HlsServer>(1, io, nullptr);
  uint32_t port = 0;
  ASSERT_TRUE(bare->startService("127.0.0.1", port, false, true));
  RawClient client(io, static_cast<uint16_t>(port));
  client.send("GET /play?url=x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(statusLine(client.readResponses(1)), "HTTP/1.1 404 Not Found");
  bare->shutdown();
}

// Every service left at its placeholder, as a new user starts the engine.
TEST(UnconfiguredServicesTest, FirstPlayAnswersAtOnceAndNothingGoesToThePlaceholders) {
  core::common::ScopedManualClock clock;
  boost::asio::io_context io;
  json::Value placeholders(json::objectValue);
  placeholders["core.envoriment.serviceHost.report"] = "";
  placeholders[Authorization::kSiteHostKey] = Authorization::kDefaultSiteHost;
  placeholders[Authorization::kServerAddressKey] = Authorization::kDefaultServerAddress;
  EngineServices services("", placeholders);
  ASSERT_FALSE(services.environment->isConfigured(core::supernode::Enviroment::kApiRole));
  logic::vod::registerChannelKind();
  protocol::cdn::Manager::registerTransport();
  testing_support::CdnFixture cdn;
  cdn.setFile("/vod/index.m3u8", kVodPlaylist);
  auto server = std::make_shared<core::entrance::HlsServer>(1, io, nullptr);
  auto front = std::make_shared<ChannelFront>(*server, *services.environment);
  server->setChannelManager(front);
  uint32_t port = 0;
  ASSERT_TRUE(server->startService("127.0.0.1", port, false, true));
  // The local clock is the server time from the start: the play waits for
  // nothing, and the simulated clock never moves.
  EXPECT_GT(front->manager()->authorization()->remoteServerTime(), 0);
  RawClient client(io, static_cast<uint16_t>(port));
  const std::string url = testing::viaLocalhost(cdn.url("/vod/index.m3u8"));
  client.send("GET /play?enc=base64&url=" + core::common::urlEncode(core::common::base64Encode(url)) +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string& response = client.readResponses(1);
  EXPECT_EQ(response.substr(0, response.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_NE(response.find("#EXT-X-ENDLIST"), std::string::npos);

  // No request to a placeholder, no error line for one, no report queued.
  for (const std::string& line : services.logs.lines()) EXPECT_EQ(line.find(".invalid"), std::string::npos) << line;
  EXPECT_FALSE(services.logs.contains("Send report"));
  EXPECT_EQ(services.logs.count("Start download"), 1);  // the playlist
  server->shutdown();
  io.restart();
  io.poll();
  Manager::registerKind(Channel::kVod, nullptr);
  protocol::base::Pool::registerManagerFactory(protocol::base::kProtocolCdn, nullptr);
}

}  // namespace
}  // namespace logic::base

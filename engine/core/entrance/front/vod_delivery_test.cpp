// The on-demand channel behind the local server, with the real
// content-delivery transport against a node on 127.0.0.1: the open answers
// (local playlist, redirect, direct playlist), the load-balancing request it
// sends, the player's bytes when a node or a peer delivers a piece wrongly,
// and players reading at random through a store far too small for the
// stream.
#include <gtest/gtest.h>

#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/name_resolver.h"
#include "engine/core/common/network.h"
#include "engine/core/common/text.h"
#include "engine/core/common/timer.h"
#include "engine/core/entrance/hls_server.h"
#include "engine/core/storage/disk_bucket.h"
#include "engine/core/storage/memory_bucket.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/playlist_limits.h"
#include "engine/core/entrance/front/channel_front.h"
#include "engine/logic/base/authorization.h"
#include "engine/logic/base/channel_test_util.h"
#include "engine/logic/base/peer.h"
#include "engine/logic/vod/channel.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/base/session_test_util.h"
#include "engine/protocol/cdn/manager.h"
#include "testing/cdn_fixture.h"
#include "testing/service_fixtures.h"
#include "testing/temp_dir.h"

namespace logic::vod {
namespace {

using core::supernode::testing_http::RawClient;
using core::supernode::testing_http::bodyOf;
using core::supernode::testing_http::headerValue;
using core::supernode::testing_http::payloadOf;
using core::supernode::testing_http::responseComplete;
using core::supernode::testing_http::statusLine;
using logic::base::testing::EngineServices;
using logic::base::testing::RecordingSession;
using logic::base::testing::sourceBytes;
using protocol::base::Message;
using protocol::base::PieceRequest;
using testing_support::CdnFault;
using testing_support::GslbAnswer;

// The on-demand channel storing into the test's bucket.
class StoringChannel : public Channel {
 public:
  using Channel::Channel;
  std::shared_ptr<core::storage::Bucket> bucket() override { return storage; }
  std::shared_ptr<core::storage::Bucket> storage;
};

struct Stream {
  std::string playlist;
  std::vector<std::string> segments;
  std::vector<std::string> paths;
  int64_t firstPieceId = 1000;
};

class VodDeliveryTest : public ::testing::Test {
 protected:
  static constexpr int kPieces = 4;
  static constexpr int kPieceSize = 5000;

  VodDeliveryTest() : VodDeliveryTest(json::Value(json::objectValue), true) {}
  // extra: settings over the fixture's; waitForTime: the start waits until
  // the engine knows the time service's time; serviceDomain: the time and
  // report services are reached by the names "time.<domain>" and
  // "report.<domain>" instead of 127.0.0.1.
  VodDeliveryTest(const json::Value& extra, bool waitForTime, const std::string& serviceDomain = "")
      : time(1'700'000'000),
        services(serviceDomain.empty() ? time.host()
                                       : "time." + serviceDomain + ":" + std::to_string(time.server().port()),
                 settings(serviceDomain.empty() ? "127.0.0.1" : "report." + serviceDomain, reports.port(), extra)) {
    protocol::cdn::Manager::registerTransport();
    store = std::make_shared<core::storage::MemoryBucket>();
    store->open();
    logic::base::Manager::registerKind(
        logic::base::Channel::kVod,
        [this](const std::string& text, const core::supernode::Url& parsed, logic::base::Manager& owner,
               boost::asio::io_context& loop, logic::base::EventListener* listener) {
          auto channel = std::make_shared<StoringChannel>(text, parsed, owner, loop, listener);
          channel->storage = store;
          return channel;
        });
    server = std::make_shared<core::entrance::HlsServer>(1, io, nullptr);
    front = std::make_shared<core::entrance::ChannelFront>(*server, *services.environment);
    server->setChannelManager(front);
    uint32_t port = 0;
    EXPECT_TRUE(server->startService("127.0.0.1", port, false, true));
    if (waitForTime) {
      EXPECT_TRUE(runUntil([&] { return front->manager()->authorization()->remoteServerTime() > 0; }));
    }
  }
  ~VodDeliveryTest() override {
    server->shutdown();
    server.reset();
    front.reset();
    io.restart();
    io.poll();
    logic::base::Manager::registerKind(logic::base::Channel::kVod, nullptr);
    protocol::base::Pool::registerManagerFactory(protocol::base::kProtocolCdn, nullptr);
  }

  static json::Value settings(const std::string& reportHost, int reportPort, const json::Value& over) {
    json::Value extra(json::objectValue);
    extra["core.envoriment.externalAppId"] = "3003";
    extra["core.envoriment.serviceHost.report"] = reportHost + ":" + std::to_string(reportPort);
    for (const std::string& name : over.getMemberNames()) extra[name] = over.get(name);
    return extra;
  }

  bool runUntil(const std::function<bool()>& predicate) { return core::common::runUntil(io, predicate); }

  // Segments of 4 s, each of checked pn pieces (four of 5,000 bytes unless
  // told), under /vod/<name>/, and the load balancer's answer for
  // /gslb/<name>.
  Stream makeStream(const std::string& name, int segments, int pieces = kPieces, int pieceSize = kPieceSize) {
    Stream stream;
    const std::string prefix = "/vod/" + name + "/";
    stream.playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n";
    int64_t pieceId = stream.firstPieceId;
    for (int s = 0; s < segments; ++s) {
      const std::string bytes =
          sourceBytes(static_cast<size_t>(pieces * pieceSize), static_cast<uint32_t>(s + 1) * 97u);
      for (int p = 0; p < pieces; ++p) {
        const std::string piece = bytes.substr(static_cast<size_t>(p * pieceSize), static_cast<size_t>(pieceSize));
        stream.playlist += core::common::format("#EXT-VEXA-CKS:PN=%ld,SZ=%d,CKS=%u\n", static_cast<long>(pieceId++),
                                                pieceSize, logic::base::testing::foldChecksum(piece));
      }
      const std::string file = core::common::format("seg%d.ts", s);
      stream.playlist += "#EXTINF:4.000,\n" + file + "\n";
      cdn.setFile(prefix + file, bytes);
      stream.segments.push_back(bytes);
      stream.paths.push_back(prefix + file);
    }
    stream.playlist += "#EXT-X-ENDLIST\n";
    cdn.setFile(prefix + "index.m3u8", stream.playlist);
    gslb.setAnswer("/gslb/" + name, GslbAnswer::to(metaUrl(name)));
    return stream;
  }
  // A meta URL by name: "http://127.0.0.1..." would name the engine's own
  // data cache.
  std::string metaUrl(const std::string& name) const {
    return logic::base::testing::viaLocalhost(cdn.url("/vod/" + name + "/index.m3u8"));
  }

  // The whole answer to "/play" of the URL.
  std::string play(const std::string& url, const std::string& extra = "") {
    RawClient client(io, static_cast<uint16_t>(server->listenPort()));
    client.send("GET /play?enc=base64&url=" + core::common::base64Encode(url) + extra +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return client.readResponses(1);
  }
  // The whole answer to "/play" of the URL, the engine clock moved a second
  // at a time while it waits, at most bound seconds; waited says how many.
  std::string playAdvancing(const std::string& url, int bound, int& waited) {
    RawClient client(io, static_cast<uint16_t>(server->listenPort()));
    client.send("GET /play?enc=base64&url=" + core::common::base64Encode(url) +
                "&multi=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    for (waited = 0; waited < bound; ++waited) {
      client.readUntil(responseComplete, std::chrono::milliseconds(20));
      if (responseComplete(client.received())) break;
      clock->advanceSeconds(1);
    }
    runUntil([&] {
      client.readUntil(responseComplete, std::chrono::milliseconds(5));
      return responseComplete(client.received());
    });
    return client.received();
  }
  std::shared_ptr<StoringChannel> channelOf(const std::string& url) {
    return std::dynamic_pointer_cast<StoringChannel>(front->manager()->findByUrl(url));
  }

  // The segment as the player reads it, advancing the engine clock a
  // second at a time while it waits.
  std::string fetchSegment(const std::string& channelId, int64_t segment, int maxSeconds = 40) {
    RawClient client(io, static_cast<uint16_t>(server->listenPort()));
    client.send("GET /play/slices/" + std::to_string(segment) + ".ts?id=" + channelId +
                "&segment=" + std::to_string(segment) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    for (int second = 0;; ++second) {
      client.readUntil(responseComplete, std::chrono::milliseconds(50));
      if (responseComplete(client.received()) || client.closedByPeer() || second >= maxSeconds) break;
      clock->advanceSeconds(1);
    }
    EXPECT_TRUE(responseComplete(client.received())) << client.received().substr(0, 300);
    return bodyOf(client.received());
  }

  core::common::ScopedManualClock clock;
  boost::asio::io_context io;
  testing_support::TimeFixture time;
  // The report service: it records what it hears and answers 404.
  testing_support::SportsFixture reports;
  EngineServices services;
  testing_support::GslbFixture gslb;
  testing_support::CdnFixture cdn;
  // Where the channels made from now on store their segments.
  std::shared_ptr<core::storage::Bucket> store;
  std::shared_ptr<core::entrance::HlsServer> server;
  std::shared_ptr<core::entrance::ChannelFront> front;
};

TEST_F(VodDeliveryTest, OpenAnswersWithThePlaylistOrARedirect) {
  const Stream stream = makeStream("open", 3);
  struct Row {
    const char* name;
    std::string url;
    std::string extra;
    const char* status;
    const char* tss;  // sent to the load balancer; null: no load-balancing request
  };
  const Row rows[] = {
      {"playlist", gslb.url("/gslb/open?vid=1&tss=abc&m3v=0"), "", "HTTP/1.1 200 OK", "tvts"},
      {"ios stream", gslb.url("/gslb/open?vid=2&tss=ios"), "", "HTTP/1.1 200 OK", "ios"},
      {"mp4 file", gslb.url("/gslb/open?vid=3"), "&mediatype=mp4", "HTTP/1.1 302 Moved", "no"},
      // A redirect keeps the URL's own "tss".
      {"file type", gslb.url("/gslb/open?vid=4&vtype=25&tss=abc"), "", "HTTP/1.1 302 Moved", "abc"},
      {"direct playlist", metaUrl("open"), "&multi=1", "HTTP/1.1 200 OK", nullptr},
      // A playlist URL with "mediatype=mp4" sends the player to the URL
      // itself, unasked.
      {"direct mp4", metaUrl("open"), "&mediatype=mp4&exclusive=1", "HTTP/1.1 302 Moved", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t gslbBefore = gslb.requestsFor("/gslb/open").size();
    const size_t metaBefore = cdn.requestsFor("/vod/open/index.m3u8").size();
    const std::string response = play(row.url, row.extra + "&multi=1");
    EXPECT_EQ(statusLine(response), row.status) << response;
    if (std::string(row.status).find("302") != std::string::npos) {
      EXPECT_EQ(headerValue(response, "Location"), metaUrl("open"));
      if (row.tss == nullptr) {
        EXPECT_EQ(cdn.requestsFor("/vod/open/index.m3u8").size(), metaBefore);
      }
    } else {
      const std::string body = bodyOf(response);
      EXPECT_NE(body.find("/play/slices/2.ts?id="), std::string::npos) << body;
      EXPECT_EQ(body.substr(body.size() - 16), "#EXT-X-ENDLIST\r\n");
    }
    const auto requests = gslb.requestsFor("/gslb/open");
    if (row.tss == nullptr) {
      EXPECT_EQ(requests.size(), gslbBefore);
      continue;
    }
    ASSERT_EQ(requests.size(), gslbBefore + 1);
    const auto& query = requests.back().queryParameters;
    EXPECT_EQ(query.at("format"), "1");
    EXPECT_EQ(query.at("expect"), "3");
    EXPECT_EQ(query.at("tss"), row.tss);
    EXPECT_EQ(query.count("m3v"), std::string(row.status).find("200") != std::string::npos ? 1u : 0u);
    EXPECT_EQ(query.at("ozm"), "976");
  }
}

TEST_F(VodDeliveryTest, APlayThatCannotOpenIsAnsweredWithinTheBoundWhileTheChannelTriesOn) {
  enum Kind { kStall, kMissing, kTooLarge };
  struct Row {
    const char* name;
    Kind kind;  // the meta never answers, is missing (404), or passes the playlist bounds
    const char* status;
    const char* body;
    int seconds;  // simulated seconds without an answer
  };
  const Row rows[] = {
      {"meta never answers", kStall, "HTTP/1.1 504 Gateway Timeout", "504 - Stream not opened: no answer within 8 s",
       30},
      {"meta answers 404", kMissing, "HTTP/1.1 502 Bad Gateway", "502 - Stream not opened: answer 404 Not Found", 0},
      {"meta beyond the segment bound", kTooLarge, "HTTP/1.1 502 Bad Gateway",
       "502 - Stream not opened: playlist too large: more than 2 segments", 0},
  };
  core::supernode::PlaylistLimits& limits = core::supernode::Enviroment::instance()->playlistLimits;
  const core::supernode::PlaylistLimits defaults = limits;
  limits.maxSegments = 2;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = row.kind == kStall ? "stalled" : row.kind == kMissing ? "missing" : "large";
    makeStream(name, row.kind == kTooLarge ? 3 : 1);
    const std::string meta = "/vod/" + name + "/index.m3u8";
    const bool stall = row.kind == kStall;
    if (stall) {
      CdnFault stall;
      stall.kind = CdnFault::kStall;
      stall.times = -1;
      cdn.addFault(meta, stall);
    } else if (row.kind == kMissing) {
      cdn.removeFile(meta);
    }
    const std::string url = gslb.url("/gslb/" + name);
    RawClient client(io, static_cast<uint16_t>(server->listenPort()));
    client.send("GET /play?enc=base64&url=" + core::common::base64Encode(url) +
                "&multi=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The clock moves once the channel asks the node for its playlist: the
    // player's request is held by then, and the try that stalls has begun.
    if (stall) {
      ASSERT_TRUE(runUntil([&] { return !cdn.requestsFor(meta).empty(); }));
    }
    for (int second = 1; second <= row.seconds; ++second) {
      client.readUntil(responseComplete, std::chrono::milliseconds(20));
      EXPECT_FALSE(responseComplete(client.received())) << "answered after " << second - 1 << " s";
      clock->advanceSeconds(1);
    }
    ASSERT_TRUE(runUntil([&] {
      client.readUntil(responseComplete, std::chrono::milliseconds(5));
      return responseComplete(client.received());
    }));
    EXPECT_EQ(statusLine(client.received()), row.status) << client.received();
    EXPECT_EQ(bodyOf(client.received()), row.body);
    // The channel goes on trying: a try every 8 s.
    const auto channel = channelOf(url);
    ASSERT_NE(channel, nullptr);
    EXPECT_FALSE(channel->answer().answered);
    const size_t asked = cdn.requestsFor(meta).size();
    clock->advanceSeconds(8);
    EXPECT_TRUE(runUntil([&] { return cdn.requestsFor(meta).size() > asked; }));
  }
  limits = defaults;
}

// The test's stand-in for the system's resolver while a fixture lives:
// names under "held.test" never answer until the fixture ends, "localhost"
// is 127.0.0.1 and any other name is not found.
struct HeldNames {
  std::mutex mutex;
  std::condition_variable changed;
  bool letGo = false;
};

HeldNames& heldNames() {
  static HeldNames* const held = new HeldNames;
  return *held;
}

int holdingServiceNames(const char* host, const char* service, const struct addrinfo* hints,
                        struct addrinfo** result) {
  const std::string name = host == nullptr ? std::string() : host;
  if (name == "localhost") return getaddrinfo("127.0.0.1", service, hints, result);
  if (!core::common::endsWith(name, ".held.test")) return EAI_NONAME;
  HeldNames& held = heldNames();
  std::unique_lock<std::mutex> lock(held.mutex);
  held.changed.wait(lock, [&] { return held.letGo; });
  return EAI_AGAIN;
}

// Installed before the engine starts, let go and put back after it stopped:
// the look-ups' threads end before the test does.
class HeldNamesInstalled {
 protected:
  HeldNamesInstalled() {
    std::lock_guard<std::mutex> lock(heldNames().mutex);
    heldNames().letGo = false;
    core::common::setNameLookupFunction(&holdingServiceNames);
  }
  ~HeldNamesInstalled() {
    {
      std::lock_guard<std::mutex> lock(heldNames().mutex);
      heldNames().letGo = true;
      heldNames().changed.notify_all();
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (core::common::nameLookupThreads() > 0 && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    core::common::setNameLookupFunction(nullptr);
  }
};

// Every service of the engine at a name that never answers.
json::Value silentServiceSettings() {
  json::Value extra(json::objectValue);
  for (int role = 0; role < core::supernode::Enviroment::kServiceRoleCount; ++role) {
    const std::string name =
        core::supernode::Enviroment::serviceRoleName(static_cast<core::supernode::Enviroment::ServiceRole>(role));
    extra[std::string(core::supernode::Enviroment::kServiceHostKeyPrefix) + name] =
        core::common::toLowerCopy(name) + ".held.test";
  }
  extra[logic::base::Authorization::kSiteHostKey] = "site.held.test";
  extra[logic::base::Authorization::kServerAddressKey] = "server.held.test";
  return extra;
}

class SilentServicesTest : private HeldNamesInstalled, public VodDeliveryTest {
 protected:
  SilentServicesTest() : VodDeliveryTest(silentServiceSettings(), false) {}
};

// With every service's name silent, plays of a name that answers (the node
// is "localhost") are not held by the services' look-ups: the first once
// the time service's wait is over (three tries of 5 s), every later one
// without the clock moving, while the services keep asking their names.
TEST_F(SilentServicesTest, PlaysOfANameThatAnswersAreNotHeldBySilentServiceNames) {
  constexpr int kTimeWaitSeconds = 15;
  for (int play = 0; play < 5; ++play) {
    SCOPED_TRACE(play);
    const std::string name = "silent" + std::to_string(play);
    makeStream(name, 1);
    int waited = 0;
    const std::string answer = playAdvancing(gslb.url("/gslb/" + name), play == 0 ? kTimeWaitSeconds + 1 : 0, waited);
    ASSERT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << "after " << waited << " s: " << answer;
    if (play == 0) {
      // Every name the services asked is still out, in their class.
      const std::vector<core::common::NameLookupOut> out = core::common::nameLookupsOut();
      std::string serviceNames;
      for (const core::common::NameLookupOut& lookup : out) {
        EXPECT_TRUE(lookup.engineService) << lookup.host << " asked in the user's class";
        if (lookup.engineService) serviceNames += " " + lookup.host;
      }
      EXPECT_GE(out.size(), 3u) << serviceNames;
    }
    // The next play 15 s on, the services asking their names meanwhile.
    for (int second = 0; second < 15; ++second) {
      clock->advanceSeconds(1);
      io.restart();
      io.poll();
    }
  }
}

// A node whose name never answers: each try of its playlist ends at its
// time-out with its look-up still out, and the player hears that, as the
// log's line of the request says.
TEST_F(SilentServicesTest, APlayWhoseNodeNameNeverAnswersIsToldSo) {
  makeStream("quiet", 1);
  gslb.setAnswer("/gslb/quiet", GslbAnswer::to("http://node.held.test:" + std::to_string(cdn.port()) +
                                                  "/vod/quiet/index.m3u8"));
  RawClient client(io, static_cast<uint16_t>(server->listenPort()));
  client.send("GET /play?enc=base64&url=" + core::common::base64Encode(gslb.url("/gslb/quiet")) +
              "&multi=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  bool nodeLookedUp = false;
  for (int second = 0; second < 60 && !responseComplete(client.received()); ++second) {
    client.readUntil(responseComplete, std::chrono::milliseconds(20));
    // The play's look-up is the user's, beside the services' held names.
    for (const core::common::NameLookupOut& lookup : core::common::nameLookupsOut()) {
      if (lookup.host != "node.held.test") continue;
      nodeLookedUp = true;
      EXPECT_FALSE(lookup.engineService);
      EXPECT_TRUE(lookup.running);
    }
    clock->advanceSeconds(1);
  }
  EXPECT_TRUE(nodeLookedUp);
  ASSERT_TRUE(runUntil([&] {
    client.readUntil(responseComplete, std::chrono::milliseconds(5));
    return responseComplete(client.received());
  }));
  const std::string lookup = "name look-up of node.held.test did not answer within 8 s";
  EXPECT_EQ(statusLine(client.received()), "HTTP/1.1 504 Gateway Timeout");
  EXPECT_EQ(bodyOf(client.received()), "504 - Stream not opened: " + lookup);
  EXPECT_TRUE(services.logs.contains("Download timeout: " + lookup)) << services.logs.all();
}

// The test's stand-in for a name server that goes away and comes back:
// names under "net.test" are 127.0.0.1 while it answers, and "try again" at
// once while it is away (a resolver that answers SERVFAIL, a network
// without its uplink); "localhost" is 127.0.0.1 throughout.
std::atomic<bool> g_nameServerAway{false};

int switchedNameServer(const char* host, const char* service, const struct addrinfo* hints,
                       struct addrinfo** result) {
  const std::string name = host == nullptr ? std::string() : host;
  if (name == "localhost") return getaddrinfo("127.0.0.1", service, hints, result);
  if (!core::common::endsWith(name, ".net.test")) return EAI_NONAME;
  if (g_nameServerAway.load()) return EAI_AGAIN;
  return getaddrinfo("127.0.0.1", service, hints, result);
}

// A device with a network, unless a test takes its address away.
class NameServerInstalled {
 protected:
  NameServerInstalled() : scopedFacts(facts) {
    g_nameServerAway = false;
    core::common::setNameLookupFunction(&switchedNameServer);
  }
  ~NameServerInstalled() {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (core::common::nameLookupThreads() > 0 && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    core::common::setNameLookupFunction(nullptr);
  }

  core::common::FixedNetworkFacts facts;
  core::common::ScopedNetworkFacts scopedFacts;
};

// The time and report services, the load balancer and the plays all by
// name, of a name server that goes away for a minute.
class NameServerOutageTest : private NameServerInstalled, public VodDeliveryTest {
 protected:
  NameServerOutageTest() : VodDeliveryTest(json::Value(json::objectValue), true, "net.test") {}
  using NameServerInstalled::facts;

  // The load balancer's URL for the stream, by a host name of its own.
  std::string namedUrl(const std::string& name) {
    const std::string url = gslb.url("/gslb/" + name);
    const std::string loopback = "http://127.0.0.1:";
    return "http://" + name + ".net.test:" + url.substr(loopback.size());
  }
};

// Plays of a name fail while the name server does not answer, and say so;
// once it answers again the next play of that name is answered at once,
// though the plays and the services asked again and again meanwhile.
TEST_F(NameServerOutageTest, APlayWorksAgainAsSoonAsTheNameServerAnswers) {
  makeStream("p2", 1);
  makeStream("p3", 1);
  const std::string p2 = namedUrl("p2");
  g_nameServerAway = true;
  int outage = 0;
  for (int play = 0; play < 2; ++play) {
    SCOPED_TRACE(play);
    int waited = 0;
    const std::string answer = playAdvancing(p2, 40, waited);
    outage += waited;
    EXPECT_EQ(statusLine(answer).substr(0, 12), "HTTP/1.1 502") << answer;
    EXPECT_EQ(bodyOf(answer), "502 - Stream not opened: the name server did not answer for p2.net.test");
  }
  const std::string said = "(2:the name server did not answer for p2.net.test)";
  bool logged = false;
  for (const std::string& line : services.logs.lines()) {
    logged = logged || (line.find("]Resolve domain failed, host(p2.net.test), url(" + p2) != std::string::npos &&
                        core::common::endsWith(line, said));
  }
  EXPECT_TRUE(logged) << services.logs.all();
  for (; outage < 60; ++outage) {
    clock->advanceSeconds(1);
    io.restart();
    io.poll();
  }
  g_nameServerAway = false;
  clock->advanceSeconds(1);
  struct Row {
    std::string url;
    int bound;  // seconds
  };
  const Row rows[] = {{p2, 10}, {namedUrl("p3"), 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    int waited = 0;
    const std::string answer = playAdvancing(row.url, row.bound, waited);
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << "after " << waited << " s: " << answer;
  }
}

// A device with no address but loopback: the play says there is no
// network, not that the name server is silent or the name unknown.
TEST_F(NameServerOutageTest, APlayWithoutANetworkIsToldSo) {
  makeStream("p2", 1);
  g_nameServerAway = true;
  facts.networkAddress = false;
  int waited = 0;
  const std::string answer = playAdvancing(namedUrl("p2"), 40, waited);
  EXPECT_EQ(statusLine(answer).substr(0, 12), "HTTP/1.1 502") << answer;
  EXPECT_EQ(bodyOf(answer),
            "502 - Stream not opened: no network: the device has no address to reach the name server for p2.net.test");
}

TEST_F(VodDeliveryTest, AShortPlaySendsItsTrafficReportAndTheFirstPieceNamesTheNode) {
  const Stream stream = makeStream("short", 2);
  const std::string url = gslb.url("/gslb/short");
  ASSERT_EQ(statusLine(play(url)), "HTTP/1.1 200 OK");
  const auto channel = channelOf(url);
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(fetchSegment(channel->id(), 0) == stream.segments[0]);
  // Stopped a few seconds in, long before the first timed traffic report.
  RawClient stop(io, static_cast<uint16_t>(server->listenPort()));
  stop.send("GET /play/stop?enc=base64&url=" + core::common::base64Encode(url) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(bodyOf(stop.readResponses(1)), "Stop OK");

  ASSERT_TRUE(runUntil([&] { return !reports.requestsFor("/ClientTrafficInfo").empty(); })) << services.logs.all();
  const auto traffic = reports.requestsFor("/ClientTrafficInfo").front().queryParameters;
  EXPECT_GE(std::stoll(traffic.at("csize")), static_cast<long long>(stream.segments[0].size())) << "bytes from the node";

  const std::string node = std::to_string(cdn.port());
  bool firstPiece = false;
  for (const auto& request : reports.requestsFor("/ClientStageInfo")) {
    if (request.queryParameters.at("act") != "12") continue;
    firstPiece = true;
    EXPECT_EQ(request.queryParameters.at("ip"), "127.0.0.1");
    EXPECT_EQ(request.queryParameters.at("port"), node);
  }
  EXPECT_TRUE(firstPiece);
}

TEST_F(VodDeliveryTest, PieceTheNodeServedWronglyIsFetchedAgain) {
  const Stream stream = makeStream("wrong", 3);
  // The second piece of the second segment comes damaged once.
  CdnFault fault;
  fault.kind = CdnFault::kWrongBytes;
  fault.offset = kPieceSize;
  fault.length = 100;
  cdn.addFault(stream.paths[1], fault);
  const std::string url = gslb.url("/gslb/wrong");
  ASSERT_EQ(statusLine(play(url)), "HTTP/1.1 200 OK");
  const auto channel = channelOf(url);
  ASSERT_NE(channel, nullptr);
  for (int s = 0; s < 3; ++s) EXPECT_TRUE(fetchSegment(channel->id(), s) == stream.segments[static_cast<size_t>(s)]) << s;
  EXPECT_TRUE(services.logs.contains("Verify piece size/checksum failed"));
  EXPECT_GE(cdn.requestsFor(stream.paths[1]).size(), 2u);
}

TEST_F(VodDeliveryTest, PieceAPeerDeliveredWronglyComesFromTheNode) {
  const Stream stream = makeStream("peer", 4);
  const std::string url = gslb.url("/gslb/peer");
  ASSERT_EQ(statusLine(play(url)), "HTTP/1.1 200 OK");
  const auto channel = channelOf(url);
  ASSERT_NE(channel, nullptr);

  // Another peer that holds the whole stream; before the player asks for
  // anything it is asked for the first piece.
  auto journal = std::make_shared<std::vector<std::string>>();
  auto peerManager = std::make_shared<protocol::base::test::FakeManager>(
      io, channel->pool().get(), channel.get(), protocol::base::kProtocolWebsocket, journal);
  auto peer = std::make_shared<RecordingSession>(*peerManager, "peer");
  peer->address = "192.0.2.7:443";
  peer->connected = true;
  channel->onProtocolSessionOpen(peer);
  Message announcement;
  announcement.ranges.push_back({core::common::PieceKind::kPn, 4 * kPieces, stream.firstPieceId});
  channel->onProtocolSessionMessage(peer, announcement);
  ASSERT_TRUE(runUntil([&] { return !peer->requests().empty(); }));
  const PieceRequest asked = peer->requests().front();
  EXPECT_EQ(asked.segmentId, 0);
  EXPECT_EQ(asked.pieceId, stream.firstPieceId);

  // It answers with damaged bytes.
  Message answer;
  protocol::base::PieceResponse damaged;
  damaged.segmentId = 0;
  damaged.pieceId = asked.pieceId;
  damaged.pieceKind = core::common::PieceKind::kPn;
  damaged.data = stream.segments[0].substr(0, kPieceSize);
  damaged.data[4] = static_cast<char>(damaged.data[4] ^ 0x01);
  answer.responses.push_back(damaged);
  channel->onProtocolSessionMessage(peer, answer);

  // The player gets the source bytes, the piece from the node.
  EXPECT_TRUE(fetchSegment(channel->id(), 0) == stream.segments[0]);
  int askedAgain = 0;
  for (const PieceRequest& request : peer->requests()) askedAgain += request.pieceId == asked.pieceId ? 1 : 0;
  EXPECT_EQ(askedAgain, 1);
  for (const auto& known : channel->peers().others()) EXPECT_EQ(known->totalChecksumErrors, 1);
  EXPECT_FALSE(cdn.requestsFor(stream.paths[0]).empty());
}

// Four players read segments of a long stream in random order while the
// store holds at most 200 block files, so it overflows many times over and
// the players keep moving the urgent segment away from each other: every
// read is answered with the segment's exact bytes, none waits for a time-out.
TEST_F(VodDeliveryTest, RandomReadersOverAFullStoreGetEveryByte) {
  constexpr int64_t kSegments = 1500;
  constexpr size_t kReaders = 4;
  constexpr size_t kReadsEach = 250;
  testing_support::TempDir blocks;
  auto disk = std::make_shared<core::storage::DiskBucket>(blocks.file("blocks"));
  ASSERT_TRUE(disk->open());
  ASSERT_EQ(disk->maxBlocks(), 200u);
  store = disk;
  const Stream stream = makeStream("full", static_cast<int>(kSegments), 2, 1000);
  const std::string url = gslb.url("/gslb/full");
  ASSERT_EQ(statusLine(play(url)), "HTTP/1.1 200 OK");
  const auto channel = channelOf(url);
  ASSERT_NE(channel, nullptr);

  struct Reader {
    std::vector<int64_t> segments;
    size_t done = 0;
    std::unique_ptr<RawClient> client;
    int64_t startedMicros = 0;  // engine clock
    std::chrono::steady_clock::time_point startedReal;
  };
  std::mt19937 random(70);
  std::uniform_int_distribution<int64_t> pick(0, kSegments - 1);
  std::vector<Reader> readers(kReaders);
  for (Reader& reader : readers) {
    for (size_t i = 0; i < kReadsEach; ++i) reader.segments.push_back(pick(random));
  }

  int64_t slowestMicros = 0;
  double slowestRealMillis = 0;
  int64_t slowestSegment = -1;
  std::vector<std::string> failures;
  size_t finished = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (finished < kReaders && std::chrono::steady_clock::now() < deadline) {
    for (Reader& reader : readers) {
      if (reader.done == reader.segments.size()) continue;
      const int64_t segment = reader.segments[reader.done];
      if (!reader.client) {
        reader.client = std::make_unique<RawClient>(io, static_cast<uint16_t>(server->listenPort()));
        reader.startedMicros = core::common::getTimeMicros();
        reader.startedReal = std::chrono::steady_clock::now();
        reader.client->send("GET /play/slices/" + std::to_string(segment) + ".ts?id=" + channel->id() +
                            "&segment=" + std::to_string(segment) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      }
      const std::string& got = reader.client->readUntil(responseComplete, std::chrono::milliseconds(1));
      if (!responseComplete(got) && !reader.client->closedByPeer()) continue;
      if (!responseComplete(got) || statusLine(got) != "HTTP/1.1 200 OK" ||
          payloadOf(got) != stream.segments[static_cast<size_t>(segment)])
        failures.push_back("segment " + std::to_string(segment) + ": " + got.substr(0, 120));
      const int64_t waited = core::common::getTimeMicros() - reader.startedMicros;
      if (waited > slowestMicros) {
        slowestMicros = waited;
        slowestSegment = segment;
      }
      slowestRealMillis = std::max(
          slowestRealMillis,
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - reader.startedReal).count());
      reader.client.reset();
      if (++reader.done == reader.segments.size()) ++finished;
    }
    // The engine's time moves on with the rounds, slower than real time on a
    // busy machine, so its time-outs only fire for a read that really stalls.
    clock->advanceMillis(5);
  }
  std::string waiting;
  for (const Reader& reader : readers) {
    if (reader.done < reader.segments.size())
      waiting += " " + std::to_string(reader.segments[reader.done]) + "(" + std::to_string(reader.done) + " read)";
  }
  EXPECT_EQ(finished, kReaders) << "still waiting for segment(s):" << waiting;
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kReaders * kReadsEach
                                << " reads failed, the first: " << (failures.empty() ? "" : failures.front());
  // The store stayed within its files while it overflowed.
  const int evicted = services.logs.count("Clear expire block(");
  EXPECT_LE(disk->blockCount(), 200u);
  EXPECT_GT(evicted, 3 * 200);
  // Every answered request ended its wait.
  EXPECT_EQ(disk->pinnedCount(), 0u);
  std::printf("[ figures  ] %zu random reads by %zu players, %d blocks evicted from a store of %d block files: slowest "
              "%.1f ms of engine time (segment %ld), %.1f ms of real time\n",
              kReaders * kReadsEach, kReaders, evicted, 200, slowestMicros / 1000.0, static_cast<long>(slowestSegment),
              slowestRealMillis);
}

}  // namespace
}  // namespace logic::vod

#include "engine/protocol/cdn/manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/supernode/playlist_worker.h"
#include "engine/protocol/cdn/cdn_test_util.h"

namespace protocol::cdn {
namespace {

using protocol::base::Message;
using protocol::base::PieceRequest;
using protocol::base::test::ListenerEvent;
using test::Collector;
using test::makeStream;
using test::StreamShape;
using test::TestStream;

class ManagerTest : public test::CdnTestBase {
 protected:
  void SetUp() override {
    stream = makeStream(fixture, StreamShape());
    loadChannelMeta(stream, "/vod/index.m3u8");
  }

  void addNode(const std::string& name, const std::string& location) {
    json::Value node(json::objectValue);
    node["name"] = name;
    if (!location.empty()) node["location"] = location;
    context.gslbData["nodelist"].append(node);
  }

  std::vector<std::string> descriptions() const {
    std::vector<std::string> out;
    for (const auto& item : manager()->sessions()) out.push_back(item->description);
    return out;
  }
  std::vector<int32_t> indexes() const {
    std::vector<int32_t> out;
    for (const auto& item : manager()->sessions()) out.push_back(std::static_pointer_cast<Session>(item)->index());
    return out;
  }

  TestStream stream;
};

TEST_F(ManagerTest, WithoutANodeListOnlyThePrimarySessionFetches) {
  openPool();
  EXPECT_TRUE(manager()->isStable());
  EXPECT_EQ(manager()->protocolType(), protocol::base::kProtocolCdn);
  ASSERT_EQ(manager()->sessions().size(), 1u);
  EXPECT_TRUE(session(0)->primary());
  EXPECT_EQ(context.cdnTotalNodeCount, 1);
  EXPECT_TRUE(log.contains("protocol::cdn::Manager("));
  EXPECT_TRUE(log.contains("::Intialize total 1 session(s)"));
}

TEST_F(ManagerTest, TakesAtMostTheAllowedNodesAndNamesThePrimaryAfterItsOwnNode) {
  addNode("own", meta.metaUrl);
  addNode("unplaced", "");
  for (int i = 1; i <= 5; ++i) addNode(core::common::format("n%d", i), core::common::format("http://n%d.example/x.m3u8", i));
  context.cdnMultiMaxHost = 3;
  openPool();
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"unplaced", "n1", "n2"}));
  EXPECT_EQ(indexes(), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(session(1)->id, "http://n1.example/x.m3u8");
  EXPECT_EQ(session(1)->address, "n1.example:80");
  EXPECT_FALSE(session(1)->isConnected());
  EXPECT_EQ(context.cdnTotalNodeCount, 3);

  // Without several nodes per channel only the primary stays.
  context.cdnMultiRequest = false;
  pool->reopenCdn();
  EXPECT_EQ(descriptions(), std::vector<std::string>{"unplaced"});
  EXPECT_EQ(context.cdnTotalNodeCount, 1);
}

TEST_F(ManagerTest, RefusesNodesAtLocalAddressesUnlessTheAnswerCameFromThere) {
  addNode("local", "http://127.0.0.1:9/x.m3u8");
  addNode("remote", "http://10.9.8.7/x.m3u8");
  context.gslbServerIp = "198.51.100.1:80";
  allowLoopbackPeers(false);
  openPool();
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"", "remote"}));
  EXPECT_TRUE(log.contains("::Node(local) at local address refused, url(http://127.0.0.1:9/x.m3u8)"));

  context.gslbServerIp = "127.0.0.1:8080";
  pool->reopenCdn();
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"", "local", "remote"}));

  context.gslbServerIp = "198.51.100.1:80";
  allowLoopbackPeers(true);
  pool->reopenCdn();
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"", "local", "remote"}));
}

TEST_F(ManagerTest, ANodeWhoseNameLeadsHereIsAskedOnlyWhenTheAnswerCameFromHere) {
  // "node.test" resolves to the fixture's 127.0.0.1; the literal check of
  // node locations lets the name through.
  const core::supernode::ScopedHostAddressOverrides hosts(
      core::supernode::HostAddressTable{{"node.test", {"127.0.0.1"}}});
  const std::string port = std::to_string(fixture.port());
  fixture.setFile("/node/index.m3u8", stream.playlist);
  addNode("node-2", "http://node.test:" + port + "/node/index.m3u8");
  const struct {
    const char* gslbServer;
    bool allowLoopback;
    bool fetched;
  } cases[] = {
      {"198.51.100.1:80", false, false},
      {"127.0.0.1:8080", false, true},
      {"198.51.100.1:80", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.gslbServer) + (c.allowLoopback ? " allowed" : ""));
    context.gslbServerIp = c.gslbServer;
    allowLoopbackPeers(c.allowLoopback);
    const std::string refusal =
        "::[cdn::meta]Connect to local address(127.0.0.1:" + port + ") of host(node.test) refused";
    const int refusals = log.count(refusal);
    const size_t before = fixture.requestsFor("/node/index.m3u8").size();
    openPool();
    auto node = session(1);
    ASSERT_TRUE(node);
    clock->advanceSeconds(5);
    if (c.fetched) {
      ASSERT_TRUE(runUntil([&] { return node->isConnected(); }));
      EXPECT_EQ(fixture.requestsFor("/node/index.m3u8").size(), before + 1);
    } else {
      ASSERT_TRUE(runUntil([&] { return log.count(refusal) > refusals; }));
      settle();
      EXPECT_FALSE(node->isConnected());
      EXPECT_EQ(fixture.requestsFor("/node/index.m3u8").size(), before);
    }
    pool->close();
  }
}

TEST_F(ManagerTest, StreamChannelsGetStreamSessionsFromTheirFactory) {
  context.selectorType = "stream";
  addNode("source-2", "rtmp://10.0.0.2/live/x");
  openPool();
  EXPECT_TRUE(manager()->sessions().empty());
  EXPECT_TRUE(log.contains("::No real-time stream transport available, channel(channel-7)"));

  std::vector<std::string> urls;
  Manager::setStreamSessionFactory([&](Manager& owner, const std::string& url) {
    urls.push_back(url);
    return std::make_shared<protocol::base::Session>(owner, url.empty() ? meta.metaUrl : url);
  });
  pool->reopenCdn();
  EXPECT_EQ(urls, (std::vector<std::string>{"", "rtmp://10.0.0.2/live/x"}));
  EXPECT_EQ(manager()->sessions().size(), 2u);
  EXPECT_TRUE(manager()->sessions().front()->opened);
  Manager::setStreamSessionFactory(nullptr);
}

TEST_F(ManagerTest, ANodeLoadsItsPlaylistFiveSecondsAfterOpening) {
  allowLoopbackPeers(true);
  fixture.setFile("/node/index.m3u8", stream.playlist);
  addNode("node-2", fixture.url("/node/index.m3u8"));
  openPool();
  auto node = session(1);
  EXPECT_FALSE(node->isConnected());
  clock->advanceMillis(4999);
  settle();
  EXPECT_TRUE(fixture.requestsFor("/node/index.m3u8").empty());
  clock->advanceMillis(1);
  ASSERT_TRUE(runUntil([&] { return node->isConnected(); }));
  EXPECT_EQ(node->address, "127.0.0.1:" + std::to_string(fixture.port()));
  EXPECT_EQ(node->meta().segments.size(), 2u);
  EXPECT_EQ(node->meta().channelId, "channel-7");
  ASSERT_EQ(listener.count(ListenerEvent::kSessionOpen), 2u);
  EXPECT_EQ(listener.events.back().session, node);
  EXPECT_TRUE(log.contains("::[vod]Meta complete OK, url(" + fixture.url("/node/index.m3u8") + "), channel(channel-7)"));

  // It fetches pieces of the channel's meta from its own node.
  Collector collector(listener, meta);
  collector.request(node, 101, {stream.segments[1].pieceIds[1]});
  ASSERT_TRUE(runUntil([&] { return collector.done(); }));
  EXPECT_EQ(fixture.requestsFor("/vod/seg101.ts").size(), 1u);
}

// A node's playlist is as long as the channel's: a large one is read on the
// pool's playlist worker, and a reading that comes back after the session
// closed is dropped.
TEST_F(ManagerTest, ALargeNodePlaylistIsReadOffTheLoop) {
  allowLoopbackPeers(true);
  StreamShape shape;
  shape.segments = 1000;
  shape.pieces = 1;
  shape.pieceSize = 188;
  shape.prefix = "/big/";
  const TestStream big = makeStream(fixture, shape);
  ASSERT_GT(big.playlist.size(), core::supernode::PlaylistWorker::kInlineBytes);
  fixture.setFile("/node/index.m3u8", big.playlist);
  core::supernode::PlaylistWorker worker(io);
  for (const bool closeWhileReading : {false, true}) {
    SCOPED_TRACE(closeWhileReading ? "closed while reading" : "read");
    context.gslbData["nodelist"] = json::Value(json::arrayValue);
    addNode("node-2", fixture.url("/node/index.m3u8"));
    const int completes = log.count("::[vod]Meta complete OK");
    openPool();
    pool->setPlaylistWorker(&worker);
    const size_t opens = listener.count(ListenerEvent::kSessionOpen);
    auto node = session(1);
    clock->advanceSeconds(5);
    ASSERT_TRUE(runUntil([&] { return log.count("::[vod]Meta complete OK") > completes; }));
    // Read inline, the node would be connected by now.
    EXPECT_FALSE(node->isConnected());
    if (closeWhileReading) pool->close();
    ASSERT_TRUE(runUntil([&] { return closeWhileReading ? worker.pending() == 0 : node->isConnected(); }));
    settle();
    EXPECT_EQ(node->isConnected(), !closeWhileReading);
    EXPECT_EQ(node->meta().segments.size(), closeWhileReading ? 0u : 1000u);
    // A reading dropped leaves the session to fetch again.
    EXPECT_EQ(node->meta().baseUrl.empty(), closeWhileReading);
    EXPECT_EQ(listener.count(ListenerEvent::kSessionOpen), opens + (closeWhileReading ? 0u : 1u));
    if (!closeWhileReading) {
      EXPECT_EQ(node->meta().channelId, "channel-7");
      EXPECT_EQ(node->meta().segments.back().id, 1099);
    }
    pool->close();
  }
}

TEST_F(ManagerTest, ANodeWhosePlaylistNeverLoadsTriesThreeTimes) {
  allowLoopbackPeers(true);
  addNode("node-2", fixture.url("/node/missing.m3u8"));
  openPool();
  auto node = session(1);
  for (size_t expected = 1; expected <= 3; ++expected) {
    clock->advanceMillis(expected == 1 ? 5000 : 10000);
    ASSERT_TRUE(runUntil([&] { return fixture.requestsFor("/node/missing.m3u8").size() == expected; }));
    settle();
  }
  EXPECT_TRUE(log.contains("::[vod]Meta complete FAILED"));
  EXPECT_TRUE(log.contains("::[vod]Meta timeout for url(" + fixture.url("/node/missing.m3u8") +
                           "), channel(channel-7), 3 try times, retry again ..."));
  clock->advanceMillis(10000);
  ASSERT_TRUE(runUntil([&] { return log.contains("4 try times, meta failed"); }));
  clock->advanceSeconds(60);
  settle();
  EXPECT_EQ(fixture.requestsFor("/node/missing.m3u8").size(), 3u);
  EXPECT_FALSE(node->isConnected());
  // It has fetched before: waking it does nothing.
  manager()->activateIdleSessions();
  settle();
  EXPECT_EQ(fixture.requestsFor("/node/missing.m3u8").size(), 3u);
}

TEST_F(ManagerTest, AnEmptyPlaylistLeavesTheNodeUnconnected) {
  allowLoopbackPeers(true);
  fixture.setFile("/node/index.m3u8", "<html>busy</html>");
  addNode("node-2", fixture.url("/node/index.m3u8"));
  openPool();
  clock->advanceSeconds(5);
  ASSERT_TRUE(runUntil([&] { return log.contains("::[vod]Parse meta response failed, url("); }));
  EXPECT_FALSE(session(1)->isConnected());
}

TEST_F(ManagerTest, ANodeOnAnotherHostFetchesTheChannelsPathsThere) {
  allowLoopbackPeers(true);
  testing_support::CdnFixture other;
  const std::string otherHost = "127.0.0.1:" + std::to_string(other.port());
  StreamShape shape;
  shape.prefix = "/n/";
  auto nodeStream = makeStream(other, shape);
  // The node's playlist names its segments with absolute URLs that carry
  // the node's own "path" and "proxy" values.
  std::string playlist = nodeStream.playlist;
  core::common::replaceAll(playlist, "seg100.ts", "http://" + otherHost + "/n/seg100.ts?path=p1&proxy=x&other=y");
  other.setFile("/node/index.m3u8", playlist);
  other.setFile("/vod/seg101.ts", stream.segments[1].bytes);
  addNode("node-2", other.url("/node/index.m3u8"));
  openPool();
  auto node = session(1);
  clock->advanceSeconds(5);
  ASSERT_TRUE(runUntil([&] { return node->isConnected(); }));

  Collector collector(listener, meta);
  collector.request(node, 101, {stream.segments[1].pieceIds[4]});
  ASSERT_TRUE(runUntil([&] { return collector.done(); }));
  const auto requests = other.requestsFor("/vod/seg101.ts");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/vod/seg101.ts?path=p1&proxy=x&appid=3003&ozm=976");
  EXPECT_TRUE(fixture.requestsFor("/vod/seg101.ts").empty());
}

TEST_F(ManagerTest, NodesOfALiveChannelUseTheBackupPathOfTheirIndex) {
  allowLoopbackPeers(true);
  testing_support::CdnFixture backup;
  StreamShape shape;
  shape.segmentTag = "#EXT-VEXA-PATH1:" + backup.url("/backup/%s");
  meta = core::supernode::MetaData();
  meta.type = core::common::ChannelKind::kLive;
  meta.channelId = "channel-7";
  meta.verifyMethod = 1;
  stream = makeStream(fixture, shape);
  loadChannelMeta(stream, "/live/index.m3u8");
  ASSERT_EQ(meta.segments[0].backupUrls.at(0), backup.url("/backup/seg100.ts"));
  for (const auto& segment : stream.segments) backup.setFile("/backup/seg" + std::to_string(segment.id) + ".ts", segment.bytes);
  fixture.setFile("/node/index.m3u8", stream.playlist);
  addNode("node-2", fixture.url("/node/index.m3u8"));
  context.selectorType = "liv";
  openPool();
  auto node = session(1);
  clock->advanceSeconds(5);
  ASSERT_TRUE(runUntil([&] { return node->isConnected(); }));

  Collector collector(listener, meta);
  collector.request(node, 100, {stream.segments[0].pieceIds[0]});
  ASSERT_TRUE(runUntil([&] { return collector.done(); }));
  EXPECT_EQ(backup.requestsFor("/backup/seg100.ts").size(), 1u);
  EXPECT_TRUE(fixture.requestsFor("/live/seg100.ts").empty());
  EXPECT_TRUE(log.contains("::[live]Using backup url from meta, index(0), url(" + backup.url("/backup/seg100.ts") + ")"));
}

TEST_F(ManagerTest, AnAttachedNodeFetchesFromTheBackupPathOfADirectMeta) {
  allowLoopbackPeers(true);
  testing_support::CdnFixture backup;
  StreamShape shape;
  shape.segmentTag = "#EXT-VEXA-PATH1:" + backup.url("/backup/%s");
  meta = core::supernode::MetaData();
  meta.direct = true;
  meta.channelId = "channel-7";
  meta.verifyMethod = 1;
  stream = makeStream(fixture, shape);
  loadChannelMeta(stream, "/vod/index.m3u8");
  for (const auto& segment : stream.segments) backup.setFile("/backup/seg" + std::to_string(segment.id) + ".ts", segment.bytes);
  addNode("attached", meta.metaUrl + "?__ozm_attach__=0");
  openPool();
  auto attached = session(1);
  ASSERT_TRUE(attached->isConnected());
  EXPECT_EQ(attached->speed(), 1);
  // It reads the channel's segments: it holds no copy of them.
  EXPECT_TRUE(attached->meta().segments.empty());
  EXPECT_EQ(attached->meta().channelId, "channel-7");
  EXPECT_EQ(listener.count(ListenerEvent::kSessionOpen), 2u);

  // Direct metas number their segments from 0.
  Collector collector(listener, meta);
  collector.request(attached, 0, {meta.segments[0].pieces[2].id});
  ASSERT_TRUE(runUntil([&] { return collector.done(); }));
  EXPECT_EQ(backup.requestsFor("/backup/seg100.ts").size(), 1u);
  EXPECT_TRUE(fixture.requestsFor("/vod/seg100.ts").empty());
}

}  // namespace
}  // namespace protocol::cdn

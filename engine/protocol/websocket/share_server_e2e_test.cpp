// The peer exchange's handshake against a strict real peer: the npm package
// ws (run with node) connects to the share server, and answers the active
// sessions of the manager, on 127.0.0.1 and 127.0.0.2; and the share server
// under connections that never finish their upgrade, from many loopback
// addresses (127.0.0.2 on), with a real peer trying to get in.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/common/text.h"
#include "engine/core/supernode/websocket_test_support.h"
#include "engine/protocol/websocket/manager_test_fixture.h"
#include "testing/process.h"
#include "testing/source_tree.h"
#include "testing/temp_dir.h"

namespace protocol::websocket {
namespace {

using namespace test;

std::string sharePeerScript() {
  return std::string(testing_support::kSourceRoot) + "/engine/protocol/websocket/testdata/share_peer.js";
}

std::vector<std::string> outputLines(const std::string& text) {
  std::vector<std::string> out;
  core::common::splitToVector(text, out, '\n', -1, true);
  return out;
}

std::string hexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char byte : bytes) {
    out += kDigits[(static_cast<unsigned char>(byte) >> 4) & 0xF];
    out += kDigits[static_cast<unsigned char>(byte) & 0xF];
  }
  return out;
}

class ShareServerE2E : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    node = testing_support::findProgram("node");
    ASSERT_FALSE(node.empty()) << "node is needed: run scripts/install-deps";
    open();
    ASSERT_TRUE(awaitAnswers(1));
  }

  // A ws client of the share server; its output goes to "<name>.log".
  void startClient(const std::string& name, const nlohmann::json& headers, const std::string& query = "",
                   const char* behaviour = "stay") {
    const std::string url = "ws://127.0.0.1:" + std::to_string(manager->sharePort()) + kExchangePath + query;
    peers.push_back(std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{node, sharePeerScript(), testing_support::kNodeModules, "client", url,
                                 headers.dump(), behaviour},
        dir.file(name + ".log")));
  }
  std::vector<std::string> output(const std::string& name) const {
    return outputLines(testing_support::readFile(dir.file(name + ".log")));
  }
  // Runs the loop until the client printed a line starting with prefix.
  bool awaitLine(const std::string& name, const std::string& prefix) {
    return runUntil(
        io,
        [&] {
          for (const std::string& line : output(name))
            if (line.rfind(prefix, 0) == 0) return true;
          return false;
        },
        std::chrono::seconds(20));
  }
  std::string lineStarting(const std::string& name, const std::string& prefix) const {
    for (const std::string& line : output(name))
      if (line.rfind(prefix, 0) == 0) return line;
    return "";
  }

  static nlohmann::json headersOf(const std::string& id) {
    return {{"X-KZRB-Client-Id", id}, {"X-KZRB-Business-Params", "playType=vod&p2pGroupId=group-1"}};
  }

  std::string node;
  testing_support::TempDir dir;
  std::vector<std::unique_ptr<testing_support::ChildProcess>> peers;
};

TEST_F(ShareServerE2E, AnUpgradeCarriesTheSevenHandshakeHeadersAndThePeerListFollows) {
  startClient("peer", headersOf("node-peer-1"));
  ASSERT_TRUE(awaitLine("peer", "UPGRADE ")) << testing_support::readFile(dir.file("peer.log"));
  const std::string upgrade = lineStarting("peer", "UPGRADE ");
  ASSERT_EQ(upgrade.rfind("UPGRADE 101 ", 0), 0u) << upgrade;
  const nlohmann::json headers = nlohmann::json::parse(upgrade.substr(12));
  const nlohmann::json expected = {
      {"x-kzrb-client-id", manager->peerId},
      {"x-kzrb-client-module", "OZM"},
      {"x-kzrb-client-version", "0.9.76"},
      {"x-kzrb-protocol-version", "1.0"},
      {"x-kzrb-business-params", "playType=vod&p2pGroupId=group-1"},
      {"x-kzrb-os-platform", "ios"},
      {"x-kzrb-hardware-platform", "iPhone"},
  };
  EXPECT_EQ(headers, expected);
  EXPECT_EQ(listener.count(ListenerEvent::kSessionOpen), 0u);

  clock->advanceMillis(10);
  ASSERT_TRUE(awaitLine("peer", "BINARY "));
  EXPECT_EQ(lineStarting("peer", "BINARY "), "BINARY " + hexOf(std::string(20, '\0')));
  EXPECT_EQ(lineStarting("peer", "TEXT "), "");  // the id came as a header: no JSON
  ASSERT_EQ(listener.count(ListenerEvent::kSessionOpen), 1u);
  const auto& session = listener.events.back().session;
  EXPECT_EQ(session->id, "node-peer-1");
  EXPECT_EQ(session->description, "-/--NaN");
  EXPECT_EQ(context.websocketTotalNodeCount, 1);
}

TEST_F(ShareServerE2E, AnIdOnlyInTheQueryGetsTheValuesAsJsonThenThePeerListThenTheChannelHears) {
  startClient("peer", nlohmann::json::object(),
              "?xKzrbClientId=node-peer-2&xKzrbBusinessParams=playType%3Dvod%26p2pGroupId%3Dgroup-1&"
              "xKzrbClientModule=WEB&xKzrbClientVersion=2.1&xKzrbHardwarePlatform=pc");
  ASSERT_TRUE(awaitLine("peer", "UPGRADE 101 "));
  settle();
  EXPECT_EQ(lineStarting("peer", "TEXT "), "");
  EXPECT_EQ(listener.count(ListenerEvent::kSessionOpen), 0u);

  clock->advanceMillis(10);
  ASSERT_TRUE(awaitLine("peer", "BINARY "));
  const std::vector<std::string> lines = output("peer");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind("TEXT ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("BINARY ", 0), 0u) << lines[2];
  const nlohmann::json values = nlohmann::json::parse(lines[1].substr(5));
  const nlohmann::json expected = {
      {"xKzrbClientId", manager->peerId},
      {"xKzrbClientModule", "OZM"},
      {"xKzrbClientVersion", "0.9.76"},
      {"xKzrbProtocolVersion", "1.0"},
      {"xKzrbBusinessParams", "playType=vod&p2pGroupId=group-1"},
      {"xKzrbOsPlatform", "ios"},
      {"xKzrbHardwarePlatform", "iPhone"},
  };
  EXPECT_EQ(values, expected);
  ASSERT_EQ(listener.count(ListenerEvent::kSessionOpen), 1u);
  EXPECT_EQ(listener.events.back().session->description, "pc/WEB-2.1");
}

TEST_F(ShareServerE2E, AnIdWithCapitalsIsClosedTenMillisecondsLaterAndTheChannelTold) {
  startClient("peer", headersOf("Node-Peer-3"));
  ASSERT_TRUE(awaitLine("peer", "UPGRADE 101 "));
  EXPECT_EQ(manager->peers().count("node-peer-3"), 1u);
  EXPECT_TRUE(log.contains("Check same client failed, remote peer id not match(Node-Peer-3/node-peer-3)"));
  clock->advanceMillis(10);
  ASSERT_TRUE(awaitLine("peer", "CLOSE"));
  EXPECT_EQ(listener.count(ListenerEvent::kSessionClose), 1u);
  EXPECT_EQ(listener.count(ListenerEvent::kSessionOpen), 0u);
}

TEST_F(ShareServerE2E, ConnectionsWithoutAnIdOrWithALiveIdOrBeyondMaxPeersGetNoUpgrade) {
  startClient("no-id", {{"X-KZRB-Business-Params", "playType=vod&p2pGroupId=group-1"}});
  ASSERT_TRUE(awaitLine("no-id", "CLOSE"));
  EXPECT_EQ(lineStarting("no-id", "UPGRADE"), "");
  EXPECT_TRUE(log.contains("Invalid kzrb request, no peer id, refused from(127.0.0.1:"));

  startClient("first", headersOf("node-peer-4"));
  ASSERT_TRUE(awaitLine("first", "UPGRADE 101 "));
  startClient("same-id", headersOf("NODE-PEER-4"));
  ASSERT_TRUE(awaitLine("same-id", "CLOSE"));
  EXPECT_EQ(lineStarting("same-id", "UPGRADE"), "");
  EXPECT_TRUE(log.contains("X-KZRB-Client-Id: node-peer-4 already connected, refused from(127.0.0.1:"));

  manager->setMaxPeers(1);
  startClient("one-too-many", headersOf("node-peer-5"));
  ASSERT_TRUE(awaitLine("one-too-many", "CLOSE"));
  EXPECT_EQ(lineStarting("one-too-many", "UPGRADE"), "");
  EXPECT_TRUE(log.contains("Too many active session, refused id(node-peer-5) from(127.0.0.1:"));
  EXPECT_EQ(lineStarting("first", "CLOSE"), "");  // the live one stays
}

TEST_F(ShareServerE2E, AConnectionClosedBeforeTheSessionTimerIsNeverAnnounced) {
  startClient("peer", headersOf("node-peer-6"), "", "close");
  ASSERT_TRUE(runUntil(io, [&] { return log.contains("Passive session(node-peer-6, 127.0.0.1:"); }));
  clock->advanceMillis(10);
  settle();
  EXPECT_EQ(listener.count(ListenerEvent::kSessionOpen), 0u);
  EXPECT_TRUE(manager->peers().at("node-peer-6")->session == nullptr);
}

TEST_F(ShareServerE2E, ActiveSessionsPassOnlyWithTheListedIdAndOurGroup) {
  const nlohmann::json answers = nlohmann::json::array({
      {{"X-KZRB-Client-Id", "PEER-ONE"}, {"X-KZRB-Business-Params", "playType=vod&p2pGroupId=group-1"}},
      {{"X-KZRB-Client-Id", "peer-two"}, {"X-KZRB-Business-Params", "playType=vod"}},
      {{"X-KZRB-Client-Id", "peer-three"}, {"X-KZRB-Business-Params", "p2pGroupId=group-1&anything=else"},
       {"X-KZRB-Hardware-Platform", "tv"}},
  });
  const std::string portFile = dir.file("ports");
  testing_support::ChildProcess servers(
      {node, sharePeerScript(), testing_support::kNodeModules, "server", portFile, answers.dump()},
      dir.file("servers.log"));
  ASSERT_TRUE(runUntil(io, [&] { return !testing_support::readFile(portFile).empty(); }, std::chrono::seconds(20)))
      << testing_support::readFile(dir.file("servers.log"));
  std::vector<std::string> ports;
  core::common::splitToVector(testing_support::readFile(portFile), ports, ',');
  ASSERT_EQ(ports.size(), 3u);

  manager->readTrackerAnswer(trackerAnswer({trackerEntry("peer-one", "127.0.0.2", std::stoi(ports[0])),
                                            trackerEntry("peer-two", "127.0.0.2", std::stoi(ports[1])),
                                            trackerEntry("peer-three", "127.0.0.2", std::stoi(ports[2]))}));
  ASSERT_TRUE(runUntil(io, [&] { return log.count("Active session(") >= 3; })) << log.all();
  EXPECT_TRUE(log.contains("Check same client failed, remote peer id not match(PEER-ONE/peer-one)"));
  EXPECT_TRUE(log.contains("Check same client failed, id(peer-two), remote business p2p group id not found"));
  ASSERT_EQ(listener.count(ListenerEvent::kSessionOpen), 1u);
  EXPECT_EQ(listener.events.back().session->id, "peer-three");
  EXPECT_EQ(listener.events.back().session->description, "tv/--NaN");
  // ws saw our handshake values (it says so once it has answered).
  const std::string connection = "CONNECTION 2 " + manager->peerId + " playType=vod&p2pGroupId=group-1";
  EXPECT_TRUE(runUntil(
      io, [&] { return testing_support::readFile(dir.file("servers.log")).find(connection) != std::string::npos; },
      std::chrono::seconds(20)))
      << testing_support::readFile(dir.file("servers.log"));

  clock->advanceMillis(10);
  ASSERT_TRUE(runUntil(io, [&] { return listener.count(ListenerEvent::kSessionClose) == 2; }));
  EXPECT_EQ(manager->peers().at("peer-one")->session, nullptr);
  EXPECT_EQ(manager->peers().at("peer-two")->session, nullptr);
  EXPECT_NE(manager->peers().at("peer-three")->session, nullptr);
}

TEST_F(ShareServerE2E, SilentAndSlowDripConnectionsLockNoRealPeerOutPastTheUpgradeDeadline) {
  // 64 silent and 64 slow-drip connections, each from an address of its own:
  // the first 64 take every slot, the others are refused.
  Server& server = manager->shareServer();
  ASSERT_EQ(server.maxConnections, 64u);
  const int64_t deadline = server.upgradeTimeout;
  ASSERT_EQ(deadline, 5'000'000);
  std::vector<std::unique_ptr<core::supernode::testing_websocket::RawPeer>> silent;
  std::vector<std::unique_ptr<core::supernode::testing_websocket::RawPeer>> drip;
  for (int i = 0; i < 128; ++i) {
    auto peer = std::make_unique<core::supernode::testing_websocket::RawPeer>(io);
    ASSERT_TRUE(peer->connect(static_cast<uint16_t>(manager->sharePort()), "127.0.0." + std::to_string(2 + i)));
    ASSERT_TRUE(runUntil(io, [&] { return server.connections.size() + server.refusedConnections == size_t(i) + 1; }))
        << i;
    (i % 2 == 0 ? silent : drip).push_back(std::move(peer));
  }
  EXPECT_EQ(server.connections.size(), 64u);
  EXPECT_EQ(server.refusedConnections, 64u);

  // The real peer tries once a second while it is refused; the drips send a
  // byte of an upgrade request every second.
  const std::string request = "GET /kzrb-exchange-connection HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const int64_t start = core::common::getTimeMicros();
  int64_t upgradedAt = -1;
  for (int attempt = 0; attempt <= 10 && upgradedAt < 0; ++attempt) {
    if (attempt > 0) {
      for (const auto& peer : drip) peer->write(request.substr(static_cast<size_t>(attempt - 1), 1));
      advanceSeconds(1);
    }
    const std::string name = "peer-" + std::to_string(attempt);
    startClient(name, headersOf("node-peer-7"));
    ASSERT_TRUE(runUntil(
        io, [&] { return !lineStarting(name, "UPGRADE ").empty() || !lineStarting(name, "CLOSE").empty(); },
        std::chrono::seconds(20)))
        << testing_support::readFile(dir.file(name + ".log"));
    if (lineStarting(name, "UPGRADE ").rfind("UPGRADE 101 ", 0) == 0) upgradedAt = core::common::getTimeMicros();
  }
  ASSERT_GE(upgradedAt, 0) << log.all();
  EXPECT_LE(upgradedAt - start, deadline + 1'000'000);
  const auto allClosed = [](const auto& peers) {
    return std::all_of(peers.begin(), peers.end(), [](const auto& peer) { return peer->eof; });
  };
  EXPECT_TRUE(runUntil(io, [&] { return allClosed(silent) && allClosed(drip); }));

  // Refusals: at most one line a second, and the lines count them all.
  advanceSeconds(1);
  const std::regex refused("::\\[share\\]Too many connections\\(\\d+\\), closed (\\d+) new connection");
  int lines = 0;
  uint64_t counted = 0;
  for (const std::string& line : log.lines()) {
    std::smatch match;
    if (!std::regex_search(line, match, refused)) continue;
    ++lines;
    counted += std::stoull(match[1]);
  }
  const int64_t seconds = (core::common::getTimeMicros() - start) / 1'000'000;
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, seconds + 1);
  EXPECT_EQ(counted, server.refusedConnections);
  EXPECT_GT(server.refusedConnections, 64u);  // the real peer was refused at first
  std::cout << "real peer upgraded " << (upgradedAt - start) / 1000 << " ms after the slots were taken; " << lines
            << " refusal line(s) for " << server.refusedConnections << " refused connections\n";
}

}  // namespace
}  // namespace protocol::websocket

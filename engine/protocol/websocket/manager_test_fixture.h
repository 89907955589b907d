#pragma once
// The WebSocket manager of a channel's pool on simulated time, with a tracker
// fixture on 127.0.0.1, a listener that stands in for the channel, and peers
// on the test's loop that connect to the share server.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/common/clock.h"
#include "engine/core/common/network.h"
#include "engine/core/common/timer.h"
#include "engine/core/supernode/context.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/meta.h"
#include "engine/core/supernode/websocket_test_support.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/base/session_test_util.h"
#include "engine/protocol/websocket/manager.h"
#include "engine/protocol/websocket/session.h"
#include "engine/tools/upnp/map_service.h"
#include "testing/tracker_fixture.h"

namespace protocol::websocket::test {

using core::common::runUntil;
using protocol::base::test::ListenerEvent;

// Records what the manager asks of the home router.
class RecordingMapService : public tools::upnp::MapService {
 public:
  explicit RecordingMapService(boost::asio::io_context& io)
      : tools::upnp::MapService(io, nullptr, {boost::asio::ip::make_address("127.0.0.1"), 1}, 1) {}
  void map(const tools::upnp::MapInfo& info) override { calls.push_back(info); }
  void stop() override { stopped = true; }

  std::vector<tools::upnp::MapInfo> calls;
  bool stopped = false;
};

inline nlohmann::json trackerEntry(const std::string& peerId, const std::string& userIp, int port) {
  return {{"peerid", peerId}, {"userip", userIp}, {"pport", port}, {"inip", "10.1.1.1"}, {"inport", port},
          {"protocol", 33},   {"weight", 1},      {"termid", 2}};
}

inline std::string trackerAnswer(const std::vector<nlohmann::json>& entries, const std::string& host = "203.0.113.7") {
  return nlohmann::json{{"status", 200}, {"host", host}, {"peerlist", entries}}.dump();
}

class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    core::common::NetworkInterface loopback;
    loopback.name = "lo";
    loopback.address.emplace_back("127.0.0.1", 0);
    core::common::NetworkInterface card;
    card.name = "eth0";
    // A loopback address other than 127.0.0.1, so that connecting to "our"
    // address never leaves the machine.
    card.address.emplace_back("127.0.0.5", 0);
    facts.interfaces = {loopback, card};

    context.trackerServerHost = tracker.host();
    context.selectorType = "vod";
    context.moduleVersion = "OZM-0.9.76";
    context.p2pMaxPeers = 10;
    context.heartbeatInterval = 30;
    context.country = "CN";
    context.province = 11;
    context.city = 22;
    context.isp = 3;
    context.playingPosition = 42;
    context.osType = "ios";
    context.deviceType = "iPhone";
    meta.p2pGroupId = "group-1";
    meta.channelId = "channel-1";
    pool = std::make_shared<protocol::base::Pool>(environment, context, meta, io, &listener);
    manager = std::make_shared<Manager>(io, pool.get(), &listener);
  }

  void TearDown() override {
    for (const auto& client : clients) client->close();
    manager->close();
  }

  void open() {
    manager->open();
    manager->setMaxPeers(context.p2pMaxPeers);
  }

  // Runs the loop until the manager has handled count tracker answers.
  bool awaitAnswers(int count) {
    return runUntil(io, [&] { return log.count("Http complete for tag(websocket::tracker)") >= count; });
  }
  void settle() { io.run_for(std::chrono::milliseconds(30)); }
  void advanceSeconds(double seconds) {
    clock->advanceSeconds(seconds);
    settle();
  }

  // A peer on the test's loop that connects to the share server with the
  // given request headers.
  std::shared_ptr<core::supernode::WebSocketClient> connectPeer(const std::map<std::string, std::string>& headers,
                                                                const std::string& query = "") {
    auto client = std::make_shared<core::supernode::WebSocketClient>(io, &peerEvents);
    client->requestHeaders = headers;
    client->connect("ws://127.0.0.1:" + std::to_string(manager->sharePort()) + kExchangePath + query);
    clients.push_back(client);
    return client;
  }
  std::map<std::string, std::string> peerHeaders(const std::string& id) const {
    return {{"X-KZRB-Client-Id", id}, {"X-KZRB-Business-Params", "playType=vod&p2pGroupId=group-1"}};
  }

  std::vector<std::string> connectOrder() const {
    std::vector<std::string> order;
    const std::regex tried("Try to connect to remote peer\\(([^)]*)\\)");
    for (const std::string& line : log.lines()) {
      std::smatch match;
      if (std::regex_search(line, match, tried)) order.push_back(match[1]);
    }
    return order;
  }

  protocol::base::test::LogCapture log;
  core::common::ScopedManualClock clock;
  core::common::FixedNetworkFacts facts;
  core::common::ScopedNetworkFacts scopedFacts{facts};
  testing_support::TrackerFixture tracker;
  boost::asio::io_context io;
  core::supernode::Enviroment environment;
  core::supernode::Context context;
  core::supernode::MetaData meta;
  protocol::base::test::RecordingListener listener;
  std::shared_ptr<protocol::base::Pool> pool;
  std::shared_ptr<Manager> manager;
  core::supernode::testing_websocket::ClientRecorder peerEvents;
  std::vector<std::shared_ptr<core::supernode::WebSocketClient>> clients;
};

}  // namespace protocol::websocket::test

#pragma once
// RTMFP managers of channels on simulated time: the rendezvous stand-in and
// the gather and selector services on 127.0.0.1, and nodes (a channel's
// context, meta, pool and manager with a recording listener) that share the
// process's one stack, as every manager of an engine does. The loop is
// turned a millisecond of real time at a time while the manual clock moves
// on by a step, so the stack's poll waits, its timers, the sessions' ticks
// and the discovery timers all run on simulated time.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/global_configure.h"
#include "engine/core/common/network.h"
#include "engine/core/common/timer.h"
#include "engine/core/supernode/context.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/meta.h"
#include "engine/protocol/base/peer_address.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/base/session_test_util.h"
#include "engine/protocol/rtmfp/manager.h"
#include "engine/protocol/rtmfp/manager_impl.h"
#include "engine/protocol/rtmfp/session.h"
#include "engine/protocol/rtmfp/stack_holder.h"
#include "rtmfplib/source/rtmfpstack/include/settings.h"
#include "testing/rtmfp_rendezvous.h"
#include "testing/service_fixtures.h"

namespace protocol::rtmfp::test {

using protocol::base::test::ListenerEvent;

// One channel's side: its context, meta, pool and RTMFP manager.
struct Node {
  core::supernode::Enviroment environment;
  core::supernode::Context context;
  core::supernode::MetaData meta;
  protocol::base::test::RecordingListener listener;
  std::shared_ptr<protocol::base::Pool> pool;
  std::shared_ptr<Manager> manager;

  ManagerImpl& impl() const { return *manager->impl(); }
  // The sessions of the far peer: admitted, else opened; null when none.
  std::shared_ptr<Session> sessionFor(const std::string& farPeerId) const {
    const std::optional<PeerId> id = parsePeerId(farPeerId);
    if (!id || manager->impl() == nullptr) return nullptr;
    for (const auto* table : {&impl().admittedSessions(), &impl().openedSessions()}) {
      auto it = table->find(*id);
      if (it != table->end()) return it->second;
    }
    return nullptr;
  }
  size_t count(ListenerEvent::Kind kind) const { return listener.count(kind); }
};

class RtmfpFixture : public ::testing::Test {
 protected:
  RtmfpFixture() {
    configureCreated_ = core::common::GlobalConfigure::createInstance();
    auto& configuration = core::common::GlobalConfigure::instance()->configuration;
    savedConfiguration_ = configuration;
    configuration[protocol::base::kAllowLoopbackPeersKey] = true;

    core::common::NetworkInterface loopback;
    loopback.name = "lo";
    loopback.address.emplace_back("127.0.0.1", 0);
    core::common::NetworkInterface card;
    card.name = "eth0";
    // Reported to the stand-in in "setPeerInfo", never dialled.
    card.address.emplace_back("10.0.0.7", 0);
    card.address.emplace_back("0.0.0.0", 0);
    facts.interfaces = {loopback, card};
  }

  ~RtmfpFixture() override {
    nodes.clear();
    // The stack's loop ends once it sees the stop its holder asked for.
    runFor(100);
    auto& configuration = core::common::GlobalConfigure::instance()->configuration;
    configuration = savedConfiguration_;
    if (configureCreated_) core::common::GlobalConfigure::destroyInstance();
  }

  // "127.0.0.1:<port>" of the stand-in, as a selector names it.
  std::string rtmfpHost() const { return "127.0.0.1:" + std::to_string(server.port()); }

  // A node of the group whose context names the rtmfp server and the gather
  // host (as the pool's selector answer leaves it) unless told otherwise.
  // Nodes share the process's stack unless given their own: peers need
  // stacks of their own, as a stack cannot be a peer of itself.
  Node& addNode(const std::string& groupId = "group-1", bool withServers = true, bool ownStack = false) {
    auto node = std::make_unique<Node>();
    node->context.selectorType = "vod";
    node->context.moduleVersion = "OZM-0.9.76";
    node->context.deviceType = "iPhone";
    node->context.heartbeatInterval = 30;
    node->context.country = "CN";
    node->context.province = 11;
    node->context.city = 22;
    node->context.isp = 3;
    node->context.playingPosition = 42;
    if (withServers) {
      node->context.rtmfpServerHost = rtmfpHost();
      node->context.gatherServerHost = gather.host();
      node->context.selectorServerHost = selector.host();
    }
    node->meta.p2pGroupId = groupId;
    node->meta.channelId = "channel-" + std::to_string(nodes.size() + 1);
    node->pool = std::make_shared<protocol::base::Pool>(node->environment, node->context, node->meta, io,
                                                        &node->listener);
    node->manager = std::make_shared<Manager>(io, node->pool.get(), &node->listener);
    if (ownStack) node->manager->useStack(makeStackHolder(io));
    nodes.push_back(std::move(node));
    return *nodes.back();
  }

  // Opens the node's manager as the pool does (open, then maxPeers).
  int32_t open(Node& node, int32_t maxPeers = 10) {
    const int32_t result = node.manager->open();
    node.manager->setMaxPeers(maxPeers);
    return result;
  }

  // Turns the loop until pred holds or budgetMs of simulated time passed,
  // moving the clock on by stepMs per turn.
  bool runUntil(const std::function<bool()>& pred, int64_t budgetMs = 20000, int64_t stepMs = 5) {
    const int64_t end = clock->nowMicros() + budgetMs * 1000;
    const auto realLimit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      io.run_for(std::chrono::milliseconds(1));
      // What is ready runs before the clock moves on.
      io.poll();
      if (pred()) return true;
      if (clock->nowMicros() >= end || std::chrono::steady_clock::now() > realLimit) return pred();
      clock->advanceMillis(stepMs);
    }
  }
  void runFor(int64_t budgetMs, int64_t stepMs = 5) {
    runUntil([] { return false; }, budgetMs, stepMs);
  }

  // Opens the nodes and waits until each told its listener it is up.
  bool openAll(int32_t maxPeers = 10) {
    for (const auto& node : nodes) {
      if (open(*node, maxPeers) != 1) return false;
    }
    return runUntil([&] {
      for (const auto& node : nodes) {
        if (node->count(ListenerEvent::kManagerOpen) == 0) return false;
      }
      return true;
    });
  }

  protocol::base::test::LogCapture log;
  // The stack's switches as they were, back at the end.
  rtmfplib::scoped_settings stackSettings{rtmfplib::current_settings()};
  core::common::ScopedManualClock clock;
  core::common::FixedNetworkFacts facts;
  core::common::ScopedNetworkFacts scopedFacts{facts};
  boost::asio::io_context io;
  testing_support::RtmfpRendezvous server{io};
  testing_support::GatherFixture gather;
  testing_support::SelectorFixture selector;
  std::vector<std::unique_ptr<Node>> nodes;

 private:
  bool configureCreated_ = false;
  json::Value savedConfiguration_;
};

}  // namespace protocol::rtmfp::test

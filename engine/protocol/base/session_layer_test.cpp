#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/timer.h"
#include "engine/protocol/base/manager.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/session.h"
#include "engine/protocol/base/session_test_util.h"

namespace protocol::base {
namespace {

// A manager with a timer of its own that records what its timer reports.
class TimedManager : public test::FakeManager {
 public:
  TimedManager(boost::asio::io_context& io, ProtocolType type)
      : FakeManager(io, nullptr, nullptr, type, std::make_shared<std::vector<std::string>>()), timer(io) {}
  void onTimer(int32_t type, core::common::EngineTimer* fired, const boost::system::error_code& error) override {
    calls.push_back({type, fired == &timer, static_cast<bool>(error)});
  }
  struct Call {
    int32_t type;
    bool ownTimer;
    bool cancelled;
  };
  core::common::EngineTimer timer;
  std::vector<Call> calls;
};

class TimedSession : public Session {
 public:
  TimedSession(Manager& manager, boost::asio::io_context& io) : Session(manager, "peer-1"), timer(io) {}
  void onTimer(int32_t type, core::common::EngineTimer*, const boost::system::error_code& error) override {
    if (!error) fired.push_back(type);
  }
  core::common::EngineTimer timer;
  std::vector<int32_t> fired;
};

TEST(ClientTypeTest, ParsesThePlatformPartOfPeerTexts) {
  const struct {
    const char* text;
    int32_t type;
  } cases[] = {
      {"pc/ozm-0.9.76", 1}, {"PC", 1},        {"un/x", 1},   {"TV/ozm", 2},     {"tv", 2},
      {"box", 3},           {"BOX/1", 3},     {"MP", 4},     {"mp/android", 4}, {"/pc", 0},
      {"", 0},              {"tvbox", 3},     {"Cable", 3},  {"settop", 2},     {"Xbox", 2},
      {"android", 4},       {"iphone/1.0", 4}, {"t", 3},     {"s/pc", 2},
  };
  for (const auto& row : cases) EXPECT_EQ(Manager::parseClientType(row.text), row.type) << row.text;
}

TEST(ProtocolNameTest, NamesEveryTypeAndUnknownBeyond) {
  const char* names[] = {"reserved", "cdn", "rtmfp", "websocket", "webrtc", "localcache", "unknown", "unknown"};
  boost::asio::io_context io;
  for (int32_t type = 0; type < 8; ++type) {
    auto manager = std::make_shared<TimedManager>(io, static_cast<ProtocolType>(type));
    Session session(*manager, "x");
    EXPECT_EQ(session.protocolType(), type);
    EXPECT_STREQ(session.protocolName(), names[type]) << type;
    EXPECT_EQ(session.isStable(), type == kProtocolCdn);
  }
  EXPECT_STREQ(protocolTypeName(static_cast<ProtocolType>(-1)), "unknown");
}

TEST(SessionTest, ClientTypeComesFromPeerInfoThenDescriptionButNeverForStableSessions) {
  boost::asio::io_context io;
  auto cdn = std::make_shared<TimedManager>(io, kProtocolCdn);
  auto peers = std::make_shared<TimedManager>(io, kProtocolWebsocket);

  Session node(*cdn, "http://node/");
  node.description = "tv/ozm-0.9.76";
  node.updateClientType();
  EXPECT_EQ(node.clientType, 0);

  Session peer(*peers, "peer");
  peer.description = "box/ozm";
  peer.peerInfo = "tv/ozm";
  peer.updateClientType();
  EXPECT_EQ(peer.clientType, 2);
  peer.peerInfo = "pc";
  peer.updateClientType();  // already known: kept
  EXPECT_EQ(peer.clientType, 2);

  Session described(*peers, "peer-2");
  described.description = "box/ozm";
  described.updateClientType();
  EXPECT_EQ(described.clientType, 3);
}

TEST(SessionTest, BaseOperationsRefuseAndOpenCloseToggle) {
  boost::asio::io_context io;
  auto manager = std::make_shared<TimedManager>(io, kProtocolRtmfp);
  Session session(*manager, "peer");
  EXPECT_EQ(session.id, "peer");
  EXPECT_FALSE(session.opened);
  EXPECT_EQ(session.open(), 1);
  EXPECT_TRUE(session.opened);
  Message message;
  EXPECT_EQ(session.send(message), 0);
  EXPECT_EQ(session.sendMedia({}), 0);
  EXPECT_EQ(session.sendStreamControl(StreamControl{}), 0);
  EXPECT_EQ(session.speed(), -1);
  EXPECT_EQ(session.measureSpeed(1, true), -1);
  EXPECT_FALSE(session.isConnected());
  EXPECT_EQ(session.close(), 1);
  EXPECT_FALSE(session.opened);
}

TEST(SessionTest, KnowsItWasStableAfterItsManagerIsGone) {
  boost::asio::io_context io;
  auto manager = std::make_shared<TimedManager>(io, kProtocolCdn);
  auto session = std::make_shared<Session>(*manager, "node");
  manager.reset();
  EXPECT_EQ(session->manager(), nullptr);
  EXPECT_TRUE(session->isStable());
  EXPECT_STREQ(session->protocolName(), "cdn");
}

TEST(MessageTest, NewItemsHaveTheirDefaults) {
  const PieceRange range;
  EXPECT_EQ(range.kind, core::common::PieceKind::kTn);
  EXPECT_EQ(range.count, 0u);
  EXPECT_EQ(range.start, 0);
  const PieceRequest request;
  EXPECT_EQ(request.requestKind, 0);
  EXPECT_EQ(request.segmentId, -1);
  EXPECT_EQ(request.pieceId, 0);
  EXPECT_EQ(request.pieceKind, core::common::PieceKind::kTn);
  EXPECT_EQ(request.checksum, 0u);
  const PieceResponse response;
  EXPECT_EQ(response.segmentId, -1);
  EXPECT_EQ(response.pieceId, -1);
  EXPECT_TRUE(response.data.empty());
}

TEST(ManagerTimerTest, ZeroMillisecondsFiresAfterOneMillisecond) {
  core::common::ScopedManualClock clock;
  boost::asio::io_context io;
  auto manager = std::make_shared<TimedManager>(io, kProtocolCdn);
  EXPECT_EQ(manager->maxPeers, 20);
  EXPECT_EQ(manager->state, 0);
  manager->startTimer(7, manager->timer, 0);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(manager->calls.empty()) << "the clock has not moved";
  clock->advanceMicros(999);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(manager->calls.empty());
  clock->advanceMicros(1);
  ASSERT_TRUE(core::common::runUntil(io, [&] { return !manager->calls.empty(); }));
  EXPECT_EQ(manager->calls[0].type, 7);
  EXPECT_TRUE(manager->calls[0].ownTimer);
  EXPECT_FALSE(manager->calls[0].cancelled);
}

TEST(ManagerTimerTest, ReArmingReportsTheEarlierWaitAsCancelled) {
  core::common::ScopedManualClock clock;
  boost::asio::io_context io;
  auto manager = std::make_shared<TimedManager>(io, kProtocolCdn);
  manager->startTimer(1, manager->timer, 5000);
  manager->startTimer(2, manager->timer, -3);
  clock->advanceMillis(1);
  ASSERT_TRUE(core::common::runUntil(io, [&] { return manager->calls.size() == 2; }));
  EXPECT_EQ(manager->calls[0].type, 1);
  EXPECT_TRUE(manager->calls[0].cancelled);
  EXPECT_EQ(manager->calls[1].type, 2);
  EXPECT_FALSE(manager->calls[1].cancelled);
}

TEST(SessionTimerTest, FiresThroughItsWeakSelfAndNotAfterTheSessionIsGone) {
  core::common::ScopedManualClock clock;
  boost::asio::io_context io;
  auto manager = std::make_shared<TimedManager>(io, kProtocolRtmfp);
  auto session = std::make_shared<TimedSession>(*manager, io);
  session->startTimer(3, session->timer, 10);
  clock->advanceMillis(10);
  ASSERT_TRUE(core::common::runUntil(io, [&] { return !session->fired.empty(); }));
  EXPECT_EQ(session->fired, std::vector<int32_t>{3});

  session->startTimer(4, session->timer, 10);
  session.reset();  // the timer goes with it; its handler must not touch it
  clock->advanceMillis(10);
  io.run_for(std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace protocol::base

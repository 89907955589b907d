#include "engine/logic/base/peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/protocol/base/manager.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/session.h"

namespace logic::base {
namespace {

class FakeManager : public protocol::base::Manager {
 public:
  FakeManager(boost::asio::io_context& io, protocol::base::ProtocolType type) : Manager(io, nullptr, nullptr, type) {}
  int32_t open() override { return 1; }
  int32_t close() override { return 1; }
};

class FakeSession : public protocol::base::Session {
 public:
  using Session::Session;
  int64_t measureSpeed(int64_t now, bool busy) override {
    asked.push_back({now, busy});
    return answer;
  }
  int64_t answer = -1;
  std::vector<std::pair<int64_t, bool>> asked;
};

class PeerTest : public ::testing::Test {
 protected:
  PeerTest() {
    manager = std::make_shared<FakeManager>(io, protocol::base::kProtocolWebsocket);
    session = std::make_shared<FakeSession>(*manager, "peer-7");
    session->description = "mp/ozm/0.9.76";
    session->address = "10.0.0.7:3478";
    session->peerInfo = "mp";
  }
  std::shared_ptr<Peer> makePeer() { return std::make_shared<Peer>(session); }

  core::common::ScopedManualClock clock;
  boost::asio::io_context io;
  std::shared_ptr<FakeManager> manager;
  std::shared_ptr<FakeSession> session;
};

TEST_F(PeerTest, AnnouncedPiecesServeUnlessDeliveredWrongly) {
  Peer peer(session);
  peer.setHave(core::common::PieceKind::kTn, 12, true);
  peer.setHave(core::common::PieceKind::kPn, 90012, true);  // folds onto bit 10012
  EXPECT_TRUE(peer.canServe(core::common::PieceKind::kTn, 12));
  EXPECT_FALSE(peer.canServe(core::common::PieceKind::kPn, 12));  // each type has its own bits
  EXPECT_TRUE(peer.canServe(core::common::PieceKind::kPn, 10012));
  peer.setBad(core::common::PieceKind::kTn, 12, true);
  EXPECT_FALSE(peer.canServe(core::common::PieceKind::kTn, 12));
  peer.setBad(core::common::PieceKind::kTn, 12, false);
  EXPECT_TRUE(peer.canServe(core::common::PieceKind::kTn, 12));
  peer.setHave(core::common::PieceKind::kTn, 13, true);
  peer.setHave(core::common::PieceKind::kTn, 12, false);
  EXPECT_FALSE(peer.canServe(core::common::PieceKind::kTn, 12));
  EXPECT_TRUE(peer.canServe(core::common::PieceKind::kTn, 13));
  EXPECT_FALSE(peer.canServe(static_cast<core::common::PieceKind>(2), 13));
  EXPECT_FALSE(peer.canServe(core::common::PieceKind::kTn, -1));
  peer.setHave(static_cast<core::common::PieceKind>(5), 1, true);  // unknown type: nothing happens
}

TEST_F(PeerTest, ReceiveSpeedFromItsMeasurementStart) {
  Peer peer(session);
  EXPECT_EQ(peer.lastReceiveSpeed, -1);  // never received
  peer.addReceived(1, 5000);
  EXPECT_EQ(peer.lastReceiveSpeed, -1);  // no measurement started
  EXPECT_EQ(peer.lastReceiveTime, core::common::getTimeMicros());
  peer.startSpeedMeasure();
  clock->advanceSeconds(2);
  peer.addReceived(2, 3000);
  peer.addReceivedBytes(1000);
  EXPECT_EQ(peer.lastReceiveSpeed, 2000);
  EXPECT_EQ(peer.totalReceiveBytes, 9000);
  EXPECT_EQ(peer.totalReceivePieces, 3);

  // The session's own measurement, busy while requests are pending.
  peer.pendingRequestCount = 2;
  peer.measureSpeed(77);
  EXPECT_EQ(peer.lastReceiveSpeed, 2000);  // -1 is no measurement
  session->answer = 123;
  peer.pendingRequestCount = 0;
  peer.measureSpeed(78);
  EXPECT_EQ(peer.lastReceiveSpeed, 123);
  EXPECT_EQ(session->asked, (std::vector<std::pair<int64_t, bool>>{{77, true}, {78, false}}));
}

TEST_F(PeerTest, TrafficCountersAndMessages) {
  Peer peer(session);
  peer.addSent(2, 700);
  peer.addSent(1, 300);
  EXPECT_EQ(peer.previousSendTotal, 700);
  peer.addSentBytes(50);
  EXPECT_EQ(peer.totalSendBytes, 1050);
  EXPECT_EQ(peer.totalSendPieces, 3);
  EXPECT_EQ(peer.lastSendTime, core::common::getTimeMicros());

  protocol::base::Message message;
  message.ranges.resize(3);
  message.requests.resize(4);
  peer.countSent(message);
  message.ranges.clear();
  message.responses.resize(2);
  peer.countSent(message);
  peer.countReceived(message);
  EXPECT_EQ(peer.totalSendRanges, 1);
  EXPECT_EQ(peer.totalSendRequests, 8);
  EXPECT_EQ(peer.totalSendResponses, 2);
  EXPECT_EQ(peer.totalReceiveRanges, 0);
  EXPECT_EQ(peer.totalReceiveRequests, 4);
  EXPECT_EQ(peer.totalReceiveResponses, 2);

  json::Value state(json::objectValue);
  peer.stateJson(state);
  EXPECT_EQ(state.size(), 21u);
  EXPECT_EQ(state["name"].asString(), "mp/ozm/0.9.76");
  EXPECT_EQ(state["type"].asString(), "websocket");
  EXPECT_EQ(state["remoteId"].asString(), "peer-7");
  EXPECT_EQ(state["remoteAddress"].asString(), "10.0.0.7:3478");
  EXPECT_EQ(state["remoteType"].asString(), "mp");
  EXPECT_EQ(state["lastReceiveSpeed"].asInt64(), -1);
  EXPECT_EQ(state["totalSendBytes"].asInt64(), 1050);
  EXPECT_EQ(state["totalSendRequests"].asInt64(), 8);
}

TEST_F(PeerTest, FasterPeersFirstThenThoseThatNeverTimedOut) {
  auto slow = makePeer(), fast = makePeer(), timedOut = makePeer(), clean = makePeer();
  slow->lastReceiveSpeed = 100;
  fast->lastReceiveSpeed = 900;
  timedOut->lastReceiveSpeed = 500;
  timedOut->lastTimeoutTime = 1000;
  clean->lastReceiveSpeed = 500;
  std::vector<std::shared_ptr<Peer>> peers = {slow, timedOut, clean, fast};
  std::sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) { return Peer::faster(*a, *b); });
  EXPECT_EQ(peers, (std::vector<std::shared_ptr<Peer>>{fast, clean, timedOut, slow}));
}

TEST_F(PeerTest, SerialNumbersGrowAndWrapToOne) {
  const int64_t first = makePeer()->serialNumber;
  EXPECT_GE(first, 1);
  EXPECT_EQ(makePeer()->serialNumber, first + 1);
  EXPECT_EQ(Peer::serialAfter(41), 42);
  EXPECT_EQ(Peer::serialAfter(std::numeric_limits<int64_t>::max()), 1);
  Peer fresh(session);
  EXPECT_EQ(fresh.outstandingPiece.receiveStartTime, 0);  // nothing outstanding
  EXPECT_EQ(fresh.firstPendingSegment, -1);
}

}  // namespace
}  // namespace logic::base

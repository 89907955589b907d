// The peer set on its own: a segment store without a bucket, and sessions of
// fake transport managers that keep what they are sent.
#include "engine/logic/base/peer_set.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/logic/base/channel_test_util.h"
#include "engine/logic/base/peer.h"
#include "engine/logic/base/segment_store.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/session_test_util.h"

namespace logic::base {
namespace {

using core::common::PieceKind;
using core::supernode::MetaPiece;
using testing::RecordingSession;
using testing::timesAsked;

constexpr int64_t kSetFirstPiece = 100;

// Six segments of 4 s, each of three pn pieces of 1000 bytes (ids 100 + 3 x
// segment + index).
class PeerSetTest : public ::testing::Test {
 protected:
  PeerSetTest()
      : journal(std::make_shared<std::vector<std::string>>()),
        store(core::common::ChannelKind::kLive, "http://lb.invalid/live", "channel-7", [] { return nullptr; }),
        peers(store) {
    EXPECT_TRUE(store.meta().parseM3u8(testing::checkedPlaylist(6, 3, 1000, kSetFirstPiece, 4), 0, true));
    store.meta().m3u8Type = "live";
    for (auto type : {core::common::kProtocolCdn, core::common::kProtocolRtmfp, core::common::kProtocolWebsocket}) {
      managers.push_back(std::make_shared<protocol::base::test::FakeManager>(io, nullptr, nullptr, type, journal));
    }
  }

  std::shared_ptr<RecordingSession> session(core::common::ProtocolType type, const std::string& id) {
    auto made = std::make_shared<RecordingSession>(*managers[static_cast<size_t>(type) - 1], id);
    made->address = id + ":1";
    return made;
  }
  // A session, filed.
  std::shared_ptr<Peer> open(core::common::ProtocolType type, const std::string& id, int64_t now = 0) {
    return peers.open(session(type, id), now);
  }
  static RecordingSession& sessionOf(const std::shared_ptr<Peer>& peer) {
    return static_cast<RecordingSession&>(*peer->session);
  }
  MetaPiece& piece(int segment, int index) {
    return store.meta().segments[static_cast<size_t>(segment)].pieces[static_cast<size_t>(index)];
  }
  static void announce(Peer& peer, int64_t first, uint32_t count) {
    for (uint32_t k = 0; k < count; ++k) peer.setHave(PieceKind::kPn, first + k, true);
  }

  boost::asio::io_context io;
  std::shared_ptr<std::vector<std::string>> journal;
  std::vector<std::shared_ptr<protocol::base::Manager>> managers;
  SegmentStore store;
  PeerSet peers;
};

TEST_F(PeerSetTest, SessionsAreFiledByTheirManagersStableTest) {
  auto node = session(core::common::kProtocolCdn, "node");
  const auto nodePeer = peers.open(node, 5);
  const auto a = open(core::common::kProtocolRtmfp, "a");
  const auto b = open(core::common::kProtocolWebsocket, "b");
  const auto c = open(core::common::kProtocolRtmfp, "c");
  EXPECT_EQ(peers.stable().size(), 1u);
  EXPECT_EQ(peers.others().size(), 3u);
  EXPECT_EQ(nodePeer->lastRequestTime, 5);
  EXPECT_EQ(peers.countOfProtocol(false, core::common::kProtocolRtmfp), 2);
  EXPECT_EQ(peers.findIdleStable(), nodePeer);

  // A second open keeps the one record, its time-outs forgiven.
  nodePeer->timeoutCount = 4;
  EXPECT_EQ(peers.open(node, 9), nodePeer);
  EXPECT_EQ(peers.stable().size(), 1u);
  EXPECT_EQ(nodePeer->timeoutCount, 0);
  EXPECT_EQ(peers.find(node), nodePeer);

  // A peer that goes gives back what it was asked for.
  piece(1, 0).receiveFlag = true;
  piece(1, 0).receiveMark = b->serialNumber;
  piece(1, 0).receiveStartTime = 7;
  EXPECT_TRUE(peers.close(b->session));
  EXPECT_FALSE(peers.close(b->session));
  EXPECT_FALSE(piece(1, 0).receiveFlag);
  EXPECT_EQ(piece(1, 0).receiveMark, 0);

  // A manager's close drops its own peers from its own list.
  EXPECT_EQ(peers.closeProtocol(false, core::common::kProtocolRtmfp), 2);
  EXPECT_TRUE(peers.others().empty());
  EXPECT_EQ(peers.stable().size(), 1u);
  EXPECT_EQ(peers.closeProtocol(true, core::common::kProtocolCdn), 1);
  EXPECT_TRUE(peers.stable().empty());
  (void)a;
  (void)c;
}

TEST_F(PeerSetTest, APieceIsNeverAskedAgainOfThePeerThatDeliveredItWrongly) {
  const auto liar = open(core::common::kProtocolWebsocket, "liar");
  const auto honest = open(core::common::kProtocolRtmfp, "honest");
  announce(*liar, kSetFirstPiece, 18);
  announce(*honest, kSetFirstPiece, 18);
  liar->setBad(PieceKind::kPn, 103, true);

  // One piece per peer; the liar is passed over for its piece.
  EXPECT_EQ(peers.requestFromOthers(store.meta().segments[1], 0, 5, false, 1000, 5'000'000), 2);
  EXPECT_EQ(timesAsked(sessionOf(liar), 103), 0);
  EXPECT_EQ(timesAsked(sessionOf(honest), 103), 1);
  EXPECT_EQ(timesAsked(sessionOf(liar), 104), 1);
  EXPECT_EQ(peers.countBusy(), 2);
  EXPECT_TRUE(piece(1, 0).receiveFlag);
  EXPECT_EQ(piece(1, 0).receiveMark, honest->serialNumber);
  EXPECT_EQ(honest->outstandingPiece.id, 103);
  // Busy peers take nothing more.
  EXPECT_EQ(peers.requestFromOthers(store.meta().segments[2], 2, 5, false, 1000, 5'000'000), 2);

  // The choice: a free peer with the piece, not delivered wrongly, with at
  // most five time-outs.
  honest->outstandingPiece.receiveStartTime = 0;
  liar->outstandingPiece.receiveStartTime = 0;
  EXPECT_EQ(peers.findForPiece(PieceKind::kPn, 103), honest);
  honest->timeoutCount = PeerSet::kMaxPeerTimeouts + 1;
  EXPECT_EQ(peers.findForPiece(PieceKind::kPn, 103), nullptr);
  honest->timeoutCount = PeerSet::kMaxPeerTimeouts;
  EXPECT_EQ(peers.findForPiece(PieceKind::kPn, 103), honest);
}

TEST_F(PeerSetTest, OtherPeersAreAskedOnlyForPiecesThatCanBeCheckedAndAgainAfterTheirRetryTime) {
  const auto peer = open(core::common::kProtocolWebsocket, "peer");
  announce(*peer, kSetFirstPiece, 18);
  MetaPiece& first = piece(0, 0);
  first.receiveStartTime = 1000;  // asked of someone at 1000
  first.size = 0;                 // cannot be checked
  EXPECT_EQ(peers.requestFromOthers(store.meta().segments[0], 0, 1, false, 2000, 5000), 1);
  EXPECT_EQ(sessionOf(peer).requests().front().pieceId, 101);

  // Asked before: again only after the retry time, or from a slow node.
  peer->outstandingPiece.receiveStartTime = 0;
  piece(0, 1).receiveByStable = true;
  EXPECT_EQ(peers.requestFromOthers(store.meta().segments[0], 0, 1, false, 2000, 5000), 1);  // piece 102
  peer->outstandingPiece.receiveStartTime = 0;
  EXPECT_EQ(peers.requestFromOthers(store.meta().segments[0], 0, 1, false, 2000, 5000), 0);
  EXPECT_EQ(peers.requestFromOthers(store.meta().segments[0], 0, 1, true, 2000, 5000), 1);
  peer->outstandingPiece.receiveStartTime = 0;
  EXPECT_EQ(peers.requestFromOthers(store.meta().segments[0], 0, 1, false, 2000 + 5000, 5000), 1);
}

TEST_F(PeerSetTest, StableRequestsFillOneMessageAndWaitForPiecesOnTheirWay) {
  const auto node = open(core::common::kProtocolCdn, "node");
  // The window of 8 s from segment 1: its three pieces, one message.
  EXPECT_EQ(peers.requestUrgentWindow(node, 1, 8000, 1'000'000, 10), 3);
  ASSERT_EQ(sessionOf(node).sent.size(), 1u);
  EXPECT_EQ(node->pendingRequestCount, 3);
  EXPECT_EQ(node->firstPendingSegment, 1);
  // Each piece is expected after its share of the segment's 4 s.
  EXPECT_EQ(piece(1, 0).receiveStartTime, 1'000'000 + 4'000'000 / 3);
  EXPECT_EQ(piece(1, 2).receiveStartTime, 1'000'000 + 3 * (4'000'000 / 3));
  EXPECT_EQ(piece(1, 2).receiveMark, node->serialNumber);
  EXPECT_EQ(peers.findIdleStable(), nullptr);

  // Another node meets the pieces on their way and asks for nothing.
  const auto spare = open(core::common::kProtocolCdn, "spare");
  EXPECT_EQ(peers.requestUrgentWindow(spare, 1, 8000, 2'000'000, 10), 0);
  // Past half of the urgent size after its expected time, a piece of known
  // size may be asked again.
  EXPECT_EQ(peers.requestUrgentWindow(spare, 1, 8000, 1'000'000 + 4'000'000 / 3 + 5'000'000, 10), 1);

  // A cancel empties the peer's queue.
  peers.cancel(9, true, node);
  EXPECT_EQ(node->pendingRequestCount, 0);
  EXPECT_EQ(node->lastReceiveSpeed, 0);
  EXPECT_EQ(sessionOf(node).sent.back().requests.front().pieceId, -1);
}

TEST_F(PeerSetTest, SilentPeersHaveTheirRequestsTakenBack) {
  const auto node = open(core::common::kProtocolCdn, "node");
  const auto other = open(core::common::kProtocolWebsocket, "other");
  announce(*other, kSetFirstPiece, 18);
  peers.requestUrgentWindow(node, 1, 4000, 1'000'000, 10);
  peers.requestFrom(other, store.meta().segments[3], piece(3, 0), 1'000'000);

  // A meta of our own flavour gives a node the whole receive time-out.
  peers.checkTimeouts(30'999'999, 30'000'000);
  EXPECT_EQ(node->pendingRequestCount, 3);
  EXPECT_TRUE(piece(3, 0).receiveFlag);
  peers.checkTimeouts(31'000'000, 30'000'000);
  EXPECT_EQ(other->timeoutCount, 1);
  EXPECT_FALSE(piece(3, 0).receiveFlag);
  EXPECT_EQ(other->outstandingPiece.receiveStartTime, 0);
  EXPECT_EQ(node->pendingRequestCount, 3);
  peers.checkTimeouts(31'000'001, 30'000'000);
  EXPECT_EQ(node->pendingRequestCount, 0);
  EXPECT_EQ(node->timeoutCount, 1);
  EXPECT_FALSE(piece(1, 0).receiveByStable);

  // Stable pieces asked long ago may be asked again.
  piece(2, 1).receiveByStable = true;
  piece(2, 1).receiveStartTime = 1;
  peers.checkStableRequests(30'000'000, 30'000'000);
  EXPECT_TRUE(piece(2, 1).receiveByStable);
  peers.checkStableRequests(30'000'001, 30'000'000);
  EXPECT_FALSE(piece(2, 1).receiveByStable);
}

TEST_F(PeerSetTest, AnnouncementsAreBoundedAndCountedAsOwners) {
  const auto a = open(core::common::kProtocolWebsocket, "a");
  const auto b = open(core::common::kProtocolRtmfp, "b");
  protocol::base::Message wide;
  wide.ranges.push_back({PieceKind::kPn, 100'000, 10});
  EXPECT_EQ(peers.takeRanges(a, wide), 80'000);
  protocol::base::Message narrow;
  narrow.ranges.push_back({PieceKind::kPn, 3, 103});
  narrow.ranges.push_back({static_cast<PieceKind>(9), 3, 103});
  EXPECT_EQ(peers.takeRanges(b, narrow), 3);
  EXPECT_EQ(peers.takeRanges(b, narrow), 3);  // the announcement replaces the last

  peers.countOwners(false);
  EXPECT_EQ(piece(0, 0).shareInRanges, 1);
  EXPECT_EQ(piece(1, 0).shareInRanges, 2);

  // Announcing: to every other peer not told within the interval.
  protocol::base::Message share;
  share.ranges.push_back({PieceKind::kPn, 1, 100});
  peers.announce(10, share, 5);
  EXPECT_EQ(sessionOf(a).sent.size(), 1u);
  peers.announce(12, share, 5);
  EXPECT_EQ(sessionOf(a).sent.size(), 1u);
  peers.announce(15, share, 5);
  EXPECT_EQ(sessionOf(b).sent.size(), 2u);
}

}  // namespace
}  // namespace logic::base

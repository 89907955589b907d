// The live piece schedule against fake content-delivery sessions (stable
// peers) and fake other peers: batched stable requests, one piece per other
// peer, the urgent limit, the random fetch of pieces no peer has, and a
// paused channel.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/text.h"
#include "engine/core/storage/memory_bucket.h"
#include "engine/logic/base/channel_test_util.h"
#include "engine/logic/base/peer.h"
#include "engine/logic/live/channel.h"
#include "engine/logic/live/live_test_util.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/base/session_test_util.h"

namespace logic::live {
namespace {

constexpr core::common::PieceKind kTn = core::common::PieceKind::kTn;
constexpr core::common::PieceKind kPn = core::common::PieceKind::kPn;

using core::supernode::MetaPiece;
using core::supernode::MetaSegment;
using logic::base::Peer;
using logic::base::testing::EngineServices;
using logic::base::testing::pieceBytes;
using logic::base::testing::RecordingListener;
using logic::base::testing::RecordingSession;
using logic::base::testing::timesAsked;
using protocol::base::Message;
using protocol::base::PieceRequest;
using protocol::base::PieceResponse;

struct Shape {
  int segments = 10;
  int seconds = 4;
  int pieces = 3;
  int pieceSize = 1000;
  bool pairs = false;    // pieces alternate "tn" and "pn", a pair sharing its number
  bool checked = true;   // piece lines with size and checksum
};

// Piece ids count on through the stream (per kind when in pairs).
int64_t pieceIdOf(const Shape& shape, int segment, int index) {
  const int64_t ordinal = static_cast<int64_t>(segment) * shape.pieces + index;
  return shape.pairs ? ordinal / 2 : ordinal;
}

std::string playlist(const Shape& shape) {
  std::string text = core::common::format(
      "#EXTM3U\n#EXT-X-TARGETDURATION:%d\n#EXT-VEXA-M3U8-TYPE:live\n#EXT-VEXA-PROGRAM-ID:match\n", shape.seconds);
  for (int s = 0; s < shape.segments; ++s) {
    core::common::appendFormat(text, "#EXT-VEXA-SEGMENT-ID:%d\n#EXT-VEXA-START-TIME:%d\n", s,
                               1'700'000'000 + s * shape.seconds);
    for (int p = 0; shape.checked && p < shape.pieces; ++p) {
      const int64_t id = pieceIdOf(shape, s, p);
      const bool tn = shape.pairs && p % 2 == 0;
      text += core::common::format("#EXT-VEXA-CKS:%s=%ld,SZ=%d,CKS=%u\n", tn ? "TN" : "PN", static_cast<long>(id),
                                   shape.pieceSize,
                                   logic::base::testing::foldChecksum(pieceBytes(id, shape.pieceSize)));
    }
    text += core::common::format("#EXTINF:%d.000,\ns%d.ts\n", shape.seconds, s);
  }
  return text;
}

using TestChannel = testing::BucketChannel;

class LiveScheduleTest : public ::testing::Test {
 protected:
  LiveScheduleTest() : services("127.0.0.1:1") {
    manager = std::make_shared<logic::base::Manager>(io, *services.environment);
    core::supernode::Url parsed;
    parsed.parse(kUrl);
    channel = std::make_shared<TestChannel>(kUrl, parsed, *manager, io, &listener);
    auto store = std::make_shared<core::storage::MemoryBucket>();
    store->open();
    channel->storage = store;
    // The base part of the open, with an open pool so that transport events
    // count.
    channel->logic::base::Channel::open();
    channel->pool()->opened = true;
    channel->context().geo = "CN.1.1.1";
    journal = std::make_shared<std::vector<std::string>>();
  }
  ~LiveScheduleTest() override {
    channel->close();
    channel.reset();
    io.restart();
    io.poll();
  }

  void load(const Shape& shape) {
    shape_ = shape;
    channel->meta().baseUrl = "http://node.invalid/live/index.m3u8";
    ASSERT_TRUE(channel->meta().parseM3u8(playlist(shape), 0, true));
    ASSERT_EQ(channel->meta().segments.size(), static_cast<size_t>(shape.segments));
  }
  // Before the meta is loaded: the schedule the open posts finds nothing.
  std::shared_ptr<RecordingSession> openSession(protocol::base::ProtocolType protocolType, const std::string& id) {
    auto manager = std::make_shared<protocol::base::test::FakeManager>(io, channel->pool().get(), channel.get(),
                                                                       protocolType, journal);
    managers.push_back(manager);
    auto session = std::make_shared<RecordingSession>(*manager, id);
    session->address = id + ":1";
    session->connected = true;
    channel->onProtocolSessionOpen(session);
    settle();
    session->sent.clear();
    return session;
  }
  std::shared_ptr<Peer> peerOf(const std::shared_ptr<protocol::base::Session>& session) {
    return channel->peers().find(session);
  }
  // The peer announces pieces 0 to 999 of both kinds. Sessions open and
  // announce before the meta is loaded, so that nothing is scheduled yet.
  void announceAll(const std::shared_ptr<RecordingSession>& session) {
    Message message;
    message.ranges.push_back({core::common::PieceKind::kTn, 1000, 0});
    message.ranges.push_back({core::common::PieceKind::kPn, 1000, 0});
    channel->onProtocolSessionMessage(session, message);
    settle();
    session->sent.clear();
  }
  void deliver(const std::shared_ptr<protocol::base::Session>& session, const std::vector<PieceRequest>& requests) {
    Message message;
    for (const PieceRequest& request : requests) {
      PieceResponse response;
      response.segmentId = request.segmentId;
      response.pieceId = request.pieceId;
      response.pieceKind = request.pieceKind;
      response.data = pieceBytes(request.pieceId, shape_.pieceSize);
      message.responses.push_back(response);
    }
    channel->onProtocolSessionMessage(session, message);
  }
  // Marks segments complete without storing them.
  void complete(int first, int last) {
    for (int s = first; s <= last; ++s) {
      MetaSegment& segment = channel->meta().segments[static_cast<size_t>(s)];
      for (MetaPiece& piece : segment.pieces) piece.completedTime = core::common::getTimeMicros();
      segment.updateCompletion();
    }
  }
  void settle() {
    io.restart();
    io.poll();
  }
  MetaPiece& piece(int segment, int index) {
    return channel->meta().segments[static_cast<size_t>(segment)].pieces[static_cast<size_t>(index)];
  }

  static constexpr const char* kUrl = "http://lb.invalid/gslb/live/test?stream_id=test";
  core::common::ScopedManualClock clock;
  boost::asio::io_context io;
  EngineServices services;
  RecordingListener listener;
  std::shared_ptr<logic::base::Manager> manager;
  std::shared_ptr<TestChannel> channel;
  std::shared_ptr<std::vector<std::string>> journal;
  std::vector<std::shared_ptr<protocol::base::Manager>> managers;
  Shape shape_;
};

TEST_F(LiveScheduleTest, StableMessagesHoldAtMostFiftyRequestsOneARound) {
  auto node = openSession(protocol::base::kProtocolCdn, "node");
  load({.segments = 4, .seconds = 4, .pieces = 60, .pieceSize = 200});
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 1);
  const int64_t now = core::common::getTimeMicros();
  channel->schedule(false);
  ASSERT_EQ(node->sent.size(), 1u);
  const std::vector<PieceRequest> first = node->requests();
  ASSERT_EQ(first.size(), 50u);
  for (size_t p = 0; p < first.size(); ++p) {
    EXPECT_EQ(first[p].requestKind, 1);
    EXPECT_EQ(first[p].segmentId, 1);
    EXPECT_EQ(first[p].pieceId, pieceIdOf(shape_, 1, static_cast<int>(p)));
  }
  // Each piece is expected after its share of the segment's 4 s.
  EXPECT_EQ(piece(1, 0).receiveStartTime, now + 4'000'000 / 60);
  EXPECT_EQ(piece(1, 49).receiveStartTime, now + 50 * (4'000'000 / 60));
  EXPECT_EQ(peerOf(node)->pendingRequestCount, 50);
  EXPECT_EQ(peerOf(node)->firstPendingSegment, 1);
  EXPECT_EQ(channel->store().urgentSegmentEndId(), 3);

  // Busy: nothing more this round, or the next.
  channel->schedule(false);
  EXPECT_EQ(node->sent.size(), 1u);

  // The answers free it: the rest of the segment, in a message of its own.
  deliver(node, first);
  settle();
  ASSERT_EQ(node->sent.size(), 2u);
  EXPECT_EQ(node->sent[1].requests.size(), 10u);
  EXPECT_EQ(node->sent[1].requests.front().pieceId, pieceIdOf(shape_, 1, 50));
}

TEST_F(LiveScheduleTest, PiecesOnTheirWayStopTheRoundUntilTheirDeadline) {
  auto node = openSession(protocol::base::kProtocolCdn, "node");
  auto spare = openSession(protocol::base::kProtocolCdn, "spare");
  load({.segments = 4, .seconds = 4, .pieces = 3});
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 0);
  channel->schedule(false);
  ASSERT_EQ(node->requests().size(), 3u);
  EXPECT_TRUE(spare->sent.empty());
  channel->schedule(false);
  EXPECT_TRUE(spare->sent.empty());

  // Half of "p2pUrgentSize" after the time it was expected, a piece of
  // known size is asked again.
  clock->advanceMillis(1333 + 5000 + 10);
  channel->schedule(false);
  ASSERT_EQ(spare->sent.size(), 1u);
  EXPECT_EQ(spare->sent[0].requests.front().pieceId, pieceIdOf(shape_, 0, 0));
}

TEST_F(LiveScheduleTest, OtherPeersCarryOnePieceEachAndOneWhileUrgentIsMissing) {
  std::vector<std::shared_ptr<RecordingSession>> peers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(openSession(protocol::base::kProtocolWebsocket, "peer" + std::to_string(i)));
    announceAll(peers.back());
  }
  load({.segments = 12, .seconds = 4, .pieces = 3});
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 0);
  channel->schedule(false);
  int busy = 0;
  for (const auto& peer : peers) {
    EXPECT_LE(peer->requests().size(), 1u);
    busy += static_cast<int>(peer->requests().size());
  }
  EXPECT_EQ(busy, 1);
  EXPECT_EQ(channel->otherPeerRequestCount(), 1);
  EXPECT_GT(channel->store().urgentIncompleteCount(), 0);
  channel->schedule(false);
  busy = 0;
  for (const auto& peer : peers) busy += static_cast<int>(peer->requests().size());
  EXPECT_EQ(busy, 1);

  // The urgent window stored: every peer gets one piece, and no more.
  complete(0, 2);
  channel->schedule(false);
  channel->schedule(false);
  for (const auto& peer : peers) {
    ASSERT_EQ(peer->requests().size(), 1u) << peer->id;
    const PieceRequest request = peer->requests().front();
    EXPECT_EQ(request.requestKind, 0);
    EXPECT_EQ(peerOf(peer)->outstandingPiece.id, request.pieceId);
  }
  EXPECT_EQ(channel->otherPeerRequestCount(), 4);
  EXPECT_EQ(channel->peers().countBusy(), 4);
}

TEST_F(LiveScheduleTest, PiecesThatCannotBeCheckedAreNeverAskedOfOtherPeers) {
  auto peer = openSession(protocol::base::kProtocolWebsocket, "peer");
  Message message;
  message.ranges.push_back({core::common::PieceKind::kPn, 100, 0});
  channel->onProtocolSessionMessage(peer, message);
  settle();
  peer->sent.clear();
  load({.segments = 12, .seconds = 4, .pieces = 1, .checked = false});
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 0);
  complete(0, 2);
  channel->schedule(false);
  EXPECT_TRUE(peer->requests().empty());
}

TEST_F(LiveScheduleTest, PieceAPeerDeliveredWronglyIsAskedOfAnotherPeerOrTheNode) {
  auto node = openSession(protocol::base::kProtocolCdn, "node");
  auto liar = openSession(protocol::base::kProtocolWebsocket, "liar");
  announceAll(liar);
  load({.segments = 12, .seconds = 4, .pieces = 3});
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 0);
  complete(0, 2);
  // The node keeps up and is busy with the urgent window.
  const auto nodePeer = peerOf(node);
  nodePeer->pendingRequestCount = 1;
  nodePeer->lastReceiveSpeed = 1'000'000;
  channel->schedule(true);
  ASSERT_EQ(liar->requests().size(), 1u);
  const PieceRequest asked = liar->requests().front();
  const int segment = static_cast<int>(asked.segmentId);
  const int index = static_cast<int>(asked.pieceId - pieceIdOf(shape_, segment, 0));

  // It answers with damaged bytes (byte 192 is in a word the checksum
  // covers).
  Message answer;
  PieceResponse damaged;
  damaged.segmentId = asked.segmentId;
  damaged.pieceId = asked.pieceId;
  damaged.pieceKind = asked.pieceKind;
  damaged.data = pieceBytes(asked.pieceId, shape_.pieceSize);
  damaged.data[192] = static_cast<char>(damaged.data[192] ^ 0x5a);
  answer.responses.push_back(damaged);
  channel->onProtocolSessionMessage(liar, answer);
  settle();
  EXPECT_EQ(piece(segment, index).completedTime, 0);
  EXPECT_EQ(peerOf(liar)->totalChecksumErrors, 1);

  // It is never asked for that piece again; an honest peer that has the
  // piece too is.
  channel->schedule(true);
  auto honest = openSession(protocol::base::kProtocolWebsocket, "honest");
  announceAll(honest);
  channel->schedule(true);
  EXPECT_EQ(timesAsked(*liar, asked.pieceId), 1);
  EXPECT_EQ(timesAsked(*honest, asked.pieceId), 1);

  // Once the player comes near, the node fetches it as well.
  nodePeer->pendingRequestCount = 0;
  node->sent.clear();
  channel->setUrgentSegment(core::common::getTimeMicros(), true, segment);
  channel->schedule(false);
  EXPECT_EQ(timesAsked(*node, asked.pieceId), 1);
}

TEST_F(LiveScheduleTest, RandomFetchTakesASampleOfThePiecesNoPeerHas) {
  // Pairs tn/pn: segment 4 holds pieces a (tn 24, pn 24), b (25), c (26).
  auto node = openSession(protocol::base::kProtocolCdn, "node");
  auto other = openSession(protocol::base::kProtocolWebsocket, "other");
  load({.segments = 8, .seconds = 4, .pieces = 6, .pairs = true});
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 0);
  // The stable window (15 s) is stored, so the node is idle for the fetch.
  complete(0, 3);
  for (int s = 4; s < 8; ++s) {
    for (int p = 0; p < 6; ++p) piece(s, p).random = 50;
  }
  piece(4, 0).random = 7;  // tn a: taken, with pn a after it
  piece(4, 5).random = 7;  // pn c: taken, with tn c before it
  piece(5, 1).random = 3;  // another peer has it: left alone
  piece(5, 1).shareInRanges = 1;
  piece(5, 2).random = 9;  // tn: taken; the pn after it is its partner
  ASSERT_DOUBLE_EQ(channel->context().p2pFetchRate, 0.1);

  channel->schedule(false);
  ASSERT_EQ(node->sent.size(), 1u);
  std::vector<std::pair<core::common::PieceKind, int64_t>> asked;
  for (const PieceRequest& request : node->requests()) {
    EXPECT_EQ(request.requestKind, 0);
    EXPECT_EQ(request.segmentId, 4);
    asked.push_back({request.pieceKind, request.pieceId});
  }
  EXPECT_EQ(asked, (std::vector<std::pair<core::common::PieceKind, int64_t>>{{kTn, 12}, {kPn, 12}, {kTn, 14}, {kPn, 14}}));
  EXPECT_TRUE(piece(4, 0).receiveByStable);
  EXPECT_EQ(piece(4, 0).receiveMark, peerOf(node)->serialNumber);
  EXPECT_EQ(piece(4, 2).receiveStartTime, 0);
  EXPECT_EQ(channel->lastRandomFetchSegment, 4);
  EXPECT_TRUE(other->requests().empty());

  // The node answers; the next round goes on after segment 4.
  deliver(node, node->requests());
  node->sent.clear();
  settle();
  ASSERT_EQ(node->sent.size(), 1u);
  asked.clear();
  for (const PieceRequest& request : node->requests()) {
    EXPECT_EQ(request.segmentId, 5);
    asked.push_back({request.pieceKind, request.pieceId});
  }
  EXPECT_EQ(asked, (std::vector<std::pair<core::common::PieceKind, int64_t>>{{kTn, 16}, {kPn, 16}}));
}

TEST_F(LiveScheduleTest, NoRandomFetchWhileTheUrgentWindowIsMissing) {
  auto node = openSession(protocol::base::kProtocolCdn, "node");
  auto spare = openSession(protocol::base::kProtocolCdn, "spare");
  auto other = openSession(protocol::base::kProtocolWebsocket, "other");
  load({.segments = 8, .seconds = 4, .pieces = 2});
  for (auto& segment : channel->meta().segments) {
    for (auto& each : segment.pieces) each.random = 0;
  }
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 0);
  channel->schedule(false);
  EXPECT_EQ(node->sent.size(), 1u);
  // The spare stays idle: the random fetch waits for the urgent window.
  EXPECT_TRUE(spare->sent.empty());
}

TEST_F(LiveScheduleTest, PausedChannelSchedulesNothing) {
  auto node = openSession(protocol::base::kProtocolCdn, "node");
  auto peer = openSession(protocol::base::kProtocolWebsocket, "peer");
  announceAll(peer);
  load({.segments = 6, .seconds = 4, .pieces = 3});
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 0);
  channel->pause();
  channel->schedule(false);
  channel->schedule(true);
  EXPECT_TRUE(node->sent.empty());
  EXPECT_TRUE(peer->sent.empty());
  channel->resume();
  settle();
  EXPECT_EQ(node->sent.size(), 1u);
}

}  // namespace
}  // namespace logic::live

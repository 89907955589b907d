// The on-demand channel driven directly on simulated time: its media-type
// decision, the urgent segment following the player, and its scheduling
// against fake content-delivery sessions and fake other peers; the peer side
// of the channel base (announcements, requests, owner counts) through the
// same fakes.
#include "engine/logic/vod/channel.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/text.h"
#include "engine/core/storage/disk_bucket.h"
#include "engine/core/storage/memory_bucket.h"
#include "engine/logic/base/channel_test_util.h"
#include "engine/logic/base/peer.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/base/session_test_util.h"
#include "testing/temp_dir.h"

namespace logic::vod {
namespace {

using core::supernode::MetaPiece;
using core::supernode::MetaSegment;
using logic::base::Peer;
using logic::base::testing::EngineServices;
using logic::base::testing::pieceBytes;
using logic::base::testing::RecordingListener;
using logic::base::testing::RecordingSession;
using logic::base::testing::timesAsked;
using protocol::base::Message;
using protocol::base::PieceRange;
using protocol::base::PieceRequest;
using protocol::base::PieceResponse;

constexpr int64_t kFirstPieceId = 100;

struct Shape {
  int segments = 10;
  int seconds = 4;
  int pieces = 3;
  int pieceSize = 1000;
  bool checked = true;  // piece lines with size and checksum
};

// Pieces are pn, numbered from 100 on in playlist order.
int64_t pieceIdOf(const Shape& shape, int segment, int index) { return kFirstPieceId + segment * shape.pieces + index; }

std::string playlist(const Shape& shape) {
  return logic::base::testing::checkedPlaylist(shape.segments, shape.pieces, shape.pieceSize, kFirstPieceId,
                                               shape.seconds, shape.checked);
}

// The on-demand channel with its segments in a bucket of the test's own.
class TestChannel : public Channel {
 public:
  using Channel::Channel;
  using Channel::mutableUrl;
  std::shared_ptr<core::storage::Bucket> bucket() override { return storage; }
  std::shared_ptr<core::storage::Bucket> storage;
};

// Records the answers handed to it; takes them when `take`.
class RecordingUploadSchedule : public logic::base::UploadSchedule {
 public:
  bool schedule(int64_t, const std::shared_ptr<Peer>&, const std::shared_ptr<Message>& message,
                int64_t size) override {
    messages.push_back(*message);
    sizes.push_back(size);
    return take;
  }
  void close() override {}
  bool take = true;
  std::vector<Message> messages;
  std::vector<int64_t> sizes;
};

class VodChannelTest : public ::testing::Test {
 protected:
  VodChannelTest() : services("127.0.0.1:1", settings()) {
    manager = std::make_shared<logic::base::Manager>(io, *services.environment);
    channel = makeChannel();
    journal = std::make_shared<std::vector<std::string>>();
  }
  ~VodChannelTest() override {
    channel->close();
    channel.reset();
    logic::base::Channel::setUploadScheduleMaker(nullptr);
    io.restart();
    io.poll();
  }

  static json::Value settings() {
    json::Value extra(json::objectValue);
    // Not one of the application ids that place the urgent segment directly.
    extra["core.envoriment.externalAppId"] = "3003";
    return extra;
  }

  // Opened (base part only), with an open pool, so that transport events
  // count, and a memory bucket.
  std::shared_ptr<TestChannel> makeChannel() {
    core::supernode::Url parsed;
    parsed.parse(kUrl);
    auto made = std::make_shared<TestChannel>(kUrl, parsed, *manager, io, &listener);
    auto store = std::make_shared<core::storage::MemoryBucket>();
    store->open();
    made->storage = store;
    made->logic::base::Channel::open();
    made->pool()->opened = true;
    // The pool asks the selector, not the load balancer, once a geo is known.
    made->context().geo = "CN.1.1.1";
    return made;
  }

  void load(const Shape& shape) {
    shape_ = shape;
    channel->meta().baseUrl = "http://node.invalid/vod/index.m3u8";
    ASSERT_TRUE(channel->meta().parseM3u8(playlist(shape), 0, true));
    ASSERT_EQ(channel->meta().segments.size(), static_cast<size_t>(shape.segments));
  }

  std::shared_ptr<protocol::base::Manager> makeManager(protocol::base::ProtocolType protocolType) {
    auto made = std::make_shared<protocol::base::test::FakeManager>(io, channel->pool().get(), channel.get(),
                                                                    protocolType, journal);
    managers.push_back(made);
    return made;
  }
  std::shared_ptr<RecordingSession> openSession(protocol::base::ProtocolType protocolType, const std::string& id) {
    auto session = std::make_shared<RecordingSession>(*makeManager(protocolType), id);
    session->address = id + ":1";
    session->connected = true;
    channel->onProtocolSessionOpen(session);
    io.restart();
    io.poll();  // the schedule the open posted
    session->sent.clear();
    return session;
  }
  std::shared_ptr<Peer> peerOf(const std::shared_ptr<protocol::base::Session>& session) {
    return channel->peers().find(session);
  }
  // The peer announces every piece of the stream.
  void announceAll(const std::shared_ptr<protocol::base::Session>& session) {
    Message message;
    message.ranges.push_back(
        {core::common::PieceKind::kPn, static_cast<uint32_t>(shape_.segments * shape_.pieces), static_cast<int64_t>(kFirstPieceId)});
    channel->onProtocolSessionMessage(session, message);
  }
  PieceResponse response(int segment, int index, bool damaged = false) const {
    PieceResponse out;
    out.segmentId = segment;
    out.pieceId = pieceIdOf(shape_, segment, index);
    out.pieceKind = core::common::PieceKind::kPn;
    out.data = pieceBytes(out.pieceId, shape_.pieceSize);
    // Byte 192 is in a word the checksum covers.
    if (damaged) out.data[192] = static_cast<char>(out.data[192] ^ 0x5a);
    return out;
  }
  void deliver(const std::shared_ptr<protocol::base::Session>& session, std::vector<PieceResponse> responses) {
    Message message;
    message.responses = std::move(responses);
    channel->onProtocolSessionMessage(session, message);
  }
  // Every piece of the segment, from the session.
  void storeSegment(const std::shared_ptr<protocol::base::Session>& session, int segment) {
    std::vector<PieceResponse> responses;
    for (int p = 0; p < shape_.pieces; ++p) responses.push_back(response(segment, p));
    deliver(session, responses);
  }
  // Runs what the channel posted.
  void settle() {
    io.restart();
    io.poll();
  }
  MetaPiece& piece(int segment, int index) {
    return channel->meta().segments[static_cast<size_t>(segment)].pieces[static_cast<size_t>(index)];
  }

  static constexpr const char* kUrl = "http://lb.invalid/gslb/vod/test?vid=7";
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

TEST_F(VodChannelTest, MediaTypeDecidesWhetherThePlayerIsRedirected) {
  struct Row {
    const char* mediatype;
    const char* ext;
    const char* vtype;
    bool redirect;
  };
  const Row rows[] = {
      {"mp4", nullptr, nullptr, true},   {nullptr, "m3u8", "25", false}, {nullptr, nullptr, "25", true},
      {nullptr, nullptr, "27", false},   {nullptr, nullptr, "23", true}, {nullptr, nullptr, "22", false},
      {nullptr, nullptr, "29", true},    {nullptr, nullptr, "34", true}, {nullptr, nullptr, "35", false},
      {nullptr, nullptr, "59", true},    {nullptr, nullptr, "92", true}, {nullptr, nullptr, "123", true},
      {nullptr, nullptr, "124", false},  {nullptr, nullptr, nullptr, false},
  };
  for (const Row& row : rows) {
    json::Value params(json::objectValue);
    if (row.mediatype != nullptr) params["mediatype"] = row.mediatype;
    if (row.ext != nullptr) params["ext"] = row.ext;
    channel->setParams(params, json::Value(json::objectValue), {});
    channel->mutableUrl().query.erase("vtype");
    channel->mutableUrl().query["tss"] = "ios";
    if (row.vtype != nullptr) channel->mutableUrl().query["vtype"] = row.vtype;
    channel->pipeline().setRedirectMode(!row.redirect);
    channel->detectMediaType();
    EXPECT_EQ(channel->pipeline().redirectMode(), row.redirect)
        << (row.mediatype ? row.mediatype : "-") << " " << (row.ext ? row.ext : "-") << " "
        << (row.vtype ? row.vtype : "-");
    // A plain media file goes to the player as it is, not as a stream.
    EXPECT_EQ(channel->mutableUrl().query["tss"], row.mediatype != nullptr ? "no" : "ios");
  }
}

TEST_F(VodChannelTest, InitialPlayPositionPicksTheUrgentSegmentAtOpen) {
  load({.segments = 20, .seconds = 10});
  struct Row {
    int64_t position;
    bool bySegmentRequest;
    int64_t urgent;
  };
  for (const Row& row : {Row{95'000, false, 9}, Row{100'000, false, 9}, Row{0, false, 0}, Row{-1, false, -1},
                         Row{95'000, true, -1}, Row{500'000, false, -1}}) {
    channel->store().setUrgentSegment(-1);
    channel->setPlayerInitialPosition(row.position);
    channel->setOpenedBySegmentRequest(row.bySegmentRequest);
    ASSERT_TRUE(channel->openP2p());
    EXPECT_EQ(channel->store().urgentSegmentId(), row.urgent) << row.position << " " << row.bySegmentRequest;
  }
  // The local playlist lists every segment and ends the stream.
  EXPECT_NE(channel->meta().localPlaylist.find("/play/slices/19.ts?id=" + channel->id()), std::string::npos);
  EXPECT_NE(channel->meta().localPlaylist.find("#EXT-X-ENDLIST"), std::string::npos);
}

TEST_F(VodChannelTest, UrgentSegmentFollowsSeeksAndThePlayTime) {
  load({.segments = 20, .seconds = 10});
  auto node = openSession(protocol::base::kProtocolCdn, "node");
  for (int s = 0; s < 20; ++s) {
    if (s != 13) storeSegment(node, s);
  }
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 2);
  EXPECT_EQ(channel->store().urgentSegmentId(), 2);
  EXPECT_EQ(channel->store().playerSegmentId(), 2);
  // The next segment: the urgent one stays where the player was.
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 3);
  EXPECT_EQ(channel->store().urgentSegmentId(), 2);
  EXPECT_EQ(channel->store().playerSegmentId(), 3);
  // Three ahead of the last request: a seek, followed at once.
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 6);
  EXPECT_EQ(channel->store().urgentSegmentId(), 6);
  // An unknown segment changes nothing.
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 99);
  EXPECT_EQ(channel->store().urgentSegmentId(), 6);
  EXPECT_EQ(channel->store().playerSegmentId(), 6);

  // The player reads ahead one segment at a time: the urgent segment follows
  // up to the segment asked for before, and no further than a minute of
  // media past where it was placed.
  for (int64_t s = 7; s <= 15; ++s) channel->setUrgentSegment(core::common::getTimeMicros(), true, s);
  EXPECT_EQ(channel->store().urgentSegmentId(), 12);
  // Play time moves it on, but not past segment 13, which is not in yet.
  clock->advanceSeconds(20);
  channel->setUrgentSegment(core::common::getTimeMicros(), false, channel->store().urgentSegmentId());
  EXPECT_EQ(channel->store().urgentSegmentId(), 13);
  clock->advanceSeconds(100);
  channel->setUrgentSegment(core::common::getTimeMicros(), false, channel->store().urgentSegmentId());
  EXPECT_EQ(channel->store().urgentSegmentId(), 13);
  // Once it is, up to the player's segment.
  storeSegment(node, 13);
  channel->setUrgentSegment(core::common::getTimeMicros(), false, channel->store().urgentSegmentId());
  EXPECT_EQ(channel->store().urgentSegmentId(), 15);

  // A seek back places it where the player is.
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 1);
  EXPECT_EQ(channel->store().urgentSegmentId(), 1);
  EXPECT_EQ(channel->store().playerSegmentId(), 1);

  // Applications of the special range place it directly.
  services.environment->appId = 2001;
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 2);
  EXPECT_EQ(channel->store().urgentSegmentId(), 2);
}

TEST_F(VodChannelTest, SkipJumpsTheUrgentSegmentOnceTheOpeningIsStored) {
  load({.segments = 12, .seconds = 4});
  auto node = openSession(protocol::base::kProtocolCdn, "node");
  channel->store().skip().position = 30'000;
  channel->store().skip().beginSegmentId = 3;
  channel->store().skip().endSegmentId = 10;
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 0);
  storeSegment(node, 0);
  storeSegment(node, 1);
  channel->schedule(false);
  EXPECT_FALSE(channel->store().skip().done);
  EXPECT_EQ(channel->store().urgentSegmentId(), 0);

  storeSegment(node, 2);
  channel->schedule(false);
  EXPECT_TRUE(channel->store().skip().done);
  EXPECT_EQ(channel->store().urgentSegmentId(), 10);
  EXPECT_TRUE(services.logs.contains("Schedule to skip segment(10)"));
  // The player's reads of the opening that follow do not pull it back.
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 3);
  EXPECT_EQ(channel->store().urgentSegmentId(), 10);
}

TEST_F(VodChannelTest, StablePeerGetsTheUrgentWindowOneSegmentARound) {
  load({.segments = 10, .seconds = 4});
  auto node = openSession(protocol::base::kProtocolCdn, "node");
  auto spare = openSession(protocol::base::kProtocolCdn, "spare");
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 0);
  channel->schedule(false);
  ASSERT_EQ(node->sent.size(), 1u);
  const std::vector<PieceRequest> first = node->requests();
  ASSERT_EQ(first.size(), 3u);
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(first[static_cast<size_t>(p)].requestKind, 1);
    EXPECT_EQ(first[static_cast<size_t>(p)].segmentId, 0);
    EXPECT_EQ(first[static_cast<size_t>(p)].pieceId, pieceIdOf(shape_, 0, p));
    EXPECT_EQ(first[static_cast<size_t>(p)].checksum, piece(0, p).checksum);
  }
  EXPECT_EQ(peerOf(node)->pendingRequestCount, 3);
  EXPECT_EQ(peerOf(node)->firstPendingSegment, 0);
  EXPECT_TRUE(piece(0, 2).receiveByStable);
  EXPECT_EQ(piece(0, 2).receiveMark, peerOf(node)->serialNumber);

  // The idle spare meets pieces on their way and asks for nothing.
  channel->schedule(false);
  EXPECT_TRUE(spare->sent.empty());
  EXPECT_EQ(node->sent.size(), 1u);

  // The answers free the node, which goes on with the next segment.
  storeSegment(node, 0);
  settle();
  ASSERT_GE(node->sent.size(), 2u);
  EXPECT_EQ(node->sent[1].requests.front().segmentId, 1);
  // It works on segment 1 now, and is not taken for one left behind once the
  // player gets there.
  EXPECT_EQ(peerOf(node)->firstPendingSegment, 1);
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 1);
  channel->checkPeerTimeouts(core::common::getTimeMicros());
  EXPECT_EQ(peerOf(node)->pendingRequestCount, 3);

  // A piece of known size is given up half of "p2pUrgentSize" after the
  // time it was expected (its share of the segment's duration, counted
  // from the first piece of the message): 1.33 s + 5 s for the first.
  node->sent.clear();
  spare->sent.clear();
  clock->advanceSeconds(6);
  channel->schedule(false);
  EXPECT_TRUE(spare->sent.empty());
  clock->advanceSeconds(1);
  channel->schedule(false);
  ASSERT_EQ(spare->sent.size(), 1u);
  EXPECT_EQ(spare->sent[0].requests.front().segmentId, 1);

  // The window ends after 15 s of media: segments 1 to 4 only.
  for (int s = 1; s <= 4; ++s) storeSegment(node, s);
  for (const auto& peer : channel->peers().stable()) channel->peers().cancel(0, false, peer);
  node->sent.clear();
  spare->sent.clear();
  channel->schedule(false);
  EXPECT_TRUE(node->sent.empty());
  EXPECT_TRUE(spare->sent.empty());
}

TEST_F(VodChannelTest, StableMessageHoldsAtMostFiftyRequests) {
  load({.segments = 2, .seconds = 4, .pieces = 60, .pieceSize = 200});
  auto node = openSession(protocol::base::kProtocolCdn, "node");
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 0);
  channel->schedule(false);
  ASSERT_EQ(node->sent.size(), 1u);
  EXPECT_EQ(node->sent[0].requests.size(), 50u);
  EXPECT_EQ(channel->cancelFarStablePeers(0, core::common::getTimeMicros()), 0);  // busy: one message a round
}

TEST_F(VodChannelTest, StablePeerBusyAwayFromTheUrgentSegmentIsCancelled) {
  load({.segments = 10, .seconds = 4});
  auto node = openSession(protocol::base::kProtocolCdn, "node");
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 5);
  channel->schedule(false);
  ASSERT_EQ(peerOf(node)->pendingRequestCount, 3);
  ASSERT_EQ(peerOf(node)->firstPendingSegment, 5);

  // The player goes back: the node busy further on is cancelled at once and,
  // idle again, gets the urgent segment.
  node->sent.clear();
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 0);
  channel->schedule(false);
  EXPECT_TRUE(services.logs.contains("Cancel far downloading stable peer, segment(5), pending(3), id(node)"));
  ASSERT_EQ(node->sent.size(), 2u);
  ASSERT_EQ(node->sent[0].requests.size(), 1u);
  EXPECT_EQ(node->sent[0].requests[0].pieceId, -1);
  EXPECT_FALSE(piece(5, 0).receiveByStable);
  EXPECT_EQ(node->sent[1].requests.size(), 3u);
  EXPECT_EQ(node->sent[1].requests[0].segmentId, 0);
  EXPECT_EQ(peerOf(node)->firstPendingSegment, 0);

  // The player seeks forward: the node left behind is taken back as well.
  node->sent.clear();
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 8);
  channel->schedule(false);
  EXPECT_TRUE(services.logs.contains("Peer stable blocked 1 times, peer id(node)"));
  ASSERT_EQ(node->sent.size(), 2u);
  EXPECT_EQ(node->sent[0].requests[0].pieceId, -1);
  EXPECT_EQ(node->sent[1].requests[0].segmentId, 8);
}

// Three players read one channel, each somewhere else. What the node
// fetches for one of them is not cancelled when another moves the urgent
// segment, the segments players wait for go to the node first (the longest
// wait first), and the store makes room from the segments nobody waits for.
TEST_F(VodChannelTest, SegmentsPlayersWaitForAreNeitherCancelledNorEvicted) {
  testing_support::TempDir dir;
  auto disk = std::make_shared<core::storage::DiskBucket>(dir.file("blocks"));
  ASSERT_TRUE(disk->open());
  channel->storage = disk;
  load({.segments = 210, .seconds = 4, .pieces = 2, .pieceSize = 100});
  auto node = openSession(protocol::base::kProtocolCdn, "node");
  const auto now = [] { return core::common::getTimeMicros(); };

  // Player A waits for segment 3; the node brings half of it.
  std::shared_ptr<logic::base::SegmentWait> waitA = channel->waitForSegment(3);
  channel->setUrgentSegment(now(), true, 3);
  channel->schedule(false);
  ASSERT_EQ(node->requests().size(), 2u);
  EXPECT_EQ(node->requests()[0].segmentId, 3);
  deliver(node, {response(3, 0)});
  settle();

  // B seeks to segment 100, then C asks for segment 50: the urgent segment
  // moves twice, and the node, still busy behind it for A, goes on.
  auto waitB = channel->waitForSegment(100);
  channel->setUrgentSegment(now(), true, 100);
  auto waitC = channel->waitForSegment(50);
  channel->setUrgentSegment(now(), true, 50);
  clock->advanceSeconds(1);
  channel->schedule(false);
  EXPECT_EQ(channel->store().urgentSegmentId(), 50);
  EXPECT_FALSE(services.logs.contains("Cancel far downloading")) << services.logs.all();
  EXPECT_FALSE(services.logs.contains("Peer stable blocked"));
  EXPECT_EQ(node->sent.size(), 1u);
  EXPECT_TRUE(piece(3, 1).receiveByStable);
  EXPECT_EQ(channel->meta().lowestWantedSegment, 3);

  // Once A's segment is in, the node gets B's, then C's, then the urgent
  // window after C's.
  const std::vector<int64_t> expected = {100, 50, 51};
  deliver(node, {response(3, 1)});
  settle();
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(node->sent.size(), 2 + i);
    EXPECT_EQ(node->sent.back().requests.front().segmentId, expected[i]) << i;
    if (i + 1 < expected.size()) storeSegment(node, static_cast<int>(expected[i]));
    settle();
  }

  // B and C have their segments; A is still reading segment 3, the oldest
  // block. 200 more blocks evict every other one, segment 3's stays.
  waitB.reset();
  waitC.reset();
  const std::string entryA = channel->store().entryName(3);
  for (int i = 0; i < 200; ++i) {
    clock->advanceMillis(1);
    ASSERT_TRUE(disk->write("other" + std::to_string(i), 0, "x", 1));
  }
  EXPECT_TRUE(disk->exists(entryA));
  EXPECT_FALSE(disk->exists(channel->store().entryName(100)));
  EXPECT_FALSE(disk->exists(channel->store().entryName(50)));
  EXPECT_EQ(disk->blockCount(), 200u);
  EXPECT_EQ(channel->peers().stable().front()->timeoutCount, 0);
  // Once A has it, it is the first to go.
  waitA.reset();
  EXPECT_EQ(disk->pinnedCount(), 0u);
  ASSERT_TRUE(disk->write("after", 0, "x", 1));
  EXPECT_FALSE(disk->exists(entryA));

  // Two players waiting for one segment: it stays waited for until both
  // are done. Closing the channel ends the waits still held; they end
  // quietly later.
  auto late = channel->waitForSegment(7);
  auto lateToo = channel->waitForSegment(7);
  ASSERT_NE(late, nullptr);
  lateToo.reset();
  EXPECT_TRUE(channel->store().waitedFor(7));
  EXPECT_TRUE(disk->pinned(channel->store().entryName(7)));
  channel->close();
  EXPECT_EQ(disk->pinnedCount(), 0u);
  EXPECT_EQ(channel->waitForSegment(8), nullptr);
  late.reset();
  EXPECT_EQ(disk->pinnedCount(), 0u);
}

TEST_F(VodChannelTest, OtherPeerChoiceTable) {
  load({.segments = 4, .seconds = 4});
  auto session = openSession(protocol::base::kProtocolWebsocket, "peer");
  announceAll(session);
  const auto peer = peerOf(session);
  const int64_t id = pieceIdOf(shape_, 1, 1);
  struct Row {
    int32_t timeouts;
    bool outstanding;
    bool bad;
    int64_t piece;
    bool chosen;
  };
  const Row rows[] = {
      {0, false, false, id, true},     {5, false, false, id, true},  {6, false, false, id, false},
      {0, true, false, id, false},     {0, false, true, id, false},  {0, false, false, 9999, false},
  };
  for (const Row& row : rows) {
    peer->timeoutCount = row.timeouts;
    peer->outstandingPiece.receiveStartTime = row.outstanding ? 5 : 0;
    peer->setBad(core::common::PieceKind::kPn, id, row.bad);
    EXPECT_EQ(channel->peers().findForPiece(core::common::PieceKind::kPn, row.piece) == peer, row.chosen)
        << row.timeouts << " " << row.outstanding << " " << row.bad << " " << row.piece;
    EXPECT_EQ(channel->peers().countBusy(), row.outstanding ? 1 : 0);
  }
}

TEST_F(VodChannelTest, OtherPeersGetOnePieceEachBeyondTheWindow) {
  load({.segments = 10, .seconds = 4});
  auto node = openSession(protocol::base::kProtocolCdn, "node");
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 0);
  // A node busy with the urgent segment and slower than the stream's rate
  // (750 bytes/s).
  const auto nodePeer = peerOf(node);
  nodePeer->pendingRequestCount = 1;
  nodePeer->firstPendingSegment = 0;
  nodePeer->lastReceiveSpeed = 100;
  std::vector<std::shared_ptr<RecordingSession>> peers;
  for (const char* name : {"a", "b", "c"}) {
    peers.push_back(openSession(protocol::base::kProtocolWebsocket, name));
    announceAll(peers.back());
    settle();
  }
  const auto asked = [&] {
    std::vector<PieceRequest> all;
    for (const auto& session : peers) {
      const std::vector<PieceRequest> requests = session->requests();
      all.insert(all.end(), requests.begin(), requests.end());
    }
    return all;
  };

  // While the urgent window is incomplete one peer at a time helps with it.
  channel->schedule(false);
  ASSERT_EQ(asked().size(), 1u);
  EXPECT_LE(asked()[0].segmentId, 2);
  EXPECT_EQ(channel->otherPeerRequestCount(), 1);
  channel->schedule(false);
  EXPECT_EQ(asked().size(), 1u);

  // With the urgent window stored and a node that keeps up, every peer gets
  // one piece, each from beyond 20 s of media.
  for (const auto& session : peers) {
    if (!session->requests().empty()) {
      const PieceRequest request = session->requests()[0];
      deliver(session, {response(static_cast<int>(request.segmentId),
                                 static_cast<int>(request.pieceId - pieceIdOf(shape_, static_cast<int>(request.segmentId), 0)))});
    }
    session->sent.clear();
  }
  for (int s = 0; s <= 3; ++s) storeSegment(node, s);
  nodePeer->pendingRequestCount = 1;
  nodePeer->lastReceiveSpeed = 1'000'000;
  channel->schedule(false);
  for (const auto& session : peers) {
    const std::vector<PieceRequest> requests = session->requests();
    ASSERT_EQ(requests.size(), 1u) << session->id;
    EXPECT_EQ(requests[0].requestKind, 0);
    EXPECT_GE(requests[0].segmentId, 5);
    EXPECT_EQ(peerOf(session)->outstandingPiece.receiveStartTime, core::common::getTimeMicros());
  }
  EXPECT_EQ(channel->otherPeerRequestCount(), 3);
  // Busy peers are asked for nothing more.
  channel->schedule(false);
  EXPECT_EQ(asked().size(), 3u);
}

TEST_F(VodChannelTest, PiecesThatCannotBeCheckedAreNeverAskedOfPeers) {
  load({.segments = 8, .seconds = 4, .checked = false});
  auto session = openSession(protocol::base::kProtocolWebsocket, "peer");
  Message message;
  message.ranges.push_back({core::common::PieceKind::kTn, 100, 0});
  message.ranges.push_back({core::common::PieceKind::kPn, 100, 0});
  channel->onProtocolSessionMessage(session, message);
  session->sent.clear();
  channel->schedule(false);
  EXPECT_TRUE(session->requests().empty());
  // And a piece of unknown size offered by a peer anyway is refused.
  PieceResponse offered;
  offered.segmentId = 6;
  offered.pieceId = channel->meta().segments[6].pieces[0].id;
  offered.pieceKind = channel->meta().segments[6].pieces[0].type;
  offered.data = "anything at all";
  deliver(session, {offered});
  EXPECT_EQ(channel->meta().segments[6].pieces[0].completedTime, 0);
}

TEST_F(VodChannelTest, PieceAPeerDeliveredWronglyIsAskedOfAnotherPeerOrTheNode) {
  load({.segments = 10, .seconds = 4});
  auto node = openSession(protocol::base::kProtocolCdn, "node");
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 0);
  for (int s = 0; s <= 3; ++s) storeSegment(node, s);
  const auto nodePeer = peerOf(node);
  nodePeer->lastReceiveSpeed = 1'000'000;
  nodePeer->pendingRequestCount = 1;
  nodePeer->firstPendingSegment = 0;
  auto liar = openSession(protocol::base::kProtocolWebsocket, "liar");
  // Announcements lead to a schedule at most every 300 ms.
  clock->advanceSeconds(1);
  announceAll(liar);
  settle();
  ASSERT_EQ(liar->requests().size(), 1u);
  const PieceRequest asked = liar->requests()[0];
  const int segment = static_cast<int>(asked.segmentId);
  const int index = static_cast<int>(asked.pieceId - pieceIdOf(shape_, segment, 0));
  deliver(liar, {response(segment, index, true)});
  settle();
  EXPECT_EQ(piece(segment, index).completedTime, 0);
  EXPECT_EQ(peerOf(liar)->totalChecksumErrors, 1);

  // It is never asked for that piece again; an honest peer that has the
  // piece too is.
  channel->schedule(false);
  auto honest = openSession(protocol::base::kProtocolWebsocket, "honest");
  announceAll(honest);
  settle();
  channel->schedule(false);
  EXPECT_EQ(timesAsked(*liar, asked.pieceId), 1);
  EXPECT_EQ(timesAsked(*honest, asked.pieceId), 1);

  // Once the player comes near, the node fetches it as well.
  nodePeer->pendingRequestCount = 0;
  node->sent.clear();
  channel->setUrgentSegment(core::common::getTimeMicros(), true, segment);
  channel->schedule(false);
  EXPECT_EQ(timesAsked(*node, asked.pieceId), 1);
}

TEST_F(VodChannelTest, AnnouncedRangesAreBoundedAndReplaced) {
  load({.segments = 4, .seconds = 4});
  auto session = openSession(protocol::base::kProtocolWebsocket, "peer");
  const auto peer = peerOf(session);

  // 100,000 pieces from 10: 80,001 bits, which cover the whole bitmap.
  Message wide;
  wide.ranges.push_back({core::common::PieceKind::kTn, 100'000, 10});
  EXPECT_EQ(channel->onPeerRanges(0, peer, wide), 80'000);
  EXPECT_TRUE(peer->canServe(core::common::PieceKind::kTn, 0));
  EXPECT_TRUE(peer->canServe(core::common::PieceKind::kTn, 79'999));

  // The next announcement replaces it.
  Message narrow;
  narrow.ranges.push_back({core::common::PieceKind::kPn, 3, 5});
  EXPECT_EQ(channel->onPeerRanges(0, peer, narrow), 3);
  EXPECT_FALSE(peer->canServe(core::common::PieceKind::kTn, 10));
  EXPECT_TRUE(peer->canServe(core::common::PieceKind::kPn, 7));
  EXPECT_FALSE(peer->canServe(core::common::PieceKind::kPn, 8));

  // One announcement sets at most two full bitmaps' worth of bits, reads at
  // most 1,024 ranges, and skips ranges it cannot place.
  Message flood;
  flood.ranges.push_back({core::common::PieceKind::kTn, 80'001, 0});
  flood.ranges.push_back({core::common::PieceKind::kTn, 80'001, 0});
  flood.ranges.push_back({core::common::PieceKind::kPn, 10, 0});
  channel->onPeerRanges(0, peer, flood);
  EXPECT_FALSE(peer->canServe(core::common::PieceKind::kPn, 0));
  Message many;
  for (int64_t i = 0; i < 1025; ++i) many.ranges.push_back({core::common::PieceKind::kPn, 1, i * 2});
  many.ranges.front() = {static_cast<core::common::PieceKind>(7), 1, 0};
  many.ranges[1] = {core::common::PieceKind::kPn, 5, -5};
  many.ranges[2] = {core::common::PieceKind::kPn, 4, std::numeric_limits<int64_t>::max() - 1};
  channel->onPeerRanges(0, peer, many);
  EXPECT_FALSE(peer->canServe(core::common::PieceKind::kPn, 0));
  EXPECT_TRUE(peer->canServe(core::common::PieceKind::kPn, 2046));
  EXPECT_FALSE(peer->canServe(core::common::PieceKind::kPn, 2048));
}

TEST_F(VodChannelTest, AnnouncementsAreAnsweredAndCountedAtMostSoOften) {
  load({.segments = 4, .seconds = 4});
  auto node = openSession(protocol::base::kProtocolCdn, "node");
  storeSegment(node, 0);
  ASSERT_FALSE(channel->shareMessage().ranges.empty());
  auto session = openSession(protocol::base::kProtocolWebsocket, "peer");
  clock->advanceSeconds(10);

  announceAll(session);
  ASSERT_EQ(session->sent.size(), 1u);
  EXPECT_EQ(session->sent[0].ranges.front().start, kFirstPieceId);
  EXPECT_EQ(piece(2, 1).shareInRanges, 1);

  // Within the share interval: no answer, and within a second no recount.
  clock->advanceMillis(500);
  auto second = openSession(protocol::base::kProtocolWebsocket, "second");
  clock->advanceMillis(10);
  Message message;
  message.ranges.push_back({core::common::PieceKind::kPn, 3, pieceIdOf(shape_, 2, 0)});
  channel->onProtocolSessionMessage(second, message);
  session->sent.clear();
  announceAll(session);
  EXPECT_TRUE(session->sent.empty());
  EXPECT_EQ(piece(2, 1).shareInRanges, 1);
  channel->countPieceOwners(false);
  EXPECT_EQ(piece(2, 1).shareInRanges, 2);
  EXPECT_EQ(piece(3, 1).shareInRanges, 1);

  // Every share interval the channel announces itself to each other peer.
  clock->advanceSeconds(5);
  second->sent.clear();
  channel->announceRanges(core::common::getTimeMicros());
  EXPECT_EQ(session->sent.size(), 1u);
  EXPECT_EQ(second->sent.size(), 1u);
  channel->announceRanges(core::common::getTimeMicros());
  EXPECT_EQ(session->sent.size(), 1u);

  // Without peer-to-peer no answer goes out.
  services.environment->p2pEnabled = false;
  clock->advanceSeconds(10);
  session->sent.clear();
  announceAll(session);
  EXPECT_TRUE(session->sent.empty());
}

TEST_F(VodChannelTest, PeerRequestsAreAnsweredFromStorageInOrder) {
  load({.segments = 4, .seconds = 4});
  auto node = openSession(protocol::base::kProtocolCdn, "node");
  storeSegment(node, 0);
  auto session = openSession(protocol::base::kProtocolWebsocket, "peer");
  Message ask;
  ask.requests.push_back({0, 0, pieceIdOf(shape_, 0, 1), core::common::PieceKind::kPn, 0});
  ask.requests.push_back({0, -1, pieceIdOf(shape_, 0, 2), core::common::PieceKind::kPn, 0});  // found by its piece id
  ask.requests.push_back({0, 0, 5555, core::common::PieceKind::kPn, 0});                       // unknown
  ask.requests.push_back({0, 1, pieceIdOf(shape_, 1, 0), core::common::PieceKind::kPn, 0});    // not stored
  channel->onProtocolSessionMessage(session, ask);
  ASSERT_EQ(session->sent.size(), 1u);
  const std::vector<PieceResponse>& answers = session->sent[0].responses;
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0].pieceId, pieceIdOf(shape_, 0, 1));
  EXPECT_EQ(answers[0].segmentId, 0);
  EXPECT_TRUE(answers[0].data == pieceBytes(pieceIdOf(shape_, 0, 1), shape_.pieceSize));
  EXPECT_EQ(answers[1].segmentId, 0);
  EXPECT_TRUE(answers[1].data == pieceBytes(pieceIdOf(shape_, 0, 2), shape_.pieceSize));
  EXPECT_EQ(answers[2].pieceId, 5555);
  EXPECT_TRUE(answers[2].data.empty());
  EXPECT_EQ(answers[3].pieceId, pieceIdOf(shape_, 1, 0));
  EXPECT_TRUE(answers[3].data.empty());
  EXPECT_EQ(peerOf(session)->totalSendBytes, 2 * shape_.pieceSize);
  EXPECT_EQ(peerOf(session)->totalSendResponses, 4);
  EXPECT_EQ(channel->stat().totalSendBytes, 2 * shape_.pieceSize);

  // At most 64 requests of one message are answered.
  Message flood;
  for (int i = 0; i < 70; ++i) flood.requests.push_back({0, 0, pieceIdOf(shape_, 0, i % 3), core::common::PieceKind::kPn, 0});
  session->sent.clear();
  channel->onProtocolSessionMessage(session, flood);
  ASSERT_EQ(session->sent.size(), 1u);
  EXPECT_EQ(session->sent[0].responses.size(), 64u);

  // A segment the store let go is answered without data and fetched again.
  channel->storage->remove(channel->meta().channelUrl(0));
  session->sent.clear();
  channel->onProtocolSessionMessage(session, ask);
  ASSERT_EQ(session->sent.size(), 1u);
  EXPECT_TRUE(session->sent[0].responses[0].data.empty());
  EXPECT_EQ(channel->meta().segments[0].completedPieceCount, 0);
  EXPECT_EQ(piece(0, 0).completedTime, 0);
}

TEST_F(VodChannelTest, PeerRequestsGetNoAnswerWhileTheUrgentWindowIsIncomplete) {
  load({.segments = 4, .seconds = 4});
  auto node = openSession(protocol::base::kProtocolCdn, "node");
  storeSegment(node, 0);
  auto session = openSession(protocol::base::kProtocolWebsocket, "peer");
  Message ask;
  ask.requests.push_back({0, 0, pieceIdOf(shape_, 0, 0), core::common::PieceKind::kPn, 0});
  struct Row {
    int32_t incomplete;
    bool urgentUpload;
    bool answered;
  };
  for (const Row& row : {Row{1, false, false}, Row{1, true, true}, Row{0, false, true}}) {
    session->sent.clear();
    // An urgent window with incomplete segments, or none.
    channel->store().placeUrgentWindow(row.incomplete > 0 ? 0 : -1, -1);
    ASSERT_EQ(channel->countUrgentPending() > 0, row.incomplete > 0);
    channel->context().p2pUrgentUploadEnabled = row.urgentUpload;
    channel->onProtocolSessionMessage(session, ask);
    EXPECT_EQ(session->sent.size(), row.answered ? 1u : 0u) << row.incomplete << " " << row.urgentUpload;
  }
}

TEST_F(VodChannelTest, UploadLimitHandsAnswersToTheUploadSchedule) {
  auto pacing = std::make_shared<RecordingUploadSchedule>();
  logic::base::Channel::setUploadScheduleMaker([pacing](logic::base::Channel&) { return pacing; });
  channel = makeChannel();
  load({.segments = 4, .seconds = 4});
  auto node = openSession(protocol::base::kProtocolCdn, "node");
  storeSegment(node, 0);
  auto session = openSession(protocol::base::kProtocolWebsocket, "peer");
  Message ask;
  ask.requests.push_back({0, 0, pieceIdOf(shape_, 0, 0), core::common::PieceKind::kPn, 0});

  channel->context().p2pUploadLimit = true;
  channel->onProtocolSessionMessage(session, ask);
  ASSERT_EQ(pacing->messages.size(), 1u);
  EXPECT_EQ(pacing->sizes[0], shape_.pieceSize);
  EXPECT_TRUE(session->sent.empty());
  EXPECT_EQ(channel->stat().totalSendBytes, 0);

  // Without the limit, or when the schedule does not take it, the channel
  // sends the answer itself.
  pacing->take = false;
  channel->onProtocolSessionMessage(session, ask);
  channel->context().p2pUploadLimit = false;
  channel->onProtocolSessionMessage(session, ask);
  EXPECT_EQ(pacing->messages.size(), 2u);
  EXPECT_EQ(session->sent.size(), 2u);
  EXPECT_EQ(channel->stat().totalSendBytes, 2 * shape_.pieceSize);
}

TEST_F(VodChannelTest, StableSlownessComparesTheNodeWithTheUrgentRate) {
  load({.segments = 4, .seconds = 4});  // 3,000 bytes in 4 s: 750 bytes/s
  auto node = openSession(protocol::base::kProtocolCdn, "node");
  channel->setUrgentSegment(core::common::getTimeMicros(), true, 0);
  channel->schedule(true);
  struct Row {
    int32_t pending;
    int64_t speed;
    double rate;
    bool slow;
  };
  for (const Row& row : {Row{1, 500, 1.0, true}, Row{1, 750, 1.0, false}, Row{1, 1000, 2.0, true},
                         Row{0, 100'000, 1.0, true}, Row{1, -1, 1.0, false}}) {
    peerOf(node)->pendingRequestCount = row.pending;
    peerOf(node)->lastReceiveSpeed = row.speed;
    channel->context().cdnSlowThresholdRate = row.rate;
    EXPECT_EQ(channel->isStableSlow(), row.slow) << row.pending << " " << row.speed << " " << row.rate;
  }
  channel->store().setUrgentIndex(-1);
  EXPECT_FALSE(channel->isStableSlow());
}

TEST_F(VodChannelTest, ScheduleRunsEveryThreeSecondsUntilPausedOrClosed) {
  load({.segments = 4, .seconds = 4});
  ASSERT_TRUE(channel->openP2p());
  const int64_t start = core::common::getTimeMicros();
  clock->advanceSeconds(3);
  ASSERT_TRUE(core::common::runUntil(io, [&] { return channel->lastScheduleTime() > start; }));
  const int64_t second = core::common::getTimeMicros();
  clock->advanceSeconds(3);
  ASSERT_TRUE(core::common::runUntil(io, [&] { return channel->lastScheduleTime() > second; }));

  channel->pause();
  const int64_t paused = channel->lastScheduleTime();
  clock->advanceSeconds(3);
  settle();
  channel->schedule(false);
  EXPECT_EQ(channel->lastScheduleTime(), paused);
}

}  // namespace
}  // namespace logic::vod

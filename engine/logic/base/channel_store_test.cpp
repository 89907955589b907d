// The channel's segment store and its peers, driven directly: pieces handed
// in as session messages, reads as the local server makes them, and the
// transport events of fake sessions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/text.h"
#include "engine/core/storage/memory_bucket.h"
#include "engine/logic/base/channel_test_util.h"
#include "engine/logic/base/peer.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/base/session_test_util.h"

namespace logic::base {
namespace {

using core::supernode::MetaPiece;
using core::supernode::MetaSegment;
using protocol::base::Message;
using protocol::base::PieceResponse;
using testing::EngineServices;
using testing::RecordingSession;
using testing::RecordingListener;
using testing::TestChannel;

constexpr int kPieceSize = 1000;

// The content depends on the id alone once the size is fixed, so a test can rebuild the bytes of a
// piece and compare them with what a read gave. The inner call must stay qualified, as it names
// the two-argument helper and not this function.
std::string pieceBytes(int64_t pieceId) { return testing::pieceBytes(pieceId, kPieceSize); }

// Three segments of 3 s, each of three pn pieces of 1000 bytes (ids 100 +
// 3 x segment + index), with their fold checksums.
std::string checkedPlaylist() { return testing::checkedPlaylist(3, 3, kPieceSize, 100, 3); }

// Counts the requests of other peers it is handed.
class CountingChannel : public TestChannel {
 public:
  using TestChannel::TestChannel;
  // Adds the number of requests in the message, not the number of calls, and answers nothing. A
  // count of 0 after a message therefore means that the channel held the requests back before this
  // point.
  void onPeerRequest(int64_t, const std::shared_ptr<Peer>&,
                     const std::vector<protocol::base::PieceRequest>& requests) override {
    peerRequests += static_cast<int>(requests.size());
  }
  int peerRequests = 0;
};

// Sets up one VOD channel over an in-memory store and lets a test play the transport: makeManager
// and openSession file a peer with the channel, deliver hands it pieces, and peerOf gives the
// record the channel keeps for the session. These calls go straight into the channel, so their
// effects can be checked at once, without running the loop.
class ChannelStoreTest : public ::testing::Test {
 protected:
  ChannelStoreTest() : services("127.0.0.1:1") {
    manager = std::make_shared<Manager>(io, *services.environment);
    core::supernode::Url parsed;
    parsed.parse(kUrl);
    channel = std::make_shared<CountingChannel>(Channel::kVod, kUrl, parsed, *manager, io, &listener);
    store = std::make_shared<core::storage::MemoryBucket>();
    store->open();
    channel->storage = store;
    // Opened, with an open pool, so that transport events count.
    channel->Channel::open();
    channel->pool()->opened = true;
    journal = std::make_shared<std::vector<std::string>>();
  }
  // Closes and releases the channel while the listener, the manager and the loop still exist,
  // since the channel was built with references or pointers to them.
  ~ChannelStoreTest() override {
    channel->close();
    channel.reset();
    // Handlers still queued are run here, before the objects they may use are gone. Without the
    // restart, poll would return at once on a loop that has been stopped or has run out of work.
    io.restart();
    io.poll();
  }

  // Parses into the meta the channel already has; a test that loads a second playlist calls
  // meta().reset() first. The ASSERT ends only this helper, not the test that called it.
  void loadMeta(const std::string& playlist) {
    channel->meta().baseUrl = "http://node.invalid/vod/index.m3u8";
    ASSERT_TRUE(channel->meta().parseM3u8(playlist, 0, true));
  }

  // The list keeps the manager alive to the end of the test. Many tests pass the result straight
  // to openSession, where the temporary would otherwise be the last owner, and the session is
  // built on a reference to it.
  std::shared_ptr<protocol::base::Manager> makeManager(protocol::base::ProtocolType protocolType) {
    auto made = std::make_shared<protocol::base::test::FakeManager>(io, channel->pool().get(), channel.get(),
                                                                    protocolType, journal);
    managers.push_back(made);
    return made;
  }
  std::shared_ptr<RecordingSession> openSession(const std::shared_ptr<protocol::base::Manager>& owner,
                                                const std::string& id) {
    auto session = std::make_shared<RecordingSession>(*owner, id);
    session->address = id + ":1";
    channel->onProtocolSessionOpen(session);
    return session;
  }
  std::shared_ptr<Peer> peerOf(const std::shared_ptr<protocol::base::Session>& session) {
    return channel->peers().find(session);
  }
  // A message of responses (segment id, piece id, data) from the session.
  void deliver(const std::shared_ptr<protocol::base::Session>& session, std::vector<PieceResponse> responses) {
    Message message;
    message.responses = std::move(responses);
    channel->onProtocolSessionMessage(session, message);
  }
  // The kind is fixed to pn, the kind checkedPlaylist lays out. The ids are not checked here, so a
  // test can also build a response for a piece that does not exist, or the -1, -1 one that ends
  // the walk of a message.
  static PieceResponse piece(int64_t segment, int64_t id, std::string data) {
    PieceResponse response;
    response.segmentId = segment;
    response.pieceId = id;
    response.pieceKind = core::common::PieceKind::kPn;
    response.data = std::move(data);
    return response;
  }

  static constexpr const char* kUrl = "http://lb.invalid/gslb/vod/test";
  // Declared first, so it is in place before the other members are built and until they are gone.
  // Time moves only when a test advances it.
  core::common::ScopedManualClock clock;
  // Must stand before the manager and the channel, which are built on references to it: members
  // are destroyed in reverse order.
  boost::asio::io_context io;
  EngineServices services;
  RecordingListener listener;
  std::shared_ptr<Manager> manager;
  std::shared_ptr<CountingChannel> channel;
  std::shared_ptr<core::storage::MemoryBucket> store;
  std::shared_ptr<std::vector<std::string>> journal;
  std::vector<std::shared_ptr<protocol::base::Manager>> managers;
};

TEST_F(ChannelStoreTest, ReadsGiveTheStoredHeadOfASegment) {
  loadMeta(checkedPlaylist());
  auto cdn = openSession(makeManager(protocol::base::kProtocolCdn), "node");
  deliver(cdn, {piece(0, 100, pieceBytes(100)), piece(0, 101, pieceBytes(101))});
  ASSERT_EQ(listener.events.size(), 2u);
  EXPECT_EQ(listener.events[0].segmentId, 0);
  EXPECT_EQ(listener.events[0].pieceIndex, 0);
  EXPECT_EQ(listener.events[1].pieceIndex, 1);

  int32_t index = -1;
  int64_t total = 0;
  std::string data;
  // The index goes in as the piece wanted and comes back as the last piece given. Here -1 asks
  // from the start: with pieces 0 and 1 of 3 stored, it comes back as 1 with 2000 bytes, while the
  // total already says 3 x 1000 = 3000.
  ASSERT_TRUE(channel->readSegmentData(core::common::getTimeMicros(), 0, 0, index, total, data));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(total, 3 * kPieceSize);
  EXPECT_TRUE(data == pieceBytes(100) + pieceBytes(101));
  EXPECT_EQ(channel->store().urgentSegmentId(), 0);
  EXPECT_EQ(channel->store().skip().initSegmentId, 0);

  // A piece not stored yet reads empty; the index of the piece count reads
  // the whole entry.
  index = 2;
  ASSERT_TRUE(channel->readSegmentData(core::common::getTimeMicros(), 0, -1, index, total, data));
  EXPECT_TRUE(data.empty());
  index = 3;
  ASSERT_TRUE(channel->readSegmentData(core::common::getTimeMicros(), 0, -1, index, total, data));
  // The entry has its full length before piece 102 arrives. The last 1000 bytes have not been
  // delivered, so only the first 2000 are compared.
  ASSERT_EQ(data.size(), static_cast<size_t>(3 * kPieceSize));
  EXPECT_TRUE(data.substr(0, 2 * kPieceSize) == pieceBytes(100) + pieceBytes(101));

  // The last piece completes the segment: a whole read.
  deliver(cdn, {piece(0, 102, pieceBytes(102))});
  // Set again because the previous read was made with 3. After a whole read it comes back as -1,
  // which tells a complete segment from a partial one.
  index = -1;
  ASSERT_TRUE(channel->readSegmentData(core::common::getTimeMicros(), 0, 0, index, total, data));
  EXPECT_EQ(index, -1);
  EXPECT_TRUE(data == pieceBytes(100) + pieceBytes(101) + pieceBytes(102));
  EXPECT_EQ(channel->store().completedSegmentId(), 0);
  EXPECT_EQ(channel->stat().totalReceiveDuration, 3000);

  // Unknown segments; a meta without segments answers true with nothing.
  EXPECT_FALSE(channel->readSegmentData(core::common::getTimeMicros(), 7, 7, index, total, data));
  channel->meta().segments.clear();
  index = -1;
  EXPECT_TRUE(channel->readSegmentData(core::common::getTimeMicros(), 7, 7, index, total, data));
  EXPECT_TRUE(data.empty());
}

TEST_F(ChannelStoreTest, PiecesAreCheckedBeforeTheyAreStored) {
  loadMeta(checkedPlaylist());
  auto cdn = openSession(makeManager(protocol::base::kProtocolCdn), "node");
  auto peerSession = openSession(makeManager(protocol::base::kProtocolWebsocket), "peer");
  const auto peer = peerOf(peerSession);
  ASSERT_TRUE(peer);
  std::string damaged = pieceBytes(103);
  // One flipped bit leaves the length at 1000, so the size check passes and the checksum alone can
  // catch it.
  damaged[4] = static_cast<char>(damaged[4] ^ 0x01);
  struct Case {
    const char* what;
    PieceResponse response;
    int64_t invalid;
    int64_t checksumErrors;
    bool bad;
  };
  // Each response counts as invalid once. The damaged one also counts as a checksum error, and
  // only the short and the damaged one, which carry data for a piece that exists, mark that piece
  // as bad for the peer.
  const std::vector<Case> cases = {
      {"short", piece(1, 103, pieceBytes(103).substr(0, 999)), 1, 0, true},
      {"damaged", piece(1, 103, damaged), 1, 1, true},
      {"empty", piece(1, 103, ""), 1, 0, false},
      {"no such segment", piece(9, 103, pieceBytes(103)), 1, 0, false},
      {"no such piece", piece(1, 999, pieceBytes(103)), 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer->totalInvalidErrors = 0;
    peer->totalChecksumErrors = 0;
    // The fields of the peer outlive a case. Without this reset the empty response would find the
    // mark left for piece 103 by the damaged one.
    peer->badBitmaps[1].clear(true);
    deliver(peerSession, {c.response});
    EXPECT_EQ(peer->totalInvalidErrors, c.invalid);
    EXPECT_EQ(peer->totalChecksumErrors, c.checksumErrors);
    EXPECT_EQ(peer->badBitmaps[1].test(103), c.bad);
    EXPECT_FALSE(store->exists(channel->meta().channelUrl(1)));
    EXPECT_TRUE(listener.events.empty());
  }
  // This total is not reset between the cases. It reaches 2, while the peer's own checksum count
  // rose in one case only, so the two counters follow different rules.
  EXPECT_EQ(channel->traffic().checksumErrorsByWebsocket, 2);
  // A good piece is stored and reported.
  deliver(peerSession, {piece(1, 103, pieceBytes(103))});
  ASSERT_EQ(listener.events.size(), 1u);
  EXPECT_EQ(channel->meta().segments[1].pieces[0].receiveProtocol, protocol::base::kProtocolWebsocket);
  // Not reset by the loop above, so it also shows that the bytes of refused responses were not
  // counted.
  EXPECT_EQ(peer->totalReceiveBytes, kPieceSize);
  (void)cdn;
}

TEST_F(ChannelStoreTest, ReleasedResponseEndsTheWalkButEveryResponseCounts) {
  loadMeta(checkedPlaylist());
  auto cdn = openSession(makeManager(protocol::base::kProtocolCdn), "node");
  const auto peer = peerOf(cdn);
  // Set by hand, as no request was sent. Three responses then leave 5 - 3 = 2, although the one
  // with segment id -1 stops the walk and piece 101 behind it is not stored.
  peer->pendingRequestCount = 5;
  deliver(cdn, {piece(0, 100, pieceBytes(100)), piece(-1, -1, ""), piece(0, 101, pieceBytes(101))});
  EXPECT_EQ(listener.events.size(), 1u);
  EXPECT_EQ(channel->meta().segments[0].pieces[1].completedTime, 0);
  EXPECT_EQ(peer->pendingRequestCount, 2);
}

TEST_F(ChannelStoreTest, PiecesOfUnknownSizeComeOnlyFromContentDelivery) {
  // A plain playlist: one piece per segment, size and checksum unknown.
  loadMeta("#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3.0,\na.ts\n#EXTINF:3.0,\nb.ts\n#EXT-X-ENDLIST\n");
  ASSERT_EQ(channel->meta().segments[0].pieces.size(), 1u);
  const int64_t pieceId = channel->meta().segments[0].pieces[0].id;
  auto peerSession = openSession(makeManager(protocol::base::kProtocolRtmfp), "peer");
  auto cdn = openSession(makeManager(protocol::base::kProtocolCdn), "node");

  // Nothing in the meta can confirm these 5000 bytes, so from a peer they are refused and the
  // piece is marked bad for it.
  deliver(peerSession, {piece(0, pieceId, std::string(5000, 'x'))});
  EXPECT_TRUE(listener.events.empty());
  EXPECT_TRUE(peerOf(peerSession)->badBitmaps[1].test(pieceId));
  EXPECT_FALSE(store->exists(channel->meta().channelUrl(0)));

  const std::string whole(12345, 'y');
  deliver(cdn, {piece(0, pieceId, whole)});
  ASSERT_EQ(listener.events.size(), 1u);
  // The size was unknown until now: the length of what the node delivered becomes the size of the
  // segment.
  EXPECT_EQ(channel->meta().segments[0].size, 12345);
  int32_t index = -1;
  int64_t total = 0;
  std::string data;
  ASSERT_TRUE(channel->readSegmentData(core::common::getTimeMicros(), 0, 0, index, total, data));
  EXPECT_TRUE(data == whole);
}

TEST_F(ChannelStoreTest, SegmentTheStoreDroppedIsFetchedAgain) {
  loadMeta(checkedPlaylist());
  auto cdn = openSession(makeManager(protocol::base::kProtocolCdn), "node");
  deliver(cdn, {piece(2, 106, pieceBytes(106)), piece(2, 107, pieceBytes(107))});
  channel->buildShareRanges(channel->shareMessage());
  ASSERT_EQ(channel->shareMessage().ranges.size(), 1u);
  EXPECT_EQ(channel->shareMessage().ranges[0].start, 106);
  EXPECT_EQ(channel->shareMessage().ranges[0].count, 2u);

  // The meta still counts two pieces as complete after this; a read is what finds the entry gone.
  // The reads answer true with no data, and the segment's piece count and times are back at 0, as
  // if it had never been fetched.
  ASSERT_TRUE(store->remove(channel->meta().channelUrl(2)));
  int32_t index = 0;
  int64_t total = 0;
  std::string data;
  ASSERT_TRUE(channel->readSegmentData(core::common::getTimeMicros(), 2, -1, index, total, data));
  EXPECT_TRUE(data.empty());
  index = -1;
  ASSERT_TRUE(channel->readSegmentData(core::common::getTimeMicros(), 2, 2, index, total, data));
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(channel->meta().segments[2].completedPieceCount, 0);
  EXPECT_EQ(channel->meta().segments[2].pieces[0].completedTime, 0);
  // The share message no longer announces it.
  ASSERT_EQ(channel->shareMessage().ranges.size(), 0u);
}

TEST_F(ChannelStoreTest, ShareRangesFollowTheStoredRuns) {
  loadMeta(checkedPlaylist());
  auto cdn = openSession(makeManager(protocol::base::kProtocolCdn), "node");
  deliver(cdn, {piece(0, 100, pieceBytes(100)), piece(0, 101, pieceBytes(101)), piece(1, 104, pieceBytes(104)),
                piece(1, 105, pieceBytes(105)), piece(2, 106, pieceBytes(106))});
  Message message;
  channel->buildShareRanges(message);
  ASSERT_EQ(message.ranges.size(), 2u);
  EXPECT_EQ(message.ranges[0].kind, core::common::PieceKind::kPn);
  EXPECT_EQ(message.ranges[0].start, 100);
  EXPECT_EQ(message.ranges[0].count, 2u);
  EXPECT_EQ(message.ranges[1].start, 104);
  // The run crosses from segment 1 into segment 2, as the ids go on without a gap: 104, 105, 106.
  // The missing 102 and 103 are what split it from the first range.
  EXPECT_EQ(message.ranges[1].count, 3u);

  // Uploads off: one tn range of one piece at 0.
  services.environment->p2pUploadEnabled = false;
  channel->buildShareRanges(message);
  ASSERT_EQ(message.ranges.size(), 1u);
  EXPECT_EQ(message.ranges[0].kind, core::common::PieceKind::kTn);
  EXPECT_EQ(message.ranges[0].count, 1u);
  EXPECT_EQ(message.ranges[0].start, 0);
}

TEST_F(ChannelStoreTest, UrgentWindowWalksAtLeastTwoSegments) {
  struct Case {
    const char* playlist;
    int32_t urgentSize;
    int32_t incomplete;
  };
  const Case cases[] = {
      // Two segments of 3 s reach 5 s only together.
      {"#EXTM3U\n#EXTINF:3.0,\na.ts\n#EXTINF:3.0,\nb.ts\n#EXTINF:3.0,\nc.ts\n", 5, 2},
      // One of 10 s reaches it alone, and still two are walked.
      {"#EXTM3U\n#EXTINF:10.0,\na.ts\n#EXTINF:3.0,\nb.ts\n#EXTINF:3.0,\nc.ts\n", 5, 2},
      {"#EXTM3U\n#EXTINF:3.0,\na.ts\n#EXTINF:3.0,\nb.ts\n#EXTINF:3.0,\nc.ts\n", 7, 3},
  };
  for (const Case& c : cases) {
    channel->meta().reset();
    loadMeta(c.playlist);
    channel->context().p2pUrgentSize = c.urgentSize;
    channel->store().setUrgentIndex(0);
    // Nothing is delivered in this test, so each segment the walk visits counts as incomplete.
    // With 5 s, 3 + 3 = 6 is enough after two segments; with 7 s it is not, and the walk takes a
    // third.
    EXPECT_EQ(channel->countUrgentPending(), c.incomplete) << c.playlist;
    EXPECT_EQ(channel->store().urgentIncompleteCount(), c.incomplete);
  }
  // The window: "p2pUrgentSize" x factor, or the urgent segment and the
  // next when the urgent one alone is that long.
  channel->context().p2pUrgentSize = 5;
  EXPECT_EQ(channel->urgentWindow(1000), 5000);
  channel->meta().reset();
  loadMeta("#EXTM3U\n#EXTINF:10.0,\na.ts\n#EXTINF:3.0,\nb.ts\n");
  // The first segment alone has 10000 ms, more than 5 x 1000, so it and the next are added: 10000
  // + 3000. With the factor 3000 the product of 15000 is longer again and is used.
  EXPECT_EQ(channel->urgentWindow(1000), 13000);
  EXPECT_EQ(channel->urgentWindow(3000), 15000);
}

TEST_F(ChannelStoreTest, BufferedTimeAndProgressFollowTheCompleteSegments) {
  loadMeta(checkedPlaylist());
  auto cdn = openSession(makeManager(protocol::base::kProtocolCdn), "node");
  deliver(cdn, {piece(0, 100, pieceBytes(100)), piece(0, 101, pieceBytes(101)), piece(0, 102, pieceBytes(102)),
                piece(2, 106, pieceBytes(106)), piece(2, 107, pieceBytes(107)), piece(2, 108, pieceBytes(108))});
  // Segment 1 is empty, so the count stops at the gap and the complete segment 2 adds nothing.
  EXPECT_EQ(channel->bufferedTime(), 3000);
  channel->updateProgress();
  EXPECT_EQ(channel->stat().downloadedDuration, 3000);
  EXPECT_DOUBLE_EQ(channel->stat().downloadedPercent, 100.0 / 3);
  // updateProgress also writes the figures to the channel's slot in the environment, where they
  // can be read without the channel.
  const core::supernode::ChannelSlot* slot = services.environment->channelSlot(channel->progressSlot());
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->downloadedDuration, 3000);
  EXPECT_EQ(slot->totalDuration, 9000);
}

TEST_F(ChannelStoreTest, SessionsAreFiledAsStableOrOtherPeers) {
  loadMeta(checkedPlaylist());
  auto cdnManager = makeManager(protocol::base::kProtocolCdn);
  auto rtmfpManager = makeManager(protocol::base::kProtocolRtmfp);
  auto wsManager = makeManager(protocol::base::kProtocolWebsocket);
  auto node = openSession(cdnManager, "node");
  // Delivered before the others open, so that there is a range, starting at 100, to tell them
  // about.
  deliver(node, {piece(0, 100, pieceBytes(100))});
  auto a = openSession(rtmfpManager, "a");
  auto b = openSession(wsManager, "b");
  auto c = openSession(rtmfpManager, "c");
  EXPECT_EQ(channel->peers().stable().size(), 1u);
  EXPECT_EQ(channel->peers().others().size(), 3u);
  // Each newcomer hears what the channel has.
  ASSERT_EQ(a->sent.size(), 1u);
  ASSERT_EQ(a->sent[0].ranges.size(), 1u);
  EXPECT_EQ(a->sent[0].ranges[0].start, 100);
  EXPECT_EQ(channel->peers().findIdleStable(), peerOf(node));

  // A second open of the same session keeps its one record.
  peerOf(a)->timeoutCount = 4;
  channel->onProtocolSessionOpen(a);
  EXPECT_EQ(channel->peers().others().size(), 3u);
  EXPECT_EQ(peerOf(a)->timeoutCount, 0);

  // A closing session gives its requested pieces back.
  MetaPiece& asked = channel->meta().segments[0].pieces[0];
  asked.receiveFlag = true;
  // receiveMark ties a request to a peer through its serial number; on the close, the piece with
  // b's number is released.
  asked.receiveMark = peerOf(b)->serialNumber;
  asked.receiveStartTime = 5;
  channel->onProtocolSessionClose(b);
  EXPECT_EQ(channel->peers().others().size(), 2u);
  EXPECT_FALSE(asked.receiveFlag);
  EXPECT_EQ(asked.receiveMark, 0);
  EXPECT_EQ(asked.receiveStartTime, 0);

  // The close of the RTMFP manager removes only RTMFP peers; that of the
  // content-delivery manager only stable ones.
  auto d = openSession(wsManager, "d");
  // The others are a, c and d at this point; a and c go, and the WebSocket peer d stays.
  channel->onProtocolManagerClose(rtmfpManager);
  ASSERT_EQ(channel->peers().others().size(), 1u);
  EXPECT_EQ(channel->peers().others().front()->session, d);
  EXPECT_EQ(channel->peers().stable().size(), 1u);
  channel->onProtocolManagerClose(cdnManager);
  EXPECT_TRUE(channel->peers().stable().empty());
  EXPECT_EQ(channel->peers().others().size(), 1u);
  EXPECT_TRUE(services.logs.contains("Protocol manager(rtmfp://) close, remove 2 session(s)"));

  // A closed manager is opened again after 10 s.
  journal->clear();
  clock->advanceMillis(Channel::kProtocolRetryMillis);
  ASSERT_TRUE(core::common::runUntil(io, [&] { return !journal->empty(); }));
  EXPECT_EQ(journal->front(), "open cdn");
  (void)c;
}

TEST_F(ChannelStoreTest, SilentStablePeerIsBlockedAfterHalfTheTimeOutForAForeignPlaylist) {
  loadMeta(checkedPlaylist());
  for (const bool ownFlavour : {false, true}) {
    SCOPED_TRACE(ownFlavour ? "own playlist" : "foreign playlist");
    channel->meta().m3u8Type = ownFlavour ? "vod" : "";
    auto node = openSession(makeManager(protocol::base::kProtocolCdn), ownFlavour ? "own" : "foreign");
    const auto peer = peerOf(node);
    MetaPiece& asked = channel->meta().segments[1].pieces[1];
    asked.receiveByStable = true;
    asked.receiveMark = peer->serialNumber;
    asked.receiveStartTime = core::common::getTimeMicros();
    peer->pendingRequestCount = 3;
    peer->firstPendingSegment = 1;
    // 20 s of silence are past the shortened limit of a foreign playlist and still within the full
    // one.
    peer->lastRequestTime = core::common::getTimeMicros() - 20'000'000;
    channel->checkPeerTimeouts(core::common::getTimeMicros());
    if (ownFlavour) {
      EXPECT_EQ(peer->pendingRequestCount, 3);
      EXPECT_TRUE(node->sent.empty());
      EXPECT_TRUE(asked.receiveByStable);
    } else {
      EXPECT_EQ(peer->timeoutCount, 1);
      EXPECT_EQ(peer->pendingRequestCount, 0);
      EXPECT_EQ(peer->firstPendingSegment, -1);
      EXPECT_FALSE(asked.receiveByStable);
      // Blocking gives the marked piece back and also tells the node: one message with one request
      // for piece -1, which names no real piece.
      ASSERT_EQ(node->sent.size(), 1u);
      ASSERT_EQ(node->sent[0].requests.size(), 1u);
      EXPECT_EQ(node->sent[0].requests[0].pieceId, -1);
    }
    channel->onProtocolSessionClose(node);
    asked.receiveByStable = false;
  }
  // Busy behind the urgent segment: blocked whatever the time.
  auto node = openSession(makeManager(protocol::base::kProtocolCdn), "behind");
  const auto peer = peerOf(node);
  peer->pendingRequestCount = 1;
  // The first pending request is for segment 0 while the urgent segment is set to 2. No silence is
  // set up for this peer, so its position alone causes the block.
  peer->firstPendingSegment = 0;
  channel->store().setUrgentSegment(2);
  channel->checkPeerTimeouts(core::common::getTimeMicros());
  EXPECT_EQ(peer->pendingRequestCount, 0);
  EXPECT_TRUE(services.logs.contains("Peer stable blocked 1 times, peer id(behind)"));
}

TEST_F(ChannelStoreTest, RequestsLeftWithoutAnAnswerAreGivenBack) {
  loadMeta(checkedPlaylist());
  auto node = openSession(makeManager(protocol::base::kProtocolCdn), "node");
  auto other = openSession(makeManager(protocol::base::kProtocolWebsocket), "peer");
  const int64_t start = core::common::getTimeMicros();
  // A piece asked of the stable peer, and another of the other peer.
  MetaPiece& stableAsked = channel->meta().segments[1].pieces[2];
  stableAsked.receiveByStable = true;
  stableAsked.receiveMark = peerOf(node)->serialNumber;
  stableAsked.receiveStartTime = start;
  MetaPiece& otherAsked = channel->meta().segments[2].pieces[0];
  otherAsked.receiveFlag = true;
  otherAsked.receiveMark = peerOf(other)->serialNumber;
  otherAsked.receiveStartTime = start;
  // A copy, so it is made after the mark and the start time are set.
  peerOf(other)->outstandingPiece = otherAsked;

  clock->advanceSeconds(29);
  const int64_t early = core::common::getTimeMicros();
  // The two checks cover different requests: this one the pieces marked receiveByStable,
  // checkPeerTimeouts here the piece that the other peer still owes. Neither may act at 29 s; both
  // do when the next second makes it 30.
  channel->checkPieceStableTimeout(early);
  channel->checkPeerTimeouts(early);
  EXPECT_TRUE(stableAsked.receiveByStable);
  EXPECT_TRUE(otherAsked.receiveFlag);

  clock->advanceSeconds(1);
  const int64_t now = core::common::getTimeMicros();
  channel->checkPieceStableTimeout(now);
  channel->checkPeerTimeouts(now);
  EXPECT_FALSE(stableAsked.receiveByStable);
  EXPECT_EQ(stableAsked.receiveStartTime, 0);
  EXPECT_FALSE(otherAsked.receiveFlag);
  EXPECT_EQ(otherAsked.receiveMark, 0);
  const auto peer = peerOf(other);
  EXPECT_EQ(peer->timeoutCount, 1);
  EXPECT_EQ(peer->lastReceiveSpeed, 0);
  EXPECT_EQ(peer->outstandingPiece.receiveStartTime, 0);
  // The name in the log is segment 1, kind pn, piece 105 = 100 + 3 x 1 + 2.
  EXPECT_TRUE(services.logs.contains("Piece stable timeout, channel://" + channel->id() + "/1/pn/105, 3/3, release"));
  EXPECT_TRUE(services.logs.contains("Peer timeout 1 times, peer(websocket://peer)"));
}

TEST_F(ChannelStoreTest, PeerRequestsWaitWhileTheUrgentWindowIsIncomplete) {
  loadMeta(checkedPlaylist());
  auto other = openSession(makeManager(protocol::base::kProtocolWebsocket), "peer");
  Message message;
  message.requests.push_back({0, 0, 100, core::common::PieceKind::kPn, 0});
  struct Case {
    int32_t incomplete;
    bool urgentUpload;
    int answered;
  };
  // Only the first case holds the request back: the window is incomplete and urgent uploads are
  // off. Switching those uploads on, or having no incomplete window, lets it pass.
  for (const Case& c : {Case{1, false, 0}, Case{1, true, 1}, Case{0, false, 1}}) {
    channel->peerRequests = 0;
    // An urgent window with incomplete segments, or none.
    channel->store().placeUrgentWindow(c.incomplete > 0 ? 0 : -1, -1);
    ASSERT_EQ(channel->countUrgentPending() > 0, c.incomplete > 0);
    channel->context().p2pUrgentUploadEnabled = c.urgentUpload;
    channel->onProtocolSessionMessage(other, message);
    EXPECT_EQ(channel->peerRequests, c.answered) << c.incomplete << " " << c.urgentUpload;
  }
  // Nothing reaches the channel while its pool is not open.
  channel->pool()->opened = false;
  // The last case above let the same request through with the same settings, so a 0 now is due to
  // the closed pool alone.
  channel->peerRequests = 0;
  channel->onProtocolSessionMessage(other, message);
  EXPECT_EQ(channel->peerRequests, 0);
}

}  // namespace
}  // namespace logic::base

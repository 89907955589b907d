// Sub-stream peer selection on simulated time: trials of peers and their
// hand-over, serving peers dropped on lag and where the sub-stream goes
// then, the stable peers' rotation and removal, the upload sub-stream to
// requesting peers, what peers' payloads and statuses may do, and peers
// that time out too often.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/logic/rtlstream/channel.h"
#include "engine/logic/rtlstream/substream_test_util.h"

namespace logic::rtlstream {
namespace {

using protocol::base::StreamControl;
using protocol::base::SubStreamStatus;
using test::aacFrameTag;
using test::FarPeer;
using test::frame;
using test::subscriptionMasks;
using SubStreamTest = test::SubStreamFixture;

constexpr uint32_t kBothSubStreams = 3;

bool sameOrder(const StreamControl& order, int32_t operation, int32_t value, int64_t subStream,
               const logic::base::Media* media, bool one) {
  return order.operation == operation && order.value == value && order.subStreamIndex == subStream &&
         order.media == media && order.oneSubStream == one;
}

std::vector<int32_t> operations(const std::vector<StreamControl>& orders) {
  std::vector<int32_t> out;
  for (const StreamControl& order : orders) out.push_back(order.operation);
  return out;
}

std::vector<int32_t> kinds(const std::vector<SubStreamStatus>& statuses) {
  std::vector<int32_t> out;
  for (const SubStreamStatus& status : statuses) out.push_back(status.kind);
  return out;
}

TEST_F(SubStreamTest, ATrialPassesWithinACheckIntervalOfTheStreamAndHandsTheSubStreamOver) {
  struct Row {
    uint64_t behind;  // how far the peer's last payload is behind the play time checked
    bool passes;
  };
  for (const Row& row : {Row{1801, true}, Row{1803, false}}) {
    SCOPED_TRACE(row.behind);
    streamTime = 40;
    testing_support::RtmpFixture fixture;
    const std::shared_ptr<Channel> channel = openWithSource(fixture, "&p2prole=0&n=" + std::to_string(row.behind));
    ASSERT_TRUE(runUntil([&] { return subscriptionMasks(fixture) == std::vector<uint32_t>{kBothSubStreams}; }));
    playFor(*channel, 3000);
    FarPeer& peer = addPeer(*channel, "peer-a");
    const PeerPtr record = peerOf(*channel, peer);
    ASSERT_TRUE(record);
    // The peer heard which sub-stream the channel shares (not yet ready).
    ASSERT_EQ(peer.heard().size(), 1u);
    EXPECT_EQ(peer.heard()[0].kind, SubStreamStatus::kPending);
    EXPECT_EQ(peer.heard()[0].subStream, 0);

    // It can serve sub-stream 1: it is asked for it from the newest play
    // time, into a detector.
    say(peer, Channel::kHello, 1, true);
    ASSERT_EQ(channel->detectors().size(), 1u);
    EXPECT_TRUE(channel->subStreams()[1].detecting);
    ASSERT_EQ(peer.heard().size(), 2u);
    EXPECT_EQ(peer.heard()[1].kind, SubStreamStatus::kRequest);
    EXPECT_EQ(static_cast<uint64_t>(peer.heard()[1].timestamp), channel->newestPlayTime());
    ASSERT_EQ(peer.link->near->orders.size(), 2u);
    EXPECT_TRUE(sameOrder(peer.link->near->orders[1], Channel::kRequest,
                          static_cast<int32_t>(channel->newestPlayTime()), 1,
                          channel->detectors().front().get(), true));
    EXPECT_TRUE(services.logs.contains("::PeerFilter("));

    // For the hold time the source and the peer both send sub-stream 1.
    uint32_t last = 0;
    playFor(*channel, 1760, [&](uint32_t track, uint32_t timestamp, uint32_t sub, const std::string& body) {
      if (sub != 1) return;
      relay(peer, track, timestamp, body);
      last = std::max(last, timestamp);
    });
    EXPECT_EQ(channel->detectors().size(), 1u);
    EXPECT_GT(record->totalReceiveBytes, 0);
    advance(40);
    channel->investigate(last + row.behind, false);
    settle();
    EXPECT_TRUE(channel->detectors().empty());
    EXPECT_FALSE(channel->subStreams()[1].detecting);
    if (row.passes) {
      EXPECT_TRUE(services.logs.contains("::An detected peer [peer-a] is passed"));
      EXPECT_TRUE(record->streamPassed);
      EXPECT_EQ(channel->subStreams()[1].peer, record);
      // Asked again straight into the channel, then handed over.
      EXPECT_EQ(operations(peer.link->near->orders), (std::vector<int32_t>{0, 1, 1, 2}));
      EXPECT_TRUE(sameOrder(peer.link->near->orders[3], Channel::kSetSink, 0, 1, &channel->sink(), true));
      EXPECT_EQ(peer.link->near->sink, &channel->sink());
      EXPECT_TRUE(services.logs.contains("::Substream 1 has applied a peer [peer-a]"));
      // The source stops sending sub-stream 1.
      EXPECT_EQ(sourceOf(*channel)->subStreamMask(), 1u);
      ASSERT_TRUE(runUntil([&] { return subscriptionMasks(fixture).back() == 1u; }));
      // The peer's payloads now reach the channel directly.
      const int64_t before = record->totalReceiveBytes;
      relay(peer, 0, last + 80, frame(999));
      EXPECT_EQ(channel->subStreams()[1].newestPlayTime, last + 80);
      EXPECT_GT(record->totalReceiveBytes, before);
    } else {
      EXPECT_TRUE(services.logs.contains("::An detected peer [peer-a] is timeout"));
      EXPECT_EQ(record->timeoutCount, 1);
      EXPECT_FALSE(channel->subStreams()[1].peer);
      EXPECT_EQ(operations(peer.link->near->orders), (std::vector<int32_t>{0, 1, 4}));
      EXPECT_EQ(kinds(peer.heard()), (std::vector<int32_t>{1, 2, 3}));
      EXPECT_EQ(sourceOf(*channel)->subStreamMask(), kBothSubStreams);
    }
  }
}

// An output that closes the channel when a payload reaches it.
class ClosingOutput : public logic::base::Media {
 public:
  explicit ClosingOutput(Channel& channel) : channel_(channel) {}
  void pushPayload(const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t) override { channel_.close(); }
  using logic::base::Media::pushPayload;

 private:
  Channel& channel_;
};

TEST_F(SubStreamTest, ADetectorThatEndsWhileItsPeersPayloadIsTakenIsNotTouchedAgain) {
  // The peer's payload is the stream's newest. Taking it checks the trials,
  // which ends this one once it ran for the hold time; or it reaches the
  // outputs, one of which closes the channel. Either ends the detector while
  // its push is still under way.
  for (const bool outputCloses : {false, true}) {
    SCOPED_TRACE(outputCloses);
    const std::shared_ptr<Channel> channel = openWithRecordedStables("&p2prole=0");
    addStable(*channel, "node");
    playFor(*channel, 3000);
    FarPeer& peer = addPeer(*channel, "peer-a");
    const PeerPtr record = peerOf(*channel, peer);
    say(peer, Channel::kHello, 1, true);
    ASSERT_EQ(channel->detectors().size(), 1u);
    uint64_t newest = channel->newestPlayTime();
    ClosingOutput output(*channel);
    if (outputCloses) {
      channel->attachOutput(&output, false);
    } else {
      playFor(*channel, 1760);
      advance(40);
      newest = channel->newestPlayTime();
    }
    // The trial saw no other payload of the peer: this one alone shows that
    // the peer keeps up.
    relay(peer, 0, static_cast<uint32_t>(newest) + Channel::kHoldMillis, frame(999));
    EXPECT_TRUE(channel->detectors().empty());
    if (outputCloses) {
      EXPECT_FALSE(channel->opened());
      channel->attachOutput(&output, true);
    } else {
      EXPECT_FALSE(channel->subStreams()[1].detecting);
      EXPECT_TRUE(services.logs.contains("::An detected peer [peer-a] is passed")) << services.logs.all();
      EXPECT_EQ(channel->subStreams()[1].peer, record);
      EXPECT_EQ(peer.link->near->sink, &channel->sink());
    }
  }
}

TEST_F(SubStreamTest, ALaggingServingPeerIsDroppedOnceAndItsSubStreamSwitchesOrGoesBackToTheSource) {
  struct Row {
    uint32_t missed;  // check intervals sub-stream 1 lagged before the peer served it
    bool switches;
  };
  for (const Row& row : {Row{0, true}, Row{1, false}}) {
    SCOPED_TRACE(row.missed);
    testing_support::RtmpFixture fixture;
    const std::shared_ptr<Channel> channel = openWithSource(fixture, "&p2prole=0&n=" + std::to_string(row.missed));
    playFor(*channel, 3000);
    FarPeer& served = addPeer(*channel, "peer-p");
    FarPeer& spare = addPeer(*channel, "peer-q");
    for (FarPeer* peer : {&served, &spare}) {
      peerOf(*channel, *peer)->streamPassed = true;
      peerOf(*channel, *peer)->addReceivedBytes(0);
    }
    const uint64_t reached = channel->subStreams()[1].newestPlayTime;
    const uint32_t check = channel->checkInterval();
    if (row.missed > 0) channel->investigate(reached + row.missed * check, false);
    EXPECT_EQ(channel->subStreams()[1].missed, row.missed);

    // Peers that passed a trial are applied as soon as they say they can
    // serve; the second finds the sub-stream served.
    say(served, Channel::kHello, 1, true);
    say(spare, Channel::kHello, 1, true);
    ASSERT_EQ(channel->subStreams()[1].peer, peerOf(*channel, served));
    EXPECT_EQ(sourceOf(*channel)->subStreamMask(), 1u);

    // One check interval more than at the last check: dropped.
    const uint64_t lagging = reached + (row.missed + 1) * check;
    channel->investigate(lagging, false);
    EXPECT_EQ(logged("::Substream 1 has dropped a peer [peer-p]"), 1);
    EXPECT_EQ(peerOf(*channel, served)->timeoutCount, 1);
    EXPECT_FALSE(peerOf(*channel, served)->streamPassed);
    EXPECT_FALSE(channel->subStreams()[1].peer);
    EXPECT_EQ(channel->subStreams()[1].missed, row.missed + 1);
    if (row.switches) {
      // The other peer that passed is asked at once.
      EXPECT_TRUE(services.logs.contains("::Substream 1 has switch to a peer [peer-q]"));
      EXPECT_EQ(sourceOf(*channel)->subStreamMask(), 1u);
    } else {
      // Back to the source.
      EXPECT_FALSE(services.logs.contains("::has switch to a peer"));
      EXPECT_EQ(sourceOf(*channel)->subStreamMask(), kBothSubStreams);
      ASSERT_TRUE(runUntil([&] { return subscriptionMasks(fixture).size() >= 3; }));
      EXPECT_EQ(subscriptionMasks(fixture)[2], kBothSubStreams);
    }
    // The round that follows applies the peer that passed (it lagged less
    // than 3 check intervals).
    settle();
    EXPECT_EQ(served.heardKind(SubStreamStatus::kStop), 1u);
    EXPECT_EQ(spare.heardKind(SubStreamStatus::kRequest), row.switches ? 2u : 1u);
    EXPECT_EQ(channel->subStreams()[1].peer, peerOf(*channel, spare));
    // The same lag again drops nothing more.
    channel->investigate(lagging, false);
    settle();
    EXPECT_EQ(logged("::Substream 1 has dropped a peer"), 1);
    services.logs.clear();
  }
}

TEST_F(SubStreamTest, ALaggingSourceRotatesTheStablePeersAndOneThatTimedOutTooOftenIsRemoved) {
  const std::shared_ptr<Channel> channel = openWithRecordedStables("&p2prole=0");
  const auto first = addStable(*channel, "node-1");
  const auto second = addStable(*channel, "node-2");
  // The first is asked for the whole stream.
  ASSERT_EQ(first->orders.size(), 1u);
  EXPECT_TRUE(sameOrder(first->orders[0], Channel::kRequest, 0, -1, &channel->sink(), false));
  EXPECT_TRUE(second->orders.empty());
  playFor(*channel, 2000);

  // A sub-stream from the source lags: the first pauses and goes to the
  // back, the second is asked for the stream.
  channel->investigate(channel->newestPlayTime() + channel->checkInterval(), false);
  EXPECT_TRUE(services.logs.contains("::Push stable peer [node-1] as last candicator! "));
  ASSERT_EQ(first->orders.size(), 2u);
  EXPECT_TRUE(sameOrder(first->orders[1], Channel::kStop, 0, -1, &channel->sink(), false));
  ASSERT_EQ(second->orders.size(), 1u);
  EXPECT_TRUE(sameOrder(second->orders[0], Channel::kRequest, 0, -1, &channel->sink(), false));
  ASSERT_EQ(channel->peers().stable().size(), 2u);
  EXPECT_EQ(channel->peers().stable().front()->session, second);
  EXPECT_EQ(channel->peers().stable().back()->timeoutCount, 1);

  // The second lags four times while the first is gone: the only stable
  // peer is dropped at the next round, and the source asked again.
  channel->onProtocolSessionClose(first);
  for (int lag = 1; lag <= 4; ++lag) {
    channel->investigate(channel->newestPlayTime() + lag * channel->checkInterval(), false);
    EXPECT_TRUE(services.logs.contains("::The only stable peer [node-2] has timeout for " + std::to_string(lag) +
                                       " times! "));
  }
  advance(1800);
  ASSERT_TRUE(runUntil([&] { return channel->peers().stable().empty(); }));
  EXPECT_TRUE(services.logs.contains("::A stable peer [node-2] has been removed for many timeouts! "));
  EXPECT_TRUE(sameOrder(second->orders.back(), Channel::kDrop, 0, 0, nullptr, false));
  // 3.8 s after the open: the source is asked again at the first round
  // more than 5 s after the open, and then at most every 5 s.
  const char* refresh = "::Refresh CDN peers at ";
  EXPECT_EQ(logged(refresh), 0);
  advance(1800);
  ASSERT_TRUE(runUntil([&] { return logged(refresh) == 1; }));
  for (int round = 0; round < 2; ++round) advance(1800);
  EXPECT_EQ(logged(refresh), 1);
  advance(1800);
  ASSERT_TRUE(runUntil([&] { return logged(refresh) == 2; }));
}

TEST_F(SubStreamTest, RequestingPeersFillTheUploadListUpToTheSubStreamCount) {
  const std::shared_ptr<Channel> channel = openWithRecordedStables("&p2prole=0");
  addStable(*channel, "node");
  playFor(*channel, 8000);
  ASSERT_EQ(channel->readyBits(), kBothSubStreams);
  EXPECT_EQ(channel->uploadLimit(), 2u);

  // Ready: every new peer hears that it may ask for sub-stream 0.
  std::vector<FarPeer*> peers;
  for (const char* name : {"peer-x", "peer-y", "peer-z", "peer-w"}) {
    FarPeer& peer = addPeer(*channel, name);
    const uint32_t types[] = {0, 64};
    peer.media.setChannels(2, types);
    ASSERT_EQ(peer.heard().size(), 1u) << name;
    EXPECT_EQ(peer.heard()[0].kind, SubStreamStatus::kAvailable);
    EXPECT_EQ(peer.heard()[0].subStream, 0);
    peers.push_back(&peer);
  }
  FarPeer& x = *peers[0];
  FarPeer& y = *peers[1];
  FarPeer& z = *peers[2];
  FarPeer& w = *peers[3];
  for (FarPeer* peer : {&x, &y, &z}) say(*peer, Channel::kHello, 1, false);
  // Statuses naming no sub-stream of the channel change nothing.
  for (int64_t sub : {2, -1, 65535}) say(z, Channel::kHello, sub, true);
  EXPECT_EQ(peerOf(*channel, z)->subStream, 1);
  EXPECT_FALSE(peerOf(*channel, z)->streamAvailable);
  // A peer that shares this engine's sub-stream is not heard.
  say(w, Channel::kHello, 0, true);
  say(w, Channel::kRequest, 0, false, 0, &w.media);
  EXPECT_TRUE(channel->detectors().empty());
  EXPECT_FALSE(peerOf(*channel, w)->streamAvailable);
  EXPECT_TRUE(channel->uploadPeers().empty());

  say(x, Channel::kRequest, 0, false, 0, &x.media);
  ASSERT_EQ(channel->uploadPeers().size(), 1u);
  EXPECT_FALSE(services.logs.contains("::Upload peers has reach limit"));
  say(y, Channel::kRequest, 0, false, 0, &y.media);
  // At the limit the others that heard they may ask hear that they may not.
  EXPECT_TRUE(services.logs.contains("::Upload peers has reach limit: 2"));
  EXPECT_EQ((std::vector<PeerPtr>(channel->uploadPeers().begin(), channel->uploadPeers().end())),
            (std::vector<PeerPtr>{peerOf(*channel, x), peerOf(*channel, y)}));
  EXPECT_EQ(kinds(z.heard()), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(kinds(x.heard()), (std::vector<int32_t>{0}));
  say(z, Channel::kRequest, 0, false, 0, &z.media);
  EXPECT_EQ(kinds(z.heard()), (std::vector<int32_t>{0, 1, 1}));
  EXPECT_EQ(channel->uploadPeers().size(), 2u);

  // Payloads of the upload sub-stream go to the upload peers.
  push(*channel, 0, streamTime, frame(5000), 0);
  settle();
  for (FarPeer* peer : {&x, &y}) {
    const auto payloads = peer->media.payloads(0);
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0].bytes, frame(5000));
    EXPECT_EQ(payloads[0].timestamp, streamTime);
    EXPECT_EQ(payloads[0].subStream, 0u);
    EXPECT_EQ(peerOf(*channel, *peer)->totalSendBytes, static_cast<int64_t>(frame(5000).size()));
  }
  EXPECT_TRUE(z.media.payloads(0).empty());

  // A peer that gives up leaves the list.
  say(x, Channel::kStop);
  EXPECT_TRUE(services.logs.contains("::Peer [peer-x] has given up the stream"));
  EXPECT_FALSE(peerOf(*channel, x)->uploadingTo);
  ASSERT_EQ(channel->uploadPeers().size(), 1u);
  const int64_t sent = x.link->near->sentBytes;
  push(*channel, 1, streamTime + 1, aacFrameTag("after"), 0);
  settle();
  EXPECT_EQ(x.link->near->sentBytes, sent);
  EXPECT_EQ(y.media.payloads(1).size(), 1u);
}

TEST_F(SubStreamTest, ARefusedOrderIsLoggedAndTheBookkeepingGoesOn) {
  const std::shared_ptr<Channel> channel = openWithRecordedStables("&p2prole=0");
  const auto node = addStable(*channel, "node");
  playFor(*channel, 2000);
  FarPeer& trial = addPeer(*channel, "peer-t");
  FarPeer& passed = addPeer(*channel, "peer-p");
  trial.link->near->refuseOrders = true;
  passed.link->near->refuseOrders = true;

  // A trial that cannot start does not hold the only trial place.
  say(trial, Channel::kHello, 1, true);
  EXPECT_TRUE(services.logs.contains("::Peer [peer-t] could not request for substream 1"));
  EXPECT_TRUE(channel->detectors().empty());
  EXPECT_FALSE(channel->subStreams()[1].detecting);

  // A peer that passed is applied all the same, and the source stops the
  // sub-stream; the lag that follows drops it.
  peerOf(*channel, passed)->streamPassed = true;
  peerOf(*channel, passed)->addReceivedBytes(0);
  say(passed, Channel::kHello, 1, true);
  EXPECT_TRUE(services.logs.contains("::Peer [peer-p] could not request for substream 1"));
  ASSERT_EQ(channel->subStreams()[1].peer, peerOf(*channel, passed));
  EXPECT_TRUE(sameOrder(node->orders.back(), Channel::kStop, 0, 1, &channel->sink(), true));
  channel->investigate(channel->subStreams()[1].newestPlayTime + channel->checkInterval(), false);
  EXPECT_TRUE(services.logs.contains("::Substream 1 has dropped a peer [peer-p]"));
  EXPECT_FALSE(channel->subStreams()[1].peer);
}

TEST_F(SubStreamTest, PayloadsOfSubStreamsOutsideTheStreamOrTakenBeforeAreDropped) {
  const std::shared_ptr<Channel> channel = openWithRecordedStables("&p2prole=0");
  addStable(*channel, "node");
  push(*channel, 0, 100000, frame(1));
  FarPeer& peer = addPeer(*channel, "peer-a");
  peerOf(*channel, peer)->streamPassed = true;
  peerOf(*channel, peer)->addReceivedBytes(0);
  say(peer, Channel::kHello, 1, true);
  ASSERT_EQ(channel->subStreams()[1].peer, peerOf(*channel, peer));
  relay(peer, 0, 100040, frame(2));
  struct Row {
    const char* name;
    uint32_t track;
    uint32_t timestamp;
    std::string body;
    bool taken;
  };
  const Row rows[] = {
      {"a minute behind the stream", 0, 40040, frame(3), false},
      {"a minute ahead of the stream", 0, 160040, frame(4), false},
      {"a timestamp that would count as a wrap", 0, 0x80000000u + 100040u, frame(5), false},
      {"older than the track's newest of the sub-stream", 0, 100000, frame(6), false},
      {"the same payload again", 0, 100040, frame(2), false},
      {"another payload at the same play time", 0, 100040, frame(7), true},
      {"the other track at an older play time", 1, 99000, aacFrameTag("a"), true},
      {"the next one", 0, 100080, frame(8), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t queued = channel->tracks()[row.track].peerQueue.size();
    const uint64_t playTime = channel->tracks()[row.track].playTime;
    relay(peer, row.track, row.timestamp, row.body);
    EXPECT_EQ(channel->tracks()[row.track].peerQueue.size(), queued + (row.taken ? 1 : 0));
    if (!row.taken) {
      EXPECT_EQ(channel->tracks()[row.track].playTime, playTime);
    }
  }
  EXPECT_EQ(channel->newestPlayTime(), 100080u);
  EXPECT_EQ(channel->subStreams()[1].newestPlayTime, 100080u);

  // A peer ahead of the source does not make the source's next payload look
  // like a step back of the source's clock (which would start a new time
  // base): only the source's own timestamps count for that.
  relay(peer, 0, 150000, frame(9));
  push(*channel, 0, 100120, frame(10));
  EXPECT_EQ(logged("a new time base starts"), 0);
  EXPECT_EQ(channel->tracks()[0].sourceQueue.back().first, 100120u);
}

TEST_F(SubStreamTest, APeerThatTimedOutTooOftenIsClosedAndLeavesWhatItServed) {
  const std::shared_ptr<Channel> channel = openWithRecordedStables("&p2prole=0");
  const auto node = addStable(*channel, "node");
  playFor(*channel, 2000);
  FarPeer& peer = addPeer(*channel, "peer-a");
  const PeerPtr record = peerOf(*channel, peer);
  record->streamPassed = true;
  record->addReceivedBytes(0);
  say(peer, Channel::kHello, 1, true);
  say(peer, Channel::kRequest, 0, false, 0, &peer.media);
  ASSERT_EQ(channel->subStreams()[1].peer, record);
  ASSERT_EQ(channel->uploadPeers().size(), 1u);

  record->timeoutCount = Channel::kTimeoutLimit;
  playFor(*channel, 1800);
  EXPECT_TRUE(record->streamPassed);
  EXPECT_EQ(channel->peers().others().size(), 1u);
  record->timeoutCount = Channel::kTimeoutLimit + 1;
  playFor(*channel, 1800);
  EXPECT_FALSE(peer.link->far->opened);
  EXPECT_EQ(peer.listener.count(protocol::base::test::ListenerEvent::kSessionClose), 1u);
  EXPECT_TRUE(channel->peers().others().empty());
  EXPECT_TRUE(channel->uploadPeers().empty());
  EXPECT_FALSE(record->uploadingTo);
  // The source sends sub-stream 1 again.
  EXPECT_FALSE(channel->subStreams()[1].peer);
  ASSERT_GE(node->orders.size(), 2u);
  EXPECT_TRUE(sameOrder(node->orders[node->orders.size() - 2], Channel::kStop, 0, 1, &channel->sink(), true));
  const StreamControl& again = node->orders.back();
  EXPECT_TRUE(again.operation == Channel::kRequest && again.subStreamIndex == 1 && again.oneSubStream);
}

}  // namespace
}  // namespace logic::rtlstream

#include "engine/protocol/cdn/session.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/protocol/cdn/cdn_test_util.h"

namespace protocol::cdn {
namespace {

using protocol::base::Message;
using protocol::base::PieceRequest;
using protocol::base::test::ListenerEvent;
using testing_support::CdnFault;
using test::Collector;
using test::makeStream;
using test::StreamShape;
using test::TestStream;

// The bytes of some pieces of a segment, back to back.
std::string piecesOf(const test::TestSegment& segment, const std::vector<int>& indexes) {
  std::string out;
  for (int i : indexes) out += segment.bytes.substr(static_cast<size_t>(segment.offsets[i]), segment.pieceSize);
  return out;
}

std::vector<int64_t> idsOf(const test::TestSegment& segment, const std::vector<int>& indexes) {
  std::vector<int64_t> out;
  for (int i : indexes) out.push_back(segment.pieceIds[static_cast<size_t>(i)]);
  return out;
}

Message requestOf(int64_t segmentId, const std::vector<int64_t>& pieceIds) {
  Message message;
  for (int64_t id : pieceIds) message.requests.push_back(PieceRequest{0, segmentId, id, core::common::PieceKind::kPn, 0});
  return message;
}

class SessionTest : public test::CdnTestBase {
 protected:
  void start(const StreamShape& shape = StreamShape()) {
    stream = makeStream(fixture, shape);
    loadChannelMeta(stream, "/vod/index.m3u8");
    openPool();
    primary = session(0);
    ASSERT_TRUE(primary->isConnected());
  }

  TestStream stream;
  std::shared_ptr<Session> primary;
};

TEST_F(SessionTest, ThePrimarySessionIsConnectedAtOnceOnTheChannelMeta) {
  start();
  EXPECT_TRUE(primary->primary());
  EXPECT_EQ(primary->index(), 0);
  EXPECT_EQ(primary->id, meta.metaUrl);
  EXPECT_EQ(primary->address, "* 127.0.0.1:" + std::to_string(fixture.port()));
  EXPECT_EQ(primary->speed(), Session::kDefaultSpeed);
  EXPECT_EQ(primary->rangeTimeout(), 30000);
  EXPECT_TRUE(primary->isStable());
  EXPECT_STREQ(primary->protocolName(), "cdn");
  ASSERT_EQ(listener.count(ListenerEvent::kSessionOpen), 1u);
  EXPECT_EQ(listener.events[0].session, primary);
  EXPECT_EQ(context.cdnTotalNodeCount, 1);
}

TEST_F(SessionTest, SegmentRequestsCarryTheAppIdTheEngineVersionAndTheProductParameters) {
  environment.externalAppId = "30 03";
  context.productParams = "p1=a&p2=b&p3=c";
  start();
  Collector collector(listener, meta);
  collector.request(primary, 100, idsOf(stream.segments[0], {0}));
  ASSERT_TRUE(runUntil([&] { return collector.done(); }));
  const auto requests = fixture.requestsFor("/vod/seg100.ts");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/vod/seg100.ts?appid=30%2003&ozm=976&p1=a&p2=b&p3=c");
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "none");
  EXPECT_EQ(requests[0].header("Range"), "bytes=0-11999");
}

TEST_F(SessionTest, AUrlThatNamesItsAppIdGetsNoMoreKeys) {
  StreamShape shape;
  shape.uriQuery = "?appid=7&p1=x";
  context.productParams = "p1=a&p2=b&p3=c";
  start(shape);
  Collector collector(listener, meta);
  collector.request(primary, 101, idsOf(stream.segments[1], {2}));
  ASSERT_TRUE(runUntil([&] { return collector.done(); }));
  const auto requests = fixture.requestsFor("/vod/seg101.ts");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/vod/seg101.ts?appid=7&p1=x");
}

TEST_F(SessionTest, NonAdjacentPiecesGoInSeparateRangeRequests) {
  start();
  const auto& segment = stream.segments[0];
  Collector collector(listener, meta);
  collector.request(primary, 100, idsOf(segment, {6, 3, 4}));
  ASSERT_TRUE(runUntil([&] { return collector.done(); }));
  const auto requests = fixture.requestsFor("/vod/seg100.ts");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=36000-59999");
  EXPECT_EQ(requests[1].header("Range"), "bytes=72000-83999");
  EXPECT_EQ(collector.assembled(100), piecesOf(segment, {3, 4, 6}));
  EXPECT_TRUE(log.contains("::[vod]Segment(100) 2 range(s) data complete, piece used(2)"));
}

TEST_F(SessionTest, AWholeSegmentGoesWithoutRangeAndIsCutWhileItArrives) {
  start();
  const auto& segment = stream.segments[0];
  Collector collector(listener, meta);
  collector.request(primary, 100, idsOf(segment, {0, 1, 2, 3, 4, 5, 6, 7}));
  ASSERT_TRUE(runUntil([&] { return collector.done(); }));
  const auto requests = fixture.requestsFor("/vod/seg100.ts");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].hasHeader("Range"));
  EXPECT_EQ(collector.assembled(100), segment.bytes);
  // The body comes in reads of 10 KiB: pieces reach the channel in several
  // messages, not all at the end.
  EXPECT_GT(listener.count(ListenerEvent::kSessionMessage), 3u);
}

TEST_F(SessionTest, PiecesWithoutSizeTakeTheWholeBody) {
  StreamShape shape;
  shape.pieceLines = false;
  start(shape);
  const auto& piece = meta.segments[1].pieces.at(0);
  Message message = requestOf(101, {piece.id});
  primary->send(message);
  ASSERT_TRUE(runUntil([&] { return !listener.responses().empty(); }));
  const auto responses = listener.responses();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].segmentId, 101);
  EXPECT_EQ(responses[0].pieceId, piece.id);
  EXPECT_EQ(responses[0].data, stream.segments[1].bytes);
  EXPECT_FALSE(fixture.requestsFor("/vod/seg101.ts").at(0).hasHeader("Range"));
}

TEST_F(SessionTest, AWholeSegmentCutShortIsResumedWhereItStopped) {
  // A segment of unknown size: the bytes of a cut answer are kept, the next
  // try asks for the rest with a range, and the channel gets the exact
  // segment. A node that answers the range with the whole file is taken as
  // it is.
  StreamShape shape;
  shape.pieceLines = false;
  start(shape);
  const auto& piece = meta.segments[1].pieces.at(0);
  for (const bool ignoresRange : {false, true}) {
    SCOPED_TRACE(ignoresRange ? "whole file again" : "range");
    fixture.clearRequests();
    listener.events.clear();
    fixture.addFault("/vod/seg101.ts", CdnFault{CdnFault::kCloseMidBody, 1, 0, 6000});
    if (ignoresRange) fixture.addFault("/vod/seg101.ts", CdnFault{CdnFault::kIgnoreRange, 1});
    Message message = requestOf(101, {piece.id});
    primary->send(message);
    ASSERT_TRUE(runUntil([&] { return listener.responses().size() == 1; }));
    EXPECT_TRUE(listener.responses()[0].data.empty());
    EXPECT_TRUE(log.contains("]Segment(101) keeps 6000 byte(s) for the next try"));
    Message again = requestOf(101, {piece.id});
    primary->send(again);
    clock->advanceSeconds(30);
    ASSERT_TRUE(runUntil([&] { return listener.responses().size() == 2; }));
    EXPECT_TRUE(listener.responses()[1].data == stream.segments[1].bytes);
    const auto requests = fixture.requestsFor("/vod/seg101.ts");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].hasHeader("Range"));
    EXPECT_EQ(requests[1].header("Range"), "bytes=6000-");
    settle();
  }
}

TEST_F(SessionTest, UnknownPiecesAndDuplicatesAreReleasedAtOnce) {
  start();
  const auto& ids = stream.segments[0].pieceIds;
  fixture.addFault("/vod/seg100.ts", CdnFault{CdnFault::kStall, -1});
  Message message = requestOf(100, {ids[0], 99999, ids[0]});
  message.requests.push_back(PieceRequest{0, 999, 1, core::common::PieceKind::kPn, 0});
  message.requests.push_back(PieceRequest{0, -1, stream.segments[1].pieceIds[3], core::common::PieceKind::kPn, 0});  // found by piece id
  primary->send(message);
  ASSERT_EQ(listener.count(ListenerEvent::kSessionMessage), 1u);
  const auto responses = listener.responses();
  ASSERT_EQ(responses.size(), 3u);
  for (const auto& response : responses) {
    EXPECT_EQ(response.pieceId, -1);
    EXPECT_TRUE(response.data.empty());
  }
  EXPECT_TRUE(log.contains("::[vod]Send piece from session(* 127.0.0.1:" + std::to_string(fixture.port()) +
                           ") not found, type(pn), id(1), ignore it!"));
  EXPECT_EQ(primary->request().segmentId, 100);
  ASSERT_EQ(primary->pending().size(), 1u);
  EXPECT_EQ(primary->pending().begin()->first, 101);
}

TEST_F(SessionTest, PieceIdMinusOneDropsEverythingPendingAndTheRestOfTheMessage) {
  start();
  fixture.addFault("/vod/seg100.ts", CdnFault{CdnFault::kStall, -1});
  Message first = requestOf(100, idsOf(stream.segments[0], {0, 1}));
  for (int64_t id : idsOf(stream.segments[1], {4, 5})) first.requests.push_back(PieceRequest{0, 101, id, core::common::PieceKind::kPn, 0});
  primary->send(first);
  ASSERT_TRUE(runUntil([&] { return fixture.requestCount() >= 1; }));
  EXPECT_EQ(primary->pending().size(), 1u);

  Message cancel = requestOf(101, {stream.segments[1].pieceIds[7]});
  cancel.requests.insert(cancel.requests.begin(), PieceRequest{0, -1, -1, core::common::PieceKind::kPn, 0});
  EXPECT_EQ(primary->send(cancel), 1);
  EXPECT_TRUE(primary->pending().empty());
  EXPECT_FALSE(primary->request().inFlight);
  EXPECT_EQ(primary->speed(), -1);
  EXPECT_TRUE(log.contains("::[vod]Clean all pending requests, session(* 127.0.0.1:"));

  clock->advanceSeconds(60);
  settle(100);
  EXPECT_EQ(fixture.requestCount(), 1u);
  EXPECT_EQ(listener.count(ListenerEvent::kSessionMessage), 0u);
}

TEST_F(SessionTest, StaleSegmentsBelowTheLowestWantedOneAreDropped) {
  StreamShape shape;
  shape.segments = 3;
  start(shape);
  fixture.addFault("/vod/seg100.ts", CdnFault{CdnFault::kStall, -1});
  Message first = requestOf(100, idsOf(stream.segments[0], {0}));
  for (int64_t id : idsOf(stream.segments[1], {1, 2, 5})) first.requests.push_back(PieceRequest{0, 101, id, core::common::PieceKind::kPn, 0});
  primary->send(first);
  ASSERT_TRUE(runUntil([&] { return fixture.requestCount() >= 1; }));

  meta.lowestWantedSegment = 102;
  Message next = requestOf(102, idsOf(stream.segments[2], {0}));
  primary->send(next);
  // Segment 100 in flight is cancelled; the three pieces of 101 are released.
  EXPECT_EQ(listener.releasedCount(), 3u);
  EXPECT_EQ(primary->request().segmentId, 102);
  ASSERT_TRUE(runUntil([&] { return listener.responses().size() == 4; }));
  EXPECT_EQ(listener.responses().back().data, piecesOf(stream.segments[2], {0}));
  EXPECT_TRUE(log.contains("[cdn::range-data]Download cancel"));
  EXPECT_TRUE(fixture.requestsFor("/vod/seg101.ts").empty());
}

// Requests wait in the session while a run is on its way; pieces the
// channel holds by the time their turn comes (from that very run or from
// another source) are released, never downloaded a second time.
TEST_F(SessionTest, PiecesTheChannelHoldsByTheirTurnAreNotDownloadedAgain) {
  start();
  const auto& first = stream.segments[0];
  const auto& second = stream.segments[1];
  // The channel's records: a piece is complete once it is delivered.
  listener.onMessage = [&](const std::shared_ptr<protocol::base::Session>&, Message& message) {
    for (const auto& response : message.responses) {
      core::supernode::MetaSegment* segment = meta.findSegment(response.segmentId);
      if (response.pieceId < 0 || response.data.empty() || segment == nullptr) continue;
      const int64_t index = segment->findPiece(response.pieceKind, response.pieceId);
      if (index >= 0) segment->pieces[static_cast<size_t>(index)].completedTime = core::common::getTimeMicros();
    }
  };
  fixture.addFault(first.path, CdnFault{CdnFault::kHold, 1});
  Message asked = requestOf(100, idsOf(first, {0, 1}));
  primary->send(asked);
  ASSERT_TRUE(runUntil([&] { return fixture.requestCount() >= 1; }));

  // Asked again while the run is held, with more of the segment and a piece
  // of the next one, which another source then delivers.
  Message again = requestOf(100, idsOf(first, {0, 1, 2, 3}));
  again.requests.push_back(PieceRequest{0, 101, second.pieceIds[0], core::common::PieceKind::kPn, 0});
  primary->send(again);
  meta.segments[1].pieces[0].completedTime = core::common::getTimeMicros();
  fixture.release(first.path);
  ASSERT_TRUE(runUntil([&] {
    return meta.segments[0].pieces[3].completedTime > 0 && !primary->request().inFlight && primary->pending().empty();
  }));
  settle();

  const auto requests = fixture.requestsFor(first.path);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=0-23999");
  EXPECT_EQ(requests[1].header("Range"), "bytes=24000-47999");
  EXPECT_TRUE(fixture.requestsFor(second.path).empty());
  std::vector<int64_t> delivered;
  for (const auto& response : listener.responses()) {
    if (response.pieceId >= 0) delivered.push_back(response.pieceId);
  }
  EXPECT_EQ(delivered, idsOf(first, {0, 1, 2, 3}));
  EXPECT_EQ(listener.releasedCount(), 3u);  // pieces 0 and 1 of segment 100, piece 0 of 101
}

TEST_F(SessionTest, AShortBodyDeliversWhatItHoldsAndAStallReleasesTheRestAfterThirtySeconds) {
  start();
  const auto& segment = stream.segments[0];
  CdnFault stall{CdnFault::kStall, -1};
  stall.bodyBytes = 18000;  // one piece and a half
  fixture.addFault("/vod/seg100.ts", stall);
  Message message = requestOf(100, idsOf(segment, {0, 1, 2, 3, 4, 5, 6, 7}));
  primary->send(message);
  ASSERT_TRUE(runUntil([&] { return listener.responses().size() == 1; }));
  settle(100);
  ASSERT_EQ(listener.responses().size(), 1u);
  EXPECT_EQ(listener.responses()[0].data, piecesOf(segment, {0}));

  // Speed: kept within the first second of the run, measured after it.
  const int64_t start = primary->request().inFlight ? core::common::getTimeMicros() : 0;
  ASSERT_GT(start, 0);
  const int64_t before = primary->speed();
  EXPECT_EQ(primary->measureSpeed(start + 1000000, false), before);
  const int64_t measured = primary->measureSpeed(start + 2000000, false);
  EXPECT_GE(measured, 9000);
  EXPECT_LT(measured, 9500);  // 18,000 body bytes and the head over two seconds

  clock->advanceMillis(29999);
  settle();
  EXPECT_EQ(listener.releasedCount(), 0u);
  clock->advanceMillis(1);
  ASSERT_TRUE(runUntil([&] { return listener.releasedCount() > 0; }));
  EXPECT_EQ(listener.releasedCount(), 7u);  // the pieces not delivered
  EXPECT_TRUE(log.contains("::[vod]Range download timeout, ignore 7 item(s)"));
  EXPECT_TRUE(log.contains("[cdn::range-data]Download timeout"));
  EXPECT_FALSE(primary->request().inFlight);
}

TEST_F(SessionTest, AnEarlyFailureHoldsItsSegmentForTheRestOfTheTryWhileOthersGoOn) {
  // The channel asks again at once after every failure report: the node
  // still sees one request of the segment per 30 s, and the other segment is
  // fetched meanwhile.
  const struct {
    const char* name;
    std::function<void(testing_support::CdnFixture&)> breakIt;
  } cases[] = {
      {"500", [](testing_support::CdnFixture& node) { node.addFault("/vod/seg100.ts", CdnFault{CdnFault::kStatus500, -1}); }},
      {"404", [](testing_support::CdnFixture& node) { node.removeFile("/vod/seg100.ts"); }},
      {"empty", [](testing_support::CdnFixture& node) { node.setFile("/vod/seg100.ts", ""); }},
      {"short", [](testing_support::CdnFixture& node) {
         CdnFault cut{CdnFault::kCloseMidBody, -1};
         cut.bodyBytes = 100;
         node.addFault("/vod/seg100.ts", cut);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    c.breakIt(fixture);
    fixture.clearRequests();
    listener.events.clear();
    const auto ids = idsOf(stream.segments[0], {2});
    const auto failureReports = [&] {
      size_t reports = 0;
      for (const auto& response : listener.responses()) reports += response.data.empty() ? 1 : 0;
      return reports;
    };
    Message first = requestOf(100, ids);
    primary->send(first);
    size_t asked = 0;
    for (int second = 0; second < 10; ++second) {
      ASSERT_TRUE(runUntil([&] { return failureReports() > asked || second > 0; }));
      if (failureReports() > asked) {
        asked = failureReports();
        Message again = requestOf(100, ids);
        primary->send(again);
      }
      settle(10);
      clock->advanceSeconds(1);
    }
    EXPECT_EQ(fixture.requestsFor("/vod/seg100.ts").size(), 1u);
    EXPECT_GT(primary->heldUntil(100), 0);
    EXPECT_TRUE(log.contains("]Segment(100) try failed early (code "));

    // Another segment is not held.
    Message other = requestOf(101, idsOf(stream.segments[1], {0}));
    primary->send(other);
    ASSERT_TRUE(runUntil([&] { return fixture.requestsFor("/vod/seg101.ts").size() == 1; }));
    ASSERT_TRUE(runUntil([&] { return !primary->request().inFlight; }));

    // At the end of the try's 30 s the held request goes out.
    clock->advanceSeconds(20);
    ASSERT_TRUE(runUntil([&] { return fixture.requestsFor("/vod/seg100.ts").size() == 2; }));
    pool->close();
    fixture.clearFaults();
    fixture.setFile("/vod/seg100.ts", stream.segments[0].bytes);
  }
}

TEST_F(SessionTest, ATricklingAnswerIsKeptAsLongAsBytesKeepComing) {
  // Pieces take 20 s of engine time or more: the time-out counts time without
  // bytes, so the one answer completes with exact bytes, never restarted.
  start();
  CdnFault trickle{CdnFault::kTrickle, -1};
  trickle.bodyBytes = 6000;  // half a piece at a time
  trickle.delayMillis = 20;
  fixture.addFault("/vod/seg100.ts", trickle);
  Collector collector(listener, meta);
  collector.addSession(primary);
  collector.request(primary, 100, idsOf(stream.segments[0], {0, 1, 2, 3, 4, 5, 6, 7}));
  // 20 s pass after every new piece (the clock moves only once bytes came).
  while (!collector.done()) {
    const size_t seen = listener.responses().size();
    ASSERT_TRUE(runUntil([&] { return listener.responses().size() > seen || collector.done(); }));
    if (!collector.done()) clock->advanceSeconds(20);
  }
  ASSERT_TRUE(runUntil([&] { return collector.done(); }));
  EXPECT_EQ(collector.assembled(100), stream.segments[0].bytes);
  EXPECT_EQ(fixture.requestsFor("/vod/seg100.ts").size(), 1u);
  EXPECT_FALSE(log.contains("Range download timeout"));
  // Half pieces that arrive after a quiet while are told to the channel as
  // messages without pieces, so the node never looks silent to it.
  size_t notes = 0;
  for (const auto& event : listener.events)
    notes += event.kind == ListenerEvent::kSessionMessage && event.message.responses.empty() ? 1 : 0;
  EXPECT_GE(notes, 1u);
}

TEST_F(SessionTest, SegmentHostNamesThatLeadHereNeedALocalMetaOrTheSetting) {
  // "cdn.test" resolves to the fixture's 127.0.0.1, which the literal check
  // of segment URLs cannot see.
  const core::supernode::ScopedHostAddressOverrides hosts(
      core::supernode::HostAddressTable{{"cdn.test", {"127.0.0.1"}}});
  const std::string port = std::to_string(fixture.port());
  stream = makeStream(fixture, StreamShape());
  const struct {
    const char* metaHost;  // where the channel's meta came from
    bool allowLoopback;
    bool fetched;
  } cases[] = {
      {"cdn.test", false, false},
      {"cdn.test", true, true},
      {"localhost", false, true},  // a local meta may name local segments
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.metaHost) + (c.allowLoopback ? " allowed" : ""));
    allowLoopbackPeers(c.allowLoopback);
    meta.segments.clear();
    meta.metaUrl = "http://" + std::string(c.metaHost) + ":" + port + "/vod/index.m3u8";
    meta.baseUrl = "http://cdn.test:" + port + "/vod/index.m3u8";
    meta.parseM3u8(stream.playlist, 0, true);
    ASSERT_EQ(meta.segments.front().cdnUrl, "http://cdn.test:" + port + "/vod/seg100.ts");
    openPool();
    primary = session(0);
    listener.events.clear();
    const std::string refusal = "]Connect to local address(127.0.0.1:" + port + ") of host(cdn.test) refused";
    const size_t refusals = log.count(refusal);
    const size_t before = fixture.requestsFor("/vod/seg100.ts").size();

    Message message = requestOf(100, idsOf(stream.segments[0], {1}));
    primary->send(message);
    ASSERT_TRUE(runUntil([&] { return !listener.responses().empty(); }));
    const auto responses = listener.responses();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].pieceId, stream.segments[0].pieceIds[1]);
    EXPECT_EQ(responses[0].data, c.fetched ? piecesOf(stream.segments[0], {1}) : std::string());
    EXPECT_EQ(fixture.requestsFor("/vod/seg100.ts").size(), before + (c.fetched ? 1 : 0));
    EXPECT_EQ(log.count(refusal), refusals + (c.fetched ? 0 : 1));
    pool->close();
  }
}

// Every fault of the node ends with exactly the source bytes at the channel.
struct FaultCase {
  const char* name;
  const char* path;
  CdnFault fault;
  bool needsTimeout;  // a stall: the 30 s time-out runs on simulated time
};

class SessionFaultTest : public SessionTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SessionFaultTest, EndsWithTheSourceBytes) {
  const FaultCase& param = GetParam();
  // A second node that has not loaded its playlist yet: a failed download
  // wakes it.
  allowLoopbackPeers(true);
  context.gslbData["nodelist"][0]["name"] = "node-2";
  context.gslbData["nodelist"][0]["location"] = fixture.url("/node/index.m3u8");
  start();
  fixture.setFile("/node/index.m3u8", stream.playlist);
  fixture.addFault(param.path, param.fault);

  Collector collector(listener, meta);
  collector.addSession(primary);
  collector.request(primary, 100, idsOf(stream.segments[0], {0, 1, 2, 3, 4, 5, 6, 7}));
  collector.request(primary, 101, idsOf(stream.segments[1], {0, 1, 2, 5, 6}));
  if (param.needsTimeout) {
    ASSERT_TRUE(runUntil([&] { return fixture.requestCount() >= 1; }));
    settle(100);
    clock->advanceSeconds(30);
  }
  // A try that failed early is tried again once its 30 s are over. The
  // clock moves only when the transfer has had time to end on its own (on a
  // busy machine that takes a while), so the idle node's start, 5 s on,
  // never comes early.
  for (int round = 0; round < 8 && !collector.done(); ++round) {
    core::common::runUntil(io, [&] { return collector.done(); }, std::chrono::seconds(3));
    if (!collector.done()) clock->advanceSeconds(10);
  }
  ASSERT_TRUE(runUntil([&] { return collector.done(); })) << param.name;
  EXPECT_EQ(collector.assembled(100), stream.segments[0].bytes);
  EXPECT_EQ(collector.assembled(101), piecesOf(stream.segments[1], {0, 1, 2, 5, 6}));

  const std::string name = param.name;
  const bool failure = name == "status500" || name == "closeMidBody";
  EXPECT_EQ(collector.failed > 0, failure) << name;
  EXPECT_EQ(collector.released > 0, name == "stall") << name;
  EXPECT_EQ(collector.damaged, name == "wrongBytes" ? 1 : 0) << name;
  // A failed download makes the manager wake the idle node at once (the
  // node's own start comes 5 s after it opened).
  EXPECT_EQ(log.contains("]Trigger active, session(127.0.0.1:"), failure) << name;
  if (!param.needsTimeout) {
    EXPECT_EQ(!fixture.requestsFor("/node/index.m3u8").empty(), failure) << name;
  }
  if (name == "ignoreRange") {
    // Both runs of segment 101 asked for a range and got the whole file.
    const auto requests = fixture.requestsFor("/vod/seg101.ts");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=0-35999");
    EXPECT_EQ(requests[1].header("Range"), "bytes=60000-83999");
  }
}

CdnFault fault(CdnFault::Kind kind) {
  CdnFault made;
  made.kind = kind;
  return made;
}

CdnFault delayed() {
  CdnFault made = fault(CdnFault::kDelay);
  made.delayMillis = 150;
  return made;
}

CdnFault cutShort() {
  CdnFault made = fault(CdnFault::kCloseMidBody);
  made.bodyBytes = 30000;
  return made;
}

CdnFault stalled() {
  CdnFault made = fault(CdnFault::kStall);
  made.bodyBytes = 18000;
  return made;
}

CdnFault wholeFile() {
  CdnFault made = fault(CdnFault::kIgnoreRange);
  made.times = 2;
  return made;
}

CdnFault damaged() {
  CdnFault made = fault(CdnFault::kWrongBytes);
  made.offset = 5 * 12000 + 100;  // inside piece 5
  made.length = 10;
  return made;
}

INSTANTIATE_TEST_SUITE_P(Faults, SessionFaultTest,
                         ::testing::Values(FaultCase{"none", "/none", {}, false},
                                           FaultCase{"delay", "/vod/seg100.ts", delayed(), false},
                                           FaultCase{"status500", "/vod/seg101.ts", fault(CdnFault::kStatus500), false},
                                           FaultCase{"closeMidBody", "/vod/seg100.ts", cutShort(), false},
                                           FaultCase{"stall", "/vod/seg100.ts", stalled(), true},
                                           FaultCase{"ignoreRange", "/vod/seg101.ts", wholeFile(), false},
                                           FaultCase{"wrongBytes", "/vod/seg101.ts", damaged(), false}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace protocol::cdn

// The player's segment requests through the local server: pieces fetched
// from a content-delivery node by a fetching channel kind, stored, and
// answered whole, ranged or piece by piece; the waiting requests' sweep and
// expiry; stop, pause and resume.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/text.h"
#include "engine/core/common/timer.h"
#include "engine/core/entrance/hls_server.h"
#include "engine/core/supernode/host_resolver.h"
#include "engine/core/storage/disk_bucket.h"
#include "engine/core/storage/memory_bucket.h"
#include "engine/core/entrance/front/channel_front.h"
#include "engine/logic/base/channel_test_util.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/cdn/manager.h"
#include "testing/cdn_fixture.h"
#include "testing/nginx.h"
#include "testing/service_fixtures.h"
#include "testing/temp_dir.h"

namespace logic::base {
namespace {

using core::entrance::ChannelFront;

using core::supernode::testing_http::RawClient;
using core::supernode::testing_http::bodyOf;
using core::supernode::testing_http::dechunk;
using core::supernode::testing_http::headerValue;
using core::supernode::testing_http::payloadOf;
using core::supernode::testing_http::responseComplete;
using core::supernode::testing_http::statusLine;
using testing::EngineServices;
using testing::FetchingTestChannel;
using testing::sourceBytes;
using testing_support::CdnFault;
using testing_support::GslbAnswer;

// A playlist whose segments the node serves, with a piece line per piece.
struct TestStream {
  std::string playlist;
  std::vector<std::string> segments;
  std::vector<std::string> paths;
};

struct StreamShape {
  int segments = 3;
  int pieces = 4;
  int pieceSize = 5000;
  bool pieceLines = true;  // "#EXT-VEXA-CKS" lines
  bool pieceSizes = true;  // "SZ=" in them
  bool live = false;       // our own flavour, with segment ids from 10
};

class SegmentDeliveryTest : public ::testing::Test {
 protected:
  SegmentDeliveryTest() : time(1'700'000'000), services(time.host()) {
    protocol::cdn::Manager::registerTransport();
    store = std::make_shared<core::storage::MemoryBucket>();
    store->open();
    testing::registerFetchingKinds(store, [this](FetchingTestChannel& channel) { channel.fetch = fetchNew; });
    server = std::make_shared<core::entrance::HlsServer>(1, io, nullptr);
    // Only the waiting requests' own expiry closes an idle player here.
    server->idleTimeout = 3'600'000'000;
    front = std::make_shared<ChannelFront>(*server, *services.environment);
    server->setChannelManager(front);
    uint32_t port = 0;
    EXPECT_TRUE(server->startService("127.0.0.1", port, false, true));
    EXPECT_TRUE(runUntil([&] { return front->manager()->authorization()->remoteServerTime() > 0; }));
  }
  ~SegmentDeliveryTest() override {
    server->shutdown();
    server.reset();
    front.reset();
    io.restart();
    io.poll();
    testing::unregisterKinds();
    protocol::base::Pool::registerManagerFactory(protocol::base::kProtocolCdn, nullptr);
  }

  bool runUntil(const std::function<bool()>& predicate) { return core::common::runUntil(io, predicate); }

  // Puts the stream's playlist and segments on the node under /vod/<name>/
  // (or /live/<name>/) and answers its load-balancing request.
  TestStream makeStream(const std::string& name, const StreamShape& shape) {
    TestStream stream;
    const std::string prefix = std::string(shape.live ? "/live/" : "/vod/") + name + "/";
    stream.playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n";
    if (shape.live) stream.playlist += "#EXT-VEXA-M3U8-TYPE:live\n";
    int64_t pieceId = 1000;
    for (int s = 0; s < shape.segments; ++s) {
      // The last piece of a segment is shorter.
      std::vector<int> sizes(static_cast<size_t>(shape.pieces), shape.pieceSize);
      sizes.back() = shape.pieceSize / 2 + 11;
      size_t total = 0;
      for (int size : sizes) total += static_cast<size_t>(size);
      const std::string bytes =
          sourceBytes(total, static_cast<uint32_t>(s + 1) * 31u + static_cast<uint32_t>(name.size()));
      if (shape.live) stream.playlist += core::common::format("#EXT-VEXA-SEGMENT-ID:%d\n", 10 + s);
      size_t offset = 0;
      for (int size : sizes) {
        const std::string piece = bytes.substr(offset, static_cast<size_t>(size));
        if (shape.pieceLines) {
          stream.playlist += shape.pieceSizes
                                 ? core::common::format("#EXT-VEXA-CKS:PN=%ld,SZ=%d,CKS=%u\n",
                                                        static_cast<long>(pieceId), size, testing::foldChecksum(piece))
                                 : core::common::format("#EXT-VEXA-CKS:PN=%ld\n", static_cast<long>(pieceId));
        }
        ++pieceId;
        offset += static_cast<size_t>(size);
      }
      const std::string file = core::common::format("seg%d.ts", s);
      stream.playlist += "#EXTINF:4.000,\n" + file + "\n";
      cdn.setFile(prefix + file, bytes);
      stream.segments.push_back(bytes);
      stream.paths.push_back(prefix + file);
    }
    if (!shape.live) stream.playlist += "#EXT-X-ENDLIST\n";
    cdn.setFile(prefix + "index.m3u8", stream.playlist);
    gslb.setAnswer("/gslb/" + name, GslbAnswer::to(testing::viaLocalhost(cdn.url(prefix + "index.m3u8"))));
    return stream;
  }

  std::string streamUrl(const std::string& name) const { return gslb.url("/gslb/" + name); }

  // "/play" of the stream until its playlist comes; the channel.
  std::shared_ptr<FetchingTestChannel> play(const std::string& name, const std::string& extra = "", bool fetch = true) {
    const std::string url = streamUrl(name);
    fetchNew = fetch;
    RawClient client(io, static_cast<uint16_t>(server->listenPort()));
    client.send("GET /play?enc=base64&url=" + core::common::base64Encode(url) + extra +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string& response = client.readResponses(1);
    EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK") << response;
    fetchNew = true;
    return std::dynamic_pointer_cast<FetchingTestChannel>(front->manager()->findByUrl(url));
  }

  std::unique_ptr<RawClient> requestSegment(const std::string& channelId, int64_t segment,
                                            const std::string& headers = "", const std::string& query = "",
                                            const std::string& path = "/play/slices/") {
    auto client = std::make_unique<RawClient>(io, static_cast<uint16_t>(server->listenPort()));
    const std::string file = path.back() == '/' ? std::to_string(segment) + ".ts" : std::string();
    client->send("GET " + path + file + "?id=" + channelId + "&segment=" + std::to_string(segment) + query +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    return client;
  }

  // Whether the last two slices of real time saw nothing move: no byte
  // reached the clients and the node had no request under way. Only then
  // may a test move the engine clock, so work a busy machine slows down is
  // never timed out.
  struct Quiet {
    size_t received = 0;
    int slices = 0;
  };
  bool quietSince(const std::vector<const RawClient*>& clients, Quiet& quiet) const {
    size_t received = 0;
    for (const RawClient* client : clients) received += client != nullptr ? client->received().size() : 0;
    const bool still = received == quiet.received && cdn.busyConnections() == 0;
    quiet.received = received;
    quiet.slices = still ? quiet.slices + 1 : 0;
    if (quiet.slices < 2) return false;
    quiet.slices = 0;
    return true;
  }

  // Reads until the response is whole or the server closes, advancing the
  // engine clock a second at a time while nothing moves (at most maxSeconds).
  const std::string& readResponse(RawClient& client, int maxSeconds = 0) {
    Quiet seen{client.received().size(), 0};
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int second = 0;;) {
      client.readUntil(responseComplete, std::chrono::milliseconds(maxSeconds > 0 ? 20 : 10000));
      if (responseComplete(client.received()) || client.closedByPeer() || second >= maxSeconds) break;
      if (std::chrono::steady_clock::now() > giveUp) {
        ADD_FAILURE() << "no answer in 120 s of real time at engine second " << second << ": "
                      << client.received().size() << " bytes, " << cdn.busyConnections() << " node answer(s) under way";
        break;
      }
      if (!quietSince({&client}, seen)) continue;
      ++second;
      clock->advanceSeconds(1);
    }
    return client.received();
  }

  // The whole segment through a plain segment request.
  std::string fetchSegment(const std::string& channelId, int64_t segment, int maxSeconds = 0) {
    auto client = requestSegment(channelId, segment);
    const std::string& response = readResponse(*client, maxSeconds);
    EXPECT_TRUE(responseComplete(response)) << "segment " << segment << ": " << response.substr(0, 300);
    return payloadOf(response);
  }

  core::common::ScopedManualClock clock;
  // The node is named "localhost": answered here, without the resolver's
  // thread, so no name lookup is under way unseen when the test asks whether
  // anything moves.
  core::supernode::ScopedHostAddressOverrides hosts{{{"localhost", {"127.0.0.1"}}}};
  boost::asio::io_context io;
  testing_support::TimeFixture time;
  EngineServices services;
  testing_support::GslbFixture gslb;
  testing_support::CdnFixture cdn;
  std::shared_ptr<core::storage::MemoryBucket> store;
  std::shared_ptr<core::entrance::HlsServer> server;
  std::shared_ptr<ChannelFront> front;
  bool fetchNew = true;  // whether new channels fetch at once
};

TEST_F(SegmentDeliveryTest, SegmentsEqualTheSourceWholeAndRanged) {
  const TestStream stream = makeStream("whole", StreamShape());
  auto channel = play("whole");
  ASSERT_TRUE(channel);
  for (size_t s = 0; s < stream.segments.size(); ++s)
    EXPECT_EQ(fetchSegment(channel->id(), static_cast<int64_t>(s)), stream.segments[s]) << "segment " << s;
  EXPECT_EQ(channel->store().completedSegmentId(), 2);
  // When the player moves past the first segment the channel asked of the
  // node, the channel cancels the node's download and asks again: the
  // cancelled request may reach the node after its replacement. Count once
  // the node has read every request.
  ASSERT_TRUE(cdn.waitUntilRequestsRead());
  const size_t nodeRequests = cdn.requestCount();

  // Stored segments, asked with ranges.
  const std::string& source = stream.segments[1];
  const std::string length = std::to_string(source.size());
  struct Case {
    const char* range;
    const char* status;
    std::string contentRange;
    std::string body;
  };
  const Case cases[] = {
      {"bytes=0-", "HTTP/1.1 206 Partial Content", "bytes 0-17510/" + length, source},
      {"bytes=-100", "HTTP/1.1 206 Partial Content", "bytes 17411-17510/" + length, source.substr(17411)},
      {"bytes=-50000", "HTTP/1.1 206 Partial Content", "bytes 0-17510/" + length, source},
      {"bytes=7000-9999", "HTTP/1.1 206 Partial Content", "bytes 7000-9999/" + length, source.substr(7000, 3000)},
      {"bytes=0-49999", "HTTP/1.1 206 Partial Content", "bytes 0-17510/" + length, source},
      {"bytes=17511-", "HTTP/1.1 416 Range Not Satisfiable", "bytes */" + length, ""},
      {"bytes=100", "HTTP/1.1 200 OK", "", source},
      {"bytes=300-200", "HTTP/1.1 200 OK", "", source},
  };
  for (const Case& c : cases) {
    auto client = requestSegment(channel->id(), 1, std::string("Range: ") + c.range + "\r\n");
    const std::string& response = readResponse(*client);
    EXPECT_EQ(statusLine(response), c.status) << c.range;
    EXPECT_EQ(headerValue(response, "Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(headerValue(response, "Content-Type"), c.status[9] == '4' ? "text/plain" : "application/octet-stream")
        << c.range;
    EXPECT_EQ(headerValue(response, "Access-Control-Allow-Origin"), "*") << c.range;
    EXPECT_TRUE(bodyOf(response) == c.body) << c.range;
  }
  // The log names each answer as it went out.
  const std::string logged = ") of channel(" + channel->id() + "), response(-1, ";
  EXPECT_TRUE(services.logs.contains("range(bytes=7000-9999" + logged + "OK(206)"));
  EXPECT_TRUE(services.logs.contains("range(bytes=17511-" + logged + "Range Not Satisfiable(416)"));
  EXPECT_TRUE(services.logs.contains("range(bytes=100" + logged + "OK, "));
  // Every ranged read came from storage.
  ASSERT_TRUE(cdn.waitUntilRequestsRead());
  EXPECT_EQ(cdn.requestCount(), nodeRequests);
  EXPECT_GE(channel->stat().totalPlayedBytes, static_cast<int64_t>(3 * source.size()));
}

// A disk bucket that counts the files it hands out and the bytes it reads.
class CountingDiskBucket : public core::storage::DiskBucket {
 public:
  using DiskBucket::DiskBucket;
  bool openRegion(const std::string& key, core::storage::FileRegion& region) override {
    const bool opened = DiskBucket::openRegion(key, region);
    regions += opened ? 1 : 0;
    return opened;
  }
  int64_t read(const std::string& key, uint64_t offset, void* buffer, uint64_t length) override {
    const int64_t count = DiskBucket::read(key, offset, buffer, length);
    if (buffer != nullptr && count > 0) bytesRead += count;
    return count;
  }
  int regions = 0;
  int64_t bytesRead = 0;
};

// The channels keep their segments in block files: a stored segment asked
// for whole goes from its file to the player.
class SegmentDeliveryFromDiskTest : public SegmentDeliveryTest {
 protected:
  SegmentDeliveryFromDiskTest() : disk(std::make_shared<CountingDiskBucket>(blocks.file("ozm-buckets"))) {
    EXPECT_TRUE(disk->open());
    testing::registerFetchingKinds(disk, [this](FetchingTestChannel& channel) { channel.fetch = fetchNew; });
  }

  testing_support::TempDir blocks;
  std::shared_ptr<CountingDiskBucket> disk;
};

TEST_F(SegmentDeliveryFromDiskTest, StoredSegmentsGoOutFromTheirFilesWholeAndRanged) {
  const TestStream stream = makeStream("disk", StreamShape());
  auto channel = play("disk");
  ASSERT_TRUE(channel);
  for (size_t s = 0; s < stream.segments.size(); ++s)
    EXPECT_EQ(fetchSegment(channel->id(), static_cast<int64_t>(s)), stream.segments[s]) << "segment " << s;
  ASSERT_EQ(channel->store().completedSegmentId(), 2);
  // See SegmentsEqualTheSourceWholeAndRanged.
  ASSERT_TRUE(cdn.waitUntilRequestsRead());
  const size_t nodeRequests = cdn.requestCount();

  const std::string& source = stream.segments[1];
  const int64_t size = static_cast<int64_t>(source.size());
  const std::string length = std::to_string(size);
  struct Case {
    const char* range;
    const char* status;
    std::string contentRange;
    std::string body;
  };
  const Case cases[] = {
      {"", "HTTP/1.1 200 OK", "", source},
      {"Range: bytes=7000-9999\r\n", "HTTP/1.1 206 Partial Content", "bytes 7000-9999/" + length,
       source.substr(7000, 3000)},
      {"Range: bytes=-100\r\n", "HTTP/1.1 206 Partial Content", "bytes 17411-17510/" + length, source.substr(17411)},
      {"Range: bytes=0-49999\r\n", "HTTP/1.1 206 Partial Content", "bytes 0-17510/" + length, source},
      {"Range: bytes=17511-\r\n", "HTTP/1.1 416 Range Not Satisfiable", "bytes */" + length, ""},
      {"Range: bytes=300-200\r\n", "HTTP/1.1 200 OK", "", source},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const int regions = disk->regions;
    const int64_t bytesRead = disk->bytesRead;
    const int64_t playedBytes = channel->stat().totalPlayedBytes;
    const int64_t playedPieces = channel->stat().totalPlayedPieces;
    const int64_t playedDuration = channel->stat().totalPlayedDuration;
    auto client = requestSegment(channel->id(), 1, c.range);
    const std::string& response = readResponse(*client);
    EXPECT_EQ(statusLine(response), c.status);
    EXPECT_EQ(headerValue(response, "Content-Range"), c.contentRange);
    EXPECT_EQ(headerValue(response, "Content-Length"), std::to_string(c.body.size()));
    EXPECT_TRUE(bodyOf(response) == c.body);
    // Sent from the file, never read into memory; played as a read is.
    EXPECT_EQ(disk->regions, regions + 1);
    EXPECT_EQ(disk->bytesRead, bytesRead);
    EXPECT_EQ(channel->stat().totalPlayedBytes, playedBytes + size);
    EXPECT_EQ(channel->stat().totalPlayedPieces, playedPieces + 4);
    EXPECT_EQ(channel->stat().totalPlayedDuration, playedDuration + channel->meta().segments[1].duration);
  }
  ASSERT_TRUE(cdn.waitUntilRequestsRead());
  EXPECT_EQ(cdn.requestCount(), nodeRequests) << [&] {
    std::string paths;
    for (const auto& request : cdn.requests()) paths += request.target + " " + request.header("Range") + "\n";
    return paths;
  }();

  // A piece asked for by index still comes from the bytes.
  int32_t pieceIndex = 2;
  int64_t totalSize = 0;
  std::string data;
  core::storage::FileRegion region;
  ASSERT_TRUE(channel->readSegmentData(core::common::getTimeMicros(), 1, -1, pieceIndex, totalSize, data, &region));
  EXPECT_FALSE(region.valid());
  EXPECT_EQ(data, source.substr(10000, 5000));
}

// Pieces stored in block files go from the files to a waiting player: a
// range from the middle of sized pieces, a segment of one piece of unknown
// size, and pieces of unknown size (chunked, so read from the file first).
TEST_F(SegmentDeliveryFromDiskTest, WaitingPlayersGetPiecesFromTheBlockFiles) {
  StreamShape plain;
  plain.pieceLines = false;
  StreamShape unsized;
  unsized.pieceSizes = false;
  unsized.pieces = 2;
  struct Case {
    const char* name;
    StreamShape shape;
    const char* range;
    int64_t from;  // first byte of the body
    bool chunked;
  };
  const Case cases[] = {
      {"sized", StreamShape(), "Range: bytes=7500-\r\n", 7500, false},
      {"plain", plain, "", 0, false},
      {"unsized", unsized, "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestStream stream = makeStream(c.name, c.shape);
    auto channel = play(c.name, "&multi=1", false);
    ASSERT_TRUE(channel);
    auto client = requestSegment(channel->id(), 1, c.range);
    ASSERT_TRUE(runUntil([&] { return front->pendingCount() == 1; }));
    const int regions = disk->regions;
    const int64_t bytesRead = disk->bytesRead;
    const int64_t playedBytes = channel->stat().totalPlayedBytes;
    channel->fetch = true;
    channel->postSchedule(false);
    const std::string& response = readResponse(*client);
    const std::string expected = stream.segments[1].substr(static_cast<size_t>(c.from));
    if (c.chunked) {
      EXPECT_EQ(headerValue(response, "Transfer-Encoding"), "chunked");
      EXPECT_TRUE(dechunk(bodyOf(response)) == expected);
    } else {
      EXPECT_EQ(headerValue(response, "Content-Length"), std::to_string(expected.size()));
      EXPECT_TRUE(bodyOf(response) == expected);
    }
    EXPECT_GT(disk->regions, regions);
    EXPECT_EQ(disk->bytesRead, bytesRead);
    // Played as the pieces' reads are.
    EXPECT_GE(channel->stat().totalPlayedBytes, playedBytes + static_cast<int64_t>(stream.segments[1].size()));
    EXPECT_EQ(front->pendingCount(), 0u);
  }
}

TEST_F(SegmentDeliveryTest, PendingRequestIsServedPieceByPieceFromTheMiddleOfTheSegment) {
  const TestStream stream = makeStream("middle", StreamShape());
  auto channel = play("middle", "", false);
  ASSERT_TRUE(channel);
  // The range begins in the second piece; nothing is stored yet.
  auto client = requestSegment(channel->id(), 2, "Range: bytes=7500-\r\n");
  ASSERT_TRUE(runUntil([&] { return front->pendingCount() == 1; }));
  client->readUntil([](const std::string&) { return false; }, std::chrono::milliseconds(30));
  EXPECT_EQ(client->received(), "");
  EXPECT_EQ(channel->store().urgentSegmentId(), 2);

  channel->fetch = true;
  channel->postSchedule(false);
  const std::string& response = readResponse(*client);
  const std::string& source = stream.segments[2];
  EXPECT_EQ(statusLine(response), "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(headerValue(response, "Content-Range"), "bytes 7500-17510/17511");
  EXPECT_EQ(headerValue(response, "Content-Length"), "10011");
  EXPECT_TRUE(bodyOf(response) == source.substr(7500));
  EXPECT_EQ(front->pendingCount(), 0u);
  // The pieces went out as each was stored, the first one before the range
  // sending nothing.
  EXPECT_EQ(services.logs.count("Send piece data to player for channel(" + channel->id() + "), segment id(2)"), 4);
  EXPECT_TRUE(services.logs.contains("Send end of piece(s) to player OK for channel(" + channel->id() + ")"));
}

TEST_F(SegmentDeliveryTest, StoredHeadGoesOutFirstAndTheRestFollows) {
  const TestStream stream = makeStream("head", StreamShape());
  auto channel = play("head", "", false);
  ASSERT_TRUE(channel);
  // The first two pieces of segment 0 are stored, the others are not.
  core::supernode::MetaSegment& segment = channel->meta().segments[0];
  const int64_t now = core::common::getTimeMicros();
  for (int p = 0; p < 2; ++p) {
    core::supernode::MetaPiece& piece = segment.pieces[static_cast<size_t>(p)];
    ASSERT_TRUE(store->write(channel->meta().channelUrl(0), static_cast<uint64_t>(piece.offset),
                             stream.segments[0].data() + piece.offset, piece.size));
    piece.completedTime = now;
  }
  segment.updateCompletion();

  auto client = requestSegment(channel->id(), 0);
  ASSERT_TRUE(runUntil([&] { return front->pendingCount() == 1; }));
  client->readUntil([](const std::string& text) { return text.size() >= 10000; }, std::chrono::milliseconds(500));
  EXPECT_EQ(headerValue(client->received(), "Content-Length"), "17511");
  EXPECT_TRUE(bodyOf(client->received()) == stream.segments[0].substr(0, 10000));
  EXPECT_EQ(front->notifiers().front().nextPiece, 2);

  channel->fetch = true;
  channel->postSchedule(false);
  EXPECT_TRUE(bodyOf(readResponse(*client)) == stream.segments[0]);
  EXPECT_EQ(cdn.requestsFor("/vod/head/seg0.ts").front().header("Range"), "bytes=10000-17510");
}

TEST_F(SegmentDeliveryTest, PlayerGetsTheSourceBytesDespiteNodeFaults) {
  struct Case {
    const char* name;
    std::vector<CdnFault> faults;  // on segment 1
  };
  const std::vector<Case> cases = {
      {"close", {CdnFault{CdnFault::kCloseMidBody, 1, 0, -1, 0, 0}}},
      {"error", {CdnFault{CdnFault::kStatus500, 2, 0, -1, 0, 0}}},
      {"stall", {CdnFault{CdnFault::kStall, 1, 0, -1, 0, 0}}},
      {"stallmid", {CdnFault{CdnFault::kStall, 1, 0, 6000, 0, 0}}},
      // The second try asks for the rest with a range and gets the whole file.
      {"norange", {CdnFault{CdnFault::kCloseMidBody, 1, 0, 6000, 0, 0}, CdnFault{CdnFault::kIgnoreRange, -1}}},
      // An odd number of the fold's words damaged: the check sees it.
      {"wrong", {CdnFault{CdnFault::kWrongBytes, 1, 0, -1, 12020, 40}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestStream stream = makeStream(c.name, StreamShape());
    for (const CdnFault& fault : c.faults) cdn.addFault(stream.paths[1], fault);
    auto channel = play(c.name, "", false);
    ASSERT_TRUE(channel);
    // The player waits for segment 1 before anything is fetched, so the
    // faulty answer is the first the channel gets.
    auto waiting = requestSegment(channel->id(), 1);
    ASSERT_TRUE(runUntil([&] { return front->pendingCount() == 1; }));
    channel->fetch = true;
    channel->postSchedule(false);
    std::string response = readResponse(*waiting, 120);
    if (std::string(c.name) == "error") {
      // Two fast failures: each waits out its try's 30 s, so the player hears
      // 504 before the third try, and its next request gets the bytes.
      EXPECT_EQ(statusLine(response), "HTTP/1.1 504 Gateway Timeout");
      auto again = requestSegment(channel->id(), 1);
      response = readResponse(*again, 120);
    }
    EXPECT_EQ(headerValue(response, "Content-Length"), std::to_string(stream.segments[1].size()));
    const std::string body = bodyOf(response);
    size_t differs = 0;
    while (differs < std::min(body.size(), stream.segments[1].size()) && body[differs] == stream.segments[1][differs])
      ++differs;
    EXPECT_TRUE(body == stream.segments[1]) << body.size() << " of " << stream.segments[1].size()
                                            << " bytes, the first wrong at " << differs << ", closed "
                                            << waiting->closedByPeer();
    for (int64_t s : {2, 0})
      EXPECT_TRUE(fetchSegment(channel->id(), s, 120) == stream.segments[static_cast<size_t>(s)]) << s;
    EXPECT_GE(cdn.requestsFor(stream.paths[1]).size(), 2u);
  }
  EXPECT_EQ(services.logs.count("Verify piece size/checksum failed from session(cdn://"), 1);
}

TEST_F(SegmentDeliveryTest, SegmentsOfUnknownSizeArriveWhole) {
  // Plain segments (one piece each, size unknown): a response with the
  // length of what arrived.
  StreamShape plain;
  plain.pieceLines = false;
  const TestStream a = makeStream("plain", plain);
  auto first = play("plain");
  ASSERT_TRUE(first);
  auto client = requestSegment(first->id(), 1);
  const std::string& response = readResponse(*client);
  EXPECT_EQ(headerValue(response, "Content-Length"), std::to_string(a.segments[1].size()));
  EXPECT_TRUE(bodyOf(response) == a.segments[1]);
  EXPECT_EQ(first->meta().segments[1].size, static_cast<int32_t>(a.segments[1].size()));

  // Several pieces of unknown size: chunked, each byte once, and the
  // segment's size stays unknown.
  StreamShape unsized;
  unsized.pieceSizes = false;
  unsized.pieces = 2;
  const TestStream b = makeStream("unsized", unsized);
  auto second = play("unsized", "&multi=1", false);
  ASSERT_TRUE(second);
  auto chunked = requestSegment(second->id(), 0);
  ASSERT_TRUE(runUntil([&] { return front->pendingCount() == 1; }));
  second->fetch = true;
  second->postSchedule(false);
  const std::string& answer = readResponse(*chunked);
  EXPECT_EQ(headerValue(answer, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(headerValue(answer, "Content-Length"), "");
  EXPECT_TRUE(dechunk(bodyOf(answer)) == b.segments[0]);
  EXPECT_EQ(second->meta().segments[0].size, 0);
}

TEST_F(SegmentDeliveryTest, WaitingRequestIsAnsweredWhenItsChannelStops) {
  makeStream("stop", StreamShape());
  auto channel = play("stop", "", false);
  ASSERT_TRUE(channel);
  auto waiting = requestSegment(channel->id(), 1);
  ASSERT_TRUE(runUntil([&] { return front->pendingCount() == 1; }));

  RawClient stop(io, static_cast<uint16_t>(server->listenPort()));
  stop.send("GET /play/stop?enc=base64&url=" + core::common::base64Encode(streamUrl("stop")) +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string& answer = stop.readResponses(1);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(bodyOf(answer), "Stop OK");
  EXPECT_EQ(front->pendingCount(), 0u);
  const std::string& closed = waiting->readResponses(1);
  EXPECT_EQ(statusLine(closed), "HTTP/1.1 404 Channel Not Found");
  EXPECT_EQ(bodyOf(closed), "404 - Channel closed: its channel was stopped");
  EXPECT_FALSE(front->manager()->findById(channel->id()));
  EXPECT_TRUE(services.logs.contains("Request stop channel(" + streamUrl("stop") + "), result(Stop OK)"));
}

TEST_F(SegmentDeliveryTest, WaitingPlayerHearsAGatewayTimeoutAfterThirtySilentSeconds) {
  // No byte of the segment can be had: the player gets 504 within the bound
  // (the tick looks every 5 s) instead of a silent connection.
  makeStream("idle", StreamShape());
  auto channel = play("idle", "", false);
  ASSERT_TRUE(channel);
  auto waiting = requestSegment(channel->id(), 1);
  ASSERT_TRUE(runUntil([&] { return front->pendingCount() == 1; }));

  clock->advanceSeconds(25);
  io.restart();
  io.run_for(std::chrono::milliseconds(30));
  EXPECT_EQ(front->pendingCount(), 1u);
  clock->advanceSeconds(10);
  ASSERT_TRUE(runUntil([&] { return front->pendingCount() == 0; }));
  const std::string& answer = readResponse(*waiting);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 504 Gateway Timeout");
  EXPECT_EQ(bodyOf(answer), "504 - Segment 1 not received within 30 s");
  EXPECT_TRUE(services.logs.contains("Segment not received in time for player("));
  // The channel itself stays, and the segment is served once it can be had.
  EXPECT_TRUE(front->manager()->findById(channel->id()));
}

TEST_F(SegmentDeliveryTest, AStalledAnswerIsCutShortAfterThirtySilentSeconds) {
  // Pieces stop coming after the head went out: the connection closes, so
  // the player sees a short body, not an endless wait.
  const TestStream stream = makeStream("stalled", StreamShape());
  cdn.addFault(stream.paths[1], CdnFault{CdnFault::kStall, 1, 0, 6000, 0, 0});
  cdn.addFault(stream.paths[1], CdnFault{CdnFault::kStall, -1, 0, 0, 0, 0});
  auto channel = play("stalled", "", false);
  ASSERT_TRUE(channel);
  auto waiting = requestSegment(channel->id(), 1);
  ASSERT_TRUE(runUntil([&] { return front->pendingCount() == 1; }));
  channel->fetch = true;
  channel->postSchedule(false);
  waiting->readUntil([](const std::string& text) { return text.find("\r\n\r\n") != std::string::npos; });
  const std::string& answer = readResponse(*waiting, 60);
  EXPECT_TRUE(waiting->closedByPeer());
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_LT(bodyOf(answer).size(), stream.segments[1].size());
  EXPECT_TRUE(services.logs.contains("cut the answer short"));
}

// The origin misbehaving on one segment, as the player sees it: an error
// status within the bound or the exact bytes, a bounded number of origin
// requests, and the segments after it served meanwhile.
class OriginFaultE2E : public SegmentDeliveryTest {
 protected:
  // A port that refuses connections for the whole test.
  testing_support::ClosedTcpPort closed;
};

TEST_F(OriginFaultE2E, ThePlayerHearsEveryFaultInTimeAndTheOriginIsNotFlooded) {
  enum class Outcome { kGatewayTimeout, kExactBytes };
  struct Case {
    const char* name;
    std::function<void(testing_support::CdnFixture&, TestStream&, const std::string& prefix)> breakIt;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"down",
       [this](testing_support::CdnFixture& node, TestStream& stream, const std::string& prefix) {
         const std::string moved = "http://localhost:" + std::to_string(closed.port()) + "/seg1.ts";
         stream.playlist.replace(stream.playlist.find("seg1.ts"), 7, moved);
         node.setFile(prefix + "index.m3u8", stream.playlist);
       },
       Outcome::kGatewayTimeout},
      {"404", [](testing_support::CdnFixture& node, TestStream& stream,
                 const std::string&) { node.removeFile(stream.paths[1]); },
       Outcome::kGatewayTimeout},
      {"500", [](testing_support::CdnFixture& node, TestStream& stream,
                 const std::string&) { node.addFault(stream.paths[1], CdnFault{CdnFault::kStatus500, -1}); },
       Outcome::kGatewayTimeout},
      {"cut", [](testing_support::CdnFixture& node, TestStream& stream,
                 const std::string&) { node.addFault(stream.paths[1], CdnFault{CdnFault::kCloseMidBody, -1, 0, 3000}); },
       Outcome::kGatewayTimeout},
      {"empty", [](testing_support::CdnFixture& node, TestStream& stream,
                   const std::string&) { node.setFile(stream.paths[1], ""); },
       Outcome::kGatewayTimeout},
      {"trickle", [](testing_support::CdnFixture& node, TestStream& stream,
                     const std::string&) { node.addFault(stream.paths[1], CdnFault{CdnFault::kTrickle, -1, 5, 1024}); },
       Outcome::kExactBytes},
      {"delay", [](testing_support::CdnFixture& node, TestStream& stream,
                   const std::string&) { node.addFault(stream.paths[1], CdnFault{CdnFault::kDelay, -1, 300}); },
       Outcome::kExactBytes},
  };
  StreamShape plain;  // whole segments of unknown size, as plain HLS has them
  plain.segments = 4;
  plain.pieceLines = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestStream stream = makeStream(c.name, plain);
    c.breakIt(cdn, stream, std::string("/vod/") + c.name + "/");
    auto channel = play(c.name, "&multi=1", false);
    ASSERT_TRUE(channel);
    auto waiting = requestSegment(channel->id(), 1);
    ASSERT_TRUE(runUntil([&] { return front->pendingCount() == 1; }));
    channel->fetch = true;
    channel->postSchedule(false);

    int seconds = 0;
    size_t originRequests = 0;
    // A player fetching ahead asks for the next segment 2 s in (while the
    // failing one is held back, the node serves the next).
    std::unique_ptr<RawClient> ahead;
    int aheadSeconds = -1;
    // The engine clock moves a second only after a slice of real time in
    // which nothing moved (see quietSince).
    Quiet seen;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (seconds <= 60) {
      ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "engine second " << seconds;
      waiting->readUntil(responseComplete, std::chrono::milliseconds(20));
      if (seconds == 2 && !ahead && c.outcome == Outcome::kGatewayTimeout) ahead = requestSegment(channel->id(), 2);
      if (ahead && aheadSeconds < 0) {
        ahead->readUntil(responseComplete, std::chrono::milliseconds(20));
        if (responseComplete(ahead->received())) aheadSeconds = seconds;
      }
      if (responseComplete(waiting->received()) || waiting->closedByPeer()) break;
      if (!quietSince({waiting.get(), ahead.get()}, seen)) continue;
      if (seconds == 10) originRequests = cdn.requestsFor(stream.paths[1]).size();
      clock->advanceSeconds(1);
      ++seconds;
    }
    const std::string& answer = waiting->received();
    if (c.outcome == Outcome::kGatewayTimeout) {
      EXPECT_EQ(statusLine(answer), "HTTP/1.1 504 Gateway Timeout") << answer.substr(0, 200);
      EXPECT_GE(seconds, 30);
      EXPECT_LE(seconds, 36);
      // One try per 30 s at most ("down" never reaches the node).
      EXPECT_LE(originRequests, 1u);
      // The segments after the failing one are fetched and served meanwhile.
      ASSERT_TRUE(ahead);
      EXPECT_GE(aheadSeconds, 2);
      EXPECT_LE(aheadSeconds, 12);
      EXPECT_TRUE(bodyOf(ahead->received()) == stream.segments[2]);
      EXPECT_TRUE(fetchSegment(channel->id(), 3, 10) == stream.segments[3]);
    } else {
      EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
      EXPECT_TRUE(bodyOf(answer) == stream.segments[1]);
      EXPECT_EQ(cdn.requestsFor(stream.paths[1]).size(), 1u);
    }
    ASSERT_TRUE(front->manager()->close(streamUrl(c.name)));
  }
}

TEST_F(SegmentDeliveryTest, StopPauseAndResumeFindChannelsByUrl) {
  makeStream("steer", StreamShape());
  auto channel = play("steer");
  ASSERT_TRUE(channel);
  const std::string known = "enc=base64&url=" + core::common::base64Encode(streamUrl("steer"));
  const std::string unknown = "enc=base64&url=" + core::common::base64Encode(streamUrl("never"));
  struct Case {
    const char* route;
    const std::string& query;
    const char* status;
    const char* body;
  };
  const Case cases[] = {
      {"/play/pause", known, "HTTP/1.1 200 OK", "Pause OK"},
      {"/play/resume", known, "HTTP/1.1 200 OK", "Resume OK"},
      {"/play/pause", unknown, "HTTP/1.1 404 Not Found", "404 - Channel Pause Failed"},
      {"/play/resume", unknown, "HTTP/1.1 404 Not Found", "404 - Channel Resume Failed"},
      {"/play/stop", unknown, "HTTP/1.1 404 Not Found", "404 - Channel Close Failed"},
      {"/play/stop", known, "HTTP/1.1 200 OK", "Stop OK"},
      {"/play/stop", known, "HTTP/1.1 404 Not Found", "404 - Channel Close Failed"},
  };
  for (const Case& c : cases) {
    RawClient client(io, static_cast<uint16_t>(server->listenPort()));
    client.send(std::string("GET ") + c.route + "?" + c.query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string& answer = client.readResponses(1);
    EXPECT_EQ(statusLine(answer), c.status) << c.route;
    EXPECT_EQ(headerValue(answer, "Content-Type"), "text/plain") << c.route;
    EXPECT_EQ(bodyOf(answer), c.body) << c.route;
  }
  EXPECT_TRUE(services.logs.contains("Request pause channel(" + streamUrl("steer") + "), result(Pause OK)"));
  EXPECT_FALSE(channel->opened());
}

TEST_F(SegmentDeliveryTest, SegmentRequestsOfUnknownChannelsAndSegments) {
  const TestStream stream = makeStream("gone", StreamShape());
  auto channel = play("gone");
  ASSERT_TRUE(channel);

  auto noSegment = requestSegment(channel->id(), 9);
  const std::string& missing = readResponse(*noSegment);
  EXPECT_EQ(statusLine(missing), "HTTP/1.1 404 Segment Not Found");
  EXPECT_EQ(bodyOf(missing), "");

  // A segment item that is not a number names no segment (never segment 0).
  for (const char* bad : {"abc", "1x", "0x10"}) {
    auto client = std::make_unique<RawClient>(io, static_cast<uint16_t>(server->listenPort()));
    client->send("GET /play/slices/0.ts?id=" + channel->id() + "&segment=" + bad +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string& refused = readResponse(*client);
    EXPECT_EQ(statusLine(refused), "HTTP/1.1 400 Bad Request") << bad;
    EXPECT_EQ(bodyOf(refused), "400 - Bad segment: \"segment\" is not a number") << bad;
  }

  auto noChannel = requestSegment("0123456789abcdef0123456789abcdef", 0);
  const std::string& unknown = readResponse(*noChannel);
  EXPECT_EQ(statusLine(unknown), "HTTP/1.1 404 Channel Not Found");
  EXPECT_EQ(bodyOf(unknown), "");

  // Once the channel is gone, a segment request that carries the stream URL
  // opens it again and is served from the new channel.
  ASSERT_TRUE(front->manager()->close(streamUrl("gone")));
  auto reopened = requestSegment(channel->id(), 2, "", "&enc=base64&url=" + core::common::base64Encode(streamUrl("gone")),
                                 "/play/slice");
  const std::string& answer = readResponse(*reopened);
  EXPECT_TRUE(bodyOf(answer) == stream.segments[2]);
  auto again = front->manager()->findById(channel->id());
  ASSERT_TRUE(again);
  EXPECT_NE(again, channel);
  EXPECT_TRUE(again->openedBySegmentRequest());
}

TEST_F(SegmentDeliveryTest, LivePlayersOfOneSegmentAreServedTogetherAndLeftBehindOnesAnswered) {
  StreamShape live;
  live.live = true;
  const TestStream stream = makeStream("match", live);
  auto channel = play("match", "&stream=1", false);
  ASSERT_TRUE(channel);
  ASSERT_EQ(channel->type(), Channel::kLive);
  auto old = requestSegment(channel->id(), 10);
  auto first = requestSegment(channel->id(), 11);
  auto second = requestSegment(channel->id(), 11);
  ASSERT_TRUE(runUntil([&] { return front->pendingCount() == 3; }));
  EXPECT_EQ(front->urgentSegmentOf(12, channel->id()), 10);

  // The live window moves past segment 10.
  channel->meta().segments.erase(channel->meta().segments.begin());
  channel->meta().reindex();
  front->sweepNotifiers();
  EXPECT_EQ(front->pendingCount(), 2u);
  const std::string& leftBehind = old->readResponses(1);
  EXPECT_EQ(statusLine(leftBehind), "HTTP/1.1 404 Segment Not Found");
  EXPECT_EQ(bodyOf(leftBehind), "404 - Segment 10 left the live window");

  channel->fetch = true;
  channel->postSchedule(false);
  EXPECT_TRUE(bodyOf(readResponse(*first)) == stream.segments[1]);
  EXPECT_TRUE(bodyOf(readResponse(*second)) == stream.segments[1]);
  EXPECT_EQ(cdn.requestsFor("/live/match/seg1.ts").size(), 1u);
}

TEST_F(SegmentDeliveryTest, LiveUrgentPointFollowsThePlayerWhenNoOneWaitsForTheFilledSegment) {
  StreamShape live;
  live.live = true;
  const TestStream stream = makeStream("ahead", live);
  auto channel = play("ahead", "&stream=1", false);
  ASSERT_TRUE(channel);
  // A player asked for segment 11 and its connection broke; another waits
  // for 12.
  auto gone = requestSegment(channel->id(), 11);
  ASSERT_TRUE(runUntil([&] { return front->pendingCount() == 1; }));
  auto ahead = requestSegment(channel->id(), 12);
  ASSERT_TRUE(runUntil([&] { return front->pendingCount() == 2; }));
  EXPECT_EQ(channel->store().urgentSegmentId(), 11);
  front->notifiers().front().connection->close();

  channel->fetch = true;
  channel->postSchedule(false);
  ASSERT_TRUE(runUntil([&] { return channel->store().urgentSegmentId() == 12; }));
  EXPECT_TRUE(services.logs.contains("Trigger channel(" + channel->id() + ") to update urgent(11 to 12)"));
  EXPECT_TRUE(bodyOf(readResponse(*ahead)) == stream.segments[2]);
}

}  // namespace
}  // namespace logic::base

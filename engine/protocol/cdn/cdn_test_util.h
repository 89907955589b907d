#pragma once
// Test support for the content-delivery transport: playlists with piece
// lines whose segments a CdnFixture serves, a pool that opens only the
// content-delivery manager, and a collector that stands in for the channel:
// it verifies every piece it receives, re-sends failed and damaged pieces to
// the next session and, when a session releases requests, cancels what that
// session still holds and hands all of it to the next session.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/global_configure.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/text.h"
#include "engine/core/common/timer.h"
#include "engine/core/supernode/context.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/meta.h"
#include "engine/protocol/base/peer_address.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/base/session_test_util.h"
#include "engine/protocol/cdn/manager.h"
#include "engine/protocol/cdn/session.h"
#include "testing/cdn_fixture.h"

namespace protocol::cdn::test {

using protocol::base::Message;
using protocol::base::PieceRequest;
using protocol::base::PieceResponse;

// One segment of a test stream: its id, where it is served and its bytes.
struct TestSegment {
  int64_t id = 0;
  std::string path;
  std::string bytes;
  std::vector<int64_t> pieceIds;  // in order
  std::vector<int32_t> offsets;
  int32_t pieceSize = 0;
};

struct TestStream {
  std::string playlist;
  std::vector<TestSegment> segments;
};

struct StreamShape {
  int segments = 2;
  int pieces = 8;
  int32_t pieceSize = 12000;
  int64_t firstSegmentId = 100;
  int64_t firstPieceId = 1000;
  std::string prefix = "/vod/";
  // Written before each segment's URI line ("#EXT-VEXA-PATH1:..."), with
  // "%s" standing for the segment's file name.
  std::string segmentTag;
  std::string uriQuery;  // appended to each URI line ("?appid=7")
  bool pieceLines = true;
};

inline std::string patternBytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& c : out) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return out;
}

// Makes the playlist and puts its segments on the fixture.
inline TestStream makeStream(testing_support::CdnFixture& fixture, const StreamShape& shape) {
  TestStream stream;
  stream.playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n";
  int64_t pieceId = shape.firstPieceId;
  for (int s = 0; s < shape.segments; ++s) {
    TestSegment segment;
    segment.id = shape.firstSegmentId + s;
    const std::string name = core::common::format("seg%ld.ts", static_cast<long>(segment.id));
    segment.path = shape.prefix + name;
    segment.pieceSize = shape.pieceSize;
    segment.bytes = patternBytes(static_cast<size_t>(shape.pieces) * shape.pieceSize, static_cast<uint32_t>(segment.id));
    stream.playlist += core::common::format("#EXT-VEXA-SEGMENT-ID:%ld\n", static_cast<long>(segment.id));
    for (int p = 0; p < shape.pieces; ++p) {
      const int32_t offset = p * shape.pieceSize;
      segment.pieceIds.push_back(pieceId);
      segment.offsets.push_back(offset);
      if (shape.pieceLines) {
        const uint32_t crc = core::common::crc32(segment.bytes.data() + offset, shape.pieceSize);
        stream.playlist += core::common::format("#EXT-VEXA-CKS:PN=%ld,SZ=%d,CKS=%u\n", static_cast<long>(pieceId),
                                                shape.pieceSize, crc);
      }
      ++pieceId;
    }
    if (!shape.segmentTag.empty()) {
      std::string tag = shape.segmentTag;
      core::common::replaceAll(tag, "%s", name);
      stream.playlist += tag + "\n";
    }
    stream.playlist += "#EXTINF:10.0,\n" + name + shape.uriQuery + "\n";
    fixture.setFile(segment.path, segment.bytes);
    stream.segments.push_back(std::move(segment));
  }
  stream.playlist += "#EXT-X-ENDLIST\n";
  return stream;
}

// Stands in for the channel (see the file comment).
class Collector {
 public:
  Collector(protocol::base::test::RecordingListener& listener, const core::supernode::MetaData& meta)
      : meta_(meta) {
    listener.onMessage = [this](const std::shared_ptr<protocol::base::Session>& session, Message& message) {
      onMessage(session, message);
    };
    listener.onOpen = [this](const std::shared_ptr<protocol::base::Session>& session) { addSession(session); };
  }

  void addSession(const std::shared_ptr<protocol::base::Session>& session) {
    if (std::find(sessions_.begin(), sessions_.end(), session) == sessions_.end()) sessions_.push_back(session);
  }

  void request(const std::shared_ptr<protocol::base::Session>& session, int64_t segmentId,
               const std::vector<int64_t>& pieceIds) {
    Message message;
    for (int64_t id : pieceIds) {
      PieceRequest piece;
      piece.segmentId = segmentId;
      piece.pieceId = id;
      piece.pieceKind = core::common::PieceKind::kPn;
      message.requests.push_back(piece);
      wanted_.insert({segmentId, id});
    }
    send(session, message);
  }

  bool done() const {
    for (const auto& key : wanted_) {
      if (!received_.count(key)) return false;
    }
    return true;
  }
  // The received pieces of a segment, back to back in piece order.
  std::string assembled(int64_t segmentId) const {
    std::string out;
    for (const auto& [key, data] : received_) {
      if (key.first == segmentId) out += data;
    }
    return out;
  }
  const std::map<std::pair<int64_t, int64_t>, std::string>& received() const { return received_; }

  int failed = 0;    // responses with empty data
  int released = 0;  // responses with piece id -1
  int damaged = 0;   // pieces that failed their checksum
  int retries = 0;

 private:
  using Key = std::pair<int64_t, int64_t>;

  void send(const std::shared_ptr<protocol::base::Session>& session, Message& message) {
    for (const PieceRequest& piece : message.requests) {
      if (piece.pieceId >= 0) outstanding_[session.get()].push_back({piece.segmentId, piece.pieceId});
    }
    session->send(message);
  }

  std::shared_ptr<protocol::base::Session> next(const std::shared_ptr<protocol::base::Session>& current) const {
    auto it = std::find(sessions_.begin(), sessions_.end(), current);
    if (it == sessions_.end() || sessions_.size() < 2) return sessions_.empty() ? current : sessions_.front();
    ++it;
    return it == sessions_.end() ? sessions_.front() : *it;
  }

  void retry(const std::shared_ptr<protocol::base::Session>& from, const std::vector<Key>& keys) {
    Message message;
    for (const Key& key : keys) {
      if (received_.count(key)) continue;
      ASSERT_LT(++attempts_[key], 50) << "piece " << key.second << " never arrives";
      PieceRequest piece;
      piece.segmentId = key.first;
      piece.pieceId = key.second;
      piece.pieceKind = core::common::PieceKind::kPn;
      message.requests.push_back(piece);
      ++retries;
    }
    if (!message.requests.empty()) send(next(from), message);
  }

  void forget(protocol::base::Session* session, const Key& key) {
    auto& list = outstanding_[session];
    auto it = std::find(list.begin(), list.end(), key);
    if (it != list.end()) list.erase(it);
  }

  void onMessage(const std::shared_ptr<protocol::base::Session>& session, Message& message) {
    std::vector<Key> again;
    for (const PieceResponse& response : message.responses) {
      if (response.pieceId < 0) {
        // Released requests name no piece: take back everything the
        // session holds and give it to the next one.
        ++released;
        std::vector<Key> held = std::move(outstanding_[session.get()]);
        outstanding_[session.get()].clear();
        Message cancel;
        cancel.requests.push_back(PieceRequest{0, -1, -1, core::common::PieceKind::kPn, 0});
        session->send(cancel);
        again.insert(again.end(), held.begin(), held.end());
        break;
      }
      const Key key{response.segmentId, response.pieceId};
      forget(session.get(), key);
      if (response.data.empty()) {
        ++failed;
        again.push_back(key);
        continue;
      }
      const core::supernode::MetaSegment* segment = meta_.findSegment(response.segmentId);
      const int64_t index = segment != nullptr ? segment->findPiece(response.pieceKind, response.pieceId) : -1;
      if (index < 0 ||
          !meta_.verifyPiece(segment->pieces[static_cast<size_t>(index)], response.data.data(), response.data.size())) {
        ++damaged;
        again.push_back(key);
        continue;
      }
      received_[key] = response.data;
    }
    retry(session, again);
  }

  const core::supernode::MetaData& meta_;
  std::vector<std::shared_ptr<protocol::base::Session>> sessions_;
  std::set<Key> wanted_;
  std::map<Key, std::string> received_;
  std::map<protocol::base::Session*, std::vector<Key>> outstanding_;
  std::map<Key, int> attempts_;
};

// A channel's pool with only its content-delivery manager: the context has
// a geo and the meta no group id, so no service is asked.
class CdnTestBase : public ::testing::Test {
 protected:
  CdnTestBase() {
    protocol::cdn::Manager::registerTransport();
    ownsConfigure_ = core::common::GlobalConfigure::createInstance();
    json::Value config(json::objectValue);
    config["core.envoriment.externalAppId"] = "3003";
    environment.load(config);
    context.geo = "CN.1.1.1";
    context.selectorType = "vod";
    meta.channelId = "channel-7";
    meta.verifyMethod = 1;
  }
  ~CdnTestBase() override {
    if (pool) pool->close();
    pool.reset();
    if (ownsConfigure_) core::common::GlobalConfigure::destroyInstance();
    protocol::base::Pool::registerManagerFactory(protocol::base::kProtocolCdn, nullptr);
  }

  void allowLoopbackPeers(bool allow) {
    core::common::GlobalConfigure::instance()->configuration[protocol::base::kAllowLoopbackPeersKey] = allow;
  }

  // The channel's meta comes from the fixture's playlist at path.
  void loadChannelMeta(const TestStream& stream, const std::string& path) {
    meta.metaUrl = fixture.url(path);
    meta.baseUrl = meta.metaUrl;
    fixture.setFile(path, stream.playlist);
    meta.parseM3u8(stream.playlist, 0, true);
    ASSERT_EQ(meta.segments.size(), stream.segments.size());
  }

  void openPool() {
    pool = std::make_shared<protocol::base::Pool>(environment, context, meta, io, &listener);
    pool->open();
    ASSERT_FALSE(pool->managers().empty());
  }

  std::shared_ptr<protocol::cdn::Manager> manager() const {
    return std::static_pointer_cast<protocol::cdn::Manager>(pool->managers().front());
  }
  std::shared_ptr<protocol::cdn::Session> session(size_t index) const {
    if (index >= manager()->sessions().size()) {
      ADD_FAILURE() << "no session " << index;
      return nullptr;
    }
    auto it = manager()->sessions().begin();
    std::advance(it, static_cast<long>(index));
    return std::static_pointer_cast<protocol::cdn::Session>(*it);
  }

  bool runUntil(const std::function<bool()>& done) { return core::common::runUntil(io, done); }
  void settle(int millis = 30) { io.run_for(std::chrono::milliseconds(millis)); }

  core::common::ScopedManualClock clock;
  protocol::base::test::LogCapture log;
  testing_support::CdnFixture fixture;
  boost::asio::io_context io;
  core::supernode::Enviroment environment;
  core::supernode::Context context;
  core::supernode::MetaData meta;
  protocol::base::test::RecordingListener listener;
  std::shared_ptr<protocol::base::Pool> pool;

 private:
  bool ownsConfigure_ = false;
};

}  // namespace protocol::cdn::test

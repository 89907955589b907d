// An on-demand channel taking any sequence of messages from another peer
// (announced ranges, piece requests, pieces with any bytes) between
// deliveries of a content-delivery session, player seeks, clock steps and
// schedule rounds. Nothing crashes; an answer never holds more responses
// than the channel answers in one message; another peer never has more
// than one piece outstanding, and no more other peers are busy than exist.
//
// Input: a list of operations, each an opcode byte and its operands (bytes
// missing at the end read as 0).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/asio.h"
#include "engine/core/common/clock.h"
#include "engine/core/common/text.h"
#include "engine/core/storage/memory_bucket.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/url.h"
#include "engine/json/value.h"
#include "engine/logic/base/manager.h"
#include "engine/logic/base/peer.h"
#include "engine/logic/vod/channel.h"
#include "engine/protocol/base/manager.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/session.h"

namespace {

using protocol::base::Message;

constexpr int kSegments = 6;
constexpr int kPieces = 3;
constexpr int kPieceSize = 400;
constexpr int64_t kFirstPieceId = 50;

std::string pieceBytes(int64_t id) {
  std::string out(kPieceSize, '\0');
  const auto seed = static_cast<uint64_t>(id);
  for (int i = 0; i < kPieceSize; ++i)
    out[static_cast<size_t>(i)] = static_cast<char>((seed * 29 + static_cast<uint64_t>(i) * 13) & 0xff);
  return out;
}

uint32_t fold(const std::string& data) {
  if (data.size() < 188) return 1;
  const auto byte = [&](size_t at) { return static_cast<uint32_t>(static_cast<unsigned char>(data[at])); };
  uint32_t value = 0xFFFFFFFFu;
  for (size_t k = 0; 47 * k + 51 < data.size(); ++k) {
    const size_t at = 4 + 47 * k;
    value ^= (byte(at) << 24) | (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3);
  }
  value += value >> 16;
  return ~value & 0xFFFFu;
}

// Segments of 4 s: checked pn pieces, and a last segment of one piece of
// unknown size.
std::string playlist() {
  std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
  for (int s = 0; s < kSegments; ++s) {
    if (s + 1 < kSegments) {
      for (int p = 0; p < kPieces; ++p) {
        const int64_t id = kFirstPieceId + s * kPieces + p;
        text += core::common::format("#EXT-VEXA-CKS:PN=%ld,SZ=%d,CKS=%u\n", static_cast<long>(id), kPieceSize,
                                     fold(pieceBytes(id)));
      }
    }
    text += core::common::format("#EXTINF:4.000,\ns%d.ts\n", s);
  }
  return text + "#EXT-X-ENDLIST\n";
}

class FakeManager : public protocol::base::Manager {
 public:
  FakeManager(boost::asio::io_context& io, protocol::base::ProtocolType type) : Manager(io, nullptr, nullptr, type) {}
  int32_t open() override { return 1; }
  int32_t close() override { return 1; }
};

class RecordingSession : public protocol::base::Session {
 public:
  RecordingSession(protocol::base::Manager& manager, const std::string& id) : Session(manager, id) {}
  int32_t send(Message& message) override {
    if (message.responses.size() > logic::base::Channel::kMaxServedRequests) std::abort();
    return 1;
  }
};

class FuzzChannel : public logic::vod::Channel {
 public:
  using Channel::Channel;
  std::shared_ptr<core::storage::Bucket> bucket() override { return storage; }
  std::shared_ptr<core::storage::Bucket> storage;
};

struct World {
  World() {
    core::supernode::Enviroment::createInstance();
    json::Value settings(json::objectValue);
    settings["core.envoriment.externalAppId"] = "3003";
    settings["core.envoriment.serviceHost.report"] = "127.0.0.1:1";
    core::supernode::Enviroment::instance()->load(settings);
    manager = std::make_shared<logic::base::Manager>(io, *core::supernode::Enviroment::instance());
  }
  boost::asio::io_context io;
  std::shared_ptr<logic::base::Manager> manager;
};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  int64_t number(int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | byte();
    // Sign-extend from the width read.
    const int shift = 64 - 8 * bytes;
    return static_cast<int64_t>(value << shift) >> shift;
  }
  std::string bytes(size_t count) {
    std::string out;
    while (count-- > 0 && !done()) out.push_back(static_cast<char>(byte()));
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A piece id near the stream's, or anything.
int64_t pieceId(Input& in) {
  const uint8_t how = in.byte();
  if (how < 200) return kFirstPieceId + static_cast<int64_t>(how % (kSegments * kPieces + 4)) - 2;
  return in.number(8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  core::common::ScopedManualClock clock;
  Input in(data, size);

  const std::string url = "http://node.example/vod/fuzz.m3u8";
  core::supernode::Url parsed;
  parsed.parse(url);
  auto channel = std::make_shared<FuzzChannel>(url, parsed, *world.manager, world.io, nullptr);
  auto store = std::make_shared<core::storage::MemoryBucket>();
  store->open();
  channel->storage = store;
  channel->meta().baseUrl = "http://node.example/vod/fuzz.m3u8";
  channel->meta().parseM3u8(playlist(), 0, true);
  channel->context().p2pShareRangeInterval = 1;

  auto cdnManager = std::make_shared<FakeManager>(world.io, protocol::base::kProtocolCdn);
  auto peerManager = std::make_shared<FakeManager>(world.io, protocol::base::kProtocolWebsocket);
  auto node = std::make_shared<RecordingSession>(*cdnManager, "node");
  const std::shared_ptr<logic::base::Peer> nodePeer = channel->peers().open(node, core::common::getTimeMicros());
  std::vector<std::shared_ptr<logic::base::Peer>> peers;
  for (const char* name : {"a", "b"}) {
    auto session = std::make_shared<RecordingSession>(*peerManager, name);
    peers.push_back(channel->peers().open(session, core::common::getTimeMicros()));
  }

  int operations = 0;
  while (!in.done() && ++operations < 200) {
    const int64_t now = core::common::getTimeMicros();
    const uint8_t op = in.byte();
    const std::shared_ptr<logic::base::Peer>& peer = peers[op & 1];
    Message message;
    switch ((op >> 1) % 6) {
      case 0: {  // ranges
        const int count = in.byte() % 6;
        for (int i = 0; i < count; ++i) {
          protocol::base::PieceRange range;
          range.kind = static_cast<core::common::PieceKind>(in.number(1));
          range.count = static_cast<uint32_t>(in.number(4));
          range.start = in.byte() < 128 ? pieceId(in) : in.number(8);
          message.ranges.push_back(range);
        }
        channel->onPeerRanges(now, peer, message);
        break;
      }
      case 1: {  // requests
        const int count = in.byte() % 80;
        std::vector<protocol::base::PieceRequest> requests;
        for (int i = 0; i < count; ++i) {
          protocol::base::PieceRequest request;
          request.segmentId = in.number(1);
          request.pieceId = pieceId(in);
          request.pieceKind = static_cast<core::common::PieceKind>(in.number(1));
          requests.push_back(request);
        }
        channel->context().p2pUploadLimit = false;
        channel->onPeerRequest(now, peer, requests);
        break;
      }
      case 2: {  // pieces from the other peer
        const int count = 1 + in.byte() % 3;
        for (int i = 0; i < count; ++i) {
          protocol::base::PieceResponse response;
          response.segmentId = in.number(1);
          response.pieceId = pieceId(in);
          response.pieceKind = static_cast<core::common::PieceKind>(in.number(1));
          const uint8_t how = in.byte();
          if (how < 128) {
            response.data = pieceBytes(response.pieceId);
          } else {
            response.data = in.bytes(in.byte() * 4u);
          }
          message.responses.push_back(std::move(response));
        }
        channel->onPieceResponse(now, peer, message);
        break;
      }
      case 3: {  // a whole segment from the node
        const int segment = in.byte() % kSegments;
        const core::supernode::MetaSegment* known = channel->meta().findSegment(segment);
        if (known == nullptr) break;
        for (const core::supernode::MetaPiece& piece : known->pieces) {
          protocol::base::PieceResponse response;
          response.segmentId = segment;
          response.pieceId = piece.id;
          response.pieceKind = piece.type;
          response.data = piece.size > 0 ? pieceBytes(piece.id) : std::string(1000, 's');
          message.responses.push_back(std::move(response));
        }
        channel->onPieceResponse(now, nodePeer, message);
        break;
      }
      case 4:  // the player
        channel->setUrgentSegment(now, in.byte() & 1, in.number(1));
        break;
      default:  // time passes, a round
        clock->advanceMillis(in.byte() * 100);
        channel->schedule((in.byte() & 1) != 0);
        break;
    }
    int busy = 0;
    for (const auto& other : peers) busy += other->outstandingPiece.receiveStartTime > 0 ? 1 : 0;
    if (channel->peers().countBusy() != busy || busy > static_cast<int>(peers.size())) std::abort();
    world.io.restart();
    world.io.poll();
  }
  channel->close();
  world.io.restart();
  world.io.poll();
  return 0;
}

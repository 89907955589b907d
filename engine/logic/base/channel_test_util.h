#pragma once
// Test support for the channel tests: a channel kind whose open runs the
// shared pipeline and which schedules nothing, one that also fetches its
// segments from content-delivery sessions, a listener that records the
// channels' events, and the engine services a channel needs (log capture,
// configuration, environment) pointed at fixtures on 127.0.0.1.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/global_configure.h"
#include "engine/core/storage/bucket.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/http_test_support.h"
#include "engine/json/value.h"
#include "engine/logic/base/authorization.h"
#include "engine/logic/base/channel.h"
#include "engine/logic/base/event_listener.h"
#include "engine/logic/base/manager.h"
#include "engine/logic/base/peer.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/base/session.h"
#include "testing/media.h"

namespace logic::base::testing {

// Bytes that differ from seed to seed, for segments a node serves.
inline std::string sourceBytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t state = seed * 2654435761u + 7;
  for (char& c : out) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return out;
}

// The bytes of a piece: they differ from piece to piece.
inline std::string pieceBytes(int64_t pieceId, int size) {
  std::string out(static_cast<size_t>(size), '\0');
  for (int i = 0; i < size; ++i) out[static_cast<size_t>(i)] = static_cast<char>((pieceId * 131 + i * 7) & 0xff);
  return out;
}

// A connected session of another peer that keeps every message it is sent.
class RecordingSession : public protocol::base::Session {
 public:
  RecordingSession(protocol::base::Manager& manager, const std::string& id) : Session(manager, id) {}
  int32_t send(protocol::base::Message& message) override {
    sent.push_back(message);
    return 1;
  }
  bool isConnected() const override { return true; }
  // Every request sent, over all messages.
  std::vector<protocol::base::PieceRequest> requests() const {
    std::vector<protocol::base::PieceRequest> out;
    for (const protocol::base::Message& message : sent)
      out.insert(out.end(), message.requests.begin(), message.requests.end());
    return out;
  }
  std::vector<protocol::base::Message> sent;
};

// How often the session was asked for the piece.
inline int timesAsked(const RecordingSession& session, int64_t pieceId) {
  int count = 0;
  for (const protocol::base::PieceRequest& request : session.requests()) count += request.pieceId == pieceId ? 1 : 0;
  return count;
}

// Its open runs the base open and then, like the on-demand kind, asks the
// load balancer with the channel URL, or in direct meta mode the meta at
// once. Its peer-to-peer side only writes the local playlist: every segment,
// closed by "#EXT-X-ENDLIST" unless the channel is live.
class TestChannel : public Channel {
 public:
  TestChannel(Channel::Type channelType, const std::string& text, const core::supernode::Url& parsed, Manager& owner,
              boost::asio::io_context& io, logic::base::EventListener* eventListener)
      : Channel(channelType, text, parsed, owner, io, eventListener) {
    if (channelType == kLive) setMaxSleepTime(kLiveMaxSleepTime);
  }

  bool open() override {
    ++openCalls;
    if (!openResult) return false;
    Channel::open();
    const std::string gslbUrl = url().toString();
    if (pipeline().directMetaMode() && type() == kVod) {
      pipeline().setGslbUrls(gslbUrl, "http://gslb.service.invalid/recommend?format=1");
      pipeline().assumeAnswered();
      buildDirectNodeList();
      requestMeta();
    } else {
      pipeline().setGslbUrls(gslbUrl, manager().authorization()->encryptUrl(gslbUrl));
      requestGslb();
    }
    return true;
  }
  bool openP2p() override {
    ++openP2pCalls;
    for (core::supernode::MetaSegment& segment : meta().segments) {
      auto key = cacheKeys.find(segment.id);
      if (key == cacheKeys.end()) continue;
      segment.cacheFlag = true;
      segment.cacheKey = key->second;
    }
    if (openP2pResult) meta().buildLocalPlaylist(-1, type() != kLive, false);
    return openP2pResult;
  }
  void schedule(bool shareOnly) override {
    (void)shareOnly;
    ++scheduleCalls;
  }
  std::shared_ptr<core::storage::Bucket> bucket() override { return storage ? storage : Channel::bucket(); }

  bool openResult = true;
  bool openP2pResult = true;
  int openCalls = 0;
  int openP2pCalls = 0;
  int scheduleCalls = 0;
  std::shared_ptr<core::storage::Bucket> storage;
  // Segment id -> key in the storage pool's cache bucket, marked at openP2p.
  std::map<int64_t, std::string> cacheKeys;
};

// A TestChannel that fetches its segments: its peer-to-peer side opens the
// transport pool (the content-delivery sessions), and every 3 s, and after
// every read and every answer, it asks the first idle stable peer for the
// incomplete pieces from the urgent segment on (at most 50 a time, up to the
// first piece still on its way before its deadline), after taking back what
// timed out. While fetch is false it asks for nothing.
class FetchingTestChannel : public TestChannel {
 public:
  static constexpr int32_t kScheduleTimer = 1;
  static constexpr int64_t kScheduleMillis = 3000;
  static constexpr size_t kMostRequests = 50;

  FetchingTestChannel(Channel::Type channelType, const std::string& text, const core::supernode::Url& parsed, Manager& owner,
                      boost::asio::io_context& io, logic::base::EventListener* eventListener)
      : TestChannel(channelType, text, parsed, owner, io, eventListener), scheduleTimer_(io) {}

  bool openP2p() override {
    if (!TestChannel::openP2p()) return false;
    peers().clear();
    if (pool()) pool()->open();
    startTimer(kScheduleTimer, scheduleTimer_, kScheduleMillis);
    return true;
  }
  void onScheduleTimeout(int32_t timerType, core::common::EngineTimer* timer) override {
    if (timerType != kScheduleTimer || timer != &scheduleTimer_) return;
    schedule(false);
    startTimer(kScheduleTimer, scheduleTimer_, kScheduleMillis);
  }
  bool close() override {
    scheduleTimer_.cancel();
    return TestChannel::close();
  }
  void schedule(bool shareOnly) override {
    TestChannel::schedule(shareOnly);
    core::supernode::MetaData& meta = this->meta();
    if (paused() || meta.segments.empty()) return;
    const int64_t now = core::common::getTimeMicros();
    if (!shareOnly) {
      checkPieceStableTimeout(now);
      checkPeerTimeouts(now);
    }
    const int64_t urgentId = store().urgentSegmentId();
    const int64_t urgentIndex = urgentId >= 0 ? std::max<int64_t>(meta.findSegmentIndex(urgentId), 0) : 0;
    store().setUrgentIndex(urgentIndex);
    meta.lowestWantedSegment = meta.segments[static_cast<size_t>(urgentIndex)].id;
    countUrgentPending();
    if (shareOnly || !fetch) return;
    const std::shared_ptr<Peer> peer = peers().findIdleStable();
    if (!peer) return;
    protocol::base::Message message;
    int64_t firstSegment = -1;
    bool inFlight = false;
    for (size_t s = static_cast<size_t>(urgentIndex); s < meta.segments.size() && !inFlight; ++s) {
      core::supernode::MetaSegment& segment = meta.segments[s];
      for (core::supernode::MetaPiece& piece : segment.pieces) {
        if (piece.completedTime > 0) continue;
        // A piece asked of a stable peer is on its way until its deadline:
        // "p2pUrgentSize" seconds, half of it for a piece of known size.
        const int64_t deadline = static_cast<int64_t>(context().p2pUrgentSize) * 1'000'000 / (piece.size > 0 ? 2 : 1);
        const bool onItsWay =
            piece.receiveByStable && piece.receiveStartTime > 0 && now < piece.receiveStartTime + deadline;
        if (onItsWay || message.requests.size() >= kMostRequests) {
          inFlight = true;
          break;
        }
        protocol::base::PieceRequest request;
        request.requestKind = 1;
        request.segmentId = segment.id;
        request.pieceId = piece.id;
        request.pieceKind = piece.type;
        request.checksum = piece.checksum;
        message.requests.push_back(request);
        piece.receiveByStable = true;
        piece.receiveMark = peer->serialNumber;
        piece.receiveStartTime = now;
        if (firstSegment < 0) firstSegment = segment.id;
      }
    }
    if (message.requests.empty()) return;
    peer->pendingRequestCount = static_cast<int32_t>(message.requests.size());
    peer->firstPendingSegment = firstSegment;
    peer->lastRequestTime = now;
    peer->countSent(message);
    ++rounds;
    peer->session->send(message);
  }

  bool fetch = true;
  int rounds = 0;

 private:
  core::common::EngineTimer scheduleTimer_;
};

// The 16-bit word fold a playlist's piece line carries as "CKS=".
using testing_support::pieceFoldChecksum;
inline uint32_t foldChecksum(const std::string& data) { return pieceFoldChecksum(data); }

// An on-demand playlist of `segments` segments of `seconds` s, each of
// `pieces` pn pieces of `pieceSize` bytes (pieceBytes) numbered on from
// firstId in playlist order, with their sizes and fold checksums unless
// checked is false.
inline std::string checkedPlaylist(int segments, int pieces, int pieceSize, int64_t firstId, int seconds,
                                   bool checked = true) {
  std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(seconds) + "\n";
  for (int s = 0; s < segments; ++s) {
    for (int p = 0; checked && p < pieces; ++p) {
      const int64_t id = firstId + static_cast<int64_t>(s) * pieces + p;
      text += "#EXT-VEXA-CKS:PN=" + std::to_string(id) + ",SZ=" + std::to_string(pieceSize) +
              ",CKS=" + std::to_string(foldChecksum(pieceBytes(id, pieceSize))) + "\n";
    }
    text += "#EXTINF:" + std::to_string(seconds) + ".000,\ns" + std::to_string(s) + ".ts\n";
  }
  return text + "#EXT-X-ENDLIST\n";
}

// Registers FetchingTestChannel for the on-demand and live types; its
// segments go into the given bucket, and setUp (when given) sees every new
// channel first.
inline void registerFetchingKinds(const std::shared_ptr<core::storage::Bucket>& store,
                                  std::function<void(FetchingTestChannel&)> setUp = nullptr) {
  for (Channel::Type type : {Channel::kVod, Channel::kLive}) {
    Manager::registerKind(
        type, [type, store, setUp](const std::string& text, const core::supernode::Url& parsed, Manager& owner,
                                   boost::asio::io_context& io, logic::base::EventListener* listener) {
          auto channel = std::make_shared<FetchingTestChannel>(type, text, parsed, owner, io, listener);
          channel->storage = store;
          if (setUp) setUp(*channel);
          return channel;
        });
  }
}

// Registers TestChannel for the on-demand, live and real-time stream types.
inline void registerTestKinds() {
  for (Channel::Type type : {Channel::kVod, Channel::kLive, Channel::kStream}) {
    Manager::registerKind(type, [type](const std::string& text, const core::supernode::Url& parsed, Manager& owner,
                                       boost::asio::io_context& io, logic::base::EventListener* listener) {
      return std::make_shared<TestChannel>(type, text, parsed, owner, io, listener);
    });
  }
}

inline void unregisterKinds() {
  for (Channel::Type type : {Channel::kVod, Channel::kLive, Channel::kStream}) Manager::registerKind(type, nullptr);
}

// The URL with "localhost" for "127.0.0.1": a meta URL beginning with
// "http://127.0.0.1" names the engine's own data cache, so fixtures that
// serve metas are addressed by name.
inline std::string viaLocalhost(const std::string& url) {
  const std::string loopback = "http://127.0.0.1:";
  return url.rfind(loopback, 0) == 0 ? "http://localhost:" + url.substr(loopback.size()) : url;
}

struct ChannelEvent {
  std::string channelId;
  int64_t segmentId;
  int32_t pieceIndex;
};

class RecordingListener : public logic::base::EventListener {
 public:
  void onChannelData(const std::shared_ptr<Channel>& channel, int64_t segmentId, int32_t pieceIndex) override {
    events.push_back({channel->id(), segmentId, pieceIndex});
  }
  std::vector<ChannelEvent> events;
};

// The log (captured), the configuration and the environment of one test.
// The server-time host is the given one; reports go to a closed local port.
class EngineServices {
 public:
  explicit EngineServices(const std::string& timeHost, const json::Value& extra = json::Value(json::objectValue)) {
    settings = json::Value(json::objectValue);
    settings["core.envoriment.serviceHost.api"] = timeHost;
    settings["core.envoriment.serviceHost.report"] = "127.0.0.1:1";
    settings[Authorization::kSiteHostKey] = "127.0.0.1:1";
    settings[Authorization::kServerAddressKey] = "127.0.0.1:1";
    for (const std::string& name : extra.getMemberNames()) settings[name] = extra.get(name);
    core::common::GlobalConfigure::createInstance();
    core::common::GlobalConfigure::instance()->configuration = settings;
    core::supernode::Enviroment::createInstance();
    environment = core::supernode::Enviroment::instance();
    environment->load(settings);
  }
  ~EngineServices() {
    core::supernode::Enviroment::destroyInstance();
    core::common::GlobalConfigure::destroyInstance();
  }
  EngineServices(const EngineServices&) = delete;
  EngineServices& operator=(const EngineServices&) = delete;

  core::supernode::testing_http::LogCapture logs;
  json::Value settings;
  core::supernode::Enviroment* environment = nullptr;
};

}  // namespace logic::base::testing

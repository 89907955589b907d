#pragma once
// Test support for sub-stream peer selection: a real-time stream channel
// whose stable peer is either the RTMP fixture (through the content-delivery
// transport and an RtlSession, so that its sub-stream subscriptions reach
// the fixture as user-control event 71) or recording sessions, far peers
// joined to the channel by a PeerLink and driven by the test, and a stream
// of two sub-streams fed as the source would feed it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/logic/base/peer.h"
#include "engine/logic/rtlstream/peer_link_test_util.h"
#include "engine/logic/rtlstream/stream_channel_test_util.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/base/session_test_util.h"
#include "engine/protocol/cdn/manager.h"
#include "engine/protocol/cdn/rtl_session.h"
#include "engine/protocol/cdn/rtmp_source.h"
#include "testing/rtmp_fixture.h"

namespace logic::rtlstream::test {

namespace rtmp = testing_support::rtmp_bytes;

// The chunk streams of the fixture's sub-streams: the first, and the count.
inline constexpr uint32_t kFirstSubStreamChunk = 10;
inline constexpr uint32_t kSubStreams = 2;

// What a source sends after "play": the sub-stream range (event 70), the
// metadata values and both sequence headers on sub-stream 0.
inline std::string subStreamSourceScript(const std::string& metadataValues, uint32_t chunkSize = 4096) {
  return rtmp::setChunkSize(chunkSize) +
         rtmp::userControl(70, rtmp::u16(kFirstSubStreamChunk) + rtmp::u16(kFirstSubStreamChunk + kSubStreams - 1)) +
         rtmp::message(5, 18, 1, 0, rtmp::amfString("onMetaData") + metadataValues, chunkSize);
}

// The sub-stream masks the client sent (event 71), in order.
inline std::vector<uint32_t> subscriptionMasks(const testing_support::RtmpFixture& fixture) {
  std::vector<uint32_t> masks;
  for (const testing_support::RtmpClientMessage& message : fixture.messages()) {
    const std::string& p = message.payload;
    if (message.typeId != 4 || p.size() < 6 || p.compare(0, 2, rtmp::u16(71)) != 0) continue;
    uint32_t mask = 0;
    for (size_t i = 2; i < 6; ++i) mask = (mask << 8) | static_cast<uint8_t>(p[i]);
    masks.push_back(mask);
  }
  return masks;
}

// A stable session that keeps the orders it is given and takes them all.
class RecordingStableSession : public protocol::base::Session {
 public:
  using Session::Session;
  int32_t sendStreamControl(const protocol::base::StreamControl& control) override {
    orders.push_back(control);
    return 1;
  }
  std::vector<protocol::base::StreamControl> orders;
};

class StableManager : public protocol::base::Manager {
 public:
  StableManager(boost::asio::io_context& io, protocol::base::EventListener* listener)
      : Manager(io, nullptr, listener, protocol::base::kProtocolCdn) {}
  int32_t open() override { return 1; }
  int32_t close() override { return 1; }
};

// A peer at the far end of a link, played by the test: what it heard, and
// the sink its requests name.
struct FarPeer {
  std::vector<protocol::base::SubStreamStatus> heard() const {
    std::vector<protocol::base::SubStreamStatus> out;
    for (const auto& event : listener.events)
      if (event.kind == protocol::base::test::ListenerEvent::kStreamStatus) out.push_back(event.status);
    return out;
  }
  size_t heardKind(int32_t kind) const {
    size_t n = 0;
    for (const auto& status : heard()) n += status.kind == kind ? 1 : 0;
    return n;
  }
  protocol::base::test::RecordingListener listener;
  protocol::cdn::test::RecordingMedia media;
  std::unique_ptr<PeerLink> link;
};

class SubStreamFixture : public StreamChannelFixture {
 protected:
  using PeerPtr = Channel::PeerPtr;

  ~SubStreamFixture() override {
    farPeers.clear();
    for (const auto& channel : channels) channel->close();
    channels.clear();
    if (sourceRegistered) {
      protocol::cdn::Manager::setStreamSessionFactory(nullptr);
      protocol::base::Pool::registerManagerFactory(protocol::base::kProtocolCdn, nullptr);
    }
  }

  // A channel that plays the fixture's stream through the content-delivery
  // transport; the script has told it of two sub-streams.
  std::shared_ptr<Channel> openPlaying(testing_support::RtmpFixture& fixture,
                                       const testing_support::RtmpFixture::Script& script, const std::string& extra) {
    if (!sourceRegistered) {
      protocol::cdn::Manager::registerTransport();
      protocol::cdn::RtlSession::registerTransport();
      sourceRegistered = true;
    }
    fixture.setScript(script);
    const std::shared_ptr<Channel> channel = open(fixture.url("/live/match") + "?debuglink=1&stream_id=match" + extra);
    EXPECT_TRUE(runUntil([&] { return channel->subStreamCount() == kSubStreams; })) << services.logs.all();
    return channel;
  }
  // The same with synthetic metadata and sequence headers (on sub-stream
  // 0); answered.
  std::shared_ptr<Channel> openWithSource(testing_support::RtmpFixture& fixture, const std::string& extra) {
    testing_support::RtmpFixture::Script script;
    script.afterPlay = subStreamSourceScript(metadataValues(7, 10));
    const std::shared_ptr<Channel> channel = openPlaying(fixture, script, extra);
    channel->pushPayload(bufferOf(avcSequenceHeaderTag()), 0, 0, 0);
    channel->pushPayload(bufferOf(aacSequenceHeaderTag()), 1, 0, 0);
    EXPECT_TRUE(runUntil([&] { return channel->answer().code == 200; })) << services.logs.all();
    return channel;
  }
  // A channel of two sub-streams whose stable peers are recording sessions
  // (none yet); answered.
  std::shared_ptr<Channel> openWithRecordedStables(const std::string& extra) {
    const std::shared_ptr<Channel> channel = openDebug(extra);
    start(*channel, true, kSubStreams);
    EXPECT_EQ(channel->answer().code, 200);
    return channel;
  }
  std::shared_ptr<RecordingStableSession> addStable(Channel& channel, const std::string& name) {
    if (!stableManager) stableManager = std::make_shared<StableManager>(io, &channel);
    auto session = std::make_shared<RecordingStableSession>(*stableManager, name);
    session->open();
    channel.onProtocolSessionOpen(session);
    stables.push_back(session);
    return session;
  }
  // The RTMP client of the channel's stable peer, when it plays one.
  static std::shared_ptr<protocol::cdn::RTMPSource> sourceOf(const Channel& channel) {
    if (channel.peers().stable().empty()) return nullptr;
    const auto session =
        std::dynamic_pointer_cast<protocol::cdn::RtlSession>(channel.peers().stable().front()->session);
    return session ? session->source() : nullptr;
  }

  // A far peer joined to the channel; the channel has filed it.
  FarPeer& addPeer(Channel& channel, const std::string& name) {
    farPeers.push_back(std::make_unique<FarPeer>());
    FarPeer& peer = *farPeers.back();
    peer.link = std::make_unique<PeerLink>(io, &channel, &peer.listener, "self", name);
    EXPECT_TRUE(runUntil([&] { return channel.peers().find(peer.link->near) != nullptr; }));
    settle();
    return peer;
  }
  static PeerPtr peerOf(const Channel& channel, const FarPeer& peer) { return channel.peers().find(peer.link->near); }
  // The far peer sends an order (its answers are posted).
  void say(FarPeer& peer, int32_t operation, int64_t subStream = 0, bool flag = false, int32_t value = 0,
           logic::base::Media* sink = nullptr) {
    protocol::base::StreamControl control;
    control.operation = operation;
    control.value = value;
    control.subStreamIndex = subStream;
    control.media = sink;
    control.oneSubStream = flag;
    peer.link->far->sendStreamControl(control);
    settle();
  }
  // The far peer sends a payload of a track (0 video, 1 audio).
  void relay(FarPeer& peer, uint32_t track, uint32_t timestamp, const std::string& body) {
    protocol::base::Session::MediaBatch batch(1);
    batch[0].data = bufferOf(body);
    batch[0].timestamp = timestamp;
    batch[0].messageType = track == 0 ? 9 : 8;
    peer.link->far->sendMedia(batch);
    settle();
  }
  void settle() {
    io.restart();
    io.poll();
  }

  // The source's stream: every 40 ms of play time a video and an audio
  // frame, frame k of a track on sub-stream k % 2 (only the sub-streams the
  // stable peer's client subscribes to, when it plays the fixture), with the
  // clock keeping pace; each frame is also handed to onFrame.
  void playFor(Channel& channel, uint32_t millis,
               const std::function<void(uint32_t track, uint32_t timestamp, uint32_t subStream, const std::string&)>&
                   onFrame = nullptr) {
    for (const uint32_t end = streamTime + millis; streamTime < end; streamTime += 40) {
      const uint32_t sub = frameNumber % kSubStreams;
      const std::shared_ptr<protocol::cdn::RTMPSource> source = sourceOf(channel);
      const bool subscribed = !source || (source->subStreamMask() & (1u << sub)) != 0;
      const std::string video = frame(frameNumber);
      const std::string audio = aacFrameTag("a" + std::to_string(frameNumber));
      if (subscribed) {
        push(channel, 0, streamTime, video, sub);
        push(channel, 1, streamTime + 1, audio, sub);
      }
      if (onFrame) {
        onFrame(0, streamTime, sub, video);
        onFrame(1, streamTime + 1, sub, audio);
      }
      ++frameNumber;
      advance(40);
    }
  }

  bool sourceRegistered = false;
  std::shared_ptr<StableManager> stableManager;
  std::vector<std::shared_ptr<RecordingStableSession>> stables;
  std::vector<std::unique_ptr<FarPeer>> farPeers;
  uint32_t streamTime = 40;
  uint32_t frameNumber = 0;
};

}  // namespace logic::rtlstream::test

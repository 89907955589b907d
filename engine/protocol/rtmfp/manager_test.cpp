#include "engine/protocol/rtmfp/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "engine/protocol/cdn/rtmp_test_util.h"
#include "engine/protocol/rtmfp/pipe_message.h"
#include "engine/protocol/rtmfp/rtmfp_test_support.h"
#include "rtmfplib/source/rtmfpstack/include/asio_netimpl.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_codec.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_test_builders.h"
#include "testing/udp_relay.h"

namespace protocol::rtmfp {
namespace {

namespace amf = rtmfplib::amf;
namespace build = rtmfplib::amf::test_support;
using core::common::PieceKind;
using test::ListenerEvent;
using test::Node;

// A peer driven by the test on a stack of its own: its server connection,
// and one stream playing a manager's group, on which the test
// sends whatever inner objects it likes.
class RawPeer : public rtmfplib_client::net_status_event {
 public:
  RawPeer(boost::asio::io_context& io, const std::string& rtmfpHost) : holder_(makeStackHolder(io)) {
    connection_ = rtmfplib_client::create_server_connection(holder_->stack());
    connection_->set_handler(this);
    connection_->connect("rtmfp://" + rtmfpHost);
  }
  ~RawPeer() override {
    if (stream_ != nullptr) {
      stream_->close(false);
      stream_->release();
    }
    connection_->release();
    amf::amf_serialize_runtime::destroy(store_);
    amf::amf_serialize_runtime::destroy(wrapperStore_);
  }

  void on_server_connection(int32_t code) override { connected = code == 0; }
  void on_peer_stream(rtmfplib_client::peer_stream2*, int32_t code) override { playing = code == 0; }
  void on_disconnected(rtmfplib_client::peer_stream2*, int32_t) override { ++disconnects; }

  std::string idText() const { return peerIdText(peerIdOf(connection_->peer_id())); }
  void play(const std::string& farPeerId, const std::string& groupId) {
    stream_ = connection_->create_stream();
    stream_->set_handler(this);
    stream_->play(parsePeerId(farPeerId)->data(), groupId, connection_);
  }
  // Sends an inner object that fill writes.
  void send(const std::function<void(amf::amf_object&)>& fill) {
    amf::amf_serialize_runtime::clear(store_);
    amf::amf_object inner(store_, true);
    fill(inner);
    invokePipeMessage(*stream_, encodeAmf3(inner), wrapperStore_);
  }
  // Sends a hello with this client type.
  void hello(const std::string& clientType) {
    send([&](amf::amf_object& inner) { writePipeObject(inner, {clientType, "VOD", 0}, nullptr); });
  }

  bool connected = false;
  bool playing = false;
  int disconnects = 0;

 private:
  std::shared_ptr<RtmfpStackHolder> holder_;
  rtmfplib_client::server_connection* connection_ = nullptr;
  rtmfplib_client::peer_stream2* stream_ = nullptr;
  amf::amf_serialize_runtime* store_ = amf::amf_serialize_runtime::create();
  amf::amf_serialize_runtime* wrapperStore_ = amf::amf_serialize_runtime::create();
};

// A peer id nobody holds.
std::string unknownPeerId(int n) {
  PeerId id{};
  id[0] = 0xEE;
  id[31] = static_cast<uint8_t>(n);
  return peerIdText(id);
}

class RtmfpManagerTest : public test::RtmfpFixture {
 protected:
  // Opens a node and waits for it to be connected (its first heart beat
  // has been answered once heartBeats() grows).
  Node& openNode(int32_t maxPeers = 10) {
    Node& node = addNode();
    EXPECT_EQ(open(node, maxPeers), 1);
    EXPECT_TRUE(runUntil([&] { return node.count(ListenerEvent::kManagerOpen) == 1; })) << log.all();
    return node;
  }
  // A raw peer connected to the stand-in and playing the node's group.
  std::unique_ptr<RawPeer> playingPeer(Node& node) {
    auto peer = std::make_unique<RawPeer>(io, rtmfpHost());
    EXPECT_TRUE(runUntil([&] { return peer->connected; })) << log.all();
    peer->play(node.manager->peerId, node.meta.p2pGroupId);
    EXPECT_TRUE(runUntil([&] { return peer->playing; })) << log.all();
    return peer;
  }
  ManagerImplv1& v1(Node& node) { return dynamic_cast<ManagerImplv1&>(node.impl()); }
  // Two nodes on stacks of their own that admitted each other: the session
  // of a to b and of b to a.
  bool connectPair(Node& a, Node& b, std::shared_ptr<Session>& toB, std::shared_ptr<Session>& toA) {
    if (!openAll()) return false;
    if (!runUntil([&] {
          return a.count(ListenerEvent::kSessionOpen) == 1 && b.count(ListenerEvent::kSessionOpen) == 1;
        }))
      return false;
    toB = a.sessionFor(b.manager->peerId);
    toA = b.sessionFor(a.manager->peerId);
    return toB && toA;
  }
};

TEST_F(RtmfpManagerTest, TwoManagersFindEachOtherThroughTheGatherAndExchangePieces) {
  Node& a = addNode();
  Node& b = addNode("group-1", true, true);
  // The one that registered second heard of the other and played it; the
  // other took the stream through its listener; each admitted the other on
  // its first piece message.
  std::shared_ptr<Session> toB, toA;
  ASSERT_TRUE(connectPair(a, b, toB, toA)) << log.all();
  EXPECT_EQ(a.listener.events[0].code, 0);
  EXPECT_EQ(a.manager->state, 2);
  EXPECT_EQ(toB->farClientType(), "iPhone/OZM-0.9.76");
  EXPECT_EQ(toB->description, "iPhone/OZM-0.9.76.VOD");
  EXPECT_EQ(a.context.rtmfpTotalNodeCount, 1);
  EXPECT_GE(a.context.rtmfpServerConnectedTime, 0);

  // A's first heart beat, with the parameters the gather expects.
  const auto beats = gather.heartBeats();
  auto beatOfA = beats.begin();
  while (beatOfA != beats.end() && beatOfA->queryParameters.at("peerId") != a.manager->peerId) ++beatOfA;
  ASSERT_NE(beatOfA, beats.end());
  const auto& first = beatOfA->queryParameters;
  const std::map<std::string, std::string> expected = {
      {"module", "ozm"},      {"tid", "1"},         {"ver", "vod.OZM-0.9.76"}, {"groupId", "group-1"},
      {"peerId", a.manager->peerId}, {"rtmfpId", rtmfpHost()}, {"ispId", "3"},   {"pos", "42"},
      {"neighbors", "0"},     {"arealevel1", "CN"}, {"arealevel2", "11"},      {"arealevel3", "22"},
      {"query", "1"},         {"expect", "20"}};
  EXPECT_EQ(first, expected);
  EXPECT_EQ(v1(a).lastScheduleMillis(), 30000);
  // The stand-in heard of A's LAN address (never dialled), not of loopback
  // or the any-address.
  const std::optional<PeerId> idOfA = parsePeerId(a.manager->peerId);
  ASSERT_TRUE(idOfA);
  const auto client = server.client(rtmfplib::bytes(idOfA->begin(), idOfA->end()));
  ASSERT_TRUE(client);
  ASSERT_EQ(client->peer_info.size(), 1u);
  EXPECT_EQ(client->peer_info[0].rfind("10.0.0.7:", 0), 0u) << client->peer_info[0];

  // Ranges, requests and responses reach the other channel as they were.
  protocol::base::Message message;
  message.ranges = {{PieceKind::kTn, 3, 100}, {PieceKind::kPn, 1, (int64_t{1} << 29)}};
  protocol::base::PieceRequest request;
  request.pieceId = 101;
  request.pieceKind = PieceKind::kTn;
  request.checksum = 3000000000u;
  message.requests = {request};
  protocol::base::PieceResponse response;
  response.pieceId = 100;
  response.pieceKind = PieceKind::kTn;
  for (int i = 0; i < 20000; ++i) response.data += static_cast<char>(i * 7);
  message.responses = {response};
  b.listener.events.clear();
  ASSERT_EQ(toB->send(message), 1);
  ASSERT_TRUE(runUntil([&] { return b.count(ListenerEvent::kSessionMessage) == 1; })) << log.all();
  const ListenerEvent& got = b.listener.events.back();
  EXPECT_EQ(got.session, toA);
  ASSERT_EQ(got.message.ranges.size(), 2u);
  EXPECT_EQ(got.message.ranges[0].start, 100);
  EXPECT_EQ(got.message.ranges[0].count, 3u);
  EXPECT_EQ(got.message.ranges[1].start, int64_t{1} << 29);
  ASSERT_EQ(got.message.requests.size(), 1u);
  EXPECT_EQ(got.message.requests[0].pieceId, 101);
  EXPECT_EQ(got.message.requests[0].checksum, 3000000000u);
  ASSERT_EQ(got.message.responses.size(), 1u);
  EXPECT_EQ(got.message.responses[0].pieceId, 100);
  EXPECT_EQ(got.message.responses[0].data, response.data);

  // Closing a manager closes its sessions; the far manager hears of it.
  a.manager->close();
  EXPECT_TRUE(runUntil([&] { return b.count(ListenerEvent::kSessionClose) == 1; }, 60000)) << log.all();
  EXPECT_EQ(b.sessionFor(a.manager->peerId), nullptr);
}

TEST_F(RtmfpManagerTest, FarPeersAreAdmittedOnlyAsEnginePeersAndWhileThereIsRoom) {
  Node& node = openNode(1);
  // A client type that is no engine's is dropped before the channel hears.
  auto flash = playingPeer(node);
  flash->hello("FlashPlayer/11");
  EXPECT_TRUE(runUntil([&] { return log.contains("for filtered type: FlashPlayer/11"); })) << log.all();
  EXPECT_EQ(node.count(ListenerEvent::kSessionOpen), 0u);
  EXPECT_TRUE(node.impl().openedSessions().empty());

  auto first = playingPeer(node);
  first->hello("PC/2.0");
  ASSERT_TRUE(runUntil([&] { return node.count(ListenerEvent::kSessionOpen) == 1; })) << log.all();
  // The one place is taken.
  auto second = playingPeer(node);
  second->hello("iPhone/OZM-1");
  EXPECT_TRUE(runUntil([&] { return log.contains("Drop an fixed peer: " + second->idText()); })) << log.all();
  EXPECT_EQ(node.count(ListenerEvent::kSessionOpen), 1u);
  EXPECT_EQ(node.impl().admittedSessions().size(), 1u);
  // Full: the next heart beat asks for nobody and comes after twice the
  // interval.
  const size_t beats = gather.heartBeats().size();
  runFor(29000, 50);
  // Fine steps while the request is out: its time-out runs on this clock.
  ASSERT_TRUE(runUntil([&] { return gather.heartBeats().size() > beats && v1(node).lastScheduleMillis() == 60000; },
                       5000, 1));
  EXPECT_EQ(gather.heartBeats().back().queryParameters.at("query"), "0");
  EXPECT_EQ(gather.heartBeats().back().queryParameters.count("expect"), 0u);

}

TEST_F(RtmfpManagerTest, ListedIdsAreFollowedAndASilentPeerIsDroppedAfterSixteenTicks) {
  Node& node = openNode();
  auto peer = playingPeer(node);
  peer->hello("PC/2.0");
  ASSERT_TRUE(runUntil([&] { return node.count(ListenerEvent::kSessionOpen) == 1; })) << log.all();
  // Ids an admitted peer lists are played, without a message to the channel.
  const std::string listed = unknownPeerId(1);
  peer->send([&](amf::amf_object& inner) {
    writePipeObject(inner, {"PC/2.0", "VOD", 0}, nullptr);
    build::add_member(inner.store, inner.index, "peerListArr", build::arr(inner.store, {build::str(inner.store, listed)}));
  });
  EXPECT_TRUE(runUntil([&] { return log.contains("Add new peer id: " + listed); })) << log.all();
  EXPECT_EQ(node.count(ListenerEvent::kSessionMessage), 0u);
  ASSERT_TRUE(node.sessionFor(peer->idText()));
  // The peer's last message was just now: 15 ticks of silence are borne, the
  // 16th ends the session.
  const int64_t lastHeard = clock->nowMicros();
  ASSERT_TRUE(runUntil([&] { return node.count(ListenerEvent::kSessionClose) == 1; }, 60000, 50));
  const int64_t silentMs = (clock->nowMicros() - lastHeard) / 1000;
  EXPECT_GT(silentMs, 15 * Settings::sessionTickMs());
  EXPECT_LE(silentMs, 16 * Settings::sessionTickMs() + 100);
  EXPECT_TRUE(log.contains("Peer ([" + peer->idText() + "]) has been time out"));
  EXPECT_TRUE(node.impl().admittedSessions().empty());
}

TEST_F(RtmfpManagerTest, PendingIdsArePlayedFifteenAtATimeAndNeverTwice) {
  Node& node = openNode();
  for (int i = 0; i < 20; ++i) node.impl().add_peer_hex(unknownPeerId(i));
  // Known ids (in any case) are not added again; malformed ones never.
  node.impl().add_peer_hex(unknownPeerId(3));
  std::string upper = unknownPeerId(19);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  node.impl().add_peer_hex(upper);
  node.impl().add_peer_hex(unknownPeerId(1) + "0");
  EXPECT_EQ(node.impl().connectingCount(), 15u);
  EXPECT_EQ(node.impl().pendingCount(), 5u);
  EXPECT_EQ(node.context.rtmfpTotalNodeCount, 0);
  // Nobody answers for those ids: as each play ends the next starts. Each id
  // is tried again after its back-off until its tries run out.
  EXPECT_TRUE(runUntil([&] { return node.impl().pendingCount() == 0 && node.impl().connectingCount() < 15; }, 300000,
                       100))
      << log.all();
  EXPECT_TRUE(runUntil(
      [&] {
        return node.impl().connectingCount() == 0 && node.impl().retryingCount() == 0 &&
               node.impl().pendingCount() == 0;
      },
      300000, 500));
  EXPECT_EQ(log.count("given up after 6 tries in a row"), 20);

  // At most four ids per place wait.
  for (int i = 0; i < 100; ++i) node.impl().add_peer_hex(unknownPeerId(100 + i));
  EXPECT_EQ(node.impl().connectingCount() + node.impl().pendingCount(), 15u + 40u);
}

// Two managers that learn each other's ids at the same moment play each
// other at once: their handshakes cross, the stacks settle on one session,
// and both managers take it within a few seconds and keep it.
TEST_F(RtmfpManagerTest, ManagersThatPlayEachOtherAtOnceShareOneSession) {
  // Discovery names nobody: the test introduces the two in one turn.
  gather.setReply(200, "");
  Node& a = addNode();
  Node& b = addNode("group-1", true, true);
  ASSERT_TRUE(openAll()) << log.all();
  // Each is reached through a relay that holds every datagram 300 ms each
  // way, as a distant peer is, so that both handshakes send their IIKeying
  // before either arrives.
  testing_support::UdpRelay::Options distant;
  distant.up.delay_min_ms = distant.up.delay_max_ms = 300;
  distant.down = distant.up;
  std::vector<std::unique_ptr<testing_support::UdpRelay>> relays;
  for (const Node* node : {&a, &b}) {
    const PeerId id = *parsePeerId(node->manager->peerId);
    const rtmfplib::bytes key(id.begin(), id.end());
    const auto client = server.client(key);
    ASSERT_TRUE(client);
    const boost::asio::ip::udp::endpoint target(boost::asio::ip::make_address_v4("127.0.0.1"), client->observed.port);
    relays.push_back(std::make_unique<testing_support::UdpRelay>(io, target, distant));
    server.advertise(key, rtmfplib::make_address("127.0.0.1", relays.back()->port()));
  }
  log.clear();
  const int64_t start = clock->nowMicros();
  a.impl().add_peer_hex(b.manager->peerId);
  b.impl().add_peer_hex(a.manager->peerId);
  ASSERT_TRUE(runUntil([&] { return a.count(ListenerEvent::kSessionOpen) == 1 && b.count(ListenerEvent::kSessionOpen) == 1; },
                       5000))
      << log.all();
  EXPECT_LT(clock->nowMicros() - start, 5'000'000);
  EXPECT_TRUE(log.contains("to the same peer, which gives way")) << log.all();
  // The play that gave way ends, said at info; its next try finds the
  // session there and is dropped (checked below).
  ASSERT_TRUE(runUntil([&] { return log.contains("(code 106)"); }, 5000)) << log.all();
  EXPECT_EQ(log.count("failed: the peer's own session to us went on instead (code 106)"), 1) << log.all();

  // Nothing more happens between them: no second session, no play waiting
  // to be tried again, and the sessions stand.
  runFor(60000, 50);
  EXPECT_EQ(log.count("Initiator handshake success for session"), 1) << log.all();
  EXPECT_EQ(log.count("Responder handshake success for session"), 1) << log.all();
  // One stream: the play that gave way is not made again over the session.
  EXPECT_EQ(log.count("::Peer ([" + a.manager->peerId + "],addr:"), 1) << log.all();
  EXPECT_EQ(log.count("::Peer ([" + b.manager->peerId + "],addr:"), 1) << log.all();
  for (Node* node : {&a, &b}) {
    EXPECT_EQ(node->count(ListenerEvent::kSessionOpen), 1u);
    EXPECT_EQ(node->count(ListenerEvent::kSessionClose), 0u);
    EXPECT_EQ(node->impl().connectingCount() + node->impl().pendingCount() + node->impl().retryingCount(), 0u);
  }
  EXPECT_TRUE(a.sessionFor(b.manager->peerId));
  EXPECT_TRUE(b.sessionFor(a.manager->peerId));
}

// A play that gets no answer ends at the stack's connect time-out, with its
// cause at info, and is tried again after a back-off that doubles from 4 s
// to 60 s, each wait drawn from its upper half; after six tries in a row the
// id is forgotten, and discovery naming it again starts it over.
TEST_F(RtmfpManagerTest, UnansweredPlayIsGivenUpAtTheConnectTimeoutAndTriedAgainAfterItsBackOff) {
  Node& node = openNode();
  const std::string nobody = unknownPeerId(7);
  node.impl().add_peer_hex(nobody);
  ASSERT_EQ(node.impl().connectingCount(), 1u);
  const auto now = [&] { return clock->nowMicros() / 1000; };
  int64_t started = now();
  for (int32_t tries = 1; tries <= ManagerImpl::kMaxPlayTries; ++tries) {
    ASSERT_TRUE(runUntil([&] { return node.impl().connectingCount() == 0; }, 15000, 50)) << tries;
    const int64_t ended = now();
    EXPECT_GE(ended - started, 10000) << tries;
    EXPECT_LE(ended - started, 10300) << tries;
    EXPECT_EQ(log.count("Play of peer " + nobody + " failed: no handshake answer within 10000 ms (code 110)"), tries);
    if (tries == ManagerImpl::kMaxPlayTries) break;
    // Listed again meanwhile, the id keeps its back-off.
    node.impl().add_peer_hex(nobody);
    EXPECT_EQ(node.impl().retryingCount(), 1u);
    EXPECT_EQ(node.impl().pendingCount() + node.impl().connectingCount(), 0u);
    ASSERT_TRUE(runUntil([&] { return node.impl().connectingCount() == 1; }, 61000, 50)) << tries;
    started = now();
    const int64_t ceiling = std::min<int64_t>(int64_t{4000} << (tries - 1), 60000);
    EXPECT_GE(started - ended, ceiling / 2) << tries;
    EXPECT_LE(started - ended, ceiling + 100) << tries;
  }
  EXPECT_TRUE(log.contains("Play of peer " + nobody + " failed: no handshake answer within 10000 ms (code 110); given "
                           "up after 6 tries in a row"))
      << log.all();
  EXPECT_EQ(node.impl().retryingCount() + node.impl().pendingCount() + node.impl().connectingCount(), 0u);
  runFor(70000, 100);
  EXPECT_EQ(node.impl().connectingCount(), 0u);
  node.impl().add_peer_hex(nobody);
  EXPECT_EQ(node.impl().connectingCount(), 1u);
}

TEST_F(RtmfpManagerTest, StreamControlsAndRelayedMediaTravelBetweenTwoManagers) {
  Node& a = addNode();
  Node& b = addNode("group-1", true, true);
  std::shared_ptr<Session> toB, toA;
  ASSERT_TRUE(connectPair(a, b, toB, toA)) << log.all();

  const auto control = [](int32_t type, int32_t value, int64_t subStream, bool available,
                          logic::base::Media* sink = nullptr) {
    protocol::base::StreamControl order;
    order.operation = type;
    order.value = value;
    order.subStreamIndex = subStream;
    order.oneSubStream = available;
    order.media = sink;
    return order;
  };
  const struct {
    protocol::base::StreamControl sent;
    protocol::base::SubStreamStatus heard;
  } rows[] = {
      {control(0, 0, 3, true), {0, 3, 0}},        {control(0, 0, 4, false), {1, 4, 0}},
      {control(1, 123456, 0, false), {2, 0, 123456}}, {control(3, 9, 0, false), {3, 0, 0}},
      {control(4, 0, 0, false), {3, 0, 0}},       {control(5, 0, 0, false), {4, 0, 0}},
  };
  for (const auto& row : rows) {
    b.listener.events.clear();
    ASSERT_EQ(toB->sendStreamControl(row.sent), 1);
    ASSERT_TRUE(runUntil([&] { return b.count(ListenerEvent::kStreamStatus) == 1; })) << row.sent.operation;
    const ListenerEvent& event = b.listener.events.back();
    EXPECT_EQ(event.session, toA);
    EXPECT_EQ(event.status.kind, row.heard.kind) << row.sent.operation;
    EXPECT_EQ(event.status.subStream, row.heard.subStream) << row.sent.operation;
    EXPECT_EQ(event.status.timestamp, row.heard.timestamp) << row.sent.operation;
  }
  // The last hello named sub-stream 4.
  EXPECT_EQ(toA->subStream(), 4u);
  EXPECT_FALSE(toB->relaying()) << "stop ended the relay the request started";

  // B asks A's stream into a sink with a video and an audio channel.
  protocol::cdn::test::RecordingMedia sink;
  const uint32_t types[] = {9, 100};
  sink.setChannels(2, types);
  ASSERT_EQ(toA->sendStreamControl(control(1, 0, 0, false, &sink)), 1);
  EXPECT_TRUE(toA->relaying());
  EXPECT_EQ(toA->videoChannel(), 0u);
  EXPECT_EQ(toA->audioChannel(), 1u);
  ASSERT_TRUE(runUntil([&] { return a.count(ListenerEvent::kStreamStatus) == 1; }));

  const auto payload = [](uint8_t type, uint32_t timestamp, const std::string& bytes) {
    Session::MediaEntry item;
    item.messageType = type;
    item.timestamp = timestamp;
    item.data = std::make_shared<std::vector<uint8_t>>(bytes.begin(), bytes.end());
    return item;
  };
  ASSERT_EQ(toB->sendMedia({payload(9, 1000, "video frame"), payload(8, 1001, "audio frame")}), 1);
  ASSERT_TRUE(runUntil([&] { return sink.ofKind(protocol::cdn::test::MediaEvent::kPayload).size() == 2; }))
      << log.all();
  const auto video = sink.payloads(0);
  const auto audio = sink.payloads(1);
  ASSERT_EQ(video.size(), 1u);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(video[0].bytes, "video frame");
  EXPECT_EQ(video[0].timestamp, 1000u);
  EXPECT_EQ(video[0].subStream, 4u);
  EXPECT_EQ(audio[0].bytes, "audio frame");
  EXPECT_EQ(audio[0].timestamp, 1001u);

  // Without its stream a session sends nothing.
  toB->close();
  EXPECT_EQ(toB->sendMedia({payload(9, 1, "x")}), 0);
  EXPECT_EQ(toB->sendStreamControl(control(0, 0, 1, true)), 0);
  // The far side hears of the close and lets its session go.
  EXPECT_TRUE(runUntil([&] { return b.count(ListenerEvent::kSessionClose) == 1; }, 60000)) << log.all();
}

}  // namespace
}  // namespace protocol::rtmfp

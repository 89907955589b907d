// A session on a stream connected to nothing: the sub-stream control objects
// it reads and writes, and the relay of raw media into a sink.
#include "engine/protocol/rtmfp/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "engine/protocol/cdn/rtmp_test_util.h"
#include "engine/protocol/rtmfp/pipe_message.h"
#include "engine/protocol/rtmfp/recording_stream.h"
#include "engine/protocol/rtmfp/rtmfp_test_support.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_test_builders.h"

namespace protocol::rtmfp {
namespace {

namespace amf = rtmfplib::amf;
namespace build = rtmfplib::amf::test_support;
using protocol::cdn::test::MediaEvent;
using protocol::cdn::test::RecordingMedia;
using test::ListenerEvent;
using test::Node;
using test::RecordingStream;

class RtmfpSessionTest : public test::RtmfpFixture {
 protected:
  RtmfpSessionTest() : node(addNode()) {
    // No servers: the manager stays in its selector query and never plays.
    node.context.rtmfpServerHost.clear();
    node.context.selectorServerHost = "selector.invalid";
    EXPECT_EQ(open(node), 1);
    session = std::make_shared<Session>(*node.manager, node.impl(), &stream);
    EXPECT_EQ(session->open(), 1);
  }
  ~RtmfpSessionTest() override {
    session.reset();
    store.reset();
  }

  using Build = std::function<build::members(amf::amf_serialize_runtime*)>;

  // Hands the session a control object with the members build makes, as
  // the client hands it an "rtlstream" message.
  void receive(const Build& members) {
    amf::amf_serialize_runtime* s = store.get();
    amf::amf_serialize_runtime::clear(s);
    rtmfplib_client::farpeer_invoke_handler* handler = stream.handler(Settings::streamMethod());
    ASSERT_NE(handler, nullptr);
    amf::amf_type_base* argument = handler->assign_param(0, s);
    const amf::amf_value built = build::obj(s, members(s));
    static_cast<amf::amf_object*>(argument)->index = boost::get<amf::amf_item_ref>(built).index;
    handler->f(1, &argument);
  }
  protocol::base::StreamControl order(int32_t type, logic::base::Media* sink = nullptr) {
    protocol::base::StreamControl control;
    control.operation = type;
    control.media = sink;
    return control;
  }

  struct StoreDeleter {
    void operator()(amf::amf_serialize_runtime* s) const { amf::amf_serialize_runtime::destroy(s); }
  };
  std::unique_ptr<amf::amf_serialize_runtime, StoreDeleter> store{amf::amf_serialize_runtime::create()};
  Node& node;
  RecordingStream stream;
  std::shared_ptr<Session> session;
};

// While the stack's send queue towards the far peer is full the session does
// not count as connected, so the upload pacing drops its answers as it does
// for a peer gone; it counts again once the queue has room.
TEST_F(RtmfpSessionTest, AFullSendQueueMakesThePeerCountAsNotConnected) {
  EXPECT_TRUE(session->isConnected());
  stream.busy = true;
  EXPECT_FALSE(session->isConnected());
  stream.busy = false;
  EXPECT_TRUE(session->isConnected());
}

TEST_F(RtmfpSessionTest, ControlObjectsBecomeSubStreamStatuses) {
  using S = amf::amf_serialize_runtime*;
  const struct {
    const char* name;
    Build members;
    int32_t kind;  // -1: no status, only the log line
    uint32_t subStream;
    uint32_t timestamp;
    const char* logLine;
  } rows[] = {
      {"hello",
       [](S s) -> build::members {
         return {{"method", build::str(s, "hello")}, {"substream", build::integer(7)}, {"avaiable", build::boolean(true)}};
       },
       0, 7, 0, nullptr},
      {"hello without substream",
       [](S s) -> build::members { return {{"method", build::str(s, "hello")}, {"avaiable", build::boolean(true)}}; }, 0,
       65535, 0, nullptr},
      {"hello without avaiable",
       [](S s) -> build::members { return {{"method", build::str(s, "hello")}, {"substream", build::integer(2)}}; }, 1, 2,
       0, nullptr},
      {"request with a timestamp beyond 2^29",
       [](S s) -> build::members {
         return {{"method", build::str(s, "request")}, {"timestamp", build::number(4000000000.0)}};
       },
       2, 0, 4000000000u, nullptr},
      {"request without timestamp", [](S s) -> build::members { return {{"method", build::str(s, "request")}}; }, 2, 0,
       0, nullptr},
      {"stop", [](S s) -> build::members { return {{"method", build::str(s, "stop")}}; }, 3, 0, 0, nullptr},
      {"thumb", [](S s) -> build::members { return {{"method", build::str(s, "thumb")}}; }, 4, 0, 0, nullptr},
      {"empty", [](S s) -> build::members { return {{"method", build::str(s, "")}}; }, -1, 0, 0,
       "Invalid stream control method: empty"},
      {"absent", [](S) -> build::members { return {{"substream", build::integer(1)}}; }, -1, 0, 0,
       "Invalid stream control method: empty"},
      {"unknown", [](S s) -> build::members { return {{"method", build::str(s, "hellox")}}; }, -1, 0, 0,
       "Invalid stream control method: hellox"},
  };
  for (const auto& row : rows) {
    node.listener.events.clear();
    log.clear();
    receive(row.members);
    if (row.kind < 0) {
      EXPECT_EQ(node.count(ListenerEvent::kStreamStatus), 0u) << row.name;
      EXPECT_TRUE(log.contains(row.logLine)) << row.name << "\n" << log.all();
      continue;
    }
    ASSERT_EQ(node.count(ListenerEvent::kStreamStatus), 1u) << row.name;
    const protocol::base::SubStreamStatus& status = node.listener.events.back().status;
    EXPECT_EQ(status.kind, row.kind) << row.name;
    EXPECT_EQ(static_cast<uint32_t>(status.subStream), row.subStream) << row.name;
    EXPECT_EQ(static_cast<uint32_t>(status.timestamp), row.timestamp) << row.name;
  }
  // The last hello's sub-stream is the session's.
  EXPECT_EQ(session->subStream(), 2u);
}

TEST_F(RtmfpSessionTest, MediaIsRelayedOnlyWhileRequestedIntoTheSinksChannels) {
  RecordingMedia sink;
  const uint32_t types[] = {100, 9};
  sink.setChannels(2, types);
  const uint8_t frame[] = {1, 2, 3};

  // Type 2 only sets the sink: nothing is sent and nothing relayed.
  ASSERT_EQ(session->sendStreamControl(order(2, &sink)), 1);
  const auto controlsSent = [&] { return std::count(stream.invoked.begin(), stream.invoked.end(), "rtlstream"); };
  EXPECT_EQ(controlsSent(), 0);
  EXPECT_EQ(session->videoChannel(), 1u);
  EXPECT_EQ(session->audioChannel(), 0u);
  const int32_t idle = session->idleTicks();
  runFor(2 * Settings::sessionTickMs(), 50);
  const int32_t later = session->idleTicks();
  EXPECT_GT(later, idle);
  session->on_raw_message(10, 9, sizeof frame, frame);
  EXPECT_TRUE(sink.ofKind(MediaEvent::kPayload).empty());
  EXPECT_EQ(session->idleTicks(), later) << "media nobody asked for is no sign of life";

  // A request relays video into the video channel, everything else into
  // the audio channel, and resets the idle count.
  ASSERT_EQ(session->sendStreamControl(order(1, &sink)), 1);
  EXPECT_EQ(controlsSent(), 1);
  session->on_raw_message(20, 9, sizeof frame, frame);
  session->on_raw_message(21, 8, sizeof frame, frame);
  session->on_raw_message(22, 18, 0, nullptr);
  EXPECT_EQ(session->idleTicks(), 0);
  EXPECT_EQ(sink.payloads(1).size(), 1u);
  ASSERT_EQ(sink.payloads(0).size(), 2u);
  EXPECT_EQ(sink.payloads(0)[0].timestamp, 21u);
  EXPECT_EQ(sink.payloads(0)[1].bytes, "");

  // A sink without an audio channel gets no audio; stop ends the relay.
  RecordingMedia videoOnly;
  const uint32_t videoType[] = {9};
  videoOnly.setChannels(1, videoType);
  ASSERT_EQ(session->sendStreamControl(order(1, &videoOnly)), 1);
  session->on_raw_message(30, 8, sizeof frame, frame);
  session->on_raw_message(31, 9, sizeof frame, frame);
  EXPECT_EQ(videoOnly.ofKind(MediaEvent::kPayload).size(), 1u);
  ASSERT_EQ(session->sendStreamControl(order(3)), 1);
  session->on_raw_message(32, 9, sizeof frame, frame);
  EXPECT_EQ(videoOnly.ofKind(MediaEvent::kPayload).size(), 1u);

  // Each payload of a batch goes out as a raw message of its own.
  Session::MediaBatch batch(2);
  batch[0].messageType = 9;
  batch[0].timestamp = 40;
  batch[0].data = std::make_shared<std::vector<uint8_t>>(3, 7);
  batch[1].messageType = 8;
  batch[1].timestamp = 41;
  ASSERT_EQ(session->sendMedia(batch), 1);
  ASSERT_EQ(stream.sentRaw.size(), 2u);
  EXPECT_EQ(stream.sentRaw[0].data, std::string(3, '\x07'));
  EXPECT_EQ(stream.sentRaw[1].timestamp, 41u);
  EXPECT_EQ(stream.sentRaw[1].data, "");

  session->close();
  EXPECT_EQ(session->sendMedia(batch), 0);
  EXPECT_EQ(session->sendStreamControl(order(0)), 0);
}

TEST_F(RtmfpSessionTest, ARefusedSecondSessionOfAnAdmittedPeerLeavesTheFirstInPlace) {
  // Two streams of one far peer come up, as the listener takes them.
  RecordingStream first(0x55), second(0x55);
  const auto hello = [](Session& session) {
    amf::amf_serialize_runtime* s = amf::amf_serialize_runtime::create();
    amf::amf_object object(s, true);
    writePipeObject(object, {"PC/2", "VOD", 0}, nullptr);
    session.onPipeObject(object);
    amf::amf_serialize_runtime::destroy(s);
  };
  const PeerId far = peerIdOf(first.farId);
  node.impl().on_peer_stream(&first, 0);
  const std::shared_ptr<Session> admitted = node.impl().openedSessions().at(far);
  hello(*admitted);
  ASSERT_EQ(node.impl().admittedSessions().count(far), 1u);
  node.impl().on_peer_stream(&second, 0);
  const std::shared_ptr<Session> refused = node.impl().openedSessions().at(far);
  hello(*refused);
  // The second is refused and closes itself; the admitted one stays, and
  // the channel heard of one peer only.
  EXPECT_TRUE(second.closed);
  EXPECT_FALSE(first.closed);
  ASSERT_EQ(node.impl().admittedSessions().count(far), 1u);
  EXPECT_EQ(node.impl().admittedSessions().at(far), admitted);
  EXPECT_EQ(node.impl().openedSessions().count(far), 0u);
  EXPECT_EQ(node.count(ListenerEvent::kSessionOpen), 1u);
  admitted->close();
  EXPECT_EQ(node.impl().admittedSessions().count(far), 0u);
}

}  // namespace
}  // namespace protocol::rtmfp

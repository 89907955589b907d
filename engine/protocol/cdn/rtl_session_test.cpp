#include "engine/protocol/cdn/rtl_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/protocol/base/message.h"
#include "engine/protocol/cdn/cdn_test_util.h"
#include "engine/protocol/cdn/rtmp_source.h"
#include "engine/protocol/cdn/rtmp_test_util.h"
#include "testing/nginx.h"
#include "testing/rtmp_fixture.h"

namespace protocol::cdn {
namespace {

namespace bytes = testing_support::rtmp_bytes;
using protocol::base::StreamControl;
using protocol::base::test::ListenerEvent;
using test::MediaEvent;
using test::RecordingMedia;

StreamControl control(int32_t operation, logic::base::Media* media, int64_t subStream = 0, bool one = false) {
  StreamControl order;
  order.operation = operation;
  order.media = media;
  order.subStreamIndex = subStream;
  order.oneSubStream = one;
  return order;
}

class RtlSessionTest : public test::CdnTestBase {
 protected:
  RtlSessionTest() {
    RtlSession::registerTransport();
    context.selectorType = "stream";
    meta.channelId = "stream-1";
    meta.metaUrl = rtmp.url("/live/abc");
  }
  ~RtlSessionTest() override {
    if (pool) pool->close();
    Manager::setStreamSessionFactory(nullptr);
  }

  std::shared_ptr<RtlSession> primary() const {
    return std::static_pointer_cast<RtlSession>(manager()->sessions().front());
  }
  std::shared_ptr<RtlSession> general(const std::string& url) {
    auto session = std::make_shared<RtlSession>(*manager(), url);
    session->open();
    return session;
  }
  bool playing(const RecordingMedia& sink) const { return !sink.ofKind(MediaEvent::kChannels).empty(); }
  size_t closes() const { return listener.count(ListenerEvent::kSessionClose); }

  testing_support::RtmpFixture rtmp;
  RecordingMedia media;
};

TEST_F(RtlSessionTest, StreamChannelsGetAPrimarySessionOnTheirOwnUrl) {
  openPool();
  ASSERT_EQ(manager()->sessions().size(), 1u);
  std::shared_ptr<RtlSession> session = primary();
  EXPECT_TRUE(session->primary());
  EXPECT_EQ(session->url(), rtmp.url("/live/abc"));
  EXPECT_TRUE(session->isStable());
  EXPECT_TRUE(log.contains("INF protocol::cdn::RtlSession("));
  EXPECT_TRUE(log.contains("::Primary Session open for url " + rtmp.url("/live/abc")));
  // The listener hears of it from the event loop.
  EXPECT_EQ(listener.count(ListenerEvent::kSessionOpen), 0u);
  ASSERT_TRUE(runUntil([&] { return listener.count(ListenerEvent::kSessionOpen) == 1; }));
  EXPECT_FALSE(session->isConnected());

  std::shared_ptr<RtlSession> other = general(rtmp.url("/live/other"));
  EXPECT_FALSE(other->primary());
  EXPECT_TRUE(log.contains("::General Session open for url " + rtmp.url("/live/other")));
}

TEST_F(RtlSessionTest, StreamControlOrders) {
  openPool();
  std::shared_ptr<RtlSession> session = primary();
  struct Before {
    int32_t operation;
    bool media;
    const char* line;
  };
  for (const Before& row : {Before{3, true, "::Unexpected send is called"}, Before{2, true, "::Unexpected send is called"},
                            Before{4, false, "::Unexpected send is called"}, Before{9, true, "::Unexpected send is called"},
                            Before{1, false, "::Invalid output in request"}}) {
    SCOPED_TRACE(row.operation);
    log.clear();
    EXPECT_EQ(session->sendStreamControl(control(row.operation, row.media ? &media : nullptr)), 0);
    EXPECT_TRUE(log.contains(std::string("ERR protocol::cdn::RtlSession(")) && log.contains(row.line)) << log.all();
    EXPECT_FALSE(session->source());
  }
  protocol::base::Message message;
  EXPECT_EQ(session->send(message), 0);

  // The first request starts the source.
  EXPECT_EQ(session->sendStreamControl(control(1, &media)), 1);
  std::shared_ptr<RTMPSource> source = session->source();
  ASSERT_TRUE(source);
  ASSERT_TRUE(runUntil([&] { return playing(media); })) << log.all();

  struct After {
    StreamControl order;
    const char* line;
    uint16_t mask;
  };
  const After rows[] = {
      {control(1, &media), "::Resume the stream", 0},
      {control(1, &media, 3, true), "::Substream mask is updated to : 0x8", 8},
      {control(3, &media, 3, true), "::Substream mask is updated to : 0x0", 0},
      {control(3, &media), "::Pause the stream", 0},
      {control(7, nullptr), nullptr, 0},
  };
  for (const After& row : rows) {
    log.clear();
    EXPECT_EQ(session->sendStreamControl(row.order), 1);
    if (row.line != nullptr) {
      EXPECT_TRUE(log.contains(row.line)) << log.all();
    }
    EXPECT_EQ(source->subStreamMask(), row.mask);
    EXPECT_EQ(session->source(), source);
  }
  ASSERT_TRUE(runUntil([&] { return rtmp.commands("pause").size() == 2; }));

  // A new sink takes the stream over; clearing it stops the source at its
  // next read.
  RecordingMedia other;
  EXPECT_EQ(session->sendStreamControl(control(2, &other)), 1);
  ASSERT_TRUE(rtmp.send(bytes::message(4, 8, 1, 5, "a")));
  ASSERT_TRUE(runUntil([&] { return !other.payloads(1).empty(); }));
  EXPECT_TRUE(media.payloads(1).empty());
  EXPECT_EQ(session->sendStreamControl(control(4, nullptr)), 1);
  ASSERT_TRUE(rtmp.send(bytes::message(4, 8, 1, 6, "b")));
  ASSERT_TRUE(runUntil([&] { return !source->isConnected(); }));
  EXPECT_EQ(other.payloads(1).size(), 1u);
}

TEST_F(RtlSessionTest, ARequestForAnUnplayableUrlMakesNoSource) {
  openPool();
  std::shared_ptr<RtlSession> session = general("http://127.0.0.1/live/abc");
  EXPECT_EQ(session->sendStreamControl(control(1, &media)), 0);
  EXPECT_TRUE(log.contains("::Unsupport protocol http"));
  EXPECT_FALSE(session->source());
  EXPECT_EQ(session->sendStreamControl(control(3, &media)), 0);
}

// The server ends the connection: the listener hears at once (no watch
// needed), once, and the session says why.
TEST_F(RtlSessionTest, AConnectionTheServerEndsIsReportedClosedAtOnce) {
  openPool();
  std::shared_ptr<RtlSession> session = primary();
  ASSERT_EQ(session->sendStreamControl(control(1, &media)), 1);
  ASSERT_TRUE(runUntil([&] { return playing(media); }));
  EXPECT_EQ(session->problem(), "no stream abc from 127.0.0.1:" + std::to_string(rtmp.port()) + " yet (no publisher?)");
  clock->advanceMillis(RtlSession::kWatchMillis);
  settle();
  EXPECT_EQ(closes(), 0u);

  rtmp.closeConnection();
  ASSERT_TRUE(runUntil([&] { return closes() == 1; }));
  EXPECT_EQ(listener.events.back().session, session);
  EXPECT_EQ(session->problem(), "connection closed by 127.0.0.1:" + std::to_string(rtmp.port()) +
                                    " before the stream began");
  clock->advanceMillis(RtlSession::kWatchMillis);
  settle();
  EXPECT_EQ(closes(), 1u);
}

TEST_F(RtlSessionTest, ASourceThatCannotConnectIsReportedClosedAtOnce) {
  const testing_support::ClosedTcpPort closed;
  const int closedPort = closed.port();
  meta.metaUrl = "rtmp://127.0.0.1:" + std::to_string(closedPort) + "/live/abc";
  openPool();
  std::shared_ptr<RtlSession> session = primary();
  ASSERT_EQ(session->sendStreamControl(control(1, &media)), 1);
  ASSERT_TRUE(runUntil([&] { return closes() == 1; })) << log.all();
  EXPECT_EQ(session->problem(), "connection refused by 127.0.0.1:" + std::to_string(closedPort));
}

TEST_F(RtlSessionTest, ClosingDetachesTheMediaAndStopsTheWatch) {
  openPool();
  std::shared_ptr<RtlSession> session = general(rtmp.url("/live/abc"));
  ASSERT_EQ(session->sendStreamControl(control(1, &media)), 1);
  ASSERT_TRUE(runUntil([&] { return playing(media); }));
  std::shared_ptr<RTMPSource> source = session->source();
  EXPECT_EQ(session->close(), 1);
  EXPECT_TRUE(log.contains("::Session closed"));
  EXPECT_EQ(source->setMedia(&media), nullptr);
  source->setMedia(nullptr);
  rtmp.closeConnection();
  ASSERT_TRUE(runUntil([&] { return !source->isConnected(); }));
  clock->advanceMillis(RtlSession::kWatchMillis);
  settle();
  EXPECT_EQ(closes(), 0u);

  // A session that goes takes its source's connection with it.
  std::shared_ptr<RtlSession> another = general(rtmp.url("/live/abc"));
  RecordingMedia sink;
  ASSERT_EQ(another->sendStreamControl(control(1, &sink)), 1);
  ASSERT_TRUE(runUntil([&] { return playing(sink); }));
  std::shared_ptr<RTMPSource> kept = another->source();
  listener.events.clear();
  another.reset();
  EXPECT_FALSE(kept->isConnected());
}

}  // namespace
}  // namespace protocol::cdn

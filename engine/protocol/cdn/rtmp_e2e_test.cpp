// The RTMP client against a real stream source: ffmpeg publishes a test
// pattern and a tone (H.264 and AAC) into nginx's RTMP module on a port the
// test picks, and real-time stream sessions play it from there.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/timer.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/session_test_util.h"
#include "engine/protocol/cdn/manager.h"
#include "engine/protocol/cdn/rtl_session.h"
#include "engine/protocol/cdn/rtmp_source.h"
#include "engine/protocol/cdn/rtmp_test_util.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_types.h"
#include "rtmfplib/source/rtmfpcomm/source/byte_buffer.h"
#include "testing/log_capture.h"
#include "testing/nginx.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace protocol::cdn {
namespace {

using protocol::base::StreamControl;
using protocol::base::test::ListenerEvent;
using test::MediaEvent;
using test::RecordingMedia;

StreamControl order(int32_t operation, logic::base::Media* media) {
  StreamControl control;
  control.operation = operation;
  control.media = media;
  return control;
}

// The number value of a member of an AMF0 ECMA array or object.
long long metadataNumber(const std::string& values, const std::string& name) {
  namespace amf = rtmfplib::amf;
  amf::amf_serialize_runtime* store = amf::amf_serialize_runtime::create();
  long long value = -1;
  try {
    rtmfplib::buffer_reader reader(values.data(), static_cast<uint32_t>(values.size()));
    amf::amf_object object(store, false);
    object.amf0_deserialize(reader);
    value = object.get_number_or(name, -1);
  } catch (const std::exception&) {
  }
  amf::amf_serialize_runtime::destroy(store);
  return value;
}

class RtmpSourceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string nginx = testing_support::nginxProgram();
    const std::string module = testing_support::nginxRtmpModule();
    ffmpeg_ = testing_support::findProgram("ffmpeg");
    if (nginx.empty() || module.empty() || ffmpeg_.empty())
      GTEST_SKIP() << "nginx, its RTMP module (libnginx-mod-rtmp) or ffmpeg is not installed";
    // nginx pings every second, so a client that says nothing still hears
    // from it while paused.
    nginx_ = std::make_unique<testing_support::NginxProcess>(
        nginx, work_.path(),
        [](int port) {
          return "rtmp {\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                 ";\n    chunk_size 4096;\n    ping 1s;\n    ping_timeout 30s;\n"
                 "    application live { live on; }\n  }\n}\n";
        },
        "load_module " + module + ";\n");
    ASSERT_NE(nginx_->port(), 0) << testing_support::readFile(work_.file("error.log"));
    publisher_ = std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{ffmpeg_, "-hide_banner", "-nostdin", "-re", "-f", "lavfi", "-i",
                                 "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                                 "sine=frequency=440:sample_rate=44100", "-c:v", "libx264", "-preset", "ultrafast",
                                 "-tune", "zerolatency", "-g", "25", "-c:a", "aac", "-t", "300", "-f", "flv",
                                 url("abc")},
        work_.file("ffmpeg.log"));
    manager_ = std::make_shared<Manager>(io_, nullptr, &listener_);
  }

  void TearDown() override {
    if (manager_) manager_->close();
  }

  std::string url(const std::string& name) const {
    return "rtmp://127.0.0.1:" + std::to_string(nginx_->port()) + "/live/" + name;
  }
  std::shared_ptr<RtlSession> play(const std::string& name, RecordingMedia& media) {
    auto session = std::make_shared<RtlSession>(*manager_, url(name));
    session->open();
    EXPECT_EQ(session->sendStreamControl(order(1, &media)), 1);
    return session;
  }
  bool runUntil(const std::function<bool()>& done, int seconds = 30) {
    return core::common::runUntil(io_, done, std::chrono::seconds(seconds));
  }
  std::string diagnostics() const {
    return log_.all() + testing_support::readFile(work_.file("error.log")) +
           testing_support::readFile(work_.file("ffmpeg.log"));
  }
  size_t closes() const { return listener_.count(ListenerEvent::kSessionClose); }

  core::common::ScopedManualClock clock_;
  testing_support::LogCapture log_;
  testing_support::TempDir work_;
  std::string ffmpeg_;
  std::unique_ptr<testing_support::NginxProcess> nginx_;
  std::unique_ptr<testing_support::ChildProcess> publisher_;
  boost::asio::io_context io_;
  protocol::base::test::RecordingListener listener_;
  std::shared_ptr<Manager> manager_;
};

TEST_F(RtmpSourceE2E, PlaysPausesResumesAndReportsTheCloseWhenTheServerGoes) {
  RecordingMedia media;
  media.shared = true;
  std::shared_ptr<RtlSession> session = play("abc?debuglink=1", media);
  ASSERT_TRUE(runUntil([&] { return media.payloads(0).size() >= 50 && media.payloads(1).size() >= 50; }, 60))
      << diagnostics();

  // Channels first, then the publisher's metadata, then the stream.
  ASSERT_GE(media.events.size(), 2u);
  EXPECT_EQ(media.events[0].kind, MediaEvent::kChannels);
  EXPECT_EQ(media.events[0].types, (std::vector<uint32_t>{0, 64}));
  const std::vector<MediaEvent> metas = media.ofKind(MediaEvent::kMeta);
  ASSERT_FALSE(metas.empty());
  EXPECT_EQ(metadataNumber(metas[0].bytes, "width"), 320);
  EXPECT_EQ(metadataNumber(metas[0].bytes, "height"), 240);
  for (uint32_t channel : {0u, 1u}) {
    const std::vector<MediaEvent> payloads = media.payloads(channel);
    for (size_t i = 1; i < payloads.size(); ++i)
      ASSERT_LE(payloads[i - 1].timestamp, payloads[i].timestamp) << "channel " << channel << " at " << i;
    for (const MediaEvent& payload : payloads) ASSERT_TRUE(payload.shared);
    // Each track starts with its sequence header: AVC (0x17 0x00), AAC (0xA? 0x00).
    ASSERT_GE(payloads[0].bytes.size(), 2u);
    const uint8_t first = static_cast<uint8_t>(payloads[0].bytes[0]);
    EXPECT_EQ(channel == 0 ? first : first >> 4, channel == 0 ? 0x17 : 10);
    EXPECT_EQ(payloads[0].bytes[1], 0);
  }
  EXPECT_EQ(session->source()->playStreamId(), 1);
  EXPECT_EQ(media.kept.size(), media.ofKind(MediaEvent::kPayload).size());

  // While one session is paused, a second one on the same stream shows the
  // stream going on.
  RecordingMedia witness;
  witness.keepBytes = false;
  std::shared_ptr<RtlSession> other = play("abc", witness);
  ASSERT_TRUE(runUntil([&] { return witness.payloads(0).size() >= 5; })) << diagnostics();
  const int statusBefore = log_.count("::Get invoke onStatus");
  ASSERT_EQ(session->sendStreamControl(order(3, &media)), 1);
  EXPECT_TRUE(log_.contains("::Pause the stream"));
  // nginx confirms the pause with an "onStatus"; what it had sent before
  // came ahead of it.
  ASSERT_TRUE(runUntil([&] { return log_.count("::Get invoke onStatus") > statusBefore; })) << diagnostics();
  const size_t pausedAt = media.ofKind(MediaEvent::kPayload).size();
  const uint32_t lastTimestamp = media.payloads(0).back().timestamp;
  ASSERT_TRUE(runUntil([&] { return witness.payloads(0).back().timestamp > lastTimestamp + 2000; }))
      << diagnostics();
  EXPECT_EQ(media.ofKind(MediaEvent::kPayload).size(), pausedAt);

  ASSERT_EQ(session->sendStreamControl(order(1, &media)), 1);
  EXPECT_TRUE(log_.contains("::Resume the stream"));
  ASSERT_TRUE(runUntil([&] { return media.payloads(0).back().timestamp > lastTimestamp + 2000; })) << diagnostics();

  // The watch re-arms while the source is connected; nginx going away is
  // reported at once.
  clock_->advanceMillis(RtlSession::kWatchMillis);
  io_.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(closes(), 0u);
  nginx_->stop();
  ASSERT_TRUE(runUntil([&] { return closes() == 2; })) << diagnostics();
  EXPECT_FALSE(session->source()->isConnected());
  EXPECT_FALSE(other->source()->isConnected());
  EXPECT_TRUE(log_.contains("::Stream session fail: "));
  EXPECT_EQ(session->problem().rfind("connection closed by 127.0.0.1:", 0), 0u) << session->problem();
}

}  // namespace
}  // namespace protocol::cdn

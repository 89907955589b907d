#pragma once
// A real-time stream channel's test world on simulated time: the engine
// services (log capture, configuration, environment, a server-time
// fixture), a channel manager, channels opened with "debuglink" (their
// transport pool has no transports unless a test registers some), and
// helpers that feed a channel as its source would.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/timer.h"
#include "engine/logic/base/channel_test_util.h"
#include "engine/logic/base/manager.h"
#include "engine/logic/rtlstream/channel.h"
#include "engine/logic/rtlstream/rtlstream_test_util.h"
#include "engine/protocol/cdn/rtmp_test_util.h"
#include "testing/service_fixtures.h"

namespace logic::rtlstream::test {

using logic::base::kNoSubStream;
using logic::base::testing::EngineServices;
using logic::base::testing::RecordingListener;

inline constexpr int64_t kNow = 1'700'000'000;
inline constexpr const char* kPlatformSecret = "stream-platform-secret-000000001";

inline logic::base::PayloadBufferPtr bufferOf(const std::string& bytes) {
  return std::make_shared<logic::base::PayloadBuffer>(bytes.begin(), bytes.end());
}

// A frame body that says which frame it is.
inline std::string frame(uint32_t number) { return avcFrameTag(false, 0, {"frame" + std::to_string(number)}); }

// An output that also notes that its stream ended.
class OutputSink : public protocol::cdn::test::RecordingMedia {
 public:
  void close() override { ++closes; }
  int closes = 0;
};

class StreamChannelFixture : public ::testing::Test {
 protected:
  StreamChannelFixture() : time(kNow), services(time.host(), settings()) {
    manager = std::make_shared<logic::base::Manager>(io, *services.environment);
    manager->start();
    EXPECT_TRUE(core::common::runUntil(io, [&] { return manager->authorization()->remoteServerTime() > 0; }));
  }
  ~StreamChannelFixture() override {
    for (const auto& channel : channels) channel->close();
    channels.clear();
    manager->stop();
    io.restart();
    io.poll();
  }

  static json::Value settings() {
    json::Value extra(json::objectValue);
    extra["core.keystore.secret.1031"] = kPlatformSecret;
    extra["core.envoriment.serviceHost.gslb"] = "127.0.0.1:1";
    extra["core.envoriment.serviceHost.selector"] = "127.0.0.1:1";
    return extra;
  }

  std::shared_ptr<Channel> open(const std::string& url) {
    core::supernode::Url parsed;
    parsed.parse(url);
    auto channel = std::make_shared<Channel>(url, parsed, *manager, io, &listener);
    EXPECT_TRUE(channel->open());
    channels.push_back(channel);
    return channel;
  }
  std::shared_ptr<Channel> openDebug(const std::string& extra = std::string()) {
    return open("rtmp://127.0.0.1:1/live/match?debuglink=1&stream_id=match" + extra);
  }
  // Video and audio tracks (and that many sub-streams); with describe, the
  // metadata and both sequence headers too, which answer the opener.
  static void start(Channel& channel, bool describe = true, uint32_t subStreams = 0) {
    const uint32_t types[] = {0, 64};
    channel.setChannels(2, types);
    if (subStreams > 0) channel.setSubStreamCnt(subStreams);
    if (!describe) return;
    const std::string values = metadataValues(7, 10);
    channel.updateMeta(reinterpret_cast<const uint8_t*>(values.data()), static_cast<uint32_t>(values.size()));
    channel.pushPayload(bufferOf(avcSequenceHeaderTag()), 0, 1, kNoSubStream);
    channel.pushPayload(bufferOf(aacSequenceHeaderTag()), 1, 1, kNoSubStream);
  }
  static void push(Channel& channel, uint32_t track, uint32_t timestamp, const std::string& body,
                   uint32_t subStream = kNoSubStream) {
    channel.pushPayload(bufferOf(body), track, timestamp, subStream);
  }
  size_t answers() const {
    size_t count = 0;
    for (const auto& event : listener.events) count += event.segmentId == -1 ? 1 : 0;
    return count;
  }
  // Moves the clock and lets the due timers run.
  void advance(int64_t millis) {
    clock->advanceMillis(millis);
    io.restart();
    io.run_for(std::chrono::milliseconds(3));
  }
  bool runUntil(const std::function<bool()>& done) { return core::common::runUntil(io, done); }
  int logged(const std::string& text) const { return services.logs.count(text); }

  core::common::ScopedManualClock clock;
  boost::asio::io_context io;
  testing_support::TimeFixture time;
  EngineServices services;
  RecordingListener listener;
  std::shared_ptr<logic::base::Manager> manager;
  std::vector<std::shared_ptr<Channel>> channels;
};

}  // namespace logic::rtlstream::test

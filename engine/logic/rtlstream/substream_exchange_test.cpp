// Two real-time stream channels exchange sub-streams over a peer link, on
// simulated time. Each plays its own RTMP fixture, which sends the same
// stream split into two sub-streams (frame k of a track on sub-stream k % 2,
// each sub-stream on its chunk stream) and, like a source, sends only the
// sub-streams its client subscribes to (event 71). Channel A shares
// sub-stream 1 and B sub-stream 0; once a side holds 5.4 s of its own, it
// offers it, the other tries it, takes it from the peer and stops taking it
// from its source. The link then closes and both go back to their sources.
// B's output holds every frame of the stream once and in order; the e2e
// variant plays an ffmpeg-made stream and decodes B's FLV output.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/logic/rtlstream/channel.h"
#include "engine/logic/rtlstream/probe_test_util.h"
#include "engine/logic/rtlstream/substream_test_util.h"
#include "testing/flv_reader.h"
#include "testing/media.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace logic::rtlstream {
namespace {

using protocol::cdn::test::MediaEvent;
using test::subscriptionMasks;

constexpr uint32_t kChunkSize = 4096;

// A stream of video every 40 ms and audio every 23 ms, with both sequence
// headers first.
testing_support::FlvFile syntheticStream(uint32_t millis) {
  testing_support::FlvFile file;
  file.hasAudio = file.hasVideo = true;
  file.metadataValues = test::metadataValues(7, 10);
  file.tags.push_back({9, 0, test::avcSequenceHeaderTag()});
  file.tags.push_back({8, 0, test::aacSequenceHeaderTag()});
  uint32_t video = 0;
  uint32_t audio = 0;
  while (video * 40 < millis || audio * 23 < millis) {
    if (video * 40 <= audio * 23) {
      file.tags.push_back({9, video * 40, test::avcFrameTag(video % 25 == 0, 0, {"frame" + std::to_string(video)})});
      ++video;
    } else {
      file.tags.push_back({8, audio * 23, test::aacFrameTag("audio" + std::to_string(audio))});
      ++audio;
    }
  }
  return file;
}

class SubStreamExchangeTest : public test::SubStreamFixture {
 protected:
  struct Side {
    testing_support::RtmpFixture fixture;
    std::shared_ptr<Channel> channel;
  };
  // What the link did while it was up.
  struct Shared {
    bool bTookOneFromA = false;
    bool aUploadedToB = false;
    int64_t bytesFromA = 0;
  };

  std::shared_ptr<Channel> openSide(Side& side, const testing_support::FlvFile& file, const std::string& role) {
    testing_support::RtmpFixture::Script script;
    script.afterPlay = test::subStreamSourceScript(file.metadataValues, kChunkSize);
    side.channel = openPlaying(side.fixture, script, "&p2prole=" + role);
    return side.channel;
  }

  // Plays the file through both sides, closes the link at closeAt (ms of
  // the stream) and hands B's output every payload B dispatches.
  Shared exchange(const testing_support::FlvFile& file, uint32_t closeAt, logic::base::Media& outputB) {
    Side a;
    Side b;
    openSide(a, file, "1");
    openSide(b, file, "0");
    b.channel->attachOutput(&outputB, false);
    auto link = std::make_unique<test::PeerLink>(io, a.channel.get(), b.channel.get(), "engine-a", "engine-b");
    EXPECT_TRUE(runUntil([&] { return a.channel->peers().others().size() == 1 && b.channel->peers().others().size() == 1; }));
    const PeerPtr aInB = b.channel->peers().find(link->far);
    const PeerPtr bInA = a.channel->peers().find(link->near);

    Shared shared;
    uint32_t clockAt = 0;
    uint32_t index[2] = {0, 0};
    for (const testing_support::FlvTagRecord& tag : file.tags) {
      if (tag.timestamp > clockAt) {
        clock->advanceMillis(tag.timestamp - clockAt);
        settle();
        clockAt = tag.timestamp;
      }
      if (link && clockAt >= closeAt) {
        shared.bTookOneFromA = b.channel->subStreams()[1].peer == aInB;
        shared.aUploadedToB = std::find(a.channel->uploadPeers().begin(), a.channel->uploadPeers().end(), bInA) !=
                              a.channel->uploadPeers().end();
        shared.bytesFromA = aInB->totalReceiveBytes;
        link->near->close();
        EXPECT_TRUE(runUntil([&] { return b.channel->peers().others().empty() && a.channel->peers().others().empty(); }));
        link.reset();
      }
      const uint32_t track = tag.type == 9 ? 0 : 1;
      const uint32_t sub = index[track]++ % test::kSubStreams;
      const std::string message = test::rtmp::message(test::kFirstSubStreamChunk + sub, tag.type, 1, tag.timestamp,
                                                tag.body, kChunkSize);
      for (Side* side : {&a, &b}) {
        if ((sourceOf(*side->channel)->subStreamMask() & (1u << sub)) != 0) {
          EXPECT_TRUE(side->fixture.send(message));
        }
      }
      // Both sides took the frame, from their source or from the other.
      const bool arrived = waitFor([&] {
        for (Side* side : {&a, &b}) {
          const auto& tracks = side->channel->subStreams()[sub].tracks;
          if (tracks.size() <= track || !tracks[track].seen || tracks[track].playTime < tag.timestamp) return false;
        }
        return true;
      });
      EXPECT_TRUE(arrived) << "frame at " << tag.timestamp << " of sub-stream " << sub;
      if (!arrived) break;
    }
    settle();
    // B's source sent sub-stream 1 again after the link went.
    EXPECT_FALSE(b.channel->subStreams()[1].peer);
    EXPECT_TRUE(a.channel->uploadPeers().empty());
    const std::vector<uint32_t> masks = subscriptionMasks(b.fixture);
    EXPECT_NE(std::find(masks.begin(), masks.end(), 1u), masks.end());
    EXPECT_TRUE(runUntil([&] { return subscriptionMasks(b.fixture).back() == 3u; }));
    b.channel->attachOutput(&outputB, true);
    return shared;
  }

  // Runs the loop until pred holds, handler by handler (at most 10 s).
  bool waitFor(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io.restart();
      io.run_one_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // The output's payloads of each track are the stream's, in order, each
  // once, up to the last the hold time let through (a track is dispatched
  // when a payload of it comes).
  static void expectEveryFrameOnce(const testing_support::FlvFile& file, const test::OutputSink& output) {
    for (uint32_t track : {0u, 1u}) {
      SCOPED_TRACE(track);
      std::vector<const testing_support::FlvTagRecord*> expected;
      for (const auto& tag : file.tags)
        if ((tag.type == 9) == (track == 0)) expected.push_back(&tag);
      const std::vector<MediaEvent> out = output.payloads(track);
      ASSERT_LE(out.size(), expected.size());
      const uint32_t last = expected.back()->timestamp;
      size_t due = 0;
      for (const auto* tag : expected) due += tag->timestamp + Channel::kHoldMillis < last ? 1 : 0;
      EXPECT_GE(out.size(), due);
      for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i].timestamp, expected[i]->timestamp) << i;
        ASSERT_EQ(out[i].bytes, expected[i]->body) << i;
      }
    }
  }
};

TEST_F(SubStreamExchangeTest, BTakesASubStreamFromAUntilTheLinkClosesAndLosesNoFrame) {
  const testing_support::FlvFile file = syntheticStream(16000);
  test::OutputSink output;
  const Shared shared = exchange(file, 12500, output);
  EXPECT_TRUE(shared.bTookOneFromA);
  EXPECT_TRUE(shared.aUploadedToB);
  EXPECT_GT(shared.bytesFromA, 0);
  EXPECT_TRUE(services.logs.contains("::Substream 1 has applied a peer [engine-a]"));
  EXPECT_TRUE(services.logs.contains("::Substream 0 has applied a peer [engine-b]"));
  expectEveryFrameOnce(file, output);
}

class SubStreamExchangeE2E : public SubStreamExchangeTest {
 protected:
  void SetUp() override {
    if (testing_support::findProgram("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
  }
};

TEST_F(SubStreamExchangeE2E, BsFlvOutputOfAnH264AndAacStreamDecodesAfterTheLinkCloses) {
  testing_support::FlvFileSpec spec;
  spec.seconds = 16;
  std::string path;
  std::string error;
  testing_support::FlvFile file;
  ASSERT_TRUE(testing_support::makeFlvFile(spec, path, error)) << error;
  ASSERT_TRUE(testing_support::readFlvFile(path, file, error)) << error;

  // B's output both as FLV bytes and as payloads.
  struct BothOutputs : public logic::base::Media {
    void setChannels(uint32_t count, const uint32_t* types) override {
      flv.setChannels(count, types);
      payloads.setChannels(count, types);
    }
    void updateMeta(const uint8_t* data, uint32_t length) override {
      flv.updateMeta(data, length);
      payloads.updateMeta(data, length);
    }
    using logic::base::Media::updateMeta;
    void pushPayload(const uint8_t* data, uint32_t length, uint32_t channel, uint32_t timestamp,
                     uint32_t subStream) override {
      flv.pushPayload(data, length, channel, timestamp, subStream);
      payloads.pushPayload(data, length, channel, timestamp, subStream);
    }
    using logic::base::Media::pushPayload;
    test::MemoryFlvOut flv;
    test::OutputSink payloads;
  } output;
  const Shared shared = exchange(file, 12500, output);
  EXPECT_TRUE(shared.bTookOneFromA);
  EXPECT_GT(shared.bytesFromA, 0);
  expectEveryFrameOnce(file, output.payloads);

  testing_support::TempDir dir;
  const std::string written = dir.file("b.flv");
  testing_support::writeFile(written, output.flv.buffer.str());
  const testing_support::RunResult decoded = testing_support::runProgram(
      {testing_support::findProgram("ffmpeg"), "-nostdin", "-v", "error", "-i", written, "-f", "null", "-"}, 120);
  EXPECT_EQ(decoded.exitCode, 0) << decoded.errors;
  EXPECT_EQ(decoded.errors, "");
}

}  // namespace
}  // namespace logic::rtlstream

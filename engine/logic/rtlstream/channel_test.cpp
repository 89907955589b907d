// The real-time stream channel on simulated time, fed through its media
// operations as a source and peers would: play times across timestamp
// wraps, sub-stream checks, the hold and the order of dispatch, the dispatch
// timer on a stalled track, the upload sub-stream, the SDP answer and when
// it is given, the signed load-balancing request, and the stable peer's
// renewal.
#include "engine/logic/rtlstream/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/random.h"
#include "engine/core/common/text.h"
#include "engine/logic/rtlstream/stream_channel_test_util.h"
#include "testing/service_fixtures.h"

namespace logic::rtlstream {
namespace {

using logic::base::kNoSubStream;
using protocol::cdn::test::MediaEvent;

using test::bufferOf;
using test::frame;
using test::kNow;
using test::kPlatformSecret;
using test::OutputSink;
using StreamChannelTest = test::StreamChannelFixture;

TEST_F(StreamChannelTest, PlayTimesCountTimestampWrapsAndKeepIncreasing) {
  struct Row {
    const char* name;
    uint32_t first;
    uint32_t second;
    uint64_t playTime;  // the track's after both
    bool wrapped;
  };
  const Row rows[] = {
      {"near 2^32 to a small value", 0xFFFFFF00u, 0x10u, (1ull << 32) | 0x10u, true},
      {"exactly half the range back", 0x80000000u, 0u, 1ull << 32, true},
      {"slightly below the last", 5000u, 4990u, 5000u, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int wrapsBefore = logged("::Play time has been wrapped to ");
    const int rewindsBefore = logged("::Detected an rewinded timestamp: ");
    const std::shared_ptr<Channel> channel = openDebug();
    start(*channel, false);
    OutputSink output;
    channel->attachOutput(&output, false);
    push(*channel, 0, row.first, frame(1));
    push(*channel, 0, row.second, frame(2));
    EXPECT_EQ(channel->tracks()[0].playTime, row.playTime);
    EXPECT_EQ(logged("::Play time has been wrapped to ") - wrapsBefore, row.wrapped ? 1 : 0);
    // A payload older than the one before it is not queued; after a wrap
    // the play times go on increasing and both are dispatched in order.
    EXPECT_EQ(logged("::Detected an rewinded timestamp: ") - rewindsBefore, row.wrapped ? 0 : 1);
    push(*channel, 0, (row.wrapped ? row.second : row.first) + 5000, frame(3));
    const std::vector<MediaEvent> out = output.payloads(0);
    ASSERT_EQ(out.size(), row.wrapped ? 2u : 1u);
    EXPECT_EQ(out[0].bytes, frame(1));
    EXPECT_EQ(out[0].timestamp, row.first);
    if (row.wrapped) {
      EXPECT_EQ(out[1].timestamp, row.second);
    }
    channel->attachOutput(&output, true);
  }
}

TEST_F(StreamChannelTest, ANewTimeBaseStartsOnlyWhenTheSourceStartsAgainAndALateFrameIsDropped) {
  enum Sign { kNone, kMetadata, kSequenceHeader };
  struct Row {
    const char* name;
    uint32_t back;  // ms behind the source's newest timestamp
    Sign sign;
    bool tracksFollow;  // the next video and audio go on from the step, else from the old clock
    bool newBase;
  };
  const Row rows[] = {
      {"a few ms late", 10, kNone, false, false},
      {"exactly the limit", Channel::kTimeBaseRewindMillis, kNone, false, false},
      {"past the limit, and the stream goes on (a stale frame)", Channel::kTimeBaseRewindMillis + 1, kNone, false,
       false},
      {"past the limit, and every track follows", Channel::kTimeBaseRewindMillis + 1, kNone, true, true},
      {"20 s back, and every track follows", 20000, kNone, true, true},
      {"a few ms, after new metadata", 10, kMetadata, true, true},
      {"2 s back as a sequence header, and every track follows", 2000, kSequenceHeader, true, true},
      {"2 s back as a sequence header, and the stream goes on", 2000, kSequenceHeader, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int basesBefore = logged("a new time base starts");
    const std::shared_ptr<Channel> channel = openDebug();
    start(*channel);
    // 20 s of video at 25 frames a second and audio every 20 ms; the newest
    // is at 30,000.
    for (uint32_t t = 10000; t <= 30000; t += 20) {
      if (t % 40 == 0) push(*channel, 0, t, frame(t));
      push(*channel, 1, t, test::aacFrameTag("a"));
    }
    const uint64_t newest = channel->newestPlayTime();
    ASSERT_EQ(newest, 30000u);
    const uint32_t at = 30000 - row.back;
    if (row.sign == kMetadata) {
      const std::string values = test::metadataValues(7, 10);
      channel->updateMeta(reinterpret_cast<const uint8_t*>(values.data()), static_cast<uint32_t>(values.size()));
    }
    const std::string step = row.sign == kSequenceHeader ? test::avcSequenceHeaderTag() : frame(1);
    push(*channel, 0, at, step);
    const uint32_t next = row.tracksFollow ? at : 30000;
    push(*channel, 0, next + 40, frame(2));
    push(*channel, 1, next + 20, test::aacFrameTag("b"));
    EXPECT_EQ(logged("a new time base starts") - basesBefore, row.newBase ? 1 : 0);
    EXPECT_EQ(channel->restartHeld(), 0u);
    const Channel::Track& video = channel->tracks()[0];
    const Channel::Track& audio = channel->tracks()[1];
    if (!row.newBase) {
      // The step was a late frame: dropped and counted; the stream goes on
      // on its clock.
      EXPECT_EQ(channel->lateDropped(), 1u);
      EXPECT_EQ(video.sourceQueue.back().first, 30040u);
      EXPECT_EQ(audio.sourceQueue.back().first, 30020u);
      EXPECT_TRUE(std::none_of(video.sourceQueue.begin(), video.sourceQueue.end(),
                               [&](const Channel::PayloadEntry& entry) { return *entry.second == *test::bufferOf(step); }));
      continue;
    }
    // The step lands a frame interval past the newest play time (and at
    // most a second more when its own clock is not near zero), the tracks'
    // later timestamps count on from there, and nothing was dropped.
    const uint64_t landed = newest + Channel::kDefaultVideoInterval + std::min<uint32_t>(at, 1000);
    ASSERT_GE(video.sourceQueue.size(), 2u);
    EXPECT_EQ(video.sourceQueue[video.sourceQueue.size() - 2].first, landed);
    EXPECT_EQ(*video.sourceQueue[video.sourceQueue.size() - 2].second, *test::bufferOf(step));
    EXPECT_EQ(video.sourceQueue.back().first, landed + 40);
    EXPECT_EQ(audio.sourceQueue.back().first, landed + 20);
    EXPECT_EQ(channel->lateDropped(), 0u);
  }
}

// What a source that misbehaves on one track does to the stream: the video
// the outputs get keeps the media's own times, whatever comes on the audio
// track in between.
TEST_F(StreamChannelTest, StaleOrFloodingAudioLeavesTheVideoOnTheMediasTimeline) {
  struct Row {
    const char* name;
    uint32_t every;   // ms between bursts of bad audio
    uint32_t count;   // messages in a burst
    bool stale;       // 4 s behind the newest audio, else at the timestamp the bursts began
  };
  const Row rows[] = {
      {"a frame 4 s older than the newest audio every second", 1000, 1, true},
      {"200 tiny messages every 20 ms at one timestamp", 20, 200, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int basesBefore = logged("a new time base starts");
    const int lateLinesBefore = logged("::Detected an rewinded timestamp: ") + logged(" late payloads dropped in ");
    const std::shared_ptr<Channel> channel = openDebug();
    start(*channel);
    OutputSink output;
    channel->attachOutput(&output, false);
    // 28 s of media in real (simulated) time: video at 25 frames a second,
    // audio every 20 ms; the bad audio from 4 s to 20 s.
    constexpr uint32_t kFirst = 1000, kEnd = 29000, kBadFrom = 5000, kBadTo = 21000;
    uint64_t bad = 0;
    for (uint32_t t = kFirst; t < kEnd; t += 20) {
      if (t % 40 == 0) push(*channel, 0, t, frame(t));
      push(*channel, 1, t, test::aacFrameTag("a"));
      if (t >= kBadFrom && t < kBadTo && (t - kBadFrom) % row.every == 0) {
        for (uint32_t i = 0; i < row.count; ++i, ++bad)
          push(*channel, 1, row.stale ? t - 4000 : kBadFrom, test::aacFrameTag("x"));
      }
      clock->advanceMillis(20);
    }
    EXPECT_EQ(logged("a new time base starts") - basesBefore, 0);
    EXPECT_EQ(channel->restartHeld(), 0u);
    // The video went out frame by frame at the media's times: the last
    // video frame (at kEnd - 40) let out those more than the hold before it.
    std::vector<uint32_t> times;
    for (const MediaEvent& event : output.payloads(0))
      if (event.bytes != test::avcSequenceHeaderTag()) times.push_back(event.timestamp);
    ASSERT_FALSE(times.empty());
    EXPECT_EQ(times.front(), kFirst);
    EXPECT_EQ(times.back(), kEnd - 40 - Channel::kHoldMillis - 40)
        << "video timeline: " << times.front() << " to " << times.back();
    EXPECT_EQ(times.size(), (times.back() - kFirst) / 40 + 1);
    // Every bad message that came 3 s or more late was dropped: the stale
    // ones all, of the flood those past the first 3 s at least. They are
    // counted in a few lines.
    if (row.stale)
      EXPECT_EQ(channel->lateDropped(), bad);
    else
      EXPECT_GE(channel->lateDropped(), bad * 3 / 4);
    const int lateLines = logged("::Detected an rewinded timestamp: ") + logged(" late payloads dropped in ") - lateLinesBefore;
    EXPECT_GE(lateLines, 1);
    EXPECT_LE(lateLines, 4) << "the media ran 28 s; a line every 10 s at most";
    channel->attachOutput(&output, true);
  }
}

TEST_F(StreamChannelTest, AReconnectingPublishersNewSessionReachesTheOutputsAfterTheHoldTime) {
  // Session one runs 12 s, the publisher is away 3 s, and session two
  // starts its clock at 0 again: new metadata, sequence headers, a key
  // frame, then frames in real (simulated) time.
  const std::shared_ptr<Channel> channel = openDebug();
  start(*channel);
  OutputSink output;
  channel->attachOutput(&output, false);
  const std::string key = test::avcFrameTag(true, 0, {"second session key"});
  uint32_t t = 40;
  for (; t <= 12000; t += 20) {
    if (t % 40 == 0) push(*channel, 0, t, frame(t));
    push(*channel, 1, t, test::aacFrameTag("a"));
    advance(20);
  }
  for (int step = 0; step < 30; ++step) advance(100);

  const std::string values = test::metadataValues(7, 10);
  channel->updateMeta(reinterpret_cast<const uint8_t*>(values.data()), static_cast<uint32_t>(values.size()));
  push(*channel, 0, 0, test::avcSequenceHeaderTag());
  push(*channel, 1, 0, test::aacSequenceHeaderTag());
  push(*channel, 0, 0, key);
  push(*channel, 1, 0, test::aacFrameTag("b"));
  int64_t waited = 0;
  auto keyOut = [&] {
    for (const MediaEvent& event : output.payloads(0))
      if (event.bytes == key) return true;
    return false;
  };
  for (t = 20; !keyOut() && t <= 5000; t += 20) {
    advance(20);
    waited += 20;
    if (t % 40 == 0) push(*channel, 0, t, frame(t));
    push(*channel, 1, t, test::aacFrameTag("b"));
  }
  ASSERT_TRUE(keyOut()) << "no frame of the second session after 5 s";
  EXPECT_LE(waited, 2000) << "the second session's key frame came out " << waited << " ms after it came in";
  EXPECT_GE(waited, static_cast<int64_t>(Channel::kHoldMillis) - 40);

  // One line for the step back; nothing was dropped as late, the old
  // session's last frames went out first, and no output's clock went back.
  EXPECT_EQ(logged("a new time base starts"), 1);
  EXPECT_EQ(logged("::Detected an rewinded timestamp: "), 0);
  for (uint32_t track = 0; track < 2; ++track) {
    const std::vector<MediaEvent> out = output.payloads(track);
    ASSERT_FALSE(out.empty());
    for (size_t i = 1; i < out.size(); ++i)
      ASSERT_GE(out[i].timestamp, out[i - 1].timestamp) << "track " << track << " at " << i;
  }
  // The old session's last frame went out, before the new one's.
  const std::vector<MediaEvent> video = output.payloads(0);
  auto position = [&](const std::string& bytes) {
    return std::find_if(video.begin(), video.end(), [&](const MediaEvent& event) { return event.bytes == bytes; });
  };
  EXPECT_LT(position(frame(12000)), position(key));
  channel->attachOutput(&output, true);
}

TEST_F(StreamChannelTest, SubStreamsOutsideTheCountAreDroppedAndAPeersPayloadWinsATie) {
  const std::shared_ptr<Channel> channel = openDebug();
  start(*channel, false);
  channel->setSubStreamCnt(4);
  OutputSink output;
  channel->attachOutput(&output, false);

  const uint64_t before = channel->queuedBytes();
  push(*channel, 0, 1000, frame(9), 4);
  EXPECT_EQ(logged("ERR logic::rtlstream::Channel("), 1);
  EXPECT_TRUE(services.logs.contains("::Unexpected substream 4 in channel rtmp://127.0.0.1:1/live/match"));
  EXPECT_EQ(channel->queuedBytes(), before);

  // The same play time from the source and from a peer serving sub-stream 3.
  push(*channel, 0, 1000, frame(1));
  push(*channel, 0, 1000, frame(2), 3);
  EXPECT_EQ(channel->tracks()[0].sourceQueue.size(), 1u);
  EXPECT_EQ(channel->tracks()[0].peerQueue.size(), 1u);
  EXPECT_EQ(channel->subStreams()[3].newestPlayTime, 1000u);
  // Held for 1800 ms of play time: nothing yet at 2800, both past it.
  push(*channel, 0, 2800, frame(3));
  EXPECT_TRUE(output.payloads(0).empty());
  push(*channel, 0, 2801, frame(4));
  const std::vector<MediaEvent> out = output.payloads(0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].bytes, frame(2));
  EXPECT_EQ(out[1].bytes, frame(1));
  EXPECT_EQ(out[0].subStream, kNoSubStream);
  // A channel index at the track count is the Media check's.
  push(*channel, 2, 3000, frame(5));
  EXPECT_TRUE(services.logs.contains("::Invalidd chn id: 2"));
  channel->attachOutput(&output, true);
}

TEST_F(StreamChannelTest, TheDispatchTimerFlushesAStalledTrackForTheHoldTimeOnly) {
  const std::shared_ptr<Channel> channel = openDebug();
  start(*channel, false);
  OutputSink output;
  channel->attachOutput(&output, false);
  EXPECT_EQ(channel->maxSampleInterval(), Channel::kDefaultVideoInterval);
  // 3 s of video at 25 frames a second, arriving in real time.
  for (uint32_t k = 0; k < 75; ++k) {
    push(*channel, 0, 1000 + 40 * k, frame(k));
    if (k + 1 < 75) advance(40);
  }
  // Frames up to 2120 are 1800 ms behind the newest (3960).
  EXPECT_EQ(output.payloads(0).size(), 29u);

  // The track stalls: once its frame interval and 10 ms have passed, the
  // timer flushes it up to the estimated play time minus the hold time, on
  // every turn until the estimate is 1800 ms past the track's newest frame.
  const char* flush = "::Dispatch channel 0 by timeout at ";
  advance(50);
  ASSERT_TRUE(runUntil([&] { return output.payloads(0).size() == 31u; })) << output.payloads(0).size();
  int flushes = logged(flush);
  for (uint64_t estimated = 4040; estimated < 3960 + Channel::kHoldMillis; estimated += 30) {
    advance(30);
    ASSERT_TRUE(runUntil([&] { return logged(flush) > flushes; })) << estimated;
    flushes = logged(flush);
  }
  EXPECT_EQ(output.payloads(0).size(), 74u);
  // From then on the timer leaves the track alone: the newest frame waits
  // for the stream to go on.
  for (int step = 0; step < 20; ++step) advance(100);
  EXPECT_EQ(logged(flush), flushes);
  EXPECT_EQ(output.payloads(0).size(), 74u);
  EXPECT_EQ(channel->tracks()[0].sourceQueue.size(), 1u);
  push(*channel, 0, 6000, frame(99));
  EXPECT_EQ(output.payloads(0).size(), 75u);
  EXPECT_EQ(output.payloads(0).back().bytes, frame(74));
  channel->attachOutput(&output, true);
}

TEST_F(StreamChannelTest, TheUploadSubStreamComesFromP2pRoleOrTheSeededGenerator) {
  struct Row {
    const char* query;
    int64_t expected;  // -1: drawn from the seeded generator
  };
  const Row rows[] = {{"&p2prole=2", 2}, {"&p2prole=9", -1}, {"", -1}, {"&p2prole=none", -1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    core::common::seedRandom(17);
    const uint32_t drawn = (core::common::randomU32() & 0x7FFFFFFFu) % 4;
    core::common::seedRandom(17);
    const std::shared_ptr<Channel> channel = openDebug(row.query);
    channel->setSubStreamCnt(4);
    EXPECT_TRUE(services.logs.contains("::Could not init substream: no channel info!"));
    EXPECT_EQ(channel->subStreamCount(), 0u);
    start(*channel, false);
    channel->setSubStreamCnt(4);
    const uint32_t expected = row.expected >= 0 ? static_cast<uint32_t>(row.expected) : drawn;
    EXPECT_EQ(channel->uploadSubStream(), expected);
    EXPECT_EQ(channel->subStreamCount(), 4u);
    EXPECT_EQ(channel->uploadLimit(), 4u);
    EXPECT_EQ(channel->detectorLimit(), 1u);
    EXPECT_TRUE(services.logs.contains("::Init with 4 sub streams and decide to upload substream " +
                                       std::to_string(expected)));
  }
}

TEST_F(StreamChannelTest, TheUploadSubStreamKeepsThirtySecondsOfHistory) {
  const std::shared_ptr<Channel> channel = openDebug("&p2prole=1");
  start(*channel, false);
  channel->setSubStreamCnt(2);
  for (uint32_t k = 0; k <= 40; ++k) push(*channel, 0, 1000 + 1000 * k, frame(k), 1);
  push(*channel, 0, 40500, frame(100), 1);  // older than the history's newest
  const Channel::Track& track = channel->tracks()[0];
  ASSERT_FALSE(track.uploadHistory.empty());
  EXPECT_EQ(track.uploadHistory.back().first, 41000u);
  EXPECT_EQ(track.uploadHistory.front().first, 11000u);
  push(*channel, 0, 42000, frame(41), 0);  // not the upload sub-stream
  EXPECT_EQ(channel->tracks()[0].uploadHistory.back().first, 41000u);
}

TEST_F(StreamChannelTest, TheAnswerIsTheSdpOnceMetadataAndSequenceHeadersCameAndIsGivenOnce) {
  const std::shared_ptr<Channel> channel = openDebug();
  start(*channel, false);
  const std::string values = test::metadataValues(7, 10);
  channel->updateMeta(reinterpret_cast<const uint8_t*>(values.data()), static_cast<uint32_t>(values.size()));
  // The tracks' sequence headers describe them: the answer waits for both.
  EXPECT_EQ(answers(), 0u);
  push(*channel, 0, 0, test::avcSequenceHeaderTag());
  EXPECT_EQ(answers(), 0u);
  push(*channel, 1, 0, test::aacSequenceHeaderTag());
  ASSERT_EQ(answers(), 1u);

  const logic::base::OpenPipeline::Answer& answer = channel->answer();
  EXPECT_EQ(answer.code, 200);
  EXPECT_EQ(answer.details, "OK");
  EXPECT_EQ(answer.type, "application/sdp");
  EXPECT_EQ(answer.body().rfind("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", 0), 0u) << answer.body();
  for (const char* part : {"packetization-mode=1; sprop-parameter-sets=Z2QAHw==,aO48; profile-level-id=64001F",
                           "a=control:0\r\nm=audio 0 RTP/AVP 97\r\n", "a=rtpmap:97 MPEG4-GENERIC/44100/2\r\n",
                           "mode=AAC-hbr;config=1210;sizeLength=13", "a=control:1\r\n"})
    EXPECT_NE(answer.body().find(part), std::string::npos) << part << "\n" << answer.body();
  EXPECT_EQ(channel->meta().p2pGroupId, std::string("match") + Channel::kResourceSuffix);
  EXPECT_GT(channel->mediaStartTime(), 0);
  EXPECT_TRUE(services.logs.contains("::Channel rtmp://127.0.0.1:1/live/match?debuglink=1&stream_id=match has been "
                                     "inited from base rtmp source"));
  EXPECT_TRUE(services.logs.contains("ERR logic::rtlstream::Channel("));

  // Metadata again: the outputs hear it, the opener is not answered again.
  OutputSink output;
  channel->attachOutput(&output, false);
  channel->updateMeta(reinterpret_cast<const uint8_t*>(values.data()), static_cast<uint32_t>(values.size()));
  EXPECT_EQ(output.ofKind(MediaEvent::kMeta).size(), 2u);
  EXPECT_EQ(answers(), 1u);
  // The stream's end tells the outputs.
  channel->close();
  EXPECT_EQ(output.closes, 1);
  channel->attachOutput(&output, true);
}

TEST_F(StreamChannelTest, AStreamWithoutATracksHeaderIsAnsweredAfterTheHoldTime) {
  const std::shared_ptr<Channel> channel = openDebug();
  start(*channel, false);
  const std::string values = test::metadataValues(7, -1);
  channel->updateMeta(reinterpret_cast<const uint8_t*>(values.data()), static_cast<uint32_t>(values.size()));
  push(*channel, 0, 100, test::avcSequenceHeaderTag());
  push(*channel, 0, 1900, frame(1));
  EXPECT_EQ(answers(), 0u);
  push(*channel, 0, 1901, frame(2));
  ASSERT_EQ(answers(), 1u);
  EXPECT_EQ(channel->answer().code, 200);
  EXPECT_NE(channel->answer().body().find("sprop-parameter-sets="), std::string::npos);
  EXPECT_EQ(channel->answer().body().find("m=audio"), std::string::npos);
}

// Not described ten seconds after the open: 504 naming what is missing, or
// 502 when the only metadata was not AMF, which never reaches an output.
// The outputs hear that the stream ended.
TEST_F(StreamChannelTest, NoStreamTenSecondsAfterTheOpenIsAnsweredWithWhatIsMissing) {
  const std::string notAmf = "\x0b\xff\xfe not AMF";
  const struct {
    const char* what;
    std::string metadata;
    int status;
    std::string body;
  } rows[] = {
      {"no metadata", "", 504, "504 - Stream not opened: no stream from rtmp://127.0.0.1:1/live/match yet"},
      {"metadata that is not AMF", notAmf, 502,
       "502 - Stream not opened: metadata that is not AMF from rtmp://127.0.0.1:1/live/match"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    listener.events.clear();
    const std::shared_ptr<Channel> answered = openDebug("&n=1");
    const std::shared_ptr<Channel> silent = openDebug("&n=2");
    OutputSink output;
    silent->attachOutput(&output, false);
    start(*answered);
    const uint32_t types[] = {0, 64};
    silent->setChannels(2, types);
    if (!row.metadata.empty())
      silent->updateMeta(reinterpret_cast<const uint8_t*>(row.metadata.data()),
                         static_cast<uint32_t>(row.metadata.size()));
    ASSERT_EQ(answers(), 1u);
    advance(9000);
    EXPECT_EQ(answers(), 1u);
    advance(1100);
    ASSERT_TRUE(runUntil([&] { return answers() == 2u; }));
    EXPECT_EQ(silent->answer().code, row.status);
    EXPECT_EQ(silent->answer().details, row.status == 504 ? "Gateway Timeout" : "Bad Gateway");
    EXPECT_EQ(silent->answer().body(), row.body);
    EXPECT_EQ(answered->answer().code, 200);
    EXPECT_TRUE(output.ofKind(MediaEvent::kMeta).empty());
    EXPECT_EQ(output.closes, 1);
    silent->attachOutput(&output, true);
  }
}

TEST_F(StreamChannelTest, TheLoadBalancingRequestIsSignedWithThePlatformsSecret) {
  testing_support::GslbFixture gslb;
  struct Row {
    const char* platform;
    bool signedRequest;
  };
  const Row rows[] = {{"1031", true}, {"77", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.platform);
    const std::string path = std::string("/gslb/stream/") + row.platform;
    const std::shared_ptr<Channel> channel =
        open(gslb.url(path + "?stream_id=cam1&scheme=rtmp&splatid=" + row.platform));
    ASSERT_TRUE(runUntil([&] { return !gslb.requestsFor(path).empty(); }));
    const auto query = gslb.requestsFor(path).front().queryParameters;
    EXPECT_EQ(query.at("format"), "1");
    EXPECT_EQ(query.at("ozm"), "976");
    EXPECT_EQ(query.count("expect"), 1u);
    EXPECT_EQ(query.count("appid"), 1u);
    EXPECT_EQ(channel->streamId(), "cam1");
    if (row.signedRequest) {
      const std::string tm = query.at("tm");
      EXPECT_EQ(core::common::toInt64(tm, 0), kNow + Channel::kSignatureLifetime);
      EXPECT_EQ(query.at("key"), core::common::md5Hex("cam1," + tm + "," + kPlatformSecret));
    } else {
      EXPECT_EQ(query.count("key"), 0u);
      EXPECT_TRUE(services.logs.contains("ERR core::common::KeyStore("));
    }
    EXPECT_FALSE(services.logs.contains(kPlatformSecret));
  }
}

TEST_F(StreamChannelTest, WithoutAStablePeerTheSourceIsAskedAgainAtMostEveryFiveSeconds) {
  const std::shared_ptr<Channel> channel = openDebug();
  start(*channel);
  ASSERT_EQ(channel->answer().code, 200);
  const char* refresh = "::Refresh CDN peers at ";
  // Rounds at 1.8, 3.6 and 5.4 s: the last one asks again.
  for (int step = 0; step < 3; ++step) advance(1800);
  ASSERT_TRUE(runUntil([&] { return logged(refresh) == 1; }));
  for (int step = 0; step < 2; ++step) advance(1800);
  EXPECT_EQ(logged(refresh), 1);
  advance(1800);
  ASSERT_TRUE(runUntil([&] { return logged(refresh) == 2; }));
}

}  // namespace
}  // namespace logic::rtlstream

#include "engine/logic/rtlstream/media_from_rtmp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/logic/rtlstream/rtlstream_test_util.h"
#include "testing/log_capture.h"

namespace logic::rtlstream {
namespace {

using test::aacFrameTag;
using test::aacSequenceHeaderTag;
using test::avcFrameTag;
using test::avcSequenceHeaderTag;
using test::byteText;
using test::metadataValues;
using test::pushTag;

// Records the frames a MediafromRTMPBase hands its subclass.
class FrameRecorder : public MediafromRTMPBase {
 public:
  struct Frame {
    char kind;  // 'v' or 'a'
    uint32_t time;
    std::string bytes;
    bool operator==(const Frame& other) const {
      return kind == other.kind && time == other.time && bytes == other.bytes;
    }
  };

  bool begins = true;
  int sampleBegins = 0;
  int streamInfos = 0;
  std::vector<Frame> frames;

 protected:
  bool sampleBegin() override {
    ++sampleBegins;
    return begins;
  }
  void onStreamInfo() override { ++streamInfos; }
  void onVideoSample() override { frames.push_back({'v', videoFrameTime_, videoFrame_}); }
  void onAudioSample() override { frames.push_back({'a', audioFrameTime_, audioFrame_}); }
};

const std::string kStartLong = byteText({0, 0, 0, 1});
const std::string kStartShort = byteText({0, 0, 1});
const std::string kParameterSets = kStartLong + byteText({0x67, 0x64, 0x00, 0x1F}) + kStartLong +
                                   byteText({0x68, 0xEE, 0x3C});
// The ADTS header of a 3-byte AAC LC frame at 44,100 Hz in stereo.
const std::string kAdts3 = byteText({0xFF, 0xF1, 0x50, 0x80, 0x01, 0x5F, 0xFC});

class MediafromRTMPBaseTest : public ::testing::Test {
 protected:
  MediafromRTMPBaseTest() { test::setStreamChannels(media); }

  // An H.264 + AAC stream up to its sequence headers.
  void startStream(long long audioCodec = 10) {
    test::giveMeta(media, metadataValues(7, audioCodec));
    pushTag(media, 0, 1000, avcSequenceHeaderTag());
    pushTag(media, 1, 1000, aacSequenceHeaderTag());
  }

  testing_support::LogCapture log;
  FrameRecorder media;
};

TEST_F(MediafromRTMPBaseTest, VideoAndAudioWaitForTheFirstKeyFrame) {
  pushTag(media, 0, 900, avcFrameTag(true, 0, {"early"}));
  EXPECT_EQ(media.sampleBegins, 0);
  startStream();
  EXPECT_EQ(media.sampleBegins, 1);
  EXPECT_EQ(media.streamInfos, 1);
  EXPECT_TRUE(log.contains("::Stream video information packet updated"));

  pushTag(media, 0, 1000, avcFrameTag(false, 0, {"skipped"}));
  pushTag(media, 1, 1010, aacFrameTag("abc"));
  EXPECT_TRUE(media.frames.empty());

  pushTag(media, 0, 1040, avcFrameTag(true, 80, {byteText({0x65, 1}), byteText({0x06, 2})}));
  EXPECT_TRUE(log.contains("::Video recv first key frame"));
  pushTag(media, 1, 1050, aacFrameTag("abc"));
  pushTag(media, 0, 1080, avcFrameTag(false, 40, {byteText({0x41, 3})}));
  const std::vector<FrameRecorder::Frame> expected = {
      {'v', 0, kParameterSets + kStartLong + byteText({0x65, 1}) + kStartShort + byteText({0x06, 2})},
      {'a', 10, kAdts3 + "abc"},
      {'v', 40, kStartLong + byteText({0x41, 3})},
  };
  EXPECT_EQ(media.frames, expected);

  // A new sequence header: video waits for the next key frame, and audio
  // waits with it; the clock keeps its base (it never goes back).
  pushTag(media, 0, 2000, avcSequenceHeaderTag());
  pushTag(media, 0, 2040, avcFrameTag(false, 0, {"skipped"}));
  pushTag(media, 1, 2050, aacFrameTag("abc"));
  pushTag(media, 0, 2080, avcFrameTag(true, 0, {byteText({0x65, 4})}));
  pushTag(media, 1, 2090, aacFrameTag("abc"));
  ASSERT_EQ(media.frames.size(), 5u);
  EXPECT_EQ(media.frames[3], (FrameRecorder::Frame{'v', 1040, kParameterSets + kStartLong + byteText({0x65, 4})}));
  EXPECT_EQ(media.frames[4].time, 1050u);
  // Metadata again does not begin again.
  test::giveMeta(media, metadataValues(7, 10));
  EXPECT_EQ(media.sampleBegins, 1);
}

TEST_F(MediafromRTMPBaseTest, AStreamWithoutKeyFramesGivesNothingUnlessTheWaitIsBounded) {
  startStream();
  for (uint32_t t = 1000; t < 3000; t += 40) {
    pushTag(media, 0, t, avcFrameTag(false, 0, {"p"}));
    pushTag(media, 1, t, aacFrameTag("abc"));
  }
  EXPECT_TRUE(media.frames.empty());

  // With a bound (the MPEG-TS outputs'), the stream goes on from the first
  // frame past it: its clock starts there, the parameter sets come first.
  FrameRecorder bounded;
  test::setStreamChannels(bounded);
  bounded.setKeyFrameWaitMillis(1000);
  test::giveMeta(bounded, metadataValues(7, 10));
  pushTag(bounded, 0, 1000, avcSequenceHeaderTag());
  pushTag(bounded, 1, 1000, aacSequenceHeaderTag());
  for (uint32_t t = 1000; t < 2100; t += 40) {
    pushTag(bounded, 0, t, avcFrameTag(false, 0, {byteText({0x41, 1})}));
    pushTag(bounded, 1, t + 20, aacFrameTag("abc"));
  }
  ASSERT_GE(bounded.frames.size(), 3u);
  EXPECT_EQ(bounded.frames[0], (FrameRecorder::Frame{'v', 0, kParameterSets + kStartLong + byteText({0x41, 1})}));
  EXPECT_EQ(bounded.frames[1].kind, 'a');
  EXPECT_EQ(bounded.frames[1].time, 20u);
  EXPECT_EQ(bounded.frames[2], (FrameRecorder::Frame{'v', 40, kStartLong + byteText({0x41, 1})}));
  EXPECT_TRUE(log.contains("::No key frame came in 1000 ms, the stream goes on from 2000 without one"))
      << log.all();
}

TEST_F(MediafromRTMPBaseTest, AudioOnlyStreamsCountFromTheirSequenceHeader) {
  test::giveMeta(media, metadataValues(-1, 10));
  pushTag(media, 1, 500, aacSequenceHeaderTag());
  pushTag(media, 1, 523, aacFrameTag("abc"));
  ASSERT_EQ(media.frames.size(), 1u);
  EXPECT_EQ(media.frames[0], (FrameRecorder::Frame{'a', 23, kAdts3 + "abc"}));

  // Other sound formats pass as they come; rate, size and channels that the
  // metadata leaves open come from the tag.
  FrameRecorder mp3;
  test::setStreamChannels(mp3);
  test::giveMeta(mp3, test::metadataValues(-1, 2));
  pushTag(mp3, 1, 100, byteText({0x2F, 'm', 'p', '3'}));
  ASSERT_EQ(mp3.frames.size(), 1u);
  EXPECT_EQ(mp3.frames[0].bytes, "mp3");

  FrameRecorder bare;
  test::setStreamChannels(bare);
  test::giveMeta(bare, testing_support::rtmp_bytes::amfEcmaArray({}));
  pushTag(bare, 1, 0, byteText({0xAA, 0x01, 'x'}));  // AAC, 22,050 Hz, 16 bits, mono
  ASSERT_EQ(bare.frames.size(), 1u);
  EXPECT_EQ(bare.frames[0].bytes.substr(0, 7), byteText({0xFF, 0xF1, 0x5C, 0x40, 0x01, 0x1F, 0xFC}));
}

TEST_F(MediafromRTMPBaseTest, ALossWindowDropsVideoAndThenWaitsForAKeyFrame) {
  startStream();
  pushTag(media, 0, 1000, avcFrameTag(true, 0, {"k"}));
  media.onQualityWarning({-1, 1, 1100});
  EXPECT_TRUE(log.contains("::Set frame lost window from 1100"));
  media.onQualityWarning({0, 1, 1050});
  EXPECT_TRUE(log.contains("::Update frame lost window to start from 1050"));
  media.onQualityWarning({0, 0, 1200});
  EXPECT_TRUE(log.contains("::Update frame lost window to end after 1200"));
  media.onQualityWarning({1, 1, 0});
  EXPECT_TRUE(log.contains("WRN logic::rtlstream::MediafromRTMPBase(") && log.contains("::Get unrecognized desc"));
  EXPECT_EQ(log.count("::Media get quality warning"), 4);

  pushTag(media, 0, 1040, avcFrameTag(false, 0, {"before"}));
  pushTag(media, 0, 1050, avcFrameTag(false, 0, {"in"}));
  pushTag(media, 0, 1200, avcFrameTag(true, 0, {"in"}));
  EXPECT_EQ(media.frames.size(), 2u);
  pushTag(media, 0, 1240, avcFrameTag(false, 0, {"after"}));
  EXPECT_TRUE(log.contains("::Video has passed losting frame region"));
  pushTag(media, 0, 1280, avcFrameTag(true, 0, {"key"}));
  ASSERT_EQ(media.frames.size(), 3u);
  EXPECT_EQ(media.frames[2].time, 280u);
}

TEST_F(MediafromRTMPBaseTest, MalformedTagsAreDroppedWithALogLine) {
  startStream();
  pushTag(media, 0, 1000, byteText({0x17, 0x01}));
  pushTag(media, 1, 1000, byteText({0xAF}));
  pushTag(media, 0, 1000, "");
  EXPECT_EQ(log.count("::Video tag of "), 2);
  EXPECT_TRUE(log.contains("::Audio tag of 1 bytes is too short, dropped"));
  // A unit that runs past the end stops the walk; what came before stays.
  std::string frame = avcFrameTag(true, 0, {"ok"}) + test::byteText({0, 0, 0, 9, 'x'});
  pushTag(media, 0, 1000, frame);
  ASSERT_EQ(media.frames.size(), 1u);
  EXPECT_EQ(media.frames[0].bytes, kParameterSets + kStartLong + "ok");
  // A channel that is none of the stream's.
  pushTag(media, 2, 1000, avcFrameTag(true, 0, {"x"}));
  EXPECT_TRUE(log.contains("::Invalidd chn id: 2"));
  // An AAC frame too long for ADTS.
  pushTag(media, 1, 1010, aacFrameTag(std::string(9000, 'a')));
  EXPECT_TRUE(log.contains("::AAC frame of 9000 bytes is too long for ADTS, dropped"));
  EXPECT_EQ(media.frames.size(), 1u);
}

TEST_F(MediafromRTMPBaseTest, AnOutputThatCannotBeginStaysSilent) {
  media.begins = false;
  startStream();
  pushTag(media, 0, 1000, avcFrameTag(true, 0, {"k"}));
  EXPECT_TRUE(media.frames.empty());
  test::giveMeta(media, metadataValues(7, 10));
  EXPECT_EQ(media.sampleBegins, 2);
}

}  // namespace
}  // namespace logic::rtlstream

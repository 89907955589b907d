#include "engine/logic/rtlstream/http_out.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/logic/rtlstream/multi_media_adapter.h"
#include "engine/logic/rtlstream/probe_test_util.h"
#include "engine/logic/rtlstream/rtlstream_test_util.h"
#include "testing/flv_reader.h"
#include "testing/log_capture.h"

namespace logic::rtlstream {
namespace {

using test::aacFrameTag;
using test::aacSequenceHeaderTag;
using test::avcFrameTag;
using test::avcSequenceHeaderTag;
using test::byteText;
using test::pushTag;

// Tags of a stream as the channel hands them on: 'K' a key frame, 'P' an
// inter frame, 'E' the end of an AVC sequence (marked as a key frame), 'H'
// an AVC sequence header, 'h' an AAC sequence header, 'a' an AAC frame.
struct Tag {
  char kind;
  uint32_t timestamp;
};

std::string bodyOf(char kind) {
  switch (kind) {
    case 'K':
      return avcFrameTag(true, 0, {"key"});
    case 'P':
      return avcFrameTag(false, 0, {"inter"});
    case 'E':
      return byteText({0x17, 0x02, 0, 0, 0});
    case 'H':
      return avcSequenceHeaderTag();
    case 'h':
      return aacSequenceHeaderTag();
    default:
      return aacFrameTag("audio");
  }
}

void feed(logic::base::Media& media, const std::vector<Tag>& tags) {
  for (const Tag& tag : tags) pushTag(media, tag.kind == 'a' || tag.kind == 'h' ? 1 : 0, tag.timestamp, bodyOf(tag.kind));
}

// The tags of the written FLV, in the same letters with their times (the
// script tag as 'S').
std::string tagsOf(const std::string& bytes) {
  testing_support::FlvFile file;
  std::string error;
  if (!testing_support::parseFlv(bytes, file, error)) return error;
  std::string out = file.metadataValues.empty() ? "" : "S";
  for (const testing_support::FlvTagRecord& tag : file.tags) {
    char kind = '?';
    for (char candidate : std::string("KPEHha"))
      if (bodyOf(candidate) == tag.body) kind = candidate;
    out += std::string(" ") + kind + std::to_string(tag.timestamp);
  }
  return out;
}

TEST(FLVfromRTMPBaseTest, AClientJoiningMidPictureGroupStartsAtTheNextKeyFrame) {
  testing_support::LogCapture log;
  RTMPSourceForMultiMediaAdapter adapter;
  test::setStreamChannels(adapter);
  test::giveMeta(adapter, test::metadataValues(7, 10));
  feed(adapter, {{'H', 0}, {'h', 0}, {'K', 0}, {'a', 0}, {'P', 40}});

  // The client comes in the middle of a picture group. Audio runs up to a
  // frame ahead of video: 1097 comes before the key frame at 1080.
  test::MemoryFlvOut flv;
  adapter.addSink(&flv);
  feed(adapter, {{'P', 1000}, {'a', 1005}, {'P', 1040}, {'a', 1028}, {'a', 1051}, {'a', 1074}, {'a', 1097},
                 {'K', 1080}, {'a', 1120}, {'P', 1120}});
  const std::string bytes = flv.buffer.str();
  EXPECT_EQ(bytes.substr(0, 13), std::string("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13));
  // The sequence headers at the client's first payload, then the key frame
  // and the audio from its time on.
  EXPECT_EQ(tagsOf(bytes), "S h1000 H1000 K1080 a1097 a1120 P1120");
  EXPECT_TRUE(flv.videoStarted());
  EXPECT_TRUE(log.contains("INF logic::rtlstream::FLVfromRTMPBase("));
  EXPECT_TRUE(log.contains("::Video starts at key frame 1080, 2 video and 4 audio tags before it left out"))
      << log.all();
}

TEST(FLVfromRTMPBaseTest, WhatGoesOutBeforeAndAfterTheFirstKeyFrame) {
  struct Row {
    const char* name;
    long long videoCodec;  // the metadata's "videocodecid", -1 for none
    std::vector<Tag> tags;  // after the channel types and the metadata
    std::string written;
  };
  const Row rows[] = {
      {"at the start of a stream audio that comes before any video tag waits for the key frame",
       7,
       {{'h', 0}, {'a', 0}, {'H', 0}, {'a', 23}, {'K', 23}, {'a', 46}},
       "S h0 H0 K23 a23 a46"},
      {"audio of a stream without video goes as it comes, also when video starts later",
       -1,
       {{'h', 0}, {'a', 0}, {'a', 23}, {'H', 40}, {'P', 40}, {'a', 46}, {'K', 80}, {'a', 69}},
       "S h0 a0 a23 H40 a46 K80 a69"},
      {"audio waits 3 s at most for video the metadata named, and video starts at its first frame after that",
       7,
       {{'h', 0}, {'a', 0}, {'a', 2000}, {'a', 2999}, {'a', 3000}, {'H', 3010}, {'P', 3010}, {'a', 3020}, {'K', 3040}},
       "S h0 a0 a2000 a2999 a3000 H3010 P3010 a3020 K3040"},
      {"after the key frame, sequence headers and inter frames pass as they are",
       7,
       {{'H', 0}, {'h', 0}, {'K', 0}, {'a', 10}, {'P', 40}, {'H', 60}, {'P', 80}, {'h', 90}, {'a', 90}},
       "S H0 h0 K0 a10 P40 H60 P80 h90 a90"},
      {"audio behind the video that is older than the key frame is left out until audio reaches its time",
       7,
       {{'H', 0}, {'h', 0}, {'P', 1960}, {'K', 2000}, {'a', 1984}, {'P', 2040}, {'h', 1990}, {'a', 1997}, {'a', 2007},
        {'P', 2080}, {'a', 2030}},
       "S H0 h0 K2000 P2040 h1990 a2007 P2080 a2030"},
      {"audio that stays behind the key frame for the whole wait goes on as it comes",
       7,
       {{'H', 0}, {'h', 0}, {'K', 5000}, {'a', 1000}, {'P', 7960}, {'a', 1023}, {'P', 8000}, {'a', 1046}},
       "S H0 h0 K5000 P7960 P8000 a1046"},
      {"the end of a sequence is no picture to start from",
       7,
       {{'H', 0}, {'h', 0}, {'E', 0}, {'a', 10}, {'P', 20}, {'a', 30}, {'K', 30}, {'a', 50}},
       "S H0 h0 K30 a30 a50"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::MemoryFlvOut flv;
    test::setStreamChannels(flv);
    test::giveMeta(flv, test::metadataValues(row.videoCodec, 10));
    feed(flv, row.tags);
    EXPECT_EQ(tagsOf(flv.buffer.str()), row.written);
  }
}

TEST(FLVfromRTMPBaseTest, AKeyFrameBeforeTheMetadataIsNoStart) {
  test::MemoryFlvOut flv;
  test::setStreamChannels(flv);
  feed(flv, {{'H', 0}, {'h', 0}, {'K', 0}, {'a', 10}});
  // The metadata writes the kept sequence headers; nothing else went out.
  test::giveMeta(flv, test::metadataValues(7, 10));
  EXPECT_FALSE(flv.videoStarted());
  feed(flv, {{'P', 40}, {'a', 50}, {'K', 80}});
  EXPECT_EQ(tagsOf(flv.buffer.str()), "S H0 h0 K80");
}

TEST(FLVfromRTMPBaseTest, AudioHeldForTheKeyFrameHasABound) {
  testing_support::LogCapture log;
  test::MemoryFlvOut flv;
  test::setStreamChannels(flv);
  test::giveMeta(flv, test::metadataValues(7, 10));
  feed(flv, {{'H', 0}, {'h', 0}, {'P', 0}});
  // Three tags of 0.6 MiB wait for the key frame: only the newest fits.
  const std::string big = aacFrameTag(std::string(600 * 1024, 'x'));
  for (uint32_t timestamp : {10u, 20u, 30u}) pushTag(flv, 1, timestamp, big);
  feed(flv, {{'K', 5}});
  testing_support::FlvFile file;
  std::string error;
  ASSERT_TRUE(testing_support::parseFlv(flv.buffer.str(), file, error)) << error;
  ASSERT_EQ(file.tags.size(), 4u);
  EXPECT_EQ(file.tags[2].timestamp, 5u);
  EXPECT_EQ(file.tags[3].timestamp, 30u);
  EXPECT_EQ(file.tags[3].body, big);
  EXPECT_TRUE(log.contains("::Video starts at key frame 5, 1 video and 2 audio tags before it left out")) << log.all();
}

TEST(FLVfromRTMPBaseTest, AJoinerOfAStreamWithoutKeyFramesGetsAudioAndVideoWithinTheBound) {
  testing_support::LogCapture log;
  RTMPSourceForMultiMediaAdapter adapter;
  test::setStreamChannels(adapter);
  test::giveMeta(adapter, test::metadataValues(7, 10));
  // The stream's only key frame is its first; pictures are refreshed by
  // inter frames from then on (as a screen capture or an encoder that
  // refreshes pictures without key frames sends them).
  feed(adapter, {{'H', 0}, {'h', 0}, {'K', 0}, {'a', 0}});
  uint32_t video = 40, audio = 23;
  size_t fed = 0;
  auto runTo = [&](uint32_t end) {
    for (; video < end || audio < end; ++fed) {
      if (video <= audio) {
        feed(adapter, {{'P', video}});
        video += 40;
      } else {
        feed(adapter, {{'a', audio}});
        audio += 23;
      }
    }
  };
  runTo(10000);
  test::MemoryFlvOut flv;
  adapter.addSink(&flv);
  const uint32_t joined = std::min(video, audio);
  ASSERT_EQ(flv.keyFrameWaitMillis(), kDefaultKeyFrameWaitMillis);
  runTo(joined + flv.keyFrameWaitMillis() + 41);

  // By the bound the client has audio from its join on and video from the
  // frame that came when the bound passed.
  testing_support::FlvFile file;
  std::string error;
  ASSERT_TRUE(testing_support::parseFlv(flv.buffer.str(), file, error)) << error;
  std::vector<uint32_t> audioTimes, videoTimes;
  for (const testing_support::FlvTagRecord& tag : file.tags) {
    if (tag.body == bodyOf('a')) audioTimes.push_back(tag.timestamp);
    if (tag.body == bodyOf('P') || tag.body == bodyOf('K')) videoTimes.push_back(tag.timestamp);
  }
  ASSERT_FALSE(audioTimes.empty());
  ASSERT_FALSE(videoTimes.empty());
  EXPECT_LT(audioTimes.front(), joined + 23);
  EXPECT_GE(videoTimes.front(), joined + flv.keyFrameWaitMillis());
  EXPECT_LT(videoTimes.front(), joined + flv.keyFrameWaitMillis() + 40);
  EXPECT_TRUE(log.contains("::No key frame came in ")) << log.all();
  EXPECT_TRUE(log.contains("ms, video starts at frame " + std::to_string(videoTimes.front()) + " without one"))
      << log.all();
  // From then on everything goes out.
  const size_t tags = file.tags.size();
  fed = 0;
  runTo(video + 400);
  ASSERT_TRUE(testing_support::parseFlv(flv.buffer.str(), file, error)) << error;
  EXPECT_EQ(file.tags.size(), tags + fed);
}

}  // namespace
}  // namespace logic::rtlstream

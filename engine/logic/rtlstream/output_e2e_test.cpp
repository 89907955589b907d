// The MPEG-TS and FLV outputs written from FLV files that ffmpeg made, read
// back by ffprobe and ffmpeg (files only, no network).
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "engine/core/media/flv.h"
#include "engine/logic/rtlstream/http_out.h"
#include "engine/logic/rtlstream/probe_test_util.h"
#include "engine/logic/rtlstream/rtlstream_test_util.h"
#include "testing/flv_reader.h"
#include "testing/media.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace logic::rtlstream {
namespace {

using test::MemoryBufferHolder;
using test::MemoryFlvOut;

// The TS output's frames, written to memory.
class MemoryTsOut : public MemoryBufferHolder, public TSfromRTMPBase {
 public:
  MemoryTsOut() : TSfromRTMPBase(&buffer) {}
};

class MediaOutputE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing_support::findProgram("ffmpeg").empty() || testing_support::findProgram("ffprobe").empty())
      GTEST_SKIP() << "ffmpeg or ffprobe is not installed";
  }

  testing_support::FlvFile source(const testing_support::FlvFileSpec& spec) {
    std::string path, error;
    testing_support::FlvFile file;
    EXPECT_TRUE(testing_support::makeFlvFile(spec, path, error)) << error;
    EXPECT_TRUE(testing_support::readFlvFile(path, file, error)) << error;
    return file;
  }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir.file(name);
    testing_support::writeFile(path, bytes);
    return path;
  }
  static void expectTimes(const std::vector<double>& probed, const std::vector<double>& expected) {
    ASSERT_EQ(probed.size(), expected.size());
    for (size_t i = 0; i < probed.size(); ++i) ASSERT_LE(std::fabs(probed[i] - expected[i]), 1.0) << "packet " << i;
  }
  static std::string ffmpegErrors(const std::string& path) {
    return testing_support::runProgram({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"}, 120).errors;
  }

  testing_support::TempDir dir;
};

TEST_F(MediaOutputE2E, TsAndFlvOfAnH264AndAacStreamKeepEveryFrameAndItsTime) {
  const testing_support::FlvFile file = source(testing_support::FlvFileSpec());
  ASSERT_FALSE(file.tags.empty());
  MemoryTsOut ts;
  test::feedFlv(file, ts);
  const std::string tsPath = write("out.ts", ts.buffer.str());
  const test::Probe tsProbe = test::probeFile(tsPath, 1.0 / 90);
  EXPECT_EQ(tsProbe.codecs, (std::vector<std::string>{"h264", "aac"})) << tsProbe.errors;
  const test::ExpectedTimes fromKey = test::expectedTimes(file, true);
  ASSERT_GT(fromKey.videoPtsMs.size(), 50u);
  {
    SCOPED_TRACE("ts video");
    expectTimes(tsProbe.videoPtsMs, fromKey.videoPtsMs);
  }
  {
    SCOPED_TRACE("ts audio");
    expectTimes(tsProbe.audioPtsMs, fromKey.audioPtsMs);
  }
  EXPECT_EQ(ffmpegErrors(tsPath), "");

  MemoryFlvOut flv;
  test::feedFlv(file, flv);
  const std::string flvPath = write("out.flv", flv.buffer.str());
  const test::Probe flvProbe = test::probeFile(flvPath, 1.0);
  EXPECT_EQ(flvProbe.codecs, (std::vector<std::string>{"h264", "aac"})) << flvProbe.errors;
  const test::ExpectedTimes all = test::expectedTimes(file, false);
  {
    SCOPED_TRACE("flv video");
    expectTimes(flvProbe.videoPtsMs, all.videoPtsMs);
  }
  {
    SCOPED_TRACE("flv audio");
    expectTimes(flvProbe.audioPtsMs, all.audioPtsMs);
  }
  EXPECT_EQ(ffmpegErrors(flvPath), "");
}

TEST_F(MediaOutputE2E, KeyFramesTooLongForAPesLengthStillDecode) {
  testing_support::FlvFileSpec spec;
  spec.seconds = 2;
  spec.width = 1280;
  spec.height = 720;
  spec.videoBitrate = "8M";
  spec.noise = true;
  const testing_support::FlvFile file = source(spec);
  size_t largest = 0;
  for (const auto& tag : file.tags)
    if (tag.type == 9) largest = std::max(largest, tag.body.size());
  ASSERT_GT(largest, 65522u + 5);
  MemoryTsOut ts;
  test::feedFlv(file, ts);
  const std::string path = write("hd.ts", ts.buffer.str());
  EXPECT_EQ(ffmpegErrors(path), "");
  EXPECT_EQ(test::probeFile(path, 1.0 / 90).videoPtsMs.size(), test::expectedTimes(file, true).videoPtsMs.size());
}

TEST_F(MediaOutputE2E, TsWritesNothingForCodecsItCannotCarry) {
  testing_support::FlvFileSpec flv1;
  flv1.videoCodec = "flv1";
  testing_support::FlvFileSpec mp3;
  mp3.audioCodec = "libmp3lame";
  for (const testing_support::FlvFileSpec& spec : {flv1, mp3}) {
    SCOPED_TRACE(spec.videoCodec + "/" + spec.audioCodec);
    const testing_support::FlvFile file = source(spec);
    ASSERT_FALSE(file.tags.empty());
    MemoryTsOut ts;
    test::feedFlv(file, ts);
    EXPECT_TRUE(ts.buffer.str().empty());
    EXPECT_FALSE(ts.started());
  }
}

}  // namespace
}  // namespace logic::rtlstream

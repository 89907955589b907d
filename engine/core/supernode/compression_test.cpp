#include "engine/core/supernode/compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace core::supernode {
namespace {

std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

// Text that compresses, with some random bytes so it is not trivial.
std::string sampleText(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  static const char* const kWords[] = {"segment", "piece", "\"id\":", "1024", ",", "{", "}", "live", " "};
  std::string text;
  while (text.size() < length) {
    if (generator() % 8 == 0)
      text += static_cast<char>(generator());
    else
      text += kWords[generator() % 9];
  }
  text.resize(length);
  return text;
}

std::string randomBytes(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// Raw deflate with no header, made with zlib directly.
std::string rawDeflate(const std::string& input) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string output(deflateBound(&stream, input.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(output.data());
  stream.avail_out = static_cast<uInt>(output.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  output.resize(stream.total_out);
  deflateEnd(&stream);
  return output;
}

std::string compressed(const std::string& input, bool gzip, int level = 9) {
  std::string output;
  EXPECT_EQ(compressData(input.data(), input.size(), output, level, gzip), 0);
  return output;
}

TEST(CompressionTest, GzipFormOfThreeBytes) {
  const std::string output = compressed("abc", true);
  ASSERT_GE(output.size(), 18u);
  EXPECT_EQ(hex(output.substr(0, 10)), "1f8b0800000000000003");
  EXPECT_EQ(output.substr(10, output.size() - 18), rawDeflate("abc"));
  EXPECT_EQ(hex(output.substr(output.size() - 8)), "c241243503000000");  // CRC-32, then length
}

TEST(CompressionTest, EmptyInputGivesEmptyOutput) {
  for (bool flag : {true, false}) {
    std::string output = "stale";
    EXPECT_EQ(compressData("", 0, output, 9, flag), 0);
    EXPECT_EQ(output, "");
    output = "stale";
    EXPECT_EQ(decompressData("", 0, output, flag), 0);
    EXPECT_EQ(output, "");
  }
}

TEST(CompressionTest, RoundTripsInBothForms) {
  const std::vector<std::string> inputs = {
      "x", sampleText(16383, 1), sampleText(16384, 2), sampleText(16385, 3), sampleText(200000, 4),
      randomBytes(100000, 5), std::string(1 << 20, '\0'),
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.size());
    for (int level : {0, 1, 9}) {
      std::string output;
      const std::string gzip = compressed(input, true, level);
      EXPECT_EQ(decompressData(gzip.data(), gzip.size(), output, true), 0);
      EXPECT_EQ(output, input);

      const std::string zlib = compressed(input, false, level);
      EXPECT_EQ(hex(zlib.substr(0, 1)), "78");
      for (bool autoDetect : {true, false}) {
        EXPECT_EQ(decompressData(zlib.data(), zlib.size(), output, autoDetect), 0);
        EXPECT_EQ(output, input);
      }
    }
  }
}

TEST(CompressionTest, CompressedSizesAroundTheWorkingBufferRoundTrip) {
  // Incompressible input stored as is: the deflated output crosses multiples
  // of the 16 KiB working buffer at every alignment.
  for (size_t length = 16360; length <= 16420; ++length) {
    const std::string input = randomBytes(length, static_cast<uint32_t>(length));
    for (bool gzip : {true, false}) {
      std::string output;
      ASSERT_EQ(compressData(input.data(), input.size(), output, 0, gzip), 0) << length;
      std::string back;
      ASSERT_EQ(decompressData(output.data(), output.size(), back, true), 0) << length;
      ASSERT_EQ(back, input);
    }
  }
}

TEST(CompressionTest, RawDeflateInflatesInBothModes) {
  for (const std::string& input : {std::string("abc"), sampleText(50000, 6), randomBytes(40000, 7)}) {
    const std::string raw = rawDeflate(input);
    for (bool autoDetect : {true, false}) {
      std::string output;
      EXPECT_EQ(decompressData(raw.data(), raw.size(), output, autoDetect), 0);
      EXPECT_EQ(output, input);
    }
  }
}

TEST(CompressionTest, WrongFormAndGarbageFail) {
  std::string output;
  const std::string gzip = compressed(sampleText(1000, 8), true);
  EXPECT_EQ(decompressData(gzip.data(), gzip.size(), output, false), Z_DATA_ERROR);

  for (const std::string& garbage :
       {std::string("hello world, this is not compressed data at all"), std::string("\xFF\xFF\xFF\xFF", 4)}) {
    for (bool autoDetect : {true, false}) {
      EXPECT_EQ(decompressData(garbage.data(), garbage.size(), output, autoDetect), Z_DATA_ERROR);
    }
  }

  const std::string noise = randomBytes(3000, 9);
  EXPECT_NE(decompressData(noise.data(), noise.size(), output, true), 0);

  // A damaged checksum is a data error, not silently accepted data.
  std::string damaged = gzip;
  damaged[damaged.size() - 6] ^= 1;
  EXPECT_EQ(decompressData(damaged.data(), damaged.size(), output, true), Z_DATA_ERROR);
  std::string zlib = compressed(sampleText(1000, 8), false);
  zlib.back() ^= 1;
  EXPECT_EQ(decompressData(zlib.data(), zlib.size(), output, true), Z_DATA_ERROR);
}

TEST(CompressionTest, EveryTruncatedStreamFails) {
  const std::string input = sampleText(5000, 10);
  const std::string gzip = compressed(input, true);
  const std::string zlib = compressed(input, false);
  const std::string raw = rawDeflate(input);
  struct Stream {
    const char* name;
    const std::string& bytes;
    std::vector<bool> modes;
  };
  const Stream streams[] = {{"gzip", gzip, {true}}, {"zlib", zlib, {true, false}}, {"raw", raw, {true, false}}};
  for (const Stream& stream : streams) {
    for (bool autoDetect : stream.modes) {
      for (size_t length = 1; length < stream.bytes.size(); ++length) {
        std::string output;
        const int32_t status = decompressData(stream.bytes.data(), length, output, autoDetect);
        ASSERT_NE(status, 0) << stream.name << " prefix " << length << " of " << stream.bytes.size();
      }
    }
  }
  // Cut in the middle: the bytes decoded so far are kept, the status says
  // the data is incomplete.
  std::string output;
  EXPECT_EQ(decompressData(zlib.data(), zlib.size() / 2, output, false), Z_BUF_ERROR);
  EXPECT_EQ(output, input.substr(0, output.size()));
}

TEST(CompressionTest, OutputIsCappedByTheCaller) {
  const std::string input(1 << 20, 'z');
  const std::string gzip = compressed(input, true);
  std::string output;
  EXPECT_EQ(decompressData(gzip.data(), gzip.size(), output, true, 1000), Z_MEM_ERROR);
  EXPECT_LE(output.size(), 1000u);
  EXPECT_EQ(decompressData(gzip.data(), gzip.size(), output, true, input.size()), 0);
  EXPECT_EQ(output, input);
  EXPECT_EQ(decompressData(gzip.data(), gzip.size(), output, true, input.size() - 1), Z_MEM_ERROR);
}

TEST(CompressionTest, BadLevelIsAStreamError) {
  std::string output;
  EXPECT_EQ(compressData("abc", 3, output, 42, true), Z_STREAM_ERROR);
  EXPECT_EQ(compressData("abc", 3, output, 42, false), Z_STREAM_ERROR);
}

// A stream fed as it arrives, in pieces cut at every offset of its first
// kilobytes and then in reads of 10,240 bytes, inflates to the same bytes in
// every form, and each call adds no more than its budget (rounded up to the
// 16 KiB working buffer).
TEST(InflaterTest, StreamsFedInPiecesInflateAsAWhole) {
  const std::string input = sampleText(200000, 12);
  const std::string gzip = compressed(input, true);
  const std::string zlib = compressed(input, false);
  const std::string raw = rawDeflate(input);
  struct Stream {
    const char* name;
    const std::string& bytes;
    bool autoDetect;
  };
  const Stream streams[] = {{"gzip", gzip, true}, {"zlib", zlib, false}, {"raw", raw, false}, {"raw", raw, true}};
  for (const Stream& stream : streams) {
    for (size_t cut = 1; cut < std::min<size_t>(stream.bytes.size(), 1200); cut += cut < 40 ? 1 : 97) {
      SCOPED_TRACE(std::string(stream.name) + " cut at " + std::to_string(cut));
      Inflater inflater(stream.autoDetect, input.size());
      std::string output;
      Inflater::Step step = Inflater::Step::kNeedInput;
      size_t arrived = cut;
      while (step != Inflater::Step::kEnd && step != Inflater::Step::kFailed) {
        const size_t before = output.size();
        step = inflater.inflate(std::string_view(stream.bytes).substr(0, arrived), output, 4096);
        ASSERT_LE(output.size() - before, 16384u);
        if (step == Inflater::Step::kNeedInput) {
          ASSERT_LT(arrived, stream.bytes.size()) << "the stream did not end";
          arrived = std::min(stream.bytes.size(), arrived + 10240);
        }
      }
      ASSERT_EQ(step, Inflater::Step::kEnd) << inflater.status();
      ASSERT_TRUE(output == input);
    }
  }
}

// A thousandfold stream stops at its cap: what was inflated never passes it,
// and the bytes after the point it passed are never looked at.
TEST(InflaterTest, ABombStopsAtItsCap) {
  const std::string bomb = compressed(std::string(64 << 20, '\n'), true);
  ASSERT_LT(bomb.size(), 100000u);
  Inflater inflater(true, 1 << 20);
  std::string output;
  int calls = 0;
  Inflater::Step step = Inflater::Step::kMore;
  while (step == Inflater::Step::kMore) {
    step = inflater.inflate(bomb, output, 256 * 1024);
    ++calls;
  }
  EXPECT_EQ(step, Inflater::Step::kFailed);
  EXPECT_EQ(inflater.status(), kDecompressTooLarge);
  EXPECT_LE(output.size(), size_t{1} << 20);
  EXPECT_GE(calls, 4);
  // Failed, it stays failed.
  EXPECT_EQ(inflater.inflate(bomb, output, 1), Inflater::Step::kFailed);
}

TEST(CompressionE2E, GzipProgramReadsAndWritesTheSameForm) {
  if (testing_support::findProgram("gzip").empty()) GTEST_SKIP() << "gzip not installed";
  testing_support::TempDir dir;
  const std::string input = sampleText(300000, 11);

  testing_support::writeFile(dir.file("ours.gz"), compressed(input, true));
  const auto ours = testing_support::runProgram({"gzip", "-dc", dir.file("ours.gz")});
  ASSERT_EQ(ours.exitCode, 0) << ours.errors;
  EXPECT_EQ(ours.output, input);

  // gzip's own output carries a file name and a time stamp in its header.
  testing_support::writeFile(dir.file("theirs"), input);
  const auto theirs = testing_support::runProgram({"gzip", "-9", "-N", dir.file("theirs")});
  ASSERT_EQ(theirs.exitCode, 0) << theirs.errors;
  const std::string packed = testing_support::readFile(dir.file("theirs.gz"));
  std::string output;
  EXPECT_EQ(decompressData(packed.data(), packed.size(), output, true), 0);
  EXPECT_EQ(output, input);
}

}  // namespace
}  // namespace core::supernode

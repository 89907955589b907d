/*
 * Tests images through their public functions: box convolution, drawing and scaling, JPEG encoding
 * and decoding, and named resources. The convolution is checked against a slow reference,
 * naiveBox, on repeatable random pixels. The JPEG tests feed encoder output back into the decoder,
 * so they depend on both directions working.
 */
#include "platform/ui/image.h"

#include <gtest/gtest.h>

#include <random>

namespace platform {
namespace {

// The mean of the edge-extended box, computed the slow way.
std::vector<uint8_t> naiveBox(const std::vector<uint8_t>& src, size_t w, size_t h, size_t row, int kh, int kw) {
  std::vector<uint8_t> out(src.size(), 0);
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      for (size_t c = 0; c < 4; ++c) {
        uint64_t sum = 0;
        // For odd kernels the division truncates towards zero, so 3 gives offsets -1 to 1 and 1
        // gives only 0. An even kernel would sum one row or column more than the area counts.
        for (int dy = -kh / 2; dy <= kh / 2; ++dy) {
          for (int dx = -kw / 2; dx <= kw / 2; ++dx) {
            // Clamping the coordinates repeats the border pixel; signed arithmetic is needed
            // because y + dy can be negative.
            const auto sy = std::clamp<int64_t>(static_cast<int64_t>(y) + dy, 0, static_cast<int64_t>(h) - 1);
            const auto sx = std::clamp<int64_t>(static_cast<int64_t>(x) + dx, 0, static_cast<int64_t>(w) - 1);
            sum += src[static_cast<size_t>(sy) * row + static_cast<size_t>(sx) * 4 + c];
          }
        }
        const uint64_t area = static_cast<uint64_t>(kh) * static_cast<uint64_t>(kw);
        // Adding half the area rounds to the nearest value: for a 3x3 box, a sum of 40 gives 44 /
        // 9 = 4 and 41 gives 45 / 9 = 5.
        out[y * row + x * 4 + c] = static_cast<uint8_t>((sum + area / 2) / area);
      }
    }
  }
  return out;
}

TEST(ImageTest, BoxConvolutionIsTheMeanOfTheEdgeExtendedBox) {
  std::mt19937 gen(7);
  const size_t w = 9, h = 6, row = w * 4 + 8;  // padded rows stay untouched
  std::vector<uint8_t> src(row * h);
  for (auto& b : src) b = static_cast<uint8_t>(gen());
  // 13x13 exceeds the 9x6 image, so every box needs edge extension. The 5x3 and 1x7 kernels would
  // expose swapped height and width.
  for (auto [kh, kw] : {std::pair{1, 1}, {3, 3}, {5, 3}, {13, 13}, {1, 7}}) {
    std::vector<uint8_t> dst(src.size(), 0);
    ASSERT_TRUE(boxConvolveARGB8888(src.data(), dst.data(), w, h, row, kh, kw));
    // The reference leaves row padding at zero, as dst started, so the comparison also catches
    // writes into the padding.
    const auto expected = naiveBox(src, w, h, row, kh, kw);
    EXPECT_EQ(dst, expected) << kh << "x" << kw;
  }
}

TEST(ImageTest, BoxConvolutionRefusesKernelsItCannotUse) {
  std::vector<uint8_t> src(16, 9), dst(16, 0);
  // The buffers fit 2x2 pixels exactly, so only the kernel can be the reason for refusal: -1 is
  // below 1, the others are even.
  for (int k : {-1, 0, 2, 88}) EXPECT_FALSE(boxConvolveARGB8888(src.data(), dst.data(), 2, 2, 8, k, k)) << k;
  EXPECT_FALSE(boxConvolveARGB8888(src.data(), dst.data(), 3, 2, 8, 1, 1));  // rows too short
  EXPECT_EQ(dst, std::vector<uint8_t>(16, 0));
}

TEST(ImageTest, ColourImagesScaleAndEncode) {
  const auto red = Image::imageWithColor(Color{1, 0, 0, 1}, Size{4, 2});
  ASSERT_TRUE(red);
  EXPECT_EQ(red->pixelWidth(), 4u);
  EXPECT_EQ(red->pixelHeight(), 2u);
  EXPECT_EQ(red->colorAtPixel(3, 1), (Color{1, 0, 0, 1}));

  const auto big = red->imageDrawnInSize(Size{10, 6});
  EXPECT_EQ(big->size(), (Size{10, 6}));
  EXPECT_EQ(big->colorAtPixel(9, 5), (Color{1, 0, 0, 1}));

  const std::string jpeg = big->jpegRepresentation(0.8);
  ASSERT_GT(jpeg.size(), 4u);
  // A JPEG stream opens with the bytes FF D8 and closes with FF D9.
  EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[jpeg.size() - 1]), 0xD9);
  EXPECT_EQ(Image::imageWithSize(Size{0, 0})->jpegRepresentation(0.8), "");
}

TEST(ImageTest, JpegDataDecodesOnlyWholePicturesOfBoundedSize) {
  // Left half red, right half blue: the decoded picture keeps its size and
  // colours (within JPEG's loss).
  std::vector<uint8_t> rgba(32 * 16 * 4, 255);
  // The remainder by 32 is the column, so columns 0 to 15 are red and 16 to 31 blue.
  for (size_t i = 0; i < 32 * 16; ++i) {
    const bool left = i % 32 < 16;
    rgba[i * 4] = left ? 255 : 0;
    rgba[i * 4 + 1] = 0;
    rgba[i * 4 + 2] = left ? 0 : 255;
  }
  const std::string jpeg = Image::imageWithPixels(32, 16, 32 * 4, rgba)->jpegRepresentation(0.9);
  const auto decoded = Image::imageWithJPEGData(jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), (Size{32, 16}));
  EXPECT_EQ(decoded->pixelWidth(), 32u);
  // Both samples lie well away from the colour edge at column 16, where compression could blend
  // the two.
  const Color red = decoded->colorAtPixel(4, 8), blue = decoded->colorAtPixel(28, 8);
  EXPECT_GT(red.red, 0.9f);
  EXPECT_LT(red.blue, 0.1f);
  EXPECT_GT(blue.blue, 0.9f);
  EXPECT_EQ(blue.alpha, 1.0f);

  // The widest picture decodes, one pixel more does not.
  const auto line = [](size_t width) {
    return Image::imageWithPixels(width, 1, width * 4, std::vector<uint8_t>(width * 4, 200))->jpegRepresentation(0.5);
  };
  EXPECT_TRUE(Image::imageWithJPEGData(line(Image::kMaximumDecodedSide)));
  std::string reason;
  EXPECT_FALSE(Image::imageWithJPEGData(line(Image::kMaximumDecodedSide + 1), &reason));
  EXPECT_NE(reason.find("4097x1"), std::string::npos) << reason;

  // The explicit length keeps the embedded zero bytes, which would otherwise end the string early.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 29);
  // In order: empty, cut in half, missing only the two-byte end marker, a bare start, and another
  // format.
  for (const std::string& bad : {std::string(), jpeg.substr(0, jpeg.size() / 2), jpeg.substr(0, jpeg.size() - 2),
                                 std::string("\xFF\xD8\xFF"), png}) {
    // Cleared each round so that a reason left by the previous input cannot pass the check.
    reason.clear();
    EXPECT_FALSE(Image::imageWithJPEGData(bad, &reason)) << bad.size();
    EXPECT_FALSE(reason.empty());
  }
}

TEST(ImageTest, NamedImagesHaveTheirTableSizes) {
  EXPECT_EQ(Image::imageNamed("no such picture"), nullptr);
  const auto loading = Image::imageNamed("Loading001");
  ASSERT_TRUE(loading);
  EXPECT_EQ(loading->name(), "Loading001");
  EXPECT_FALSE(loading->hasPixelData());
  Image::registerNamedImage("test_badge", Size{46, 30});
  EXPECT_EQ(Image::imageNamed("test_badge")->size(), (Size{46, 30}));
  const auto capped = loading->resizableImageWithCapInsets(EdgeInsets{21, 43, 15, 16});
  EXPECT_TRUE(capped->isResizable());
  EXPECT_EQ(capped->capInsets(), (EdgeInsets{21, 43, 15, 16}));
  EXPECT_FALSE(loading->isResizable());
}

}  // namespace
}  // namespace platform

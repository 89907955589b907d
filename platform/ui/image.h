#pragma once
// Images of the headless kit: a size in points, a scale, and optionally
// pixels (RGBA, 8 bits per channel, straight alpha) for the operations that
// work on pixels (blur, scaling, JPEG). Named resources are a table of names
// with sizes and no pixels; an image without pixels reads as transparent.
// Images are immutable: operations return new images.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/color.h"
#include "platform/ui/geometry.h"

namespace platform {

class Image {
 public:
  enum class ResizingMode { Tile, Stretch };

  // An image of the size in points, without pixels.
  static std::shared_ptr<Image> imageWithSize(Size size, double scale = 1.0);
  // An image over the given pixels (row length bytesPerRow >= 4 x width);
  // nothing when the buffer is too small.
  static std::shared_ptr<Image> imageWithPixels(size_t pixelWidth, size_t pixelHeight, size_t bytesPerRow,
                                                std::vector<uint8_t> rgba, double scale = 1.0);
  // An image of the size (whole pixels at the scale) filled with the colour.
  static std::shared_ptr<Image> imageWithColor(const Color& color, Size size, double scale = 1.0);
  // The named resource, or nothing for an unknown name.
  static std::shared_ptr<Image> imageNamed(const std::string& name);
  // Adds or replaces a named resource (its size at scale 1).
  static void registerNamedImage(const std::string& name, Size size);

  const std::string& name() const { return name_; }
  Size size() const { return size_; }
  double scale() const { return scale_; }
  size_t pixelWidth() const { return pixelWidth_; }
  size_t pixelHeight() const { return pixelHeight_; }
  size_t bytesPerRow() const { return bytesPerRow_; }
  bool hasPixelData() const { return !pixels_.empty(); }
  // The pixels, bytesPerRow x pixelHeight bytes (zeros for an image without
  // pixel data).
  std::vector<uint8_t> pixelData() const;
  // RGBA of one pixel (transparent outside the image or without pixels).
  Color colorAtPixel(size_t x, size_t y) const;

  std::shared_ptr<Image> resizableImageWithCapInsets(const EdgeInsets& insets,
                                                     ResizingMode mode = ResizingMode::Tile) const;
  EdgeInsets capInsets() const { return capInsets_; }
  bool isResizable() const { return resizable_; }
  ResizingMode resizingMode() const { return resizingMode_; }

  // The image drawn stretched into a new image of the size at the scale
  // (bilinear sampling).
  std::shared_ptr<Image> imageDrawnInSize(Size size, double scale = 1.0) const;
  // JPEG bytes at quality 0 to 1 (alpha dropped over black), colour kept at
  // full resolution (no chroma subsampling); "" on failure.
  std::string jpegRepresentation(double quality) const;

  // The largest picture imageWithJPEGData decodes, per side in pixels.
  static constexpr size_t kMaximumDecodedSide = 4096;
  // The picture of JPEG bytes (scale 1, opaque), or nothing for bytes that
  // are not a whole JPEG picture the decoder reads without complaint
  // (truncated or corrupt data, another format) or for a picture wider or
  // higher than kMaximumDecodedSide. When given, reason says why not.
  static std::shared_ptr<Image> imageWithJPEGData(std::string_view data, std::string* reason = nullptr);

  Image(Size size, double scale, size_t pixelWidth, size_t pixelHeight, size_t bytesPerRow,
        std::vector<uint8_t> pixels, std::string name = "");

 private:
  Size size_;
  double scale_;
  size_t pixelWidth_;
  size_t pixelHeight_;
  size_t bytesPerRow_;
  std::vector<uint8_t> pixels_;
  std::string name_;
  EdgeInsets capInsets_;
  bool resizable_ = false;
  ResizingMode resizingMode_ = ResizingMode::Tile;
};

// A box convolution of kernelWidth x kernelHeight over four 8-bit channels,
// edges extended (pixels beyond the border repeat the nearest border pixel),
// each channel the rounded mean of its box. Both kernel sides must be odd and
// at least 1; false (and dst untouched) otherwise or when the buffers cannot
// hold width x height pixels at rowBytes.
bool boxConvolveARGB8888(const uint8_t* src, uint8_t* dst, size_t width, size_t height, size_t rowBytes,
                         int64_t kernelHeight, int64_t kernelWidth);

}  // namespace platform

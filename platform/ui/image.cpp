/*
 * Makes pictures of RGBA bytes, four per pixel, and resamples, blurs and converts them to and from
 * JPEG through libjpeg. The factories turn points into whole pixels and end in imageWithPixels,
 * which checks the layout, or in imageWithSize, which stores no pixels, so readers must treat an
 * empty buffer as transparent. libjpeg errors leave the library by a long jump, so that code sits
 * in helpers working on raw memory, while the callers copy to and from vectors. Lookup by name
 * uses one table guarded by a mutex.
 */
#include "platform/ui/image.h"

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace platform {
namespace {

// The application's picture resources: name and size in points. Their
// content is not modelled; screens read their sizes.
struct NamedImage {
  const char* name;
  double width;
  double height;
};
constexpr NamedImage kNamedImages[] = {
    {"Loading001", 200, 100}, {"Loading002", 200, 100}, {"Loading003", 200, 100}, {"Loading004", 200, 100},
    {"Loading005", 200, 100}, {"Loading006", 200, 100}, {"Loading007", 200, 100}, {"Loading008", 200, 100},
    {"Loading009", 200, 100}, {"Loading010", 200, 100}, {"Loading011", 200, 100}, {"Loading012", 200, 100},
    {"Loading013", 200, 100}, {"Loading014", 200, 100}, {"Loading015", 200, 100}, {"Loading016", 200, 100},
};

// Guards the table below; namedTable() does not lock, so callers must hold this while they use the
// reference.
std::mutex namedMutex;
std::map<std::string, Size>& namedTable() {
  // Built on first use and never deleted, so it stays usable while other static objects are being
  // destroyed.
  static auto* table = [] {
    auto* t = new std::map<std::string, Size>();
    for (const auto& n : kNamedImages) (*t)[n.name] = Size{n.width, n.height};
    return t;
  }();
  return *table;
}

// Rounds to the nearest whole pixel: 10.4 points at scale 2 give 20.8, so 21. Negative, NaN and
// infinite products give 0, which callers treat as an empty picture.
size_t pixelsFor(double points, double scale) {
  const double v = std::round(points * scale);
  return v > 0 && std::isfinite(v) ? static_cast<size_t>(v) : 0;
}

// Clamps first, so the cast cannot wrap: 0.5 becomes 127.5 and rounds to 128, and 1.7 becomes 255.
uint8_t channel(float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

// mgr must stay the first member: libjpeg hands back a pointer to it, and the handler casts that
// to the whole struct.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// libjpeg requires that error_exit never returns; its default version would end the process.
void jpegErrorExit(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  std::longjmp(err->jump, 1);
}

// Encodes packed RGB rows; kept free of C++ objects with destructors so the
// error jump skips nothing.
bool encodeJpeg(const uint8_t* rgb, size_t width, size_t height, int quality, unsigned char** out,
                unsigned long* outSize) {
  jpeg_compress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  // A library error after this point lands here with a nonzero value, and the compressor is
  // released before the failure is reported.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, out, outSize);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  // TRUE limits the quantisation tables to baseline values, which every JPEG decoder reads.
  jpeg_set_quality(&info, quality, TRUE);
  // Full colour resolution: no chroma subsampling.
  for (int i = 0; i < info.num_components; ++i) {
    info.comp_info[i].h_samp_factor = 1;
    info.comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // libjpeg's row type is not const, though the encoder only reads the row. Rows are packed,
    // width * 3 bytes apart.
    JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<size_t>(info.next_scanline) * width * 3);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

// Decoding reports the decoder's complaint; warnings (corrupt or truncated
// data) count as failures too.
struct JpegReadError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// The text is formatted before the jump, while the library's error state still describes the
// failure.
void jpegReadFailed(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegReadError*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->jump, 1);
}

void jpegReadMessage(j_common_ptr info, int level) {
  // Negative levels are warnings; trace messages, from 0 up, are ignored.
  if (level < 0) jpegReadFailed(info);
}

enum JpegDecodeOutcome { kJpegDecoded, kJpegUnreadable, kJpegTooLarge };

// Decodes into a malloc'd buffer of packed RGB rows that the caller frees;
// kept free of C++ objects with destructors so the error jump skips nothing.
JpegDecodeOutcome decodeJpegRgb(const unsigned char* data, unsigned long size, size_t maxSide,
                                unsigned char** out, size_t* width, size_t* height, char* message) {
  static const unsigned char kNoBytes[1] = {0};
  jpeg_decompress_struct info;
  JpegReadError err;
  // volatile because it is assigned after setjmp: without it the value seen after the jump would
  // be indeterminate. It is still null when the header fails, and freeing null does nothing.
  unsigned char* volatile rgb = nullptr;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegReadFailed;
  err.mgr.emit_message = jpegReadMessage;
  err.message[0] = '\0';
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    std::free(rgb);
    std::snprintf(message, JMSG_LENGTH_MAX, "%s", err.message);
    return kJpegUnreadable;
  }
  jpeg_create_decompress(&info);
  // An empty view may carry a null pointer, so libjpeg gets a valid address together with size 0.
  jpeg_mem_src(&info, size ? data : kNoBytes, size);
  jpeg_read_header(&info, TRUE);
  // Checked straight after the header, before the decoder and the pixel buffer take memory, so a
  // small input that claims a huge picture costs little.
  if (info.image_width > maxSide || info.image_height > maxSide) {
    std::snprintf(message, JMSG_LENGTH_MAX, "the picture is %ux%u pixels", info.image_width, info.image_height);
    jpeg_destroy_decompress(&info);
    return kJpegTooLarge;
  }
  // Asks the library to convert, so that greyscale pictures also arrive with three components per
  // pixel.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  const size_t w = info.output_width;
  const size_t h = info.output_height;
  if (info.output_components != 3 || w == 0 || h == 0) {
    std::snprintf(message, JMSG_LENGTH_MAX, "unexpected colour components");
    jpeg_destroy_decompress(&info);
    return kJpegUnreadable;
  }
  rgb = static_cast<unsigned char*>(std::malloc(w * h * 3));
  if (!rgb) {
    std::snprintf(message, JMSG_LENGTH_MAX, "out of memory");
    jpeg_destroy_decompress(&info);
    return kJpegUnreadable;
  }
  unsigned char* rows = rgb;
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = rows + static_cast<size_t>(info.output_scanline) * w * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  // Valid only once every scanline has been read, which the loop above ensures.
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  *out = rows;
  *width = w;
  *height = h;
  return kJpegDecoded;
}

}  // namespace

Image::Image(Size size, double scale, size_t pixelWidth, size_t pixelHeight, size_t bytesPerRow,
             std::vector<uint8_t> pixels, std::string name)
    : size_(size),
      scale_(scale),
      pixelWidth_(pixelWidth),
      pixelHeight_(pixelHeight),
      bytesPerRow_(bytesPerRow),
      pixels_(std::move(pixels)),
      name_(std::move(name)) {}

std::shared_ptr<Image> Image::imageWithSize(Size size, double scale) {
  // The negated test also catches NaN, which a plain scale <= 0 would let through.
  if (!(scale > 0)) scale = 1.0;
  const size_t w = pixelsFor(size.width, scale);
  const size_t h = pixelsFor(size.height, scale);
  // Records the pixel dimensions and row length but keeps the buffer empty, so a large blank
  // picture costs no pixel memory.
  return std::make_shared<Image>(size, scale, w, h, w * 4, std::vector<uint8_t>());
}

std::shared_ptr<Image> Image::imageWithPixels(size_t pixelWidth, size_t pixelHeight, size_t bytesPerRow,
                                              std::vector<uint8_t> rgba, double scale) {
  if (!(scale > 0)) scale = 1.0;
  // The order matters: a width of at least 1 and the row test ensure that bytesPerRow is not 0
  // before it divides. Dividing instead of multiplying avoids overflow with huge dimensions. The
  // last row must be present at its full length, padding included.
  if (pixelWidth == 0 || pixelHeight == 0 || bytesPerRow / 4 < pixelWidth ||
      rgba.size() / bytesPerRow < pixelHeight) {
    return nullptr;
  }
  const Size size{static_cast<double>(pixelWidth) / scale, static_cast<double>(pixelHeight) / scale};
  return std::make_shared<Image>(size, scale, pixelWidth, pixelHeight, bytesPerRow, std::move(rgba));
}

std::shared_ptr<Image> Image::imageWithColor(const Color& color, Size size, double scale) {
  if (!(scale > 0)) scale = 1.0;
  const size_t w = pixelsFor(size.width, scale);
  const size_t h = pixelsFor(size.height, scale);
  // imageWithPixels would return null for an empty picture; this way the caller still gets an
  // image with the requested size.
  if (w == 0 || h == 0) return imageWithSize(size, scale);
  std::vector<uint8_t> pixels(w * h * 4);
  const uint8_t rgba[4] = {channel(color.red), channel(color.green), channel(color.blue), channel(color.alpha)};
  for (size_t i = 0; i < w * h; ++i) std::copy(rgba, rgba + 4, pixels.begin() + static_cast<ptrdiff_t>(i * 4));
  // The size is derived again from whole pixels: 10.4 points at scale 1 become 10 pixels and a
  // size of 10.
  return imageWithPixels(w, h, w * 4, std::move(pixels), scale);
}

std::shared_ptr<Image> Image::imageNamed(const std::string& name) {
  Size size;
  {
    // The lock covers just the lookup; the size is copied out, so the image is built without it.
    std::lock_guard<std::mutex> lock(namedMutex);
    auto it = namedTable().find(name);
    if (it == namedTable().end()) return nullptr;
    size = it->second;
  }
  auto image = imageWithSize(size, 1.0);
  image->name_ = name;
  return image;
}

void Image::registerNamedImage(const std::string& name, Size size) {
  std::lock_guard<std::mutex> lock(namedMutex);
  // Registering a known name replaces its size; images already made keep theirs.
  namedTable()[name] = size;
}

std::vector<uint8_t> Image::pixelData() const {
  if (!pixels_.empty()) return pixels_;
  // A picture without stored pixels yields zero bytes in the same layout, so callers need no
  // special case.
  return std::vector<uint8_t>(bytesPerRow_ * pixelHeight_, 0);
}

Color Image::colorAtPixel(size_t x, size_t y) const {
  if (pixels_.empty() || x >= pixelWidth_ || y >= pixelHeight_) return Color::clearColor();
  // Rows are bytesPerRow apart, which may be more than four bytes per pixel.
  const uint8_t* p = pixels_.data() + y * bytesPerRow_ + x * 4;
  return Color{p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
}

std::shared_ptr<Image> Image::resizableImageWithCapInsets(const EdgeInsets& insets, ResizingMode mode) const {
  auto copy = std::make_shared<Image>(*this);
  copy->capInsets_ = insets;
  copy->resizable_ = true;
  copy->resizingMode_ = mode;
  return copy;
}

// Resamples with bilinear interpolation: each target pixel blends the four source pixels around
// its centre.
std::shared_ptr<Image> Image::imageDrawnInSize(Size size, double scale) const {
  if (!(scale > 0)) scale = 1.0;
  const size_t w = pixelsFor(size.width, scale);
  const size_t h = pixelsFor(size.height, scale);
  if (w == 0 || h == 0) return imageWithSize(size, scale);
  std::vector<uint8_t> out(w * h * 4, 0);
  if (!pixels_.empty()) {
    const double sx = static_cast<double>(pixelWidth_) / static_cast<double>(w);
    const double sy = static_cast<double>(pixelHeight_) / static_cast<double>(h);
    for (size_t y = 0; y < h; ++y) {
      // Maps pixel centres, not corners. From 4 rows to 2, sy is 2 and target row 0 gives 0.5 * 2
      // - 0.5 = 0.5, an even blend of source rows 0 and 1. The clamp keeps edge rows inside the
      // source.
      const double fy = std::clamp((static_cast<double>(y) + 0.5) * sy - 0.5, 0.0, double(pixelHeight_ - 1));
      const size_t y0 = static_cast<size_t>(fy);
      // On the last row both indices are the same, so the blend never reads beyond the buffer.
      const size_t y1 = std::min(y0 + 1, pixelHeight_ - 1);
      const double ty = fy - static_cast<double>(y0);
      for (size_t x = 0; x < w; ++x) {
        const double fx = std::clamp((static_cast<double>(x) + 0.5) * sx - 0.5, 0.0, double(pixelWidth_ - 1));
        const size_t x0 = static_cast<size_t>(fx);
        const size_t x1 = std::min(x0 + 1, pixelWidth_ - 1);
        const double tx = fx - static_cast<double>(x0);
        for (size_t c = 0; c < 4; ++c) {
          const auto at = [&](size_t px, size_t py) { return double(pixels_[py * bytesPerRow_ + px * 4 + c]); };
          const double top = at(x0, y0) * (1 - tx) + at(x1, y0) * tx;
          const double bottom = at(x0, y1) * (1 - tx) + at(x1, y1) * tx;
          out[(y * w + x) * 4 + c] = static_cast<uint8_t>(std::lround(top * (1 - ty) + bottom * ty));
        }
      }
    }
  }
  return imageWithPixels(w, h, w * 4, std::move(out), scale);
}

std::string Image::jpegRepresentation(double quality) const {
  if (pixelWidth_ == 0 || pixelHeight_ == 0) return "";
  const std::vector<uint8_t> rgba = pixelData();
  std::vector<uint8_t> rgb(pixelWidth_ * pixelHeight_ * 3);
  for (size_t y = 0; y < pixelHeight_; ++y) {
    for (size_t x = 0; x < pixelWidth_; ++x) {
      const uint8_t* p = rgba.data() + y * bytesPerRow_ + x * 4;
      uint8_t* q = rgb.data() + (y * pixelWidth_ + x) * 3;
      // JPEG has no alpha, so each colour is multiplied by it, as if laid over black. The 127
      // makes the division round: 200 at alpha 128 gives 25727 / 255 = 100.
      for (int c = 0; c < 3; ++c) q[c] = static_cast<uint8_t>((p[c] * p[3] + 127) / 255);
    }
  }
  // NaN counts as 0, and 0.8 becomes 80. The call below raises 0 to 1, the lowest quality on
  // libjpeg's scale.
  const int q = static_cast<int>(std::lround(std::clamp(std::isnan(quality) ? 0.0 : quality, 0.0, 1.0) * 100));
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool ok = encodeJpeg(rgb.data(), pixelWidth_, pixelHeight_, std::max(q, 1), &buffer, &size);
  std::string data;
  // Copied by length, because JPEG data contains zero bytes. On failure the result stays empty.
  if (ok && buffer) data.assign(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return data;
}

// Works in two passes with running sums, so the cost per pixel does not grow with the kernel. The
// source is read completely before the first write to dst, so both may be the same buffer. Bytes
// beyond width * 4 in a row of dst are left alone.
bool boxConvolveARGB8888(const uint8_t* src, uint8_t* dst, size_t width, size_t height, size_t rowBytes,
                         int64_t kernelHeight, int64_t kernelWidth) {
  if (!src || !dst || width == 0 || height == 0 || rowBytes / 4 < width) return false;
  // An odd side gives the box a centre pixel, with the same number of neighbours on both sides.
  if (kernelHeight < 1 || kernelWidth < 1 || kernelHeight % 2 == 0 || kernelWidth % 2 == 0) return false;
  const int64_t rx = kernelWidth / 2;
  const int64_t ry = kernelHeight / 2;
  const int64_t w = static_cast<int64_t>(width);
  const int64_t h = static_cast<int64_t>(height);
  // Horizontal sums over clamped columns, then vertical sums of those over
  // clamped rows, divided once: the exact mean of the edge-extended box.
  std::vector<uint64_t> rows(width * height * 4);
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* line = src + static_cast<size_t>(y) * rowBytes;
    for (int c = 0; c < 4; ++c) {
      uint64_t sum = 0;
      // Sums the window around column 0, where clamping repeats the edge. For columns 10, 20, 30
      // and a kernel width of 3 this is 10 + 10 + 20 = 40.
      for (int64_t k = -rx; k <= rx; ++k) sum += line[std::clamp<int64_t>(k, 0, w - 1) * 4 + c];
      for (int64_t x = 0; x < w; ++x) {
        rows[(static_cast<size_t>(y) * width + static_cast<size_t>(x)) * 4 + c] = sum;
        // Slides the window by one column after the sum is stored: in the same example 40 - 10 +
        // 30 = 60, the sum for the middle column.
        sum -= line[std::clamp<int64_t>(x - rx, 0, w - 1) * 4 + c];
        sum += line[std::clamp<int64_t>(x + rx + 1, 0, w - 1) * 4 + c];
      }
    }
  }
  const uint64_t area = static_cast<uint64_t>(kernelWidth) * static_cast<uint64_t>(kernelHeight);
  for (int64_t x = 0; x < w; ++x) {
    for (int c = 0; c < 4; ++c) {
      const auto at = [&](int64_t y) {
        return rows[(static_cast<size_t>(std::clamp<int64_t>(y, 0, h - 1)) * width + static_cast<size_t>(x)) * 4 + c];
      };
      uint64_t sum = 0;
      for (int64_t k = -ry; k <= ry; ++k) sum += at(k);
      for (int64_t y = 0; y < h; ++y) {
        // Adding half the area rounds to the nearest value: with an area of 3, a sum of 40 gives
        // 41 / 3 = 13.
        dst[static_cast<size_t>(y) * rowBytes + static_cast<size_t>(x) * 4 + c] =
            static_cast<uint8_t>((sum + area / 2) / area);
        sum -= at(y - ry);
        sum += at(y + ry + 1);
      }
    }
  }
  return true;
}

std::shared_ptr<Image> Image::imageWithJPEGData(std::string_view data, std::string* reason) {
  unsigned char* rgb = nullptr;
  size_t width = 0;
  size_t height = 0;
  char message[JMSG_LENGTH_MAX] = {0};
  const JpegDecodeOutcome outcome =
      decodeJpegRgb(reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()),
                    kMaximumDecodedSide, &rgb, &width, &height, message);
  if (outcome != kJpegDecoded) {
    // The caller may pass null when it does not need the reason; a successful decode leaves the
    // string untouched.
    if (reason) {
      *reason = std::string(outcome == kJpegTooLarge ? "too large: " : "not a readable JPEG picture: ") + message;
    }
    return nullptr;
  }
  // Widens the packed three-byte pixels to four bytes with full alpha, since JPEG carries none.
  std::vector<uint8_t> rgba(width * height * 4);
  for (size_t i = 0; i < width * height; ++i) {
    rgba[i * 4] = rgb[i * 3];
    rgba[i * 4 + 1] = rgb[i * 3 + 1];
    rgba[i * 4 + 2] = rgb[i * 3 + 2];
    rgba[i * 4 + 3] = 255;
  }
  // The decoder's buffer comes from malloc, so it is released with free once its bytes are copied.
  std::free(rgb);
  return imageWithPixels(width, height, width * 4, std::move(rgba));
}

}  // namespace platform

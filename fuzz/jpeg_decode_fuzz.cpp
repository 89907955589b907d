// JPEG bytes through the UI kit's decoder: a picture comes back whole and
// within the size limit, or nothing with a reason; a picture that decoded
// encodes again and that encoding decodes to the same size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/ui/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string reason;
  const auto image =
      platform::Image::imageWithJPEGData(std::string_view(reinterpret_cast<const char*>(data), size), &reason);
  if (!image) {
    if (reason.empty()) std::abort();
    return 0;
  }
  const size_t w = image->pixelWidth(), h = image->pixelHeight();
  if (w == 0 || h == 0 || w > platform::Image::kMaximumDecodedSide || h > platform::Image::kMaximumDecodedSide) {
    std::abort();
  }
  if (image->pixelData().size() != w * h * 4) std::abort();
  if (w * h <= 256 * 256) {
    const auto again = platform::Image::imageWithJPEGData(image->jpegRepresentation(0.8));
    if (!again || again->pixelWidth() != w || again->pixelHeight() != h) std::abort();
  }
  return 0;
}

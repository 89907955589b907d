/*
 * Derives the resized picture address by plain text editing, without parsing the URL; both public
 * methods give the same result.
 */
#include "app/data/resizable_image_url_generator.h"

#include <algorithm>
#include <cctype>

namespace {

// Byte offset where the last n characters (code points) of UTF-8 text start.
size_t lastCharactersStart(const std::string& text, size_t n) {
  size_t pos = text.size();
  while (n > 0 && pos > 0) {
    --pos;
    // UTF-8 continuation bytes are not counted, so a character is never split: the last four of
    // "/a.jpg?q=é" take five bytes and start at offset 6.
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) --n;
  }
  return pos;
}

std::optional<std::string> resized(const platform::Value& value) {
  auto text = value.stringValue();
  if (!text || text->empty()) return std::nullopt;
  std::string lowered = *text;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lowered.find(".jpg") != std::string::npos || lowered.find(".png") != std::string::npos) {
    const size_t split = lastCharactersStart(*text, 4);
    return text->substr(0, split) + "/11_100_100" + text->substr(split);
  }
  // ".jpeg" is not recognised, so "/a.jpeg" becomes "/a.jpeg/11_100_100.jpg".
  return *text + "/11_100_100.jpg";
}

}  // namespace

std::optional<std::string> ResizableImageURLGenerator::getMatchImage(const platform::Value& value) {
  return resized(value);
}

std::optional<std::string> ResizableImageURLGenerator::getNewImage(const platform::Value& value) {
  return resized(value);
}

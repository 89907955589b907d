#include "testing/flv_reader.h"

#include "testing/temp_dir.h"

namespace testing_support {
namespace {

uint32_t flvU24(const std::string& s, size_t at) {
  return (uint32_t{static_cast<uint8_t>(s[at])} << 16) | (uint32_t{static_cast<uint8_t>(s[at + 1])} << 8) |
         static_cast<uint8_t>(s[at + 2]);
}

}  // namespace

bool parseFlv(const std::string& bytes, FlvFile& out, std::string& error) {
  out = FlvFile();
  if (bytes.size() < 13 || bytes.compare(0, 3, "FLV") != 0) {
    error = "no FLV header";
    return false;
  }
  out.hasAudio = (bytes[4] & 4) != 0;
  out.hasVideo = (bytes[4] & 1) != 0;
  // The header's own size, then the previous tag size 0.
  size_t at = ((size_t{static_cast<uint8_t>(bytes[5])} << 24) | flvU24(bytes, 6)) + 4;
  while (at + 11 <= bytes.size()) {
    FlvTagRecord tag;
    tag.type = static_cast<uint8_t>(bytes[at]) & 0x1F;
    const size_t size = flvU24(bytes, at + 1);
    tag.timestamp = flvU24(bytes, at + 4) | (uint32_t{static_cast<uint8_t>(bytes[at + 7])} << 24);
    if (at + 11 + size > bytes.size()) {
      error = "a tag runs past the end";
      return false;
    }
    tag.body = bytes.substr(at + 11, size);
    at += 11 + size + 4;
    if (tag.type == 18) {
      static const std::string kName("\x02\x00\x0AonMetaData", 13);
      if (tag.body.compare(0, kName.size(), kName) == 0) out.metadataValues = tag.body.substr(kName.size());
      continue;
    }
    if (tag.type == 8 || tag.type == 9) out.tags.push_back(std::move(tag));
  }
  return true;
}

bool readFlvFile(const std::string& path, FlvFile& out, std::string& error) {
  const std::string bytes = readFile(path);
  if (bytes.empty()) {
    error = "cannot read " + path;
    return false;
  }
  return parseFlv(bytes, out, error);
}

}  // namespace testing_support

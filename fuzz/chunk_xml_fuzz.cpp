// Checksum documents from outside: parsing must never crash (deep nesting
// included), and a file cut with the document's chunk size must cover the
// whole length with contiguous pieces.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "engine/core/supernode/meta.h"
#include "engine/core/supernode/xml_guard.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  std::string problem;
  core::supernode::checkXmlMarkup(xml, core::supernode::kMaxXmlDepth, &problem);

  core::supernode::MetaData meta;
  meta.channelId = "fz";
  meta.metaUrl = "http://cdn.example/x/video/a/b.mp4";
  const int64_t length = 1 + static_cast<int64_t>(size * 997 % 200000);
  const std::map<std::string, std::string> headers = {{"content-length", std::to_string(length)}};
  check(meta.buildFromFileResponse("http://cdn.example/x/video/a/b.mp4", headers, xml));

  int64_t covered = 0;
  for (const auto& segment : meta.segments) {
    check(segment.fileOffset == covered);
    int64_t inside = 0;
    for (const auto& piece : segment.pieces) {
      check(piece.offset == inside && piece.size > 0);
      check(piece.wild || meta.verifyMethod == 1);
      inside += piece.size;
    }
    check(inside == segment.size);
    covered += segment.size;
  }
  check(covered == length);
  return 0;
}

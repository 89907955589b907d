// URL helpers on arbitrary text: decoding, splitting, normalising and
// resolving never crash, and decoding undoes encoding.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "engine/core/common/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  core::common::urlDecode(input);
  // The input is built from pointer and length, so NUL bytes and stray '%' signs are in it too,
  // and the round trip has to return them unchanged.
  if (core::common::urlDecode(core::common::urlEncode(input)) != input) std::abort();

  std::string scheme, host, directory, path, fragment;
  uint16_t port = 0;
  std::map<std::string, std::string> query;
  core::common::parseUrlFull(input, scheme, host, port, directory, path, fragment, query, false);
  core::common::parseUrlFull(input, scheme, host, port, directory, path, fragment, query, true);

  std::string normalized = input;
  const size_t changes = core::common::normalizeUrlPath(normalized);
  // Normalising may only shorten the path, and a count of zero must mean the text was left as it
  // was.
  if (normalized.size() > input.size() || (changes == 0 && normalized != input)) std::abort();

  // The input is tried first as the reference, then as the base.
  core::common::resolveUrl(input, "http://h:81/live/list.m3u8?a=1#f");
  core::common::resolveUrl("seg.ts", input);
  core::common::redactSecrets(input);
  return 0;
}

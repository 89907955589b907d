// The play routes' URL decoding on any query a local client might send:
// Base64 with spaces, deflated URLs (with the inflation cap), wrapped
// loopback play URLs. Nothing crashes, and an inflated URL never exceeds the
// cap.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "engine/core/common/encoding.h"
#include "engine/core/common/text.h"
#include "engine/core/entrance/hls_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> query;
  core::common::parsePairs(input, query, '&', '=');
  for (auto& [name, value] : query) value = core::common::urlDecode(value);

  std::string url, encoding;
  core::entrance::HlsServer::decodePlayUrl(query, url, encoding);
  const std::string given = query.count("url") ? query["url"] : std::string();
  if (encoding == "defb64" && url != given && url.size() > core::entrance::HlsServer::kMaxInflatedUrlSize)
    std::abort();

  // The same text as a Base64 url item, and wrapped once more.
  query["url"] = core::common::base64Encode(input);
  query.erase("enc");
  core::entrance::HlsServer::decodePlayUrl(query, url, encoding);
  query["url"] = core::common::base64Encode("http://127.0.0.1:6990/play?url=" + core::common::urlEncode(input));
  core::entrance::HlsServer::decodePlayUrl(query, url, encoding);
  return 0;
}

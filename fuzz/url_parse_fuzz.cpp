// URL parsing and rebuilding on arbitrary text never crash, and a rebuilt
// URL always names a scheme.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/core/supernode/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  core::supernode::Url url;
  url.parse(input);
  const std::string rebuilt = url.toString();
  if (rebuilt.find("://") == std::string::npos) std::abort();
  const std::string query = url.queryString();
  if (!query.empty() && query[0] != '?' && query[0] != '#') std::abort();

  // What callers do between parse and toString.
  url.query["tm"] = input;
  url.fragment.clear();
  url.toString();
  core::supernode::Url again;
  again.parse(rebuilt);
  again.toString();
  return 0;
}

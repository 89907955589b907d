// A player's "Range" header, any bytes: the range read from it either is
// ignored or, over any whole length, names bytes inside the body (or is
// unsatisfiable); nothing crashes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/core/common/asio.h"
#include "engine/core/entrance/front/channel_notify.h"
#include "engine/core/supernode/http_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static boost::asio::io_context io;
  auto connection = std::make_shared<core::supernode::HttpConnection>(nullptr, io);
  connection->headers["range"] = std::string(reinterpret_cast<const char*>(data), size);
  core::entrance::ChannelNotify notify("channel", 1, 0, connection);
  notify.parseRange(false);
  if (!notify.rangeFlag) return 0;
  for (const int64_t length : {int64_t{1}, int64_t{100}, int64_t{1000}, int64_t{17511}, int64_t{1} << 40}) {
    int64_t first = -1;
    int64_t last = -1;
    int64_t count = -1;
    if (!notify.computeRange(length, first, last, count)) continue;
    if (first < 0 || first > last || last >= length || count != last - first + 1) std::abort();
  }
  return 0;
}

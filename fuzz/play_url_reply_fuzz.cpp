// A play-URL service answer, read for both kinds of request: any body gives
// items only for stream keys of that kind, each once and best first, or no
// items (a failure for the caller).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/playback/jp_net_work.h"
#include "platform/foundation/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto parsed = platform::Value::parseJson(body);
  const platform::Value answer = parsed ? *parsed : platform::Value();
  (void)platform::formatText("%@", answer);  // the printed form a live failure carries
  for (const bool live : {false, true}) {
    const auto& keys = JPNetWork::streamKeys(live);
    size_t next = 0;  // items follow the order of the keys
    for (const auto& item : JPNetWork::playItemsFromAnswer(answer, live)) {
      while (next < keys.size() && keys[next] != item->bitStreamType()) ++next;
      if (next == keys.size()) std::abort();
      ++next;
      if (item->playType() != (live ? JPNetWork::kLivePlayType : JPNetWork::kVodPlayType)) std::abort();
      if (live ? item->mainUrl().has_value() : item->liveUrl().has_value()) std::abort();
    }
  }
  return 0;
}

// An engine "/state/play" reply read for the player's content-delivery
// report: any body gives a report or none, and a report always carries the
// fixed head and one piece per node of the list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/playback/jp_player.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto report = JPPlayer::cdnInfoReport(200, body, "http://cdn/a.m3u8?key=k", "v1", "t");
  if (report && report->rfind("播放url:http://cdn/a.m3u8?key=***&&播放ID:v1&&播放标题：t&&CDN信息", 0) != 0) std::abort();
  if (JPPlayer::cdnInfoReport(500, body, "", "", "")) std::abort();
  return 0;
}

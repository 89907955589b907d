// A live channel reading what its services send: the load-balancing answer
// (the text before the first NUL) with the stream's times, the first
// playlist (up to the second NUL) and a refresh (the rest), which is merged
// in; then the kept window, the player's first segment and the playlist
// window at the pseudo play time. Nothing crashes or overflows, and the
// segments stay in id order.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/core/common/asio.h"
#include "engine/core/common/clock.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/http_downloader.h"
#include "engine/core/supernode/url.h"
#include "engine/json/reader.h"
#include "engine/logic/base/manager.h"
#include "engine/logic/live/channel.h"

namespace {

struct World {
  World() {
    core::supernode::Enviroment::createInstance();
    manager = std::make_shared<logic::base::Manager>(io, *core::supernode::Enviroment::instance());
  }
  boost::asio::io_context io;
  std::shared_ptr<logic::base::Manager> manager;
};

std::string part(const std::string& input, size_t& at) {
  if (at > input.size()) return std::string();
  const size_t end = input.find('\0', at);
  const std::string out = input.substr(at, end == std::string::npos ? std::string::npos : end - at);
  at = end == std::string::npos ? input.size() + 1 : end + 1;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  const std::string gslb = part(input, at);
  const std::string first = part(input, at);
  const std::string refresh = part(input, at);

  const std::string url = "http://lb.example/gslb/live/x?stream_id=x";
  core::supernode::Url parsed;
  parsed.parse(url);
  auto channel = std::make_shared<logic::live::Channel>(url, parsed, *world.manager, world.io, nullptr);
  // The base part of the open: no requests.
  channel->logic::base::Channel::open();
  json::Reader reader;
  if (!reader.parse(gslb, channel->context().gslbData)) channel->context().gslbData = json::Value(json::objectValue);
  const int64_t now = core::common::getTimeMicros();
  channel->readStreamTimes(now);

  channel->meta().baseUrl = "http://node.example/live/x.m3u8";
  channel->meta().parseM3u8(first, 0, true);
  channel->openP2p();
  if (!channel->meta().segments.empty()) channel->setUrgentSegment(core::common::getTimeMicros(), true, channel->meta().segments.back().id);

  core::supernode::HttpDownloader downloader(world.io, channel.get());
  downloader.url = "http://node.example/live/x.m3u8?abtimeshift=1&ozmrnd=2";
  downloader.response.body = refresh;
  channel->parseMeta(&downloader);
  channel->expireSegments();
  channel->pipeline().recordAnswer(200, "OK", std::string());
  channel->fillContentType();

  for (size_t i = 1; i < channel->meta().segments.size(); ++i) {
    if (channel->meta().segments[i - 1].id > channel->meta().segments[i].id) std::abort();
  }
  channel->close();
  world.io.restart();
  world.io.poll();
  return 0;
}

// A channel reading the answers of its open pipeline from any bytes: the
// load balancer's answer (the text before the first NUL), then the meta
// answer (the rest) with the player's skip position in the first bytes.
// Nothing crashes; an accepted load-balancing answer always names a meta URL
// and a reload interval of at least 120 s.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/core/common/asio.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/http_downloader.h"
#include "engine/core/supernode/url.h"
#include "engine/logic/base/channel.h"
#include "engine/logic/base/manager.h"

namespace {

class FuzzChannel : public logic::base::Channel {
 public:
  using Channel::Channel;
  bool openP2p() override { return true; }
  void schedule(bool) override {}
};

struct World {
  World() {
    core::supernode::Enviroment::createInstance();
    manager = std::make_shared<logic::base::Manager>(io, *core::supernode::Enviroment::instance());
  }
  boost::asio::io_context io;
  std::shared_ptr<logic::base::Manager> manager;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string gslb = input.substr(0, split);
  const std::string rest = split == std::string::npos ? std::string() : input.substr(split + 1);

  const std::string url = "http://lb.example/vod/x.m3u8";
  core::supernode::Url parsed;
  parsed.parse(url);
  for (const bool direct : {false, true}) {
    auto channel =
        std::make_shared<FuzzChannel>(logic::base::Channel::kVod, url, parsed, *world.manager, world.io, nullptr);
    json::Value params(json::objectValue);
    params["direct"] = direct;
    channel->setParams(params, json::Value(json::objectValue), {});
    channel->detectMetaMode();
    if (channel->onGslbResponse(nullptr, gslb)) {
      if (channel->metaUrl().empty() || channel->pipeline().gslbReloadInterval() < 120'000'000) std::abort();
    }

    core::supernode::HttpDownloader downloader(world.io, channel.get());
    downloader.url = url;
    downloader.response.body = rest;
    if (rest.size() >= 2) {
      channel->store().skip().position = static_cast<int64_t>(static_cast<int8_t>(rest[0])) * 1'000'000'000'000'000;
      channel->store().skip().duration = static_cast<int64_t>(static_cast<int8_t>(rest[1])) * 1'000'000'000'000'000;
    }
    channel->onMetaResponse(&downloader);
  }
  return 0;
}

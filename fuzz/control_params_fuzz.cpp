// Any query items through "/control/params" (the local server's run-time
// control): nothing crashes, the reply's error code is one the route
// answers, the proxy is never set, and the custom parameters stay small
// objects of plain members.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "engine/core/common/asio.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/text.h"
#include "engine/core/entrance/hls_server.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/json/value.h"

namespace {

struct ControlWorld {
  ControlWorld() {
    core::supernode::Enviroment::createInstance();
    server = std::make_shared<core::entrance::HlsServer>(0, io, nullptr);
  }
  boost::asio::io_context io;
  std::shared_ptr<core::entrance::HlsServer> server;
};

bool plainObject(const json::Value& value) {
  if (value.type() != json::objectValue) return false;
  for (const json::Value& member : value) {
    if (member.type() == json::arrayValue || member.type() == json::objectValue) return false;
  }
  return value.toFastString().size() <= 2 * core::entrance::HlsServer::kMaxCustomParamsSize;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ControlWorld world;
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> items;
  core::common::parsePairs(input, items, '&', '=');
  for (auto& [name, value] : items) value = core::common::urlDecode(value);

  json::Value reply(json::objectValue);
  world.server->applyControlParams(items, reply);
  const int32_t code = reply.get("errorCode").asInt();
  if (code != 0 && code != 2 && code != 20) std::abort();
  const core::supernode::Enviroment& environment = *core::supernode::Enviroment::instance();
  if (!environment.globalProxyUrl().empty()) std::abort();
  if (!plainObject(environment.customContextParams) || !plainObject(environment.customMediaParams)) std::abort();
  return 0;
}

// A load-balancing answer of any shape is read within its node bound (never
// more nodes kept than the bound, nor than it listed) and stored in a channel
// context without crashing, keeps the node list it is told to keep, and its
// addresses read as "host:port" texts never need a name lookup.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "engine/core/common/network.h"
#include "engine/core/supernode/context.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/gslb_answer.h"
#include "engine/json/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  core::supernode::GslbLimits limits;
  limits.maxNodes = 3;
  core::supernode::GslbAnswerText read = core::supernode::readGslbAnswerText(input, limits);
  const json::Value& kept = read.document.get("nodelist");
  if (read.read && kept.type() == json::arrayValue && (kept.size() > 3 || kept.size() > read.listedNodes))
    std::abort();
  json::Value answer = std::move(read.document);

  core::supernode::Context context;
  json::Value first;
  first["nodelist"][0]["name"] = "kept";
  context.loadGslbResponse(first, false);
  context.loadGslbResponse(answer, true);
  if (context.gslbData.get("nodelist")[0].get("name").asString() != "kept") std::abort();
  context.loadGslbResponse(answer, false);

  core::supernode::Enviroment environment;
  environment.syncClientGeo(context);
  json::Value state(json::objectValue);
  context.toJson(state);
  environment.toJson(state);

  core::common::Ipv4Address address(input);
  address.parse(context.clientIp, false);
  address.ipString();
  return 0;
}

#pragma once
// The engine's configuration store: every setting in one flat JSON object
// whose member names are the full dotted keys ("core.entrance.hlsServer.port",
// "log.level", ...; the dots do not nest). The main service assigns the parsed
// start parameters to it once at start-up; afterwards it is only read, so it
// needs no lock.
//
// Readers test json::Value::isMember first when 0, false or "" is not their
// default, then read with one lenient conversion (asInt, asUInt, asUInt64,
// asBool, asString) and apply their own clamps.
#include "engine/core/common/singleton.h"
#include "engine/json/value.h"

namespace core::common {

class GlobalConfigure : public Singleton<GlobalConfigure> {
 public:
  GlobalConfigure() = default;
  virtual ~GlobalConfigure();

  // Null until the start-up code assigns the parameter object.
  json::Value configuration;
};

}  // namespace core::common

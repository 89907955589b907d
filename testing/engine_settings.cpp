#include "testing/engine_settings.h"

namespace testing_support {

EngineSettings::EngineSettings() {
  values_ = nlohmann::json::object();
  // Port 1 on the loopback interface: nothing listens there.
  set("core.envoriment.serviceHost.report", "127.0.0.1:1");
  set("logic.auth.timeSiteHost", "127.0.0.1:1");
  set("logic.auth.timeServerAddress", "127.0.0.1:1");
  set("tools.upnp.enabled", false);
}

EngineSettings& EngineSettings::set(const std::string& key, const std::string& value) {
  values_[key] = value;
  return *this;
}

EngineSettings& EngineSettings::set(const std::string& key, bool value) {
  values_[key] = value;
  return *this;
}

EngineSettings& EngineSettings::set(const std::string& key, int value) {
  values_[key] = value;
  return *this;
}

std::string EngineSettings::json() const { return values_.dump(); }

}  // namespace testing_support

#pragma once
// The deployment settings every engine test starts with (the JSON object of
// the start parameter "settings"): the report service and the time sites at
// a closed local port, so nothing leaves the machine, and port mapping on the
// home router off ("tools.upnp.enabled"). Only tests inside network
// namespaces they made themselves turn mapping on. Tests add the hosts of
// their own fixtures with set().
#include <string>

#include <nlohmann/json.hpp>

namespace testing_support {

class EngineSettings {
 public:
  EngineSettings();

  EngineSettings& set(const std::string& key, const std::string& value);
  EngineSettings& set(const std::string& key, const char* value) { return set(key, std::string(value)); }
  EngineSettings& set(const std::string& key, bool value);
  EngineSettings& set(const std::string& key, int value);
  // The object as JSON text.
  std::string json() const;

 private:
  nlohmann::json values_;
};

}  // namespace testing_support

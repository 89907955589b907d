#pragma once
// The deployment settings every engine test starts with (the JSON object of
// the start parameter "settings"): the report service and the time sites at
// a closed local port, so nothing leaves the machine, and port mapping on the
// home router off ("tools.upnp.enabled"). Only tests inside network
// namespaces they made themselves turn mapping on. The RTSP server's RTP
// ports are this test process's own range (rtpPortRange). Tests add the
// hosts of their own fixtures with set().
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace testing_support {

// Local UDP ports for the RTP sessions of this test process: kRtpPortCount
// ports in 25000-32767, below the system's ephemeral ports and apart from
// the engine's default range (16384-16999, which an engine running on the
// machine may hold). The process id picks where to look; the first range
// from there whose ports can all be bound on 127.0.0.1 is taken, so test
// processes running at once use ranges of their own. The same every call.
struct PortRange {
  uint32_t base = 0;
  uint32_t end = 0;  // the last port of the range
};
inline constexpr uint32_t kRtpPortCount = 64;
PortRange rtpPortRange();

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

#include "testing/engine_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace testing_support {
namespace {

constexpr uint32_t kFirstRtpPort = 25000;
constexpr uint32_t kRtpRanges = (32768 - kFirstRtpPort) / kRtpPortCount;

// Whether every port of the range can be bound (UDP, 127.0.0.1) now.
bool rangeFree(uint32_t base) {
  std::vector<int> bound;
  bool free = true;
  for (uint32_t port = base; free && port < base + kRtpPortCount; ++port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) bound.push_back(fd);
  }
  for (int fd : bound) ::close(fd);
  return free;
}

PortRange pickRtpPortRange() {
  const uint32_t first = static_cast<uint32_t>(::getpid()) % kRtpRanges;
  for (uint32_t i = 0; i < kRtpRanges; ++i) {
    const uint32_t base = kFirstRtpPort + ((first + i) % kRtpRanges) * kRtpPortCount;
    if (rangeFree(base)) return {base, base + kRtpPortCount - 1};
  }
  // None is wholly free: the process's own, whose free pairs still serve.
  const uint32_t base = kFirstRtpPort + first * kRtpPortCount;
  return {base, base + kRtpPortCount - 1};
}

}  // namespace

PortRange rtpPortRange() {
  static const PortRange range = pickRtpPortRange();
  return range;
}

EngineSettings::EngineSettings() {
  values_ = nlohmann::json::object();
  // Port 1 on the loopback interface: nothing listens there.
  set("core.envoriment.serviceHost.report", "127.0.0.1:1");
  set("logic.auth.timeSiteHost", "127.0.0.1:1");
  set("logic.auth.timeServerAddress", "127.0.0.1:1");
  set("tools.upnp.enabled", false);
  const PortRange rtp = rtpPortRange();
  set("core.entrance.rtsp.rtpPortBase", static_cast<int>(rtp.base));
  set("core.entrance.rtsp.rtpPortEnd", static_cast<int>(rtp.end));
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

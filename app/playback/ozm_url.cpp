#include "app/playback/ozm_url.h"

#include <openssl/evp.h>

#include <vector>

#include "app/playback/hardware.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/format.h"
#include "platform/net/url.h"

std::string base64_text(std::string_view text) {
  if (text.empty()) return "";
  std::vector<unsigned char> out(4 * ((text.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), n > 0 ? static_cast<size_t>(n) : 0);
}

OzmUrl::OzmUrl(std::string_view url, int port, std::string other)
    : encodedUrl_(base64_text(url)), port_(port), other_(std::move(other)) {}

std::string OzmUrl::urlForCommand(std::string_view command) const {
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/";
  url += command;
  url += "?enc=base64&url=" + platform::percentEncode(encodedUrl_);
  url += "&" + other_;
  url += "&params=" + platform::percentEncode(getDeviceParams());
  return url;
}

std::string OzmUrl::createUrl() const { return urlForCommand("%@"); }
std::string OzmUrl::play() const { return urlForCommand("play"); }
std::string OzmUrl::stop() const { return urlForCommand("play/stop"); }
std::string OzmUrl::pause() const { return urlForCommand("play/pause"); }
std::string OzmUrl::resume() const { return urlForCommand("play/resume"); }
std::string OzmUrl::statePlay() const { return urlForCommand("state/play"); }

std::string OzmUrl::getDeviceParams() {
  const platform::DeviceInfo device = platform::Device::currentDevice();
  return base64_text(platform::formatText("product=%@&platform=%@&version=%@", device.systemName, device.model,
                                          device.systemVersion));
}

std::string OzmUrl::getDeviceParams1() {
  const platform::DeviceInfo device = platform::Device::currentDevice();
  const auto mac = Hardware::macAddress();
  return base64_text(platform::formatText("model=%@&version=%@&mac=%@", device.model, device.systemVersion,
                                          mac ? platform::Value(*mac) : platform::Value()));
}

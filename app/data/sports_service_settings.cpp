#include "app/data/sports_service_settings.h"

#include <mutex>

#include "platform/foundation/environment.h"

namespace {

std::mutex settingsMutex;
std::optional<SportsServiceSettings>& installed() {
  static auto* settings = new std::optional<SportsServiceSettings>();
  return *settings;
}

void readKey(const char* key, std::string& field) {
  auto value = platform::Bundle::mainBundle().objectForInfoDictionaryKey(key).stringValue();
  if (value && !value->empty()) field = *value;
}

}  // namespace

SportsServiceSettings SportsServiceSettings::current() {
  {
    std::lock_guard<std::mutex> lock(settingsMutex);
    if (installed()) return *installed();
  }
  SportsServiceSettings settings;
  readKey("SportsResourceHost", settings.resourceHost);
  readKey("SportsUserHost", settings.userHost);
  readKey("SportsStagingHost", settings.stagingHost);
  readKey("SportsDownloadCredentialUser", settings.downloadCredentialUser);
  readKey("SportsDownloadCredentialPassword", settings.downloadCredentialPassword);
  readKey("SportsDownloadCredentialHost", settings.downloadCredentialHost);
  return settings;
}

void SportsServiceSettings::install(const std::optional<SportsServiceSettings>& settings) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  installed() = settings;
}

#include "app/data/sports_service_settings.h"

#include <mutex>

#include "platform/foundation/environment.h"
#include "platform/foundation/value.h"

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

// A positive number of the bundle (a number or its text); others keep the
// default.
void readPositive(const char* key, double& field) {
  const platform::Value value = platform::Bundle::mainBundle().objectForInfoDictionaryKey(key);
  if (!value.isNumber() && !value.isString()) return;
  const double number = value.doubleValue();
  if (number > 0) field = number;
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
  double rows = static_cast<double>(settings.maximumRowsPerReply);
  readPositive("SportsMaximumRowsPerReply", rows);
  if (rows >= 1 && rows < 1e9) settings.maximumRowsPerReply = static_cast<size_t>(rows);
  readPositive("SportsRequestDeadline", settings.requestDeadline);
  return settings;
}

void SportsServiceSettings::install(const std::optional<SportsServiceSettings>& settings) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  installed() = settings;
}

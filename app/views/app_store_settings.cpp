/*
 * Supplies the store settings and builds the two page addresses from them. Installed settings are
 * used as a whole; without them the bundle is read key by key over the defaults. One mutex guards
 * the installed value and is released before the bundle is read.
 */
#include "app/views/app_store_settings.h"

#include <mutex>

#include "platform/foundation/environment.h"

namespace {

std::mutex settingsMutex;
// Allocated once and never deleted, so it stays usable while other statics are destroyed. Callers
// must hold settingsMutex while they use the reference.
std::optional<AppStoreSettings>& installed() {
  static auto* settings = new std::optional<AppStoreSettings>();
  return *settings;
}

void readKey(const char* key, std::string& field) {
  auto value = platform::Bundle::mainBundle().objectForInfoDictionaryKey(key).stringValue();
  // An absent or empty value leaves the field's default in place.
  if (value && !value->empty()) field = *value;
}

}  // namespace

AppStoreSettings AppStoreSettings::current() {
  {
    std::lock_guard<std::mutex> lock(settingsMutex);
    if (installed()) return *installed();
  }
  AppStoreSettings settings;
  readKey("AppStoreHost", settings.host);
  readKey("AppStoreSlug", settings.slug);
  readKey("AppStoreID", settings.storeId);
  return settings;
}

void AppStoreSettings::install(const std::optional<AppStoreSettings>& settings) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  installed() = settings;
}

std::string AppStoreSettings::regionalPageURL() const {
  return "https://" + host + "/cn/app/" + slug + "/id" + storeId + "?mt=8";
}

std::string AppStoreSettings::shortPageURL() const { return "https://" + host + "/app/id" + storeId; }

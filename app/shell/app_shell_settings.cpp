/*
 * Resolves the shell's settings anew on each call: an installed set is returned whole, otherwise
 * the struct's defaults are overlaid with what the main bundle holds. Bundle values are not cached
 * here, so a changed dictionary shows at the next call.
 */
#include "app/shell/app_shell_settings.h"

#include <mutex>

#include "platform/foundation/environment.h"

namespace {

std::mutex shellSettingsMutex;
// Never deleted, so it outlives static destruction; callers hold shellSettingsMutex while using
// the reference.
std::optional<AppShellSettings>& installedShellSettings() {
  static auto* settings = new std::optional<AppShellSettings>();
  return *settings;
}

// Leaves field untouched when the key yields no string or an empty one, which is how the defaults
// survive.
void readShellSettingKey(const char* key, std::string& field) {
  auto value = platform::Bundle::mainBundle().objectForInfoDictionaryKey(key).stringValue();
  if (value && !value->empty()) field = *value;
}

}  // namespace

AppShellSettings AppShellSettings::current() {
  {
    std::lock_guard<std::mutex> lock(shellSettingsMutex);
    // Empty fields of an installed set are not filled in from the bundle.
    if (installedShellSettings()) return *installedShellSettings();
  }
  AppShellSettings settings;
  readShellSettingKey("ReachabilityHost", settings.reachabilityHost);
  readShellSettingKey("WatchTestDownloadUrl", settings.watchTestDownloadUrl);
  const platform::Value accessId = platform::Bundle::mainBundle().objectForInfoDictionaryKey("PushAccessId");
  // Checked before narrowing, since the cast would turn 4294967297 into 1; a rejected value leaves
  // the id 0.
  if (accessId.isNumber() && accessId.integerValue() > 0 && accessId.integerValue() <= UINT32_MAX) {
    settings.pushAccessId = static_cast<uint32_t>(accessId.integerValue());
  }
  readShellSettingKey("PushAppKey", settings.pushAppKey);
  readShellSettingKey("SharingAppKey", settings.sharingAppKey);
  readShellSettingKey("SharingWeiboAppKey", settings.weiboAppKey);
  readShellSettingKey("SharingWeiboRedirectUri", settings.weiboRedirectUri);
  readShellSettingKey("SharingQQAppId", settings.qqAppId);
  readShellSettingKey("SharingWeChatAppId", settings.weChatAppId);
  return settings;
}

// Passing nullopt drops the installed set, and current() reads the bundle again.
void AppShellSettings::install(const std::optional<AppShellSettings>& settings) {
  std::lock_guard<std::mutex> lock(shellSettingsMutex);
  installedShellSettings() = settings;
}

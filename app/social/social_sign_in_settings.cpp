/*
 * Supplies sign-in keys and the account host, either from a value installed by a caller or from
 * the main bundle's information dictionary. An installed value replaces the bundle's entries as a
 * whole and is not merged with them. A mutex guards the installed value; the dictionary is read
 * afresh on each call that finds none.
 */
#include "app/social/social_sign_in_settings.h"

#include <mutex>

#include "platform/foundation/environment.h"

namespace {

std::mutex signInSettingsMutex;
// Allocated once and not deleted, so it stays usable during static destruction. Callers hold
// signInSettingsMutex.
std::optional<SocialSignInSettings>& installedSignInSettings() {
  static auto* settings = new std::optional<SocialSignInSettings>();
  return *settings;
}

void readSignInSettingKey(const char* key, std::string& field) {
  auto value = platform::Bundle::mainBundle().objectForInfoDictionaryKey(key).stringValue();
  if (value && !value->empty()) field = *value;
}

}  // namespace

SocialSignInSettings SocialSignInSettings::current() {
  {
    std::lock_guard<std::mutex> lock(signInSettingsMutex);
    if (installedSignInSettings()) return *installedSignInSettings();
  }
  SocialSignInSettings settings;
  readSignInSettingKey("SocialAppKey1", settings.sinaWeiboAppKey);
  readSignInSettingKey("SocialAppKey6", settings.qqAppId);
  readSignInSettingKey("SocialAppSecret22", settings.weChatAppSecret);
  readSignInSettingKey("SocialFollowAccount", settings.followAccount);
  readSignInSettingKey("AccountWebHost", settings.accountWebHost);
  return settings;
}

void SocialSignInSettings::install(const std::optional<SocialSignInSettings>& settings) {
  std::lock_guard<std::mutex> lock(signInSettingsMutex);
  // Storing nullopt makes current() read the bundle again.
  installedSignInSettings() = settings;
}

std::optional<std::string> SocialSignInSettings::appKeyForPlatform(int platform) const {
  const std::string* key = nullptr;
  switch (platform) {
    case 1: key = &sinaWeiboAppKey; break;
    case 6: key = &qqAppId; break;
    case 22: key = &weChatAppSecret; break;
    default: break;
  }
  if (!key || key->empty()) return std::nullopt;
  return *key;
}

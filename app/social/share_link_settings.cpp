/*
 * Resolves the web hosts that share links use and builds the page addresses from them. Installed
 * values win as a whole; without them, each call to current() reads the bundle again and lays what
 * it finds over the defaults. The address methods work on the object's own copy of the hosts, so a
 * later install does not change settings already handed out.
 */
#include "app/social/share_link_settings.h"

#include <mutex>

#include "platform/foundation/environment.h"
#include "platform/net/url.h"

namespace {

std::mutex shareLinkSettingsMutex;
std::optional<ShareLinkSettings>& installedShareLinkSettings() {
  static auto* settings = new std::optional<ShareLinkSettings>();
  return *settings;
}

// A missing or empty entry leaves the field alone, so its default host stays.
void readShareLinkKey(const char* key, std::string& field) {
  auto value = platform::Bundle::mainBundle().objectForInfoDictionaryKey(key).stringValue();
  if (value && !value->empty()) field = *value;
}

}  // namespace

ShareLinkSettings ShareLinkSettings::current() {
  {
    std::lock_guard<std::mutex> lock(shareLinkSettingsMutex);
    if (installedShareLinkSettings()) return *installedShareLinkSettings();
  }
  ShareLinkSettings settings;
  readShareLinkKey("ShareAppWebHost", settings.appWebHost);
  readShareLinkKey("ShareLiveWebHost", settings.liveWebHost);
  readShareLinkKey("ShareVideoWebHost", settings.videoWebHost);
  return settings;
}

void ShareLinkSettings::install(const std::optional<ShareLinkSettings>& settings) {
  std::lock_guard<std::mutex> lock(shareLinkSettingsMutex);
  installedShareLinkSettings() = settings;
}

std::string ShareLinkSettings::appDownloadPageURL() const { return appWebHost + "/app"; }

std::string ShareLinkSettings::liveVideoPageURL(const std::string& liveId) const {
  return liveWebHost + "/live/play_sports.html?id=" + platform::percentEncode(liveId);
}

std::string ShareLinkSettings::videoPageURL(const std::string& videoId) const {
  return videoWebHost + "/ptv/vplay/" + platform::percentEncode(videoId) + ".html";
}

#pragma once
// What the application shell needs from the deployment: the host the
// reachability monitor watches, the address the companion watch's test
// download fetches, and the push and sharing services' ids. The values come
// from the main bundle's information dictionary (keys below) and fall back
// to a host and an address under ".invalid" and empty ids. No platform
// secret lives in the application; keys are never logged. Tests install
// their own values.
//
//   "ReachabilityHost", "WatchTestDownloadUrl", "PushAccessId",
//   "PushAppKey", "SharingAppKey", "SharingWeiboAppKey",
//   "SharingWeiboRedirectUri", "SharingQQAppId", "SharingWeChatAppId"
#include <cstdint>
#include <optional>
#include <string>

struct AppShellSettings {
  std::string reachabilityHost = "reachability.service.invalid";
  std::string watchTestDownloadUrl = "https://watch-download.invalid/watch-test.mp3";
  uint32_t pushAccessId = 0;
  std::string pushAppKey;
  std::string sharingAppKey;
  std::string weiboAppKey;
  std::string weiboRedirectUri;
  std::string qqAppId;
  std::string weChatAppId;

  // Installed values, else the bundle's, else the defaults.
  static AppShellSettings current();
  static void install(const std::optional<AppShellSettings>& settings);
};

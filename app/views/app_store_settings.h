#pragma once
// Where the upgrade prompt sends the user: the application's page in the
// App Store, "https://<host>/cn/app/<slug>/id<id>?mt=8" and then the short
// "https://<host>/app/id<id>". The values come from the main bundle's
// information dictionary ("AppStoreHost", "AppStoreSlug", "AppStoreID") and
// fall back to a host under ".invalid" and an empty slug and id, which the
// deployment replaces. Tests install their own values.
#include <optional>
#include <string>

struct AppStoreSettings {
  std::string host = "appstore.invalid";
  std::string slug;
  std::string storeId;

  // Installed values, else the bundle's, else the defaults.
  static AppStoreSettings current();
  static void install(const std::optional<AppStoreSettings>& settings);

  std::string regionalPageURL() const;
  std::string shortPageURL() const;
};

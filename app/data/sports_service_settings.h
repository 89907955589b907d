#pragma once
// Where the sports service lives and the credential of its download host.
// The values come from the main bundle's information dictionary (keys below)
// and fall back to the defaults: hosts under ".invalid" (the deployment sets
// the real ones), the download credential "userid" / "tulipsky", offered to
// the resource host only. Tests install their own values.
//
//   "SportsResourceHost", "SportsUserHost", "SportsStagingHost",
//   "SportsDownloadCredentialUser", "SportsDownloadCredentialPassword",
//   "SportsDownloadCredentialHost"
#include <optional>
#include <string>

struct SportsServiceSettings {
  std::string resourceHost = "http://sports-resource.invalid";
  std::string userHost = "http://sports-user.invalid";
  std::string stagingHost = "http://sports-staging.invalid";
  std::string downloadCredentialUser = "userid";
  std::string downloadCredentialPassword = "tulipsky";
  // The only server the credential is offered to; empty means the resource
  // host.
  std::string downloadCredentialHost;

  // Installed values, else the bundle's, else the defaults.
  static SportsServiceSettings current();
  static void install(const std::optional<SportsServiceSettings>& settings);

  std::string credentialHost() const { return downloadCredentialHost.empty() ? resourceHost : downloadCredentialHost; }
};

#pragma once
// Where the sports service lives, the credential of its download host and
// the bounds put on its answers. The values come from the main bundle's
// information dictionary (keys below) and fall back to the defaults: hosts
// under ".invalid" (the deployment sets the real ones), the download
// credential "userid" / "tulipsky", offered to the resource host only, 1000
// rows per answer and 60 s per request. Tests install their own values.
//
//   "SportsResourceHost", "SportsUserHost", "SportsStagingHost",
//   "SportsDownloadCredentialUser", "SportsDownloadCredentialPassword",
//   "SportsDownloadCredentialHost", "SportsMaximumRowsPerReply",
//   "SportsRequestDeadline"
#include <cstddef>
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
  // The most rows taken from one answer's list: far above the 20 a page of
  // the application asks for, so only a service that answers far more than
  // it was asked loses rows (the first ones are kept).
  // Decision 88.
  size_t maximumRowsPerReply = 1000;
  // Seconds a request may take in all, however steadily its answer comes
  // (the session's total time-out); then it fails as timed out.
  // Decision 89.
  double requestDeadline = 60.0;

  // Installed values, else the bundle's, else the defaults.
  static SportsServiceSettings current();
  static void install(const std::optional<SportsServiceSettings>& settings);

  std::string credentialHost() const { return downloadCredentialHost.empty() ? resourceHost : downloadCredentialHost; }
};

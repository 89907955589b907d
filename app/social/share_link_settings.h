#pragma once
// The service's web pages that shares link to: the app download page
// ("/app" on the product's mobile web host), the mobile live page
// ("/live/play_sports.html?id=<live id>" on the video site's mobile web
// host) and the video page ("/ptv/vplay/<video id>.html" on the video
// site's main web host). The hosts are deployment values, read from the main
// bundle's information dictionary ("ShareAppWebHost", "ShareLiveWebHost",
// "ShareVideoWebHost") and falling back to hosts under ".invalid". Tests
// install their own values.
//
// Ids come from the sports service: they are percent-encoded, so that a "/",
// "&" or "#" in one cannot change what the link points at.
#include <optional>
#include <string>

struct ShareLinkSettings {
  std::string appWebHost = "http://app-web.invalid";
  std::string liveWebHost = "http://live-web.invalid";
  std::string videoWebHost = "http://video-web.invalid";

  // Installed values, else the bundle's, else the defaults.
  static ShareLinkSettings current();
  static void install(const std::optional<ShareLinkSettings>& settings);

  std::string appDownloadPageURL() const;
  std::string liveVideoPageURL(const std::string& liveId) const;
  std::string videoPageURL(const std::string& videoId) const;
};

#pragma once
// The loopback URLs the media player and the application open on the
// engine's local server. An OzmUrl wraps one stream URL for one port:
// "http://127.0.0.1:<port>/<command>?enc=base64&url=<stream>&<extra>&params=<device>",
// where the stream URL and the device text ("product=...&platform=...&version=...")
// go in as Base64, percent-encoded so that "+", "/" and "=" reach the engine
// as they are. Each instance builds from its own values, so instances on
// different threads never mix.
#include <string>
#include <string_view>

// Standard Base64 (RFC 4648, with padding, no line breaks) of the text's
// bytes; "" for an empty text.
std::string base64_text(std::string_view text);

class OzmUrl {
 public:
  OzmUrl(std::string_view url, int port, std::string other);

  // The play URL with "%@" in place of the command.
  std::string createUrl() const;
  std::string play() const;
  std::string stop() const;
  std::string pause() const;
  std::string resume() const;
  std::string statePlay() const;

  // Base64 of "product=<system name>&platform=<model>&version=<system version>".
  static std::string getDeviceParams();
  // Base64 of "model=<model>&version=<system version>&mac=<en0 address>";
  // nothing uses it.
  static std::string getDeviceParams1();

 private:
  std::string urlForCommand(std::string_view command) const;

  std::string encodedUrl_;
  int port_;
  std::string other_;
};

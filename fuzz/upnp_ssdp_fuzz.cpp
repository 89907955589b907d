// SSDP search answers from anyone on the local network: splitting never
// crashes, and an answer is followed only when its location is an http URL
// on the sender's own private address.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/tools/upnp/upnp_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  tools::upnp::SearchAnswer answer;
  if (!tools::upnp::processSearchResult(text, answer)) return 0;
  tools::upnp::answersGatewaySearch(answer);
  const auto location = answer.headers.find("location");
  if (location == answer.headers.end()) return 0;
  std::string why;
  for (const char* sender : {"192.168.1.1", "10.0.0.1", "127.0.0.1"}) {
    const bool allowed = tools::upnp::gatewayLocationAllowed(location->second, sender, false, why);
    if (allowed && location->second.find(sender) == std::string::npos) std::abort();
    if (allowed && std::string(sender) == "127.0.0.1") std::abort();
  }
  return 0;
}

#pragma once
// Plugs the engine's tools into a local server: the content-delivery speed
// test behind "/speed/*" and the remote support session behind "/support/*",
// whose reports the server itself collects. The tools know nothing of the
// server; the adapters here give them its interfaces.
namespace core::entrance {

class HlsServer;

// Needs the environment singleton; without it nothing is plugged in.
void installToolParts(HlsServer& server);

}  // namespace core::entrance

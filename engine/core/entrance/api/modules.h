#pragma once
// The engine's modules that plug into the main service and the local server:
// the channel side of the local server ("/play" and the segment routes), the
// speed test and the support session behind their routes, the transports a
// channel's pool opens (real-time stream sessions among them), the media
// payload pools, upload pacing and the channel kinds.
// The C entry points install them once, before the first start; nothing else
// in the engine refers to them by name, so the lower libraries stay free of
// the higher ones.

namespace core::entrance {

// Installs every module; later calls do nothing. Any thread.
void installModules();

}  // namespace core::entrance

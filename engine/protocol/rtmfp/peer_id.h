#pragma once
// Peer ids of the RTMFP transport and the transport's fixed values.
//
// A peer id is the 32 bytes the rendezvous server knows a peer by (the
// SHA-256 of its certificate); its text form is 64 lower-case hexadecimal
// digits. Ids come from discovery answers and from other peers, so the text
// form is read strictly: 64 hexadecimal digits of either case, nothing else.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace core::supernode {
class Enviroment;
}

namespace protocol::rtmfp {

using PeerId = std::array<uint8_t, 32>;

// The id of a 64-digit text (either case); nullopt, with an ERROR line, for
// anything else.
std::optional<PeerId> parsePeerId(const std::string& text);
// 64 lower-case hexadecimal digits, high nibble first.
std::string peerIdText(const PeerId& id);
// The 32 bytes at id.
PeerId peerIdOf(const uint8_t* id);

struct Settings {
  // Plays in flight per manager.
  static constexpr uint32_t maxConnectingStreams() { return 15; }
  // A peer session's keep-alive tick, and the idle ticks before it is dropped.
  static constexpr int64_t sessionTickMs() { return 3000; }
  static constexpr int32_t sessionIdleTicks() { return 15; }
  // The "name" of every piece message, and the data message names.
  static constexpr const char* pipeMessageName() { return "1.1.1.1"; }
  static constexpr const char* pipeMethod() { return "pipeprocess"; }
  static constexpr const char* streamMethod() { return "rtlstream"; }
  // Discovery: back-off step and ceiling, the shortest heart beat, and the
  // server's call that lists peers.
  static constexpr int64_t retryStepMs() { return 3000; }
  static constexpr int64_t retryMaxMs() { return 120000; }
  static constexpr uint32_t heartbeatMinMs() { return 30000; }
  static constexpr const char* peerListMethod() { return "setPeerList"; }
  // The peer selector's default host: the environment's "selector" role.
  static std::string defaultSelectorHost(const core::supernode::Enviroment& environment);
  // 1 for "vod", 2 for a live play type ("live", or "liv" as live channels
  // name themselves), 0 otherwise.
  static int32_t playTypeCode(const std::string& playType);

  // What peers and discovery answers can make a manager hold: peer ids
  // waiting for a play (a multiple of maxPeers), and the ids taken from one
  // list of another peer or of the server (a multiple of maxPeers).
  static constexpr int32_t pendingIdsPerPeer() { return 4; }
  static constexpr int32_t listedIdsPerPeer() { return 2; }
};

}  // namespace protocol::rtmfp

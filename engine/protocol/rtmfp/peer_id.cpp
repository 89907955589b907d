#include "engine/protocol/rtmfp/peer_id.h"

#include <cstring>

#include "engine/core/common/log.h"
#include "engine/core/supernode/enviroment.h"

namespace protocol::rtmfp {
namespace {

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<PeerId> parsePeerId(const std::string& text) {
  PeerId id{};
  bool valid = text.size() == 2 * id.size();
  for (size_t i = 0; valid && i < id.size(); ++i) {
    const int high = hexDigitValue(text[2 * i]);
    const int low = hexDigitValue(text[2 * i + 1]);
    valid = high >= 0 && low >= 0;
    id[i] = static_cast<uint8_t>(high << 4 | low);
  }
  if (!valid) {
    // The text came from another party: show its length, not its bytes.
    ENGINE_LOG(error, "protocol::rtmfp::parsePeerId(%d)::Invalid peer id of %d characters, 64 hex digits expected",
               __LINE__, static_cast<int>(text.size()));
    return std::nullopt;
  }
  return id;
}

std::string peerIdText(const PeerId& id) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * id.size());
  for (const uint8_t byte : id) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

PeerId peerIdOf(const uint8_t* bytes) {
  PeerId id{};
  if (bytes != nullptr) std::memcpy(id.data(), bytes, id.size());
  return id;
}

std::string Settings::defaultSelectorHost(const core::supernode::Enviroment& environment) {
  return environment.defaultHost(core::supernode::Enviroment::kSelectorRole);
}

int32_t Settings::playTypeCode(const std::string& playType) {
  if (playType == "vod") return 1;
  if (playType == "live" || playType == "liv") return 2;
  return 0;
}

}  // namespace protocol::rtmfp

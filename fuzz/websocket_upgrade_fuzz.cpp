// The upgrade-head parsers on arbitrary bytes: finding the head end stays
// within its limit, request and answer heads parse without crashing, a
// request's path is the front of its target, and escaped request targets
// carry no byte that could break a request line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/core/supernode/websocket_protocol.h"

namespace ws = core::supernode::websocket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  size_t blockLength = 0;
  std::string_view block = input;
  if (ws::findHead(input.data(), input.size(), blockLength) == ws::HeadStatus::kComplete) {
    if (blockLength + 4 > ws::kMaxHeadLength || input.compare(blockLength, 4, "\r\n\r\n") != 0) std::abort();
    block = std::string_view(input.data(), blockLength);
  }

  ws::Head head;
  if (ws::parseHead(block, head) == ws::HeadError::kNone) {
    for (const auto& [name, value] : head.headers) {
      for (const char c : name) {
        if (c >= 'A' && c <= 'Z') std::abort();
      }
    }
  }

  ws::UpgradeRequest request;
  if (ws::parseUpgradeRequest(block, request) == ws::HeadError::kNone) {
    if (request.target.compare(0, request.path.size(), request.path) != 0) std::abort();
    if (ws::acceptKey(request.key).size() != 28) std::abort();
  }

  for (const char c : ws::escapeRequestTarget(input)) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte <= 0x20 || byte == 0x7F) std::abort();
  }
  for (const char c : ws::escapeHeaderText(input)) {
    if (c == '\r' || c == '\n') std::abort();
  }
  return 0;
}

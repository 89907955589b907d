// NAT-PMP answers from the gateway: the check reads no byte past the
// datagram and passes only answers long enough for their opcode.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/tools/upnp/natpmp_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the datagram's size, so a read past it is caught.
  const std::vector<uint8_t> datagram(data, data + size);
  tools::upnp::NatPmpAnswer answer;
  const int check = tools::upnp::checkNatPmpAnswer(datagram.data(), datagram.size(), answer);
  if (check == 0) {
    const size_t needed = answer.opcode == tools::upnp::kNatPmpAddressAnswer ? 12 : 16;
    if (size < needed || answer.version != 0 || answer.result != 0) std::abort();
  }
  return 0;
}

#pragma once
// The receive window a TCP peer last advertised to this end of a connection,
// as the kernel heard it (TCP_INFO). A peer that does not read ends with a
// window of 0, and from then on takes nothing until it reads: the sender's
// probes of a closed window carry no bytes. Before that, its system may
// still take bytes now and then (what it holds compacted), which a sender
// would take for reading.

#include <cstdint>
#include <optional>

namespace testing_support {

// Bytes the peer of the connected socket fd leaves room for; nothing when
// the kernel does not say.
std::optional<uint32_t> peerReceiveWindow(int fd);

}  // namespace testing_support

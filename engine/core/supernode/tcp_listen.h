#pragma once
// Opening the listening socket of one of the engine's TCP servers.
#include <cstdint>
#include <functional>

#include "engine/core/common/asio.h"

namespace core::supernode {

// The step at which opening a listening socket failed.
enum class ListenStep { kDone, kOpen, kBind, kListen };

// Opens the acceptor for the endpoint, binds it and listens. Two sockets
// that both ask for SO_REUSEADDR may be bound to one port that neither
// listens on yet, so another program can take the port between the bind and
// the listen: that listen fails as a bind to a taken port does, and the
// caller treats a failed bind and a failed listen alike. On failure the
// acceptor is closed and error says why.
// Decision 204.
ListenStep listenAt(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint,
                    bool reuseAddress, int backlog, boost::system::error_code& error);

// Runs between the bind and the listen with the bound port (tests: another
// socket takes the port there). Null removes it.
void setAfterBindForTesting(std::function<void(uint16_t port)> hook);

}  // namespace core::supernode

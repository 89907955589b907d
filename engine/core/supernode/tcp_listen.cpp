/*
 * Takes an acceptor through open, reuse option, bind and listen in that order, and names the first
 * step that fails.
 */
#include "engine/core/supernode/tcp_listen.h"

#include <utility>

namespace core::supernode {
namespace {

std::function<void(uint16_t)>& afterBindHook() {
  static std::function<void(uint16_t)> hook;
  return hook;
}

}  // namespace

void setAfterBindForTesting(std::function<void(uint16_t port)> hook) { afterBindHook() = std::move(hook); }

ListenStep listenAt(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint,
                    bool reuseAddress, int backlog, boost::system::error_code& error) {
  // Closes into an error code of its own, so that the caller still gets the error of the step that
  // failed.
  const auto fail = [&](ListenStep step) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return step;
  };
  // An open acceptor cannot be opened again; an error from this close is cleared, as it says
  // nothing about the new socket.
  if (acceptor.is_open()) acceptor.close(error);
  error.clear();
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(reuseAddress), error);
  if (error) return fail(ListenStep::kOpen);
  acceptor.bind(endpoint, error);
  if (error) return fail(ListenStep::kBind);
  if (afterBindHook()) {
    boost::system::error_code ignored;
    afterBindHook()(acceptor.local_endpoint(ignored).port());
  }
  acceptor.listen(backlog, error);
  if (error) return fail(ListenStep::kListen);
  return ListenStep::kDone;
}

}  // namespace core::supernode

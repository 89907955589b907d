#pragma once
// Every name look-up of the engine: the system's getaddrinfo, run on a
// small shared set of threads of this file's own, never on the event loop
// and never on a thread that the event loop's end waits for. A look-up that
// hangs (a name server that never answers) holds only its thread: the loop
// that asked is told nothing more once it is being freed, and the thread
// ends by itself when getaddrinfo returns, touching only what it shares
// with the request (the look-up's own state and the link to the loop, which
// the loop's end cuts).
//
// NameResolver has the shape of asio's resolver: look-ups in flight at
// once, each answered once on the loop, with operation_aborted after
// cancel() or the resolver's end while the loop runs; handlers the loop
// never ran are destroyed when it is freed, without being called.
#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/asio.h"

namespace core::common {

// getaddrinfo's shape. Tests install a stand-in for the system's resolver
// (one that holds a name, say); the answers it gives are freed with
// freeaddrinfo, so a stand-in that answers takes them from getaddrinfo.
using NameLookupFunction = int (*)(const char* host, const char* service, const struct addrinfo* hints,
                                   struct addrinfo** result);
// nullptr puts getaddrinfo back.
void setNameLookupFunction(NameLookupFunction function);

// The threads running look-ups now (each ends once the queue is empty).
size_t nameLookupThreads();
// Look-ups run at once at most; more wait in order.
inline constexpr size_t kNameLookupThreads = 8;

class NameResolver {
 public:
  struct Query {
    std::string host;
    std::string service;
    int family = AF_UNSPEC;  // AF_INET for IPv4 only
    int socketType = SOCK_STREAM;
    int flags = 0;  // AI_* as getaddrinfo takes them
  };
  // error as asio's resolver names it; the endpoints in the system's order
  // (the port is the service's).
  using Handler = std::function<void(const boost::system::error_code& error,
                                     const std::vector<boost::asio::ip::tcp::endpoint>& endpoints)>;

  explicit NameResolver(boost::asio::io_context& io);
  ~NameResolver();  // cancels
  NameResolver(const NameResolver&) = delete;
  NameResolver& operator=(const NameResolver&) = delete;

  void resolve(Query query, Handler handler);
  // Every look-up in flight is answered with operation_aborted.
  void cancel();

  struct Request;
  struct LoopLink;

 private:
  boost::asio::io_context& io_;
  std::vector<std::shared_ptr<Request>> requests_;  // not yet answered, as far as this side knows
};

}  // namespace core::common

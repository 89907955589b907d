#pragma once
// Every name look-up of the engine: the system's getaddrinfo, run on
// threads of this file's own, never on the event loop and never on a thread
// that the event loop's end waits for. A look-up that hangs (a name server
// that never answers) holds only its thread: the loop that asked is told
// nothing more once it is being freed, and the thread ends by itself when
// getaddrinfo returns, touching only what it shares with the requests (the
// look-up's own state and the links to the loops, which the loops' ends
// cut).
//
// One look-up runs per name (host, family, socket type, flags, and the
// service unless it is a port number): every request of a name whose
// look-up is out joins it and gets its answer, with its own port.
//
// The engine's own services retry their names on timers of their own; a
// name whose look-up failed for want of an answer (try again, no recovery,
// a system error) is refused to them at once, as "try again", for a while
// after (kLookupBackoffFirstMicros, doubling up to kLookupBackoffMostMicros,
// on the engine clock). The user's requests never wait on it: each reaches
// the system's resolver (joined to a look-up of the name already out). The
// wait ends at the name's next answer or "not found", at any answer of a
// look-up that started after the name failed (the name server answers
// again), and at a network change (networkChanged()).
//
// The engine's own services look names up in a class of their own, which
// runs at most kServiceLookupThreads look-ups at once; the user's plays,
// downloads, real-time sources and peers use every thread up to
// kNameLookupThreads, and a freed thread takes a waiting user's look-up
// first.
//
// NameResolver has the shape of asio's resolver: look-ups in flight at
// once, each answered once on the loop, with operation_aborted after
// cancel() or the resolver's end while the loop runs; handlers the loop
// never ran are destroyed when it is freed, without being called.
#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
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
// nullptr puts getaddrinfo back. Either way the back-off of failed names
// starts afresh.
void setNameLookupFunction(NameLookupFunction function);
// The device's network changed (its type, its reachability): every name
// the services wait on is asked again at their next request.
void networkChanged();

// What a failed look-up of host says, for logs and the causes callers hand
// on: "the name server did not answer for <host>" for a look-up that got no
// answer (try again, or refused by the services' wait), "host name <host>
// not found" only when the name server said so (or the answer held no
// address), else "name lookup of <host> failed: <the error's text>". The
// host is written as given; callers print it safely.
std::string lookupFailureText(const std::string& host, const boost::system::error_code& error);

// The look-ups out now (running or waiting for a thread): tests look at the
// class each was asked in.
struct NameLookupOut {
  std::string host;
  bool engineService = false;
  bool running = false;
};
std::vector<NameLookupOut> nameLookupsOut();

// The threads running look-ups now (each ends once no look-up it may run
// waits).
size_t nameLookupThreads();
// Look-ups run at once at most, in all and for the engine's own services;
// more wait in order, in their class's queue.
inline constexpr size_t kNameLookupThreads = 64;
inline constexpr size_t kServiceLookupThreads = 4;
// How long a name whose look-up got no answer is answered with that
// failure, the first time and at most (doubling in between).
inline constexpr int64_t kLookupBackoffFirstMicros = 2'000'000;
inline constexpr int64_t kLookupBackoffMostMicros = 60'000'000;

class NameResolver {
 public:
  struct Query {
    std::string host;
    std::string service;
    int family = AF_UNSPEC;  // AF_INET for IPv4 only
    int socketType = SOCK_STREAM;
    int flags = 0;  // AI_* as getaddrinfo takes them
    // A look-up for the engine's own services (time, load balancing,
    // reports, trackers, port mapping...), which never holds a user's.
    bool engineService = false;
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
  struct Job;

 private:
  boost::asio::io_context& io_;
  std::vector<std::shared_ptr<Request>> requests_;  // not yet answered, as far as this side knows
};

}  // namespace core::common

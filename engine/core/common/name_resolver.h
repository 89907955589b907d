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
// look-up is out joins it and gets its answer, with its own port. A network
// change (networkChanged()) ends that: a request after it never joins a
// look-up asked before it, it asks anew; the earlier look-up runs out on its
// own, on a thread counted apart, and answers only the requests that joined
// it.
//
// The engine's own services retry their names on timers of their own; a
// name whose look-up failed for want of an answer (try again, no recovery,
// a system error, no network) is refused to them at once, with that
// failure, for a while after (kLookupBackoffFirstMicros, doubling up to
// kLookupBackoffMostMicros, on the engine clock). The user's requests never
// wait on it: each reaches the system's resolver (joined to a look-up of the
// name already out). The wait ends at the name's own next answer or "not
// found" and at a network change; a failure of a look-up asked before the
// change counts for nothing.
//
// Threads: the engine's own services look names up in a class of their
// own, which runs at most kServiceLookupThreads look-ups at once; the
// user's plays, downloads, real-time sources and peers use every place up
// to kNameLookupThreads, and a freed place takes a waiting user's look-up
// first. The places count look-ups that a request still waits for: one
// whose requests have all gone (cancelled, their loop freed) runs out on a
// thread counted apart, up to kAbandonedLookupThreads of them (past that it
// keeps its place until one of those ends); so does one asked on an earlier
// network, which nobody can join any more, up to
// kEarlierNetworkLookupThreads. Names the device answers itself never wait
// behind the name server: a literal address (an IPv6 one in a URL's
// brackets too) is read at once, without a thread, and "localhost" (with
// the names below it) and the names of the hosts file are looked up in a
// class of their own (kLocalLookupThreads).
//
// The hosts file is looked at (stat) at most once a second, on a thread of
// its own, and read again there when it changed; a look-up asks only the
// names of its last read, so it never waits for the file: while the first
// read is under way, a name of the file is asked in its usual class. The
// file is read to its end, whatever its length, keeping up to
// kHostsFileMostNames names.
//
// NameResolver has the shape of asio's resolver: look-ups in flight at
// once, each answered once on the loop, with operation_aborted after
// cancel() or the resolver's end while the loop runs; handlers the loop
// never ran are destroyed when it is freed, without being called.
// Decisions 145, 146, 162, 170, 171 and 201.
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
// The device's network changed (its type, its reachability): a request
// from now on asks the system anew rather than joining a look-up already
// out, and every name the services wait on is asked again at their next
// request.
// Decisions 162, 170 and 201.
void networkChanged();
// The hosts file whose names are looked up in the local class ("" puts
// /etc/hosts back). Its names are forgotten until the next look-up has it
// read again.
void setHostsFile(const std::string& path);
// Called on the thread that reads the hosts file, before each read: tests
// hold a read with it. nullptr: none.
void setHostsFileReadHook(void (*hook)());
// What the hosts file cost so far: its looks (a stat each) and its reads,
// and whether one is under way.
struct HostsFileWork {
  uint64_t looks = 0;
  uint64_t reads = 0;
  bool underWay = false;
};
HostsFileWork hostsFileWork();
// How often the hosts file is looked at, at most (engine clock).
// Decision 200.
inline constexpr int64_t kHostsFileLookMicros = 1'000'000;
// The most names of the hosts file kept (8 bytes each): a read that meets
// more stops there and says so in the log, once per change of the file.
// Decision 227.
inline constexpr size_t kHostsFileMostNames = size_t{1} << 21;
// Tests lower the most names kept for the reads that start from now on; 0
// puts kHostsFileMostNames back.
void setHostsFileMostNames(size_t most);

// What a failed look-up of host says, for logs and the causes callers hand
// on: "the name server did not answer for <host>" for a look-up that got no
// answer (try again, or refused by the services' wait), "no network: the
// device has no address to reach the name server for <host>" for one that
// failed on a device with no address but loopback (network_down),
// "host name <host> not found" only when the name server said so (or the
// answer held no address), "<host> is an IPv6 address, which this
// connection does not take" for a literal of a family the look-up did not
// ask for (address_family_not_supported), else "name lookup of <host>
// failed: <the error's text>". The host is written as given; callers print
// it safely.
// Decisions 162 and 172.
std::string lookupFailureText(const std::string& host, const boost::system::error_code& error);

// The address a host written as one names: IPv4, or IPv6 bare or in the
// brackets a URL writes it in; error is set for a name.
// Decision 202.
boost::asio::ip::address literalAddress(const std::string& host, boost::system::error_code& error);

// The look-ups out now (running or waiting for a thread): tests look at the
// class each was asked in.
struct NameLookupOut {
  std::string host;
  bool engineService = false;
  bool running = false;
  bool abandoned = false;       // nobody waits: running on a thread counted apart
  bool earlierNetwork = false;  // asked on an earlier network, on a thread counted apart
  bool local = false;           // a name the device answers itself (localhost, the hosts file)
};
std::vector<NameLookupOut> nameLookupsOut();

// The threads running look-ups now (each ends once no look-up it may run
// waits).
size_t nameLookupThreads();
// Look-ups run at once at most, in all and for the engine's own services;
// more wait in order, in their class's queue.
// Decisions 146 and 171.
inline constexpr size_t kNameLookupThreads = 64;
inline constexpr size_t kServiceLookupThreads = 4;
// Threads left to look-ups that nobody waits for any more, beside the
// places above.
// Decision 171.
inline constexpr size_t kAbandonedLookupThreads = 128;
// Threads left to look-ups asked on an earlier network, beside all of the
// above: every look-up one network can hold, so that a change frees every
// place.
// Decision 201.
inline constexpr size_t kEarlierNetworkLookupThreads = kNameLookupThreads + kAbandonedLookupThreads;
// Look-ups of names the device answers itself, beside all of the above.
// Decision 171.
inline constexpr size_t kLocalLookupThreads = 8;
// How long a name whose look-up got no answer is answered with that
// failure, the first time and at most (doubling in between).
// Decisions 146 and 162.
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
    // Decisions 146 and 162.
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

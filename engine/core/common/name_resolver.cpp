#include "engine/core/common/name_resolver.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

namespace core::common {

// What the look-ups of one event loop share with it. The loop's end cuts
// it (io becomes null): from then on nothing is posted to the loop, and the
// handlers of look-ups still running are destroyed by the cut, on the
// thread that frees the loop.
struct NameResolver::LoopLink {
  std::mutex mutex;
  boost::asio::io_context* io = nullptr;
  // Look-ups not yet answered, cancelled or cut (a look-up in this set is
  // held by the queue or by its thread).
  std::unordered_set<Request*> pending;
};

struct NameResolver::Request {
  Query query;
  std::shared_ptr<LoopLink> link;
  // Under link->mutex:
  bool settled = false;  // answered, cancelled or cut
  Handler handler;
  // The loop runs on while the look-up is out, as for asio's own.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
};

namespace {

using tcp = boost::asio::ip::tcp;

std::atomic<NameLookupFunction> g_nameLookupFunction{nullptr};

// One per event loop, made by the first resolver of the loop; its shutdown
// is the first part of freeing the loop, before the loop's own queue goes.
class LookupLinkService : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit LookupLinkService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), link(std::make_shared<NameResolver::LoopLink>()) {
    link->io = &static_cast<boost::asio::io_context&>(context);
  }

  void shutdown() override;

  const std::shared_ptr<NameResolver::LoopLink> link;
};

boost::asio::execution_context::id LookupLinkService::id;

// The look-up threads and their queue. Never freed: a thread may still be
// in getaddrinfo when the program ends.
struct LookupThreads {
  std::mutex mutex;
  std::deque<std::shared_ptr<NameResolver::Request>> queue;
  size_t running = 0;
};

LookupThreads& lookupThreads() {
  static LookupThreads* const threads = new LookupThreads;
  return *threads;
}

// getaddrinfo's failures as asio's resolver names them.
boost::system::error_code lookupError(int code, int savedErrno) {
  switch (code) {
    case 0:
      return {};
    case EAI_AGAIN:
      return boost::asio::error::host_not_found_try_again;
    case EAI_BADFLAGS:
      return boost::asio::error::invalid_argument;
    case EAI_FAIL:
      return boost::asio::error::no_recovery;
    case EAI_FAMILY:
      return boost::asio::error::address_family_not_supported;
    case EAI_MEMORY:
      return boost::asio::error::no_memory;
    case EAI_NONAME:
#if defined(EAI_ADDRFAMILY)
    case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && (EAI_NODATA != EAI_NONAME)
    case EAI_NODATA:
#endif
      return boost::asio::error::host_not_found;
    case EAI_SERVICE:
      return boost::asio::error::service_not_found;
    case EAI_SOCKTYPE:
      return boost::asio::error::socket_type_not_supported;
    default:  // EAI_SYSTEM
      return boost::system::error_code(savedErrno, boost::asio::error::get_system_category());
  }
}

// Hands the answer to the loop, once; nothing when the look-up was
// cancelled or its loop is gone.
void settleLookup(NameResolver::Request& request, const boost::system::error_code& error,
                  std::vector<tcp::endpoint> endpoints) {
  NameResolver::LoopLink& link = *request.link;
  std::lock_guard<std::mutex> lock(link.mutex);
  if (request.settled || link.io == nullptr) return;
  request.settled = true;
  link.pending.erase(&request);
  boost::asio::post(*link.io, [handler = std::move(request.handler), work = std::move(*request.work), error,
                               endpoints = std::move(endpoints)]() { handler(error, endpoints); });
  request.work.reset();
}

bool lookupWanted(NameResolver::Request& request) {
  std::lock_guard<std::mutex> lock(request.link->mutex);
  return !request.settled;
}

void runLookup(NameResolver::Request& request) {
  const NameResolver::Query& query = request.query;
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_flags = query.flags;
  hints.ai_family = query.family;
  hints.ai_socktype = query.socketType;
  hints.ai_protocol = query.socketType == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP;
  NameLookupFunction function = g_nameLookupFunction.load();
  if (function == nullptr) function = &::getaddrinfo;
  struct addrinfo* result = nullptr;
  errno = 0;
  const int code = function(query.host.empty() ? nullptr : query.host.c_str(),
                            query.service.empty() ? nullptr : query.service.c_str(), &hints, &result);
  const boost::system::error_code error = lookupError(code, errno);
  std::vector<tcp::endpoint> endpoints;
  if (code == 0) {
    for (const struct addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
      if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) || entry->ai_addr == nullptr ||
          entry->ai_addrlen > sizeof(struct sockaddr_in6))
        continue;
      tcp::endpoint endpoint;
      endpoint.resize(static_cast<size_t>(entry->ai_addrlen));
      std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
      endpoints.push_back(endpoint);
    }
  }
  if (result != nullptr) freeaddrinfo(result);
  settleLookup(request, error, std::move(endpoints));
}

void lookupThread() {
  LookupThreads& threads = lookupThreads();
  for (;;) {
    std::shared_ptr<NameResolver::Request> request;
    {
      std::lock_guard<std::mutex> lock(threads.mutex);
      if (threads.queue.empty()) {
        --threads.running;
        return;
      }
      request = std::move(threads.queue.front());
      threads.queue.pop_front();
    }
    if (lookupWanted(*request)) runLookup(*request);
  }
}

void LookupLinkService::shutdown() {
  std::vector<NameResolver::Handler> dropped;
  std::lock_guard<std::mutex> lock(link->mutex);
  link->io = nullptr;
  for (NameResolver::Request* request : link->pending) {
    request->settled = true;
    dropped.push_back(std::move(request->handler));
    request->work.reset();
  }
  link->pending.clear();
  // The handlers go after the lock (declared first, destroyed last): what
  // they hold may end resolvers, which cancel and find the link cut.
}

}  // namespace

void setNameLookupFunction(NameLookupFunction function) { g_nameLookupFunction.store(function); }

size_t nameLookupThreads() {
  LookupThreads& threads = lookupThreads();
  std::lock_guard<std::mutex> lock(threads.mutex);
  return threads.running;
}

NameResolver::NameResolver(boost::asio::io_context& io) : io_(io) {}

NameResolver::~NameResolver() { cancel(); }

void NameResolver::resolve(Query query, Handler handler) {
  auto request = std::make_shared<Request>();
  request->query = std::move(query);
  request->link = boost::asio::use_service<LookupLinkService>(io_).link;
  request->handler = std::move(handler);
  request->work.emplace(io_.get_executor());
  {
    std::lock_guard<std::mutex> lock(request->link->mutex);
    request->link->pending.insert(request.get());
  }
  std::erase_if(requests_, [](const std::shared_ptr<Request>& earlier) {
    std::lock_guard<std::mutex> lock(earlier->link->mutex);
    return earlier->settled;
  });
  requests_.push_back(request);

  LookupThreads& threads = lookupThreads();
  bool started = true;
  {
    std::lock_guard<std::mutex> lock(threads.mutex);
    threads.queue.push_back(request);
    if (threads.running < kNameLookupThreads) {
      ++threads.running;
      try {
        std::thread(lookupThread).detach();
      } catch (const std::system_error&) {
        --threads.running;
        started = threads.running > 0;
        if (!started) threads.queue.pop_back();
      }
    }
  }
  // No thread could be made and none runs: answered at once, as a passing
  // shortage.
  if (!started) settleLookup(*request, boost::system::error_code(EAGAIN, boost::system::system_category()), {});
}

void NameResolver::cancel() {
  std::vector<std::shared_ptr<Request>> requests;
  requests.swap(requests_);
  for (const std::shared_ptr<Request>& request : requests)
    settleLookup(*request, boost::asio::error::operation_aborted, {});
}

}  // namespace core::common

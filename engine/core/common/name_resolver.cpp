#include "engine/core/common/name_resolver.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/core/common/clock.h"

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
  // The port set on every answer (the service's number), or -1 when the
  // answers carry the service's own.
  int port = -1;
  // Under link->mutex:
  bool settled = false;  // answered, cancelled or cut
  Handler handler;
  // The loop runs on while the look-up is out, as for asio's own.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
};

// One look-up of a name, shared by every request of that name while it is
// out.
struct NameResolver::Job {
  std::string key;
  Query query;  // the first request's, as getaddrinfo is asked
  int64_t startedAt = 0;  // engine clock, when it was asked for
  // Under the look-ups' mutex:
  bool engineService = false;  // the class it waits or runs in
  bool running = false;
  std::vector<std::shared_ptr<Request>> waiting;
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

// A name whose last look-up got no answer: asked again only after until.
struct LookupBackoff {
  int64_t failedAt = 0;
  int64_t until = 0;
  int64_t step = 0;
};

// Failed names kept at most before those whose wait is over are dropped.
constexpr size_t kBackoffsKept = 256;

// The look-ups out, their queues, their threads and the failed names. Never
// freed: a thread may still be in getaddrinfo when the program ends. Lock
// order: this mutex, then a loop link's.
struct Lookups {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<NameResolver::Job>> jobs;
  std::deque<std::shared_ptr<NameResolver::Job>> userQueue;
  std::deque<std::shared_ptr<NameResolver::Job>> serviceQueue;
  size_t running = 0;         // threads, each running one job
  size_t serviceRunning = 0;  // of them, jobs of the engine's services
  std::unordered_map<std::string, LookupBackoff> backoffs;
};

Lookups& lookups() {
  static Lookups* const state = new Lookups;
  return *state;
}

// The port a service names by number.
std::optional<uint16_t> numericPort(const std::string& service) {
  if (service.empty() || service.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : service) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// What makes two requests one look-up; a port number stays out of it.
std::string lookupKey(const NameResolver::Query& query, bool numericService) {
  std::string key = std::to_string(query.host.size()) + ":" + query.host + "|" + std::to_string(query.family) + "|" +
                    std::to_string(query.socketType) + "|" + std::to_string(query.flags);
  if (!numericService) key += "|" + query.service;
  return key;
}

// Failures that say no name server answered (rather than that the name has
// no address): the name is not asked again for a while.
bool unanswered(int code) { return code == EAI_AGAIN || code == EAI_FAIL || code == EAI_SYSTEM; }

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

bool settled(NameResolver::Request& request) {
  std::lock_guard<std::mutex> lock(request.link->mutex);
  return request.settled;
}

// Answers every request of a finished (or failed to start) job.
void answerJob(std::vector<std::shared_ptr<NameResolver::Request>> waiting, const boost::system::error_code& error,
               const std::vector<tcp::endpoint>& endpoints) {
  for (const std::shared_ptr<NameResolver::Request>& request : waiting) {
    std::vector<tcp::endpoint> answer = endpoints;
    if (request->port >= 0) {
      for (tcp::endpoint& endpoint : answer) endpoint.port(static_cast<uint16_t>(request->port));
    }
    settleLookup(*request, error, std::move(answer));
  }
}

// Under the mutex: the job leaves the table; its requests are handed back.
std::vector<std::shared_ptr<NameResolver::Request>> endJob(Lookups& state, NameResolver::Job& job) {
  const auto entry = state.jobs.find(job.key);
  if (entry != state.jobs.end() && entry->second.get() == &job) state.jobs.erase(entry);
  return std::move(job.waiting);
}

// Under the mutex: how a finished look-up leaves its name. An answer (an
// address or "not found") also says the name server answers again, so the
// names that failed before this look-up was asked for wait no longer.
void noteOutcome(Lookups& state, const NameResolver::Job& job, int code) {
  const std::string& key = job.key;
  if (!unanswered(code)) {
    state.backoffs.erase(key);
    std::erase_if(state.backoffs, [&job](const auto& entry) { return entry.second.failedAt <= job.startedAt; });
    return;
  }
  const int64_t now = getTimeMicros();
  if (state.backoffs.size() >= kBackoffsKept) {
    std::erase_if(state.backoffs, [now](const auto& entry) { return entry.second.until <= now; });
  }
  LookupBackoff& backoff = state.backoffs[key];
  backoff.step = backoff.step == 0 ? kLookupBackoffFirstMicros : std::min(backoff.step * 2, kLookupBackoffMostMicros);
  backoff.failedAt = now;
  backoff.until = now + backoff.step;
}

void runJob(NameResolver::Job& job) {
  Lookups& state = lookups();
  {
    // Nobody waits any more (every request was cancelled while it waited
    // for a thread): not asked.
    std::lock_guard<std::mutex> lock(state.mutex);
    if (std::all_of(job.waiting.begin(), job.waiting.end(),
                    [](const std::shared_ptr<NameResolver::Request>& request) { return settled(*request); })) {
      endJob(state, job);
      return;
    }
  }
  const NameResolver::Query& query = job.query;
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
  std::vector<std::shared_ptr<NameResolver::Request>> waiting;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    noteOutcome(state, job, code);
    waiting = endJob(state, job);
  }
  answerJob(std::move(waiting), error, endpoints);
}

// Under the mutex: the next waiting job a freed thread may run (a user's
// first), counted as running.
std::shared_ptr<NameResolver::Job> nextJob(Lookups& state) {
  std::deque<std::shared_ptr<NameResolver::Job>>* queue = nullptr;
  if (!state.userQueue.empty()) {
    queue = &state.userQueue;
  } else if (!state.serviceQueue.empty() && state.serviceRunning < kServiceLookupThreads) {
    queue = &state.serviceQueue;
    ++state.serviceRunning;
  }
  if (queue == nullptr) return nullptr;
  std::shared_ptr<NameResolver::Job> job = std::move(queue->front());
  queue->pop_front();
  job->running = true;
  return job;
}

void lookupThread(std::shared_ptr<NameResolver::Job> job) {
  Lookups& state = lookups();
  while (job) {
    runJob(*job);
    std::lock_guard<std::mutex> lock(state.mutex);
    if (job->engineService) --state.serviceRunning;
    job = nextJob(state);
    if (!job) --state.running;
  }
}

// Under the mutex: runs the job on a thread of its own when its class has
// room, else queues it. False when it can run nowhere: no thread could be
// made and none runs to take it later; it has then left the table (its
// requests are the caller's to answer).
bool startOrQueue(Lookups& state, const std::shared_ptr<NameResolver::Job>& job) {
  const bool room = state.running < kNameLookupThreads &&
                    (!job->engineService || state.serviceRunning < kServiceLookupThreads);
  if (room) {
    ++state.running;
    if (job->engineService) ++state.serviceRunning;
    job->running = true;
    try {
      std::thread(lookupThread, job).detach();
      return true;
    } catch (const std::system_error&) {
      --state.running;
      if (job->engineService) --state.serviceRunning;
      job->running = false;
    }
  }
  if (state.running == 0) {
    const auto entry = state.jobs.find(job->key);
    if (entry != state.jobs.end() && entry->second == job) state.jobs.erase(entry);
    return false;
  }
  (job->engineService ? state.serviceQueue : state.userQueue).push_back(job);
  return true;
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

void setNameLookupFunction(NameLookupFunction function) {
  g_nameLookupFunction.store(function);
  Lookups& state = lookups();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.backoffs.clear();
}

void networkChanged() {
  Lookups& state = lookups();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.backoffs.clear();
}

std::string lookupFailureText(const std::string& host, const boost::system::error_code& error) {
  if (!error || error == boost::asio::error::host_not_found || error == boost::asio::error::no_data)
    return "host name " + host + " not found";
  if (error == boost::asio::error::host_not_found_try_again) return "the name server did not answer for " + host;
  return "name lookup of " + host + " failed: " + error.message();
}

std::vector<NameLookupOut> nameLookupsOut() {
  Lookups& state = lookups();
  std::lock_guard<std::mutex> lock(state.mutex);
  std::vector<NameLookupOut> out;
  for (const auto& [key, job] : state.jobs) out.push_back({job->query.host, job->engineService, job->running});
  return out;
}

size_t nameLookupThreads() {
  Lookups& state = lookups();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.running;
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
  std::erase_if(requests_, [](const std::shared_ptr<Request>& earlier) { return settled(*earlier); });
  requests_.push_back(request);

  const std::optional<uint16_t> port = numericPort(request->query.service);
  if (port) request->port = *port;
  std::string key = lookupKey(request->query, port.has_value());
  const bool engineService = request->query.engineService;
  Lookups& state = lookups();
  std::optional<boost::system::error_code> answerNow;
  std::vector<std::shared_ptr<Request>> unstarted;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    const int64_t now = getTimeMicros();
    const auto job = state.jobs.find(key);
    const auto backoff = engineService ? state.backoffs.find(key) : state.backoffs.end();
    if (backoff != state.backoffs.end() && backoff->second.failedAt <= now && now < backoff->second.until) {
      answerNow = boost::asio::error::host_not_found_try_again;
    } else if (job != state.jobs.end()) {
      Job& joined = *job->second;
      std::erase_if(joined.waiting, [](const std::shared_ptr<Request>& earlier) { return settled(*earlier); });
      joined.waiting.push_back(request);
      // A user's request moves a look-up still waiting in the services'
      // queue to the user's.
      if (!engineService && joined.engineService && !joined.running) {
        std::erase(state.serviceQueue, job->second);
        joined.engineService = false;
        const std::shared_ptr<Job> moved = job->second;
        if (!startOrQueue(state, moved)) unstarted = std::move(moved->waiting);
      }
    } else {
      auto started = std::make_shared<Job>();
      started->key = std::move(key);
      started->query = request->query;
      started->startedAt = now;
      started->engineService = engineService;
      started->waiting.push_back(request);
      state.jobs.emplace(started->key, started);
      if (!startOrQueue(state, started)) unstarted = std::move(started->waiting);
    }
  }
  if (answerNow) settleLookup(*request, *answerNow, {});
  // No thread could be made and none runs: answered at once, as a passing
  // shortage.
  answerJob(std::move(unstarted), boost::system::error_code(EAGAIN, boost::system::system_category()), {});
}

void NameResolver::cancel() {
  std::vector<std::shared_ptr<Request>> requests;
  requests.swap(requests_);
  for (const std::shared_ptr<Request>& request : requests)
    settleLookup(*request, boost::asio::error::operation_aborted, {});
}

}  // namespace core::common

#include "engine/core/common/name_resolver.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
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
#include "engine/core/common/log.h"
#include "engine/core/common/network.h"
#include "engine/core/common/text.h"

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

// One look-up of a name, shared by every request of that name that joined
// it.
struct NameResolver::Job {
  std::string key;
  Query query;  // the first request's, as getaddrinfo is asked
  bool local = false;  // a name the device answers itself
  // Under the look-ups' mutex:
  bool engineService = false;  // the class it waits or runs in (unless local)
  bool running = false;
  bool apart = false;          // nobody waits: its thread is counted apart
  bool earlier = false;        // asked on an earlier network: its thread is counted apart
  uint64_t network = 0;        // the network it was asked on (see networkChanged)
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

// A name whose last look-up got no answer: asked again only after until,
// refused meanwhile with the failure it had.
struct LookupBackoff {
  int64_t failedAt = 0;
  int64_t until = 0;
  int64_t step = 0;
  boost::system::error_code error;
};

// Failed names kept at most before those whose wait is over are dropped.
constexpr size_t kBackoffsKept = 256;

using JobPtr = std::shared_ptr<NameResolver::Job>;
using RequestPtr = std::shared_ptr<NameResolver::Request>;

// The look-ups out, their queues, their threads and the failed names. Never
// freed: a thread may still be in getaddrinfo when the program ends. Lock
// order: this mutex, then a loop link's.
struct Lookups {
  std::mutex mutex;
  // The look-ups a request may join: asked on the present network (or not
  // yet asked at all), not yet ended.
  std::unordered_map<std::string, JobPtr> jobs;
  std::deque<JobPtr> localQueue;
  std::deque<JobPtr> userQueue;
  std::deque<JobPtr> serviceQueue;
  std::vector<JobPtr> running;  // each on a thread of its own
  size_t threads = 0;
  size_t places = 0;          // running look-ups counted against kNameLookupThreads
  size_t servicePlaces = 0;   // of them, the engine's services'
  size_t apart = 0;           // running look-ups nobody waits for, counted apart
  size_t earlier = 0;         // running look-ups of earlier networks, counted apart
  size_t localRunning = 0;
  uint64_t network = 0;       // networkChanged() calls so far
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

// The names of the hosts file, kept as hashes of their lower-case form (a
// file of blocked names may list a hundred thousand), from the last read of
// the file as it stands. The file is looked at, and read when it changed,
// on a thread of its own, at most once in kHostsFileLookMicros; a look-up
// takes the names of the last read as they are, and the mutex is never held
// over the file's work.
struct HostsFileNames {
  std::mutex mutex;
  std::string path = "/etc/hosts";
  uint64_t generation = 0;  // a new path: what was read of the old one is dropped
  // The sorted names of the last read, null when there is none; kept only
  // while the file is unchanged.
  std::shared_ptr<const std::vector<uint64_t>> names;
  struct stat seen {};  // the file those names came from
  bool lookedAtOnce = false;
  int64_t lookedAt = 0;  // engine clock
  bool underWay = false;
  uint64_t looks = 0;
  uint64_t reads = 0;
  // Where the last read stopped short of the file's end, said once by the
  // next look-up on its own thread (the reading thread outlives the log).
  std::string cutShort;
};

HostsFileNames& hostsFileNames() {
  static HostsFileNames* const names = new HostsFileNames;
  return *names;
}

std::atomic<void (*)()> g_hostsFileReadHook{nullptr};
std::atomic<size_t> g_hostsFileMostNames{kHostsFileMostNames};

// FNV-1a over the lower-case bytes of a name, one byte at a time, so the
// file's names are hashed as they are read, with no copy of them; a final
// dot is no part of the name.
class NameHash {
 public:
  void add(char c) {
    if (c == '.') {
      beforeDot_ = value_;
      dotLast_ = true;
    } else {
      dotLast_ = false;
    }
    value_ = (value_ ^ static_cast<unsigned char>(asciiLower(c))) * 0x100000001b3ull;
    empty_ = false;
  }
  bool empty() const { return empty_; }
  uint64_t value() const { return dotLast_ ? beforeDot_ : value_; }
  void clear() { *this = NameHash(); }

 private:
  static char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
  uint64_t value_ = 0xcbf29ce484222325ull;
  uint64_t beforeDot_ = 0;
  bool dotLast_ = false;
  bool empty_ = true;
};

uint64_t hostNameHash(const std::string& name) {
  NameHash hash;
  for (char c : name) hash.add(c);
  return hash.value();
}

bool unchangedFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// What a read of the hosts file found: its names, sorted, and where the
// read stopped when the file listed more names than are kept (line
// 0: it was read to its end).
struct HostsFileRead {
  std::vector<uint64_t> names;
  int64_t stoppedAtLine = 0;  // from 1, of the first name not kept
  int64_t stoppedAtByte = 0;  // where that name begins
  size_t most = 0;            // the most names kept
};

// Reads "address name alias... # comment" lines as their bytes come and
// keeps a hash of each name after a line's address, up to the most names
// kept (kHostsFileMostNames).
class HostsFileParser {
 public:
  // False once a name past the most kept comes: the read stops there.
  bool take(const char* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      const char c = bytes[i];
      if (c == '\n' || c == ' ' || c == '\t' || c == '\r' || c == '#') {
        if (!endName()) return false;
        if (c == '#') comment_ = true;
        if (c == '\n') {
          comment_ = false;
          field_ = 0;
          ++line_;
        }
      } else if (!comment_) {
        if (name_.empty()) nameStart_ = offset_ + static_cast<int64_t>(i);
        name_.add(c);
      }
    }
    offset_ += static_cast<int64_t>(size);
    return true;
  }
  // The names kept, sorted, once the file's end (or the stop) is reached.
  HostsFileRead finish() {
    endName();
    HostsFileRead read;
    read.stoppedAtLine = stoppedAtLine_;
    read.stoppedAtByte = nameStart_;
    read.most = most_;
    read.names.reserve(count_);
    for (size_t i = 0; i < blocks_.size(); ++i)
      read.names.insert(read.names.end(), blocks_[i].get(), blocks_[i].get() + std::min(kBlock, count_ - i * kBlock));
    blocks_.clear();
    std::sort(read.names.begin(), read.names.end());
    read.names.erase(std::unique(read.names.begin(), read.names.end()), read.names.end());
    return read;
  }

 private:
  // Gathered in blocks, then put in one array of their number: an array
  // grown as they come would leave the heap its earlier sizes at each read.
  static constexpr size_t kBlock = 8192;

  bool endName() {
    if (name_.empty() || stoppedAtLine_ != 0) return stoppedAtLine_ == 0;
    if (field_ > 0 && count_ == most_) {
      stoppedAtLine_ = line_;
      return false;
    }
    if (field_ > 0) {
      if (count_ % kBlock == 0) blocks_.push_back(std::make_unique_for_overwrite<uint64_t[]>(kBlock));
      blocks_.back()[count_++ % kBlock] = name_.value();
    }
    ++field_;
    name_.clear();
    return true;
  }

  const size_t most_ = g_hostsFileMostNames.load();
  std::vector<std::unique_ptr<uint64_t[]>> blocks_;
  size_t count_ = 0;
  NameHash name_;
  bool comment_ = false;
  int field_ = 0;  // of the line: the address is the first, the names follow
  int64_t line_ = 1;
  int64_t offset_ = 0;     // of the bytes taken before
  int64_t nameStart_ = 0;  // of the name being read
  int64_t stoppedAtLine_ = 0;
};

// The names of the file open at fd, read a piece at a time to the file's
// end or to the most names kept; nullopt when a read failed.
std::optional<HostsFileRead> readHostsFile(int fd) {
  HostsFileParser parser;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0 || !parser.take(buffer, static_cast<size_t>(got))) break;
  }
  return parser.finish();
}

// On a thread of its own: looks at the file, reads it when it changed and
// hands its names over unless another path was set meanwhile. Only a
// regular file is opened (a device, a FIFO or a socket put at the path is
// never touched), and its names are kept only while it stays the file
// read.
void lookAtHostsFile(std::string path, uint64_t generation, struct stat seen, bool haveNames) {
  HostsFileNames& hosts = hostsFileNames();
  std::optional<std::shared_ptr<const std::vector<uint64_t>>> names;  // unset: keep what there is
  struct stat now {};
  bool read = false;
  std::string cutShort;
  if (::stat(path.c_str(), &now) != 0) {
    // Nothing there any more; a passing failure leaves the names as they are.
    if (errno == ENOENT || errno == ENOTDIR) names.emplace();
  } else if (!S_ISREG(now.st_mode)) {
    names.emplace();
  } else if (!haveNames || !unchangedFile(now, seen)) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat opened {};
    // What was opened is what was looked at (not a FIFO put in its place
    // since), else the next look sees the change.
    if (fd >= 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == now.st_dev &&
        opened.st_ino == now.st_ino) {
      if (void (*hook)() = g_hostsFileReadHook.load()) hook();
      if (std::optional<HostsFileRead> listed = readHostsFile(fd)) {
        names.emplace(std::make_shared<const std::vector<uint64_t>>(std::move(listed->names)));
        now = opened;
        if (listed->stoppedAtLine != 0)
          cutShort = format("The hosts file %s lists more than %zu names: read to line %lld (byte %lld of %lld), "
                            "the names from there on are looked up as other names",
                            path.c_str(), listed->most, static_cast<long long>(listed->stoppedAtLine),
                            static_cast<long long>(listed->stoppedAtByte), static_cast<long long>(opened.st_size));
      }
      read = true;
    }
    if (fd >= 0) ::close(fd);
  }
  std::shared_ptr<const std::vector<uint64_t>> dropped;  // freed after the mutex
  std::lock_guard<std::mutex> lock(hosts.mutex);
  hosts.underWay = false;
  if (read) ++hosts.reads;
  if (generation != hosts.generation || !names) return;
  dropped = std::move(hosts.names);
  hosts.names = std::move(*names);
  hosts.seen = now;
  hosts.cutShort = std::move(cutShort);
}

// Whether the hosts file listed the name when it was last read; starts a
// look at the file when none was made within kHostsFileLookMicros.
bool listedInHostsFile(const std::string& host) {
  HostsFileNames& hosts = hostsFileNames();
  std::shared_ptr<const std::vector<uint64_t>> names;
  std::string cutShort;
  {
    std::lock_guard<std::mutex> lock(hosts.mutex);
    names = hosts.names;
    cutShort.swap(hosts.cutShort);
    const int64_t now = getTimeMicros();
    if (!hosts.underWay &&
        (!hosts.lookedAtOnce || now - hosts.lookedAt >= kHostsFileLookMicros || now < hosts.lookedAt)) {
      try {
        std::thread(lookAtHostsFile, hosts.path, hosts.generation, hosts.seen, hosts.names != nullptr).detach();
        hosts.underWay = true;
        hosts.lookedAtOnce = true;
        hosts.lookedAt = now;
        ++hosts.looks;
      } catch (const std::system_error&) {
        // No thread for now: the next look-up tries again.
      }
    }
  }
  if (!cutShort.empty()) ENGINE_LOG(warning, "core::common::NameResolver(%d)::%s", __LINE__, cutShort.c_str());
  return names != nullptr && std::binary_search(names->begin(), names->end(), hostNameHash(host));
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

// What getaddrinfo gave, as the requests are answered.
struct LookupOutcome {
  boost::system::error_code error;
  std::vector<tcp::endpoint> endpoints;
  // No name server answered (try again, no recovery, a system error, no
  // network): the services wait before asking again.
  bool unanswered = false;
};

// Failures that may say no more than that the device could not ask: the
// system's resolver tried and could not send, or (asked for configured
// address families only) found none configured and asked nobody.
bool mayBeOffline(int code, int savedErrno, int flags) {
  if (code == EAI_AGAIN || (code == EAI_SYSTEM && (savedErrno == ENETUNREACH || savedErrno == ENETDOWN))) return true;
  return (flags & AI_ADDRCONFIG) != 0 && lookupError(code, savedErrno) == boost::asio::error::host_not_found;
}

LookupOutcome lookUp(NameLookupFunction function, const NameResolver::Query& query, int extraFlags) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_flags = query.flags | extraFlags;
  hints.ai_family = query.family;
  hints.ai_socktype = query.socketType;
  hints.ai_protocol = query.socketType == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP;
  struct addrinfo* result = nullptr;
  errno = 0;
  const int code = function(query.host.empty() ? nullptr : query.host.c_str(),
                            query.service.empty() ? nullptr : query.service.c_str(), &hints, &result);
  const int savedErrno = errno;
  LookupOutcome outcome;
  outcome.error = lookupError(code, savedErrno);
  outcome.unanswered = code == EAI_AGAIN || code == EAI_FAIL || code == EAI_SYSTEM;
  // A literal address asks nobody.
  if (code != 0 && (hints.ai_flags & AI_NUMERICHOST) == 0 && mayBeOffline(code, savedErrno, hints.ai_flags) &&
      !networkFacts().hasNetworkAddress()) {
    outcome.error = boost::asio::error::network_down;
    outcome.unanswered = true;
  }
  if (code == 0) {
    for (const struct addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
      if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) || entry->ai_addr == nullptr ||
          entry->ai_addrlen > sizeof(struct sockaddr_in6))
        continue;
      tcp::endpoint endpoint;
      endpoint.resize(static_cast<size_t>(entry->ai_addrlen));
      std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
      outcome.endpoints.push_back(endpoint);
    }
  }
  if (result != nullptr) freeaddrinfo(result);
  return outcome;
}

// "[x]" is x, as a URL writes an IPv6 address; any other host is as it is.
std::string unbracketed(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// What getaddrinfo reads of a host the device answers itself, without
// asking anyone: no host (the device's own address), a literal address, or
// a host in brackets, where a URL writes only an IPv6 address (the brackets
// taken off); nullopt for a name.
std::optional<std::string> numericHost(const std::string& host) {
  if (host.empty() || host.front() == '[') return unbracketed(host);
  boost::system::error_code error;
  literalAddress(host, error);
  if (error) return std::nullopt;
  return host;
}

// The literal address is of another family than the look-up asks for.
bool otherFamily(const std::string& literal, int family) {
  boost::system::error_code error;
  const boost::asio::ip::address address = literalAddress(literal, error);
  if (error || family == AF_UNSPEC) return false;
  return family != (address.is_v6() ? AF_INET6 : AF_INET);
}

// Hands the answer to the loop, once; false when the look-up was cancelled
// or its loop is gone.
bool settleLookup(NameResolver::Request& request, const boost::system::error_code& error,
                  std::vector<tcp::endpoint> endpoints) {
  NameResolver::LoopLink& link = *request.link;
  std::lock_guard<std::mutex> lock(link.mutex);
  if (request.settled || link.io == nullptr) return false;
  request.settled = true;
  link.pending.erase(&request);
  boost::asio::post(*link.io, [handler = std::move(request.handler), work = std::move(*request.work), error,
                               endpoints = std::move(endpoints)]() { handler(error, endpoints); });
  request.work.reset();
  return true;
}

bool settled(NameResolver::Request& request) {
  std::lock_guard<std::mutex> lock(request.link->mutex);
  return request.settled;
}

// Nobody waits for the look-up any more.
bool abandoned(const NameResolver::Job& job) {
  return std::all_of(job.waiting.begin(), job.waiting.end(),
                     [](const RequestPtr& request) { return settled(*request); });
}

// Answers every request of a finished (or failed to start) job.
void answerJob(std::vector<RequestPtr> waiting, const boost::system::error_code& error,
               const std::vector<tcp::endpoint>& endpoints) {
  for (const RequestPtr& request : waiting) {
    std::vector<tcp::endpoint> answer = endpoints;
    if (request->port >= 0) {
      for (tcp::endpoint& endpoint : answer) endpoint.port(static_cast<uint16_t>(request->port));
    }
    settleLookup(*request, error, std::move(answer));
  }
}

// Under the mutex: no request joins the job from now on.
void leaveTable(Lookups& state, const NameResolver::Job& job) {
  const auto entry = state.jobs.find(job.key);
  if (entry != state.jobs.end() && entry->second.get() == &job) state.jobs.erase(entry);
}

// Under the mutex: the count a running job is held in.
void countIn(Lookups& state, const NameResolver::Job& job) {
  if (job.local) {
    ++state.localRunning;
  } else if (job.earlier) {
    ++state.earlier;
  } else if (job.apart) {
    ++state.apart;
  } else {
    ++state.places;
    if (job.engineService) ++state.servicePlaces;
  }
}

void countOut(Lookups& state, const NameResolver::Job& job) {
  if (job.local) {
    --state.localRunning;
  } else if (job.earlier) {
    --state.earlier;
  } else if (job.apart) {
    --state.apart;
  } else {
    --state.places;
    if (job.engineService) --state.servicePlaces;
  }
}

bool hasRoom(const Lookups& state, const NameResolver::Job& job) {
  if (job.local) return state.localRunning < kLocalLookupThreads;
  return state.places < kNameLookupThreads &&
         (!job.engineService || state.servicePlaces < kServiceLookupThreads);
}

// Under the mutex: running jobs that no request of the present network can
// need leave their places for threads counted apart, while there are such
// threads to spare: one asked on an earlier network (nobody can join it any
// more) and one nobody waits for.
void setApart(Lookups& state) {
  for (const JobPtr& job : state.running) {
    if (job->local || job->earlier) continue;
    if (job->network != state.network) {
      if (state.earlier >= kEarlierNetworkLookupThreads) continue;
      countOut(state, *job);
      job->apart = false;
      job->earlier = true;
      countIn(state, *job);
    } else if (!job->apart && state.apart < kAbandonedLookupThreads && abandoned(*job)) {
      countOut(state, *job);
      job->apart = true;
      countIn(state, *job);
    }
  }
}

// Under the mutex: the job counted as running, the thread it is to run on
// aside.
void markRunning(Lookups& state, const JobPtr& job) {
  job->running = true;
  job->network = state.network;
  countIn(state, *job);
  state.running.push_back(job);
}

void markEnded(Lookups& state, const NameResolver::Job& job) {
  countOut(state, job);
  std::erase_if(state.running, [&job](const JobPtr& entry) { return entry.get() == &job; });
}

// Under the mutex: how a finished look-up leaves its name. Only the name's
// own answer (an address or "not found") ends its wait; a look-up asked on
// an earlier network says nothing of the present one.
void noteOutcome(Lookups& state, const NameResolver::Job& job, const LookupOutcome& outcome) {
  if (job.network != state.network) return;
  const std::string& key = job.key;
  if (!outcome.unanswered) {
    state.backoffs.erase(key);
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
  backoff.error = outcome.error;
}

void runJob(NameResolver::Job& job) {
  Lookups& state = lookups();
  {
    // Nobody waits any more (every request went while it waited for a
    // thread): not asked.
    std::lock_guard<std::mutex> lock(state.mutex);
    if (abandoned(job)) {
      leaveTable(state, job);
      markEnded(state, job);
      return;
    }
  }
  NameLookupFunction function = g_nameLookupFunction.load();
  if (function == nullptr) function = &::getaddrinfo;
  const LookupOutcome outcome = lookUp(function, job.query, 0);
  std::vector<RequestPtr> waiting;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    noteOutcome(state, job, outcome);
    leaveTable(state, job);
    markEnded(state, job);
    waiting = std::move(job.waiting);
  }
  answerJob(std::move(waiting), outcome.error, outcome.endpoints);
}

std::deque<JobPtr>& queueOf(Lookups& state, const NameResolver::Job& job) {
  if (job.local) return state.localQueue;
  return job.engineService ? state.serviceQueue : state.userQueue;
}

// Under the mutex: the next waiting job that has room (the device's own
// names first, then a user's), counted as running. A waiting job nobody
// waits for any more leaves without being asked.
JobPtr nextJob(Lookups& state) {
  for (std::deque<JobPtr>* queue : {&state.localQueue, &state.userQueue, &state.serviceQueue}) {
    while (!queue->empty() && hasRoom(state, *queue->front())) {
      JobPtr job = std::move(queue->front());
      queue->pop_front();
      if (abandoned(*job)) {
        leaveTable(state, *job);
        continue;
      }
      markRunning(state, job);
      return job;
    }
  }
  return nullptr;
}

void lookupThread(JobPtr job);

// Under the mutex: the job, counted as running, on a thread of its own;
// false, with the count undone, when no thread could be made.
bool startThread(Lookups& state, const JobPtr& job) {
  ++state.threads;
  try {
    std::thread(lookupThread, job).detach();
    return true;
  } catch (const std::system_error&) {
    --state.threads;
    markEnded(state, *job);
    job->running = false;
    return false;
  }
}

// Under the mutex: threads for the waiting jobs that have room now.
void startWaiting(Lookups& state) {
  while (JobPtr job = nextJob(state)) {
    if (!startThread(state, job)) {
      // A thread that runs takes it when it ends.
      queueOf(state, *job).push_front(job);
      return;
    }
  }
}

void lookupThread(JobPtr job) {
  Lookups& state = lookups();
  while (job) {
    runJob(*job);
    std::lock_guard<std::mutex> lock(state.mutex);
    setApart(state);
    job = nextJob(state);
    if (!job) --state.threads;
    startWaiting(state);
  }
}

// A request went (cancelled, its loop freed): the places of look-ups nobody
// waits for go to those waiting.
void callersGone() {
  Lookups& state = lookups();
  std::lock_guard<std::mutex> lock(state.mutex);
  setApart(state);
  startWaiting(state);
}

// Under the mutex: runs the job on a thread of its own when its class has
// room, else queues it. False when it can run nowhere: no thread could be
// made and none runs to take it later; it has then left the table (its
// requests are the caller's to answer).
bool startOrQueue(Lookups& state, const JobPtr& job) {
  if (hasRoom(state, *job)) {
    markRunning(state, job);
    if (startThread(state, job)) return true;
  }
  if (state.threads == 0) {
    leaveTable(state, *job);
    return false;
  }
  queueOf(state, *job).push_back(job);
  return true;
}

void LookupLinkService::shutdown() {
  std::vector<NameResolver::Handler> dropped;
  {
    std::lock_guard<std::mutex> lock(link->mutex);
    link->io = nullptr;
    for (NameResolver::Request* request : link->pending) {
      request->settled = true;
      dropped.push_back(std::move(request->handler));
      request->work.reset();
    }
    link->pending.clear();
  }
  if (!dropped.empty()) callersGone();
  // The handlers go last (declared first, destroyed last): what they hold
  // may end resolvers, which cancel and find the link cut.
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
  ++state.network;
  // The look-ups that asked the earlier network answer only those that
  // joined them, and give up their places; one still waiting for a thread
  // asks the new network.
  for (const JobPtr& job : state.running) leaveTable(state, *job);
  state.backoffs.clear();
  setApart(state);
  startWaiting(state);
}

void setHostsFile(const std::string& path) {
  HostsFileNames& hosts = hostsFileNames();
  std::shared_ptr<const std::vector<uint64_t>> dropped;
  std::lock_guard<std::mutex> lock(hosts.mutex);
  hosts.path = path.empty() ? "/etc/hosts" : path;
  ++hosts.generation;
  dropped = std::move(hosts.names);
  hosts.lookedAtOnce = false;
}

void setHostsFileReadHook(void (*hook)()) { g_hostsFileReadHook.store(hook); }

void setHostsFileMostNames(size_t most) { g_hostsFileMostNames.store(most != 0 ? most : kHostsFileMostNames); }

HostsFileWork hostsFileWork() {
  HostsFileNames& hosts = hostsFileNames();
  std::lock_guard<std::mutex> lock(hosts.mutex);
  return {hosts.looks, hosts.reads, hosts.underWay};
}

boost::asio::ip::address literalAddress(const std::string& host, boost::system::error_code& error) {
  return boost::asio::ip::make_address(unbracketed(host), error);
}

std::string lookupFailureText(const std::string& host, const boost::system::error_code& error) {
  if (!error || error == boost::asio::error::host_not_found || error == boost::asio::error::no_data)
    return "host name " + host + " not found";
  if (error == boost::asio::error::host_not_found_try_again) return "the name server did not answer for " + host;
  if (error == boost::asio::error::network_down)
    return "no network: the device has no address to reach the name server for " + host;
  if (error == boost::asio::error::address_family_not_supported) {
    boost::system::error_code notLiteral;
    const boost::asio::ip::address address = literalAddress(host, notLiteral);
    if (!notLiteral)
      return host + (address.is_v6() ? " is an IPv6" : " is an IPv4") + " address, which this connection does not take";
  }
  return "name lookup of " + host + " failed: " + error.message();
}

std::vector<NameLookupOut> nameLookupsOut() {
  Lookups& state = lookups();
  std::lock_guard<std::mutex> lock(state.mutex);
  std::vector<NameLookupOut> out;
  for (const JobPtr& job : state.running)
    out.push_back({job->query.host, job->engineService, true, job->apart, job->earlier, job->local});
  for (const std::deque<JobPtr>* queue : {&state.localQueue, &state.userQueue, &state.serviceQueue}) {
    for (const JobPtr& job : *queue)
      out.push_back({job->query.host, job->engineService, false, false, false, job->local});
  }
  return out;
}

size_t nameLookupThreads() {
  Lookups& state = lookups();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.threads;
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
  if (const std::optional<std::string> numeric = numericHost(request->query.host)) {
    // Read without asking anyone, answered at the loop's next turn.
    Query literal = request->query;
    literal.host = *numeric;
    LookupOutcome outcome = lookUp(&::getaddrinfo, literal, AI_NUMERICHOST);
    if (outcome.error && otherFamily(literal.host, literal.family))
      outcome.error = boost::asio::error::address_family_not_supported;
    settleLookup(*request, outcome.error, std::move(outcome.endpoints));
    return;
  }
  std::string key = lookupKey(request->query, port.has_value());
  const bool engineService = request->query.engineService;
  const bool local = isLoopbackName(request->query.host) || listedInHostsFile(request->query.host);
  Lookups& state = lookups();
  std::optional<boost::system::error_code> answerNow;
  std::vector<std::shared_ptr<Request>> unstarted;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    const int64_t now = getTimeMicros();
    const auto job = state.jobs.find(key);
    const auto backoff = engineService ? state.backoffs.find(key) : state.backoffs.end();
    if (backoff != state.backoffs.end() && backoff->second.failedAt <= now && now < backoff->second.until) {
      answerNow = backoff->second.error;
    } else if (job != state.jobs.end()) {
      const std::shared_ptr<Job> joined = job->second;
      std::erase_if(joined->waiting, [](const std::shared_ptr<Request>& earlier) { return settled(*earlier); });
      joined->waiting.push_back(request);
      if (joined->apart) {
        // Waited for again: back in its class's places.
        countOut(state, *joined);
        joined->apart = false;
        countIn(state, *joined);
      }
      // A user's request moves a look-up still waiting in the services'
      // queue to the user's.
      if (!engineService && joined->engineService && !joined->running && !joined->local) {
        std::erase(state.serviceQueue, joined);
        joined->engineService = false;
        if (!startOrQueue(state, joined)) unstarted = std::move(joined->waiting);
      }
    } else {
      auto started = std::make_shared<Job>();
      started->key = std::move(key);
      started->query = request->query;
      started->local = local;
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
  bool gone = false;
  for (const std::shared_ptr<Request>& request : requests)
    gone = settleLookup(*request, boost::asio::error::operation_aborted, {}) || gone;
  if (gone) callersGone();
}

}  // namespace core::common

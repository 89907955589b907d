/*
 * Forwards datagrams between clients and one target over loopback sockets, deciding loss,
 * duplication and delay for each. A datagram arrives on the listening socket or on a client's
 * upstream socket, is copied out of the receive buffer, goes through the random decisions, and
 * leaves at once or from a timer. Asynchronous handlers share ownership of the implementation, so
 * it can outlive the public object until they have finished. One mutex guards the upstream map,
 * the generators, the due times and the closed flag, while the counters and the blackout switch
 * are atomic.
 */
#include "testing/udp_relay.h"

#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/timer.h"

namespace testing_support {

using boost::asio::ip::udp;

namespace {

constexpr size_t kRelayBufferSize = 65536;

}  // namespace

class UdpRelay::Impl : public std::enable_shared_from_this<Impl> {
 public:
  struct relay_counts {
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> duplicated{0};

    Counts snapshot() const { return {received.load(), sent.load(), dropped.load(), duplicated.load()}; }
  };

  // Port 0 lets the system pick a free port, which port() reads back. The XOR with a non-zero
  // constant gives the two generators different seeds, so the directions do not draw the same
  // sequence.
  Impl(boost::asio::io_context& io, const udp::endpoint& target, const Options& options)
      : io_(io),
        listen_(io, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)),
        target_(target),
        options_(options),
        up_random_(options.seed),
        down_random_(options.seed ^ 0x9E3779B97F4A7C15ull) {}

  // Kept out of the constructor because shared_from_this() throws until a shared_ptr owns the
  // object.
  void start() { receive_clients(); }

  // Closing the sockets completes their outstanding receives with an error, and the handlers then
  // see closed_ and do not receive again. Delay timers are not cancelled: each still fires,
  // removes its due time and skips the send.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    boost::system::error_code ignored;
    listen_.close(ignored);
    for (auto& [client, upstream] : upstreams_) upstream->socket.close(ignored);
  }

  uint16_t port() const { return listen_.local_endpoint().port(); }

  // The multiset is sorted, so its first element is the earliest. An entry stays until its timer
  // handler runs, so the result can already lie in the past.
  int64_t next_due_us() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.empty() ? -1 : *pending_.begin();
  }

  std::atomic<bool> blackout{false};
  relay_counts up_counts;
  relay_counts down_counts;

 private:
  struct upstream {
    explicit upstream(boost::asio::io_context& io) : socket(io) {}
    udp::socket socket;
    udp::endpoint client;
    udp::endpoint sender;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kRelayBufferSize);
  };

  void receive_clients() {
    listen_.async_receive_from(boost::asio::buffer(buffer_), sender_,
                               [self = shared_from_this()](const boost::system::error_code& error, size_t n) {
                                 if (self->is_closed()) return;
                                 // A failed receive loses only that datagram; listening goes on.
                                 if (!error) self->from_client(n);
                                 self->receive_clients();
                               });
  }

  void from_client(size_t n) {
    std::shared_ptr<upstream> way;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // operator[] creates an empty pointer for an unknown client, which marks its first datagram.
      auto& slot = upstreams_[sender_];
      if (!slot) {
        slot = std::make_shared<upstream>(io_);
        slot->client = sender_;
        slot->socket.open(udp::v4());
        slot->socket.bind(udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
        // Started once per client, since the handler rearms itself. Asio never runs the handler
        // inside this call, so its own locking cannot deadlock with the lock held here.
        receive_target(slot);
      }
      way = slot;
    }
    // The bytes are copied because the next receive reuses buffer_. The lock is already released,
    // as pass() takes the same non-recursive mutex.
    pass(options_.up, up_counts, std::vector<uint8_t>(buffer_, buffer_ + n), way, target_, true);
  }

  void receive_target(const std::shared_ptr<upstream>& way) {
    way->socket.async_receive_from(
        boost::asio::buffer(way->buffer), way->sender,
        [self = shared_from_this(), way](const boost::system::error_code& error, size_t n) {
          if (self->is_closed()) return;
          if (!error) {
            self->pass(self->options_.down, self->down_counts,
                       std::vector<uint8_t>(way->buffer.begin(), way->buffer.begin() + static_cast<std::ptrdiff_t>(n)),
                       way, way->client, false);
          }
          self->receive_target(way);
        });
  }

  // Drops, duplicates and delays one datagram, then sends each copy: up
  // through the client's upstream socket, down through the listening one.
  void pass(const Direction& direction, relay_counts& counts, std::vector<uint8_t> data,
            const std::shared_ptr<upstream>& way, const udp::endpoint& to, bool up) {
    ++counts.received;
    std::vector<int> delays;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::mt19937_64& random = up ? up_random_ : down_random_;
      std::uniform_real_distribution<double> chance(0.0, 1.0);
      // Draws lie in [0, 1), so a chance of 0 never drops and 1 always does. A blackout
      // short-circuits the draw and leaves the generator where it was.
      if (blackout.load() || chance(random) < direction.drop) {
        ++counts.dropped;
        return;
      }
      int copies = 1;
      if (chance(random) < direction.duplicate) {
        ++copies;
        ++counts.duplicated;
      }
      // The distribution needs min <= max, so a smaller maximum is raised: 5 and 0 give a fixed 5
      // ms.
      std::uniform_int_distribution<int> delay(direction.delay_min_ms, std::max(direction.delay_min_ms, direction.delay_max_ms));
      // Each copy draws its own delay, so a duplicate may overtake its twin.
      for (int i = 0; i < copies; ++i) delays.push_back(delay(random));
    }
    auto shared = std::make_shared<std::vector<uint8_t>>(std::move(data));
    for (const int ms : delays) {
      // Undelayed copies go out within this call, which keeps them in arrival order.
      if (ms <= 0) {
        send(*shared, way, to, up, counts);
        continue;
      }
      // Milliseconds become microseconds: 5 ms from 1,000,000 is due at 1,005,000.
      const int64_t due = core::common::getTimeMicros() + int64_t{ms} * 1000;
      std::multiset<int64_t>::iterator entry;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Multiset iterators survive other inserts and erases, so the handler removes exactly its
        // own entry even when two copies share a due time.
        entry = pending_.insert(due);
      }
      auto timer = std::make_shared<core::common::EngineTimer>(io_);
      timer->expires_after(std::chrono::milliseconds(ms));
      // The timer is captured to keep itself alive, and self keeps the object that counts refers
      // to alive.
      timer->async_wait([self = shared_from_this(), timer, shared, way, to, up, entry, &counts](
                            const boost::system::error_code&) {
        {
          std::lock_guard<std::mutex> lock(self->mutex_);
          self->pending_.erase(entry);
        }
        if (!self->is_closed()) self->send(*shared, way, to, up, counts);
      });
    }
  }

  void send(const std::vector<uint8_t>& data, const std::shared_ptr<upstream>& way, const udp::endpoint& to, bool up,
            relay_counts& counts) {
    // Checked again for copies that were already waiting when the blackout began. This counts
    // copies, so one duplicated datagram can add two to dropped.
    if (blackout.load()) {
      ++counts.dropped;
      return;
    }
    boost::system::error_code ignored;
    udp::socket& socket = up ? way->socket : listen_;
    socket.send_to(boost::asio::buffer(data), to, 0, ignored);
    if (!ignored) ++counts.sent;
  }

  // Takes the mutex, so callers must not hold it.
  bool is_closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

  boost::asio::io_context& io_;
  udp::socket listen_;
  udp::endpoint target_;
  Options options_;
  // One generator per direction: each direction's decisions depend only on
  // the order of its own datagrams.
  std::mt19937_64 up_random_;
  std::mt19937_64 down_random_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  uint8_t buffer_[kRelayBufferSize] = {};
  udp::endpoint sender_;
  std::map<udp::endpoint, std::shared_ptr<upstream>> upstreams_;
  std::multiset<int64_t> pending_;
};

UdpRelay::UdpRelay(boost::asio::io_context& io, const udp::endpoint& target, const Options& options)
    : impl_(std::make_shared<Impl>(io, target, options)) {
  impl_->start();
}

UdpRelay::~UdpRelay() { impl_->close(); }

uint16_t UdpRelay::port() const { return impl_->port(); }

udp::endpoint UdpRelay::endpoint() const {
  return udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port());
}

void UdpRelay::set_blackout(bool on) { impl_->blackout.store(on); }

UdpRelay::Counts UdpRelay::up() const { return impl_->up_counts.snapshot(); }

UdpRelay::Counts UdpRelay::down() const { return impl_->down_counts.snapshot(); }

int64_t UdpRelay::next_due_us() const { return impl_->next_due_us(); }

UdpRelayThread::UdpRelayThread(const udp::endpoint& target, const UdpRelay::Options& options)
    : relay_(std::make_unique<UdpRelay>(io_, target, options)) {
  // The relay has already queued its first receive when the thread starts. The work guard keeps
  // run() from returning when nothing is pending.
  thread_ = std::thread([this] {
    auto guard = boost::asio::make_work_guard(io_);
    io_.run();
  });
}

// The loop is stopped and joined first, so no handler is running when the relay closes, and io_
// still exists at that point.
UdpRelayThread::~UdpRelayThread() {
  io_.stop();
  thread_.join();
  relay_.reset();
}

}  // namespace testing_support

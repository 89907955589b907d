#pragma once
// A loopback UDP forwarder in front of one target, for network tests that
// need loss, duplication and reordering. Clients send to the relay's port;
// each client gets an upstream socket of its own towards the target, so the
// target's replies find their way back (they reach the client from the
// relay's port). Every datagram may be dropped, duplicated and delayed, per
// direction ("up": client to target, "down": target to client), decided by a
// generator seeded from the options, so a run can be repeated.
//
// Delays are timers on the engine clock: a test that installs a manual clock
// releases delayed datagrams by advancing it and running the relay's
// io_context. Runs on the io_context it is given or on a thread of its own
// (UdpRelayThread). Counts may be read from any thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "engine/core/common/asio.h"

namespace testing_support {

class UdpRelay {
 public:
  struct Direction {
    double drop = 0;       // chance that a datagram is lost
    double duplicate = 0;  // chance that it goes twice
    int delay_min_ms = 0;  // each copy waits a delay drawn from [min, max]
    int delay_max_ms = 0;
  };

  struct Options {
    uint64_t seed = 1;
    Direction up;
    Direction down;
  };

  struct Counts {
    uint64_t received = 0;
    uint64_t sent = 0;
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
  };

  UdpRelay(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& target, const Options& options);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  uint16_t port() const;
  boost::asio::ip::udp::endpoint endpoint() const;

  // While on, every datagram is dropped, both ways.
  void set_blackout(bool on);
  Counts up() const;
  Counts down() const;
  // The engine-clock time (microseconds) when the next delayed datagram is
  // due, or -1 when none waits.
  int64_t next_due_us() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

// A relay on a thread of its own; it stops when this goes.
class UdpRelayThread {
 public:
  UdpRelayThread(const boost::asio::ip::udp::endpoint& target, const UdpRelay::Options& options);
  ~UdpRelayThread();
  UdpRelay& relay() { return *relay_; }

 private:
  boost::asio::io_context io_;
  std::unique_ptr<UdpRelay> relay_;
  std::thread thread_;
};

}  // namespace testing_support

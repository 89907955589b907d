#pragma once
// Whether the loopback datagrams a test sent have reached their sockets.
//
// On Linux a loopback datagram leaves sendto() in the receive backlog of the
// CPU that sent it and reaches its socket when that CPU's network softirq
// runs. That is usually before sendto() returns; when the softirq is handed
// to ksoftirqd (a burst over the softirq's budget), a busy machine can leave
// it there for milliseconds. Neither socket shows it meanwhile: the sender's
// queue lets go of it at the loopback device, and the receiver's has not got
// it yet. A test that moves a simulated clock once its loop is idle asks here
// first whether anything it sent is still on its way.
//
// Each CPU's backlog is a queue. So a marker datagram sent from every CPU the
// process may run on, after the test's own datagrams, arrives behind them:
// once all the markers are read, every datagram the process sent before the
// call has reached its socket (or been dropped). Other processes' traffic
// holds the markers up only as long as the kernel takes for what was queued
// before them.
#include <chrono>
#include <string>
#include <string_view>

namespace testing_support {

enum class LoopbackDelivery {
  kDelivered,  // everything sent before the call has reached its socket
  kTimedOut,   // the markers did not all come back within the bound
  kUnknown,    // this machine cannot tell (see loopback_delivery_unknown())
};

// Waits until every loopback datagram any thread of this process sent before
// the call has reached its socket, for at most bound. The first call sets up
// one thread per CPU the calling thread may run on; later calls cost a marker
// datagram per CPU.
LoopbackDelivery wait_for_loopback_delivery(std::chrono::milliseconds bound);

// Why the delivery cannot be known on this machine (receive packet steering
// moves datagrams to other CPUs' queues, or a thread cannot be held on one
// CPU), or empty when it can. The reason is also printed once, on the first
// call of wait_for_loopback_delivery().
std::string loopback_delivery_unknown();

// Whether a /sys/class/net/lo/queues/rx-N/rps_cpus text names any CPU (hex
// words separated by commas): then datagrams are queued on the CPUs it names,
// not on their sender's.
bool rps_mask_names_cpus(std::string_view text);

}  // namespace testing_support

#pragma once
// Datagrams the kernel holds between a sender and the receiving socket.
//
// On Linux a loopback datagram leaves sendto() in the receive backlog of the
// CPU that sent it and reaches its socket when that CPU's network softirq
// runs. That is usually before sendto() returns; when the softirq is handed
// to ksoftirqd (a burst over the softirq's budget, or, on older kernels,
// whenever ksoftirqd is already runnable), a busy machine can leave it there
// for milliseconds. A test that moves a simulated clock once its loop is idle
// asks here first whether anything is still on its way.
//
// The answer covers the whole machine (every CPU's backlog, every process's
// datagrams), so it can only make a test wait longer, never cut a wait short.
#include <cstdint>
#include <optional>
#include <string_view>

namespace testing_support {

// The datagrams waiting in every CPU's receive backlog, from
// /proc/net/softnet_stat; nullopt when the kernel does not say (the file is
// missing, or older than 5.10, which added the backlog column).
std::optional<uint64_t> kernel_receive_backlog();

// The sum of the backlog column over the lines of a softnet_stat text;
// nullopt when a line lacks it or does not read as hexadecimal columns.
std::optional<uint64_t> parse_softnet_backlog(std::string_view text);

}  // namespace testing_support

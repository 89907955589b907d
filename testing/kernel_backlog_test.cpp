/*
 * Checks the steering mask reader on sample texts, then the delivery wait against real sockets.
 * The second test repeats rounds in which several threads send bursts to one receiver, the wait is
 * called, and the receiver is emptied without blocking. The count read must equal the count sent,
 * so a datagram still on its way when the wait returns fails the round.
 */
#include "testing/kernel_backlog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {
namespace {

TEST(KernelBacklogTest, ReadsWhetherASteeringMaskNamesACpu) {
  const struct {
    const char* text;
    bool names;
  } rows[] = {
      {"0\n", false}, {"00000000,00000000\n", false}, {"", false}, {"1\n", true}, {"00000000,00000100\n", true},
      {"f0\n", true}, {"A\n", true},
  };
  for (const auto& row : rows) EXPECT_EQ(rps_mask_names_cpus(row.text), row.names) << row.text;
}

// Bursts of datagrams from threads on every CPU: once the wait says they are
// delivered, the receiving socket holds every one.
TEST(KernelBacklogTest, EverythingSentBeforeTheWaitIsInItsSocketAfterIt) {
  // Also builds the marker threads, before the test opens its own socket.
  if (const std::string why = loopback_delivery_unknown(); !why.empty()) GTEST_SKIP() << why;
  const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(receiver, 0);
  // 8 << 20 asks for 8388608 bytes, to leave room for a whole round: nothing is read until all
  // senders are done, and a full buffer would drop datagrams.
  const int room = 8 << 20;
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof to;
  ASSERT_EQ(::bind(receiver, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &length), 0);

  for (int round = 0; round < 20; ++round) {
    // hardware_concurrency() may return 0; at least two threads send regardless.
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    constexpr int kEach = 50;
    std::atomic<int> sent{0};
    std::vector<std::thread> senders;
    for (unsigned t = 0; t < threads; ++t) {
      senders.emplace_back([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const char byte = 'x';
        for (int i = 0; i < kEach; ++i) {
          // Counts only what the kernel accepted, so a failed send is not expected at the
          // receiver.
          if (::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1) ++sent;
        }
        ::close(fd);
      });
    }
    // The wait covers only what was sent before it, so every sender must have finished; joining
    // also makes the count final.
    for (std::thread& sender : senders) sender.join();
    ASSERT_EQ(wait_for_loopback_delivery(std::chrono::seconds(30)), LoopbackDelivery::kDelivered);
    int read = 0;
    // MSG_DONTWAIT ends the loop at the first moment the queue is empty, so late datagrams are not
    // waited for. Emptying it also lets the next round start from zero.
    char byte = 0;
    while (::recv(receiver, &byte, 1, MSG_DONTWAIT) == 1) ++read;
    ASSERT_EQ(read, sent.load()) << "round " << round;
  }
  ::close(receiver);
}

}  // namespace
}  // namespace testing_support

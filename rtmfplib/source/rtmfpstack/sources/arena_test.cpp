/*
 * Tests for URL parsing, address conversion, the arena's shared sockets and the reference counting
 * helpers. The arena tests use real sockets on the local host and run the session count up and
 * down to see when sockets open and close. Log lines are part of the checked behaviour, so each
 * log_capture is made before the code whose messages it must hold.
 */
#include "rtmfplib/source/rtmfpstack/include/arena.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtmfplib/source/rtmfpstack/include/asio_netimpl.h"
#include "rtmfplib/source/rtmfpstack/include/handler_utils.h"
#include "rtmfplib/source/rtmfpstack/include/rtmfp_collection.h"
#include "rtmfplib/source/rtmfpstack/sources/stack_test_support.h"

namespace rtmfplib {
namespace {

using boost::asio::ip::udp;

// The rows cover port 1935 as the default when none is given, slashes that may be absent or
// repeated, a scheme matched in lower case only, and port numbers 0 and 65536, both refused.
TEST(ParseUrlTest, Table) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"rtmfp://host:1935/app", true, "host", 1935},
      {"rtmfp://host", true, "host", 1935},
      {"rtmfp://host/app", true, "host", 1935},  // a path is no port
      {"rtmfp://host:19350", true, "host", 19350},
      {"rtmfp://127.0.0.1:40000/app/inst", true, "127.0.0.1", 40000},
      {"rtmfp:host:1", true, "host", 1},
      {"rtmfp:///host//:7//", true, "host", 7},
      {"RTMFP://host:1935/app", false, "", 0},
      {"rtmp://host:1935/app", false, "", 0},
      {"rtmfp://", false, "", 0},
      {"rtmfp://host:0/app", false, "", 0},
      {"rtmfp://host:65536", false, "", 0},
      {"rtmfp://host:99999999999999999999", false, "", 0},
      {"rtmfp://host:12ab/app", false, "", 0},
      {"", false, "", 0},
  };
  testing::log_capture log;
  for (const Case& c : cases) {
    // These starting values show that a refused URL leaves the caller's host untouched.
    std::string host = "unchanged";
    uint16_t port = 9;
    EXPECT_EQ(impl::parse_url(c.url, host, port), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.url;
      EXPECT_EQ(port, c.port) << c.url;
    } else {
      EXPECT_EQ(host, "unchanged") << c.url;
      EXPECT_TRUE(log.contains(std::string("Parse URL fail: ") + c.url)) << c.url;
    }
  }
}

TEST(AddressTest, PrintsConvertsAndStores) {
  const rtmfp_address v4 = make_address("192.0.2.7", 1935);
  EXPECT_EQ(to_string(v4), "192.0.2.7:1935");
  EXPECT_EQ(v4.is_ipv6, 0);
  uint32_t host_order;
  std::memcpy(&host_order, v4.address, 4);
  // IPv4 addresses are held as a host-order integer: 192, 0, 2, 7 are C0, 00, 02, 07 in hex.
  EXPECT_EQ(host_order, 0xC0000207u);
  const rtmfp_address v6 = make_address("2001:db8::1", 443);
  EXPECT_EQ(to_string(v6), "[2001:db8::1]:443");
  EXPECT_EQ(to_endpoint(v6), udp::endpoint(boost::asio::ip::make_address("2001:db8::1"), 443));
  EXPECT_TRUE(same_address(from_endpoint(to_endpoint(v4)), v4));
  EXPECT_FALSE(same_address(v4, make_address("192.0.2.7", 1936)));

  uint8_t stored[address_record_size];
  store_address_record(v4, stored);
  // The record copies the integer as it lies in memory, so these reversed bytes are what a
  // little-endian host gives.
  EXPECT_EQ(bytes(stored + 8, stored + 12), (bytes{0x07, 0x02, 0x00, 0xC0}));  // host order
  EXPECT_EQ(stored[24] | (stored[25] << 8), 1935);
  EXPECT_EQ(stored[26], 0);
  store_address_record(v6, stored);
  // IPv6 bytes are kept in network order, so the leading 20 of 2001 comes first.
  EXPECT_EQ(stored[8], 0x20);
  EXPECT_EQ(stored[26], 1);
}

bool ipv6_available() {
  boost::asio::io_context io;
  udp::socket probe(io);
  boost::system::error_code ec;
  probe.open(udp::v6(), ec);
  if (ec) return false;
  // A host may open an IPv6 socket and still have no IPv6 address, so the probe must bind to the
  // loopback address as well.
  probe.bind(udp::endpoint(boost::asio::ip::make_address("::1"), 0), ec);
  return !ec;
}

TEST(ArenaTest, BindsBothFamiliesOnOnePortAndClosesWithTheLastSession) {
  boost::asio::io_context io;
  testing::log_capture log;
  Arena arena(io);
  EXPECT_TRUE(log.contains("An arena object has been created"));
  arena.acquire();
  ASSERT_NE(arena.net_manager().ipv4, nullptr);
  const rtmfp_address v4 = arena.ipv4_socket().local_address();
  EXPECT_NE(v4.port, 0);
  EXPECT_TRUE(same_address(arena.net_manager().local_address(), v4));

  // A second session neither reopens nor rebinds.
  arena.acquire();
  EXPECT_EQ(arena.session_count(), 2u);
  // An unchanged port shows that the second acquire left the socket alone; a new bind to port 0
  // would normally give another number.
  EXPECT_EQ(arena.ipv4_socket().local_address().port, v4.port);

  if (ipv6_available()) {
    ASSERT_NE(arena.net_manager().ipv6, nullptr);
    const rtmfp_address v6 = arena.ipv6_socket().local_address();
    EXPECT_EQ(v6.is_ipv6, 1);
    EXPECT_EQ(v6.port, v4.port);
  } else {
    std::printf("IPv6 is not available on this host: the IPv6 half of the arena is not checked\n");
  }

  // Datagrams reach the bound port on 127.0.0.1.
  udp::socket sender(io, udp::v4());
  const char ping[] = "x";
  sender.send_to(boost::asio::buffer(ping, 1), udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), v4.port));
  char received[4];
  udp::endpoint from;
  boost::system::error_code ec;
  // Without this a lost datagram would block the test for good; now the receive returns an error
  // and the size check fails.
  arena.ipv4_socket().socket().non_blocking(true, ec);
  EXPECT_EQ(arena.ipv4_socket().socket().receive_from(boost::asio::buffer(received), from, 0, ec), 1u) << ec.message();

  arena.release();
  // One of the two sessions is still counted, so the sockets have to stay open.
  EXPECT_FALSE(arena.closing());
  EXPECT_TRUE(arena.ipv4_socket().is_open());
  arena.release();
  EXPECT_TRUE(arena.closing());
  EXPECT_FALSE(arena.ipv4_socket().is_open());
  EXPECT_FALSE(arena.ipv6_socket().is_open());
  arena.close();  // once only: nothing more happens
  // The count is already zero here, so one more release has to stop at the assertion instead of
  // wrapping round.
  EXPECT_DEATH(arena.release(), "Assert failed: session_cnt > 0");
}

TEST(ArenaTest, SocketFailuresAreLoggedAndLeaveTheSocketClosed) {
  boost::asio::io_context io;
  testing::log_capture log;
  AsioNetImpl first(io);
  ASSERT_TRUE(first.open(true));
  ASSERT_TRUE(first.bind(udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)));
  AsioNetImpl second(io);
  ASSERT_TRUE(second.open(true));
  // The first socket already holds this address and port, so the bind fails. The failed bind also
  // closes the second socket, which is why its local port then reads as 0.
  EXPECT_FALSE(second.bind(udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), first.local_address().port)));
  EXPECT_TRUE(log.contains("Could not bind socket to <127.0.0.1:"));
  EXPECT_FALSE(second.is_open());
  EXPECT_EQ(second.local_address().port, 0);

  AsioNetImpl closed(io);
  // The reference is checked before the calling socket is touched, so it does not matter that the
  // second socket is closed too.
  EXPECT_FALSE(second.bind_like(closed));
  EXPECT_TRUE(log.contains("The reference socket is not opened"));

  impl::on_datagram_sent(boost::asio::error::connection_refused);
  EXPECT_TRUE(log.contains("Send datagram fail "));
}

TEST(ArenaTest, ArenaLeftWithSessionsWarns) {
  boost::asio::io_context io;
  testing::log_capture log;
  {
    Arena arena(io);
    // No release follows, so the arena is destroyed with a count of one.
    arena.acquire();
  }
  EXPECT_TRUE(log.contains("There is still 1 session left"));
  EXPECT_TRUE(log.contains("An arena object for session has been released"));
}

class counted : public rtmfp_object {};

TEST(ReferenceCountTest, CountsAndChecks) {
  testing::log_capture log;
  {
    counted object;
    EXPECT_EQ(object.add_ref(), 1);
    EXPECT_EQ(object.add_ref(), 2);
    EXPECT_EQ(object.release(), 1);
    EXPECT_EQ(object.ref_count(), 1);
  }
  // Two references were added and one released, so the object left its scope with one outstanding.
  EXPECT_TRUE(log.contains("A object released with reference count 1"));
  counted empty;
  EXPECT_DEATH(empty.release(), "Assert failed: cnt > 0");

  std::vector<int> disposed;
  int a = 1;
  int b = 2;
  {
    // Clearing disposes of what the list holds and forgets it; the destructor does the same for
    // the rest. So 1 appears once, and 2 only after the scope ends.
    disposer_list<int> list([&](int* item) { disposed.push_back(*item); });
    list.add(&a);
    list.clear();
    EXPECT_EQ(disposed, (std::vector<int>{1}));
    list.add(&b);
  }
  EXPECT_EQ(disposed, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace rtmfplib

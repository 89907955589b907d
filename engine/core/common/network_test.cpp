#include "engine/core/common/network.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <string>
#include <vector>

namespace core::common {
namespace {

TEST(Ipv4AddressTest, ParsesHostAndPortWithoutResolving) {
  struct Case {
    const char* text;
    bool ok;
    const char* ip;
    uint16_t port;
  };
  const Case cases[] = {
      {"10.0.0.1:8080", true, "10.0.0.1", 8080},
      {"10.0.0.1", true, "10.0.0.1", 0},
      {"", true, "0.0.0.0", 0},
      {":5000", true, "0.0.0.0", 5000},
      {"127.0.0.1:notaport", true, "127.0.0.1", 0},
      // A name is not looked up: the address is left as "none".
      {"selector.service.invalid:80", false, "255.255.255.255", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Ipv4Address address;
    EXPECT_EQ(address.parse(c.text, false), c.ok);
    EXPECT_EQ(address.ipString(), c.ip);
    EXPECT_EQ(address.port(), c.port);
  }
  EXPECT_TRUE(Ipv4Address("selector.service.invalid:80").isNone());
  EXPECT_TRUE(Ipv4Address("nonsense", 80).isNone());
}

TEST(Ipv4AddressTest, TestsAndTextForms) {
  const Ipv4Address loop = Ipv4Address::loopback();
  EXPECT_TRUE(loop.isLoopback());
  EXPECT_FALSE(loop.isAny());
  EXPECT_EQ(loop.port(), 0);
  EXPECT_TRUE(Ipv4Address().isAny());
  EXPECT_FALSE(Ipv4Address().isNone());
  Ipv4Address address("192.168.1.20", 1443);
  EXPECT_EQ(address.toString(), "192.168.1.20:1443");
  EXPECT_EQ(address.hostOrderAddress(), 0xC0A80114u);
  EXPECT_EQ(address, Ipv4Address("192.168.1.20:1443"));
  EXPECT_EQ(ipv4ToString(0x0A000001u), "10.0.0.1");
  // The raw form is the system's socket address.
  const auto* raw = reinterpret_cast<const sockaddr_in*>(address.sockaddr());
  EXPECT_EQ(raw->sin_family, AF_INET);
  EXPECT_EQ(ntohs(raw->sin_port), 1443);
  EXPECT_EQ(Ipv4Address::sockaddrLength(), 16u);
}

TEST(Ipv4AddressTest, ResolvesNamesOnlyWhenAsked) {
  Ipv4Address address;
  EXPECT_TRUE(address.parse("localhost:6990", true));
  EXPECT_TRUE(address.isLoopback());
  EXPECT_EQ(address.port(), 6990);
  EXPECT_TRUE(address.resolve("10.1.2.3"));
  EXPECT_EQ(address.ipString(), "10.1.2.3");
}


TEST(LoopbackNameTest, LocalhostAndNamesBelowItOnly) {
  for (const char* name : {"localhost", "LocalHost", "localhost.", "player.localhost", "a.b.localhost."})
    EXPECT_TRUE(isLoopbackName(name)) << name;
  for (const char* name : {"", ".", "notlocalhost", "localhost.example", "localhost6", "127.0.0.1", ".localhost"})
    EXPECT_FALSE(isLoopbackName(name)) << name;
}
TEST(NetworkHelperTest, ListsLoopbackOfTheSystem) {
  std::vector<NetworkInterface> list;
  ASSERT_TRUE(NetworkHelper::listInterfaces(list));
  const NetworkInterface* loop = nullptr;
  for (const NetworkInterface& record : list)
    if (!record.address.empty() && record.address[0].isLoopback()) loop = &record;
  ASSERT_NE(loop, nullptr) << "loopback is up and must be listed";
  EXPECT_TRUE(loop->enabled);
  EXPECT_EQ(loop->displayName, loop->name);
  EXPECT_EQ(loop->index, static_cast<int32_t>(if_nametoindex(loop->name.c_str())));
  EXPECT_EQ(loop->physicalAddress, "00-00-00-00-00-00");
  EXPECT_EQ(loop->operationStatus, 0);
  EXPECT_TRUE(loop->netmask.empty());

  NetworkInterface record = *loop;
  EXPECT_TRUE(NetworkHelper::getInterfaceStatistics(record));
  EXPECT_TRUE(record.operational);
}

TEST(NetworkHelperTest, StatisticsComeFromTheInterfaceOfTheSameName) {
  FixedNetworkFacts facts;
  InterfaceCounters counters;
  counters.sentPackets = 1;
  counters.sentErrors = 2;
  counters.sentBytes = 3;
  counters.recvPackets = 4;
  counters.recvErrors = 5;
  counters.recvDiscards = 6;
  counters.recvBytes = 7;
  facts.counters["en0"] = counters;
  ScopedNetworkFacts installed(facts);

  NetworkInterface record;
  record.name = "en0";
  record.sentDiscards = 99;
  EXPECT_TRUE(NetworkHelper::getInterfaceStatistics(record));
  EXPECT_TRUE(record.operational);
  EXPECT_EQ(record.sentPackets, 1u);
  EXPECT_EQ(record.sentErrors, 2u);
  EXPECT_EQ(record.sentBytes, 3u);
  EXPECT_EQ(record.recvPackets, 4u);
  EXPECT_EQ(record.recvErrors, 5u);
  EXPECT_EQ(record.recvDiscards, 6u);
  EXPECT_EQ(record.recvBytes, 7u);
  EXPECT_EQ(record.sentDiscards, 0u);

  // A name that no longer exists (or differs in case) leaves the record alone.
  NetworkInterface gone;
  gone.name = "EN0";
  gone.recvBytes = 42;
  EXPECT_TRUE(NetworkHelper::getInterfaceStatistics(gone));
  EXPECT_FALSE(gone.operational);
  EXPECT_EQ(gone.recvBytes, 42u);
}

TEST(NetworkHelperTest, FailedListingLeavesTheListAsItWas) {
  FixedNetworkFacts facts;
  facts.failListing = true;
  ScopedNetworkFacts installed(facts);
  std::vector<NetworkInterface> list(1);
  list[0].name = "kept";
  EXPECT_FALSE(NetworkHelper::listInterfaces(list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "kept");

  facts.failListing = false;
  facts.interfaces.resize(2);
  EXPECT_TRUE(NetworkHelper::listInterfaces(list));
  EXPECT_EQ(list.size(), 3u);
}

TEST(NetworkHelperTest, DefaultGatewayComesFromTheRouteTable) {
  const std::string head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    const char* rows;
    const char* gateway;  // empty: none
  };
  const Case cases[] = {
      // A default route through 192.168.1.1 beside the local network's route.
      {"eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       "192.168.1.1"},
      // Of two default routes the one with the lower metric.
      {"eth0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "wlan0\t00000000\t FE00000A\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
       "10.0.0.254"},
      // Down, without the gateway flag, or not a default route: none.
      {"eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t0101A8C0\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth0\t0001A8C0\t0101A8C0\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    Ipv4Address gateway;
    const bool found = defaultGatewayFromRouteTable(head + c.rows, gateway);
    EXPECT_EQ(found, *c.gateway != 0) << c.rows;
    if (found) {
      EXPECT_EQ(gateway.ipString(), c.gateway);
    }
  }
}

}  // namespace
}  // namespace core::common

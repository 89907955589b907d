#include <gtest/gtest.h>

#include "engine/core/common/global_configure.h"
#include "engine/protocol/base/peer_address.h"

namespace protocol::base {
namespace {

TEST(PeerAddressTest, RecognisesRestrictedHosts) {
  const struct {
    const char* host;
    bool restricted;
  } cases[] = {
      {"127.0.0.1", true},      {"127.0.0.2:8080", true}, {"127.1", true},           {"2130706433", true},
      {"0.0.0.0", true},        {"0.1.2.3", true},        {"224.0.0.1", true},       {"239.255.255.250:1900", true},
      {"255.255.255.255", true}, {"localhost", true},     {"LocalHost:80", true},    {"[::1]", true},
      {"[::]:80", true},        {"[ff02::1]", true},      {"[::ffff:127.0.0.1]", true}, {"10.0.0.1", false},
      {"192.168.1.1:80", false}, {"240.0.0.1", false},    {"cdn.example.com", false}, {"[2001:db8::1]", false},
      {"", false},
  };
  for (const auto& row : cases) EXPECT_EQ(isRestrictedHost(row.host), row.restricted) << row.host;
}

TEST(PeerAddressTest, TakesTheHostOfUrls) {
  EXPECT_EQ(hostOfUrl("http://127.0.0.1:8080/a?b=c"), "127.0.0.1");
  EXPECT_EQ(hostOfUrl("http://user:pw@cdn.example.com/x"), "cdn.example.com");
  EXPECT_EQ(hostOfUrl("http://[::1]:80/"), "[::1]");
  EXPECT_EQ(hostOfUrl("10.1.2.3:443"), "10.1.2.3");
  EXPECT_EQ(hostOfUrl("selector.example"), "selector.example");
}

TEST(PeerAddressTest, HostAndPortTextsAreBareHostsWithAnOptionalPort) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"rtmfp.example.com", true}, {"10.1.2.3:1935", true},   {"[2001:db8::1]:80", true},  {"[::1]", true},
      {"a-b.c:65535", true},       {"", false},               {"host:", false},            {"host:0", false},
      {"host:65536", false},       {"host:12a", false},       {"http://host", false},      {"host/path", false},
      {"user@host", false},        {"ho st", false},          {"-host", false},            {"[::1", false},
      {"[zz::1]:80", false},       {"[::1]80", false},        {"host:1:2", false},
  };
  for (const auto& row : cases) EXPECT_EQ(isHostAndPort(row.text), row.valid) << row.text;
}

TEST(PeerAddressTest, LocalAddressesFromRemoteAnswersNeedALocalOriginOrTheSetting) {
  const bool created = core::common::GlobalConfigure::createInstance();
  auto& configuration = core::common::GlobalConfigure::instance()->configuration;
  const json::Value saved = configuration;
  configuration[kAllowLoopbackPeersKey] = false;

  EXPECT_TRUE(refusesRemoteHost("127.0.0.1", "10.0.0.1"));
  EXPECT_TRUE(refusesRemoteHost("127.0.0.1", ""));
  EXPECT_FALSE(refusesRemoteHost("127.0.0.1", "127.0.0.1"));
  EXPECT_FALSE(refusesRemoteHost("10.0.0.2", "10.0.0.1"));
  EXPECT_FALSE(loopbackPeersAllowed());
  // Names are checked after resolution unless the answer came from here.
  EXPECT_TRUE(refusesLocalAddresses("10.0.0.1"));
  EXPECT_TRUE(refusesLocalAddresses("cdn.example.com"));
  EXPECT_TRUE(refusesLocalAddresses(""));
  EXPECT_FALSE(refusesLocalAddresses("127.0.0.1"));
  EXPECT_FALSE(refusesLocalAddresses("localhost"));

  configuration[kAllowLoopbackPeersKey] = true;
  EXPECT_TRUE(loopbackPeersAllowed());
  EXPECT_FALSE(refusesRemoteHost("127.0.0.1", "10.0.0.1"));
  EXPECT_FALSE(refusesLocalAddresses("10.0.0.1"));

  configuration = saved;
  if (created) core::common::GlobalConfigure::destroyInstance();
}

}  // namespace
}  // namespace protocol::base

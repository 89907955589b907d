/*
 * Drives the service over loopback UDP against a scripted responder, with the default gateway and
 * the clock under the test's control. The fixture points the service at the responder's port, and
 * the responder builds its replies from fixture fields that a test may change between attempts.
 * Tests start an attempt, run the event loop until a report or datagram arrives, then check the
 * listener, the bytes received and the log. Resends happen only when a test advances the clock.
 */
#include "engine/tools/upnp/natpmp_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/network.h"
#include "engine/tools/upnp/upnp_test_support.h"

namespace tools::upnp {
namespace {

// Takes int values so that bytes above 127, such as 203, can be listed without a narrowing error;
// zero bytes are kept as well.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out.push_back(static_cast<char>(value));
  return out;
}

// Public address 203.0.113.9.
const std::string kAddressAnswer = bytes({0, 128, 0, 0, 0, 0, 0, 9, 203, 0, 113, 9});

// A mapping answer for the request: mapped to port 40000 with the lifetime.
std::string mappingAnswer(const std::string& request, uint32_t lifetime) {
  // The answer's opcode is the request's plus 128, so TCP's 2 becomes 130. Bytes 4 and 5 echo the
  // internal port, and 0x9C40 is 40000, unlike the 1443 asked for, which shows whose port gets
  // reported.
  return bytes({0, 128 + static_cast<uint8_t>(request[1]), 0, 0, 0, 0, 0, 9, static_cast<uint8_t>(request[4]),
                static_cast<uint8_t>(request[5]), 0x9C, 0x40, static_cast<int>(lifetime >> 24),
                static_cast<int>((lifetime >> 16) & 0xFF), static_cast<int>((lifetime >> 8) & 0xFF),
                static_cast<int>(lifetime & 0xFF)});
}

class NatPmpServiceTest : public ::testing::Test, public testing_upnp::PortMappingTestBase {
 protected:
  NatPmpServiceTest() {
    facts.gateway = "127.0.0.1";
    // The fields are read when a request arrives, so assigning addressAnswer or lifetime in a test
    // changes the next reply. Length tells the requests apart: 16 bytes ask for the address, 12
    // for a mapping.
    natPmp.answer = [this](const std::string& request) {
      if (request.size() == 16) return std::vector<std::string>{addressAnswer};
      return std::vector<std::string>{mappingAnswer(request, lifetime)};
    };
  }
  // Pending handlers can keep the service alive after the fixture's pointer is gone; stopping it
  // here keeps it from calling the destroyed listener.
  ~NatPmpServiceTest() override { service->stop(); }

  static MapInfo request(const std::string& protocol, uint32_t lease) {
    MapInfo info;
    info.protocol = protocol;
    info.internalPort = 7007;
    info.externalPort = 1443;
    info.leaseDuration = lease;
    info.description = "OZM-UPNP";
    return info;
  }
  // Clear listener.reports before a further attempt, or the wait ends at once on the old report.
  void mapAndWait(const MapInfo& info) {
    service->map(info);
    ASSERT_TRUE(runUntil([&] { return !listener.reports.empty(); })) << log.all();
  }
  // Advances by the retry interval until count datagrams have come.
  bool resendUntil(size_t count) {
    while (natPmp.received.size() < count) {
      // One step equals kRetryMillis. Waiting for each datagram before the next step matters,
      // since the timer is armed again only when it has run.
      clock->advanceSeconds(2);
      const size_t want = natPmp.received.size() + 1;
      if (!runUntil([&] { return natPmp.received.size() >= want; })) return false;
    }
    return true;
  }
  const MapInfo& only() {
    EXPECT_EQ(listener.reports.size(), 1u);
    return listener.reports.front();
  }

  core::common::FixedNetworkFacts facts;
  core::common::ScopedNetworkFacts installedFacts{facts};
  testing_upnp::RecordingListener listener;
  testing_upnp::UdpResponder natPmp{io};
  std::string addressAnswer = kAddressAnswer;
  uint32_t lifetime = 7200;
  // Declared last because its initializer uses the listener and the responder's port, and members
  // are built in order of declaration.
  std::shared_ptr<NatPmpServiceImpl> service = std::make_shared<NatPmpServiceImpl>(io, &listener, natPmp.port());
};

TEST_F(NatPmpServiceTest, WithoutADefaultGatewayReportsCode2AtOnceAndSendsNothing) {
  // installedFacts was built on this same object, so the change reaches the service without
  // installing the facts again.
  facts.gateway.clear();
  mapAndWait(request("TCP", 0));
  EXPECT_FALSE(listener.oks[0]);
  EXPECT_EQ(only().resultCode, kMapNetworkError);
  EXPECT_EQ(only().description, "OZM-NAT-PMP");
  EXPECT_TRUE(natPmp.received.empty());
}

TEST_F(NatPmpServiceTest, MapsThePort) {
  const struct {
    const char* protocol;
    uint32_t lease;
    uint8_t opcode;
    // A lease of 0 must go out as the default 604800, while 60 and 7200 go out unchanged.
    uint32_t askedLifetime;
  } cases[] = {{"TCP", 0, 2, 604800}, {"tcp", 60, 2, 60}, {"udp", 7200, 1, 7200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    listener.reports.clear();
    listener.oks.clear();
    natPmp.received.clear();
    mapAndWait(request(c.protocol, c.lease));
    // One address request and one mapping request; the clock stands still, so no resend can add to
    // them.
    ASSERT_EQ(natPmp.received.size(), 2u);
    EXPECT_EQ(natPmp.received[0], std::string(16, '\0'));
    const std::string& ask = natPmp.received[1];
    // The ports are big-endian: 7007 is 0x1B5F and 1443 is 0x05A3.
    EXPECT_EQ(ask, bytes({0, c.opcode, 0, 0, 0x1B, 0x5F, 0x05, 0xA3, static_cast<int>(c.askedLifetime >> 24),
                          static_cast<int>((c.askedLifetime >> 16) & 0xFF), static_cast<int>((c.askedLifetime >> 8) & 0xFF),
                          static_cast<int>(c.askedLifetime & 0xFF)}));
    EXPECT_TRUE(listener.oks[0]);
    const MapInfo& result = only();
    EXPECT_EQ(result.resultCode, kMapOk);
    EXPECT_EQ(result.description, "OZM-NAT-PMP");
    EXPECT_EQ(result.deviceModel, "NAP-PMP-DEVICE");
    EXPECT_EQ(result.externalAddress, "203.0.113.9");
    EXPECT_EQ(result.internalPort, 7007);
    EXPECT_EQ(result.externalPort, 40000);
    // The responder grants 7200 even where 60 was asked, so this proves that the granted lifetime
    // is reported.
    EXPECT_EQ(result.leaseDuration, 7200u);
  }
  EXPECT_TRUE(log.contains("::Map external port succsess udp 7007-->203.0.113.9:40000 lifetime 7200"));
}

TEST_F(NatPmpServiceTest, FailedAttempts) {
  // The rows fail at different steps: the protocol check after a good address answer, the version
  // check, the result code and the mapping's lifetime.
  const struct {
    const char* name;
    std::string protocol;
    std::string addressAnswer;
    uint32_t lifetime;
    uint32_t code;
    const char* logged;
  } cases[] = {
      {"another protocol", "SCTP", kAddressAnswer, 7200, kMapBadProtocol, ""},
      {"version 1", "TCP", bytes({1, 128, 0, 0, 0, 0, 0, 9, 203, 0, 113, 9}), 7200, kMapNoGateway,
       "::Try NAT-PMP Device,but it may be not,erroCode -14"},
      {"refused by the gateway", "TCP", bytes({0, 128, 0, 2, 0, 0, 0, 9, 0, 0, 0, 0}), 7200, kMapNoGateway,
       "erroCode -51"},
      // A mapping answer with no lifetime maps nothing.
      {"lifetime 0", "TCP", kAddressAnswer, 0, kMapNoGateway, "::Cancel map external port succsess TCP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    listener.reports.clear();
    listener.oks.clear();
    addressAnswer = c.addressAnswer;
    lifetime = c.lifetime;
    mapAndWait(request(c.protocol, 0));
    EXPECT_FALSE(listener.oks[0]);
    EXPECT_EQ(only().resultCode, c.code);
    EXPECT_TRUE(log.contains(c.logged)) << log.all();
  }
}

TEST_F(NatPmpServiceTest, WithoutAnswerSendsElevenTimesThenCode3) {
  for (const bool answerAddress : {false, true}) {
    SCOPED_TRACE(answerAddress ? "mapping phase" : "address phase");
    listener.reports.clear();
    natPmp.received.clear();
    natPmp.answer = [answerAddress](const std::string& request) {
      return answerAddress && request.size() == 16 && request == std::string(16, '\0')
                 ? std::vector<std::string>{kAddressAnswer}
                 : std::vector<std::string>{};
    };
    service->map(request("TCP", 0));
    // The first sends must arrive before the clock moves. In the mapping phase that is two: the
    // answered address request and the first mapping request.
    ASSERT_TRUE(runUntil([&] { return natPmp.received.size() == (answerAddress ? 2u : 1u); }));
    // One send and ten resends make 11. The mapping phase adds the address request, which used up
    // no resend, and so reaches 12.
    ASSERT_TRUE(resendUntil(answerAddress ? 12 : 11));
    EXPECT_TRUE(listener.reports.empty());
    // The tenth resend still gets its full interval; only the eleventh timer run gives up, and it
    // sends nothing.
    clock->advanceSeconds(2);
    ASSERT_TRUE(runUntil([&] { return !listener.reports.empty(); }));
    EXPECT_EQ(only().resultCode, kMapNoGateway);
    EXPECT_EQ(natPmp.received.size(), answerAddress ? 12u : 11u);
    if (answerAddress) {
      for (size_t i = 1; i < natPmp.received.size(); ++i) EXPECT_EQ(natPmp.received[i].size(), 12u);
    }
  }
}

TEST_F(NatPmpServiceTest, OnlyTheGatewayIsHeard) {
  natPmp.answer = nullptr;
  service->map(request("TCP", 0));
  ASSERT_TRUE(runUntil([&] { return natPmp.received.size() == 1; }));
  testing_upnp::UdpResponder intruder{io};
  // A well-formed address answer from another port. If it were accepted, the external address
  // would be 6.6.6.6.
  intruder.sendTo(natPmp.lastSender(), bytes({0, 128, 0, 0, 0, 0, 0, 9, 6, 6, 6, 6}));
  // Waiting for the log line makes sure this datagram was handled first, so the real answer also
  // proves that reading went on after it.
  ASSERT_TRUE(runUntil([&] { return log.contains("not the gateway"); }));
  natPmp.sendToLastSender(kAddressAnswer);
  ASSERT_TRUE(runUntil([&] { return natPmp.received.size() == 2; }));
  natPmp.sendToLastSender(mappingAnswer(natPmp.received[1], 60));
  ASSERT_TRUE(runUntil([&] { return !listener.reports.empty(); }));
  EXPECT_EQ(only().externalAddress, "203.0.113.9");
}

TEST_F(NatPmpServiceTest, StopSilencesTheService) {
  natPmp.answer = nullptr;
  service->map(request("TCP", 0));
  ASSERT_TRUE(runUntil([&] { return natPmp.received.size() == 1; }));
  service->stop();
  natPmp.sendToLastSender(kAddressAnswer);
  // Thirty seconds cover 15 retry intervals, more than the 11 timer runs an unanswered attempt
  // takes to report.
  clock->advanceSeconds(30);
  // Silence gives no event to wait for, so the loop runs for short spells instead. restart() is
  // needed because an io_context that ran out of work stays stopped.
  for (int i = 0; i < 10; ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(listener.reports.empty());
  EXPECT_EQ(natPmp.received.size(), 1u);
}

}  // namespace
}  // namespace tools::upnp

/*
 * Runs the whole mapping service against two local UDP responders, one in the place of the UPnP
 * gateway and one in that of the NAT-PMP gateway. Retries pass on a simulated clock, moved on by
 * the tests in steps of two seconds. The tests check which failures start the fallback, that one
 * attempt gives one report, that stopping is final and that the setting governs creation.
 */
#include "engine/tools/upnp/map_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/network.h"
#include "engine/tools/upnp/upnp_test_support.h"

namespace tools::upnp {
namespace {

using testing_upnp::searchAnswer;

class MapServiceTest : public ::testing::Test, public testing_upnp::PortMappingTestBase {
 protected:
  MapServiceTest() { facts.gateway = "127.0.0.1"; }
  // Runs before the members are destroyed, so nothing can report to the listener while the fixture
  // is taken down.
  ~MapServiceTest() override { service->stop(); }

  static MapInfo request() {
    MapInfo info;
    info.internalPort = 7007;
    info.externalPort = 1443;
    return info;
  }
  // Lets the loop run a little (to show that nothing more happens).
  void settle() {
    for (int i = 0; i < 10; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
  }
  // Runs the ten UPnP searches out on simulated time.
  void searchInVain() {
    ASSERT_TRUE(runUntil([&] { return ssdp.received.size() == 1; }));
    // The first search goes out without a wait and nine more follow at two-second steps. The last
    // step, after the loop, ends the wait for the tenth, so the search fails after 20 simulated
    // seconds.
    for (size_t n = 2; n <= 10; ++n) {
      clock->advanceSeconds(2);
      ASSERT_TRUE(runUntil([&] { return ssdp.received.size() == n; }));
    }
    clock->advanceSeconds(2);
  }

  core::common::FixedNetworkFacts facts;
  core::common::ScopedNetworkFacts installedFacts{facts};
  testing_upnp::RecordingListener listener;
  testing_upnp::UdpResponder ssdp{io};
  testing_upnp::UdpResponder natPmp{io};
  // Declared last because it takes the listener's address and both responders' ports, which must
  // exist before it and outlast it.
  std::shared_ptr<MapService> service = std::make_shared<MapService>(io, &listener, ssdp.endpoint(), natPmp.port());
};

TEST_F(MapServiceTest, AUpnpFailureOtherThanNoGatewayReachesTheListenerAtOnce) {
  ssdp.answer = [](const std::string&) { return std::vector<std::string>{"HTTP/1.1 200\r\n\r\n"}; };
  service->map(request());
  ASSERT_TRUE(runUntil([&] { return !listener.reports.empty(); }));
  EXPECT_EQ(listener.reports[0].resultCode, kMapBadAnswer);
  EXPECT_EQ(listener.reports[0].description, "OZM-UPNP");
  EXPECT_TRUE(natPmp.received.empty());
}

TEST_F(MapServiceTest, NoUpnpGatewayFallsBackToNatPmp) {
  // Both passes use the same service, so the second also shows that a new map works once the first
  // has been reported.
  for (const bool natPmpAnswers : {false, true}) {
    SCOPED_TRACE(natPmpAnswers ? "NAT-PMP maps" : "NAT-PMP silent");
    listener.reports.clear();
    listener.oks.clear();
    ssdp.received.clear();
    natPmp.received.clear();
    natPmp.answer = [natPmpAnswers](const std::string& datagram) {
      if (!natPmpAnswers) return std::vector<std::string>{};
      // The explicit lengths are needed because the strings hold zero bytes, at which a plain C
      // string would end.
      if (datagram.size() == 16) return std::vector<std::string>{std::string("\0\x80\0\0\0\0\0\x09\xCB\0\x71\x09", 12)};
      return std::vector<std::string>{std::string("\0\x82\0\0\0\0\0\x09\x1B\x5F\x05\xA3\0\0\x0E\x10", 16)};
    };
    service->map(request());
    searchInVain();
    // The listener hears nothing of the UPnP failure; NAT-PMP starts.
    ASSERT_TRUE(runUntil([&] { return natPmp.received.size() == 1 || !listener.reports.empty(); }));
    if (natPmpAnswers) {
      ASSERT_TRUE(runUntil([&] { return !listener.reports.empty(); }));
      EXPECT_TRUE(listener.oks[0]);
      EXPECT_EQ(listener.reports[0].resultCode, kMapOk);
      EXPECT_EQ(listener.reports[0].externalPort, 1443);
    } else {
      EXPECT_TRUE(listener.reports.empty());
      // One send has been seen already. Ten more follow, and a last two seconds end the wait for
      // the eleventh, 22 simulated seconds in all.
      for (size_t n = 2; n <= 11; ++n) {
        clock->advanceSeconds(2);
        ASSERT_TRUE(runUntil([&] { return natPmp.received.size() == n; }));
      }
      clock->advanceSeconds(2);
      ASSERT_TRUE(runUntil([&] { return !listener.reports.empty(); }));
      EXPECT_FALSE(listener.oks[0]);
      EXPECT_EQ(listener.reports[0].resultCode, kMapNoGateway);
    }
    EXPECT_EQ(listener.reports.size(), 1u);
    EXPECT_EQ(listener.reports[0].description, "OZM-NAT-PMP");
  }
}

TEST_F(MapServiceTest, NothingReachesTheListenerAfterStop) {
  service->map(request());
  searchInVain();
  ASSERT_TRUE(runUntil([&] { return natPmp.received.size() == 1; }));
  service->stop();
  natPmp.sendToLastSender(std::string("\0\x80\0\0\0\0\0\x09\xCB\0\x71\x09", 12));
  // Longer than the 22 seconds in which NAT-PMP would run out of sends, so neither the late answer
  // nor a final failure gets through.
  clock->advanceSeconds(30);
  settle();
  EXPECT_TRUE(listener.reports.empty());
  // A map after stop does nothing.
  service->map(request());
  settle();
  // Still the ten searches of the first map: the second sent nothing.
  EXPECT_EQ(ssdp.received.size(), 10u);
}

TEST_F(MapServiceTest, MappingIsMadeOnlyWhenTheSettingAllowsIt) {
  // A reference to the live configuration, so each write below counts at the next call of
  // enabled().
  json::Value& configuration = core::common::GlobalConfigure::instance()->configuration;
  EXPECT_FALSE(MapService::enabled());
  EXPECT_EQ(makeMapService(io, &listener), nullptr);
  configuration[kMappingEnabledKey] = true;
  EXPECT_TRUE(MapService::enabled());
  EXPECT_NE(makeMapService(io, &listener), nullptr);
  configuration[kMappingEnabledKey] = false;
  EXPECT_EQ(makeMapService(io, &listener), nullptr);
}

}  // namespace
}  // namespace tools::upnp

/*
 * Drives the service through whole attempts against a UDP responder and an HTTP gateway on
 * loopback, and checks the report, the requests sent and the log. The loop runs inside the test's
 * own thread through runUntil() and settle(), while timers follow a manual clock, so a 20 s search
 * takes little real time. Tests change ssdp.answer or the gateway's fields first, then call map()
 * and wait for the listener. Where nothing more may happen, they move the clock, let the loop
 * settle and check that the counts stayed the same.
 */
#include "engine/tools/upnp/upnp_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/tools/upnp/upnp_test_support.h"

namespace tools::upnp {
namespace {

using testing_upnp::mappingEntry;
using testing_upnp::searchAnswer;
using testing_upnp::tagText;

class UpnpServiceTest : public ::testing::Test, public testing_upnp::PortMappingTestBase {
 protected:
  UpnpServiceTest() {
    ssdp.answer = [this](const std::string&) { return std::vector<std::string>{searchAnswer(gateway.location())}; };
  }
  // A pending operation can keep the service alive after the fixture's pointer is gone. stop()
  // cuts it off from listener, which is destroyed with the fixture.
  ~UpnpServiceTest() override { service->stop(); }

  static MapInfo request(const std::string& protocol = "TCP") {
    MapInfo info;
    info.protocol = protocol;
    info.internalPort = 6991;
    info.externalPort = 1443;
    info.leaseDuration = 3600;
    return info;
  }
  // Maps and runs the loop until the report.
  void mapAndWait(const MapInfo& info = request()) {
    service->map(info);
    ASSERT_TRUE(runUntil([&] { return !listener.reports.empty(); })) << log.all();
  }
  // The reference points into listener.reports, so a further report or a clear() may leave it
  // dangling.
  const MapInfo& only() {
    EXPECT_EQ(listener.reports.size(), 1u);
    return listener.reports.front();
  }
  // Lets pending work run a little (to show that nothing more happens).
  void settle() {
    // restart() is needed in each round: once run_for() runs out of work the io_context counts as
    // stopped, and the next run would return at once. Ten rounds of 5 ms wait about 50 ms at most.
    for (int i = 0; i < 10; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
  }
  // Advances simulated time by the search interval until count datagrams went out.
  bool searchUntil(size_t count) {
    // Goes one interval at a time because search() arms the next timer only when the last one has
    // fired; one jump of 18 s would not yield nine datagrams.
    while (ssdp.received.size() < count) {
      clock->advanceSeconds(2);
      const size_t want = ssdp.received.size() + 1;
      if (!runUntil([&] { return ssdp.received.size() >= want; })) return false;
    }
    return true;
  }

  testing_upnp::RecordingListener listener;
  testing_upnp::UdpResponder ssdp{io};
  testing_upnp::GatewayHttp gateway;
  // Declared after listener and ssdp, because its initializer uses both and members are built in
  // order of declaration.
  std::shared_ptr<UpnpServiceImpl> service = std::make_shared<UpnpServiceImpl>(io, &listener, ssdp.endpoint());
};

TEST_F(UpnpServiceTest, MapsThePortWithAddPortMapping) {
  mapAndWait();
  const MapInfo& result = only();
  EXPECT_TRUE(listener.oks[0]);
  EXPECT_EQ(result.resultCode, kMapOk);
  EXPECT_EQ(result.description, "OZM-UPNP");
  EXPECT_EQ(result.internalClient, "127.0.0.1");
  EXPECT_EQ(result.externalAddress, "203.0.113.9");
  EXPECT_EQ(result.externalPort, 1443);
  EXPECT_EQ(result.deviceModel, "TR-1");
  EXPECT_EQ(result.specVersion, "1.0");

  ASSERT_EQ(ssdp.received.size(), 1u);
  EXPECT_EQ(ssdp.received[0], ssdpSearchMessage());
  EXPECT_EQ(gateway.actions(),
            (std::vector<std::string>{"GetExternalIPAddress", "GetGenericPortMappingEntry:0", "AddPortMapping:1443"}));
  // One GET for the description and three SOAP calls make four, so the add is at index 3. Entry 0
  // is missing at the gateway, which answers 500, and the service takes that as the end of the
  // table.
  const auto requests = gateway.http().requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/rootDesc.xml");
  const auto& add = requests[3];
  EXPECT_EQ(add.method, "POST");
  EXPECT_EQ(add.target, "/ctl/IPConn");
  EXPECT_EQ(add.header("SOAPACTION"), "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
  EXPECT_EQ(add.header("Content-Type"), "text/xml ; charset=\"utf-8\"");
  EXPECT_NE(add.body.find("<NewRemoteHost></NewRemoteHost>\r\n<NewExternalPort>1443</NewExternalPort>\r\n"
                          "<NewProtocol>TCP</NewProtocol>\r\n<NewInternalPort>6991</NewInternalPort>\r\n"
                          "<NewInternalClient>127.0.0.1</NewInternalClient>\r\n<NewEnabled>1</NewEnabled>\r\n"
                          "<NewPortMappingDescription>OZM-UPNP</NewPortMappingDescription>\r\n"
                          "<NewLeaseDuration>3600</NewLeaseDuration>\r\n"),
            std::string::npos)
      << add.body;
  EXPECT_TRUE(log.contains("::Map Port succuss : TCP 127.0.0.1:6991-->203.0.113.9:1443 Device (TR-1) Ver 1.0"));
}

// Entries 0 to 3 each differ from the request in a single field, so dropping any one of the four
// comparisons would end the walk too early. Entry 4 has "tcp" against the requested "TCP", which
// must still match, and its external port 1503 replaces the 1443 asked for.
TEST_F(UpnpServiceTest, AnEqualEnabledEntryIsSuccessWithoutAdding) {
  gateway.entries[0] = mappingEntry(1600, "TCP", 7000, "127.0.0.1", 1);        // another port
  gateway.entries[1] = mappingEntry(1500, "tcp", 6991, "127.0.0.1", 0);        // disabled
  gateway.entries[2] = mappingEntry(1501, "tcp", 6991, "192.168.1.9", 1);      // another client
  gateway.entries[3] = mappingEntry(1502, "UDP", 6991, "127.0.0.1", 1);        // another protocol
  gateway.entries[4] = mappingEntry(1503, "tcp", 6991, "127.0.0.1", 1, "x");  // equal
  mapAndWait();
  const MapInfo& result = only();
  EXPECT_TRUE(listener.oks[0]);
  EXPECT_EQ(result.resultCode, kMapOk);
  EXPECT_EQ(result.externalPort, 1503);  // the router's
  EXPECT_EQ(result.externalAddress, "203.0.113.9");
  EXPECT_EQ(gateway.actions(),
            (std::vector<std::string>{"GetExternalIPAddress", "GetGenericPortMappingEntry:0",
                                      "GetGenericPortMappingEntry:1", "GetGenericPortMappingEntry:2",
                                      "GetGenericPortMappingEntry:3", "GetGenericPortMappingEntry:4"}));
  EXPECT_TRUE(log.contains("::Map Port already exsists. TCP 127.0.0.1:6991-->203.0.113.9:1443"));
}

TEST_F(UpnpServiceTest, RefusalsWalkSixExternalPortsThenCode6) {
  gateway.refuseAdd = [](int) { return true; };
  mapAndWait();
  EXPECT_FALSE(listener.oks[0]);
  EXPECT_EQ(only().resultCode, kMapRefused);
  const std::vector<std::string> actions = gateway.actions();
  // Skips the address request and the one entry request. The last port is 1443 + 1 + 2 + 3 + 4 + 5
  // = 1458.
  EXPECT_EQ(std::vector<std::string>(actions.begin() + 2, actions.end()),
            (std::vector<std::string>{"AddPortMapping:1443", "AddPortMapping:1444", "AddPortMapping:1446",
                                      "AddPortMapping:1449", "AddPortMapping:1453", "AddPortMapping:1458"}));
  EXPECT_TRUE(log.contains("::Map Port failed, tryed more then 5 times: "));
}

TEST_F(UpnpServiceTest, EntriesZeroTo101WithoutTheWantedOneGiveCode5) {
  // Index 102 exists as well, so it is the service's own limit that ends the walk and not a 500
  // from the gateway. The 103 actions are one address request and entries 0 to 101, with no add
  // after them.
  for (int i = 0; i <= 102; ++i) gateway.entries[i] = mappingEntry(2000 + i, "TCP", 9000, "127.0.0.1", 1);
  mapAndWait();
  EXPECT_EQ(only().resultCode, kMapEntriesExhausted);
  const std::vector<std::string> actions = gateway.actions();
  ASSERT_EQ(actions.size(), 103u);
  EXPECT_EQ(actions.back(), "GetGenericPortMappingEntry:101");
}

// The first two cases fail on the search answer, before any HTTP request; the other two fail on
// the description. One service runs all four, so a state that map() did not reset would show up in
// a later case.
TEST_F(UpnpServiceTest, BadAnswersGiveCode4) {
  const struct {
    const char* name;
    std::string searchAnswer;  // empty: the gateway's good one
    std::string description;   // empty: the good one
    int descriptionStatus;
  } cases[] = {
      {"two-part first line", "HTTP/1.1 200\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n", "", 200},
      {"no location", "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n", "", 200},
      {"description not XML", "", "<root><device>", 200},
      {"description without a WAN service", "", "<root></root>", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // mapAndWait() returns as soon as a report exists, so an old one would end the next wait at
    // once.
    listener.reports.clear();
    listener.oks.clear();
    const std::string location = gateway.location();
    ssdp.answer = [&c, location](const std::string&) {
      return std::vector<std::string>{c.searchAnswer.empty() ? searchAnswer(location) : c.searchAnswer};
    };
    gateway.description = c.description.empty() ? testing_upnp::gatewayDescription("/ctl/IPConn") : c.description;
    mapAndWait();
    EXPECT_FALSE(listener.oks[0]);
    EXPECT_EQ(only().resultCode, kMapBadAnswer);
  }
  EXPECT_TRUE(log.contains("::processSearchResult failed "));
  EXPECT_TRUE(log.contains("::processSearchResult failed no location"));
  EXPECT_TRUE(log.contains("::parseDeviceDescription failed responseCode 200"));
}

// The first datagram leaves without the clock moving, and nine steps of 2 s bring the tenth at 18
// s. There is still no report then; it comes with the next step, at 20 s.
TEST_F(UpnpServiceTest, SilenceGivesCode3AfterTheTenthDatagramsTwoSeconds) {
  ssdp.answer = nullptr;
  service->map(request());
  ASSERT_TRUE(runUntil([&] { return ssdp.received.size() == 1; }));
  ASSERT_TRUE(searchUntil(10));
  settle();
  EXPECT_TRUE(listener.reports.empty());
  clock->advanceSeconds(2);
  ASSERT_TRUE(runUntil([&] { return !listener.reports.empty(); }));
  EXPECT_EQ(only().resultCode, kMapNoGateway);
  EXPECT_EQ(only().description, "OZM-UPNP");
  EXPECT_EQ(ssdp.received.size(), 10u);
  for (const std::string& datagram : ssdp.received) EXPECT_EQ(datagram.size(), 137u);
}

// The four answers fail on the status, the searched type and, twice, on a location whose host is
// not the sender. All four must be logged for one datagram, which shows that the receive is armed
// again after an ignored answer.
TEST_F(UpnpServiceTest, AnswersThatDoNotNameTheGatewayAreIgnored) {
  const std::string location = gateway.location();
  const std::string port = std::to_string(gateway.http().port());
  ssdp.answer = [location, port](const std::string&) {
    return std::vector<std::string>{
        searchAnswer(location, "urn:schemas-upnp-org:device:InternetGatewayDevice:1", "HTTP/1.1 404 Not Found"),
        searchAnswer(location, "upnp:rootdevice"),
        searchAnswer("http://127.0.0.2:" + port + "/rootDesc.xml"),  // not the sender
        searchAnswer("http://203.0.113.7:" + port + "/rootDesc.xml"),
    };
  };
  service->map(request());
  ASSERT_TRUE(runUntil([&] { return ssdp.received.size() == 1 && log.count("::Ignored answer from 127.0.0.1") == 4; }))
      << log.all();
  ASSERT_TRUE(searchUntil(10));
  clock->advanceSeconds(2);
  ASSERT_TRUE(runUntil([&] { return !listener.reports.empty(); }));
  EXPECT_EQ(only().resultCode, kMapNoGateway);
  EXPECT_EQ(gateway.http().requestCount(), 0u);
  EXPECT_TRUE(log.contains("location(http://127.0.0.2:" + port + "/rootDesc.xml) its host is not the sender"));
}

TEST_F(UpnpServiceTest, OneReportPerMap) {
  // A bad answer ends the attempt; the good one behind it starts nothing.
  const std::string location = gateway.location();
  ssdp.answer = [location](const std::string&) {
    return std::vector<std::string>{"HTTP/1.1 200\r\n\r\n", searchAnswer(location)};
  };
  mapAndWait();
  EXPECT_EQ(only().resultCode, kMapBadAnswer);
  // One more interval would bring a second datagram if the report had left the search timer
  // running.
  clock->advanceSeconds(2);
  settle();
  EXPECT_EQ(listener.reports.size(), 1u);
  EXPECT_EQ(gateway.http().requestCount(), 0u);
  EXPECT_EQ(ssdp.received.size(), 1u);

  // The next map starts afresh and makes its own one report.
  ssdp.answer = [location](const std::string&) { return std::vector<std::string>{searchAnswer(location)}; };
  service->map(request());
  ASSERT_TRUE(runUntil([&] { return listener.reports.size() == 2; }));
  EXPECT_TRUE(listener.oks[1]);
  clock->advanceSeconds(2);
  settle();
  EXPECT_EQ(listener.reports.size(), 2u);
}

// A silent gateway holds back the description too, so the attempt hangs in its first HTTP request.
// The clock moves only after that request has arrived; earlier, the search timer would have fired
// instead.
TEST_F(UpnpServiceTest, AGatewayThatNeverAnswersFailsWithCode4AfterTenSeconds) {
  gateway.silent = true;
  service->map(request());
  ASSERT_TRUE(runUntil([&] { return gateway.http().requestCount() == 1; }));
  clock->advanceSeconds(10);
  ASSERT_TRUE(runUntil([&] { return !listener.reports.empty(); }));
  EXPECT_EQ(only().resultCode, kMapBadAnswer);
  gateway.http().stop();
}

TEST_F(UpnpServiceTest, StopEndsTheAttemptWithoutAReport) {
  // The gateway holds its answer, so the attempt is still on when it stops
  // (an answer could otherwise end it first); unstopped, its time-out would
  // report code 4 within the 30 s.
  gateway.silent = true;
  service->map(request());
  ASSERT_TRUE(runUntil([&] { return gateway.http().requestCount() >= 1; }));
  service->stop();
  // Lets the loop run the handlers that stop() cancelled before time moves on, so that a report
  // from either stage would be caught.
  settle();
  clock->advanceSeconds(30);
  settle();
  EXPECT_TRUE(listener.reports.empty());
  gateway.http().stop();
}

}  // namespace
}  // namespace tools::upnp

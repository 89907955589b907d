/*
 * Drives the UPnP and NAT-PMP message functions with fixed texts and bytes, without a network.
 * Most tests walk a table whose rows hold an input and the expected verdict, and a failing UPnP
 * row prints its input. The router texts come from the builders in testing_upnp, whose default
 * arguments describe an acceptable gateway, so a row spells out just what it changes.
 */
#include "engine/tools/upnp/upnp_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tools/upnp/natpmp_messages.h"
#include "engine/tools/upnp/upnp_test_support.h"

namespace tools::upnp {
namespace {

using testing_upnp::gatewayDescription;
using testing_upnp::mappingEntry;
using testing_upnp::searchAnswer;
using testing_upnp::soapAnswer;

// The text and the last byte are checked apart, because comparing with a literal stops at the
// literal's terminator: 136 characters of text plus the zero byte make 137.
TEST(UpnpMessagesTest, SearchDatagramIsTheMSearchTextAndAZeroByte) {
  const std::string& message = ssdpSearchMessage();
  ASSERT_EQ(message.size(), 137u);
  EXPECT_EQ(message.back(), '\0');
  EXPECT_EQ(message.substr(0, 136),
            "M-SEARCH * HTTP/1.1\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nMX: 3\r\n"
            "Man:\"ssdp:discover\"\r\nHOST: 239.255.255.250:1900\r\n\r\n");
}

// Separates two questions: whether an answer can be split at all, and whether it then counts as a
// gateway's. A 404 answer splits well and still does not count.
TEST(UpnpMessagesTest, SearchAnswersNeedAThreePartFirstLineAndCountWithStatus200AndTheType) {
  testing_support::LogCapture log;
  SearchAnswer answer;
  // "HTTP/1.1 200" has no reason, so it yields two parts instead of three.
  EXPECT_FALSE(processSearchResult("HTTP/1.1 200\r\nLOCATION: http://10.0.0.1/\r\n\r\n", answer));
  EXPECT_TRUE(log.contains("processSearchResult(") && log.contains("::split headerLines failed"));

  ASSERT_TRUE(processSearchResult(searchAnswer("http://10.0.0.1:5000/rootDesc.xml"), answer));
  EXPECT_EQ(answer.status, "200");
  EXPECT_EQ(answer.headers.at("location"), "http://10.0.0.1:5000/rootDesc.xml");
  // A header without a value must still be entered. at() would throw if the name were missing, so
  // this tells an empty value from an absent one.
  EXPECT_EQ(answer.headers.at("ext"), "");
  EXPECT_TRUE(answersGatewaySearch(answer));

  // Each refused row breaks one condition: the status, the searched type, or the presence of the
  // ST header. The row with "URN:" in capitals shows that case does not matter in the type.
  const struct {
    std::string text;
    bool counts;
  } cases[] = {
      {searchAnswer("http://10.0.0.1/", "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                    "HTTP/1.1 404 Not Found"),
       false},
      {searchAnswer("http://10.0.0.1/", "upnp:rootdevice"), false},
      {searchAnswer("http://10.0.0.1/", "URN:schemas-upnp-org:device:InternetGatewayDevice:1"), true},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.1/\r\n\r\n", false},
  };
  // The same answer object serves all rows on purpose or not, but it matters: the third row leaves
  // a matching "st" behind, and the last row has none, so it is refused only if
  // processSearchResult clears the headers.
  for (const auto& c : cases) {
    ASSERT_TRUE(processSearchResult(c.text, answer)) << c.text;
    EXPECT_EQ(answersGatewaySearch(answer), c.counts) << c.text;
  }
}

TEST(UpnpMessagesTest, LocationMustBeOnTheSendersPrivateAddress) {
  const struct {
    const char* location;
    const char* sender;
    bool allowLoopback;
    bool allowed;
  } cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", "192.168.1.1", false, true},
      {"http://10.1.2.3/desc", "10.1.2.3", false, true},
      {"http://172.16.0.1/desc", "172.16.0.1", false, true},
      {"http://172.31.255.1/desc", "172.31.255.1", false, true},
      {"http://169.254.7.7/desc", "169.254.7.7", false, true},
      {"HTTP://192.168.1.1/desc", "192.168.1.1", false, true},
      {"http://192.168.1.2/desc", "192.168.1.1", false, false},   // another host than the sender
      {"http://203.0.113.5/desc", "203.0.113.5", false, false},   // public
      {"http://172.32.0.1/desc", "172.32.0.1", false, false},     // outside 172.16/12
      {"http://router.lan/desc", "192.168.1.1", false, false},    // a name
      {"https://192.168.1.1/desc", "192.168.1.1", false, false},  // not http
      {"ftp://192.168.1.1/desc", "192.168.1.1", false, false},
      {"http://127.0.0.1:5000/d", "127.0.0.1", false, false},
      {"http://127.0.0.1:5000/d", "127.0.0.1", true, true},
      {"http://224.0.0.1/d", "224.0.0.1", true, false},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(gatewayLocationAllowed(c.location, c.sender, c.allowLoopback, why), c.allowed) << c.location;
    // A reason must be given exactly when the location is refused. why is declared anew for each
    // row, so no text is carried over from an earlier refusal.
    EXPECT_EQ(why.empty(), c.allowed) << c.location;
  }
}

TEST(UpnpMessagesTest, ControlUrlComposition) {
  // The description lies in a directory, /igd, so that a relative control URL and one with a
  // leading slash lead to different results.
  const std::string location = "http://192.168.1.1:5000/igd/rootDesc.xml";
  const struct {
    std::string description;
    std::string descriptionUrl;
    const char* controlUrl;  // empty: refused
  } cases[] = {
      // URLBase with a trailing "/" and a controlURL beginning with "/".
      {gatewayDescription("/ctl/IPConn", "http://192.168.1.1:5000/"), location, "http://192.168.1.1:5000/ctl/IPConn"},
      // No URLBase, a relative controlURL: the location's directory.
      {gatewayDescription("ctl/IPConn"), location, "http://192.168.1.1:5000/igd/ctl/IPConn"},
      {gatewayDescription("/ctl/IPConn"), location, "http://192.168.1.1:5000/ctl/IPConn"},
      {gatewayDescription("ctl/IPConn"), "http://192.168.1.1:5000/rootDesc.xml", "http://192.168.1.1:5000/ctl/IPConn"},
      // A location without a port: the HTTP default.
      {gatewayDescription("/ctl"), "http://192.168.1.1/rootDesc.xml", "http://192.168.1.1:80/ctl"},
      {gatewayDescription("ctl", "http://192.168.1.1:5000"), location, "http://192.168.1.1:5000/ctl"},
      {gatewayDescription("http://192.168.1.1:49000/upnp/control"), location, "http://192.168.1.1:49000/upnp/control"},
      {gatewayDescription("/ctl", "", "urn:schemas-upnp-org:service:WANPPPConnection:1"), location,
       "http://192.168.1.1:5000/ctl"},
      // A control point on another host, by URLBase or controlURL, is refused.
      {gatewayDescription("/ctl", "http://10.9.9.9:80/"), location, ""},
      {gatewayDescription("http://127.0.0.1:6990/control/params"), location, ""},
      // Without a WAN connection service, or without a control URL.
      {gatewayDescription("/ctl", "", "urn:schemas-upnp-org:service:Layer3Forwarding:1"), location, ""},
      {gatewayDescription(""), location, ""},
      {"<root><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:2</deviceType></device></root>",
       location, ""},
      {"not xml <", location, ""},
      {std::string(300, '<'), location, ""},
  };
  // The outputs are fresh for each row, so an empty controlUrl after a refusal also proves that
  // parseDeviceDescription wrote nothing to it.
  for (const auto& c : cases) {
    DeviceInfo info;
    std::string serviceType;
    std::string controlUrl;
    const bool parsed = parseDeviceDescription(c.description, c.descriptionUrl, info, serviceType, controlUrl);
    // The first character of an empty literal is zero, so such a row expects false.
    EXPECT_EQ(parsed, *c.controlUrl != 0) << c.description;
    EXPECT_EQ(controlUrl, c.controlUrl) << c.description;
  }

  DeviceInfo info;
  std::string serviceType;
  std::string controlUrl;
  // The table looks at the URL alone; this run with the default description checks the service
  // type and the device facts. The version "1.0" is joined from separate major and minor elements.
  ASSERT_TRUE(parseDeviceDescription(gatewayDescription("/ctl"), location, info, serviceType, controlUrl));
  EXPECT_EQ(serviceType, "urn:schemas-upnp-org:service:WANIPConnection:1");
  EXPECT_EQ(info.specVersion, "1.0");
  EXPECT_EQ(info.friendlyName, "Test Router");
  EXPECT_EQ(info.modelDescription, "A router");
  EXPECT_EQ(info.modelName, "TR-1");
  EXPECT_EQ(info.modelNumber, "7");
}

// None of the 100000 elements is closed, so the texts would be refused as malformed in any case.
// What counts is that the calls return: TinyXML descends recursively, and such depth could exhaust
// the stack if it got that far. All three XML readers are tried, since each must go through the
// markup check.
TEST(UpnpMessagesTest, DeeplyNestedDescriptionsAreRefusedBeforeParsing) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  DeviceInfo info;
  std::string serviceType;
  std::string controlUrl;
  EXPECT_FALSE(parseDeviceDescription("<root>" + deep + "</root>", "http://10.0.0.1/", info, serviceType, controlUrl));
  std::string ip;
  EXPECT_FALSE(parseExternalIpAddress(deep, ip));
  MapInfo entry;
  EXPECT_FALSE(parsePortMappingInfo(deep, entry));
}

// Covers both SOAP parsers, which have to find the response element below the envelope rather than
// at the root.
TEST(UpnpMessagesTest, SoapAnswersAreFoundBehindAnEnvelopeHeader) {
  std::string ip;
  ASSERT_TRUE(parseExternalIpAddress(
      soapAnswer("GetExternalIPAddress", "<NewExternalIPAddress>203.0.113.9</NewExternalIPAddress>"), ip));
  EXPECT_EQ(ip, "203.0.113.9");
  // A well-formed envelope with another action's response is refused, because the element is
  // looked up by its full name.
  EXPECT_FALSE(parseExternalIpAddress(soapAnswer("Other", ""), ip));

  MapInfo entry;
  // The external and internal ports differ, 1443 and 6991, so that swapping the two fields would
  // show.
  ASSERT_TRUE(parsePortMappingInfo(mappingEntry(1443, "tcp", 6991, "192.168.1.20", 1, "OZM-UPNP"), entry));
  EXPECT_EQ(entry.externalPort, 1443);
  EXPECT_EQ(entry.protocol, "tcp");
  EXPECT_EQ(entry.internalPort, 6991);
  EXPECT_EQ(entry.internalClient, "192.168.1.20");
  EXPECT_EQ(entry.enabled, 1u);
  EXPECT_EQ(entry.description, "OZM-UPNP");
  EXPECT_EQ(entry.leaseDuration, 0u);
  EXPECT_FALSE(parsePortMappingInfo("<a>", entry));
}

// Compares the whole envelope byte by byte. The closing action element follows the argument
// directly, as soapRequestBody adds no line break after the arguments it is given.
TEST(UpnpMessagesTest, SoapRequestEnvelope) {
  EXPECT_EQ(soapRequestBody("GetGenericPortMappingEntry", kWanIpConnectionType,
                            "<NewPortMappingIndex>3</NewPortMappingIndex>"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
            "<s:Body>\r\n<u:GetGenericPortMappingEntry xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n"
            "<NewPortMappingIndex>3</NewPortMappingIndex></u:GetGenericPortMappingEntry>\r\n</s:Body>\r\n"
            "</s:Envelope>\r\n");
}

// Checks the result of checkNatPmpAnswer for whole and cut answers, then the fields of a good
// mapping answer, then the bytes of a request. The 12-byte rows with 130 as second byte get codes
// of their own, while the 14-byte one is refused as short, so an error answer need not have a
// mapping answer's full length.
TEST(NatPmpMessagesTest, AnswerChecksAndRequestBytes) {
  const struct {
    std::vector<uint8_t> bytes;
    int check;
  } cases[] = {
      {{0, 128, 0, 0, 0, 0, 0, 9, 203, 0, 113, 9}, 0},
      {{1, 128, 0, 0, 0, 0, 0, 9, 203, 0, 113, 9}, -14},
      {{0, 2, 0, 0, 0, 0, 0, 9, 203, 0, 113, 9}, -15},
      {{0, 128, 0, 1, 0, 0, 0, 9, 0, 0, 0, 0}, -14},
      {{0, 128, 0, 2, 0, 0, 0, 9, 0, 0, 0, 0}, -51},
      {{0, 130, 0, 3, 0, 0, 0, 9, 0, 0, 0, 0}, -52},
      {{0, 130, 0, 4, 0, 0, 0, 9, 0, 0, 0, 0}, -53},
      {{0, 130, 0, 5, 0, 0, 0, 9, 0, 0, 0, 0}, -15},
      {{0, 130, 0, 9, 0, 0, 0, 9, 0, 0, 0, 0}, -49},
      {{0, 128, 0, 0, 0, 0, 0, 9, 203}, -14},                          // short public-address answer
      {{0, 130, 0, 0, 0, 0, 0, 9, 0x1B, 0x5F, 0x05, 0xA3, 0, 0}, -14},  // short mapping answer
      {{0}, -14},
  };
  for (const auto& c : cases) {
    NatPmpAnswer answer;
    EXPECT_EQ(checkNatPmpAnswer(c.bytes.data(), c.bytes.size(), answer), c.check);
  }
  // The numbers are big-endian, the internal port first: 0x1B5F is 7007, 0x05A3 is 1443 and
  // 0x00093A80 is 604800. With 16 bytes this is the short row above plus its missing end.
  const std::vector<uint8_t> mapped{0, 130, 0, 0, 0, 0, 0, 9, 0x1B, 0x5F, 0x05, 0xA3, 0, 0x09, 0x3A, 0x80};
  NatPmpAnswer answer;
  ASSERT_EQ(checkNatPmpAnswer(mapped.data(), mapped.size(), answer), 0);
  EXPECT_EQ(answer.internalPort, 7007);
  EXPECT_EQ(answer.externalPort, 1443);
  EXPECT_EQ(answer.lifetime, 604800u);

  // Uses the same ports and lifetime as the answer above, so the last eight bytes of both must
  // agree. The copy into a vector allows a comparison of length and content in one step.
  const auto request = natPmpMappingRequest(kNatPmpOpcodeTcp, 7007, 1443, 604800);
  EXPECT_EQ(std::vector<uint8_t>(request.begin(), request.end()),
            (std::vector<uint8_t>{0, 2, 0, 0, 0x1B, 0x5F, 0x05, 0xA3, 0, 0x09, 0x3A, 0x80}));
}

}  // namespace
}  // namespace tools::upnp

#pragma once
// Loopback stand-ins for a home router in the port-mapping tests: an SSDP
// responder and a NAT-PMP responder (UDP on 127.0.0.1, driven by the test's
// io_context), and a UPnP gateway's HTTP side (description and SOAP control
// point) on the HTTP fixture. Tests run on the manual clock with
// "protocol.allowLoopbackPeers" on, so loopback locations are accepted.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/common/asio.h"
#include "engine/core/common/clock.h"
#include "engine/core/common/global_configure.h"
#include "engine/core/common/timer.h"
#include "engine/protocol/base/peer_address.h"
#include "engine/tools/upnp/map_info.h"
#include "testing/http_fixture.h"
#include "testing/log_capture.h"

namespace tools::upnp::testing_upnp {

// The listener of a test: every report, in order.
struct RecordingListener : MapEventListener {
  void onMapCompleted(const MapInfo& info, bool ok) override {
    reports.push_back(info);
    oks.push_back(ok);
  }
  std::vector<MapInfo> reports;
  std::vector<bool> oks;
};

// A UDP socket on 127.0.0.1 that records every datagram and answers each
// with what answer() returns (nothing by default).
class UdpResponder {
 public:
  explicit UdpResponder(boost::asio::io_context& io) : socket_(io) {
    socket_.open(boost::asio::ip::udp::v4());
    socket_.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    receive();
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }
  boost::asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  // Sends a datagram to whoever sent the last one.
  void sendToLastSender(const std::string& datagram) { sendTo(lastSender_, datagram); }
  void sendTo(const boost::asio::ip::udp::endpoint& to, const std::string& datagram) {
    boost::system::error_code ignored;
    socket_.send_to(boost::asio::buffer(datagram), to, 0, ignored);
  }
  const boost::asio::ip::udp::endpoint& lastSender() const { return lastSender_; }

  std::function<std::vector<std::string>(const std::string& datagram)> answer;
  std::vector<std::string> received;

 private:
  void receive() {
    socket_.async_receive_from(boost::asio::buffer(buffer_), sender_,
                               [this](const boost::system::error_code& error, size_t size) {
                                 if (error) return;
                                 received.emplace_back(buffer_.data(), size);
                                 lastSender_ = sender_;
                                 if (answer) {
                                   for (const std::string& datagram : answer(received.back())) sendToLastSender(datagram);
                                 }
                                 receive();
                               });
  }

  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint sender_;
  boost::asio::ip::udp::endpoint lastSender_;
  std::array<char, 4096> buffer_{};
};

// "HTTP/1.1 200 OK" search answer naming a location.
inline std::string searchAnswer(const std::string& location,
                                const std::string& st = "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                const std::string& firstLine = "HTTP/1.1 200 OK") {
  return firstLine + "\r\nCACHE-CONTROL: max-age=120\r\nST: " + st + "\r\nUSN: uuid:1::" + st +
         "\r\nEXT:\r\nSERVER: Test/1.0 UPnP/1.0\r\nLOCATION: " + location + "\r\n\r\n";
}

// An IGD:1 description whose WAN connection device offers one service.
inline std::string gatewayDescription(const std::string& controlUrl, const std::string& urlBase = "",
                                      const std::string& serviceType =
                                          "urn:schemas-upnp-org:service:WANIPConnection:1") {
  std::string base = urlBase.empty() ? std::string() : "<URLBase>" + urlBase + "</URLBase>";
  return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
         "<specVersion><major>1</major><minor>0</minor></specVersion>" +
         base +
         "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
         "<friendlyName>Test Router</friendlyName><modelDescription>A router</modelDescription>"
         "<modelName>TR-1</modelName><modelNumber>7</modelNumber>"
         "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
         "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
         "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
         "<controlURL>/ctl/CmnIfCfg</controlURL></service>"
         "<service><serviceType>" +
         serviceType + "</serviceType><controlURL>" + controlUrl +
         "</controlURL></service></serviceList>"
         "</device></deviceList></device></deviceList></device></root>";
}

// A SOAP answer envelope with a header before its body.
inline std::string soapAnswer(const std::string& action, const std::string& fields) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<s:Header><h>1</h></s:Header><s:Body><u:" +
         action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" + fields + "</u:" + action +
         "Response></s:Body></s:Envelope>";
}

inline std::string mappingEntry(uint16_t externalPort, const std::string& protocol, uint16_t internalPort,
                                const std::string& client, int enabled, const std::string& description = "other") {
  return soapAnswer("GetGenericPortMappingEntry",
                    "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(externalPort) +
                        "</NewExternalPort><NewProtocol>" + protocol + "</NewProtocol><NewInternalPort>" +
                        std::to_string(internalPort) + "</NewInternalPort><NewInternalClient>" + client +
                        "</NewInternalClient><NewEnabled>" + std::to_string(enabled) +
                        "</NewEnabled><NewPortMappingDescription>" + description +
                        "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>");
}

// The text between <tag> and </tag> in a body; empty when absent.
inline std::string tagText(const std::string& body, const std::string& tag) {
  const size_t start = body.find("<" + tag + ">");
  if (start == std::string::npos) return "";
  const size_t from = start + tag.size() + 2;
  const size_t end = body.find("</" + tag + ">", from);
  return end == std::string::npos ? "" : body.substr(from, end - from);
}

// The HTTP side of a UPnP gateway: "/rootDesc.xml" and the control point
// "/ctl/IPConn". Set its fields before the exchange starts; the HTTP
// fixture's threads only read them.
class GatewayHttp {
 public:
  GatewayHttp()
      : http_([this](const testing_support::RecordedRequest& request, testing_support::HttpFixtureConnection& c) {
          serve(request, c);
        }) {
    description = gatewayDescription("/ctl/IPConn");
  }

  std::string location() const { return http_.baseUrl() + "/rootDesc.xml"; }
  testing_support::HttpFixture& http() { return http_; }
  // The SOAP actions asked for, in order ("AddPortMapping:1443", "GetGenericPortMappingEntry:0", ...).
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& request : http_.requests()) {
      const std::string soap = request.header("SOAPACTION");
      if (soap.empty()) continue;
      const std::string action = soap.substr(soap.find('#') + 1, soap.size() - soap.find('#') - 2);
      std::string detail;
      if (action == "AddPortMapping") detail = ":" + tagText(request.body, "NewExternalPort");
      if (action == "GetGenericPortMappingEntry") detail = ":" + tagText(request.body, "NewPortMappingIndex");
      out.push_back(action + detail);
    }
    return out;
  }

  std::string description;
  std::string externalIp = "203.0.113.9";
  // Entry texts by index; a missing index answers 500 (past the last entry).
  std::map<int, std::string> entries;
  // Whether AddPortMapping for that external port is refused (500).
  std::function<bool(int port)> refuseAdd = [](int) { return false; };
  // Control requests get no answer at all.
  std::atomic<bool> silent{false};

 private:
  void serve(const testing_support::RecordedRequest& request, testing_support::HttpFixtureConnection& connection) {
    if (silent) {
      connection.waitIdle(-1);
      return;
    }
    int status = 200;
    std::string body;
    if (request.path == "/rootDesc.xml") {
      body = description;
    } else {
      const std::string soap = request.header("SOAPACTION");
      if (soap.find("#GetExternalIPAddress") != std::string::npos) {
        body = soapAnswer("GetExternalIPAddress", "<NewExternalIPAddress>" + externalIp + "</NewExternalIPAddress>");
      } else if (soap.find("#GetGenericPortMappingEntry") != std::string::npos) {
        const auto entry = entries.find(std::stoi(tagText(request.body, "NewPortMappingIndex")));
        if (entry == entries.end()) {
          status = 500;
        } else {
          body = entry->second;
        }
      } else if (soap.find("#AddPortMapping") != std::string::npos) {
        if (refuseAdd(std::stoi(tagText(request.body, "NewExternalPort")))) {
          status = 500;
        } else {
          body = soapAnswer("AddPortMapping", "");
        }
      } else {
        status = 404;
      }
      if (status == 500) body = "<s:Envelope><s:Body><s:Fault>718</s:Fault></s:Body></s:Envelope>";
    }
    connection.send(testing_support::answerHead(status, {{"Content-Type", "text/xml"}}, body.size()) + body);
  }

  testing_support::HttpFixture http_;
};

// Manual clock, log capture and a configuration that accepts loopback
// gateways, for one test.
class PortMappingTestBase {
 public:
  PortMappingTestBase() {
    createdConfigure_ = core::common::GlobalConfigure::createInstance();
    json::Value& configuration = core::common::GlobalConfigure::instance()->configuration;
    savedConfiguration_ = configuration;
    configuration[protocol::base::kAllowLoopbackPeersKey] = true;
  }
  ~PortMappingTestBase() {
    core::common::GlobalConfigure::instance()->configuration = savedConfiguration_;
    if (createdConfigure_) core::common::GlobalConfigure::destroyInstance();
  }

  // Runs the loop until pred holds (real-time budget only against hangs).
  template <typename Pred>
  bool runUntil(Pred pred) {
    return core::common::runUntil(io, pred);
  }
  // Moves simulated time on and lets the loop handle what fell due.
  void advanceSeconds(double seconds) {
    clock->advanceSeconds(seconds);
    for (int i = 0; i < 5; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(2));
    }
  }

  testing_support::LogCapture log;
  core::common::ScopedManualClock clock;
  boost::asio::io_context io;

 private:
  bool createdConfigure_ = false;
  json::Value savedConfiguration_;
};

}  // namespace tools::upnp::testing_upnp

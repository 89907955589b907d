#pragma once
// Maps one port on a UPnP Internet gateway device (the home router): an SSDP
// search on the local network (up to 10 datagrams, 2 s apart), the device
// description, the WAN connection service's public address, a walk through
// the router's mapping entries for an equal one, and "AddPortMapping" with up
// to six external ports. Each map ends in exactly one report: success, or a
// failure code of MapResult.
//
// A search answer counts only with status 200 and the searched type, and only
// when its "location" is an http URL on the sender's own private or
// link-local address (loopback only where "protocol.allowLoopbackPeers" says
// so); the control point must be on that host too. Every HTTP exchange with
// the router has its own time-out; a timed-out one fails the attempt.
//
// Held by a std::shared_ptr; its pending operations keep it alive. The
// listener is not owned: stop() (final) ends every report to it. Everything
// runs on the engine's event-loop thread.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/common/asio.h"
#include "engine/core/common/timer.h"
#include "engine/tools/upnp/http_client.h"
#include "engine/tools/upnp/map_info.h"
#include "engine/tools/upnp/upnp_messages.h"

namespace tools::upnp {

class UpnpServiceImpl : public HttpClientListener, public std::enable_shared_from_this<UpnpServiceImpl> {
 public:
  static constexpr int32_t kMaxSearches = 10;
  static constexpr int64_t kSearchIntervalMillis = 2000;
  static constexpr int32_t kLastEntryIndex = 101;
  static constexpr int32_t kMaxAddAttempts = 6;
  // 239.255.255.250:1900.
  static boost::asio::ip::udp::endpoint defaultSsdpEndpoint();

  // Searches go to ssdpEndpoint.
  UpnpServiceImpl(boost::asio::io_context& io, MapEventListener* listener,
                  const boost::asio::ip::udp::endpoint& ssdpEndpoint = defaultSsdpEndpoint());
  ~UpnpServiceImpl() override;
  UpnpServiceImpl(const UpnpServiceImpl&) = delete;
  UpnpServiceImpl& operator=(const UpnpServiceImpl&) = delete;

  // Starts an attempt on the event loop with a copy of the info.
  void map(const MapInfo& info);
  void stop();

  void onHttpClientCompleted(HttpClient* client) override;

 private:
  enum TaskType { kTaskDescription = 0, kTaskMappingEntry = 1, kTaskAddMapping = 2, kTaskExternalAddress = 4 };

  void search();
  void onSearchDeviceTimer(const boost::system::error_code& error, uint64_t attempt);
  void onUdpWrite(const boost::system::error_code& error, uint64_t attempt);
  void startReceive();
  void onUdpRead(const boost::system::error_code& error, size_t size);

  void processIgdResponse(const HttpClient& client);
  void getExternalIpAddress();
  void processGetExternalIpAddress(const HttpClient& client);
  void getMappedPort(int32_t index);
  void processGetMappedPort(const HttpClient& client);
  void addMappedPort();
  void processAddMappedPort(const HttpClient& client);
  std::shared_ptr<HttpClient> makeClient(const std::string& tag, int32_t taskType, const std::string& method);
  void sendSoap(int32_t taskType, const std::string& arguments, const char* action);

  void report(MapInfo info, bool ok, uint32_t code);
  // "%s %s:%d-->%s:%d Device (%s) Ver %s" of the request.
  std::string requestText() const;

  MapEventListener* listener_;
  boost::asio::io_context& io_;
  std::string descriptionUrl_;
  std::string serviceType_;
  std::string controlUrl_;
  std::string localAddress_;
  MapInfo request_;
  DeviceInfo deviceInfo_;
  int32_t entryIndex_ = 0;
  int32_t addAttempts_ = 0;
  int32_t searchCount_ = 0;
  std::string externalIp_;
  char receiveBuffer_[4096];
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint ssdpEndpoint_;
  boost::asio::ip::udp::endpoint sender_;
  SearchAnswer searchAnswer_;
  core::common::EngineTimer searchTimer_;
  std::shared_ptr<HttpClient> client_;
  bool stopped_ = false;
  bool receiving_ = false;
  bool reported_ = true;  // the current attempt has made its one report
  uint64_t attempt_ = 0;
};

}  // namespace tools::upnp

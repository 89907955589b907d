#pragma once
// The second way to map a port on the home router: NAT-PMP (RFC 6886) over
// UDP to the default gateway. The service asks the gateway for its public
// address, then for the mapping, resending every 2 s (11 sends in all), and
// reports exactly one result per map: success, or a failure code of
// MapResult. Only datagrams from the gateway's address and port count.
//
// Held by a std::shared_ptr; its pending operations keep it alive. The
// listener is not owned: stop() (final) ends every report to it. Everything
// runs on the engine's event-loop thread.
#include <array>
#include <cstdint>
#include <memory>

#include "engine/core/common/asio.h"
#include "engine/core/common/timer.h"
#include "engine/tools/upnp/map_info.h"
#include "engine/tools/upnp/natpmp_messages.h"

namespace tools::upnp {

class NatPmpServiceImpl : public std::enable_shared_from_this<NatPmpServiceImpl> {
 public:
  static constexpr uint16_t kDefaultPort = 5351;
  static constexpr int64_t kRetryMillis = 2000;
  static constexpr int32_t kMaxResends = 10;
  static constexpr uint32_t kDefaultLifetime = 604800;

  // Requests go to the default gateway on gatewayPort.
  NatPmpServiceImpl(boost::asio::io_context& io, MapEventListener* listener, uint16_t gatewayPort = kDefaultPort);
  virtual ~NatPmpServiceImpl();
  NatPmpServiceImpl(const NatPmpServiceImpl&) = delete;
  NatPmpServiceImpl& operator=(const NatPmpServiceImpl&) = delete;

  // Starts an attempt on the event loop with a copy of the info.
  void map(const MapInfo& info);
  void stop();

 private:
  enum Phase { kWaitAddress = 0, kWaitMapping = 1, kFinished = 2 };

  void start();
  void send(const uint8_t* data, size_t size);
  void onWriteSearchDevice(const boost::system::error_code& error);
  void startReceive();
  void onReadSearchDeviceResponse(const boost::system::error_code& error, size_t size);
  void onRetryTimer(const boost::system::error_code& error, uint64_t attempt);
  void armRetryTimer();
  void report(uint32_t code, bool ok);

  MapEventListener* listener_;
  boost::asio::io_context& io_;
  std::array<uint8_t, kNatPmpMappingRequestLength> mapRequest_{};
  std::array<uint8_t, 1500> answer_{};
  boost::asio::ip::udp::socket socket_;
  uint16_t gatewayPort_;
  boost::asio::ip::udp::endpoint gateway_;
  boost::asio::ip::udp::endpoint sender_;
  MapInfo request_;
  core::common::EngineTimer retryTimer_;
  int32_t sendCount_ = 0;
  int32_t phase_ = kFinished;
  bool finished_ = false;
  bool stopped_ = false;
  bool receiving_ = false;
  bool reported_ = true;  // the current attempt has made its one report
  uint64_t attempt_ = 0;
};

}  // namespace tools::upnp

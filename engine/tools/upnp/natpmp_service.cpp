/*
 * Runs one mapping attempt at a time as a chain of asynchronous steps. A posted map() resets the
 * state and sends the address request; a finished send starts the read, and the answer to it
 * triggers the mapping request, whose answer ends the attempt. The retry timer runs beside this
 * chain and repeats the request of the current phase. Each ending goes through report(), which
 * closes the attempt before it calls the listener.
 */
#include "engine/tools/upnp/natpmp_service.h"

#include <chrono>

#include "engine/core/common/log.h"
#include "engine/core/common/network.h"
#include "engine/core/common/text.h"

namespace tools::upnp {
namespace {

// The asynchronous send does not copy its buffer, so the request lives in static storage.
const std::array<uint8_t, kNatPmpAddressRequestLength> kAddressRequest{};

}  // namespace

NatPmpServiceImpl::NatPmpServiceImpl(boost::asio::io_context& io, MapEventListener* listener, uint16_t gatewayPort)
    : listener_(listener), io_(io), socket_(io), gatewayPort_(gatewayPort), retryTimer_(io) {
  boost::system::error_code error;
  socket_.open(boost::asio::ip::udp::v4(), error);
  if (error) {
    ENGINE_LOG(error, "tools::upnp::NatPmpServiceImpl(%d)::Open socket failed (%u:%s)", __LINE__,
               static_cast<unsigned>(error.value()), error.message().c_str());
  }
}

NatPmpServiceImpl::~NatPmpServiceImpl() {
  ENGINE_LOG(trace, "NatPmpServiceImpl::~NatPmpServiceImpl(%d)::Object destoryed!", __LINE__);
}

// Needs a std::shared_ptr owner, since shared_from_this() throws without one. The state is reset
// inside the posted handler, so it changes on the event loop and not in the caller.
void NatPmpServiceImpl::map(const MapInfo& info) {
  boost::asio::post(io_, [self = shared_from_this(), info]() {
    if (self->stopped_) return;
    self->request_ = info;
    self->request_.description = kNatPmpDescription;
    self->sendCount_ = 0;
    self->phase_ = kWaitAddress;
    self->finished_ = false;
    self->reported_ = false;
    // Timer handlers carry the number they were armed with, so one left over from an earlier
    // attempt is told apart and does nothing.
    ++self->attempt_;
    self->start();
  });
}

void NatPmpServiceImpl::stop() {
  // Set before the cancel and the close: the handlers these complete, and those already queued,
  // see the flag and return without a report.
  stopped_ = true;
  retryTimer_.cancel();
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void NatPmpServiceImpl::start() {
  ENGINE_LOG(trace, "tools::upnp::NatPmpServiceImpl::onSearchDeviceTimer(%d)::begin to search device", __LINE__);
  core::common::Ipv4Address gateway;
  if (!core::common::networkFacts().defaultGateway(gateway)) {
    ENGINE_LOG(info, "tools::upnp::NatPmpServiceImpl::onSearchDeviceTimer(%d)::No default gateway", __LINE__);
    report(kMapNetworkError, false);
    return;
  }
  gateway_ = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(gateway.hostOrderAddress()), gatewayPort_);
  ENGINE_LOG(trace, "tools::upnp::NatPmpServiceImpl::onSearchDeviceTimer(%d)::Get gateway IP address %s", __LINE__,
             gateway.ipString().c_str());
  send(kAddressRequest.data(), kAddressRequest.size());
  // Armed whatever becomes of the send, because a failed send is made good only by the next timer
  // run.
  armRetryTimer();
}

void NatPmpServiceImpl::send(const uint8_t* data, size_t size) {
  // The data must outlive the send: it is either the static address request or mapRequest_, which
  // the captured self keeps alive.
  socket_.async_send_to(boost::asio::buffer(data, size), gateway_,
                        [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                          self->onWriteSearchDevice(error);
                        });
}

void NatPmpServiceImpl::onWriteSearchDevice(const boost::system::error_code& error) {
  if (stopped_) return;
  if (error) {
    // The retry timer sends again.
    ENGINE_LOG(trace, "tools::upnp::NatPmpServiceImpl::onWriteSearchDevice(%d)::Inner sock error %s", __LINE__,
               error.message().c_str());
    return;
  }
  startReceive();
}

void NatPmpServiceImpl::startReceive() {
  // answer_ and sender_ serve a single read, so a resend must not start a second one. A read still
  // pending from a finished attempt is kept and serves the next.
  if (receiving_ || stopped_ || reported_) return;
  receiving_ = true;
  socket_.async_receive_from(boost::asio::buffer(answer_), sender_,
                             [self = shared_from_this()](const boost::system::error_code& error, size_t size) {
                               self->onReadSearchDeviceResponse(error, size);
                             });
}

void NatPmpServiceImpl::onReadSearchDeviceResponse(const boost::system::error_code& error, size_t size) {
  receiving_ = false;
  // After the attempt's report, late answers (to resent requests) count no
  // more.
  if (stopped_ || reported_) return;
  if (error) {
    ENGINE_LOG(trace, "tools::upnp::NatPmpServiceImpl::onReadSearchDeviceResponse(%d)::Inner sock error %s", __LINE__,
               error.message().c_str());
    // A refusal tells that nothing listens on the gateway's port, so it counts as a missing
    // NAT-PMP gateway rather than a network failure.
    report(error == boost::asio::error::connection_refused ? kMapNoGateway : kMapNetworkError, false);
    return;
  }
  if (sender_ != gateway_) {
    ENGINE_LOG(info, "tools::upnp::NatPmpServiceImpl::onReadSearchDeviceResponse(%d)::Ignored %d bytes from %s:%u, not the gateway",
               __LINE__, static_cast<int>(size), sender_.address().to_string().c_str(), unsigned{sender_.port()});
    startReceive();
    return;
  }
  NatPmpAnswer answer;
  const int check = checkNatPmpAnswer(answer_.data(), size, answer);
  if (check != 0) {
    ENGINE_LOG(trace,
               "tools::upnp::NatPmpServiceImpl::onReadSearchDeviceResponse(%d)::Try NAT-PMP Device,but it may be "
               "not,erroCode %d",
               __LINE__, check);
    // A bad or refusing answer ends the attempt at once, without resends. The listener gets the
    // general code; the exact number, such as -51 for result 2, is only in the log.
    report(kMapNoGateway, false);
    return;
  }

  if (answer.opcode == kNatPmpAddressAnswer && phase_ == kWaitAddress) {
    uint8_t opcode = 0;
    if (core::common::compare(request_.protocol, "tcp", true) == 0) {
      opcode = kNatPmpOpcodeTcp;
    } else if (core::common::compare(request_.protocol, "udp", true) == 0) {
      opcode = kNatPmpOpcodeUdp;
    } else {
      request_.deviceModel = kNatPmpDeviceModel;
      report(kMapBadProtocol, false);
      return;
    }
    // A lease of 0 becomes 604800 s, seven days, because lifetime 0 in a NAT-PMP request asks for
    // the mapping's removal.
    const uint32_t lifetime = request_.leaseDuration < 1 ? kDefaultLifetime : request_.leaseDuration;
    mapRequest_ = natPmpMappingRequest(opcode, request_.internalPort, request_.externalPort, lifetime);
    request_.externalAddress = core::common::ipv4ToString(answer.publicAddress);
    ENGINE_LOG(trace, "tools::upnp::NatPmpServiceImpl::onReadSearchDeviceResponse(%d)::Get external ip %s", __LINE__,
               request_.externalAddress.c_str());
    // No read is started here, as the send's completion does it. sendCount_ is not reset either,
    // so both phases share the ten resends: three used for the address leave seven for the
    // mapping.
    send(mapRequest_.data(), mapRequest_.size());
    phase_ = kWaitMapping;
    return;
  }

  if (answer.opcode != kNatPmpAddressAnswer && phase_ == kWaitMapping) {
    phase_ = kFinished;
    if (answer.lifetime != 0) {
      // The gateway may grant other values than those asked for, so the report carries the
      // answer's ports and lifetime.
      request_.internalPort = answer.internalPort;
      request_.externalPort = answer.externalPort;
      request_.leaseDuration = answer.lifetime;
      ENGINE_LOG(trace,
                 "tools::upnp::NatPmpServiceImpl::onReadMapLocalPortResponse(%d)::Map external port succsess %s "
                 "%d-->%s:%d lifetime %d",
                 __LINE__, request_.protocol.c_str(), static_cast<int>(request_.internalPort),
                 request_.externalAddress.c_str(), static_cast<int>(request_.externalPort),
                 static_cast<int>(request_.leaseDuration));
      request_.deviceModel = kNatPmpDeviceModel;
      report(kMapOk, true);
    } else {
      // A mapping with no lifetime is no mapping: the attempt failed.
      ENGINE_LOG(trace,
                 "tools::upnp::NatPmpServiceImpl::onReadMapLocalPortResponse(%d)::Cancel map external port succsess %s "
                 "%d-->%s:%d lifetime %d",
                 __LINE__, request_.protocol.c_str(), static_cast<int>(answer.internalPort),
                 request_.externalAddress.c_str(), static_cast<int>(answer.externalPort), 0);
      report(kMapNoGateway, false);
    }
    return;
  }
  // Anything else (a repeated answer to a resent request) is ignored.
  startReceive();
}

void NatPmpServiceImpl::armRetryTimer() {
  retryTimer_.expires_after(std::chrono::milliseconds(kRetryMillis));
  retryTimer_.async_wait([self = shared_from_this(), attempt = attempt_](const boost::system::error_code& error) {
    self->onRetryTimer(error, attempt);
  });
}

void NatPmpServiceImpl::onRetryTimer(const boost::system::error_code& error, uint64_t attempt) {
  // Cancelling cannot recall a handler that is already queued with success, hence the checks of
  // the state besides the error.
  if (error || stopped_ || attempt != attempt_ || finished_) return;
  // The count is compared before it grows: the runs at 2 to 20 s see 0 to 9 and resend, and the
  // run at 22 s sees 10 and gives up.
  if (sendCount_++ >= kMaxResends) {
    // No answer to the request and its resends, in either phase.
    if (phase_ != kFinished) report(kMapNoGateway, false);
    return;
  }
  if (phase_ == kWaitMapping) {
    send(mapRequest_.data(), mapRequest_.size());
  } else if (phase_ == kWaitAddress) {
    send(kAddressRequest.data(), kAddressRequest.size());
  } else {
    return;
  }
  armRetryTimer();
}

void NatPmpServiceImpl::report(uint32_t code, bool ok) {
  if (reported_) return;
  // The attempt is closed before the listener is called, so a late answer or timer run finds it
  // finished. The listener gets a local copy, apart from request_.
  reported_ = true;
  finished_ = true;
  phase_ = kFinished;
  retryTimer_.cancel();
  request_.resultCode = code;
  if (stopped_ || listener_ == nullptr) return;
  const MapInfo result = request_;
  listener_->onMapCompleted(result, ok);
}

}  // namespace tools::upnp

/*
 * Maps a port through a chain of asynchronous steps, in which the handler of one answer starts the
 * next request or ends the attempt in report(). map() posts the reset and the first search; a good
 * UDP answer moves on to HTTP, where onHttpClientCompleted() picks the handler by taskType.
 * request_ is filled in and changed along the way, so later steps rely on what earlier ones stored
 * there and in serviceType_, controlUrl_ and localAddress_. Late handlers are turned away by
 * stopped_, reported_, attempt_ and the identity of client_.
 */
#include "engine/tools/upnp/upnp_service.h"

#include <chrono>

#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/http_parser.h"
#include "engine/protocol/base/peer_address.h"

namespace tools::upnp {
namespace {

using core::supernode::percentEncodeControlBytes;

// Callers go on to parse the body or take it as proof of success, so an empty one counts as a
// failure whatever the status.
bool answeredWithBody(const HttpClient& client) {
  return client.statusCode() >= 200 && client.statusCode() <= 300 && !client.responseBody().empty();
}

}  // namespace

boost::asio::ip::udp::endpoint UpnpServiceImpl::defaultSsdpEndpoint() {
  return {boost::asio::ip::make_address_v4("239.255.255.250"), 1900};
}

// A failed open is logged, not thrown: the first send on the closed socket then fails too, and
// onUdpWrite() reports that as kMapNetworkError.
UpnpServiceImpl::UpnpServiceImpl(boost::asio::io_context& io, MapEventListener* listener,
                                 const boost::asio::ip::udp::endpoint& ssdpEndpoint)
    : listener_(listener), io_(io), socket_(io), ssdpEndpoint_(ssdpEndpoint), searchTimer_(io) {
  boost::system::error_code error;
  socket_.open(boost::asio::ip::udp::v4(), error);
  if (error) {
    ENGINE_LOG(error, "tools::upnp::UpnpServiceImpl(%d)::Open socket failed (%u:%s)", __LINE__,
               static_cast<unsigned>(error.value()), error.message().c_str());
  }
}

UpnpServiceImpl::~UpnpServiceImpl() {
  ENGINE_LOG(trace, "UpnpServiceImpl::~UpnpServiceImpl(%d)::Object destoryed!", __LINE__);
  boost::system::error_code ignored;
  socket_.close(ignored);
}

// Posted, so the state changes on the loop whichever thread calls. A map() during a running
// attempt replaces that attempt and closes its client.
void UpnpServiceImpl::map(const MapInfo& info) {
  boost::asio::post(io_, [self = shared_from_this(), info]() {
    if (self->stopped_) return;
    if (self->client_) self->client_->close();
    self->client_.reset();
    self->request_ = info;
    self->request_.description = kUpnpDescription;
    // An empty descriptionUrl_ marks the search as open for search() and onUdpRead(). A leftover
    // value would make search() return at once, with neither a datagram nor a report.
    self->descriptionUrl_.clear();
    self->serviceType_.clear();
    self->controlUrl_.clear();
    self->localAddress_.clear();
    self->externalIp_.clear();
    self->deviceInfo_ = DeviceInfo();
    self->entryIndex_ = 0;
    self->addAttempts_ = 0;
    self->searchCount_ = 0;
    // reported_ is true between attempts, which keeps stray handlers quiet. The new attempt_
    // number does the same for timer and send handlers that still carry the old one.
    self->reported_ = false;
    ++self->attempt_;
    self->search();
  });
}

// stopped_ is set first, so handlers completed by the cancel and close calls below return early
// instead of reporting. Nothing sets it back, so a map() that is still queued does nothing either.
void UpnpServiceImpl::stop() {
  stopped_ = true;
  searchTimer_.cancel();
  boost::system::error_code ignored;
  socket_.close(ignored);
  if (client_) client_->close();
  client_.reset();
}

// Sends one datagram and arms the timer that leads back here. With 10 searches 2000 ms apart,
// datagrams go out at 0, 2, ... 18 s; the call at 20 s finds searchCount_ at 10 and reports
// kMapNoGateway, so the last datagram also gets a full interval.
void UpnpServiceImpl::search() {
  if (!descriptionUrl_.empty()) {
    searchTimer_.cancel();
    return;
  }
  if (searchCount_ >= kMaxSearches) {
    searchTimer_.cancel();
    report(request_, false, kMapNoGateway);
    return;
  }
  const std::string& message = ssdpSearchMessage();
  ENGINE_LOG(trace, "tools::upnp::UpnpServiceImpl::map(%d)::Send: \r\n%s\r\n", __LINE__, message.c_str());
  ENGINE_LOG(trace, "tools::upnp::UpnpServiceImpl::onSearchDeviceTimer(%d)::begin to search device", __LINE__);
  ++searchCount_;
  const uint64_t attempt = attempt_;
  socket_.async_send_to(boost::asio::buffer(message), ssdpEndpoint_,
                        [self = shared_from_this(), attempt](const boost::system::error_code& error, size_t) {
                          self->onUdpWrite(error, attempt);
                        });
  searchTimer_.expires_after(std::chrono::milliseconds(kSearchIntervalMillis));
  searchTimer_.async_wait([self = shared_from_this(), attempt](const boost::system::error_code& error) {
    self->onSearchDeviceTimer(error, attempt);
  });
}

void UpnpServiceImpl::onSearchDeviceTimer(const boost::system::error_code& error, uint64_t attempt) {
  if (error || stopped_ || reported_ || attempt != attempt_) return;
  search();
}

// Receiving starts from here because the unbound socket gets its local port from the first send. A
// send error ends the whole attempt, not just this datagram.
void UpnpServiceImpl::onUdpWrite(const boost::system::error_code& error, uint64_t attempt) {
  if (stopped_ || reported_ || attempt != attempt_) return;
  if (error) {
    if (error != boost::asio::error::operation_aborted) {
      ENGINE_LOG(info, "tools::upnp::UpnpServiceImpl::onUdpWrite(%d)::search packet send failed %s ", __LINE__,
                 error.message().c_str());
    }
    report(request_, false, kMapNetworkError);
    return;
  }
  startReceive();
}

void UpnpServiceImpl::startReceive() {
  // One receive at a time into the one buffer; it is started again after
  // each answer that did not end the search.
  if (receiving_ || stopped_) return;
  // A repeated search or a new attempt finds the pending receive and shares it, together with the
  // one buffer and sender_. That is why its handler carries no attempt number.
  receiving_ = true;
  socket_.async_receive_from(boost::asio::buffer(receiveBuffer_), sender_,
                             [self = shared_from_this()](const boost::system::error_code& error, size_t size) {
                               self->onUdpRead(error, size);
                             });
}

void UpnpServiceImpl::onUdpRead(const boost::system::error_code& error, size_t size) {
  // Cleared before any return, or startReceive() would refuse to arm the socket again, in this
  // attempt and in later ones.
  receiving_ = false;
  // Only the first good answer of a running search counts; after the
  // attempt's report nothing does.
  if (stopped_ || reported_ || !descriptionUrl_.empty()) return;
  if (error) {
    if (error != boost::asio::error::operation_aborted) {
      ENGINE_LOG(info, "tools::upnp::UpnpServiceImpl::onUdpRead(%d)::search packet receive failed %s ", __LINE__,
                 error.message().c_str());
    }
    report(request_, false, kMapNetworkError);
    return;
  }
  const std::string text(receiveBuffer_, size);
  if (!processSearchResult(text, searchAnswer_)) {
    ENGINE_LOG(info, "tools::upnp::UpnpServiceImpl::onUdpRead(%d)::processSearchResult failed ", __LINE__);
    report(request_, false, kMapBadAnswer);
    return;
  }
  const std::string sender = sender_.address().to_string();
  // Other devices may answer as well, so a wrong status or type does not end the attempt, unlike
  // an answer that cannot be parsed.
  if (!answersGatewaySearch(searchAnswer_)) {
    const auto st = searchAnswer_.headers.find("st");
    ENGINE_LOG(info, "tools::upnp::UpnpServiceImpl::onUdpRead(%d)::Ignored answer from %s: status(%s), st(%s)", __LINE__,
               sender.c_str(), percentEncodeControlBytes(searchAnswer_.status).c_str(),
               st != searchAnswer_.headers.end() ? percentEncodeControlBytes(st->second).c_str() : "");
    startReceive();
    return;
  }
  const auto found = searchAnswer_.headers.find("location");
  const std::string location = found != searchAnswer_.headers.end() ? found->second : std::string();
  if (location.empty()) {
    ENGINE_LOG(info, "tools::upnp::UpnpServiceImpl::onUdpRead(%d)::processSearchResult failed no location", __LINE__);
    report(request_, false, kMapBadAnswer);
    return;
  }
  std::string why;
  if (!gatewayLocationAllowed(location, sender, protocol::base::loopbackPeersAllowed(), why)) {
    ENGINE_LOG(info, "tools::upnp::UpnpServiceImpl::onUdpRead(%d)::Ignored answer from %s: location(%s) %s", __LINE__,
               sender.c_str(), percentEncodeControlBytes(location).c_str(), why.c_str());
    startReceive();
    return;
  }
  // Setting descriptionUrl_ closes the search: later answers are dropped at the top of this
  // method. parseDeviceDescription() needs the URL again.
  searchTimer_.cancel();
  descriptionUrl_ = location;
  makeClient("task::get-igd", kTaskDescription, "GET")->start(location);
}

std::shared_ptr<HttpClient> UpnpServiceImpl::makeClient(const std::string& tag, int32_t taskType,
                                                        const std::string& method) {
  if (client_) client_->close();
  client_ = std::make_shared<HttpClient>(io_, shared_from_this());
  client_->tag = tag;
  client_->taskType = taskType;
  client_->method = method;
  return client_;
}

void UpnpServiceImpl::onHttpClientCompleted(HttpClient* client) {
  if (stopped_ || reported_ || client == nullptr || client != client_.get()) return;
  // Keeps the finished client alive: the step called below may replace client_ through
  // makeClient() while it still reads its reference to this one.
  const std::shared_ptr<HttpClient> done = client_;
  if (done->timedOut()) {
    ENGINE_LOG(info, "tools::upnp::UpnpServiceImpl::onHttpClientCompleted(%d)::[%s] no answer in time from %s", __LINE__,
               done->tag.c_str(), percentEncodeControlBytes(done->url()).c_str());
    report(request_, false, kMapBadAnswer);
    return;
  }
  switch (done->taskType) {
    case kTaskDescription:
      processIgdResponse(*done);
      break;
    case kTaskMappingEntry:
      processGetMappedPort(*done);
      break;
    case kTaskAddMapping:
      processAddMappedPort(*done);
      break;
    case kTaskExternalAddress:
      processGetExternalIpAddress(*done);
      break;
    default:
      break;
  }
}

void UpnpServiceImpl::processIgdResponse(const HttpClient& client) {
  if (!answeredWithBody(client)) {
    ENGINE_LOG(info, "tools::upnp::UpnpServiceImpl::processIgdResponse(%d)::processIgdResponse failed responseCode %d",
               __LINE__, client.statusCode());
    report(request_, false, kMapBadAnswer);
    return;
  }
  // This host's end of the connection to the router is where the router should forward to. It
  // becomes NewInternalClient, and processGetMappedPort() compares entries with it.
  localAddress_ = client.localAddress();
  request_.internalClient = localAddress_;
  if (!parseDeviceDescription(client.responseBody(), descriptionUrl_, deviceInfo_, serviceType_, controlUrl_)) {
    ENGINE_LOG(info,
               "tools::upnp::UpnpServiceImpl::processIgdResponse(%d)::parseDeviceDescription failed responseCode %d",
               __LINE__, client.statusCode());
    report(request_, false, kMapBadAnswer);
    return;
  }
  getExternalIpAddress();
}

// Needs serviceType_ and controlUrl_, so processIgdResponse() must have succeeded before the first
// call.
void UpnpServiceImpl::sendSoap(int32_t taskType, const std::string& arguments, const char* action) {
  const std::shared_ptr<HttpClient> client =
      makeClient(core::common::format("task::type-%d", taskType), taskType, "POST");
  client->requestHeaders["Content-Type"] = "text/xml ; charset=\"utf-8\"";
  client->requestHeaders["SOAPACTION"] = core::common::format("\"%s#%s\"", serviceType_.c_str(), action);
  client->requestBody = soapRequestBody(action, serviceType_, arguments);
  client->start(controlUrl_);
}

void UpnpServiceImpl::getExternalIpAddress() {
  ENGINE_LOG(trace, "tools::upnp::UpnpServiceImpl::getExternalIpAddress(%d)::getExternalIpAddress %s internal %u external %u",
             __LINE__, request_.protocol.c_str(), unsigned{request_.internalPort}, unsigned{request_.externalPort});
  sendSoap(kTaskExternalAddress, "", "GetExternalIPAddress");
}

// The public address is wanted for the report but not for the mapping itself, so on failure it
// stays empty and the walk still starts at entry 0.
void UpnpServiceImpl::processGetExternalIpAddress(const HttpClient& client) {
  if (!answeredWithBody(client)) {
    ENGINE_LOG(info,
               "tools::upnp::UpnpServiceImpl::processGetExternalIpAddress(%d)::Get external ip failed,responseCode %d",
               __LINE__, client.statusCode());
  } else {
    std::string address;
    if (parseExternalIpAddress(client.responseBody(), address)) externalIp_ = address;
    request_.externalAddress = externalIp_;
  }
  getMappedPort(0);
}

void UpnpServiceImpl::getMappedPort(int32_t index) {
  entryIndex_ = index;
  sendSoap(kTaskMappingEntry, core::common::format("<NewPortMappingIndex>%d</NewPortMappingIndex>", index),
           "GetGenericPortMappingEntry");
}

// Finishes, asks for the next entry or turns to adding. An answer that arrives well but cannot be
// parsed ends the attempt instead of counting as the table's end.
void UpnpServiceImpl::processGetMappedPort(const HttpClient& client) {
  if (!answeredWithBody(client)) {
    // Past its last entry a router answers with an error: time to add ours.
    ENGINE_LOG(info, "tools::upnp::UpnpServiceImpl::processGetMappedPort(%d)::parsePortMappingInfo failed,error_code %d",
               __LINE__, client.statusCode());
    addMappedPort();
    return;
  }
  MapInfo entry;
  if (!parsePortMappingInfo(client.responseBody(), entry)) {
    ENGINE_LOG(info, "tools::upnp::UpnpServiceImpl::processGetMappedPort(%d)::parsePortMappingInfo failed,error_code %d",
               __LINE__, client.statusCode());
    report(request_, false, kMapBadAnswer);
    return;
  }
  // The external port is not compared: an enabled mapping of the same internal port, protocol and
  // host will do. If 1443 was asked for and the router has 1503, the report says 1503, because
  // entry is passed on and not request_.
  if (entry.internalPort == request_.internalPort && core::common::compare(entry.protocol, request_.protocol, true) == 0 &&
      entry.internalClient == localAddress_ && entry.enabled != 0) {
    ENGINE_LOG(info, "tools::upnp::UpnpServiceImpl::processGetMappedPort(%d)::Map Port already exsists. %s", __LINE__,
               requestText().c_str());
    entry.externalAddress = externalIp_;
    report(entry, true, kMapOk);
    return;
  }
  // Indexes 0 to 101 make at most 102 requests, so a router that answers every index cannot keep
  // the walk going. No add is tried after that.
  if (entryIndex_ < kLastEntryIndex) {
    getMappedPort(entryIndex_ + 1);
    return;
  }
  ENGINE_LOG(info, "tools::upnp::UpnpServiceImpl::processGetMappedPort(%d)::Map Port failed,tryed so many times. %s",
             __LINE__, requestText().c_str());
  report(request_, false, kMapEntriesExhausted);
}

void UpnpServiceImpl::addMappedPort() {
  const std::string arguments = core::common::format(
      "<NewRemoteHost></NewRemoteHost>\r\n<NewExternalPort>%u</NewExternalPort>\r\n<NewProtocol>%s</NewProtocol>\r\n"
      "<NewInternalPort>%u</NewInternalPort>\r\n<NewInternalClient>%s</NewInternalClient>\r\n"
      "<NewEnabled>1</NewEnabled>\r\n<NewPortMappingDescription>%s</NewPortMappingDescription>\r\n"
      "<NewLeaseDuration>%d</NewLeaseDuration>\r\n",
      unsigned{request_.externalPort}, request_.protocol.c_str(), unsigned{request_.internalPort},
      request_.internalClient.c_str(), request_.description.c_str(), static_cast<int>(request_.leaseDuration));
  sendSoap(kTaskAddMapping, arguments, "AddPortMapping");
}

void UpnpServiceImpl::processAddMappedPort(const HttpClient& client) {
  if (answeredWithBody(client)) {
    ENGINE_LOG(info, "tools::upnp::UpnpServiceImpl::processAddMappedPort(%d)::Map Port succuss : %s", __LINE__,
               requestText().c_str());
    report(request_, true, kMapOk);
    return;
  }
  // The comparison uses the count before this refusal, the port step below the count after it. The
  // first refusal compares 0 with 5 and moves the port by 1; the fifth compares 4 and moves it by
  // 5; the sixth compares 5 and gives up. request_ keeps the moved port, so the report names the
  // last one tried.
  if (addAttempts_++ >= kMaxAddAttempts - 1) {
    ENGINE_LOG(info, "tools::upnp::UpnpServiceImpl::processAddMappedPort(%d)::Map Port failed, tryed more then 5 times: %s",
               __LINE__, requestText().c_str());
    report(request_, false, kMapRefused);
    return;
  }
  ENGINE_LOG(info,
             "tools::upnp::UpnpServiceImpl::processAddMappedPort(%d)::Add port mapping(%d=>%d failed) retry, response %d",
             __LINE__, static_cast<int>(request_.internalPort), static_cast<int>(request_.externalPort),
             client.statusCode());
  // External ports P, P + 1, P + 3, P + 6, P + 10, P + 15.
  request_.externalPort = static_cast<uint16_t>(request_.externalPort + addAttempts_);
  addMappedPort();
}

// reported_ is set before anything else, so further calls and late handlers return. info is a
// copy, which keeps the result fields out of request_. The listener is called last, once the
// attempt's state is settled.
void UpnpServiceImpl::report(MapInfo info, bool ok, uint32_t code) {
  if (reported_) return;
  reported_ = true;
  searchTimer_.cancel();
  if (client_) client_->close();
  info.resultCode = code;
  info.specVersion = deviceInfo_.specVersion;
  info.deviceModel = deviceInfo_.modelName;
  if (stopped_ || listener_ == nullptr) return;
  listener_->onMapCompleted(info, ok);
}

// The external address, model and version come from the router's answers, so their control bytes
// are encoded before they reach the log.
std::string UpnpServiceImpl::requestText() const {
  return core::common::format("%s %s:%d-->%s:%d Device (%s) Ver %s", request_.protocol.c_str(),
                              request_.internalClient.c_str(), static_cast<int>(request_.internalPort),
                              percentEncodeControlBytes(request_.externalAddress).c_str(),
                              static_cast<int>(request_.externalPort),
                              percentEncodeControlBytes(deviceInfo_.modelName).c_str(),
                              percentEncodeControlBytes(deviceInfo_.specVersion).c_str());
}

}  // namespace tools::upnp

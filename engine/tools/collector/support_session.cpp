/*
 * Keeps one WebSocket connection to the support service and uploads engine reports over it. open
 * queues the HTTP request and connects; once the upgrade succeeds, the session registers the
 * device, and the service's answer releases the queued requests and starts a report loop driven by
 * a timer. One timer handles reporting, closing and redirecting, a second one limits the opening
 * steps. Each has a generation number that is raised whenever its pending wait becomes obsolete,
 * and socket callbacks are ignored unless they come from the current client. Failures set
 * errorCode_ first and then answer the queue, because the answer is built from the current status.
 */
#include "engine/tools/collector/support_session.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/global_configure.h"
#include "engine/core/common/log.h"
#include "engine/core/common/network.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/compression.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/http_connection.h"
#include "engine/json/reader.h"
#include "engine/protocol/base/peer_address.h"
#include "engine/tools/collector/support_callback.h"

namespace tools::collector {
namespace {

using core::supernode::Enviroment;

// Messages from the support service are small JSON control messages.
constexpr uint64_t kMaxServiceMessage = 1 << 20;
constexpr size_t kServiceNumberWidth = 10;
constexpr int32_t kGzipLevel = 9;

// Each cast keeps only the low 8 bits of the shifted value, so 258 is written as the bytes 0, 0,
// 1, 2.
void appendBigEndian32(std::string& out, uint32_t value) {
  out += static_cast<char>(value >> 24);
  out += static_cast<char>(value >> 16);
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value);
}

// Reads exactly four bytes, so the caller must have checked the length. Going through unsigned
// char keeps a byte of 0x80 or more from being sign-extended into the higher bits.
uint32_t readBigEndian32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

int64_t nowSeconds() { return core::common::getSystemTimeMicros() / core::common::kMicrosPerSecond; }

std::string localTimeText(int64_t seconds) { return core::common::formatLocalDateTime(static_cast<time_t>(seconds)); }

// The MACs and addresses of the up interfaces that reach other machines: an
// interface counts when its first address is neither 0.0.0.0,
// 255.255.255.255 nor 127.0.0.1 (no address counts as 127.0.0.1).
void deviceAddresses(std::string& macs, std::string& addresses) {
  std::vector<core::common::NetworkInterface> interfaces;
  core::common::NetworkHelper::listInterfaces(interfaces);
  const auto join = [](std::string& list, const std::string& item) {
    if (!list.empty()) list += ',';
    list += item;
  };
  for (const core::common::NetworkInterface& record : interfaces) {
    if (!record.enabled) continue;
    // Only the first address is considered; further addresses of the same interface are not
    // reported.
    const std::string address = record.address.empty() ? "127.0.0.1" : record.address.front().ipString();
    if (address == "0.0.0.0" || address == "255.255.255.255" || address == "127.0.0.1") continue;
    // An interface without a usable MAC still contributes its address, so the two lists can differ
    // in length and their positions need not match.
    if (!record.physicalAddress.empty() && record.physicalAddress != "00-00-00-00-00-00")
      join(macs, record.physicalAddress);
    join(addresses, address);
  }
}

}  // namespace

// The 8 reserved bytes are the two length fields. Empty data still gets its length field: "{}"
// without data makes a frame of 10 bytes, 4 + 2 + 4.
std::string encodeSupportFrame(const std::string& jsonText, const std::string& data) {
  std::string frame;
  frame.reserve(8 + jsonText.size() + data.size());
  appendBigEndian32(frame, static_cast<uint32_t>(jsonText.size()));
  frame += jsonText;
  appendBigEndian32(frame, static_cast<uint32_t>(data.size()));
  frame += data;
  return frame;
}

// Leaves both output strings untouched when it returns false, since they are assigned only after
// all length checks have passed.
bool decodeSupportFrame(const char* bytes, size_t size, std::string& jsonText, std::string& data) {
  if (size < 8) return false;
  const uint64_t jsonLength = readBigEndian32(bytes);
  // size is at least 8 here, so the subtraction cannot wrap. The check also guarantees that the
  // second length field lies inside the buffer before it is read.
  if (jsonLength > size - 8) return false;
  const uint64_t dataLength = readBigEndian32(bytes + 4 + jsonLength);
  // The sum is done in 64 bits, so two large 32-bit lengths cannot wrap around to a matching size.
  // For a 10-byte frame with 2 bytes of JSON, the data length must be 0.
  if (8 + jsonLength + dataLength != size) return false;
  jsonText.assign(bytes + 4, jsonLength);
  data.assign(bytes + 8 + jsonLength, dataLength);
  return true;
}

SupportSession::SupportSession(boost::asio::io_context& io, Enviroment& environment, SupportCallback* callback)
    : io_(io), environment_(environment), callback_(callback), timer_(io), openingTimer_(io) {
  // Without a global configuration the defaults from the member initializers stay in force.
  if (const auto* configure = core::common::GlobalConfigure::instance()) {
    const json::Value& settings = configure->configuration;
    const auto seconds = [&](const char* key, int64_t fallback) {
      const int64_t value = settings.isMember(key) ? settings.get(key).asInt64() : fallback;
      // Limits are kept between one second and one hour: a setting of 0 becomes 1 s, and 7200
      // becomes 3600 s.
      return std::clamp<int64_t>(value, 1, 3600) * core::common::kMicrosPerSecond;
    };
    connectTimeout_ = seconds(kConnectTimeoutKey, kDefaultConnectTimeout);
    upgradeTimeout_ = seconds(kUpgradeTimeoutKey, kDefaultUpgradeTimeout);
    answerTimeout_ = seconds(kAnswerTimeoutKey, kDefaultAnswerTimeout);
  }
  // These parameters go to the callback with every report. open overwrites needNetworkList from
  // the request; the log settings and needCurrentProcess stay as set here.
  collectParams_["needLogPipe"] = true;
  collectParams_["logPipeLevel"] = 255;
  collectParams_["logPipeLimit"] = 10000;
  collectParams_["needCurrentProcess"] = true;
  collectParams_["needNetworkList"] = true;
}

// Requests still waiting get a last status. Timer handlers hold only a weak pointer, so one that
// runs after this finds no session and does nothing.
SupportSession::~SupportSession() { stop(true); }

bool SupportSession::open(const std::shared_ptr<core::supernode::HttpConnection>& connection,
                          const json::Value& arguments) {
  const auto flag = [&](const char* key, bool fallback) {
    return arguments.isMember(key) ? arguments.get(key).asBool() : fallback;
  };
  // The flags are stored before the reuse check, so a request that joins a running session also
  // changes what its next reports contain.
  collectParams_["needNetworkList"] = flag("nnl", true);
  collectParams_["needProcessList"] = flag("npl", false);
  collectParams_["segmentStartWithPlayer"] = flag("sswp", true);

  const auto sameText = [&](const char* key) { return arguments.get(key).asString() == arguments_.get(key).asString(); };
  // Joining needs an open client, the same contact and remarks, no error and recent activity.
  // sessionActiveTime_ is renewed on connecting and on each service message, so the window runs
  // from the last sign of life and not from the start of the session.
  if (clientOpen() && sameText("contact") && sameText("remarks") && errorCode_ == kRunning &&
      core::common::getTimeMicros() - sessionActiveTime_ < kReuseWindow) {
    if (connection) waiting_.push_back(connection);
    // With a session id the request can be answered now; otherwise it stays queued until the
    // service answers the session request.
    if (!sessionId_.empty()) replyPending();
    return true;
  }

  // Requests waiting for the session this one replaces hear its end.
  stop(true);
  arguments_ = arguments;
  // This must follow the stop above, which sets kStopped. The new connection is likewise queued
  // only afterwards, or that stop would answer it with the end of the old session.
  errorCode_ = kRunning;
  if (connection) waiting_.push_back(connection);
  redirectCount_ = 0;
  serviceUrl_ = "ws://" + environment_.serviceHost(Enviroment::kSupportRole) + kPath;
  if (!environment_.isConfigured(Enviroment::kSupportRole)) {
    ENGINE_LOG(error, "tools::collector::SupportSession(%d)::No support service configured (%s%s), not opened",
               __LINE__, Enviroment::kServiceHostKeyPrefix, Enviroment::serviceRoleName(Enviroment::kSupportRole));
    errorCode_ = kClosedBeforeSession;
    replyPending();
    return true;
  }
  connect(serviceUrl_);
  return true;
}

// The new code is set before the queue is answered, so the waiting requests see 14 and not the
// code of the session that just ended.
bool SupportSession::stop(bool answerWaiting) {
  closeSession();
  errorText_.clear();
  errorCode_ = kStopped;
  if (answerWaiting) replyPending();
  return true;
}

// Units differ: the server and expire times are in seconds as sent by the service, while the
// active and submit times are engine-clock microseconds. serviceNumber_ is not cleared by a stop,
// so the last number stays visible.
void SupportSession::status(json::Value& out) const {
  out = json::Value(json::objectValue);
  out["errorCode"] = errorCode_;
  out["serviceNumber"] = serviceNumber_;
  out["sessionActiveTime"] = sessionActiveTime_;
  out["sessionServerTime"] = sessionServerTime_;
  out["sessionExpireTime"] = sessionExpireTime_;
  out["reportInterval"] = reportInterval_;
  out["lastPipeLogTime"] = lastPipeLogTime_;
  out["lastSubmitTime"] = lastSubmitTime_;
  out["totalSubmitTimes"] = totalSubmitTimes_;
  if (!errorText_.empty()) out["errorText"] = errorText_;
}

bool SupportSession::clientOpen() const { return client_ && client_->isOpen(); }

void SupportSession::connect(const std::string& url) {
  // Each connection, a redirected one included, starts its log position and counters afresh. The
  // zero submit count is what lets onServiceMessage start the report loop.
  lastPipeLogTime_ = 0;
  lastSubmitTime_ = 0;
  totalSubmitTimes_ = 0;
  client_ = std::make_shared<core::supernode::WebSocketClient>(io_, this);
  client_->name = kClientName;
  client_->engineService = true;
  client_->maxMessageLength = kMaxServiceMessage;
  connectedUrl_ = url;
  // Cleared so that onOpeningCheck does not take the upgrade of an earlier connection for this
  // one.
  upgradedTime_ = 0;
  client_->connect(url);
  sessionActiveTime_ = core::common::getTimeMicros();
  watchOpening(client_->startTime + connectTimeout_);
}

// Waits until due but for at most one second, because reaching the TCP connection is noticed only
// by polling. With 10 s left it waits 1 s, with 0.3 s left 0.3 s, and with a due time in the past
// it fires at once.
void SupportSession::watchOpening(int64_t due) {
  const uint64_t generation = ++openingGeneration_;
  const int64_t wait = std::min<int64_t>(due - core::common::getTimeMicros(), core::common::kMicrosPerSecond);
  openingTimer_.expires_after(std::chrono::microseconds(std::max<int64_t>(wait, 0)));
  std::weak_ptr<SupportSession> weak = weak_from_this();
  openingTimer_.async_wait([weak, generation](const boost::system::error_code& error) {
    if (error) return;
    if (auto self = weak.lock()) self->onOpeningCheck(generation);
  });
}

void SupportSession::onOpeningCheck(uint64_t generation) {
  if (generation != openingGeneration_ || !client_) return;
  const int64_t now = core::common::getTimeMicros();
  const auto seconds = [](int64_t micros) { return static_cast<long>(micros / core::common::kMicrosPerSecond); };
  int64_t due = 0;
  int32_t code = 0;
  std::string text;
  // The furthest step reached is tested first, since the conditions of earlier steps still hold
  // later on. Each limit counts from the start of its own step: with the defaults, a connection
  // made after 9 s leaves the upgrade until second 19.
  if (upgradedTime_ > 0) {
    due = upgradedTime_ + answerTimeout_;
    code = kAnswerTimedOut;
    text = core::common::format("the support service did not answer the session request within %ld s",
                                seconds(answerTimeout_));
  } else if (client_->connectDuration >= 0) {
    due = client_->connectedTime + upgradeTimeout_;
    code = kUpgradeTimedOut;
    text = core::common::format("the support service accepted the connection but did not answer the WebSocket "
                                "upgrade within %ld s",
                                seconds(upgradeTimeout_));
  } else {
    due = client_->startTime + connectTimeout_;
    code = kConnectTimedOut;
    text = core::common::format("no connection to the support service within %ld s", seconds(connectTimeout_));
  }
  // The step may have advanced since the timer was set, so the due time is worked out again and
  // the wait continues if it lies ahead.
  if (now < due) {
    watchOpening(due);
    return;
  }
  failOpening(code, text);
}

void SupportSession::failOpening(int32_t code, const std::string& text) {
  ENGINE_LOG(error, "tools::collector::SupportSession(%d)::Opening of url(%s) ended, code(%d): %s", __LINE__,
             connectedUrl_.c_str(), code, text.c_str());
  // Uses closeSession and not stop, because stop would replace the code with kStopped and clear
  // the text that status should go on showing.
  closeSession();
  errorCode_ = code;
  errorText_ = text;
  replyPending();
}

void SupportSession::closeSession() {
  // Cancelling does not recall a handler that is already queued to run without an error. The
  // raised generation makes such a handler return without effect.
  ++timerGeneration_;
  timer_.cancel();
  ++openingGeneration_;
  openingTimer_.cancel();
  if (client_) {
    client_->close();
    // Dropping the pointer makes later callbacks from this client fail the comparison at the top
    // of the socket handlers.
    client_.reset();
  }
  sessionId_.clear();
}

void SupportSession::replyPending() {
  if (waiting_.empty()) return;
  json::Value reply;
  status(reply);
  const std::string text = reply.toFastString();
  std::list<std::shared_ptr<core::supernode::HttpConnection>> waiting;
  // The queue is emptied before anything is sent, so each request is answered at most once and
  // requests added meanwhile go to a fresh list. Connections that have closed are dropped without
  // an answer.
  waiting.swap(waiting_);
  for (const auto& connection : waiting) {
    if (connection && connection->isOpen() && !connection->isClosed())
      connection->sendResponse(200, "OK", "application/json; charset=utf-8", text);
  }
}

bool SupportSession::sendFrame(const json::Value& message, const std::string& data) {
  return client_ && client_->send(true, encodeSupportFrame(message.toFastString(), data));
}

// Runs after every successful upgrade, so a redirected connection registers again with the contact
// and remarks that open stored.
void SupportSession::sendCreateSession() {
  json::Value message(json::objectValue);
  std::string macs, addresses;
  deviceAddresses(macs, addresses);
  message["action"] = "createSessionRequest";
  message["deviceMac"] = macs;
  message["deviceIp"] = addresses;
  message["clientTime"] = nowSeconds();
  message["clientVersion"] = environment_.moduleVersion;
  message["appId"] = environment_.externalAppId;
  message["appVersion"] = environment_.externalAppVersion;
  message["appChannel"] = environment_.externalAppChannel;
  message["appPackageName"] = environment_.externalAppPackageName;
  message["hardwareType"] = environment_.deviceType;
  message["softwareType"] = environment_.osType;
  message["geo"] = environment_.clientGeo;
  message["geoName"] = environment_.clientGeoName;
  message["contact"] = arguments_.get("contact").asString();
  message["remarks"] = arguments_.get("remarks").asString();
  sendFrame(message, std::string());
}

void SupportSession::reportLog() {
  if (!clientOpen() || !client_->handshakeDone) return;
  // Tells the callback which log records were already sent. The same member is passed below by
  // reference, and the callback raises it, so the next report continues after the newest record of
  // this one.
  collectParams_["logPipeTime"] = lastPipeLogTime_;
  const json::Value params = collectParams_;
  json::Value report(json::objectValue);
  // Without a callback the report stays an empty object and is still sent.
  if (callback_ != nullptr) callback_->collect(params, report, lastPipeLogTime_);
  const std::string text = report.toFastString();
  json::Value message(json::objectValue);
  message["action"] = "reportLogRequest";
  std::string data;
  const int32_t result = core::supernode::compressData(text.data(), text.size(), data, kGzipLevel, true);
  if (result != 0) {
    ENGINE_LOG(error, "tools::collector::SupportSession(%d)::Deflate gzip submit data failed, result:%d", __LINE__,
               result);
    message["contentEncoding"] = "none";
    // On a compression failure the report goes out as plain JSON. The assignment discards whatever
    // the failed call left in data, and contentEncoding tells the service which form it gets.
    data = text;
  } else {
    message["contentEncoding"] = "gzip";
  }
  message["clientTime"] = nowSeconds();
  lastSubmitTime_ = core::common::getTimeMicros();
  // From the first report on, this count keeps a repeated createSessionResponse from starting the
  // report loop again.
  ++totalSubmitTimes_;
  sendFrame(message, data);
}

// The three kinds share one timer, so starting one replaces whatever was pending. Scheduling a
// close or a redirect thereby also ends the report loop.
void SupportSession::startTimer(TimerKind kind, int64_t micros) {
  const uint64_t generation = ++timerGeneration_;
  timer_.cancel();
  timer_.expires_after(std::chrono::microseconds(micros));
  std::weak_ptr<SupportSession> weak = weak_from_this();
  timer_.async_wait([weak, kind, generation](const boost::system::error_code& error) {
    if (error) return;
    if (auto self = weak.lock()) self->onTimer(kind, generation);
  });
}

void SupportSession::onTimer(TimerKind kind, uint64_t generation) {
  if (generation != timerGeneration_) return;
  switch (kind) {
    case TimerKind::kReport:
      // Returning without a new timer ends the report loop once the client is no longer open.
      if (!clientOpen()) return;
      reportLog();
      // The next wait uses the interval as it stands now, so a value changed by the service takes
      // effect from the following round. An interval of 5 gives 5,000,000 µs.
      startTimer(TimerKind::kReport, int64_t{std::max(reportInterval_, 1)} * core::common::kMicrosPerSecond);
      return;
    case TimerKind::kClose:
      stop(true);
      return;
    case TimerKind::kRedirect: {
      // The waiting requests are kept, because the redirect target's answer is meant for them.
      // redirectBase_ and redirectCount_ also survive the stop.
      stop(false);
      const std::string url = redirectBase_ + kPath;
      ENGINE_LOG(info, "tools::collector::SupportSession(%d)::Redirect %d times to open(%s) ...", __LINE__,
                 redirectCount_, url.c_str());
      connect(url);
      return;
    }
  }
}

void SupportSession::onWebSocketOpen(core::supernode::WebSocketClient* client, int error) {
  if (client == nullptr || client != client_.get()) return;
  ENGINE_LOG(info, "tools::collector::SupportSession(%d)::Socket client open, error code(%d)", __LINE__, error);
  sessionActiveTime_ = core::common::getTimeMicros();
  if (error != 0) {
    // The requests hear the client's error code now; the close 1 ms later then changes the status
    // to kStopped.
    errorCode_ = error;
    replyPending();
    startTimer(TimerKind::kClose, 1000);
    return;
  }
  // A non-zero time moves onOpeningCheck on to the answer limit, which is counted from here.
  upgradedTime_ = sessionActiveTime_;
  watchOpening(upgradedTime_ + answerTimeout_);
  sendCreateSession();
}

void SupportSession::onWebSocketMessage(core::supernode::WebSocketClient* client, const char* data, size_t length) {
  if (client == nullptr || client != client_.get()) return;
  onServiceMessage(data, length);
}

void SupportSession::onServiceMessage(const char* data, size_t length) {
  // Renewed before decoding, so even a message that is dropped below extends the time in which
  // open can join this session.
  sessionActiveTime_ = core::common::getTimeMicros();
  std::string text, payload;
  if (!decodeSupportFrame(data, length, text, payload)) {
    ENGINE_LOG(error, "tools::collector::SupportSession(%d)::Decode socket message failed, size(%d)", __LINE__,
               static_cast<int>(std::min<size_t>(length, std::numeric_limits<int>::max())));
    return;
  }
  json::Value message;
  // After a failed parse the value is replaced, so nothing from a half-read message is used.
  if (!json::Reader().parse(text, message)) message = json::Value();

  // These three fields are taken from a message of any action, and a missing one keeps its earlier
  // value. An interval below 1 falls back to the default of 5 s.
  if (message.isMember("serverTime")) sessionServerTime_ = message.get("serverTime").asInt64();
  if (message.isMember("expireTime")) sessionExpireTime_ = message.get("expireTime").asInt64();
  if (message.isMember("reportInterval")) reportInterval_ = message.get("reportInterval").asInt();
  if (reportInterval_ < 1) reportInterval_ = kDefaultReportInterval;

  const std::string action = message.get("action").asString();
  if (action == "createSessionResponse") {
    // The opening has its answer.
    ++openingGeneration_;
    openingTimer_.cancel();
    errorCode_ = message.get("errorCode").asInt();
    redirectBase_ = message.get("redirectTo").asString();
    sessionId_ = message.get("sessionId").asString();
    if (!sessionId_.empty()) {
      // Short ids are padded with zeros on the left to 10 characters: "1234567" becomes
      // "0001234567". Longer ids stay whole.
      serviceNumber_ = sessionId_.size() < kServiceNumberWidth
                           ? std::string(kServiceNumberWidth - sessionId_.size(), '0') + sessionId_
                           : sessionId_;
    }
    ENGINE_LOG(info,
               "tools::collector::SupportSession(%d)::Create socket session responsed, code(%d), redirect(%s), "
               "session id(%s), server time(%s), expire time(%s), interval(%d sec)",
               __LINE__, errorCode_, redirectBase_.c_str(), sessionId_.c_str(),
               localTimeText(sessionServerTime_).c_str(), localTimeText(sessionExpireTime_).c_str(), reportInterval_);
    if (!redirectBase_.empty()) {
      const std::string host = protocol::base::hostOfUrl(redirectBase_);
      // The target is judged together with the host of the current connection. A refusal answers
      // the waiting requests with code 12 and closes 1 ms later.
      if (protocol::base::refusesRemoteHost(host, protocol::base::hostOfUrl(connectedUrl_))) {
        ENGINE_LOG(error, "tools::collector::SupportSession(%d)::Redirect to local address(%s) refused", __LINE__,
                   host.c_str());
        errorCode_ = kClosedBeforeSession;
        replyPending();
        startTimer(TimerKind::kClose, 1000);
      } else if (redirectCount_ < kMaxRedirects) {
        ++redirectCount_;
        startTimer(TimerKind::kRedirect, 1000);
      } else {
        errorCode_ = kTooManyRedirects;
        replyPending();
        startTimer(TimerKind::kClose, 1000);
      }
      return;
    }
    replyPending();
    if (totalSubmitTimes_ < 1) {
      // The timer is set before the first report, which goes out at once; the second follows one
      // interval later.
      startTimer(TimerKind::kReport, int64_t{std::max(reportInterval_, 1)} * core::common::kMicrosPerSecond);
      reportLog();
    }
  } else if (action != "reportLogResponse") {
    ENGINE_LOG(info, "tools::collector::SupportSession(%d)::Socket message action(%s) not support yet", __LINE__,
               action.c_str());
    return;
  }
  // Both times come from the service, so the device's clock plays no part. Equal times do not
  // count as expired: with a server time of 1000, an expire time of 999 closes the session and
  // 1000 does not.
  if (sessionExpireTime_ < sessionServerTime_) {
    startTimer(TimerKind::kClose, 1000);
    ENGINE_LOG(info, "tools::collector::SupportSession(%d)::Session expired, close from action(%s)", __LINE__,
               action.c_str());
  }
}

void SupportSession::onWebSocketClose(core::supernode::WebSocketClient* client) {
  if (client == nullptr || client != client_.get()) return;
  ENGINE_LOG(info, "tools::collector::SupportSession(%d)::Socket client closed", __LINE__);
  // A close before any session id answers the waiting requests with code 12 here; the stop below
  // would otherwise answer them with 14.
  if (sessionId_.empty()) {
    errorCode_ = kClosedBeforeSession;
    replyPending();
  }
  stop(true);
}

}  // namespace tools::collector

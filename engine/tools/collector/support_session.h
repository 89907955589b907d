#pragma once
// The remote support session. When the user asks for help, the application
// opens "/support/open" on the local server, which hands the request here: the
// session connects to the support service over WebSocket
// ("ws://<support host>/ozm-console-connection"), registers the device
// ("createSessionRequest"), receives a session id the user reads out as a
// service number, and from then on uploads a report every few seconds
// ("reportLogRequest": the report the SupportCallback collects, as
// gzip-compressed JSON). The "/support/open" request is answered with the
// status JSON once the session id arrives or the attempt fails; a request
// that a newer one or a stop supersedes is answered with the status then.
//
// Every message, both ways, is one WebSocket binary message framed as
//
//   u32 J (big-endian) | J bytes of compact JSON | u32 D (big-endian) | D data bytes
//
// and must fill the message exactly. The service may redirect the session
// (at most 6 times in a row) and sets the report interval.
//
// Nothing is sent while the "support" service role is not configured: an
// open is answered at once with "errorCode" 12.
//
// Opening has three time limits, settings in seconds: the TCP connection
// ("tools.collector.supportConnectTimeout", 10), the WebSocket upgrade's
// answer ("tools.collector.supportUpgradeTimeout", 10) and the answer to
// "createSessionRequest" ("tools.collector.supportAnswerTimeout", 15). Past
// one the connection closes, the waiting requests are answered, and the
// status keeps "errorCode" 15, 16 or 17 with "errorText" naming the step
// until the next open or stop.
//
// Held by a std::shared_ptr; everything runs on the engine's event-loop
// thread.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "engine/core/common/timer.h"
#include "engine/core/supernode/websocket_client.h"
#include "engine/json/value.h"

namespace core::supernode {
class Enviroment;
class HttpConnection;
}  // namespace core::supernode

namespace tools::collector {

class SupportCallback;

// One frame of the support protocol.
std::string encodeSupportFrame(const std::string& jsonText, const std::string& data);
// False unless the bytes are exactly one frame.
bool decodeSupportFrame(const char* bytes, size_t size, std::string& jsonText, std::string& data);

class SupportSession : public core::supernode::WebSocketClientListener,
                       public std::enable_shared_from_this<SupportSession> {
 public:
  static constexpr const char* kPath = "/ozm-console-connection";
  static constexpr const char* kClientName = "support::session";
  // "errorCode" values of the session's own.
  static constexpr int32_t kRunning = 0;
  static constexpr int32_t kTooManyRedirects = 4;
  static constexpr int32_t kClosedBeforeSession = 12;
  static constexpr int32_t kStopped = 14;
  static constexpr int32_t kConnectTimedOut = 15;
  static constexpr int32_t kUpgradeTimedOut = 16;
  static constexpr int32_t kAnswerTimedOut = 17;
  static constexpr const char* kConnectTimeoutKey = "tools.collector.supportConnectTimeout";
  static constexpr const char* kUpgradeTimeoutKey = "tools.collector.supportUpgradeTimeout";
  static constexpr const char* kAnswerTimeoutKey = "tools.collector.supportAnswerTimeout";
  static constexpr int64_t kDefaultConnectTimeout = 10;  // seconds
  static constexpr int64_t kDefaultUpgradeTimeout = 10;
  static constexpr int64_t kDefaultAnswerTimeout = 15;
  static constexpr int32_t kMaxRedirects = 6;
  static constexpr int32_t kDefaultReportInterval = 5;  // seconds
  // An open with the same contact and remarks joins a healthy session that
  // was active this recently (µs).
  static constexpr int64_t kReuseWindow = 30'000'000;

  // The callback is not owned and must outlive the session.
  SupportSession(boost::asio::io_context& io, core::supernode::Enviroment& environment, SupportCallback* callback);
  // Runs stop(true).
  ~SupportSession() override;
  SupportSession(const SupportSession&) = delete;
  SupportSession& operator=(const SupportSession&) = delete;

  // Opens the session for a "/support/open" request (its query items as
  // text members: "nnl", "npl", "sswp", "contact", "remarks"), or joins the
  // open one; the connection is answered later with the status. True.
  bool open(const std::shared_ptr<core::supernode::HttpConnection>& connection, const json::Value& arguments);
  // Cancels the timer, closes the connection to the service and forgets the
  // session id ("errorCode" 14). With answerWaiting the waiting requests are
  // answered with that status and forgotten; without, they stay for the
  // next attempt. True.
  bool stop(bool answerWaiting);
  // "errorCode", "serviceNumber", "sessionActiveTime", "sessionServerTime",
  // "sessionExpireTime", "reportInterval", "lastPipeLogTime",
  // "lastSubmitTime", "totalSubmitTimes"; "errorText" after a time limit
  // ended the opening.
  void status(json::Value& out) const;

  void onWebSocketOpen(core::supernode::WebSocketClient* client, int error) override;
  void onWebSocketMessage(core::supernode::WebSocketClient* client, const char* data, size_t length) override;
  void onWebSocketClose(core::supernode::WebSocketClient* client) override;
  // One message from the service, as onWebSocketMessage hands it on from
  // the current connection: a frame that does not decode is logged and
  // dropped; the session goes on.
  void onServiceMessage(const char* data, size_t length);

  int32_t errorCode() const { return errorCode_; }
  const std::string& errorText() const { return errorText_; }
  int32_t reportInterval() const { return reportInterval_; }
  int32_t redirectCount() const { return redirectCount_; }
  const std::string& sessionId() const { return sessionId_; }
  const std::string& serviceNumber() const { return serviceNumber_; }
  const std::string& serviceUrl() const { return serviceUrl_; }
  int64_t totalSubmitTimes() const { return totalSubmitTimes_; }
  size_t waitingCount() const { return waiting_.size(); }
  const json::Value& collectParams() const { return collectParams_; }

 private:
  enum class TimerKind { kReport, kClose, kRedirect };

  void connect(const std::string& url);
  void replyPending();
  void sendCreateSession();
  void reportLog();
  bool sendFrame(const json::Value& message, const std::string& data);
  void startTimer(TimerKind kind, int64_t micros);
  void onTimer(TimerKind kind, uint64_t generation);
  // The opening's time limits: checked at least once a second from each
  // connect until the service answers the session request.
  // Decision 46.
  void watchOpening(int64_t due);
  void onOpeningCheck(uint64_t generation);
  // Ends an opening that ran out of time: the connection closes, the
  // waiting requests hear the code, which stays with its text.
  void failOpening(int32_t code, const std::string& text);
  // Stops the timers and closes the connection; the session id goes.
  void closeSession();
  bool clientOpen() const;

  boost::asio::io_context& io_;
  core::supernode::Enviroment& environment_;
  SupportCallback* callback_;
  core::common::EngineTimer timer_;
  uint64_t timerGeneration_ = 0;
  core::common::EngineTimer openingTimer_;
  uint64_t openingGeneration_ = 0;
  int64_t upgradedTime_ = 0;  // when the upgrade was answered (µs)
  int64_t connectTimeout_ = kDefaultConnectTimeout * 1'000'000;  // µs
  int64_t upgradeTimeout_ = kDefaultUpgradeTimeout * 1'000'000;
  int64_t answerTimeout_ = kDefaultAnswerTimeout * 1'000'000;
  std::string errorText_;

  int32_t errorCode_ = kStopped;
  int32_t reportInterval_ = kDefaultReportInterval;
  int32_t redirectCount_ = 0;
  int64_t sessionServerTime_ = 0;
  int64_t sessionExpireTime_ = 0;
  int64_t sessionActiveTime_ = 0;
  int64_t lastPipeLogTime_ = 0;
  int64_t lastSubmitTime_ = 0;
  int64_t totalSubmitTimes_ = 0;
  std::string serviceUrl_;
  std::string connectedUrl_;
  std::string redirectBase_;
  std::string sessionId_;
  std::string serviceNumber_;
  json::Value arguments_{json::objectValue};
  json::Value collectParams_{json::objectValue};
  std::list<std::shared_ptr<core::supernode::HttpConnection>> waiting_;
  std::shared_ptr<core::supernode::WebSocketClient> client_;
};

}  // namespace tools::collector

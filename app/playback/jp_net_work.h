#pragma once
// The play-URL client: the application's one client of the play-URL
// service. Given a video id (replays, highlights, news videos) or a live id
// (live matches) it sends one GET to the service and turns the JSON answer
// into JPPlayItem records, one per stream quality offered, best first; every
// failure reaches the failure handler with a short text or none. Failures
// are written to the play log; transport errors also submit the analytics
// event "orvantaplayer.request_play_url_error". No retry, no back-up URL:
// what to do next is the caller's decision.
//
// Requests go through the platform's HTTP session with a 2.0 s time-out on
// the main loop's clock, and both handlers run on the main loop. A new
// request of a kind does not cancel the running one: both call their own
// handlers, in the order their answers arrive.
//
// Settings (the main bundle's information dictionary):
//   "PlayUrlServiceBaseUrl"    the service's address, scheme and host, no
//                              trailing slash (default
//                              "http://play-api.service.invalid")
//   "PlayUrlFallbackClientIp"  the client address sent when the device has
//                              no Wi-Fi IPv4 address (default "0.0.0.0")
//
// Main loop only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/net/http_session.h"

// One stream of an answer. Text fields are absent when the answer lacks them
// or gives something other than text.
class JPPlayItem {
 public:
  // The stream key the entry was found under ("mp4_800", "flv_1000").
  const std::string& bitStreamType() const { return bitStreamType_; }
  void setBitStreamType(std::string key) { bitStreamType_ = std::move(key); }
  // On demand.
  const std::optional<std::string>& mainUrl() const { return mainUrl_; }
  void setMainUrl(std::optional<std::string> url) { mainUrl_ = std::move(url); }
  const std::optional<std::string>& backUrl0() const { return backUrl0_; }
  void setBackUrl0(std::optional<std::string> url) { backUrl0_ = std::move(url); }
  const std::optional<std::string>& backUrl1() const { return backUrl1_; }
  void setBackUrl1(std::optional<std::string> url) { backUrl1_ = std::move(url); }
  const std::optional<std::string>& backUrl2() const { return backUrl2_; }
  void setBackUrl2(std::optional<std::string> url) { backUrl2_ = std::move(url); }
  const std::optional<std::string>& token() const { return token_; }
  void setToken(std::optional<std::string> token) { token_ = std::move(token); }
  // Live: the entry's "url".
  const std::optional<std::string>& liveUrl() const { return liveUrl_; }
  void setLiveUrl(std::optional<std::string> url) { liveUrl_ = std::move(url); }
  // The entry's "code" and the answer's "status" inside "data", read as the
  // leading integer of their text form (absent: 0).
  int64_t code() const { return code_; }
  void setCode(int64_t code) { code_ = code; }
  int64_t status() const { return status_; }
  void setStatus(int64_t status) { status_ = status; }
  // 1 live, 2 on demand.
  uint64_t playType() const { return playType_; }
  void setPlayType(uint64_t type) { playType_ = type; }

 private:
  std::string bitStreamType_;
  std::optional<std::string> mainUrl_;
  std::optional<std::string> backUrl0_;
  std::optional<std::string> backUrl1_;
  std::optional<std::string> backUrl2_;
  std::optional<std::string> token_;
  std::optional<std::string> liveUrl_;
  int64_t code_ = 0;
  int64_t status_ = 0;
  uint64_t playType_ = 0;
};

using JPPlayItems = std::vector<std::shared_ptr<JPPlayItem>>;

class JPNetWork {
 public:
  using SuccessHandler = std::function<void(const JPPlayItems& items)>;
  using FailureHandler = std::function<void(const std::optional<std::string>& message)>;
  // Query pairs in the order they are sent.
  using QueryPairs = std::vector<std::pair<std::string, std::string>>;

  static constexpr const char* kServiceBaseUrlKey = "PlayUrlServiceBaseUrl";
  static constexpr const char* kDefaultServiceBaseUrl = "http://play-api.service.invalid";
  static constexpr const char* kFallbackClientIpKey = "PlayUrlFallbackClientIp";
  static constexpr const char* kDefaultFallbackClientIp = "0.0.0.0";
  static constexpr double kRequestTimeout = 2.0;
  static constexpr uint64_t kLivePlayType = 1;
  static constexpr uint64_t kVodPlayType = 2;

  // The one instance, created on first use.
  static JPNetWork& sharedJPNetWork();

  // The service's base URL followed by "/sis-web/app/video/live" (live) or
  // "/sis-web/app/video/vod".
  static std::string getRequestUrl(bool live);
  // "key=value" pairs joined with "&" in the given order; a value holding
  // anything but letters, digits and "-._~:," is percent-encoded, so that
  // no value can add a parameter. Nothing for no parameters.
  static std::optional<std::string> HTTPBodyWithParameters(const std::optional<QueryPairs>& parameters);
  // The queries of the two requests (empty ids, name and flag count as
  // none).
  static QueryPairs vodQuery(const std::string& vid, const std::string& uid, const std::string& name);
  static QueryPairs liveQuery(const std::string& liveid, const std::string& uid, const std::string& flag);

  // The stream keys each kind reads, best first.
  static const std::vector<std::string>& streamKeys(bool live);
  // The items of a parsed answer: one per stream key found in "data.infos"
  // whose entry is an object, in the order of streamKeys. Any value gives
  // items or none.
  static JPPlayItems playItemsFromAnswer(const platform::Value& answer, bool live);

  // Exactly one of the handlers is called later, once, on the main loop.
  void requestPlayUrlWithVid(const std::string& vid, const std::string& uid, const std::string& name,
                             SuccessHandler success, FailureHandler failure);
  void requestLivePlayUrlWithLiveid(const std::string& liveid, const std::string& uid, const std::string& flag,
                                    SuccessHandler success, FailureHandler failure);
  // Cancels the latest task of each kind; a running one fails through the
  // transport-error path. The slots keep the tasks.
  void cancelTask();

  const std::shared_ptr<platform::HttpTask>& vodtask() const { return vodtask_; }
  const std::shared_ptr<platform::HttpTask>& livetask() const { return livetask_; }

 private:
  JPNetWork();
  std::shared_ptr<platform::HttpTask> send(bool live, const QueryPairs& query, SuccessHandler success,
                                           FailureHandler failure);

  std::shared_ptr<platform::HttpSession> session_;
  std::shared_ptr<platform::HttpTask> vodtask_;
  std::shared_ptr<platform::HttpTask> livetask_;
};

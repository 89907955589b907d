#pragma once
// What a channel's open has learned and decided: the load-balancing
// ("GSLB") answer that names the node holding the stream's meta, the meta
// request's node and the rotation over the answer's node list, the try
// counts of both steps, and the one answer the waiting player gets (200 with
// the local playlist, 302 "Moved" to the meta URL, or an error status with a
// short text).
//
// The pipeline does no I/O and reads no clock: the channel sends the
// requests, arms the time-outs and hands their outcome in here; operations
// that stamp times take `now` (engine clock, µs). Its log lines name the
// channel as the channel's own lines do.
//
// Direct meta mode: the channel URL is itself the meta (a playlist URL of an
// on-demand or stream channel, or the player's "direct" item), and the node
// list holds that one node. Redirect mode (set by the on-demand kind for
// plain media files): the answer is a redirect to the source.
//
// Event-loop thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "engine/core/common/kinds.h"
#include "engine/json/value.h"

namespace core::supernode {
class Context;
class Enviroment;
struct GslbAnswerText;
class MetaData;
}  // namespace core::supernode

namespace logic::base {

class OpenPipeline {
 public:
  static constexpr int64_t kGslbTimeoutMillis = 5000;
  static constexpr int64_t kMetaTimeoutMillis = 8000;
  // Requests of one step that may time out before the step fails.
  static constexpr int32_t kMaxTryTimes = 100;
  static constexpr int64_t kMinGslbReloadInterval = 120'000'000;  // µs
  // Load-balancing failures of our own: the answer was not a JSON object,
  // or it named no meta URL.
  static constexpr int32_t kGslbErrorNotJson = 52001;
  static constexpr int32_t kGslbErrorNoMetaUrl = 52002;

  // A try of the load balancer or of the meta that brought no usable
  // answer: the status the host answered with (0 when none came), what went
  // wrong in a few words for the player ("answer 404 Not Found", "connection
  // refused by 127.0.0.1:9"), and whether the try only ran out of time.
  struct TryFailure {
    int32_t status = 0;
    std::string cause;
    bool timedOut = false;
    // The answer settles the try (a playlist beyond the limits): players
    // waiting hear it at once, as they do a 4xx status.
    bool definite = false;
  };

  // The open answer.
  struct Answer {
    bool answered = false;
    int32_t code = 0;     // HTTP status
    std::string details;  // its status text
    std::string type;     // content type
    // The local playlist, the redirect URL or the text. Shared: a whole
    // on-demand playlist is megabytes, and every player that asks is sent
    // these bytes without a copy of them. Never null.
    std::shared_ptr<const std::string> content = std::make_shared<const std::string>();
    const std::string& body() const { return *content; }
  };

  // The meta's kind and id name the channel in log lines; channelUrl is the
  // URL the player sent. Nothing is owned; all must outlive the pipeline.
  OpenPipeline(core::supernode::Context& context, core::supernode::MetaData& meta,
               core::supernode::Enviroment& environment, const std::string& channelUrl);

  // A new open: the try counts, the reloads, the server codes and the
  // answer start again.
  void begin();
  // Direct meta mode from the player's "direct" item, else on for the
  // on-demand and stream kinds whose URL path ends in ".m3u8".
  void detectMetaMode(const json::Value& params, core::common::ChannelKind kind, const std::string& path);
  bool directMetaMode() const { return directMetaMode_; }
  bool redirectMode() const { return redirectMode_; }
  void setRedirectMode(bool redirect) { redirectMode_ = redirect; }
  // The load-balancing URL the kind built and the URL actually requested.
  const std::string& gslbRequestUrl() const { return gslbRequestUrl_; }
  const std::string& gslbEncryptUrl() const { return gslbEncryptUrl_; }
  void setGslbUrls(const std::string& requestUrl, const std::string& encryptUrl);

  // The load balancer.
  //
  // Time-outs counted (a request that failed counts as one).
  int32_t gslbTryTimes() const { return gslbTryTimes_; }
  // The status of the last answer, -1 when none came.
  int32_t gslbServerResponseCode() const { return gslbServerResponseCode_; }
  // The answer's "ercode", or kGslbErrorNotJson / kGslbErrorNoMetaUrl.
  int32_t gslbServerErrorCode() const { return gslbServerErrorCode_; }
  const std::string& gslbServerErrorDetails() const { return gslbServerErrorDetails_; }
  // From the answer's "forcegslb": seconds as µs, at least 120 s.
  int64_t gslbReloadInterval() const { return gslbReloadInterval_; }
  int64_t gslbLoadTime() const { return gslbLoadTime_; }
  int32_t gslbReloadTimes() const { return gslbReloadTimes_; }
  // The connect address of the next request (empty: the host's own).
  const std::string& serverAddressOverride() const { return serverAddressOverride_; }
  // The direct mode's stand-in answer: status 200, no error.
  void assumeAnswered();
  void setGslbServerResponseCode(int32_t code) { gslbServerResponseCode_ = code; }
  void countGslbReload() { ++gslbReloadTimes_; }
  // A request of the host timed out once more: the server address of the
  // next try (fallback addresses on the first two of every four tries).
  int32_t countGslbTimeout() { return ++gslbTryTimes_; }
  void chooseServerAddress(const std::string& host);
  // Reads an answer; true when it names a meta URL (the meta's metaUrl). The
  // context keeps the answer with the first nodes of its list (the
  // environment's gslbLimits); in direct meta mode the node list is the
  // direct one.
  bool readGslbAnswer(const std::string& body, const std::string& requestUrl, int64_t now);
  // The same for an answer read elsewhere (off the loop), taken over; size:
  // the body's, for the log.
  bool takeGslbAnswer(core::supernode::GslbAnswerText answer, size_t size, const std::string& requestUrl,
                      int64_t now);
  // The last answer read asked for a new server time (errors 424 and 428).
  bool needsServerTime() const { return serverTimeAsked_; }
  // Direct meta mode: the meta URL is the channel URL (with the default
  // "m3v" added unless it has one, or as given in redirect mode) and the
  // node list holds that one node.
  void buildDirectNodeList();

  // The meta.
  int32_t metaTryTimes() const { return metaTryTimes_; }
  // The status of the last meta answer, -1 when none came.
  int32_t metaServerResponseCode() const { return metaServerResponseCode_; }
  int32_t checksumServerResponseCode() const { return checksumServerResponseCode_; }
  int64_t checksumLoadTime() const { return checksumLoadTime_; }
  int64_t metaLoadTime() const { return metaLoadTime_; }
  int64_t metaLastLoadTime() const { return metaLastLoadTime_; }
  int32_t metaLoadCount() const { return metaLoadCount_; }
  void setMetaServerResponseCode(int32_t code) { metaServerResponseCode_ = code; }
  // Parses a meta answer into the meta; false when it is no playlist, or a
  // playlist beyond the environment's limits (*refusal, when given, then
  // names the bound). In direct meta mode the slave playlists the meta names
  // join the node list.
  bool readMeta(const std::string& body, int64_t loadDuration, const std::string& url, int64_t now,
                std::string* refusal = nullptr);
  // What readMeta does after the parse, for a meta read elsewhere (on the
  // playlist worker) and moved into place; read false: the body was no
  // playlist or was refused.
  bool takeMeta(bool read, size_t bodySize, const std::string& url, int64_t now);
  // A meta the local playlist cannot pass on whole (a master playlist, an
  // initialisation section, encrypted segments, byte-range segments): true
  // with the answer's status text and body naming the form.
  bool refusesMeta(std::string& text, std::string& body) const;
  // A meta answer that was taken (the last one at now).
  void countMetaLoad(int64_t now);
  void countMetaLoad() { ++metaLoadCount_; }
  int32_t countMetaTimeout() { return ++metaTryTimes_; }
  // Moves the meta URL to the next node of the answer's list (not in direct
  // meta mode).
  void rotateMetaNode();
  // The first node of the list from position tries on (round the list)
  // whose location is set and differs from current; empty when none.
  static std::string nextNode(const json::Value& nodes, int32_t tries, const std::string& current);

  // The last failed try since begin (cause empty: none yet).
  const TryFailure& lastFailure() const { return lastFailure_; }
  void recordFailure(int32_t status, const std::string& cause, bool timedOut, bool definite = false);

  // The answer.
  const Answer& answer() const { return answer_; }
  // Records the answer (the body taken over; the text when it is empty); a
  // 200 answer is "application/x-mpegURL" ("text/plain" in debug mode;
  // "application/sdp" for a real-time stream), every other "text/plain".
  void recordAnswer(int32_t status, const std::string& text, std::string body);
  // The content type of a 200 answer, as recordAnswer sets it.
  void fillContentType();
  void setAnswerBody(std::string body) { answer_.content = std::make_shared<const std::string>(std::move(body)); }

 private:
  const char* kindName() const;
  const char* channelId() const;

  core::supernode::Context& context_;
  core::supernode::MetaData& meta_;
  core::supernode::Enviroment& environment_;
  const std::string channelUrl_;
  std::string gslbRequestUrl_;
  std::string gslbEncryptUrl_;
  bool directMetaMode_ = false;
  bool redirectMode_ = false;
  int32_t gslbTryTimes_ = 0;
  int32_t metaTryTimes_ = 0;
  int32_t gslbServerResponseCode_ = 0;
  int32_t gslbServerErrorCode_ = -1;
  std::string gslbServerErrorDetails_;
  std::string serverAddressOverride_;
  int32_t checksumServerResponseCode_ = 0;
  int32_t metaServerResponseCode_ = 0;
  int64_t gslbReloadInterval_ = 0;
  int64_t gslbLoadTime_ = 0;
  int64_t checksumLoadTime_ = 0;
  int64_t metaLoadTime_ = 0;
  int64_t metaLastLoadTime_ = 0;
  int32_t gslbReloadTimes_ = 0;
  int32_t metaLoadCount_ = 0;
  bool serverTimeAsked_ = false;
  TryFailure lastFailure_;
  Answer answer_;
};

}  // namespace logic::base

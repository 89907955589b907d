/*
 * Finds out the service's time by asking a list of URLs in turn, and signs request URLs with that
 * time. start() builds the list and request() sends one download with a time-out beside it; an
 * answer ends in timeKnown(), a failure goes through nextTry() to the next request. The time is
 * kept as a pair, the service's seconds and the engine clock at that moment, from which
 * serverTime() counts on. synced_ is true only after a server's answer, and encryptUrl() needs it.
 * The object must be held by a shared_ptr before start(), as the time-out reaches it through a
 * weak pointer.
 */
#include "engine/logic/base/authorization.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "engine/core/common/clock.h"
#include "engine/core/common/global_configure.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/json/reader.h"
#include "engine/logic/base/tessaro.h"

namespace logic::base {
namespace {

class ModuleProtection : public UrlProtection {
 public:
  bool isReady() override { return tessaro_is_ready() != 0; }
  int encryptUrl(const char* url, int64_t unixSeconds, char** out) override {
    return tessaro_encrypt_url(url, unixSeconds, out);
  }
};

ModuleProtection g_moduleProtection;
// Null stands for the module's own interface. Only the pointer is atomic, so an installed object
// must outlive its use.
std::atomic<UrlProtection*> g_protection{nullptr};

int64_t localUnixSeconds() { return core::common::getSystemTimeMicros() / 1'000'000; }

int64_t uptimeSeconds() { return core::common::getUptimeMicros() / 1'000'000; }

// A missing store, a missing key and an empty value all give the fallback, so an empty setting
// does not switch a host off; a placeholder host does.
std::string setting(const char* key, const char* fallback) {
  if (const auto* configure = core::common::GlobalConfigure::instance()) {
    const std::string value = configure->configuration.get(key).asString();
    if (!value.empty()) return value;
  }
  return fallback;
}

}  // namespace

UrlProtection& urlProtection() {
  UrlProtection* installed = g_protection.load();
  return installed != nullptr ? *installed : g_moduleProtection;
}

void setUrlProtection(UrlProtection* protection) { g_protection = protection; }

Authorization::Authorization(boost::asio::io_context& io, std::function<void()> onTimeKnown)
    : io_(io), onTimeKnown_(std::move(onTimeKnown)), timer_(io) {}

// The downloader holds a plain pointer to this object as its listener, so it has to be closed
// before the object goes.
Authorization::~Authorization() { cancel(); }

bool Authorization::start() {
  using core::supernode::Enviroment;
  const Enviroment* environment = Enviroment::instance();
  const std::string apiHost = environment != nullptr
                                  ? environment->serviceHost(Enviroment::kApiRole)
                                  : std::string(Enviroment::serviceRoleName(Enviroment::kApiRole)) + ".service.invalid";
  const std::pair<std::string, const char*> hosts[] = {
      {apiHost, "/time"},
      {setting(kSiteHostKey, kDefaultSiteHost), "/"},
      {setting(kServerAddressKey, kDefaultServerAddress), "/time"},
  };
  // Emptied first, so that a second start() does not list the URLs twice.
  timeUrls_.clear();
  urlIndex_ = 0;
  // Placeholders are never asked.
  for (const auto& [host, path] : hosts)
    if (!Enviroment::isPlaceholderHost(host)) timeUrls_.push_back("http://" + host + path);
  if (timeUrls_.empty()) {
    ENGINE_LOG(info,
               "logic::base::Authorization(%d)::No time server configured (core.envoriment.serviceHost.api, %s, %s), "
               "the local clock is the server time",
               __LINE__, kSiteHostKey, kServerAddressKey);
    // synced_ stays false here: the owner hears that a time is known, while encryptUrl() still
    // returns URLs unchanged.
    timeKnown(localUnixSeconds());
    return true;
  }
  currentUrl_ = timeUrls_.front();
  request();
  return true;
}

bool Authorization::cancel() {
  timer_.cancel();
  if (request_) {
    request_->close();
    request_.reset();
  }
  return true;
}

void Authorization::request() {
  if (request_) {
    request_->logSummary("cancel");
    request_->close();
    request_.reset();
  }
  // An index equal to the list's size is the extra turn that asks the last URL again: currentUrl_
  // is simply left as it was.
  if (urlIndex_ < timeUrls_.size()) currentUrl_ = timeUrls_[urlIndex_];
  request_ = std::make_shared<core::supernode::HttpDownloader>(io_, this);
  request_->tag = "logic::auth";
  request_->engineService = true;
  // The outside site is asked for its headers only.
  if (currentUrl_.find("/time") == std::string::npos) request_->method = "HEAD";
  // The query goes only into the address sent; currentUrl_ stays without it for the logs and for
  // currentUrl().
  request_->start(core::common::format("%s?timestamp=%d", currentUrl_.c_str(), static_cast<int>(localUnixSeconds())));

  timer_.expires_after(std::chrono::microseconds(kRequestTimeout));
  // A strong pointer in the handler would keep the object alive until the time-out; with the weak
  // one a late handler finds nothing and does nothing.
  std::weak_ptr<Authorization> weak = weak_from_this();
  timer_.async_wait([weak](const boost::system::error_code& error) {
    if (auto self = weak.lock()) self->onTimeout(error);
  });
  ENGINE_LOG(info, "logic::base::Authorization(%d)::Starting get server time from %s ...", __LINE__,
             currentUrl_.c_str());
}

void Authorization::onHttpDownloadCompleted(core::supernode::HttpDownloader* downloader) {
  // A late report from a downloader that was since replaced or cancelled must not count as an
  // answer to the current try.
  if (downloader == nullptr || downloader != request_.get()) return;
  // Moving it out empties request_, so the request() that a failure leads to does not log and
  // close this finished one as cancelled. The local pointer keeps the response alive until the
  // method returns.
  const std::shared_ptr<core::supernode::HttpDownloader> done = std::move(request_);
  const auto& response = done->response;
  lastRequestDuration_ = done->totalDuration >= 0 ? done->totalDuration / 1000 : 0;
  // A HEAD answer has no body, so an empty one is a failure only for the other requests.
  if (!done->success || response.statusCode != 200 || (done->method != "HEAD" && response.body.empty())) {
    ENGINE_LOG(error,
               "logic::base::Authorization(%d)::Get server time error, status code: %d/%s, response data length: %d",
               __LINE__, response.statusCode, response.statusText.c_str(), static_cast<int>(response.body.size()));
    tryFailed();
    return;
  }
  const int64_t time = answeredTime(*done);
  if (time > 0) {
    timer_.cancel();
    // Set before timeKnown(), so that the owner's callback can already get signed URLs.
    synced_ = true;
    timeKnown(time);
  }
  // Logged before tryFailed() starts the next request. After a failure it shows the time held from
  // before, or 0 and -1 when there is none.
  ENGINE_LOG(info,
             "logic::base::Authorization(%d)::Get server time completed %s, status code: %d, server time(%ld), "
             "diff(%ld)",
             __LINE__, time > 0 ? "OK" : "FAILED", response.statusCode, static_cast<long>(remoteServerTime_),
             static_cast<long>(timeOffset()));
  if (time <= 0) tryFailed();
}

// The time a 200 answer gives: the "date" header of a HEAD, "stime" of a
// JSON body; 0 when it gives none.
int64_t Authorization::answeredTime(const core::supernode::HttpDownloader& done) {
  const auto& response = done.response;
  if (done.method == "HEAD") {
    auto date = response.headers.find("date");
    if (date == response.headers.end()) return 0;
    std::string text = date->second;
    core::common::trim(text);
    if (text.empty()) return 0;
    // curl_getdate() gives -1 for text it cannot read, which becomes 0, the value for "no time".
    const time_t parsed = curl_getdate(text.c_str(), nullptr);
    return parsed > 0 ? static_cast<int64_t>(parsed) : 0;
  }
  json::Value root;
  json::Reader reader;
  // Without an "stime" this gives 0, which the caller treats as a failed try.
  if (reader.parse(response.body, root, false)) return root.get("stime").asInt64();
  ENGINE_LOG(error, "logic::common::Authorization(%d)::Parse server time error, content size: %d, error: %s",
             __LINE__, static_cast<int>(response.body.size()), reader.getFormattedErrorMessages().c_str());
  return 0;
}

// A try that ended without a time before its time-out (refused, reset, an
// answer without a time) counts as a try that timed out. Until the local
// clock stands in, the next step is taken at once, as its time-out would
// take it; from then on the armed time-out takes it, so a service that
// keeps failing is asked once per time-out, never in a burst.
// Decision 226.
void Authorization::tryFailed() {
  // Three quick failures raise the count to 1, 2 and 3, and the third still sends a request; when
  // that one fails too, this line leaves the next step to its running time-out.
  if (timeoutCount_ > 2) return;
  ++timeoutCount_;
  nextTry();
}

void Authorization::onTimeout(const boost::system::error_code& error) {
  // A cancelled wait ends with an error and is not a time-out.
  if (error) return;
  ++timeoutCount_;
  ENGINE_LOG(error, "logic::base::Authorization(%d)::Get server time timeout, url:%s, %d/%d try times, synced(%s)",
             __LINE__, currentUrl_.c_str(), timeoutCount_, 3, synced_ ? "yes" : "no");
  lastRequestDuration_ = 5000;
  // Empty when the try failed earlier and its time-out was left running to pace the next one.
  if (request_) {
    request_->logSummary("timeout");
    request_->close();
    request_.reset();
  }
  if (synced_) return;
  nextTry();
}

// From the third failed try on the local clock stands in; the next URL is
// asked either way.
void Authorization::nextTry() {
  // Runs again on each further failed try, so the owner's callback is called each time as well.
  if (timeoutCount_ > 2) timeKnown(localUnixSeconds());
  advanceUrlIndex();
  request();
}

void Authorization::timeKnown(int64_t remoteTime) {
  remoteServerTime_ = remoteTime;
  localTimeAtSync_ = localUnixSeconds();
  uptimeAtSync_ = uptimeSeconds();
  syncMicros_ = core::common::getTimeMicros();
  // Called last, when the values above are stored, since the callback may ask for serverTime() at
  // once.
  if (onTimeKnown_) onTimeKnown_();
}

void Authorization::advanceUrlIndex() {
  ++urlIndex_;
  // Wraps one step after the size, not at it: with three URLs the index runs 0, 1, 2, 3, 0, which
  // asks the third twice.
  if (urlIndex_ > timeUrls_.size()) urlIndex_ = 0;
}

void Authorization::updateTimeAgain() {
  if (timeUrls_.empty()) return;  // nothing to ask: the local clock stands
  const int64_t now = core::common::getTimeMicros();
  // Zero means no re-sync so far, so the first call passes. A call within the interval is dropped,
  // not put off.
  if (lastResyncTime_ != 0 && now - lastResyncTime_ < kResyncInterval) return;
  ENGINE_LOG(info, "logic::base::Authorization(%d)::update time again, previous success(%s)", __LINE__,
             synced_ ? "yes" : "no");
  advanceUrlIndex();
  // Until the next answer encryptUrl() returns plain URLs, but serverTime() runs on from the
  // earlier sync.
  synced_ = false;
  lastResyncTime_ = now;
  request();
}

bool Authorization::timeIsKnown() const { return remoteServerTime_ > 0; }

// The time passed since the sync is read from the engine clock, which never
// goes back and counts microseconds.
int64_t Authorization::serverTime() const {
  if (!timeIsKnown()) return localUnixSeconds();
  return remoteServerTime_ + (core::common::getTimeMicros() - syncMicros_) / 1'000'000;
}

int64_t Authorization::timeOffset() const {
  if (!timeIsKnown()) return -1;
  // Both sides are cut to whole seconds at different moments, so the result can swing by one:
  // synced at local 100.9 to a service time of 100 it is 0, and at local 101.1 it is -1.
  return serverTime() - localUnixSeconds();
}

std::string Authorization::encryptUrl(const std::string& url) const {
  UrlProtection& protection = urlProtection();
  if (!protection.isReady() || !synced_) return url;
  int32_t offset = static_cast<int32_t>(timeOffset());
  // With equal clocks the module is therefore given local time minus one second: 99 when both show
  // 100.
  if (offset == 0) offset = -1;
  char* out = nullptr;
  const int code = protection.encryptUrl(url.c_str(), localUnixSeconds() + offset, &out);
  if (code != 0 && out != nullptr) {
    std::string result(out);
    // The module may hand back the very pointer it was given; that buffer belongs to url and must
    // not be freed.
    if (out != url.c_str()) std::free(out);
    return result;
  }
  if (out != nullptr && out != url.c_str()) std::free(out);
  ENGINE_LOG(error, "logic::base::Authorization(%d)::encrypt url error, url: %s, code: %d", __LINE__, url.c_str(),
             code);
  return url;
}

}  // namespace logic::base

/*
 * Asks the service for the play addresses of a video on demand or a live channel and turns the
 * JSON answer into play items. A request call builds its query pairs, send joins them to the
 * service address and starts from one shared session, and the completion passes the answer through
 * playItemsFromAnswer before calling one of the two handlers. Live and on-demand requests share
 * this path and differ in query, stream keys, log lines and what a failure carries. The object
 * keeps just the latest task of each kind, and those are the ones cancelTask reaches.
 */
#include "app/playback/jp_net_work.h"

#include "app/analytics/or_analytics.h"
#include "app/playback/play_log.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/format.h"
#include "platform/net/url.h"

namespace {

// Both paths begin with a slash and are appended directly to the base address, so a configured
// base should not end with one.
constexpr const char* kLivePath = "/sis-web/app/video/live";
constexpr const char* kVodPath = "/sis-web/app/video/vod";
constexpr const char* kRequestErrorEvent = "orvantaplayer.request_play_url_error";
// Query values keep these besides the unreserved characters: the stream
// type list and a hardware address go out as they are.
constexpr const char* kPlainQueryCharacters = ":,";

// The play-log lines ("－" is U+FF0D, the brackets U+FF3B and U+FF3D).
constexpr const char* kVodTransportErrorLine = "［error］ 请求点播接口失败－－－%@ \n%@%@";
constexpr const char* kVodAnswerErrorLine = "［error］ 请求点播接口失败－－－%@ \n%@";
constexpr const char* kLiveTransportErrorLine = "［error］ 请求直播接口失败－－- %@ \n %@";
constexpr const char* kLiveAnswerErrorLine = "［error］ 请求直播接口失败－－－ %@\n%@";

// Reads a setting from the main bundle's information dictionary. An empty text counts as not set,
// so it gives the fallback too.
std::string playUrlSetting(const char* key, const char* fallback) {
  auto value = platform::Bundle::mainBundle().objectForInfoDictionaryKey(key).stringValue();
  return value && !value->empty() ? *value : fallback;
}

// Unlike playUrlSetting, this passes an empty text on as it is and has no fallback.
std::optional<std::string> playUrlEntryText(const platform::Value& entry, const char* key) {
  return entry[key].stringValue();
}

// Called for transport errors alone; a wrong status or an answer without streams is written to the
// play log but sends no event. requestUrl is the full address with its query.
void submitPlayUrlRequestError(const std::string& requestUrl, const char* playType, const platform::Error& error) {
  platform::Value parameters = platform::Value::object();
  parameters.set("requestUrl", requestUrl);
  parameters.set("playType", playType);
  parameters.set("Errordomain", error.domain);
  parameters.set("Error", error.userInfo);
  ORAnalytics::submitEvent(ORAnalyticsEvent::eventWithIdentifier(kRequestErrorEvent, parameters));
}

// The completion of one request of either kind.
void finishPlayUrlRequest(bool live, const std::string& requestUrl, const std::optional<platform::HttpResponse>& response,
                          const std::string& body, const std::optional<platform::Error>& error,
                          const JPNetWork::SuccessHandler& success, const JPNetWork::FailureHandler& failure) {
  // A transport error is handled first and ends the completion, whatever response or body came
  // with it.
  if (error) {
    submitPlayUrlRequestError(requestUrl, live ? "live" : "vod", *error);
    const auto reason = error->localizedFailureReason();
    if (live) {
      play_log_file_redacted(kLiveTransportErrorLine, requestUrl, play_log_text(reason));
    } else {
      play_log_file_redacted(kVodTransportErrorLine, requestUrl, play_log_text(reason),
                              error->localizedDescription());
    }
    // The caller gets the failure reason; the longer description appears only in the on-demand log
    // line. Either handler may be empty, so each is tested before its call.
    if (failure) failure(reason);
    return;
  }

  const std::optional<platform::Value> parsed = platform::Value::parseJson(body);
  // A missing response counts as status 0 and so fails below, with "0" as the text.
  const long status = response ? response->statusCode : 0;
  // Only exactly 200 goes on: a 204 fails just as a 404 does, and the handler receives the number
  // as text.
  if (status != 200) {
    play_log_file_redacted(live ? kLiveAnswerErrorLine : kVodAnswerErrorLine, requestUrl,
                            platform::formatText("%ld", status));
    if (failure) failure(platform::formatText("%ld", status));
    return;
  }

  // A body that is not JSON becomes an empty value, which yields no items and so ends in the
  // failure branch.
  const platform::Value answer = parsed ? *parsed : platform::Value();
  // An on-demand object is printed even if it holds no usable stream; a live answer is printed to
  // the console only once it has given items.
  if (answer.isObject() && !live) play_log_console_redacted("%@", answer);
  const JPPlayItems items = JPNetWork::playItemsFromAnswer(answer, live);
  if (!items.empty()) {
    if (live) play_log_console_redacted("%@", answer);
    if (success) success(items);
    return;
  }
  play_log_file_redacted(live ? kLiveAnswerErrorLine : kVodAnswerErrorLine, requestUrl, answer);
  if (!failure) return;
  // The live failure carries the printed answer; nothing when it was not JSON.
  if (live && parsed) {
    failure(platform::formatText("%@", answer));
  } else {
    failure(std::nullopt);
  }
}

}  // namespace

JPNetWork::JPNetWork()
    : session_(platform::HttpSession::create(platform::SessionConfiguration::defaultSessionConfiguration())) {}

JPNetWork& JPNetWork::sharedJPNetWork() {
  // Never destroyed: completions queued at exit still find it.
  static auto* instance = new JPNetWork();
  return *instance;
}

// The setting is read again on every call, and the fallback address serves when it is absent or
// empty.
std::string JPNetWork::getRequestUrl(bool live) {
  return playUrlSetting(kServiceBaseUrlKey, kDefaultServiceBaseUrl) + (live ? kLivePath : kVodPath);
}

// No parameters gives no text, while an empty list gives an empty text. Keys and values are
// encoded separately, so an ampersand inside a value becomes %26 and cannot split the pair, while
// "58,21" keeps its comma.
std::optional<std::string> JPNetWork::HTTPBodyWithParameters(const std::optional<QueryPairs>& parameters) {
  if (!parameters) return std::nullopt;
  std::string query;
  for (const auto& [key, value] : *parameters) {
    if (!query.empty()) query += '&';
    query += platform::percentEncode(key, kPlainQueryCharacters);
    query += '=';
    query += platform::percentEncode(value, kPlainQueryCharacters);
  }
  return query;
}

// Empty identifiers are left out instead of being sent as empty values. The query carries either
// name or clientip, never both.
JPNetWork::QueryPairs JPNetWork::vodQuery(const std::string& vid, const std::string& uid, const std::string& name) {
  QueryPairs query = {{"version", "1.0"}, {"from", "8"}};
  if (!uid.empty()) query.emplace_back("uid", uid);
  if (!vid.empty()) query.emplace_back("vid", vid);
  if (!name.empty()) {
    query.emplace_back("name", name);
  } else {
    // The address of en0 comes first, then the configured fallback, then the built-in one, so
    // clientip is present whenever name is not.
    query.emplace_back("clientip",
                       en0_ipv4_address().value_or(playUrlSetting(kFallbackClientIpKey, kDefaultFallbackClientIp)));
  }
  query.insert(query.end(), {{"vtype", "58,21,13,22,51,52"},
                             {"tss", "m3u8"},
                             {"termid", "2"},
                             {"platid", "16"},
                             {"splatid", "1601"}});
  return query;
}

// An empty flag is replaced by the hardware address of en0; if there is none, the query goes out
// without a flag.
JPNetWork::QueryPairs JPNetWork::liveQuery(const std::string& liveid, const std::string& uid, const std::string& flag) {
  QueryPairs query = {{"version", "1.0"}, {"from", "8"}};
  if (!liveid.empty()) query.emplace_back("liveid", liveid);
  if (!uid.empty()) query.emplace_back("uid", uid);
  if (!flag.empty()) {
    query.emplace_back("flag", flag);
  } else if (auto mac = en0_mac_address()) {
    query.emplace_back("flag", *mac);
  }
  query.insert(query.end(), {{"hwtype", "iphone"}, {"ostype", "un"}, {"termid", "2"}, {"platid", "10"}, {"splatid", "1031"}});
  return query;
}

// The list order is the order of the resulting items, and a stream whose key is not listed here is
// ignored. The lists are static, so the returned reference stays valid after the call.
const std::vector<std::string>& JPNetWork::streamKeys(bool live) {
  static const std::vector<std::string> liveKeys = {"flv_1080p3", "flv_720p", "flv_1300", "flv_1000", "flv_350"};
  static const std::vector<std::string> vodKeys = {"mp4_1080p3m", "mp4_720p", "mp4_1300",
                                                   "mp4_800",     "mp4_350",  "mp4_180"};
  return live ? liveKeys : vodKeys;
}

JPPlayItems JPNetWork::playItemsFromAnswer(const platform::Value& answer, bool live) {
  JPPlayItems items;
  const platform::Value data = answer["data"];
  const platform::Value infos = data["infos"];
  if (!data.isObject() || !infos.isObject()) return items;
  // There is one status for the whole answer, copied into every item. Neither it nor an entry's
  // code drops an item here, so callers have to look at both.
  const int64_t status = platform::integerValueOfText(data["status"].textForm());
  for (const std::string& key : streamKeys(live)) {
    const platform::Value entry = infos[key];
    // A listed stream that is absent from the answer is skipped, so the result can be shorter than
    // the key list.
    if (!entry.isObject()) continue;
    auto item = std::make_shared<JPPlayItem>();
    item->setBitStreamType(key);
    item->setStatus(status);
    item->setCode(platform::integerValueOfText(entry["code"].textForm()));
    // An entry without addresses still makes an item, so success does not promise that a playable
    // address is set.
    if (live) {
      item->setPlayType(kLivePlayType);
      item->setLiveUrl(playUrlEntryText(entry, "url"));
    } else {
      item->setPlayType(kVodPlayType);
      item->setBackUrl0(playUrlEntryText(entry, "backUrl0"));
      item->setBackUrl1(playUrlEntryText(entry, "backUrl1"));
      item->setBackUrl2(playUrlEntryText(entry, "backUrl2"));
      item->setMainUrl(playUrlEntryText(entry, "mainUrl"));
      item->setToken(playUrlEntryText(entry, "token"));
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::shared_ptr<platform::HttpTask> JPNetWork::send(bool live, const QueryPairs& query, SuccessHandler success,
                                                    FailureHandler failure) {
  // Despite its name, HTTPBodyWithParameters supplies the query part of the address here; the
  // request gets no body.
  const std::string requestUrl = platform::formatText("%@?%@", getRequestUrl(live), HTTPBodyWithParameters(query).value_or(""));
  play_log_console_redacted("%@", requestUrl);
  platform::HttpRequest request;
  request.url = requestUrl;
  request.timeoutInterval = kRequestTimeout;
  // The completion owns copies of everything it needs and does not capture this, since it runs
  // after send has returned.
  return session_->dataTask(
      request, [live, requestUrl, success = std::move(success), failure = std::move(failure)](
                   const std::shared_ptr<platform::HttpTask>&, const std::optional<platform::HttpResponse>& response,
                   const std::string& body, const std::optional<platform::Error>& error) {
        finishPlayUrlRequest(live, requestUrl, response, body, error, success, failure);
      });
}

void JPNetWork::requestPlayUrlWithVid(const std::string& vid, const std::string& uid, const std::string& name,
                                      SuccessHandler success, FailureHandler failure) {
  // An earlier request still running goes on and calls its own handlers.
  vodtask_.reset();
  vodtask_ = send(false, vodQuery(vid, uid, name), std::move(success), std::move(failure));
}

// Works like the on-demand request but with its own task slot, so starting a live request leaves
// an on-demand one in place.
void JPNetWork::requestLivePlayUrlWithLiveid(const std::string& liveid, const std::string& uid, const std::string& flag,
                                             SuccessHandler success, FailureHandler failure) {
  livetask_.reset();
  livetask_ = send(true, liveQuery(liveid, uid, flag), std::move(success), std::move(failure));
}

// Both slots keep their tasks afterwards, so a second call reaches the same tasks again until a
// new request replaces them.
void JPNetWork::cancelTask() {
  if (vodtask_) vodtask_->cancel();
  if (livetask_) livetask_->cancel();
}

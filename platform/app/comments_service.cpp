/*
 * Turns the operations that reach the comments service into parameter maps, records each call and
 * passes it to send(), the one way out. send() asks the responder if one is set, otherwise builds
 * a request for the current host and gives it to the HTTP session. All three endings, a
 * responder's answer, a request that could not be built and a finished transfer, go through one
 * wrapper that counts the answer and then calls the completion. Operations that want a status
 * instead of text put a parsing step around the caller's completion.
 */
#include "platform/app/comments_service.h"

#include <mutex>

#include "platform/foundation/environment.h"
#include "platform/foundation/value.h"
#include "platform/net/http_session.h"
#include "platform/net/serialization.h"
#include "platform/runloop/run_loop.h"

namespace platform {
namespace {

std::mutex commentsSettingsMutex;
// Hands out a plain reference, so callers hold commentsSettingsMutex while they use it. An empty
// optional means nothing is installed.
std::optional<CommentsServiceSettings>& installedCommentsSettings() {
  static auto* settings = new std::optional<CommentsServiceSettings>();
  return *settings;
}

void readCommentsSettingKey(const char* key, std::string& field) {
  auto value = Bundle::mainBundle().objectForInfoDictionaryKey(key).stringValue();
  // An entry that gives no string, or an empty one, leaves the field alone, which is how the
  // defaults of CommentsServiceSettings survive a partly filled bundle.
  if (value && !value->empty()) field = *value;
}

int64_t statusOfCommentsAnswer(const std::optional<std::string>& text) {
  if (!text) return CommentsService::kStatusNoAnswer;
  auto answer = Value::parseJson(*text);
  // Must come before the lookup by key: an answer such as [0] parses as JSON but has no members to
  // ask for.
  if (!answer || !answer->isObject()) return CommentsService::kStatusNoAnswer;
  const Value status = (*answer)["status"];
  // No conversion from text: {"status": 1006} gives 1006, while {"status": "0"} gives
  // kStatusNoAnswer, and so does a missing status.
  if (!status.json().is_number_integer()) return CommentsService::kStatusNoAnswer;
  return status.integerValue();
}

std::string joinedWithCommas(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

}  // namespace

CommentsServiceSettings CommentsServiceSettings::current() {
  {
    std::lock_guard<std::mutex> lock(commentsSettingsMutex);
    // Installed values are taken whole, not merged: an empty appId in them stays empty even if the
    // bundle has one. The lock covers just this copy, not the bundle reads.
    if (installedCommentsSettings()) return *installedCommentsSettings();
  }
  CommentsServiceSettings settings;
  readCommentsSettingKey("CommentsServiceHost", settings.host);
  readCommentsSettingKey("CommentsAppID", settings.appId);
  readCommentsSettingKey("CommentsAppKey", settings.appKey);
  return settings;
}

void CommentsServiceSettings::install(const std::optional<CommentsServiceSettings>& settings) {
  std::lock_guard<std::mutex> lock(commentsSettingsMutex);
  installedCommentsSettings() = settings;
}

CommentsService::CommentsService() {
  SessionConfiguration configuration = SessionConfiguration::defaultSessionConfiguration();
  configuration.timeoutIntervalForRequest = kRequestTimeout;
  // send() has no size check of its own, so the limit on answers rests on this line.
  configuration.maximumBodyBytes = kMaximumAnswerBytes;
  session_ = HttpSession::create(configuration);
}

CommentsService& CommentsService::shared() {
  // Never deleted, so the this pointer held by deliveries still waiting in send() stays valid
  // until the process ends.
  static CommentsService* const service = new CommentsService();
  return *service;
}

// Settings installed through CommentsServiceSettings::install() are not part of this state and
// stay in force.
void CommentsService::reset() {
  clearCalls();
  responder_ = nullptr;
  answersDelivered_ = 0;
  ownSignInAllowed_ = anonymousAllowed_ = ratingAllowed_ = false;
}

void CommentsService::send(const std::string& method, const std::string& path, const Parameters& parameters,
                           std::function<void(const std::optional<std::string>&)> done) {
  std::function<void(const std::optional<std::string>&)> deliver =
      [this, done = std::move(done)](const std::optional<std::string>& answer) {
        // Counted first, so a completion that reads answersDelivered() finds itself included; an
        // empty completion counts too.
        ++answersDelivered_;
        if (done) done(answer);
      };
  auto& loop = RunLoop::main();
  if (responder_) {
    // The responder runs during the call, but its answer is queued, so the completion does not run
    // before the operation has returned.
    auto answer = responder_(path, parameters);
    loop.async([deliver, answer = std::move(answer)] { deliver(answer); });
    return;
  }
  HttpRequestSerializer serializer;
  serializer.setTimeoutInterval(kRequestTimeout);
  Error error;
  // Read afresh for every request, so newly installed settings apply from the next one on. The
  // paths begin with a slash and are simply appended, so the host must not end in one.
  const std::string host = CommentsServiceSettings::current().host;
  auto request = serializer.requestWithMethod(method, host + path, parameters, &error);
  if (!request) {
    loop.async([deliver] { deliver(std::nullopt); });
    return;
  }
  session_->dataTask(std::move(*request),
                     [deliver](const std::shared_ptr<HttpTask>&, const std::optional<HttpResponse>& response,
                               const std::string& body, const std::optional<Error>& failure) {
                       // A 204 with no body still counts as answered and gives an empty text,
                       // which is not the same as std::nullopt.
                       const bool answered =
                           !failure && response && response->statusCode >= 200 && response->statusCode < 300;
                       deliver(answered ? std::optional<std::string>(body) : std::nullopt);
                     });
}

void CommentsService::registerApplication(const std::string& appId, const std::string& appKey,
                                          const std::string& redirectURL, const std::string& anonymousAccessToken) {
  // Listed by hand, unlike the operations that record their whole parameter map, because the app
  // key must stay out of the record.
  Value arguments = Value::object();
  arguments.set("appId", appId);
  arguments.set("redirectURL", redirectURL);
  arguments.set("anonymousAccessToken", anonymousAccessToken);
  record("registerApplication", arguments);
  send("POST", "/app/register",
       {{"app_id", appId},
        {"app_key", appKey},
        {"redirect_url", redirectURL},
        {"anonymous_token", anonymousAccessToken}},
       [](const std::optional<std::string>&) {});
}

void CommentsService::setOwnSignInAllowed(bool on) {
  ownSignInAllowed_ = on;
  record("setOwnSignInAllowed", Value::Json{{"on", on}});
}

void CommentsService::setAnonymousAllowed(bool on) {
  anonymousAllowed_ = on;
  record("setAnonymousAllowed", Value::Json{{"on", on}});
}

void CommentsService::setRatingAllowed(bool on) {
  ratingAllowed_ = on;
  record("setRatingAllowed", Value::Json{{"on", on}});
}

void CommentsService::loadTopic(const std::string& topicURL, const std::optional<std::string>& topicTitle,
                                const std::string& topicSourceID, const std::string& pageSize,
                                const std::string& hotSize, AnswerCompletion completion) {
  Parameters parameters{{"topic_url", topicURL},
                        {"topic_source_id", topicSourceID},
                        {"page_size", pageSize},
                        {"hot_size", hotSize}};
  // A missing title leaves the key out altogether, whereas an empty one is sent as an empty value.
  if (topicTitle) parameters["topic_title"] = *topicTitle;
  record("loadTopic", Value(Value::Json(parameters)));
  send("GET", "/topic/load", parameters, std::move(completion));
}

void CommentsService::commentCount(const std::string& topicID, const std::string& topicSourceID,
                                   const std::string& topicURL, AnswerCompletion completion) {
  Parameters parameters{{"topic_id", topicID}, {"topic_source_id", topicSourceID}, {"topic_url", topicURL}};
  record("commentCount", Value(Value::Json(parameters)));
  send("GET", "/topic/count", parameters, std::move(completion));
}

void CommentsService::topicComments(const std::string& topicID, const std::string& pageSize,
                                    const std::string& pageNo, AnswerCompletion completion) {
  Parameters parameters{{"topic_id", topicID}, {"page_size", pageSize}, {"page_no", pageNo}};
  record("topicComments", Value(Value::Json(parameters)));
  send("GET", "/topic/comments", parameters, std::move(completion));
}

void CommentsService::submitComment(const std::string& topicID, const std::string& content,
                                    const std::string& replyID, const std::string& score, int64_t appType,
                                    const std::vector<std::string>& pictureURLs, StatusCompletion completion) {
  Parameters parameters{{"topic_id", topicID},
                        {"content", content},
                        {"reply_id", replyID},
                        {"score", score},
                        {"app_type", std::to_string(appType)}};
  if (!pictureURLs.empty()) parameters["pic_urls"] = joinedWithCommas(pictureURLs);
  record("submitComment", Value(Value::Json(parameters)));
  send("POST", "/comment/submit", parameters, [completion = std::move(completion)](const auto& text) {
    // send() sees only the wrapper, which is never empty, so the caller's completion needs its own
    // check.
    if (completion) completion(statusOfCommentsAnswer(text));
  });
}

void CommentsService::singleSignOn(const std::string& userID, const std::string& userName,
                                   const std::string& profileURL, const std::string& imageURL,
                                   StatusCompletion completion) {
  Parameters parameters{
      {"user_id", userID}, {"user_name", userName}, {"profile_url", profileURL}, {"img_url", imageURL}};
  record("singleSignOn", Value(Value::Json(parameters)));
  send("POST", "/user/sso", parameters, [completion = std::move(completion)](const auto& text) {
    if (completion) completion(statusOfCommentsAnswer(text));
  });
}

void CommentsService::signOut() {
  record("signOut");
  // The answer is dropped, yet it still adds one to answersDelivered().
  send("POST", "/user/logout", {}, [](const std::optional<std::string>&) {});
}

}  // namespace platform

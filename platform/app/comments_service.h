#pragma once
// The outside comments service's client, as a stand-in of our own: the seven
// operations the application uses, each sent as one HTTP request to the host
// of CommentsServiceSettings and recorded (sdk_call_recorder.h) under its
// operation name. Requests and parameters:
//
//   registerApplication  POST "/app/register"   app_id, app_key, redirect_url, anonymous_token
//   loadTopic            GET  "/topic/load"     topic_url, topic_title (when given), topic_source_id,
//                                               page_size, hot_size
//   commentCount         GET  "/topic/count"    topic_id, topic_source_id, topic_url
//   topicComments        GET  "/topic/comments" topic_id, page_size, page_no
//   submitComment        POST "/comment/submit" topic_id, content, reply_id, score, app_type,
//                                               pic_urls (comma-separated, when there are any)
//   singleSignOn         POST "/user/sso"       user_id, user_name, profile_url, img_url
//   signOut              POST "/user/logout"    (none)
//
// The three reading operations hand over the answer's text: nothing when no
// answer came (transport failure, time-out, a status other than 2xx).
// submitComment and singleSignOn hand over the integer "status" of the JSON
// answer: 0 is success; no answer, an answer that is not a JSON object or
// one without an integer status gives kStatusNoAnswer. Every completion runs
// on the main run loop. Answers larger than kMaximumAnswerBytes count as no
// answer.
//
// The app key goes only into the registration's request body: it is never
// recorded, logged or put in a URL. Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/sdk_call_recorder.h"

namespace platform {

class HttpSession;

// Where the comments service lives and the application's identity there.
// The values come from the main bundle's information dictionary
// ("CommentsServiceHost", "CommentsAppID", "CommentsAppKey") and fall back to
// a host under ".invalid" and an empty id and key, which the deployment
// replaces. Tests install their own values.
struct CommentsServiceSettings {
  std::string host = "http://comments.invalid";
  std::string appId;
  std::string appKey;

  // Installed values, else the bundle's, else the defaults.
  static CommentsServiceSettings current();
  static void install(const std::optional<CommentsServiceSettings>& settings);
};

class CommentsService : public SdkCallRecorder {
 public:
  static constexpr int64_t kStatusNoAnswer = -1;
  static constexpr double kRequestTimeout = 20.0;
  static constexpr size_t kMaximumAnswerBytes = 1u << 20;

  using Parameters = std::map<std::string, std::string>;
  using AnswerCompletion = std::function<void(const std::optional<std::string>& answerText)>;
  using StatusCompletion = std::function<void(int64_t status)>;
  // An in-process answerer in place of the HTTP service (fuzzing): it gets
  // the request's path and parameters and returns the answer text, or
  // nothing for no answer. Its answers are delivered like the service's.
  using Responder = std::function<std::optional<std::string>(const std::string& path, const Parameters& parameters)>;

  static CommentsService& shared();

  void registerApplication(const std::string& appId, const std::string& appKey, const std::string& redirectURL,
                           const std::string& anonymousAccessToken);
  // Switches of the client set after registration; kept here, not sent.
  // Recorded as "setOwnSignInAllowed" etc. with {"on": flag}.
  void setOwnSignInAllowed(bool on);
  void setAnonymousAllowed(bool on);
  void setRatingAllowed(bool on);
  bool ownSignInAllowed() const { return ownSignInAllowed_; }
  bool anonymousAllowed() const { return anonymousAllowed_; }
  bool ratingAllowed() const { return ratingAllowed_; }

  void loadTopic(const std::string& topicURL, const std::optional<std::string>& topicTitle,
                 const std::string& topicSourceID, const std::string& pageSize, const std::string& hotSize,
                 AnswerCompletion completion);
  void commentCount(const std::string& topicID, const std::string& topicSourceID, const std::string& topicURL,
                    AnswerCompletion completion);
  void topicComments(const std::string& topicID, const std::string& pageSize, const std::string& pageNo,
                     AnswerCompletion completion);
  void submitComment(const std::string& topicID, const std::string& content, const std::string& replyID,
                     const std::string& score, int64_t appType, const std::vector<std::string>& pictureURLs,
                     StatusCompletion completion);
  void singleSignOn(const std::string& userID, const std::string& userName, const std::string& profileURL,
                    const std::string& imageURL, StatusCompletion completion);
  void signOut();

  void setResponder(Responder responder) { responder_ = std::move(responder); }
  // Completions handed over so far, answered or not (tests wait on it).
  size_t answersDelivered() const { return answersDelivered_; }

  // Back to a fresh client: no calls, no responder, nothing delivered,
  // switches off (tests).
  void reset();

 private:
  CommentsService();
  void send(const std::string& method, const std::string& path, const Parameters& parameters,
            std::function<void(const std::optional<std::string>&)> done);

  std::shared_ptr<HttpSession> session_;
  Responder responder_;
  size_t answersDelivered_ = 0;
  bool ownSignInAllowed_ = false;
  bool anonymousAllowed_ = false;
  bool ratingAllowed_ = false;
};

}  // namespace platform

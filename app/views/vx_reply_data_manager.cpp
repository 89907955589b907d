/*
 * Looks up the comment topic and comment count of the source on screen, and signs the user in to
 * and out of the comments service. A lookup takes one or two steps: requestTopicId loads the
 * topic, and requestCount asks separately only when the topic answer carries no count. Both keep
 * the source they were started for and compare it with the shared topicSourceID_ before storing
 * anything, so the source has to be set before requestTopicId is called.
 */
#include "app/views/vx_reply_data_manager.h"

#include "app/views/vx_globle_variate.h"
#include "app/views/vx_utities_method.h"
#include "platform/app/comments_service.h"
#include "platform/foundation/date.h"
#include "platform/foundation/user_defaults.h"
#include "platform/runloop/run_loop.h"

using platform::CommentsService;
using platform::Value;

namespace {

CommentsService& commentsService() { return CommentsService::shared(); }

void finishLookup(const VXReplyDataManager::Completion& completion, bool stored) {
  if (completion) completion(stored);
}

}  // namespace

VXReplyDataManager& VXReplyDataManager::instance() {
  static VXReplyDataManager* const manager = new VXReplyDataManager();
  return *manager;
}

void VXReplyDataManager::resetForTesting() { *this = VXReplyDataManager(); }

Value VXReplyDataManager::parseAnswer(const std::optional<std::string>& text) {
  if (!text) return Value();
  auto parsed = Value::parseJson(*text);
  return parsed ? *parsed : Value();
}

// Ids and counts may come as a string or as a number; both end as the same text, so "123" and 123
// are treated alike.
std::optional<std::string> VXReplyDataManager::textOfAnswerValue(const Value& value) {
  if (value.isString() || value.isNumber()) return value.textForm();
  return std::nullopt;
}

void VXReplyDataManager::commentsServiceStart() {
  const platform::CommentsServiceSettings settings = platform::CommentsServiceSettings::current();
  auto& service = commentsService();
  service.registerApplication(settings.appId, settings.appKey, "", "");
  service.setOwnSignInAllowed(true);
  service.setAnonymousAllowed(true);
  service.setRatingAllowed(false);
}

void VXReplyDataManager::requestTopicId(Completion completion) {
  currentTopicID_ = std::string();
  if (!topicSourceID_ || topicSourceID_->empty()) {
    finishLookup(completion, false);
    return;
  }
  // A copy, because topicSourceID_ may change before the answer comes; the callback compares the
  // two through stillAsking.
  const std::string source = *topicSourceID_;
  commentsService().loadTopic("", std::nullopt, source, "0", "0",
                              [source, completion](const std::optional<std::string>& text) {
                                auto& self = instance();
                                if (!self.stillAsking(source)) {
                                  finishLookup(completion, false);
                                  return;
                                }
                                const Value answer = parseAnswer(text);
                                // topic_id wins over id. With {"topic_id":123,"cmt_sum":7} the
                                // topic becomes "123", the count "7", and no second request is
                                // made.
                                auto topic = textOfAnswerValue(answer["topic_id"]);
                                if (!topic) topic = textOfAnswerValue(answer["id"]);
                                if (topic) self.currentTopicID_ = *topic;
                                if (auto sum = textOfAnswerValue(answer["cmt_sum"])) {
                                  self.currentNum_ = *sum;
                                  finishLookup(completion, true);
                                  return;
                                }
                                self.requestCount(source, self.currentTopicID_.value_or(""), completion);
                              });
}

void VXReplyDataManager::requestCount(const std::string& source, const std::string& topicID,
                                      Completion completion) {
  commentsService().commentCount(topicID, "", "", [source, topicID, completion](const std::optional<std::string>& text) {
    // The topic is checked as well as the source: a second lookup of the same source blanks
    // currentTopicID_ until its own answer arrives, which makes the first one's count for a known
    // topic stale.
    const auto stale = [&] {
      auto& self = instance();
      return !self.stillAsking(source) || self.currentTopicID_ != topicID;
    };
    const Value result = parseAnswer(text)["result"];
    // Counts are keyed by topic id: for topic "123" the answer {"result":{"123":{"sum":7}}} gives
    // "7".
    const Value entry = result[topicID];
    if (stale() || !result.isObject() || !entry.isObject()) {
      finishLookup(completion, false);
      return;
    }
    const std::optional<std::string> sum = textOfAnswerValue(entry["sum"]);
    platform::RunLoop::main().async([source, topicID, sum, completion] {
      auto& self = instance();
      // Checked again, since the source may have changed or the user signed out between the answer
      // and this later turn of the main loop.
      if (!self.stillAsking(source) || self.currentTopicID_ != topicID) {
        finishLookup(completion, false);
        return;
      }
      self.currentNum_.reset();
      if (sum) self.currentNum_ = *sum;
      finishLookup(completion, true);
    });
  });
}

void VXReplyDataManager::loginSSOWithUserID(const std::string& userID, const std::string& userName,
                                            const std::string& imgUrl, const std::string& profileUrl,
                                            Completion success) {
  // The callback runs for either outcome; a status other than 0 leaves isLoginSSO_ as it was. The
  // service call is handed profileUrl before imgUrl, the reverse of this method's own parameters,
  // and as all are strings the compiler does not notice a swap.
  commentsService().singleSignOn(userID, userName, profileUrl, imgUrl, [success](int64_t status) {
    if (status == 0) instance().isLoginSSO_ = true;
    if (success) success(status == 0);
  });
}

void VXReplyDataManager::logout() {
  commentsService().signOut();
  isLoginSSO_ = false;
  currentNum_ = "0";
  currentTopicID_.reset();
  // While no source is set, no lookup still under way passes stillAsking, so a late answer cannot
  // bring back a topic or a count.
  topicSourceID_.reset();
}

std::optional<std::vector<Value>> VXReplyDataManager::returnReviewsArrayWithDic(const Value& dic) const {
  // Despite the parameter's name only an array is taken; an empty one gives an empty list, not
  // nullopt.
  if (!dic.isArray()) return std::nullopt;
  return dic.elements();
}

void VXReplyDataManager::setLaunchTime() {
  const platform::Date now = platform::Date::now();
  platform::DateFormatter formatter("yyyy-MM-dd HH:mm:ss.sss");
  if (auto zone = platform::TimeZone::timeZoneWithName("GMT+08:00")) formatter.setTimeZone(*zone);
  const std::string stamp = formatter.stringFromDate(now);
  if (!stamp.empty()) {
    platform::UserDefaults::standardUserDefaults()->setObject(Value(stamp), kLaunchTimeKey);
  }
  VXGlobleVariate::sharedInstance().setLocationRefreshDate(VXUtitiesMethod::dateStringFromDate(now, "yyyy-MM-dd"));
}

/*
 * Turns user actions, such as sharing a match or signing in, into named analytics events and hands
 * them to ORAnalytics for delivery to the registered providers. Operations with parameters go
 * through submit, those without through submitWithoutParameters, and the session length builds its
 * own timing event; all three paths get their name from identifier. Nothing is stored here, so
 * calls may come in any order, but a provider must already be registered for an event to reach
 * anyone. Names and keys are plain literals that the dispatcher test repeats, so both places have
 * to change together.
 */
#include "app/analytics/app_analytics_dispatcher.h"

#include <initializer_list>
#include <utility>

#include "app/analytics/or_analytics.h"

namespace {

using platform::Value;

// Adds the prefix shared by all events, so callers pass the bare name: "signin" becomes
// "iosapp.signin". Passing a name that already has the prefix would double it.
std::string identifier(const std::string& name) { return "iosapp." + name; }

// Collects the key and value pairs into one object and submits it as a plain event. Value is built
// from text and from int64_t alike, so a single braced list can mix them: {"video_id", "v1"} and
// {"video_type", 2} end up side by side, the first as text and the second as a number.
void submit(const std::string& name, std::initializer_list<std::pair<const char*, Value>> parameters) {
  Value dictionary = Value::object();
  for (const auto& [key, value] : parameters) dictionary.set(key, value);
  ORAnalytics::submitEvent(ORAnalyticsEvent::eventWithIdentifier(identifier(name), dictionary));
}

// Passes an absent Value rather than an empty object. Providers can tell the two apart, and the
// tests expect the absent form for events such as "iosapp.signout".
void submitWithoutParameters(const std::string& name) {
  ORAnalytics::submitEvent(ORAnalyticsEvent::eventWithIdentifier(identifier(name), Value()));
}

}  // namespace

// Bypasses submit because that helper makes plain events. ORAnalytics::submitEvent recognises the
// timing type at run time and calls submitTimingEvent on the providers, so 42.5 arrives as the
// event's duration and not as a parameter.
void AppAnalyticsDispatcher::liveMatchRoomSessionTimeInSeconds(double seconds) {
  ORAnalytics::submitEvent(
      ORAnalyticsTimingEvent::eventWithIdentifier(identifier("live_match_room_session"), Value(), seconds));
}

void AppAnalyticsDispatcher::watchVideoEventWithVideoID(const std::string& videoID, int64_t videoKind,
                                                        const std::string& pageName) {
  // The videoKind argument is reported under the key "video_type", with its number unchanged.
  submit("watch_video", {{"video_id", videoID}, {"video_type", videoKind}, {"page_name", pageName}});
}

void AppAnalyticsDispatcher::unsubscriptionEventWithMatchID(const std::string& matchID, const std::string& matchName,
                                                            const std::string& pageName) {
  // Deliberately silent: the statistics have never had an unsubscription
  // event, and a new name would change what the reports count.
  (void)matchID, (void)matchName, (void)pageName;
}

void AppAnalyticsDispatcher::subscriptionEventWithMatchID(const std::string& matchID, const std::string& matchName,
                                                          const std::string& pageName) {
  submit("subscription", {{"match_id", matchID}, {"match_name", matchName}, {"page_name", pageName}});
}

void AppAnalyticsDispatcher::readMatchDetailsEventWithMatchID(const std::string& matchID, const std::string& menuName,
                                                              const std::string& pageName) {
  submit("see_match", {{"match_id", matchID}, {"menu_name", menuName}, {"page_name", pageName}});
}

void AppAnalyticsDispatcher::selectAppMenuWithName(const std::string& menuName, const std::string& pageName) {
  submit("switch_appmenu", {{"menu_name", menuName}, {"page_name", pageName}});
}

void AppAnalyticsDispatcher::selectCommentaryEventWithName(const std::string& name, const std::string& pageName) {
  // An empty commentary name is not filtered out; the event still goes out with an empty
  // "commentary" value.
  submit("tap_commentary", {{"commentary", name}, {"page_name", pageName}});
}

void AppAnalyticsDispatcher::prepareToPostCommentsEventWithSourceType(int64_t sourceType, const std::string& sourceID,
                                                                      const std::string& sourceName) {
  // Differs from the completion event below in its name alone. The two carry the same keys, which
  // lets a report set started comments against posted ones.
  submit("prepare_post_comments", {{"source_type", sourceType}, {"source_id", sourceID}, {"source_name", sourceName}});
}

void AppAnalyticsDispatcher::postCommentsCompletionEventWithSourceType(int64_t sourceType, const std::string& sourceID,
                                                                       const std::string& sourceName) {
  submit("post_comments", {{"source_type", sourceType}, {"source_id", sourceID}, {"source_name", sourceName}});
}

void AppAnalyticsDispatcher::readCommentsEventWithSourceType(int64_t sourceType, const std::string& sourceID,
                                                             const std::string& sourceName) {
  submit("read_comments", {{"source_type", sourceType}, {"source_id", sourceID}, {"source_name", sourceName}});
}

void AppAnalyticsDispatcher::replyCommentsCompletionEventWithID(const std::string& commentID, int64_t sourceType,
                                                                const std::string& sourceName,
                                                                const std::string& sourceID) {
  // The parameters arrive as name, then id, the reverse of the post and read operations above.
  // Both are strings, so the compiler accepts a swapped pair; match each key to its argument by
  // name when editing this list.
  submit("reply_comments", {{"comments_id", commentID},
                            {"source_type", sourceType},
                            {"source_id", sourceID},
                            {"source_name", sourceName}});
}

void AppAnalyticsDispatcher::prepareToReplyCommentsEventWithID(const std::string& commentID, int64_t sourceType,
                                                               const std::string& sourceName,
                                                               const std::string& sourceID) {
  // Same keys and same argument order as replyCommentsCompletionEventWithID, so the two lists
  // should stay in step.
  submit("prepare_reply_comments", {{"comments_id", commentID},
                                    {"source_type", sourceType},
                                    {"source_id", sourceID},
                                    {"source_name", sourceName}});
}

void AppAnalyticsDispatcher::readMatchRelatedNewsEventWithID(const std::string& newsID, const std::string& matchID,
                                                             const std::string& pageName) {
  submit("read_match_news", {{"news_id", newsID}, {"match_id", matchID}, {"page_name", pageName}});
}

void AppAnalyticsDispatcher::prepareToShareMatchEventWithID(const std::string& matchID, const std::string& channel,
                                                            const std::string& pageName) {
  // The channel is reported as "platform", the key the sign-in events use as well. For matchID
  // "m1" and channel "wechat" the event holds match_id "m1" and platform "wechat", plus the page.
  submit("prepare_share_match", {{"match_id", matchID}, {"page_name", pageName}, {"platform", channel}});
}

void AppAnalyticsDispatcher::shareMatchCompletionEventWithID(const std::string& matchID, const std::string& channel,
                                                             const std::string& pageName) {
  submit("share_match", {{"match_id", matchID}, {"page_name", pageName}, {"platform", channel}});
}

void AppAnalyticsDispatcher::prepareToShareNewsEventWithID(const std::string& newsID, const std::string& channel,
                                                           const std::string& pageName) {
  submit("prepare_share_news", {{"news_id", newsID}, {"page_name", pageName}, {"platform", channel}});
}

void AppAnalyticsDispatcher::shareNewsCompletionEventWithID(const std::string& newsID, const std::string& channel,
                                                            const std::string& pageName) {
  // Mirrors the match version with "news_id" in place of "match_id".
  submit("share_news", {{"news_id", newsID}, {"page_name", pageName}, {"platform", channel}});
}

void AppAnalyticsDispatcher::reportPushActiveWithID(const std::optional<std::string>& pushID) {
  // The key is present even when there is no id, so a call without one still produces an event.
  submit("report_PushActive", {{"pushID", pushID.value_or("")}});
}

void AppAnalyticsDispatcher::readMatchEventNewsEventWithID(const std::string& newsID, const std::string& pageName) {
  // Either text being empty drops the event silently. The other operations with parameters have no
  // such check and submit empty texts as they are.
  if (newsID.empty() || pageName.empty()) return;
  submit("read_matchevent_news", {{"news_id", newsID}, {"page_name", pageName}});
}

void AppAnalyticsDispatcher::readHeadlineImageNewsEventWithID(const std::string& newsID, int64_t position,
                                                              const std::string& pageName) {
  submit("read_headline_news", {{"news_id", newsID}, {"position", position}, {"page_name", pageName}});
}

void AppAnalyticsDispatcher::readRelatedNewsWithID(const std::string& newsID, int64_t position,
                                                   const std::string& pageName) {
  // The key here is "target_news_id", not the "news_id" of the other news events, so a query over
  // "news_id" does not find these.
  submit("read_related_news", {{"target_news_id", newsID}, {"position", position}, {"page_name", pageName}});
}

void AppAnalyticsDispatcher::prepareToSigninEvent() { submitWithoutParameters("prepare_signin"); }

void AppAnalyticsDispatcher::signinEventViaChannel(const std::string& channel) {
  // Reports the attempt. Failure and success are separate events that the caller has to send
  // through the two operations below; nothing here ties an outcome to its attempt.
  submit("signin", {{"platform", channel}});
}

void AppAnalyticsDispatcher::signinEventFailedViaChannel(const std::string& channel) {
  submit("signin_failed", {{"platform", channel}});
}

void AppAnalyticsDispatcher::signinEventSuccessViaChannel(const std::string& channel) {
  submit("signin_success", {{"platform", channel}});
}

// Sent without a channel, so a cancelled sign-in cannot be matched to a platform from this event
// alone.
void AppAnalyticsDispatcher::cancelSiginEvent() { submitWithoutParameters("signin_cancel"); }

void AppAnalyticsDispatcher::signoutEvent() { submitWithoutParameters("signout"); }

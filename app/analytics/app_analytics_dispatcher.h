/*
 * Declares one static operation per user action, so callers need no object and share no state
 * through the class. Nothing is returned: a caller does not learn whether a provider received the
 * event. Operations that announce a step and those that report its completion are independent, and
 * the class does not check that one came before the other.
 */
#pragma once
// The catalogue of the application's own analytics events. Each operation
// builds one event named "iosapp.<name>" with its fixed parameter keys (texts
// as given, integers as numbers) and submits it through ORAnalytics.
#include <cstdint>
#include <optional>
#include <string>

class AppAnalyticsDispatcher {
 public:
  // A timing event "live_match_room_session" with no parameters.
  static void liveMatchRoomSessionTimeInSeconds(double seconds);
  // videoKind is sent as a number under "video_type".
  static void watchVideoEventWithVideoID(const std::string& videoID, int64_t videoKind, const std::string& pageName);
  // Sends nothing: unsubscribing has no event of its own.
  static void unsubscriptionEventWithMatchID(const std::string& matchID, const std::string& matchName,
                                             const std::string& pageName);
  // Has an event of its own, unlike the unsubscription above with the same parameters.
  static void subscriptionEventWithMatchID(const std::string& matchID, const std::string& matchName,
                                           const std::string& pageName);
  static void readMatchDetailsEventWithMatchID(const std::string& matchID, const std::string& menuName,
                                               const std::string& pageName);
  static void selectAppMenuWithName(const std::string& menuName, const std::string& pageName);
  // An empty name is still sent.
  static void selectCommentaryEventWithName(const std::string& name, const std::string& pageName);
  // Here and in the next two operations the source id comes before the source name.
  static void prepareToPostCommentsEventWithSourceType(int64_t sourceType, const std::string& sourceID,
                                                       const std::string& sourceName);
  static void postCommentsCompletionEventWithSourceType(int64_t sourceType, const std::string& sourceID,
                                                        const std::string& sourceName);
  static void readCommentsEventWithSourceType(int64_t sourceType, const std::string& sourceID,
                                              const std::string& sourceName);
  // Here and in the next operation the source name comes before the source id. Both are strings,
  // so a swapped call compiles and files each text under the wrong key.
  static void replyCommentsCompletionEventWithID(const std::string& commentID, int64_t sourceType,
                                                 const std::string& sourceName, const std::string& sourceID);
  static void prepareToReplyCommentsEventWithID(const std::string& commentID, int64_t sourceType,
                                                const std::string& sourceName, const std::string& sourceID);
  static void readMatchRelatedNewsEventWithID(const std::string& newsID, const std::string& matchID,
                                              const std::string& pageName);
  // In the four share operations the channel is sent under the key "platform". A typical pair of
  // calls gives "prepare_share_match" and then "share_match", with identical parameters.
  static void prepareToShareMatchEventWithID(const std::string& matchID, const std::string& channel,
                                             const std::string& pageName);
  static void shareMatchCompletionEventWithID(const std::string& matchID, const std::string& channel,
                                              const std::string& pageName);
  static void prepareToShareNewsEventWithID(const std::string& newsID, const std::string& channel,
                                            const std::string& pageName);
  static void shareNewsCompletionEventWithID(const std::string& newsID, const std::string& channel,
                                             const std::string& pageName);
  // An absent id is sent as the empty text.
  static void reportPushActiveWithID(const std::optional<std::string>& pushID);
  // Sent only when both texts are non-empty.
  static void readMatchEventNewsEventWithID(const std::string& newsID, const std::string& pageName);
  // position is passed on unchanged, so whether counting starts at 0 or 1 is up to the caller.
  static void readHeadlineImageNewsEventWithID(const std::string& newsID, int64_t position,
                                               const std::string& pageName);
  // Reports the id under "target_news_id" rather than "news_id".
  static void readRelatedNewsWithID(const std::string& newsID, int64_t position, const std::string& pageName);
  static void prepareToSigninEvent();
  // Reports the attempt; the caller sends one of the next two when the outcome is known. All three
  // carry just the channel, as "platform".
  static void signinEventViaChannel(const std::string& channel);
  static void signinEventFailedViaChannel(const std::string& channel);
  static void signinEventSuccessViaChannel(const std::string& channel);
  // Takes no channel, so the event "signin_cancel" has no parameters.
  static void cancelSiginEvent();
  static void signoutEvent();
};

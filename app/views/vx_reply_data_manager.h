#pragma once
// The application's one object in front of the outside comments service
// (platform::CommentsService). It remembers which comment source is on screen
// (the source id and its title), looks up the service's topic for that
// source and the topic's comment count, signs the user in to and out of the
// service, and registers the application with it. Two unrelated duties live
// here too: the launch-time stamp and the share-return flag that the share
// sheet sets and the player clears.
//
// A topic lookup belongs to the source it was asked for: when the screens
// have moved to another source by the time an answer arrives, the answer
// changes nothing and the lookup reports NO. Main thread only; the service
// answers on the main loop.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

class VXReplyDataManager {
 public:
  // Comment source types.
  static constexpr int64_t SourceTypeNews = 0;
  static constexpr int64_t SourceTypeMatch = 1;
  static inline const char* const kLaunchTimeKey = "LaunchTime";

  using Completion = std::function<void(bool)>;

  static VXReplyDataManager& instance();

  // Registers the application with the app id and key of the comments
  // settings, then allows the application's own sign-in and anonymous users
  // and turns rating off. The launch does not call it.
  void commentsServiceStart();
  // Looks up the topic of topicSourceID and its comment count; YES when a
  // count was stored. No source: NO at once, and nothing is asked.
  void requestTopicId(Completion completion);
  // Single sign-on; YES (and isLoginSSO) when the service reports status 0.
  void loginSSOWithUserID(const std::string& userID, const std::string& userName, const std::string& imgUrl,
                          const std::string& profileUrl, Completion success);
  // Signs out of the service and forgets the topic and the source.
  void logout();
  // The elements of an array, in order; nothing for anything else.
  std::optional<std::vector<platform::Value>> returnReviewsArrayWithDic(const platform::Value& dic) const;
  // Stores "yyyy-MM-dd HH:mm:ss.sss" of now at GMT+08:00 (the part after the
  // point repeats the seconds) under "LaunchTime" in the standard user
  // defaults, and today's "yyyy-MM-dd" as the global refresh date.
  static void setLaunchTime();

  // Reading the service's answers: the parsed JSON of an answer text
  // (absent for no text or text that is not JSON), and the text of a value
  // (a string itself, a number its decimal text, nothing for the rest).
  static platform::Value parseAnswer(const std::optional<std::string>& text);
  static std::optional<std::string> textOfAnswerValue(const platform::Value& value);

  // Empty while a lookup runs; nothing after logout.
  const std::optional<std::string>& currentTopicID() const { return currentTopicID_; }
  void setCurrentTopicID(std::optional<std::string> id) { currentTopicID_ = std::move(id); }
  // The match or news id as decimal text.
  const std::optional<std::string>& topicSourceID() const { return topicSourceID_; }
  void setTopicSourceID(std::optional<std::string> id) { topicSourceID_ = std::move(id); }
  // "0" after logout.
  const std::optional<std::string>& currentNum() const { return currentNum_; }
  void setCurrentNum(std::optional<std::string> num) { currentNum_ = std::move(num); }
  // Match name or news title, for analytics only.
  const std::optional<std::string>& currentSourceName() const { return currentSourceName_; }
  void setCurrentSourceName(std::optional<std::string> name) { currentSourceName_ = std::move(name); }
  bool isLoginSSO() const { return isLoginSSO_; }
  void setIsLoginSSO(bool on) { isLoginSSO_ = on; }
  bool isToShare() const { return isToShare_; }
  void setIsToShare(bool on) { isToShare_ = on; }

  // Back to the state at creation (tests).
  void resetForTesting();

 private:
  VXReplyDataManager() = default;
  bool stillAsking(const std::string& source) const { return topicSourceID_ == source; }
  void requestCount(const std::string& source, const std::string& topicID, Completion completion);

  std::optional<std::string> currentTopicID_;
  std::optional<std::string> topicSourceID_;
  std::optional<std::string> currentNum_;
  std::optional<std::string> currentSourceName_;
  bool isLoginSSO_ = false;
  bool isToShare_ = false;
};

#pragma once
// Subscribing to a match from its status button, as the match rows and the
// match detail header do it: a subscribed match is unsubscribed and any
// other subscribed (Match writes the flag to the store), the analytics event
// goes out at once with the caller's page name (it does not wait for the
// store), and the outcome comes back on the main loop. After a success the
// caller announces the change: "notificationForSubscribeMatch" with the
// match, and the match's reminders scheduled or cancelled. Main loop only.
#include <functional>
#include <memory>
#include <string>

class Match;

class VXMatchSubscription {
 public:
  static inline const char* const kSubscribeMatchNotification = "notificationForSubscribeMatch";

  // succeeded: the store has the new flag; subscribed: the flag asked for.
  using Outcome = std::function<void(bool succeeded, bool subscribed)>;

  static void toggle(const std::shared_ptr<Match>& match, const std::string& pageName, Outcome outcome);

  // The two parts of announcing a change.
  static void postChange(const std::shared_ptr<Match>& match);
  static void updateReminders(const Match& match, bool subscribed);
};

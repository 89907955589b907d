#include "app/views/vx_match_subscription.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/analytics/app_analytics_dispatcher.h"
#include "app/data/current_data_repository.h"
#include "app/data/data_repository.h"
#include "app/data/match.h"
#include "app/views/vx_date.h"
#include "app/views/vx_match_info.h"
#include "app/views/vx_utities_method.h"
#include "platform/app/application.h"
#include "platform/app/local_notification.h"
#include "platform/foundation/date.h"
#include "platform/foundation/error.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/runloop/run_loop.h"
#include "platform/store/persistent_store_coordinator.h"
#include "platform/store/store_error.h"

namespace {

using platform::LocalNotification;
using Schedule = std::vector<LocalNotification>;

// The match id of one of the application's match reminders, else nothing.
std::optional<std::string> reminderMatchId(const LocalNotification& n) {
  if (n.userInfo[VXUtitiesMethod::kNotifyType].stringValue() != VXUtitiesMethod::kLocalNotifyType) return std::nullopt;
  return n.userInfo[VXUtitiesMethod::kLocalNotifyMatchID].stringValue();
}

bool isLater(const LocalNotification& n) { return n.userInfo[VXUtitiesMethod::kLocalNotifyLater].boolValue(); }

// A delivery this late after its match's start tells of a match that has
// begun; below it, the loop's own lateness (a busy turn) is forgiven.
constexpr double kBegunSlackSeconds = 10;
// A start moved by less than this after a reminder of its match was given
// tells nothing new: that reminder is not given again (the ten minutes of
// the earlier reminder; the one at the start takes the same).
constexpr double kMovedStartWindowSeconds = 600;

// The start a match reminder was made for, read as the rule reads it.
std::optional<double> reminderStart(const LocalNotification& n) {
  const auto time = n.userInfo[VXUtitiesMethod::kLocalNotifyMatchTime].stringValue();
  const auto start = time ? VXDate::getNotificationMatchDate(*time, 0) : std::nullopt;
  if (!start) return std::nullopt;
  return start->timeIntervalSince1970;
}

// One rule for every moment a reminder could be delivered (at a start, at
// its date, after a clock set or a stop): a match reminder whose match has
// begun by now tells of nothing to come. A reminder whose start cannot be
// read is no such reminder.
bool matchHasBegun(const LocalNotification& n, double now) {
  if (!reminderMatchId(n)) return false;
  const auto start = reminderStart(n);
  return start && *start + kBegunSlackSeconds < now;
}

// The wanted reminder was given already: one of the same match and lead
// fired for a start less than kMovedStartWindowSeconds from its start.
bool givenAlready(const LocalNotification& wanted, const Schedule& fired) {
  const auto start = reminderStart(wanted);
  if (!start || !wanted.fireDate) return false;
  const double lead = *start - wanted.fireDate->timeIntervalSince1970;
  return std::any_of(fired.begin(), fired.end(), [&](const LocalNotification& f) {
    if (isLater(f) || reminderMatchId(f) != reminderMatchId(wanted) || !f.fireDate) return false;
    const auto firedStart = reminderStart(f);
    return firedStart && std::fabs(*firedStart - f.fireDate->timeIntervalSince1970 - lead) < 1 &&
           std::fabs(*firedStart - *start) < kMovedStartWindowSeconds;
  });
}

bool sameFireDate(const LocalNotification& a, const LocalNotification& b) {
  if (!a.fireDate || !b.fireDate) return !a.fireDate && !b.fireDate;
  return std::fabs(a.fireDate->timeIntervalSince1970 - b.fireDate->timeIntervalSince1970) < 1;
}

// One reminder for another: the same match, instant and kind.
bool sameReminder(const LocalNotification& a, const LocalNotification& b) {
  return reminderMatchId(a) == reminderMatchId(b) && isLater(a) == isLater(b) && sameFireDate(a, b);
}

// Takes out of the schedule every reminder of the match: what was taken.
Schedule takeReminders(Schedule& list, const std::string& matchId) {
  Schedule taken;
  Schedule kept;
  for (auto& n : list) {
    (reminderMatchId(n) == matchId ? taken : kept).push_back(std::move(n));
  }
  list = std::move(kept);
  return taken;
}

// The reminders' side of a change, in one write: those of the match taken
// out (into *taken) and those of a subscription added; undone the same way.
// Whether the schedule holds the change.
bool changeReminders(const Schedule& added, const std::optional<std::string>& cancelled, Schedule* taken) {
  return platform::Application::sharedApplication().changeScheduledLocalNotifications([&](Schedule& list) {
    if (cancelled) *taken = takeReminders(list, *cancelled);
    list.insert(list.end(), added.begin(), added.end());
  });
}

// A change the store did not keep is undone in the run's schedule whether
// or not the file takes it (the file follows at its next write; the next
// start brings it in line with the store anyway): what was answered no
// fires nothing. A reminder the same as one taken back that the schedule
// holds again (brought in line meanwhile) is not added twice.
void undoReminders(const Schedule& added, const Schedule& taken) {
  platform::Application::sharedApplication().changeScheduledLocalNotificationsInRun([&](Schedule& list) {
    for (const auto& n : added) {
      const auto it =
          std::find_if(list.begin(), list.end(), [&](const LocalNotification& s) { return s.sameContent(n); });
      if (it != list.end()) list.erase(it);
    }
    for (auto n : taken) {
      if (std::any_of(list.begin(), list.end(), [&](const LocalNotification& s) { return sameReminder(s, n); })) {
        continue;
      }
      n.scheduleId = 0;
      list.push_back(std::move(n));
    }
  });
}

// The instants the rule gives the match's reminders, whatever the time now
// (10 minutes before its start and at it): a reminder at one of them is the
// rule's, one due a moment ago not yet delivered included.
Schedule ruleReminders(const VXMatchInfo& match) {
  Schedule reminders;
  if (!match.matchTime) return reminders;
  for (const double lead : {600.0, 0.0}) {
    if (auto n = VXUtitiesMethod::matchLocalNotification(match.matchId, *match.matchTime, match.name, lead)) {
      reminders.push_back(std::move(*n));
    }
  }
  return reminders;
}

// The schedule made to agree with the subscribed matches (see
// bringRemindersInLine), in this run whatever the file takes.
void bringInLine(const std::map<std::string, VXMatchInfo>& subscribed, bool takeOutUnsubscribed) {
  size_t removed = 0;
  size_t added = 0;
  std::string failure;
  auto& application = platform::Application::sharedApplication();
  const Schedule fired = application.firedLocalNotifications();
  const bool kept = application.changeScheduledLocalNotificationsInRun(
      [&](Schedule& list) {
        Schedule staying;
        for (auto& n : list) {
          const auto id = reminderMatchId(n);
          const auto match = id ? subscribed.find(*id) : subscribed.end();
          bool stays = !id;
          if (id && match == subscribed.end()) {
            stays = !takeOutUnsubscribed;
          } else if (id) {
            // Made for the start the store has, at an instant the rule gives
            // now (not under another time zone or another reading of an
            // hour), and not a second of one that stays; the "later"
            // action's stay beside them.
            const bool sameStart =
                n.userInfo[VXUtitiesMethod::kLocalNotifyMatchTime].stringValue() == match->second.matchTime;
            const Schedule rule = ruleReminders(match->second);
            const bool ruleInstant =
                isLater(n) || std::any_of(rule.begin(), rule.end(),
                                          [&](const LocalNotification& r) { return sameFireDate(r, n); });
            const bool twice = std::any_of(staying.begin(), staying.end(),
                                           [&](const LocalNotification& s) { return sameReminder(s, n); });
            stays = sameStart && ruleInstant && !twice;
          }
          if (stays) {
            staying.push_back(std::move(n));
          } else {
            ++removed;
          }
        }
        for (const auto& [id, info] : subscribed) {
          for (auto& wanted : VXUtitiesMethod::matchLocalNotifications(info)) {
            const bool there = std::any_of(staying.begin(), staying.end(), [&](const LocalNotification& n) {
              return sameReminder(n, wanted);
            });
            if (there || givenAlready(wanted, fired)) continue;
            staying.push_back(std::move(wanted));
            ++added;
          }
        }
        list = std::move(staying);
      },
      &failure);
  if (!kept) {
    // The schedule said its error, naming its file.
    platform::logLine("VXMatchSubscription: the scheduled reminders are brought in line with the subscribed "
                      "matches in this run (" + std::to_string(removed) + " taken out, " + std::to_string(added) +
                      " added), not in their file: " + failure + "; it is written with the next change of the "
                      "schedule that succeeds, or at the next start");
  } else if (removed + added > 0) {
    platform::logLine("VXMatchSubscription: the scheduled reminders are brought in line with the subscribed matches: " +
                      std::to_string(removed) + " taken out, " + std::to_string(added) + " added");
  }
}

// At the start: a match reminder due while the application was closed
// fires only while its match has not started; the others are taken out
// unfired, in this run whatever the schedule's file takes. The start is
// the one the reminder was made for (the store's, when it moved, is the
// bringing in line's).
void takeOutLateReminders() {
  const double now = platform::Date::now().timeIntervalSince1970;
  size_t removed = 0;
  platform::Application::sharedApplication().changeScheduledLocalNotificationsInRun([&](Schedule& list) {
    std::erase_if(list, [&](const LocalNotification& n) {
      const bool started = n.fireDate && n.fireDate->timeIntervalSince1970 <= now && matchHasBegun(n, now);
      removed += started;
      return started;
    });
  });
  if (removed > 0) {
    platform::logLine("VXMatchSubscription: " + std::to_string(removed) +
                      " match reminders due while the application was closed are taken out unfired: their matches "
                      "have started");
  }
}

// In the running application, at every delivery: a due match reminder
// whose match has begun (the clock set forward past it, a stop across it)
// is taken out unfired, said at info.
void takeOutBegunReminders(Schedule& due) {
  const double now = platform::Date::now().timeIntervalSince1970;
  const size_t removed = std::erase_if(due, [now](const LocalNotification& n) { return matchHasBegun(n, now); });
  if (removed > 0) {
    platform::logLine("VXMatchSubscription: " + std::to_string(removed) +
                      " match reminders came due after their matches had begun and are taken out unfired");
  }
}

// How many match reminders the run's schedule holds.
size_t matchReminderCount() {
  size_t reminders = 0;
  for (const auto& n : platform::Application::sharedApplication().scheduledLocalNotifications()) {
    reminders += reminderMatchId(n).has_value();
  }
  return reminders;
}

}  // namespace

void VXMatchSubscription::toggle(const std::shared_ptr<Match>& match, const std::string& pageName, Outcome outcome) {
  if (!match) return;
  const bool subscribe = !match->isSubscribeValue();
  const std::string matchId = match->matchId().value_or("");
  const std::string name = match->name().value_or("");
  if (subscribe) {
    AppAnalyticsDispatcher::subscriptionEventWithMatchID(matchId, name, pageName);
  } else {
    AppAnalyticsDispatcher::unsubscriptionEventWithMatchID(matchId, name, pageName);
  }
  change(match, subscribe, [outcome, subscribe](bool succeeded) {
    if (outcome) outcome(succeeded, subscribe);
  });
}

void VXMatchSubscription::change(const std::shared_ptr<Match>& match, bool subscribe,
                                 std::function<void(bool succeeded)> completion) {
  if (!match) return;
  const auto answer = [completion = std::move(completion)](bool succeeded) {
    platform::RunLoop::main().async([completion, succeeded] {
      if (completion) completion(succeeded);
    });
  };
  // The reminders first: a change the schedule cannot take is answered no
  // before the store is asked. The match's reminders go either way (those
  // of a match not subscribed are stale); a subscription adds its own.
  const VXMatchInfo info = VXMatchInfo::fromMatch(*match);
  const Schedule added = subscribe ? VXUtitiesMethod::matchLocalNotifications(info) : Schedule();
  auto taken = std::make_shared<Schedule>();
  if (!changeReminders(added, info.matchId, taken.get())) {
    answer(false);
    return;
  }
  auto stored = [answer, added, taken](bool succeeded) {
    if (!succeeded) undoReminders(added, *taken);
    answer(succeeded);
  };
  if (subscribe) {
    Match::subscribeToMatch(match, std::move(stored));
  } else {
    Match::unsubscribeToMatch(match, std::move(stored));
  }
}

void VXMatchSubscription::postChange(const std::shared_ptr<Match>& match) {
  platform::NotificationCenter::defaultCenter().postNotificationName(kSubscribeMatchNotification, match);
}

void VXMatchSubscription::bringRemindersInLine() {
  platform::Application::sharedApplication().setDueLocalNotificationsCheck(takeOutBegunReminders);
  takeOutLateReminders();
  auto repository = currentDataRepository();
  platform::Error error;
  const auto matches = repository ? Match::fetchSubscribedMatches(&error) : std::nullopt;
  // The subscriptions are lost with the damaged file: the store's rule
  // keeps it aside and a fresh store takes the saves, which tells nothing
  // of them (followTheStore says what becomes of the reminders).
  if (!matches && platform::isStoreDamage(error)) repository->keepDamagedStoreAside(error);
  followTheStore();
}

void VXMatchSubscription::followTheStore() {
  auto repository = currentDataRepository();
  // A store kept in memory (its file could not be opened) tells nothing of
  // the user's subscriptions: the reminders are left as they are until a
  // file opens.
  if (!repository || !repository->mainObjectContext() ||
      repository->persistentStoreCoordinator()->persistentStores().empty()) {
    return;
  }
  platform::Error error;
  const auto matches = Match::fetchSubscribedMatches(&error);
  if (!matches) {
    // A read that failed says nothing of the subscriptions: the reminders
    // are left as they are, and brought in line once the store answers.
    platform::logLine("VXMatchSubscription: the scheduled reminders are left as they are: the subscribed matches "
                      "cannot be read from the object store (" + error.localizedDescription() + ")");
    return;
  }
  std::map<std::string, VXMatchInfo> subscribed;
  for (const auto& match : *matches) {
    VXMatchInfo info = VXMatchInfo::fromMatch(*match);
    if (info.matchId) subscribed.emplace(*info.matchId, std::move(info));
  }
  // A fresh store made in place of a damaged one (in this run, or in one
  // that ended before its reminders followed it) tells nothing of the
  // subscriptions it could not carry: no reminder is taken out for a match
  // it does not have subscribed until the next start.
  bringInLine(subscribed, !repository->replacedDamagedStore());
  if (const auto cause = repository->keptAsideStoreToSettle()) {
    platform::logError("VXMatchSubscription: the subscribed matches cannot be read from the object store (" + *cause +
                       "): the " + std::to_string(matchReminderCount()) +
                       " scheduled match reminders stay as they are in this run; subscribe again to the matches "
                       "whose reminders should stay after it, as the next start brings the reminders in line "
                       "with the store");
    repository->settleKeptAsideStore();
  }
}

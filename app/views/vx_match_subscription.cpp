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
#include "app/data/match.h"
#include "app/views/vx_match_info.h"
#include "app/views/vx_utities_method.h"
#include "platform/app/application.h"
#include "platform/app/local_notification.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/runloop/run_loop.h"
#include "platform/store/persistent_store_coordinator.h"

namespace {

using platform::LocalNotification;
using Schedule = std::vector<LocalNotification>;

// The match id of one of the application's match reminders, else nothing.
std::optional<std::string> reminderMatchId(const LocalNotification& n) {
  if (n.userInfo[VXUtitiesMethod::kNotifyType].stringValue() != VXUtitiesMethod::kLocalNotifyType) return std::nullopt;
  return n.userInfo[VXUtitiesMethod::kLocalNotifyMatchID].stringValue();
}

bool sameFireDate(const LocalNotification& a, const LocalNotification& b) {
  if (!a.fireDate || !b.fireDate) return !a.fireDate && !b.fireDate;
  return std::fabs(a.fireDate->timeIntervalSince1970 - b.fireDate->timeIntervalSince1970) < 1;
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

void undoReminders(const Schedule& added, const Schedule& taken) {
  // A failed undo was said by the schedule; the next start brings the
  // reminders in line with the store.
  platform::Application::sharedApplication().changeScheduledLocalNotifications([&](Schedule& list) {
    for (const auto& n : added) {
      const auto it =
          std::find_if(list.begin(), list.end(), [&](const LocalNotification& s) { return s.sameContent(n); });
      if (it != list.end()) list.erase(it);
    }
    for (auto n : taken) {
      n.scheduleId = 0;
      list.push_back(std::move(n));
    }
  });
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
  auto repository = currentDataRepository();
  if (!repository || !repository->mainObjectContext() ||
      repository->persistentStoreCoordinator()->persistentStores().empty()) {
    return;
  }
  std::map<std::string, VXMatchInfo> subscribed;
  for (const auto& match : Match::loadSubscribedMatches().value_or(std::vector<std::shared_ptr<Match>>{})) {
    VXMatchInfo info = VXMatchInfo::fromMatch(*match);
    if (info.matchId) subscribed.emplace(*info.matchId, std::move(info));
  }
  size_t removed = 0;
  size_t added = 0;
  std::string failure;
  const bool kept = platform::Application::sharedApplication().changeScheduledLocalNotifications(
      [&](Schedule& list) {
        Schedule staying;
        for (auto& n : list) {
          const auto id = reminderMatchId(n);
          const auto match = id ? subscribed.find(*id) : subscribed.end();
          const bool inLine =
              !id || (match != subscribed.end() &&
                      n.userInfo[VXUtitiesMethod::kLocalNotifyMatchTime].stringValue() == match->second.matchTime);
          if (inLine) {
            staying.push_back(std::move(n));
          } else {
            ++removed;
          }
        }
        for (const auto& entry : subscribed) {
          const std::string& id = entry.first;
          for (auto& wanted : VXUtitiesMethod::matchLocalNotifications(entry.second)) {
            const bool there = std::any_of(staying.begin(), staying.end(), [&](const LocalNotification& n) {
              return reminderMatchId(n) == id && sameFireDate(n, wanted);
            });
            if (there) continue;
            staying.push_back(std::move(wanted));
            ++added;
          }
        }
        list = std::move(staying);
      },
      &failure);
  const std::string counts = std::to_string(removed) + " to take out, " + std::to_string(added) + " to add";
  if (!kept) {
    // The schedule said its error, naming its file.
    platform::logLine("VXMatchSubscription: the scheduled reminders are not brought in line with the subscribed "
                      "matches (" + counts + "): " + failure + "; tried again at the next start");
  } else if (removed + added > 0) {
    platform::logLine("VXMatchSubscription: the scheduled reminders are brought in line with the subscribed matches: " +
                      std::to_string(removed) + " taken out, " + std::to_string(added) + " added");
  }
}

#include "app/views/vx_match_subscription.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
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
#include "platform/foundation/value.h"
#include "platform/runloop/run_loop.h"
#include "platform/store/kept_aside_record.h"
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

std::optional<std::string> startText(const LocalNotification& n) {
  return n.userInfo[VXUtitiesMethod::kLocalNotifyMatchTime].stringValue();
}

// A delivery this late after its match's start tells of a match that has
// begun; below it, the loop's own lateness (a busy turn) is forgiven.
// Decision 263.
constexpr double kBegunSlackSeconds = 10;
// A start moved by less than this after a reminder of its match was given
// tells nothing new: that reminder is not given again (the ten minutes of
// the earlier reminder; the one at the start takes the same).
// Decision 264.
constexpr double kMovedStartWindowSeconds = 600;
// The rule's reminders: ten minutes before the start, and at it.
constexpr double kRuleLeads[] = {600.0, 0.0};

// The start a match reminder was made for: the instant it was made with,
// whatever the time zone now; a reminder of an older version, which has
// only the text, reads it as the rule reads it now.
// Decision 280.
std::optional<double> recordedStart(const LocalNotification& n) {
  const platform::Value recorded = n.userInfo[VXUtitiesMethod::kLocalNotifyMatchStart];
  if (recorded.isNumber() && std::isfinite(recorded.doubleValue())) return recorded.doubleValue();
  return std::nullopt;
}

std::optional<double> reminderStart(const LocalNotification& n) {
  if (const auto recorded = recordedStart(n)) return recorded;
  const auto time = startText(n);
  const auto start = time ? VXDate::getNotificationMatchDate(*time, 0) : std::nullopt;
  if (!start) return std::nullopt;
  return start->timeIntervalSince1970;
}

// One rule for every moment a reminder could be delivered (at a start, at
// its date, after a clock set or a stop): a match reminder whose match has
// begun by now tells of nothing to come. A reminder whose start cannot be
// read is no such reminder.
// Decisions 224 and 263.
bool matchHasBegun(const LocalNotification& n, double now) {
  if (!reminderMatchId(n)) return false;
  const auto start = reminderStart(n);
  return start && *start + kBegunSlackSeconds < now;
}

bool sameFireDate(const LocalNotification& a, const LocalNotification& b) {
  if (!a.fireDate || !b.fireDate) return !a.fireDate && !b.fireDate;
  return std::fabs(a.fireDate->timeIntervalSince1970 - b.fireDate->timeIntervalSince1970) < 1;
}

// One reminder for another: the same match, instant and kind.
bool sameReminder(const LocalNotification& a, const LocalNotification& b) {
  return reminderMatchId(a) == reminderMatchId(b) && isLater(a) == isLater(b) && sameFireDate(a, b);
}

// What this run knows of the reminders beside the schedule, made afresh at
// each start.
struct RunReminders {
  // Each subscribed match's start as this run first read it: its text and
  // the instant it stood for then. A time zone changed while running moves
  // none of them (the next start reads them in its zone).
  std::map<std::string, std::pair<std::string, double>> starts;
  // Whether starts holds every match the store has subscribed: not before
  // the store was read, nor in a run whose store took a damaged one's place
  // (it tells nothing of the matches lost with it).
  bool startsWhole = false;
};

RunReminders& runReminders() {
  static auto* reminders = new RunReminders();
  return *reminders;
}

// The instant the match's start text stands for in this run: as the run
// first read it, else read now.
// Decision 280.
std::optional<double> runStart(const VXMatchInfo& match) {
  if (!match.matchId || !match.matchTime) return std::nullopt;
  const auto& starts = runReminders().starts;
  const auto it = starts.find(*match.matchId);
  if (it != starts.end() && it->second.first == *match.matchTime) return it->second.second;
  const auto start = VXDate::getNotificationMatchDate(*match.matchTime, 0);
  if (!start) return std::nullopt;
  return start->timeIntervalSince1970;
}

// The reminders delivered, by match (pointing into the list it was made
// from).
class Given {
 public:
  explicit Given(const Schedule& fired) {
    for (const auto& f : fired) {
      if (const auto id = reminderMatchId(f); id && !isLater(f)) byMatch_[*id].push_back(&f);
    }
  }
  // The wanted reminder was given already: one of the same match and lead
  // was delivered for the same start text (read in any time zone) or for a
  // start less than kMovedStartWindowSeconds from its start.
  bool has(const LocalNotification& wanted) const {
    const auto id = reminderMatchId(wanted);
    const auto start = reminderStart(wanted);
    const auto it = id ? byMatch_.find(*id) : byMatch_.end();
    if (it == byMatch_.end() || !start || !wanted.fireDate) return false;
    const double lead = *start - wanted.fireDate->timeIntervalSince1970;
    return std::any_of(it->second.begin(), it->second.end(), [&](const LocalNotification* f) {
      const auto firedStart = reminderStart(*f);
      if (!firedStart || !f->fireDate || std::fabs(*firedStart - f->fireDate->timeIntervalSince1970 - lead) >= 1) {
        return false;
      }
      return startText(*f) == startText(wanted) || std::fabs(*firedStart - *start) < kMovedStartWindowSeconds;
    });
  }

 private:
  std::map<std::string, std::vector<const LocalNotification*>> byMatch_;
};

// The schedule's check of the fired ones: a match reminder given is kept
// for as long as it could be given again, whatever the clock says: while
// reminders of its match are scheduled, or its match is subscribed with
// the start it was given for (the same text, or less than
// kMovedStartWindowSeconds from it), or nothing is known of its match;
// one for each match, lead and start. What is no match reminder of the
// rule, and what was given for a match no longer subscribed, goes.
// Decisions 264, 278 and 279.
void keepGiven(const Schedule& scheduled, Schedule& fired) {
  const RunReminders& run = runReminders();
  std::set<std::string> scheduledMatches;
  for (const auto& n : scheduled) {
    if (auto id = reminderMatchId(n)) scheduledMatches.insert(std::move(*id));
  }
  Schedule kept;
  std::set<std::tuple<std::string, long long, long long>> seen;
  // Newest first, so that of two of one match, lead and start the later
  // stays.
  for (auto it = fired.rbegin(); it != fired.rend(); ++it) {
    const auto id = reminderMatchId(*it);
    const auto start = reminderStart(*it);
    if (!id || isLater(*it) || !start || !it->fireDate) continue;
    bool keep = scheduledMatches.count(*id) > 0;
    if (!keep) {
      const auto known = run.starts.find(*id);
      keep = known == run.starts.end()
                 ? !run.startsWhole
                 : known->second.first == startText(*it) ||
                       std::fabs(known->second.second - *start) < kMovedStartWindowSeconds;
    }
    const long long lead = std::llround(*start - it->fireDate->timeIntervalSince1970);
    if (keep && seen.emplace(*id, std::llround(*start), lead).second) kept.push_back(std::move(*it));
  }
  std::reverse(kept.begin(), kept.end());
  fired = std::move(kept);
}

// Match reminders taken out unfired because their matches had begun by the
// clock of that moment are withheld beside the schedule, in its file, so
// that each comes back when a later clock says its match has not, in this
// run or a later one. Adds the taken to the withheld, once each.
// Decisions 277 and 329.
void withhold(Schedule& withheld, Schedule taken) {
  // By match, so that a clock that takes out every reminder at once costs
  // what they number.
  std::map<std::string, std::vector<size_t>> byMatch;
  for (size_t i = 0; i < withheld.size(); ++i) byMatch[reminderMatchId(withheld[i]).value_or("")].push_back(i);
  for (auto& n : taken) {
    auto& same = byMatch[reminderMatchId(n).value_or("")];
    if (std::none_of(same.begin(), same.end(), [&](size_t i) { return sameReminder(withheld[i], n); })) {
      same.push_back(withheld.size());
      withheld.push_back(std::move(n));
    }
  }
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

// The reminder the rule gives the match lead seconds before the start,
// whatever the time now (one due a moment ago not yet delivered included).
std::optional<LocalNotification> ruleReminder(const VXMatchInfo& match, double start, double lead) {
  if (!match.matchTime) return std::nullopt;
  return VXUtitiesMethod::matchLocalNotification(match.matchId, *match.matchTime, match.name, lead,
                                                 platform::Date{start});
}

// The schedule of one run, by match, as it is made.
class Staying {
 public:
  bool holds(const LocalNotification& n) const {
    const auto id = reminderMatchId(n);
    const auto it = id ? byMatch_.find(*id) : byMatch_.end();
    return it != byMatch_.end() &&
           std::any_of(it->second.begin(), it->second.end(), [&](size_t i) { return sameReminder(list_[i], n); });
  }
  void add(LocalNotification n) {
    if (const auto id = reminderMatchId(n)) byMatch_[*id].push_back(list_.size());
    list_.push_back(std::move(n));
  }
  Schedule take() { return std::move(list_); }

 private:
  Schedule list_;
  std::map<std::string, std::vector<size_t>> byMatch_;
};

// One bringing in line of the schedule with the subscribed matches (see
// followTheStore), at the clock's time now.
// Decisions 178, 194 and 277.
class InLine {
 public:
  InLine(const std::map<std::string, VXMatchInfo>& subscribed, bool takeOutUnsubscribed, Schedule fired,
         bool givenLost, Schedule withheld)
      : subscribed_(subscribed),
        takeOutUnsubscribed_(takeOutUnsubscribed),
        fired_(std::move(fired)),
        given_(fired_),
        givenLost_(givenLost),
        now_(platform::Date::now().timeIntervalSince1970),
        withheld_(std::move(withheld)) {
    for (const auto& [id, info] : subscribed_) {
      if (const auto start = runStart(info)) starts_.emplace(id, *start);
    }
  }

  // The schedule changed: what stays of it, what comes back and what the
  // rule adds.
  void change(Schedule& list) {
    keep(list);
    bringBack();
    addTheRules();
    list = staying_.take();
  }

  // What stays withheld: the withheld as change found them, less what came
  // back or went with its match.
  void changeWithheld(Schedule& withheld) const { withheld = stillOut_; }

  size_t removed = 0;
  size_t added = 0;
  // Of the added, those taken out before as their matches had begun.
  size_t cameBack = 0;
  // Taken for given, the record of what was given being lost.
  Schedule takenForGiven;

 private:
  // The instant of the match's start as this run reads it.
  std::optional<double> startOf(const std::string& id) const {
    const auto it = starts_.find(id);
    if (it == starts_.end()) return std::nullopt;
    return it->second;
  }

  // A reminder of a subscribed match stays when it is made for the start
  // the store has, at an instant the rule gives (the start as this run
  // reads it: not under another time zone or another reading of an hour),
  // and is not a second of one that stays; the "later" action's stay
  // beside them. One of a match not subscribed goes, unless the store
  // tells nothing of it.
  void keep(Schedule& list) {
    for (auto& n : list) {
      const auto id = reminderMatchId(n);
      const auto match = id ? subscribed_.find(*id) : subscribed_.end();
      bool stays = !id;
      if (id && match == subscribed_.end()) {
        stays = !takeOutUnsubscribed_;
      } else if (id) {
        const auto start = startOf(*id);
        const bool sameStart = startText(n) == match->second.matchTime && start;
        bool ruleInstant = isLater(n);
        for (const double lead : kRuleLeads) {
          ruleInstant = ruleInstant || (sameStart && n.fireDate &&
                                        std::fabs(n.fireDate->timeIntervalSince1970 - (*start - lead)) < 1);
        }
        stays = sameStart && ruleInstant && !staying_.holds(n);
      }
      if (stays) {
        staying_.add(std::move(n));
      } else {
        ++removed;
      }
    }
  }

  // What was taken out for a begun match comes back while the clock says
  // it has not begun (its instant passed meanwhile: at once); it is
  // remembered while its match is subscribed and has begun. A start the
  // service moved meanwhile takes it along (see owedFor). One of a match
  // the store tells nothing of stays as it was made, as the scheduled ones
  // do: it comes back by its own start.
  void bringBack() {
    Schedule stillOut;
    for (auto& n : withheld_) {
      const auto id = reminderMatchId(n);
      const auto match = id ? subscribed_.find(*id) : subscribed_.end();
      if (match == subscribed_.end()) {
        if (!takeOutUnsubscribed_) bringBack(std::move(n), stillOut);
        continue;
      }
      if (auto owed = owedFor(std::move(n), match->second)) bringBack(std::move(*owed), stillOut);
    }
    withhold(stillOut_, std::move(stillOut));
  }

  // Into the schedule unless its match has begun by the clock now (then it
  // stays out) or it is there or was given.
  void bringBack(LocalNotification n, Schedule& stillOut) {
    if (matchHasBegun(n, now_)) {
      stillOut.push_back(std::move(n));
    } else if (!staying_.holds(n) && !given_.has(n)) {
      n.scheduleId = 0;
      staying_.add(std::move(n));
      ++added;
      ++cameBack;
    }
  }

  // A reminder taken out for a begun match, for the match's start as this
  // run reads it now: itself while that is the start it was made for; when
  // the start moved (a refresh while the clock was wrong), the rule's
  // reminder of the same lead for the new start, which is owed as the one
  // taken out was (its instant may have passed while the clock was wrong,
  // where the rule alone would not give it). A "later" one goes with its
  // start, as it does from the schedule.
  std::optional<LocalNotification> owedFor(LocalNotification n, const VXMatchInfo& match) const {
    const auto start = match.matchId ? startOf(*match.matchId) : std::nullopt;
    const auto made = reminderStart(n);
    if (!start || !made || !n.fireDate) return std::nullopt;
    if (startText(n) == match.matchTime && std::fabs(*made - *start) < 1) return n;
    if (isLater(n)) return std::nullopt;
    const double lead = *made - n.fireDate->timeIntervalSince1970;
    for (const double rule : kRuleLeads) {
      if (std::fabs(lead - rule) < 1) return ruleReminder(match, *start, rule);
    }
    return std::nullopt;
  }

  // Each reminder the rule gives a subscribed match now that it lacks,
  // unless it was given. When what was given was lost with a damaged
  // schedule file and a damaged record beside it (or an older version's
  // file and none), a rule's reminder that one given for a start up
  // to ten minutes before could stand for (its instant passed, or less
  // than ten minutes ahead), neither scheduled nor taken out for a begun
  // match, is taken for given: never given again.
  void addTheRules() {
    const Schedule& takenOut = stillOut_;
    for (const auto& [id, info] : subscribed_) {
      const auto start = startOf(id);
      if (!start) continue;
      Schedule forGiven;
      for (const double lead : kRuleLeads) {
        auto passed = givenLost_ ? ruleReminder(info, *start, lead) : std::nullopt;
        if (!passed || passed->fireDate->timeIntervalSince1970 >= now_ + kMovedStartWindowSeconds ||
            staying_.holds(*passed) || given_.has(*passed) ||
            std::any_of(takenOut.begin(), takenOut.end(),
                        [&](const LocalNotification& t) { return sameReminder(t, *passed); })) {
          continue;
        }
        forGiven.push_back(std::move(*passed));
      }
      for (auto& wanted : VXUtitiesMethod::matchLocalNotifications(info, platform::Date{*start})) {
        if (staying_.holds(wanted) || given_.has(wanted) ||
            std::any_of(forGiven.begin(), forGiven.end(),
                        [&](const LocalNotification& g) { return sameReminder(g, wanted); })) {
          continue;
        }
        staying_.add(std::move(wanted));
        ++added;
      }
      takenForGiven.insert(takenForGiven.end(), forGiven.begin(), forGiven.end());
    }
  }

  const std::map<std::string, VXMatchInfo>& subscribed_;
  const bool takeOutUnsubscribed_;
  const Schedule fired_;
  const Given given_;  // points into fired_
  const bool givenLost_;
  const double now_;
  Schedule withheld_;
  Schedule stillOut_;
  std::map<std::string, double> starts_;
  Staying staying_;
};

// The schedule made to agree with the subscribed matches (see
// followTheStore), in this run whatever the file takes. because opens the
// line said (a clock set: "the clock was set back 10 s: "). With the store
// unread (it tells nothing), every reminder stays as it is, and those
// taken out for a begun match come back by their own starts.
void bringInLine(const std::map<std::string, VXMatchInfo>& subscribed, bool takeOutUnsubscribed,
                 const std::string& because, bool storeRead = true) {
  auto& application = platform::Application::sharedApplication();
  const bool lost = storeRead && application.firedLocalNotificationsLost();
  InLine done(subscribed, takeOutUnsubscribed, application.firedLocalNotifications(), lost,
              application.withheldLocalNotifications());
  std::string failure;
  const auto change = [&done](Schedule& list) { done.change(list); };
  const auto addGiven = [&done](Schedule& fired) {
    fired.insert(fired.end(), done.takenForGiven.begin(), done.takenForGiven.end());
  };
  const auto withheld = [&done](Schedule& list) { done.changeWithheld(list); };
  const bool kept = application.changeScheduledLocalNotificationsInRun(
      change, &failure, lost ? std::function<void(Schedule&)>(addGiven) : nullptr, withheld);
  const std::string counts = std::to_string(done.removed) + " taken out, " + std::to_string(done.added) + " added";
  const std::string back =
      done.cameBack == 0 ? ""
                         : "; " + std::to_string(done.cameBack) +
                               " of them taken out unfired before, when the clock said their matches had begun, came "
                               "back: by the clock now they have not";
  if (!done.takenForGiven.empty()) {
    platform::logLine("VXMatchSubscription: what was given is not known (neither the scheduled local "
                      "notifications file nor the record of what was delivered beside it could be read whole and "
                      "list it all): " +
                      std::to_string(done.takenForGiven.size()) +
                      " match reminders of subscribed matches due within ten minutes or before, and not "
                      "scheduled, are taken for given");
  }
  if (!kept) {
    // The schedule said its error, naming its file.
    platform::logLine("VXMatchSubscription: " + because +
                      "the scheduled reminders are brought in line with the subscribed matches in this run (" +
                      counts + back + "), not in their file: " + failure +
                      "; it is written with the next change of the schedule that succeeds, or at the next start");
  } else if (done.removed + done.added > 0) {
    platform::logLine("VXMatchSubscription: " + because +
                      "the scheduled reminders are brought in line with the subscribed matches: " + counts + back);
  }
}

// At the start: a match reminder due while the application was closed
// fires only while its match has not started; the others are taken out
// unfired, in this run whatever the schedule's file takes (and with the
// reminders of an older version given their instants). The start is
// the one the reminder was made for (the store's, when it moved, is the
// bringing in line's).
// Decision 224.
void takeOutLateReminders() {
  const double now = platform::Date::now().timeIntervalSince1970;
  Schedule taken;
  const auto withheld = [&taken](Schedule& list) { withhold(list, taken); };
  platform::Application::sharedApplication().changeScheduledLocalNotificationsInRun([&](Schedule& list) {
    // A match reminder of an older version carries its start's text alone:
    // it keeps the instant the text stands for at this start, as the run
    // reads its matches' starts, so that a time zone changed while running
    // moves it no more than the others.
    for (auto& n : list) {
      if (!reminderMatchId(n) || recordedStart(n)) continue;
      if (const auto start = reminderStart(n)) n.userInfo.set(VXUtitiesMethod::kLocalNotifyMatchStart, *start);
    }
    std::erase_if(list, [&](const LocalNotification& n) {
      const bool started = n.fireDate && n.fireDate->timeIntervalSince1970 <= now && matchHasBegun(n, now);
      if (started) taken.push_back(n);
      return started;
    });
  }, nullptr, nullptr, withheld);
  if (!taken.empty()) {
    platform::logLine("VXMatchSubscription: " + std::to_string(taken.size()) +
                      " match reminders due while the application was closed are taken out unfired: their matches "
                      "have started");
  }
}

// In the running application, at every delivery: a due match reminder
// whose match has begun (the clock set forward past it, a stop across it)
// is taken out unfired and withheld, said at info.
// Decisions 263 and 329.
void takeOutBegunReminders(Schedule& due, Schedule& withheld) {
  const double now = platform::Date::now().timeIntervalSince1970;
  Schedule taken;
  std::erase_if(due, [&](const LocalNotification& n) {
    const bool begun = matchHasBegun(n, now);
    if (begun) taken.push_back(n);
    return begun;
  });
  withhold(withheld, taken);
  if (!taken.empty()) {
    platform::logLine("VXMatchSubscription: " + std::to_string(taken.size()) +
                      " match reminders came due after their matches had begun and are taken out unfired");
  }
}

// What became of the subscriptions when the store was kept aside: the file
// kept, how many subscribed matches were carried into the store at its
// name, and which matches the scheduled reminders know of that it does not
// have subscribed (lost with the damaged file), with what to do.
// Decision 308.
std::string keptAsideWords(const platform::KeptAsideRecord& kept,
                           const std::map<std::string, VXMatchInfo>& subscribed) {
  constexpr size_t kNamed = 10;
  std::map<std::string, std::string> lost;  // match id, name
  size_t reminders = 0;
  for (const auto& n : platform::Application::sharedApplication().scheduledLocalNotifications()) {
    const auto id = reminderMatchId(n);
    if (!id) continue;
    ++reminders;
    if (!subscribed.count(*id)) {
      lost.emplace(*id, n.userInfo[VXUtitiesMethod::kLocalNotifyMatchName].stringValue().value_or(""));
    }
  }
  std::string line = "VXMatchSubscription: the object store was kept aside" +
                     (kept.keptAs.empty() ? std::string() : " as " + kept.keptAs) + " (" + kept.cause + "): ";
  const auto matches = [](size_t n) {
    return n == 0 ? std::string("no subscribed match")
                  : std::to_string(n) + (n == 1 ? " subscribed match" : " subscribed matches");
  };
  line += kept.carried ? matches(*kept.carried) + (*kept.carried <= 1 ? " was" : " were") +
                             " carried into the store at its name"
                       : "the store at its name has " + matches(subscribed.size());
  const std::string stay =
      "the " + std::to_string(reminders) + " scheduled match reminders stay as they are in this run";
  if (lost.empty()) {
    return line + "; every match with scheduled reminders is in it: " + stay +
           ", and the next start brings them in line with the store";
  }
  std::string named;
  size_t listed = 0;
  for (const auto& [id, name] : lost) {
    if (listed++ == kNamed) break;
    named += (named.empty() ? "" : ", ") + id + (name.empty() ? "" : " " + name);
  }
  if (lost.size() > kNamed) named += " and " + std::to_string(lost.size() - kNamed) + " more";
  return line + "; " + matches(lost.size()) + " with scheduled reminders could not be carried (" + named + "): " +
         stay + "; subscribe again to " + (lost.size() == 1 ? "it" : "those matches") +
         ", as the next start brings the reminders in line with the store";
}

// followTheStore, its line opened by because.
void follow(const std::string& because) {
  auto repository = currentDataRepository();
  // A store kept in memory (its file could not be opened) tells nothing of
  // the user's subscriptions: the reminders are left as they are until a
  // file opens (what a wrong clock took out comes back as it was).
  if (!repository || !repository->mainObjectContext() ||
      repository->persistentStoreCoordinator()->persistentStores().empty()) {
    bringInLine({}, false, because, false);
    return;
  }
  // The store's look has not ended: what it holds may yet be kept aside,
  // and the reminders are left as they are until it has (its end is a
  // change of the store, which brings them in line).
  if (repository->lookingAtStore()) {
    bringInLine({}, false, because, false);
    return;
  }
  platform::Error error;
  const auto matches = Match::fetchSubscribedMatches(&error);
  if (!matches) {
    // A read that failed says nothing of the subscriptions: the reminders
    // are left as they are, and brought in line once the store answers.
    platform::logLine("VXMatchSubscription: " + because + "the scheduled reminders are left as they are: the "
                      "subscribed matches cannot be read from the object store (" + error.localizedDescription() +
                      ")");
    bringInLine({}, false, because, false);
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
  const bool whole = !repository->replacedDamagedStore();
  RunReminders& run = runReminders();
  std::map<std::string, std::pair<std::string, double>> starts;
  for (const auto& [id, info] : subscribed) {
    if (const auto start = runStart(info)) starts.emplace(id, std::make_pair(*info.matchTime, *start));
  }
  if (!whole) {
    // What the run read of matches the fresh store lacks stays.
    starts.insert(run.starts.begin(), run.starts.end());
  }
  run.starts = std::move(starts);
  run.startsWhole = whole;
  bringInLine(subscribed, whole, because);
  if (const auto kept = repository->keptAsideStoreToSettle()) {
    platform::logError(keptAsideWords(*kept, subscribed));
    repository->settleKeptAsideStore();
  }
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
  const auto start = runStart(info);
  const Schedule added = subscribe && start
                             ? VXUtitiesMethod::matchLocalNotifications(info, platform::Date{*start})
                             : Schedule();
  auto taken = std::make_shared<Schedule>();
  if (!changeReminders(added, info.matchId, taken.get())) {
    answer(false);
    return;
  }
  auto stored = [answer, added, taken, info, start, subscribe](bool succeeded) {
    if (!succeeded) {
      undoReminders(added, *taken);
    } else if (info.matchId && subscribe && start) {
      runReminders().starts[*info.matchId] = {*info.matchTime, *start};
    } else if (info.matchId && !subscribe) {
      runReminders().starts.erase(*info.matchId);
    }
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
  runReminders() = RunReminders();
  auto& application = platform::Application::sharedApplication();
  application.setDueLocalNotificationsCheck(takeOutBegunReminders);
  application.setFiredLocalNotificationsCheck(keepGiven);
  takeOutLateReminders();
  auto repository = currentDataRepository();
  platform::Error error;
  const auto matches = repository ? Match::fetchSubscribedMatches(&error) : std::nullopt;
  // The subscriptions cannot be read from the damaged file: the store's
  // rule keeps it aside on the store's thread (the start does not wait) and
  // a fresh store takes the saves, which tells nothing of what could not be
  // carried; once it is done, followTheStore says what becomes of the
  // reminders.
  if (!matches && platform::isStoreDamage(error)) repository->keepDamagedStoreAside(error);
  followTheStore();
}

void VXMatchSubscription::followTheStore() { follow(""); }

void VXMatchSubscription::followTheClock(double seconds, bool woke) {
  const std::string moved = std::to_string(std::llround(std::fabs(seconds))) + " s";
  follow(woke ? "the process ran again after " + moved + " stopped: "
              : std::string("the clock was set ") + (seconds > 0 ? "forward " : "back ") + moved + ": ");
}

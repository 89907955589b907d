#pragma once
// Subscribing to a match from its status button, as the match rows and the
// match detail header do it: a subscribed match is unsubscribed and any
// other subscribed, the analytics event goes out at once with the caller's
// page name (it does not wait for the answer), and the outcome comes back on
// the main loop. After a success the caller announces the change with
// postChange ("notificationForSubscribeMatch" with the match). Main loop
// only.
//
// The store is the one record of what the user subscribed; the match's
// reminders (the local notifications VXUtitiesMethod builds) follow it. A
// change is answered yes only when both are kept: the reminders change
// first, in one write of the schedule (every reminder of the match is
// cancelled, and a subscription schedules the match's reminders afresh),
// and when the schedule cannot take it the change is answered no and nothing
// else changes; then the store's flag (Match writes it), and when the store
// does not keep it the reminders' change is undone. Whatever a kill or a
// failed undo leaves between the two, the next start brings the reminders
// in line with the store (bringRemindersInLine). A change answered no is
// undone in the run's schedule even when the file cannot take the undo.
// Decisions 163, 178 and 195.
#include <functional>
#include <memory>
#include <string>

class Match;

class VXMatchSubscription {
 public:
  static inline const char* const kSubscribeMatchNotification = "notificationForSubscribeMatch";

  // succeeded: the store has the new flag and the schedule the reminders
  // that go with it; subscribed: the flag asked for.
  using Outcome = std::function<void(bool succeeded, bool subscribed)>;

  static void toggle(const std::shared_ptr<Match>& match, const std::string& pageName, Outcome outcome);
  // The change itself, as toggle makes it, without the analytics event (the
  // account page's swipe to unsubscribe); the completion comes on the main
  // loop.
  static void change(const std::shared_ptr<Match>& match, bool subscribe,
                     std::function<void(bool succeeded)> completion);

  // Announces a change that succeeded.
  static void postChange(const std::shared_ptr<Match>& match);

  // At each start, once the store is open. First a match reminder that
  // came due while the application was closed fires only while its match
  // has not started (the start it was made for): the others are taken out
  // unfired, said at info. The same rule holds in the run at every delivery
  // (the schedule's check it installs): a reminder that comes due after its
  // match began (the clock set forward past it, the process stopped across
  // it) is taken out unfired, said at info. What is so taken out is begun
  // by the clock of that moment only: it comes back with the next bringing
  // in line whose clock says its match has not begun (see followTheClock).
  // It is withheld beside the schedule, in its file
  // (Application::withheldLocalNotifications), so that a run that ends
  // while the clock is wrong leaves it to the next start, which gives it
  // once (at once when its instant passed) if its match has not begun by
  // the clock then.
  // It also installs the schedule's check of the fired ones: a reminder
  // given is remembered (with the start it was given for) while its match
  // has reminders scheduled, or is subscribed with that start or one less
  // than ten minutes from it, whatever the clock says. Then the scheduled
  // reminders are brought in line with the matches the store has subscribed
  // (see followTheStore). A store
  // whose subscriptions cannot be read for damage is kept aside and
  // replaced by the store's rule (DataRepository::keepDamagedStoreAside).
  // Decisions 178, 194, 224, 263 and 264.
  static void bringRemindersInLine();
  // Whenever the store changed (kDataRepositoryStoreChangedNotification: a
  // save, a store file that opened later), and at the start: the schedule
  // of this run is made to agree with the subscribed matches in one step,
  // and written to its file now or with its next write that succeeds. A
  // reminder of a match the store does not have subscribed goes, and so
  // does one made for another start time than the store's or at an instant
  // the rule does not give now (made under another time zone, or another
  // reading of an hour the clocks repeat), or a second one at the same
  // instant; a subscribed match gets each reminder the rule gives it now
  // (two more than 10 minutes ahead, one at the start less than that, none
  // once started) that it lacks, unless one of that match and lead was
  // delivered for the same start text or a start less than ten minutes from
  // this one (a start moved by a minute after its reminder fired does not
  // give it again). A match's start is the instant the run first read its
  // text as (in the default time zone then): a time zone changed while
  // running moves no reminder; the next start reads it in its zone. When
  // neither the schedule's file nor the record of what was delivered beside
  // it could be read whole, what was given is not known: the rule's
  // reminders whose instants have passed or are less than ten minutes
  // ahead, neither scheduled nor taken out for a begun match, are taken for
  // given.
  // The reminders the "later" action added (marked
  // VXUtitiesMethod::kLocalNotifyLater) stay beside them while their
  // start is the store's, and notifications that are no match reminders
  // stay. Nothing is done while the store is kept in memory (its file could
  // not be opened: it tells nothing of the user's subscriptions) or its
  // subscriptions cannot be read: the reminders are left as they are.
  // A fresh store that took a damaged one's place (at the open, a read or a
  // save, in this run or in one that ended before its reminders followed
  // it: DataRepository::keptAsideStoreToSettle) tells nothing of the
  // subscriptions lost with it: in that run no reminder is taken out for a
  // match it does not have subscribed, and the first time the reminders
  // follow it, that is said at error with what to do ("... the <n>
  // scheduled match reminders stay as they are in this run; subscribe
  // again ..."); the next start brings them in line with it.
  // Decisions 194, 196, 225 and 308.
  static void followTheStore();
  // At every set of the wall clock, either way, and every run after a stop
  // (Application::kSignificantTimeChangeNotification: seconds, woke): the
  // reminders are brought in line as followTheStore does, at the clock's
  // new time, so that a reminder taken out because its match seemed begun
  // comes back once the clock says it has not (at once when its instant
  // passed meanwhile), said in the one line of the bringing in line.
  // Decisions 277 and 329.
  static void followTheClock(double seconds, bool woke);
};

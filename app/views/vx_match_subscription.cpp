#include "app/views/vx_match_subscription.h"

#include "app/analytics/app_analytics_dispatcher.h"
#include "app/data/match.h"
#include "app/views/vx_match_info.h"
#include "app/views/vx_utities_method.h"
#include "platform/foundation/notification_center.h"
#include "platform/runloop/run_loop.h"

void VXMatchSubscription::toggle(const std::shared_ptr<Match>& match, const std::string& pageName, Outcome outcome) {
  if (!match) return;
  const bool subscribe = !match->isSubscribeValue();
  const std::string matchId = match->matchId().value_or("");
  const std::string name = match->name().value_or("");
  auto completion = [outcome = std::move(outcome), subscribe](bool succeeded) {
    platform::RunLoop::main().async([outcome, subscribe, succeeded] {
      if (outcome) outcome(succeeded, subscribe);
    });
  };
  if (subscribe) {
    Match::subscribeToMatch(match, std::move(completion));
    AppAnalyticsDispatcher::subscriptionEventWithMatchID(matchId, name, pageName);
  } else {
    Match::unsubscribeToMatch(match, std::move(completion));
    AppAnalyticsDispatcher::unsubscriptionEventWithMatchID(matchId, name, pageName);
  }
}

void VXMatchSubscription::postChange(const std::shared_ptr<Match>& match) {
  platform::NotificationCenter::defaultCenter().postNotificationName(kSubscribeMatchNotification, match);
}

void VXMatchSubscription::updateReminders(const Match& match, bool subscribed) {
  if (subscribed) {
    VXUtitiesMethod::addMatchLocalNotification(VXMatchInfo::fromMatch(match));
  } else {
    VXUtitiesMethod::cancelMatchLocalNotification(VXMatchInfo::fromMatch(match));
  }
}

/*
 * Checks that monitors and references answer at once from an override but report changes only
 * through the main loop. Simulated time drives the loop, so the polls cost no real waiting. The
 * overrides are process-wide, so each test lifts its own at the end and then compares with the
 * machine's real state.
 */
#include "platform/net/reachability.h"

#include <gtest/gtest.h>

#include "platform/foundation/notification_center.h"

namespace platform {
namespace {

TEST(ReachabilityTest, OverrideAnswersSynchronouslyAndStartedMonitorsPostChanges) {
  ScopedSimulatedTime time;
  // Set before startNotifier(), which takes it as its baseline, so the first change does not
  // depend on the machine's network.
  Reachability::setStatusOverride(ReachableViaWiFi);
  auto internet = Reachability::reachabilityForInternetConnection();
  auto host = Reachability::reachabilityWithHostName("www.example.com");
  EXPECT_EQ(internet->currentReachabilityStatus(), ReachableViaWiFi);
  EXPECT_TRUE(internet->isReachable());
  // Only host is started. internet answers queries but posts nothing, so each entry in seen must
  // come from host.
  ASSERT_TRUE(host->startNotifier());

  std::vector<std::pair<Reachability*, NetworkStatus>> seen;
  int observer = 0;
  NotificationCenter::defaultCenter().addObserver(
      &observer, Reachability::kReachabilityChangedNotification, nullptr, [&](const Notification& n) {
        auto monitor = n.objectAs<Reachability>();
        seen.emplace_back(monitor.get(), monitor->currentReachabilityStatus());
      });

  Reachability::setStatusOverride(NotReachable);
  EXPECT_EQ(internet->currentReachabilityStatus(), NotReachable);
  EXPECT_TRUE(seen.empty());  // posted on the main loop, not inside the call
  time->runUntilIdle();
  Reachability::setStatusOverride(ReachableViaWWAN);
  Reachability::setStatusOverride(ReachableViaWWAN);  // no change: no second post
  // Runs the two queued checks and three polls. The first check finds the change and the rest find
  // the same status.
  time->advance(Reachability::kPollInterval * 3);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(host.get(), NotReachable));
  EXPECT_EQ(seen[1], std::make_pair(host.get(), ReachableViaWWAN));

  host->stopNotifier();
  Reachability::setStatusOverride(ReachableViaWiFi);
  time->advance(Reachability::kPollInterval);
  EXPECT_EQ(seen.size(), 2u);
  // The observer's closure refers to seen, so it must be gone before the test returns.
  NotificationCenter::defaultCenter().removeObserver(&observer);
  Reachability::setStatusOverride(std::nullopt);
  EXPECT_EQ(internet->currentReachabilityStatus(), systemNetworkStatus());
}

TEST(ReachabilityReferenceTest, ScheduledReferencesHearFlagChangesOnTheMainLoop) {
  ScopedSimulatedTime time;
  EXPECT_EQ(ReachabilityReference::createWithName(""), nullptr);
  auto host = ReachabilityReference::createWithName("reachability.service.invalid");
  auto wifi = ReachabilityReference::createWithAddress(0xA9FE0000u);
  ASSERT_TRUE(host && wifi);
  std::vector<uint32_t> heard;
  host->setCallback([&](uint32_t flags) { heard.push_back(flags); });
  ASSERT_TRUE(host->scheduleWithMainLoop());

  const uint32_t wwan = kReachabilityFlagsReachable | kReachabilityFlagsIsWWAN;
  // The machine's own flags never include IsWWAN, so this differs from the baseline whatever
  // network the machine has.
  ReachabilityReference::setFlagsOverride(wwan);
  EXPECT_EQ(host->flags(), wwan);
  EXPECT_TRUE(heard.empty());  // delivered on the main loop
  time->runUntilIdle();
  ReachabilityReference::setFlagsOverride(wwan);  // unchanged: no call
  time->advance(Reachability::kPollInterval);
  // Makes reads fail. The callback cannot express that and hears 0, hence the second value in
  // heard.
  ReachabilityReference::setFlagsOverride(std::nullopt, false);
  EXPECT_EQ(wifi->flags(), std::nullopt);
  time->runUntilIdle();
  EXPECT_EQ(heard, (std::vector<uint32_t>{wwan, 0u}));

  host->unscheduleFromMainLoop();
  ReachabilityReference::setFlagsOverride(kReachabilityFlagsReachable);
  time->advance(Reachability::kPollInterval);
  EXPECT_EQ(heard.size(), 2u);

  // The machine's flags: reachable when the machine is, direct for a
  // link-local address.
  ReachabilityReference::setFlagsOverride(std::nullopt);
  // Taken from the machine, so the test holds with or without a network.
  const uint32_t reachable = systemNetworkStatus() == NotReachable ? 0u : kReachabilityFlagsReachable;
  EXPECT_EQ(host->flags(), reachable);
  EXPECT_EQ(wifi->flags(), reachable ? reachable | kReachabilityFlagsIsDirect : 0u);
}

}  // namespace
}  // namespace platform

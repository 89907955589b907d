#include "platform/net/reachability.h"

#include <gtest/gtest.h>

#include "platform/foundation/notification_center.h"

namespace platform {
namespace {

TEST(ReachabilityTest, OverrideAnswersSynchronouslyAndStartedMonitorsPostChanges) {
  ScopedSimulatedTime time;
  Reachability::setStatusOverride(ReachableViaWiFi);
  auto internet = Reachability::reachabilityForInternetConnection();
  auto host = Reachability::reachabilityWithHostName("www.example.com");
  EXPECT_EQ(internet->currentReachabilityStatus(), ReachableViaWiFi);
  EXPECT_TRUE(internet->isReachable());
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
  time->advance(Reachability::kPollInterval * 3);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(host.get(), NotReachable));
  EXPECT_EQ(seen[1], std::make_pair(host.get(), ReachableViaWWAN));

  host->stopNotifier();
  Reachability::setStatusOverride(ReachableViaWiFi);
  time->advance(Reachability::kPollInterval);
  EXPECT_EQ(seen.size(), 2u);
  NotificationCenter::defaultCenter().removeObserver(&observer);
  Reachability::setStatusOverride(std::nullopt);
  EXPECT_EQ(internet->currentReachabilityStatus(), systemNetworkStatus());
}

}  // namespace
}  // namespace platform

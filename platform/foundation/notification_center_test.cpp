#include "platform/foundation/notification_center.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform {
namespace {

struct Match {
  int id = 0;
};

TEST(NotificationCenterTest, DeliversByNameAndSenderInOrder) {
  NotificationCenter center;
  auto first = std::make_shared<Match>(Match{1});
  auto second = std::make_shared<Match>(Match{2});
  int a = 0, b = 0, c = 0;
  std::vector<std::string> log;
  center.addObserver(&a, "notificationForSubscribeMatch", nullptr, [&](const Notification& n) {
    auto match = n.objectAs<Match>();
    log.push_back("a" + std::to_string(match ? match->id : -1));
  });
  center.addObserver(&b, "notificationForSubscribeMatch", first.get(), [&](const Notification& n) {
    log.push_back("b" + std::to_string(n.objectAs<Match>()->id));
  });
  center.addObserver(&c, "", nullptr, [&](const Notification& n) { log.push_back("c:" + n.name); });

  center.postNotificationName("notificationForSubscribeMatch", first);
  center.postNotificationName("notificationForSubscribeMatch", second);
  center.postNotificationName("refreshLiveRoomFromZero", Value::object());
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "b1", "c:notificationForSubscribeMatch", "a2",
                                           "c:notificationForSubscribeMatch", "c:refreshLiveRoomFromZero"}));

  log.clear();
  center.removeObserver(&c, "refreshLiveRoomFromZero");
  center.postNotificationName("refreshLiveRoomFromZero");
  center.removeObserver(&c);
  center.postNotificationName("refreshLiveRoomFromZero");
  EXPECT_EQ(log, std::vector<std::string>{"c:refreshLiveRoomFromZero"});
}

TEST(NotificationCenterTest, WrongObjectTypeReadsAsNullAndUserInfoArrives) {
  NotificationCenter center;
  int observer = 0;
  Notification seen;
  center.addObserver(&observer, "n", nullptr, [&](const Notification& n) { seen = n; });
  center.postNotificationName("n", std::make_shared<int>(5), *Value::parseJson(R"({"k": "v"})"));
  EXPECT_EQ(seen.objectAs<Match>(), nullptr);
  EXPECT_EQ(*seen.objectAs<int>(), 5);
  EXPECT_EQ(seen.userInfo["k"], Value("v"));
}

TEST(NotificationCenterTest, ObserverRemovedDuringDeliveryGetsNothingMore) {
  NotificationCenter center;
  int a = 0, b = 0;
  int bCalls = 0;
  center.addObserver(&a, "n", nullptr, [&](const Notification&) {
    center.removeObserver(&b);
    center.addObserver(&a, "n", nullptr, [](const Notification&) {});  // added during delivery: next post only
  });
  center.addObserver(&b, "n", nullptr, [&](const Notification&) { ++bCalls; });
  center.postNotificationName("n");
  EXPECT_EQ(bCalls, 0);
}

class Subscribable : public ObservableObject {
 public:
  Subscribable() { setKeysAffectingValueForKey("isSubscribeValue", {"isSubscribe"}); }
  void setIsSubscribe(bool v) {
    subscribed_ = v;
    didChangeValueForKey("isSubscribe");
  }
  Value valueForKey(const std::string& key) const override {
    if (key == "isSubscribe" || key == "isSubscribeValue") return Value(subscribed_);
    return Value();
  }

 private:
  bool subscribed_ = false;
};

TEST(ObservableObjectTest, ObserversSeeNewValuesOfTheirKeyAndOfDependentKeys) {
  Subscribable match;
  int row = 0, other = 0;
  std::vector<std::string> seen;
  match.addObserver(&row, "isSubscribe", [&](const std::string& key, const Value& v) {
    seen.push_back(key + "=" + v.textForm());
  });
  match.addObserver(&other, "isSubscribeValue", [&](const std::string& key, const Value& v) {
    seen.push_back(key + "=" + v.textForm());
  });
  match.setIsSubscribe(true);
  EXPECT_EQ(seen, (std::vector<std::string>{"isSubscribe=1", "isSubscribeValue=1"}));

  seen.clear();
  match.removeObserver(&row, "isSubscribe");
  match.setIsSubscribe(false);
  EXPECT_EQ(seen, std::vector<std::string>{"isSubscribeValue=0"});
  match.removeObserver(&other);
  EXPECT_EQ(match.observerCount(), 0u);
}

}  // namespace
}  // namespace platform

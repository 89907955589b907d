/*
 * Checks who hears a notification or an attribute change, in which order, with which values and on
 * which thread. Most observers append to a local vector, so a single comparison covers both the
 * content and the order of the deliveries. Addresses of local integers serve as observer
 * identities. The threading test drives the main run loop by hand through simulated time, so
 * queued changes run only when the test says so.
 */
#include "platform/foundation/notification_center.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/runloop/run_loop.h"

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
  // The first post reaches all three observers. The second carries another sender, so b is
  // skipped, and the third has another name, so only c, registered for every name, hears it.
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "b1", "c:notificationForSubscribeMatch", "a2",
                                           "c:notificationForSubscribeMatch", "c:refreshLiveRoomFromZero"}));

  log.clear();
  // c was registered with an empty name, so removing it under a specific name matches nothing and
  // the next post still arrives. The removal without a name then takes it out, which leaves one
  // line in the log from two posts.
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
  // The stored object is a shared pointer to int, so asking for a Match gives null instead of a
  // reinterpreted pointer.
  EXPECT_EQ(seen.objectAs<Match>(), nullptr);
  EXPECT_EQ(*seen.objectAs<int>(), 5);
  EXPECT_EQ(seen.userInfo["k"], Value("v"));
}

TEST(NotificationCenterTest, ObserverRemovedDuringDeliveryGetsNothingMore) {
  NotificationCenter center;
  int a = 0, b = 0;
  int bCalls = 0;
  center.addObserver(&a, "n", nullptr, [&](const Notification&) {
    // b is already among the targets copied for this post when a's handler removes it; the cleared
    // alive flag is what keeps bCalls at 0. The call also relies on handlers running without the
    // center's mutex held.
    center.removeObserver(&b);
    center.addObserver(&a, "n", nullptr, [](const Notification&) {});  // added during delivery: next post only
  });
  center.addObserver(&b, "n", nullptr, [&](const Notification&) { ++bCalls; });
  center.postNotificationName("n");
  EXPECT_EQ(bCalls, 0);
}

// A minimal observable object with one stored flag readable under two keys. The second key is
// declared dependent on the first, so a single announcement reaches the observers of both.
class Subscribable : public ObservableObject {
 public:
  Subscribable() { setKeysAffectingValueForKey("isSubscribeValue", {"isSubscribe"}); }
  void setIsSubscribe(bool v) {
    // Stored before the announcement, since observers are given what valueForKey() returns at that
    // moment.
    subscribed_ = v;
    didChangeValueForKey("isSubscribe");
  }
  // As a reader thread would change it.
  void setIsSubscribeOnMainLoop(std::weak_ptr<const void> owner, bool v) {
    changeOnMainLoop(std::move(owner), [this, v] { setIsSubscribe(v); });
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
  // The dependent key is still announced although its source key no longer has an observer.
  EXPECT_EQ(seen, std::vector<std::string>{"isSubscribeValue=0"});
  match.removeObserver(&other);
  EXPECT_EQ(match.observerCount(), 0u);
}

TEST(ObservableObjectTest, OptionsGiveInitialNewAndOldValues) {
  Subscribable match;
  // Nothing is remembered for this change because nobody is watching, so the first row's starting
  // value has to be read during registration.
  match.setIsSubscribe(true);  // changed before anyone watched
  struct Row {
    unsigned options;
    std::vector<std::string> expected;  // "initial|new|old" per delivery
  };
  // Each row starts at true, then goes to false and back to true. With new and old values asked
  // for, that gives 0|0|1 (now false, was true) and then 0|1|0. Values not asked for show as
  // (null), and options of 0 still bring one delivery per change, with both values absent.
  const Row rows[] = {
      {KeyValueObservingOptionNew | KeyValueObservingOptionInitial, {"1|1|(null)", "0|0|(null)", "0|1|(null)"}},
      {KeyValueObservingOptionNew | KeyValueObservingOptionOld, {"0|0|1", "0|1|0"}},
      {KeyValueObservingOptionOld | KeyValueObservingOptionInitial, {"1|(null)|(null)", "0|(null)|1", "0|(null)|0"}},
      {0, {"0|(null)|(null)", "0|(null)|(null)"}},
  };
  for (const Row& row : rows) {
    int observer = 0;
    std::vector<std::string> seen;
    match.addObserver(&observer, "isSubscribe", row.options, [&](const std::string&, const ObservedChange& c) {
      seen.push_back(std::string(c.initial ? "1" : "0") + "|" + c.newValue.textForm() + "|" + c.oldValue.textForm());
    });
    match.setIsSubscribe(false);
    match.setIsSubscribe(true);
    // The callback refers to this iteration's locals, so it must be gone before they are, and
    // before the next row changes the same object.
    match.removeObserver(&observer);
    EXPECT_EQ(seen, row.expected) << row.options;
  }
}

TEST(ObservableObjectTest, ChangesFromOtherThreadsArriveOnTheMainLoopWhileTheOwnerLives) {
  ScopedSimulatedTime time;
  auto match = std::make_shared<Subscribable>();
  int observer = 0;
  std::vector<std::thread::id> threads;
  match->addObserver(&observer, "isSubscribe", [&](const std::string&, const Value&) {
    threads.push_back(std::this_thread::get_id());
  });
  auto changeFromThread = [&](std::weak_ptr<const void> owner) {
    // Joining at once means the change has been queued before the checks that follow, so the
    // result does not depend on thread timing.
    std::thread([&, owner] { match->setIsSubscribeOnMainLoop(owner, true); }).join();
  };

  changeFromThread(match);
  EXPECT_TRUE(threads.empty());  // queued, not run on the changing thread
  time->runUntilIdle();
  EXPECT_EQ(threads, std::vector<std::thread::id>{std::this_thread::get_id()});

  // A separate object plays the owner, so it can expire while match, which the queued change uses,
  // stays alive. The count staying at 1 therefore comes from the owner check alone.
  auto gone = std::make_shared<int>(0);
  changeFromThread(gone);
  gone.reset();  // its owner is gone before the loop runs it
  time->runUntilIdle();
  EXPECT_EQ(threads.size(), 1u);
  // This time the owner is alive throughout, so only the reset can be the reason that the change
  // is dropped.
  changeFromThread(match);
  time->reset();  // a new test: what was queued before is dropped
  time->runUntilIdle();
  EXPECT_EQ(threads.size(), 1u);

  // The test's own thread is the loop's thread here, so the observer is called before this returns
  // and the loop need not be run.
  match->setIsSubscribeOnMainLoop(match, false);  // on the loop: at once
  EXPECT_EQ(threads.size(), 2u);
}

}  // namespace
}  // namespace platform

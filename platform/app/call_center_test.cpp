/*
 * Checks call event delivery across threads, then message ids and device registration of the push
 * client. Both tests drain the main loop before they look at results, since handlers and
 * completions arrive later than the call that causes them. What the call handler saw sits behind a
 * mutex, because the queue writes it and the test reads it.
 */
#include "platform/app/call_center.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/app/push_client.h"

namespace platform {
namespace {

TEST(CallCenterTest, EventsReachEveryLiveCentreOnItsOwnQueueInOrder) {
  ScopedSimulatedTime time;
  struct Seen {
    std::mutex mutex;
    std::vector<CallState> states;
    bool onMainThread = false;
  };
  auto seen = std::make_shared<Seen>();
  const auto mainThread = std::this_thread::get_id();
  auto center = std::make_unique<CallCenter>();
  center->setCallEventHandler([seen, mainThread](const Call& call) {
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->states.push_back(call.callState);
    // Sticky: one event on the main thread is enough to fail the check, whatever the later ones
    // do.
    seen->onMainThread = seen->onMainThread || std::this_thread::get_id() == mainThread;
  });
  auto gone = std::make_unique<CallCenter>();
  int goneCalls = 0;
  gone->setCallEventHandler([&goneCalls](const Call&) { ++goneCalls; });
  // Gone before the first event, so its handler must not run and goneCalls needs no lock.
  gone.reset();

  CallCenter::raiseCallEventForTesting(CallState::Incoming);
  CallCenter::raiseCallEventForTesting(CallState::Connected);
  CallCenter::raiseCallEventForTesting(CallState::Disconnected);
  RunLoop::main().runUntilIdle();  // waits for the centre's queue

  std::lock_guard<std::mutex> lock(seen->mutex);
  EXPECT_EQ(seen->states,
            (std::vector<CallState>{CallState::Incoming, CallState::Connected, CallState::Disconnected}));
  EXPECT_FALSE(seen->onMainThread);
  EXPECT_EQ(goneCalls, 0);
}

TEST(PushClientTest, MessageIdsAndDeviceRegistration) {
  struct Row {
    const char* payload;
    std::optional<std::string> id;
  };
  // Strings and integers give an id, 1234567 as its decimal text; a fraction, null, a missing key
  // or a top-level array gives none.
  const Row rows[] = {{R"({"msgid": "m-7"})", "m-7"},   {R"({"msgid": 1234567})", "1234567"},
                      {R"({"msgid": 1.5})", std::nullopt}, {R"({"msgid": null})", std::nullopt},
                      {R"({})", std::nullopt},            {R"(["msgid"])", std::nullopt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.payload);
    EXPECT_EQ(PushClient::getMessageID(*Value::parseJson(row.payload)), row.id);
  }

  ScopedSimulatedTime time;
  PushClient& push = PushClient::shared();
  push.reset();
  bool registered = false;
  push.startApp(2200123456u, "KEY-NOT-RECORDED");
  // The length is given because the first byte is zero, which would end a C string at once; the
  // token is recorded as two hex digits a byte.
  push.registerDevice(std::string("\x00\x1f\xa0\xff", 4), [&] { registered = true; }, nullptr);
  EXPECT_FALSE(registered);
  time->runUntilIdle();
  EXPECT_TRUE(registered);
  const auto calls = push.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The exact dump also shows that the key given to startApp() is not recorded.
  EXPECT_EQ(calls[0].arguments.json().dump(), R"({"accessId":2200123456})");
  EXPECT_EQ(calls[1].arguments["token"].stringValue(), "001fa0ff");
  push.reset();
}

}  // namespace
}  // namespace platform

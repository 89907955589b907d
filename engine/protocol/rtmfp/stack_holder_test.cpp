#include "engine/protocol/rtmfp/stack_holder.h"

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/protocol/rtmfp/rtmfp_test_support.h"
#include "rtmfplib/source/rtmfpstack/include/settings.h"

namespace protocol::rtmfp {
namespace {

using test::ListenerEvent;
using test::Node;

// A stack whose poll answers from a script: (work, reason) per call, then
// (0, 0); it records the engine clock at every call.
class ScriptedStack : public rtmfplib::rtmfpstack {
 public:
  struct Answer {
    int work;
    int reason;
  };

  Session* create_session() override { return nullptr; }
  Message* create_message() override { return nullptr; }
  int run(int* reason) override {
    *reason = 0;
    return 0;
  }
  int poll(int* reason) override {
    calls.push_back(core::common::getTimeMicros());
    Answer answer{0, stopped ? 4 : 0};
    if (!script.empty()) {
      answer = script.front();
      script.pop_front();
    }
    *reason = answer.reason;
    return answer.work;
  }
  void request_stop() override { stopped = true; }
  void clear_stop() override { stopped = false; }
  bool stop_requested() const override { return stopped; }
  int run_tasks(int* reason) override {
    *reason = 0;
    return 0;
  }
  Session* open_responder_session(int32_t) override { return nullptr; }

  std::deque<Answer> script;
  std::vector<int64_t> calls;
  bool stopped = false;
};

void keepScriptedStack(rtmfplib::rtmfpstack*) {}

class StackHolderTest : public test::RtmfpFixture {
 protected:
  // Turns the loop a millisecond of simulated time at a time until the
  // stack was polled count times (or 200 ms passed).
  bool pollsReach(size_t count) {
    return runUntil([&] { return stack.calls.size() >= count; }, 200, 1);
  }
  // The waits between consecutive polls from the first one on, in ms.
  std::vector<int64_t> gaps(size_t from) const {
    std::vector<int64_t> out;
    for (size_t i = from + 1; i < stack.calls.size(); ++i) out.push_back((stack.calls[i] - stack.calls[i - 1]) / 1000);
    return out;
  }

  ScriptedStack stack;
};

TEST_F(StackHolderTest, TheEngineSettingsSetWhatAPeerCanMakeTheStackHold) {
  const rtmfplib::scoped_settings restore(rtmfplib::current_settings());
  const rtmfplib::stack_settings defaults;
  auto& configuration = core::common::GlobalConfigure::instance()->configuration;
  configuration["protocol.rtmfp.recvFlowBufferBytes"] = 1 << 20;
  configuration["protocol.rtmfp.recvSessionBufferBytes"] = 0;  // not positive: the default
  configuration["protocol.rtmfp.sendSessionQueueBytes"] = 3 << 20;
  auto core = std::make_shared<RtmfpStackCore>(io);
  const rtmfplib::stack_settings applied = rtmfplib::current_settings();
  EXPECT_EQ(applied.recv_flow_buffer_bytes, 1u << 20);
  EXPECT_EQ(applied.recv_session_buffer_bytes, defaults.recv_session_buffer_bytes);
  EXPECT_EQ(applied.send_flow_queue_bytes, defaults.send_flow_queue_bytes);
  EXPECT_EQ(applied.send_session_queue_bytes, 3u << 20);
  EXPECT_TRUE(applied.allow_loopback_peers);
}

TEST_F(StackHolderTest, IdleWaitsGrowToTwentyMillisecondsAndWorkResetsThem) {
  stack.script = {{1, 0}, {1, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 0}, {0, 0}, {0, 0}};
  auto core = std::make_shared<RtmfpStackCore>(io, &stack, &keepScriptedStack);
  core->poll(0);
  const std::weak_ptr<RtmfpStackCore> weak = core;
  core.reset();
  ASSERT_TRUE(pollsReach(12));
  // Work is followed at once; idle polls wait 0, 5, 10, 15, 20, 20 ms; the
  // productive ninth poll starts the table again.
  EXPECT_EQ(gaps(0), (std::vector<int64_t>{0, 0, 0, 5, 10, 15, 20, 20, 0, 0, 5}));

  // A handler failure keeps the loop; a requested stop ends it and lets the
  // core go.
  stack.script = {{0, 14}, {0, 14}};
  const size_t before = stack.calls.size();
  ASSERT_TRUE(pollsReach(before + 3));
  EXPECT_FALSE(weak.expired());
  stack.request_stop();
  runFor(100, 1);
  const size_t stoppedAt = stack.calls.size();
  runFor(100, 1);
  EXPECT_EQ(stack.calls.size(), stoppedAt);
  EXPECT_TRUE(weak.expired());
}

TEST_F(StackHolderTest, WorkQueuedByTheEngineEndsAnIdleWaitAndStartsTheTableAgain) {
  auto core = std::make_shared<RtmfpStackCore>(io, &stack, &keepScriptedStack);
  core->poll(0);
  // Idle: the waits have grown to 20 ms.
  EXPECT_TRUE(pollsReach(7));
  EXPECT_EQ(gaps(0), (std::vector<int64_t>{0, 5, 10, 15, 20, 20}));
  runFor(7, 1);
  const size_t beforeWake = stack.calls.size();
  EXPECT_EQ(clock->nowMicros() - stack.calls.back(), 7000) << "7 ms into a 20 ms wait";

  // Twice: a second wake before the step ran changes nothing.
  core->wake();
  core->wake();
  io.poll();
  EXPECT_GT(stack.calls.size(), beforeWake) << "the step ran at once, on the same clock";
  // One loop goes on from there, its waits growing from 0 again; the wait
  // the wake cut short never polls.
  EXPECT_TRUE(pollsReach(beforeWake + 7));
  EXPECT_EQ(gaps(beforeWake - 1), (std::vector<int64_t>{7, 0, 5, 10, 15, 20, 20}));

  // Without an idle wait (the loop ended on a stop) a wake does nothing.
  stack.request_stop();
  runFor(50, 1);
  const size_t stoppedAt = stack.calls.size();
  core->wake();
  runFor(50, 1);
  EXPECT_EQ(stack.calls.size(), stoppedAt);
}

TEST_F(StackHolderTest, ManagersShareTheHolderUntilTheLastGoesThenANewStackComes) {
  Node& a = addNode();
  Node& b = addNode();
  ASSERT_TRUE(openAll());
  ASSERT_NE(a.impl().holder(), nullptr);
  EXPECT_EQ(a.impl().holder(), b.impl().holder());
  std::weak_ptr<RtmfpStackCore> previous = a.impl().holder()->core().weak_from_this();

  for (int cycle = 0; cycle < 3; ++cycle) {
    // The stack's lines reach the engine log through the core.
    const std::string probe = "holder cycle " + std::to_string(cycle);
    LOG(WARNING) << probe;
    EXPECT_EQ(log.count("protocol::rtmfp::rtmfpstack::[stack_holder_test.cpp : l"), cycle + 1);
    EXPECT_TRUE(log.contains("] " + probe)) << log.all();

    a.manager->close();
    runFor(50);
    EXPECT_FALSE(previous.expired()) << "b still holds the stack";
    b.manager->close();
    runFor(50);
    EXPECT_TRUE(previous.expired()) << "the loop saw the stop and let the core go";

    ASSERT_EQ(open(a), 1);
    ASSERT_EQ(open(b), 1);
    ASSERT_EQ(a.impl().holder(), b.impl().holder());
    const std::weak_ptr<RtmfpStackCore> next = a.impl().holder()->core().weak_from_this();
    EXPECT_FALSE(next.expired());
    previous = next;
  }
  // The new stacks work: both managers connect again.
  a.listener.events.clear();
  b.listener.events.clear();
  EXPECT_TRUE(runUntil([&] {
    return a.count(ListenerEvent::kManagerOpen) == 1 && b.count(ListenerEvent::kManagerOpen) == 1;
  })) << log.all();
}

}  // namespace
}  // namespace protocol::rtmfp

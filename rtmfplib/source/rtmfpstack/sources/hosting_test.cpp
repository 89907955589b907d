#include "rtmfplib/source/rtmfpstack/include/hosting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/timer.h"
#include "rtmfplib/source/rtmfpstack/include/sendflow.h"
#include "rtmfplib/source/rtmfpstack/sources/stack_test_support.h"

namespace rtmfplib::impl {
namespace {

using testing::log_capture;

// One hosting instance with its real timeout handler on an I/O context, driven
// on the manual clock: requests go in, due tasks are collected with the
// hosting clock's time of delivery.
template <typename Core>
class hosting_rig {
 public:
  using request_type = typename Core::handler_type::request_type;

  hosting_rig() : guard_(io_.get_executor()), hosting_(io_), due_(requests_.pool()) {
    hosting_.core().template output<1>().bind_as_outqueue(due_);
  }

  core::common::ManualClock& clock() { return clock_.clock(); }
  auto& handler() { return hosting_.core().handler(); }

  request_type* request(int32_t delay, uint32_t key = 0, Session* session = nullptr) {
    request_type* task = requests_.alloc();
    task->delay = delay;
    if constexpr (requires { task->key; }) task->key = key;
    if constexpr (requires { task->session; }) {
      if (session != nullptr) task->session = session_ref(session);
    }
    requests_.push(task);
    hosting_.core().template run_all<1>(requests_);
    settle();
    return task;
  }

  // Moves the clock on by ms and lets the timer and the hosting handler run.
  void advance(int64_t ms) {
    clock_->advanceMillis(ms);
    settle();
  }

  // What was delivered since the last call: (task, hosting time) pairs.
  std::vector<std::pair<request_type*, int64_t>> take_due() { return std::exchange(delivered_, {}); }

  void exit() {
    exit_notify* notify = exits_.alloc();
    exits_.push(notify);
    hosting_.core().template run_all<2>(exits_);
    settle();
  }

  size_t recycled_requests() { return requests_.pool().available(); }
  size_t timeout_pool_available() { return hosting_.timeout_queue().pool().available(); }
  size_t timeout_pool_created() { return hosting_.timeout_queue().pool().created(); }

 private:
  void settle() {
    for (int round = 0; round < 3; ++round) {
      io_.run_for(std::chrono::milliseconds(3));
      hosting_.run_timeouts();
      while (request_type* task = due_.pop()) delivered_.emplace_back(task, handler().now());
    }
  }

  core::common::ScopedManualClock clock_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  hosting_object<Core> hosting_;
  cache_queue_singlethread_t<request_type> requests_;
  cache_queue_singlethread_t<request_type, queue::Alloc_aggre_scheme> due_;
  cache_queue_singlethread_t<exit_notify> exits_;
  std::vector<std::pair<request_type*, int64_t>> delivered_;
};

std::vector<int64_t> times_of(const auto& delivered) {
  std::vector<int64_t> times;
  for (const auto& d : delivered) times.push_back(d.second);
  return times;
}

TEST(DelayHostingTest, ShortAndNegativeDelaysComeBackAfterFiveMilliseconds) {
  log_capture log;
  struct Case {
    int32_t delay;
    int64_t due;
  } cases[] = {{-7, 5}, {0, 5}, {1, 5}, {4, 5}, {5, 5}, {6, 6}};
  for (const Case& c : cases) {
    hosting_rig<Flow_Linger_Hosting> rig;
    rig.request(c.delay);
    rig.advance(c.due - 1);
    EXPECT_TRUE(rig.take_due().empty()) << c.delay;
    rig.advance(1);
    const auto due = rig.take_due();
    ASSERT_EQ(due.size(), 1u) << c.delay;
    EXPECT_EQ(due[0].second, c.due) << c.delay;
    EXPECT_EQ(due[0].first->delay, 0) << c.delay;
  }
  EXPECT_EQ(log.count("hosting task request a delay time less than zero: -7"), 1u);
}

TEST(DelayHostingTest, LongDelaysAreServedInStepsOf15Seconds) {
  Session session(2);
  session.state.store(SessionBase::S_OPEN);
  hosting_rig<Flow_Linger_Hosting> rig;
  auto* task = rig.request(40000, 1, &session);
  EXPECT_EQ(task->delay, 25000);
  EXPECT_EQ(task->due, 15000);
  rig.advance(15000);
  EXPECT_TRUE(rig.take_due().empty());
  EXPECT_EQ(task->delay, 10000);
  EXPECT_EQ(task->due, 30000);
  rig.advance(15000);
  EXPECT_EQ(task->delay, 0);
  EXPECT_EQ(task->due, 40000);
  rig.advance(9999);
  EXPECT_TRUE(rig.take_due().empty());
  rig.advance(1);
  EXPECT_EQ(times_of(rig.take_due()), (std::vector<int64_t>{40000}));
}

TEST(DelayHostingTest, TaskOfASessionThatLeftTheOpenStatesComesBackAtTheNextStep) {
  Session session(2);
  session.state.store(SessionBase::S_OPEN);
  hosting_rig<Flow_Linger_Hosting> rig;
  rig.request(40000, 1, &session);
  rig.advance(15000);
  rig.advance(5000);
  session.state.store(SessionBase::S_CLOSED);
  rig.advance(9999);
  EXPECT_TRUE(rig.take_due().empty());
  rig.advance(1);
  const auto due = rig.take_due();
  EXPECT_EQ(times_of(due), (std::vector<int64_t>{30000}));
  EXPECT_EQ(due[0].first->delay, 0);
}

TEST(DelayHostingTest, RemainingDelayOfExactlyFiveIsDelivered) {
  Session session(2);
  session.state.store(SessionBase::S_OPEN);
  hosting_rig<SessMgr_Hosting> rig;
  rig.request(15005, 0, &session);
  rig.advance(15000);
  const auto due = rig.take_due();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].first->delay, 5);
}

TEST(DelayHostingTest, SlackDecidesWhetherANewRequestReArmsTheTimer) {
  {
    hosting_rig<Flow_Linger_Hosting> rig;
    rig.request(10000);
    rig.request(6000);  // 10000 is more than 6000 + 3000
    EXPECT_EQ(rig.handler().armed_deadline(), 6000);
    rig.advance(6000);
    EXPECT_EQ(times_of(rig.take_due()), (std::vector<int64_t>{6000}));
    rig.advance(4000);
    EXPECT_EQ(times_of(rig.take_due()), (std::vector<int64_t>{10000}));
  }
  {
    hosting_rig<Flow_Linger_Hosting> rig;
    rig.request(10000);
    rig.request(8000);  // 10000 is not more than 11000
    EXPECT_EQ(rig.handler().armed_deadline(), 10000);
    rig.advance(8000);
    EXPECT_TRUE(rig.take_due().empty());
    rig.advance(2000);
    EXPECT_EQ(times_of(rig.take_due()), (std::vector<int64_t>{10000, 10000}));
  }
  {
    hosting_rig<Flows_Timeout_Hosting> rig;
    rig.request(100);
    rig.request(95);
    EXPECT_EQ(rig.handler().armed_deadline(), 100);
    rig.request(89);
    EXPECT_EQ(rig.handler().armed_deadline(), 89);
  }
}

TEST(DelayHostingTest, InstanceRulesForDueTasks) {
  {
    // The send-flow side of an open session waits for the retransmission
    // deadline of its flows.
    Session session(2);
    session.state.store(SessionBase::S_OPEN);
    hosting_rig<Flows_Timeout_Hosting> rig;
    ensure_send_flows(session).arm();  // 600 ms
    rig.request(100, 0, &session);
    rig.advance(100);
    EXPECT_TRUE(rig.take_due().empty());
    rig.advance(500);
    EXPECT_EQ(times_of(rig.take_due()), (std::vector<int64_t>{600}));
  }
  {
    // An initiator session whose handshake is over comes back at once.
    Session session(2);
    hosting_rig<HSMgr_Hosting> rig;
    session.initiator = 1;
    session.state.store(SessionBase::S_OPEN);
    rig.request(30000, 0, &session);
    rig.advance(15000);
    EXPECT_EQ(times_of(rig.take_due()), (std::vector<int64_t>{15000}));
  }
  {
    hosting_rig<IORecv_Hosting> rig;
    rig.request(5000);
    rig.request(5000);
    rig.advance(5000);
    EXPECT_EQ(rig.take_due().size(), 2u);
  }
}

TEST(DelayHostingTest, ExitRecyclesWaitingTasksAndCancelsTheTimer) {
  hosting_rig<SessMgr_Hosting> rig;
  rig.request(100);
  rig.request(200);
  rig.request(300);
  const size_t recycled = rig.recycled_requests();
  rig.exit();
  EXPECT_EQ(rig.recycled_requests(), recycled + 3);
  rig.advance(1000);
  EXPECT_TRUE(rig.take_due().empty());
  EXPECT_FALSE(rig.handler().armed());
  // Every timeout notify is back in its pool: cancelled waits included.
  EXPECT_EQ(rig.timeout_pool_available(), rig.timeout_pool_created());
}

TEST(TimeoutHandlerTest, ArmsReArmsAndCancels) {
  core::common::ScopedManualClock clock;
  boost::asio::io_context io;
  cache_queue_singlethread_t<timeout_notify> back;
  handler_t::async_handler<Timeout_Handler> timer(io);
  timer.output().bind_as_outqueue(back);
  auto run = [&] {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  };
  // The next notice handed back, running the loop until one comes: a single
  // short run can end before the loop has turned on a busy machine.
  auto next = [&]() -> timeout_notify* {
    timeout_notify* got = nullptr;
    core::common::runUntil(io, [&] { return (got = back.pop()) != nullptr; });
    return got;
  };

  timeout_notify* first = timer.alloc();
  first->delay = 300;
  timer.push(first);
  timeout_notify* second = timer.alloc();
  second->delay = 500;
  timer.push(second);  // supersedes the first wait
  ASSERT_EQ(next(), first);
  EXPECT_EQ(first->cancelled, 1);
  EXPECT_EQ(back.pop(), nullptr);

  clock->advanceMillis(499);
  run();
  EXPECT_EQ(back.pop(), nullptr);
  clock->advanceMillis(1);
  ASSERT_EQ(next(), second);
  EXPECT_EQ(second->cancelled, 0);

  timeout_notify* third = timer.alloc();
  third->delay = 100;
  timer.push(third);
  timeout_notify* cancel = timer.alloc();
  cancel->cancelled = 1;
  const size_t available = back.pool().available();
  timer.push(cancel);
  EXPECT_EQ(back.pool().available(), available + 1);  // recycled at once
  ASSERT_EQ(next(), third);
  EXPECT_EQ(third->cancelled, 1);
}

}  // namespace
}  // namespace rtmfplib::impl

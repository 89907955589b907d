#include "rtmfplib/source/rtmfpstack/include/handler_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtmfplib/source/rtmfpstack/include/tasks.h"
#include "rtmfplib/source/rtmfpstack/sources/stack_test_support.h"

namespace rtmfplib {
namespace {

using handler_t::handler_core;
using handler_t::type_list;
using impl::cache_queue_singlethread_t;
using testing::log_capture;

struct item {
  int value = 0;
  session_ref session;
};

struct other_item {
  int value = 0;
};

using item_queue = cache_queue_singlethread_t<item>;
using shared_item_queue = cache_queue_singlethread_t<item, queue::Alloc_aggre_scheme>;

// Records what it handles; a value listed in fail raises a handler failure,
// in again pushes value + 100 into its own output, in keep keeps the task.
struct recorder {
  std::vector<int> handled;
  std::vector<int> fail;
  std::vector<int> again;
  std::vector<int> keep;
  std::vector<int> trigger_results;

  static bool listed(const std::vector<int>& values, int v) {
    for (int x : values) {
      if (x == v) return true;
    }
    return false;
  }

  template <typename Outputs, typename Collections>
  bool handle(item& task, Outputs& outputs, Collections&) {
    handled.push_back(task.value);
    if (listed(fail, task.value)) throw impl::flow_notexist_fail();
    if (listed(again, task.value)) {
      auto& out = std::get<0>(outputs);
      item* next = out.alloc();
      next->value = task.value + 100;
      out.push(next);
      trigger_results.push_back(out.trigger());
    }
    return !listed(keep, task.value);
  }
};

using recorder_core =
    handler_core<handler_t::policies::standard, recorder, type_list<item>, type_list<item>, type_list<>>;

void push(item_queue& queue, int value) {
  item* task = queue.alloc();
  task->value = value;
  queue.push(task);
}

TEST(HandlerCoreTest, ReentrantTriggerReturnsZeroAndTheRunningLoopTakesTheTask) {
  item_queue queue;
  recorder_core core;
  core.handler().again = {1};
  core.output<0>().bind_as_outqueue(queue);
  core.output<0>().bind_trigger([&] { return core.run_all<0>(queue); });
  push(queue, 1);
  push(queue, 2);
  EXPECT_EQ(core.run_all<0>(queue), 3);
  EXPECT_EQ(core.handler().handled, (std::vector<int>{1, 2, 101}));
  EXPECT_EQ(core.handler().trigger_results, (std::vector<int>{0}));
  EXPECT_FALSE(core.running<0>());
  EXPECT_EQ(queue.pool().available(), queue.pool().created());

  push(queue, 5);
  push(queue, 6);
  EXPECT_EQ(core.run_one<0>(queue), 1);
  EXPECT_EQ(queue.size(), 1u);
}

TEST(HandlerCoreTest, EachFailureCostsOneTaskAndOneLine) {
  log_capture log;
  item_queue queue;
  recorder_core core;
  core.handler().fail = {1, 3};
  for (int v = 1; v <= 4; ++v) push(queue, v);
  EXPECT_EQ(core.run_all<0>(queue), 4);
  EXPECT_EQ(core.handler().handled, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(log.count("Catch handler error, reason: Flow not exist"), 2u);
  EXPECT_EQ(queue.pool().available(), queue.pool().created());
}

// Takes the failed tasks of another handler.
struct exception_sink {
  std::vector<int> handled;
  bool fail = false;
  template <typename Outputs, typename Collections>
  void handle(item& task, Outputs&, Collections&) {
    handled.push_back(task.value);
    if (fail) throw impl::no_session_fail();
  }
};

TEST(HandlerCoreTest, FailedTaskGoesToTheBoundExceptionHandler) {
  log_capture log;
  item_queue queue;
  shared_item_queue failed(queue.pool());
  recorder_core core;
  handler_core<handler_t::policies::out_terminal, exception_sink, type_list<item>, type_list<>, type_list<>> sink;
  core.handler().fail = {2};
  core.exception_adapter<0>().bind_as_outqueue(failed);
  core.exception_adapter<0>().bind_trigger([&] { return sink.run_all<0>(failed); });
  for (int v = 1; v <= 3; ++v) push(queue, v);
  core.run_all<0>(queue);
  EXPECT_EQ(sink.handler().handled, (std::vector<int>{2}));
  EXPECT_FALSE(log.contains("Catch handler error, reason: Flow not exist"));

  // A failure in the exception handler is logged by its own loop.
  sink.handler().fail = true;
  push(queue, 2);
  core.run_all<0>(queue);
  EXPECT_TRUE(log.contains("Catch handler error, reason: Session is not exist anymore"));
  EXPECT_EQ(queue.pool().available(), queue.pool().created());
}

TEST(HandlerCoreTest, KeptTasksAreNotRecycled) {
  item_queue queue;
  recorder_core core;
  core.handler().keep = {1};
  push(queue, 1);
  push(queue, 2);
  core.run_all<0>(queue);
  EXPECT_EQ(queue.pool().created(), 2u);
  EXPECT_EQ(queue.pool().available(), 1u);
}

// Pushes two tasks into a one-slot output without a trigger.
struct double_pusher {
  int handled = 0;
  template <typename Outputs, typename Collections>
  void handle(item&, Outputs& outputs, Collections&) {
    ++handled;
    auto& out = std::get<0>(outputs);
    out.push(out.alloc());
    out.push(out.alloc());
  }
};

TEST(HandlerCoreTest, PushIntoAnOccupiedOneSlotQueueLeavesTheLoop) {
  item_queue queue;
  impl::cache_single_element_queue_t<item> slot;
  handler_core<handler_t::policies::standard, double_pusher, type_list<item>, type_list<item>, type_list<>> core;
  core.output<0>().bind_as_outqueue(slot);
  push(queue, 1);
  push(queue, 2);
  EXPECT_THROW(core.run_all<0>(queue), queue::queue_overflow);
  EXPECT_EQ(core.handler().handled, 1);
  EXPECT_FALSE(core.running<0>());
  EXPECT_EQ(queue.size(), 1u);  // the next task waits
}

// Sends even values to its output marked 0 and odd ones to the one marked 1.
struct splitter {
  template <typename Outputs, typename Collections>
  void handle(item& task, Outputs& outputs, Collections&) {
    auto& out = (task.value % 2 == 0) ? std::get<0>(outputs) : std::get<1>(outputs);
    item* copy = out.alloc();
    copy->value = task.value;
    out.push(copy);
  }
};

// Collects values into a list.
struct collector {
  std::vector<int> values;
  template <typename Outputs, typename Collections>
  void handle(item& task, Outputs&, Collections&) {
    values.push_back(task.value);
  }
};

TEST(HandlerCoreTest, MarkedOutputsOfOneTypeReachDifferentConsumersDepthFirst) {
  using handler_t::markedtask;
  using collector_core =
      handler_core<handler_t::policies::out_terminal, collector, type_list<item>, type_list<>, type_list<>>;
  item_queue input;
  shared_item_queue evens_queue(input.pool()), odds_queue(input.pool());
  handler_core<handler_t::policies::standard, splitter, type_list<item>,
               type_list<markedtask<item, 0>, markedtask<item, 1>>, type_list<>>
      split;
  collector_core evens, odds;
  std::vector<int> order;
  split.output<0>().bind_as_outqueue(evens_queue);
  split.output<0>().bind_trigger([&] {
    order.push_back(0);
    return evens.run_all<0>(evens_queue);
  });
  split.output<1>().bind_as_outqueue(odds_queue);
  split.output<1>().bind_trigger([&] {
    order.push_back(1);
    return odds.run_all<0>(odds_queue);
  });
  for (int v = 1; v <= 4; ++v) push(input, v);
  split.run_all<0>(input);
  EXPECT_EQ(evens.handler().values, (std::vector<int>{2, 4}));
  EXPECT_EQ(odds.handler().values, (std::vector<int>{1, 3}));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 0, 1, 0, 1, 0, 1}));  // both outputs after every task
  EXPECT_EQ(input.pool().available(), input.pool().created());
}

TEST(TaskQueueTest, PooledQueueCompactsOnlyPast10240Entries) {
  item_queue queue;
  std::vector<item> storage(10241);
  for (int i = 0; i < 10240; ++i) queue.push(&storage[static_cast<size_t>(i)]);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(queue.pop(), &storage[static_cast<size_t>(i)]);
  EXPECT_EQ(queue.array_length(), 10240u);
  queue.push(&storage[10240]);
  EXPECT_EQ(queue.size(), 241u);
  EXPECT_EQ(queue.array_length(), 241u);
  EXPECT_EQ(queue.read_index(), 0u);
  EXPECT_EQ(queue.pop(), &storage[10000]);

  item_queue fresh;
  for (size_t i = 0; i < storage.size(); ++i) fresh.push(&storage[i]);
  fresh.push(&storage[0]);
  EXPECT_EQ(fresh.array_length(), 10242u);  // nothing read, nothing dropped
  while (fresh.pop() != nullptr) {
  }
  EXPECT_EQ(fresh.array_length(), 0u);
}

TEST(TaskQueueTest, RecyclingReleasesTheSessionReference) {
  Session session(2);
  item_queue queue;
  item* task = queue.alloc();
  task->session = session_ref(&session);
  EXPECT_EQ(session.ref_count(), 1);
  queue.free(task);
  EXPECT_EQ(session.ref_count(), 0);
  EXPECT_EQ(queue.alloc(), task);  // back from the pool, reset
  EXPECT_FALSE(task->session);
}

TEST(TaskQueueTest, SingleElementQueueHoldsOneTask) {
  impl::single_element_queue_t<other_item> queue;
  other_item* task = queue.alloc();
  task->value = 7;
  queue.push(task);
  EXPECT_THROW(queue.push(task), queue::queue_overflow);
  EXPECT_EQ(queue.pop(), task);
  EXPECT_EQ(queue.pop(), nullptr);
  queue.free(task);
  EXPECT_EQ(queue.alloc()->value, 0);
}

TEST(TaskQueueDeathTest, SecondAllocationOfTheOneElementIsAProgrammingError) {
  impl::single_element_queue_t<other_item> queue;
  queue.alloc();
  EXPECT_DEATH(queue.alloc(), "Assert failed: !b_alloced");
}

TEST(TaskQueueTest, UnboundAdapterTriggersNothing) {
  handler_t::queue_adapter<item> adapter;
  EXPECT_EQ(adapter.trigger(), 0);
  EXPECT_FALSE(adapter.bound());
}

}  // namespace
}  // namespace rtmfplib

/*
 * Checks how notifications travel from the queue through the core to a session, and who releases
 * what they carry. The fixture's recording sessions write their calls into one shared list, so a
 * test can compare the order of calls even across several sessions. A typical test fills
 * notifications from the queue's allocator, pushes them, calls deliver() and then looks at the
 * list and at weak pointers to the messages. Further tests cover the task allocators, the weak
 * session visitor and the message type by themselves.
 */
#include "rtmfplib/source/rtmfpstack/include/interface_tasks.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rtmfplib/source/rtmfpstack/include/stack_if_message.h"
#include "rtmfplib/source/rtmfpstack/sources/stack_test_support.h"

namespace rtmfplib {
namespace {

using namespace stack_if;
using message_v1 = stack_if::st::stack_if_message_v1;
using testing::log_capture;

// Records the calls the notification handler makes on it.
class recording_session : public interface_session {
 public:
  // The list is held by reference and must outlive the session; sessions sharing one list show
  // their relative order.
  explicit recording_session(std::vector<std::string>& calls, std::string name)
      : calls_(calls), name_(std::move(name)) {}

  void on_sessconn(stacknotify_sessconn& n) override { record("sessconn " + std::to_string(n.session_id)); }
  void on_sessclose(stacknotify_sessclose& n) override { record("sessclose " + std::to_string(n.errcode)); }
  void on_writemsg(stacknotify_writemsg& n) override { record("writemsg " + std::to_string(n.flow_id)); }
  void on_readmsg(stacknotify_readmsg& n) override {
    record("readmsg " + std::to_string(n.flow_id));
    // When the flag is set, the session takes the message and has to release it itself. Otherwise
    // the message stays with the notification and goes when that is deleted.
    if (take_messages) n.take_message()->release();
  }
  void on_firstreadmsg(stacknotify_firstreadmsg& n) override {
    record("firstreadmsg " + std::to_string(n.metadata));
  }
  void on_flowexc(stacknotify_flowexc& n) override { record("flowexc " + std::to_string(n.errcode)); }
  void on_bind_peer(interface_session* fresh) override {
    record("bind_peer");
    // Only the raw pointer is kept, so the test has to keep the new session alive by other means.
    bound = fresh;
  }
  void release() override { record("release"); }

  bool take_messages = false;
  interface_session* bound = nullptr;
  std::function<void()> during_call;

 private:
  void record(const std::string& call) {
    // The call is listed before the hook runs, so a hook sees a list that already includes the
    // current call, and a throwing hook still leaves its entry.
    calls_.push_back(name_ + ": " + call);
    if (during_call) during_call();
  }

  std::vector<std::string>& calls_;
  std::string name_;
};

class NotifyHandlerTest : public ::testing::Test {
 protected:
  std::shared_ptr<recording_session> make_session(const std::string& name) {
    return std::make_shared<recording_session>(calls, name);
  }

  // A heap visitor referring to the session.
  static Interface_Sess_Visitor* visitor_of(const std::shared_ptr<recording_session>& session) {
    // The local visitor only serves to bind the session. The notification gets the heap clone,
    // which it can free, and neither of them keeps the session alive.
    heap_visitor own;
    own.bind(std::weak_ptr<interface_session>(session));
    return own.clone();
  }

  // Returns how many notifications were handled, including those that were dropped or whose
  // session call failed.
  int deliver() { return core.run_all<0>(queue); }

  std::vector<std::string> calls;
  Interface_Notify_Queue queue;
  impl::Stack_Interface_Notify_Core core;
};

TEST_F(NotifyHandlerTest, EachNotificationReachesItsSessionInOrder) {
  auto session = make_session("s");
  session->take_messages = true;
  Interface_Notify_Alloc& alloc = queue.get_alloc();

  auto* connected = alloc.alloc_sessconn();
  // An even id marks a session opened from this side, so the event goes straight to the bound
  // session and no responder is opened.
  connected->session_id = 2;
  connected->embedded.bind(std::weak_ptr<interface_session>(session));
  queue.push(connected);
  auto* written = alloc.alloc_writemsg();
  written->visitor = visitor_of(session);
  written->flow_id = 3;
  queue.push(written);
  auto* first = alloc.alloc_firstreadmsg();
  first->visitor = visitor_of(session);
  first->message = message_v1::create();
  first->metadata = 66;
  queue.push(first);
  auto* read = alloc.alloc_readmsg();
  read->visitor = visitor_of(session);
  read->message = message_v1::create();
  read->flow_id = 5;
  queue.push(read);
  auto* exception = alloc.alloc_flowexc();
  exception->visitor = visitor_of(session);
  exception->errcode = 7;
  queue.push(exception);
  auto* closed = alloc.alloc_sessclose();
  closed->errcode = 110;
  // Connect and close notifications carry a visitor inside themselves, so it is bound in place
  // where the others receive a clone.
  closed->embedded.bind(std::weak_ptr<interface_session>(session));
  queue.push(closed);

  // Six notifications were pushed, and the list must show them in the order of pushing, each with
  // the field that its method records.
  EXPECT_EQ(deliver(), 6);
  EXPECT_EQ(calls, (std::vector<std::string>{"s: sessconn 2", "s: writemsg 3", "s: firstreadmsg 66", "s: readmsg 5",
                                             "s: flowexc 7", "s: sessclose 110"}));
  EXPECT_EQ(queue.size(), 0u);
}

TEST_F(NotifyHandlerTest, MessageForAReleasedSessionIsReleasedWithTheNotification) {
  auto session = make_session("s");
  auto* read = queue.get_alloc().alloc_readmsg();
  read->visitor = visitor_of(session);
  message_v1* message = message_v1::create();
  // The weak pointer shows when the message is really destroyed without keeping it alive.
  const std::weak_ptr<message_v1> alive = message->shared();
  read->message = message;
  queue.push(read);
  // The session ends after the push, so its visitor locks to null at delivery and no method is
  // called, yet the notification is still counted and freed.
  session.reset();
  EXPECT_EQ(deliver(), 1);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(alive.expired());
}

TEST_F(NotifyHandlerTest, UntakenMessageIsReleasedAndQueuedNotificationsGoWithTheQueue) {
  auto session = make_session("s");
  std::weak_ptr<message_v1> delivered_alive, queued_alive;
  {
    // The inner scope lets the queue be destroyed while it still holds a notification.
    Interface_Notify_Queue local;
    message_v1* delivered = message_v1::create();
    delivered_alive = delivered->shared();
    auto* read = local.get_alloc().alloc_readmsg();
    read->visitor = visitor_of(session);
    read->message = delivered;
    local.push(read);
    core.run_all<0>(local);
    EXPECT_EQ(calls, (std::vector<std::string>{"s: readmsg 0"}));
    // The session left the message alone, so freeing the delivered notification released it.
    EXPECT_TRUE(delivered_alive.expired());

    message_v1* queued = message_v1::create();
    queued_alive = queued->shared();
    // This one is never delivered. It needs no visitor, because destroying the queue only frees
    // it.
    auto* waiting = local.get_alloc().alloc_readmsg();
    waiting->message = queued;
    local.push(waiting);
  }
  EXPECT_TRUE(queued_alive.expired());
}

TEST_F(NotifyHandlerTest, UnknownNotificationTypeIsDropped) {
  log_capture log;
  struct unknown : stack_async_op_task {
    explicit unknown(bool& deleted) : deleted_(deleted) {}
    ~unknown() override { deleted_ = true; }
    // One above 106, the last type the handler knows.
    uint32_t optype() const override { return 107; }
    bool& deleted_;
  };
  bool deleted = false;
  queue.push(new unknown(deleted));
  // A dropped notification still counts as handled, and it is deleted like any other.
  EXPECT_EQ(deliver(), 1);
  EXPECT_TRUE(log.contains("Unknown notification type 107"));
  EXPECT_TRUE(deleted);
}

TEST_F(NotifyHandlerTest, PeerOpenedSessionIsAnnouncedThroughItsServerSession) {
  auto server = make_session("server");
  // The handler works with a raw pointer, so this list owns the opened sessions and keeps them
  // valid for the checks below.
  std::vector<std::shared_ptr<recording_session>> opened;
  core.handler().set_open_responder_session([&](int32_t id) -> interface_session* {
    opened.push_back(make_session("peer " + std::to_string(id)));
    return opened.back().get();
  });

  auto* connected = queue.get_alloc().alloc_sessconn();
  connected->session_id = 3;
  connected->embedded.bind(std::weak_ptr<interface_session>(server));
  queue.push(connected);
  deliver();
  ASSERT_EQ(opened.size(), 1u);
  // The new session gets its connect event first, and only then is it announced to the server
  // session.
  EXPECT_EQ(calls, (std::vector<std::string>{"peer 3: sessconn 3", "server: bind_peer"}));
  EXPECT_EQ(server->bound, opened[0].get());

  // Its server session is gone: the new session is created and released
  // again; no event.
  calls.clear();
  auto* orphan = queue.get_alloc().alloc_sessconn();
  orphan->session_id = 5;
  orphan->embedded.bind(std::weak_ptr<interface_session>(server));
  queue.push(orphan);
  // Dropping the server after the push leaves the queued visitor with an expired reference.
  server.reset();
  deliver();
  EXPECT_EQ(calls, (std::vector<std::string>{"peer 5: sessconn 5", "peer 5: release"}));
}

TEST_F(NotifyHandlerTest, FailureInASessionCallCostsOnlyThatNotification) {
  log_capture log;
  auto session = make_session("s");
  session->during_call = [&] {
    // The list holds one entry during the first call and two during the second, so only the first
    // call throws.
    if (calls.size() == 1) throw impl::flow_notexist_fail();
  };
  for (uint64_t flow : {1, 2}) {
    auto* written = queue.get_alloc().alloc_writemsg();
    written->visitor = visitor_of(session);
    written->flow_id = flow;
    queue.push(written);
  }
  // The exception is caught for each notification separately: both are counted, both calls took
  // place, and the log has one error line.
  EXPECT_EQ(deliver(), 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"s: writemsg 1", "s: writemsg 2"}));
  EXPECT_EQ(log.count("Catch handler error, reason: Flow not exist"), 1u);
}

TEST_F(NotifyHandlerTest, DeliveringFromInsideAnEventReturnsZero) {
  auto session = make_session("s");
  std::vector<int> nested;
  // Runs inside the session's method, while the outer delivery is still working on the same queue.
  session->during_call = [&] { nested.push_back(deliver()); };
  for (uint64_t flow : {1, 2}) {
    auto* written = queue.get_alloc().alloc_writemsg();
    written->visitor = visitor_of(session);
    written->flow_id = flow;
    queue.push(written);
  }
  // The nested calls take nothing from the queue, so the outer run still handles both
  // notifications itself.
  EXPECT_EQ(deliver(), 2);
  EXPECT_EQ(nested, (std::vector<int>{0, 0}));
}

TEST(NotifyHandlerDeathTest, TaskBelowTheNotificationRangeIsAProgrammingError) {
  Interface_Notify_Queue queue;
  impl::Stack_Interface_Notify_Core core;
  // A task type, with number 3, placed in the notification queue to trip the assertion. The death
  // check runs the delivery in a child process, so in the parent the task stays queued and goes
  // with the queue.
  queue.push(new stacktask_closesess());
  EXPECT_DEATH(core.run_all<0>(queue), "Assert failed: optype >= stack_async_op_task::NOTIFY_BEGIN");
}

TEST(InterfaceTaskTest, AllocatorsGiveEmptyTasksWithTheirTypes) {
  Interface_Task_Alloc alloc;
  struct Case {
    stack_async_op_task* task;
    uint32_t optype;
  } cases[] = {
      {alloc.alloc_conn(), 1},     {alloc.alloc_connpeer(), 2}, {alloc.alloc_closesess(), 3},
      {alloc.alloc_writemsg(), 5}, {alloc.alloc_firstwritemsg(), 6}, {alloc.alloc_dropmsg(), 7},
      {alloc.alloc_closeflow(), 8}, {alloc.alloc_bindpeer(), 9},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.task, nullptr);
    EXPECT_EQ(c.task->optype(), c.optype);
    // Freed through the base pointer, which relies on the virtual destructor to clean up the
    // actual type.
    alloc.free(c.task);
  }

  // A write task owns its message; the bindpeer task its visitor clone.
  auto* write = alloc.alloc_writemsg();
  EXPECT_EQ(write->message, nullptr);
  message_v1* message = message_v1::create();
  const std::weak_ptr<message_v1> alive = message->shared();
  write->message = message;
  alloc.free(write);
  EXPECT_TRUE(alive.expired());

  auto* conn = alloc.alloc_conn();
  // The visitor of a connect task points into the task itself, so it lives and ends with it.
  EXPECT_EQ(conn->visitor, &conn->embedded);
  EXPECT_TRUE(conn->url.empty());
  alloc.free(conn);
}

TEST(InterfaceVisitorTest, WeakReferenceLockedForACall) {
  std::vector<std::string> calls;
  auto session = std::make_shared<recording_session>(calls, "s");
  stack_if::embedded_visitor embedded;
  // A visitor that was never bound locks to null.
  EXPECT_EQ(embedded.lock(), nullptr);
  embedded.bind(std::weak_ptr<interface_session>(session));
  Interface_Sess_Visitor* copy = embedded.clone();
  stack_if::embedded_visitor assigned;
  // Takes over the weak reference only; the two visitors can be freed independently.
  assigned.assign(copy);

  interface_session* locked = copy->lock();
  EXPECT_EQ(locked, session.get());
  const std::weak_ptr<recording_session> watch = session;
  // Drops the test's own reference, leaving the lock as the last owner until unlock().
  session.reset();
  EXPECT_FALSE(watch.expired());  // held while locked
  copy->unlock();
  EXPECT_TRUE(watch.expired());
  // The assigned visitor referred to the same session, so it finds it gone as well.
  EXPECT_EQ(assigned.lock(), nullptr);
  assigned.assign(nullptr);
  copy->free();

  // An empty weak pointer is refused with an exception instead of being stored as a dead
  // reference.
  EXPECT_THROW(embedded.bind(std::weak_ptr<interface_session>()), std::bad_weak_ptr);
}

TEST(StackMessageTest, NewMessagesAreEmptyWithReservedRoomAndConsecutiveIds) {
  message_v1* first = message_v1::create();
  message_v1* second = message_v1::create();
  // Holds only while no other message is created between the two create() calls.
  EXPECT_EQ(second->id(), first->id() + 1);
  EXPECT_EQ(first->get_id(), first->id());
  EXPECT_EQ(first->size(), 0u);
  // An empty message reports null data although its buffer exists, so code that fills a message
  // has to use buffer().
  EXPECT_EQ(first->data(), nullptr);
  EXPECT_NE(first->buffer(), nullptr);
  EXPECT_GE(first->capacity(), 10240u);

  first->resize(3);
  first->buffer()[0] = 9;
  // Growing from 3 to 5 keeps the 9 already written and fills the new bytes with zero.
  first->resize(5);
  EXPECT_EQ(first->data(), first->buffer());
  EXPECT_EQ(std::vector<uint8_t>(first->buffer(), first->buffer() + 5), (std::vector<uint8_t>{9, 0, 0, 0, 0}));
  first->set_id(77);
  EXPECT_EQ(first->id(), 77u);

  // release() must drop the last strong reference, which the weak pointer then shows.
  const std::weak_ptr<message_v1> alive = first->shared();
  first->release();
  EXPECT_TRUE(alive.expired());
  second->release();
}

}  // namespace
}  // namespace rtmfplib

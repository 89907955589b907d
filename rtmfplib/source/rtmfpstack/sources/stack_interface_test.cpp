// The stack interface over a scripted core: the tasks its operations post,
// the events its notifications turn into, the poll loop and the factory.
#include "rtmfplib/source/rtmfpstack/include/stack_if_v1.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtmfplib/source/rtmfpstack/include/asio_netimpl.h"
#include "rtmfplib/source/rtmfpstack/sources/stack_interface_test_support.h"
#include "rtmfplib/source/rtmfpstack/sources/stack_test_support.h"

namespace rtmfplib {
namespace {

using testing::log_capture;
using testing::recording_events;
using namespace stack_if;

// What a scripted core saw and does; it outlives the stack that owns the
// core.
struct scripted_core_state {
  // Guards `posted` where the queue appends and where the fixture filters it. Several tests read
  // `posted` directly without the lock.
  std::mutex mutex;
  // Owns the recorded tasks and drops none before the state itself goes. Raw pointers handed out
  // by the fixture's `posted()` and `visitor_of()` therefore stay valid while the vector grows,
  // even after the session concerned is closed or released.
  std::vector<std::unique_ptr<stack_async_op_task>> posted;
  // Null until the core's `init` runs; the push helpers go through this pointer, so they need a
  // live stack first.
  Interface_Notify_Queue* notifications = nullptr;
  Interface_Msg_Alloc* messages = nullptr;
  // Left empty, the core reports an idle pass. A test installs a function here to return a work
  // count, set an error or throw.
  std::function<int(int* error)> on_poll;
  int polls = 0;
  bool shut_down = false;
};

// Stands in for the real core: it opens no sockets and answers nothing by itself. Operations of
// the stack end up as recorded tasks, and a test plays the far side by pushing notifications into
// the queue that `init` handed over.
class scripted_core final : public Core_Interface {
 public:
  explicit scripted_core(scripted_core_state& state) : state_(state) {}
  void init(Interface_Notify_Queue& notifications) override { state_.notifications = &notifications; }
  Interface_Task_Queue& get_task_q(Interface_Task_Alloc& tasks) override {
    // Must be set before `get_alloc` is used, because that method dereferences the pointer without
    // a check.
    queue_.alloc = &tasks;
    return queue_;
  }
  void set_msg_alloc(Interface_Msg_Alloc& messages) override { state_.messages = &messages; }
  void shutdown() override { state_.shut_down = true; }
  int poll(int* error) override {
    ++state_.polls;
    return state_.on_poll ? state_.on_poll(error) : 0;
  }

 private:
  struct recording_queue final : Interface_Task_Queue {
    explicit recording_queue(scripted_core_state& state) : state(state) {}
    Interface_Task_Alloc& get_alloc() override { return *alloc; }
    void post(stack_async_op_task* task) override {
      std::lock_guard<std::mutex> lock(state.mutex);
      // The raw task becomes owned by the recorder here, so the poster must not delete it. Nothing
      // is executed, and order in the vector is posting order.
      state.posted.emplace_back(task);
    }
    scripted_core_state& state;
    Interface_Task_Alloc* alloc = nullptr;
  };

  scripted_core_state& state_;
  // Declared after `state_` because its initializer reads that reference, and members are
  // initialized in declaration order.
  recording_queue queue_{state_};
};

const uint8_t* test_peer_id() {
  // Static storage keeps the 32 bytes alive until the process ends, so the pointer can be captured
  // by lambdas or passed on without a lifetime concern.
  static const std::string id(32, 'p');
  return reinterpret_cast<const uint8_t*>(id.data());
}

// Runs one stack over the scripted core. A typical test makes a session, triggers an operation,
// looks at the posted task, pushes the matching notification and polls to see the resulting event.
// The helpers are public because lambdas in the test cases reach them through a plain reference to
// the fixture.
class StackInterfaceTest : public ::testing::Test {
 public:
  void TearDown() override {
    // Runs before the fixture's members are destroyed. A test that releases a session itself must
    // first or afterwards take it out of `held`, otherwise this loop releases it a second time.
    for (rtmfpstack::Session* session : held) session->release();
  }

  // Null events leave the session in `JUST_CREATE`; otherwise `set_events` moves it to `READY`,
  // from which it can connect. Either way the session goes to the back of `held`, a position the
  // wrong-state test relies on.
  rtmfpstack::Session* new_session(recording_events* events) {
    rtmfpstack::Session* session = stack->create_session();
    held.push_back(session);
    if (events != nullptr) {
      EXPECT_EQ(session->set_events(events), 0);
    }
    return session;
  }
  int32_t id_of(rtmfpstack::Session* session) { return static_cast<stack_interface_session*>(session)->session_id(); }
  int32_t state_of(rtmfpstack::Session* session) { return static_cast<stack_interface_session*>(session)->state(); }

  // The posted tasks of one type, in order.
  template <typename T>
  std::vector<T*> posted(uint32_t optype) {
    std::lock_guard<std::mutex> lock(core.mutex);
    std::vector<T*> found;
    for (const auto& task : core.posted) {
      // The cast is unchecked, so `T` has to match `optype`. The pairs used here are 1 for
      // `stacktask_conn`, 2 for `stacktask_connpeer`, 3 for `stacktask_closesess` and 9 for
      // `stacktask_bindpeer`.
      if (task->optype() == optype) found.push_back(static_cast<T*>(task.get()));
    }
    return found;
  }
  // The visitor the connect of the session carried.
  const Interface_Sess_Visitor* visitor_of(rtmfpstack::Session* session) {
    // Looks in the recorded tasks, not in the session, so it also works after a close. The session
    // must not have been released yet, since its id is read. Accepted sessions are not found here
    // because they post a bind and no connect.
    for (auto* task : posted<stacktask_conn>(1)) {
      if (task->session_id == id_of(session)) return task->visitor;
    }
    for (auto* task : posted<stacktask_connpeer>(2)) {
      if (task->session_id == id_of(session)) return task->visitor;
    }
    ADD_FAILURE() << "session " << id_of(session) << " never connected";
    return nullptr;
  }

  // Notifications as the core would push them.
  void push_sessconn(const Interface_Sess_Visitor* visitor, int32_t session_id, uint16_t port = 1935) {
    stacknotify_sessconn* notify = core.notifications->get_alloc().alloc_sessconn();
    notify->embedded.assign(visitor);
    notify->session_id = session_id;
    notify->near_peer_id = std::string(32, 'n');
    notify->far_peer_id = std::string(32, 'f');
    notify->near_nonce = "near nonce";
    notify->far_nonce = "far nonce";
    notify->address = make_address("127.0.0.1", port);
    core.notifications->push(notify);
  }
  void push_sessclose(const Interface_Sess_Visitor* visitor, int32_t errcode) {
    stacknotify_sessclose* notify = core.notifications->get_alloc().alloc_sessclose();
    notify->embedded.assign(visitor);
    notify->errcode = errcode;
    core.notifications->push(notify);
  }
  void push_written(const Interface_Sess_Visitor* visitor, uint64_t flow, int32_t errcode) {
    stacknotify_writemsg* notify = core.notifications->get_alloc().alloc_writemsg();
    // The notification gets its own clone, since the original still belongs to the recorded
    // connect task.
    notify->visitor = visitor->clone();
    notify->flow_id = flow;
    notify->errcode = errcode;
    core.notifications->push(notify);
  }
  // Resizes before copying so the buffer has room for the text. The caller holds the message until
  // a write accepts it; a refused write leaves the release to the caller.
  rtmfpstack::Message* message_of(const std::string& text) {
    rtmfpstack::Message* message = stack->create_message();
    message->resize(static_cast<uint32_t>(text.size()));
    std::copy(text.begin(), text.end(), message->buffer());
    return message;
  }
  // A message on a stack flow; first: the flow's first, with its metadata and
  // the interface flow it answers (-1: a new flow).
  void push_read(const Interface_Sess_Visitor* visitor, uint64_t stack_flow, const std::string& text,
                 bool first = false, int32_t metadata = 0, int64_t interface_flow = -1) {
    stacknotify_readmsg* notify;
    if (first) {
      // The first message of a flow needs the derived notification type, which adds the metadata
      // and the answered flow. The fields common to both types are filled in below through the
      // base pointer.
      stacknotify_firstreadmsg* opening = core.notifications->get_alloc().alloc_firstreadmsg();
      opening->metadata = metadata;
      opening->interface_flow_id = interface_flow;
      notify = opening;
    } else {
      notify = core.notifications->get_alloc().alloc_readmsg();
    }
    notify->visitor = visitor->clone();
    notify->flow_id = stack_flow;
    notify->message = message_of(text);
    core.notifications->push(notify);
  }
  void push_flowexc(const Interface_Sess_Visitor* visitor, uint64_t flow, int32_t errcode) {
    stacknotify_flowexc* notify = core.notifications->get_alloc().alloc_flowexc();
    notify->visitor = visitor->clone();
    notify->flow_id = flow;
    notify->errcode = errcode;
    core.notifications->push(notify);
  }

  int poll() {
    // Starts at -1 so that a poll which forgets to write the reason fails the check. Tests that
    // expect a nonzero reason call `stack->poll` directly.
    int reason = -1;
    const int n = stack->poll(&reason);
    EXPECT_EQ(reason, 0);
    return n;
  }

  // A session connected to a server, with its events.
  rtmfpstack::Session* connected_server(recording_events& events) {
    rtmfpstack::Session* session = new_session(&events);
    EXPECT_EQ(session->connect("rtmfp://127.0.0.1:1935/app"), 0);
    push_sessconn(visitor_of(session), id_of(session));
    poll();
    EXPECT_TRUE(session->is_connected());
    // Removes the "connected 0" entry, so that tests compare only the events they cause
    // themselves.
    events.calls.clear();
    return session;
  }
  // The server session has to be connected already; through one that is still connecting,
  // `connect_peer` returns 14 and no task would carry a visitor.
  rtmfpstack::Session* connected_peer(rtmfpstack::Session* server, recording_events& events) {
    rtmfpstack::Session* session = new_session(&events);
    EXPECT_EQ(session->connect_peer(server, test_peer_id()), 0);
    push_sessconn(visitor_of(session), id_of(session));
    poll();
    EXPECT_TRUE(session->is_connected());
    events.calls.clear();
    return session;
  }

  log_capture logs;
  // Declared before `stack` so that it is destroyed after it: the core owned by the stack holds a
  // reference to this state and writes to it on shutdown.
  scripted_core_state core;
  std::unique_ptr<stack_if::st::v1> stack = std::make_unique<stack_if::st::v1>(std::make_unique<scripted_core>(core));
  std::vector<rtmfpstack::Session*> held;
};

TEST_F(StackInterfaceTest, ConnectPostsItsTaskAndTheReportBecomesAnEvent) {
  recording_events events;
  rtmfpstack::Session* session = new_session(&events);
  EXPECT_EQ(session->url(), nullptr);
  EXPECT_EQ(session->connect("rtmfp://127.0.0.1:1935/app"), 0);
  const auto conns = posted<stacktask_conn>(1);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]->session_id, id_of(session));
  EXPECT_EQ(conns[0]->url, "rtmfp://127.0.0.1:1935/app");
  ASSERT_NE(session->url(), nullptr);
  EXPECT_EQ(*session->url(), "rtmfp://127.0.0.1:1935/app");
  // Posting the task does not connect the session. The state and the peer data change only when
  // the report is polled.
  EXPECT_FALSE(session->is_connected());
  EXPECT_EQ(session->near_peer_id(), nullptr);

  push_sessconn(conns[0]->visitor, id_of(session), 1935);
  EXPECT_EQ(poll(), 1);  // the notification; the core did nothing
  EXPECT_EQ(events.calls, std::vector<std::string>{"connected 0"});
  EXPECT_TRUE(session->is_connected());
  ASSERT_NE(session->near_peer_id(), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(session->near_peer_id()), 32), std::string(32, 'n'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(session->far_peer_id()), 32), std::string(32, 'f'));
  EXPECT_EQ(*session->near_nonce(), "near nonce");
  EXPECT_EQ(*session->far_nonce(), "far nonce");
  EXPECT_EQ(session->address()->port, 1935);

  // The same close report gives "disconnected" here because the session was connected; before that
  // point it gives "connected" with the error code.
  push_sessclose(conns[0]->visitor, 104);
  poll();
  EXPECT_EQ(events.calls.back(), "disconnected 104");
  EXPECT_FALSE(session->is_connected());
}

TEST_F(StackInterfaceTest, SessionsAndMessagesTakeConsecutiveIds) {
  rtmfpstack::Session* first = new_session(nullptr);
  rtmfpstack::Session* second = new_session(nullptr);
  // Sessions created locally take even ids in steps of two. The odd ones are used for sessions
  // opened by a peer, such as 3, 5 and 7 further down.
  EXPECT_EQ(id_of(first) % 2, 0);
  EXPECT_EQ(id_of(second), id_of(first) + 2);
  EXPECT_TRUE(logs.contains("interface session " + std::to_string(id_of(first)) + " is created as initiator"));

  rtmfpstack::Message* a = stack->create_message();
  rtmfpstack::Message* b = stack->create_message();
  EXPECT_EQ(b->id(), a->id() + 1);
  EXPECT_EQ(a->get_id(), a->id());
  EXPECT_EQ(a->size(), 0u);
  // An empty message has no data to read, yet its buffer pointer is already usable for writing.
  EXPECT_EQ(a->data(), nullptr);
  EXPECT_NE(a->buffer(), nullptr);
  a->release();
  b->release();

  first->release();
  // Without this, `TearDown` would release the first session again.
  held.erase(held.begin());
  // The released session can no longer be asked for its id, so it is derived from the second one,
  // which is two higher.
  EXPECT_TRUE(logs.contains("interface session " + std::to_string(id_of(second) - 2) + " is released"));
}

// Operations in a state that does not allow them change nothing.
TEST_F(StackInterfaceTest, OperationsInTheWrongStateReturnOneOrFourteen) {
  recording_events events;
  rtmfpstack::Session* server = connected_server(events);
  const uint8_t* peer_id = test_peer_id();
  struct wrong_state_case {
    const char* name;
    std::function<int32_t(StackInterfaceTest&, recording_events&)> call;
    int32_t result;
    int32_t state_after;
  };
  const wrong_state_case cases[] = {
      {"connect before set_events",
       [](StackInterfaceTest& t, recording_events&) { return t.new_session(nullptr)->connect("rtmfp://x:1/a"); }, 1,
       stack_interface_session::JUST_CREATE},
      {"set_events twice",
       [](StackInterfaceTest& t, recording_events& e) { return t.new_session(&e)->set_events(&e); }, 1,
       stack_interface_session::READY},
      {"connect twice",
       [](StackInterfaceTest& t, recording_events& e) {
         rtmfpstack::Session* s = t.new_session(&e);
         s->connect("rtmfp://x:1/a");
         return s->connect("rtmfp://x:1/a");
       },
       1, stack_interface_session::CONNECTING},
      {"connect_peer through a connecting server",
       [peer_id](StackInterfaceTest& t, recording_events& e) {
         rtmfpstack::Session* connecting = t.new_session(&e);
         connecting->connect("rtmfp://x:1/a");
         return t.new_session(&e)->connect_peer(connecting, peer_id);
       },
       14, stack_interface_session::READY},
      {"connect_peer through a session of another stack",
       [peer_id](StackInterfaceTest& t, recording_events& e) {
         scripted_core_state other_core;
         stack_if::st::v1 other(std::make_unique<scripted_core>(other_core));
         rtmfpstack::Session* foreign = other.create_session();
         foreign->set_events(&e);
         foreign->connect("rtmfp://x:1/a");
         const int32_t result = t.new_session(&e)->connect_peer(foreign, peer_id);
         // This session was not made through `new_session`, so `TearDown` does not know it and it
         // has to be released here, before its own stack goes out of scope.
         foreign->release();
         return result;
       },
       14, stack_interface_session::READY},
      {"connect_peer on a connecting session",
       [server, peer_id](StackInterfaceTest& t, recording_events& e) {
         rtmfpstack::Session* s = t.new_session(&e);
         s->connect_peer(server, peer_id);
         return s->connect_peer(server, peer_id);
       },
       1, stack_interface_session::CONNECTING},
      {"write while connecting",
       [](StackInterfaceTest& t, recording_events& e) {
         rtmfpstack::Session* s = t.new_session(&e);
         s->connect("rtmfp://x:1/a");
         rtmfpstack::Message* m = t.stack->create_message();
         const int32_t result = s->write_meta(2, m, 2);
         m->release();  // not taken
         return result;
       },
       1, stack_interface_session::CONNECTING},
      {"reserved operation while not connected",
       [](StackInterfaceTest& t, recording_events& e) { return t.new_session(&e)->reserved_op1(nullptr); }, 1,
       stack_interface_session::READY},
  };
  for (const auto& c : cases) {
    const size_t tasks_before = core.posted.size();
    EXPECT_EQ(c.call(*this, events), c.result) << c.name;
    // Checks the most recently created session, so each case must create the session under test
    // last. In the case of the connecting server, for example, the helper session is made first.
    EXPECT_EQ(state_of(held.back()), c.state_after) << c.name;
    // At most the setup's own connect was posted.
    EXPECT_LE(core.posted.size(), tasks_before + 1) << c.name;
  }
  EXPECT_THROW(server->reserved_op2(nullptr), still_not_implied);
}

// A nonzero word below 63 gets 64 added on a server session and 128 on a peer session: 5 becomes
// 69 or 133. The word 63 goes out unchanged, 0 posts a plain write of type 5 without metadata, and
// a word passed by pointer is sent as it is.
TEST_F(StackInterfaceTest, MetadataWordsAreMarkedForTheSessionKind) {
  recording_events server_events, peer_events;
  rtmfpstack::Session* server = connected_server(server_events);
  rtmfpstack::Session* peer = connected_peer(server, peer_events);
  struct metadata_case {
    bool on_server;
    int32_t word;
    bool with_pointer;  // write with a metadata pointer instead of write_meta
    uint32_t optype;
    int32_t sent;
  };
  const metadata_case cases[] = {
      {true, 5, false, 6, 69},   {true, 2, false, 6, 66},  {true, 63, false, 6, 63},
      {true, 0, false, 5, 0},    {false, 5, false, 6, 133}, {false, 1, false, 6, 129},
      {false, 63, false, 6, 63}, {false, 5, true, 6, 5},
  };
  for (const auto& c : cases) {
    rtmfpstack::Session* session = c.on_server ? server : peer;
    const uint64_t flow = session->new_flow_id();
    rtmfpstack::Message* message = message_of("x");
    const int32_t result =
        c.with_pointer ? session->write(flow, message, &c.word) : session->write_meta(flow, message, c.word);
    ASSERT_EQ(result, 0);
    // Nothing else posts between the write and this line, so the last task is the one the write
    // made.
    const auto& task = *core.posted.back();
    EXPECT_EQ(task.optype(), c.optype) << c.word;
    const auto& write = static_cast<const stacktask_writemsg&>(task);
    EXPECT_EQ(write.session_id, id_of(session));
    EXPECT_EQ(write.flow_id, flow);
    // Compares pointers: the task carries the very message that was passed in, not a copy.
    EXPECT_EQ(write.message, message);
    if (c.optype == 6) {
      EXPECT_EQ(static_cast<const stacktask_firstwritemsg&>(task).metadata, c.sent) << c.word;
      // These flows answer no flow of the far side, which is expressed as -1.
      EXPECT_EQ(static_cast<const stacktask_firstwritemsg&>(task).associated, -1);
    }
  }
}

// Two numberings meet here: stack flow ids from the core and interface flow ids shown to the user.
// The session has to keep the pairs, translating incoming messages one way and naming the partner
// flow in outgoing tasks the other way.
TEST_F(StackInterfaceTest, FlowsTheFarSideOpensGetInterfaceIdsAndAnswersNameTheirPair) {
  recording_events events;
  rtmfpstack::Session* server = connected_server(events);
  const Interface_Sess_Visitor* visitor = visitor_of(server);

  // A new flow (stack flow 7) gets the next interface id, 2.
  push_read(visitor, 7, "hello", true, 0x42);
  push_read(visitor, 7, "again");
  // An answer to this side's flow 5 (stack flow 9) keeps that id.
  push_read(visitor, 9, "answer", true, 0x42, 5);
  push_read(visitor, 99, "lost");
  poll();
  // The answer on flow 5 raises no "flow_opened", since this side counts as its opener. The
  // metadata arrives unmodified: 0x42 is 66.
  EXPECT_EQ(events.calls, (std::vector<std::string>{"flow_opened 2 66", "message 2 hello 0", "message 2 again 0",
                                                    "message 5 answer 0"}));
  EXPECT_TRUE(logs.contains("Receive a message from unknonwn flow 99"));
  // The far side's flow used up id 2 from the same counter, and the answer on flow 5 did not move
  // it, so the next id is 3.
  EXPECT_EQ(server->new_flow_id(), 3u);

  // Writing back on flow 2 names stack flow 7; closing flows names their pair.
  ASSERT_EQ(server->write_meta(2, message_of("reply"), 2), 0);
  EXPECT_EQ(static_cast<const stacktask_firstwritemsg&>(*core.posted.back()).associated, 7);
  server->close_flow(5);
  EXPECT_EQ(core.posted.back()->optype(), 8u);
  EXPECT_EQ(static_cast<const stacktask_closeflow&>(*core.posted.back()).associated, 9);
  // A flow without a known partner is still closed through a task; only the association is -1.
  server->close_flow(4);
  EXPECT_EQ(static_cast<const stacktask_closeflow&>(*core.posted.back()).associated, -1);
  EXPECT_EQ(static_cast<const stacktask_closeflow&>(*core.posted.back()).flow_id, 4u);

  events.calls.clear();
  push_written(visitor, 2, 0);
  push_flowexc(visitor, 2, 3);
  poll();
  // The flow comes first in "written" but the error code comes first in "flow_closed", so "3 2"
  // means code 3 on flow 2.
  EXPECT_EQ(events.calls, (std::vector<std::string>{"written 2 0", "flow_closed 3 2"}));
}

TEST_F(StackInterfaceTest, ClosedSessionStaysClosedAndHearsNothingMore) {
  recording_events events;
  rtmfpstack::Session* session = new_session(&events);
  ASSERT_EQ(session->connect("rtmfp://127.0.0.1:1935/app"), 0);
  session->close();
  const auto closes = posted<stacktask_closesess>(3);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]->reason, stacktask_closesess::REASON_CLOSE);
  // The state changes within `close` itself, without waiting for the core to confirm.
  EXPECT_EQ(state_of(session), stack_interface_session::CLOSED);

  // The connection report that crossed the close changes nothing.
  push_sessconn(visitor_of(session), id_of(session));
  push_written(visitor_of(session), 2, 0);
  push_sessclose(visitor_of(session), 4);
  poll();
  EXPECT_TRUE(events.calls.empty());
  EXPECT_FALSE(session->is_connected());
  EXPECT_EQ(session->set_events(&events), 1);
  session->close();
  // Still one task: closing a closed session posts nothing.
  EXPECT_EQ(posted<stacktask_closesess>(3).size(), 1u);
}

// A close report that arrives while connecting is the answer to the connect, so the user hears
// "connected 1" and no "disconnected" event.
TEST_F(StackInterfaceTest, FailedConnectReportsItsCode) {
  recording_events events;
  rtmfpstack::Session* session = new_session(&events);
  ASSERT_EQ(session->connect("rtmfp://127.0.0.1:1935/app"), 0);
  push_sessclose(visitor_of(session), 1);
  poll();
  EXPECT_EQ(events.calls, std::vector<std::string>{"connected 1"});
}

TEST_F(StackInterfaceTest, PeerOpenedSessionIsOfferedThroughTheServerSession) {
  recording_events server_events;
  rtmfpstack::Session* server = connected_server(server_events);

  // Kept: the new session is bound in the core and belongs to the user.
  push_sessconn(visitor_of(server), 3, 40000);
  poll();
  EXPECT_EQ(server_events.calls, std::vector<std::string>{"new_session port 40000 id ffff"});
  ASSERT_EQ(server_events.offered.size(), 1u);
  rtmfpstack::Session* accepted = server_events.offered[0];
  held.push_back(accepted);
  EXPECT_TRUE(accepted->is_connected());
  const auto binds = posted<stacktask_bindpeer>(9);
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0]->session_id, 3);
  EXPECT_TRUE(logs.contains("interface session 3 is opened as responder"));
  recording_events accepted_events;
  EXPECT_EQ(accepted->set_events(&accepted_events), 0);
  // Uses the visitor from the bind task, the only one that leads to the accepted session. Stack
  // flow 4 becomes interface flow 2 because flow ids are counted for each session separately.
  push_read(binds[0]->visitor, 4, "hi", true, 0x81);
  poll();
  EXPECT_EQ(accepted_events.calls, (std::vector<std::string>{"flow_opened 2 129", "message 2 hi 0"}));

  // Refused: bound, then closed by its release.
  server_events.accept = false;
  push_sessconn(visitor_of(server), 5);
  poll();
  EXPECT_EQ(posted<stacktask_bindpeer>(9).size(), 2u);
  const auto closes = posted<stacktask_closesess>(3);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]->session_id, 5);
  EXPECT_EQ(closes[0]->reason, stacktask_closesess::REASON_RELEASE);
  EXPECT_TRUE(logs.contains("interface session 5 is released"));

  // Through a server session released meanwhile: made and dropped at once.
  const Interface_Sess_Visitor* gone = visitor_of(server);
  server->release();
  held.erase(held.begin());
  push_sessconn(gone, 7);
  poll();
  // The two calls are the offers of sessions 3 and 5; session 7 was not offered to anyone.
  EXPECT_EQ(server_events.calls.size(), 2u);
  EXPECT_TRUE(logs.contains("interface session 7 is released"));
}

TEST_F(StackInterfaceTest, StopRequestHoldsEventsBackUntilCleared) {
  recording_events events;
  rtmfpstack::Session* session = new_session(&events);
  ASSERT_EQ(session->connect("rtmfp://127.0.0.1:1935/app"), 0);
  push_sessclose(visitor_of(session), 1);
  stack->request_stop();
  EXPECT_TRUE(stack->stop_requested());
  int reason = 0;
  EXPECT_EQ(stack->poll(&reason), 0);
  EXPECT_EQ(reason, 4);
  EXPECT_EQ(stack->run(&reason), 0);
  EXPECT_EQ(reason, 4);
  EXPECT_TRUE(events.calls.empty());
  // The stop is checked before the core is polled, and the queued report is kept: it is delivered
  // by the first poll after the stop is cleared.
  EXPECT_EQ(core.polls, 0);

  stack->clear_stop();
  EXPECT_EQ(stack->poll(&reason), 1);
  EXPECT_EQ(reason, 0);
  EXPECT_EQ(events.calls, std::vector<std::string>{"connected 1"});
}

TEST_F(StackInterfaceTest, PollReportsHandlerFailuresAndSystemErrorsAndGoesOn) {
  struct poll_case {
    const char* name;
    std::function<int(int*)> core_poll;
    int count;
    int reason;
  };
  const poll_case cases[] = {
      {"work", [](int*) { return 3; }, 3, 0},
      {"handler failure", [](int*) -> int { throw handler_t::handler_failure("broken"); }, 0, 14},
      {"system error", [](int* error) { *error = 104; return 0; }, 0, 104},
  };
  for (const auto& c : cases) {
    core.on_poll = c.core_poll;
    int reason = -1;
    EXPECT_EQ(stack->poll(&reason), c.count) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
    core.on_poll = nullptr;
    // Reuses `reason` with the old code still in it, so this also proves that an idle poll writes
    // 0 over an earlier failure.
    EXPECT_EQ(stack->poll(&reason), 0) << c.name;
    EXPECT_EQ(reason, 0) << c.name;
  }
}

TEST_F(StackInterfaceTest, RunBacksOffWhileIdleAndStartsOverAfterWork) {
  // Idle for ten passes, one pass with work, then idle until stopped.
  int pass = 0;
  core.on_poll = [&](int*) { return ++pass == 11 ? 4 : 0; };
  std::vector<uint32_t> waits;
  // Replaces real sleeping, so the test takes no time and can record each wait. The thirteenth
  // wait requests the stop that ends `run`.
  stack->set_sleeper([&](uint32_t ms) {
    waits.push_back(ms);
    if (waits.size() == 13) stack->request_stop();
  });
  int reason = 0;
  EXPECT_EQ(stack->run(&reason), 4);
  EXPECT_EQ(reason, 4);
  // The first ten waits grow from 0 through 1 and 5 to 50 milliseconds. The work in pass eleven
  // resets the sequence, so it begins again with 0, 1, 1. The result 4 of `run` is the work done
  // in that one pass.
  EXPECT_EQ(waits, (std::vector<uint32_t>{0, 1, 1, 1, 5, 5, 5, 5, 50, 50, 0, 1, 1}));
}

TEST_F(StackInterfaceTest, DestroyedStackDeliversNothingAndHeldSessionsStaySafe) {
  recording_events events;
  rtmfpstack::Session* session = new_session(&events);
  ASSERT_EQ(session->connect("rtmfp://127.0.0.1:1935/app"), 0);
  push_sessconn(visitor_of(session), id_of(session));
  // The connection report is still queued at this point and must be discarded, not delivered
  // during destruction. The session stays in `held` and is released by `TearDown` with its stack
  // already gone.
  stack.reset();
  EXPECT_TRUE(core.shut_down);
  EXPECT_TRUE(events.calls.empty());
  const size_t posted_before = core.posted.size();
  // Nothing reaches the core that is gone; the session still closes.
  EXPECT_EQ(session->write_meta(2, nullptr, 2), 1);
  session->close();
  EXPECT_EQ(state_of(session), stack_interface_session::CLOSED);
  EXPECT_EQ(core.posted.size(), posted_before);
}

TEST_F(StackInterfaceTest, ReleaseInsideAnEventEndsTheEventsOfThatSession) {
  struct releasing_events : testing::recording_events {
    void on_flow_opened(uint64_t flow, const int32_t* metadata) override {
      // Records the event before releasing, since the release is meant to be the last thing that
      // happens to the session in this handler.
      testing::recording_events::on_flow_opened(flow, metadata);
      self->release();
    }
    rtmfpstack::Session* self = nullptr;
  } events;
  rtmfpstack::Session* session = connected_server(events);
  // The handler gives up the only reference, so `TearDown` must not release the session again.
  held.clear();
  events.self = session;
  const Interface_Sess_Visitor* visitor = visitor_of(session);
  push_read(visitor, 7, "dropped", true, 0x42);
  push_written(visitor, 2, 0);
  poll();
  // One notification yields both "flow_opened" and the message event. The release in between
  // suppresses the message as well as the separately queued write report.
  EXPECT_EQ(events.calls, std::vector<std::string>{"flow_opened 2 66"});
  EXPECT_EQ(posted<stacktask_closesess>(3).back()->reason, stacktask_closesess::REASON_RELEASE);
}

using StackInterfaceDeathTest = StackInterfaceTest;

// Reports the core never makes stop the process with their line.
TEST_F(StackInterfaceDeathTest, BrokenReportsAreProgrammingErrors) {
  // `EXPECT_DEATH` runs its statement in a child process, so the bad notification is still queued
  // in the parent. Left there, it would make the next poll die on the wrong assertion.
  const auto drop_queued = [&] {
    while (stack_async_op_task* notify = core.notifications->pop()) core.notifications->free(notify);
  };
  recording_events server_events, peer_events;
  rtmfpstack::Session* server = connected_server(server_events);
  rtmfpstack::Session* peer = connected_peer(server, peer_events);

  stacknotify_sessconn* failed = core.notifications->get_alloc().alloc_sessconn();
  failed->embedded.assign(visitor_of(server));
  failed->session_id = id_of(server);
  // A failed connect is reported by a close notification, so a connect report may only carry error
  // code 0.
  failed->errcode = 5;
  core.notifications->push(failed);
  EXPECT_DEATH(poll(), "Assert failed: p->errcode == 0");
  drop_queued();

  // A peer arriving through a session that is no server session.
  push_sessconn(visitor_of(peer), 9);
  EXPECT_DEATH(poll(), "Assert failed: server_sess");
  drop_queued();
}

TEST_F(StackInterfaceDeathTest, ResponderWithAnEvenIdIsAProgrammingError) {
  // An even id marks an initiator, so 4 contradicts the responder role. The parentheses are
  // escaped because the expected text is a regular expression.
  EXPECT_DEATH(stack->open_responder_session(4), "Assert failed: !is_initiator\\(\\)");
}

// The three arguments are both request and result: on success they hold what was really built, for
// instance version 2 comes back as 1. An unknown kind gives a null stack and keeps its value.
TEST(StackFactoryTest, NearestVersionIsChosenAndUnknownKindsRefused) {
  log_capture logs;
  struct factory_case {
    uint32_t version, variant, kind;
    bool built;
    uint32_t version_after, variant_after, kind_after;
    // Null means the log is not checked for that case, not that nothing may be logged.
    const char* line;
  };
  const factory_case cases[] = {
      {1, 1, 0, true, 1, 1, 0, nullptr},
      {2, 1, 0, true, 1, 1, 0, "Use ver 1 for requested version 2"},
      {1, 2, 0, true, 1, 1, 0, nullptr},
      {1, 1, 1, true, 1, 1, 0, nullptr},
      {1, 1, 2, false, 1, 1, 2, "Could not find any implents for rtmfpstack"},
  };
  for (const auto& c : cases) {
    // Prevents a line logged by an earlier case from satisfying the check of a later one.
    logs.clear();
    uint32_t version = c.version, variant = c.variant, kind = c.kind;
    rtmfpstack* stack = create_stack(&version, &variant, &kind);
    EXPECT_EQ(stack != nullptr, c.built) << c.version << "/" << c.variant << "/" << c.kind;
    EXPECT_EQ(version, c.version_after);
    EXPECT_EQ(variant, c.variant_after);
    EXPECT_EQ(kind, c.kind_after);
    if (c.line != nullptr) {
      EXPECT_TRUE(logs.contains(c.line)) << c.line;
    }
    // Also reached with null in the refused case, which `destroy_stack` has to accept.
    destroy_stack(stack);
  }
  destroy_stack(nullptr);
}

}  // namespace
}  // namespace rtmfplib

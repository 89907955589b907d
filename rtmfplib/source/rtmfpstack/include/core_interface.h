#pragma once
// The stack core as the stack interface drives it. The core does all the
// protocol work of the stack on the thread that polls it; the interface
// reaches it only by posting tasks (Interface_Task_Queue, from any thread)
// and hears from it only through notifications the core pushes into the
// interface's queue during a poll.
//
// Order of use: init, set_msg_alloc, get_task_q, any number of polls,
// shutdown, then deletion.
#include <memory>

#include "rtmfplib/source/rtmfpstack/include/interface_tasks.h"

namespace rtmfplib {

class Core_Interface {
 public:
  virtual ~Core_Interface() = default;

  // Wires the pipeline; its notifications go to the queue, which must live as
  // long as the core. Called once, before anything else.
  virtual void init(Interface_Notify_Queue& notifications) = 0;
  // The queue the interface posts its tasks to; the core frees every task
  // through the allocator. Calling it before init is a programming error.
  virtual Interface_Task_Queue& get_task_q(Interface_Task_Alloc& tasks) = 0;
  // The allocator of received messages.
  virtual void set_msg_alloc(Interface_Msg_Alloc& messages) = 0;
  // Says goodbye to every open session (one Session Close Acknowledgement
  // each), waits a bounded time for those datagrams to leave, closes the
  // sockets and frees every session.
  virtual void shutdown() = 0;
  // One pass without blocking: runs the completions that are ready (received
  // datagrams, resolved names, sends, timers, posted tasks) and the pipeline
  // behind them. Returns the number of completions run, 0 when nothing was
  // ready; a system error of the I/O service leaves its code in *error and
  // returns 0.
  virtual int poll(int* error) = 0;
};

// The version-1 core: single-threaded, on its own I/O service.
std::unique_ptr<Core_Interface> create_core_v1();

}  // namespace rtmfplib

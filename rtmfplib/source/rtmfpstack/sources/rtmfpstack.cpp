// The stack object: the factory with its implementation tables, the poll
// loop, the binding of the interface to its core and the tear-down.
#include "rtmfplib/source/rtmfpstack/include/rtmfpstack.h"

#include <glog/logging.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <thread>

#include "rtmfplib/source/rtmfpstack/include/stack_if_v1.h"

namespace rtmfplib {

namespace stack_if::st {
namespace {

std::atomic<uint32_t> next_message_id{0};

}  // namespace

stack_if_message_v1::stack_if_message_v1() : id_(next_message_id.fetch_add(1)) { bytes_.reserve(reserve_size); }

}  // namespace stack_if::st

bool rtmfpstack_events::on_new_session(const rtmfp_address*, const uint8_t*, rtmfpstack::Session*) { return false; }

void rtmfpstack_events::on_message(uint64_t, rtmfpstack::Message* message, int32_t) {
  if (message != nullptr) message->release();
}

bool interface_task_link::attached() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_ != nullptr;
}

void interface_task_link::post(stack_if::stack_async_op_task* task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_ != nullptr) {
    queue_->post(task);
  } else {
    delete task;
  }
}

void interface_task_link::detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_ = nullptr;
}

namespace impl {

stack_poll_impl::stack_poll_impl()
    : sleep_([](uint32_t ms) {
        if (ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      }) {}

int stack_poll_impl::poll(int* reason) {
  *reason = 0;
  if (stop_requested()) {
    *reason = 4;
    return 0;
  }
  try {
    int count = run_tasks(reason);
    if (Core_Interface* core = poll_core()) {
      int error = 0;
      count += core->poll(&error);
      if (error != 0) *reason = error;
    }
    return count;
  } catch (const handler_t::handler_failure& failure) {
    LOG(ERROR) << "Stack poll ends with a handler failure: " << failure.what();
    *reason = 14;
    return 0;
  }
}

int stack_poll_impl::run(int* reason) {
  constexpr size_t last_idle = std::size(idle_sleep_ms) - 1;
  int sum = 0;
  size_t idle = 0;
  for (;;) {
    const int count = poll(reason);
    if (count != 0) {
      sum += count;
      idle = 0;
    }
    if (*reason != 0) return sum;
    if (count == 0) {
      sleep_(idle_sleep_ms[idle]);
      if (idle < last_idle) ++idle;
    }
  }
}

}  // namespace impl

namespace stack_if::st {

v1::v1(std::unique_ptr<Core_Interface> core) : core_(std::move(core)) {
  core_->init(notifications_);
  core_->set_msg_alloc(messages_);
  link_ = std::make_shared<interface_task_link>(core_->get_task_q(tasks_));
  notify_ = std::make_unique<impl::Stack_Interface_Notify_Core>();
  notify_->handler().set_open_responder_session(
      [this](int32_t session_id) -> stack_if::interface_session* { return open_responder(session_id); });
}

v1::~v1() {
  // Nothing is delivered any more, and sessions the user still holds post
  // nothing; then the core says goodbye to its peers and goes. Whatever it
  // reports on the way goes with the queue, undelivered.
  notify_.reset();
  link_->detach();
  while (stack_if::stack_async_op_task* notify = notifications_.pop()) notifications_.free(notify);
  core_->shutdown();
  core_.reset();
}

rtmfpstack::Session* v1::create_session() { return stack_if_session_st_v1::create_initiator(link_); }

rtmfpstack::Message* v1::create_message() { return stack_if_message_v1::create(); }

int v1::run_tasks(int* reason) {
  *reason = 0;
  return notify_ != nullptr ? notify_->run_all<0>(notifications_) : 0;
}

rtmfpstack::Session* v1::open_responder_session(int32_t session_id) { return open_responder(session_id); }

stack_if_session_st_v1* v1::open_responder(int32_t session_id) {
  return stack_if_session_st_v1::open_responder(session_id, link_);
}

}  // namespace stack_if::st

namespace {

// The implementation tables: per family, lists of (version, factory) ended by
// version 0. Variant 1 selects the first list of a family, a higher variant
// the second.
using core_factory = std::unique_ptr<Core_Interface> (*)();
using interface_factory = rtmfpstack* (*)(std::unique_ptr<Core_Interface>);

template <typename Factory>
struct implementation {
  uint32_t version;
  Factory make;
};

rtmfpstack* make_interface_v1(std::unique_ptr<Core_Interface> core) { return new stack_if::st::v1(std::move(core)); }

const implementation<core_factory> core_table_1[] = {{1, &create_core_v1}, {0, nullptr}};
const implementation<core_factory> core_table_2[] = {{0, nullptr}};
const implementation<interface_factory> kind0_table_1[] = {{1, &make_interface_v1}, {0, nullptr}};
const implementation<interface_factory> kind0_table_2[] = {{0, nullptr}};
const implementation<interface_factory> kind1_table_1[] = {{0, nullptr}};
const implementation<interface_factory> kind1_table_2[] = {{0, nullptr}};

// The entry nearest to the version (the first wins a tie), or null.
template <typename Factory>
const implementation<Factory>* nearest_implementation(const implementation<Factory>* table, uint32_t version) {
  const implementation<Factory>* best = nullptr;
  uint64_t best_distance = 0;
  for (const implementation<Factory>* entry = table; entry->version != 0; ++entry) {
    const uint64_t distance = entry->version > version ? entry->version - version : version - entry->version;
    if (best == nullptr || distance < best_distance) {
      best = entry;
      best_distance = distance;
    }
  }
  return best;
}

// Searches the second list when the variant asks for it, else (or when that
// finds nothing) the first, with the variant set to 1.
template <typename Factory>
const implementation<Factory>* find_implementation(const implementation<Factory>* first,
                                                   const implementation<Factory>* second, uint32_t* variant,
                                                   uint32_t version) {
  const implementation<Factory>* found = *variant > 1 ? nearest_implementation(second, version) : nullptr;
  if (found == nullptr) {
    *variant = 1;
    found = nearest_implementation(first, version);
  }
  return found;
}

template <typename Factory>
void take_version(const implementation<Factory>& chosen, uint32_t* version) {
  if (chosen.version == *version) return;
  LOG(INFO) << "Use ver " << chosen.version << " for requested version " << *version;
  *version = chosen.version;
}

}  // namespace

rtmfpstack* create_stack(uint32_t* version, uint32_t* variant, uint32_t* kind) {
  const implementation<core_factory>* core = find_implementation(core_table_1, core_table_2, variant, *version);
  if (core == nullptr) {
    LOG(ERROR) << "Could not find any implents for rtmfpstack core";
    return nullptr;
  }
  take_version(*core, version);

  const implementation<interface_factory>* interface = nullptr;
  if (*kind == 1) interface = find_implementation(kind1_table_1, kind1_table_2, variant, *version);
  if (interface == nullptr && *kind <= 1) {
    *kind = 0;
    interface = find_implementation(kind0_table_1, kind0_table_2, variant, *version);
  }
  if (interface == nullptr) {
    LOG(ERROR) << "Could not find any implents for rtmfpstack";
    return nullptr;
  }
  take_version(*interface, version);

  try {
    return interface->make(core->make());
  } catch (const std::exception& e) {
    LOG(ERROR) << "The rtmfpstack could not be built: " << e.what();
    return nullptr;
  }
}

void destroy_stack(rtmfpstack* stack) { delete stack; }

}  // namespace rtmfplib

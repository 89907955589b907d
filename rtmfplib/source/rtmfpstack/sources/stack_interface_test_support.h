#pragma once
// Test support for the stack interface and its users: an event sink that
// records every event as a line of text, and whole stacks made, polled on the
// simulated loop and destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rtmfplib/source/rtmfpstack/include/rtmfpstack.h"
#include "rtmfplib/source/rtmfpstack/include/stack_if_v1.h"
#include "rtmfplib/source/rtmfpstack/sources/core_test_support.h"

namespace rtmfplib::testing {

struct stack_deleter {
  void operator()(rtmfpstack* stack) const { destroy_stack(stack); }
};
using stack_ptr = std::unique_ptr<rtmfpstack, stack_deleter>;

// A stack as the engine asks for it (version 1, variant 1, kind 0).
inline stack_ptr new_stack() {
  uint32_t version = 1, variant = 1, kind = 0;
  return stack_ptr(create_stack(&version, &variant, &kind));
}

inline stack_core::st::v1& core_of(rtmfpstack& stack) {
  return dynamic_cast<stack_core::st::v1&>(dynamic_cast<stack_if::st::v1&>(stack).core());
}

// The earliest armed timer of the stack's core, for the loop's clock.
inline int64_t next_due_of(rtmfpstack& stack) { return core_of(stack).next_timer_due_us(); }

// Polls the stack on the loop (under its address as the tag); every pass
// must end with stop reason 0.
inline void add_stack(sim_loop& loop, rtmfpstack& stack) {
  loop.add(
      [&stack] {
        int reason = 0;
        const int n = stack.poll(&reason);
        EXPECT_EQ(reason, 0);
        return n;
      },
      [&stack] { return next_due_of(stack); }, &stack,
      // A stopped stack polls its core no more, so nothing of it completes.
      [&stack] { return stack.stop_requested() ? nullptr : sim_loop::waits_of(core_of(stack)); });
}

inline rtmfpstack::Message* text_message(rtmfpstack& stack, const std::string& text) {
  rtmfpstack::Message* message = stack.create_message();
  message->resize(static_cast<uint32_t>(text.size()));
  std::memcpy(message->buffer(), text.data(), text.size());
  return message;
}

// Records each event as "connected 0", "message 2 hello 0", ... Messages are
// kept as text and released. Sessions peers open are kept (accept) and get
// events_for_new as their sink. Once after_release is set, every further
// event counts as a late one.
class recording_events : public rtmfpstack_events {
 public:
  bool on_new_session(const rtmfp_address* address, const uint8_t* far_peer_id, rtmfpstack::Session* session) override {
    record("new_session port " + std::to_string(address != nullptr ? address->port : 0) + " id " +
           (far_peer_id != nullptr ? std::string(reinterpret_cast<const char*>(far_peer_id), 4) : "-"));
    if (far_peer_id != nullptr) new_far_peer_ids.emplace_back(reinterpret_cast<const char*>(far_peer_id), 32);
    if (!accept) return false;
    offered.push_back(session);
    if (events_for_new != nullptr) session->set_events(events_for_new);
    return true;
  }
  void on_connected(int32_t error) override { record("connected " + std::to_string(error)); }
  void on_disconnected(int32_t error) override { record("disconnected " + std::to_string(error)); }
  void on_flow_closed(int32_t error, uint64_t flow) override {
    record("flow_closed " + std::to_string(error) + " " + std::to_string(flow));
  }
  void on_flow_opened(uint64_t flow, const int32_t* metadata) override {
    record("flow_opened " + std::to_string(flow) + " " + std::to_string(*metadata));
  }
  void on_message(uint64_t flow, rtmfpstack::Message* message, int32_t error) override {
    ++messages;
    if (keep_messages) {
      record("message " + std::to_string(flow) + " " +
             std::string(reinterpret_cast<const char*>(message->buffer()), message->size()) + " " +
             std::to_string(error));
    } else {
      record_late();
    }
    message->release();
  }
  void on_written(uint64_t flow, int32_t error) override {
    ++written;
    if (keep_messages) {
      record("written " + std::to_string(flow) + " " + std::to_string(error));
    } else {
      record_late();
    }
  }

  bool has(const std::string& call) const {
    for (const std::string& c : calls) {
      if (c == call) return true;
    }
    return false;
  }

  bool accept = true;
  rtmfpstack_events* events_for_new = nullptr;
  std::vector<rtmfpstack::Session*> offered;
  std::vector<std::string> new_far_peer_ids;
  std::vector<std::string> calls;
  // Off: messages and written reports are only counted.
  bool keep_messages = true;
  size_t messages = 0;
  size_t written = 0;
  std::atomic<bool> after_release{false};
  std::atomic<int> late_events{0};

 private:
  void record(std::string call) {
    record_late();
    calls.push_back(std::move(call));
  }
  void record_late() {
    if (after_release.load()) ++late_events;
  }
};

}  // namespace rtmfplib::testing

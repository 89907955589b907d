#pragma once
// Test support for the RTMFP client: recording handlers, a counting lock,
// and a fixture with the rendezvous stand-in and client nodes (a stack and a
// connection each) on the simulated loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtmfplib/source/client/source/client_impl.h"
#include "rtmfplib/source/rtmfpstack/include/settings.h"
#include "rtmfplib/source/rtmfpstack/sources/stack_interface_test_support.h"
#include "rtmfplib/source/rtmfpstack/sources/stack_test_support.h"

namespace rtmfplib_client::testing {

using rtmfplib::bytes;

// A lock that counts: how often it was taken, how often a holder took it
// again (which would deadlock a real mutex) and how deep it is held now.
class counting_lock : public lock_object {
 public:
  void lock() override {
    if (depth > 0) ++nested;
    ++depth;
    ++taken;
  }
  void unlock() override { --depth; }
  int depth = 0;
  int taken = 0;
  int nested = 0;
};

// Net status events as lines: "server 0", "stream <label> 0",
// "disconnected <label> 104" (label "null" for none). Streams get labels in
// the order they are first seen (s1, s2, ...) unless named.
class recording_status : public net_status_event {
 public:
  void on_server_connection(int32_t code) override {
    record("server " + std::to_string(code));
    if (on_server) on_server(code);
  }
  void on_peer_stream(peer_stream2* stream, int32_t code) override {
    record("stream " + label(stream) + " " + std::to_string(code));
    if (on_stream) on_stream(stream, code);
  }
  void on_disconnected(peer_stream2* stream, int32_t code) override {
    record("disconnected " + label(stream) + " " + std::to_string(code));
  }

  std::string label(const peer_stream2* stream) {
    if (stream == nullptr) return "null";
    auto it = labels.find(stream);
    if (it == labels.end()) it = labels.emplace(stream, "s" + std::to_string(labels.size() + 1)).first;
    return it->second;
  }
  bool has(const std::string& call) const {
    for (const std::string& c : calls) {
      if (c == call) return true;
    }
    return false;
  }

  std::function<void(int32_t)> on_server;
  std::function<void(peer_stream2*, int32_t)> on_stream;
  std::map<const peer_stream2*, std::string> labels;
  std::vector<std::string> calls;
  // Shared with other recorders to see the order across them.
  std::vector<std::string>* sequence = nullptr;
  // Calls made while this lock was held.
  const counting_lock* lock = nullptr;
  int calls_under_lock = 0;

 private:
  void record(const std::string& call) {
    if (lock != nullptr && lock->depth != 0) ++calls_under_lock;
    calls.push_back(call);
    if (sequence != nullptr) sequence->push_back(call);
  }
};

// Records the calls of one method. Parameters are decoded as the kinds say:
// "text" (an AMF0 string), "number" or "object" (recorded as its "code"
// member). A count may be forced above the kinds (the rest get null).
class recording_invoker : public farpeer_invoke_handler {
 public:
  explicit recording_invoker(std::string method, std::vector<std::string> kinds = {})
      : method_(std::move(method)), kinds_(std::move(kinds)), count_(static_cast<uint32_t>(kinds_.size())) {}

  uint32_t param_count() override { return count_; }
  rtmfplib::amf::amf_type_base* assign_param(uint32_t index, rtmfplib::amf::amf_serialize_runtime* store) override {
    if (index == 0) values_.clear();
    ++assigned;
    if (index >= kinds_.size()) return nullptr;
    if (kinds_[index] == "object") {
      values_.push_back(std::make_unique<rtmfplib::amf::amf_object>(store, false));
    } else if (kinds_[index] == "number") {
      values_.push_back(std::make_unique<rtmfplib::amf::amf_int64_indouble>());
    } else {
      values_.push_back(std::make_unique<rtmfplib::amf::amf0_string>());
    }
    return values_.back().get();
  }
  void f(uint32_t count, rtmfplib::amf::amf_type_base** params) override {
    if (lock != nullptr && lock->depth != 0) ++calls_under_lock;
    std::string call = method_;
    for (uint32_t i = 0; i < count && i < kinds_.size(); ++i) {
      call += " ";
      if (params[i] == nullptr) {
        call += "-";
      } else if (kinds_[i] == "object") {
        std::string code;
        static_cast<rtmfplib::amf::amf_object*>(params[i])->get_string("code", code);
        call += code;
      } else if (kinds_[i] == "number") {
        call += std::to_string(static_cast<rtmfplib::amf::amf_int64_indouble*>(params[i])->value);
      } else {
        call += static_cast<rtmfplib::amf::amf0_string*>(params[i])->str();
      }
    }
    last_count = count;
    calls.push_back(call);
    if (sequence != nullptr) sequence->push_back(call);
  }

  void force_count(uint32_t count) { count_ = count; }

  std::vector<std::string> calls;
  uint32_t last_count = 0;
  uint32_t assigned = 0;
  std::vector<std::string>* sequence = nullptr;
  const counting_lock* lock = nullptr;
  int calls_under_lock = 0;

 private:
  std::string method_;
  std::vector<std::string> kinds_;
  uint32_t count_;
  std::vector<std::unique_ptr<rtmfplib::amf::amf_type_base>> values_;
};

class recording_raw : public rawmessage_handler {
 public:
  void on_raw_message(uint32_t timestamp, uint8_t type, uint32_t length, const uint8_t* data) override {
    calls.push_back("raw " + std::to_string(type) + " " + std::to_string(timestamp) + " " +
                    std::string(reinterpret_cast<const char*>(data), length));
  }
  std::vector<std::string> calls;
};

inline rtmfplib::stack_settings loopback_peer_settings() {
  rtmfplib::stack_settings settings = rtmfplib::current_settings();
  settings.allow_loopback_peers = true;
  return settings;
}

// Installs client settings for one scope and restores the previous ones.
class scoped_client_settings {
 public:
  explicit scoped_client_settings(const client_settings& settings) : previous_(current_client_settings()) {
    apply_client_settings(settings);
  }
  ~scoped_client_settings() { apply_client_settings(previous_); }
  scoped_client_settings(const scoped_client_settings&) = delete;
  scoped_client_settings& operator=(const scoped_client_settings&) = delete;

 private:
  client_settings previous_;
};

// The stand-in, and client nodes polled on the simulated loop.
class ClientFixture : public ::testing::Test {
 protected:
  // A stack with a server connection; it releases the streams it was given
  // and its connection, then the stack goes.
  struct node {
    explicit node(rtmfplib::testing::sim_loop& loop) : loop(loop) { rtmfplib::testing::add_stack(loop, *stack); }
    ~node() {
      for (peer_stream2* stream : streams) stream->release();
      for (peer_listener* each : listeners) each->release();
      if (connection != nullptr) connection->release();
      loop.remove(stack.get());
    }
    node(const node&) = delete;
    node& operator=(const node&) = delete;

    server_connection_impl& impl() { return *dynamic_cast<server_connection_impl*>(connection); }
    bytes peer_id() {
      const uint8_t* id = connection->peer_id();
      return id != nullptr ? bytes(id, id + 32) : bytes();
    }
    peer_stream2* own(peer_stream2* stream) {
      if (stream != nullptr) streams.push_back(stream);
      return stream;
    }

    rtmfplib::testing::sim_loop& loop;
    rtmfplib::testing::stack_ptr stack = rtmfplib::testing::new_stack();
    server_connection* connection = nullptr;
    peer_listener* listener = nullptr;  // the newest of listeners
    std::vector<peer_listener*> listeners;
    recording_status status;
    std::vector<peer_stream2*> streams;
  };

  std::unique_ptr<node> new_node() { return std::make_unique<node>(loop_); }

  // Makes the node's connection and connects it to the stand-in.
  void start(node& n, const std::vector<std::string>& local_addresses = {}) {
    n.connection = create_server_connection(n.stack.get());
    n.connection->set_handler(&n.status);
    for (const std::string& address : local_addresses) n.connection->add_local_address(address.c_str());
    n.connection->connect(server_.url());
  }
  bool connect(node& n, const std::vector<std::string>& local_addresses = {}) {
    start(n, local_addresses);
    return loop_.run_until([&] { return !n.status.calls.empty(); }) && n.status.calls.front() == "server 0";
  }
  // A listener under the name; incoming streams go to the node's status
  // (which owns them) unless queued.
  void listen(node& n, const std::string& name, bool with_handler = true) {
    n.listener = n.connection->create_listener();
    ASSERT_NE(n.listener, nullptr);
    n.listeners.push_back(n.listener);
    if (with_handler) {
      n.listener->set_handler(&n.status);
      n.status.on_stream = [&n](peer_stream2* stream, int32_t) {
        if (std::find(n.streams.begin(), n.streams.end(), stream) == n.streams.end()) n.streams.push_back(stream);
      };
    }
    n.listener->listen(name, n.connection);
  }
  std::optional<testing_support::RtmfpRendezvous::Client> client_of(node& n) { return server_.client(n.peer_id()); }

  rtmfplib::testing::log_capture logs_;
  core::common::ScopedManualClock clock_;
  rtmfplib::scoped_settings settings_{loopback_peer_settings()};
  boost::asio::io_context io_;
  testing_support::RtmfpRendezvous server_{io_};
  rtmfplib::testing::sim_loop loop_{clock_.clock(), io_};
};

}  // namespace rtmfplib_client::testing

#include "rtmfplib/source/rtmfpstack/include/settings.h"

#include <atomic>

namespace rtmfplib {
namespace {

std::atomic<bool> legacy_key_schemes{false};
std::atomic<bool> allow_loopback_peers{false};
std::atomic<uint32_t> max_flows_per_session{64};
std::atomic<uint32_t> max_sessions_per_arena{256};
std::atomic<uint32_t> receives_per_socket{32};
std::atomic<uint64_t> recv_flow_buffer_bytes{12u << 20};
std::atomic<uint64_t> recv_session_buffer_bytes{24u << 20};
std::atomic<uint64_t> max_message_bytes{8u << 20};
std::atomic<uint64_t> send_flow_queue_bytes{12u << 20};
std::atomic<uint64_t> send_session_queue_bytes{24u << 20};
std::atomic<uint32_t> peer_connect_timeout_ms{10000};

}  // namespace

stack_settings current_settings() {
  stack_settings settings;
  settings.legacy_key_schemes = legacy_key_schemes.load();
  settings.allow_loopback_peers = allow_loopback_peers.load();
  settings.max_flows_per_session = max_flows_per_session.load();
  settings.max_sessions_per_arena = max_sessions_per_arena.load();
  settings.receives_per_socket = receives_per_socket.load();
  settings.recv_flow_buffer_bytes = recv_flow_buffer_bytes.load();
  settings.recv_session_buffer_bytes = recv_session_buffer_bytes.load();
  settings.max_message_bytes = max_message_bytes.load();
  settings.send_flow_queue_bytes = send_flow_queue_bytes.load();
  settings.send_session_queue_bytes = send_session_queue_bytes.load();
  settings.peer_connect_timeout_ms = peer_connect_timeout_ms.load();
  return settings;
}

void apply_settings(const stack_settings& settings) {
  legacy_key_schemes.store(settings.legacy_key_schemes);
  allow_loopback_peers.store(settings.allow_loopback_peers);
  max_flows_per_session.store(settings.max_flows_per_session);
  max_sessions_per_arena.store(settings.max_sessions_per_arena);
  receives_per_socket.store(settings.receives_per_socket);
  recv_flow_buffer_bytes.store(settings.recv_flow_buffer_bytes);
  recv_session_buffer_bytes.store(settings.recv_session_buffer_bytes);
  max_message_bytes.store(settings.max_message_bytes);
  send_flow_queue_bytes.store(settings.send_flow_queue_bytes);
  send_session_queue_bytes.store(settings.send_session_queue_bytes);
  peer_connect_timeout_ms.store(settings.peer_connect_timeout_ms);
}

scoped_settings::scoped_settings(const stack_settings& settings) : previous_(current_settings()) {
  apply_settings(settings);
}

scoped_settings::~scoped_settings() { apply_settings(previous_); }

}  // namespace rtmfplib

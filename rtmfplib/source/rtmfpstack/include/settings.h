#pragma once
// Process-wide switches and limits of the RTMFP stack. The switches are off
// by default.
//
// legacy_key_schemes: the responder honours and echoes key-component option
//   0x63 (the 16-byte XOR packet scheme), the initiator follows a responder
//   that echoes it, and peer sessions may take the far Diffie-Hellman number
//   from the key component when the certificate has none. Only for old peers
//   that cannot do without; by default packets always use AES-128-CBC and a
//   peer's number must come from the certificate its peer id is made of.
// allow_loopback_peers: redirects may name loopback addresses (127.0.0.0/8,
//   ::1). Tests that run several stacks on one machine turn it on.
// max_flows_per_session: the most receiving flows, and the most sending
//   flows, one session holds at once; a flow beyond it is refused.
// max_sessions_per_arena: the most sessions other peers may have opened to
//   one arena at once; a further IIKeying is dropped.
// receives_per_socket: receive buffers kept posted on each socket of an
//   arena, so that a burst of datagrams is taken in one poll (and one system
//   call).
// recv_flow_buffer_bytes, recv_session_buffer_bytes: the most data one
//   receiving flow, and all receiving flows of a session, hold before it is
//   delivered; what a peer sends past them is not taken.
// max_message_bytes: the largest message a receiving flow puts together; a
//   larger one refuses the flow.
// send_flow_queue_bytes, send_session_queue_bytes: the most bytes of written
//   messages one sending flow, and all sending flows of a session, hold until
//   the far end has acknowledged them or they are given up; a write past
//   them is refused at once (result 11), so a peer that asks and never
//   acknowledges cannot make the stack hold more.
// peer_connect_timeout_ms: a session this stack opens to a peer gives up
//   (close reason 110) when its handshake has not completed this long after
//   it began; the caller may try again at once, rather than after the 95 s
//   lifetime of other handshakes.
//
// Written by the code that configures the stack, read on the stack's thread.
// Decisions 32, 33, 34 and 73.
#include <cstdint>

namespace rtmfplib {

struct stack_settings {
  bool legacy_key_schemes = false;
  bool allow_loopback_peers = false;
  uint32_t max_flows_per_session = 64;
  uint32_t max_sessions_per_arena = 256;
  uint32_t receives_per_socket = 32;
  uint64_t recv_flow_buffer_bytes = 12u << 20;
  uint64_t recv_session_buffer_bytes = 24u << 20;
  uint64_t max_message_bytes = 8u << 20;
  uint64_t send_flow_queue_bytes = 12u << 20;
  uint64_t send_session_queue_bytes = 24u << 20;
  uint32_t peer_connect_timeout_ms = 10000;
};

stack_settings current_settings();
void apply_settings(const stack_settings& settings);

// Installs settings for one scope (a test) and restores the previous ones.
class scoped_settings {
 public:
  explicit scoped_settings(const stack_settings& settings);
  ~scoped_settings();
  scoped_settings(const scoped_settings&) = delete;
  scoped_settings& operator=(const scoped_settings&) = delete;

 private:
  stack_settings previous_;
};

}  // namespace rtmfplib

#pragma once
// A rendezvous server stand-in for RTMFP tests, on 127.0.0.1. The stack can
// only be a client of such a server, so tests that open sessions need one.
//
// It answers IHellos addressed by URL with an RHello and a cookie, completes
// the keying (its certificate carries its Diffie-Hellman number in option
// 0x1d, or, with certificate_with_number off, the number comes in the
// RIKeying's key component as option 0x0d), answers Ping with Ping Reply and
// Close Request with Close Acknowledgement, and records every client's peer
// id and observed address. An IHello addressed to a known client's peer id
// is answered by introduction: a Redirect naming the target's address, or
// (forward) a Forwarded IHello to the target inside its session naming the
// initiator's address, followed by the same Redirect so that the initiator
// accepts the target's RHello. Only observed addresses (all loopback) or an
// address the test gave for a peer id are ever named.
//
// Inside a session it also plays the NetConnection side of a rendezvous
// server, on the stack's own flow objects and the AMF codec: it takes the
// client's flows (acknowledging every fragment) and keeps each message it
// receives; it answers an AMF0 "connect" with a type-20 "_result" (the
// request's transaction id, a null, one object whose "code" is the code set,
// "NetConnection.Connect.Success" by default) on a flow associated with the
// client's connect flow; it records the addresses of "setPeerInfo" (never
// dialled); it keeps groups of clients from their "setMorePeerInfo" and
// answers "getPeerList" with a "setPeerList" (AMF3 command, transaction 0,
// null, {status, peerlist: [{peerid}]}) naming the group's other clients; and
// it sends a test's messages to a client, on that answering
// flow or on a flow of its own.
//
// Runs on the io_context it is given (the test's loop), or on a thread of its
// own (RtmfpRendezvousThread). Records may be read from any thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/asio.h"
#include "rtmfplib/source/rtmfpstack/include/packet.h"

namespace testing_support {

class RtmfpRendezvous {
 public:
  enum class Introduction { redirect, forward };

  struct Options {
    bool certificate_with_number = true;
    Introduction introduction = Introduction::redirect;
    uint16_t port = 0;  // 0: the system picks one
  };

  // A message a client sent, whole.
  struct Message {
    uint64_t flow = 0;        // the client's flow id
    int32_t metadata = 0;     // the flow's metadata kind
    rtmfplib::bytes data;
  };

  struct Client {
    rtmfplib::bytes peer_id;           // SHA-256 of the client's certificate
    rtmfplib::rtmfp_address observed;  // where its packets come from
    uint32_t client_session_id = 0;    // the client's id of the session
    uint32_t session_id = 0;           // the stand-in's id of the session
    bool open = false;
    bool closed = false;  // closed by either side
    uint32_t pings = 0;
    std::vector<Message> messages;        // in arrival order
    std::vector<std::string> peer_info;   // the addresses of the last "setPeerInfo"
    uint32_t connects_answered = 0;
    std::string group;                    // "streamId" of its "setMorePeerInfo"
    std::vector<std::string> peer_list_calls;  // "setMorePeerInfo", "getPeerList", in order
  };

  struct Counts {
    uint64_t redirects = 0;
    uint64_t forwards = 0;
    uint64_t pings_answered = 0;
    uint64_t close_requests_answered = 0;
    uint64_t close_acks_received = 0;
  };

  RtmfpRendezvous(boost::asio::io_context& io, const Options& options);
  explicit RtmfpRendezvous(boost::asio::io_context& io) : RtmfpRendezvous(io, Options()) {}
  ~RtmfpRendezvous();
  RtmfpRendezvous(const RtmfpRendezvous&) = delete;
  RtmfpRendezvous& operator=(const RtmfpRendezvous&) = delete;

  uint16_t port() const;
  rtmfplib::rtmfp_address address() const;
  // "rtmfp://127.0.0.1:<port>/app"
  std::string url() const;

  // Introductions of this peer name the address instead of the observed one
  // (a relay in front of it, for example).
  void advertise(const rtmfplib::bytes& peer_id, const rtmfplib::rtmfp_address& address);
  void set_introduction(Introduction introduction);

  std::vector<Client> clients() const;
  std::optional<Client> client(const rtmfplib::bytes& peer_id) const;
  Counts counts() const;

  // Asks the client to close its session (a Close Request inside it).
  void request_close(const rtmfplib::bytes& peer_id);

  // The "code" of later "connect" answers; with answer false a "connect" gets
  // no answer at all.
  void set_connect_answer(const std::string& code, bool answer = true);
  // Later "setPeerList" answers carry this status and, when given, these
  // peer ids (an empty text makes an item without "peerid") instead of the
  // group's other clients.
  void set_peer_list_answer(int32_t status, std::optional<std::vector<std::string>> peer_ids = std::nullopt);
  // Sends the message bytes to the client: on the flow that answers its
  // connect flow, or (on_connection_flow false) on a flow of the stand-in's
  // own that answers nothing.
  void send(const rtmfplib::bytes& peer_id, const rtmfplib::bytes& message, bool on_connection_flow = true);

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

// The stand-in on a thread of its own; it stops when this goes.
class RtmfpRendezvousThread {
 public:
  explicit RtmfpRendezvousThread(const RtmfpRendezvous::Options& options = RtmfpRendezvous::Options());
  ~RtmfpRendezvousThread();
  RtmfpRendezvous& server() { return *server_; }

 private:
  boost::asio::io_context io_;
  std::unique_ptr<RtmfpRendezvous> server_;
  std::thread thread_;
};

}  // namespace testing_support

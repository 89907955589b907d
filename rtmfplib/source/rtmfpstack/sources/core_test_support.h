#pragma once
// Test support for the stack core: a rig that plays the stack interface for
// one core (posts its tasks, records its notifications, accepts sessions
// other peers open), a loop that drives rigs, the rendezvous stand-in and
// relays on one thread on the manual clock, and a pair of cores with a peer
// session between them for tests that craft packets of that session.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/clock.h"
#include "rtmfplib/source/rtmfpstack/include/handshake.h"
#include "rtmfplib/source/rtmfpstack/include/stack_core_v1.h"
#include "testing/kernel_backlog.h"
#include "testing/rtmfp_rendezvous.h"
#include "testing/udp_relay.h"

namespace rtmfplib::testing {

// An interface session the core's tasks and notifications can refer to.
class fake_interface_session : public stack_if::interface_session {
 public:
  void on_sessconn(stack_if::stacknotify_sessconn&) override {}
  void on_sessclose(stack_if::stacknotify_sessclose&) override {}
  void on_writemsg(stack_if::stacknotify_writemsg&) override {}
  void on_readmsg(stack_if::stacknotify_readmsg&) override {}
  void on_firstreadmsg(stack_if::stacknotify_firstreadmsg&) override {}
  void on_flowexc(stack_if::stacknotify_flowexc&) override {}
  void on_bind_peer(stack_if::interface_session*) override {}
  void release() override {}
};

// One notification as the rig saw it.
struct notification_record {
  uint32_t optype = 0;
  int32_t errcode = 0;
  stack_if::interface_session* target = nullptr;  // what its visitor refers to
  int32_t session_id = 0;                          // sessconn
  std::string near_peer_id, far_peer_id, near_nonce, far_nonce;
  rtmfp_address address;
  uint64_t flow_id = 0;
  uint32_t message_id = 0;
  bytes data;                     // readmsg, firstreadmsg
  int32_t metadata = 0;           // firstreadmsg
  int64_t interface_flow_id = 0;  // firstreadmsg
};

class message_maker final : public Interface_Msg_Alloc {
 public:
  rtmfpstack::Message* create_message() override { return stack_if::st::stack_if_message_v1::create(); }
};

inline int32_t next_interface_session_id() {
  static int32_t id = 0;
  return id += 2;
}

// Plays the stack interface for one core.
class core_rig {
 public:
  core_rig() {
    core_.init(notifications_);
    core_.set_msg_alloc(messages_);
    tasks_ = &core_.get_task_q(task_alloc_);
  }
  core_rig(const core_rig&) = delete;
  core_rig& operator=(const core_rig&) = delete;

  stack_core::st::v1& core() { return core_; }
  Interface_Task_Queue& tasks() { return *tasks_; }

  // A session to a rendezvous server; returns its id.
  int32_t conn(const std::string& url, std::shared_ptr<fake_interface_session>* owner = nullptr, int32_t id = 0) {
    auto* task = task_alloc_.alloc_conn();
    task->session_id = id != 0 ? id : next_interface_session_id();
    task->url = url;
    bind(task->embedded, owner);
    tasks_->post(task);
    return task->session_id;
  }
  // A session to a peer through the server session; returns its id.
  int32_t connpeer(int32_t server_id, const bytes& peer_id, std::shared_ptr<fake_interface_session>* owner = nullptr) {
    auto* task = task_alloc_.alloc_connpeer();
    task->session_id = next_interface_session_id();
    task->server_session_id = server_id;
    task->far_peer_id.assign(peer_id.begin(), peer_id.end());
    bind(task->embedded, owner);
    tasks_->post(task);
    return task->session_id;
  }
  void closesess(int32_t id) {
    auto* task = task_alloc_.alloc_closesess();
    task->session_id = id;
    tasks_->post(task);
  }
  void bindpeer(int32_t id) {
    auto session = std::make_shared<fake_interface_session>();
    sessions_.push_back(session);
    stack_if::heap_visitor visitor;
    visitor.bind(session);
    auto* task = task_alloc_.alloc_bindpeer();
    task->session_id = id;
    task->visitor = visitor.clone();
    tasks_->post(task);
    bound_[id] = session.get();
  }

  // A message on a sending flow (first: the write that opens the flow, with
  // its metadata word and associated flow); returns the message's id.
  uint32_t write(int32_t session_id, uint64_t flow_id, const bytes& data, bool first = false, int32_t metadata = 0,
                 int64_t associated = -1) {
    auto* message = stack_if::st::stack_if_message_v1::create();
    message->resize(static_cast<uint32_t>(data.size()));
    if (!data.empty()) std::memcpy(message->buffer(), data.data(), data.size());
    const uint32_t id = message->id();
    if (first) {
      auto* task = task_alloc_.alloc_firstwritemsg();
      task->session_id = session_id;
      task->flow_id = flow_id;
      task->message = message;
      task->metadata = metadata;
      task->associated = associated;
      tasks_->post(task);
    } else {
      auto* task = task_alloc_.alloc_writemsg();
      task->session_id = session_id;
      task->flow_id = flow_id;
      task->message = message;
      tasks_->post(task);
    }
    return id;
  }
  void closeflow(int32_t session_id, uint64_t flow_id, int64_t associated = -1) {
    auto* task = task_alloc_.alloc_closeflow();
    task->session_id = session_id;
    task->flow_id = flow_id;
    task->associated = associated;
    tasks_->post(task);
  }
  // The messages received on a flow, in order.
  std::vector<bytes> received(uint64_t flow_id) const {
    std::vector<bytes> found;
    for (const auto& note : notes) {
      if ((note.optype == 104 || note.optype == 105) && note.flow_id == flow_id) found.push_back(note.data);
    }
    return found;
  }
  size_t received_count(uint64_t flow_id) const {
    size_t n = 0;
    for (const auto& note : notes) n += (note.optype == 104 || note.optype == 105) && note.flow_id == flow_id ? 1 : 0;
    return n;
  }
  // Written reports (message id, error) of a flow, in order.
  std::vector<std::pair<uint32_t, int32_t>> written(uint64_t flow_id) const {
    std::vector<std::pair<uint32_t, int32_t>> found;
    for (const auto& note : notes) {
      if (note.optype == 103 && note.flow_id == flow_id) found.emplace_back(note.message_id, note.errcode);
    }
    return found;
  }

  // Sessions other peers open are accepted (bindpeer) as their report comes.
  bool auto_accept = true;
  // When set, received messages go here (flow id, bytes) instead of being
  // kept in the notes.
  std::function<void(uint64_t, const uint8_t*, size_t)> message_sink;

  int poll() {
    int error = 0;
    const int n = core_.poll(&error);
    collect();
    return n;
  }

  std::vector<notification_record> notes;

  size_t count(uint32_t optype) const {
    size_t n = 0;
    for (const auto& note : notes) n += note.optype == optype ? 1 : 0;
    return n;
  }
  // The first report of the kind for the session (sessconn by id; others by
  // the interface session they reach).
  std::optional<notification_record> sessconn(int32_t id) const {
    for (const auto& note : notes) {
      if (note.optype == 101 && note.session_id == id) return note;
    }
    return std::nullopt;
  }
  std::vector<notification_record> for_target(const stack_if::interface_session* target, uint32_t optype) const {
    std::vector<notification_record> found;
    for (const auto& note : notes) {
      if (note.optype == optype && note.target == target) found.push_back(note);
    }
    return found;
  }
  fake_interface_session* owner_of(int32_t id) const {
    const auto it = bound_.find(id);
    return it != bound_.end() ? it->second : nullptr;
  }
  std::vector<int32_t> accepted() const {
    std::vector<int32_t> ids;
    for (const auto& [id, session] : bound_) {
      if ((id & 1) != 0) ids.push_back(id);
    }
    return ids;
  }
  // The near peer id once the session to the server has opened.
  bytes peer_id(int32_t server_id) const {
    const auto note = sessconn(server_id);
    return note ? bytes(note->near_peer_id.begin(), note->near_peer_id.end()) : bytes();
  }

 private:
  void bind(stack_if::embedded_visitor& visitor, std::shared_ptr<fake_interface_session>* owner) {
    auto session = std::make_shared<fake_interface_session>();
    sessions_.push_back(session);
    visitor.bind(session);
    if (owner != nullptr) *owner = session;
  }

  void collect() {
    while (stack_if::stack_async_op_task* notify = notifications_.pop()) {
      notification_record note;
      note.optype = notify->optype();
      auto& basic = static_cast<stack_if::stacknotify_sessbasic&>(*notify);
      note.errcode = basic.errcode;
      if (basic.visitor != nullptr) {
        note.target = basic.visitor->lock();
        basic.visitor->unlock();
      }
      if (note.optype == 101) {
        auto& conn = static_cast<stack_if::stacknotify_sessconn&>(*notify);
        note.session_id = conn.session_id;
        note.near_peer_id = conn.near_peer_id;
        note.far_peer_id = conn.far_peer_id;
        note.near_nonce = conn.near_nonce;
        note.far_nonce = conn.far_nonce;
        note.address = conn.address;
        if ((conn.session_id & 1) != 0 && auto_accept) bindpeer(conn.session_id);
        if ((conn.session_id & 1) == 0) bound_.emplace(conn.session_id, static_cast<fake_interface_session*>(note.target));
      } else if (note.optype == 103) {
        auto& written = static_cast<stack_if::stacknotify_writemsg&>(*notify);
        note.flow_id = written.flow_id;
        note.message_id = written.message_id;
      } else if (note.optype == 104 || note.optype == 105) {
        auto& read = static_cast<stack_if::stacknotify_readmsg&>(*notify);
        note.flow_id = read.flow_id;
        if (rtmfpstack::Message* message = read.take_message()) {
          if (message_sink) {
            message_sink(read.flow_id, message->buffer(), message->size());
          } else {
            note.data.assign(message->buffer(), message->buffer() + message->size());
          }
          message->release();
        }
        if (note.optype == 105) {
          auto& first = static_cast<stack_if::stacknotify_firstreadmsg&>(*notify);
          note.metadata = first.metadata;
          note.interface_flow_id = first.interface_flow_id;
        }
      } else if (note.optype == 106) {
        note.flow_id = static_cast<stack_if::stacknotify_flowexc&>(*notify).flow_id;
      }
      notes.push_back(std::move(note));
      notifications_.free(notify);
    }
  }

  Interface_Notify_Queue notifications_;
  Interface_Task_Alloc task_alloc_;
  message_maker messages_;
  stack_core::st::v1 core_;
  Interface_Task_Queue* tasks_ = nullptr;
  std::vector<std::shared_ptr<fake_interface_session>> sessions_;
  std::map<int32_t, fake_interface_session*> bound_;
};

// Drives rigs, an io_context (stand-in, relays) and the manual clock from one
// thread: polls everything until nothing moves, then moves the clock to the
// earliest armed timer. Simulated time stands still while anything real is on
// its way: a name a core resolves (on the resolver's thread), a send waiting
// for room, a datagram this process sent that the kernel has not handed to
// its socket yet, or what a test holds the clock for (a thread of its own). A
// wait on real time ends only at the loop's generous bound, which reports
// what it waited for.
class sim_loop {
 public:
  sim_loop(core::common::ManualClock& clock, boost::asio::io_context& io) : clock_(clock), io_(io) {}

  void add(core_rig& rig) {
    add([&rig] { return rig.poll(); }, [&rig] { return rig.core().next_timer_due_us(); }, &rig,
        [&rig] { return waits_of(rig.core()); });
  }
  void remove(core_rig& rig) { remove(static_cast<const void*>(&rig)); }
  void add(testing_support::UdpRelay& relay) { relays_.push_back(&relay); }
  // Anything else polled like a core (a whole stack): its poll, the earliest
  // armed deadline on the engine clock (-1 for none) and what real work it
  // waits for (null for none), under a tag that remove() takes.
  void add(std::function<int()> poll, std::function<int64_t()> next_due, const void* tag,
           std::function<const char*()> waits_for = {}) {
    pollers_.push_back({std::move(poll), std::move(next_due), std::move(waits_for), tag});
  }
  // Holds simulated time while waits_for names something (a thread of the
  // test at work), under a tag that remove() takes.
  void hold_while(std::function<const char*()> waits_for, const void* tag) {
    add([] { return 0; }, [] { return int64_t{-1}; }, tag, std::move(waits_for));
  }
  void remove(const void* tag) {
    pollers_.erase(std::remove_if(pollers_.begin(), pollers_.end(), [&](const poller& p) { return p.tag == tag; }),
                   pollers_.end());
  }

  // What real work of the core is on its way, or null.
  static const char* waits_of(stack_core::st::v1& core) {
    if (core.resolves_in_flight() != 0) return "a name resolution of a core";
    if (core.sends_in_flight() != 0) return "a send of a core";
    return nullptr;
  }

  // Runs until pred holds or budget_ms of simulated time have passed.
  bool run_until(const std::function<bool()>& pred, int64_t budget_ms = 300000) {
    const int64_t end = clock_.nowMicros() + budget_ms * 1000;
    const auto real_limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const char* waiting = "nothing";
    int idle = 0;
    bool delivered = false;  // nothing sent is on its way since the last poll with work
    while (std::chrono::steady_clock::now() < real_limit) {
      size_t work = io_.poll();
      for (size_t i = 0; i < pollers_.size(); ++i) work += static_cast<size_t>(pollers_[i].poll());
      if (pred()) return true;
      if (work > 0) {
        idle = 0;
        delivered = false;
        continue;
      }
      if (++idle < 4) continue;
      if (const char* what = real_work()) {
        // Its completion shows as work; until then the clock stays.
        waiting = what;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        idle = 0;
        continue;
      }
      if (!delivered) {
        // What the sockets got meanwhile shows as work at the next poll.
        const auto delivery = testing_support::wait_for_loopback_delivery(std::chrono::seconds(5));
        if (delivery == testing_support::LoopbackDelivery::kTimedOut) {
          waiting = "loopback datagrams on their way to their sockets";
          continue;
        }
        delivered = true;
        idle = 3;
        continue;
      }
      const int64_t now = clock_.nowMicros();
      const int64_t next = next_due();
      if (next >= 0 && next <= now) {
        // A timer is due: its wait ends within a millisecond of real time.
        waiting = "a due timer";
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      if (next < 0 || next > end) {
        if (now >= end) return pred();
        clock_.set(end);
        idle = 0;
        continue;
      }
      clock_.set(next);
      idle = 0;
    }
    const bool held = pred();
    if (!held) std::fprintf(stderr, "sim_loop: 120 s of real time passed; it last waited for %s\n", waiting);
    return held;
  }

  // Lets budget_ms of simulated time pass.
  void run_for(int64_t budget_ms) {
    run_until([] { return false; }, budget_ms);
  }

 private:
  int64_t next_due() {
    int64_t next = -1;
    const auto consider = [&](int64_t at) {
      if (at >= 0 && (next < 0 || at < next)) next = at;
    };
    for (const poller& p : pollers_) consider(p.next_due());
    for (testing_support::UdpRelay* relay : relays_) consider(relay->next_due_us());
    return next;
  }

  const char* real_work() {
    for (const poller& p : pollers_) {
      if (!p.waits_for) continue;
      if (const char* what = p.waits_for()) return what;
    }
    return nullptr;
  }

  struct poller {
    std::function<int()> poll;
    std::function<int64_t()> next_due;
    std::function<const char*()> waits_for;
    const void* tag;
  };

  core::common::ManualClock& clock_;
  boost::asio::io_context& io_;
  std::vector<poller> pollers_;
  std::vector<testing_support::UdpRelay*> relays_;
};

// A chunk as raw bytes: type and body.
using raw_chunk = std::pair<uint8_t, bytes>;

// Builds a plain packet (header and chunks), seals it and encrypts it into
// a datagram for the far session id. False when it does not fit.
inline bool seal_datagram(Encryption& cipher, uint32_t far_session_id, const PacketHeader& header,
                          const std::vector<raw_chunk>& chunks, packet_buffer& datagram) {
  packet_buffer plain;
  plain.far_session_id = far_session_id;
  try {
    generate::packet_writer writer(plain, false);
    writer.set_limit(packet_limit_max);
    generate::write_header(writer.writer(), header);
    for (const auto& [type, body] : chunks) {
      buffer_writer chunk = writer.begin_chunk();
      chunk.write_bytes(body.data(), static_cast<uint32_t>(body.size()));
      writer.end_chunk(type, chunk);
    }
    writer.finish();
  } catch (const std::exception&) {
    return false;
  }
  seal_packet(plain);
  return encrypt_packet(cipher, plain, datagram);
}

// A User Data chunk (or Next User Data: next) of one whole message.
inline raw_chunk user_data(uint64_t flow_id, uint64_t sequence, const std::string& data, bool next = false,
                           bool options = false, uint8_t control = FRAGMENT_WHOLE) {
  UserDataChunk chunk;
  chunk.flow_id = flow_id;
  chunk.sequence = sequence;
  chunk.fsn_offset = sequence;  // nothing given up
  chunk.fragment_control = control;
  chunk.has_options = options;
  chunk.data = reinterpret_cast<const uint8_t*>(data.data());
  chunk.data_length = static_cast<uint32_t>(data.size());
  uint8_t buffer[packet_data_size];
  buffer_writer writer(buffer, sizeof buffer);
  generate::write_user_data(writer, chunk, next);
  return {next ? CHUNK_NEXT_USER_DATA : CHUNK_USER_DATA, bytes(buffer, buffer + writer.size())};
}

inline PacketHeader header_of_mode(uint8_t mode) {
  PacketHeader header;
  header.mode = mode;
  header.ts = true;
  header.timestamp = 1;
  return header;
}

// A hand-driven initiator on a socket of its own (on the test's io_context):
// opens a peer session to a core's arena with the stack's own handshake
// object, then sends packets of that session (or outside any) built from
// raw chunks, and decodes what comes back.
class raw_peer {
 public:
  struct packet {
    uint32_t session_id = 0;
    std::vector<raw_chunk> chunks;
    int64_t at_us = 0;  // engine time of arrival
  };

  explicit raw_peer(boost::asio::io_context& io)
      : socket_(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)) {
    socket_.non_blocking(true);
    dh_init(dh_group2_prime, dh_, DH_GROUP_2);
    bytes certificate = {0x81, 0x02, 0x1d, 0x02};
    certificate.insert(certificate.end(), dh_.public_number.begin(), dh_.public_number.end());
    peer_id_ = sha256(certificate);
  }

  rtmfp_address address() const { return from_endpoint(socket_.local_endpoint()); }
  const bytes& peer_id() const { return peer_id_; }
  Session* session() const { return session_.get(); }
  bool open() const { return encryption_ != nullptr; }
  Encryption* session_encryption() { return encryption_.get(); }
  const IIKeyingChunk& iikeying() const { return iikeying_; }

  // Starts a handshake with the core whose arena has the peer id: an IHello
  // to its address.
  void start(const bytes& target_id, const rtmfp_address& target) {
    target_ = target;
    session_ = std::make_unique<Session>(static_cast<uint32_t>(next_interface_session_id()));
    session_->initiator = 1;
    session_->identity = target_id;
    session_->far_address = target;
    dh_generate(dh_group2_prime, session_->dh, &dh_);
    session_->handshake = std::make_unique<Handshake>(*session_);
    session_->handshake->set_near_id(peer_id_);
    const IHelloChunk hello = session_->handshake->make_ihello();
    bytes body;
    uint8_t buffer[256];
    buffer_writer writer(buffer, sizeof buffer);
    generate::write_ihello(writer, hello.discriminator_type, hello.discriminator, hello.tag);
    send_handshake(0, {{CHUNK_IHELLO, bytes(buffer, buffer + writer.size())}});
  }

  // The IIKeying again, from this socket or another one.
  void repeat_iikeying(boost::asio::ip::udp::socket* from = nullptr) {
    uint8_t buffer[1024];
    buffer_writer writer(buffer, sizeof buffer);
    generate::write_iikeying(writer, iikeying_);
    send_handshake(0, {{CHUNK_IIKEYING, bytes(buffer, buffer + writer.size())}}, from);
  }

  // Reads what has arrived: an RHello answered with the IIKeying, an RIKeying
  // that opens the session; everything else is kept decoded in received.
  void pump() {
    for (;;) {
      packet_buffer datagram;
      boost::asio::ip::udp::endpoint from;
      boost::system::error_code error;
      const size_t n = socket_.receive_from(boost::asio::buffer(datagram.data, packet_data_size), from, 0, error);
      if (error) return;
      datagram.length = static_cast<uint32_t>(n);
      datagram.address = from_endpoint(from);
      take(datagram);
    }
  }

  // A packet of the session (or, with a far id, outside it under the
  // default key) made of the chunks.
  void send_chunks(const std::vector<raw_chunk>& chunks, uint8_t mode = MODE_INITIATOR) {
    packet_buffer datagram;
    if (seal_datagram(*encryption_, session_->far_session_id, header_of_mode(mode), chunks, datagram)) {
      send_raw(datagram.data, datagram.length);
    }
  }
  void send_handshake(uint32_t far_id, const std::vector<raw_chunk>& chunks,
                      boost::asio::ip::udp::socket* from = nullptr) {
    packet_buffer datagram;
    Encryption cipher(SCHEME_AES, default_session_key);
    if (seal_datagram(cipher, far_id, header_of_mode(MODE_STARTUP), chunks, datagram)) {
      send_raw(datagram.data, datagram.length, from);
    }
  }
  void send_raw(const uint8_t* data, size_t n, boost::asio::ip::udp::socket* from = nullptr) {
    boost::system::error_code ignored;
    (from != nullptr ? *from : socket_).send_to(boost::asio::buffer(data, n), to_endpoint(target_), 0, ignored);
  }

  // Keeps the IIKeying back until repeat_iikeying().
  bool hold_iikeying = false;

  std::vector<packet> received;
  size_t count(uint8_t type) const {
    size_t n = 0;
    for (const auto& p : received) {
      for (const auto& chunk : p.chunks) n += chunk.first == type ? 1 : 0;
    }
    return n;
  }
  std::vector<bytes> bodies(uint8_t type) const {
    std::vector<bytes> found;
    for (const auto& p : received) {
      for (const auto& chunk : p.chunks) {
        if (chunk.first == type) found.push_back(chunk.second);
      }
    }
    return found;
  }

 private:
  void take(const packet_buffer& datagram) {
    const uint32_t id = unscramble_session_id(datagram.data, datagram.length);
    packet_buffer plain;
    Decryption default_cipher(SCHEME_AES, default_session_key);
    // Packets of the session under its keys; handshake packets (an RIKeying
    // names the session too) under the default key.
    const bool own = open() && id == session_->id() && decrypt_packet(*decryption_, datagram, plain);
    if (!own && !decrypt_packet(default_cipher, datagram, plain)) return;
    packet got;
    got.session_id = id;
    got.at_us = core::common::getTimeMicros();
    try {
      buffer_reader reader = packet_reader(plain);
      PacketHeader header;
      parser::read_header(reader, header);
      for (;;) {
        buffer_reader body(reader.current, 0);
        const uint8_t type = parser::next_chunk(reader, body);
        if (type == CHUNK_END) break;
        if (type == CHUNK_RHELLO && session_ && session_->state == SessionBase::S_IHELLO_SENT) {
          RHelloChunk rhello;
          parser::read_rhello(body, rhello);
          if (session_->handshake->on_rhello(rhello, datagram.address)) {
            iikeying_ = session_->handshake->make_iikeying();
            if (!hold_iikeying) repeat_iikeying();
          }
          got.chunks.emplace_back(type, bytes());
        } else if (type == CHUNK_RIKEYING && session_ && session_->state == SessionBase::S_KEYING_SENT) {
          RIKeyingChunk rikeying;
          parser::read_rikeying(body, rikeying);
          if (session_->handshake->on_rikeying(rikeying)) {
            encryption_ = std::make_unique<Encryption>();
            encryption_->set_keys(session_->handshake->keys());
            decryption_ = std::make_unique<Decryption>();
            decryption_->set_keys(session_->handshake->keys());
            session_->state = SessionBase::S_OPEN;
          }
          got.chunks.emplace_back(type, bytes(body.current, body.end));
        } else {
          got.chunks.emplace_back(type, bytes(body.current, body.end));
        }
      }
    } catch (const std::exception&) {
    }
    if (!got.chunks.empty()) received.push_back(std::move(got));
  }

  boost::asio::ip::udp::socket socket_;
  DHContext dh_;
  bytes peer_id_;
  rtmfp_address target_;
  std::unique_ptr<Session> session_;
  IIKeyingChunk iikeying_;
  std::unique_ptr<Encryption> encryption_;
  std::unique_ptr<Decryption> decryption_;
};

inline bool opened(const core_rig& rig, int32_t id) { return rig.sessconn(id).has_value(); }

}  // namespace rtmfplib::testing

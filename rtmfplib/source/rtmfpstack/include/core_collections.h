#pragma once
// What the stack core's handlers share: the sessions it holds, the two
// indexes through which packets and handshakes find them, the arenas' maker,
// the default packet ciphers, and the interface visitor each session carries
// so that notifications reach the interface session that owns it.
//
// Sessions are owned by the session set from creation until they are freed,
// which happens only once no task refers to them. The indexes hold plain
// pointers and lose their entry before the session goes.
//
// Single-threaded: the thread that polls the stack.
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>

#include "engine/core/common/asio.h"
#include "rtmfplib/source/rtmfpstack/include/arena.h"
#include "rtmfplib/source/rtmfpstack/include/interface_tasks.h"
#include "rtmfplib/source/rtmfpstack/include/rtmfp_crypt.h"
#include "rtmfplib/source/rtmfpstack/include/session.h"

namespace rtmfplib::impl {

class session_set {
 public:
  session_set() = default;
  session_set(const session_set&) = delete;
  session_set& operator=(const session_set&) = delete;

  Session& adopt(std::unique_ptr<Session> session);
  // Deletes the session with everything it owns.
  void free(Session& session);
  size_t size() const { return sessions_.size(); }
  bool holds(const Session* session) const { return sessions_.count(const_cast<Session*>(session)) != 0; }
  // Sessions the far side opened on the arena and not freed yet.
  uint32_t responder_sessions_on(const Arena* arena) const;

 private:
  std::unordered_map<Session*, std::unique_ptr<Session>> sessions_;
};

// Sessions by session id: how a packet finds its session.
class session_index {
 public:
  Session* find(uint32_t id) const;
  // collect::collection_fail when the id is taken.
  void insert(Session& session);
  // Removes the entry of the session's id when it is this session's.
  void erase(const Session& session);
  const std::map<uint32_t, Session*>& entries() const { return entries_; }
  void clear() { entries_.clear(); }

 private:
  std::map<uint32_t, Session*> entries_;
};

// Sessions by handshake key: the tag while hellos go out, then the 32-byte
// identity that keeps a second handshake with the same peer away.
class handshake_index {
 public:
  Session* find(const bytes& key) const;
  // collect::collection_fail when the key is taken.
  void insert(const bytes& key, Session& session);
  // Removes the entry when it is this session's.
  void erase(const bytes& key, const Session& session);
  size_t size() const { return entries_.size(); }

 private:
  std::map<bytes, Session*, handshake_key_order> entries_;
};

// Makes the arenas of new server sessions on the core's I/O service.
class arena_set {
 public:
  explicit arena_set(boost::asio::io_context& io) : io_(io) {}
  std::shared_ptr<Arena> make() { return std::make_shared<Arena>(io_); }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context& io_;
};

// The ciphers of packets outside a session (the default session key).
struct default_encryption {
  Encryption cipher{SCHEME_AES, default_session_key};
};
struct default_decryption {
  Decryption cipher{SCHEME_AES, default_session_key};
};

// The interface visitor a session carries: a weak reference to the interface
// session that receives the session's notifications.
class session_visitor final : public session_interface {
 public:
  explicit session_visitor(const Interface_Sess_Visitor* from) { visitor_.assign(from); }
  void assign(const std::shared_ptr<session_interface>& other) override;
  const Interface_Sess_Visitor& visitor() const { return visitor_; }

 private:
  stack_if::embedded_visitor visitor_;
};

// The session refers to the same interface session as the visitor (none
// when null).
void bind_visitor(Session& session, const Interface_Sess_Visitor* from);
// Null when the session carries none.
const Interface_Sess_Visitor* visitor_of(const Session& session);

}  // namespace rtmfplib::impl

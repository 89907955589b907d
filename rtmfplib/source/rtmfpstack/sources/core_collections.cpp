/*
 * Holds the sessions and the lookup tables that find them by id or by handshake key. The session
 * set owns its sessions; both indexes keep plain pointers, so a session has to leave them before
 * it is freed. The functions at the end carry a visitor on a session through its interface object.
 */
#include "rtmfplib/source/rtmfpstack/include/core_collections.h"

#include "rtmfplib/source/rtmfpstack/include/handler_core.h"

namespace rtmfplib::impl {

Session& session_set::adopt(std::unique_ptr<Session> session) {
  // Taken before the pointer is moved away; the session itself stays where it is, so the reference
  // remains good.
  Session& held = *session;
  sessions_.emplace(&held, std::move(session));
  return held;
}

// Destroys the session, so no reference to it may be used afterwards.
void session_set::free(Session& session) { sessions_.erase(&session); }

uint32_t session_set::responder_sessions_on(const Arena* arena) const {
  uint32_t count = 0;
  for (const auto& entry : sessions_) {
    const Session& session = *entry.second;
    if (!session.initiator && session.arena.get() == arena) ++count;
  }
  return count;
}

Session* session_index::find(uint32_t id) const {
  const auto it = entries_.find(id);
  return it != entries_.end() ? it->second : nullptr;
}

void session_index::insert(Session& session) {
  // An id already in use throws and leaves the earlier entry in place.
  if (!entries_.emplace(session.id(), &session).second) throw collect::collection_fail();
}

void session_index::erase(const Session& session) {
  const auto it = entries_.find(session.id());
  // The pointer is compared too, so a session cannot remove an entry that belongs to another one
  // under the same id.
  if (it != entries_.end() && it->second == &session) entries_.erase(it);
}

Session* handshake_index::find(const bytes& key) const {
  const auto it = entries_.find(key);
  return it != entries_.end() ? it->second : nullptr;
}

void handshake_index::insert(const bytes& key, Session& session) {
  if (!entries_.emplace(key, &session).second) throw collect::collection_fail();
}

void handshake_index::erase(const bytes& key, const Session& session) {
  const auto it = entries_.find(key);
  if (it != entries_.end() && it->second == &session) entries_.erase(it);
}

void session_visitor::assign(const std::shared_ptr<session_interface>& other) {
  const auto* source = dynamic_cast<const session_visitor*>(other.get());
  // An object of another type, or none, counts as no visitor.
  visitor_.assign(source != nullptr ? &source->visitor_ : nullptr);
}

void bind_visitor(Session& session, const Interface_Sess_Visitor* from) {
  session.set_interface(std::make_shared<session_visitor>(from));
}

const Interface_Sess_Visitor* visitor_of(const Session& session) {
  const auto* carried = dynamic_cast<const session_visitor*>(session.interface_object().get());
  return carried != nullptr ? &carried->visitor() : nullptr;
}

}  // namespace rtmfplib::impl

#include <glog/logging.h>

#include <algorithm>

#include "rtmfplib/source/rtmfpstack/include/arena.h"
#include "rtmfplib/source/rtmfpstack/include/handshake.h"
#include "rtmfplib/source/rtmfpstack/include/rtmfp_assert.h"
#include "rtmfplib/source/rtmfpstack/include/session.h"

namespace rtmfplib {
namespace {

std::atomic<uint32_t> odd_id_counter{0};

}  // namespace

Session::Session(uint32_t id, const session_options& session_options) : options(session_options) {
  if (id == 0) {
    sid_ = 2 * odd_id_counter.fetch_add(1) + 1;
  } else {
    RTMFP_ASSERT((id & 1u) == 0, "(sid & 1) == 0");
    sid_ = id;
  }
  LOG(INFO) << "Session base " << sid_ << " has been created with options";
}

Session::~Session() {
  interface_.reset();
  LOG(INFO) << "Session base " << sid_ << " has been released";
}

bool Session::is_open() const {
  const int32_t s = state.load();
  return s == S_OPEN || s == S_OPENLINGER;
}

bool Session::is_established() const {
  const int32_t s = state.load();
  return s >= S_OPEN && s <= S_FARCLOSE;
}

const bytes& Session::handshake_key() const {
  RTMFP_ASSERT(!hs_tag_.empty(), "!hs_tag.empty()");
  return hs_tag_;
}

void Session::rekey() {
  RTMFP_ASSERT(state.load() >= S_KEYING_SENT && handshake != nullptr,
               "state.load() >= S_KEYING_SENT && p_hs != nullptr");
  hs_tag_ = server_session ? handshake->near_id() : handshake->far_id();
}

void Session::mark_duplicate() {
  static const uint8_t prefix[6] = {'F', 'A', 'I', 'L', '_', 0};
  hs_tag_.insert(hs_tag_.begin(), prefix, prefix + sizeof prefix);
}

void Session::end_linger() {
  RTMFP_ASSERT(state.load() == S_OPENLINGER, "state.load() == S_OPENLINGER");
  state.store(S_OPEN);
}

void Session::set_interface(const std::shared_ptr<session_interface>& object) {
  if (interface_) {
    interface_->assign(object);
  } else {
    interface_ = object;
  }
}

void Session::close(uint32_t reason) {
  close_reason.store(reason);
  if (!established) {
    state.store(S_FAILED);
    return;
  }
  if (is_open() && reason == CLOSE_BY_USER) {
    established->close_by_user();
  } else {
    state.store(S_CLOSED);
  }
}

bool handshake_key_order::operator()(const bytes& a, const bytes& b) const {
  if (a.size() != b.size()) return a.size() < b.size();
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

}  // namespace rtmfplib

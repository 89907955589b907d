#include "rtmfplib/source/rtmfpstack/include/recvflow.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>

#include "rtmfplib/source/rtmfpstack/include/rtmfp_assert.h"
#include "rtmfplib/source/rtmfpstack/include/settings.h"

namespace rtmfplib {

RecvFlow::RecvFlow(uint32_t session_id, uint64_t flow_id, uint64_t associated, int32_t metadata_kind,
                   int32_t slot, uint32_t number)
    : FlowBase(RECEIVING, session_id, flow_id, associated, metadata_kind, slot, number) {
  LOG(INFO) << "Recv flow " << flow_id << "/" << session_id << " is created";
}

RecvFlow::~RecvFlow() { LOG(INFO) << "Recv flow " << flow_id << "/" << session_id << " is released"; }

RecvFlow::entry* RecvFlow::find(uint64_t sequence) {
  if (entries_.empty() || sequence < entries_.front().sequence) return nullptr;
  const uint64_t index = sequence - entries_.front().sequence;
  return index < entries_.size() ? &entries_[index] : nullptr;
}

void RecvFlow::receive(const UserDataChunk& fragment) {
  ack_now_ = 0;
  const uint64_t s = fragment.sequence;
  // All ones stands for "no number" (the final number before it is known).
  if (s == FLOW_NONE || fragment.fsn_offset > s) return;
  if (final_ != FLOW_NONE && final_ < s) return;
  const uint64_t fsn = s - fragment.fsn_offset;

  const int32_t current = state.load();
  if (current != S_OPEN) {
    if (current == S_CLOSED) {
      if (s >= next_expected_) next_expected_ = s + 1;
      if (fragment.final) final_ = s;
    } else if (current != S_FINISHED) {
      return;
    }
    ack_now_ = 1;
    compute_ack();
    return;
  }

  if (fragment.final) {
    ack_now_ = 1;
    final_ = s;
  }

  if (fragment.has_options) {
    if (fragment.option_flags & USERDATA_OPT_UNSUPPORTED) {
      if (s >= next_expected_) next_expected_ = s + 1;
      close_with(0);
      return;
    }
    if (fragment.option_flags & USERDATA_OPT_METADATA) metadata_kind = parse_metadata(fragment.metadata);
    if (fragment.option_flags & USERDATA_OPT_RETURN_FLOW) associated = fragment.return_flow_id;
    ack_now_ = 1;
  }

  housekeeping();
  if (entries_.size() >= window_) return;

  if (!entries_.empty() && entries_.back().sequence >= next_expected_) {
    ack_now_ = 1;
    VLOG(4) << "GAP 1 " << (entries_.back().sequence - next_expected_ + 1);
  }

  // Where new entries start, and what the forward sequence number says about
  // the numbers up to it.
  uint64_t start;
  bool abandon_up_to_fsn = false;
  if (fsn < next_expected_) {
    start = entries_.empty() ? next_expected_ : entries_.back().sequence + 1;
  } else if (entries_.empty()) {
    next_expected_ = fsn + 1;
    start = next_expected_;
  } else {
    start = entries_.back().sequence + 1;
    abandon_up_to_fsn = true;
  }

  // Never allocate up to a number the window cannot hold: such a fragment is
  // only acknowledged.
  const uint64_t first_kept = entries_.empty() ? start : entries_.front().sequence;
  const bool beyond_window = s >= start && s - first_kept >= window_;
  if (!beyond_window) {
    for (uint64_t n = start; s >= start && n <= s; ++n) {
      entry placeholder;
      placeholder.sequence = n;
      entries_.push_back(std::move(placeholder));
    }
  }
  if (abandon_up_to_fsn) {
    // The sender will not send these again: every number up to fsn that has
    // not arrived is given up, including the ones just added.
    for (size_t i = static_cast<size_t>(next_expected_ - entries_.front().sequence);
         i < entries_.size() && entries_[i].sequence <= fsn; ++i) {
      entry& e = entries_[i];
      if (e.missing) {
        e.missing = 0;
        e.abandoned = 1;
      }
    }
  }
  if (beyond_window) {
    advance();
    ack_now_ = 1;
    compute_ack();
    VLOG(4) << "ack now";
    return;
  }

  if (s < next_expected_) {
    ack_now_ = 1;
    if (!(s == next_expected_ - 1 && fragment.fsn_offset == 0)) {
      VLOG(2) << "Flow " << flow_id << ": fragment " << s << " is duplicated to an old segment";
    }
  } else {
    entry* e = find(s);
    if (e == nullptr) return;
    if (e->missing) {
      e->control = fragment.fragment_control;
      e->abandoned = fragment.abandon ? 1 : 0;
      e->missing = 0;
      if (fragment.abandon) {
        ack_now_ = 1;
      } else if (fragment.data_length != 0) {
        e->data.assign(fragment.data, fragment.data + fragment.data_length);
      }
    } else {
      ack_now_ = 1;
      VLOG(2) << "Flow " << flow_id << ": fragment " << s << " is duplicated";
    }
  }

  advance();
  compute_ack();

  if (final_ < next_expected_) {
    ack_now_ = 1;
    return;
  }
  if (!entries_.empty() && entries_.back().sequence >= next_expected_) {
    ack_now_ = 1;
    VLOG(4) << "GAP 2 " << (entries_.back().sequence - next_expected_ + 1);
  }
  if (entries_.size() > window_ - 2) ack_now_ = 1;
  if (ack_now_) VLOG(4) << "ack now";
}

void RecvFlow::housekeeping() {
  if (messages_.size() > housekeeping_limit) {
    messages_.erase(messages_.begin(), messages_.begin() + first_pending_);
    first_pending_ = 0;
  }
  if (entries_.size() > housekeeping_limit) {
    const uint64_t keep_from =
        first_pending_ < messages_.size() ? messages_[first_pending_].first : next_expected_;
    const uint64_t front = entries_.front().sequence;
    if (keep_from > front) {
      const uint64_t drop = std::min<uint64_t>(keep_from - front, entries_.size());
      entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
  }
}

void RecvFlow::advance() {
  for (entry* e = find(next_expected_); e != nullptr && !e->missing; e = find(next_expected_)) {
    const uint64_t n = next_expected_;
    if (e->control == FRAGMENT_WHOLE || e->control == FRAGMENT_FIRST) messages_.emplace_back(n, FLOW_NONE);
    if ((e->control == FRAGMENT_WHOLE || e->control == FRAGMENT_LAST) && messages_.size() > first_pending_ &&
        messages_.back().second == FLOW_NONE) {
      messages_.back().second = n;
    }
    if (e->abandoned && messages_.size() > first_pending_ &&
        (messages_.back().second == FLOW_NONE || messages_.back().second >= n)) {
      messages_.pop_back();
    }
    ++next_expected_;
  }
}

void RecvFlow::compute_ack() {
  acknowledged_.clear();
  bitmap_preferred_ = false;
  const uint64_t cumulative = next_expected_ - 1;
  ack_size_ = static_cast<int32_t>(vlu_size(flow_id) + vlu_size(window_) + vlu_size(cumulative));
  ack_pending_ = 1;

  if (final_ < next_expected_) {
    LOG(INFO) << "Recv flow " << flow_id << "/" << session_id << " enter linger state";
    state.store(S_FINISHED);
    start_linger(linger_ms);
  }

  if (entries_.empty() || entries_.back().sequence == cumulative) return;
  RTMFP_ASSERT(next_expected_ <= entries_.back().sequence, "acked_seqn_next <= recv_list.back().sequenceId");

  const uint64_t front = entries_.front().sequence;
  const size_t first = next_expected_ > front ? static_cast<size_t>(next_expected_ - front) : 0;
  uint32_t ranges = 0;
  bool run_missing = true;
  uint64_t run_length = 0;
  for (size_t i = first; i < entries_.size(); ++i) {
    const entry& e = entries_[i];
    const bool missing = e.missing != 0;
    if (!missing) acknowledged_.push_back(e.sequence);
    if (run_length == 0) {
      run_missing = missing;
      run_length = 1;
    } else if (missing == run_missing) {
      ++run_length;
    } else {
      ranges += vlu_size(run_length - 1);
      run_missing = missing;
      run_length = 1;
    }
  }
  if (run_length != 0 && !run_missing) ranges += vlu_size(run_length - 1);

  const uint64_t bitmap = (entries_.back().sequence - next_expected_ + 1) / 8 + 1;
  bitmap_preferred_ = ranges >= bitmap;
  ack_size_ += static_cast<int32_t>(std::min<uint64_t>(ranges, bitmap));
}

void RecvFlow::probe() {
  ack_now_ = 1;
  if (!ack_pending_) compute_ack();
}

void RecvFlow::close_with(uint16_t code) {
  LOG(INFO) << "Recv Flow " << flow_id << "/" << session_id << " is closed with " << code;
  exception_code = code;
  entries_.clear();
  messages_.clear();
  first_pending_ = 0;
  state.store(S_CLOSED);
  compute_ack();
}

bool RecvFlow::take_ack(AckInfo& ack, int32_t& size, bool& bitmap) {
  if (!ack_pending_) return false;
  ack_pending_ = 0;
  size = ack_size_;
  bitmap = bitmap_preferred_;
  ack.flow_id = flow_id;
  ack.buffer_blocks = buffer_blocks();
  ack.cumulative = next_expected_ - 1;
  ack.received = std::move(acknowledged_);
  acknowledged_.clear();
  return true;
}

bool RecvFlow::take_ack_within(uint32_t room, AckInfo& ack, bool& bitmap) {
  if (!ack_pending_ || static_cast<uint32_t>(ack_size_) > room) return false;
  ack_pending_ = 0;
  bitmap = bitmap_preferred_;
  ack.flow_id = flow_id;
  ack.buffer_blocks = buffer_blocks();
  ack.cumulative = next_expected_ - 1;
  ack.received = acknowledged_;
  return true;
}

bool RecvFlow::message_ready() const {
  return first_pending_ < messages_.size() && messages_[first_pending_].second != FLOW_NONE;
}

bool RecvFlow::deliver(rtmfp_message& message) {
  if (!message_ready()) return false;
  const auto [first, last] = messages_[first_pending_++];
  RTMFP_ASSERT(last < next_expected_, "msg_seqend < acked_seqn_next");

  if (entries_.empty() || entries_.front().sequence > first) {
    LOG(ERROR) << "Flow " << flow_id << "/" << session_id
               << " have unmatched recving list for pending message framgment " << first << "-" << last;
    return false;
  }
  const uint64_t front = entries_.front().sequence;
  uint64_t total = 0;
  for (uint64_t n = first; n <= last; ++n) {
    if (n - front >= entries_.size()) {
      LOG(ERROR) << "Flow " << flow_id << "/" << session_id
                 << " have wrong recving list entry with the pending message spefication " << first << "-" << last
                 << " without expected entry";
      return false;
    }
    const entry& e = entries_[n - front];
    const bool bad_first = n == first && e.control != FRAGMENT_WHOLE && e.control != FRAGMENT_FIRST;
    const bool bad_last = n == last && e.control != FRAGMENT_WHOLE && e.control != FRAGMENT_LAST;
    if (bad_first || bad_last || e.abandoned) {
      LOG(ERROR) << "Flow " << flow_id << "/" << session_id
                 << " have wrong recving list entry with the pending message spefication " << first << "-" << last
                 << " at seq " << n;
      return false;
    }
    total += e.data.size();
  }

  const uint32_t held = message.size();
  message.resize(held + static_cast<uint32_t>(total));
  uint8_t* out = message.buffer() + held;
  for (uint64_t n = first; n <= last; ++n) {
    const bytes& data = entries_[n - front].data;
    if (!data.empty()) std::memcpy(out, data.data(), data.size());
    out += data.size();
  }

  if (first_pending_ == messages_.size()) {
    messages_.clear();
    first_pending_ = 0;
  }
  if (last == entries_.back().sequence) entries_.clear();
  first_message_ = 0;
  return true;
}

RecvFlows::RecvFlows(Session& session) : hosting_(FlowBase::RECEIVING, session) {}

RecvFlows::~RecvFlows() = default;

RecvFlow* RecvFlows::find(uint64_t flow_id) const { return flows_.find(flow_id); }

RecvFlow* RecvFlows::at(int32_t slot) const { return flows_.at(slot); }

RecvFlow* RecvFlows::create(uint64_t flow_id) {
  return flows_.create(flow_id, current_settings().max_flows_per_session, session().id(), "recv",
                       [&](int32_t slot, uint32_t number) {
                         return std::make_unique<RecvFlow>(session().id(), flow_id, FLOW_NONE, METADATA_NONE, slot,
                                                           number);
                       });
}

bool RecvFlows::remove(uint64_t flow_id) { return flows_.remove(flow_id); }

bool RecvFlows::ack_pending() const {
  for (size_t slot = 0; slot < flows_.slot_count(); ++slot) {
    const RecvFlow* flow = flows_.at(static_cast<int32_t>(slot));
    if (flow != nullptr && flow->ack_pending()) return true;
  }
  return false;
}

RecvFlows* recv_flows_of(Session& session) { return static_cast<RecvFlows*>(session.recv_flows.get()); }

RecvFlows& ensure_recv_flows(Session& session) {
  if (session.recv_flows == nullptr) session.recv_flows = std::make_unique<RecvFlows>(session);
  return *recv_flows_of(session);
}

}  // namespace rtmfplib

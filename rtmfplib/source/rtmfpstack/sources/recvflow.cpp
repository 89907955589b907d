#include "rtmfplib/source/rtmfpstack/include/recvflow.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "rtmfplib/source/rtmfpstack/include/rtmfp_assert.h"
#include "rtmfplib/source/rtmfpstack/include/settings.h"

namespace rtmfplib {

namespace {

// The most numbers of a bitmap, and the most runs of a ranges form, that the
// largest packet could carry: an acknowledgement never lists more.
constexpr uint64_t ack_bitmap_numbers = 8ull * packet_limit_max;
constexpr size_t ack_range_runs = packet_limit_max / 2;

uint64_t run_length_term(uint64_t first, uint64_t last) { return vlu_size(last - first); }
uint64_t run_gap_term(uint64_t previous_last, uint64_t next_first) { return vlu_size(next_first - previous_last - 2); }

}  // namespace

RecvFlow::RecvFlow(uint32_t session_id, uint64_t flow_id, uint64_t associated, int32_t metadata_kind,
                   int32_t slot, uint32_t number, recv_budget* session_budget)
    : FlowBase(RECEIVING, session_id, flow_id, associated, metadata_kind, slot, number),
      session_budget_(session_budget) {
  const stack_settings settings = current_settings();
  flow_limit_ = settings.recv_flow_buffer_bytes;
  max_message_ = settings.max_message_bytes;
  LOG(INFO) << "Recv flow " << flow_id << "/" << session_id << " is created";
}

RecvFlow::~RecvFlow() {
  if (session_budget_ != nullptr) session_budget_->held -= held_;
  LOG(INFO) << "Recv flow " << flow_id << "/" << session_id << " is released";
}

RecvFlow::entry* RecvFlow::find(uint64_t sequence) {
  if (entries_.empty() || sequence < entries_.front().sequence) return nullptr;
  const uint64_t index = sequence - entries_.front().sequence;
  return index < entries_.size() ? &entries_[index] : nullptr;
}

uint32_t RecvFlow::buffer_blocks() const {
  uint64_t free = held_ < flow_limit_ ? flow_limit_ - held_ : 0;
  if (session_budget_ != nullptr) {
    const uint64_t session_free =
        session_budget_->held < session_budget_->limit ? session_budget_->limit - session_budget_->held : 0;
    free = std::min(free, session_free);
  }
  const uint64_t entries_left = window_ - std::min<uint64_t>(window_, entries_.size());
  uint64_t blocks = std::min(free / 1024, entries_left);
  // The fragment the flow waits for is always taken: there is always room
  // for it, so the sender never stops for good.
  if (state.load() == S_OPEN && blocks < 2) blocks = 2;
  return static_cast<uint32_t>(blocks);
}

bool RecvFlow::budget_allows(uint64_t sequence, uint32_t size) {
  // The fragment the flow waits for is always taken: without it nothing held
  // could ever be delivered.
  if (sequence == next_expected_) return true;
  uint64_t free = held_ < flow_limit_ ? flow_limit_ - held_ : 0;
  if (session_budget_ != nullptr) {
    free = std::min(free, session_budget_->held < session_budget_->limit
                              ? session_budget_->limit - session_budget_->held
                              : 0);
  }
  if (size <= free) return true;
  if (!budget_warned_) {
    LOG(WARNING) << "Recv flow " << flow_id << "/" << session_id << " holds " << held_
                 << " bytes, its buffer is full: fragments past it are dropped";
    budget_warned_ = true;
  }
  return false;
}

void RecvFlow::take_data(entry& e, const UserDataChunk& fragment) {
  e.data.assign(fragment.data, fragment.data + fragment.data_length);
  held_ += fragment.data_length;
  if (session_budget_ != nullptr) session_budget_->held += fragment.data_length;
  budget_warned_ = false;
}

void RecvFlow::release_data(entry& e) {
  const uint64_t size = e.data.size();
  if (size == 0) return;
  held_ -= size;
  if (session_budget_ != nullptr) session_budget_->held -= size;
  bytes().swap(e.data);
}

void RecvFlow::release_range(size_t begin, size_t end) {
  for (size_t i = begin; i < end && i < entries_.size(); ++i) release_data(entries_[i]);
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
  // A full window takes no new entries, but a hole in it is still filled.
  if (entries_.size() >= window_ && find(s) == nullptr) return;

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
        mark_received(e.sequence);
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
      const bool with_data = !fragment.abandon && fragment.data_length != 0;
      if (!with_data || budget_allows(s, fragment.data_length)) {
        e->control = fragment.fragment_control;
        e->abandoned = fragment.abandon ? 1 : 0;
        e->missing = 0;
        if (fragment.abandon) {
          ack_now_ = 1;
        } else if (with_data) {
          take_data(*e, fragment);
        }
        mark_received(s);
      }
    } else {
      ack_now_ = 1;
      VLOG(2) << "Flow " << flow_id << ": fragment " << s << " is duplicated";
    }
  }

  advance();
  if (oversized_) {
    LOG(WARNING) << "Recv flow " << flow_id << "/" << session_id << " has a message over " << max_message_
                 << " bytes, the flow is refused";
    close_with(0);
    ack_now_ = 1;
    return;
  }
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
      release_range(0, static_cast<size_t>(drop));
      entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
  }
}

void RecvFlow::advance() {
  for (entry* e = find(next_expected_); e != nullptr && !e->missing; e = find(next_expected_)) {
    const uint64_t n = next_expected_;
    if (e->control == FRAGMENT_WHOLE || e->control == FRAGMENT_FIRST) {
      messages_.emplace_back(n, FLOW_NONE);
      assembling_ = 0;
    }
    assembling_ += e->data.size();
    if (assembling_ > max_message_) oversized_ = true;
    if ((e->control == FRAGMENT_WHOLE || e->control == FRAGMENT_LAST) && messages_.size() > first_pending_ &&
        messages_.back().second == FLOW_NONE) {
      messages_.back().second = n;
    }
    if (e->abandoned && messages_.size() > first_pending_ &&
        (messages_.back().second == FLOW_NONE || messages_.back().second >= n)) {
      // A message given up: its data goes now.
      const uint64_t front = entries_.front().sequence;
      const uint64_t first = std::max(messages_.back().first, front);
      release_range(static_cast<size_t>(first - front), static_cast<size_t>(n - front) + 1);
      messages_.pop_back();
    }
    // Data of no message (a stray fragment) is not kept.
    const bool in_message = messages_.size() > first_pending_ &&
                            (messages_.back().second == FLOW_NONE || messages_.back().second >= n);
    if (!in_message) release_data(*e);
    ++next_expected_;
  }
  drop_runs_below(next_expected_);
}

void RecvFlow::mark_received(uint64_t sequence) {
  auto next = runs_.upper_bound(sequence);
  auto previous = next == runs_.begin() ? runs_.end() : std::prev(next);
  if (previous != runs_.end() && previous->second >= sequence) return;
  const bool has_previous = previous != runs_.end();
  const bool has_next = next != runs_.end();
  const bool join_previous = has_previous && previous->second + 1 == sequence;
  const bool join_next = has_next && next->first == sequence + 1;

  if (has_previous && has_next) run_terms_ -= run_gap_term(previous->second, next->first);
  if (join_previous) run_terms_ -= run_length_term(previous->first, previous->second);
  if (join_next) run_terms_ -= run_length_term(next->first, next->second);

  const uint64_t first = join_previous ? previous->first : sequence;
  const uint64_t last = join_next ? next->second : sequence;
  const bool keep_next = has_next && !join_next;
  const uint64_t next_first = keep_next ? next->first : 0;
  const bool keep_previous = has_previous && !join_previous;
  const uint64_t previous_last = keep_previous ? previous->second : 0;
  if (join_next) runs_.erase(next);
  if (join_previous) {
    previous->second = last;
  } else {
    runs_.emplace(first, last);
  }

  run_terms_ += run_length_term(first, last);
  if (keep_previous) run_terms_ += run_gap_term(previous_last, first);
  if (keep_next) run_terms_ += run_gap_term(last, next_first);
}

void RecvFlow::drop_runs_below(uint64_t sequence) {
  while (!runs_.empty() && runs_.begin()->second < sequence) {
    auto first = runs_.begin();
    run_terms_ -= run_length_term(first->first, first->second);
    auto second = std::next(first);
    if (second != runs_.end()) run_terms_ -= run_gap_term(first->second, second->first);
    runs_.erase(first);
  }
}

void RecvFlow::clear_runs() {
  runs_.clear();
  run_terms_ = 0;
}

void RecvFlow::ack_estimate(int32_t& size, bool& bitmap) const {
  const uint64_t cumulative = next_expected_ - 1;
  size = static_cast<int32_t>(vlu_size(flow_id) + vlu_size(window_) + vlu_size(cumulative));
  bitmap = false;
  if (runs_.empty()) return;
  const uint64_t ranges = vlu_size(runs_.begin()->first - next_expected_ - 1) + run_terms_;
  const uint64_t bitmap_size = (runs_.rbegin()->second - next_expected_ + 1) / 8 + 1;
  bitmap = ranges >= bitmap_size;
  size += static_cast<int32_t>(std::min<uint64_t>(std::min(ranges, bitmap_size), INT32_MAX / 2));
}

void RecvFlow::compute_ack() {
  ack_pending_ = 1;
  if (final_ < next_expected_) {
    LOG(INFO) << "Recv flow " << flow_id << "/" << session_id << " enter linger state";
    state.store(S_FINISHED);
    start_linger(linger_ms);
  }
  ack_estimate(ack_size_, bitmap_preferred_);
}

void RecvFlow::fill_runs(AckInfo& ack) const {
  ack.received.clear();
  const uint64_t cumulative = next_expected_ - 1;
  for (const auto& run : runs_) {
    if (ack.received.size() >= ack_range_runs && run.first > cumulative + 1 + ack_bitmap_numbers) break;
    ack.received.push_back(run);
  }
}

std::vector<uint64_t> RecvFlow::acknowledged() const {
  std::vector<uint64_t> all;
  for (const auto& [first, last] : runs_) {
    for (uint64_t n = first; n <= last; ++n) all.push_back(n);
  }
  return all;
}

void RecvFlow::probe() {
  ack_now_ = 1;
  if (!ack_pending_) compute_ack();
}

void RecvFlow::close_with(uint16_t code) {
  LOG(INFO) << "Recv Flow " << flow_id << "/" << session_id << " is closed with " << code;
  exception_code = code;
  release_range(0, entries_.size());
  entries_.clear();
  messages_.clear();
  first_pending_ = 0;
  clear_runs();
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
  fill_runs(ack);
  return true;
}

bool RecvFlow::take_ack_within(uint32_t room, AckInfo& ack, bool& bitmap) {
  if (!ack_pending_ || static_cast<uint32_t>(ack_size_) > room) return false;
  ack_pending_ = 0;
  bitmap = bitmap_preferred_;
  ack.flow_id = flow_id;
  ack.buffer_blocks = buffer_blocks();
  ack.cumulative = next_expected_ - 1;
  fill_runs(ack);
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
    entry& e = entries_[n - front];
    if (!e.data.empty()) std::memcpy(out, e.data.data(), e.data.size());
    out += e.data.size();
    // Delivered data is not held any more.
    release_data(e);
  }

  if (first_pending_ == messages_.size()) {
    messages_.clear();
    first_pending_ = 0;
  }
  if (last == entries_.back().sequence) {
    release_range(0, entries_.size());
    entries_.clear();
  }
  first_message_ = 0;
  return true;
}

RecvFlows::RecvFlows(Session& session) : hosting_(FlowBase::RECEIVING, session) {
  budget_.limit = current_settings().recv_session_buffer_bytes;
}

RecvFlows::~RecvFlows() = default;

RecvFlow* RecvFlows::find(uint64_t flow_id) const { return flows_.find(flow_id); }

RecvFlow* RecvFlows::at(int32_t slot) const { return flows_.at(slot); }

RecvFlow* RecvFlows::create(uint64_t flow_id) {
  return flows_.create(flow_id, current_settings().max_flows_per_session, session().id(), "recv",
                       [&](int32_t slot, uint32_t number) {
                         return std::make_unique<RecvFlow>(session().id(), flow_id, FLOW_NONE, METADATA_NONE, slot,
                                                           number, &budget_);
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

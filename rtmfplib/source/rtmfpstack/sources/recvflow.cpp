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
  if (session_budget_ != nullptr) {
    session_budget_->held -= held_;
    give_up_reserve();
    if (session_budget_->reserve_next == this) session_budget_->reserve_next = nullptr;
  }
  LOG(INFO) << "Recv flow " << flow_id << "/" << session_id << " is released";
}

RecvFlow::entry* RecvFlow::find(uint64_t sequence) {
  if (entries_.empty() || sequence < entries_.front().sequence) return nullptr;
  const uint64_t index = sequence - entries_.front().sequence;
  return index < entries_.size() ? &entries_[index] : nullptr;
}

uint64_t RecvFlow::room() const {
  uint64_t free = held_ < flow_limit_ ? flow_limit_ - held_ : 0;
  if (session_budget_ != nullptr) {
    const recv_budget& session = *session_budget_;
    const uint64_t kept = session.reserve_holder == this ? 0 : session.reserve;
    const uint64_t limit = session.limit > kept ? session.limit - kept : 0;
    free = std::min(free, session.held < limit ? limit - session.held : 0);
  }
  return free;
}

uint32_t RecvFlow::buffer_blocks() const {
  const uint64_t entries_left = window_ - std::min<uint64_t>(window_, entries_.size());
  uint64_t blocks = std::min(room() / 1024, entries_left);
  // The fragment the flow waits for is always taken: there is always room
  // for it, so the sender never stops for good.
  if (state.load() == S_OPEN && blocks < 2) blocks = 2;
  return static_cast<uint32_t>(blocks);
}

bool RecvFlow::take_reserve() {
  if (session_budget_ == nullptr) return false;
  recv_budget& session = *session_budget_;
  if (session.reserve_holder == this) return true;
  if (session.reserve_holder == nullptr && (session.reserve_next == nullptr || session.reserve_next == this)) {
    session.reserve_holder = this;
    session.reserve_next = nullptr;
    return true;
  }
  if (session.reserve_next == nullptr) session.reserve_next = this;
  return false;
}

void RecvFlow::give_up_reserve() {
  if (session_budget_ != nullptr && session_budget_->reserve_holder == this) session_budget_->reserve_holder = nullptr;
}

bool RecvFlow::budget_allows(bool awaited, uint64_t cost) {
  if (cost <= room()) return true;
  // A fragment the flow waits for (the next in order, or one that gives the
  // next up): the session's reserve lets one flow at a time go on.
  if (awaited && take_reserve() && cost <= room()) return true;
  if (!budget_warned_) {
    LOG(WARNING) << "Recv flow " << flow_id << "/" << session_id << " holds " << held_
                 << " bytes, its buffer is full: fragments past it are dropped";
    budget_warned_ = true;
  }
  return false;
}

void RecvFlow::charge(uint64_t cost) {
  held_ += cost;
  if (session_budget_ != nullptr) session_budget_->held += cost;
}

void RecvFlow::release(uint64_t cost) {
  held_ -= cost;
  if (session_budget_ != nullptr) session_budget_->held -= cost;
}

void RecvFlow::append_placeholder(uint64_t sequence) {
  entry placeholder;
  placeholder.sequence = sequence;
  entries_.push_back(std::move(placeholder));
  charge(entry_cost + fill_reserve);
}

void RecvFlow::fill_placeholder(entry& e) {
  e.missing = 0;
  release(fill_reserve);
}

void RecvFlow::pop_front_entry() {
  entry& e = entries_.front();
  release_data(e);
  release(entry_cost + (e.missing ? fill_reserve : 0));
  entries_.pop_front();
}

void RecvFlow::clear_entries() {
  while (!entries_.empty()) pop_front_entry();
}

void RecvFlow::add_run(uint64_t first, uint64_t last) {
  runs_.emplace(first, last);
  charge(run_cost);
}

std::map<uint64_t, uint64_t>::iterator RecvFlow::erase_run(std::map<uint64_t, uint64_t>::iterator run) {
  release(run_cost);
  return runs_.erase(run);
}

void RecvFlow::take_data(entry& e, const UserDataChunk& fragment) {
  e.data.assign(fragment.data, fragment.data + fragment.data_length);
  charge(data_cost(e.data.size()));
  budget_warned_ = false;
}

void RecvFlow::release_data(entry& e) {
  if (e.data.empty()) return;
  release(data_cost(e.data.size()));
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
  // only acknowledged. Nor past the budget: the entries up to the fragment
  // (placeholders with room for their fragment, or numbers the forward
  // sequence number gives up, which need none) and what it brings must fit,
  // or it is not taken.
  const uint64_t first_kept = entries_.empty() ? start : entries_.front().sequence;
  const bool beyond_window = s >= start && s - first_kept >= window_;
  const bool with_data = !fragment.abandon && fragment.data_length != 0;
  const uint64_t data = with_data ? data_cost(fragment.data_length) : 0;
  bool taken = true;
  bool paid = false;  // the room for the fragment was found with its placeholders
  if (!beyond_window && s >= start) {
    const uint64_t given_up = abandon_up_to_fsn && fsn >= start ? std::min(fsn + 1, s) - start : 0;
    const uint64_t cost =
        (s - start) * entry_cost + (s - start - given_up) * fill_reserve + entry_cost + data + run_cost;
    taken = budget_allows(s == next_expected_ || (abandon_up_to_fsn && fsn >= next_expected_), cost);
    if (taken) {
      for (uint64_t n = start; n <= s; ++n) append_placeholder(n);
      paid = true;
    }
  }
  if (abandon_up_to_fsn) {
    // The sender will not send these again: every number up to fsn that has
    // not arrived is given up, including the ones just added.
    for (size_t i = static_cast<size_t>(next_expected_ - entries_.front().sequence);
         i < entries_.size() && entries_[i].sequence <= fsn; ++i) {
      entry& e = entries_[i];
      if (e.missing) {
        fill_placeholder(e);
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

  if (!taken) {
    // Not kept, so not acknowledged: the sender tries again once the flow
    // holds less.
  } else if (s < next_expected_) {
    ack_now_ = 1;
    if (!(s == next_expected_ - 1 && fragment.fsn_offset == 0)) {
      VLOG(2) << "Flow " << flow_id << ": fragment " << s << " is duplicated to an old segment";
    }
  } else {
    entry* e = find(s);
    if (e == nullptr) return;
    if (e->missing) {
      // A placeholder holds room for its fragment already: the one the flow
      // waits for always fits.
      const uint64_t cost = data > fill_reserve ? data - fill_reserve + run_cost : run_cost;
      if (paid || s == next_expected_ || budget_allows(false, cost)) {
        e->control = fragment.fragment_control;
        e->abandoned = fragment.abandon ? 1 : 0;
        fill_placeholder(*e);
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
  const uint64_t keep_from = messages_.empty() ? next_expected_ : messages_.front().first;
  while (!entries_.empty() && entries_.front().sequence < keep_from) pop_front_entry();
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
    if ((e->control == FRAGMENT_WHOLE || e->control == FRAGMENT_LAST) && !messages_.empty() &&
        messages_.back().second == FLOW_NONE) {
      messages_.back().second = n;
    }
    if (e->abandoned && !messages_.empty() && (messages_.back().second == FLOW_NONE || messages_.back().second >= n)) {
      // A message given up: its data goes now.
      const uint64_t front = entries_.front().sequence;
      const uint64_t first = std::max(messages_.back().first, front);
      release_range(static_cast<size_t>(first - front), static_cast<size_t>(n - front) + 1);
      messages_.pop_back();
    }
    // Data of no message (a stray fragment) is not kept.
    const bool in_message =
        !messages_.empty() && (messages_.back().second == FLOW_NONE || messages_.back().second >= n);
    if (!in_message) release_data(*e);
    ++next_expected_;
  }
  drop_runs_below(next_expected_);
  housekeeping();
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
  if (join_next) erase_run(next);
  if (join_previous) {
    previous->second = last;
  } else {
    add_run(first, last);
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
    erase_run(first);
  }
}

void RecvFlow::clear_runs() {
  for (auto run = runs_.begin(); run != runs_.end();) run = erase_run(run);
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
  clear_entries();
  messages_.clear();
  clear_runs();
  give_up_reserve();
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

bool RecvFlow::message_ready() const { return !messages_.empty() && messages_.front().second != FLOW_NONE; }

bool RecvFlow::deliver(rtmfp_message& message) {
  if (!message_ready()) return false;
  const auto [first, last] = messages_.front();
  messages_.pop_front();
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
  housekeeping();
  give_up_reserve();
  first_message_ = 0;
  return true;
}

RecvFlows::RecvFlows(Session& session) : hosting_(FlowBase::RECEIVING, session) {
  const stack_settings settings = current_settings();
  budget_.limit = settings.recv_session_buffer_bytes;
  // Room for one flow to finish the largest message it may hold.
  budget_.reserve = std::min(settings.recv_flow_buffer_bytes, budget_.limit / 2);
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

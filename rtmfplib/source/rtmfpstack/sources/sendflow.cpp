#include "rtmfplib/source/rtmfpstack/include/sendflow.h"

#include <glog/logging.h>

#include <algorithm>
#include <limits>

#include "engine/core/common/clock.h"
#include "rtmfplib/source/rtmfpstack/include/rtmfp_assert.h"
#include "rtmfplib/source/rtmfpstack/include/settings.h"

namespace rtmfplib {
namespace {

uint32_t saturate32(uint64_t value) {
  return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

uint8_t fragment_control_of(const SendFlow::fragment& f) {
  if (f.message == nullptr) return FRAGMENT_WHOLE;
  const bool more_before = f.start > 0;
  const bool more_after = f.end < f.total;
  if (!more_before && !more_after) return FRAGMENT_WHOLE;
  if (!more_before) return FRAGMENT_FIRST;
  if (!more_after) return FRAGMENT_LAST;
  return FRAGMENT_MIDDLE;
}

}  // namespace

SendFlow::SendFlow(uint32_t session_id, uint64_t flow_id, uint64_t associated, int32_t metadata_kind, int32_t slot,
                   uint32_t number)
    : FlowBase(SENDING, session_id, flow_id, associated, metadata_kind, slot, number) {
  metadata_ = write_metadata(*this);
  LOG(INFO) << "Send flow " << flow_id << "/" << session_id << " is created";
}

SendFlow::~SendFlow() { LOG(INFO) << "Send flow " << flow_id << "/" << session_id << " is released"; }

uint64_t SendFlow::next_number() const { return entries_.empty() ? forward_ + 1 : entries_.back().sequence + 1; }

size_t SendFlow::retire_index() const {
  if (entries_.empty() || forward_ < entries_.front().sequence) return 0;
  return static_cast<size_t>(std::min<uint64_t>(forward_ - entries_.front().sequence + 1, entries_.size()));
}

SendFlow::fragment* SendFlow::find(uint64_t sequence) {
  if (entries_.empty() || sequence < entries_.front().sequence) return nullptr;
  const uint64_t index = sequence - entries_.front().sequence;
  return index < entries_.size() ? &entries_[index] : nullptr;
}

size_t SendFlow::next_unsent(size_t from) const {
  while (from < entries_.size() && entries_[from].state != E_NEW && entries_[from].state != E_RESEND) ++from;
  return from;
}

void SendFlow::enqueue(rtmfp_message* message) {
  RTMFP_ASSERT(state.load() == S_OPEN, "state.load() == S_OPEN");
  const uint32_t size = message->size();
  queue_.push_back({message_ref(message, [](rtmfp_message* m) { m->release(); }), 0, size});
  held_bytes_ += size;
}

void SendFlow::complete(const message_ref& message, int32_t code) {
  held_bytes_ -= message->size();
  completions_.push_back({message, code});
}

void SendFlow::cut(uint64_t allowed) {
  if (queue_.empty()) return;
  queued_message& front = queue_.front();
  fragment f;
  f.message = front.message;
  f.total = front.size;
  f.sequence = next_number();
  f.start = front.offset;
  f.end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{front.offset} + allowed, front.size));
  front.offset = f.end;
  entries_.push_back(std::move(f));
  if (front.offset == front.size) {
    queue_.pop_front();
    if (queue_.empty() && state.load() == S_CLOSED) final_ = entries_.back().sequence;
  }
}

int SendFlow::next_fragment(uint32_t room, bool first, UserDataChunk& chunk) {
  if (first) {
    if (room < first_room_min) {
      LOG(ERROR) << "Too small packsize for first chunk: " << room;
      return NO_ROOM;
    }
    packet_room_ = room;
  }

  // What the chunk's header takes besides the data.
  const uint64_t n = next_number();
  uint64_t header = vlu_size(flow_id);
  if (forward_ != 0) {
    header += vlu_size(n) + vlu_size(n - forward_) + 1;
  } else {
    const uint64_t m = metadata_.size();
    const uint64_t r = associated != FLOW_NONE ? vlu_size(associated) + 1 : 0;
    const uint64_t options = (m + 1) + vlu_size(m + 1) + (r != 0 ? r + vlu_size(r) : 0);
    header += vlu_size(n) + vlu_size(n - forward_) + options + vlu_size(options) + 2;
  }
  if (header + chunk_reserve >= room) return NO_ROOM;
  const uint64_t space = room - header;

  next_index_ = next_unsent(next_index_);
  if (next_index_ == entries_.size()) {
    const uint64_t packet_limit = packet_room_ > 20 ? packet_room_ - 20 : 0;
    cut(std::min(space, packet_limit));
  }

  chunk = UserDataChunk();
  if (next_index_ < entries_.size()) {
    fragment& f = entries_[next_index_];
    const uint32_t length = f.end - f.start;
    if (credit_ < length) return NO_CREDIT;
    if (space < length) return NO_ROOM;
    credit_ -= length;
    highest_sent_ = std::max(highest_sent_, f.sequence);
    f.went_out = true;
    watch_.push_back({highest_sent_, f.sequence});
    chunk.sequence = f.sequence;
    chunk.fsn_offset = f.sequence - forward_;
    chunk.fragment_control = fragment_control_of(f);
    chunk.abandon = f.message == nullptr;
    if (f.message != nullptr && length != 0) {
      chunk.data = f.message->buffer() + f.start;
      chunk.data_length = length;
    }
    f.state = E_SENT;
    next_index_ = next_unsent(next_index_ + 1);
  } else if (announce_ && entries_.empty() && cumulative_ < forward_) {
    // The far end has not learnt yet that everything up to forward is over.
    chunk.sequence = forward_;
    chunk.fsn_offset = 0;
    chunk.fragment_control = FRAGMENT_WHOLE;
    chunk.abandon = true;
    announce_ = 0;
  } else {
    return NOTHING_TO_SEND;
  }

  chunk.flow_id = flow_id;
  RTMFP_ASSERT(final_ >= chunk.sequence, "final_seqn >= o.sequenceId");
  chunk.final = chunk.sequence == final_;
  if (forward_ == 0) {
    chunk.has_options = true;
    if (!metadata_.empty()) {
      chunk.option_flags |= USERDATA_OPT_METADATA;
      chunk.metadata = metadata_;
    }
    if (associated != FLOW_NONE) {
      chunk.option_flags |= USERDATA_OPT_RETURN_FLOW;
      chunk.return_flow_id = associated;
    }
  }
  return FRAGMENT_FILLED;
}

bool SendFlow::prepare(bool announce) {
  if (entries_.size() > recycle_above) recycle();
  // Nothing before the hint is waiting to go: the scan starts there.
  next_index_ = next_unsent(std::max(unsent_hint_, retire_index()));
  unsent_hint_ = next_index_;
  if (announce) announce_ = 1;
  return !queue_.empty() || next_index_ < entries_.size() || (announce_ && entries_.empty() && cumulative_ < forward_);
}

void SendFlow::retire() {
  size_t i = retire_index();
  for (; i < entries_.size(); ++i) {
    fragment& f = entries_[i];
    if (f.sequence > cumulative_) {
      if (f.state == E_ACKED) {
        LOG(ERROR) << "Wrong acking action from remote: unexpected acking at " << f.sequence;
        break;
      }
      if (f.state != E_GIVEN_UP) break;
    } else if (f.state != E_GIVEN_UP) {
      f.state = E_ACKED;
    }
    forward_ = f.sequence;
    if (f.message != nullptr && f.end == f.total) {
      complete(f.message, f.state == E_ACKED ? DELIVERED : GIVEN_UP);
    }
  }
  if (!entries_.empty() && i == entries_.size()) {
    entries_.clear();
    next_index_ = 0;
    unsent_hint_ = 0;
    watch_.clear();
  }
  while (!acked_.empty() && acked_.begin()->first <= forward_) {
    const uint64_t last = acked_.begin()->second;
    acked_.erase(acked_.begin());
    if (last > forward_) acked_.emplace(forward_ + 1, last);
  }
  linger_if_finished();
}

void SendFlow::linger_if_finished() {
  if (state.load() == S_CLOSED && final_ == cumulative_) {
    LOG(INFO) << "Send flow " << flow_id << "/" << session_id << " enter linger state";
    state.store(S_FINISHED);
    start_linger(linger_ms);
  }
}

std::map<uint64_t, uint64_t>::iterator SendFlow::acknowledge_run(uint64_t first, uint64_t last,
                                                                  std::map<uint64_t, uint64_t>::iterator from,
                                                                  uint64_t& newly) {
  const auto mark = [&](uint64_t low, uint64_t high) {
    for (uint64_t n = low;; ++n) {
      // A fragment given up before it ever went out stays given up.
      fragment* f = find(n);
      if (f != nullptr && f->state != E_ACKED && f->went_out) {
        f->state = E_ACKED;
        ++newly;
      }
      if (n == high) break;
    }
  };
  // Joins the runs already known that overlap or touch [first, last]; only
  // the numbers between them are new. A known run that starts at or before
  // first grows in place.
  auto joined = from != acked_.end() && from->first <= first ? from : acked_.end();
  uint64_t joined_last = last;
  uint64_t next = first;
  auto it = from;
  while (it != acked_.end() && it->first <= last + 1) {
    if (it->first > next) mark(next, it->first - 1);
    next = std::max(next, it->second + 1);
    joined_last = std::max(joined_last, it->second);
    it = it == joined ? std::next(it) : acked_.erase(it);
  }
  if (next <= last) mark(next, last);
  if (joined != acked_.end()) {
    joined->second = joined_last;
    return joined;
  }
  return acked_.emplace_hint(it, first, joined_last);
}

uint64_t SendFlow::acknowledge(const std::vector<ack_run>& runs, uint64_t& top) {
  // Only numbers this flow has sent and not retired can be acknowledged.
  top = 0;
  if (entries_.empty()) return 0;
  const uint64_t lowest = std::max(forward_ + 1, entries_.front().sequence);
  const uint64_t highest = std::min(highest_sent_, entries_.back().sequence);
  uint64_t newly = 0;
  // Both lists ascend: one walk along the known runs serves every run of the
  // acknowledgement.
  auto known = acked_.begin();
  for (const auto& [listed_first, listed_last] : runs) {
    if (listed_first > highest) break;
    top = std::min(listed_last, highest);
    if (listed_last < lowest) continue;
    const uint64_t first = std::max(listed_first, lowest);
    const uint64_t last = std::min(listed_last, highest);
    while (known != acked_.end() && known->second + 1 < first) ++known;
    if (known != acked_.end() && known->first <= first && known->second >= last) continue;  // known already
    known = acknowledge_run(first, last, known, newly);
  }
  return newly;
}

uint64_t SendFlow::find_losses(uint64_t top) {
  // A fragment is lost once three acknowledgements have listed a number
  // above its threshold without it: such numbers were sent after it, so
  // those acknowledgements came after it went out. The third highest of
  // the highest numbers so far is the bound below which that holds.
  if (top > highest_tops_[2]) {
    highest_tops_[2] = top;
    if (highest_tops_[2] > highest_tops_[1]) std::swap(highest_tops_[2], highest_tops_[1]);
    if (highest_tops_[1] > highest_tops_[0]) std::swap(highest_tops_[1], highest_tops_[0]);
  }
  const uint64_t bound = highest_tops_[2];
  uint64_t lost = 0;
  while (!watch_.empty() && watch_.front().threshold < bound) {
    const uint64_t sequence = watch_.front().sequence;
    watch_.pop_front();
    fragment* f = find(sequence);
    if (f == nullptr || f->state != E_SENT || sequence <= forward_) continue;
    VLOG(3) << "Nak packet " << sequence;
    f->state = E_RESEND;
    unsent_hint_ = std::min(unsent_hint_, static_cast<size_t>(f - entries_.data()));
    ++lost;
  }
  return lost;
}

void SendFlow::on_ack(const AckInfo& ack, Congestion_Control* congestion) {
  if (ack.cumulative < cumulative_) return;
  VLOG(4) << "ack " << ack.cumulative << " in " << (entries_.empty() ? 0 : entries_.back().sequence);

  // Numbers this flow never sent are no acknowledgement: the cumulative
  // number goes no further than the highest number that went out (or the
  // forward number, which every fragment announces), and only numbers sent
  // count in the runs and as the highest listed one that finds losses.
  const uint64_t reachable = std::max(highest_sent_, forward_);
  if (!never_sent_logged_ &&
      (ack.cumulative > reachable || (!ack.received.empty() && ack.received.back().second > highest_sent_))) {
    never_sent_logged_ = true;
    LOG(WARNING) << "Send flow " << flow_id << "/" << session_id << " acknowledged numbers never sent (cumulative "
                 << ack.cumulative << ", listed up to "
                 << (ack.received.empty() ? ack.cumulative : ack.received.back().second) << ", highest sent "
                 << reachable << ")";
  }

  credit_ = saturate32(uint64_t{ack.buffer_blocks} * 1024);
  const uint64_t previous = cumulative_;
  cumulative_ = std::min(ack.cumulative, reachable);
  if (forward_ < cumulative_) {
    retire();
  } else {
    // The final number may have been given up, so retired already: the
    // acknowledgement of the forward number that announced it ends the flow.
    linger_if_finished();
  }
  uint64_t counted = cumulative_ - previous;

  uint64_t lost = 0;
  if (!ack.received.empty()) {
    uint64_t top = 0;
    counted += acknowledge(ack.received, top);
    lost = find_losses(top);
    counted += lost;
  }

  if (congestion == nullptr) return;
  if (lost != 0) {
    congestion->on_loss();
  } else {
    congestion->on_ack();
  }
  if (entries_.empty()) {
    congestion->on_all_acked();
  } else {
    congestion->add_credit(saturate32(counted));
  }
}

bool SendFlow::on_timeout() {
  bool any = false;
  for (size_t i = retire_index(); i < entries_.size(); ++i) {
    fragment& f = entries_[i];
    if (f.state != E_SENT) continue;
    f.state = E_RESEND;
    unsent_hint_ = std::min(unsent_hint_, i);
    credit_ = saturate32(uint64_t{credit_} + (f.end - f.start));
    any = true;
  }
  // The oldest fragment still to go may always go again: the far end waits
  // for it, even when its last word left no credit.
  const size_t oldest = next_unsent(retire_index());
  if (oldest < entries_.size()) {
    credit_ = std::max(credit_, entries_[oldest].end - entries_[oldest].start);
  }
  // Nothing is on the wire any more.
  watch_.clear();
  // The far end has not acknowledged the forward number: announce it again
  // should nothing else be left to carry it.
  if (cumulative_ < forward_) announce_ = 1;
  if (any) {
    VLOG(4) << "Notify and find timeout!";
    return true;
  }
  return !entries_.empty() || !queue_.empty() || cumulative_ != forward_;
}

void SendFlow::recycle() {
  LOG(INFO) << "Flow " << flow_id << "/" << session_id << " do a recycle";
  const size_t retired = retire_index();
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(retired));
  next_index_ = next_index_ > retired ? next_index_ - retired : 0;
  unsent_hint_ = unsent_hint_ > retired ? unsent_hint_ - retired : 0;
}

bool SendFlow::wants_to_send() const {
  return next_index_ < entries_.size() || !queue_.empty() ||
         (announce_ && entries_.empty() && cumulative_ < forward_);
}

bool SendFlow::is_idle() const {
  return retire_index() == entries_.size() && queue_.empty() && cumulative_ == forward_;
}

void SendFlow::cancel(uint32_t message_id) {
  for (size_t i = retire_index(); i < entries_.size(); ++i) {
    fragment& f = entries_[i];
    if (f.message != nullptr && f.message->id() == message_id) f.state = E_GIVEN_UP;
  }
  retire();
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->message->id() == message_id) {
      complete(it->message, GIVEN_UP);
      queue_.erase(it);
      break;
    }
  }
  // A closing flow whose last queued message went this way still ends with a
  // final fragment.
  if (state.load() == S_CLOSED && queue_.empty() && final_ == FLOW_NONE) end_with_final();
}

void SendFlow::cancel_current() {
  LOG(WARNING) << "Current deliver message has been canceled";
  if (next_index_ < entries_.size() && entries_[next_index_].state < E_SENT &&
      entries_[next_index_].message != nullptr) {
    cancel(entries_[next_index_].message->id());
  } else {
    LOG(ERROR) << "Seems nothing has just been out, give up";
  }
}

void SendFlow::close(bool give_up) {
  if (state.load() != S_OPEN) return;
  state.store(S_CLOSED);
  if (give_up) {
    for (size_t i = retire_index(); i < entries_.size(); ++i) entries_[i].state = E_GIVEN_UP;
    retire();
    RTMFP_ASSERT(entries_.empty(), "active_msglist.size() == 0");
    for (queued_message& q : queue_) complete(q.message, GIVEN_UP);
    queue_.clear();
  } else if (!queue_.empty()) {
    return;  // the last cut sets the final number
  }
  end_with_final();
}

void SendFlow::end_with_final() {
  if (!entries_.empty() && entries_.back().state == E_NEW) {
    // The last fragment is cut but has not gone out yet: it carries the final
    // flag itself.
    final_ = entries_.back().sequence;
    return;
  }
  fragment marker;
  marker.sequence = next_number();
  entries_.push_back(std::move(marker));
  final_ = entries_.back().sequence;
}

void SendFlow::exception_close(uint16_t code) {
  LOG(INFO) << "Send Flow " << flow_id << "/" << session_id << " is exception close with " << code;
  exception_closed_ = 1;
  exception_code = code;
  close(true);
}

SendFlows::SendFlows(Session& session) : hosting_(FlowBase::SENDING, session) {}

SendFlows::~SendFlows() = default;

SendFlow* SendFlows::find(uint64_t flow_id) const { return flows_.find(flow_id); }

SendFlow* SendFlows::at(int32_t slot) const { return flows_.at(slot); }

SendFlow* SendFlows::create(uint64_t flow_id, int32_t metadata_kind, uint64_t associated) {
  return flows_.create(flow_id, current_settings().max_flows_per_session, session().id(), "send",
                       [&](int32_t slot, uint32_t number) {
                         return std::make_unique<SendFlow>(session().id(), flow_id, associated, metadata_kind, slot,
                                                           number);
                       });
}

bool SendFlows::remove(uint64_t flow_id) { return flows_.remove(flow_id); }

int64_t SendFlows::remaining_ms() const { return (timer_deadline_us_ - core::common::getTimeMicros()) / 1000; }

void SendFlows::arm() {
  interval_ms_ = std::min(session_rto_ms(session()) + rto_extra_ms, max_interval_ms);
  timer_start_us_ = core::common::getTimeMicros();
  timer_deadline_us_ = timer_start_us_ + int64_t{interval_ms_} * 1000;
}

void SendFlows::backoff() {
  // The factor is the single-precision 1.425 taken in double precision.
  const double product = interval_ms_ * static_cast<double>(1.425f);
  interval_ms_ = product > max_interval_ms ? max_interval_ms : static_cast<uint32_t>(product);
  timer_start_us_ = core::common::getTimeMicros();
  timer_deadline_us_ = timer_start_us_ + int64_t{interval_ms_} * 1000;
  if (congestion_ != nullptr) congestion_->on_timeout();
}

SendFlows* send_flows_of(Session& session) { return static_cast<SendFlows*>(session.send_flows.get()); }

SendFlows& ensure_send_flows(Session& session) {
  if (session.send_flows == nullptr) {
    auto flows = std::make_unique<SendFlows>(session);
    flows->set_congestion_control(std::make_unique<impl::ccc::v1>());
    session.send_flows = std::move(flows);
  }
  return *send_flows_of(session);
}

}  // namespace rtmfplib

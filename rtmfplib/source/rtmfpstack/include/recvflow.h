#pragma once
// The receiving side of a flow: takes the user data fragments of one flow,
// puts them in sequence order, notices gaps, duplicates, abandoned and final
// fragments, reassembles complete messages in order and keeps the
// acknowledgement the flow owes the sender (bitmap or ranges, whichever is
// shorter). RecvFlows is a session's collection of receiving flows.
//
// Fragments come from the network: none of them can make the flow throw or
// hold more than its window of entries. A fragment whose sequence number lies
// beyond the window is only acknowledged. What a flow holds is bounded in
// bytes too, per flow and per session (settings): its data and everything a
// fragment makes it keep besides (the entries, placeholders for the numbers
// before it included, the runs of received numbers, the allocations of the
// data), each at the cost below. The free part goes to the sender as buffer
// blocks of 1024 bytes, and a fragment that would pass it is not taken (so
// not acknowledged), except the one that fills the gap the flow waits on
// (its placeholder held its room); the next fragment in order may use the
// session's reserve. A message growing past the largest message size refuses
// the flow.
//
// Single-threaded (the thread that polls the stack).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "rtmfplib/source/rtmfpcomm/source/rtmfp_message.h"
#include "rtmfplib/source/rtmfpstack/include/flow.h"
#include "rtmfplib/source/rtmfpstack/include/flow_slots.h"
#include "rtmfplib/source/rtmfpstack/include/packet.h"
#include "rtmfplib/source/rtmfpstack/include/session.h"

namespace rtmfplib {

// Bytes the receiving flows of one session hold, against its limit. Part of
// the limit, the reserve, is kept for one flow at a time: the flow whose next
// fragment in order finds no room takes it to finish its message and gives
// it up when it delivers one (a flow refused it meanwhile comes next), so
// flows that each hold part of a message never wait for each other for good.
struct recv_budget {
  uint64_t held = 0;
  uint64_t limit = ~uint64_t{0};
  uint64_t reserve = 0;
  const void* reserve_holder = nullptr;
  const void* reserve_next = nullptr;
};

// The memory an allocation of size bytes takes: its rounded size and the
// allocator's header.
constexpr uint64_t allocation_cost(uint64_t size) {
  return size == 0 ? 0 : std::max<uint64_t>(32, (size + 8 + 15) / 16 * 16);
}

class RecvFlow : public FlowBase {
 public:
  static constexpr uint32_t default_window = 16383;
  static constexpr uint32_t linger_ms = 120000;

  // A placeholder for a number not received yet counts as a middle
  // fragment: given up, it ends the message it would have belonged to.
  struct entry {
    uint64_t sequence = 0;
    bytes data;
    uint8_t control = FRAGMENT_MIDDLE;
    uint8_t abandoned = 0;
    uint8_t missing = 1;
  };

  // What the flow counts against its budgets for each thing it holds: an
  // entry (with its share of the blocks of the list and the message pair it
  // may open), a run of received numbers (a tree node and its allocation)
  // and a fragment's data (its allocation, rounded as the allocator does).
  // A placeholder also holds room for the largest fragment that may fill
  // it, so that filling a gap never passes the budgets.
  static constexpr uint64_t entry_cost = sizeof(entry) + 8 + 2 * sizeof(uint64_t);
  static constexpr uint64_t run_cost = 64;
  static constexpr uint64_t data_cost(uint64_t size) { return allocation_cost(size); }
  static constexpr uint64_t fill_reserve = allocation_cost(packet_limit_max);

  // session_budget: the session's count (none for a flow on its own).
  RecvFlow(uint32_t session_id, uint64_t flow_id, uint64_t associated, int32_t metadata_kind, int32_t slot,
           uint32_t number, recv_budget* session_budget = nullptr);
  ~RecvFlow() override;

  // Takes one fragment and stores its data.
  void receive(const UserDataChunk& fragment);
  // A Buffer Probe: acknowledge now.
  void probe();
  // Refuses the flow: drops everything it holds; later fragments only move
  // the acknowledgement, which carries the code.
  void close_with(uint16_t code);

  bool ack_now() const { return ack_now_ != 0; }
  bool ack_pending() const { return ack_pending_ != 0; }
  // The owed acknowledgement, when one is pending: its estimated encoded size
  // and whether the bitmap form is preferred. The received numbers come as
  // runs, as many as the largest packet could carry in either form.
  bool take_ack(AckInfo& ack, int32_t& size, bool& bitmap);
  // The same when the estimated size fits in room.
  bool take_ack_within(uint32_t room, AckInfo& ack, bool& bitmap);

  // The next message to deliver has all its fragments.
  bool message_ready() const;
  // Appends the next complete message to the message. False (with an ERROR
  // line) when its entries do not match it; that message is dropped and the
  // ones after it are delivered by later calls.
  bool deliver(rtmfp_message& message);

  uint64_t next_expected() const { return next_expected_; }
  uint64_t final_sequence() const { return final_; }
  uint32_t window() const { return window_; }
  size_t entry_count() const { return entries_.size(); }
  const std::deque<entry>& entries() const { return entries_; }
  // Free room for the sender: 1024-byte blocks of the byte budget left, at
  // most the entries left in the window.
  uint32_t buffer_blocks() const;
  // Bytes held (data not delivered yet and the bookkeeping around it), as
  // counted against the budgets.
  uint64_t held_bytes() const { return held_; }
  size_t pending_messages() const { return messages_.size(); }
  bool first_message() const { return first_message_ != 0; }
  bool bitmap_preferred() const { return bitmap_preferred_; }
  int32_t ack_size() const { return ack_size_; }
  // The received numbers above the cumulative acknowledgement.
  std::vector<uint64_t> acknowledged() const;
  // The acknowledgement's encoded size as it stands (ranges or bitmap,
  // whichever is shorter) and whether that is the bitmap.
  void ack_estimate(int32_t& size, bool& bitmap) const;

 private:
  entry* find(uint64_t sequence);
  // Drops the entries no pending message needs any more.
  void housekeeping();
  void advance();
  void compute_ack();
  void fill_runs(AckInfo& ack) const;
  // The received runs above the cumulative number and the encoded size of
  // their ranges form (without the first gap), kept as numbers arrive so
  // that an acknowledgement never walks the entries.
  void mark_received(uint64_t sequence);
  void drop_runs_below(uint64_t sequence);
  void clear_runs();
  // Whether a fragment may make the flow hold that many bytes more; one the
  // flow waits for may use the session's reserve.
  // Decisions 32 and 33.
  bool budget_allows(bool awaited, uint64_t cost);
  // The bytes the flow may still take: its own budget's and the session's
  // (less the reserve unless the flow has it).
  uint64_t room() const;
  bool take_reserve();
  void give_up_reserve();
  void charge(uint64_t cost);
  void release(uint64_t cost);
  void append_placeholder(uint64_t sequence);
  void fill_placeholder(entry& e);
  void pop_front_entry();
  void clear_entries();
  void add_run(uint64_t first, uint64_t last);
  std::map<uint64_t, uint64_t>::iterator erase_run(std::map<uint64_t, uint64_t>::iterator run);
  void take_data(entry& e, const UserDataChunk& fragment);
  void release_data(entry& e);
  void release_range(size_t begin, size_t end);

  std::map<uint64_t, uint64_t> runs_;
  uint64_t run_terms_ = 0;
  recv_budget* session_budget_ = nullptr;
  uint64_t held_ = 0;
  uint64_t flow_limit_ = ~uint64_t{0};
  uint64_t max_message_ = ~uint64_t{0};
  uint64_t assembling_ = 0;  // bytes of the message being put together at the cumulative number
  bool oversized_ = false;
  bool budget_warned_ = false;
  bool bitmap_preferred_ = false;
  int32_t ack_size_ = 0;
  uint64_t next_expected_ = 0;
  uint64_t final_ = FLOW_NONE;
  std::deque<entry> entries_;
  // The messages passed in order and not delivered yet: first and last
  // number (last all ones while open).
  std::deque<std::pair<uint64_t, uint64_t>> messages_;
  uint32_t window_ = default_window;
  uint8_t ack_now_ = 0;
  uint8_t ack_pending_ = 0;
  uint8_t first_message_ = 1;
};

// The receiving flows of one session, by flow id and by slot.
class RecvFlows : public flow_collection {
 public:
  explicit RecvFlows(Session& session);
  ~RecvFlows() override;

  RecvFlow* find(uint64_t flow_id) const;
  // Null for an empty or unknown slot.
  RecvFlow* at(int32_t slot) const;
  // A new flow in the first empty slot (or a new slot at the end) with the
  // next creation number. Null, with a WARNING line, once the session holds
  // the most flows its settings allow; the caller answers the far end with a
  // flow exception.
  RecvFlow* create(uint64_t flow_id);
  // Removes and deletes the flow; its slot becomes empty.
  bool remove(uint64_t flow_id);
  size_t size() const { return flows_.size(); }
  size_t slot_count() const { return flows_.slot_count(); }
  uint32_t created() const { return flows_.created(); }

  void count_packet() { packets_.fetch_add(1); }
  void reset_packets() { packets_.store(0); }
  // Some flow owes an acknowledgement.
  bool ack_pending() const;
  // More than one data packet since the last acknowledgement.
  bool ack_due() const { return packets_.load() > 1; }
  bool any_packets() const { return packets_.load() > 0; }
  // Delay of an acknowledgement that does not go out at once: RTO / 2.
  uint32_t ack_delay() const { return session_rto_ms(hosting_.session()) / 2; }

  uint32_t host() { return hosting_.host(); }
  void unhost() { hosting_.unhost(); }
  bool hosted() const { return hosting_.hosted(); }
  bool token_current(uint32_t token) const { return hosting_.token_current(token); }
  Session& session() const { return hosting_.session(); }
  // Bytes the session's flows hold, as counted against its budget.
  uint64_t held_bytes() const { return budget_.held; }

  // Where the next round of acknowledgements starts.
  uint32_t start = 0;

 private:
  recv_budget budget_;
  FlowSlots<RecvFlow> flows_;
  flow_hosting hosting_;
  std::atomic<uint32_t> packets_{0};
};

// The session's receiving flows: null while it has none, or created on first
// use.
RecvFlows* recv_flows_of(Session& session);
RecvFlows& ensure_recv_flows(Session& session);

}  // namespace rtmfplib

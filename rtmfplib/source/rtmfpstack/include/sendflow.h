#pragma once
// The sending side of a flow: queues the application's messages, cuts them
// into fragments that fit the packets being built, keeps every fragment in
// flight until it is acknowledged or given up, applies acknowledgements
// (cumulative, selective and negative by count), hands lost fragments back
// for retransmission after a time-out, reports each finished message and ends
// the flow with a final fragment. SendFlows is a session's collection of
// sending flows with its retransmission timer and congestion control.
//
// A queued message belongs to the flow; it is released once nothing of the
// flow refers to it any more (its completion reported, or the flow gone).
//
// Single-threaded (the thread that polls the stack).
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "rtmfplib/source/rtmfpcomm/source/rtmfp_message.h"
#include "rtmfplib/source/rtmfpstack/include/congestion_control.h"
#include "rtmfplib/source/rtmfpstack/include/flow.h"
#include "rtmfplib/source/rtmfpstack/include/flow_slots.h"
#include "rtmfplib/source/rtmfpstack/include/packet.h"
#include "rtmfplib/source/rtmfpstack/include/session.h"

namespace rtmfplib {

class SendFlow : public FlowBase {
 public:
  static constexpr uint32_t first_room_min = 50;  // 5 chunk reserves
  static constexpr uint32_t chunk_reserve = 10;
  static constexpr uint32_t linger_ms = 130000;
  static constexpr size_t recycle_above = 4095;

  // Completion codes.
  static constexpr int32_t DELIVERED = 0;
  static constexpr int32_t GIVEN_UP = 4;

  // next_fragment results.
  enum fragment_result : int { FRAGMENT_FILLED = 0, NO_ROOM = 1, NO_CREDIT = 2, NOTHING_TO_SEND = 3 };

  enum entry_state : int32_t { E_NEW = 0, E_RESEND = 1, E_SENT = 2, E_GIVEN_UP = 3, E_ACKED = 4 };

  using message_ref = std::shared_ptr<rtmfp_message>;

  struct fragment {
    message_ref message;  // none for the end marker
    uint32_t total = 0;   // the message's size
    uint64_t sequence = 0;
    uint32_t start = 0;
    uint32_t end = 0;
    int32_t state = E_NEW;
    bool went_out = false;  // sent at least once
  };

  struct completion {
    message_ref message;
    int32_t code = DELIVERED;
  };

  SendFlow(uint32_t session_id, uint64_t flow_id, uint64_t associated, int32_t metadata_kind, int32_t slot,
           uint32_t number);
  ~SendFlow() override;

  // Takes the message over; only while the flow is open.
  void enqueue(rtmfp_message* message);
  // Gives the message up.
  void cancel(uint32_t message_id);
  // Gives up the message of the fragment about to go out.
  void cancel_current();
  // Starts closing: with give_up every message still held is given up. The
  // flow ends with a final fragment either way.
  void close(bool give_up);
  void exception_close(uint16_t code);

  // Starts a sending pass; true when the flow has something to send.
  bool prepare(bool announce);
  // Fills the next fragment into chunk for a packet with room bytes left;
  // first for the flow's first fragment in that packet.
  int next_fragment(uint32_t room, bool first, UserDataChunk& chunk);
  void on_ack(const AckInfo& ack, Congestion_Control* congestion);
  // Returns the fragments sent and not acknowledged for resending; true when
  // there were any, or anything else is outstanding.
  bool on_timeout();
  void recycle();

  bool exception_closed() const { return exception_closed_ != 0; }
  bool is_idle() const;
  // In a sending pass (after prepare): something more to put on the wire,
  // an unsent or lost fragment, a queued message, or the announcement of
  // numbers given up.
  bool wants_to_send() const;

  // The exception close has been reported to the interface.
  uint8_t exception_reported = 0;

  uint32_t credit() const { return credit_; }
  uint64_t cumulative() const { return cumulative_; }
  uint64_t forward() const { return forward_; }
  uint64_t final_sequence() const { return final_; }
  const bytes& metadata() const { return metadata_; }
  const std::vector<fragment>& in_flight() const { return entries_; }
  size_t queued() const { return queue_.size(); }
  // Bytes of the messages the flow holds (queued or in flight) and has not
  // reported finished.
  uint64_t held_bytes() const { return held_bytes_; }
  std::vector<completion>& completions() { return completions_; }

 private:
  struct queued_message {
    message_ref message;
    uint32_t offset = 0;
    uint32_t size = 0;
  };

  // A fragment on the wire, in the order they went out: it is lost once
  // three acknowledgements list a number above threshold (the highest
  // number sent when it went) without it.
  struct watched {
    uint64_t threshold = 0;
    uint64_t sequence = 0;
  };

  uint64_t next_number() const;
  size_t retire_index() const;
  fragment* find(uint64_t sequence);
  // Marks the fragments of the runs acknowledged; the count of those that
  // were not before. top is the highest listed number this flow has sent (0
  // when none).
  uint64_t acknowledge(const std::vector<ack_run>& runs, uint64_t& top);
  // Marks [first, last] acknowledged and joins it with the known runs from
  // `from` on (the first that may touch it); the joined run.
  std::map<uint64_t, uint64_t>::iterator acknowledge_run(uint64_t first, uint64_t last,
                                                          std::map<uint64_t, uint64_t>::iterator from,
                                                          uint64_t& newly);
  // Hands the fragments found lost by this acknowledgement (the highest
  // number it listed that this flow has sent: top) back for resending; their
  // count.
  // Decisions 35 and 61.
  uint64_t find_losses(uint64_t top);
  size_t next_unsent(size_t from) const;
  void cut(uint64_t allowed);
  void retire();
  // A closing flow whose final number the far end has acknowledged lingers.
  void linger_if_finished();
  void complete(const message_ref& message, int32_t code);
  void end_with_final();

  std::deque<queued_message> queue_;
  std::vector<fragment> entries_;
  uint8_t exception_closed_ = 0;
  uint32_t credit_ = 2048;
  uint64_t cumulative_ = 0;
  uint64_t forward_ = 0;
  uint64_t final_ = FLOW_NONE;
  bytes metadata_;
  size_t next_index_ = 0;
  size_t unsent_hint_ = 0;  // no fragment before it waits to go
  uint8_t announce_ = 1;
  uint32_t packet_room_ = 0xFFFFFFFFu;
  uint64_t highest_sent_ = 0;
  // An acknowledgement of numbers never sent has been logged.
  bool never_sent_logged_ = false;
  uint64_t held_bytes_ = 0;
  std::vector<completion> completions_;
  // The numbers above the cumulative acknowledgement acknowledged so far, as
  // runs first -> last, so that an acknowledgement repeating them costs
  // nothing per number.
  std::map<uint64_t, uint64_t> acked_;
  // Every fragment sent and not yet found lost, acknowledged or retired, in
  // sending order (so by ascending threshold); at most one per fragment, as
  // a time-out hands every fragment on the wire back at once.
  std::deque<watched> watch_;
  // The three largest of the highest numbers acknowledgements listed so far,
  // largest first (one may be listed by several).
  uint64_t highest_tops_[3] = {0, 0, 0};
};

// The sending flows of one session, with their retransmission timer and
// congestion control.
class SendFlows : public flow_collection {
 public:
  static constexpr uint32_t max_interval_ms = 10000;
  static constexpr uint32_t rto_extra_ms = 150;

  explicit SendFlows(Session& session);
  ~SendFlows() override;

  SendFlow* find(uint64_t flow_id) const;
  SendFlow* at(int32_t slot) const;
  // A new flow in the first empty slot (or a new slot at the end) with the
  // next creation number. Null, with a WARNING line, once the session holds
  // the most flows its settings allow.
  SendFlow* create(uint64_t flow_id, int32_t metadata_kind, uint64_t associated);
  bool remove(uint64_t flow_id);
  size_t size() const { return flows_.size(); }
  size_t slot_count() const { return flows_.slot_count(); }
  uint32_t created() const { return flows_.created(); }

  void set_congestion_control(std::unique_ptr<Congestion_Control> congestion) {
    congestion_ = std::move(congestion);
  }
  Congestion_Control* congestion_control() const { return congestion_.get(); }
  // No congestion control, or its credit is not 0.
  bool can_send() const { return congestion_ == nullptr || congestion_->credit() != 0; }

  // Milliseconds until the retransmission deadline; negative once passed.
  int64_t remaining_ms() const;
  // Interval = RTO + 150 ms (at most 10000), deadline = now + interval.
  void arm();
  // Interval × 1.425 (at most 10000), deadline = now + interval, and the
  // congestion control is told of the time-out.
  void backoff();
  uint32_t interval_ms() const { return interval_ms_; }

  uint32_t host() { return hosting_.host(); }
  void unhost() { hosting_.unhost(); }
  bool hosted() const { return hosting_.hosted(); }
  bool token_current(uint32_t token) const { return hosting_.token_current(token); }
  Session& session() const { return hosting_.session(); }

  // Where the next round-robin pass starts.
  uint32_t start = 0;

 private:
  FlowSlots<SendFlow> flows_;
  flow_hosting hosting_;
  std::unique_ptr<Congestion_Control> congestion_;
  int64_t timer_start_us_ = 0;
  int64_t timer_deadline_us_ = 0;
  uint32_t interval_ms_ = 0;
};

// The session's sending flows: null while it has none, or created on first
// use (with congestion control v1).
SendFlows* send_flows_of(Session& session);
SendFlows& ensure_send_flows(Session& session);

}  // namespace rtmfplib

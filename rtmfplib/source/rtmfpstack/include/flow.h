#pragma once
// What the two flow directions share: the flow base record, the flow
// metadata signatures, flow keys and handles, and the hosting record through
// which a session's flow collection is handed to a timer.
#include <atomic>
#include <cstdint>

#include "rtmfplib/source/rtmfpstack/include/packet.h"

namespace rtmfplib {

class Session;

// Flow metadata kinds (the signature a flow's first fragments carry).
constexpr int32_t METADATA_NONE = 9999;
constexpr int32_t METADATA_TC_NUMBER = 0x41;     // 54 43 04, the flow's number as VLU64
constexpr int32_t METADATA_TC = 0x42;            // 54 43 04 00
constexpr int32_t METADATA_GC = 0x43;            // 47 43
constexpr int32_t METADATA_TC_FA_NUMBER = 0x81;  // 54 43 04 FA 89, the flow's number as VLU64
constexpr int32_t METADATA_TC_FA = 0x82;         // 54 43 04 FA 89 00
constexpr int32_t METADATA_GC_FA = 0x83;         // 47 43 FA 89

// No flow (associated flow, final sequence number not known yet).
constexpr uint64_t FLOW_NONE = ~uint64_t{0};

class FlowBase {
 public:
  enum direction_t : uint32_t { RECEIVING = 0, SENDING = 1 };
  enum state_t : int32_t { S_OPEN = 0, S_CLOSED = 1, S_FINISHED = 2 };

  struct linger_timer {
    int64_t start = 0;     // engine time, microseconds
    int64_t deadline = 0;  // engine time, microseconds
    uint32_t interval = 0; // milliseconds
  };

  FlowBase(uint32_t direction, uint32_t session_id, uint64_t flow_id, uint64_t associated, int32_t metadata_kind,
           int32_t slot, uint32_t number);
  virtual ~FlowBase() = default;
  FlowBase(const FlowBase&) = delete;
  FlowBase& operator=(const FlowBase&) = delete;

  linger_timer linger;
  const uint32_t direction;
  const uint32_t session_id;
  const uint64_t flow_id;
  uint64_t associated;
  int32_t metadata_kind;
  const int32_t slot;
  const uint32_t number;
  uint16_t exception_code = 0;
  std::atomic<int32_t> state{S_OPEN};

  // Slot × 2 plus 1 for a receiving flow: the flow's handle for the stack
  // interface and its key for the linger timer.
  uint32_t key() const { return static_cast<uint32_t>(slot) * 2 + (direction == RECEIVING ? 1u : 0u); }
  // Starts the linger of a finished flow: interval ms from now.
  void start_linger(uint32_t interval_ms);
  // Milliseconds until the linger deadline; 0 or less once passed.
  int64_t linger_remaining_ms() const;
};

// The slot and direction of a handle (or linger key).
inline int32_t flow_slot_of(uint32_t handle) { return static_cast<int32_t>(handle >> 1); }
inline bool flow_handle_sending(uint32_t handle) { return (handle & 1u) == 0; }

// The kind of metadata bytes; METADATA_NONE for anything not in the table.
int32_t parse_metadata(const uint8_t* data, size_t size);
int32_t parse_metadata(const bytes& metadata);
// The signature of the flow's kind; nothing (and an ERROR line) for a kind
// outside the table.
bytes write_metadata(const FlowBase& flow);

// The part of a flow collection that a timer refers to. host() raises the
// counter by 0x10000 and hands out counter | direction bit (1 receiving);
// a token is current while its upper 16 bits match the counter's.
class flow_hosting {
 public:
  flow_hosting(uint32_t direction, Session& session) : direction_(direction), session_(session) {}

  uint32_t host();
  void unhost() { hosted_ = false; }
  bool hosted() const { return hosted_; }
  bool token_current(uint32_t token) const { return (token >> 16) == (counter_.load() >> 16); }
  Session& session() const { return session_; }

 private:
  const uint32_t direction_;
  bool hosted_ = false;
  std::atomic<uint32_t> counter_{0};
  Session& session_;
};

// The session's RTO in ms (450 before the session is established).
uint32_t session_rto_ms(const Session& session);

}  // namespace rtmfplib

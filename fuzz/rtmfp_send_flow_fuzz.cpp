// A sending RTMFP flow driven by writes, sending passes, time-outs, closes and
// arbitrary acknowledgements (numbers far below, at and far above what went
// out) never fails and keeps its word: a fragment counts as lost only once
// three acknowledgements listed a number it sent after it (never one it did
// not send), the congestion window is cut only for a loss, the cumulative
// number never passes what went out, only fragments that went out are
// acknowledged, a message is reported delivered only when all of it went out,
// every message is reported once, and the bytes held are those of the
// messages not reported yet. At the end a far end that acknowledges what it
// was sent brings the flow to its end.
//
// Input: a list of operations. One byte op: bits 7-5 the kind, bits 4-0 a
// parameter p.
//   0 write a message of (next byte) * 13 + 1 bytes (while the flow is open)
//   1 a sending pass, one fragment per packet of 60 + p * 40 bytes of room
//   2 an acknowledgement with p & 15 runs: one byte c for the cumulative
//     number (bit 7 set: 8 big-endian bytes follow; else the highest number
//     sent + (c & 0x7f) - 96, at least 0), one byte of buffer blocks, then
//     per run a byte g and a byte l: the run starts gap + 2 above the last
//     number of the run before it (or the cumulative number), the gap being
//     g, or with bit 7 of g set the 8 bytes that follow g (modulo 2^62), and
//     holds l + 1 numbers
//   3 the retransmission time-out
//   4 close; 5 an exception report with code p (gives everything up)
//   6 the interface takes the finished messages
//   7 the far end acknowledges everything that went out

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "fuzz/byte_input.h"
#include "fuzz/quiet_log.h"
#include "rtmfplib/source/rtmfpstack/include/sendflow.h"
#include "rtmfplib/source/rtmfpstack/include/stack_if_message.h"

namespace {

using rtmfplib::SendFlow;

using input = fuzzing::ByteInput;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "SendFlow invariant broken: %s\n", what);
  std::abort();
}

struct written {
  uint32_t size = 0;
  uint32_t first_sent = 0;  // bytes of its fragments the first time each went out
  int reported = 0;
};

// The flow and what the far end and the interface have seen of it.
struct harness {
  SendFlow flow{2, 2, rtmfplib::FLOW_NONE, rtmfplib::METADATA_TC, 0, 0};
  rtmfplib::impl::ccc::v1 congestion;
  std::map<uint32_t, written> messages;
  uint64_t written_bytes = 0;
  uint64_t reported_bytes = 0;
  uint64_t wire_top = 0;  // the highest number on the wire, the forward announcement included
  uint64_t data_top = 0;  // the highest number of a fragment that went out
  std::map<uint64_t, uint64_t> threshold;  // per number: data_top when it last went out
  std::set<uint64_t> went_out;
  uint64_t tops[3] = {0, 0, 0};  // the three largest highest-listed-sent numbers, largest first

  void write(uint32_t size) {
    auto* message = rtmfplib::stack_if::st::stack_if_message_v1::create();
    message->resize(size);
    messages[message->id()].size = size;
    written_bytes += size;
    flow.enqueue(message);
  }

  // Sends until the flow has nothing more, no credit or no room (at most
  // `most` fragments); a fragment that no longer fits an empty packet gives
  // its message up, as the merge does.
  void pass(uint32_t room, size_t most) {
    flow.prepare(false);
    rtmfplib::UserDataChunk chunk;
    for (size_t i = 0; i < most; ++i) {
      const int result = flow.next_fragment(room, true, chunk);
      if (result == SendFlow::NO_ROOM) {
        flow.cancel_current();
        return;
      }
      if (result != SendFlow::FRAGMENT_FILLED) return;
      wire_top = std::max(wire_top, chunk.sequence);
      if (chunk.fsn_offset == 0) continue;  // the forward announcement
      data_top = std::max(data_top, chunk.sequence);
      threshold[chunk.sequence] = data_top;
      if (!went_out.insert(chunk.sequence).second) continue;
      const auto& entries = flow.in_flight();
      const SendFlow::fragment& f = entries[chunk.sequence - entries.front().sequence];
      if (f.message != nullptr) messages[f.message->id()].first_sent += f.end - f.start;
    }
  }

  void acknowledge(const rtmfplib::AckInfo& ack) {
    std::map<uint64_t, int32_t> before;
    for (const auto& f : flow.in_flight()) before[f.sequence] = f.state;
    const uint32_t window = congestion.window();
    flow.on_ack(ack, &congestion);

    // The rule, kept apart from the flow: the highest number each
    // acknowledgement listed among those that went out.
    uint64_t top = 0;
    for (const auto& [first, last] : ack.received) {
      if (first <= data_top) top = std::min(last, data_top);
    }
    if (top > tops[2]) {
      tops[2] = top;
      std::sort(tops, tops + 3, [](uint64_t a, uint64_t b) { return a > b; });
    }
    bool lost = false;
    for (const auto& f : flow.in_flight()) {
      const auto was = before.find(f.sequence);
      if (was == before.end() || was->second != SendFlow::E_SENT || f.state != SendFlow::E_RESEND) continue;
      lost = true;
      if (threshold[f.sequence] >= tops[2]) fail("a fragment lost without three acknowledgements of later numbers");
    }
    if (!lost && congestion.window() < window) fail("the window was cut without a loss");
  }

  void take_completions() {
    for (const auto& done : flow.completions()) {
      written& m = messages[done.message->id()];
      if (++m.reported != 1) fail("a message reported twice");
      if (done.code == SendFlow::DELIVERED && m.first_sent != m.size) fail("delivered before all of it went out");
      reported_bytes += m.size;
    }
    flow.completions().clear();
  }

  void check() {
    uint64_t pending = 0;
    for (const auto& done : flow.completions()) pending += done.message->size();
    if (flow.held_bytes() != written_bytes - reported_bytes - pending) fail("held bytes");
    if (flow.cumulative() > std::max(wire_top, flow.forward())) fail("cumulative number past what went out");
    for (const auto& f : flow.in_flight()) {
      if (f.state == SendFlow::E_ACKED && went_out.count(f.sequence) == 0) fail("acknowledged but never sent");
    }
  }
};

rtmfplib::AckInfo read_ack(input& in, int runs, uint64_t wire_top) {
  rtmfplib::AckInfo ack;
  ack.flow_id = 2;
  const uint8_t c = in.byte();
  if (c & 0x80) {
    ack.cumulative = in.u64();
  } else {
    const uint64_t step = c & 0x7f;
    ack.cumulative = wire_top + step >= 96 ? wire_top + step - 96 : 0;
  }
  ack.buffer_blocks = in.byte();
  uint64_t previous = ack.cumulative;
  constexpr uint64_t kRoom = uint64_t{1} << 62;
  for (int i = 0; i < runs && previous < kRoom; ++i) {
    const uint8_t g = in.byte();
    const uint64_t gap = (g & 0x80) ? in.u64() % kRoom : g;
    const uint64_t first = previous + 2 + gap;
    const uint64_t last = first + in.byte();
    ack.received.emplace_back(first, last);
    previous = last;
  }
  return ack;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quietLog();
  harness h;
  input in{data, size};
  while (in.more()) {
    const uint8_t op = in.byte();
    const int p = op & 0x1f;
    switch (op >> 5) {
      case 0: {
        const uint32_t length = in.byte() * 13u + 1;
        if (h.flow.state.load() == rtmfplib::FlowBase::S_OPEN) h.write(length);
        break;
      }
      case 1:
        h.pass(60 + p * 40, 16);
        break;
      case 2:
        h.acknowledge(read_ack(in, p & 15, h.wire_top));
        break;
      case 3:
        h.flow.on_timeout();
        break;
      case 4:
        h.flow.close(false);
        break;
      case 5:
        if (!h.flow.exception_closed()) h.flow.exception_close(static_cast<uint16_t>(p));
        break;
      case 6:
        h.take_completions();
        break;
      default: {
        rtmfplib::AckInfo ack;
        ack.flow_id = 2;
        ack.buffer_blocks = 64;
        ack.cumulative = h.wire_top;
        h.acknowledge(ack);
        break;
      }
    }
    h.check();
  }

  // A far end that acknowledges what it was sent ends the flow.
  h.flow.close(false);
  for (int round = 0; round < 8 && h.flow.state.load() != rtmfplib::FlowBase::S_FINISHED; ++round) {
    h.flow.on_timeout();
    h.pass(1300, std::numeric_limits<size_t>::max());
    rtmfplib::AckInfo ack;
    ack.flow_id = 2;
    ack.buffer_blocks = 0xFFFF;
    ack.cumulative = h.wire_top;
    h.acknowledge(ack);
    h.check();
  }
  if (h.flow.state.load() != rtmfplib::FlowBase::S_FINISHED) fail("the flow did not finish");
  h.take_completions();
  for (const auto& [id, m] : h.messages) {
    if (m.reported != 1) fail("a message never reported");
  }
  if (h.flow.held_bytes() != 0) fail("bytes held after the end");
  return 0;
}

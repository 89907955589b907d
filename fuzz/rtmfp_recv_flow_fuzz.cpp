// A receiving RTMFP flow fed an arbitrary sequence of fragments, probes and
// refusals never fails and keeps its invariants: it holds at most its window
// of consecutive entries around the next expected number, its acknowledgement
// lists only received numbers above the cumulative one, it delivers no more
// bytes than it was given, and everything it holds (entries, runs of
// received numbers, data) stays within its byte budget and is counted. The
// flow has a small budget of its own and shares a smaller session budget
// with a second flow that already holds part of it.
//
// Input: a list of operations. One byte op: bits 7-5 the kind (0 to 5 a
// fragment, 6 a buffer probe, 7 delivery and acknowledgement, or a refusal
// when the low five bits are all set); for a fragment bits 1-0 are the
// fragment control, bit 2 abandon, bit 3 final, bit 4 options. A fragment
// then reads its sequence number (one byte s: bit 7 set, 8 big-endian bytes
// follow; else next expected + (s & 0x7f) - 16), its forward sequence number
// offset (one byte o: 0xff the sequence number itself, bit 7 set, 8 bytes
// follow, else o), one options byte when it has options (0 an unsupported
// option, 1 metadata of the next 4 bytes, else a return association), and
// a data length byte (0 to 63) with that many data bytes.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/byte_input.h"
#include "fuzz/quiet_log.h"
#include "rtmfplib/source/rtmfpstack/include/recvflow.h"
#include "rtmfplib/source/rtmfpstack/include/settings.h"
#include "rtmfplib/source/rtmfpstack/include/stack_if_message.h"
#include "rtmfplib/source/rtmfpstack/sources/recvflow_reference.h"

namespace {

using rtmfplib::RecvFlow;

using input = fuzzing::ByteInput;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "RecvFlow invariant broken: %s\n", what);
  std::abort();
}

constexpr uint64_t kFlowBudget = 96 * 1024;
constexpr uint64_t kSessionBudget = 80 * 1024;

// What the flow holds, counted from what it shows: its entries, their data,
// the runs of numbers it acknowledges and its pending messages, at their
// sizes in memory.
uint64_t holding(const RecvFlow& flow) {
  uint64_t total = flow.entries().size() * sizeof(RecvFlow::entry) + flow.pending_messages() * 2 * sizeof(uint64_t);
  for (const RecvFlow::entry& e : flow.entries()) total += e.data.capacity();
  uint64_t runs = 0;
  uint64_t previous = 0;
  for (const uint64_t n : flow.acknowledged()) {
    if (runs == 0 || n != previous + 1) ++runs;
    previous = n;
  }
  return total + runs * 48;
}

void check(const RecvFlow& flow, const rtmfplib::recv_budget& session) {
  // Past its budget only by the fragment it waited for.
  const uint64_t slack = RecvFlow::entry_cost + RecvFlow::data_cost(63) + RecvFlow::run_cost;
  if (flow.held_bytes() < holding(flow)) fail("the flow holds more than it counts");
  if (flow.held_bytes() > kFlowBudget + slack) fail("the flow holds past its budget");
  if (session.held > kSessionBudget + slack) fail("the session holds past its budget");
  const auto& entries = flow.entries();
  if (entries.size() > flow.window()) fail("more entries than the window");
  if (flow.buffer_blocks() > flow.window() - entries.size()) fail("buffer blocks");
  for (size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].sequence != entries[i - 1].sequence + 1) fail("entries are not consecutive");
  }
  if (!entries.empty()) {
    if (entries.front().sequence > flow.next_expected()) fail("first entry above next expected");
    if (flow.next_expected() > entries.back().sequence + 1) fail("next expected beyond the entries");
  }
  // What the flow keeps up to date equals the walk over its entries.
  const rtmfplib::testing::reference_ack walked = rtmfplib::testing::walk_acknowledgement(flow);
  if (flow.state.load() == rtmfplib::FlowBase::S_OPEN) {
    if (flow.acknowledged() != walked.listed) fail("acknowledged numbers differ from the entries");
    int32_t size = 0;
    bool bitmap = false;
    flow.ack_estimate(size, bitmap);
    if (size != walked.size || bitmap != walked.bitmap) fail("acknowledgement size differs from the entries");
  }
  uint64_t previous = flow.next_expected();
  for (uint64_t n : flow.acknowledged()) {
    if (n <= previous) fail("acknowledged list not ascending above the cumulative number");
    previous = n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quietLog();

  rtmfplib::stack_settings small = rtmfplib::current_settings();
  small.recv_flow_buffer_bytes = kFlowBudget;
  rtmfplib::scoped_settings budget(small);
  rtmfplib::recv_budget session;
  session.limit = kSessionBudget;
  session.reserve = kSessionBudget / 4;
  // The other flow of the session holds a gap and a fragment behind it.
  RecvFlow other(2, 3, rtmfplib::FLOW_NONE, rtmfplib::METADATA_NONE, 1, 1, &session);
  const uint8_t filler[63] = {};
  for (uint64_t s = 2; s < 200; s += 2) {
    rtmfplib::UserDataChunk chunk;
    chunk.flow_id = 3;
    chunk.sequence = s;
    chunk.fsn_offset = s;
    chunk.data = filler;
    chunk.data_length = sizeof filler;
    other.receive(chunk);
  }
  RecvFlow flow(2, 1, rtmfplib::FLOW_NONE, rtmfplib::METADATA_NONE, 0, 0, &session);
  input in{data, size};
  uint64_t given = 0;
  uint64_t delivered = 0;
  while (in.more()) {
    const uint8_t op = in.byte();
    const int kind = op >> 5;
    if (kind <= 5) {
      rtmfplib::UserDataChunk chunk;
      chunk.flow_id = 1;
      chunk.fragment_control = op & 3;
      chunk.abandon = (op & 4) != 0;
      chunk.final = (op & 8) != 0;
      const uint8_t s = in.byte();
      if (s & 0x80) {
        chunk.sequence = in.u64();
      } else {
        const uint64_t step = s & 0x7f;
        const uint64_t base = flow.next_expected();
        chunk.sequence = base + step >= 16 ? base + step - 16 : 0;
      }
      const uint8_t o = in.byte();
      if (o == 0xff) {
        chunk.fsn_offset = chunk.sequence;
      } else if (o & 0x80) {
        chunk.fsn_offset = in.u64();
      } else {
        chunk.fsn_offset = o;
      }
      if (op & 0x10) {
        chunk.has_options = true;
        const uint8_t option = in.byte();
        if (option == 0) {
          chunk.option_flags = rtmfplib::USERDATA_OPT_UNSUPPORTED;
        } else if (option == 1) {
          chunk.option_flags = rtmfplib::USERDATA_OPT_METADATA;
          for (int i = 0; i < 4; ++i) chunk.metadata.push_back(in.byte());
        } else {
          chunk.option_flags = rtmfplib::USERDATA_OPT_RETURN_FLOW;
          chunk.return_flow_id = option;
        }
      }
      // The length byte first: the room left is what follows it.
      const size_t wanted = in.byte() & 63;
      const size_t length = std::min(wanted, in.size - in.at);
      chunk.data = in.data + in.at;
      chunk.data_length = static_cast<uint32_t>(length);
      in.at += length;
      given += length;
      flow.receive(chunk);
    } else if (kind == 6) {
      flow.probe();
    } else if ((op & 0x1f) == 0x1f) {
      flow.close_with(0x12);
    } else {
      while (flow.message_ready()) {
        auto* message = rtmfplib::stack_if::st::stack_if_message_v1::create();
        if (flow.deliver(*message)) delivered += message->size();
        message->release();
      }
      rtmfplib::AckInfo ack;
      int32_t ack_size = 0;
      bool bitmap = false;
      if (flow.take_ack(ack, ack_size, bitmap) && ack.cumulative != flow.next_expected() - 1) {
        fail("cumulative acknowledgement");
      }
    }
    check(flow, session);
    if (delivered > given) fail("delivered more bytes than received");
  }
  return 0;
}

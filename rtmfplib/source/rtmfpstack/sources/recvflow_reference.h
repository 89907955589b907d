#pragma once
// The acknowledgement of a receiving flow worked out the long way, by
// walking its entries from the next expected number: what the flow keeps
// up to date as fragments arrive must always equal this.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "rtmfplib/source/rtmfpstack/include/recvflow.h"

namespace rtmfplib::testing {

struct reference_ack {
  std::vector<uint64_t> listed;
  int32_t size = 0;
  bool bitmap = false;
};

inline reference_ack walk_acknowledgement(const RecvFlow& flow) {
  reference_ack out;
  const uint64_t cumulative = flow.next_expected() - 1;
  out.size = static_cast<int32_t>(vlu_size(flow.flow_id) + vlu_size(flow.window()) + vlu_size(cumulative));
  const auto& entries = flow.entries();
  if (entries.empty()) return out;
  const uint64_t front = entries.front().sequence;
  const size_t first = flow.next_expected() > front ? static_cast<size_t>(flow.next_expected() - front) : 0;
  uint64_t ranges = 0;
  bool run_missing = true;
  uint64_t run_length = 0;
  uint64_t last_received = 0;
  for (size_t i = first; i < entries.size(); ++i) {
    const bool missing = entries[i].missing != 0;
    if (!missing) {
      out.listed.push_back(entries[i].sequence);
      last_received = entries[i].sequence;
    }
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
  if (out.listed.empty()) return out;
  const uint64_t bitmap = (last_received - flow.next_expected() + 1) / 8 + 1;
  out.bitmap = ranges >= bitmap;
  out.size += static_cast<int32_t>(std::min(ranges, bitmap));
  return out;
}

}  // namespace rtmfplib::testing

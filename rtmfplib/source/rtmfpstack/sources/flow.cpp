#include "rtmfplib/source/rtmfpstack/include/flow.h"

#include <glog/logging.h>

#include <cstring>

#include "engine/core/common/clock.h"
#include "rtmfplib/source/rtmfpstack/include/session.h"

namespace rtmfplib {
namespace {

const uint8_t tc_prefix[] = {0x54, 0x43, 0x04};
const uint8_t tc_fa_prefix[] = {0x54, 0x43, 0x04, 0xFA, 0x89};
const uint8_t tc_exact[] = {0x54, 0x43, 0x04, 0x00};
const uint8_t tc_fa_exact[] = {0x54, 0x43, 0x04, 0xFA, 0x89, 0x00};
const uint8_t gc_exact[] = {0x47, 0x43};
const uint8_t gc_fa_exact[] = {0x47, 0x43, 0xFA, 0x89};

template <size_t N>
bool equals(const uint8_t* data, size_t size, const uint8_t (&signature)[N]) {
  return size == N && std::memcmp(data, signature, N) == 0;
}

template <size_t N>
bool starts_with(const uint8_t* data, size_t size, const uint8_t (&prefix)[N]) {
  return size >= N && std::memcmp(data, prefix, N) == 0;
}

template <size_t N>
void append(bytes& out, const uint8_t (&signature)[N]) {
  out.insert(out.end(), signature, signature + N);
}

void append_vlu(bytes& out, uint64_t value) {
  uint8_t buffer[10];
  buffer_writer writer(buffer, sizeof buffer);
  writer.write_vlu64(value);
  out.insert(out.end(), buffer, buffer + writer.size());
}

}  // namespace

FlowBase::FlowBase(uint32_t flow_direction, uint32_t session, uint64_t id, uint64_t associated_flow,
                   int32_t kind, int32_t flow_slot, uint32_t flow_number)
    : direction(flow_direction),
      session_id(session),
      flow_id(id),
      associated(associated_flow),
      metadata_kind(kind),
      slot(flow_slot),
      number(flow_number) {}

void FlowBase::start_linger(uint32_t interval_ms) {
  linger.start = core::common::getTimeMicros();
  linger.interval = interval_ms;
  linger.deadline = linger.start + int64_t{interval_ms} * 1000;
}

int64_t FlowBase::linger_remaining_ms() const {
  const int64_t left = linger.deadline - core::common::getTimeMicros();
  return left > 0 ? (left + 999) / 1000 : left / 1000;
}

int32_t parse_metadata(const uint8_t* data, size_t size) {
  if (equals(data, size, tc_fa_exact)) return METADATA_TC_FA;
  if (starts_with(data, size, tc_fa_prefix)) return METADATA_TC_FA_NUMBER;
  if (equals(data, size, tc_exact)) return METADATA_TC;
  if (starts_with(data, size, tc_prefix)) return METADATA_TC_NUMBER;
  if (equals(data, size, gc_fa_exact)) return METADATA_GC_FA;
  if (equals(data, size, gc_exact)) return METADATA_GC;
  return METADATA_NONE;
}

int32_t parse_metadata(const bytes& metadata) { return parse_metadata(metadata.data(), metadata.size()); }

bytes write_metadata(const FlowBase& flow) {
  bytes out;
  switch (flow.metadata_kind) {
    case METADATA_TC_NUMBER:
      append(out, tc_prefix);
      append_vlu(out, flow.number);
      break;
    case METADATA_TC:
      append(out, tc_exact);
      break;
    case METADATA_GC:
      append(out, gc_exact);
      break;
    case METADATA_TC_FA_NUMBER:
      append(out, tc_fa_prefix);
      append_vlu(out, flow.number);
      break;
    case METADATA_TC_FA:
      append(out, tc_fa_exact);
      break;
    case METADATA_GC_FA:
      append(out, gc_fa_exact);
      break;
    default:
      LOG(ERROR) << "Unsupport metadata specified : " << flow.metadata_kind;
      break;
  }
  return out;
}

uint32_t flow_hosting::host() {
  const uint32_t receiving = direction_ == FlowBase::RECEIVING ? 1u : 0u;
  if (hosted_) LOG(ERROR) << "Flows " << "(" << receiving << ") duplicate hosting ";
  hosted_ = true;
  const uint32_t counter = counter_.fetch_add(0x10000) + 0x10000;
  return counter | receiving;
}

uint32_t session_rto_ms(const Session& session) {
  return session.established != nullptr ? session.established->rto() : 450;
}

}  // namespace rtmfplib

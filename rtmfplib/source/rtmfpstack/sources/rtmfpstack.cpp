#include "rtmfplib/source/rtmfpstack/include/rtmfpstack.h"

namespace rtmfplib::stack_if::st {
namespace {

std::atomic<uint32_t> next_message_id{0};

}  // namespace

stack_if_message_v1::stack_if_message_v1() : id_(next_message_id.fetch_add(1)) { bytes_.reserve(reserve_size); }

}  // namespace rtmfplib::stack_if::st

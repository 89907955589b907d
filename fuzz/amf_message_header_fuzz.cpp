// Any bytes as an AMF message header, read as each of the three header types:
// reading either gives a header or fails with the codec's own errors; a header
// read is written back through the message stream buffer, and reading that
// gives the same fields again.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <type_traits>

#include "fuzz/quiet_log.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_message.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_test_support.h"

namespace {

using namespace rtmfplib;

[[noreturn]] void header_fault(const char* what) {
  std::fprintf(stderr, "amf_message_header: %s\n", what);
  std::abort();
}

template <typename Header>
bool same_fields(const Header& a, const Header& b) {
  if (a.name != b.name || a.timestamp != b.timestamp) return false;
  if constexpr (std::is_base_of_v<amf_message::amf_callback_msg, Header>) return a.transaction_id == b.transaction_id;
  return true;
}

template <typename Header>
void check_header(const uint8_t* data, size_t size) {
  Header header;
  try {
    buffer_reader reader(data, static_cast<uint32_t>(size));
    header.read(reader);
  } catch (const amf::amf_fail_base&) {
    return;
  } catch (const reader_overbound&) {
    return;
  } catch (const std::exception& e) {
    header_fault(e.what());
  }
  amf::test_support::vector_message message;
  amf_message::rtmfp_message_stream_adapt sink(message);
  header.write(sink);
  sink.commit();
  Header again;
  try {
    buffer_reader reader(message.buffer(), message.size());
    again.read(reader);
    if (!reader.at_end()) header_fault("written header has bytes left over");
  } catch (const std::exception& e) {
    header_fault(e.what());
  }
  if (!same_fields(header, again)) header_fault("header changed in a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quietLog();
  check_header<amf_message::amf_msg_type20>(data, size);
  check_header<amf_message::amf_msg_type17>(data, size);
  check_header<amf_message::amf_msg_type15>(data, size);
  return 0;
}

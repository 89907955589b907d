// A command stream of arbitrary bytes, AMF0 that switches to AMF3 for single
// values (or AMF3 throughout when the first byte is odd), either decodes or
// fails with one of the codec's own errors; what decodes is written back with
// the mixed writer, and reading that gives an equal value whose encoding is
// the same again. Typed reads of every kind through the deserializer end
// cleanly wherever the stream starts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/quiet_log.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_test_support.h"

namespace {

using namespace rtmfplib::amf;
using namespace rtmfplib::amf::test_support;

void fail(const std::string& problem) {
  std::fprintf(stderr, "%s\n", problem.c_str());
  std::abort();
}

// Every kind of target read with read_checked, in both versions: the cursor
// stays inside the input and only codec errors escape.
void check_typed_reads(std::string_view input) {
  const auto* begin = reinterpret_cast<const uint8_t*>(input.data());
  const auto* end = begin + input.size();
  for (uint32_t version : {0u, 3u}) {
    for (int kind = 0; kind < 21; ++kind) {
      std::unique_ptr<amf_serialize_runtime, void (*)(amf_serialize_runtime*)> store(
          amf_serialize_runtime::create(), amf_serialize_runtime::destroy);
      std::unique_ptr<amf_type_base> target;
      switch (kind) {
        case 0: target = std::make_unique<amf0_string>(); break;
        case 1: target = std::make_unique<amf_int64_indouble>(); break;
        case 2: target = std::make_unique<amf_null_type<type_object_end>>(); break;
        default: target = target_for(store.get(), static_cast<uint8_t>(kind - 3), true); break;
      }
      if (target == nullptr) continue;
      amf_deserializer deserializer(begin, end);
      deserializer.set_version(version);
      try {
        deserializer.read_checked(*target);
      } catch (const std::exception& e) {
        if (!is_codec_error(e)) fail(std::string("typed read failed with a foreign error: ") + e.what());
        continue;
      }
      if (deserializer.cursor < begin || deserializer.cursor > end) fail("typed read left the input");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quietLog();
  if (size == 0) return 0;
  const stream_format format = (data[0] & 1) != 0 ? stream_format::mixed_amf3 : stream_format::mixed;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string problem = check_round_trip(input, format);
  if (!problem.empty()) fail(problem);
  check_typed_reads(input);
  return 0;
}

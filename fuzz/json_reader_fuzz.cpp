// The JSON reader on arbitrary bytes: it never crashes, and whatever it
// reads, written by either writer, reads back to a value that is written the
// same way again. Values whose text cannot say them exactly are left out of
// that check: infinities and not-a-number (written as the C library's
// words), negative zero (written "-0", read back as the integer 0) and
// integers that only the hexadecimal form reaches (0xFFFFFFFFFFFFFFFA and
// above are written in 20 digits, which read back as reals).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/json/reader.h"
#include "engine/json/value.h"
#include "engine/json/writer.h"

namespace {

bool textSaysItExactly(const json::Value& value) {
  switch (value.type()) {
    case json::realValue: {
      const double real = value.asDouble();
      return std::isfinite(real) && !(real == 0.0 && std::signbit(real));
    }
    case json::uint64Value:
      return value.asUInt64() <= 18446744073709551609ULL;
    case json::int64Value:
      return value.asInt64() >= -9223372036854775807LL + 8;
    case json::arrayValue:
    case json::objectValue:
      for (const json::Value& entry : value)
        if (!textSaysItExactly(entry)) return false;
      return true;
    default:
      return true;
  }
}

template <typename WriterType>
void checkFixedPoint(const json::Value& value) {
  WriterType writer;
  const std::string first = writer.write(value);
  json::Reader reader;
  json::Value reread;
  if (!reader.parse(first, reread)) std::abort();
  if (writer.write(reread) != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* begin = reinterpret_cast<const char*>(data);
  json::Reader reader;
  json::Value root;
  const bool ok = reader.parse(begin, begin + size, root);
  const std::string report = reader.getFormattedErrorMessages();
  if (ok != report.empty()) std::abort();
  // A failed parse leaves a partial value that the writers still handle.
  root.toFastString();
  root.toStyledString();
  if (ok && textSaysItExactly(root)) {
    checkFixedPoint<json::FastWriter>(root);
    checkFixedPoint<json::StyledWriter>(root);
  }
  return 0;
}

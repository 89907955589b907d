// The reply parser (status line, headers, chunked and sized bodies) on
// arbitrary bytes: it never crashes, keeps the body within 64 MiB and within
// an announced length, and reaches the same reply whether the bytes come at
// once or in pieces. The first byte picks the piece size and whether the
// request was HEAD.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/core/supernode/http_parser.h"

namespace {

using core::supernode::HttpReply;
using core::supernode::HttpReplyParser;

struct Outcome {
  HttpReplyParser::Feed feed = HttpReplyParser::Feed::kNeedMore;
  HttpReplyParser::Error error = HttpReplyParser::Error::kNone;
  HttpReply reply;
  bool endComplete = false;
};

Outcome run(const uint8_t* data, size_t size, size_t piece, bool head) {
  Outcome outcome;
  HttpReplyParser parser;
  parser.reset(&outcome.reply, head);
  int steps = 0;
  for (size_t at = 0; at < size && outcome.feed == HttpReplyParser::Feed::kNeedMore; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    outcome.feed = parser.feed(reinterpret_cast<const char*>(data) + at, n, [&steps]() {
      ++steps;
      return true;
    });
  }
  outcome.error = parser.error();
  outcome.endComplete = parser.finishAtEnd();
  const HttpReply& reply = outcome.reply;
  if (reply.body.size() > core::supernode::kHttpMaxReplyBodyLength) std::abort();
  if (!reply.chunked && reply.contentLength >= 0 && reply.body.size() > static_cast<size_t>(reply.contentLength)) {
    std::abort();
  }
  if (!parser.headReceived() && (!reply.body.empty() || steps != 0)) std::abort();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + (data[0] & 0x3F);
  const bool head = (data[0] & 0x40) != 0;
  const Outcome whole = run(data + 1, size - 1, size, head);
  const Outcome pieces = run(data + 1, size - 1, piece, head);
  if (whole.feed != pieces.feed || whole.error != pieces.error || whole.endComplete != pieces.endComplete ||
      whole.reply.statusCode != pieces.reply.statusCode || whole.reply.body != pieces.reply.body ||
      whole.reply.headers != pieces.reply.headers || whole.reply.contentLength != pieces.reply.contentLength ||
      whole.reply.chunked != pieces.reply.chunked) {
    std::abort();
  }
  return 0;
}

// Replies of a UPnP gateway as the router's HTTP client reads them (the reply
// parser with the client's 10,240,000-byte body limit), split into two reads
// at every offset: every split gives the same reply as one read, and no body
// passes the limit.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/core/supernode/http_parser.h"
#include "engine/tools/upnp/http_client.h"

namespace {

using core::supernode::HttpReply;
using core::supernode::HttpReplyParser;

struct Outcome {
  HttpReplyParser::Feed feed = HttpReplyParser::Feed::kNeedMore;
  HttpReplyParser::Error error = HttpReplyParser::Error::kNone;
  HttpReply reply;
  bool endComplete = false;
};

Outcome run(const char* data, size_t size, size_t split) {
  Outcome outcome;
  HttpReplyParser parser;
  parser.setBodyLimit(tools::upnp::HttpClient::kMaxBodyLength);
  parser.reset(&outcome.reply, false);
  outcome.feed = parser.feed(data, split);
  if (outcome.feed == HttpReplyParser::Feed::kNeedMore && split < size) outcome.feed = parser.feed(data + split, size - split);
  outcome.error = parser.error();
  outcome.endComplete = parser.finishAtEnd();
  if (outcome.reply.body.size() > tools::upnp::HttpClient::kMaxBodyLength) std::abort();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const Outcome whole = run(text, size, size);
  for (size_t split = 0; split < size; ++split) {
    const Outcome pieces = run(text, size, split);
    if (whole.feed != pieces.feed || whole.error != pieces.error || whole.endComplete != pieces.endComplete ||
        whole.reply.statusCode != pieces.reply.statusCode || whole.reply.body != pieces.reply.body ||
        whole.reply.headers != pieces.reply.headers) {
      std::abort();
    }
  }
  return 0;
}

// The request parser on arbitrary bytes: it never crashes, never hands over a
// body longer than its content length or the 64 KiB cap, and gives the same
// requests and the same final state (with what could be read of a head over
// its bound) whether the bytes come at once or in pieces (the first byte
// picks the piece size).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/supernode/http_parser.h"

namespace {

using core::supernode::HttpRequest;
using core::supernode::HttpRequestParser;

std::string describe(const HttpRequest& request) {
  std::string text = request.method + '\n' + request.url + '\n' + request.path + '\n' + request.version + '\n';
  for (const auto& [key, value] : request.queryParams) text += key + '=' + value + '&';
  text += '\n';
  for (const auto& [key, value] : request.headers) text += key + ':' + value + '\n';
  return text + '\n' + request.body;
}

HttpRequestParser::Status run(const uint8_t* data, size_t size, size_t piece, std::vector<std::string>& out) {
  HttpRequestParser parser;
  HttpRequestParser::Status status = HttpRequestParser::Status::kNeedMore;
  for (size_t at = 0; at < size; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    parser.append(reinterpret_cast<const char*>(data) + at, n);
    while ((status = parser.next()) == HttpRequestParser::Status::kRequest) {
      const HttpRequest& request = parser.request();
      if (request.contentLength < 0 || static_cast<size_t>(request.contentLength) != request.body.size() ||
          request.body.size() > core::supernode::kHttpMaxRequestBodyLength) {
        std::abort();
      }
      out.push_back(describe(request));
    }
  }
  // What could be read of a head over its bound is the same however it came.
  if (status == HttpRequestParser::Status::kHeadTooLarge) out.push_back("cut " + describe(parser.request()));
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::vector<std::string> whole;
  std::vector<std::string> pieces;
  const HttpRequestParser::Status a = run(data + 1, size - 1, size, whole);
  const HttpRequestParser::Status b = run(data + 1, size - 1, piece, pieces);
  if (a != b || whole != pieces) std::abort();
  return 0;
}

#pragma once
// The engine's parsed URL: public fields that callers read and change between
// parse and toString (replace the path's extension, set a query entry, clear
// the fragment). The query map holds decoded entries in byte order of their
// keys; toString writes them escaped in that order and leaves out the default
// ports of "http" (80) and "https" (443).
#include <cstdint>
#include <map>
#include <string>

namespace core::supernode {

class Url {
 public:
  Url() = default;
  virtual ~Url() = default;

  // Splits the text with core::common::parseUrlFull (path without query).
  // Every field is replaced, query and fragment included. Always true.
  bool parse(const std::string& text);
  // scheme ("http" when empty) "://" host [":" port] path, then queryString().
  std::string toString() const;
  // "?k=v&k2=v2" with keys and values escaped, then "#fragment"; "" when both
  // are empty.
  std::string queryString() const;

  std::string scheme;     // lower case; empty when the text had none
  std::string host;       // as written; an IPv6 address with its brackets
  uint16_t port = 0;      // 0 when absent
  std::string directory;  // the path up to and including its last '/'
  std::string path;       // normalised, without query and fragment
  std::string fragment;   // after '#', not decoded
  std::map<std::string, std::string> query;
};

}  // namespace core::supernode

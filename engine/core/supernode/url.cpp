/*
 * Rebuilds the text of a URL from fields that callers may have changed since parse, and leaves the
 * splitting to common::parseUrlFull.
 */
#include "engine/core/supernode/url.h"

#include "engine/core/common/encoding.h"

namespace core::supernode {

bool Url::parse(const std::string& text) {
  query.clear();
  fragment.clear();
  return common::parseUrlFull(text, scheme, host, port, directory, path, fragment, query, false);
}

std::string Url::toString() const {
  // A port is default only beside its own scheme: "https" with 443 drops it, "https" with 80
  // writes ":80".
  const bool defaultPort = port == 0 || (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  std::string text = scheme.empty() ? std::string("http") : scheme;
  text += "://";
  text += host;
  if (!defaultPort) {
    text += ':';
    text += std::to_string(port);
  }
  text += path;
  text += queryString();
  return text;
}

std::string Url::queryString() const {
  std::string text;
  for (const auto& [key, value] : query) {
    text += text.empty() ? '?' : '&';
    text += common::urlEscape(key);
    text += '=';
    text += common::urlEscape(value);
  }
  if (!fragment.empty()) {
    // Written as it stands, since parse does not decode it.
    text += '#';
    text += fragment;
  }
  return text;
}

}  // namespace core::supernode

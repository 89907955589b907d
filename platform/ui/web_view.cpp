/*
 * Tests an address byte by byte against the URL characters and the shape of its percent escapes,
 * then hands it to parseURL for its structure. loadRequest appends to loaded_ only after both have
 * passed, so after a refusal currentURL, which reads the last entry, answers as before. The log
 * line for a refusal carries at most the scheme and no other part of the address.
 */
#include "platform/ui/web_view.h"

#include <string_view>

#include "platform/foundation/log.h"
#include "platform/net/url.h"

namespace platform {
namespace {
bool allowedInURL(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The scheme for the log line, when it is one (letters, digits, "+-."
// after a letter); else nothing of the text.
std::string schemeOf(const std::string& url) {
  const auto colon = url.find(':');
  // A colon past index 16 is not taken as the end of a scheme, which bounds what reaches the log.
  if (colon == std::string::npos || colon == 0 || colon > 16) return "";
  for (size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return "";
  }
  return url.substr(0, colon);
}
}  // namespace

bool isLoadableWebURL(const std::string& url) {
  for (size_t i = 0; i < url.size(); ++i) {
    if (!allowedInURL(static_cast<unsigned char>(url[i]))) return false;
    // The length test runs first: in "a%4" the sign is at 1 and 1 + 2 reaches the size 3, so the
    // cut-off escape is refused.
    if (url[i] == '%' && (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2]))) return false;
  }
  return parseURL(url).has_value();
}

bool WebView::loadRequest(const std::string& url) {
  if (!isLoadableWebURL(url)) {
    logLine("WebView: refused to load an address that is not a well-formed http or https URL (scheme \"" +
            schemeOf(url) + "\")");
    return false;
  }
  loaded_.push_back(url);
  return true;
}

std::optional<std::string> WebView::currentURL() const {
  if (loaded_.empty()) return std::nullopt;
  return loaded_.back();
}

}  // namespace platform

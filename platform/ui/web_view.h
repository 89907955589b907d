#pragma once
// A web view that loads nothing: it records the address it was asked to
// load, for tests to read. Only absolute http and https addresses with a
// host are taken; any other address (another scheme such as file: or
// javascript:, or text that is not an address) is refused with a line in
// the system log and leaves the view as it was.
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/view.h"

namespace platform {

// Whether the text is an address the web view (and the image loader) take:
// an absolute http or https URL with a host, written only with the
// characters URLs allow (letters, digits, "-._~:/?#[]@!$&'()*+,;=" and
// "%" escapes); spaces, control bytes and other characters must be escaped.
bool isLoadableWebURL(const std::string& url);

class WebView : public View {
 public:
  WebView() = default;
  explicit WebView(const Rect& frame) : View(frame) {}

  // True when the address was taken.
  bool loadRequest(const std::string& url);
  // The address loaded last, if any.
  std::optional<std::string> currentURL() const;
  // Every address taken, in order.
  const std::vector<std::string>& loadedURLs() const { return loaded_; }

 private:
  std::vector<std::string> loaded_;
};

}  // namespace platform

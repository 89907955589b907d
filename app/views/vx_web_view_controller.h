#pragma once
// A full-screen web page for one address, presented inside a navigation
// controller by its callers; its back button dismisses it. Only http and
// https addresses are loaded: any other address (file:, javascript: and the
// like) or text that is not an address loads nothing, and the screen still
// opens and closes.
#include <memory>
#include <string>

#include "app/views/vx_view_controller.h"
#include "platform/ui/web_view.h"

class VXWebViewController : public VXViewController {
 public:
  const std::string& urlString() const { return urlString_; }
  void setUrlString(const std::string& url) { urlString_ = url; }

  void viewDidLoad() override;
  // Dismisses the screen, animated.
  void backBtnAction() override;

  // The page's web view, once the view has loaded.
  const std::shared_ptr<platform::WebView>& webView() const { return webView_; }

 private:
  std::string urlString_;
  std::shared_ptr<platform::WebView> webView_;
};

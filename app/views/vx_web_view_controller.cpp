/*
 * Fills the screen with a web view and loads the stored address once, in viewDidLoad, so
 * setUrlString must be called before the view loads.
 */
#include "app/views/vx_web_view_controller.h"

#include "app/views/vx_ui_setting.h"
#include "platform/foundation/log.h"

void VXWebViewController::viewDidLoad() {
  VXViewController::viewDidLoad();
  webView_ = std::make_shared<platform::WebView>();
  webView_->setTranslatesAutoresizingMaskIntoConstraints(false);
  auto root = view();
  root->addSubview(webView_);
  // Added to root first, since constraints between two views need them in one hierarchy.
  VXUISetting::constraintsWithVFL(*root, "H:|[webView]|", {{"webView", webView_}});
  VXUISetting::constraintsWithVFL(*root, "V:|[webView]|", {{"webView", webView_}});
  // Pages come from the service and from settings: nothing but a web page
  // may open here.
  if (!platform::isLoadableWebURL(urlString_)) {
    platform::logLine("VXWebViewController: not loading a page address that is not an http or https URL");
    return;
  }
  webView_->loadRequest(urlString_);
}

// The base's tap closure reaches this override by virtual call.
void VXWebViewController::backBtnAction() { dismissViewControllerAnimated(true); }

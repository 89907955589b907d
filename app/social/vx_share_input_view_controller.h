#pragma once
// The compose screen of a Sina Weibo post, for devices without the Sina
// Weibo application: the share sheet opens it in a navigation controller
// with the composed text, title, link and media kind; the user edits the
// text and sends it through the social-sharing service's web interface.
//
// A counter under the text reads "还剩<n>字", n being 134 less the text's
// length in UTF-16 units (below zero from 135 units on). Typing stops at 138
// units, while deleting stays possible; Return only puts the keyboard down.
// "发送" sends a text that is not empty; "取消" closes the screen and tells
// the sheet nothing. A success closes the screen, then runs the dismiss
// block with 0 and shows "分享成功"; a failure shows "分享失败" and keeps the
// text for another try. Every report of the service marks the signed-in
// user record as having shared to Sina Weibo and saves it, on the main loop.
//
// Main thread only; the service's reports reach the screen through the main
// loop.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/views/vx_view_controller.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/button.h"
#include "platform/ui/label.h"
#include "platform/ui/text_view.h"

class VXShareInputViewController : public VXViewController, public platform::TextViewDelegate {
 public:
  static constexpr int64_t kCounterBudget = 134;
  static constexpr size_t kMaximumLength = 138;
  static inline const char* const kTitle = "分享至新浪微博";
  static inline const char* const kCancelTitle = "取消";
  static inline const char* const kSendTitle = "发送";
  static inline const char* const kCounterFormat = "还剩%@字";

  // Run with 0 after a successful share, once the screen has closed.
  using DismissBlock = std::function<void(int64_t)>;

  ~VXShareInputViewController() override;

  int32_t shareType() const { return shareType_; }
  void setShareType(int32_t type) { shareType_ = type; }
  int32_t mediaType() const { return mediaType_; }
  void setMediaType(int32_t type) { mediaType_ = type; }
  const std::string& shareContent() const { return shareContent_; }
  void setShareContent(std::string text) { shareContent_ = std::move(text); }
  const std::string& shareTitle() const { return shareTitle_; }
  void setShareTitle(std::string title) { shareTitle_ = std::move(title); }
  const std::string& shareUrl() const { return shareUrl_; }
  void setShareUrl(std::string url) { shareUrl_ = std::move(url); }
  const DismissBlock& dismissBlock() const { return dismissBlock_; }
  void setDismissBlock(DismissBlock block) { dismissBlock_ = std::move(block); }

  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;

  // Actions.
  void doneButtonTouched();
  void cancelButtonTouched();
  void textDidChanged(const platform::Notification& notification);
  void shareWebTypeContent();
  void dismissSelfView();

  // The text view's.
  bool textViewShouldChangeTextInRange(platform::TextView& textView, const platform::Range& range,
                                       const std::string& replacement) override;
  bool textViewShouldEndEditing(platform::TextView& textView) override;
  void touchesBegan(const platform::Touch& touch) override;

  // What the screen shows, once its view has loaded.
  const std::shared_ptr<platform::TextView>& textView() const { return textView_; }
  const std::shared_ptr<platform::Label>& promptLabel() const { return promptLabel_; }
  const std::shared_ptr<platform::Button>& cancelButton() const { return cancelButton_; }
  const std::shared_ptr<platform::Button>& sendButton() const { return sendButton_; }

 private:
  std::shared_ptr<platform::Button> makeBarButton(const char* title, void (VXShareInputViewController::*action)());
  static std::string counterText(size_t length);

  std::shared_ptr<platform::TextView> textView_;
  std::shared_ptr<platform::Label> promptLabel_;
  std::shared_ptr<platform::Button> cancelButton_;
  std::shared_ptr<platform::Button> sendButton_;
  int32_t shareType_ = 0;
  int32_t mediaType_ = 0;
  std::string shareContent_;
  std::string shareTitle_;
  std::string shareUrl_;
  DismissBlock dismissBlock_;
  bool keyboardShown_ = false;
};

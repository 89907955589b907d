#pragma once
// The system's simple alert: a title, a message and buttons, over
// everything else. The cancel button, when given, has index 0 and the other
// buttons follow in order; without one the other buttons start at 0.
//
// show() puts the alert on the list of alerts on screen (visibleAlerts()),
// which keeps it alive; a tap on a button (tapButtonAtIndex) tells the
// delegate which button was tapped, takes the alert off the list and then
// tells the delegate it is gone. Alerts live in std::shared_ptr (create
// them with std::make_shared).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class AlertView;

// Every operation is optional.
class AlertViewDelegate {
 public:
  virtual ~AlertViewDelegate() = default;
  virtual void alertViewClickedButtonAtIndex(AlertView& alertView, int64_t buttonIndex) {
    (void)alertView, (void)buttonIndex;
  }
  virtual void alertViewDidDismissWithButtonIndex(AlertView& alertView, int64_t buttonIndex) {
    (void)alertView, (void)buttonIndex;
  }
};

class AlertView : public std::enable_shared_from_this<AlertView> {
 public:
  AlertView(std::string title, std::string message, std::weak_ptr<AlertViewDelegate> delegate,
            std::string cancelButtonTitle, std::vector<std::string> otherButtonTitles = {});

  const std::string& title() const { return title_; }
  const std::string& message() const { return message_; }
  std::shared_ptr<AlertViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<AlertViewDelegate> delegate) { delegate_ = std::move(delegate); }
  int64_t numberOfButtons() const { return static_cast<int64_t>(buttons_.size()); }
  // -1 without a cancel button.
  int64_t cancelButtonIndex() const { return hasCancel_ ? 0 : -1; }
  // "" for an index without a button.
  std::string buttonTitleAtIndex(int64_t index) const;
  bool isVisible() const;

  void show();

  // Test entries.
  static std::vector<std::shared_ptr<AlertView>> visibleAlerts();
  // Taps a button of a visible alert; false for an index without a button.
  bool tapButtonAtIndex(int64_t buttonIndex);
  // Forgets every alert on screen without telling delegates.
  static void dismissAllForTesting();

 private:
  void dismiss(int64_t buttonIndex);

  std::string title_;
  std::string message_;
  std::weak_ptr<AlertViewDelegate> delegate_;
  std::vector<std::string> buttons_;
  bool hasCancel_;
};

}  // namespace platform

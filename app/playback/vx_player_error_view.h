#pragma once
// The overlays of the player view: the error overlay shown inside the player
// (VXPlayerErrorView) and the diagnostics panel that shows today's play log
// and hands it to the mail application (VXPlayerShowErrorView), with the
// entry of the player's stream menu (VXPlayStreamInfo). Main thread only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/button.h"
#include "platform/ui/label.h"
#include "platform/ui/text_view.h"
#include "platform/ui/view.h"

// One entry of the stream menu: the display name of a stream (none for a
// key without one) and its key in the play-URL answer. Both names begin
// with "steam", as the menu has always called them.
struct VXPlayStreamInfo {
  std::optional<std::string> steamShowName;
  std::string steamKey;
};

class VXPlayerErrorViewDelegate {
 public:
  virtual ~VXPlayerErrorViewDelegate() = default;
  virtual void replayerClick() = 0;
};

// A line of white text ("视频加载失败，请稍候重试" until the player sets its
// own) with a replay button above it, which the player shows for the errors
// a new try can mend. Touches outside the replay button pass through to the
// views below.
class VXPlayerErrorView : public platform::View {
 public:
  static inline const char* const kInitialText = "视频加载失败，请稍候重试";
  static inline const char* const kReplayTitle = "点击重试";

  static std::shared_ptr<VXPlayerErrorView> create(const platform::Rect& frame);

  void setErrorText(const std::string& text) { errorLabel_->setText(text); }
  void hideReplayButton(bool hide) { replayButton_->setHidden(hide); }
  // Sends the delegate replayerClick; nothing without one.
  void replay();

  std::shared_ptr<VXPlayerErrorViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<VXPlayerErrorViewDelegate> delegate) { delegate_ = std::move(delegate); }

  const std::shared_ptr<platform::Label>& errorLabel() const { return errorLabel_; }
  const std::shared_ptr<platform::Button>& replayButton() const { return replayButton_; }

  std::shared_ptr<platform::View> hitTest(const platform::Point& point) override;

  // Only create() makes one.
  class CreateKey {
    friend class VXPlayerErrorView;
    CreateKey() = default;
  };
  VXPlayerErrorView(const platform::Rect& frame, CreateKey key) : View(frame) { (void)key; }

 private:
  void build();

  std::shared_ptr<platform::Label> errorLabel_;
  std::shared_ptr<platform::Button> replayButton_;
  std::weak_ptr<VXPlayerErrorViewDelegate> delegate_;
};

// The diagnostics panel: a dimmed backdrop with a box of two buttons
// ("取消" and "发邮件") over a read-only text view holding today's play log.
// "发邮件" removes the panel and opens a "mailto:" link with the log through
// the application; "取消" only removes it.
//
// The link's recipients and copy recipients are the main bundle's settings
// "PlayerLogMailTo" and "PlayerLogMailCc" (an array of addresses, or one
// address as text); there are none by default.
class VXPlayerShowErrorView : public platform::View {
 public:
  static inline const char* const kMailToKey = "PlayerLogMailTo";
  static inline const char* const kMailCcKey = "PlayerLogMailCc";
  static inline const char* const kMailSubject = "播放器报错";

  static std::shared_ptr<VXPlayerShowErrorView> create(const platform::Rect& frame);

  // The text view takes today's play log when there is one.
  void updateLogText();
  void mailSend();
  void cancelSend() { removeFromSuperview(); }

  // The link mailSend opens for that log (nothing: no log today).
  static std::string mailLink(const std::optional<std::string>& log);
  static std::vector<std::string> mailRecipients(const char* key);

  const std::shared_ptr<platform::View>& contentView() const { return contentView_; }
  const std::shared_ptr<platform::TextView>& showTextView() const { return showTextView_; }
  const std::shared_ptr<platform::Button>& mailButton() const { return mailButton_; }
  const std::shared_ptr<platform::Button>& cancelButton() const { return cancelButton_; }

  // Only create() makes one.
  class CreateKey {
    friend class VXPlayerShowErrorView;
    CreateKey() = default;
  };
  VXPlayerShowErrorView(const platform::Rect& frame, CreateKey key) : View(frame) { (void)key; }

 private:
  void build();

  std::shared_ptr<platform::View> contentView_;
  std::shared_ptr<platform::TextView> showTextView_;
  std::shared_ptr<platform::Button> mailButton_;
  std::shared_ptr<platform::Button> cancelButton_;
};

#pragma once
// The comment input bar at the bottom of the screens that carry comments
// (the match detail screen, the news page and the comment page). Collapsed
// it is a 50-point strip with an input field reading "写评论", a comment
// button and, on the detail screens, a badge with the comment count. While
// the keyboard is up it grows into a 130-point panel above the keyboard with
// a multi-line text view, a remaining-characters counter and a publish
// button, and the rest of the screen is dimmed. It keeps the text to 140
// UTF-16 units (never leaving half a surrogate pair), refuses emoji, and
// sends the text through its host, which posts it. The sent text stays in
// the bar until the host tells it the post succeeded (commentPosted), so a
// post that fails leaves it there to send again.
//
// A tap on the collapsed field or on the comment button does not open the
// keyboard: it pauses the host's video and shows the upgrade prompt. The
// panel opens whenever the bar's text view becomes first responder
// (showkeyboard, or a host making mTextView first responder).
//
// The bar is a plain object, not a view: it builds its views into the
// host's view and follows the keyboard through notifications while it
// observes them. Main thread only.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/foundation/notification_center.h"
#include "platform/ui/button.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/text_view.h"
#include "platform/ui/view_controller.h"

// The host's side. pauseNewsPlay and playPause are optional: the bar sends
// them only when respondsToPauseNewsPlay / respondsToPlayPause say so.
class VXSportReviewsDelegate {
 public:
  virtual ~VXSportReviewsDelegate() = default;
  // The panel closed after a send request: the host posts the text.
  virtual void pushBtnClick(platform::TextView& textView) { (void)textView; }
  // The user tapped the dimmed area.
  virtual void hideView() {}
  virtual bool respondsToPauseNewsPlay() const { return false; }
  virtual void pauseNewsPlay() {}
  virtual bool respondsToPlayPause() const { return false; }
  virtual void playPause() {}
  // The hosts' own; the bar does not send them.
  virtual void unLoginBtn() {}
  virtual void pushReviewsViewController() {}
};

class VXSportReviews : public platform::TextViewDelegate, public std::enable_shared_from_this<VXSportReviews> {
 public:
  static constexpr double kCollapsedHeight = 50;
  static constexpr double kExpandedHeight = 130;
  static constexpr double kMinimumKeyboardHeight = 252;
  static constexpr size_t kMaximumLength = 140;
  static inline const char* const kPlaceholder = "写评论";
  static inline const char* const kPlaceholderColor = "#bbbbbb";

  // init
  static std::shared_ptr<VXSportReviews> create();
  ~VXSportReviews() override;

  // Builds the bar into the host's view (again after a layout change of the
  // host): the comment page passes (YES, NO, NO); the news page (NO, NO,
  // NO); the match detail screen (NO, NO, YES) with its player, (NO, NO, NO)
  // without, and the navigation bar hidden with its player full screen.
  void textViewShowView(const std::shared_ptr<platform::ViewController>& host,
                        std::weak_ptr<VXSportReviewsDelegate> delegate, bool withIsInReviewsController,
                        bool naviationBarHidden, bool andIsHavePlayer);
  void addKeyBoardNSNotification();
  void removeKeyBoardNSNotification();
  // The badge: shown with a positive count ("999+" from 1000), hidden with
  // show NO; the arrow button follows it.
  void showReviesNumber(bool show, const std::string& number);
  // Opens the panel unless it is open.
  void showkeyboard();
  // Closes the panel as a tap on the dimmed area does.
  void hideView();
  // The post of text succeeded: the bar goes back to "写评论" when it still
  // holds that text, collapsed (a text changed since, or a panel open for
  // writing, stays as it is).
  // Decision 128.
  void commentPosted(const std::string& text);
  void removeFromSuper();
  void moveToBottom();
  // Toggles the arrow between up and down.
  void refreshUpButton();

  // Actions of the collapsed bar: the upgrade prompt after pausing the host.
  void unloginBtn();
  void forTalk();
  void showUpgradeAlert();

  // Keyboard and text notifications.
  void keyboardWillShow(const platform::Notification& notification);
  void keyboardWillHide(const platform::Notification& notification);
  void keyboardWillChangeFrame(const platform::Notification& notification);
  void textDidChanged(const platform::Notification& notification);

  // The text view's rules.
  bool textViewShouldBeginEditing(platform::TextView& textView) override;
  bool textViewShouldChangeTextInRange(platform::TextView& textView, const platform::Range& range,
                                       const std::string& replacement) override;
  void textViewDidChange(platform::TextView& textView) override;
  void textViewDidChangeSelection(platform::TextView& textView) override;

  bool isTop() const { return isTop_; }
  bool isSend() const { return isSend_; }
  bool isHideView() const { return isHideView_; }
  bool isInReviewsViewController() const { return isInReviewsViewController_; }
  bool isHavePlayer() const { return bIsHavePlayer_; }
  bool isObserving() const { return bIsNotification_; }
  // True when the text view shows the placeholder.
  bool isPlaceholderShown() const;
  const std::shared_ptr<platform::View>& mBackView() const { return mBackView_; }
  const std::shared_ptr<platform::ImageView>& bgimageview() const { return bgimageview_; }
  const std::shared_ptr<platform::ImageView>& mSecondaryBackView() const { return mSecondaryBackView_; }
  const std::shared_ptr<platform::TextView>& mTextView() const { return mTextView_; }
  const std::shared_ptr<platform::Button>& unloginButton() const { return unloginBtn_; }
  const std::shared_ptr<platform::Button>& mTalkBtn() const { return mTalkBtn_; }
  // Only with a player.
  const std::shared_ptr<platform::Button>& upBtn() const { return upBtn_; }
  const std::shared_ptr<platform::Label>& sizeLabel() const { return sizeLabel_; }
  // Made on the first count shown.
  const std::shared_ptr<platform::ImageView>& numberImageView() const { return numberImageView_; }
  const std::shared_ptr<platform::Label>& numberLabel() const { return numberLabel_; }
  // While the keyboard is up.
  const std::shared_ptr<platform::View>& mHiddeView() const { return mHiddeView_; }

 private:
  VXSportReviews() = default;
  void buildViews();
  double fieldWidthCollapsed() const;
  platform::Rect collapsedBackFrame() const;
  platform::Rect collapsedTalkFrame() const;
  // The view the dimming view goes into: the host's navigation controller's,
  // else the host's own.
  std::shared_ptr<platform::View> dimmingHost() const;
  void restorePlaceholder();
  void setTalkImages(bool publish);
  void collapse();
  void finishCollapse();
  void cutToLimit();

  std::weak_ptr<platform::ViewController> mViewController_;
  std::weak_ptr<VXSportReviewsDelegate> delegate_;
  std::shared_ptr<platform::View> mBackView_;
  std::shared_ptr<platform::ImageView> bgimageview_;
  std::shared_ptr<platform::ImageView> mSecondaryBackView_;
  std::shared_ptr<platform::TextView> mTextView_;
  std::shared_ptr<platform::Button> unloginBtn_;
  std::shared_ptr<platform::Button> mTalkBtn_;
  std::shared_ptr<platform::Button> upBtn_;
  std::shared_ptr<platform::Label> sizeLabel_;
  std::shared_ptr<platform::ImageView> numberImageView_;
  std::shared_ptr<platform::Label> numberLabel_;
  std::shared_ptr<platform::View> mHiddeView_;
  float height_ = 0;
  float width_ = 0;
  bool isTop_ = false;
  bool isInReviewsViewController_ = false;
  bool naviationBarHidden_ = false;
  bool bIsHavePlayer_ = false;
  bool isSend_ = false;
  bool isHideView_ = false;
  bool bIsNotification_ = false;
};

/*
 * Builds two views for playback failures: an overlay with a message and a replay button, and a
 * panel that shows today's play log and can mail it. Both are made in two steps, construction and
 * then build(), because their button actions need a weak pointer to the finished object. A replay
 * tap goes on to the delegate, while a mail tap takes the panel off the screen and opens a mailto
 * link with a freshly read log.
 */
#include "app/playback/vx_player_error_view.h"

#include "app/playback/play_log.h"
#include "app/views/vx_utities_method.h"
#include "platform/app/application.h"
#include "platform/foundation/environment.h"
#include "platform/net/url.h"

using platform::Button;
using platform::Color;
using platform::ControlStateNormal;
using platform::Font;
using platform::Rect;

// build() calls shared_from_this(), which works only once a shared_ptr owns the object, so it runs
// here after make_shared and not in the constructor.
std::shared_ptr<VXPlayerErrorView> VXPlayerErrorView::create(const Rect& frame) {
  auto view = std::make_shared<VXPlayerErrorView>(frame, CreateKey());
  view->build();
  return view;
}

void VXPlayerErrorView::build() {
  const double width = frame().size.width;
  setBackgroundColor(Color::clearColor());
  errorLabel_ = std::make_shared<platform::Label>(Rect(0, 40, width, 20));
  errorLabel_->setFont(Font::systemFontOfSize(10));
  errorLabel_->setTextColor(Color::whiteColor());
  errorLabel_->setTextAlignment(platform::TextAlignment::Center);
  errorLabel_->setText(kInitialText);
  addSubview(errorLabel_);

  replayButton_ = Button::buttonWithType(platform::ButtonType::Custom);
  // Centres the 80-point button above the label: at width 320 it spans x 120 to 200 and y 6 to 34,
  // which leaves 6 points before the label at y 40.
  replayButton_->setFrame(Rect(width / 2 - 40, 6, 80, 28));
  replayButton_->setTitle(kReplayTitle, ControlStateNormal);
  replayButton_->setTitleColor(Color::whiteColor(), ControlStateNormal);
  replayButton_->titleLabel()->setFont(Font::systemFontOfSize(14));
  replayButton_->setBorderWidth(1);
  replayButton_->setBorderColor(Color::whiteColor());
  replayButton_->setCornerRadius(4);
  replayButton_->setHidden(true);
  // The view owns the button and the button keeps the action, so a strong capture would form a
  // cycle and the view would never be freed.
  std::weak_ptr<VXPlayerErrorView> weak = std::static_pointer_cast<VXPlayerErrorView>(shared_from_this());
  replayButton_->addTarget(
      this,
      [weak](platform::Control&) {
        if (auto view = weak.lock()) view->replay();
      },
      platform::ControlEventTouchUpInside);
  addSubview(replayButton_);
}

// Without a delegate the tap does nothing.
void VXPlayerErrorView::replay() {
  if (auto owner = delegate()) owner->replayerClick();
}

// Claims a touch only when it lands on the replay button. Any other result becomes null, so the
// overlay does not block the controls lying under it.
std::shared_ptr<platform::View> VXPlayerErrorView::hitTest(const platform::Point& point) {
  auto hit = View::hitTest(point);
  return hit == replayButton_ ? hit : nullptr;
}

// ------------------------------------------------------------ the diagnostics panel

std::shared_ptr<VXPlayerShowErrorView> VXPlayerShowErrorView::create(const Rect& frame) {
  auto view = std::make_shared<VXPlayerShowErrorView>(frame, CreateKey());
  view->build();
  return view;
}

void VXPlayerShowErrorView::build() {
  const double width = frame().size.width;
  const double height = frame().size.height;
  setBackgroundColor(Color::clearColor());
  // Added before the content box, so it stays behind the box and darkens only what surrounds it.
  auto dimming = std::make_shared<platform::View>(frame());
  dimming->setBackgroundColor(Color::blackColor().colorWithAlphaComponent(0.3f));
  addSubview(dimming);

  contentView_ = std::make_shared<platform::View>(Rect(width / 2 - 125, height / 2 - 100, 250, 200));
  contentView_->setBackgroundColor(VXUtitiesMethod::colorWithHexColorString("ffffff").colorWithAlphaComponent(0.9f));
  contentView_->setCornerRadius(1);
  contentView_->setClipsToBounds(true);
  addSubview(contentView_);
  const double contentWidth = contentView_->frame().size.width;
  const double contentHeight = contentView_->frame().size.height;

  mailButton_ = Button::buttonWithType(platform::ButtonType::System);
  mailButton_->setTitle("发邮件", ControlStateNormal);
  mailButton_->setTitleColor(Color::whiteColor(), ControlStateNormal);
  mailButton_->setBackgroundColor(VXUtitiesMethod::colorWithHexColorString("36cd33"));
  // The box is 250 wide, so this button spans x 126 to 248 and the cancel button x 2 to 124, with
  // 2 points between them and at each edge.
  mailButton_->setFrame(Rect(contentWidth / 2 + 1, 2, contentWidth / 2 - 3, 20));
  std::weak_ptr<VXPlayerShowErrorView> weak = std::static_pointer_cast<VXPlayerShowErrorView>(shared_from_this());
  mailButton_->addTarget(
      this,
      [weak](platform::Control&) {
        if (auto panel = weak.lock()) panel->mailSend();
      },
      platform::ControlEventTouchUpInside);
  contentView_->addSubview(mailButton_);

  cancelButton_ = Button::buttonWithType(platform::ButtonType::System);
  cancelButton_->setTitle("取消", ControlStateNormal);
  cancelButton_->setBackgroundColor(VXUtitiesMethod::colorWithHexColorString("ea5f5f"));
  cancelButton_->setTitleColor(Color::whiteColor(), ControlStateNormal);
  cancelButton_->setFrame(Rect(2, 2, contentWidth / 2 - 3, 20));
  cancelButton_->addTarget(
      this,
      [weak](platform::Control&) {
        if (auto panel = weak.lock()) panel->cancelSend();
      },
      platform::ControlEventTouchUpInside);
  contentView_->addSubview(cancelButton_);

  // Starts 2 points below the buttons, which end at y 22, and keeps the same margin at the bottom:
  // 24 + 174 = 198 of 200.
  showTextView_ = std::make_shared<platform::TextView>(Rect(2, 24, contentWidth - 4, contentHeight - 26));
  showTextView_->setBackgroundColor(Color::whiteColor());
  showTextView_->setFont(Font::systemFontOfSize(15));
  showTextView_->setTextColor(VXUtitiesMethod::colorWithHexColorString("000000"));
  showTextView_->setAutoresizingMask(platform::AutoresizingFlexibleWidth | platform::AutoresizingFlexibleHeight);
  showTextView_->setEditable(false);
  contentView_->addSubview(showTextView_);
}

// build() leaves the text view unfilled, so the log appears only after this call. When no log can
// be read, the text already shown stays.
void VXPlayerShowErrorView::updateLogText() {
  if (auto log = read_today_play_log()) showTextView_->setText(*log);
}

// The bundle entry may be one string or an array of strings. Empty strings and values of other
// types are dropped, so an unusable entry gives an empty list.
std::vector<std::string> VXPlayerShowErrorView::mailRecipients(const char* key) {
  const platform::Value value = platform::Bundle::mainBundle().objectForInfoDictionaryKey(key);
  const std::vector<platform::Value> entries = value.isArray() ? value.elements() : std::vector<platform::Value>{value};
  std::vector<std::string> out;
  for (const platform::Value& entry : entries) {
    if (entry.isString() && !entry.stringValue()->empty()) out.push_back(*entry.stringValue());
  }
  return out;
}

namespace {

std::string joinAddresses(const std::vector<std::string>& addresses) {
  std::string out;
  for (const std::string& address : addresses) {
    // An empty result marks the first address, which gets no comma. This relies on
    // mailRecipients() having dropped empty strings: "a" and "b" give "a,b".
    if (!out.empty()) out += ",";
    out += address;
  }
  return out;
}

// Each field is escaped on its own, so a "&", "?" or "#" in the log stays
// part of the body; "@" and "," keep the address lists readable.
std::string escapedMailField(const std::string& text) { return platform::percentEncode(text, "@,"); }

}  // namespace

// The separators are added outside the escaping, so they keep their meaning in the link. Empty
// recipient lists still leave a well-formed "mailto:?cc=&subject=", and a missing log is sent as
// "(null)".
std::string VXPlayerShowErrorView::mailLink(const std::optional<std::string>& log) {
  return "mailto:" + escapedMailField(joinAddresses(mailRecipients(kMailToKey))) +
         "?cc=" + escapedMailField(joinAddresses(mailRecipients(kMailCcKey))) +
         "&subject=" + escapedMailField(kMailSubject) +
         "&body=" + escapedMailField("<b>" + log.value_or("(null)") + "</b> body!");
}

void VXPlayerShowErrorView::mailSend() {
  // Removal from the superview may release the last other owner, so this reference keeps the panel
  // alive until the method returns.
  auto keep = std::static_pointer_cast<VXPlayerShowErrorView>(shared_from_this());
  removeFromSuperview();
  // Reads the log again instead of taking the displayed text, so the mail can hold lines written
  // after the panel was filled.
  platform::Application::sharedApplication().openURL(mailLink(read_today_play_log()));
}

/*
 * Builds the about page as one table header that is made afresh whenever the story is shown or
 * hidden. viewDidLoad makes the table and draws the first header; three taps on the icon flip
 * bIsHideContent_ and draw another. That flag is the state the methods share:
 * tableHeaderViewHeight and refreshTableHeaderView both read it, so it has to hold its new value
 * before either runs. The table reports no rows, which leaves the header as the page's content.
 */
#include "app/social/vx_app_about_view_controller.h"

#include <cmath>

#include "app/analytics/or_analytics.h"
#include "app/social/about_pages_settings.h"
#include "app/social/vx_privacy_view_controller.h"
#include "app/views/vx_ui_setting.h"
#include "app/views/vx_utities_method.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/format.h"
#include "platform/ui/button.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/layout_constraint.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/text.h"

using platform::Rect;

// The same string is measured for the header's height and shown in the label, so an edit to the
// text carries through to both. Each line but the last ends in the newline that separates the
// paragraphs.
const char* const VXAppAboutViewController::kStoryText =
    "       一切，始于3月9日，我们敲下第一行代码的时候。\n"
    "       那时候我们只有一张白板、几台电脑和一个简单的想法：让球迷随时随地看上想看的比赛。\n"
    "       第一个月，我们把赛程、比分和直播入口一遍遍画在纸上，又一遍遍推翻重来，乐此不疲。\n"
    "       为了让直播更流畅，我们在播放器上花了无数个通宵，反复测试每一种网络环境。\n"
    "       四月的一个深夜，第一场比赛终于在手机上流畅地播了出来，整个屋子都沸腾了，大家抱在一起。\n"
    "       之后是预约提醒、新闻、评论和分享，一个个功能慢慢长成了今天的样子。\n"
    "       我们也犯过错，也遇到过崩溃和卡顿，是每一位用户的反馈让我们不断地改进。\n"
    "       感谢每一位陪我们熬夜的同事，感谢家人的理解，也感谢一直支持我们的你。\n"
    "       这不是终点，而是新的开始。我们会继续打磨每一个细节，让看球变得更简单、更快乐。\n"
    "       愿你在这里，看到每一场想看的比赛，为每一个进球欢呼。";

namespace {

// The label comes back without a parent. Its autoresizing mask is switched off because constraints
// place it, so the caller has to add it to the header before constraining it.
std::shared_ptr<platform::Label> aboutLabel(const std::string& text, double fontSize, const char* hexColor) {
  auto label = std::make_shared<platform::Label>();
  label->setText(text);
  label->setFont(platform::Font::systemFontOfSize(fontSize));
  label->setTextColor(VXUtitiesMethod::colorWithHexColorString(hexColor));
  label->setTranslatesAutoresizingMaskIntoConstraints(false);
  return label;
}

// The constraint is installed on the header, so the view must already be inside it, and
// shared_from_this requires a header owned by a shared_ptr.
void centreAboutViewHorizontally(platform::View& header, const std::shared_ptr<platform::View>& view) {
  header.addConstraint(platform::LayoutConstraint::constraintWithItem(
      view, platform::LayoutAttribute::CenterX, platform::LayoutRelation::Equal, header.shared_from_this(),
      platform::LayoutAttribute::CenterX, 1, 0));
}

}  // namespace

void VXAppAboutViewController::viewDidLoad() {
  VXViewController::viewDidLoad();
  setTitle(kTitle);
  bIsHideContent_ = true;

  // The table is given weak references because the page owns the table; strong ones would form a
  // cycle that keeps both alive.
  auto keep = std::static_pointer_cast<VXAppAboutViewController>(shared_from_this());
  tableView_ = std::make_shared<platform::TableView>(Rect(), platform::TableViewStyle::Plain);
  tableView_->setDataSource(std::weak_ptr<platform::TableViewDataSource>(keep));
  tableView_->setDelegate(std::weak_ptr<platform::TableViewDelegate>(keep));
  tableView_->setTableFooterView(platform::Button::buttonWithType(platform::ButtonType::Custom));
  tableView_->setTranslatesAutoresizingMaskIntoConstraints(false);
  view()->addSubview(tableView_);
  const std::map<std::string, std::shared_ptr<platform::View>> views = {{"_tableView", tableView_}};
  VXUISetting::constraintsWithVFL(*view(), "H:|[_tableView]|", views);
  VXUISetting::constraintsWithVFL(*view(), "V:|[_tableView]|", views);

  // Comes last because it hands the finished header to tableView_, which must exist by then.
  refreshTableHeaderView();
}

void VXAppAboutViewController::viewDidAppear(bool animated) {
  VXViewController::viewDidAppear(animated);
  ORAnalytics::pageDidAppear(kTitle);
}

void VXAppAboutViewController::viewWillDisappear(bool animated) {
  VXViewController::viewWillDisappear(animated);
  ORAnalytics::pageWillDisappear(kTitle);
}

double VXAppAboutViewController::tableHeaderViewHeight() const {
  const platform::ScreenInfo screen = platform::Screen::mainScreen();
  // The comparison is strict, so a screen exactly 375 points wide takes the measured path below
  // when the story is shown. On a screen 667 points high this line gives 667 - 44 - 20 = 603.
  if (bIsHideContent_ || screen.width > kStoryWidestScreen) return screen.height - 44 - 20;
  const double h = platform::boundingSizeForText(kStoryText, platform::Font::systemFontOfSize(kStoryFontSize),
                                                 platform::Size{screen.width - 30, 0}, kStoryLineSpacing)
                       .height;
  // 158 is the sum of the fixed parts of the story layout: the gaps of 20, 10, 10, 8 and 10 and
  // the icon's 100. The other 43 points are left for the three labels and the flexible gap. A
  // story measured at 400.2 gives 401 + 201 = 602. Changing a gap in the layout string means
  // changing this sum too.
  return std::ceil(h) + 158 + 20 + 13 + 10;
}

void VXAppAboutViewController::refreshTableHeaderView() {
  const double W = platform::Screen::mainScreen().width;
  auto header = std::make_shared<platform::View>(Rect(0, 0, W, tableHeaderViewHeight()));
  // The tap handlers hold the page weakly, because the page owns the views that carry the
  // recognizers. A tap that arrives after the page is gone does nothing.
  std::weak_ptr<VXAppAboutViewController> weak =
      std::static_pointer_cast<VXAppAboutViewController>(shared_from_this());

  iconImageView_ = std::make_shared<platform::ImageView>(platform::Image::imageNamed(kIconImage));
  iconImageView_->setTranslatesAutoresizingMaskIntoConstraints(false);
  iconImageView_->setUserInteractionEnabled(true);
  iconImageView_->setClipsToBounds(true);
  iconImageView_->setCornerRadius(15);
  iconImageView_->setBorderWidth(0.5);
  iconImageView_->setBorderColor(platform::Color::colorWithWhite(0.5f, 1.0f));
  auto threeTaps = std::make_shared<platform::TapGestureRecognizer>();
  threeTaps->setNumberOfTapsRequired(3);
  threeTaps->addTarget(this, [weak](platform::GestureRecognizer&) {
    if (auto page = weak.lock()) page->iconImageViewThreeTap();
  });
  iconImageView_->addGestureRecognizer(threeTaps);
  header->addSubview(iconImageView_);

  appNameLabel_ = aboutLabel(kAppName, 17, "3c3c3c");
  appNameLabel_->setUserInteractionEnabled(true);
  auto fiveTaps = std::make_shared<platform::TapGestureRecognizer>();
  fiveTaps->setNumberOfTapsRequired(5);
  fiveTaps->addTarget(this, [weak](platform::GestureRecognizer&) {
    if (auto page = weak.lock()) page->appNameLabelFiveTap();
  });
  appNameLabel_->addGestureRecognizer(fiveTaps);
  header->addSubview(appNameLabel_);

  const platform::Value version =
      platform::Bundle::mainBundle().objectForInfoDictionaryKey("CFBundleShortVersionString");
  appVersionLabel_ = aboutLabel(platform::formatText(kVersionFormat, version), 12, "adadad");
  header->addSubview(appVersionLabel_);

  copyrightLabel_ = aboutLabel(AboutPagesSettings::current().legalNotice, 12, "adadad");
  header->addSubview(copyrightLabel_);

  std::map<std::string, std::shared_ptr<platform::View>> views = {{"iconImageView", iconImageView_},
                                                                  {"appNameLabel", appNameLabel_},
                                                                  {"appVersionLabel", appVersionLabel_},
                                                                  {"copyrightLabel", copyrightLabel_}};
  // Cleared first, as only the story branch makes a new one; otherwise contentLabel() would still
  // return the label of the previous header.
  contentLabel_ = nullptr;
  if (bIsHideContent_) {
    // The ">=0" gap takes up the spare height, which keeps the legal notice 10 points above the
    // bottom edge while the rest stays stacked from the top.
    VXUISetting::constraintsWithVFL(
        *header, "V:|-20-[iconImageView(100)]-10-[appNameLabel]-8-[appVersionLabel]->=0-[copyrightLabel]-10-|",
        views);
  } else {
    contentLabel_ = aboutLabel(kStoryText, kStoryFontSize, "000000");
    contentLabel_->setNumberOfLines(0);
    contentLabel_->setLineSpacing(kStoryLineSpacing);
    header->addSubview(contentLabel_);
    views["contentLabel"] = contentLabel_;
    VXUISetting::constraintsWithVFL(*header, "H:|-10-[contentLabel]-10-|", views);
    VXUISetting::constraintsWithVFL(*header,
                                    "V:|-20-[contentLabel]-10-[iconImageView(100)]-10-[appNameLabel]-8-"
                                    "[appVersionLabel]->=0-[copyrightLabel]-10-|",
                                    views);
  }
  // The vertical layouts set no horizontal position for these four, so each is centred here. The
  // story label is left out because it is already pinned to both sides. The casts give the list a
  // single element type.
  for (const auto& view : {std::static_pointer_cast<platform::View>(iconImageView_),
                           std::static_pointer_cast<platform::View>(appNameLabel_),
                           std::static_pointer_cast<platform::View>(appVersionLabel_),
                           std::static_pointer_cast<platform::View>(copyrightLabel_)}) {
    centreAboutViewHorizontally(*header, view);
  }
  tableView_->setTableHeaderView(header);
}

void VXAppAboutViewController::iconImageViewThreeTap() {
  // Flipped before the rebuild, since both the height and the choice of layout depend on the new
  // value.
  bIsHideContent_ = !bIsHideContent_;
  refreshTableHeaderView();
}

void VXAppAboutViewController::appNameLabelFiveTap() {
  auto diagnostics = std::make_shared<VXPrivacyViewController>();
  diagnostics->setHidesBottomBarWhenPushed(true);
  // Without a navigation controller nothing is pushed and the new page is simply released.
  if (auto navigation = navigationController()) navigation->pushViewController(diagnostics, true);
}

int64_t VXAppAboutViewController::tableViewNumberOfRowsInSection(platform::TableView& tableView, int64_t section) {
  (void)tableView, (void)section;
  return 0;
}

std::shared_ptr<platform::TableViewCell> VXAppAboutViewController::tableViewCellForRowAtIndexPath(
    platform::TableView& tableView, const platform::IndexPath& indexPath) {
  (void)indexPath;
  // Reuses a queued cell and makes a plain one only when there is none; the table interface asks
  // for this method even though the section has no rows.
  if (auto cell = tableView.dequeueReusableCellWithIdentifier("cellId")) return cell;
  return std::make_shared<platform::TableViewCell>(platform::TableViewCellStyle::Default, "cellId");
}

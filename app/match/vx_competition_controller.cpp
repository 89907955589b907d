/*
 * Builds a three-tab pager and keeps the selected button, the pointer image and the horizontal
 * offset of the paged scroll view in step. viewDidLoad creates them; after that a tab touch runs
 * categoryBtn, which moves both pointer and pages, while a drag by hand ends in
 * scrollViewDidEndDecelerating, which moves the pointer alone because the pages are already in
 * place. Both paths go through selectTab and convert between page index and button with tags
 * counted from kFirstTabTag. These methods rely on the views made in viewDidLoad, so the view must
 * be loaded first.
 */
#include "app/match/vx_competition_controller.h"

#include "app/data/menu_item.h"
#include "app/views/vx_utities_method.h"
#include "platform/foundation/environment.h"
#include "platform/ui/navigation_controller.h"

using platform::Rect;

namespace {

// The status and navigation bars above the screen.
constexpr double kBarsHeight = 64;

}  // namespace

void VXCompetitionController::viewDidLoad() {
  VXViewController::viewDidLoad();
  const double w = platform::Screen::mainScreen().width;
  const double h = platform::Screen::mainScreen().height;
  auto root = view();
  setCurrentTitle((matchMenu_ ? matchMenu_->name().value_or("") : "") + "排行榜");
  root->setBackgroundColor(platform::Color::whiteColor());

  // The controller owns the buttons through tabs_, so a strong capture in their actions would form
  // a cycle and keep the screen alive. The weak pointer has the base type, hence the cast after
  // locking.
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  const char* const titles[] = {"积分榜", "射手榜", "助攻榜"};
  for (int64_t i = 0; i < 3; ++i) {
    auto tab = platform::Button::buttonWithType(platform::ButtonType::Custom);
    tab->setFrame(Rect(i * w / 3, 0, w / 3, kTabHeight));
    tab->setTag(kFirstTabTag + i);
    tab->setTitle(titles[i], platform::ControlStateNormal);
    tab->setBackgroundColor(VXUtitiesMethod::colorWithHexColorString("#3370ca"));
    tab->titleLabel()->setFont(platform::Font::boldSystemFontOfSize(16));
    tab->setTitleColor(platform::Color::colorWithWhite(1, 0.3f), platform::ControlStateNormal);
    tab->setTitleColor(platform::Color::whiteColor(), platform::ControlStateSelected);
    tab->addTarget(
        this,
        [weak](platform::Control& sender) {
          auto self = std::dynamic_pointer_cast<VXCompetitionController>(weak.lock());
          if (auto* button = dynamic_cast<platform::Button*>(&sender); self && button) self->categoryBtn(*button);
        },
        platform::ControlEventTouchUpInside);
    root->addSubview(tab);
    tabs_.push_back(tab);
  }
  selelctedBtn_ = tabs_.front();
  selelctedBtn_->setSelected(true);

  indicateLine_ = std::make_shared<platform::ImageView>(Rect(40, 36, 7, 4));
  indicateLine_->setImage(platform::Image::imageNamed("match_section_tables_tab"));
  // Replaces only the x of the frame above; the vertical centre stays at 36 + 4 / 2 = 38, so the
  // image ends level with the bottom of the tabs.
  indicateLine_->setCenter(platform::Point{selelctedBtn_->center().x, indicateLine_->center().y});
  root->addSubview(indicateLine_);

  // On a 320 by 568 screen this gives 568 - 64 - 40 = 464.
  const double pageHeight = h - kBarsHeight - kTabHeight;
  bgView_ = std::make_shared<platform::ScrollView>(Rect(0, kTabHeight, w, pageHeight));
  bgView_->setContentSize(platform::Size{3 * w, pageHeight});
  bgView_->setPagingEnabled(true);
  bgView_->setShowsHorizontalScrollIndicator(false);
  bgView_->setShowsVerticalScrollIndicator(false);
  // shared_from_this needs the controller to be held by a shared_ptr before its view loads. The
  // delegate is weak, so the scroll view does not own its owner.
  bgView_->setDelegate(std::weak_ptr<platform::ScrollViewDelegate>(
      std::static_pointer_cast<VXCompetitionController>(shared_from_this())));
  root->addSubview(bgView_);

  const std::string menuId = matchMenu_ ? matchMenu_->menuID().value_or("") : "";
  scoreVC_ = VXScoreboardView::create(menuId);
  shooterVC_ = VXShooterboardView::create(menuId);
  assistVC_ = VXAssistboardView::create(menuId);
  vcArray_ = {scoreVC_, shooterVC_, assistVC_};
  for (size_t i = 0; i < vcArray_.size(); ++i) {
    // Page i starts at i * w. categoryBtn multiplies by the same width and
    // scrollViewDidEndDecelerating divides by it, so all three must agree.
    vcArray_[i]->setFrame(Rect(static_cast<double>(i) * w, 0, w, pageHeight));
    bgView_->addSubview(vcArray_[i]);
  }
}

void VXCompetitionController::viewWillAppear(bool animated) {
  VXViewController::viewWillAppear(animated);
  if (auto navigation = navigationController()) {
    navigation->navigationBar()->setBackgroundImage(platform::Image::imageWithSize(platform::Size{}),
                                                    platform::BarMetrics::Default);
    navigation->navigationBar()->setShadowImage(platform::Image::imageWithSize(platform::Size{}));
  }
}

void VXCompetitionController::viewWillDisappear(bool animated) {
  VXViewController::viewWillDisappear(animated);
  // Puts back the shadow only; the background image set in viewWillAppear stays on the bar.
  if (auto navigation = navigationController()) navigation->navigationBar()->setShadowImage(nullptr);
}

void VXCompetitionController::selectTab(const std::shared_ptr<platform::Button>& tab) {
  // Deselecting before selecting leaves the tab selected even when it is the current one.
  selelctedBtn_->setSelected(false);
  tab->setSelected(true);
  selelctedBtn_ = tab;
}

void VXCompetitionController::categoryBtn(platform::Button& button) {
  if (&button == selelctedBtn_.get()) return;
  std::shared_ptr<platform::Button> tab;
  for (const auto& t : tabs_) {
    if (t.get() == &button) tab = t;
  }
  // A button that is not one of the tabs has no page, so it is ignored.
  if (!tab) return;
  selectTab(tab);
  const double w = platform::Screen::mainScreen().width;
  auto pointer = indicateLine_;
  auto pages = bgView_;
  const double x = tab->center().x;
  // The third tab has tag 102, so at width 320 the offset is 320 * 2 = 640.
  const double offset = w * static_cast<double>(tab->tag() - kFirstTabTag);
  // The block holds its own references to the views and does not use the controller, so it can run
  // after the screen is gone.
  platform::View::animateWithDuration(kPointerSeconds, [pointer, pages, x, offset] {
    pointer->setCenter(platform::Point{x, pointer->center().y});
    pages->setContentOffset(platform::Point{offset, 0});
  });
}

void VXCompetitionController::swipGesture(SwipeDirection direction) {
  if (!selelctedBtn_) return;
  const int64_t index = selelctedBtn_->tag() - kFirstTabTag + (direction == SwipeDirection::Left ? 1 : -1);
  // A swipe past either end, giving -1 or 3, is dropped instead of wrapping round.
  if (index < 0 || index >= static_cast<int64_t>(tabs_.size())) return;
  categoryBtn(*tabs_[static_cast<size_t>(index)]);
}

void VXCompetitionController::scrollViewDidEndDecelerating(platform::ScrollView& scrollView) {
  const double w = platform::Screen::mainScreen().width;
  // The width test also protects the division below from zero.
  if (&scrollView != bgView_.get() || !(w > 0)) return;
  const double page = scrollView.contentOffset().x / w;
  if (page == static_cast<double>(selelctedBtn_->tag() - kFirstTabTag)) return;
  // The cast drops any fraction: an offset of 480 at width 320 is page 1.5 and gives tag 101.
  const int64_t tag = static_cast<int64_t>(page) + kFirstTabTag;
  std::shared_ptr<platform::Button> tab;
  for (const auto& t : tabs_) {
    if (t->tag() == tag) tab = t;
  }
  if (!tab) return;
  // Must be measured before selectTab replaces selelctedBtn_, or the difference would be zero.
  // Going from the third tab to the second at width 320 it is about -106.7.
  const double shift = tab->center().x - selelctedBtn_->center().x;
  selectTab(tab);
  auto pointer = indicateLine_;
  platform::View::animateWithDuration(kPointerSeconds, [pointer, shift] {
    pointer->setCenter(platform::Point{pointer->center().x + shift, pointer->center().y});
  });
}

#pragma once
// The competition boards screen: titled "<competition>排行榜", three tabs
// ("积分榜", "射手榜", "助攻榜") over three side-by-side pages with the
// standings, the top scorers and the top assists of the competition. The
// pages load once, as the screen is built. Touching a tab or paging by hand
// selects the tab and moves the pointer under it in 0.4 s; touching the
// selected tab does nothing.
#include <memory>
#include <vector>

#include "app/match/vx_board_views.h"
#include "app/views/vx_view_controller.h"
#include "platform/ui/button.h"
#include "platform/ui/image_view.h"
#include "platform/ui/scroll_view.h"

class MenuItem;

class VXCompetitionController : public VXViewController, public platform::ScrollViewDelegate {
 public:
  static constexpr double kTabHeight = 40;
  static constexpr double kPointerSeconds = 0.4;
  static constexpr int64_t kFirstTabTag = 100;

  // Set by the opener before the screen loads.
  const std::shared_ptr<MenuItem>& matchMenu() const { return matchMenu_; }
  void setMatchMenu(std::shared_ptr<MenuItem> menu) { matchMenu_ = std::move(menu); }

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;

  // The tabs' touch action.
  void categoryBtn(platform::Button& button);
  // A left swipe selects the next tab (up to the third), a right swipe the
  // previous one, as touching it would. No gesture recogniser is installed
  // for it.
  enum class SwipeDirection { Left, Right };
  void swipGesture(SwipeDirection direction);
  void scrollViewDidEndDecelerating(platform::ScrollView& scrollView) override;

  const std::shared_ptr<platform::Button>& selelctedBtn() const { return selelctedBtn_; }
  const std::shared_ptr<platform::ImageView>& indicateLine() const { return indicateLine_; }
  const std::shared_ptr<platform::ScrollView>& bgView() const { return bgView_; }
  const std::shared_ptr<VXScoreboardView>& scoreVC() const { return scoreVC_; }
  const std::shared_ptr<VXShooterboardView>& shooterVC() const { return shooterVC_; }
  const std::shared_ptr<VXAssistboardView>& assistVC() const { return assistVC_; }
  const std::vector<std::shared_ptr<VXBoardView>>& vcArray() const { return vcArray_; }
  const std::vector<std::shared_ptr<platform::Button>>& tabs() const { return tabs_; }

 private:
  void selectTab(const std::shared_ptr<platform::Button>& tab);

  std::shared_ptr<MenuItem> matchMenu_;
  std::vector<std::shared_ptr<platform::Button>> tabs_;
  std::shared_ptr<platform::Button> selelctedBtn_;
  std::shared_ptr<platform::ImageView> indicateLine_;
  std::shared_ptr<platform::ScrollView> bgView_;
  std::shared_ptr<VXScoreboardView> scoreVC_;
  std::shared_ptr<VXShooterboardView> shooterVC_;
  std::shared_ptr<VXAssistboardView> assistVC_;
  std::vector<std::shared_ptr<VXBoardView>> vcArray_;
};

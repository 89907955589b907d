#pragma once
// One page of the match tab: the matches of one menu in two lists, the
// ones that have not ended (shown first) and the ended ones, switched by
// two buttons ("已结束", "未结束") in a 45-point bar above the table, with an
// indicator under the chosen one. Rows are grouped in date sections under
// a header such as "今天 星期一"; a row is a match card or the campaign
// banner.
//
// The switch is ignored while the page fetches. Switching to a list shows
// it at once from its top; a list that has loaded before only refreshes its
// footer, one that has not starts its first load.
#include <memory>

#include "app/views/vx_content_collection_cell.h"
#include "platform/ui/button.h"
#include "platform/ui/layout_constraint.h"

class VXMatchContentCollectionCell : public VXContentCollectionCell {
 public:
  static constexpr int64_t kEndedButtonTag = 200;
  static constexpr int64_t kNotEndedButtonTag = 201;
  static constexpr int64_t kIndicatorTag = 202;
  static constexpr double kSwitchHeight = 45;
  static constexpr double kSectionHeaderHeight = 30;
  static constexpr double kSwitchSeconds = 0.2;
  static constexpr const char* kMatchCellIdentifier = "againstMatch";
  static constexpr const char* kActivityCellIdentifier = "activityCellID";

  explicit VXMatchContentCollectionCell(const platform::Rect& frame = platform::Rect());
  ~VXMatchContentCollectionCell() override;

  // Binds the state and shows its list's switch position at once.
  void setStatus(std::shared_ptr<VXCollectionCellStatus> status) override;
  // The switch buttons' action.
  void chooseMatchStatusAction(platform::Button& button);
  // Selects the button of the shown list and moves the indicator under it
  // (over 0.2 s when animated).
  void changeBtnWithAnimation(bool animated);

  // The indicator's horizontal offset from the centre of "未结束".
  const std::shared_ptr<platform::LayoutConstraint>& indicationViewCenterX() const { return indicationViewCenterX_; }
  const std::shared_ptr<platform::View>& switchBar() const { return switchBar_; }
  const std::shared_ptr<platform::Button>& endedButton() const { return endedButton_; }
  const std::shared_ptr<platform::Button>& notEndedButton() const { return notEndedButton_; }

  std::shared_ptr<platform::TableViewCell> tableViewCellForRowAtIndexPath(platform::TableView& tableView,
                                                                          const platform::IndexPath& indexPath) override;
  double tableViewHeightForRowAtIndexPath(platform::TableView& tableView, const platform::IndexPath& indexPath) override;
  std::shared_ptr<platform::View> tableViewViewForHeaderInSection(platform::TableView& tableView,
                                                                  int64_t section) override;
  double tableViewHeightForHeaderInSection(platform::TableView& tableView, int64_t section) override;

 private:
  std::shared_ptr<platform::View> switchBar_;
  std::shared_ptr<platform::Button> endedButton_;
  std::shared_ptr<platform::Button> notEndedButton_;
  std::shared_ptr<platform::View> indicator_;
  std::shared_ptr<platform::LayoutConstraint> indicationViewCenterX_;
};

/*
 * Lays out one match page, a two-button switch bar above the inherited table, and supplies the
 * table with its rows and date headers. The choice between ended and not ended matches lives in
 * the bound status object, not in the buttons. A touch goes to chooseMatchStatusAction, which
 * stores the choice, rebinds and reloads the table, and then refreshes or fetches.
 * changeBtnWithAnimation derives the selected button and the indicator position from that status,
 * so it has to run after each change of it; setStatus calls it too, without animation.
 */
#include "app/match/vx_match_content_collection_cell.h"

#include "app/data/extension_data.h"
#include "app/data/match.h"
#include "app/data/menu_item.h"
#include "app/match/vx_activity_table_view_cell.h"
#include "app/views/vx_match_table_view_cell.h"
#include "app/views/vx_ui_setting.h"
#include "app/views/vx_utities_method.h"
#include "platform/foundation/environment.h"

using platform::LayoutAttribute;
using platform::LayoutConstraint;
using platform::LayoutRelation;
using platform::Rect;

namespace {

double matchPageScreenWidth() { return platform::Screen::mainScreen().width; }

std::shared_ptr<platform::Button> switchButton(const std::string& title, int64_t tag, const Rect& frame) {
  auto button = platform::Button::buttonWithType(platform::ButtonType::Custom);
  button->setFrame(frame);
  // chooseMatchStatusAction reads this tag to tell which list was asked for.
  button->setTag(tag);
  button->setTitle(title, platform::ControlStateNormal);
  button->setTitleColor(platform::Color::colorWithWhite(1, 0.36f), platform::ControlStateNormal);
  button->setTitleColor(VXUtitiesMethod::colorWithHexColorString("#3370ca"), platform::ControlStateSelected);
  button->titleLabel()->setFont(platform::Font::systemFontOfSize(14));
  return button;
}

}  // namespace

VXMatchContentCollectionCell::VXMatchContentCollectionCell(const Rect& frame) : VXContentCollectionCell(frame) {
  const double w = matchPageScreenWidth();
  auto content = contentView();
  switchBar_ = std::make_shared<platform::View>();
  // Views placed by constraints need this off, or the constraints made from their frame would
  // conflict with the ones added below.
  switchBar_->setTranslatesAutoresizingMaskIntoConstraints(false);
  content->addSubview(switchBar_);
  // The keys are the names used in the layout strings that follow.
  const std::map<std::string, std::shared_ptr<platform::View>> views{{"bar", switchBar_}, {"table", mTb()}};
  VXUISetting::constraintsWithVFL(*content, "H:|[bar]|", views);
  VXUISetting::constraintsWithVFL(*content, "H:|[table]|", views);
  // The 45 here repeats kSwitchHeight, which sizes the buttons and places the dividing line, so
  // the two have to change together.
  VXUISetting::constraintsWithVFL(*content, "V:|[bar(45)][table]|", views);

  endedButton_ = switchButton("已结束", kEndedButtonTag, Rect(0, 0, w / 2, kSwitchHeight));
  notEndedButton_ = switchButton("未结束", kNotEndedButtonTag, Rect(w / 2, 0, w / 2, kSwitchHeight));
  // Matches what changeBtnWithAnimation shows when no status is bound, so the page looks right
  // before setStatus.
  notEndedButton_->setSelected(true);
  // The buttons live inside this page, and the destructor takes the actions
  // back, so they never outlive it.
  const auto touched = [this](platform::Control& sender) {
    if (auto* button = dynamic_cast<platform::Button*>(&sender)) chooseMatchStatusAction(*button);
  };
  for (const auto& button : {endedButton_, notEndedButton_}) {
    button->addTarget(this, touched, platform::ControlEventTouchUpInside);
    switchBar_->addSubview(button);
  }
  // One point high, from y 44 to 45, along the bottom edge of the bar.
  auto line = std::make_shared<platform::View>(Rect(0, kSwitchHeight - 1, w, 1));
  line->setBackgroundColor(platform::Color::colorWithWhite(0.8f, 1));
  switchBar_->addSubview(line);

  indicator_ = std::make_shared<platform::View>();
  indicator_->setTag(kIndicatorTag);
  indicator_->setTranslatesAutoresizingMaskIntoConstraints(false);
  indicator_->setBackgroundColor(VXUtitiesMethod::colorWithHexColorString("#3370ca"));
  switchBar_->addSubview(indicator_);
  indicator_->addConstraint(LayoutConstraint::constraintWithItem(
      indicator_, LayoutAttribute::Width, LayoutRelation::Equal, nullptr, LayoutAttribute::NotAnAttribute, 1, 70));
  indicator_->addConstraint(LayoutConstraint::constraintWithItem(
      indicator_, LayoutAttribute::Height, LayoutRelation::Equal, nullptr, LayoutAttribute::NotAnAttribute, 1, 4));
  switchBar_->addConstraint(LayoutConstraint::constraintWithItem(indicator_, LayoutAttribute::Bottom,
                                                                 LayoutRelation::Equal, switchBar_,
                                                                 LayoutAttribute::Bottom, 1, 0));
  // Kept as a member because the indicator is moved by changing this constant: 0 puts it under
  // "未结束", and minus half the screen width puts it under "已结束".
  indicationViewCenterX_ = LayoutConstraint::constraintWithItem(indicator_, LayoutAttribute::CenterX,
                                                                LayoutRelation::Equal, notEndedButton_,
                                                                LayoutAttribute::CenterX, 1, 0);
  switchBar_->addConstraint(indicationViewCenterX_);

  // The identifiers must be the ones used for dequeuing in tableViewCellForRowAtIndexPath, which
  // falls back to a blank cell if it gets none of the expected type.
  mTb()->registerClass<VXMatchTableViewCell>(kMatchCellIdentifier);
  mTb()->registerClass<VXActivityTableViewCell>(kActivityCellIdentifier);
}

VXMatchContentCollectionCell::~VXMatchContentCollectionCell() {
  endedButton_->removeTarget(this, platform::ControlEventTouchUpInside);
  notEndedButton_->removeTarget(this, platform::ControlEventTouchUpInside);
}

void VXMatchContentCollectionCell::setStatus(std::shared_ptr<VXCollectionCellStatus> status) {
  // The base class has to store the status first, since the next call reads it back through
  // status().
  VXContentCollectionCell::setStatus(std::move(status));
  changeBtnWithAnimation(false);
}

void VXMatchContentCollectionCell::chooseMatchStatusAction(platform::Button& button) {
  auto state = status();
  // A running header or footer refresh blocks the switch, so the shown list cannot change in the
  // middle of a fetch. Touching the button already selected does nothing either.
  if (!state || isHeaderRefresh() || isFooterRefresh() || button.isSelected()) return;
  // Holds the page until the method returns, in case one of the calls below releases the last
  // other reference to it.
  auto keep = shared_from_this();
  // Stored before list() is asked, so that the list bound to the table is the newly chosen one.
  state->setChooseHasEndedMatch(button.tag() == kEndedButtonTag);
  auto shown = list();
  setDataDictionary(shown ? shown->data() : nullptr);
  reloadTableView();
  changeBtnWithAnimation(true);
  // Jumps without animation, so the new list does not open at the scroll position left by the
  // other one.
  mTb()->setContentOffset(mTb()->minimumContentOffset(), false);
  // A list that has loaded before is shown as it is and needs only its footer brought up to date;
  // otherwise its first fetch starts here.
  if (shown && shown->hasRefresh()) {
    refreshFooterStatus();
  } else {
    startGetData();
  }
}

void VXMatchContentCollectionCell::changeBtnWithAnimation(bool animated) {
  auto state = status();
  // Without a status the page counts as showing the matches that have not ended.
  const bool ended = state && state->chooseHasEndedMatch();
  endedButton_->setSelected(ended);
  notEndedButton_->setSelected(!ended);
  // The two buttons are each half the screen wide, so their centres lie half a screen apart: -160
  // at width 320.
  const double target = ended ? -matchPageScreenWidth() / 2 : 0;
  // The constant is only ever given one of these two targets here, so the exact comparison is
  // enough to skip a needless layout or animation.
  if (indicationViewCenterX_->constant() == target) return;
  // The block takes these references and not the page itself, so an animation still running does
  // not depend on the page.
  auto constraint = indicationViewCenterX_;
  auto bar = switchBar_;
  const auto move = [constraint, bar, target] {
    constraint->setConstant(target);
    // Laying out inside the block makes the frame change part of the animation; left to a later
    // layout pass, the indicator would jump.
    bar->layoutIfNeeded();
  };
  if (animated) {
    platform::View::animateWithDuration(kSwitchSeconds, move);
  } else {
    move();
  }
}

// --------------------------------------------------------------------- rows

std::shared_ptr<platform::TableViewCell> VXMatchContentCollectionCell::tableViewCellForRowAtIndexPath(
    platform::TableView& tableView, const platform::IndexPath& indexPath) {
  const VXRowModel* model = modelAtIndexPath(indexPath);
  // Matches are tried first, then banners. An index without a model, or a model of neither kind,
  // ends at the plain cell on the last line.
  if (auto match = model ? matchOfRow(*model) : nullptr) {
    auto cell = std::dynamic_pointer_cast<VXMatchTableViewCell>(
        tableView.dequeueReusableCellWithIdentifier(kMatchCellIdentifier));
    if (!cell) return std::make_shared<platform::TableViewCell>();
    cell->setSelectionStyle(platform::TableViewCellSelectionStyle::None);
    // The table keeps the cell and the page keeps the table, so a strong capture would form a
    // cycle. If the page is gone, the tap is ignored.
    std::weak_ptr<platform::View> weak = weak_from_this();
    cell->setLoadMatchDetailBlock([weak](const platform::IndexPath& row) {
      if (auto page = std::static_pointer_cast<VXMatchContentCollectionCell>(weak.lock())) {
        page->didSelectedIndexPatch(row);
      }
    });
    auto state = status();
    const auto& menu = state ? state->menu() : nullptr;
    cell->updateMatchModel(match, false, menu ? menu->name().value_or("") : "");
    return cell;
  }
  // The pointer form of any_cast returns null when the row holds another type, where the value
  // form would throw.
  const auto* banner = model ? std::any_cast<std::shared_ptr<ExtensionData>>(model) : nullptr;
  if (banner) {
    auto cell = std::dynamic_pointer_cast<VXActivityTableViewCell>(
        tableView.dequeueReusableCellWithIdentifier(kActivityCellIdentifier));
    if (!cell) return std::make_shared<platform::TableViewCell>();
    cell->setActivityModel(*banner);
    return cell;
  }
  return std::make_shared<platform::TableViewCell>();
}

double VXMatchContentCollectionCell::tableViewHeightForRowAtIndexPath(platform::TableView&,
                                                                      const platform::IndexPath& indexPath) {
  const VXRowModel* model = modelAtIndexPath(indexPath);
  if (auto match = model ? matchOfRow(*model) : nullptr) return VXMatchTableViewCell::coculationCellHight(*match);
  // Used for each row that is not a match, banners included: at width 320 it is 320 * 0.33 + 8 =
  // 113.6.
  return matchPageScreenWidth() * 0.33 + 8;
}

std::shared_ptr<platform::View> VXMatchContentCollectionCell::tableViewViewForHeaderInSection(platform::TableView&,
                                                                                            int64_t section) {
  auto shown = list();
  // Without a list, or for a section outside its titles, there is no header view. The signed
  // checks come before the cast to size_t, where a negative section would turn into a huge index.
  if (!shown || section < 0 || section >= static_cast<int64_t>(shown->sectionTitles().size())) return nullptr;
  const double w = matchPageScreenWidth();
  auto label = std::make_shared<platform::Label>(Rect(0, 0, w, kSectionHeaderHeight));
  label->setText(VXUtitiesMethod::formatterMMDDDateWithWeek(shown->sectionTitles()[static_cast<size_t>(section)]));
  label->setBackgroundColor(VXUtitiesMethod::colorWithHexColorString("#dfdfdf").colorWithAlphaComponent(0.9f));
  label->setTextColor(VXUtitiesMethod::colorWithHexColorString("#5e5e5e"));
  label->setTextAlignment(platform::TextAlignment::Center);
  label->setFont(platform::Font::systemFontOfSize(13));
  return label;
}

double VXMatchContentCollectionCell::tableViewHeightForHeaderInSection(platform::TableView&, int64_t) {
  // The same height as the label built above, so the label fills its header.
  return kSectionHeaderHeight;
}

#pragma once
// The about page: the application's icon, name, version and legal notice
// line, in the header of an otherwise empty table, and a story about how
// the application was built that three taps on the icon show and hide.
// Five taps on the name open the diagnostics page (VXPrivacyViewController);
// nothing else leads there.
//
// The header fills the screen less the bars (its height less 64) while the
// story is hidden, and on screens wider than 375 points; with the story
// shown on a narrower screen it is as tall as the story needs (measured in
// the 14-point system font with line spacing 5 within the screen width less
// 30, rounded up) plus 201. Each change rebuilds the header. Main thread
// only.
#include <cstdint>
#include <memory>
#include <string>

#include "app/views/vx_view_controller.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/table_view.h"

class VXAppAboutViewController : public VXViewController,
                                 public platform::TableViewDataSource,
                                 public platform::TableViewDelegate {
 public:
  static inline const char* const kTitle = "关于";
  static inline const char* const kAppName = "ArenixDudo";
  static inline const char* const kVersionFormat = "版本：%@";
  static inline const char* const kIconImage = "appAboutIcon";
  static constexpr double kStoryFontSize = 14;
  static constexpr double kStoryLineSpacing = 5;
  static constexpr double kStoryWidestScreen = 375;
  // The story: ten paragraphs, each indented by seven spaces.
  static const char* const kStoryText;

  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;

  double tableHeaderViewHeight() const;
  void refreshTableHeaderView();
  void iconImageViewThreeTap();
  void appNameLabelFiveTap();

  int64_t tableViewNumberOfRowsInSection(platform::TableView& tableView, int64_t section) override;
  std::shared_ptr<platform::TableViewCell> tableViewCellForRowAtIndexPath(platform::TableView& tableView,
                                                                          const platform::IndexPath& indexPath) override;

  bool isHideContent() const { return bIsHideContent_; }
  const std::shared_ptr<platform::TableView>& tableView() const { return tableView_; }
  // The views of the header now shown; the content label only while the
  // story is shown.
  const std::shared_ptr<platform::ImageView>& iconImageView() const { return iconImageView_; }
  const std::shared_ptr<platform::Label>& appNameLabel() const { return appNameLabel_; }
  const std::shared_ptr<platform::Label>& appVersionLabel() const { return appVersionLabel_; }
  const std::shared_ptr<platform::Label>& copyrightLabel() const { return copyrightLabel_; }
  const std::shared_ptr<platform::Label>& contentLabel() const { return contentLabel_; }

 private:
  std::shared_ptr<platform::TableView> tableView_;
  bool bIsHideContent_ = true;
  std::shared_ptr<platform::ImageView> iconImageView_;
  std::shared_ptr<platform::Label> appNameLabel_;
  std::shared_ptr<platform::Label> appVersionLabel_;
  std::shared_ptr<platform::Label> copyrightLabel_;
  std::shared_ptr<platform::Label> contentLabel_;
};

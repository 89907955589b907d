#pragma once
// The diagnostics page ("彩蛋"), which five taps on the application name of
// the about page open: one row per fact about the device, the application
// and playback (a name over its value), built once per visit from the
// device, the bundle and the user defaults the player writes; rows whose
// values were never written are left out. Two rows act: "卡播log记录"
// carries the switch of the player's diagnostic log ("write_play_log"), and
// "点击发送系统报告" mails a system report: the information rows as an HTML
// body (their texts escaped, as some come from the network), the player's
// log file attached as "vx_play_default.log" when it can be read, to the
// report's recipient and copy recipients (AboutPagesSettings).
//
// Without the mail composer on the system, or without a mail account, an
// alert says so. Main thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/views/vx_view_controller.h"
#include "platform/app/mail_composer.h"
#include "platform/ui/label.h"
#include "platform/ui/switch.h"
#include "platform/ui/table_view.h"
#include "platform/ui/text_view.h"

// One row: a name, its value and what the row does.
class VXPrivacyInfo {
 public:
  static constexpr int64_t kTypeInformation = -1;
  static constexpr int64_t kTypePlayLogSwitch = 0;
  static constexpr int64_t kTypeMailReport = 1;

  VXPrivacyInfo() = default;
  VXPrivacyInfo(std::string name, std::string info, int64_t type = kTypeInformation)
      : name_(std::move(name)), info_(std::move(info)), type_(type) {}

  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  const std::string& info() const { return info_; }
  void setInfo(std::string info) { info_ = std::move(info); }
  int64_t type() const { return type_; }
  void setType(int64_t type) { type_ = type; }

 private:
  std::string name_;
  std::string info_;
  int64_t type_ = kTypeInformation;
};

// A row's cell: the name in blue over the value in a text view that
// scrolls and can be selected but not edited, and a line at the bottom.
class VXPrivacyTableViewCell : public platform::TableViewCell {
 public:
  explicit VXPrivacyTableViewCell(platform::TableViewCellStyle style = platform::TableViewCellStyle::Default,
                                  std::string reuseIdentifier = "");

  const std::shared_ptr<platform::Label>& nameLabel() const { return nameLabel_; }
  const std::shared_ptr<platform::TextView>& infoLabel() const { return infoLabel_; }
  const std::shared_ptr<platform::Label>& seperateLine() const { return seperateLine_; }

  void layoutSubviews() override;

 private:
  void initSubView();

  std::shared_ptr<platform::Label> nameLabel_;
  std::shared_ptr<platform::TextView> infoLabel_;
  std::shared_ptr<platform::Label> seperateLine_;
};

class VXPrivacyViewController : public VXViewController,
                                public platform::TableViewDataSource,
                                public platform::TableViewDelegate,
                                public platform::MailComposeDelegate {
 public:
  static inline const char* const kTitle = "彩蛋";
  static inline const char* const kCellIdentifier = "ColorCell";
  static inline const char* const kCdnInfoRowName = "CDN 调度信息";
  static inline const char* const kMailSubject = "系统报告";
  static inline const char* const kMailBodyLineFormat = "%@: \n%@\n";
  static inline const char* const kNoComposerMessage = "当前系统版本不支持应用内发送邮件功能";
  static inline const char* const kNoAccountMessage = "需要设置邮件帐号";
  static inline const char* const kAlertButton = "确定";
  static inline const char* const kDefaultLiveStreamKey = "flv_1000";
  static inline const char* const kDefaultOnDemandStreamKey = "mp4_800";
  static constexpr int64_t kSwitchTag = 1001;
  static constexpr double kCdnInfoRowHeight = 120;
  static constexpr double kRowHeight = 60;

  void viewDidLoad() override;
  void initTableView();
  void initData();
  void mail();
  void displayMailPicker();
  void switchValueChanged(platform::Switch& sender);

  int64_t tableViewNumberOfRowsInSection(platform::TableView& tableView, int64_t section) override;
  double tableViewHeightForRowAtIndexPath(platform::TableView& tableView, const platform::IndexPath& indexPath) override;
  std::shared_ptr<platform::TableViewCell> tableViewCellForRowAtIndexPath(platform::TableView& tableView,
                                                                          const platform::IndexPath& indexPath) override;
  void tableViewDidSelectRowAtIndexPath(platform::TableView& tableView, const platform::IndexPath& indexPath) override;
  void mailComposeControllerDidFinish(platform::MailComposer& controller, platform::MailComposeResult result,
                                      const std::optional<platform::Error>& error) override;

  const std::shared_ptr<platform::TableView>& listTable() const { return listTable_; }
  const std::vector<std::shared_ptr<VXPrivacyInfo>>& dataArray() const { return dataArray_; }
  // The composer of the mail being written, if any.
  const std::shared_ptr<platform::MailComposer>& mailPicker() const { return mailPicker_; }

 private:
  void addRow(const std::string& name, const std::string& info, int64_t type = VXPrivacyInfo::kTypeInformation);
  void showAlert(const std::string& message);

  std::shared_ptr<platform::TableView> listTable_;
  std::vector<std::shared_ptr<VXPrivacyInfo>> dataArray_;
  std::shared_ptr<platform::MailComposer> mailPicker_;
};

/*
 * Gathers facts about the device, the application and playback into a list of rows, shows them in
 * a table and can mail the same rows with the player's log. Loading the page creates the table
 * first and fills the rows second, because filling ends with a reload of that table. The table
 * callbacks and the mail body read the same row vector, so the position of a row in it is also its
 * table row. The type of a row decides whether it carries a switch, starts the mail or just
 * informs.
 */
#include "app/social/vx_privacy_view_controller.h"

#include "app/playback/play_log.h"
#include "app/social/about_pages_settings.h"
#include "app/views/vx_reply_data_manager.h"
#include "app/views/vx_utities_method.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/files.h"
#include "platform/foundation/format.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_view.h"

using platform::Rect;
using platform::Value;

namespace {

constexpr const char* kCdnInfoKey = "current_cdn_info";

// The last play's timings, in row order: row name and user default.
constexpr std::pair<const char*, const char*> kPlayTimingRows[] = {
    {"最后一次播放统计--请求播放地址时间", "record_request_time"},
    {"最后一次播放统计--请求ozm-准备播放函数时间", "record_ozm_play_time"},
    {"最后一次播放统计--OZM-开始播放第一帧时间", "record_ozm_end_play_time"},
    {"最后一次播放统计--准备播放函数时间", "record_preparePlay"},
};

// Decides whether an optional row appears at all. Only an absent or null value hides the row; the
// content is not looked at.
bool isPresentDefault(const Value& value) { return !value.isAbsentOrNull(); }

// A stored value as the row shows it: a text as it is, anything else in its
// text form.
std::string storedDefaultText(const Value& value) { return value.stringValue().value_or(value.textForm()); }

}  // namespace

// ------------------------------------------------------ VXPrivacyTableViewCell

VXPrivacyTableViewCell::VXPrivacyTableViewCell(platform::TableViewCellStyle style, std::string reuseIdentifier)
    : platform::TableViewCell(style, std::move(reuseIdentifier)) {
  initSubView();
}

// Sets no frames: layoutSubviews places the three views from the current bounds. The value gets a
// text view because the row heights are fixed, so a long text has to scroll inside its row.
void VXPrivacyTableViewCell::initSubView() {
  auto content = contentView();
  nameLabel_ = std::make_shared<platform::Label>();
  nameLabel_->setTextAlignment(platform::TextAlignment::Left);
  nameLabel_->setFont(platform::Font::systemFontOfSize(14));
  nameLabel_->setTextColor(VXUtitiesMethod::colorWithHexColorString("00a6e3"));
  content->addSubview(nameLabel_);

  infoLabel_ = std::make_shared<platform::TextView>();
  infoLabel_->setEditable(false);
  infoLabel_->setFont(platform::Font::systemFontOfSize(12));
  infoLabel_->setTextColor(VXUtitiesMethod::colorWithHexColorString("767676"));
  content->addSubview(infoLabel_);

  seperateLine_ = std::make_shared<platform::Label>();
  seperateLine_->setBackgroundColor(VXUtitiesMethod::colorWithHexColorString("eceaea"));
  content->addSubview(seperateLine_);
}

void VXPrivacyTableViewCell::layoutSubviews() {
  platform::TableViewCell::layoutSubviews();
  const double W = bounds().size.width;
  const double H = bounds().size.height;
  nameLabel_->setFrame(Rect(10, 0, W - 10, 20));
  infoLabel_->setFrame(Rect(10, 20, W - 10, H - 20));
  seperateLine_->setFrame(Rect(0, H - 1, W, 1));
}

// ----------------------------------------------------- VXPrivacyViewController

void VXPrivacyViewController::viewDidLoad() {
  VXViewController::viewDidLoad();
  setTitle(kTitle);
  view()->setBackgroundColor(platform::Color::whiteColor());
  initTableView();
  initData();
}

// Needs the controller to be owned by a shared pointer already, as shared_from_this requires. The
// table gets weak references only: the page owns the table, and a strong reference back would keep
// both alive.
void VXPrivacyViewController::initTableView() {
  dataArray_.clear();
  auto keep = std::static_pointer_cast<VXPrivacyViewController>(shared_from_this());
  const Rect bounds = view()->bounds();
  // Leaves the lowest 60 points of the view free: a view 600 points high gets a table of 540.
  listTable_ = std::make_shared<platform::TableView>(Rect(0, 0, bounds.size.width, bounds.size.height - 60));
  listTable_->setBackgroundColor(platform::Color::whiteColor());
  listTable_->setSeparatorStyle(platform::TableViewCellSeparatorStyle::None);
  listTable_->setDataSource(std::weak_ptr<platform::TableViewDataSource>(keep));
  listTable_->setDelegate(std::weak_ptr<platform::TableViewDelegate>(keep));
  view()->addSubview(listTable_);
}

void VXPrivacyViewController::addRow(const std::string& name, const std::string& info, int64_t type) {
  dataArray_.push_back(std::make_shared<VXPrivacyInfo>(name, info, type));
}

// Appends to the rows without clearing them, so it relies on initTableView having emptied the
// vector. The order of the calls is the order on the screen and in the mail.
void VXPrivacyViewController::initData() {
  const platform::DeviceInfo device = platform::Device::currentDevice();
  addRow("设备名称", device.name);
  addRow("系统名称", device.systemName);
  addRow("系统版本", device.systemVersion);
  addRow("手机模式", device.model);
  const Value build = platform::Bundle::mainBundle().objectForInfoDictionaryKey("CFBundleVersion");
  // Unlike the optional rows further down, the version row is added even without a value and is
  // then empty.
  addRow("应用程序版本", isPresentDefault(build) ? storedDefaultText(build) : "");
  if (auto address = en0_ipv4_address()) addRow("IP  --", *address);

  auto defaults = platform::UserDefaults::standardUserDefaults();
  const Value stalls = defaults->objectForKey(kStallCountKey);
  const Value plays = defaults->objectForKey(kPlayCountKey);
  // Both counts must be stored as numbers, or the row is left out. Plays are printed before
  // stalls, without decimals: 12 plays and 3 stalls give "播放次数:12－－－－－卡顿次数:3".
  if (is_number_value(stalls) && is_number_value(plays)) {
    addRow("卡播比", platform::formatText("播放次数:%.f－－－－－卡顿次数:%.f", plays.doubleValue(), stalls.doubleValue()));
  }
  const Value playTime = defaults->objectForKey(kPlayTimeKey);
  // The stored time is divided by 3600 to show hours: 5400 reads "1.50小时". Zero and negative times
  // get no row.
  if (is_number_value(playTime) && playTime.doubleValue() > 0) {
    addRow("累计播放时长", platform::formatText("－－－－－%.2f小时－－－－－", playTime.doubleValue() / 3600));
  }
  // Each timing is tested by itself, so a missing one drops its own row and leaves the others.
  for (const auto& [name, key] : kPlayTimingRows) {
    const Value timing = defaults->objectForKey(key);
    if (isPresentDefault(timing)) addRow(name, platform::formatText("--------%d毫秒", timing));
  }
  if (const Value cdn = defaults->objectForKey(kCdnInfoKey); isPresentDefault(cdn)) {
    // The row must carry this constant as its name: tableViewHeightForRowAtIndexPath recognizes
    // the taller row by it.
    addRow(kCdnInfoRowName, storedDefaultText(cdn));
  }
  if (const Value launch = defaults->objectForKey(VXReplyDataManager::kLaunchTimeKey); isPresentDefault(launch)) {
    addRow("启动时间", storedDefaultText(launch));
  }
  // Kind 1 asks for the live stream and kind 0 for the on-demand one. Without a stored preference
  // the row shows "flv_1000" and "mp4_800".
  const auto streamKey = [](int kind, const char* fallback) {
    const Value key = preferred_stream_key(kind);
    return isPresentDefault(key) ? storedDefaultText(key) : std::string(fallback);
  };
  addRow("当前码流", platform::formatText("直播码流:%@ 点播码流：%@", streamKey(1, kDefaultLiveStreamKey),
                                          streamKey(0, kDefaultOnDemandStreamKey)));
  // The last two rows have no value; their types make them act and keep them out of the mail body.
  addRow("点击发送系统报告", "", VXPrivacyInfo::kTypeMailReport);
  addRow("卡播log记录", "", VXPrivacyInfo::kTypePlayLogSwitch);
  listTable_->reloadData();
}

// ------------------------------------------------------------------ the table

int64_t VXPrivacyViewController::tableViewNumberOfRowsInSection(platform::TableView& tableView, int64_t section) {
  (void)tableView, (void)section;
  return static_cast<int64_t>(dataArray_.size());
}

// The height hangs on the name of the row, not its type: 120 for the CDN row, 60 for the others.
// An index beyond the rows makes at() throw.
double VXPrivacyViewController::tableViewHeightForRowAtIndexPath(platform::TableView& tableView,
                                                                 const platform::IndexPath& indexPath) {
  (void)tableView;
  const auto& row = dataArray_.at(static_cast<size_t>(indexPath.row));
  return row->name() == kCdnInfoRowName ? kCdnInfoRowHeight : kRowHeight;
}

std::shared_ptr<platform::TableViewCell> VXPrivacyViewController::tableViewCellForRowAtIndexPath(
    platform::TableView& tableView, const platform::IndexPath& indexPath) {
  // The cast gives null both when no cell is waiting for reuse and when the cell is of another
  // class; either way a new one is made.
  auto cell = std::dynamic_pointer_cast<VXPrivacyTableViewCell>(tableView.dequeueReusableCellWithIdentifier(kCellIdentifier));
  if (!cell) {
    cell = std::make_shared<VXPrivacyTableViewCell>(platform::TableViewCellStyle::Default, kCellIdentifier);
    cell->setSelectionStyle(platform::TableViewCellSelectionStyle::None);
  }
  const auto& row = dataArray_.at(static_cast<size_t>(indexPath.row));
  cell->nameLabel()->setText(row->name());
  cell->infoLabel()->setText(row->info());

  // A switch left from an earlier use of the cell.
  for (const auto& sub : cell->subviews()) {
    // Each use removes the old switch before it may add one, so a cell holds at most one. The
    // break also ends the walk before it continues over a list the removal may have changed.
    if (sub->tag() == kSwitchTag) {
      sub->removeFromSuperview();
      break;
    }
  }
  if (row->type() == VXPrivacyInfo::kTypePlayLogSwitch) {
    // In a cell 320 wide the switch starts at 260, and 15 to 45 centers it in the 60 point row. It
    // is added to the cell itself, not the content view, because the search above goes through the
    // cell's own subviews.
    auto toggle = std::make_shared<platform::Switch>(Rect(cell->frame().size.width - 60, 15, 60, 30));
    toggle->setTag(kSwitchTag);
    toggle->setOn(play_log_enabled());
    // The page owns the table and through it the cells, so a handler holding the page strongly
    // could keep it alive. A change that arrives after the page is gone does nothing.
    std::weak_ptr<VXPrivacyViewController> weak =
        std::static_pointer_cast<VXPrivacyViewController>(shared_from_this());
    toggle->addTarget(
        this,
        [weak](platform::Control& sender) {
          if (auto page = weak.lock()) page->switchValueChanged(static_cast<platform::Switch&>(sender));
        },
        platform::ControlEventValueChanged);
    cell->addSubview(toggle);
  }
  return cell;
}

void VXPrivacyViewController::tableViewDidSelectRowAtIndexPath(platform::TableView& tableView,
                                                               const platform::IndexPath& indexPath) {
  tableView.deselectRowAtIndexPath(indexPath, true);
  // Only the mail row reacts to a tap; the log row is operated through its switch.
  if (dataArray_.at(static_cast<size_t>(indexPath.row))->type() == VXPrivacyInfo::kTypeMailReport) mail();
}

void VXPrivacyViewController::switchValueChanged(platform::Switch& sender) {
  const bool on = sender.isOn();
  platform::UserDefaults::standardUserDefaults()->setObject(Value(on), kWritePlayLogKey);
  sender.setOn(on, true);
}

// ------------------------------------------------------------------- the mail

void VXPrivacyViewController::showAlert(const std::string& message) {
  // The alert has no delegate, as nothing follows its button.
  std::make_shared<platform::AlertView>("", message, std::weak_ptr<platform::AlertViewDelegate>(), kAlertButton)
      ->show();
}

void VXPrivacyViewController::mail() {
  // The two checks are separate because each failure has its own message; the picker opens only
  // when both pass.
  if (!platform::MailComposer::isAvailable()) {
    showAlert(kNoComposerMessage);
  } else if (!platform::MailComposer::canSendMail()) {
    showAlert(kNoAccountMessage);
  } else {
    displayMailPicker();
  }
}

void VXPrivacyViewController::displayMailPicker() {
  // The composer is kept in a member until it finishes, and its delegate is weak because the page
  // owns it.
  if (!mailPicker_) {
    mailPicker_ = std::make_shared<platform::MailComposer>();
    mailPicker_->setMailComposeDelegate(std::weak_ptr<platform::MailComposeDelegate>(
        std::static_pointer_cast<VXPrivacyViewController>(shared_from_this())));
  }
  const AboutPagesSettings settings = AboutPagesSettings::current();
  mailPicker_->setSubject(kMailSubject);
  mailPicker_->setToRecipients({settings.reportRecipient});
  mailPicker_->setCcRecipients(settings.reportCopyRecipients);

  const std::string logPath = play_default_log_path();
  // A log that is missing or cannot be read leaves the mail without an attachment; the report
  // still opens.
  if (platform::fileExists(logPath)) {
    if (auto log = platform::readFile(logPath)) mailPicker_->addAttachmentData(*log, "", kPlayDefaultLogName);
  }

  // The values come from the device, the player and the network: escaped,
  // they stay text in the HTML body.
  std::string body;
  for (const auto& row : dataArray_) {
    if (row->type() == VXPrivacyInfo::kTypePlayLogSwitch || row->type() == VXPrivacyInfo::kTypeMailReport) continue;
    body += platform::formatText(kMailBodyLineFormat, platform::escapedForMarkup(row->name()),
                                 platform::escapedForMarkup(row->info()));
  }
  mailPicker_->setMessageBody(body, true);
  presentViewController(mailPicker_, true);
}

void VXPrivacyViewController::mailComposeControllerDidFinish(platform::MailComposer& controller,
                                                             platform::MailComposeResult result,
                                                             const std::optional<platform::Error>& error) {
  (void)result, (void)error;
  controller.dismissViewControllerAnimated(true);
  // A composer cannot be emptied again: the next report starts on a new one,
  // so it never carries the log twice.
  if (mailPicker_.get() == &controller) mailPicker_ = nullptr;
}

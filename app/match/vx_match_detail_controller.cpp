/*
 * Runs the screen of one match: a table of related news whose header holds the teams or title and
 * the stream buttons, with a player above the table when there is something to play. A fetched
 * match replaces match_ and passes through headerViewRefresh, which on the first successful fetch
 * builds the header and starts the stream or schedules the start check. That check polls the match
 * until it is live or ended; a live head-to-head match then polls its score. The streams in pids_,
 * the button tags and selectedNarrrateBtn_ must stay in step. stopPolling has to run when the
 * screen leaves for good.
 */
#include "app/match/vx_match_detail_controller.h"

#include <algorithm>

#include "app/analytics/app_analytics_dispatcher.h"
#include "app/analytics/or_analytics.h"
#include "app/data/sports_resource.h"
#include "app/playback/play_log.h"
#include "app/social/vx_news_detail_view_controller.h"
#include "app/social/vx_news_list_table_cell.h"
#include "app/views/vx_match_info.h"
#include "app/views/vx_match_sides.h"
#include "app/views/vx_match_subscription.h"
#include "app/views/vx_reply_data_manager.h"
#include "app/views/vx_team_view.h"
#include "app/views/vx_ui_setting.h"
#include "app/views/vx_upgrade_prompt.h"
#include "app/views/vx_utities_method.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/format.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/image_loader.h"
#include "platform/ui/image_view.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/text.h"

using platform::Button;
using platform::Color;
using platform::Font;
using platform::Label;
using platform::Rect;
using platform::View;

namespace {

constexpr const char* kDetailTextColor = "#3c3c3c";
constexpr const char* kDetailLineColor = "#ededed";
// The header cuts start times by position in this layout: characters 0 to 15 are the date with
// hours and minutes, and 5 to 15 are the same without the year.
constexpr const char* kMatchTimeFormat = "yyyy-MM-dd HH:mm:ss";
// The key of the pending start check. Scheduling and cancelling must use the same text, or the
// cancel in headerViewRefresh finds nothing.
constexpr const char* kStartCheckSelector = "timeToCheckMatchState";
// The team views end at 60 + 80 = 140, which leaves 15 points below them before the stream row.
constexpr double kHeadToHeadHeaderHeight = 155;

double detailScreenWidth() { return platform::Screen::mainScreen().width; }

Color detailColor(const char* hex) { return VXUtitiesMethod::colorWithHexColorString(hex); }

// A missing text and an empty one count the same, so an id of "" is treated as no stream.
bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }

std::shared_ptr<Label> detailLabel(const Rect& frame, double fontSize, const char* hexColor) {
  auto label = std::make_shared<Label>(frame);
  label->setFont(Font::systemFontOfSize(fontSize));
  label->setTextColor(detailColor(hexColor));
  return label;
}

std::shared_ptr<View> detailLine(const Rect& frame) {
  auto line = std::make_shared<View>(frame);
  line->setBackgroundColor(detailColor(kDetailLineColor));
  return line;
}

// The first element of a comma-separated list; nothing for no list.
std::optional<std::string> firstOfIdList(const std::optional<std::string>& list) {
  if (!list) return std::nullopt;
  // Without a comma find gives npos and the whole text is kept. "12,34" gives "12", and ",34"
  // gives an empty id, which hasText later turns down.
  return list->substr(0, list->find(','));
}

std::shared_ptr<platform::Image> streamButtonImage(const std::string& name) {
  auto image = platform::Image::imageNamed(name);
  // The cap insets keep the image's borders unstretched when it fills a 100 by 36 button. A name
  // without an image gives null.
  return image ? image->resizableImageWithCapInsets(platform::EdgeInsets{21, 43, 15, 16}) : nullptr;
}

}  // namespace

VXMatchDetailController::VXMatchDetailController(std::shared_ptr<Match> match, int64_t fromType)
    : match_(std::move(match)), fromType_(fromType) {}

// No owner is left at this point, so self() cannot be used; stopPolling and endPlayer do without
// it. The player is ended without playWillQuit, which is kept for a deliberate exit.
VXMatchDetailController::~VXMatchDetailController() {
  platform::NotificationCenter::defaultCenter().removeObserver(this);
  stopPolling();
  endPlayer(false);
}

// Works only while a shared_ptr owns the screen, so not in the constructor or destructor.
std::shared_ptr<VXMatchDetailController> VXMatchDetailController::self() {
  return std::static_pointer_cast<VXMatchDetailController>(shared_from_this());
}

// ------------------------------------------------------------ what a match offers

std::vector<VXVideoInfo> VXMatchDetailController::streamsOfMatch(const Match& match) {
  std::vector<VXVideoInfo> streams;
  // An ended match gives exactly two entries, highlights first, even when an id is missing;
  // buildStreamButtons then disables the button without an id. In other states the streams come
  // from liveinfo, whose keys are the ids and whose values are the captions.
  if (match.matchStateValue() == 2) {
    streams.emplace_back(firstOfIdList(match.vid()), kHighlightsTitle, VXVideoInfo::kTypeHighlights);
    streams.emplace_back(firstOfIdList(match.recordedId()), kReplayTitle, VXVideoInfo::kTypeFullReplay);
    return streams;
  }
  const platform::Value liveinfo = match.liveinfo();
  // A liveinfo that is not an object gives no streams and therefore no stream row.
  std::vector<std::string> keys = liveinfo.isObject() ? liveinfo.keys() : std::vector<std::string>{};
  // The order fixes the button positions and the default stream, since addPlayInfo takes the first
  // one with an id. Keys compare as UTF-16 text, not as numbers, so "10" comes before "9".
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return platform::utf16FromUtf8(a) < platform::utf16FromUtf8(b);
  });
  for (const auto& key : keys) {
    const platform::Value caption = liveinfo[key];
    // A caption that is not a string, such as a number, is shown in its text form.
    streams.emplace_back(key, caption.stringValue().value_or(caption.textForm()), VXVideoInfo::kTypeLive);
  }
  return streams;
}

// Decides from the match handed to the screen, before the fetch. State 0 has nothing to play,
// state 1 needs a live stream, state 2 needs a recording id, and an unknown state gets a player.
bool VXMatchDetailController::wantsPlayerAtLoad(const Match& match) {
  switch (match.matchStateValue()) {
    case 0:
      return false;
    case 1:
      return match.liveinfo().isObject() && match.liveinfo().size() > 0;
    case 2:
      return hasText(match.vid()) || hasText(match.recordedId());
    default:
      return true;
  }
}

// Stricter than the check at load: an unknown state, say 3, gets a player in viewDidLoad but not
// when the screen appears later.
bool VXMatchDetailController::wantsPlayerAtAppearance(const Match& match) {
  const int32_t state = match.matchStateValue();
  return (state == 1 || state == 2) && wantsPlayerAtLoad(match);
}

// ------------------------------------------------------------------ building

void VXMatchDetailController::viewDidLoad() {
  VXViewController::viewDidLoad();
  setEdgesForExtendedLayout(platform::RectEdgeAll);
  auto keep = self();
  std::weak_ptr<VXMatchDetailController> weak = keep;

  // The posting helper and the callbacks below get the screen weakly. The screen owns them, so a
  // strong reference would keep it alive in a cycle.
  posting_ = VXCommentPosting::create(VXReplyDataManager::SourceTypeMatch, weak,
                                      VXCommentPosting::AlertHandling::OnDismiss);
  posting_->setAfterPost([weak](bool posted) {
    auto screen = weak.lock();
    if (!screen || !posted) return;
    // The list is on screen when it sits at the top of the view.
    if (screen->commentView_ && screen->commentView_->frame().minY() == 0) screen->commentView_->refreshData();
    screen->requestReviewsNum();
  });

  // Registered under this, so the destructor and backAction can remove it by the same pointer.
  platform::NotificationCenter::defaultCenter().addObserver(
      this, platform::Device::kOrientationDidChangeNotification, nullptr,
      [weak](const platform::Notification& notification) {
        if (auto screen = weak.lock()) screen->rotatePlayer(notification);
      });

  shareButton_ = Button::buttonWithType(platform::ButtonType::Custom);
  shareButton_->setFrame(Rect(0, 0, 30, 30));
  shareButton_->setImage(platform::Image::imageNamed(kShareImage), platform::ControlStateNormal);
  shareButton_->addTarget(
      this,
      [weak](platform::Control&) {
        if (auto screen = weak.lock()) screen->shareViewAppear();
      },
      platform::ControlEventTouchUpInside);
  navigationItem()->setRightBarButtonItem(std::make_shared<platform::BarButtonItem>(shareButton_));

  mTb_ = std::make_shared<platform::TableView>(Rect(), platform::TableViewStyle::Plain);
  mTb_->setDataSource(std::weak_ptr<platform::TableViewDataSource>(keep));
  mTb_->setDelegate(std::weak_ptr<platform::TableViewDelegate>(keep));
  mTb_->setTableFooterView(std::make_shared<View>());
  mTb_->setSeparatorStyle(platform::TableViewCellSeparatorStyle::None);
  mTb_->setTranslatesAutoresizingMaskIntoConstraints(false);
  view()->addSubview(mTb_);

  const double W = detailScreenWidth();
  // May leave player_ null, either because the match has nothing to play or because make returned
  // nothing. The code below and showPlayer both handle that.
  if (match_ && wantsPlayerAtLoad(*match_)) player_ = VXPlayerView::make(Rect(0, 0, W, W * kPlayerHeightShare));
  // With a player the table starts at the player's lower edge. Without one it starts at the top
  // and the page name becomes the title; viewWillAppear hides the navigation bar only when there
  // is a player.
  double topInset = 0;
  if (player_) {
    player_->setDelegate(std::weak_ptr<VXPlayerControllerDelegate>(keep));
    view()->addSubview(player_);
    topInset = VXUISetting::VX_height(*player_);
  } else {
    setTitle(kPageName);
  }

  const std::map<std::string, std::shared_ptr<View>> views = {{"mTb", mTb_}};
  VXUISetting::constraintsWithVFL(*view(), "H:|[mTb]|", views);
  // Kept as a member because showPlayer changes its constant when a player slides in later. The
  // two layout strings fix only the sides and the bottom.
  mtbTopConstraint_ = platform::LayoutConstraint::constraintWithItem(
      mTb_, platform::LayoutAttribute::Top, platform::LayoutRelation::Equal, view(), platform::LayoutAttribute::Top, 1,
      topInset);
  view()->addConstraint(mtbTopConstraint_);
  VXUISetting::constraintsWithVFL(*view(), "V:[mTb]-50-|", views);
  view()->setNeedsLayout();

  if (!newsTitleView_) newsTitleView_ = std::make_shared<View>(Rect(0, 0, 320, 30));

  // The three requests run independently and may finish in any order, so their callbacks check
  // which views exist.
  getMatchDetailData();
  requestReviewsNum();
  getMatchNewsData();

  // A screen opened from a notification gets its own close button, which ends in backAction and
  // dismisses the screen instead of popping it.
  if (fromType_ == MatchDetailFromNotification) {
    closeButton_ = Button::buttonWithType(platform::ButtonType::Custom);
    closeButton_->setFrame(Rect(0, 0, 40, 30));
    closeButton_->setTitle(std::string(kCloseTitle), platform::ControlStateNormal);
    closeButton_->addTarget(
        this,
        [weak](platform::Control&) {
          if (auto screen = weak.lock()) screen->backBtnAction();
        },
        platform::ControlEventTouchUpInside);
    navigationItem()->setLeftBarButtonItem(std::make_shared<platform::BarButtonItem>(closeButton_));
  }

  // Parked one screen height down, out of sight. The posting callback above takes a top edge of 0
  // as the sign that the list is open.
  commentView_ = VXCommentView::create(
      Rect(0, platform::Screen::mainScreen().height, W, view()->frame().size.height), VXReplyDataManager::SourceTypeMatch);
  commentView_->setHideBlock([weak] {
    if (auto screen = weak.lock()) screen->refreshUpButton();
  });
  // The count lives in the shared reply manager, not in the screen, and may be absent; the bar
  // then keeps its old number.
  commentView_->setRefreshCommentNumberBlock([weak] {
    auto screen = weak.lock();
    const auto& count = VXReplyDataManager::instance().currentNum();
    if (screen && screen->reviewView_ && count) screen->reviewView_->showReviesNumber(true, *count);
  });
  view()->addSubview(commentView_);
}

// ------------------------------------------------------- on and off screen

void VXMatchDetailController::viewWillAppear(bool animated) {
  VXViewController::viewWillAppear(animated);
  if (player_) {
    if (auto navigation = navigationController()) navigation->setNavigationBarHidden(true, false);
  }
  // Refetches the match at once on return instead of waiting for the rest of the interval.
  if (checkStartMatchTimer_) checkStartMatchTimer_->fire();
  // Null on the first appearance, since viewDidAppear creates the bar. On later ones this restores
  // the keyboard observers that viewWillDisappear removed.
  if (reviewView_) reviewView_->addKeyBoardNSNotification();
}

void VXMatchDetailController::viewDidAppear(bool animated) {
  VXViewController::viewDidAppear(animated);
  auto keep = self();
  ORAnalytics::pageDidAppear(kPageName);
  isleaveMatchDetailView_ = false;
  // True while the screen is showing, despite the name. headerViewRefresh reads it to decide
  // whether a player may slide in now.
  viewDidDisApper_ = true;
  // Created once, at the first appearance, and handed to posting_; later appearances reuse it.
  if (!reviewView_) {
    reviewView_ = VXSportReviews::create();
    reviewView_->addKeyBoardNSNotification();
    posting_->setBar(reviewView_);
  }
  requestReviewsNum();
  // Covers a match that went live or ended while the screen was off: headerViewRefresh opens no
  // player then, so it is opened here.
  if (!player_ && match_ && wantsPlayerAtAppearance(*match_)) showPlayer();
  // The last flag tells the bar whether a player is present. With a full-screen player the bar is
  // not placed at all.
  if (!player_) {
    reviewView_->textViewShowView(keep, std::weak_ptr<VXSportReviewsDelegate>(keep), false, false, false);
  } else if (!player_->isFullScreen()) {
    reviewView_->textViewShowView(keep, std::weak_ptr<VXSportReviewsDelegate>(keep), false, false, true);
  }
  // The flag is true once a related news page has been opened from this screen.
  if (player_) player_->setWillappear(isPushNewsView_);
}

void VXMatchDetailController::viewWillDisappear(bool animated) {
  VXViewController::viewWillDisappear(animated);
  // From here on rotatePlayer ignores device turns, so a covered screen does not turn its player.
  isleaveMatchDetailView_ = true;
  viewDidDisApper_ = false;
  auto navigation = navigationController();
  // The bar was hidden for the player, so it is brought back for the screen that comes next.
  if (navigation && navigation->isNavigationBarHidden()) navigation->setNavigationBarHidden(false, true);
  // Only paused, not ended: the same player is still there when the user comes back from a news
  // page.
  if (player_) {
    player_->playerPause();
    player_->setWillDisappear();
  }
  if (!isMovingFromParentViewController() && reviewView_) reviewView_->removeKeyBoardNSNotification();
  ORAnalytics::pageWillDisappear(kPageName);
  // Off the stack for good: nothing may keep polling for a screen nobody
  // can come back to.
  if (isLeavingStack()) stopPolling();
}

// True when the screen is popped, dismissed itself, or goes away with its dismissed navigation
// controller. Pushing a news page is none of these, so the timers run on beneath it.
bool VXMatchDetailController::isLeavingStack() const {
  if (isMovingFromParentViewController() || isBeingDismissed()) return true;
  auto navigation = navigationController();
  return navigation && navigation->isBeingDismissed();
}

// Follows player_, so the status bar may return once endPlayer has cleared it.
bool VXMatchDetailController::prefersStatusBarHidden() const { return player_ != nullptr; }

// -------------------------------------------------------------------- header

void VXMatchDetailController::createHeaderView() {
  if (!match_) return;
  const Match& match = *match_;
  const double W = detailScreenWidth();
  if (header_) header_->removeFromSuperview();
  header_ = std::make_shared<View>();
  // The two builders below each create only some of these views. Clearing them first keeps a
  // pointer from naming a view of the removed header.
  titleLabel_.reset();
  timeLabel_.reset();
  leftTeamView_.reset();
  rightTeamView_.reset();
  matchPictureView_.reset();
  orderBtn_.reset();
  scoreL_.reset();

  double y = 0;
  if (match.isVsValue() == 1) {
    buildHeadToHead(match, W);
    y = kHeadToHeadHeaderHeight;
  } else {
    y = buildTitled(match, W);
  }

  // Must be set before the buttons and addPlayInfo, which both find a stream by its index in this
  // list.
  pids_ = streamsOfMatch(match);
  // buildStreamButtons must not run on an empty list: its column count would be 0 and it divides
  // by that.
  if (!pids_.empty()) y = buildStreamButtons(y, W, match.matchStateValue());

  y += 10;
  if (!newsTitleView_) newsTitleView_ = std::make_shared<View>();
  newsTitleView_->setFrame(Rect(0, y, 320, 30));
  // A copy, because removing a subview changes the list being walked.
  const auto old = newsTitleView_->subviews();
  for (const auto& subview : old) subview->removeFromSuperview();
  newsTitleView_->addSubview(detailLine(Rect(0, 15, W / 2 - 40, 1)));
  newsTitleView_->addSubview(detailLine(Rect(W / 2 + 40, 15, W / 2 - 40, 1)));
  auto newsLabel = detailLabel(Rect(W / 2 - 40, 0, 80, 30), 12, "#a9a9a9");
  newsLabel->setTextAlignment(platform::TextAlignment::Center);
  newsLabel->setText(std::string(kNewsTitle));
  newsTitleView_->addSubview(newsLabel);
  header_->addSubview(newsTitleView_);
  // Covers news that arrived before the header. News arriving later is handled by
  // getMatchNewsData, which shows the title itself.
  newsTitleView_->setHidden(matchNewsArray_.empty());

  // The 30 points of the news title are counted even while it is hidden, so the header keeps its
  // height when news arrives.
  header_->setFrame(Rect(0, 0, W, y + 30));
  // Needs the tagged buttons in header_ and, if there is a player, stores the default stream in it
  // without loading it.
  addPlayInfo();
  if (mTb_) mTb_->setTableHeaderView(header_);
}

void VXMatchDetailController::buildHeadToHead(const Match& match, double W) {
  titleLabel_ = detailLabel(Rect(15, 15, W - 30, 30), 16, kDetailTextColor);
  titleLabel_->setTextAlignment(platform::TextAlignment::Center);
  // A start time shorter than its usual 19 characters shows what there is.
  titleLabel_->setText(platform::utf16Substring(match.matchTime().value_or(""), 0, 16) + " " +
                       VXUtitiesMethod::getMatchName(VXMatchInfo::fromMatch(match)));
  header_->addSubview(titleLabel_);

  // getScoreDetailData uses the same side rule, so a polled score keeps its numbers under the
  // right teams.
  const VXMatchSides sides = VXMatchSides::ofMatch(match, VXMatchSides::UntypedMatches::AwayLeft);
  auto left = VXTeamView::create(Rect(0, 60, 80, 80));
  left->setTeam(sides.left);
  // An 80-point view centred at 70 covers 30 to 110. The right one mirrors it at W - 70, which is
  // 265 to 345 on a width of 375.
  left->setCenter(platform::Point{70, left->center().y});
  header_->addSubview(left);

  auto score = std::make_shared<Label>(Rect(100, 60, W - 200, 50));
  score->setTextAlignment(platform::TextAlignment::Center);
  score->setFont(Font::systemFontOfSize(26));
  header_->addSubview(score);
  // Kept for the score timer, which writes into this label without rebuilding the header.
  scoreL_ = score;

  auto right = VXTeamView::create(Rect(0, 60, 80, 80));
  right->setTeam(sides.right);
  right->setCenter(platform::Point{W - 70, left->center().y});
  header_->addSubview(right);

  left->setRoundImage(match.gameFType() == "wq");
  leftTeamView_ = left;
  rightTeamView_ = right;

  // Before the start there is no score to show, so the order button takes its place at the same
  // height.
  if (match.matchStateValue() != 0) {
    score->setText(sides.scoreText());
  } else {
    score->setText("");
    orderBtn_ = makeOrderButton(match, Rect(W / 2 - 25, 60, VXOrderBtn::kSide, VXOrderBtn::kSide));
  }
}

// Lays out a match without two sides and returns the y at which the stream row may begin.
double VXMatchDetailController::buildTitled(const Match& match, double W) {
  const std::string name = match.name().value_or("");
  // The name may wrap, so its height is measured, up to 100 points.
  const double h = platform::boundingSizeForText(name, Font::systemFontOfSize(16), platform::Size{W - 30, 100}).height;
  titleLabel_ = detailLabel(Rect(15, 15, W - 30, h), 16, kDetailTextColor);
  titleLabel_->setText(name);
  header_->addSubview(titleLabel_);

  // The title starts at 15, so h + 15 is its lower edge. With h = 20 the time label covers 35 to
  // 51 and the next block starts at 65.
  double y = h + 15;
  timeLabel_ = detailLabel(Rect(15, y, W - 30, 16), 12, kDetailTextColor);
  // "MM-dd HH:mm", or what a shorter start time has of it.
  timeLabel_->setText(platform::utf16Substring(match.matchTime().value_or(""), 5, 11));
  header_->addSubview(timeLabel_);
  y += 30;

  // Only a match that has not started gets the picture and the order button; in other states the
  // streams follow the time directly.
  if (match.matchStateValue() == 0) {
    const double pictureHeight = W * kPlayerHeightShare;
    auto picture = std::make_shared<platform::ImageView>(Rect(0, y, W, pictureHeight));
    picture->setBackgroundColor(Color::colorWithWhite(2.0f / 3.0f, 1));
    // The placeholder is centred at its own size. Only a picture that loads without error switches
    // to filling, where clipping keeps the overflow inside the frame.
    picture->setContentMode(platform::ContentMode::Center);
    picture->setClipsToBounds(true);
    // The image may arrive after the header has been rebuilt; the weak pointer lets the old view
    // go.
    std::weak_ptr<platform::ImageView> weakPicture = picture;
    platform::ImageLoader::shared().setImageWithURL(
        *picture, match.matchPic().value_or(""), platform::Image::imageNamed("News_icon_image_loading"), 0,
        [weakPicture](std::shared_ptr<platform::Image> image, const std::optional<platform::Error>& error,
                      const std::string&) {
          auto view = weakPicture.lock();
          if (view && image && !error) view->setContentMode(platform::ContentMode::ScaleAspectFill);
        });
    header_->addSubview(picture);
    matchPictureView_ = picture;
    // Centred on the picture's top edge, 50 points from the right. It has to be added after the
    // picture, or the picture would cover its lower half.
    orderBtn_ = makeOrderButton(match, Rect(W - 50 - VXOrderBtn::kSide / 2, y - VXOrderBtn::kSide / 2,
                                            VXOrderBtn::kSide, VXOrderBtn::kSide));
    y += pictureHeight + 15;
  }
  return y;
}

// Also adds the button to header_, so the caller must not, and has to add whatever lies beneath it
// first.
std::shared_ptr<VXOrderBtn> VXMatchDetailController::makeOrderButton(const Match& match, const Rect& frame) {
  auto button = VXOrderBtn::create(frame);
  button->setTitleByMatch(match);
  button->setSelected(match.isSubscribeValue());
  std::weak_ptr<VXMatchDetailController> weak = self();
  button->setOrderActionBlock([weak](const std::shared_ptr<VXOrderBtn>& tapped) {
    if (auto screen = weak.lock()) screen->orderAction(tapped);
  });
  header_->addSubview(button);
  return button;
}

// Lays the streams out in rows of up to three and returns the y below the last row. Needs at least
// one stream.
double VXMatchDetailController::buildStreamButtons(double y, double W, int32_t state) {
  header_->addSubview(detailLine(Rect(0, y, W, 1)));
  const double rowTop = y + 16;
  const size_t count = pids_.size();
  const size_t columns = std::min<size_t>(count, 3);
  // Shares the free width equally around the columns. On a width of 375, three buttons give (375 -
  // 300) / 4 = 18.75 and two give 175 / 3, about 58.3.
  const float gap = (static_cast<float>(W) - 100.0f * static_cast<float>(columns)) / static_cast<float>(columns + 1);
  std::weak_ptr<VXMatchDetailController> weak = self();
  // Drops the buttons of a former header, so that headerViewRefresh enables only those on screen.
  narrateBtnArray_.clear();
  for (size_t i = 0; i < count; ++i) {
    const VXVideoInfo& stream = pids_[i];
    auto button = Button::buttonWithType(platform::ButtonType::Custom);
    button->setFrame(Rect(gap + (gap + 100) * static_cast<double>(i % columns),
                          rowTop + 56 * static_cast<double>(i / columns), 100, 36));
    button->setTitle(stream.videoDesc().empty() ? std::string(kDefaultStreamTitle) : stream.videoDesc(),
                     platform::ControlStateNormal);
    button->setAdjustsImageWhenHighlighted(false);
    const bool live = stream.type() == VXVideoInfo::kTypeLive;
    const std::string images = live ? "match_live_frame_stream" : "match_live_frame_playback";
    button->setBackgroundImage(streamButtonImage(images), platform::ControlStateNormal);
    button->setBackgroundImage(streamButtonImage(images + "_select"), platform::ControlStateSelected);
    button->setBackgroundImage(streamButtonImage(images + "_disable"), platform::ControlStateDisabled);
    const bool withoutId = !hasText(stream.videoId());
    // A recording needs an id, and a live stream needs the match to have started.
    // headerViewRefresh enables the live ones when the state becomes 1.
    button->setEnabled(!((!live && withoutId) || (live && state == 0)));
    button->setTitleColor(detailColor("#1990ff"), platform::ControlStateNormal);
    button->setTitleColor(Color::whiteColor(), platform::ControlStateSelected);
    button->setTitleColor(Color::colorWithWhite(0.83f, 1), platform::ControlStateDisabled);
    button->titleLabel()->setFont(Font::systemFontOfSize(12));
    button->setTitleEdgeInsets(platform::EdgeInsets{10, 0, 0, 0});
    // The tag carries the index into pids_; addPlayInfo and narrateAction turn it back.
    button->setTag(kStreamButtonTagBase + static_cast<int64_t>(i));
    // The button holds this handler, so a strong pointer to itself would keep it alive for good.
    std::weak_ptr<Button> weakButton = button;
    button->addTarget(
        this,
        [weak, weakButton](platform::Control&) {
          auto screen = weak.lock();
          auto tapped = weakButton.lock();
          if (screen && tapped) screen->narrateAction(tapped);
        },
        platform::ControlEventTouchUpInside);
    header_->addSubview(button);
    narrateBtnArray_.push_back(button);
  }
  // Rounds up to full rows of 56 points: four streams in three columns give 3 / 3 + 1 = 2 rows, so
  // 112 points.
  return rowTop + 56 * static_cast<double>((count - 1) / columns + 1);
}

// -------------------------------------------------------------------- player

void VXMatchDetailController::addPlayInfo() {
  // Picks the first stream with an id as the default; the text stays empty when there is none, and
  // headerViewRefresh then shows the player's error.
  std::string playId;
  for (size_t i = 0; i < pids_.size(); ++i) {
    if (!hasText(pids_[i].videoId())) continue;
    playId = *pids_[i].videoId();
    auto tagged = header_ ? header_->viewWithTag(kStreamButtonTagBase + static_cast<int64_t>(i)) : nullptr;
    // Remembered even while the button is disabled. Before the start it is not marked as selected;
    // headerViewRefresh does that once the match is live.
    selectedNarrrateBtn_ = std::dynamic_pointer_cast<Button>(tagged);
    if (selectedNarrrateBtn_ && selectedNarrrateBtn_->isEnabled()) selectedNarrrateBtn_->setSelected(true);
    break;
  }
  if (!player_ || !match_) return;
  VXPlayerInfo info;
  // Only an ended match counts as recorded; other states are played as live.
  info.setIsLive(match_->matchStateValue() != 2);
  info.setPlayId(playId);
  info.setTitle(match_->name().value_or(""));
  info.setPlayType(VXPlayerInfo::kPlayTypeMatch);
  player_->setPlayInfo(info);
}

// Adds a player to a screen already showing: it starts just above the top edge and slides down,
// pushing the table along. Does nothing if there is one.
void VXMatchDetailController::showPlayer() {
  if (player_) return;
  const double W = detailScreenWidth();
  const double height = W * kPlayerHeightShare;
  player_ = VXPlayerView::make(Rect(0, -height, W, height));
  if (!player_) return;
  auto keep = self();
  std::weak_ptr<VXMatchDetailController> weak = keep;
  player_->setDelegate(std::weak_ptr<VXPlayerControllerDelegate>(keep));
  view()->addSubview(player_);

  // Has to come before playInfo() is read, since it puts the default stream's id there.
  addPlayInfo();
  player_->showPlayError(false);
  const auto info = player_->playInfo();
  player_->loadPlayerWithVid(info ? info->playId() : std::string());

  if (auto navigation = navigationController()) navigation->setNavigationBarHidden(true, true);
  // The bar was placed for a screen without a player, so it is taken off and shown again with the
  // player flag set.
  if (reviewView_) {
    reviewView_->removeFromSuper();
    reviewView_->textViewShowView(keep, std::weak_ptr<VXSportReviewsDelegate>(keep), false, true, true);
  }
  View::animateWithDuration(kShowPlayerSeconds, [weak, W, height] {
    auto screen = weak.lock();
    if (!screen) return;
    if (screen->reviewView_) screen->reviewView_->moveToBottom();
    if (screen->player_) {
      screen->player_->setFrame(Rect(0, 0, W, height));
      // Changed in the same animation as the player's frame, so the table's top moves with the
      // player's lower edge.
      screen->mtbTopConstraint_->setConstant(VXUISetting::VX_height(*screen->player_));
    }
  });
}

void VXMatchDetailController::narrateAction(const std::shared_ptr<Button>& button) {
  // Tapping the chosen stream again does nothing, so playback is not restarted.
  if (!button || button == selectedNarrrateBtn_) return;
  const std::optional<std::string> caption = button->currentTitle();
  // The caption is reported only together with a screen title; if either is missing, an empty
  // caption goes out under the page name.
  if (hasText(caption) && !title().empty()) {
    AppAnalyticsDispatcher::selectCommentaryEventWithName(*caption, title());
  } else {
    AppAnalyticsDispatcher::selectCommentaryEventWithName("", kPageName);
  }
  // Tags below the first stream's wrap around and fall outside the list.
  const uint64_t index = static_cast<uint64_t>(button->tag() - kStreamButtonTagBase);
  if (index >= pids_.size()) return;
  if (selectedNarrrateBtn_) selectedNarrrateBtn_->setSelected(false);
  button->setSelected(true);
  selectedNarrrateBtn_ = button;
  // Without a player only the selection moves.
  if (player_) {
    player_->showPlayError(false);
    player_->loadPlayerWithVid(pids_[index].videoId().value_or(""));
  }
}

// Turns are ignored while the screen is covered, while the comment bar reports isTop, or when
// there is no player.
void VXMatchDetailController::rotatePlayer(const platform::Notification&) {
  if (isleaveMatchDetailView_ || (reviewView_ && reviewView_->isTop()) || !player_) return;
  player_->followDeviceOrientation(platform::Device::orientation());
}

void VXMatchDetailController::changeNewsScreen(bool fullScreen) {
  isFull_ = fullScreen;
  // Lifted above the table and the comment views, which would otherwise cover the full-screen
  // picture.
  if (fullScreen && player_) view()->bringSubviewToFront(player_);
}

void VXMatchDetailController::endPlayer(bool quit) {
  if (!player_) return;
  // Moving the pointer out clears player_ before the player is told to stop. Calls that come back
  // meanwhile find no player, and a second endPlayer does nothing.
  auto player = std::move(player_);
  player->setLeavePlayerView();
  if (quit) player->playWillQuit();
  player->removeFromSuperview();
}

// ------------------------------------------------------------------ leaving

void VXMatchDetailController::backBtnAction() { backAction(); }

void VXMatchDetailController::backAction() {
  // Holds the screen until the end of the method, since popping it may release its last other
  // owner.
  auto keep = self();
  // Player, timers and observer go first, whichever way the screen then leaves.
  endPlayer(true);
  stopPolling();
  platform::NotificationCenter::defaultCenter().removeObserver(this);
  auto navigation = navigationController();
  switch (fromType_) {
    case MatchDetailFromList:
    case 1:
      if (navigation) navigation->popViewControllerAnimated(true);
      break;
    // Opened modally, so it is dismissed, through its navigation controller if it has one.
    case MatchDetailFromNotification:
      if (navigation) {
        navigation->dismissViewControllerAnimated(true);
      } else {
        dismissViewControllerAnimated(true);
      }
      break;
    // Returns to the root rather than one step back, and restores the navigation bar first because
    // the player may have hidden it.
    case MatchDetailFromActivity:
      if (navigation) {
        if (navigation->isNavigationBarHidden()) navigation->setNavigationBarHidden(false, false);
        navigation->popToRootViewControllerAnimated(true);
      }
      break;
    // With an unknown origin the player and polling have stopped, but the screen stays.
    default:
      break;
  }
}

// Ends playback and polling like backAction, but leaves navigation and the rotation observer
// alone.
void VXMatchDetailController::releasePlayer() {
  endPlayer(true);
  stopPolling();
}

// Ends both repeating timers and any start check still waiting. May be called repeatedly, and
// several exits do so.
void VXMatchDetailController::stopPolling() {
  if (checkStartMatchTimer_) {
    checkStartMatchTimer_->invalidate();
    checkStartMatchTimer_.reset();
  }
  if (refreshScoreTimer_) {
    refreshScoreTimer_->invalidate();
    refreshScoreTimer_.reset();
  }
  platform::RunLoop::main().cancelPreviousPerformRequests(this);
}

void VXMatchDetailController::shareViewAppear() { VXUpgradePrompt::show(); }

// --------------------------------------------------------------------- data

void VXMatchDetailController::getMatchDetailData() {
  if (!match_) return;
  std::weak_ptr<VXMatchDetailController> weak = self();
  const auto headerFromCurrentMatch = [weak] {
    auto screen = weak.lock();
    // A failed or empty answer builds the header from the match already held, but only if none
    // exists, so a failed poll does not disturb a good one. isFirstLoad_ stays true, as the
    // first-load work has not run.
    if (screen && !screen->header_) screen->createHeaderView();
  };
  SportsResource::sharedResource()->matchService()->matchDetailsWithID(
      match_->matchId().value_or(""), SportsCachePolicyNetworkOnly, [](const std::shared_ptr<Match>&) {},
      [weak, headerFromCurrentMatch](const std::shared_ptr<Match>& fetched) {
        auto screen = weak.lock();
        if (!screen) return;
        if (!fetched) {
          headerFromCurrentMatch();
          return;
        }
        // Replaces the match as a whole; views already built keep showing the old one until
        // something updates them.
        screen->match_ = fetched;
        // View work is posted to the main loop, and the screen is checked again because it may be
        // gone by then.
        platform::RunLoop::main().async([weak] {
          if (auto s = weak.lock()) s->headerViewRefresh();
        });
      },
      [headerFromCurrentMatch](SportsServiceErrorCode) { headerFromCurrentMatch(); });
}

void VXMatchDetailController::headerViewRefresh() {
  if (!match_) return;
  const int32_t state = match_->matchStateValue();
  // Runs once, on the first successful fetch. Later fetches do not rebuild the header; they only
  // act on the state below.
  if (isFirstLoad_) {
    createHeaderView();
    isFirstLoad_ = false;
    if (state != 0) {
      // createHeaderView has just stored the default stream here through addPlayInfo, so it has to
      // run first.
      const auto info = player_ ? player_->playInfo() : std::nullopt;
      if (info && !info->playId().empty()) {
        player_->showPlayError(false);
        player_->loadPlayerWithVid(info->playId());
      } else {
        // Nothing to play: logged even without a player, then with an empty title.
        play_log_file(kEmptyPlayIdLog, info ? info->title() : std::string());
        if (player_) player_->showPlayError(true);
      }
    } else {
      timingToStartRefreshMatchStatus();
    }
  }
  if (state == 1) {
    // Once live, the start check has done its work. A dated check that has already fired left this
    // repeating timer behind.
    if (checkStartMatchTimer_) {
      checkStartMatchTimer_->invalidate();
      checkStartMatchTimer_.reset();
    }
    // These were disabled if the header was built in state 0.
    for (const auto& button : narrateBtnArray_) button->setEnabled(true);
    if (selectedNarrrateBtn_) selectedNarrrateBtn_->setSelected(true);
    if (match_->isVsValue() == 1) timerToRefreshScore();
    const platform::Value liveinfo = match_->liveinfo();
    // A player slides in only while the screen is showing; otherwise viewDidAppear opens it on
    // return.
    if (liveinfo.isObject() && liveinfo.size() > 0 && !player_ && viewDidDisApper_) showPlayer();
  } else if (state == 2) {
    // An ended match changes no more: the start check has nothing to wait for.
    if (checkStartMatchTimer_) {
      checkStartMatchTimer_->invalidate();
      checkStartMatchTimer_.reset();
    }
    platform::RunLoop::main().cancelPreviousPerformRequests(this, kStartCheckSelector);
  }
}

void VXMatchDetailController::timingToStartRefreshMatchStatus() {
  if (!match_) return;
  const auto start = VXUtitiesMethod::dateFromString(match_->matchTime().value_or(""), kMatchTimeFormat);
  // A start time that cannot be read counts as now, which leads to the shortest delay.
  const double toStart = start ? start->timeIntervalSinceNow() : 0.0;
  // A start 7200 seconds away is checked after 7200 - kMatchReminderLeadTime seconds, if that
  // exceeds the minimum. A start already past gives a negative number and is lifted to
  // kMinimumStartCheckDelay.
  const double delay = std::max(toStart - kMatchReminderLeadTime, kMinimumStartCheckDelay);
  std::weak_ptr<VXMatchDetailController> weak = self();
  // A date, not a delay: a clock set meanwhile moves the check with the start.
  auto& loop = platform::RunLoop::main();
  loop.performAtDate(this, kStartCheckSelector, loop.now() + delay, [weak] {
    if (auto screen = weak.lock()) screen->timeToCheckMatchState();
  });
}

// Goes from the single dated check to repeated fetching, which lasts until headerViewRefresh sees
// state 1 or 2. The old timer is ended first so that two do not poll side by side.
void VXMatchDetailController::timeToCheckMatchState() {
  if (checkStartMatchTimer_) checkStartMatchTimer_->invalidate();
  std::weak_ptr<VXMatchDetailController> weak = self();
  checkStartMatchTimer_ = platform::Timer::scheduledTimer(kStartCheckInterval, true, [weak](platform::Timer&) {
    if (auto screen = weak.lock()) screen->getMatchDetailData();
  });
}

void VXMatchDetailController::timerToRefreshScore() {
  // Ending the previous timer keeps repeated refreshes in state 1 from adding up pollers.
  if (refreshScoreTimer_) refreshScoreTimer_->invalidate();
  std::weak_ptr<VXMatchDetailController> weak = self();
  refreshScoreTimer_ = platform::Timer::scheduledTimer(kScoreInterval, true, [weak](platform::Timer&) {
    if (auto screen = weak.lock()) screen->getScoreDetailData();
  });
}

void VXMatchDetailController::getScoreDetailData() {
  if (!match_) return;
  // Only the label is captured, weakly: a reply that comes after the header or the screen is gone
  // changes nothing.
  std::weak_ptr<Label> label = scoreL_;
  SportsResource::sharedResource()->matchService()->liveMatchStatusWithIDArray(
      {match_->matchId().value_or("")},
      [label](const std::optional<SportsList<Match>>& matches) {
        // One id was asked for, so only the first match is read. An empty or null answer leaves
        // the old score standing.
        if (!matches || matches->empty() || !matches->front()) return;
        const std::string text =
            VXMatchSides::ofMatch(*matches->front(), VXMatchSides::UntypedMatches::AwayLeft).scoreText();
        platform::RunLoop::main().async([label, text] {
          if (auto l = label.lock()) l->setText(text);
        });
      },
      nullptr);
}

void VXMatchDetailController::getMatchNewsData() {
  if (!match_) return;
  std::weak_ptr<VXMatchDetailController> weak = self();
  SportsResource::sharedResource()->newService()->newsDescriptorsWithChannelType(
      kRelatedNewsChannelType, match_->matchId().value_or(""), 0, kRelatedNewsPageSize, SportsCachePolicyNetworkOnly,
      nullptr,
      [weak](const std::optional<SportsList<NewsDescriptor>>& news) {
        auto screen = weak.lock();
        if (!screen || !news || news->empty()) return;
        // Appends, so calling this method twice would list the same news twice; viewDidLoad calls
        // it once.
        screen->matchNewsArray_.insert(screen->matchNewsArray_.end(), news->begin(), news->end());
        platform::RunLoop::main().async([weak] {
          auto s = weak.lock();
          if (!s) return;
          // Needed when the header was built first and hid the title for lack of news.
          if (s->newsTitleView_ && !s->matchNewsArray_.empty()) s->newsTitleView_->setHidden(false);
          if (s->mTb_) s->mTb_->reloadData();
        });
      },
      nullptr);
}

// ----------------------------------------------------------------- comments

void VXMatchDetailController::requestReviewsNum() {
  if (!match_ || !match_->matchId()) return;
  auto& manager = VXReplyDataManager::instance();
  // The reply manager is shared by the app, so the topic must be set before requestTopicId;
  // otherwise the count would belong to whatever was set before.
  manager.setTopicSourceID(std::to_string(platform::integerValueOfText(*match_->matchId())));
  manager.setCurrentSourceName(match_->name());
  std::weak_ptr<VXMatchDetailController> weak = self();
  manager.requestTopicId([weak](bool found) {
    auto screen = weak.lock();
    const auto& count = VXReplyDataManager::instance().currentNum();
    if (screen && found && count && screen->reviewView_) screen->reviewView_->showReviesNumber(true, *count);
  });
}

void VXMatchDetailController::pushBtnClick(platform::TextView& textView) {
  posting_->pushBtnClick(textView);
  bringCommentsToFront();
}

void VXMatchDetailController::hideView() { bringCommentsToFront(); }

// The order matters: each view is lifted over the one before, so the player ends up lowest, then
// the comments, then the bar. A view whose parent is not this screen's root is left where it is.
void VXMatchDetailController::bringCommentsToFront() {
  auto root = view();
  if (player_ && player_->superview() == root) root->bringSubviewToFront(player_);
  if (commentView_ && commentView_->superview() == root) root->bringSubviewToFront(commentView_);
  if (reviewView_ && reviewView_->mBackView() && reviewView_->mBackView()->superview() == root) {
    root->bringSubviewToFront(reviewView_->mBackView());
  }
}

// The same two steps viewWillDisappear takes; the player stays loaded on the screen.
void VXMatchDetailController::playPause() {
  if (!player_) return;
  player_->playerPause();
  player_->setWillDisappear();
}

void VXMatchDetailController::unLoginBtn() { posting_->unLoginBtn(); }

void VXMatchDetailController::refreshUpButton() {
  if (reviewView_) reviewView_->refreshUpButton();
}

// -------------------------------------------------------------- subscription

void VXMatchDetailController::orderAction(const std::shared_ptr<VXOrderBtn>& button) {
  if (!button || !match_) return;
  // Flipped at once so the tap shows; the completion flips it back if the change fails.
  button->setSelected(!button->selected());
  // The completion reports the match that was tapped, even if a poll has replaced match_ by then.
  const auto match = match_;
  std::weak_ptr<VXOrderBtn> weakButton = button;
  // The reminders are kept with the subscription; then the notification.
  VXMatchSubscription::toggle(match, title(), [match, weakButton](bool succeeded, bool) {
    if (!succeeded) {
      if (auto b = weakButton.lock()) b->setSelected(!b->selected());
      return;
    }
    // Posted only after success, so listeners do not hear of a change that was undone.
    VXMatchSubscription::postChange(match);
  });
}

// ------------------------------------------------------------ related news

int64_t VXMatchDetailController::tableViewNumberOfRowsInSection(platform::TableView&, int64_t) {
  return static_cast<int64_t>(matchNewsArray_.size());
}

std::shared_ptr<platform::TableViewCell> VXMatchDetailController::tableViewCellForRowAtIndexPath(
    platform::TableView& tableView, const platform::IndexPath& indexPath) {
  auto cell =
      std::dynamic_pointer_cast<VXNewsListTableCell>(tableView.dequeueReusableCellWithIdentifier(kNewsCellIdentifier));
  if (!cell) {
    cell = std::make_shared<VXNewsListTableCell>(platform::TableViewCellStyle::Default, kNewsCellIdentifier);
    // Set only on a new cell; a reused one already has it.
    cell->setSelectionStyle(platform::TableViewCellSelectionStyle::None);
  }
  const auto row = static_cast<size_t>(indexPath.row);
  // A row beyond the list gets a null model instead of a read past the end.
  cell->setModel(row < matchNewsArray_.size() ? matchNewsArray_[row] : nullptr);
  return cell;
}

double VXMatchDetailController::tableViewEstimatedHeightForRowAtIndexPath(platform::TableView&,
                                                                         const platform::IndexPath&) {
  return kEstimatedNewsRowHeight;
}

double VXMatchDetailController::tableViewHeightForRowAtIndexPath(platform::TableView&,
                                                                const platform::IndexPath& indexPath) {
  const auto row = static_cast<size_t>(indexPath.row);
  // Uses the same item and the same null fallback as the cell, so height and content match.
  return VXNewsListTableCell::coculationCellHeightWithData(row < matchNewsArray_.size() ? matchNewsArray_[row]
                                                                                         : nullptr);
}

void VXMatchDetailController::tableViewDidSelectRowAtIndexPath(platform::TableView&,
                                                               const platform::IndexPath& indexPath) {
  const auto row = static_cast<size_t>(indexPath.row);
  if (row >= matchNewsArray_.size() || !matchNewsArray_[row]) return;
  auto keep = self();
  const std::shared_ptr<NewsDescriptor> item = matchNewsArray_[row];
  // Set before the push, so that viewDidAppear passes it to the player when the user returns.
  isPushNewsView_ = true;
  auto page = std::make_shared<VXNewsDetailViewController>(item->newsId().value_or(""),
                                                           static_cast<uint64_t>(item->kindValue()), false);
  page->setNewsSmallImageURL(item->smallImageURL().value_or(""));
  const std::string matchName = match_ ? match_->name().value_or("") : std::string();
  AppAnalyticsDispatcher::readMatchRelatedNewsEventWithID(item->newsId().value_or(""),
                                                          match_ ? match_->matchId().value_or("") : std::string(),
                                                          platform::formatText(kRelatedNewsPageFormat, matchName));
  if (auto navigation = navigationController()) navigation->pushViewController(page, true);
}

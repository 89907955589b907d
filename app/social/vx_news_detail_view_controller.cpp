/*
 * Shows one news item with its related news and comment bar, and reuses the same page when a
 * related row is chosen. requestData fetches the item named by vid_ and type_, refreshSubView
 * rebuilds the header and the bar for it, and a second request fills the related rows. Results
 * reach the views through the main loop and hold the page weakly, so a late answer does nothing
 * once the page has gone. Comment actions are handed to posting_, and the player is reached
 * through the header that owns it.
 */
#include "app/social/vx_news_detail_view_controller.h"

#include "app/analytics/app_analytics_dispatcher.h"
#include "app/analytics/or_analytics.h"
#include "app/data/sports_resource.h"
#include "app/social/vx_relation_news_table_cell.h"
#include "app/social/vx_sport_reviews_view_controller.h"
#include "app/views/vx_reply_data_manager.h"
#include "app/views/vx_ui_setting.h"
#include "app/views/vx_upgrade_prompt.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/format.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/progress_overlay.h"

using platform::Rect;

VXNewsDetailViewController::VXNewsDetailViewController(std::string vid, uint64_t newsType, bool notifyFlag)
    : vid_(std::move(vid)), type_(newsType), isNotify_(notifyFlag) {}

VXNewsDetailViewController::~VXNewsDetailViewController() {
  // The observer was registered with this raw pointer as its key, so it must be gone before the
  // object is.
  platform::NotificationCenter::defaultCenter().removeObserver(this);
  // Covers a page released without backBtnAction; after that method the header is already null and
  // this is skipped.
  if (headerView_) headerView_->quitPlayer();
}

// Needs a shared_ptr that already owns the page, so it can't be used in the constructor or the
// destructor.
std::shared_ptr<VXNewsDetailViewController> VXNewsDetailViewController::self() {
  return std::static_pointer_cast<VXNewsDetailViewController>(shared_from_this());
}

// The result changes with the header: it is null before the first item has loaded, for an item
// without a video, and after quitPlayer. Callers ask again each time instead of keeping it.
std::shared_ptr<VXPlayerView> VXNewsDetailViewController::player() const {
  return headerView_ ? headerView_->newsplayer() : nullptr;
}

// ------------------------------------------------------------------ set-up

void VXNewsDetailViewController::viewDidLoad() {
  VXViewController::viewDidLoad();
  // The handlers below are kept by the page's own buttons and by the notification centre. A strong
  // reference in them would keep the page alive and its destructor from running.
  std::weak_ptr<VXNewsDetailViewController> weak = self();
  // Must exist before requestData is called, because refreshSubView hands it the new comment bar.
  posting_ = VXCommentPosting::create(VXReplyDataManager::SourceTypeNews, weak,
                                      VXCommentPosting::AlertHandling::OnDismiss);

  setTitle(kTitle);
  isleaveDetailPage_ = false;
  if (const auto& back = backButton()) {
    // A long press on the back button goes straight to the root page; backToRootView ignores it on
    // a page opened with the notify flag.
    back->addGestureRecognizer(std::make_shared<platform::LongPressGestureRecognizer>(
        [weak](platform::GestureRecognizer&) {
          if (auto page = weak.lock()) page->backToRootView();
        }));
  }

  shareButton_ = platform::Button::buttonWithType(platform::ButtonType::Custom);
  shareButton_->setFrame(Rect(0, 0, 30, 30));
  shareButton_->setImage(platform::Image::imageNamed(kShareImage), platform::ControlStateNormal);
  shareButton_->addTarget(
      this,
      [weak](platform::Control&) {
        if (auto page = weak.lock()) page->shareViewControllerAppear();
      },
      platform::ControlEventTouchUpInside);
  navigationItem()->setRightBarButtonItem(std::make_shared<platform::BarButtonItem>(shareButton_));

  platform::NotificationCenter::defaultCenter().addObserver(
      this, platform::Device::kOrientationDidChangeNotification, nullptr,
      [weak](const platform::Notification& notification) {
        if (auto page = weak.lock()) page->rotatePlayer(notification);
      });

  // With the notify flag set, a close button takes the left place in the bar. It runs
  // backBtnAction, which dismisses such a page instead of popping it.
  if (isNotify_) {
    closeButton_ = platform::Button::buttonWithType(platform::ButtonType::Custom);
    closeButton_->setFrame(Rect(0, 0, 40, 30));
    closeButton_->setTitle(std::string(kCloseTitle), platform::ControlStateNormal);
    closeButton_->addTarget(
        this,
        [weak](platform::Control&) {
          if (auto page = weak.lock()) page->backBtnAction();
        },
        platform::ControlEventTouchUpInside);
    navigationItem()->setLeftBarButtonItem(std::make_shared<platform::BarButtonItem>(closeButton_));
  }
  requestData();
}

// ------------------------------------------------------------------ loading

void VXNewsDetailViewController::requestData() {
  // Each way out of the request must take this overlay down again: an item, a null item or an
  // error. That is why hideOverlay is shared by all three.
  platform::ProgressOverlay::showOnView(*view(), true);
  std::weak_ptr<VXNewsDetailViewController> weak = self();
  const auto hideOverlay = [weak] {
    if (auto page = weak.lock()) platform::ProgressOverlay::hideForView(*page->view(), true);
  };
  SportsResource::sharedResource()->newService()->newsDetailsWithID(
      vid_, type_, SportsCachePolicyNetworkOnly, nullptr,
      [weak, hideOverlay](const std::shared_ptr<News>& news) {
        auto page = weak.lock();
        if (!page) return;
        if (!news) {
          platform::RunLoop::main().async(hideOverlay);
          return;
        }
        // The model changes at once but the views follow on a later turn of the main loop, so for
        // a moment newsModel_ is newer than the header on screen.
        page->newsModel_ = news;
        // The item is captured itself, so the views are built from this answer even if newsModel_
        // has been replaced by then.
        platform::RunLoop::main().async([weak, news, hideOverlay] {
          hideOverlay();
          if (auto p = weak.lock()) p->refreshSubView(news);
        });
        // Asked after the refresh has been queued. The related rows are queued later still, so the
        // header whose label they reveal has been built by the time they arrive.
        page->requestRelatedNews(news);
      },
      [hideOverlay](SportsServiceErrorCode) { platform::RunLoop::main().async(hideOverlay); });
}

void VXNewsDetailViewController::requestRelatedNews(const std::shared_ptr<News>& news) {
  std::weak_ptr<VXNewsDetailViewController> weak = self();
  // The service looks related news up by the item's video id.
  SportsResource::sharedResource()->newService()->relatedNewsDescriptorsWithID(
      news->videoID().value_or(""), type_, SportsCachePolicyNetworkOnly, nullptr,
      [weak](const std::optional<SportsList<NewsDescriptor>>& related) {
        // With nothing related, the new header's label simply stays hidden.
        if (!related || related->empty()) return;
        // Copied because the callback's reference need not last until the queued block runs.
        const SportsList<NewsDescriptor> entries = *related;
        platform::RunLoop::main().async([weak, entries] {
          auto page = weak.lock();
          if (!page) return;
          if (page->headerView_) page->headerView_->showPromptLabel();
          page->relevantNewsArray_ = entries;
          if (page->tableView_) page->tableView_->reloadData();
        });
      },
      nullptr);
}

// Runs for the first item and again for each related item opened in place. The table is built once
// and kept; the header and the comment bar are made anew, because the header measures itself for
// one item only.
void VXNewsDetailViewController::refreshSubView(const std::shared_ptr<News>& news) {
  auto keep = self();
  if (headerView_) {
    // The old player has to be ended before its header is dropped, or it would be left without an
    // owner to stop it.
    if (headerView_->newsplayer()) headerView_->quitPlayer();
    headerView_.reset();
  }
  if (tableView_) {
    // A reused table may still be scrolled down to the row that was tapped, so the new item starts
    // from the top.
    tableView_->setContentOffset(platform::Point{0, 0});
  } else {
    tableView_ = std::make_shared<platform::TableView>();
    tableView_->setDelegate(std::weak_ptr<platform::TableViewDelegate>(keep));
    tableView_->setDataSource(std::weak_ptr<platform::TableViewDataSource>(keep));
    tableView_->setSeparatorStyle(platform::TableViewCellSeparatorStyle::None);
    tableView_->setShowsVerticalScrollIndicator(false);
    tableView_->setTableFooterView(platform::Button::buttonWithType(platform::ButtonType::Custom));
    // Without this, constraints made from the view's frame would conflict with the ones added
    // below.
    tableView_->setTranslatesAutoresizingMaskIntoConstraints(false);
    view()->addSubview(tableView_);
    // The comment bar takes the 50 points below the table.
    const std::map<std::string, std::shared_ptr<platform::View>> views = {{"_tableView", tableView_}};
    VXUISetting::constraintsWithVFL(*view(), "H:|[_tableView]|", views);
    VXUISetting::constraintsWithVFL(*view(), "V:|[_tableView]-50-|", views);
    view()->setNeedsLayout();
  }

  headerView_ = VXNewsDetailHeaderView::create(Rect(), news);
  headerView_->setDelegate(std::weak_ptr<VXNewsDetailHeaderViewDelegate>(keep));
  // Comes after create, which sized the labels for this same item but left the title, time and
  // text empty.
  headerView_->refreshView(news);
  // Set once the header has its final frame, since a table view takes the header's height from
  // that frame.
  tableView_->setTableHeaderView(headerView_);

  // The bar of the previous item leaves the screen with it.
  if (reviewView_) reviewView_->removeFromSuper();
  reviewView_ = VXSportReviews::create();
  reviewView_->addKeyBoardNSNotification();
  reviewView_->textViewShowView(keep, std::weak_ptr<VXSportReviewsDelegate>(keep), false, false, false);
  // Comment actions must now go to the new bar; the previous one has just left the screen.
  posting_->setBar(reviewView_);

  // The count of the item now shown, also on the first visit.
  requestReviewsNum();
}

void VXNewsDetailViewController::requestReviewsNum() {
  // The first viewDidAppear can come before the item has loaded. Nothing is asked then, and
  // refreshSubView calls here again once there is an item.
  if (!newsModel_ || !newsModel_->newsId()) return;
  auto& manager = VXReplyDataManager::instance();
  // The manager is shared, so the item's id and title must be in place before requestTopicId is
  // called.
  manager.setTopicSourceID(newsModel_->newsId());
  manager.setCurrentSourceName(newsModel_->title());
  std::weak_ptr<VXNewsDetailViewController> weak = self();
  manager.requestTopicId([weak](bool stored) {
    auto page = weak.lock();
    // The count is read from the shared manager when the answer comes. It is shown only if the
    // page and its bar still exist, the request reported success and a count is present.
    const auto& count = VXReplyDataManager::instance().currentNum();
    if (!page || !stored || !count || !page->reviewView_) return;
    page->reviewView_->showReviesNumber(true, *count);
  });
}

// ------------------------------------------------------- on and off screen

void VXNewsDetailViewController::viewDidAppear(bool animated) {
  VXViewController::viewDidAppear(animated);
  ORAnalytics::pageDidAppear(kPageName);
  // Asked again on each return, as the number of comments may have changed while another page was
  // on top.
  requestReviewsNum();
  isleaveDetailPage_ = false;
  if (auto p = player()) p->setWillappear(false);
  // Pairs with the removal in viewWillDisappear; on the first visit there is usually no bar yet,
  // and refreshSubView registers it instead.
  if (reviewView_) reviewView_->addKeyBoardNSNotification();
}

void VXNewsDetailViewController::viewWillDisappear(bool animated) {
  VXViewController::viewWillDisappear(animated);
  // From here rotatePlayer ignores device turns, so a player on a covered page doesn't react to
  // them. viewDidAppear clears the flag.
  isleaveDetailPage_ = true;
  if (auto p = player()) {
    p->playerPause();
    p->setWillDisappear();
  }
  // Taken off only when the page is being covered and will come back. A page leaving through
  // backBtnAction has already removed its bar.
  if (!isMovingFromParentViewController() && reviewView_) reviewView_->removeKeyBoardNSNotification();
  ORAnalytics::pageWillDisappear(kPageName);
}

bool VXNewsDetailViewController::prefersStatusBarHidden() const {
  // Follows the player's state on each query; changeScreen asks the system to query again after
  // the header has moved the player.
  auto p = player();
  return p && p->isFullScreen();
}

void VXNewsDetailViewController::changeScreen() { setNeedsStatusBarAppearanceUpdate(); }

void VXNewsDetailViewController::rotatePlayer(const platform::Notification&) {
  // A device turn is also ignored while the comment bar reports that it is on top.
  if (reviewView_ && reviewView_->isTop()) return;
  if (isleaveDetailPage_) return;
  auto p = player();
  if (!p) return;
  p->followDeviceOrientation(platform::Device::orientation());
}

// ------------------------------------------------------------------ leaving

void VXNewsDetailViewController::backBtnAction() {
  // Popping or dismissing can release the last outside reference, so the page holds itself until
  // the method ends.
  auto keep = self();
  // The player ends before the header is reset below, because the header is the only way to reach
  // it.
  if (headerView_) headerView_->quitPlayer();
  if (reviewView_) {
    reviewView_->removeFromSuper();
    reviewView_.reset();
  }
  headerView_.reset();
  auto navigation = navigationController();
  // A page with the notify flag was presented, so it is dismissed, through its navigation
  // controller if it has one. Other pages were pushed and are popped.
  if (isNotify_) {
    if (navigation) {
      navigation->dismissViewControllerAnimated(true);
    } else {
      dismissViewControllerAnimated(true);
    }
  } else if (navigation) {
    navigation->popViewControllerAnimated(true);
  }
}

void VXNewsDetailViewController::backToRootView() {
  if (isNotify_) return;
  if (auto navigation = navigationController()) navigation->popToRootViewControllerAnimated(true);
}

void VXNewsDetailViewController::shareViewControllerAppear() { VXUpgradePrompt::show(); }

// ---------------------------------------------------------------- comments

void VXNewsDetailViewController::pushBtnClick(platform::TextView& textView) { posting_->pushBtnClick(textView); }

// Like the other comment actions, this needs the posting_ object made in viewDidLoad.
void VXNewsDetailViewController::unLoginBtn() { posting_->unLoginBtn(); }

void VXNewsDetailViewController::pauseNewsPlay() {
  // A header can exist without a player, and a picture item has nothing to pause, so the item's
  // kind, the player and its state are checked in turn.
  if (!headerView_ || !newsModel_ || newsModel_->kindValue() != VXNewsDetailHeaderView::kVideoNewsKind) return;
  auto p = player();
  if (p && p->isPlaying()) p->playerPause();
}

void VXNewsDetailViewController::pushReviewsViewController() {
  auto navigation = navigationController();
  if (!navigation) return;
  auto page = std::make_shared<VXSportReviewsViewController>();
  // The page is told just the kind of source; the item's id and title were given to the shared
  // manager by requestReviewsNum.
  page->setCommentsSourceType(VXReplyDataManager::SourceTypeNews);
  navigation->pushViewController(page, true);
}

void VXNewsDetailViewController::showReviewsErrorAlert() { posting_->showReviewsErrorAlert(); }

void VXNewsDetailViewController::showAlertView() { posting_->showAlertView(); }

void VXNewsDetailViewController::showAlertTextLengthView() { posting_->showAlertTextLengthView(); }

// ------------------------------------------------------------ related rows

int64_t VXNewsDetailViewController::tableViewNumberOfRowsInSection(platform::TableView&, int64_t) {
  return static_cast<int64_t>(relevantNewsArray_.size());
}

std::shared_ptr<platform::TableViewCell> VXNewsDetailViewController::tableViewCellForRowAtIndexPath(
    platform::TableView& tableView, const platform::IndexPath& indexPath) {
  auto cell = std::dynamic_pointer_cast<VXRelationNewsTableCell>(
      tableView.dequeueReusableCellWithIdentifier(VXRelationNewsTableCell::kReuseIdentifier));
  // No cell class is registered for this table, so the queue is empty at first and cells are made
  // here. The selection style is set once and stays with a reused cell.
  if (!cell) {
    cell = std::make_shared<VXRelationNewsTableCell>(platform::TableViewCellStyle::Default,
                                                     VXRelationNewsTableCell::kReuseIdentifier);
    cell->setSelectionStyle(platform::TableViewCellSelectionStyle::None);
  }
  const auto row = static_cast<size_t>(indexPath.row);
  // A row past the end of the list gets a null model instead of reading outside the array.
  cell->setModel(row < relevantNewsArray_.size() ? relevantNewsArray_[row] : nullptr);
  cell->updateConstraints();
  return cell;
}

double VXNewsDetailViewController::tableViewHeightForRowAtIndexPath(platform::TableView&,
                                                                    const platform::IndexPath&) {
  return VXRelationNewsTableCell::kRowHeight;
}

void VXNewsDetailViewController::tableViewDidSelectRowAtIndexPath(platform::TableView& tableView,
                                                                  const platform::IndexPath& indexPath) {
  auto keep = self();
  tableView.deselectRowAtIndexPath(indexPath, true);
  const auto row = static_cast<size_t>(indexPath.row);
  if (row >= relevantNewsArray_.size()) return;
  // A shared copy keeps the entry alive even if the list is replaced.
  const std::shared_ptr<NewsDescriptor> entry = relevantNewsArray_[row];
  // Taken from the item being left, since the event names the page on which the row was tapped.
  const std::string shownTitle = newsModel_ ? newsModel_->title().value_or("") : std::string();
  AppAnalyticsDispatcher::readRelatedNewsWithID(entry->newsId().value_or(""), indexPath.row,
                                                platform::formatText(kRelatedPageNameFormat, shownTitle));
  // The old header stays on screen until the new item arrives, so a playing video would otherwise
  // run on during the load.
  pauseNewsPlay();
  // requestData reads vid_ and type_, so both are set first. The page loads the new item in place
  // and pushes nothing, so going back leaves for the page before this one, not for the previous
  // item.
  vid_ = entry->newsId().value_or("");
  type_ = static_cast<uint64_t>(entry->kindValue());
  requestData();
}

/*
 * Implements the pull-down header and the load-more footer of a scroll view, on top of a shared
 * component that shows a title and images for each state. The scroll view's callbacks move each
 * control through its states, and entering the refreshing state runs the stored block; the owner
 * calls endRefreshing when its work is done. Both controls change the scroll view's content inset
 * and remember their own share in insetAdded_, so that they can take back exactly that much and
 * leave other insets alone.
 */
#include "platform/ui/refresh_control.h"

#include <algorithm>

namespace platform {

// ----------------------------------------------------------------- component

RefreshComponent::RefreshComponent(double height)
    : View(Rect(0, 0, 0, height)), stateLabel_(std::make_shared<Label>()), gifView_(std::make_shared<ImageView>()) {
  stateLabel_->setTextAlignment(TextAlignment::Center);
  stateLabel_->setFont(Font::boldSystemFontOfSize(14));
}

// Null when the component has no superview or sits in a view that is not a scroll view; callers
// check for this.
std::shared_ptr<ScrollView> RefreshComponent::scrollView() const {
  return std::dynamic_pointer_cast<ScrollView>(superview());
}

// Runs on each move, so the checks keep the label and the image view from being added twice.
void RefreshComponent::didMoveToSuperview() {
  if (stateLabel_->superview().get() != this) addSubview(stateLabel_);
  if (gifView_->superview().get() != this) addSubview(gifView_);
  if (scrollView()) placeInScrollView();
}

void RefreshComponent::layoutSubviews() {
  const Size size = bounds().size;
  stateLabel_->setFrame(Rect(0, 0, size.width, size.height));
  const double side = std::min(40.0, size.height);
  // At 320 by 50 the image side is 40. With the label hidden, x is (320 - 40) / 2 = 140; with it
  // shown, x is 160 - 100 - 40 = 20, to the left of the centred text.
  const double x = stateLabel_->isHidden() ? (size.width - side) / 2 : size.width / 2 - 100 - side;
  gifView_->setFrame(Rect(x, (size.height - side) / 2, side, side));
}

void RefreshComponent::runBlock() {
  if (!block_) return;
  // Running a copy keeps the block alive if it is replaced during the call. The reference below
  // does the same for the component if the block removes it from its view.
  auto block = block_;  // the block may replace itself
  auto keep = weak_from_this().lock();
  block();
}

void RefreshComponent::setImagesForState(std::vector<std::shared_ptr<Image>> images, double duration, int state) {
  images.erase(std::remove(images.begin(), images.end(), nullptr), images.end());
  // Null images are gone by now. A duration of 0 is stored to mean that showState works one out
  // from the number of images.
  frames_[state] = Frames{std::move(images), duration > 0 ? duration : 0.0};
  if (state == currentState()) showState(state);
}

// The title is blank when the state has none, but without images for the state the previous
// picture stays, and keeps animating if it was.
void RefreshComponent::showState(int state) {
  auto title = titles_.find(state);
  stateLabel_->setText(title == titles_.end() ? "" : title->second);
  auto it = frames_.find(state);
  if (it == frames_.end() || it->second.images.empty()) return;
  const Frames& f = it->second;
  gifView_->stopAnimating();
  if (f.images.size() == 1) {
    gifView_->setImage(f.images.front());
    return;
  }
  gifView_->setAnimationImages(f.images);
  // Five images without a duration of their own take 0.1 * 5 = 0.5 seconds for one round.
  gifView_->setAnimationDuration(f.duration > 0 ? f.duration : 0.1 * static_cast<double>(f.images.size()));
  gifView_->setImage(f.images.front());
  gifView_->startAnimating();
}

// -------------------------------------------------------------------- header

std::shared_ptr<RefreshHeader> RefreshHeader::headerWithRefreshingBlock(RefreshingBlock block) {
  auto header = std::make_shared<RefreshHeader>();
  header->setRefreshingBlock(std::move(block));
  return header;
}

RefreshHeader::RefreshHeader() : RefreshComponent(kHeight), lastUpdatedTimeLabel_(std::make_shared<Label>()) {}

void RefreshHeader::setTitle(const std::string& title, RefreshHeaderState state) {
  setTitleForState(title, static_cast<int>(state));
  if (state == state_) showState(currentState());
}

std::string RefreshHeader::titleForState(RefreshHeaderState state) const {
  auto it = titles_.find(static_cast<int>(state));
  return it == titles_.end() ? "" : it->second;
}

void RefreshHeader::setImages(std::vector<std::shared_ptr<Image>> images, RefreshHeaderState state) {
  setImagesForState(std::move(images), 0.0, static_cast<int>(state));
}

void RefreshHeader::setImages(std::vector<std::shared_ptr<Image>> images, double duration, RefreshHeaderState state) {
  setImagesForState(std::move(images), duration, static_cast<int>(state));
}

void RefreshHeader::placeInScrollView() {
  if (lastUpdatedTimeLabel_->superview().get() != this) addSubview(lastUpdatedTimeLabel_);
  auto sv = scrollView();
  if (!sv) return;
  // The negative y puts the header just above the content, out of sight until the user pulls down
  // or the inset makes room for it.
  setFrame(Rect(0, -kHeight, sv->bounds().size.width, kHeight));
}

// Setting the same state again returns early, so a running animation is not restarted.
void RefreshHeader::setState(RefreshHeaderState state) {
  if (state_ == state) return;
  state_ = state;
  showState(currentState());
}

void RefreshHeader::willMoveToSuperview(View* newSuperview) {
  // Only leaving matters here: a null superview means the header is being taken out, so its inset
  // must be given back while the scroll view can still be reached.
  if (newSuperview) return;
  if (auto sv = scrollView(); sv && insetAdded_ != 0) {
    EdgeInsets insets = sv->contentInset();
    insets.top -= insetAdded_;
    insetAdded_ = 0;
    sv->setContentInset(insets);
  }
  insetAdded_ = 0;
}

// Ignored while already refreshing, so the inset is added once and the block runs once. Without a
// scroll view the state still changes and the block still runs.
void RefreshHeader::beginRefreshing() {
  if (state_ == RefreshHeaderState::Refreshing) return;
  auto keep = weak_from_this().lock();
  setState(RefreshHeaderState::Refreshing);
  if (auto sv = scrollView()) {
    EdgeInsets insets = sv->contentInset();
    insets.top += kHeight;
    insetAdded_ = kHeight;
    sv->setContentInset(insets);
    // Scrolls so that the header is in view: with an inset of 64 before, the new offset is -(64 +
    // kHeight). During a drag the offset is left to the finger.
    if (!sv->isDragging()) sv->setContentOffset(Point{sv->contentOffset().x, -insets.top});
  }
  runBlock();
}

void RefreshHeader::endRefreshing() {
  if (state_ != RefreshHeaderState::Refreshing) return;
  setState(RefreshHeaderState::Idle);
  auto sv = scrollView();
  if (!sv || insetAdded_ == 0) return;
  EdgeInsets insets = sv->contentInset();
  insets.top -= insetAdded_;
  // Cleared before the new inset is set, so an offset callback set off by that call does not
  // subtract a share that is already gone.
  insetAdded_ = 0;
  sv->setContentInset(insets);
}

// Switches between Idle and Pulling as the drag crosses kHeight in either direction. Nothing is
// loaded yet; that waits for the release.
void RefreshHeader::scrollViewOffsetDidChange(ScrollView& sv) {
  if (state_ == RefreshHeaderState::Refreshing || !sv.isDragging()) return;
  // The offset at rest, without the header's own share of the inset. With a top inset of 64 and an
  // offset of -100, the pull is -64 + 100 = 36.
  const double restingTop = -(sv.contentInset().top - insetAdded_);
  const double pulled = restingTop - sv.contentOffset().y;
  if (state_ == RefreshHeaderState::Idle && pulled >= kHeight) {
    setState(RefreshHeaderState::Pulling);
  } else if (state_ == RefreshHeaderState::Pulling && pulled < kHeight) {
    setState(RefreshHeaderState::Idle);
  }
}

void RefreshHeader::scrollViewContentSizeDidChange(ScrollView&) { placeInScrollView(); }

void RefreshHeader::scrollViewDraggingDidEnd(ScrollView&) {
  // Pulling at this moment means the drag ended at or beyond the threshold; a shorter pull has
  // already gone back to Idle.
  if (state_ == RefreshHeaderState::Pulling) beginRefreshing();
}

// Goes through the scroll view's own drag calls rather than setting the state, so the threshold
// applies: a distance below kHeight does not start a refresh from Idle.
void RefreshHeader::simulatePullAndRelease(double distance) {
  auto sv = scrollView();
  if (!sv) return;
  const double restingTop = -(sv->contentInset().top - insetAdded_);
  sv->beginDragging();
  sv->dragToContentOffset(Point{sv->contentOffset().x, restingTop - distance});
  sv->endDragging(true);
}

// -------------------------------------------------------------------- footer

std::shared_ptr<RefreshFooter> RefreshFooter::footerWithRefreshingBlock(RefreshingBlock block) {
  auto footer = std::make_shared<RefreshFooter>();
  footer->setRefreshingBlock(std::move(block));
  return footer;
}

RefreshFooter::RefreshFooter() : RefreshComponent(kHeight) {}

void RefreshFooter::setTitle(const std::string& title, RefreshFooterState state) {
  setTitleForState(title, static_cast<int>(state));
  if (state == state_) showState(currentState());
}

std::string RefreshFooter::titleForState(RefreshFooterState state) const {
  auto it = titles_.find(static_cast<int>(state));
  return it == titles_.end() ? "" : it->second;
}

void RefreshFooter::setImages(std::vector<std::shared_ptr<Image>> images, RefreshFooterState state) {
  setImagesForState(std::move(images), 0.0, static_cast<int>(state));
}

void RefreshFooter::setImages(std::vector<std::shared_ptr<Image>> images, double duration, RefreshFooterState state) {
  setImagesForState(std::move(images), duration, static_cast<int>(state));
}

void RefreshFooter::setState(RefreshFooterState state) {
  if (state_ == state) return;
  state_ = state;
  showState(currentState());
}

void RefreshFooter::placeInScrollView() {
  auto sv = scrollView();
  if (!sv) return;
  // Directly below the content, so the footer has to move each time the content size changes.
  setFrame(Rect(0, sv->contentSize().height, sv->bounds().size.width, kHeight));
  updateInset();
}

// Applies only the difference between the wanted share and the one already added, so repeated
// calls change nothing. Hiding a shown footer gives -kHeight, and showing it again gives +kHeight.
void RefreshFooter::updateInset() {
  auto sv = scrollView();
  if (!sv) return;
  const double wanted = isHidden() ? 0.0 : kHeight;
  if (wanted == insetAdded_) return;
  EdgeInsets insets = sv->contentInset();
  insets.bottom += wanted - insetAdded_;
  insetAdded_ = wanted;
  sv->setContentInset(insets);
}

void RefreshFooter::willMoveToSuperview(View* newSuperview) {
  if (newSuperview) return;
  if (auto sv = scrollView(); sv && insetAdded_ != 0) {
    EdgeInsets insets = sv->contentInset();
    insets.bottom -= insetAdded_;
    insetAdded_ = 0;
    sv->setContentInset(insets);
  }
  insetAdded_ = 0;
}

void RefreshFooter::setHidden(bool hidden) {
  View::setHidden(hidden);
  // A hidden footer does not stay in the refreshing state, so it can load again once it is shown.
  if (hidden && state_ == RefreshFooterState::Refreshing) setState(RefreshFooterState::Idle);
  updateInset();
}

// How much of the footer has scrolled into view, as a fraction of its height. With an offset of
// 300, a view 480 high and the footer's top at 760, it is 20 / kHeight. It is negative while the
// footer is still below the view, and is not capped at 1.
double RefreshFooter::visibleShare(const ScrollView& sv) const {
  const double visibleBottom = sv.contentOffset().y + sv.bounds().size.height;
  return (visibleBottom - frame().minY()) / kHeight;
}

bool RefreshFooter::contentTallerThanView(const ScrollView& sv) const {
  return sv.contentInset().top + sv.contentSize().height > sv.bounds().size.height;
}

// Starts from Idle only, so neither a running load nor NoMoreData can start another. The state is
// set before the block runs, so a block that finishes at once can call endRefreshing itself.
void RefreshFooter::beginRefreshing() {
  if (isHidden() || state_ != RefreshFooterState::Idle) return;
  auto keep = weak_from_this().lock();
  setState(RefreshFooterState::Refreshing);
  runBlock();
}

void RefreshFooter::endRefreshing() {
  if (state_ == RefreshFooterState::Refreshing) setState(RefreshFooterState::Idle);
}

// Works from whatever state the footer is in. Loading then stays off until resetNoMoreData, as
// endRefreshing leaves this state alone.
void RefreshFooter::endRefreshingWithNoMoreData() { setState(RefreshFooterState::NoMoreData); }

void RefreshFooter::resetNoMoreData() {
  if (state_ == RefreshFooterState::NoMoreData) setState(RefreshFooterState::Idle);
}

bool RefreshFooter::handleTap() {
  if (isHidden() || state_ != RefreshFooterState::Idle) return false;
  beginRefreshing();
  return true;
}

// For content taller than the view, loading starts during scrolling, as soon as enough of the
// footer shows. Leaving Idle keeps the following offset changes from starting it again.
void RefreshFooter::scrollViewOffsetDidChange(ScrollView& sv) {
  if (state_ != RefreshFooterState::Idle || !automaticallyRefresh_ || isHidden()) return;
  if (!contentTallerThanView(sv)) return;
  if (visibleShare(sv) >= triggerPercent_) beginRefreshing();
}

void RefreshFooter::scrollViewContentSizeDidChange(ScrollView&) { placeInScrollView(); }

// For content that fits in the view, the footer may be visible without any scrolling, so loading
// waits for the end of a drag that left the offset past its top limit.
void RefreshFooter::scrollViewDraggingDidEnd(ScrollView& sv) {
  if (state_ != RefreshFooterState::Idle || !automaticallyRefresh_ || isHidden()) return;
  if (contentTallerThanView(sv)) return;
  if (sv.contentOffset().y > sv.minimumContentOffset().y && visibleShare(sv) >= triggerPercent_) beginRefreshing();
}

void RefreshFooter::simulateScrolledIntoView() {
  auto sv = scrollView();
  if (!sv) return;
  updateInset();
  // Short content may have no room to scroll, so the target is at least kHeight past the top
  // limit, which meets the offset test made at the end of the drag.
  const double target = std::max(sv->maximumContentOffset().y, sv->minimumContentOffset().y + kHeight);
  sv->beginDragging();
  sv->dragToContentOffset(Point{sv->contentOffset().x, target});
  sv->endDragging(true);
}

}  // namespace platform

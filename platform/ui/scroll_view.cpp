/*
 * Keeps one scroll offset, held as the bounds origin, in step with insets, content size and drags.
 * Offset moves here go through setContentOffset, which tells the header, the footer, the subclass
 * and then the delegate. Those calls may come back in and change insets or offset, so later steps
 * read the offset and range again. A drag may leave the resting range, and endDragging brings the
 * offset back into it.
 */
#include "platform/ui/scroll_view.h"

#include <algorithm>
#include <cmath>

#include "platform/runloop/run_loop.h"
#include "platform/ui/refresh_control.h"

namespace platform {

ScrollView::~ScrollView() = default;

void ScrollView::setContentOffset(const Point& offset) {
  if (!std::isfinite(offset.x) || !std::isfinite(offset.y)) return;
  // An unchanged offset notifies nobody, which also ends the recursion when an observer sets the
  // same offset again.
  if (offset == contentOffset()) return;
  // Holds a shared view alive until the last callback returns, even if one of them drops its final
  // owner.
  auto keep = weak_from_this().lock();
  setBoundsOrigin(offset);
  // The observers may change insets (and so the offset) as they go.
  auto header = header_;
  // The local copies keep both views alive while their own methods run, even if a callback
  // detaches them.
  auto footer = footer_;
  if (header) header->scrollViewOffsetDidChange(*this);
  if (footer) footer->scrollViewOffsetDidChange(*this);
  contentOffsetDidChange();
  if (auto d = scrollDelegate()) d->scrollViewDidScroll(*this);
}

void ScrollView::setContentOffset(const Point& offset, bool animated) {
  setContentOffset(offset);
  if (!animated) return;
  // Held weakly so the queued call does not prolong the view's life. It is queued even when the
  // offset did not change.
  std::weak_ptr<View> weak = weak_from_this();
  RunLoop::main().async([weak] {
    auto self = std::static_pointer_cast<ScrollView>(weak.lock());
    if (!self) return;
    if (auto d = self->scrollDelegate()) d->scrollViewDidEndScrollingAnimation(*self);
  });
}

void ScrollView::setContentSize(const Size& size) {
  Size s{std::isfinite(size.width) ? std::max(0.0, size.width) : 0.0,
         std::isfinite(size.height) ? std::max(0.0, size.height) : 0.0};
  if (s == contentSize_) return;
  contentSize_ = s;
  auto header = header_;
  auto footer = footer_;
  if (header) header->scrollViewContentSizeDidChange(*this);
  if (footer) footer->scrollViewContentSizeDidChange(*this);
}

void ScrollView::setContentInset(const EdgeInsets& insets) {
  contentInset_ = insets;
  // The offset stays under the finger during a drag; endDragging clamps it later.
  if (dragging_) return;
  const Point clamped = clampedOffset(contentOffset());
  if (!(clamped == contentOffset())) setContentOffset(clamped);
}

Point ScrollView::minimumContentOffset() const { return Point{-contentInset_.left, -contentInset_.top}; }

Point ScrollView::maximumContentOffset() const {
  const Point min = minimumContentOffset();
  const Size view = bounds().size;
  // Content 880 high with a bottom inset of 44 in a 400-high view gives 524. Short content would
  // give a negative limit, so it is raised to the minimum, as std::clamp needs min <= max.
  return Point{std::max(min.x, contentSize_.width + contentInset_.right - view.width),
               std::max(min.y, contentSize_.height + contentInset_.bottom - view.height)};
}

Point ScrollView::clampedOffset(const Point& offset) const {
  const Point min = minimumContentOffset();
  const Point max = maximumContentOffset();
  return Point{std::clamp(offset.x, min.x, max.x), std::clamp(offset.y, min.y, max.y)};
}

Point ScrollView::restingOffset(const Point& offset) const {
  Point p = offset;
  const Size view = bounds().size;
  if (pagingEnabled_) {
    // With a width of 320, offset 170 rounds to page 1, at 320. A zero size is skipped to avoid
    // dividing by it.
    if (view.width > 0) p.x = std::round(p.x / view.width) * view.width;
    if (view.height > 0) p.y = std::round(p.y / view.height) * view.height;
  }
  return clampedOffset(p);
}

void ScrollView::frameDidChange(const Rect& oldFrame) {
  View::frameDidChange(oldFrame);
  if (oldFrame.size == frame().size) return;
  auto header = header_;
  auto footer = footer_;
  if (header) header->scrollViewContentSizeDidChange(*this);
  if (footer) footer->scrollViewContentSizeDidChange(*this);
}

void ScrollView::scrollRectToVisible(const Rect& rect, bool animated) {
  Point p = contentOffset();
  const Size view = bounds().size;
  if (rect.minX() < p.x) {
    p.x = rect.minX();
  } else if (rect.maxX() > p.x + view.width) {
    p.x = std::min(rect.minX(), rect.maxX() - view.width);
  }
  if (rect.minY() < p.y) {
    p.y = rect.minY();
  } else if (rect.maxY() > p.y + view.height) {
    // A rect from 500 to 544 in a 400-high view at 0 moves the offset to 144. One taller than the
    // view shows its top edge instead.
    p.y = std::min(rect.minY(), rect.maxY() - view.height);
  }
  setContentOffset(clampedOffset(p), animated);
}

// ---------------------------------------------------------------------- drags

void ScrollView::beginDragging() {
  if (dragging_) return;
  dragging_ = true;
  if (auto d = scrollDelegate()) d->scrollViewWillBeginDragging(*this);
}

void ScrollView::dragToContentOffset(const Point& offset) {
  if (!dragging_) return;
  setContentOffset(bounces_ ? offset : clampedOffset(offset));
}

void ScrollView::endDragging(bool decelerate) {
  if (!dragging_) return;
  auto keep = weak_from_this().lock();
  // Cleared before the observers run, so that an inset they change clamps the offset at once: at
  // -70, a top inset growing to 54 moves it to -54.
  dragging_ = false;
  // The header may start refreshing here, which moves the resting range.
  auto header = header_;
  auto footer = footer_;
  if (header) header->scrollViewDraggingDidEnd(*this);
  if (footer) footer->scrollViewDraggingDidEnd(*this);
  const Point rest = restingOffset(contentOffset());
  const bool willDecelerate = decelerate || !(rest == contentOffset());
  auto d = scrollDelegate();
  if (d) d->scrollViewDidEndDragging(*this, willDecelerate);
  if (!willDecelerate) return;
  decelerating_ = true;
  if (d) d->scrollViewWillBeginDecelerating(*this);
  // Computed again because the delegate calls above may have changed the range.
  setContentOffset(restingOffset(contentOffset()));
  decelerating_ = false;
  if (auto d2 = scrollDelegate()) d2->scrollViewDidEndDecelerating(*this);
}

void ScrollView::simulateScroll(const Point& offset) {
  beginDragging();
  dragToContentOffset(offset);
  endDragging(true);
}

// ------------------------------------------------------------ refresh views

void ScrollView::setRefreshHeader(const std::shared_ptr<RefreshHeader>& header) {
  if (header_ == header) return;
  // The old header stays in header_ during its removal, so offset changes made meanwhile still
  // reach it.
  if (header_) header_->removeFromSuperview();
  header_ = header;
  if (header_) addSubview(header_);
}

void ScrollView::setRefreshFooter(const std::shared_ptr<RefreshFooter>& footer) {
  if (footer_ == footer) return;
  if (footer_) footer_->removeFromSuperview();
  footer_ = footer;
  if (footer_) addSubview(footer_);
}

}  // namespace platform

#pragma once
// A scroll view: a window onto a content area of contentSize. The content
// offset is the bounds origin, so subviews placed in content coordinates
// move as the view scrolls. The offset rests between
// (-contentInset.left, -contentInset.top) and the point where the content's
// far edge plus its inset meets the view's far edge; a drag may pull it
// beyond (when the view bounces) until the drag ends.
//
// No finger is tracked: tests drag with beginDragging(),
// dragToContentOffset() and endDragging(), or flick at once with
// simulateScroll(). When a drag ends the view comes to rest on the nearest
// page (paging on) inside the allowed range, reporting the deceleration to
// its delegate.
//
// A pull-to-refresh header and footer (refresh_control.h) can be attached;
// they follow the offset and the drags.
#include <memory>
#include <vector>

#include "platform/ui/geometry.h"
#include "platform/ui/view.h"

namespace platform {

class ScrollView;
class RefreshFooter;
class RefreshHeader;

// Every operation is optional.
class ScrollViewDelegate {
 public:
  virtual ~ScrollViewDelegate() = default;
  virtual void scrollViewDidScroll(ScrollView& scrollView) { (void)scrollView; }
  virtual void scrollViewWillBeginDragging(ScrollView& scrollView) { (void)scrollView; }
  virtual void scrollViewDidEndDragging(ScrollView& scrollView, bool willDecelerate) {
    (void)scrollView, (void)willDecelerate;
  }
  virtual void scrollViewWillBeginDecelerating(ScrollView& scrollView) { (void)scrollView; }
  virtual void scrollViewDidEndDecelerating(ScrollView& scrollView) { (void)scrollView; }
  virtual void scrollViewDidEndScrollingAnimation(ScrollView& scrollView) { (void)scrollView; }
};

// What follows a scroll view besides its delegate (the refresh header and
// footer).
class ScrollViewObserver {
 public:
  virtual ~ScrollViewObserver() = default;
  virtual void scrollViewOffsetDidChange(ScrollView& scrollView) { (void)scrollView; }
  virtual void scrollViewContentSizeDidChange(ScrollView& scrollView) { (void)scrollView; }
  virtual void scrollViewDraggingDidEnd(ScrollView& scrollView) { (void)scrollView; }
};

class ScrollView : public View {
 public:
  ScrollView() { setClipsToBounds(true); }
  explicit ScrollView(const Rect& frame) : View(frame) { setClipsToBounds(true); }
  ~ScrollView() override;

  Point contentOffset() const { return bounds().origin; }
  // Moves the offset at once (any value); the delegate hears
  // scrollViewDidScroll when it changed. Animated: the delegate also hears
  // scrollViewDidEndScrollingAnimation on the next loop turn.
  void setContentOffset(const Point& offset);
  void setContentOffset(const Point& offset, bool animated);
  Size contentSize() const { return contentSize_; }
  void setContentSize(const Size& size);
  EdgeInsets contentInset() const { return contentInset_; }
  // Keeps the offset inside the new resting range unless a drag runs.
  void setContentInset(const EdgeInsets& insets);

  // The smallest and largest resting offsets.
  Point minimumContentOffset() const;
  Point maximumContentOffset() const;

  bool isPagingEnabled() const { return pagingEnabled_; }
  void setPagingEnabled(bool on) { pagingEnabled_ = on; }
  bool bounces() const { return bounces_; }
  void setBounces(bool on) { bounces_ = on; }
  bool showsHorizontalScrollIndicator() const { return showsHorizontal_; }
  void setShowsHorizontalScrollIndicator(bool on) { showsHorizontal_ = on; }
  bool showsVerticalScrollIndicator() const { return showsVertical_; }
  void setShowsVerticalScrollIndicator(bool on) { showsVertical_ = on; }
  bool scrollsToTop() const { return scrollsToTop_; }
  void setScrollsToTop(bool on) { scrollsToTop_ = on; }
  bool isDragging() const { return dragging_; }
  bool isDecelerating() const { return decelerating_; }

  std::shared_ptr<ScrollViewDelegate> delegate() const { return scrollDelegate(); }
  void setDelegate(std::weak_ptr<ScrollViewDelegate> delegate) { delegate_ = std::move(delegate); }

  // Moves the offset the least so that rect (in content coordinates) is
  // inside the view, within the resting range.
  void scrollRectToVisible(const Rect& rect, bool animated);

  // Drags (see the file comment). dragToContentOffset and endDragging do
  // nothing without a drag.
  void beginDragging();
  // Without bouncing the offset stays inside the resting range.
  void dragToContentOffset(const Point& offset);
  // The offset comes to rest; willDecelerate is true when a flick
  // (decelerate) or a pull beyond the range leaves it moving, and then the
  // delegate hears scrollViewWillBeginDecelerating and
  // scrollViewDidEndDecelerating around the move to the resting offset.
  void endDragging(bool decelerate = true);
  // A flick to offset: a drag there, ended with deceleration.
  void simulateScroll(const Point& offset);

  // Pull-to-refresh: attaching adds the view as a subview (replacing an
  // earlier one); null removes it.
  void setRefreshHeader(const std::shared_ptr<RefreshHeader>& header);
  std::shared_ptr<RefreshHeader> refreshHeader() const { return header_; }
  void setRefreshFooter(const std::shared_ptr<RefreshFooter>& footer);
  std::shared_ptr<RefreshFooter> refreshFooter() const { return footer_; }

  // A scroll view takes the touches that begin on it (they drag it).
  void touchesBegan(const Touch& touch) override { (void)touch; }
  void touchesMoved(const Touch& touch) override { (void)touch; }
  void touchesEnded(const Touch& touch) override { (void)touch; }
  void touchesCancelled(const Touch& touch) override { (void)touch; }

 protected:
  // The delegate as the view's subclasses keep it (a table's delegate is its
  // scroll delegate).
  virtual std::shared_ptr<ScrollViewDelegate> scrollDelegate() const { return delegate_.lock(); }
  void frameDidChange(const Rect& oldFrame) override;
  // Offset changes of subclasses (a collection view loads what came into
  // view); called after the observers and before the delegate.
  virtual void contentOffsetDidChange() {}
  Point clampedOffset(const Point& offset) const;

 private:
  Point restingOffset(const Point& offset) const;

  Size contentSize_;
  EdgeInsets contentInset_;
  bool pagingEnabled_ = false;
  bool bounces_ = true;
  bool showsHorizontal_ = true;
  bool showsVertical_ = true;
  bool scrollsToTop_ = true;
  bool dragging_ = false;
  bool decelerating_ = false;
  std::weak_ptr<ScrollViewDelegate> delegate_;
  std::shared_ptr<RefreshHeader> header_;
  std::shared_ptr<RefreshFooter> footer_;
};

}  // namespace platform

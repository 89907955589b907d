#pragma once
// Pull-to-refresh: a header that sits above a scroll view's content and a
// footer that sits below it, each with numbered states, a title and images
// per state, and a callback that runs when it enters its refreshing state.
// Attach them with ScrollView::setRefreshHeader / setRefreshFooter.
//
// Header: idle (1) -> pulling (2) while a drag pulls the content down by at
// least the header's height -> refreshing (3) when that drag ends, or at
// once with beginRefreshing(); endRefreshing() returns it to idle. While
// refreshing, the scroll view's top inset grows by the header's height so
// the header stays in view.
//
// Footer: idle (1) -> refreshing (2) when it comes into view (automatic
// refresh on) or its idle area is tapped, or with beginRefreshing();
// endRefreshing() returns it to idle; no more data (3) takes no refresh
// until resetNoMoreData(). The automatic refresh starts when at least
// triggerAutomaticallyRefreshPercent of the footer's height has come into
// view: on any offset change while the content is taller than the view, or
// when a drag that pushed the content up ends. A hidden footer never starts
// refreshing; a shown footer adds its height to the bottom inset.
//
// The callback runs synchronously inside the call that starts the
// refreshing; it may end the refreshing at once.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/image.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/scroll_view.h"

namespace platform {

enum class RefreshHeaderState { Idle = 1, Pulling = 2, Refreshing = 3 };
enum class RefreshFooterState { Idle = 1, Refreshing = 2, NoMoreData = 3 };

// What the header and footer share: the callback, the state label and the
// animated image.
class RefreshComponent : public View, public ScrollViewObserver {
 public:
  using RefreshingBlock = std::function<void()>;

  void setRefreshingBlock(RefreshingBlock block) { block_ = std::move(block); }
  virtual void beginRefreshing() = 0;
  virtual void endRefreshing() = 0;
  virtual bool isRefreshing() const = 0;

  // The label that shows the title of the current state (hide it to show no
  // text) and the image view that plays the current state's images.
  std::shared_ptr<Label> stateLabel() const { return stateLabel_; }
  std::shared_ptr<ImageView> gifView() const { return gifView_; }

  // The scroll view it is attached to.
  std::shared_ptr<ScrollView> scrollView() const;

  void layoutSubviews() override;
  void didMoveToSuperview() override;

 protected:
  explicit RefreshComponent(double height);
  void runBlock();
  // Shows the state's title and images.
  void showState(int state);
  void setTitleForState(const std::string& title, int state) { titles_[state] = title; }
  void setImagesForState(std::vector<std::shared_ptr<Image>> images, double duration, int state);
  virtual int currentState() const = 0;
  virtual void placeInScrollView() = 0;

  std::map<int, std::string> titles_;

 private:
  struct Frames {
    std::vector<std::shared_ptr<Image>> images;
    double duration = 0.0;
  };
  RefreshingBlock block_;
  std::shared_ptr<Label> stateLabel_;
  std::shared_ptr<ImageView> gifView_;
  std::map<int, Frames> frames_;
};

class RefreshHeader : public RefreshComponent {
 public:
  static constexpr double kHeight = 54.0;

  static std::shared_ptr<RefreshHeader> headerWithRefreshingBlock(RefreshingBlock block);
  RefreshHeader();

  RefreshHeaderState state() const { return state_; }
  void setTitle(const std::string& title, RefreshHeaderState state);
  std::string titleForState(RefreshHeaderState state) const;
  // Frames shown in the state; a duration of 0 gives 0.1 s per frame.
  void setImages(std::vector<std::shared_ptr<Image>> images, RefreshHeaderState state);
  void setImages(std::vector<std::shared_ptr<Image>> images, double duration, RefreshHeaderState state);
  std::shared_ptr<Label> lastUpdatedTimeLabel() const { return lastUpdatedTimeLabel_; }

  void beginRefreshing() override;
  void endRefreshing() override;
  bool isRefreshing() const override { return state_ == RefreshHeaderState::Refreshing; }

  // Test entry "pull and release": drags the scroll view down by distance
  // points beyond its resting top, then lets go.
  void simulatePullAndRelease(double distance);

  void scrollViewOffsetDidChange(ScrollView& scrollView) override;
  void scrollViewContentSizeDidChange(ScrollView& scrollView) override;
  void scrollViewDraggingDidEnd(ScrollView& scrollView) override;
  void willMoveToSuperview(View* newSuperview) override;

 protected:
  int currentState() const override { return static_cast<int>(state_); }
  void placeInScrollView() override;

 private:
  void setState(RefreshHeaderState state);

  RefreshHeaderState state_ = RefreshHeaderState::Idle;
  std::shared_ptr<Label> lastUpdatedTimeLabel_;
  double insetAdded_ = 0.0;
};

class RefreshFooter : public RefreshComponent {
 public:
  static constexpr double kHeight = 44.0;

  static std::shared_ptr<RefreshFooter> footerWithRefreshingBlock(RefreshingBlock block);
  RefreshFooter();

  RefreshFooterState state() const { return state_; }
  void setTitle(const std::string& title, RefreshFooterState state);
  std::string titleForState(RefreshFooterState state) const;
  void setImages(std::vector<std::shared_ptr<Image>> images, RefreshFooterState state);
  void setImages(std::vector<std::shared_ptr<Image>> images, double duration, RefreshFooterState state);

  bool isAutomaticallyRefresh() const { return automaticallyRefresh_; }
  void setAutomaticallyRefresh(bool on) { automaticallyRefresh_ = on; }
  double triggerAutomaticallyRefreshPercent() const { return triggerPercent_; }
  void setTriggerAutomaticallyRefreshPercent(double share) { triggerPercent_ = share; }

  // Does nothing while hidden, refreshing or out of data.
  void beginRefreshing() override;
  void endRefreshing() override;
  bool isRefreshing() const override { return state_ == RefreshFooterState::Refreshing; }
  void endRefreshingWithNoMoreData();
  void resetNoMoreData();
  // Showing or hiding also moves the scroll view's bottom inset.
  void setHidden(bool hidden);

  // The tap-to-load area: a tap in the idle state starts refreshing.
  bool handleTap() override;

  // Test entry "footer scrolled into view": drags the scroll view until the
  // whole footer shows, then lets go.
  void simulateScrolledIntoView();

  void scrollViewOffsetDidChange(ScrollView& scrollView) override;
  void scrollViewContentSizeDidChange(ScrollView& scrollView) override;
  void scrollViewDraggingDidEnd(ScrollView& scrollView) override;
  void willMoveToSuperview(View* newSuperview) override;

 protected:
  int currentState() const override { return static_cast<int>(state_); }
  void placeInScrollView() override;

 private:
  void setState(RefreshFooterState state);
  // Share of the footer's height inside the visible area.
  double visibleShare(const ScrollView& scrollView) const;
  bool contentTallerThanView(const ScrollView& scrollView) const;
  void updateInset();

  RefreshFooterState state_ = RefreshFooterState::Idle;
  bool automaticallyRefresh_ = true;
  double triggerPercent_ = 1.0;
  double insetAdded_ = 0.0;
};

}  // namespace platform

#pragma once
// The round status button of a match, used by the match rows and the match
// detail header. For a match that has not started it is the subscribe
// button ("预约", or the subscribed image when selected); for a live one it
// reads "直播", for an ended one "集锦", "回放" or "结束" by what can be
// watched. It decides nothing: a tap hands the button to its owner's
// callback.
//
// Each look change is queued to the main loop and applied there in call
// order; owners call setTitleByMatch before setSelected, so for a
// not-started match the look setSelected asks for is the one that stays.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/ui/button.h"
#include "platform/ui/view.h"

class Match;

class VXOrderBtn : public platform::View {
 public:
  using OrderActionBlock = std::function<void(const std::shared_ptr<VXOrderBtn>& button)>;

  static constexpr double kSide = 48;

  // The button at the frame's origin, always 48 x 48.
  static std::shared_ptr<VXOrderBtn> create(const platform::Rect& frame);
  explicit VXOrderBtn(const platform::Rect& frame);

  // Stores the match's state at once and queues its look (for a
  // not-started match the unselected one).
  void setTitleByMatch(const Match& match);
  // Stores the flag at once; while the stored state is 0 (not started) it
  // queues the matching look, otherwise the look stays.
  void setSelected(bool selected);
  bool selected() const { return selected_; }
  // The state the look was last set for; 0 at creation.
  int64_t matchType() const { return matchType_; }

  const OrderActionBlock& orderActionBlock() const { return orderActionBlock_; }
  void setOrderActionBlock(OrderActionBlock block) { orderActionBlock_ = std::move(block); }
  // Runs the callback with the button (nothing without one).
  void orderAction();

  const std::shared_ptr<platform::View>& orderL() const { return orderL_; }
  const std::shared_ptr<platform::Button>& statusBtn() const { return statusBtn_; }

 private:
  struct Look;
  void queueLook(const Look& look);

  std::shared_ptr<platform::View> orderL_;
  std::shared_ptr<platform::Button> statusBtn_;
  int64_t matchType_ = 0;
  bool selected_ = false;
  OrderActionBlock orderActionBlock_;
};

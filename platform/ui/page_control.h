#pragma once
// A row of page dots: how many pages there are and which one is current,
// with the colours of the dots.
#include <cstdint>
#include <optional>

#include "platform/ui/control.h"

namespace platform {

class PageControl : public Control {
 public:
  PageControl() = default;
  explicit PageControl(const Rect& frame) : Control(frame) {}

  int64_t numberOfPages() const { return numberOfPages_; }
  // Negative counts are 0; the current page stays within the pages.
  void setNumberOfPages(int64_t pages);
  int64_t currentPage() const { return currentPage_; }
  // Clamped to 0 ... numberOfPages - 1 (0 without pages).
  void setCurrentPage(int64_t page);
  bool hidesForSinglePage() const { return hidesForSinglePage_; }
  void setHidesForSinglePage(bool on) { hidesForSinglePage_ = on; }
  // Whether the dots show: not hidden, and not a single page while
  // hidesForSinglePage is on.
  bool showsDots() const;

  std::optional<Color> pageIndicatorTintColor() const { return pageColor_; }
  void setPageIndicatorTintColor(const std::optional<Color>& color) { pageColor_ = color; }
  std::optional<Color> currentPageIndicatorTintColor() const { return currentColor_; }
  void setCurrentPageIndicatorTintColor(const std::optional<Color>& color) { currentColor_ = color; }

  // 16 points per dot (7 wide, 9 apart), 37 high; nothing without pages.
  Size sizeForNumberOfPages(int64_t pages) const;
  Size intrinsicContentSize() const override { return sizeForNumberOfPages(numberOfPages_); }

 private:
  int64_t numberOfPages_ = 0;
  int64_t currentPage_ = 0;
  bool hidesForSinglePage_ = false;
  std::optional<Color> pageColor_;
  std::optional<Color> currentColor_;
};

}  // namespace platform

/*
 * Keeps a page count and a current page inside it, and sizes the row of dots.
 */
#include "platform/ui/page_control.h"

#include <algorithm>

namespace platform {

void PageControl::setNumberOfPages(int64_t pages) {
  numberOfPages_ = std::max<int64_t>(0, pages);
  // Clamps again, since a smaller count may leave the current page past the end.
  setCurrentPage(currentPage_);
  if (auto parent = superview()) parent->setNeedsLayout();
}

void PageControl::setCurrentPage(int64_t page) {
  currentPage_ = std::clamp<int64_t>(page, 0, std::max<int64_t>(0, numberOfPages_ - 1));
}

bool PageControl::showsDots() const {
  if (isHidden()) return false;
  return !(hidesForSinglePage_ && numberOfPages_ <= 1);
}

Size PageControl::sizeForNumberOfPages(int64_t pages) const {
  if (pages <= 0) return Size{0, 0};
  // Three pages give 16 * 3 - 9 = 39.
  return Size{16.0 * static_cast<double>(pages) - 9.0, 37.0};
}

}  // namespace platform

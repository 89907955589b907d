#pragma once
// The paging flow layout of the application's horizontal strips and pages:
// it scrolls horizontally with no space between lines, and places its items
// again on every change of its view's bounds, so pages follow the size of
// their view.
#include "platform/ui/collection_view.h"

class VXCollectionViewFlowLayout : public platform::CollectionViewFlowLayout {
 public:
  VXCollectionViewFlowLayout();

  bool shouldInvalidateLayoutForBoundsChange(const platform::Rect& newBounds) override;
};

#include "app/views/vx_collection_view_flow_layout.h"

VXCollectionViewFlowLayout::VXCollectionViewFlowLayout() {
  setScrollDirection(platform::CollectionViewScrollDirection::Horizontal);
  setMinimumLineSpacing(0);
}

bool VXCollectionViewFlowLayout::shouldInvalidateLayoutForBoundsChange(const platform::Rect& newBounds) {
  (void)newBounds;
  return true;
}

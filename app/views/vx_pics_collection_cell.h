#pragma once
// One focus picture of a list page's carousel: a grey item with one image
// view, picIV, filling it; the page loads the picture into picIV.
#include <memory>

#include "platform/ui/collection_view.h"
#include "platform/ui/image_view.h"

class VXPicsCollectionCell : public platform::CollectionViewCell {
 public:
  explicit VXPicsCollectionCell(const platform::Rect& frame = platform::Rect());

  const std::shared_ptr<platform::ImageView>& picIV() const { return picIV_; }

 private:
  std::shared_ptr<platform::ImageView> picIV_;
};

#pragma once
// A table row with a "更多" text button and a small sign button beside it at
// the right edge; a tap on either runs the row's callback with the row. The
// row never changes its buttons' state: the owner's callback decides what a
// tap means (the account page shows the rest of a section).
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/button.h"
#include "platform/ui/table_view.h"

class VXLoadMoreCell : public platform::TableViewCell {
 public:
  using LoadMoreBlock = std::function<void(const std::shared_ptr<VXLoadMoreCell>& cell)>;

  explicit VXLoadMoreCell(platform::TableViewCellStyle style = platform::TableViewCellStyle::Default,
                          std::string reuseIdentifier = "");
  ~VXLoadMoreCell() override;

  const LoadMoreBlock& loadMoreBlock() const { return loadMoreBlock_; }
  void setLoadMoreBlock(LoadMoreBlock block) { loadMoreBlock_ = std::move(block); }

  // The action of both buttons: runs the callback when one is set.
  void loadMoreButtonTouched();

  const std::shared_ptr<platform::Button>& loadMoreButton() const { return loadMoreButton_; }
  const std::shared_ptr<platform::Button>& loadMoreSignButton() const { return loadMoreSignButton_; }

  // Selecting the row changes nothing.
  void setSelected(bool selected, bool animated) override;

 private:
  std::shared_ptr<platform::Button> loadMoreButton_;
  std::shared_ptr<platform::Button> loadMoreSignButton_;
  LoadMoreBlock loadMoreBlock_;
};

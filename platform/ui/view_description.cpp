/*
 * Walks a view tree depth first and writes an indented line for each thing a reader would see.
 * describe() picks the wording by the view's dynamic type and calls itself for subviews, while
 * tables take a separate path that asks for their sections and rows.
 */
#include "platform/ui/view_description.h"

#include <sstream>

#include "platform/ui/button.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/table_view.h"

namespace platform {
namespace {

// Prefers the quoted name; an unnamed image is told by its size instead, such as (12 x 12), and a
// null one gives an empty string.
std::string describedImage(const std::shared_ptr<Image>& image) {
  if (!image) return "";
  if (!image->name().empty()) return "\"" + image->name() + "\"";
  std::ostringstream size;
  size << "(" << image->size().width << " x " << image->size().height << ")";
  return size.str();
}

class TreeDescriber {
 public:
  std::string text() const { return out_.str(); }

  void describe(View& view, int depth) {
    // Returning here skips the subviews too. An alpha of 0.005 counts as invisible, while exactly
    // 0.01 is still described.
    if (view.isHidden() || view.alpha() < 0.01) return;
    if (auto* table = dynamic_cast<TableView*>(&view)) return describeTable(*table, depth);
    if (auto* button = dynamic_cast<Button*>(&view)) {
      std::string line = "button \"" + button->currentTitle().value_or("") + "\"";
      if (button->isSelected()) line += " selected";
      if (!button->isEnabled()) line += " disabled";
      if (auto image = button->currentImage()) line += " image " + describedImage(image);
      write(depth, line);
      for (const auto& subview : view.subviews()) {
        // The button's line already gives its title and image, so its own label and image view are
        // passed over; other subviews are described at the button's depth.
        if (subview != button->titleLabel() && subview != button->imageView()) describe(*subview, depth);
      }
      return;
    }
    if (auto* label = dynamic_cast<Label*>(&view)) {
      // An empty label writes nothing, but its subviews are still visited below.
      if (!label->text().empty()) write(depth, "label \"" + label->text() + "\"");
    } else if (auto* imageView = dynamic_cast<ImageView*>(&view)) {
      if (auto image = imageView->displayedImage()) write(depth, "image " + describedImage(image));
    }
    for (const auto& subview : view.subviews()) describe(*subview, depth);
  }

 private:
  void describeTable(TableView& table, int depth) {
    write(depth, "table");
    if (auto header = table.tableHeaderView()) describe(*header, depth + 1);
    for (int64_t section = 0; section < table.numberOfSections(); ++section) {
      write(depth + 1, "section " + std::to_string(section));
      if (auto header = table.headerViewForSection(section)) describe(*header, depth + 2);
      for (int64_t row = 0; row < table.numberOfRowsInSection(section); ++row) {
        write(depth + 2, "row " + std::to_string(row));
        // Cells are asked for by index path, not found among the subviews, so order follows the
        // rows. A null cell leaves just its row line.
        if (auto cell = table.cellForRowAtIndexPath(IndexPath{section, row})) describe(*cell, depth + 3);
      }
    }
    if (auto footer = table.tableFooterView()) describe(*footer, depth + 1);
  }

  // Two spaces per level: a cell's content at depth 3 starts after six.
  void write(int depth, const std::string& line) { out_ << std::string(static_cast<size_t>(depth) * 2, ' ') << line << "\n"; }

  std::ostringstream out_;
};

}  // namespace

std::string describeViewTree(View& root) {
  TreeDescriber describer;
  describer.describe(root, 0);
  return describer.text();
}

}  // namespace platform

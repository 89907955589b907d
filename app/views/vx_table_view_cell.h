#pragma once
// The base cell of the application's lists (board rows, match rows, news
// rows). Subclasses set didSetupConstraints once they have installed their
// constraints, so a second layout pass does not add them again; otherwise
// it is the platform's cell.
#include <string>

#include "platform/ui/table_view.h"

class VXTableViewCell : public platform::TableViewCell {
 public:
  explicit VXTableViewCell(platform::TableViewCellStyle style = platform::TableViewCellStyle::Default,
                           std::string reuseIdentifier = "")
      : platform::TableViewCell(style, std::move(reuseIdentifier)) {}

  bool didSetupConstraints() const { return didSetupConstraints_; }
  void setDidSetupConstraints(bool done) { didSetupConstraints_ = done; }

 private:
  bool didSetupConstraints_ = false;
};

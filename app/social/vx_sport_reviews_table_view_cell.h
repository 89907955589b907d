#pragma once
// The row of one comment: avatar, author name, relative time and the text
// wrapped to the screen's width less 57 points, over a hairline separator.
// Its height follows from the comment alone (refreshSelfHeight), so a list
// can size its rows without laying out cells.
//
// The cell can also answer for a list of reply lines (rows of "replyCell"),
// but it builds no reply list, and comments come without replies.
#include <memory>
#include <string>

#include "app/social/vx_reviews.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/table_view.h"

class VXSportReviewsTableViewCellDelegate {
 public:
  virtual ~VXSportReviewsTableViewCellDelegate() = default;
  // The comment to reply to.
  virtual void sendReviewsContent(const std::shared_ptr<VXReviews>& review) { (void)review; }
};

class VXSportReviewsTableViewCell : public platform::TableViewCell,
                                    public platform::TableViewDataSource,
                                    public platform::TableViewDelegate {
 public:
  static inline const char* const kReuseIdentifier = "VXSportReviewsTableViewCell";
  static inline const char* const kReplyReuseIdentifier = "replyCell";

  // initWithStyle:reuseIdentifier:
  explicit VXSportReviewsTableViewCell(platform::TableViewCellStyle style = platform::TableViewCellStyle::Default,
                                       std::string reuseIdentifier = kReuseIdentifier);

  // A row of the comment lists: a cell of the table's reuse pool (or a new
  // one, without selection highlight) showing the comment, with the list
  // as its delegate.
  static std::shared_ptr<VXSportReviewsTableViewCell> cellForReview(
      platform::TableView& tableView, const std::shared_ptr<VXReviews>& review,
      std::weak_ptr<VXSportReviewsTableViewCellDelegate> delegate);

  // The row height for the comment (10 for none): the name's and the time's
  // line heights, the wrapped text's height, and 33 points of margins.
  static double refreshSelfHeight(const std::shared_ptr<VXReviews>& review);

  const std::shared_ptr<VXReviews>& review() const { return review_; }
  // Stores the comment and lays the cell out (nothing for no comment).
  void setReview(std::shared_ptr<VXReviews> review);
  std::shared_ptr<VXSportReviewsTableViewCellDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<VXSportReviewsTableViewCellDelegate> delegate) { delegate_ = std::move(delegate); }
  // The height the last layout needed.
  double height() const { return height_; }
  // Hands the comment to the delegate to reply to; no control calls it.
  void reply();

  const std::shared_ptr<platform::ImageView>& avatar() const { return avatar_; }
  const std::shared_ptr<platform::Label>& userNameLabel() const { return userName_; }
  const std::shared_ptr<platform::Label>& createAtLabel() const { return creatrAt_; }
  const std::shared_ptr<platform::Label>& textLabel() const { return text_; }
  const std::shared_ptr<platform::View>& line() const { return line_; }

  // The reply list's answers.
  int64_t tableViewNumberOfRowsInSection(platform::TableView& tableView, int64_t section) override;
  std::shared_ptr<platform::TableViewCell> tableViewCellForRowAtIndexPath(platform::TableView& tableView,
                                                                          const platform::IndexPath& indexPath) override;
  double tableViewHeightForRowAtIndexPath(platform::TableView& tableView,
                                          const platform::IndexPath& indexPath) override;
  void tableViewDidSelectRowAtIndexPath(platform::TableView& tableView,
                                        const platform::IndexPath& indexPath) override;

 private:
  void initSubview();
  void setCellFrame();
  std::shared_ptr<VxReply> replyAt(int64_t row) const;

  std::shared_ptr<platform::ImageView> avatar_;
  std::shared_ptr<platform::Label> userName_;
  std::shared_ptr<platform::Label> creatrAt_;
  std::shared_ptr<platform::Label> text_;
  std::shared_ptr<platform::View> line_;
  std::shared_ptr<platform::Label> source_;  // made, never placed
  std::shared_ptr<VXReviews> review_;
  std::weak_ptr<VXSportReviewsTableViewCellDelegate> delegate_;
  double height_ = 0.0;
};

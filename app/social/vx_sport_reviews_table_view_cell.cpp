/*
 * Builds the subviews of a comment row once, in the constructor, then fills and places them
 * whenever a comment is set. A list asks refreshSelfHeight for the height and cellForReview for
 * the cell, which passes the comment through setReview to setCellFrame. Both ways measure with the
 * same fonts and text width, so the height told to the list is the one the layout ends at. The
 * reply rows are answered from the replies of the comment the cell holds.
 */
#include "app/social/vx_sport_reviews_table_view_cell.h"

#include "app/views/vx_utities_method.h"
#include "platform/foundation/environment.h"
#include "platform/ui/image_loader.h"
#include "platform/ui/text.h"

using platform::Font;
using platform::Rect;
using platform::Size;

namespace {

// These fonts serve both the labels and the measuring; a label drawn in another font than it is
// measured with would be clipped or leave a gap.
const Font kReviewNameFont = Font::systemFontOfSize(16);
const Font kReviewTimeFont = Font::systemFontOfSize(11);
const Font kReviewTextFont = Font::systemFontOfSize(15);
const Font kReplyLineFont = Font::systemFontOfSize(12);

double reviewScreenWidth() { return platform::Screen::mainScreen().width; }
// The text starts 49 points from the left, so 8 points stay free on the right: on a 320-point
// screen it is 263 wide and ends at 312.
double reviewTextWidth() { return reviewScreenWidth() - 57; }

Size oneLineSize(const std::string& text, const Font& font) { return platform::boundingSizeForText(text, font); }
Size wrappedTextSize(const std::string& text) {
  return platform::boundingSizeForText(text, kReviewTextFont, Size{reviewTextWidth(), 0});
}

}  // namespace

VXSportReviewsTableViewCell::VXSportReviewsTableViewCell(platform::TableViewCellStyle style,
                                                         std::string reuseIdentifier)
    : platform::TableViewCell(style, std::move(reuseIdentifier)) {
  initSubview();
}

std::shared_ptr<VXSportReviewsTableViewCell> VXSportReviewsTableViewCell::cellForReview(
    platform::TableView& tableView, const std::shared_ptr<VXReviews>& review,
    std::weak_ptr<VXSportReviewsTableViewCellDelegate> delegate) {
  auto cell = std::dynamic_pointer_cast<VXSportReviewsTableViewCell>(
      tableView.dequeueReusableCellWithIdentifier(kReuseIdentifier));
  // The cast gives null both for an empty pool and for a pooled cell of another class, and either
  // leads to a new cell.
  if (!cell) {
    cell = std::make_shared<VXSportReviewsTableViewCell>(platform::TableViewCellStyle::Default, kReuseIdentifier);
    cell->setSelectionStyle(platform::TableViewCellSelectionStyle::None);
  }
  cell->setDelegate(std::move(delegate));
  cell->setReview(review);
  return cell;
}

void VXSportReviewsTableViewCell::initSubview() {
  auto content = contentView();
  avatar_ = std::make_shared<platform::ImageView>();
  avatar_->setCornerRadius(15);
  avatar_->setClipsToBounds(true);
  content->addSubview(avatar_);

  userName_ = std::make_shared<platform::Label>();
  userName_->setFont(kReviewNameFont);
  userName_->setTextColor(VXUtitiesMethod::colorWithHexColorString("3c3c3c"));
  content->addSubview(userName_);

  creatrAt_ = std::make_shared<platform::Label>();
  creatrAt_->setFont(kReviewTimeFont);
  creatrAt_->setTextColor(VXUtitiesMethod::colorWithHexColorString("adadad"));
  content->addSubview(creatrAt_);

  text_ = std::make_shared<platform::Label>();
  text_->setFont(kReviewTextFont);
  text_->setTextColor(VXUtitiesMethod::colorWithHexColorString("595959"));
  text_->setNumberOfLines(0);
  content->addSubview(text_);

  line_ = std::make_shared<platform::View>();
  line_->setBackgroundColor(VXUtitiesMethod::colorWithHexColorString("adadad"));
  content->addSubview(line_);

  source_ = std::make_shared<platform::Label>();
}

// The 33 points are the gaps setCellFrame leaves: 10 above the name, 6 before the time, 11 before
// the text and 6 after it. Heights of 19, 13 and 36 give 101 in both places. A gap changed in one
// must be changed in the other.
double VXSportReviewsTableViewCell::refreshSelfHeight(const std::shared_ptr<VXReviews>& review) {
  if (!review) return 10;
  return oneLineSize(review->userName(), kReviewNameFont).height +
         oneLineSize(review->createAt(), kReviewTimeFont).height + wrappedTextSize(review->text()).height + 33;
}

void VXSportReviewsTableViewCell::setReview(std::shared_ptr<VXReviews> review) {
  review_ = std::move(review);
  setCellFrame();
}

void VXSportReviewsTableViewCell::setCellFrame() {
  if (!review_) return;
  const double width = reviewScreenWidth();
  avatar_->setFrame(Rect(13, 10, 30, 30));
  platform::ImageLoader::shared().setImageWithURL(*avatar_, review_->profileImageUrl(),
                                                  platform::Image::imageNamed("Comments_icon_default"));

  // From here each label is placed below the frame of the one before, so the order matters: in a
  // reused cell an earlier step would read the previous comment's frames.
  userName_->setText(review_->userName());
  const Size name = oneLineSize(review_->userName(), kReviewNameFont);
  userName_->setFrame(Rect(49, 10, name.width, name.height));

  creatrAt_->setText(review_->createAt());
  const Size time = oneLineSize(review_->createAt(), kReviewTimeFont);
  creatrAt_->setFrame(Rect(49, userName_->frame().maxY() + 6, time.width, time.height));

  text_->setText(review_->text());
  text_->setFrame(Rect(49, creatrAt_->frame().maxY() + 11, reviewTextWidth(), wrappedTextSize(review_->text()).height));

  // The hairline fills the last half point of the row, from 5.5 to 6 points below the text, where
  // height_ ends.
  line_->setFrame(Rect(13, text_->frame().maxY() + 5.5, width - 26, 0.5));
  height_ = text_->frame().maxY() + 6;
}

void VXSportReviewsTableViewCell::reply() {
  if (auto target = delegate()) target->sendReviewsContent(review_);
}

std::shared_ptr<VxReply> VXSportReviewsTableViewCell::replyAt(int64_t row) const {
  // With 3 replies, rows 0 to 2 can give a reply; a negative row, row 3 or a missing list gives
  // null, which the callers treat as an empty line.
  if (!review_ || !review_->replyArray() || row < 0) return nullptr;
  const auto& replies = *review_->replyArray();
  return static_cast<size_t>(row) < replies.size() ? replies[static_cast<size_t>(row)] : nullptr;
}

int64_t VXSportReviewsTableViewCell::tableViewNumberOfRowsInSection(platform::TableView&, int64_t) {
  return review_ && review_->replyArray() ? static_cast<int64_t>(review_->replyArray()->size()) : 0;
}

std::shared_ptr<platform::TableViewCell> VXSportReviewsTableViewCell::tableViewCellForRowAtIndexPath(
    platform::TableView& tableView, const platform::IndexPath& indexPath) {
  auto cell = tableView.dequeueReusableCellWithIdentifier(kReplyReuseIdentifier);
  if (!cell) {
    cell = std::make_shared<platform::TableViewCell>(platform::TableViewCellStyle::Default, kReplyReuseIdentifier);
  }
  cell->setBackgroundColor(platform::Color::clearColor());
  // A reused reply cell already carries its label under tag 1, so it is refilled; adding one each
  // time would stack labels on top of each other.
  auto lineLabel = std::dynamic_pointer_cast<platform::Label>(cell->contentView()->viewWithTag(1));
  if (!lineLabel) {
    lineLabel = std::make_shared<platform::Label>();
    lineLabel->setTag(1);
    lineLabel->setFont(kReplyLineFont);
    cell->contentView()->addSubview(lineLabel);
  }
  auto reply = replyAt(indexPath.row);
  lineLabel->setText(reply ? reply->line() : "");
  const Size size = oneLineSize(lineLabel->text(), kReplyLineFont);
  lineLabel->setFrame(Rect(0, 0, size.width, size.height));
  return cell;
}

double VXSportReviewsTableViewCell::tableViewHeightForRowAtIndexPath(platform::TableView&,
                                                                    const platform::IndexPath& indexPath) {
  auto reply = replyAt(indexPath.row);
  // The label sits at the top of its row, so the 5 extra points part it from the next line.
  return oneLineSize(reply ? reply->line() : "", kReplyLineFont).height + 5;
}

void VXSportReviewsTableViewCell::tableViewDidSelectRowAtIndexPath(platform::TableView& tableView,
                                                                  const platform::IndexPath& indexPath) {
  tableView.deselectRowAtIndexPath(indexPath, true);
}

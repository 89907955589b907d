/*
 * Builds and lays out the row of one news entry, and works out its height before any cell exists.
 * Both the static height function and setModel take their numbers from measureNewsRow, so the
 * height the table reserves and the frames set inside it agree. The margins are written out in
 * both sums, so a change to one has to be made in the other, or the picture or the bottom line
 * falls outside the row.
 */
#include "app/social/vx_news_list_table_cell.h"

#include "app/views/vx_date.h"
#include "app/views/vx_utities_method.h"
#include "platform/foundation/environment.h"
#include "platform/ui/image_loader.h"
#include "platform/ui/text.h"

using platform::Font;
using platform::Rect;
using platform::Size;

namespace {

const Font kNewsRowTitleFont = Font::systemFontOfSize(17);
const Font kNewsRowTimeFont = Font::systemFontOfSize(11);

// The measures of an entry's row, in points.
struct NewsRowMeasures {
  double width = 0;  // the text width: the screen's less 40
  double t = 0;      // the title's height
  Size time;         // the time's size
  std::string timeText;
  bool picture = false;
  double pictureHeight() const { return width * 9 / 16; }
};

NewsRowMeasures measureNewsRow(const NewsDescriptor& model) {
  NewsRowMeasures m;
  // Taken from the screen because the height is asked for without a cell to measure. On a
  // 360-point screen the text is 320 wide and a picture is 320 * 9 / 16 = 180 high.
  m.width = platform::Screen::mainScreen().width - 40;
  const Size box{m.width, 1000};
  m.t = platform::boundingSizeForText(model.title().value_or(""), kNewsRowTitleFont, box).height;
  if (const auto created = model.createTime()) m.timeText = VXDate::stringPresentation(*created);
  m.time = platform::boundingSizeForText(m.timeText, kNewsRowTimeFont, box);
  m.picture = !model.largeImageURL().value_or("").empty();
  return m;
}

}  // namespace

VXNewsListTableCell::VXNewsListTableCell(platform::TableViewCellStyle style, std::string reuseIdentifier)
    : VXTableViewCell(style, std::move(reuseIdentifier)) {
  auto content = contentView();
  titleL_ = std::make_shared<platform::Label>();
  titleL_->setFont(kNewsRowTitleFont);
  titleL_->setTextColor(VXUtitiesMethod::colorWithHexColorString("#3c3c3c"));
  // No line limit: the title wraps over as many lines as its measured height has room for.
  titleL_->setNumberOfLines(0);
  content->addSubview(titleL_);

  timeL_ = std::make_shared<platform::Label>();
  timeL_->setFont(kNewsRowTimeFont);
  timeL_->setTextColor(VXUtitiesMethod::colorWithHexColorString("#adadad"));
  content->addSubview(timeL_);

  placeholderView_ = std::make_shared<platform::ImageView>();
  placeholderView_->setImage(platform::Image::imageNamed(kLoadingImage));
  placeholderView_->setContentMode(platform::ContentMode::Center);
  // Center draws the loading picture at its own size, so without clipping it would still show when
  // setModel gives this view no height.
  placeholderView_->setClipsToBounds(true);
  placeholderView_->setBackgroundColor(VXUtitiesMethod::colorWithHexColorString("#e8e8e8"));
  content->addSubview(placeholderView_);
  imgThumbnail_ = std::make_shared<platform::ImageView>();
  placeholderView_->addSubview(imgThumbnail_);

  BottomLine_ = std::make_shared<platform::View>();
  BottomLine_->setBackgroundColor(VXUtitiesMethod::colorWithHexColorString("#dadada"));
  content->addSubview(BottomLine_);
}

double VXNewsListTableCell::coculationCellHeightWithData(const std::shared_ptr<NewsDescriptor>& model) {
  if (!model) return 0;
  const NewsRowMeasures m = measureNewsRow(*model);
  const double picture = m.picture ? m.pictureHeight() + 10 : 0;
  // A 21-point title and a 14-point time give 21 + 15 + 5 + 14 + 5 + 1 = 61; a 180-point picture
  // adds 190, for 251. setModel then puts the bottom line at 60 or 250, inside the last point.
  return m.t + 15 + 5 + m.time.height + 5 + picture + 1;
}

void VXNewsListTableCell::setModel(std::shared_ptr<NewsDescriptor> model) {
  model_ = std::move(model);
  // A null entry leaves the labels and frames as they were; the height function gives 0 for it.
  if (!model_) return;
  const NewsRowMeasures m = measureNewsRow(*model_);
  titleL_->setText(model_->title().value_or(""));
  titleL_->setFrame(Rect(20, 15, m.width, m.t));
  timeL_->setText(m.timeText);
  timeL_->setFrame(Rect(20, m.t + 20, m.time.width, m.time.height));
  double y = m.t + 20 + m.time.height + 5;
  if (m.picture) {
    placeholderView_->setFrame(Rect(20, y, m.width, m.pictureHeight()));
    imgThumbnail_->setFrame(placeholderView_->bounds());
    platform::ImageLoader::shared().setImageWithURL(*imgThumbnail_, *model_->largeImageURL());
    y += m.pictureHeight() + 10;
  } else {
    placeholderView_->setFrame(Rect(20, y, m.width, 0));
    imgThumbnail_->setFrame(placeholderView_->bounds());
    // A reused cell may still hold the picture of the entry it showed before.
    imgThumbnail_->setImage(nullptr);
  }
  BottomLine_->setFrame(Rect(20, y, m.width, 0.5));
}

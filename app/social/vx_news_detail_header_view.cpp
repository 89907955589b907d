/*
 * Lays out and fills the top of a news page in two passes. Creation measures the item's texts and
 * stacks the labels and the media at fixed positions; refreshView then puts in the texts and the
 * picture without measuring again, so both must be given the same item. The player lives here too:
 * it is loaded during layout, moved between header and window for full screen, and released by
 * quitPlayer.
 */
#include "app/social/vx_news_detail_header_view.h"

#include <cmath>
#include <string>

#include "app/playback/play_log.h"
#include "app/views/vx_utities_method.h"
#include "platform/foundation/environment.h"
#include "platform/ui/image_loader.h"
#include "platform/ui/text.h"
#include "platform/ui/window.h"

using platform::Font;
using platform::Rect;
using platform::Size;

namespace {

platform::Color headerColor(const char* hex) { return VXUtitiesMethod::colorWithHexColorString(hex); }

std::shared_ptr<platform::Label> makeHeaderLabel(const Font& font, const char* hex) {
  auto label = std::make_shared<platform::Label>();
  label->setFont(font);
  label->setTextColor(headerColor(hex));
  return label;
}

}  // namespace

std::shared_ptr<VXNewsDetailHeaderView> VXNewsDetailHeaderView::create(const Rect& frame,
                                                                       std::shared_ptr<News> model) {
  // Layout runs after construction because it calls shared_from_this() for the player's delegate,
  // which needs a shared_ptr that already owns the header.
  auto header = std::make_shared<VXNewsDetailHeaderView>(Token{}, frame);
  header->newsModel_ = std::move(model);
  header->layOut();
  return header;
}

// Works downwards, with y as the bottom edge of what has been placed. With a title 26 high, the
// time label sits at 49 and y is 64; a picture then takes 83 to 277, and the text starts at 291.
void VXNewsDetailHeaderView::layOut() {
  const double W = platform::Screen::mainScreen().width;
  const std::optional<std::string> title = newsModel_ ? newsModel_->title() : std::nullopt;

  const Font titleFont = Font::systemFontOfSize(21);
  const Size titleSize = platform::boundingSizeForText(title.value_or(""), titleFont, Size{W - 30, 100});
  // Measured sizes can be fractional; rounding up keeps the last line or character from being cut
  // off.
  const double th = std::ceil(titleSize.height);
  titleLabel_ = makeHeaderLabel(titleFont, "#3c3c3c");
  titleLabel_->setFrame(Rect(15, 19, std::ceil(titleSize.width), th));
  titleLabel_->setNumberOfLines(0);
  addSubview(titleLabel_);

  timeLabel_ = makeHeaderLabel(Font::systemFontOfSize(11), "#adadad");
  timeLabel_->setFrame(Rect(15, th + 23, W - 30, 20));
  addSubview(timeLabel_);
  double y = th + 38;

  const bool video = newsModel_ && newsModel_->kindValue() == kVideoNewsKind;
  if (video) {
    const double height = (W - 30) * kPlayerHeightShare;
    const std::optional<std::string> videoID = newsModel_->videoID();
    const VXPlayerInfo info(videoID.value_or(""), "", false, VXPlayerInfo::kPlayTypeNews);
    // make can return null. y still moves on by the player's height below, so the text keeps its
    // place either way.
    newsplayer_ = VXPlayerView::make(Rect(15, y + 19, W - 30, height));
    if (newsplayer_) {
      newsplayer_->setDelegate(std::dynamic_pointer_cast<VXPlayerControllerDelegate>(shared_from_this()));
      addSubview(newsplayer_);
      newsplayer_->setPlayInfo(info);
    }
    if (videoID && videoID->empty()) play_log_file(kEmptyVideoIdLog, info.title());
    // Loading comes last, once the delegate, the parent view and the play info are set.
    if (newsplayer_) newsplayer_->loadPlayerWithVid(videoID.value_or(""));
    y += 19 + height;
  } else if (newsModel_ && !newsModel_->imageDescriptors().empty()) {
    newsVideoImageView_ = platform::Button::buttonWithType(platform::ButtonType::Custom);
    newsVideoImageView_->setFrame(Rect(15, y + 19, W - 30, kPictureHeight));
    addSubview(newsVideoImageView_);
    y += 19 + kPictureHeight;
  }

  const Font contentFont = Font::systemFontOfSize(16);
  const std::optional<std::string> content = newsModel_ ? newsModel_->content() : std::nullopt;
  const Size contentSize = platform::boundingSizeForText(content.value_or(""), contentFont, Size{W - 30, 0});
  contentLabel_ = makeHeaderLabel(contentFont, "#3c3c3c");
  contentLabel_->setFrame(Rect(15, y + 14, std::ceil(contentSize.width), std::ceil(contentSize.height)));
  contentLabel_->setNumberOfLines(0);
  addSubview(contentLabel_);
  y += 14 + std::ceil(contentSize.height);

  const bool article = newsModel_ && !newsModel_->originalUril().value_or("").empty();
  // An item with an original address gets no extra gap; others get 20 points more between the text
  // and the label.
  const double p = article ? y : y + 20;
  promptLabel_ = makeHeaderLabel(Font::systemFontOfSize(17), "#a9a9a9");
  promptLabel_->setFrame(Rect(15, p, 100, 20));
  promptLabel_->setText(kPromptText);
  promptLabel_->setHidden(true);
  addSubview(promptLabel_);

  // The label's 20 points plus 10 below it give the 30 that close the header.
  setFrame(Rect(0, 0, W, p + 30));
}

void VXNewsDetailHeaderView::refreshView(std::shared_ptr<News> model) {
  // A null item is stored, but the texts already on screen stay as they are.
  newsModel_ = std::move(model);
  if (!newsModel_) return;
  if (newsModel_->kindValue() != kVideoNewsKind && newsVideoImageView_) {
    const auto images = newsModel_->imageDescriptors();
    if (!images.empty()) {
      platform::ImageLoader::shared().setBackgroundImageWithURL(
          *newsVideoImageView_, images.front()->imageUrl().value_or(""), platform::ControlStateNormal);
    }
  }
  titleLabel_->setText(newsModel_->title().value_or(""));
  const std::optional<platform::Date> created = newsModel_->createTime();
  // Without a creation time the line is just the space and the source.
  const std::string time = created ? VXUtitiesMethod::dateStringFromDate(*created, kTimeFormat) : std::string();
  timeLabel_->setText(time + " " + newsModel_->source().value_or(""));
  contentLabel_->setText(newsModel_->content().value_or(""));
}

void VXNewsDetailHeaderView::showPromptLabel() { promptLabel_->setHidden(false); }

void VXNewsDetailHeaderView::quitPlayer() {
  if (!newsplayer_) return;
  // The member is emptied before the player is told to quit, so a call back into the header
  // meanwhile finds no player, and a second quitPlayer does nothing. The local reference keeps the
  // player alive until playWillQuit returns.
  auto player = std::move(newsplayer_);
  player->playWillQuit();
}

void VXNewsDetailHeaderView::changeNewsScreen(bool fullScreen) {
  // Holds the header while its player changes parents and the delegate runs.
  auto keep = shared_from_this();
  if (newsplayer_) {
    newsplayer_->removeFromSuperview();
    if (!fullScreen) {
      addSubview(newsplayer_);
    } else if (auto window = platform::Window::keyWindow()) {
      window->addSubview(newsplayer_);
    }
  }
  // Told after the move, so the page updates its status bar with the player already in its new
  // parent.
  if (auto host = delegate()) host->changeScreen();
}

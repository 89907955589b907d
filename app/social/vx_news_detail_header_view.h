#pragma once
// The top of a news page, above its related news: the title, the time and
// source, the item's media (the video of a video item in the player, or the
// first picture of any other item), the text, and the related-news label,
// hidden until the page has related entries. The header sizes itself from
// its texts and the screen width when it is made.
//
// It is its player's host: when the player goes full screen the header
// moves it into the key window, and back into itself afterwards, then tells
// its own delegate (the news page) so that the status bar follows. Without
// a player installed (VXPlayerView::make) a video item keeps the video's
// room empty. Main thread only.
#include <memory>

#include "app/data/news.h"
#include "app/views/vx_player_view.h"
#include "platform/ui/button.h"
#include "platform/ui/label.h"
#include "platform/ui/view.h"

class VXNewsDetailHeaderViewDelegate {
 public:
  virtual ~VXNewsDetailHeaderViewDelegate() = default;
  // The video entered or left full screen.
  virtual void changeScreen() {}
};

class VXNewsDetailHeaderView : public platform::View, public VXPlayerControllerDelegate {
 public:
  static constexpr int32_t kVideoNewsKind = 1;
  static constexpr double kPlayerHeightShare = 0.56;
  static constexpr double kPictureHeight = 194;
  static inline const char* const kPromptText = "相关新闻：";
  static inline const char* const kTimeFormat = "yyyy-MM-dd HH:mm:ss";
  static inline const char* const kEmptyVideoIdLog = "［error］ playInfo: title:%@:id ";

  // initWithFrame:andWithNesModel: lays the header out for the item; the
  // frame it is given is replaced by its own.
  static std::shared_ptr<VXNewsDetailHeaderView> create(const platform::Rect& frame, std::shared_ptr<News> model);

  // Fills the texts and loads the picture.
  void refreshView(std::shared_ptr<News> model);
  void showPromptLabel();
  // Ends the player for good and lets it go.
  void quitPlayer();

  const std::shared_ptr<News>& newsModel() const { return newsModel_; }
  const std::shared_ptr<VXPlayerView>& newsplayer() const { return newsplayer_; }
  std::shared_ptr<VXNewsDetailHeaderViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<VXNewsDetailHeaderViewDelegate> delegate) { delegate_ = std::move(delegate); }

  const std::shared_ptr<platform::Label>& titleLabel() const { return titleLabel_; }
  const std::shared_ptr<platform::Label>& timeLabel() const { return timeLabel_; }
  // Only for an item that is not a video and has a picture.
  const std::shared_ptr<platform::Button>& newsVideoImageView() const { return newsVideoImageView_; }
  const std::shared_ptr<platform::Label>& contentLabel() const { return contentLabel_; }
  const std::shared_ptr<platform::Label>& promptLabel() const { return promptLabel_; }

  // The player's host.
  void changeNewsScreen(bool fullScreen) override;
  void shareViewAppear() override {}

  struct Token {
    explicit Token() = default;
  };
  VXNewsDetailHeaderView(Token, const platform::Rect& frame) : platform::View(frame) {}

 private:
  void layOut();

  std::shared_ptr<platform::Label> titleLabel_;
  std::shared_ptr<platform::Label> timeLabel_;
  std::shared_ptr<platform::Button> newsVideoImageView_;
  std::shared_ptr<platform::Label> contentLabel_;
  std::shared_ptr<platform::Label> promptLabel_;
  std::shared_ptr<News> newsModel_;
  std::shared_ptr<VXPlayerView> newsplayer_;
  std::weak_ptr<VXNewsDetailHeaderViewDelegate> delegate_;
};

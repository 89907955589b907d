#pragma once
// The share sheet: shares a match, a news item or a campaign to Sina Weibo,
// WeChat (chat or timeline) or QQ through the social-sharing service, and
// tells its opener how it ended. Openers present it over the full screen
// (presentOverFullScreen); its own background is black at alpha 0.5 with a
// panel of four platform buttons (tags 100 to 103) and a dismiss button at
// the bottom.
//
// A platform button, while the network is up, composes the title, text,
// link and media kind for the platform from the shared object and hands
// them to the platform's client application (with a 150 x 150 JPEG
// thumbnail for every platform but Sina Weibo); Sina Weibo without its
// application goes through the compose screen (VXShareInputViewController)
// instead. WeChat buttons are disabled without the WeChat application (22),
// the QQ button without QQ (24).
//
// The thumbnail is fetched without blocking the main loop (http and https
// only, a 5 s time-out), scaled to 150 x 150 and encoded as JPEG at quality
// 0.8, again at 100 x 100 when that exceeds 30,000 bytes; when there is no
// thumbnail address, or it cannot be fetched, decoded or attached, the
// application's own picture "share_icon" goes instead.
//
// A confirmed share closes the sheet, reports the share to analytics with
// the opener's title as page name, and once the sheet has gone tells the
// opener "1" and shows "分享成功". A failure shows "分享失败" and the sheet
// stays; a cancellation leaves it as it was. Closing the sheet otherwise (its
// dismiss button, a touch outside the panel) tells the opener "1" when a
// share was confirmed and "0" otherwise: a cancelled or failed share is not
// reported as shared.
//
// Links embed ids percent-encoded (ShareLinkSettings). Main thread only; the
// service's reports reach the sheet through the main loop.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/data/match.h"
#include "app/data/news.h"
#include "app/views/vx_view_controller.h"
#include "platform/app/social_service.h"
#include "platform/net/reachability.h"
#include "platform/ui/button.h"

class VXShareViewController : public VXViewController {
 public:
  static constexpr int64_t kSinaWeiboButtonTag = 100;
  static constexpr int64_t kWeChatSessionButtonTag = 101;
  static constexpr int64_t kWeChatTimelineButtonTag = 102;
  static constexpr int64_t kQQButtonTag = 103;

  // What is shared (shareModelType).
  static constexpr int64_t kShareMatch = 0;
  static constexpr int64_t kShareNews = 1;
  static constexpr int64_t kShareCampaign = 2;

  // Media kinds of the service.
  static constexpr int32_t kMediaLink = 2;
  static constexpr int32_t kMediaVideo = 4;

  static constexpr double kThumbnailSide = 150;
  static constexpr double kSmallThumbnailSide = 100;
  static constexpr size_t kThumbnailMaximumBytes = 30000;
  static constexpr double kThumbnailTimeout = 5;
  static constexpr size_t kNewsSummaryLength = 20;

  static inline const char* const kCampaignTitle = "看英超上Vexa！下载ArenixAPP 你看球 我买单";
  static inline const char* const kCampaignSinaText = "看英超上Vexa！下载ArenixAPP 你看球 我买单，下载地址：";
  static inline const char* const kAppTitle = "不只是看球！我正在用ArenixAPP纵览全球赛事。";
  static inline const char* const kAppSinaText = "不只是看球！我正在用ArenixAPP纵览全球赛事，下载地址：";
  static inline const char* const kLiveLabel = "Arenix超级直播";
  static inline const char* const kReplayLabel = "Arenix";
  static inline const char* const kSharedToast = "分享成功";
  static inline const char* const kFailedToast = "分享失败";
  static inline const char* const kShareIconName = "share_icon";
  static inline const char* const kDismissTitle = "取消";

  // Told "1" or "0" once the sheet has gone.
  using ShareResultBlock = std::function<void(const std::string& result)>;

  const std::shared_ptr<Match>& matchModel() const { return matchModel_; }
  void setMatchModel(std::shared_ptr<Match> match) { matchModel_ = std::move(match); }
  const std::shared_ptr<News>& newsModel() const { return newsModel_; }
  void setNewsModel(std::shared_ptr<News> news) { newsModel_ = std::move(news); }
  const std::string& newsSmallImageURL() const { return newsSmallImageURL_; }
  void setNewsSmallImageURL(std::string url) { newsSmallImageURL_ = std::move(url); }
  int64_t shareModelType() const { return shareModelType_; }
  void setShareModelType(int64_t type) { shareModelType_ = type; }
  const std::string& parentViewTitle() const { return parentViewTitle_; }
  void setParentViewTitle(std::string title) { parentViewTitle_ = std::move(title); }
  const ShareResultBlock& shareResultBlock() const { return shareResultBlock_; }
  void setShareResultBlock(ShareResultBlock block) { shareResultBlock_ = std::move(block); }

  // What the last platform button composed.
  const std::string& shareContent() const { return shareContent_; }
  void setShareContent(std::string text) { shareContent_ = std::move(text); }
  const std::string& shareTitle() const { return shareTitle_; }
  void setShareTitle(std::string title) { shareTitle_ = std::move(title); }
  const std::string& shareUrl() const { return shareUrl_; }
  void setShareUrl(std::string url) { shareUrl_ = std::move(url); }
  int32_t shareType() const { return shareType_; }
  int32_t mediaType() const { return mediaType_; }
  bool shareButtonSelected() const { return shareButtonSelected_; }

  void viewDidLoad() override;

  // Actions.
  void buttonTouched(platform::Control& sender);
  void dismissButtonTouched();
  void touchesBegan(const platform::Touch& touch) override;

  // Steps of a share.
  void updateButtonEnable();
  void refreshDataForMatch();
  void refreshDataForNews();
  void refreshDataForActivity();
  void shareAPPClientContent(const std::string& channel);
  void shareSinaWeiboContent();
  void dismissSelfView();

  // The panel and its buttons, once the view has loaded.
  const std::shared_ptr<platform::View>& panel() const { return panel_; }
  const std::shared_ptr<platform::Button>& sinaWeiboButton() const { return sinaWeiboButton_; }
  const std::shared_ptr<platform::Button>& weChatSessionButton() const { return weChatSessionButton_; }
  const std::shared_ptr<platform::Button>& weChatTimelineButton() const { return weChatTimelineButton_; }
  const std::shared_ptr<platform::Button>& qqSpaceButton() const { return qqSpaceButton_; }
  const std::shared_ptr<platform::Button>& dismissButton() const { return dismissButton_; }

 private:
  std::shared_ptr<platform::Button> makePlatformButton(const std::string& image, int64_t tag, double x);
  void sendToClient(int target, const std::string& channel, platform::SocialShareContent content);
  void shareReported(const std::string& channel, platform::SocialShareState state, bool end);
  // Dismisses the sheet; once it has gone, tells the opener the result and
  // shows the toast, if any.
  void close(const std::string& result, bool shared, const char* toast);

  std::shared_ptr<platform::View> panel_;
  std::shared_ptr<platform::Button> sinaWeiboButton_;
  std::shared_ptr<platform::Button> weChatSessionButton_;
  std::shared_ptr<platform::Button> weChatTimelineButton_;
  std::shared_ptr<platform::Button> qqSpaceButton_;
  std::shared_ptr<platform::Button> dismissButton_;
  std::shared_ptr<platform::Reachability> reachabilityManager_;

  std::shared_ptr<Match> matchModel_;
  std::shared_ptr<News> newsModel_;
  std::string newsSmallImageURL_;
  int64_t shareModelType_ = kShareMatch;
  std::string parentViewTitle_;
  ShareResultBlock shareResultBlock_;
  std::string shareContent_;
  std::string shareTitle_;
  std::string shareUrl_;
  int32_t shareType_ = 0;
  int32_t mediaType_ = 0;
  bool shareButtonSelected_ = false;
  // A share the service confirmed.
  bool shareConfirmed_ = false;
};

/*
 * Shows a sheet of platform buttons and carries a share from the touch to its result.
 * buttonTouched finds the platform by tag, a refreshDataFor method fills the shared fields (text,
 * title, link, media kind), and either the compose screen or shareAPPClientContent reads them. The
 * client path adds a picture for platforms other than Sina Weibo, calls sendToClient and handles
 * the outcome in shareReported. All endings meet in close, which dismisses the sheet and hands "1"
 * or "0" to the result block. Callbacks hold the sheet weakly, as it may be closed before they
 * run.
 */
#include "app/social/vx_share_view_controller.h"

#include <algorithm>

#include "app/analytics/app_analytics_dispatcher.h"
#include "app/social/share_link_settings.h"
#include "app/social/vx_share_input_view_controller.h"
#include "app/views/vx_navigation_controller.h"
#include "app/views/vx_reply_data_manager.h"
#include "app/views/vx_utities_method.h"
#include "platform/net/http_session.h"
#include "platform/net/url.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/image.h"
#include "platform/ui/progress_overlay.h"
#include "platform/ui/text.h"
#include "platform/ui/toast.h"

using platform::Button;
using platform::Rect;
using platform::SocialImageAttachment;
using platform::SocialService;
using platform::SocialShareContent;
using platform::SocialShareState;

namespace {

constexpr double kSharePanelHeight = 140;
constexpr double kSharePlatformSide = 50;
constexpr double kSharePlatformTop = 24;
constexpr double kShareDismissHeight = 44;
// Thumbnails are small pictures; anything larger is not one.
constexpr size_t kShareThumbnailMaxBytes = 4u << 20;

// Platform button tags: the platform's number and the analytics channel.
struct SharePlatform {
  int64_t tag;
  int number;
  const char* channel;
};

// A button works only if its tag has a row here: buttonTouched ignores a tag it cannot find.
constexpr SharePlatform kSharePlatforms[] = {
    {VXShareViewController::kSinaWeiboButtonTag, platform::SocialPlatformSinaWeibo, "sina"},
    {VXShareViewController::kWeChatSessionButtonTag, platform::SocialPlatformWeChatSession, "weixin"},
    {VXShareViewController::kWeChatTimelineButtonTag, platform::SocialPlatformWeChatTimeline, "weixin_timeline"},
    {VXShareViewController::kQQButtonTag, platform::SocialPlatformQQShare, "qq"},
};

// The pointer leads into the constant table, so it stays valid and must not be freed; null means
// an unknown tag.
const SharePlatform* sharePlatformForTag(int64_t tag) {
  for (const auto& p : kSharePlatforms) {
    if (p.tag == tag) return &p;
  }
  return nullptr;
}

// One session serves all thumbnail fetches. It is built on the first call, and its limits on time
// and body size hold for each request made through it.
std::shared_ptr<platform::HttpSession> shareThumbnailSession() {
  static const auto session = [] {
    platform::SessionConfiguration configuration = platform::SessionConfiguration::defaultSessionConfiguration();
    configuration.timeoutIntervalForRequest = VXShareViewController::kThumbnailTimeout;
    configuration.maximumBodyBytes = kShareThumbnailMaxBytes;
    return platform::HttpSession::create(configuration);
  }();
  return session;
}

// The thumbnail of fetched picture bytes: 150 x 150, or 100 x 100 when the
// larger one takes more than 30,000 bytes; nothing when the bytes are no
// picture.
std::optional<SocialImageAttachment> shareThumbnailFromData(const std::string& bytes) {
  const auto picture = platform::Image::imageWithJPEGData(bytes);
  if (!picture) return std::nullopt;
  const double side = VXShareViewController::kThumbnailSide;
  std::string jpeg = VXUtitiesMethod::dataWithImage(picture, platform::Size{side, side});
  // The size is judged after encoding, since the bytes depend on the picture as well as on its
  // sides: 30,000 bytes pass, 30,001 bring the second, smaller round. That round starts from the
  // reduced JPEG, not from the fetched picture.
  if (jpeg.size() > VXShareViewController::kThumbnailMaximumBytes) {
    const double small = VXShareViewController::kSmallThumbnailSide;
    jpeg = VXUtitiesMethod::dataWithImage(platform::Image::imageWithJPEGData(jpeg), platform::Size{small, small});
  }
  return SocialImageAttachment::imageWithJPEGData(jpeg);
}

// Fetches the thumbnail and hands it on (on the main loop); nothing when the
// address is not http or https, or the fetch fails or times out.
void fetchShareThumbnail(const std::string& url, std::function<void(std::optional<SocialImageAttachment>)> completion) {
  // Here the completion runs before this function returns, whereas after a fetch it runs later;
  // callers have to cope with both.
  if (!platform::parseURL(url)) {
    completion(std::nullopt);
    return;
  }
  platform::HttpRequest request;
  request.url = url;
  request.timeoutInterval = VXShareViewController::kThumbnailTimeout;
  shareThumbnailSession()->dataTask(
      std::move(request),
      [completion](const std::shared_ptr<platform::HttpTask>&, const std::optional<platform::HttpResponse>& response,
                   const std::string& body, const std::optional<platform::Error>& error) {
        // Any status from 200 to 299 counts. A 404 with a body is dropped, so an error page is
        // never decoded as a picture.
        const bool fetched = !error && response && response->statusCode >= 200 && response->statusCode < 300;
        completion(fetched ? shareThumbnailFromData(body) : std::nullopt);
      });
}

// The first key of live streams, as the match screen orders them (UTF-16).
std::string firstLiveKey(const platform::Value& liveinfo) {
  const std::vector<std::string> keys = liveinfo.isObject() ? liveinfo.keys() : std::vector<std::string>{};
  const auto first = std::min_element(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    // Compares UTF-16 units, not UTF-8 bytes. The two orders differ beyond the basic plane:
    // U+1F600 starts with unit D83D and sorts before U+FF5E, while by bytes it comes after. Keys
    // of digits compare as text, so "10" precedes "9".
    return platform::utf16FromUtf8(a) < platform::utf16FromUtf8(b);
  });
  // With no keys min_element returns the end, which must not be dereferenced; the caller gets an
  // empty key.
  return first == keys.end() ? std::string() : *first;
}

// Folds a missing text into an empty one, so callers need a single test for both.
std::string shareText(const std::optional<std::string>& text) { return text.value_or(""); }

}  // namespace

// ------------------------------------------------------------------ building

void VXShareViewController::viewDidLoad() {
  VXViewController::viewDidLoad();
  navigationItem()->setLeftBarButtonItem(nullptr);
  // Started with the sheet, because buttonTouched asks it before each share and does nothing
  // without it.
  reachabilityManager_ = platform::Reachability::reachabilityForInternetConnection();
  reachabilityManager_->startNotifier();

  const Rect bounds = view()->bounds();
  panel_ = std::make_shared<platform::View>(
      Rect(0, bounds.size.height - kSharePanelHeight, bounds.size.width, kSharePanelHeight));
  panel_->setBackgroundColor(platform::Color::whiteColor());
  panel_->setAutoresizingMask(platform::AutoresizingFlexibleWidth | platform::AutoresizingFlexibleTopMargin);
  view()->addSubview(panel_);

  const double column = bounds.size.width / 4;
  // Centres a button in its quarter of the width. At 320 points a column is 80 wide and leaves 15
  // on either side, so the buttons start at 15, 95, 175 and 255.
  const auto x = [column](int i) { return column * i + (column - kSharePlatformSide) / 2; };
  // The panel has to exist by now: makePlatformButton adds the button to it.
  sinaWeiboButton_ = makePlatformButton("share_sina", kSinaWeiboButtonTag, x(0));
  weChatSessionButton_ = makePlatformButton("share_weixin", kWeChatSessionButtonTag, x(1));
  weChatTimelineButton_ = makePlatformButton("share_weixin_timeline", kWeChatTimelineButtonTag, x(2));
  qqSpaceButton_ = makePlatformButton("share_qq", kQQButtonTag, x(3));

  dismissButton_ = Button::buttonWithType(platform::ButtonType::Custom);
  dismissButton_->setFrame(Rect(0, kSharePanelHeight - kShareDismissHeight, bounds.size.width, kShareDismissHeight));
  dismissButton_->setTitle(std::string(kDismissTitle), platform::ControlStateNormal);
  dismissButton_->setTitleColor(VXUtitiesMethod::colorWithHexColorString("595959"), platform::ControlStateNormal);
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  dismissButton_->addTarget(
      this,
      [weak](platform::Control&) {
        if (auto self = std::static_pointer_cast<VXShareViewController>(weak.lock())) self->dismissButtonTouched();
      },
      platform::ControlEventTouchUpInside);
  panel_->addSubview(dismissButton_);

  // Comes after the four buttons are made, since it uses their pointers unchecked.
  updateButtonEnable();
  // The alpha belongs to the colour and not to the view, so the backdrop is half clear while the
  // panel on it stays opaque.
  view()->setBackgroundColor(platform::Color::blackColor().colorWithAlphaComponent(0.5f));
}

std::shared_ptr<Button> VXShareViewController::makePlatformButton(const std::string& image, int64_t tag, double x) {
  auto button = Button::buttonWithType(platform::ButtonType::Custom);
  button->setFrame(Rect(x, kSharePlatformTop, kSharePlatformSide, kSharePlatformSide));
  button->setImage(platform::Image::imageNamed(image), platform::ControlStateNormal);
  button->setTag(tag);
  // The sheet owns the button and the button owns this action; a strong reference here would close
  // the circle and neither would be freed.
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  button->addTarget(
      this,
      [weak](platform::Control& sender) {
        if (auto self = std::static_pointer_cast<VXShareViewController>(weak.lock())) self->buttonTouched(sender);
      },
      platform::ControlEventTouchUpInside);
  panel_->addSubview(button);
  return button;
}

// Turns off the platforms whose application is missing. It never turns one on again, so the state
// is that of the moment the view loaded. Sina Weibo is left out because the compose screen stands
// in for its application; both WeChat buttons depend on the one WeChat check.
void VXShareViewController::updateButtonEnable() {
  const SocialService& service = SocialService::shared();
  if (!service.isClientInstalled(platform::SocialPlatformQQShare)) qqSpaceButton_->setEnabled(false);
  if (!service.isClientInstalled(platform::SocialPlatformWeChatSession)) {
    weChatSessionButton_->setEnabled(false);
    weChatTimelineButton_->setEnabled(false);
  }
}

// ------------------------------------------------------------------- sharing

void VXShareViewController::buttonTouched(platform::Control& sender) {
  // Without a connection the touch has no effect at all: the fields keep their values and the
  // sheet stays open.
  if (!reachabilityManager_ || !reachabilityManager_->isReachable()) return;
  const SharePlatform* target = sharePlatformForTag(sender.tag());
  if (!target) return;
  shareButtonSelected_ = true;
  shareType_ = target->number;
  // Empties what an earlier touch left, since the refresh methods set only the fields their case
  // needs. mediaType_ and newsSmallImageURL_ are not emptied here and keep their values until a
  // refresh method changes them.
  shareContent_.clear();
  shareTitle_.clear();
  shareUrl_.clear();
  switch (shareModelType_) {
    case kShareMatch:
      refreshDataForMatch();
      break;
    case kShareNews:
      refreshDataForNews();
      break;
    case kShareCampaign:
      refreshDataForActivity();
      break;
    default:
      break;
  }
  // Decided after the refresh, because both ways read the fields it fills.
  if (shareType_ == platform::SocialPlatformSinaWeibo &&
      !SocialService::shared().isClientInstalled(platform::SocialPlatformSinaWeibo)) {
    shareSinaWeiboContent();
  } else {
    shareAPPClientContent(target->channel);
  }
}

// The link is part of the Sina Weibo text as well as a field of its own; the other platforms get
// title and link with an empty text.
void VXShareViewController::refreshDataForActivity() {
  const std::string appPage = ShareLinkSettings::current().appDownloadPageURL();
  shareTitle_ = kCampaignTitle;
  shareUrl_ = appPage;
  mediaType_ = kMediaLink;
  if (shareType_ == platform::SocialPlatformSinaWeibo) shareContent_ = std::string(kCampaignSinaText) + appPage + " ";
}

// Starts with a share of the app itself and replaces it once a live stream or a recording is
// found. Each early return therefore leaves a complete app share behind, and clears the picture
// address so that the app icon goes with it.
void VXShareViewController::refreshDataForMatch() {
  const ShareLinkSettings links = ShareLinkSettings::current();
  const std::string appPage = links.appDownloadPageURL();
  shareUrl_ = appPage;
  mediaType_ = kMediaLink;
  if (shareType_ == platform::SocialPlatformSinaWeibo) {
    shareContent_ = std::string(kAppSinaText) + appPage + " ";
  } else {
    shareTitle_ = kAppTitle;
  }
  // Without a match the state is 0, which leads to the last branch and returns; below that point
  // matchModel_ is known to be set.
  const int32_t state = matchModel_ ? matchModel_->matchStateValue() : 0;
  if (state == 1) {
    const platform::Value liveinfo = matchModel_->liveinfo();
    if (!liveinfo.isObject() || liveinfo.size() == 0) {
      newsSmallImageURL_.clear();
      return;
    }
    const std::string liveId = firstLiveKey(liveinfo);
    // An empty key leaves the download page as the link, though the share still goes out as a live
    // one.
    if (!liveId.empty()) shareUrl_ = links.liveVideoPageURL(liveId);
    shareContent_ = kLiveLabel;
  } else if (state == 2) {
    std::string videoId = shareText(matchModel_->vid());
    // The recorded id is a second choice, used when the match has no vid or an empty one.
    if (videoId.empty()) videoId = shareText(matchModel_->recordedId());
    if (videoId.empty()) {
      newsSmallImageURL_.clear();
      return;
    }
    shareUrl_ = links.videoPageURL(videoId);
    shareContent_ = kReplayLabel;
  } else {
    newsSmallImageURL_.clear();
    return;
  }
  // Reached with shareContent_ holding just the live or replay label. The title set for the app
  // share is replaced by the match's name.
  shareTitle_ = shareText(matchModel_->name());
  mediaType_ = kMediaVideo;
  if (shareType_ == platform::SocialPlatformWeChatTimeline) {
    // The label moves into the title for the timeline: label L and name N give "【L】N".
    // shareContent_ itself stays L.
    shareTitle_ = "【" + shareContent_ + "】" + shareTitle_;
  } else if (shareType_ == platform::SocialPlatformSinaWeibo) {
    // The right side is evaluated first, so shareContent_ still means the label there: label L,
    // name N and link U give "【L】N U ".
    shareContent_ = "【" + shareContent_ + "】" + shareTitle_ + " " + shareUrl_ + " ";
  }
}

void VXShareViewController::refreshDataForNews() {
  // Without a news model the text, title and link stay empty; the link is filled in later with the
  // download page.
  if (!newsModel_) return;
  const ShareLinkSettings links = ShareLinkSettings::current();
  const bool sina = shareType_ == platform::SocialPlatformSinaWeibo;
  switch (newsModel_->kindValue()) {
    case 2:
      mediaType_ = kMediaLink;
      newsSmallImageURL_.clear();
      if (sina) {
        // shareUrl_ stays empty in this case, and the sending step puts the same download page in
        // its place.
        shareContent_ = std::string(kAppSinaText) + links.appDownloadPageURL() + " ";
      } else {
        shareUrl_ = links.appDownloadPageURL();
        shareTitle_ = kAppTitle;
      }
      break;
    case 1: {
      const std::string newsId = shareText(newsModel_->newsId());
      // An item without an id gets no link here; the later fallback supplies the download page.
      if (!newsId.empty()) shareUrl_ = links.videoPageURL(newsId);
      mediaType_ = kMediaVideo;
      const std::string title = shareText(newsModel_->title());
      if (sina) {
        shareContent_ = title + " " + shareUrl_ + " ";
      } else {
        shareTitle_ = title;
        // Cut where a character ends, never inside one.
        const std::string content = shareText(newsModel_->content());
        // The limit applies to the text before the dots: a content of exactly kNewsSummaryLength
        // units goes out whole, one unit more is cut and gets "..." on top.
        shareContent_ = platform::utf16Length(content) > kNewsSummaryLength
                            ? platform::composedPrefix(content, kNewsSummaryLength) + "..."
                            : content;
      }
      break;
    }
    default:
      break;
  }
}

void VXShareViewController::shareAPPClientContent(const std::string& channel) {
  // The player stays paused when the user comes back from the platform's
  // application.
  VXReplyDataManager::instance().setIsToShare(true);
  // Up before the thumbnail fetch, so it covers that wait as well as the sending; shareReported
  // takes it down.
  platform::ProgressOverlay::showOnView(*view(), true);

  SocialShareContent content;
  content.text = shareContent_;
  content.title = shareTitle_;
  content.url = shareUrl_.empty() ? ShareLinkSettings::current().appDownloadPageURL() : shareUrl_;
  content.mediaType = mediaType_;
  const int target = shareType_;
  // Sina Weibo gets no picture, so nothing is fetched for it.
  if (target == platform::SocialPlatformSinaWeibo) {
    sendToClient(target, channel, std::move(content));
    return;
  }
  if (newsSmallImageURL_.empty()) {
    content.image = SocialImageAttachment::imageNamed(kShareIconName);
    sendToClient(target, channel, std::move(content));
    return;
  }
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  // Platform, channel and content travel as copies: the fields may be refilled by another touch
  // while the fetch runs, and this share must go out as it was composed.
  fetchShareThumbnail(newsSmallImageURL_, [weak, target, channel, content](std::optional<SocialImageAttachment> image) {
    auto self = std::static_pointer_cast<VXShareViewController>(weak.lock());
    if (!self) return;  // the sheet was closed meanwhile
    SocialShareContent withImage = content;
    // A failed fetch does not stop the share; the app icon takes the picture's place.
    withImage.image = image ? std::move(*image) : SocialImageAttachment::imageNamed(kShareIconName);
    self->sendToClient(target, channel, std::move(withImage));
  });
}

void VXShareViewController::sendToClient(int target, const std::string& channel, SocialShareContent content) {
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  // The service reports on a thread of its own.
  SocialService::shared().shareContent(
      target, content, true,
      [weak, channel](int, SocialShareState state, const platform::Value&, const std::optional<platform::Error>& error,
                      bool end) {
        // The error arrives as a reference, so it is tested here and just the outcome goes to the
        // main loop. A failure without an error shows no toast.
        const bool failed = state == platform::SocialShareStateFail && error;
        platform::RunLoop::main().async([weak, channel, state, end, failed] {
          // Stands outside the check of self, so a failure is announced even when the sheet has
          // gone.
          if (failed) platform::Toast::show(kFailedToast);
          if (auto self = std::static_pointer_cast<VXShareViewController>(weak.lock())) {
            self->shareReported(channel, state, end);
          }
        });
      });
}

// Runs on the main loop for each report while the sheet exists. The overlay waits for the last
// report, and a state other than success leaves the sheet open, ready for another touch.
void VXShareViewController::shareReported(const std::string& channel, SocialShareState state, bool end) {
  if (end) platform::ProgressOverlay::hideForView(*view(), true);
  if (state != platform::SocialShareStateSuccess) return;
  // News has an event of its own; matches and campaigns both use the match event, with an empty id
  // when no match is set.
  if (shareModelType_ == kShareNews) {
    AppAnalyticsDispatcher::shareNewsCompletionEventWithID(newsModel_ ? shareText(newsModel_->newsId()) : "", channel,
                                                           parentViewTitle_);
  } else {
    AppAnalyticsDispatcher::shareMatchCompletionEventWithID(matchModel_ ? shareText(matchModel_->matchId()) : "",
                                                            channel, parentViewTitle_);
  }
  dismissSelfView();
}

// Hands the compose screen copies of the fields, so its edits do not come back to the sheet.
void VXShareViewController::shareSinaWeiboContent() {
  auto compose = std::make_shared<VXShareInputViewController>();
  compose->setShareType(platform::SocialPlatformSinaWeibo);
  compose->setShareContent(shareContent_);
  compose->setShareTitle(shareTitle_);
  compose->setShareUrl(shareUrl_);
  compose->setMediaType(mediaType_);
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  compose->setDismissBlock([weak](int64_t) {
    // Put off to a later turn of the main loop, so the compose screen's dismissal has finished its
    // completion before the sheet starts its own. No toast is passed, because the compose screen
    // shows it.
    platform::RunLoop::main().async([weak] {
      if (auto self = std::static_pointer_cast<VXShareViewController>(weak.lock())) self->close("1", true, nullptr);
    });
  });
  // The compose screen keeps its cancel and send buttons in the navigation item, so it needs a
  // navigation controller around it.
  presentViewController(VXNavigationController::create(compose), true);
}

// ------------------------------------------------------------------- closing

void VXShareViewController::close(const std::string& result, bool shared, const char* toast) {
  // Set before the dismissal starts and never taken back: a call with shared false leaves an
  // earlier success standing.
  if (shared) shareConfirmed_ = true;
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  // The toast is kept as a bare pointer until the dismissal ends, so callers must pass a text that
  // lives that long, such as a class constant, or null for no toast.
  dismissViewControllerAnimated(true, [weak, result, toast] {
    if (auto self = std::static_pointer_cast<VXShareViewController>(weak.lock()); self && self->shareResultBlock_) {
      // Called through a copy, so the function survives if the block replaces shareResultBlock_
      // while it runs.
      auto block = self->shareResultBlock_;
      block(result);
    }
    if (toast) platform::Toast::show(toast);
  });
}

void VXShareViewController::dismissSelfView() { close("1", true, kSharedToast); }

void VXShareViewController::dismissButtonTouched() {
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  // The result is chosen when this runs, not at the touch: a success confirmed in between makes it
  // "1".
  platform::RunLoop::main().async([weak] {
    auto self = std::static_pointer_cast<VXShareViewController>(weak.lock());
    if (self) self->close(self->shareConfirmed_ ? "1" : "0", false, nullptr);
  });
}

void VXShareViewController::touchesBegan(const platform::Touch& touch) {
  // Touches on the backdrop alone close the sheet; one that lands on the panel has another view
  // and is ignored.
  if (touch.view == view()) dismissButtonTouched();
}

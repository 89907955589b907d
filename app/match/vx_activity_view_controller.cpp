/*
 * Runs the campaign page, a picture with one button whose current title decides what a touch does.
 * Joining takes a signed-in user to the match and a signed-out one through sign-in and the ticket
 * grant; a grant turns the title to sharing, and a reported share turns it back and opens the
 * match. The button does nothing until matchObject_ is set, by the opener or by the request
 * viewDidLoad() makes. Callbacks hold the page weakly, and results of the presented screens go
 * through onCampaignPage() to a later turn of the loop.
 */
#include "app/match/vx_activity_view_controller.h"

#include "app/analytics/app_analytics_dispatcher.h"
#include "app/analytics/or_analytics.h"
#include "app/data/match_service.h"
#include "app/data/sports_resource.h"
#include "app/data/user_service.h"
#include "app/match/vx_match_detail_controller.h"
#include "app/social/vx_login_view_controller.h"
#include "app/social/vx_share_view_controller.h"
#include "app/views/vx_ui_setting.h"
#include "app/views/vx_user_singleton.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/image_loader.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/progress_overlay.h"

namespace {

// Caps of 4 points keep the picture's edges unstretched when it fills the wider button. A name
// without a picture gives null.
std::shared_ptr<platform::Image> campaignButtonImage(const char* name) {
  auto image = platform::Image::imageNamed(name);
  return image ? image->resizableImageWithCapInsets(platform::EdgeInsets{4, 4, 4, 4}) : nullptr;
}

// Runs fn with the page on a later turn of the main loop, if it still exists.
void onCampaignPage(const std::weak_ptr<platform::ViewController>& weak,
                    std::function<void(VXActivityViewController&)> fn) {
  // The pointer is locked when the turn runs, not when it is queued, so a page closed in between
  // is skipped. The static cast relies on callers passing a weak pointer to a campaign page, as
  // those in this file do.
  platform::RunLoop::main().async([weak, fn = std::move(fn)] {
    if (auto page = std::static_pointer_cast<VXActivityViewController>(weak.lock())) fn(*page);
  });
}

}  // namespace

void VXActivityViewController::viewDidLoad() {
  VXViewController::viewDidLoad();
  setTitle(kTitle);
  std::weak_ptr<platform::ViewController> weak = weak_from_this();

  // The record has to be set before the view loads: its match id and picture path are read here
  // and not again.
  const std::string matchId = extensionData_ ? extensionData_->matchId().value_or("") : "";
  if (!matchObject_ && !matchId.empty()) {
    // The match is taken from the second handler alone. After a failure matchObject_ stays null,
    // so the button goes on ignoring touches.
    SportsResource::sharedResource()->matchService()->matchDetailsWithID(
        matchId, SportsCachePolicyNetworkOnly, [](const std::shared_ptr<Match>&) {},
        [weak](const std::shared_ptr<Match>& match) {
          auto page = std::static_pointer_cast<VXActivityViewController>(weak.lock());
          if (page && match) page->setMatchObject(match);
        },
        [](SportsServiceErrorCode) {});
  }

  activityImageView_ = std::make_shared<platform::ImageView>();
  // The constraints below place the view; without this, autoresizing would add constraints of its
  // own that conflict with them.
  activityImageView_->setTranslatesAutoresizingMaskIntoConstraints(false);
  view()->addSubview(activityImageView_);
  // The keys must equal the names in brackets in the format strings.
  const std::map<std::string, std::shared_ptr<platform::View>> imageViews = {
      {"_activityImageView", activityImageView_}};
  VXUISetting::constraintsWithVFL(*view(), "H:|[_activityImageView]|", imageViews);
  VXUISetting::constraintsWithVFL(*view(), "V:|[_activityImageView]|", imageViews);
  platform::ImageLoader::shared().setImageWithURL(*activityImageView_,
                                                  extensionData_ ? extensionData_->actPicPathWeb().value_or("") : "",
                                                  nullptr, platform::ImageLoaderOptionLowPriority);

  activityButton_ = platform::Button::buttonWithType(platform::ButtonType::Custom);
  activityButton_->setTranslatesAutoresizingMaskIntoConstraints(false);
  activityButton_->setTitle(std::string(kJoinTitle), platform::ControlStateNormal);
  activityButton_->setTitleColor(platform::Color::whiteColor(), platform::ControlStateNormal);
  activityButton_->titleLabel()->setFont(platform::Font::systemFontOfSize(15));
  activityButton_->setBackgroundImage(campaignButtonImage("event_btn_blue"), platform::ControlStateNormal);
  activityButton_->setBackgroundImage(campaignButtonImage("event_btn_blue_press"), platform::ControlStateHighlighted);
  activityButton_->addTarget(
      this,
      [weak](platform::Control&) {
        // The page owns the button and the button keeps this action, so a strong pointer would tie
        // the two into a cycle.
        if (auto page = std::static_pointer_cast<VXActivityViewController>(weak.lock())) {
          page->activityButtonTouched();
        }
      },
      platform::ControlEventTouchUpInside);
  view()->addSubview(activityButton_);
  const std::map<std::string, std::shared_ptr<platform::View>> buttonViews = {{"_activityButton", activityButton_}};
  // On a page 320 points wide the button is 320 - 42 - 42 = 236 wide; with 40 of height and 80
  // below it, its top lies 120 above the page's bottom.
  VXUISetting::constraintsWithVFL(*view(), "H:|-42-[_activityButton]-42-|", buttonViews);
  VXUISetting::constraintsWithVFL(*view(), "V:[_activityButton(40)]-80-|", buttonViews);
}

void VXActivityViewController::viewDidAppear(bool animated) {
  VXViewController::viewDidAppear(animated);
  ORAnalytics::pageDidAppear(kPageName);
}

void VXActivityViewController::viewWillDisappear(bool animated) {
  VXViewController::viewWillDisappear(animated);
  ORAnalytics::pageWillDisappear(kPageName);
}

void VXActivityViewController::userLoginState(const std::string& title) {
  // The button is created in viewDidLoad(), so the view must be loaded by the time the queued turn
  // runs.
  onCampaignPage(weak_from_this(), [title](VXActivityViewController& page) {
    page.activityButton_->setTitle(title, platform::ControlStateNormal);
  });
}

void VXActivityViewController::activityButtonTouched() {
  // Nothing to join or share until the match is known.
  if (!matchObject_) return;
  // The title is the page's only record of whether sharing is on offer, so its text is part of the
  // logic: a title equal to neither constant makes the touch do nothing.
  const std::string title = activityButton_->titleForState(platform::ControlStateNormal).value_or("");
  if (title == kShareTitle) {
    presentShareSheet();
  } else if (title == kJoinTitle) {
    // Read at the touch, so a user who has signed in since the page opened goes straight to the
    // match.
    if (VXUserSingleton::userSingleton()->loginState()) {
      openMatch();
    } else {
      presentSignIn();
    }
  }
}

void VXActivityViewController::openMatch() {
  auto detail = std::make_shared<VXMatchDetailController>(matchObject_, MatchDetailFromActivity);
  detail->setHidesBottomBarWhenPushed(true);
  if (auto navigation = navigationController()) navigation->pushViewController(detail, true);
}

void VXActivityViewController::presentShareSheet() {
  auto sheet = std::make_shared<VXShareViewController>();
  sheet->setParentViewTitle(title());
  sheet->setShareModelType(VXShareViewController::kShareCampaign);
  sheet->setMatchModel(matchObject_);
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  sheet->setShareResultBlock([weak](const std::string& result) {
    if (result != "1") return;
    // openMatch() runs in this turn while userLoginState() queues another, so the title changes
    // back just after the match has been pushed.
    onCampaignPage(weak, [](VXActivityViewController& page) {
      page.userLoginState(kJoinTitle);
      page.openMatch();
    });
  });
  presentOverFullScreen(*this, sheet);
}

void VXActivityViewController::presentSignIn() {
  auto login = std::make_shared<VXLoginViewController>();
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  login->setLoginBlock([weak](const std::optional<std::string>& result) {
    // An empty optional also differs from "1", so it ends here without asking for a grant.
    if (result != "1") return;
    onCampaignPage(weak, [](VXActivityViewController& page) { page.assignSeasonTickets(); });
  });
  presentOverFullScreen(*this, login, [] { AppAnalyticsDispatcher::prepareToSigninEvent(); });
}

void VXActivityViewController::assignSeasonTickets() {
  platform::ProgressOverlay::showOnView(*view(), true);
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  // Used by both the success and the failure handler, so the overlay goes away whatever the
  // outcome.
  const auto hideOverlay = [weak] {
    if (auto page = weak.lock()) platform::ProgressOverlay::hideForView(*page->view(), true);
  };
  SportsResource::sharedResource()->userService()->assignPremierLeagueSeasonTicketsForUser(
      VXUserSingleton::userSingleton()->userId(),
      [weak, hideOverlay](const platform::Value& reply) {
        hideOverlay();
        const std::vector<platform::Value> msgs = reply["msgs"].elements();
        // The first message alone decides: ["ok"] is a grant, ["used", "ok"] is not, and a missing
        // list counts as a refusal.
        if (msgs.empty() || msgs.front().stringValue() != kGrantedMessage) return;
        if (auto page = std::static_pointer_cast<VXActivityViewController>(weak.lock())) {
          page->userLoginState(kShareTitle);
        }
      },
      [hideOverlay](SportsServiceErrorCode) { hideOverlay(); });
}

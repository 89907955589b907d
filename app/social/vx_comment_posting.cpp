/*
 * Carries a comment from the bar's text view to the comments service and decides whether the user
 * may begin typing. Sending goes through checks of length and topic first; the way to writing goes
 * through service sign-on, application sign-in and the sign-in alert, tried in that order. The
 * topic, source id and source name are read from the shared data manager at the moment they are
 * needed. Callbacks hold this object and the bar weakly, so an answer that arrives after the owner
 * has gone is dropped.
 */
#include "app/social/vx_comment_posting.h"

#include <vector>

#include "app/analytics/app_analytics_dispatcher.h"
#include "app/social/vx_login_view_controller.h"
#include "app/social/vx_reviews_tips_view.h"
#include "app/views/vx_reply_data_manager.h"
#include "app/views/vx_user_singleton.h"
#include "app/views/vx_view_controller.h"
#include "platform/app/comments_service.h"
#include "platform/ui/text.h"

std::shared_ptr<VXCommentPosting> VXCommentPosting::create(int64_t sourceType,
                                                           std::weak_ptr<platform::ViewController> host,
                                                           AlertHandling handling) {
  // The object has to live in a shared_ptr: posting, sign-on and the alerts all use
  // weak_from_this(), which would be empty otherwise.
  return std::make_shared<VXCommentPosting>(Token{}, sourceType, std::move(host), handling);
}

// ------------------------------------------------------------------ posting

void VXCommentPosting::pushBtnClick(const platform::TextView& textView) {
  const std::string text = textView.text();
  // Counted in UTF-16 units, not bytes or characters: 140 common Chinese characters fit, but an
  // emoji outside the basic plane counts as 2, so 70 of those already fill the limit.
  const size_t length = platform::utf16Length(text);
  if (length == 0 || length > kMaximumLength) {
    if (length > kMaximumLength) showAlertTextLengthView();
    if (length == 0) showAlertView();
    return;
  }
  auto& manager = VXReplyDataManager::instance();
  // This test also guards the dereference of the topic id in the call below.
  if (!manager.currentTopicID()) {
    showReviewsErrorAlert();
    return;
  }
  std::weak_ptr<VXCommentPosting> weak = weak_from_this();
  platform::CommentsService::shared().submitComment(
      *manager.currentTopicID(), text, "", kScore, kApplicationType, {}, [weak, text](int64_t status) {
        auto self = weak.lock();
        if (!self) return;
        auto host = self->host_.lock();
        // The view may be null here when the host has gone but something else still holds this
        // object.
        const std::shared_ptr<platform::View> view = host ? host->view() : nullptr;
        if (status == 0) {
          // Only now is the text gone from the bar: after a failure it is
          // still there to send again.
          if (auto bar = self->bar_.lock()) bar->commentPosted(text);
          VXReviewsTipsView::showVXReviewsTips(std::string(kPostedTip), view);
          const auto& m = VXReplyDataManager::instance();
          if (m.topicSourceID() && m.currentSourceName()) {
            AppAnalyticsDispatcher::postCommentsCompletionEventWithSourceType(self->sourceType_, *m.topicSourceID(),
                                                                              *m.currentSourceName());
          }
        } else {
          VXReviewsTipsView::showVXReviewsTips(std::string(kFailedTip), view);
        }
        if (self->afterPost_) {
          // A copy is run, so the block may call setAfterPost without destroying the function
          // being executed.
          const auto block = self->afterPost_;
          block(status == 0);
        }
      });
}

// ------------------------------------------------------------- sign-in gate

void VXCommentPosting::unLoginBtn() {
  auto& manager = VXReplyDataManager::instance();
  // Service sign-on is tested before the application's login state, so a user already signed on
  // goes straight to writing.
  if (manager.isLoginSSO()) {
    if (manager.topicSourceID() && manager.currentSourceName()) {
      AppAnalyticsDispatcher::prepareToPostCommentsEventWithSourceType(sourceType_, *manager.topicSourceID(),
                                                                       *manager.currentSourceName());
    }
    startWriting();
    return;
  }
  const auto user = VXUserSingleton::userSingleton();
  if (!user->loginState()) {
    showLoginAlertView();
    return;
  }
  std::weak_ptr<VXCommentPosting> weak = weak_from_this();
  // Writing has to wait for the answer, since only a successful sign-on leads to startWriting.
  manager.loginSSOWithUserID(user->userId(), user->nickName(), user->avatar(), "", [weak](bool signedOn) {
    auto self = weak.lock();
    if (!self) return;
    if (signedOn) {
      self->startWriting();
    } else {
      self->showCommentsServiceAlertView();
    }
  });
}

void VXCommentPosting::startWriting() {
  auto bar = bar_.lock();
  if (bar && bar->mTextView()) bar->mTextView()->becomeFirstResponder();
}

// ------------------------------------------------------------------- alerts

void VXCommentPosting::showAlert(const std::string& message) {
  auto alert = std::make_shared<platform::AlertView>("", message, weak_from_this(), kConfirmButton);
  alert->show();
}

void VXCommentPosting::showAlertView() { showAlert(kEmptyText); }

void VXCommentPosting::showAlertTextLengthView() { showAlert(kTooLongText); }

void VXCommentPosting::showReviewsErrorAlert() { showAlert(kNoTopicText); }

void VXCommentPosting::showCommentsServiceAlertView() { showAlert(kSignOnFailedText); }

void VXCommentPosting::showLoginAlertView() {
  auto alert = std::make_shared<platform::AlertView>("", kSignInText, weak_from_this(), kSignInButton,
                                                     std::vector<std::string>{kLaterButton});
  alert->show();
}

void VXCommentPosting::alertViewClickedButtonAtIndex(platform::AlertView& alertView, int64_t buttonIndex) {
  // Each of the two delegate methods acts for one handling mode only, so a single choice cannot
  // present the sign-in screen twice.
  if (handling_ == AlertHandling::OnClick) signInAlertChose(alertView, buttonIndex);
}

void VXCommentPosting::alertViewDidDismissWithButtonIndex(platform::AlertView& alertView, int64_t buttonIndex) {
  if (handling_ == AlertHandling::OnDismiss) signInAlertChose(alertView, buttonIndex);
}

void VXCommentPosting::signInAlertChose(platform::AlertView& alertView, int64_t buttonIndex) {
  // The button is recognised by its title, not its index. The plain alerts share this delegate,
  // and their confirm button matches nothing here.
  if (alertView.buttonTitleAtIndex(buttonIndex) == kSignInButton) presentSignIn();
}

void VXCommentPosting::presentSignIn() {
  auto host = host_.lock();
  if (!host) return;
  auto bar = bar_.lock();
  // The sign-in screen has text fields of its own; the bar must not react to their keyboard.
  if (bar) bar->removeKeyBoardNSNotification();

  auto login = std::make_shared<VXLoginViewController>();
  // The outcome is not looked at: writing starts only on the user's next try.
  std::weak_ptr<VXSportReviews> weakBar = bar_;
  // This weak pointer names the bar whose observation was stopped, so that same bar is restarted
  // even if setBar is called in the meantime.
  login->setLoginBlock([weakBar](const std::optional<std::string>&) {
    if (auto b = weakBar.lock()) b->addKeyBoardNSNotification();
  });
  presentOverFullScreen(*host, login, [] { AppAnalyticsDispatcher::prepareToSigninEvent(); });
}

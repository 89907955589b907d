#pragma once
// What the screens that carry the comment bar (the comment page, the news
// page and the match detail screen) do with it alike: post the text the bar
// hands over, and let the user start writing only once signed in to the
// comments service, with their alerts, tips and the sign-in screen. Each
// host owns one VXCommentPosting, made with its comment source type (0
// news, 1 match) and itself, and tells it which bar it shows now.
//
// Posting: a text of 1 to 140 UTF-16 units goes to the comments service for
// the data manager's topic, with an empty reply id, score "0", application
// type 40 and no pictures (an empty topic id, as during a lookup, is sent
// as it is; no topic id at all gives the no-topic alert and nothing is
// sent). The outcome shows a tip over the host's view; a success also
// clears the text from the bar (VXSportReviews::commentPosted) and submits
// the post event when the data manager knows the source's id and name; after
// a failure, or an alert, the text stays in the bar to send again. Either way the host's after-post block runs with whether the
// service took the comment (hosts reload their comments there). A longer text gives the too-long alert, an empty one
// the empty alert.
//
// Starting to write (unLoginBtn): signed on to the comments service, the
// prepare event and the bar's text view becomes first responder; signed in
// to the application, a sign-on first (its failure gives the sign-on
// alert); signed out, the sign-in alert, whose "立即登录" presents the
// sign-in screen over the full screen with the bar's keyboard observation
// stopped until the screen has gone (writing is not started afterwards).
//
// Alerts are the system's, with an empty title and this object as their
// delegate; only the sign-in alert's buttons do anything. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/social/vx_sport_reviews.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/text_view.h"
#include "platform/ui/view_controller.h"

class VXCommentPosting : public platform::AlertViewDelegate, public std::enable_shared_from_this<VXCommentPosting> {
 public:
  static constexpr size_t kMaximumLength = 140;
  static constexpr int64_t kApplicationType = 40;
  static inline const char* const kScore = "0";
  static inline const char* const kEmptyText = "评论不能为空";
  static inline const char* const kTooLongText = "评论字数超出最大范围！发送失败";
  static inline const char* const kNoTopicText = "获取失败，无法进行评论";
  static inline const char* const kSignOnFailedText = "评论接口失败，请稍后再试。";
  static inline const char* const kSignInText = "只要登录就可以发表评论啦！";
  static inline const char* const kConfirmButton = "确定";
  static inline const char* const kSignInButton = "立即登录";
  static inline const char* const kLaterButton = "下次再说";
  static inline const char* const kPostedTip = "评论发送成功";
  static inline const char* const kFailedTip = "评论发送失败";

  // When the sign-in alert's choice is acted on: as the button is tapped
  // (the comment page) or once the alert has gone (the other hosts).
  enum class AlertHandling { OnClick, OnDismiss };

  static std::shared_ptr<VXCommentPosting> create(int64_t sourceType, std::weak_ptr<platform::ViewController> host,
                                                  AlertHandling handling);

  int64_t sourceType() const { return sourceType_; }
  void setSourceType(int64_t type) { sourceType_ = type; }
  // The host's bar now; not retained.
  void setBar(std::weak_ptr<VXSportReviews> bar) { bar_ = std::move(bar); }
  // Runs after every post the service answered; posted is true for status 0.
  using AfterPost = std::function<void(bool posted)>;
  void setAfterPost(AfterPost block) { afterPost_ = std::move(block); }

  // pushBtnClick: posts the text view's text.
  void pushBtnClick(const platform::TextView& textView);
  // The sign-in gate.
  void unLoginBtn();

  // The five alerts: empty text, too long, no topic id, sign-on failed,
  // not signed in.
  void showAlertView();
  void showAlertTextLengthView();
  void showReviewsErrorAlert();
  void showCommentsServiceAlertView();
  void showLoginAlertView();

  void alertViewClickedButtonAtIndex(platform::AlertView& alertView, int64_t buttonIndex) override;
  void alertViewDidDismissWithButtonIndex(platform::AlertView& alertView, int64_t buttonIndex) override;

  struct Token {
    explicit Token() = default;
  };
  VXCommentPosting(Token, int64_t sourceType, std::weak_ptr<platform::ViewController> host, AlertHandling handling)
      : sourceType_(sourceType), host_(std::move(host)), handling_(handling) {}

 private:
  void showAlert(const std::string& message);
  void signInAlertChose(platform::AlertView& alertView, int64_t buttonIndex);
  void startWriting();
  void presentSignIn();

  int64_t sourceType_;
  std::weak_ptr<platform::ViewController> host_;
  AlertHandling handling_;
  std::weak_ptr<VXSportReviews> bar_;
  AfterPost afterPost_;
};

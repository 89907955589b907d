#pragma once
// The campaign page: a campaign's picture over the whole page with one
// button. The button reads "立即参加" at every opening. A signed-in user's
// touch opens the campaign's match (the detail screen, entry kind 3); a
// signed-out user signs in first (the sign-in screen over the full screen,
// "iosapp.prepare_signin" once it shows), after which the user service is
// asked to grant the campaign's season ticket to the user, with a progress
// overlay over the page; a grant whose "msgs" begins with "ok" turns the
// button into "立即分享". That touch opens the share sheet for the match
// (a campaign share, the page's title "活动" as the opener's title); a share
// the sheet reports ("1") turns the button back and opens the match.
//
// The opener sets the campaign record and, when it has it, the match; a
// page without a match asks the match service for the record's match once
// (network only) and ignores its button until it has one. A failed grant or
// an answer without "ok" first leaves the button as it was, silently.
//
// The page reports "活动推广页" to analytics as it appears and disappears.
// Title changes, and the sign-in and share outcomes, take effect on a later
// turn of the main loop; a page closed meanwhile is left alone. Main thread
// only.
#include <memory>
#include <string>

#include "app/data/extension_data.h"
#include "app/data/match.h"
#include "app/views/vx_view_controller.h"
#include "platform/ui/button.h"
#include "platform/ui/image_view.h"

class VXActivityViewController : public VXViewController {
 public:
  static inline const char* const kTitle = "活动";
  static inline const char* const kPageName = "活动推广页";
  static inline const char* const kJoinTitle = "立即参加";
  static inline const char* const kShareTitle = "立即分享";
  static inline const char* const kGrantedMessage = "ok";

  const std::shared_ptr<ExtensionData>& extensionData() const { return extensionData_; }
  void setExtensionData(std::shared_ptr<ExtensionData> data) { extensionData_ = std::move(data); }
  const std::shared_ptr<Match>& matchObject() const { return matchObject_; }
  void setMatchObject(std::shared_ptr<Match> match) { matchObject_ = std::move(match); }

  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;

  // Sets the button's title, on a later turn of the main loop.
  void userLoginState(const std::string& title);
  // The button's action.
  void activityButtonTouched();

  const std::shared_ptr<platform::ImageView>& activityImageView() const { return activityImageView_; }
  const std::shared_ptr<platform::Button>& activityButton() const { return activityButton_; }

 private:
  void openMatch();
  void presentShareSheet();
  void presentSignIn();
  void assignSeasonTickets();

  std::shared_ptr<ExtensionData> extensionData_;
  std::shared_ptr<Match> matchObject_;
  std::shared_ptr<platform::ImageView> activityImageView_;
  std::shared_ptr<platform::Button> activityButton_;
};

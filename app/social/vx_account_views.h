#pragma once
// The account page's own views.
//
// VXAccountNavView, the title view of the account page's navigation bar (44
// high, full width): the user's avatar (32 x 32, round, 15 from the left)
// and name (8 to its right, at most 140 wide), then "反馈" and "关于" at the
// right (20 apart, the about button 15 from the right edge). refreshUserState
// draws it from the signed-in user record: the avatar loaded from the
// record's address over "me_icon_head_default" and the nickname, or the
// default head and "登录" when signed out. Its callback gets 0 (avatar or
// name while signed out), 1 (avatar or name while signed in), 2 (feedback)
// or 3 (about).
//
// VXLogoutView, the sign-out strip (44 high, full width): an exit icon and
// "退出登录" over the strip's background picture; both call its block with 0.
//
// VXAccountHeaderView, the placeholder over an empty list (150 high, full
// width, white): "您还没有预约比赛" and the button "开始预约", which calls
// its block with 0.
#include <functional>
#include <memory>

#include "platform/ui/button.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/view.h"

class VXAccountNavView : public platform::View {
 public:
  using CallBackBlock = std::function<void(int64_t code)>;

  static constexpr double kHeight = 44;
  static constexpr double kAvatarSide = 32;
  static constexpr double kNameMaxWidth = 140;
  static inline const char* const kDefaultHead = "me_icon_head_default";
  static inline const char* const kSignInTitle = "登录";
  static inline const char* const kFeedbackTitle = "反馈";
  static inline const char* const kAboutTitle = "关于";

  // Draws itself from the record once made.
  static std::shared_ptr<VXAccountNavView> create(const platform::Rect& frame);

  void refreshUserState();
  void nameButtonTouched();
  void feedbackButtonTouched();
  void aboutButtonTouched();

  const CallBackBlock& callBackBlock() const { return callBackBlock_; }
  void setCallBackBlock(CallBackBlock block) { callBackBlock_ = std::move(block); }

  const std::shared_ptr<platform::Button>& avatarButton() const { return avatarButton_; }
  const std::shared_ptr<platform::Button>& nameButton() const { return nameButton_; }
  const std::shared_ptr<platform::Button>& feedbackButton() const { return feedbackButton_; }
  const std::shared_ptr<platform::Button>& aboutButton() const { return aboutButton_; }

  explicit VXAccountNavView(const platform::Rect& frame) : platform::View(frame) {}

 private:
  void build();
  void send(int64_t code);

  std::shared_ptr<platform::Button> avatarButton_;
  std::shared_ptr<platform::Button> nameButton_;
  std::shared_ptr<platform::Button> feedbackButton_;
  std::shared_ptr<platform::Button> aboutButton_;
  CallBackBlock callBackBlock_;
};

class VXLogoutView : public platform::View {
 public:
  using LogoutBlock = std::function<void(int64_t code)>;

  static constexpr double kHeight = 44;
  static inline const char* const kTitle = "退出登录";

  static std::shared_ptr<VXLogoutView> create(const platform::Rect& frame);

  const LogoutBlock& logoutBlock() const { return logoutBlock_; }
  void setLogoutBlock(LogoutBlock block) { logoutBlock_ = std::move(block); }

  const std::shared_ptr<platform::ImageView>& backgroundImageView() const { return backgroundImageView_; }
  const std::shared_ptr<platform::Button>& iconButton() const { return iconButton_; }
  const std::shared_ptr<platform::Button>& titleButton() const { return titleButton_; }

  explicit VXLogoutView(const platform::Rect& frame) : platform::View(frame) {}

 private:
  void build();

  std::shared_ptr<platform::ImageView> backgroundImageView_;
  std::shared_ptr<platform::Button> iconButton_;
  std::shared_ptr<platform::Button> titleButton_;
  LogoutBlock logoutBlock_;
};

class VXAccountHeaderView : public platform::View {
 public:
  using BeginOrderMatchBlock = std::function<void(int64_t code)>;

  static constexpr double kHeight = 150;
  static inline const char* const kMessage = "您还没有预约比赛";
  static inline const char* const kButtonTitle = "开始预约";

  static std::shared_ptr<VXAccountHeaderView> create(const platform::Rect& frame);

  const BeginOrderMatchBlock& beginOrderMatchBlock() const { return beginOrderMatchBlock_; }
  void setBeginOrderMatchBlock(BeginOrderMatchBlock block) { beginOrderMatchBlock_ = std::move(block); }

  const std::shared_ptr<platform::Label>& messageLabel() const { return messageLabel_; }
  const std::shared_ptr<platform::Button>& beginButton() const { return beginButton_; }

  explicit VXAccountHeaderView(const platform::Rect& frame) : platform::View(frame) {}

 private:
  void build();

  std::shared_ptr<platform::Label> messageLabel_;
  std::shared_ptr<platform::Button> beginButton_;
  BeginOrderMatchBlock beginOrderMatchBlock_;
};

#pragma once
// The navigation controller of every tab and of every screen presented
// modally with navigation: a blue ("#3370ca"), opaque bar with light status
// text. It is its own navigation delegate and the delegate of its edge-swipe
// back gesture, which may begin only once a pushed screen has finished
// appearing (never at the root, never during a transition). When the root
// shows again, the screen shown last gives up its player if it has one
// (VXPlayerReleasing).
//
// Build it with create(): it holds itself weakly as its own delegate.
#include <memory>

#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/navigation_controller.h"

// A screen that holds a player to release once the user is back at the root
// of its stack (the match detail screen).
class VXPlayerReleasing {
 public:
  virtual ~VXPlayerReleasing() = default;
  virtual void releasePlayer() = 0;
};

class VXNavigationController : public platform::NavigationController,
                               public platform::NavigationControllerDelegate,
                               public platform::GestureRecognizerDelegate {
 public:
  static std::shared_ptr<VXNavigationController> create();
  static std::shared_ptr<VXNavigationController> create(const std::shared_ptr<platform::ViewController>& root);

  // The screen shown last; none while the root is shown. Not kept alive.
  std::shared_ptr<platform::ViewController> currentShowVC() const { return currentShowVC_.lock(); }
  void setCurrentShowVC(const std::shared_ptr<platform::ViewController>& controller) { currentShowVC_ = controller; }

  void viewDidLoad() override;
  void viewDidLayoutSubviews() override;
  platform::StatusBarStyle preferredStatusBarStyle() const override { return platform::StatusBarStyle::LightContent; }

  void navigationControllerWillShowViewController(platform::NavigationController& navigationController,
                                                  platform::ViewController& viewController, bool animated) override;
  void navigationControllerDidShowViewController(platform::NavigationController& navigationController,
                                                 platform::ViewController& viewController, bool animated) override;
  bool gestureRecognizerShouldBegin(platform::GestureRecognizer& recognizer) override;

  struct Token {
    explicit Token() = default;
  };
  explicit VXNavigationController(Token);
  VXNavigationController(Token, const std::shared_ptr<platform::ViewController>& root);

 private:
  void becomeOwnDelegate();

  std::weak_ptr<platform::ViewController> currentShowVC_;
  bool relayingOut_ = false;
};

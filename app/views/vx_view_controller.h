#pragma once
// The base of every full screen: no edges under the bars, a white
// background, a white bar title, and a back button (30 x 30, image
// "News_navigationbar_icon_back") as the left bar item that pops one level
// on a tap and to the root of the stack on a press of 0.8 s or more.
// Subclasses may replace backBtnAction; the button then runs theirs.
//
// setCurrentTitle shows the title as a bold white label in the bar, as wide
// as the text measured in the 20-point system font, at most the screen
// width less 20.
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/button.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/view_controller.h"

class VXViewController : public platform::ViewController {
 public:
  static constexpr double kBackButtonLongPressSeconds = 0.8;

  void viewDidLoad() override;
  void viewDidLayoutSubviews() override;
  bool prefersStatusBarHidden() const override { return false; }
  bool shouldAutorotate() const override { return false; }

  const std::string& currentTitle() const { return currentTitle_; }
  void setCurrentTitle(const std::string& title);

  // Pops one level, animated.
  virtual void backBtnAction();
  // Pops to the root, animated.
  void buttonTouchedLongTime(platform::GestureRecognizer& recognizer);

  // The back button, once the view has loaded.
  const std::shared_ptr<platform::Button>& backButton() const { return backButton_; }

 private:
  std::string currentTitle_;
  std::shared_ptr<platform::Button> backButton_;
  bool relayingOut_ = false;
};

// The system version read as a number ("7.1.2" reads 7.1; none reads 0).
double systemVersionNumber();

// Presents the screen from the host, animated, the way the application
// shows its cards (sign-in, sharing): from system version 8.0 over the full
// screen on black at alpha 0.5, before it on light grey. The completion runs
// once the screen is on show.
void presentOverFullScreen(platform::ViewController& host, const std::shared_ptr<platform::ViewController>& screen,
                           std::function<void()> completion = nullptr);

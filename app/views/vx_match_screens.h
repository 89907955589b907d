#pragma once
// The match screens as screens of other folders open them. The match folder
// builds on the social folder, so the account page reaches the match detail
// screen and the campaign page through this interface, which
// installMatchScreens() of the match folder fills when the application
// launches. Until then nothing is installed and the makers answer nothing:
// callers then open nothing. Main thread only.
#include <cstdint>
#include <memory>

#include "platform/ui/view_controller.h"

class ExtensionData;
class Match;

class VXMatchScreens {
 public:
  virtual ~VXMatchScreens() = default;

  // VXMatchDetailController initWithMatch:fromType:.
  virtual std::shared_ptr<platform::ViewController> matchDetailController(const std::shared_ptr<Match>& match,
                                                                          int64_t fromType) = 0;
  // VXActivityViewController with the match as matchObject and the campaign
  // record as its extension data.
  virtual std::shared_ptr<platform::ViewController> activityViewController(
      const std::shared_ptr<Match>& match, const std::shared_ptr<ExtensionData>& extensionData) = 0;

  // The installed screens, or nothing.
  static std::shared_ptr<VXMatchScreens> installed();
  // Installs the screens; null removes them.
  static void install(std::shared_ptr<VXMatchScreens> screens);
};

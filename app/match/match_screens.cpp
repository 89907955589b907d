/*
 * Supplies this folder's screens through the VXMatchScreens interface: one installed factory
 * builds the match detail page and the campaign page, and callers see both as plain view
 * controllers.
 */
#include "app/match/match_screens.h"

#include "app/match/vx_activity_view_controller.h"
#include "app/match/vx_match_detail_controller.h"
#include "app/views/vx_match_screens.h"

namespace {

class MatchFolderScreens : public VXMatchScreens {
 public:
  std::shared_ptr<platform::ViewController> matchDetailController(const std::shared_ptr<Match>& match,
                                                                  int64_t fromType) override {
    return std::make_shared<VXMatchDetailController>(match, fromType);
  }
  std::shared_ptr<platform::ViewController> activityViewController(
      const std::shared_ptr<Match>& match, const std::shared_ptr<ExtensionData>& extensionData) override {
    // Match and record are set before the page is handed out, because its viewDidLoad() reads
    // both.
    auto page = std::make_shared<VXActivityViewController>();
    page->setMatchObject(match);
    page->setExtensionData(extensionData);
    return page;
  }
};

}  // namespace

void installMatchScreens() {
  // The cast tests the kind of factory: one of this kind stays, another implementation is
  // replaced.
  if (std::dynamic_pointer_cast<MatchFolderScreens>(VXMatchScreens::installed())) return;
  VXMatchScreens::install(std::make_shared<MatchFolderScreens>());
}

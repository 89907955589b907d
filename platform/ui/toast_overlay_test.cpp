/*
 * Tests the toast queue, the progress overlay and the text description of a view tree. The tests
 * hold a simulated clock and move it by hand, so timers fire at exact moments without waiting.
 * Toasts are checked both through the queue's own record and through the labels found in the
 * window.
 */
#include <gtest/gtest.h>

#include "platform/runloop/run_loop.h"
#include "platform/ui/button.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/progress_overlay.h"
#include "platform/ui/table_view.h"
#include "platform/ui/toast.h"
#include "platform/ui/view_description.h"
#include "platform/ui/window.h"

namespace platform {
namespace {

// Looks at direct subviews only, which is enough because a toast label is added straight to the
// window.
std::vector<std::string> windowTexts(const Window& window) {
  std::vector<std::string> texts;
  for (const auto& view : window.subviews()) {
    if (auto label = std::dynamic_pointer_cast<Label>(view)) texts.push_back(label->text());
  }
  return texts;
}

TEST(ToastTest, MessagesTakeTurnsOnTheKeyWindow) {
  ScopedSimulatedTime time;
  auto window = std::make_shared<Window>(Rect(0, 0, 320, 568));
  window->makeKeyAndVisible();
  Toast::show("first");
  Toast::show("second");
  EXPECT_EQ(Toast::visibleMessage(), "first");
  EXPECT_EQ(Toast::pendingCount(), 1u);
  EXPECT_EQ(windowTexts(*window), std::vector<std::string>{"first"});

  // At 1.9 seconds the first message still shows; the next 0.1 reaches its 2.0 and the timer swaps
  // the messages.
  time->advance(Toast::kSeconds - 0.1);
  EXPECT_EQ(Toast::visibleMessage(), "first");
  time->advance(0.1);
  EXPECT_EQ(Toast::visibleMessage(), "second");
  EXPECT_EQ(windowTexts(*window), std::vector<std::string>{"second"});
  // The second message's time began when the first one ended, so it needs a full kSeconds more.
  time->advance(Toast::kSeconds);
  EXPECT_EQ(Toast::visibleMessage(), std::nullopt);
  EXPECT_TRUE(windowTexts(*window).empty());
  EXPECT_EQ(Toast::shownMessages(), (std::vector<std::string>{"first", "second"}));
}

TEST(ToastTest, ANewRunOfTheLoopStartsWithNoToasts) {
  {
    // This scope closes while the message is still current, so without a reset it would hold up
    // the next one.
    ScopedSimulatedTime time;
    Toast::show("left over");  // no key window: recorded all the same
    EXPECT_EQ(Toast::shownMessages(), std::vector<std::string>{"left over"});
  }
  ScopedSimulatedTime time;
  EXPECT_TRUE(Toast::shownMessages().empty());
  Toast::show("fresh");
  EXPECT_EQ(Toast::visibleMessage(), "fresh");
}

TEST(ProgressOverlayTest, OnePerViewFadingInAndOut) {
  ScopedSimulatedTime time;
  auto host = std::make_shared<View>(Rect(0, 0, 320, 400));
  auto overlay = ProgressOverlay::showOnView(*host, true);
  // A second request returns the overlay already there instead of stacking another.
  EXPECT_EQ(ProgressOverlay::showOnView(*host, true), overlay);
  EXPECT_EQ(host->subviews().size(), 1u);
  EXPECT_EQ(overlay->frame(), host->bounds());
  // No simulated time has passed yet, so the fade has not taken effect.
  EXPECT_EQ(overlay->alpha(), 0);
  time->advance(ProgressOverlay::kAnimationSeconds);
  EXPECT_EQ(overlay->alpha(), 1);

  EXPECT_TRUE(ProgressOverlay::hideForView(*host, true));
  // An overlay that is fading out no longer counts as the view's own, so the second hide finds
  // nothing to do.
  EXPECT_EQ(ProgressOverlay::overlayForView(*host), nullptr);  // on its way out
  EXPECT_FALSE(ProgressOverlay::hideForView(*host, true));
  time->advance(ProgressOverlay::kAnimationSeconds);
  EXPECT_TRUE(host->subviews().empty());

  // Without animation, showing and hiding take effect at once and the clock is not moved.
  ProgressOverlay::showOnView(*host, false);
  EXPECT_EQ(ProgressOverlay::overlayForView(*host)->alpha(), 1);
  ProgressOverlay::hideForView(*host, false);
  EXPECT_TRUE(host->subviews().empty());
}

class TwoRows : public TableViewDataSource {
 public:
  int64_t tableViewNumberOfRowsInSection(TableView&, int64_t) override { return 2; }
  std::shared_ptr<TableViewCell> tableViewCellForRowAtIndexPath(TableView&, const IndexPath& indexPath) override {
    auto cell = std::make_shared<TableViewCell>();
    auto label = std::make_shared<Label>(Rect(0, 0, 100, 20));
    label->setText("row text " + std::to_string(indexPath.row));
    cell->contentView()->addSubview(label);
    return cell;
  }
};

TEST(ViewDescriptionTest, ListsWhatIsVisibleInOrder) {
  ScopedSimulatedTime time;
  Image::registerNamedImage("badge", Size{10, 10});
  auto root = std::make_shared<View>(Rect(0, 0, 320, 480));
  auto title = std::make_shared<Label>(Rect(0, 0, 100, 20));
  title->setText("标题");
  root->addSubview(title);
  auto hiddenPanel = std::make_shared<View>(Rect(0, 0, 10, 10));
  // Only the panel is hidden, not the label in it: the description must leave out the whole
  // subtree.
  hiddenPanel->setHidden(true);
  auto hiddenText = std::make_shared<Label>();
  hiddenText->setText("not shown");
  hiddenPanel->addSubview(hiddenText);
  root->addSubview(hiddenPanel);
  auto button = Button::buttonWithType(ButtonType::Custom);
  button->setTitle("预约", ControlStateNormal);
  // The image is set for the selected state alone and the title for the normal state alone, so the
  // expected line shows that the title falls back while selected.
  button->setImage(Image::imageNamed("badge"), ControlStateSelected);
  button->setSelected(true);
  root->addSubview(button);
  // This image has no name, so the description gives its size instead.
  root->addSubview(std::make_shared<ImageView>(Image::imageWithSize(Size{4, 3})));
  auto table = std::make_shared<TableView>(Rect(0, 100, 320, 300));
  auto rows = std::make_shared<TwoRows>();
  table->setDataSource(rows);
  root->addSubview(table);
  table->reloadData();

  EXPECT_EQ(describeViewTree(*root),
            "label \"标题\"\n"
            "button \"预约\" selected image \"badge\"\n"
            "image (4 x 3)\n"
            "table\n"
            "  section 0\n"
            "    row 0\n"
            "      label \"row text 0\"\n"
            "    row 1\n"
            "      label \"row text 1\"\n");
}

}  // namespace
}  // namespace platform

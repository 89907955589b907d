/*
 * Builds a tip view, stacks a box and a label in it, and runs two overlapping alpha animations on
 * the whole; the host view holds the tip until the second one completes.
 */
#include "app/social/vx_reviews_tips_view.h"

#include "app/views/vx_utities_method.h"
#include "platform/ui/label.h"

using platform::Rect;

void VXReviewsTipsView::showVXReviewsTips(const std::optional<std::string>& text,
                                          const std::shared_ptr<platform::View>& view) {
  if (!text || text->empty() || !view) return;
  const platform::Size size = view->frame().size;
  auto tip = std::make_shared<VXReviewsTipsView>(Rect(size.width / 2 - 100, size.height / 4, 200, 50), *text);
  tip->setBackgroundColor(platform::Color::clearColor());
  tip->setAlpha(0);

  auto box = std::make_shared<platform::View>(Rect(0, 0, 200, 50));
  box->setBackgroundColor(platform::Color::blackColor());
  // The box is a sibling of the label, not its parent, so this 0.8 does not dim the text.
  box->setAlpha(0.8);
  box->setCornerRadius(1);
  box->setClipsToBounds(true);
  tip->addSubview(box);

  auto label = std::make_shared<platform::Label>(Rect(5, 0, 190, 50));
  label->setText(*text);
  label->setFont(platform::Font::systemFontOfSize(15));
  label->setTextAlignment(platform::TextAlignment::Center);
  label->setTextColor(VXUtitiesMethod::colorWithHexColorString("ffffff"));
  tip->addSubview(label);

  platform::View::animateWithDuration(kFadeInSeconds, [&] { tip->setAlpha(1); });
  view->addSubview(tip);
  // The completion holds its own reference to the tip, so it can still take it out of the host
  // after this method has returned.
  platform::View::animateWithDuration(
      kFadeOutSeconds, [&] { tip->setAlpha(0); }, [tip](bool) { tip->removeFromSuperview(); });
}

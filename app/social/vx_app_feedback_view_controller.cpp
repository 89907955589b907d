/*
 * Lays out a static page once, in viewDidLoad: the labels and the line are made, added to the root
 * view, and then tied together by constraints. The appearance callbacks only report the page to
 * analytics.
 */
#include "app/social/vx_app_feedback_view_controller.h"

#include "app/analytics/or_analytics.h"
#include "app/social/about_pages_settings.h"
#include "app/views/vx_ui_setting.h"
#include "app/views/vx_utities_method.h"

namespace {

// Zero lines means no limit, so the paragraph wraps within the width that the constraints give it.
std::shared_ptr<platform::Label> feedbackParagraph(const std::string& text) {
  auto label = std::make_shared<platform::Label>();
  label->setText(text);
  label->setNumberOfLines(0);
  label->setFont(platform::Font::systemFontOfSize(17));
  label->setTextColor(VXUtitiesMethod::colorWithHexColorString("3c3c3c"));
  label->setTranslatesAutoresizingMaskIntoConstraints(false);
  return label;
}

}  // namespace

void VXAppFeedbackViewController::viewDidLoad() {
  VXViewController::viewDidLoad();
  setTitle(kTitle);

  firstLabel_ = feedbackParagraph(kFirstParagraph);
  secondLabel_ = feedbackParagraph(kSecondParagraph);

  qqLabel_ = std::make_shared<platform::Label>();
  qqLabel_->setText(std::string(kGroupNumberPrefix) + AboutPagesSettings::current().feedbackGroupNumber);
  qqLabel_->setFont(platform::Font::systemFontOfSize(15));
  qqLabel_->setTextColor(VXUtitiesMethod::colorWithHexColorString("#3370ca"));
  qqLabel_->setTranslatesAutoresizingMaskIntoConstraints(false);

  bottomView_ = std::make_shared<platform::View>();
  bottomView_->setBackgroundColor(VXUtitiesMethod::colorWithHexColorString("e5e5e5"));
  bottomView_->setTranslatesAutoresizingMaskIntoConstraints(false);

  // The views join the root before any constraint names them. The casts bring the labels to the
  // type of bottomView_, as the list needs one element type.
  for (const auto& view : {std::static_pointer_cast<platform::View>(firstLabel_),
                           std::static_pointer_cast<platform::View>(secondLabel_),
                           std::static_pointer_cast<platform::View>(qqLabel_), bottomView_}) {
    // "this->" is needed because the loop variable hides the method of the same name.
    this->view()->addSubview(view);
  }
  const std::map<std::string, std::shared_ptr<platform::View>> views = {
      {"firstLabel", firstLabel_}, {"secondLabel", secondLabel_}, {"qqLabel", qqLabel_}, {"bottomView", bottomView_}};
  platform::View& root = *view();
  VXUISetting::constraintsWithVFL(root, "H:|-15-[firstLabel]-15-|", views);
  VXUISetting::constraintsWithVFL(root, "H:|-15-[secondLabel]-15-|", views);
  // Pinned on the left only, so the number's label takes the width of its text, unlike the
  // paragraphs.
  VXUISetting::constraintsWithVFL(root, "H:|-15-[qqLabel]", views);
  VXUISetting::constraintsWithVFL(root, "H:|-15-[bottomView]-15-|", views);
  // The height of 1 turns bottomView_ into the line. Nothing is tied to the bottom edge, so the
  // space below stays free.
  VXUISetting::constraintsWithVFL(root, "V:|-20-[firstLabel]-15-[secondLabel]-15-[qqLabel]-20-[bottomView(1)]", views);
}

void VXAppFeedbackViewController::viewDidAppear(bool animated) {
  VXViewController::viewDidAppear(animated);
  // Reported under the same title as in viewWillDisappear, so that the two calls name the same
  // page.
  ORAnalytics::pageDidAppear(kTitle);
}

void VXAppFeedbackViewController::viewWillDisappear(bool animated) {
  VXViewController::viewWillDisappear(animated);
  ORAnalytics::pageWillDisappear(kTitle);
}

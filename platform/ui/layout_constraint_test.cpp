/*
 * Tests the constraint code from two sides: how a visual format string turns into constraints, and
 * what frames come out once those constraints are laid out. The fixture builds one 320 by 44
 * parent with five named child views, and the name map doubles as the view dictionary handed to
 * the parser. Format tests turn each constraint into a line of text and compare lists, so the
 * order of the constraints counts as well as their content. The layout test adds constraints step
 * by step to the same parent and checks frames after each pass, so its later numbers depend on its
 * earlier steps.
 */
#include "platform/ui/layout_constraint.h"

#include <gtest/gtest.h>

#include "platform/ui/button.h"
#include "platform/ui/label.h"
#include "platform/ui/view.h"

namespace platform {
namespace {

using A = LayoutAttribute;
using R = LayoutRelation;

class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = std::make_shared<View>(Rect(0, 0, 320, 44));
    for (const char* name : {"collctionV", "accowBtn", "l", "_loadMoreButton", "_loadMoreSignButton"}) {
      auto v = std::make_shared<View>();
      // With the translation left on, a view's own frame would also count as a layout rule and
      // compete with the constraints under test.
      v->setTranslatesAutoresizingMaskIntoConstraints(false);
      parent_->addSubview(v);
      views_[name] = v;
    }
  }

  // Writes a constraint as one line, such as "l.width >= 50 @750". The priority appears only when
  // it is not the required one, and the multiplier is not written at all, so a wrong multiplier
  // would not show in these comparisons.
  std::string describe(const LayoutConstraint& c) {
    const auto name = [&](const std::shared_ptr<View>& v) -> std::string {
      if (!v) return "";
      if (v == parent_) return "super";
      for (const auto& [n, view] : views_) {
        if (view == v) return n;
      }
      return "?";
    };
    std::string rel = c.relation() == R::Equal ? "==" : c.relation() == R::LessThanOrEqual ? "<=" : ">=";
    std::string text = name(c.firstItem()) + "." + layoutAttributeName(c.firstAttribute()) + " " + rel + " ";
    // The plus sign is fixed text, so a negative constant reads "+ -4", as the expected lists
    // spell it.
    if (c.secondItem()) text += name(c.secondItem()) + "." + layoutAttributeName(c.secondAttribute()) + " + ";
    char number[32];
    std::snprintf(number, sizeof number, "%g", c.constant());
    text += number;
    if (c.priority() != LayoutPriorityRequired) text += " @" + std::to_string(static_cast<int>(c.priority()));
    return text;
  }

  // A failed parse is recorded with its error text but does not stop the test; the comparison in
  // the caller still runs.
  std::vector<std::string> parse(const std::string& format, const std::map<std::string, double>& metrics = {}) {
    auto result = LayoutConstraint::constraintsWithVisualFormat(format, metrics, views_);
    EXPECT_TRUE(result.ok()) << result.error;
    std::vector<std::string> out;
    for (const auto& c : result.constraints) out.push_back(describe(*c));
    return out;
  }

  std::shared_ptr<View> parent_;
  std::map<std::string, std::shared_ptr<View>> views_;
};

TEST_F(LayoutTest, VisualFormatsBecomeConstraintRecords) {
  struct Case {
    std::string format;
    std::vector<std::string> constraints;
  } cases[] = {
      {"H:|-5-[collctionV]-3-[accowBtn]-5-|",
       {"collctionV.leading == super.leading + 5", "accowBtn.leading == collctionV.trailing + 3",
        "super.trailing == accowBtn.trailing + 5"}},
      {"V:[l(20)]|", {"l.height == 20", "super.bottom == l.bottom + 0"}},
      {"H:[_loadMoreButton]-8-[_loadMoreSignButton]-8-|",
       {"_loadMoreSignButton.leading == _loadMoreButton.trailing + 8",
        "super.trailing == _loadMoreSignButton.trailing + 8"}},
      {"H:|[l]|", {"l.leading == super.leading + 0", "super.trailing == l.trailing + 0"}},
      {"|-[l]-[accowBtn]", {"l.leading == super.leading + 20", "accowBtn.leading == l.trailing + 8"}},
      {"V:|-(>=10,<=pad)-[l(==accowBtn)]",
       {"l.top >= super.top + 10", "l.top <= super.top + 12", "l.height == accowBtn.height + 0"}},
      {"H:[l(>=50@750)]", {"l.width >= 50 @750"}},
      {"H:[l(pad)]-(-4)-[accowBtn]", {"l.width == 12", "accowBtn.leading == l.trailing + -4"}},
      {"V:[l]->=0-[accowBtn]-<=pad-|",
       {"accowBtn.top >= l.bottom + 0", "super.bottom <= accowBtn.bottom + 12"}},
  };
  // The metric pad is 12 for each case, which is where the 12 in the expected lines comes from.
  for (const auto& c : cases) EXPECT_EQ(parse(c.format, {{"pad", 12}}), c.constraints) << c.format;
}

TEST_F(LayoutTest, BadFormatsAreErrorsWithNoConstraints) {
  auto orphan = std::make_shared<View>();
  // This view is in the dictionary but has no superview, so the bar in "H:|[orphan]" has nothing
  // to refer to.
  views_["orphan"] = orphan;
  for (const char* format : {"H:|-5-[collctionV]-3-[nosuchView]-5-|", "H:[l(nosuchMetric)]", "H:|-5-|", "H:[l",
                             "H:[l]-5", "H:[l]|-[accowBtn]", "", "H:|[orphan]", "H:[l(@)]", "H:[l(20@2000)]",
                             "Q:[l]"}) {
    const auto result = LayoutConstraint::constraintsWithVisualFormat(format, {}, views_);
    EXPECT_FALSE(result.ok()) << format;
    EXPECT_TRUE(result.constraints.empty()) << format;
  }
  const auto unknown = LayoutConstraint::constraintsWithVisualFormat("H:[nosuchView]", {}, views_);
  EXPECT_NE(unknown.error.find("Unknown view name 'nosuchView'"), std::string::npos) << unknown.error;
}

// Across the width, 320 - 5 - 3 - 30 - 5 leaves 277 for the collection view, and the button starts
// at 5 + 277 + 3 = 285.
TEST_F(LayoutTest, ResolverPinsEdgesAndFixedSizes) {
  // The button's width comes from its image; the collection view takes the rest.
  auto button = Button::buttonWithType();
  button->setImage(Image::imageWithSize(Size{30, 30}), ControlStateNormal);
  button->setTranslatesAutoresizingMaskIntoConstraints(false);
  parent_->addSubview(button);
  // Formats look views up by name, so replacing the map entry makes "accowBtn" mean the real
  // button from here on.
  views_["accowBtn"] = button;
  const auto add = [&](const std::string& format) {
    auto result = LayoutConstraint::constraintsWithVisualFormat(format, {}, views_);
    // A failed assertion here returns from the lambda only; the test body goes on.
    ASSERT_TRUE(result.ok()) << result.error;
    parent_->addConstraints(result.constraints);
  };
  add("H:|-5-[collctionV]-3-[accowBtn]-5-|");
  add("V:|[collctionV]|");
  add("V:|-7-[accowBtn]");
  parent_->layoutIfNeeded();
  EXPECT_EQ(views_["collctionV"]->frame(), Rect(5, 0, 277, 44));
  EXPECT_EQ(button->frame(), Rect(285, 7, 30, 30));

  // A changed constant and a resized superview lay out again.
  auto label = std::static_pointer_cast<View>(views_["l"]);
  auto height = LayoutConstraint::constraintWithItem(label, A::Height, R::Equal, nullptr, A::NotAnAttribute, 1, 0);
  label->addConstraint(height);
  add("H:|[l]|");
  add("V:[l]|");
  parent_->layoutIfNeeded();
  // With height 0 and the bottom pinned to 44, the label's top is 44 too.
  EXPECT_EQ(label->frame(), Rect(0, 44, 320, 0));
  height->setConstant(20);
  parent_->setFrame(Rect(0, 0, 375, 60));
  parent_->layoutIfNeeded();
  // The new height puts the top at 60 - 20 = 40. The collection view grows to 375 - 43 = 332 wide,
  // 43 being the margins, the gap and the button.
  EXPECT_EQ(label->frame(), Rect(0, 40, 375, 20));
  EXPECT_EQ(views_["collctionV"]->frame(), Rect(5, 0, 332, 60));

  // Centring and proportional sizes; a label takes its text's size.
  auto title = std::make_shared<Label>();
  title->setText("abcd");
  title->setFont(Font::systemFontOfSize(20));
  title->setTranslatesAutoresizingMaskIntoConstraints(false);
  parent_->addSubview(title);
  parent_->addConstraint(LayoutConstraint::constraintWithItem(title, A::CenterX, R::Equal, parent_, A::CenterX, 1, 0));
  parent_->addConstraint(LayoutConstraint::constraintWithItem(title, A::CenterY, R::Equal, parent_, A::CenterY, 1, 0));
  parent_->layoutIfNeeded();
  // The parent's centre is 375 / 2 = 187.5 across and 60 / 2 = 30 down. Half of the 44 by 24 text
  // size is taken off each to get the origin.
  EXPECT_EQ(title->frame(), Rect(187.5 - 22, 30 - 12, 44, 24));
}

}  // namespace
}  // namespace platform

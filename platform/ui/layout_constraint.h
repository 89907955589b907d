#pragma once
// Layout constraints as records, the visual format language that turns a
// format string into them, and the simple resolver that views run in their
// layout pass.
//
// Visual format: "H:|-5-[a]-3-[b(20)]-5-|", "V:[l(20)]|", "[a(>=50@750)]",
// "[a(==b)]", "[a][b]" (flush), "[a]-[b]" (standard spacing: 8 between views,
// 20 to the superview), "-(>=10,<=40)-", one spacing predicate without
// parentheses ("->=0-"), metrics by name. Horizontal formats
// give leading/trailing/width constraints, vertical ones top/bottom/height.
// "|" is the superview of the format's views. A format that does not parse,
// names an unknown view or metric, or uses "|" for views without a
// superview gives an error text and no constraints.
//
// Resolver: when a view lays out, it solves the equality constraints held by
// it and by its direct subviews whose items are the view itself (its bounds
// are fixed input) and its direct subviews. Subviews that translate their
// autoresizing mask into constraints keep their frames and are fixed input;
// the others get every edge, size and centre the equalities determine (higher
// priority first; the first value found for a quantity holds), falling back
// to their intrinsic content size, and keep their current value for whatever
// stays undetermined. Inequalities are recorded but not solved.
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class View;

enum class LayoutAttribute { NotAnAttribute, Left, Right, Top, Bottom, Leading, Trailing, Width, Height, CenterX, CenterY };
enum class LayoutRelation { LessThanOrEqual = -1, Equal = 0, GreaterThanOrEqual = 1 };
inline constexpr double LayoutPriorityRequired = 1000.0;

const char* layoutAttributeName(LayoutAttribute attribute);

class LayoutConstraint {
 public:
  // first.attribute (relation) second.attribute2 x multiplier + constant; with
  // no second item (NotAnAttribute), first.attribute (relation) constant.
  static std::shared_ptr<LayoutConstraint> constraintWithItem(const std::shared_ptr<View>& item,
                                                              LayoutAttribute attribute, LayoutRelation relation,
                                                              const std::shared_ptr<View>& toItem,
                                                              LayoutAttribute attribute2, double multiplier,
                                                              double constant);

  struct VisualFormatResult {
    std::vector<std::shared_ptr<LayoutConstraint>> constraints;
    std::string error;  // empty on success
    bool ok() const { return error.empty(); }
  };
  static VisualFormatResult constraintsWithVisualFormat(const std::string& format,
                                                        const std::map<std::string, double>& metrics,
                                                        const std::map<std::string, std::shared_ptr<View>>& views);

  std::shared_ptr<View> firstItem() const { return first_.lock(); }
  LayoutAttribute firstAttribute() const { return firstAttribute_; }
  LayoutRelation relation() const { return relation_; }
  std::shared_ptr<View> secondItem() const { return second_.lock(); }
  LayoutAttribute secondAttribute() const { return secondAttribute_; }
  double multiplier() const { return multiplier_; }
  double constant() const { return constant_; }
  // Marks the views it lays out for layout.
  void setConstant(double constant);
  double priority() const { return priority_; }
  void setPriority(double priority) { priority_ = priority; }
  bool isActive() const { return active_; }
  void setActive(bool active);

  LayoutConstraint(const std::shared_ptr<View>& first, LayoutAttribute a1, LayoutRelation relation,
                   const std::shared_ptr<View>& second, LayoutAttribute a2, double multiplier, double constant,
                   double priority = LayoutPriorityRequired);

 private:
  void markForLayout();

  std::weak_ptr<View> first_;
  LayoutAttribute firstAttribute_;
  LayoutRelation relation_;
  std::weak_ptr<View> second_;
  LayoutAttribute secondAttribute_;
  double multiplier_;
  double constant_;
  double priority_;
  bool active_ = true;
};

// The resolver step of a view's layout pass (see the file comment).
void resolveSubviewConstraints(View& parent);

}  // namespace platform

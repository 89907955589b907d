/*
 * Builds layout constraints, either directly or from a visual format string, and solves the
 * equalities among them for one parent and its direct subviews. FormatParser reads a string into
 * alternating elements and connections, and only when all of it has parsed does it turn them into
 * constraints. resolveSubviewConstraints() gathers the constraints held by the parent and its
 * subviews, spreads known values through them until nothing changes, fills missing sizes from
 * intrinsic sizes, and writes the frames back. The two halves share only the constraint records,
 * so parsed constraints must be held by the parent or a subview before they have an effect.
 */
#include "platform/ui/layout_constraint.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "platform/ui/view.h"

namespace platform {

const char* layoutAttributeName(LayoutAttribute attribute) {
  switch (attribute) {
    case LayoutAttribute::NotAnAttribute: return "none";
    case LayoutAttribute::Left: return "left";
    case LayoutAttribute::Right: return "right";
    case LayoutAttribute::Top: return "top";
    case LayoutAttribute::Bottom: return "bottom";
    case LayoutAttribute::Leading: return "leading";
    case LayoutAttribute::Trailing: return "trailing";
    case LayoutAttribute::Width: return "width";
    case LayoutAttribute::Height: return "height";
    case LayoutAttribute::CenterX: return "centerX";
    case LayoutAttribute::CenterY: return "centerY";
  }
  return "none";
}

// Both items are held weakly, so a constraint does not keep its views alive. Without a second view
// the second attribute is forced to NotAnAttribute, whatever was passed, which makes the resolver
// read the constraint as a plain constant.
LayoutConstraint::LayoutConstraint(const std::shared_ptr<View>& first, LayoutAttribute a1, LayoutRelation relation,
                                   const std::shared_ptr<View>& second, LayoutAttribute a2, double multiplier,
                                   double constant, double priority)
    : first_(first),
      firstAttribute_(a1),
      relation_(relation),
      second_(second),
      secondAttribute_(second ? a2 : LayoutAttribute::NotAnAttribute),
      multiplier_(multiplier),
      constant_(constant),
      priority_(priority) {}

std::shared_ptr<LayoutConstraint> LayoutConstraint::constraintWithItem(const std::shared_ptr<View>& item,
                                                                       LayoutAttribute attribute,
                                                                       LayoutRelation relation,
                                                                       const std::shared_ptr<View>& toItem,
                                                                       LayoutAttribute attribute2, double multiplier,
                                                                       double constant) {
  return std::make_shared<LayoutConstraint>(item, attribute, relation, toItem, attribute2, multiplier, constant);
}

// Superviews are marked too, because a view's frame is solved in its parent's pass and not in its
// own.
void LayoutConstraint::markForLayout() {
  for (const auto& item : {firstItem(), secondItem()}) {
    if (!item) continue;
    item->setNeedsLayout();
    if (auto parent = item->superview()) parent->setNeedsLayout();
  }
}

void LayoutConstraint::setConstant(double constant) {
  constant_ = constant;
  markForLayout();
}

void LayoutConstraint::setActive(bool active) {
  active_ = active;
  markForLayout();
}

// ------------------------------------------------------------ visual format

namespace {

// One condition from a format, such as ">=50@750". Either view is set and constant stays 0, or
// constant alone holds the value.
struct Predicate {
  LayoutRelation relation = LayoutRelation::Equal;
  std::shared_ptr<View> view;  // size equal to another view's
  double constant = 0.0;
  double priority = LayoutPriorityRequired;
};

struct Element {
  bool superview = false;
  std::shared_ptr<View> view;
  std::vector<Predicate> size;
};

// The gap between two neighbouring elements: flush for "[a][b]", standard for "[a]-[b]", and
// otherwise the explicit predicates.
struct Connection {
  bool flush = false;
  bool standard = false;
  std::vector<Predicate> predicates;
};

// A recursive descent parser over one string. Its parsing steps return false on failure, and
// callers pass that straight up. It keeps references to the constructor's arguments, so these must
// outlive it.
class FormatParser {
 public:
  FormatParser(const std::string& format, const std::map<std::string, double>& metrics,
               const std::map<std::string, std::shared_ptr<View>>& views)
      : s_(format), metrics_(metrics), views_(views) {}

  LayoutConstraint::VisualFormatResult parse() {
    LayoutConstraint::VisualFormatResult result;
    if (!parseAll()) {
      result.error = "Unable to parse constraint format: " + error_ + "\n" + s_;
      return result;
    }
    result.constraints = std::move(out_);
    return result;
  }

 private:
  bool fail(const std::string& why) {
    // Only the first error is kept, since it is the one nearest to the cause. Returning false lets
    // callers write "return fail(...)".
    if (error_.empty()) error_ = why + " (at offset " + std::to_string(pos_) + ")";
    return false;
  }
  void skipSpaces() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }
  bool peek(char c) {
    skipSpaces();
    return pos_ < s_.size() && s_[pos_] == c;
  }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  bool atEnd() {
    skipSpaces();
    return pos_ >= s_.size();
  }

  // Returns an empty string, having skipped only spaces, when no letter or underscore comes next;
  // digits are accepted from the second character on.
  std::string identifier() {
    skipSpaces();
    const size_t start = pos_;
    if (pos_ < s_.size() && (std::isalpha(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) {
      ++pos_;
      while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  // On failure the position goes back to where the number would have started, sign included, so
  // the caller can try a name at the same place. Text with two points, such as "1.2.3", is refused
  // as a whole.
  std::optional<double> number(bool allowSign) {
    skipSpaces();
    const size_t start = pos_;
    if (allowSign && pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) ++pos_;
    const size_t digits = pos_;
    while (pos_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.')) ++pos_;
    if (pos_ == digits) {
      pos_ = start;
      return std::nullopt;
    }
    const std::string text = s_.substr(start, pos_ - start);
    if (std::count(text.begin(), text.end(), '.') > 1) {
      pos_ = start;
      return std::nullopt;
    }
    return std::strtod(text.c_str(), nullptr);
  }

  // A number or a metric name.
  bool constantOrMetric(double& value, bool allowSign) {
    if (auto n = number(allowSign)) {
      value = *n;
      return true;
    }
    const std::string name = identifier();
    if (name.empty()) return fail("Expected a number or a metric name");
    auto it = metrics_.find(name);
    if (it == metrics_.end()) return fail("Unknown metric '" + name + "'");
    value = it->second;
    return true;
  }

  // An optional "==", "<=" or ">=".
  void relation(Predicate& p) {
    skipSpaces();
    // Comparing at the end of the string is fine: pos_ never exceeds the length, and compare()
    // then sees an empty remainder. With no operator the predicate keeps its default, Equal.
    if (s_.compare(pos_, 2, "==") == 0) {
      pos_ += 2;
    } else if (s_.compare(pos_, 2, "<=") == 0) {
      p.relation = LayoutRelation::LessThanOrEqual;
      pos_ += 2;
    } else if (s_.compare(pos_, 2, ">=") == 0) {
      p.relation = LayoutRelation::GreaterThanOrEqual;
      pos_ += 2;
    }
  }

  bool predicate(Predicate& p, bool allowViews) {
    relation(p);
    if (auto n = number(true)) {
      p.constant = *n;
    } else {
      const std::string name = identifier();
      if (name.empty()) return fail("Expected a number, a metric or a view name");
      // Metrics are looked up before views, so a name found in both means the metric.
      if (auto m = metrics_.find(name); m != metrics_.end()) {
        p.constant = m->second;
      } else if (auto v = views_.find(name); allowViews && v != views_.end() && v->second) {
        p.view = v->second;
      } else {
        return fail((allowViews ? "Unknown view or metric name '" : "Unknown metric '") + name + "'");
      }
    }
    if (take('@')) {
      // The priority can itself be a metric name, but it takes no sign.
      if (!constantOrMetric(p.priority, false)) return false;
      if (p.priority < 1 || p.priority > 1000) return fail("Priority out of range");
    }
    return true;
  }

  bool predicateList(std::vector<Predicate>& out, bool allowViews) {
    if (!take('(')) return fail("Expected '('");
    do {
      Predicate p;
      if (!predicate(p, allowViews)) return false;
      out.push_back(p);
    } while (take(','));
    if (!take(')')) return fail("Expected ')'");
    return true;
  }

  bool element(Element& e) {
    if (take('|')) {
      e.superview = true;
      return true;
    }
    if (!take('[')) return fail("Expected a view");
    const std::string name = identifier();
    if (name.empty()) return fail("Expected a view name");
    auto it = views_.find(name);
    if (it == views_.end() || !it->second) return fail("Unknown view name '" + name + "'");
    e.view = it->second;
    // The list is optional: peek() leaves the '(' in place for predicateList() to take.
    if (peek('(') && !predicateList(e.size, true)) return false;
    if (!take(']')) return fail("Expected ']'");
    return true;
  }

  bool connection(Connection& c) {
    // Only peeks, because the bracket or bar belongs to the element that parseAll() reads next.
    if (peek('[') || peek('|')) {
      c.flush = true;
      return true;
    }
    if (!take('-')) return fail("Expected '-', '[' or '|'");
    // A single '-' directly before an element is the standard gap; anything else after it must be
    // a size closed by a second '-'.
    if (peek('[') || peek('|')) {
      c.standard = true;
      return true;
    }
    if (peek('(')) {
      if (!predicateList(c.predicates, false)) return false;
    } else {
      // One predicate may go without parentheses, relation included ("->=0-").
      Predicate p;
      relation(p);
      // Signs are refused here since '-' is also the connector. In "-5-" the first '-' is taken
      // above, 5 is the constant and the last '-' closes the gap.
      if (!constantOrMetric(p.constant, false)) return false;
      c.predicates.push_back(p);
    }
    if (!take('-')) return fail("Expected '-'");
    return true;
  }

  // Reads the whole format before building anything, so a late error leaves no constraints behind.
  // A format without a prefix is horizontal.
  bool parseAll() {
    skipSpaces();
    if (s_.compare(pos_, 2, "V:") == 0) {
      vertical_ = true;
      pos_ += 2;
    } else if (s_.compare(pos_, 2, "H:") == 0) {
      pos_ += 2;
    }
    std::vector<Element> elements;
    std::vector<Connection> connections;
    Element first;
    if (!element(first)) return false;
    elements.push_back(first);
    while (!atEnd()) {
      // A '|' is allowed as the first element; once it stands later in the list, nothing may
      // follow it.
      if (elements.back().superview && elements.size() > 1) return fail("'|' must end the format");
      Connection c;
      if (!connection(c)) return false;
      Element e;
      if (!element(e)) return false;
      if (e.superview && elements.back().superview) return fail("Expected a view between '|' characters");
      // Both lists grow together after the first element, so connections[i] always lies between
      // elements[i] and elements[i + 1]. build() relies on this.
      connections.push_back(std::move(c));
      elements.push_back(std::move(e));
    }
    std::shared_ptr<View> superview;
    bool anyView = false;
    for (const auto& e : elements) {
      if (e.superview) continue;
      anyView = true;
      // The '|' stands for the superview of the first listed view that has one.
      if (!superview) superview = e.view->superview();
    }
    if (!anyView) return fail("Expected a view");
    const bool usesSuperview = elements.front().superview || elements.back().superview;
    if (usesSuperview && !superview) {
      return fail("Unable to interpret '|' character, because the related view doesn't have a superview");
    }
    build(elements, connections, superview);
    return true;
  }

  void add(const std::shared_ptr<View>& a, LayoutAttribute aa, LayoutRelation r, const std::shared_ptr<View>& b,
           LayoutAttribute ba, double c, double priority) {
    out_.push_back(std::make_shared<LayoutConstraint>(a, aa, r, b, ba, 1.0, c, priority));
  }

  // Emits each element's size constraints, then those for the gap to its right or below. Leading,
  // trailing and width become top, bottom and height in a vertical format.
  void build(const std::vector<Element>& elements, const std::vector<Connection>& connections,
             const std::shared_ptr<View>& superview) {
    const LayoutAttribute lead = vertical_ ? LayoutAttribute::Top : LayoutAttribute::Leading;
    const LayoutAttribute trail = vertical_ ? LayoutAttribute::Bottom : LayoutAttribute::Trailing;
    const LayoutAttribute dim = vertical_ ? LayoutAttribute::Height : LayoutAttribute::Width;
    for (size_t i = 0; i < elements.size(); ++i) {
      const Element& e = elements[i];
      for (const auto& p : e.size) {
        add(e.view, dim, p.relation, p.view, p.view ? dim : LayoutAttribute::NotAnAttribute, p.constant, p.priority);
      }
      if (i + 1 == elements.size()) break;
      const Element& next = elements[i + 1];
      const Connection& c = connections[i];
      std::vector<Predicate> predicates = c.predicates;
      if (c.flush || c.standard) {
        Predicate p;
        // A flush gap is 0; the standard one is 20 when either side is '|' and 8 between two
        // views.
        p.constant = c.flush ? 0.0 : (e.superview || next.superview ? 20.0 : 8.0);
        predicates = {p};
      }
      for (const auto& p : predicates) {
        if (e.superview) {
          add(next.view, lead, p.relation, superview, lead, p.constant, p.priority);
        } else if (next.superview) {
          // The superview comes first here so that a positive constant is an inset: with "[a]-5-|"
          // in a superview 320 wide, 320 = trailing + 5 puts the trailing edge of a at 315.
          add(superview, trail, p.relation, e.view, trail, p.constant, p.priority);
        } else {
          // The later view comes first, so a positive constant pushes it away from the earlier
          // one: trailing 100 and a gap of 8 give leading 108.
          add(next.view, lead, p.relation, e.view, trail, p.constant, p.priority);
        }
      }
    }
  }

  const std::string& s_;
  const std::map<std::string, double>& metrics_;
  const std::map<std::string, std::shared_ptr<View>>& views_;
  size_t pos_ = 0;
  bool vertical_ = false;
  std::string error_;
  std::vector<std::shared_ptr<LayoutConstraint>> out_;
};

}  // namespace

LayoutConstraint::VisualFormatResult LayoutConstraint::constraintsWithVisualFormat(
    const std::string& format, const std::map<std::string, double>& metrics,
    const std::map<std::string, std::shared_ptr<View>>& views) {
  return FormatParser(format, metrics, views).parse();
}

// ------------------------------------------------------------------ resolver

namespace {

// One axis of one view: its low edge, high edge, size and centre.
struct Axis {
  // An empty optional means not yet known. Any two of the four values determine the other two.
  std::optional<double> min, max, size, center;

  // Fills the empty values that follow from the known ones and tells whether it filled any. Known
  // values are not overwritten, even when they contradict each other, and non-finite results are
  // dropped.
  bool derive() {
    bool changed = false;
    const auto set = [&](std::optional<double>& slot, double v) {
      if (!slot && std::isfinite(v)) {
        slot = v;
        changed = true;
      }
    };
    // The second round uses what the first found late. With center 50 and max 80, the first round
    // reaches size 60 only near its end, and the second then gets min 20 from max and size.
    for (int round = 0; round < 2; ++round) {
      if (min && size) set(max, *min + *size);
      if (max && size) set(min, *max - *size);
      if (min && max) set(size, *max - *min);
      if (center && size) set(min, *center - *size / 2);
      if (center && min) set(size, 2 * (*center - *min));
      if (center && max) set(size, 2 * (*max - *center));
      if (min && size) set(center, *min + *size / 2);
    }
    return changed;
  }
};

// What is known of one view during a resolver run. A fixed item supplies values but receives none.
struct Item {
  bool fixed = true;
  Axis h, v;
};

// Leading shares a slot with left and trailing with right, so the layout direction plays no part.
// NotAnAttribute has no slot, and callers must check for null.
std::optional<double>* slotFor(Item& item, LayoutAttribute a) {
  switch (a) {
    case LayoutAttribute::Left:
    case LayoutAttribute::Leading: return &item.h.min;
    case LayoutAttribute::Right:
    case LayoutAttribute::Trailing: return &item.h.max;
    case LayoutAttribute::Width: return &item.h.size;
    case LayoutAttribute::CenterX: return &item.h.center;
    case LayoutAttribute::Top: return &item.v.min;
    case LayoutAttribute::Bottom: return &item.v.max;
    case LayoutAttribute::Height: return &item.v.size;
    case LayoutAttribute::CenterY: return &item.v.center;
    case LayoutAttribute::NotAnAttribute: return nullptr;
  }
  return nullptr;
}

Item fixedItem(const Rect& r) {
  Item item;
  item.h = Axis{r.minX(), r.maxX(), r.size.width, r.midX()};
  item.v = Axis{r.minY(), r.maxY(), r.size.height, r.midY()};
  return item;
}

}  // namespace

// Works in four steps: collect the equalities, spread known values, fall back to intrinsic sizes,
// write the frames. Inequalities and inactive constraints have no influence.
void resolveSubviewConstraints(View& parent) {
  std::vector<std::shared_ptr<LayoutConstraint>> all(parent.constraints());
  for (const auto& sub : parent.subviews()) all.insert(all.end(), sub->constraints().begin(), sub->constraints().end());
  std::vector<std::shared_ptr<LayoutConstraint>> equalities;
  for (const auto& c : all) {
    // Constraints whose first view is gone are left out here as well.
    if (c->isActive() && c->relation() == LayoutRelation::Equal && c->firstItem()) equalities.push_back(c);
  }
  // With nothing to solve, subviews keep their frames and their intrinsic sizes are not consulted.
  if (equalities.empty()) return;
  // A value holds once it is set, so when several constraints can supply it in the same sweep, the
  // higher priority wins. The stable sort keeps the collected order among equals: the parent's own
  // first, then those of its subviews in turn.
  std::stable_sort(equalities.begin(), equalities.end(),
                   [](const auto& a, const auto& b) { return a->priority() > b->priority(); });

  std::unordered_map<const View*, Item> items;
  // The parent's edges run from 0 to its size, whatever the origin of its bounds is.
  const Rect parentBounds(0, 0, parent.bounds().size.width, parent.bounds().size.height);
  items[&parent] = fixedItem(parentBounds);
  for (const auto& sub : parent.subviews()) {
    Item item = fixedItem(sub->frame());
    // A subview laid out by constraints starts with nothing known; its current frame returns only
    // as the fallback in the last step.
    if (!sub->translatesAutoresizingMaskIntoConstraints()) item = Item{false, {}, {}};
    items[sub.get()] = item;
  }
  const auto lookup = [&](const std::shared_ptr<View>& view) -> Item* {
    auto it = items.find(view.get());
    // A view that is neither the parent nor a direct subview gives null, as does a second view
    // that no longer exists. Such constraints are skipped.
    return it == items.end() ? nullptr : &it->second;
  };

  // Sweeps over all equalities, then over all axes, until a sweep changes nothing. Repeating is
  // needed because a constraint may wait for a value that a later one supplies. The guard puts a
  // limit on the number of sweeps.
  const auto propagate = [&] {
    for (size_t guard = 0; guard < 4 * equalities.size() + 8; ++guard) {
      bool changed = false;
      for (const auto& c : equalities) {
        Item* a = lookup(c->firstItem());
        if (!a) continue;
        std::optional<double>* slotA = slotFor(*a, c->firstAttribute());
        if (!slotA) continue;
        std::optional<double> valueB;
        std::optional<double>* slotB = nullptr;
        Item* b = nullptr;
        if (c->secondAttribute() == LayoutAttribute::NotAnAttribute) {
          // With a second value of 0 the formula below reduces to the constant.
          valueB = 0.0;
        } else {
          b = lookup(c->secondItem());
          if (!b) continue;
          slotB = slotFor(*b, c->secondAttribute());
          if (!slotB) continue;
          valueB = *slotB;
        }
        if (valueB && !*slotA && !a->fixed) {
          const double v = c->multiplier() * *valueB + c->constant();
          if (std::isfinite(v)) *slotA = v, changed = true;
        } else if (*slotA && slotB && !*slotB && b && !b->fixed && c->multiplier() != 0) {
          const double v = (**slotA - c->constant()) / c->multiplier();
          if (std::isfinite(v)) *slotB = v, changed = true;
        }
      }
      for (auto& [view, item] : items) {
        if (item.fixed) continue;
        changed = item.h.derive() || changed;
        changed = item.v.derive() || changed;
      }
      if (!changed) return;
    }
  };

  // This has to run before intrinsic sizes are used, so that a size settled by constraints, such
  // as a width pinned at both edges, takes precedence over the natural one.
  propagate();
  bool usedIntrinsic = false;
  for (const auto& sub : parent.subviews()) {
    Item& item = items[sub.get()];
    if (item.fixed) continue;
    const Size natural = sub->intrinsicContentSize();
    // A negative natural size counts as none, and that dimension stays undetermined.
    if (!item.h.size && natural.width >= 0) item.h.size = natural.width, usedIntrinsic = true;
    if (!item.v.size && natural.height >= 0) item.v.size = natural.height, usedIntrinsic = true;
  }
  // A size just filled in may complete other values: a known right edge of 300 with a natural
  // width of 80 gives a left edge of 220, which neighbours may depend on.
  if (usedIntrinsic) propagate();

  for (const auto& sub : parent.subviews()) {
    Item& item = items[sub.get()];
    if (item.fixed) continue;
    // Starting from the current frame keeps the old value for whatever was not determined.
    Rect frame = sub->frame();
    if (item.h.size) frame.size.width = *item.h.size;
    if (item.v.size) frame.size.height = *item.v.size;
    // Sizes are set before origins because the fallbacks need them. The max and center branches
    // matter when the size stayed unknown: then the edge or centre is placed using the view's
    // current size.
    if (item.h.min) {
      frame.origin.x = *item.h.min;
    } else if (item.h.max) {
      frame.origin.x = *item.h.max - frame.size.width;
    } else if (item.h.center) {
      frame.origin.x = *item.h.center - frame.size.width / 2;
    }
    if (item.v.min) {
      frame.origin.y = *item.v.min;
    } else if (item.v.max) {
      frame.origin.y = *item.v.max - frame.size.height;
    } else if (item.v.center) {
      frame.origin.y = *item.v.center - frame.size.height / 2;
    }
    // Views whose frame comes out the same are not touched.
    if (!(frame == sub->frame())) sub->setFrame(frame);
  }
}

}  // namespace platform

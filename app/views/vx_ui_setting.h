#pragma once
// Helpers every view of the application has: frame accessors in points and
// the layout helper that turns one visual-format string into constraints on
// a view.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/layout_constraint.h"
#include "platform/ui/scroll_view.h"
#include "platform/ui/view.h"

class VXUISetting {
 public:
  // Builds the constraints of one visual-format string (no options, no
  // metrics) over the named views and adds them all to receiver. A format
  // that does not parse or names an unknown view adds nothing; the result
  // carries the error text and the failure is logged.
  static platform::LayoutConstraint::VisualFormatResult constraintsWithVFL(
      platform::View& receiver, const std::string& format,
      const std::map<std::string, std::shared_ptr<platform::View>>& views);

  // Walks the receiver's subviews depth first (a subview's own subviews,
  // then the subview) and reads the scroll-to-top flag of every scroll view
  // on the way; it changes nothing. Answers the scroll views in the order
  // read. Nothing in the application calls it.
  static std::vector<std::shared_ptr<platform::ScrollView>> checkConflictScrollViews(const platform::View& receiver);

  // Each setter reads the frame, replaces its part and sets the whole frame.
  static double VX_left(const platform::View& view) { return view.frame().origin.x; }
  static void setVX_left(platform::View& view, double x);
  static double VX_top(const platform::View& view) { return view.frame().origin.y; }
  static void setVX_top(platform::View& view, double y);
  static double VX_width(const platform::View& view) { return view.frame().size.width; }
  static void setVX_width(platform::View& view, double width);
  static double VX_height(const platform::View& view) { return view.frame().size.height; }
  static void setVX_height(platform::View& view, double height);
  static platform::Size VX_size(const platform::View& view) { return view.frame().size; }
  static void setVX_size(platform::View& view, const platform::Size& size);
  static platform::Point VX_origin(const platform::View& view) { return view.frame().origin; }
  static void setVX_origin(platform::View& view, const platform::Point& origin);
  static double VX_right(const platform::View& view) { return VX_left(view) + VX_width(view); }
  static double VX_bottom(const platform::View& view) { return VX_top(view) + VX_height(view); }
};

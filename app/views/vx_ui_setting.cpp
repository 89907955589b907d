/*
 * Gives views shorthand for changing one part of their frame, for adding constraints from a format
 * string and for listing the scroll views below them. It holds no state; each call works on the
 * view passed in.
 */
#include "app/views/vx_ui_setting.h"

#include "platform/foundation/log.h"

platform::LayoutConstraint::VisualFormatResult VXUISetting::constraintsWithVFL(
    platform::View& receiver, const std::string& format,
    const std::map<std::string, std::shared_ptr<platform::View>>& views) {
  auto result = platform::LayoutConstraint::constraintsWithVisualFormat(format, {}, views);
  // Returns before the receiver is touched, so a bad format leaves its existing constraints as
  // they were.
  if (!result.ok()) {
    platform::logLine("VXUISetting: " + result.error);
    return result;
  }
  receiver.addConstraints(result.constraints);
  return result;
}

namespace {
void readScrollsToTop(const platform::View& view, std::vector<std::shared_ptr<platform::ScrollView>>& read) {
  // Only subviews are visited, so a receiver that is itself a scroll view is not in the list. A
  // scroll view A holding a scroll view B gives B, then A.
  for (const auto& sub : view.subviews()) {
    readScrollsToTop(*sub, read);
    if (auto scroll = std::dynamic_pointer_cast<platform::ScrollView>(sub)) {
      (void)scroll->scrollsToTop();
      read.push_back(scroll);
    }
  }
}
}  // namespace

std::vector<std::shared_ptr<platform::ScrollView>> VXUISetting::checkConflictScrollViews(
    const platform::View& receiver) {
  std::vector<std::shared_ptr<platform::ScrollView>> read;
  readScrollsToTop(receiver, read);
  return read;
}

void VXUISetting::setVX_left(platform::View& view, double x) {
  platform::Rect f = view.frame();
  // The size stays, so the right edge moves along: a view at x 10 and 100 wide, set to 30, ends at
  // 130 instead of 110.
  f.origin.x = x;
  view.setFrame(f);
}

void VXUISetting::setVX_top(platform::View& view, double y) {
  platform::Rect f = view.frame();
  f.origin.y = y;
  view.setFrame(f);
}

void VXUISetting::setVX_width(platform::View& view, double width) {
  platform::Rect f = view.frame();
  f.size.width = width;
  view.setFrame(f);
}

void VXUISetting::setVX_height(platform::View& view, double height) {
  platform::Rect f = view.frame();
  f.size.height = height;
  view.setFrame(f);
}

void VXUISetting::setVX_size(platform::View& view, const platform::Size& size) {
  platform::Rect f = view.frame();
  f.size = size;
  view.setFrame(f);
}

void VXUISetting::setVX_origin(platform::View& view, const platform::Point& origin) {
  platform::Rect f = view.frame();
  f.origin = origin;
  view.setFrame(f);
}

/*
 * Holds a colour as a plain aggregate that the factories fill by position, so the order red,
 * green, blue, alpha must stay. Nothing clamps the components here: a value outside the range is
 * stored as given.
 */
#pragma once
// An RGBA colour with single-precision components from 0 to 1.
#include <ostream>

namespace platform {

struct Color {
  float red = 0.0f;
  float green = 0.0f;
  float blue = 0.0f;
  float alpha = 1.0f;

  static Color colorWithRGBA(float r, float g, float b, float a) { return Color{r, g, b, a}; }
  static Color colorWithWhite(float white, float a) { return Color{white, white, white, a}; }
  static Color blackColor() { return Color{0, 0, 0, 1}; }
  static Color whiteColor() { return Color{1, 1, 1, 1}; }
  static Color clearColor() { return Color{0, 0, 0, 0}; }

  Color colorWithAlphaComponent(float a) const { return Color{red, green, blue, a}; }

  friend bool operator==(const Color&, const Color&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Color.
inline void PrintTo(const Color& c, std::ostream* os) {
  *os << "rgba(" << c.red << ", " << c.green << ", " << c.blue << ", " << c.alpha << ")";
}

}  // namespace platform

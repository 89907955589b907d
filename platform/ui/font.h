#pragma once
// A font as the headless kit knows it: the system font at a point size,
// regular or bold. Text is measured with the fixed metric of text.h.
#include <ostream>

namespace platform {

struct Font {
  double pointSize = 17.0;
  bool bold = false;

  static Font systemFontOfSize(double size) { return Font{size, false}; }
  static Font boldSystemFontOfSize(double size) { return Font{size, true}; }

  friend bool operator==(const Font&, const Font&) = default;
};

inline void PrintTo(const Font& f, std::ostream* os) { *os << (f.bold ? "bold " : "") << f.pointSize << "pt"; }

}  // namespace platform

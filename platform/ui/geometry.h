/*
 * Plain value types for layout, with a rectangle stored as origin and size and its edges and
 * centre worked out on each call. Nothing normalises or checks values, so a negative width gives a
 * maxX below minX.
 */
#pragma once
// Points, sizes, rectangles and edge insets in points (double precision), as
// the headless UI kit lays views out with them.
#include <algorithm>
#include <ostream>

namespace platform {

struct Point {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0.0;
  double height = 0.0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  Point origin;
  Size size;

  Rect() = default;
  // Takes width and height, not the far corner: (50, 50, 100, 100) reaches to 150 on both axes.
  Rect(double x, double y, double width, double height) : origin{x, y}, size{width, height} {}
  Rect(Point o, Size s) : origin(o), size(s) {}

  double minX() const { return origin.x; }
  double minY() const { return origin.y; }
  // This edge is the first x outside the rectangle, so two rectangles side by side never both
  // contain a point on their shared edge, and one of zero width contains nothing.
  double maxX() const { return origin.x + size.width; }
  double maxY() const { return origin.y + size.height; }
  double midX() const { return origin.x + size.width / 2; }
  double midY() const { return origin.y + size.height / 2; }
  // Half-open: the right and bottom edges are outside.
  bool contains(const Point& p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
  // Compares the doubles exactly, with no tolerance, so results of different roundings can differ.
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct EdgeInsets {
  double top = 0.0;
  double left = 0.0;
  double bottom = 0.0;
  double right = 0.0;
  friend bool operator==(const EdgeInsets&, const EdgeInsets&) = default;
};

// The PrintTo overloads give GoogleTest readable values in failure messages.
inline void PrintTo(const Point& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
inline void PrintTo(const Size& s, std::ostream* os) { *os << "(" << s.width << " x " << s.height << ")"; }
inline void PrintTo(const Rect& r, std::ostream* os) {
  *os << "(" << r.origin.x << ", " << r.origin.y << ", " << r.size.width << ", " << r.size.height << ")";
}

}  // namespace platform

#pragma once
// The place of a row (tables) or an item (collections): a section and a
// row within it.
#include <compare>
#include <cstdint>
#include <ostream>

namespace platform {

struct IndexPath {
  int64_t section = 0;
  int64_t row = 0;

  static IndexPath indexPathForRow(int64_t row, int64_t section) { return IndexPath{section, row}; }
  static IndexPath indexPathForItem(int64_t item, int64_t section) { return IndexPath{section, item}; }
  // Collections call the row an item.
  int64_t item() const { return row; }

  // Section first, then row.
  friend auto operator<=>(const IndexPath&, const IndexPath&) = default;
};

inline void PrintTo(const IndexPath& p, std::ostream* os) { *os << "[" << p.section << ", " << p.row << "]"; }

}  // namespace platform

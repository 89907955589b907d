#pragma once
// Integer arithmetic that stops at the type's limits instead of wrapping.
// Sums and products over values read from playlists use these, so that no
// input can push a total past its range.
#include <cstdint>
#include <limits>

namespace core::supernode {

template <typename T>
inline T addSaturating(T a, T b) {
  T out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

template <typename T>
inline T subSaturating(T a, T b) {
  T out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

template <typename T>
inline T mulSaturating(T a, T b) {
  T out;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) != (b < 0) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

}  // namespace core::supernode

#include "engine/core/supernode/bitmap.h"

namespace core::supernode {

bool Bitmap::test(int64_t piece) const {
  const int64_t bit = piece % kBitCount;  // takes the sign of piece
  if (bit < 0) return false;
  const size_t byte = static_cast<size_t>(bit / 8);
  if (byte >= bytes_.size()) return false;
  return (static_cast<unsigned char>(bytes_[byte]) & (1u << (bit % 8))) != 0;
}

bool Bitmap::set(int64_t piece) {
  const int64_t bit = piece % kBitCount;
  if (bit < 0) return false;
  const size_t byte = static_cast<size_t>(bit / 8);
  if (byte >= bytes_.size()) bytes_.resize(byte + 1, '\0');
  const unsigned mask = 1u << (bit % 8);
  const bool before = (static_cast<unsigned char>(bytes_[byte]) & mask) != 0;
  bytes_[byte] = static_cast<char>(static_cast<unsigned char>(bytes_[byte]) | mask);
  return before;
}

void Bitmap::clear(bool keepSize) {
  if (keepSize)
    bytes_.assign(bytes_.size(), '\0');
  else
    bytes_.clear();
}

}  // namespace core::supernode

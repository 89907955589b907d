#pragma once
// A growable bit set over piece numbers, in which the channels mark the piece
// ranges each peer announces. Piece numbers keep growing during a live
// stream, so they fold modulo kBitCount: numbers that differ by a multiple of
// it share one bit, and the set never holds more than kBitCount / 8 bytes.
// It is local bookkeeping and never goes on the wire.
#include <cstddef>
#include <cstdint>
#include <string>

namespace core::supernode {

class Bitmap {
 public:
  static constexpr int64_t kBitCount = 80000;

  Bitmap() = default;
  virtual ~Bitmap() = default;

  // False for a negative number and for bits beyond the stored bytes.
  bool test(int64_t piece) const;
  // Sets the bit, growing the bytes as needed; returns whether it was set
  // before. A negative number has no bit: false, and nothing changes.
  bool set(int64_t piece);
  // keepSize: every stored byte becomes zero; otherwise the bytes go away.
  void clear(bool keepSize);

  // The stored bytes; bit b is in byte b / 8 at mask 1 << (b % 8).
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace core::supernode

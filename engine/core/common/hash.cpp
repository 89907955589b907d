#include "engine/core/common/hash.h"

#include <array>
#include <cstring>

#include "engine/core/common/text.h"

namespace core::common {

namespace {

size_t resolveLength(const void* data, int64_t length) {
  if (length == -1) return data == nullptr ? 0 : std::strlen(static_cast<const char*>(data));
  return length < 0 ? 0 : static_cast<size_t>(length);
}

constexpr uint32_t rotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// ---- MD5 (RFC 1321) ----

constexpr uint32_t md5F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
constexpr uint32_t md5G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
constexpr uint32_t md5H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
constexpr uint32_t md5I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Per-step additive constants: floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t kMd5T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kMd5Shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void encodeLittle(uint8_t* out, const uint32_t* in, size_t words) {
  for (size_t i = 0; i < words; ++i) {
    out[i * 4] = static_cast<uint8_t>(in[i]);
    out[i * 4 + 1] = static_cast<uint8_t>(in[i] >> 8);
    out[i * 4 + 2] = static_cast<uint8_t>(in[i] >> 16);
    out[i * 4 + 3] = static_cast<uint8_t>(in[i] >> 24);
  }
}

void decodeLittle(uint32_t* out, const uint8_t* in, size_t words) {
  for (size_t i = 0; i < words; ++i) {
    out[i] = uint32_t{in[i * 4]} | (uint32_t{in[i * 4 + 1]} << 8) | (uint32_t{in[i * 4 + 2]} << 16) |
             (uint32_t{in[i * 4 + 3]} << 24);
  }
}

// ---- SHA-1 (FIPS 180-1) ----

uint32_t readBig(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void writeBig(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// ---- CRC-32 (reflected 0xEDB88320) ----

constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

}  // namespace

MD5::MD5() : state_{}, count_{}, buffer_{}, digest_{} {}

void MD5::compute(const void* data, int64_t length) {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  count_[0] = count_[1] = 0;
  update(static_cast<const uint8_t*>(data), resolveLength(data, length));
  finish();
}

std::string MD5::toHexString(bool upper) const {
  return core::common::toHexString(digest_, sizeof digest_, upper);
}

void MD5::update(const uint8_t* data, size_t length) {
  size_t index = (count_[0] >> 3) & 0x3F;
  const uint64_t bits = static_cast<uint64_t>(length) << 3;
  const uint32_t low = static_cast<uint32_t>(bits);
  count_[0] += low;
  if (count_[0] < low) ++count_[1];
  count_[1] += static_cast<uint32_t>(bits >> 32);

  const size_t partLength = 64 - index;
  size_t i = 0;
  if (length >= partLength) {
    std::memcpy(&buffer_[index], data, partLength);
    transform(buffer_);
    for (i = partLength; i + 63 < length; i += 64) transform(data + i);
    index = 0;
  }
  if (length > i) std::memcpy(&buffer_[index], data + i, length - i);
}

void MD5::transform(const uint8_t block[64]) {
  uint32_t x[16];
  decodeLittle(x, block, 16);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    uint32_t f;
    int k;
    switch (round) {
      case 0: f = md5F(b, c, d); k = i; break;
      case 1: f = md5G(b, c, d); k = (5 * i + 1) % 16; break;
      case 2: f = md5H(b, c, d); k = (3 * i + 5) % 16; break;
      default: f = md5I(b, c, d); k = (7 * i) % 16; break;
    }
    const uint32_t sum = a + f + kMd5T[i] + x[k];
    a = d;
    d = c;
    c = b;
    b = b + rotateLeft(sum, kMd5Shift[round][i % 4]);
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void MD5::finish() {
  static const uint8_t kPadding[64] = {0x80};
  uint8_t bits[8];
  encodeLittle(bits, count_, 2);
  const size_t index = (count_[0] >> 3) & 0x3F;
  const size_t padLength = index < 56 ? 56 - index : 120 - index;
  update(kPadding, padLength);
  update(bits, 8);
  encodeLittle(digest_, state_, 4);
}

std::string md5Hex(const std::string& text, bool upper) {
  MD5 md5;
  md5.compute(text.data(), static_cast<int64_t>(text.size()));
  return md5.toHexString(upper);
}

SHA1::SHA1() : state_{}, blocks_(0), buffer_{}, waiting_(0), digest_{} {}

SHA1::SHA1(const std::string& text) : SHA1() {
  compute(text.data(), static_cast<int64_t>(text.size()));
}

void SHA1::compute(const void* data, int64_t length) {
  state_[0] = 0x67452301;
  state_[1] = 0xEFCDAB89;
  state_[2] = 0x98BADCFE;
  state_[3] = 0x10325476;
  state_[4] = 0xC3D2E1F0;
  blocks_ = 0;
  waiting_ = 0;

  const auto* p = static_cast<const uint8_t*>(data);
  size_t remaining = resolveLength(data, length);
  while (remaining > 0) {
    const size_t take = remaining < 64 - waiting_ ? remaining : 64 - waiting_;
    std::memcpy(buffer_ + waiting_, p, take);
    waiting_ += static_cast<uint32_t>(take);
    p += take;
    remaining -= take;
    if (waiting_ == 64) {
      transform(buffer_);
      ++blocks_;
      waiting_ = 0;
    }
  }

  const uint64_t bitLength = (static_cast<uint64_t>(blocks_) * 64 + waiting_) * 8;
  buffer_[waiting_++] = 0x80;
  if (waiting_ > 56) {
    std::memset(buffer_ + waiting_, 0, 64 - waiting_);
    transform(buffer_);
    waiting_ = 0;
  }
  std::memset(buffer_ + waiting_, 0, 56 - waiting_);
  writeBig(buffer_ + 56, static_cast<uint32_t>(bitLength >> 32));
  writeBig(buffer_ + 60, static_cast<uint32_t>(bitLength));
  transform(buffer_);
  waiting_ = 0;
  for (int i = 0; i < 5; ++i) writeBig(digest_ + i * 4, state_[i]);
}

void SHA1::transform(const uint8_t block[64]) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = readBig(block + i * 4);
  for (int i = 16; i < 80; ++i) w[i] = rotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f;
    uint32_t k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const uint32_t temp = rotateLeft(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotateLeft(b, 30);
    b = a;
    a = temp;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
}

uint32_t crc32(const void* data, int64_t length) {
  if (length <= 0 || data == nullptr) return 0;
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t crc = 0xFFFFFFFFu;
  for (int64_t i = 0; i < length; ++i) crc = kCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace core::common

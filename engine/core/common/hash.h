#pragma once
// MD5 (RFC 1321), SHA-1 (FIPS 180-1) and CRC-32 (IEEE 802.3, reflected),
// computed by OpenSSL and zlib.
#include <cstddef>
#include <cstdint>
#include <string>

namespace core::common {

class MD5 {
 public:
  MD5();
  // length -1 means up to the terminating zero byte.
  void compute(const void* data, int64_t length);
  std::string toHexString(bool upper = false) const;
  const uint8_t* digest() const { return digest_; }

 private:
  uint8_t digest_[16];
};

std::string md5Hex(const std::string& text, bool upper = false);

class SHA1 {
 public:
  SHA1();
  explicit SHA1(const std::string& text);
  void compute(const void* data, int64_t length);
  const uint8_t* digest() const { return digest_; }

 private:
  uint8_t digest_[20];
};

uint32_t crc32(const void* data, int64_t length);

}  // namespace core::common

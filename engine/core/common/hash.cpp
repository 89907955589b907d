/*
 * Wraps OpenSSL's digests and zlib's CRC-32 behind pointer-and-length calls. Both digest classes
 * pass through one helper that overwrites the whole stored digest, so each compute starts afresh
 * and nothing accumulates between calls.
 */
#include "engine/core/common/hash.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>

#include "engine/core/common/text.h"

namespace core::common {

namespace {

// Length -1 measures the text with strlen, so it needs a terminating zero; null and other negative
// lengths count as empty.
size_t resolveLength(const void* data, int64_t length) {
  if (length == -1) return data == nullptr ? 0 : std::strlen(static_cast<const char*>(data));
  return length < 0 ? 0 : static_cast<size_t>(length);
}

// One-shot digest; the output is left zero if OpenSSL fails (it only does so
// when out of memory).
void digestOf(const EVP_MD* type, const void* data, int64_t length, uint8_t* out, size_t outLength) {
  std::memset(out, 0, outLength);
  const size_t size = resolveLength(data, length);
  static const uint8_t kNothing = 0;
  EVP_Digest(size == 0 ? &kNothing : data, size, out, nullptr, type, nullptr);
}

}  // namespace

MD5::MD5() : digest_{} {}

void MD5::compute(const void* data, int64_t length) { digestOf(EVP_md5(), data, length, digest_, sizeof digest_); }

// The qualification is needed because the member's name hides the free function.
std::string MD5::toHexString(bool upper) const { return core::common::toHexString(digest_, sizeof digest_, upper); }

std::string md5Hex(const std::string& text, bool upper) {
  MD5 md5;
  md5.compute(text.data(), static_cast<int64_t>(text.size()));
  return md5.toHexString(upper);
}

SHA1::SHA1() : digest_{} {}

SHA1::SHA1(const std::string& text) : SHA1() { compute(text.data(), static_cast<int64_t>(text.size())); }

void SHA1::compute(const void* data, int64_t length) { digestOf(EVP_sha1(), data, length, digest_, sizeof digest_); }

// Unlike the digests, -1 does not mean "measure the text" here: a length of zero or less gives 0.
uint32_t crc32(const void* data, int64_t length) {
  if (length <= 0 || data == nullptr) return 0;
  return static_cast<uint32_t>(
      ::crc32_z(0L, static_cast<const Bytef*>(data), static_cast<z_size_t>(length)));
}

}  // namespace core::common

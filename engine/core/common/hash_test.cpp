/*
 * Checks the digests and the CRC in two ways: against published test vectors, and against direct
 * OpenSSL and zlib calls on random buffers. The vectors pin the exact values, while the random
 * buffers cover many lengths and byte values.
 */
#include "engine/core/common/hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "engine/core/common/text.h"

namespace core::common {
namespace {

// The buffer has room for the largest digest OpenSSL produces. EVP_Digest sets the length actually
// used, 16 for MD5 and 20 for SHA-1.
std::string opensslDigest(const EVP_MD* md, const std::vector<uint8_t>& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out, &length, md, nullptr);
  return toHexString(out, length);
}

std::string sha1Hex(const std::string& text) {
  SHA1 sha(text);
  return toHexString(sha.digest(), 20);
}

TEST(HashMd5, Rfc1321TestSuite) {
  struct Row {
    std::string text, digest;
  };
  const Row rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(md5Hex(row.text), row.digest) << row.text;
    EXPECT_EQ(md5Hex(row.text, true), toUpperCopy(row.digest)) << row.text;
    MD5 md5;
    // The same digest must come out without a given length, which works because no row contains a
    // zero byte.
    md5.compute(row.text.c_str(), -1);  // up to the terminating zero
    EXPECT_EQ(md5.toHexString(), row.digest) << row.text;
  }
}

TEST(HashMd5, NewObjectHasAClearedDigestAndComputeStartsAfresh) {
  MD5 md5;
  // 16 zero bytes print as 32 hex digits.
  EXPECT_EQ(md5.toHexString(), std::string(32, '0'));
  md5.compute("abc", 3);
  md5.compute("a", 1);
  // This is the digest of "a" alone; the earlier "abc" leaves no trace.
  EXPECT_EQ(md5.toHexString(), "0cc175b9c0f1b6a831c399e269772661");
  // A null pointer with length 0 hashes as the empty message, giving the same digest as "" in the
  // table above.
  md5.compute(nullptr, 0);
  EXPECT_EQ(md5.toHexString(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(HashSha1, FipsVectors) {
  EXPECT_EQ(sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // This message is 56 bytes long, so the padding and the length field no longer fit into its
  // first 64-byte block and a second one is needed.
  EXPECT_EQ(sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // A million bytes are exactly 15625 blocks of 64, so the padding fills a block of its own.
  EXPECT_EQ(sha1Hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");

  SHA1 sha;
  sha.compute("abc", -1);
  EXPECT_EQ(toHexString(sha.digest(), 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(HashCrc32, CheckValueAndEmpty) {
  EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32("", 0), 0u);
  // The CRC does not measure text: -1 gives 0 even though the text is not empty.
  EXPECT_EQ(crc32("123456789", -1), 0u);
  EXPECT_EQ(crc32(nullptr, 0), 0u);
}

// Lengths around the 55/56/64-byte padding edges and a few blocks past them,
// against OpenSSL's MD5 and SHA-1 and zlib's CRC-32.
TEST(HashOracle, RandomBuffersMatchOpensslAndZlib) {
  // The fixed seed produces the same buffers on every run, so a failing length can be reproduced.
  std::mt19937 generator(20240611);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (size_t n : {511, 512, 513, 4095, 65536, 192512, 1000003}) lengths.push_back(n);
  for (size_t length : lengths) {
    std::vector<uint8_t> data(length);
    for (uint8_t& b : data) b = static_cast<uint8_t>(generator());
    const auto size = static_cast<int64_t>(length);

    MD5 md5;
    md5.compute(data.data(), size);
    ASSERT_EQ(md5.toHexString(), opensslDigest(EVP_md5(), data)) << length;

    SHA1 sha;
    sha.compute(data.data(), size);
    ASSERT_EQ(toHexString(sha.digest(), 20), opensslDigest(EVP_sha1(), data)) << length;

    // The inner call returns zlib's starting value. The leading colons matter, because a plain
    // crc32 would find the function under test in this namespace.
    const uLong expected = ::crc32(::crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(length));
    ASSERT_EQ(crc32(data.data(), size), static_cast<uint32_t>(expected)) << length;
  }
}

}  // namespace
}  // namespace core::common

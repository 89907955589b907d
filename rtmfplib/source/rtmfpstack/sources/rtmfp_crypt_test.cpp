/*
 * Tests the checksum, padding, session id, ciphers, digests, key agreement and packet protection,
 * first each alone and then chained as a session uses them. Published vectors pin down the
 * primitives, while the agreement and packet tests run two sides against each other. Key pairs are
 * random on each run, so the two tests that need a number with a leading zero byte repeat the
 * exchange until one turns up.
 */
#include "rtmfplib/source/rtmfpstack/include/rtmfp_crypt.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>
#include <string>

#include "rtmfplib/source/rtmfpstack/sources/stack_test_support.h"

namespace rtmfplib {
namespace {

using testing::hex;
using testing::take;
using testing::text_bytes;

// The case 80 00 80 00 sums to 0x10000, where only the carry is left: it folds to 1, and the
// complement is 0xFFFE.
TEST(ChecksumTest, OnesComplementOfBigEndianWords) {
  struct Case {
    const char* data;
    uint16_t sum;
  } cases[] = {
      {"", 0xFFFF},
      {"01", 0xFFFE},  // an odd last byte is added unshifted
      {"01 02", 0xFEFD},
      {"01 02 03", 0xFEFA},
      {"ff ff ff ff", 0x0000},  // carries fold back in
      {"80 00 80 00", 0xFFFE},
  };
  for (const Case& c : cases) {
    const bytes data = hex(c.data);
    EXPECT_EQ(checksum(data.data(), data.size()), c.sum) << c.data;
  }
}

// Five bytes grow to sixteen, so eleven bytes of 0xFF follow the content. The checksum is taken
// over the 14 bytes behind its own field, padding included.
TEST(SealTest, PadsToSixteenWithFFAndWritesTheChecksum) {
  packet_buffer packet;
  const bytes plain = hex("00 00 0b 12 34");
  std::memcpy(packet.data, plain.data(), plain.size());
  packet.length = 5;
  seal_packet(packet);
  ASSERT_EQ(packet.length, 16u);
  EXPECT_EQ(take(packet.data + 5, 11), bytes(11, 0xFF));
  const uint16_t sum = checksum(packet.data + 2, 14);
  EXPECT_EQ(packet.data[0], sum >> 8);
  EXPECT_EQ(packet.data[1], sum & 0xFF);

  packet.length = 32;
  seal_packet(packet);
  EXPECT_EQ(packet.length, 32u);  // already a multiple of 16
}

// Covers the id read from short input and then a round trip through both functions.
TEST(SessionIdTest, ScrambledWithTheFirstTwoEncryptedWords) {
  const bytes eight = hex("11 22 33 44 01 02 03 04");
  // Only two words are present; the missing third counts as zero, which leaves 0x10203040.
  EXPECT_EQ(unscramble_session_id(eight.data(), eight.size()), 0x11223344u ^ 0x01020304u);
  EXPECT_EQ(unscramble_session_id(eight.data(), 0), 0u);

  packet_buffer datagram;
  const bytes body = hex("00 00 00 00 a1 a2 a3 a4 b1 b2 b3 b4 c1 c2 c3 c4");
  std::memcpy(datagram.data, body.data(), body.size());
  datagram.length = 16;
  scramble_session_id(0x0badf00d, datagram);
  EXPECT_EQ(unscramble_session_id(datagram.data, datagram.length), 0x0badf00du);
  // The two words XOR to 0x10101010, so the id is written as 0x1bbde01d. The fourth word, c1 c2 c3
  // c4, takes no part.
  const uint32_t expected = 0x0badf00du ^ 0xa1a2a3a4u ^ 0xb1b2b3b4u;
  EXPECT_EQ(take(datagram.data, 4), (bytes{static_cast<uint8_t>(expected >> 24), static_cast<uint8_t>(expected >> 16),
                                           static_cast<uint8_t>(expected >> 8), static_cast<uint8_t>(expected)}));
}

// Compares the table with OpenSSL's own copy of the prime, so a mistyped byte shows up here and
// not as a failed exchange.
TEST(ConstantsTest, GroupPrimeAndDefaultKey) {
  BIGNUM* prime = BN_get_rfc2409_prime_1024(nullptr);
  ASSERT_NE(prime, nullptr);
  uint8_t bytes_of_prime[dh_key_size];
  ASSERT_EQ(BN_bn2binpad(prime, bytes_of_prime, sizeof bytes_of_prime), static_cast<int>(dh_key_size));
  BN_free(prime);
  EXPECT_EQ(take(dh_group2_prime, dh_key_size), take(bytes_of_prime, dh_key_size));

  // The default session key of RFC 7425, 16 ASCII bytes.
  EXPECT_EQ(take(default_session_key, 16), hex("41 64 6f 62 65 20 53 79 73 74 65 6d 73 20 30 32"));
}

// Passing the IV explicitly makes the published vectors usable. Four blocks are enough to show
// that the chaining works, not just the first block.
TEST(CipherTest, Aes128CbcVectorsOfSp800_38A) {
  const bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  const bytes iv = hex("000102030405060708090a0b0c0d0e0f");
  const bytes plain = hex(
      "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
  const bytes cipher = hex(
      "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7");
  Encryption encryption(SCHEME_AES, key.data());
  Decryption decryption(SCHEME_AES, key.data());
  bytes out(plain.size());
  ASSERT_TRUE(encryption.encrypt(plain.data(), out.data(), plain.size(), iv.data()));
  EXPECT_EQ(out, cipher);
  // The context keeps its key schedule: a second packet gives the same.
  ASSERT_TRUE(encryption.encrypt(plain.data(), out.data(), plain.size(), iv.data()));
  EXPECT_EQ(out, cipher);
  ASSERT_TRUE(decryption.decrypt(cipher.data(), out.data(), cipher.size(), iv.data()));
  EXPECT_EQ(out, plain);
  // In place works too.
  bytes in_place = cipher;
  ASSERT_TRUE(decryption.decrypt(in_place.data(), in_place.data(), in_place.size(), iv.data()));
  EXPECT_EQ(in_place, plain);
  // AES needs whole blocks; a context without keys does nothing.
  EXPECT_FALSE(encryption.encrypt(plain.data(), out.data(), 15));
  Encryption empty;
  EXPECT_FALSE(empty.has_keys());
  EXPECT_FALSE(empty.encrypt(plain.data(), out.data(), 16));
}

// The plain text is all zeros, so the output shows the key stream itself. The key buffer has 32
// bytes, but only the first 16 may appear, and a length of 20 shows that whole blocks are not
// needed.
TEST(CipherTest, XorSchemeRepeatsTheSixteenKeyBytes) {
  testing::log_capture log;
  bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x10 + i);
  Encryption encryption(SCHEME_XOR, key.data());
  EXPECT_TRUE(log.contains("Switch to simple encrtyption scheme"));
  bytes plain(20, 0);
  bytes out(20);
  ASSERT_TRUE(encryption.encrypt(plain.data(), out.data(), out.size()));
  EXPECT_EQ(take(out.data() + 16, 4), hex("10 11 12 13"));  // bytes 16-19 use key bytes 0-3
  EXPECT_EQ(take(out.data(), 16), take(key.data(), 16));
  Decryption decryption(SCHEME_XOR, key.data());
  ASSERT_TRUE(decryption.decrypt(out.data(), out.data(), out.size()));
  EXPECT_EQ(out, plain);
}

// The 131-byte key is longer than SHA-256's 64-byte block, so it covers the path where HMAC hashes
// the key first.
TEST(DigestTest, Sha256AndHmacSha256Vectors) {
  EXPECT_EQ(sha256(text_bytes("abc")), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

  // RFC 4231 test cases 1, 2 and 6.
  struct Case {
    bytes key;
    bytes data;
    const char* mac;
  } cases[] = {
      {bytes(20, 0x0b), text_bytes("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {text_bytes("Jefe"), text_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {bytes(131, 0xaa), text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    uint8_t mac[32];
    ASSERT_TRUE(hmac_sha256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), mac));
    EXPECT_EQ(take(mac, 32), hex(c.mac));
  }
  // An empty key or message is a valid input.
  uint8_t mac[32];
  // Null pointers with length zero reach the code that puts a dummy byte in their place.
  EXPECT_TRUE(hmac_sha256(nullptr, 0, nullptr, 0, mac));
  EXPECT_EQ(take(mac, 32), hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
}

// Two independent contexts on the same prime, each with its own fresh key pair, standing for the
// two ends of a session.
struct dh_pair {
  DHContext a;
  DHContext b;
  dh_pair() {
    EXPECT_TRUE(dh_init(dh_group2_prime, a, DH_GROUP_2));
    EXPECT_TRUE(dh_init(dh_group2_prime, b, DH_GROUP_2));
  }
};

// Runs the whole path: exchange public numbers, compute the secret on both sides, derive keys with
// the components swapped, then send a packet from one side to the other.
TEST(KeyAgreementTest, TwoContextsDeriveCrossedKeys) {
  dh_pair pair;
  ASSERT_EQ(pair.a.public_number.size(), dh_key_size);
  ASSERT_TRUE(dh_compute_secret(pair.a, pair.b.public_number.data(), pair.b.public_number.size()));
  ASSERT_TRUE(dh_compute_secret(pair.b, pair.a.public_number.data(), pair.a.public_number.size()));
  ASSERT_EQ(pair.a.shared_secret.size(), dh_key_size);
  EXPECT_EQ(pair.a.shared_secret, pair.b.shared_secret);

  const bytes initiator_component = hex("02 1d 02 03 1a 02 0a 02 1e 02 01 02 03");
  const bytes responder_component = hex("03 1a 00 00 02 1e 00 09 08 07");
  SessionKeys initiator;
  SessionKeys responder;
  // Each side passes the far component first and its own second, so the two calls mirror each
  // other.
  ASSERT_TRUE(derive_keys(pair.a, responder_component, initiator_component, initiator));
  ASSERT_TRUE(derive_keys(pair.b, initiator_component, responder_component, responder));
  EXPECT_EQ(take(initiator.encryption_key, 32), take(responder.decryption_key, 32));
  EXPECT_EQ(take(initiator.decryption_key, 32), take(responder.encryption_key, 32));
  EXPECT_NE(take(initiator.encryption_key, 32), take(initiator.decryption_key, 32));

  // The derivation is the HMAC chain over the components.
  uint8_t m2[32];
  uint8_t expected[32];
  // Recomputes the initiator's encryption key by hand: the inner HMAC is keyed with the far
  // component and runs over the own one, and the outer is keyed with the secret. This catches a
  // swap made on both sides, which the comparison of crossed keys would miss.
  ASSERT_TRUE(hmac_sha256(responder_component.data(), responder_component.size(), initiator_component.data(),
                          initiator_component.size(), m2));
  ASSERT_TRUE(hmac_sha256(pair.a.shared_secret.data(), 128, m2, 32, expected));
  EXPECT_EQ(take(initiator.encryption_key, 32), take(expected, 32));

  // Packets sealed with one side's keys open with the other's.
  initiator.scheme = responder.scheme = SCHEME_AES;
  Encryption encryption;
  encryption.set_keys(initiator);
  Decryption decryption;
  decryption.set_keys(responder);
  packet_buffer plain;
  plain.length = 40;
  // Starts at 2 because seal_packet writes the checksum into bytes 0 and 1. Sealing pads the 40
  // bytes to 48, and the datagram has 52.
  for (uint32_t i = 2; i < plain.length; ++i) plain.data[i] = static_cast<uint8_t>(i);
  plain.far_session_id = 77;
  seal_packet(plain);
  packet_buffer datagram;
  ASSERT_TRUE(encrypt_packet(encryption, plain, datagram));
  EXPECT_EQ(datagram.length, plain.length + 4);
  EXPECT_EQ(unscramble_session_id(datagram.data, datagram.length), 77u);
  packet_buffer opened;
  ASSERT_TRUE(decrypt_packet(decryption, datagram, opened));
  EXPECT_EQ(take(opened.data, opened.length), take(plain.data, plain.length));
}

// OpenSSL returns such a secret without its leading zero bytes. Both sides must put them back in
// the same place, or their keys would differ.
TEST(KeyAgreementTest, SecretWithALeadingZeroByteIsLeftPaddedOnBothSides) {
  testing::log_capture log;
  DHContext fixed;
  ASSERT_TRUE(dh_init(dh_group2_prime, fixed, DH_GROUP_2));
  // About one secret in 256 is a shorter number; try until one is.
  bool found = false;
  // Missing a one in 256 chance 5000 times in a row happens about three times in a billion runs,
  // so the limit only guards against an endless loop.
  for (int attempt = 0; attempt < 5000 && !found; ++attempt) {
    DHContext other;
    ASSERT_TRUE(dh_init(dh_group2_prime, other, DH_GROUP_2));
    ASSERT_TRUE(dh_compute_secret(other, fixed.public_number.data(), fixed.public_number.size()));
    // The far side's secret is computed only for a hit, which saves one derivation on every other
    // attempt.
    if (other.shared_secret[0] != 0) continue;
    found = true;
    ASSERT_TRUE(dh_compute_secret(fixed, other.public_number.data(), other.public_number.size()));
    ASSERT_EQ(fixed.shared_secret.size(), dh_key_size);
    EXPECT_EQ(fixed.shared_secret, other.shared_secret);
    EXPECT_TRUE(log.contains(" DH get smaller size than expect: "));
    SessionKeys one;
    SessionKeys two;
    // One-byte components are enough here; only the secret differs from the ordinary case.
    ASSERT_TRUE(derive_keys(fixed, hex("01"), hex("02"), one));
    ASSERT_TRUE(derive_keys(other, hex("02"), hex("01"), two));
    EXPECT_EQ(take(one.encryption_key, 32), take(two.decryption_key, 32));
    EXPECT_EQ(take(one.decryption_key, 32), take(two.encryption_key, 32));
  }
  EXPECT_TRUE(found);
}

// A public number of 0, 1 or p - 1 would force the secret into a handful of values, and numbers
// from p upwards are not members of the group.
TEST(KeyAgreementTest, PublicNumbersOutsideTheGroupAreRefused) {
  testing::log_capture log;
  DHContext context;
  ASSERT_TRUE(dh_init(dh_group2_prime, context, DH_GROUP_2));
  bytes p_minus_one(dh_group2_prime, dh_group2_prime + dh_key_size);
  // The prime ends in 0xFF, so subtracting one from the last byte needs no borrow.
  p_minus_one.back() -= 1;
  bytes above_p(dh_group2_prime, dh_group2_prime + dh_key_size);
  // An extra leading byte gives 129 bytes. That is within the length limit, so it is the value
  // that gets refused.
  above_p.insert(above_p.begin(), 0x01);
  // The empty and the 300-byte number fail on length alone; the others get as far as OpenSSL.
  for (const bytes& number : {bytes{}, hex("00"), hex("01"), p_minus_one,
                              bytes(dh_group2_prime, dh_group2_prime + dh_key_size), above_p, bytes(300, 0x01)}) {
    EXPECT_FALSE(dh_compute_secret(context, number.data(), number.size())) << number.size();
  }
  // A refused number must leave no secret behind in a fresh context, or derive_keys would accept
  // it.
  EXPECT_TRUE(context.shared_secret.empty());
  EXPECT_TRUE(log.contains("Diffie Hellman exchange failed : dh compute key error"));

  DHContext no_key_pair;
  EXPECT_FALSE(dh_compute_secret(no_key_pair, context.public_number.data(), context.public_number.size()));
}

// Covers the refusal of other groups and the sharing of one key pair among several contexts.
TEST(KeyAgreementTest, OnlyGroupTwoAndCopiedKeyPairs) {
  testing::log_capture log;
  DHContext context;
  EXPECT_FALSE(dh_init(dh_group2_prime, context, 5));
  EXPECT_TRUE(log.contains("DH implement still not support other version except 2, cur : 5"));
  // The group is checked before anything is generated, so the context stays untouched.
  EXPECT_FALSE(context.has_key_pair());

  DHContext server;
  ASSERT_TRUE(dh_init(dh_group2_prime, server, DH_GROUP_2));
  DHContext peer;
  // Sharing the pair gives equal public numbers, while the secret still belongs to each context
  // separately.
  ASSERT_TRUE(dh_generate(dh_group2_prime, peer, &server));
  EXPECT_EQ(peer.public_number, server.public_number);

  // A source without a key pair is an error; no fresh pair is made in its place.
  DHContext empty;
  EXPECT_FALSE(dh_generate(dh_group2_prime, peer, &empty));
  EXPECT_TRUE(log.contains("Generation DH key failed!"));
}

// The public number keeps its fixed 128 bytes even when its value needs only 127. The search has
// the same odds as the one for a short secret.
TEST(KeyAgreementTest, ShortPublicNumberIsSentWithALeadingZeroByte) {
  testing::log_capture log;
  bool found = false;
  for (int attempt = 0; attempt < 5000 && !found; ++attempt) {
    DHContext context;
    ASSERT_TRUE(dh_init(dh_group2_prime, context, DH_GROUP_2));
    ASSERT_EQ(context.public_number.size(), dh_key_size);
    found = context.public_number[0] == 0;
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(log.contains("Generation DH key with less than 1024 bits: "));
}

// Follows the largest packet through sealing, encryption and decryption, then checks that altered
// or badly sized datagrams are refused.
TEST(PacketProtectionTest, DefaultKeyRoundTripAndDamagedDatagrams) {
  Encryption encryption(SCHEME_AES, default_session_key);
  Decryption decryption(SCHEME_AES, default_session_key);
  packet_buffer plain;
  plain.length = 2 + packet_limit_max;  // the largest packet the writer makes
  std::memset(plain.data + 2, 0x42, packet_limit_max);
  seal_packet(plain);
  EXPECT_EQ(plain.length, 2032u);
  packet_buffer datagram;
  ASSERT_TRUE(encrypt_packet(encryption, plain, datagram));
  EXPECT_EQ(datagram.length, 2036u);

  packet_buffer opened;
  EXPECT_TRUE(decrypt_packet(decryption, datagram, opened));

  packet_buffer damaged = datagram;
  // Changing one ciphertext bit garbles its whole block in CBC and flips one bit of the next
  // block, so the stored checksum no longer matches.
  damaged.data[100] ^= 0x01;
  EXPECT_FALSE(decrypt_packet(decryption, damaged, opened));
  damaged = datagram;
  damaged.length = 21;  // not whole blocks
  EXPECT_FALSE(decrypt_packet(decryption, damaged, opened));
  // One byte short of the minimum of 6, the id and the checksum.
  damaged.length = 5;
  EXPECT_FALSE(decrypt_packet(decryption, damaged, opened));
  // More than a packet buffer holds, so it must be refused before any byte is read.
  damaged.length = 4000;
  EXPECT_FALSE(decrypt_packet(decryption, damaged, opened));

  // A plain packet too long for a datagram is refused, never cut.
  plain.length = 2048;
  // The 4-byte id would push 2048 bytes past the end of the buffer.
  EXPECT_FALSE(encrypt_packet(encryption, plain, datagram));
}

// One object encrypts and the other decrypts, which works only if both took the same key. The 48
// bytes are three whole blocks, as AES requires.
TEST(PacketProtectionTest, CookieCipherKeyIsOnePerProcess) {
  CookieCipher one;
  CookieCipher two;
  const bytes plain(48, 0x33);
  const bytes iv(16, 0x44);
  bytes sealed(48);
  ASSERT_TRUE(one.encryption().encrypt(plain.data(), sealed.data(), sealed.size(), iv.data()));
  EXPECT_NE(sealed, plain);
  bytes opened(48);
  ASSERT_TRUE(two.decryption().decrypt(sealed.data(), opened.data(), opened.size(), iv.data()));
  EXPECT_EQ(opened, plain);
}

}  // namespace
}  // namespace rtmfplib

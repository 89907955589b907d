/*
 * Protects the stack's packets with OpenSSL: a Diffie-Hellman exchange, the session keys derived
 * from it, and the sealing of packets with those keys. A session runs dh_init, or dh_generate from
 * a shared pair, then dh_compute_secret with the far public number, then derive_keys, whose result
 * keys an Encryption and a Decryption. Outgoing packets pass through seal_packet and then
 * encrypt_packet, which also scrambles the session id; incoming ones pass through decrypt_packet,
 * which checks the checksum. DHContext carries the key pair and the secret between steps, and a
 * cipher context keeps its key from packet to packet.
 */
#include "rtmfplib/source/rtmfpstack/include/rtmfp_crypt.h"

#include <glog/logging.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>

#include "engine/core/common/random.h"
#include "rtmfplib/source/rtmfpstack/include/rtmfp_assert.h"

namespace rtmfplib {

// The 1024-bit prime of group 2 in RFC 2409, most significant byte first, as BN_bin2bn expects it.
const uint8_t dh_group2_prime[dh_key_size] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
    0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
    0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
    0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
    0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x37, 0xED, 0x6B, 0x0B, 0xFF, 0x5C, 0xB6, 0xF4, 0x06, 0xB7, 0xED,
    0xEE, 0x38, 0x6B, 0xFB, 0x5A, 0x89, 0x9F, 0xA5, 0xAE, 0x9F, 0x24, 0x11, 0x7C, 0x4B, 0x1F, 0xE6,
    0x49, 0x28, 0x66, 0x51, 0xEC, 0xE6, 0x53, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

// Sixteen bytes serve either scheme: AES-128 takes a 16-byte key and the XOR scheme repeats 16
// bytes.
const uint8_t default_session_key[16] = {0x41, 0x64, 0x6F, 0x62, 0x65, 0x20, 0x53, 0x79,
                                         0x73, 0x74, 0x65, 0x6D, 0x73, 0x20, 0x30, 0x32};

namespace {

// Used while a key is loaded, and by run when its caller passes a null iv.
const uint8_t zero_iv[16] = {};

// Each byte is widened before the shift: as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t load_be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Wipes before clearing, because clear() alone only sets the size to zero and leaves the bytes in
// memory.
void cleanse(bytes& value) {
  if (!value.empty()) OPENSSL_cleanse(value.data(), value.size());
  value.clear();
}

// "0x1, 0xab, ..." for the public number log line.
std::string hex_list(const bytes& value) {
  std::string out;
  // The longest item is "0xff" with its terminator, 5 bytes.
  char item[8];
  for (size_t i = 0; i < value.size(); ++i) {
    std::snprintf(item, sizeof item, "0x%x", value[i]);
    if (i != 0) out += ", ";
    out += item;
  }
  return out;
}

// These deleters let the functions below return early at any failed OpenSSL call without leaking
// what was already made.
struct bn_deleter {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct pkey_deleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct pkey_ctx_deleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct param_bld_deleter {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct param_deleter {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_deleter>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_deleter>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_deleter>;

// A DH key (parameters only, or with a public number) from its numbers.
pkey_ptr make_dh_key(const BIGNUM* p, const BIGNUM* g, const BIGNUM* pub) {
  // The builder keeps only pointers to the numbers until OSSL_PARAM_BLD_to_param copies them out,
  // so p, g and pub must stay alive up to that call.
  std::unique_ptr<OSSL_PARAM_BLD, param_bld_deleter> builder(OSSL_PARAM_BLD_new());
  if (!builder || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_FFC_P, p) ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_FFC_G, g) ||
      (pub != nullptr && !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, pub))) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, param_deleter> params(OSSL_PARAM_BLD_to_param(builder.get()));
  pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  EVP_PKEY* key = nullptr;
  // The selection must match what was pushed: the public key selection when pub is given, the
  // group parameters alone otherwise.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, pub != nullptr ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS,
                        params.get()) <= 0) {
    return nullptr;
  }
  return pkey_ptr(key);
}

// With value starting as null, OpenSSL allocates the number and the caller owns it, hence the
// owning pointer. Null means the key lacks that parameter.
bn_ptr get_bn(const EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) <= 0) return nullptr;
  return bn_ptr(value);
}

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to go
// away.
SessionKeys::~SessionKeys() {
  OPENSSL_cleanse(encryption_key, sizeof encryption_key);
  OPENSSL_cleanse(decryption_key, sizeof decryption_key);
}

// ---------------------------------------------------------------------------
// Cipher contexts

namespace detail {

// One direction of one cipher, shared by Encryption and Decryption. While keyed_ is false, run
// refuses to work; set makes it true only after the key is fully loaded.
class cipher_state {
 public:
  explicit cipher_state(bool encrypting) : encrypting_(encrypting) {}
  ~cipher_state() { reset(); }

  // Replaces any earlier key. The old one is gone before the new one is tried, so a failed setup
  // leaves the context without keys instead of with stale ones. The key is copied or expanded
  // here, so the caller's buffer need not outlive the call; 16 bytes of it are read.
  void set(uint32_t scheme, const uint8_t* key) {
    reset();
    scheme_ = scheme;
    if (scheme == SCHEME_XOR) {
      std::memcpy(xor_key_, key, sizeof xor_key_);
      LOG(INFO) << "Switch to simple encrtyption scheme";
      keyed_ = true;
      return;
    }
    // Every scheme value other than SCHEME_XOR ends up here. Padding is switched off because the
    // output must be as long as the input; seal_packet has already filled the last block.
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr ||
        EVP_CipherInit_ex(ctx_, EVP_aes_128_cbc(), nullptr, key, zero_iv, encrypting_ ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1) {
      LOG(ERROR) << "Could not set up the AES-128-CBC context";
      reset();
      return;
    }
    keyed_ = true;
  }

  bool keyed() const { return keyed_; }
  uint32_t scheme() const { return scheme_; }

  // Transforms n bytes and returns false without keys or on an OpenSSL error. A null iv selects
  // zero_iv. The -1 passed to EVP_CipherInit_ex keeps the direction chosen in set, and the null
  // cipher and key keep the key schedule. Input and output may be the same buffer.
  bool run(const uint8_t* in, uint8_t* out, size_t n, const uint8_t* iv) {
    if (!keyed_) return false;
    if (scheme_ == SCHEME_XOR) {
      // XOR is its own inverse, so both directions share this loop, and any length is accepted.
      // Byte 16 uses key byte 0 again, and byte 19 key byte 3.
      for (size_t j = 0; j < n; ++j) out[j] = in[j] ^ xor_key_[j % sizeof xor_key_];
      return true;
    }
    // CBC without padding needs whole blocks, and EVP takes the length as an int. Zero passes this
    // check and succeeds with no output.
    if (n % 16 != 0 || n > static_cast<size_t>(INT32_MAX)) return false;
    // Same key schedule, fresh IV for every call.
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv != nullptr ? iv : zero_iv, -1) != 1) return false;
    int written = 0;
    int last = 0;
    if (n != 0 && EVP_CipherUpdate(ctx_, out, &written, in, static_cast<int>(n)) != 1) return false;
    if (EVP_CipherFinal_ex(ctx_, out + written, &last) != 1) return false;
    // With padding off the final call adds no bytes, so a total other than n means that the
    // transform was incomplete.
    return static_cast<size_t>(written + last) == n;
  }

 private:
  // Leaves the object reusable: set calls this before loading a key and the destructor calls it
  // last. Clearing ctx_ prevents a second free.
  void reset() {
    if (ctx_ != nullptr) EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
    OPENSSL_cleanse(xor_key_, sizeof xor_key_);
    keyed_ = false;
  }

  // Matters to AES only; the XOR scheme works the same both ways.
  const bool encrypting_;
  uint32_t scheme_ = SCHEME_AES;
  bool keyed_ = false;
  uint8_t xor_key_[16] = {};
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

}  // namespace detail

// The flag fixes the direction for the life of the object; later calls to set_keys change only the
// key and the scheme.
Encryption::Encryption() : state_(std::make_unique<detail::cipher_state>(true)) {}
Encryption::Encryption(uint32_t scheme, const uint8_t* key) : Encryption() { state_->set(scheme, key); }
Encryption::~Encryption() = default;
// Takes the encryption half, while Decryption::set_keys takes the other half, so one SessionKeys
// can be handed to both objects of a session.
void Encryption::set_keys(const SessionKeys& keys) { state_->set(keys.scheme, keys.encryption_key); }
bool Encryption::has_keys() const { return state_->keyed(); }
uint32_t Encryption::scheme() const { return state_->scheme(); }
bool Encryption::encrypt(const uint8_t* in, uint8_t* out, size_t n, const uint8_t* iv) {
  return state_->run(in, out, n, iv);
}

Decryption::Decryption() : state_(std::make_unique<detail::cipher_state>(false)) {}
Decryption::Decryption(uint32_t scheme, const uint8_t* key) : Decryption() { state_->set(scheme, key); }
Decryption::~Decryption() = default;
void Decryption::set_keys(const SessionKeys& keys) { state_->set(keys.scheme, keys.decryption_key); }
bool Decryption::has_keys() const { return state_->keyed(); }
uint32_t Decryption::scheme() const { return state_->scheme(); }
bool Decryption::decrypt(const uint8_t* in, uint8_t* out, size_t n, const uint8_t* iv) {
  return state_->run(in, out, n, iv);
}

namespace {

// One random key for the whole process, filled on first use. call_once makes concurrent first
// callers wait until the block is complete, so none of them can key a cipher from a half-filled
// one.
const uint8_t* cookie_key() {
  static uint8_t block[32];
  static std::once_flag once;
  std::call_once(once, [] { random_bytes(block, sizeof block); });
  return block;
}

}  // namespace

// Both directions take the same process-wide key, so what one CookieCipher encrypts another can
// decrypt.
CookieCipher::CookieCipher() : encryption_(SCHEME_AES, cookie_key()), decryption_(SCHEME_AES, cookie_key()) {}

// ---------------------------------------------------------------------------
// Digests and random bytes

void random_bytes(void* buffer, size_t n) { core::common::secureRandomBytes(buffer, n); }

void sha256(const uint8_t* data, size_t n, uint8_t out[32]) {
  unsigned int length = 0;
  const int ok = EVP_Digest(data, n, out, &length, EVP_sha256(), nullptr);
  // A failed digest aborts the process, which is why the function has no result to check.
  RTMFP_ASSERT(ok == 1 && length == 32, "EVP_Digest(sha256) == 1");
}

bytes sha256(const bytes& data) {
  bytes out(32);
  sha256(data.data(), data.size(), out.data());
  return out;
}

// Writes 32 bytes to out and returns false if OpenSSL fails. Empty keys and messages are valid
// input: an empty vector may hand over a null pointer, so a dummy byte that is not read takes its
// place.
bool hmac_sha256(const uint8_t* key, size_t key_length, const uint8_t* data, size_t n, uint8_t out[32]) {
  static const uint8_t empty = 0;
  size_t length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_length != 0 ? key : &empty, key_length,
                n != 0 ? data : &empty, n, out, 32, &length) == nullptr) {
    return false;
  }
  return length == 32;
}

// ---------------------------------------------------------------------------
// Diffie-Hellman

DHContext::DHContext() = default;

// The key pair is reference counted, so this drops only this context's share; contexts made from
// the same source keep theirs.
DHContext::~DHContext() {
  EVP_PKEY_free(key_pair_);
  cleanse(shared_secret);
}

bool dh_init(const uint8_t* prime, DHContext& context, uint32_t group) {
  if (group != DH_GROUP_2) {
    LOG(ERROR) << "DH implement still not support other version except 2, cur : " << group;
    return false;
  }
  // Must be set before dh_generate, which reads it as the generator of the group: group 2 has the
  // generator 2, so the one number serves for both.
  context.group = group;
  return dh_generate(prime, context, nullptr);
}

// Gives context a key pair, either a fresh one over prime or, with a source, a share of the
// source's pair; prime is not read in that case. On failure the context keeps the pair and public
// number it had.
bool dh_generate(const uint8_t* prime, DHContext& context, const DHContext* source) {
  pkey_ptr key;
  if (source != nullptr) {
    // The key pair is immutable once made: sharing it is copying it.
    if (source->key_pair_ != nullptr && EVP_PKEY_up_ref(source->key_pair_) == 1) key.reset(source->key_pair_);
  } else {
    bn_ptr p(BN_bin2bn(prime, static_cast<int>(dh_key_size), nullptr));
    bn_ptr g(BN_new());
    pkey_ptr params;
    // The parameters-only key is just the template from which keygen draws a private and a public
    // number.
    if (p && g && BN_set_word(g.get(), context.group) == 1) params = make_dh_key(p.get(), g.get(), nullptr);
    pkey_ctx_ptr ctx(params ? EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr) : nullptr);
    EVP_PKEY* generated = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx.get()) > 0 && EVP_PKEY_keygen(ctx.get(), &generated) > 0) {
      key.reset(generated);
    }
  }
  bn_ptr pub(key ? get_bn(key.get(), OSSL_PKEY_PARAM_PUB_KEY) : nullptr);
  if (!pub) {
    LOG(ERROR) << "Generation DH key failed!";
    return false;
  }
  // Bits rounded up to bytes: 1017 bits give (1017 + 7) / 8 = 128, while 1016 give 127 and the
  // warning below.
  const int length = (BN_num_bits(pub.get()) + 7) / 8;
  if (length < static_cast<int>(dh_key_size)) LOG(WARNING) << "Generation DH key with less than 1024 bits: " << length;
  bytes number(dh_key_size);
  // The public number always takes 128 bytes, with zero bytes in front of a shorter one, so its
  // size does not depend on its value.
  if (length > static_cast<int>(dh_key_size) ||
      BN_bn2binpad(pub.get(), number.data(), static_cast<int>(dh_key_size)) != static_cast<int>(dh_key_size)) {
    LOG(ERROR) << "Generation DH key failed!";
    return false;
  }
  // The old pair is released only now, when key already holds its own reference. This order keeps
  // the call correct even if source is context itself.
  EVP_PKEY_free(context.key_pair_);
  context.key_pair_ = key.release();
  context.public_number = std::move(number);
  VLOG(1) << "Assign a DH, generate pubkey as [" << hex_list(context.public_number) << "]";
  return true;
}

// Combines the context's private number with the far public number and stores the result as
// exactly dh_key_size bytes. It needs a key pair from dh_init or dh_generate, and replaces
// shared_secret only on success.
bool dh_compute_secret(DHContext& context, const uint8_t* far_public, size_t length) {
  bool ok = false;
  bytes secret;
  size_t secret_length = 0;
  // Up to 256 bytes are let through because a number may arrive with leading zero bytes; whether
  // its value fits the group is decided by the peer check below.
  if (context.key_pair_ != nullptr && length != 0 && length <= 2 * dh_key_size) {
    bn_ptr p(get_bn(context.key_pair_, OSSL_PKEY_PARAM_FFC_P));
    bn_ptr g(get_bn(context.key_pair_, OSSL_PKEY_PARAM_FFC_G));
    bn_ptr pub(BN_bin2bn(far_public, static_cast<int>(length), nullptr));
    // The far number becomes a key over our own p and g, since OpenSSL derives only between keys
    // of the same group.
    pkey_ptr peer(p && g && pub ? make_dh_key(p.get(), g.get(), pub.get()) : nullptr);
    pkey_ctx_ptr ctx(peer ? EVP_PKEY_CTX_new_from_pkey(nullptr, context.key_pair_, nullptr) : nullptr);
    // Setting the peer checks its number against the group (1 < y < p - 1).
    if (ctx && EVP_PKEY_derive_init(ctx.get()) > 0 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) > 0 &&
        EVP_PKEY_derive(ctx.get(), nullptr, &secret_length) > 0 && secret_length != 0 &&
        secret_length <= dh_key_size) {
      // The first derive call reported the buffer size needed; this second one writes the secret
      // and sets secret_length to the bytes really produced, which can be fewer.
      secret.resize(secret_length);
      ok = EVP_PKEY_derive(ctx.get(), secret.data(), &secret_length) > 0 && secret_length != 0 &&
           secret_length <= dh_key_size;
    }
  }
  if (!ok) {
    cleanse(secret);
    LOG(ERROR) << "Diffie Hellman exchange failed : dh compute key error";
    return false;
  }
  if (secret_length < dh_key_size) LOG(WARNING) << " DH get smaller size than expect: " << secret_length;
  // The secret is a number of the modulus' size: a shorter result gets zero
  // bytes in front, as every implementation of the group places it.
  cleanse(context.shared_secret);
  context.shared_secret.assign(dh_key_size, 0);
  // For a 127-byte result the copy starts at offset 1, behind one zero byte. Without this, about
  // one session in 256 would derive keys from a secret of another length than the far side's.
  std::memcpy(context.shared_secret.data() + (dh_key_size - secret_length), secret.data(), secret_length);
  cleanse(secret);
  VLOG(1) << "DH generate secret of " << dh_key_size << " bytes";
  return true;
}

// Computes decryption_key as HMAC(secret, HMAC(own, far)) and encryption_key as HMAC(secret,
// HMAC(far, own)). The other side calls this with the components swapped, so its decryption key
// equals our encryption key and the reverse. Swapping the two arguments on one side only would
// break the session. keys.scheme is left for the caller to set.
bool derive_keys(const DHContext& context, const bytes& far_component, const bytes& own_component,
                 SessionKeys& keys) {
  // An empty secret means that dh_compute_secret has not succeeded yet.
  if (context.shared_secret.empty()) return false;
  uint8_t m1[32];
  uint8_t m2[32];
  const bool ok =
      hmac_sha256(own_component.data(), own_component.size(), far_component.data(), far_component.size(), m1) &&
      hmac_sha256(far_component.data(), far_component.size(), own_component.data(), own_component.size(), m2) &&
      hmac_sha256(context.shared_secret.data(), context.shared_secret.size(), m1, sizeof m1, keys.decryption_key) &&
      hmac_sha256(context.shared_secret.data(), context.shared_secret.size(), m2, sizeof m2, keys.encryption_key);
  OPENSSL_cleanse(m1, sizeof m1);
  OPENSSL_cleanse(m2, sizeof m2);
  return ok;
}

// ---------------------------------------------------------------------------
// Packets

void scramble_session_id(uint32_t session_id, packet_buffer& datagram) {
  uint8_t words[12] = {};
  const size_t available = datagram.length < sizeof words ? datagram.length : sizeof words;
  std::memcpy(words, datagram.data, available);
  const uint32_t scrambled = session_id ^ load_be32(words + 4) ^ load_be32(words + 8);
  datagram.data[0] = static_cast<uint8_t>(scrambled >> 24);
  datagram.data[1] = static_cast<uint8_t>(scrambled >> 16);
  datagram.data[2] = static_cast<uint8_t>(scrambled >> 8);
  datagram.data[3] = static_cast<uint8_t>(scrambled);
}

// XORing the same two words again cancels them and leaves the id. It needs no key, so the id can
// be read before the session's key is known.
uint32_t unscramble_session_id(const uint8_t* datagram, size_t length) {
  uint8_t words[12] = {};
  if (length != 0) std::memcpy(words, datagram, length < sizeof words ? length : sizeof words);
  return load_be32(words) ^ load_be32(words + 4) ^ load_be32(words + 8);
}

// Ones' complement sum over big-endian words; an odd last byte is added as its plain value. For 01
// 02 03 the sum is 0x0102 + 0x03 = 0x0105, and its complement is 0xFEFA. The 32-bit sum cannot
// overflow for up to 65537 words, far above a packet's size.
uint16_t checksum(const uint8_t* data, size_t n) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < n; i += 2) sum += (static_cast<uint32_t>(data[i]) << 8) | data[i + 1];
  if (i < n) sum += data[i];
  uint32_t folded = (sum >> 16) + (sum & 0xFFFFu);
  // The first fold can itself carry, so a second one is needed. Four bytes of 0xFF sum to 0x1FFFE,
  // which folds to 0xFFFF and gives the checksum 0.
  folded += folded >> 16;
  return static_cast<uint16_t>(~folded);
}

// Finishes a plain packet whose bytes 0 and 1 are reserved for the checksum and whose content
// starts at byte 2. The padding comes first because the checksum covers it too.
void seal_packet(packet_buffer& plain) {
  RTMFP_ASSERT(plain.length >= 2 && plain.length <= packet_data_size, "plain.length >= 2 && plain.length <= 2048");
  // Rounds up to a multiple of 16: 5 becomes 16, and 32 stays 32.
  const uint32_t padded = (plain.length + 15u) & ~15u;
  std::memset(plain.data + plain.length, 0xFF, padded - plain.length);
  plain.length = padded;
  const uint16_t sum = checksum(plain.data + 2, plain.length - 2);
  plain.data[0] = static_cast<uint8_t>(sum >> 8);
  plain.data[1] = static_cast<uint8_t>(sum);
}

// Expects a packet already passed through seal_packet, since AES refuses a length that is not a
// multiple of 16. The ciphertext starts at byte 4, behind the scrambled session id.
bool encrypt_packet(Encryption& encryption, const packet_buffer& plain, packet_buffer& datagram) {
  // The id takes 4 bytes, so at most packet_data_size - 4 bytes of packet fit behind it.
  if (plain.length > packet_data_size - 4) {
    LOG(ERROR) << "Packet of " << plain.length << " bytes does not fit a datagram";
    return false;
  }
  datagram.address = plain.address;
  datagram.far_session_id = plain.far_session_id;
  if (!encryption.encrypt(plain.data, datagram.data + 4, plain.length)) return false;
  datagram.length = plain.length + 4;
  scramble_session_id(plain.far_session_id, datagram);
  return true;
}

// Returns true only if the length is plausible, the cipher succeeds and the checksum matches.
// After a false result plain may already hold decrypted bytes, so callers must not use it.
bool decrypt_packet(Decryption& decryption, const packet_buffer& datagram, packet_buffer& plain) {
  plain.address = datagram.address;
  // The minimum is the 4-byte id plus the 2-byte checksum; the maximum keeps the output within
  // plain's buffer.
  if (datagram.length < 4 + 2 || datagram.length > packet_data_size) return false;
  const uint32_t length = datagram.length - 4;
  if (!decryption.decrypt(datagram.data + 4, plain.data, length)) return false;
  plain.length = length;
  const uint16_t stored = static_cast<uint16_t>((plain.data[0] << 8) | plain.data[1]);
  return stored == checksum(plain.data + 2, length - 2);
}

}  // namespace rtmfplib

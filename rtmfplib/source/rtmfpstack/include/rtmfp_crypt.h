#pragma once
// Packet protection and key agreement of the RTMFP stack.
//
// On the wire a datagram is a 4-byte scrambled session id followed by the
// encrypted plain packet (packet.h). This file holds that layer: session id
// scrambling, the 16-bit checksum, 0xFF padding, the two packet ciphers
// (AES-128-CBC with a zero IV, and the 16-byte XOR scheme kept for legacy
// peers) and their contexts, Diffie-Hellman over the 1024-bit MODP group 2,
// the HMAC-SHA256 derivation of a session's two keys, and the process-wide
// cookie cipher. Everything goes through OpenSSL 3's EVP interfaces; random
// bytes come from the operating system's generator. Secrets and keys are
// never logged. Single-threaded: one context is never shared between threads.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "rtmfplib/source/rtmfpstack/include/packet.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace rtmfplib {

constexpr size_t dh_key_size = 128;
constexpr uint32_t DH_GROUP_2 = 2;

constexpr uint32_t SCHEME_AES = 0;
constexpr uint32_t SCHEME_XOR = 1;

// The 1024-bit MODP prime of RFC 2409 (Oakley group 2), big-endian.
extern const uint8_t dh_group2_prime[dh_key_size];
// The default session key of RFC 7425 that protects packets outside a
// session (every handshake packet).
extern const uint8_t default_session_key[16];

struct SessionKeys {
  uint32_t scheme = SCHEME_AES;
  uint8_t encryption_key[32] = {};  // sending; the ciphers use the first 16 bytes
  uint8_t decryption_key[32] = {};  // receiving
  ~SessionKeys();
};

namespace detail {
class cipher_state;
}

// A sending cipher context: AES-128-CBC (key schedule made once) or the XOR
// scheme. A default-constructed context has no keys and encrypts nothing.
class Encryption {
 public:
  Encryption();
  // The first 16 bytes of key.
  Encryption(uint32_t scheme, const uint8_t* key);
  ~Encryption();
  Encryption(const Encryption&) = delete;
  Encryption& operator=(const Encryption&) = delete;

  // The scheme and the sending key of a session.
  void set_keys(const SessionKeys& keys);
  bool has_keys() const;
  uint32_t scheme() const;
  // n bytes from in to out (they may be the same); AES needs a multiple of 16.
  // The IV is 16 zero bytes unless given.
  bool encrypt(const uint8_t* in, uint8_t* out, size_t n, const uint8_t* iv = nullptr);

 private:
  std::unique_ptr<detail::cipher_state> state_;
};

// The receiving counterpart of Encryption.
class Decryption {
 public:
  Decryption();
  Decryption(uint32_t scheme, const uint8_t* key);
  ~Decryption();
  Decryption(const Decryption&) = delete;
  Decryption& operator=(const Decryption&) = delete;

  // The scheme and the receiving key of a session.
  void set_keys(const SessionKeys& keys);
  bool has_keys() const;
  uint32_t scheme() const;
  bool decrypt(const uint8_t* in, uint8_t* out, size_t n, const uint8_t* iv = nullptr);

 private:
  std::unique_ptr<detail::cipher_state> state_;
};

// One session's Diffie-Hellman state. A peer session copies the key pair of
// its server session so that it shows the same certificate and peer id.
class DHContext {
 public:
  DHContext();
  ~DHContext();
  DHContext(const DHContext&) = delete;
  DHContext& operator=(const DHContext&) = delete;

  uint32_t group = DH_GROUP_2;
  bytes public_number;  // 128 bytes, big-endian, once generated
  bytes shared_secret;  // 128 bytes, big-endian (left-padded), once computed

  bool has_key_pair() const { return key_pair_ != nullptr; }

 private:
  friend bool dh_generate(const uint8_t* prime, DHContext& context, const DHContext* source);
  friend bool dh_compute_secret(DHContext& context, const uint8_t* far_public, size_t length);
  EVP_PKEY* key_pair_ = nullptr;
};

// The process-wide cookie cipher: AES-128-CBC under 16 random bytes drawn
// once per process.
class CookieCipher {
 public:
  CookieCipher();
  Encryption& encryption() { return encryption_; }
  Decryption& decryption() { return decryption_; }

 private:
  Encryption encryption_;
  Decryption decryption_;
};

// Fills n bytes from the operating system's generator.
void random_bytes(void* buffer, size_t n);
void sha256(const uint8_t* data, size_t n, uint8_t out[32]);
bytes sha256(const bytes& data);
// HMAC-SHA256; false when OpenSSL refuses.
bool hmac_sha256(const uint8_t* key, size_t key_length, const uint8_t* data, size_t n, uint8_t out[32]);

// Group 2 generates a key pair; any other group is refused with a log line.
bool dh_init(const uint8_t* prime, DHContext& context, uint32_t group);
// Makes the key pair (or shares the source's) and the 128-byte public number.
bool dh_generate(const uint8_t* prime, DHContext& context, const DHContext* source = nullptr);
// The shared secret with the far public number (big-endian bytes), as a
// 128-byte number left-padded with zeros. False for a number outside the
// group or a context without a key pair.
bool dh_compute_secret(DHContext& context, const uint8_t* far_public, size_t length);
// The session's two keys from the shared secret and the two key components
// (far and own); the caller sets the scheme.
bool derive_keys(const DHContext& context, const bytes& far_component, const bytes& own_component,
                 SessionKeys& keys);

// Writes the scrambled session id into datagram bytes 0-3.
void scramble_session_id(uint32_t session_id, packet_buffer& datagram);
// The XOR of the big-endian words at 0, 4 and 8; missing bytes read as 0.
uint32_t unscramble_session_id(const uint8_t* datagram, size_t length);
// Pads a plain packet to a multiple of 16 with 0xFF and writes its checksum.
void seal_packet(packet_buffer& plain);
// Encrypts a sealed plain packet into a datagram with the plain packet's far
// session id scrambled in. False when the cipher fails or the datagram would
// not fit its buffer.
bool encrypt_packet(Encryption& encryption, const packet_buffer& plain, packet_buffer& datagram);
// Decrypts a datagram into a plain packet; true when it decrypts and the
// checksum matches.
bool decrypt_packet(Decryption& decryption, const packet_buffer& datagram, packet_buffer& plain);
// Ones-complement sum of big-endian 16-bit words (an odd last byte is added
// unshifted), folded and complemented.
uint16_t checksum(const uint8_t* data, size_t n);

}  // namespace rtmfplib

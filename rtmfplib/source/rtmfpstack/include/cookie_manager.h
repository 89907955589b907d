#pragma once
// Cookies of the responder side of the handshake. An arena keeps a list of
// cookie keys (each 16 random bytes with an index and a creation time); a key
// is replaced once it is older than the cookie lifetime. The cookie manager
// writes a 64-byte cookie into every RHello: the key index (scrambled), 18
// random bytes, the requester's address record, the key's creation time and a
// check sum, bytes 16 to 63 encrypted under the process-wide cookie cipher
// with the key's bytes as IV. The IIKeying must bring the cookie back from
// the same address within the lifetime. Only this stack reads its cookies.
#include <cstdint>
#include <deque>

#include "rtmfplib/source/rtmfpstack/include/packet.h"
#include "rtmfplib/source/rtmfpstack/include/rtmfp_crypt.h"

namespace rtmfplib {

class Arena;

constexpr size_t cookie_size = 64;
constexpr uint64_t cookie_lifetime_ms = 95000;

struct cookie_key_entry {
  uint32_t index = 0;
  uint64_t created = 0;  // milliseconds since the list was made
  uint8_t key[16] = {};
};

class CookieKeyList {
 public:
  CookieKeyList();
  // Milliseconds since the list was made, on the engine clock.
  uint64_t now_ms() const;

  std::deque<cookie_key_entry> entries;  // oldest first

 private:
  int64_t made_us_;
};

class CookieManager {
 public:
  // Drops keys older than the lifetime, adds a fresh one when none is left,
  // and returns the newest.
  const cookie_key_entry& current_key(CookieKeyList& keys);
  // For an arena that knows its identity (state 2): its certificate and a new
  // cookie for the requester go into the RHello record.
  bool make_cookie(const Arena& arena, const cookie_key_entry& key, const rtmfp_address& requester,
                   RHelloChunk& rhello);
  // Finds the key a cookie was made with and remembers it with the time.
  bool find_key(const CookieKeyList& keys, const bytes& cookie);
  // After find_key: size, check sum, requester address and age.
  bool check_cookie(const bytes& cookie, const rtmfp_address& requester);

 private:
  CookieCipher cipher_;
  uint8_t found_key_[16] = {};
  uint64_t found_now_ = 0;
  bool found_ = false;
};

}  // namespace rtmfplib

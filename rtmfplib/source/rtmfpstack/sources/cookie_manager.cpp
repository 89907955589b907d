/*
 * Makes and checks the cookies that tie a handshake to the address that asked for it. A cookie
 * carries random bytes, the requester's address record, a time and a sum, encrypted from byte 16
 * on under a key from a short list; the key's index is scrambled into the first four bytes. On the
 * way back find_key must run first, because it leaves the key and the current time in the manager
 * for check_cookie to use.
 */
#include "rtmfplib/source/rtmfpstack/include/cookie_manager.h"

#include <glog/logging.h>

#include <cstring>

#include "engine/core/common/clock.h"
#include "rtmfplib/source/rtmfpstack/include/arena.h"
#include "rtmfplib/source/rtmfpstack/include/asio_netimpl.h"
#include "rtmfplib/source/rtmfpstack/include/rtmfp_assert.h"

namespace rtmfplib {
namespace {

constexpr size_t plain_part = 16;          // bytes 0-15 stay plain
// Bytes 4 to 21 are random. The address record then has 32 bytes up to 54, the time takes eight,
// and the sum fills 62 and 63.
constexpr size_t address_offset = 22;
constexpr size_t created_offset = 54;
constexpr size_t sum_offset = 62;

uint32_t load_be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The wrapping sum of the little-endian 16-bit words at 16 to 61.
uint16_t cookie_sum(const uint8_t* cookie) {
  uint16_t sum = 0;
  for (size_t i = plain_part; i < sum_offset; i += 2) sum = static_cast<uint16_t>(sum + (cookie[i] | (cookie[i + 1] << 8)));
  return sum;
}

}  // namespace

CookieKeyList::CookieKeyList() : made_us_(core::common::getTimeMicros()) {}

uint64_t CookieKeyList::now_ms() const {
  const int64_t elapsed = core::common::getTimeMicros() - made_us_;
  // A clock that was set back gives 0, not a huge unsigned number.
  return elapsed > 0 ? static_cast<uint64_t>(elapsed / 1000) : 0;
}

const cookie_key_entry& CookieManager::current_key(CookieKeyList& keys) {
  const uint64_t now = keys.now_ms();
  // Read before expired keys are dropped, so numbering goes on when the list runs empty: after
  // index 4 expires the new key gets 5, and an old cookie cannot match it.
  const uint32_t next_index = keys.entries.empty() ? 0 : keys.entries.back().index + 1;
  while (!keys.entries.empty() && keys.entries.front().created + cookie_lifetime_ms < now) keys.entries.pop_front();
  if (keys.entries.empty()) {
    cookie_key_entry entry;
    entry.index = next_index;
    entry.created = now;
    random_bytes(entry.key, sizeof entry.key);
    keys.entries.push_back(entry);
  }
  return keys.entries.back();
}

bool CookieManager::make_cookie(const Arena& arena, const cookie_key_entry& key, const rtmfp_address& requester,
                                RHelloChunk& rhello) {
  if (arena.state.load() != ARENA_PEER_ID) return false;
  VLOG(4) << "Incoming Hello packet from " << to_string(requester);
  rhello.certificate = arena.certificate;

  uint8_t cookie[cookie_size] = {};
  // Bytes 4 to 15 stay readable and serve to scramble the index; 16 to 21 are encrypted ahead of
  // the address.
  random_bytes(cookie + 4, 18);
  store_address_record(requester, cookie + address_offset);
  // This is the key's creation time, so all cookies made under one key expire together.
  for (int i = 0; i < 8; ++i) cookie[created_offset + i] = static_cast<uint8_t>(key.created >> (8 * i));
  // The sum covers the plain bytes, so it has to be taken before encryption; the check decrypts
  // before it compares.
  const uint16_t sum = cookie_sum(cookie);
  cookie[sum_offset] = static_cast<uint8_t>(sum);
  cookie[sum_offset + 1] = static_cast<uint8_t>(sum >> 8);
  const bool encrypted = cipher_.encryption().encrypt(cookie + plain_part, cookie + plain_part,
                                                      cookie_size - plain_part, key.key);
  RTMFP_ASSERT(encrypted, "cookie cipher encrypt");
  // Both words lie in the plain part, so the index can be recovered before any key is known.
  const uint32_t scrambled = key.index ^ load_be32(cookie + 4) ^ load_be32(cookie + 8);
  cookie[0] = static_cast<uint8_t>(scrambled >> 24);
  cookie[1] = static_cast<uint8_t>(scrambled >> 16);
  cookie[2] = static_cast<uint8_t>(scrambled >> 8);
  cookie[3] = static_cast<uint8_t>(scrambled);
  rhello.cookie.assign(cookie, cookie + cookie_size);
  return true;
}

bool CookieManager::find_key(const CookieKeyList& keys, const bytes& cookie) {
  // Cleared first, so a failed lookup cannot leave an earlier cookie's key in use.
  found_ = false;
  const uint32_t index = unscramble_session_id(cookie.data(), cookie.size());
  for (const cookie_key_entry& entry : keys.entries) {
    if (entry.index != index) continue;
    std::memcpy(found_key_, entry.key, sizeof found_key_);
    found_now_ = keys.now_ms();
    found_ = true;
    return true;
  }
  return false;
}

bool CookieManager::check_cookie(const bytes& cookie, const rtmfp_address& requester) {
  if (!found_) return false;
  if (cookie.size() != cookie_size) {
    LOG(WARNING) << "Wrong cookie size: " << cookie.size();
    return false;
  }
  uint8_t plain[cookie_size];
  std::memcpy(plain, cookie.data(), cookie_size);
  if (!cipher_.decryption().decrypt(plain + plain_part, plain + plain_part, cookie_size - plain_part, found_key_) ||
      (plain[sum_offset] | (plain[sum_offset + 1] << 8)) != cookie_sum(plain)) {
    LOG(WARNING) << "Cookie crc fail";
    return false;
  }
  uint8_t expected[address_record_size];
  store_address_record(requester, expected);
  const uint8_t* stored = plain + address_offset;
  // Port, family and address must match; the origin in the record is not compared, and IPv4 uses
  // four bytes only.
  const size_t address_length = requester.is_ipv6 ? 16 : 4;
  if (stored[26] != expected[26] || std::memcmp(stored + 24, expected + 24, 2) != 0 ||
      std::memcmp(stored + 8, expected + 8, address_length) != 0) {
    LOG(WARNING) << "Cookie indicate another address";
    return false;
  }
  uint64_t created = 0;
  // The time is stored low byte first, so it is rebuilt from the highest byte down.
  for (int i = 7; i >= 0; --i) created = (created << 8) | plain[created_offset + i];
  if (found_now_ > created + cookie_lifetime_ms) {
    LOG(INFO) << "Cookie is expired";
    return false;
  }
  return true;
}

}  // namespace rtmfplib

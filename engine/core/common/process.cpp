#include "engine/core/common/process.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace core::common {

uint32_t getProcessId() { return static_cast<uint32_t>(::getpid()); }

uint32_t getThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

void sleepMillis(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool getEnv(const char* name, std::string& out) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  out = value;
  return true;
}

int getLastError() { return errno; }

void setLastError(int number) { errno = number; }

std::string getErrorString(int number) {
  if (number == -1) number = errno;
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* text = ::strerror_r(number, buffer, sizeof buffer);
  return text ? text : "";
}

uint16_t hton16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
uint16_t ntoh16(uint16_t v) { return hton16(v); }
uint32_t hton32(uint32_t v) { return __builtin_bswap32(v); }
uint32_t ntoh32(uint32_t v) { return hton32(v); }

uint16_t readBE16(const void* bytes) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t readBE32(const void* bytes) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t readBE64(const void* bytes) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  return (uint64_t{readBE32(p)} << 32) | readBE32(p + 4);
}

void* writeBE16(void* bytes, uint16_t value) {
  auto* p = static_cast<uint8_t*>(bytes);
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
  return bytes;
}

void* writeBE32(void* bytes, uint32_t value) {
  auto* p = static_cast<uint8_t*>(bytes);
  for (int i = 3; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
  return bytes;
}

void* writeBE64(void* bytes, uint64_t value) {
  auto* p = static_cast<uint8_t*>(bytes);
  writeBE32(p, static_cast<uint32_t>(value >> 32));
  writeBE32(p + 4, static_cast<uint32_t>(value));
  return bytes;
}

}  // namespace core::common

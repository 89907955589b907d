#include "engine/core/common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <random>

namespace core::common {
namespace {

std::mutex g_mutex;
std::mt19937_64& generator() {
  static std::mt19937_64 engine([] {
    uint64_t seed = 0;
    secureRandomBytes(&seed, sizeof seed);
    return seed;
  }());
  return engine;
}

}  // namespace

void secureRandomBytes(void* buffer, size_t length) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    ssize_t got = ::getrandom(out, length, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // getrandom only fails on kernels older than 3.17; fall back to urandom.
      FILE* f = std::fopen("/dev/urandom", "rb");
      size_t n = f ? std::fread(out, 1, length, f) : 0;
      if (f) std::fclose(f);
      if (n != length) std::abort();
      return;
    }
    out += got;
    length -= static_cast<size_t>(got);
  }
}

std::string secureRandomString(size_t length) {
  std::string out(length, '\0');
  secureRandomBytes(out.data(), length);
  return out;
}

uint32_t secureRandomU32() {
  uint32_t v = 0;
  secureRandomBytes(&v, sizeof v);
  return v;
}

void seedRandom(uint64_t seed) {
  std::lock_guard<std::mutex> lock(g_mutex);
  generator().seed(seed);
}

uint32_t randomU32() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return static_cast<uint32_t>(generator()());
}

int64_t randomInRange(int64_t low, int64_t high) {
  if (high <= low) return low;
  std::lock_guard<std::mutex> lock(g_mutex);
  std::uniform_int_distribution<int64_t> dist(low, high);
  return dist(generator());
}

double randomUnit() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  return dist(generator());
}

}  // namespace core::common

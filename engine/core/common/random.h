#pragma once
// Random values. Values others must not guess (WebSocket keys and masks,
// RTMFP nonces and keys, tokens) come from the operating system's generator;
// every other random choice goes through one seedable generator that tests
// reseed so runs repeat.
#include <cstddef>
#include <cstdint>
#include <string>

namespace core::common {

// Fills the buffer from the operating system's generator (getrandom).
void secureRandomBytes(void* buffer, size_t length);
std::string secureRandomString(size_t length);
uint32_t secureRandomU32();

// The shared, seedable generator for ordinary choices.
void seedRandom(uint64_t seed);
uint32_t randomU32();
// Uniform in [low, high] (inclusive); low when high < low.
int64_t randomInRange(int64_t low, int64_t high);
// Uniform in [0, 1).
double randomUnit();

}  // namespace core::common

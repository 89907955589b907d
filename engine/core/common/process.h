#pragma once
// Process, thread, error-number, environment and big-endian helpers.
#include <cstdint>
#include <string>

namespace core::common {

uint32_t getProcessId();
uint32_t getThreadId();
void sleepMillis(uint32_t milliseconds);
bool getEnv(const char* name, std::string& out);

int getLastError();
void setLastError(int number);
// The system's text for an error number; -1 means the current last error.
std::string getErrorString(int number = -1);

// The last error number and its text, read together before anything else can
// change them (for log lines of the form "(%u:%s)").
struct OsError {
  OsError() : number(getLastError()), text(getErrorString(number)) {}
  unsigned code() const { return static_cast<unsigned>(number); }
  int number;
  std::string text;
};

uint16_t hton16(uint16_t v);
uint16_t ntoh16(uint16_t v);
uint32_t hton32(uint32_t v);
uint32_t ntoh32(uint32_t v);
uint16_t readBE16(const void* bytes);
uint32_t readBE32(const void* bytes);
uint64_t readBE64(const void* bytes);
void* writeBE16(void* bytes, uint16_t value);
void* writeBE32(void* bytes, uint32_t value);
void* writeBE64(void* bytes, uint64_t value);

}  // namespace core::common

#include "engine/logic/base/tessaro.h"

#include <cstddef>

extern "C" {

int tessaro_is_ready(void) { return 0; }

int tessaro_encrypt_url(const char*, int64_t, char** out) {
  if (out != nullptr) *out = nullptr;
  return 0;
}

int32_t tessaro_init(void) { return -1; }

char* tessaro_protect_url(const char*) { return nullptr; }

}  // extern "C"

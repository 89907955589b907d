#pragma once
// The URL-protection module's C interface. The engine signs load-balancing
// requests through tessaro_encrypt_url and the application bridge protects
// stream URLs through tessaro_protect_url. The module's algorithm is outside
// code that this build does not have: the stand-in here reports that it is
// not ready, so every caller keeps its URLs unchanged.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Non-zero when the module is initialised and usable. The stand-in: 0.
int tessaro_is_ready(void);
// On success a non-zero code and a newly allocated text in *out, which the
// caller releases with free(); any other result means the caller keeps the
// plain URL. The stand-in: 0 and *out left null.
int tessaro_encrypt_url(const char* url, int64_t unixSeconds, char** out);
// Prepares the module for tessaro_protect_url; the status is only logged.
// The stand-in: -1.
int32_t tessaro_init(void);
// A newly allocated protected form of the URL (released with free()), or
// null when the module gives none. The stand-in: null.
char* tessaro_protect_url(const char* url);

#ifdef __cplusplus
}
#endif

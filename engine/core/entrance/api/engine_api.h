#pragma once
// The engine's public C interface: the application starts, stops and steers
// the engine only through these functions (and reaches it otherwise through
// the local HTTP server). Call them from one thread of the application; none
// may be called from the engine's own thread.
#ifdef __cplusplus
extern "C" {
#endif

// Starts the engine with a start parameter string ("key=value&...") and the
// caller's package identifier. 2 when the engine exists after the call (even
// when its server failed: engine_port then reads 0), else 0. A second call
// while the engine exists changes nothing.
int engine_start(const char* params, const char* identity);
// Stops the engine and joins its thread. -1 when not started, else 0.
int engine_stop(void);
// Checks that the local server still listens and restarts it when not.
// -1 when not started, else 0.
int engine_activate(void);
// Sets the network type (0 none, 1 ethernet, 2 mobile, 3 Wi-Fi; 4 to 7 are
// accepted too) on the engine thread; answers the type as it was before, or
// -1 when not started.
int engine_set_network_type(int type);
// Sets (or, with an empty or null text, clears) the HTTP proxy URL. -1 when
// not started, else 0.
int engine_set_system_proxy(const char* url);
// Puts a text into the engine's small data cache that "/play/caches/" serves.
// -1 when not started, else 0.
int engine_cache_data(const char* key, const char* data);
// The port the local server listens on; 0 when it never listened, -1 when not
// started.
int engine_port(void);
// 976.
int engine_version_number(void);
// "0.9.76" (a static buffer that each call rewrites).
const char* engine_version_string(void);

#ifdef __cplusplus
}
#endif

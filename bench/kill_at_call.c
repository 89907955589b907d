// Preloaded into a program run by hand (LD_PRELOAD): counts its calls of
// link, linkat, unlink, unlinkat, rename, renameat, renameat2, fsync and
// fdatasync across its threads, and kills it (SIGKILL, before the call) at
// the KILL_AT_CALL-th one; with KILL_COUNT_FILE set, a program that ends by
// itself writes there how many such calls it made. bench/keep_aside_kills.sh
// builds and uses it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static atomic_long calls;

static void step(void) {
  const long n = atomic_fetch_add(&calls, 1) + 1;
  const char* at = getenv("KILL_AT_CALL");
  if (at && atol(at) == n) kill(getpid(), SIGKILL);
}

#define WRAP(name, params, args)                          \
  int name params {                                       \
    static int(*real) params;                             \
    if (!real) real = (int(*) params)dlsym(RTLD_NEXT, #name); \
    step();                                               \
    return real args;                                     \
  }

WRAP(link, (const char* a, const char* b), (a, b))
WRAP(linkat, (int a, const char* b, int c, const char* d, int e), (a, b, c, d, e))
WRAP(unlink, (const char* a), (a))
WRAP(unlinkat, (int a, const char* b, int c), (a, b, c))
WRAP(rename, (const char* a, const char* b), (a, b))
WRAP(renameat, (int a, const char* b, int c, const char* d), (a, b, c, d))
WRAP(renameat2, (int a, const char* b, int c, const char* d, unsigned e), (a, b, c, d, e))
WRAP(fsync, (int a), (a))
WRAP(fdatasync, (int a), (a))

__attribute__((destructor)) static void report(void) {
  const char* path = getenv("KILL_COUNT_FILE");
  FILE* out = path ? fopen(path, "w") : NULL;
  if (!out) return;
  fprintf(out, "%ld\n", atomic_load(&calls));
  fclose(out);
}

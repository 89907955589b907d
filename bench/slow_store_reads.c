// Preloaded into a program run by hand (LD_PRELOAD): a slow disk under the
// object store. Each read, pread or pread64 of a descriptor whose file name
// ends in ".sqlite", "-wal" or "-shm" waits SLOW_READ_MICROSECONDS (200)
// before it is made; every other descriptor reads as it is. The name is
// looked up at each call (/proc/self/fd), so descriptors opened in any way
// are covered. The process's timer slack is set to 1 ns at load, so the wait
// is the one asked, not rounded up by the kernel (threads started later
// inherit it). bench/store_start.py uses it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static long delayNs = 200000;

__attribute__((constructor)) static void setUp(void) {
  const char* micro = getenv("SLOW_READ_MICROSECONDS");
  if (micro) delayNs = atol(micro) * 1000;
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
}

static int endsWith(const char* s, size_t n, const char* tail) {
  const size_t t = strlen(tail);
  return n >= t && memcmp(s + n - t, tail, t) == 0;
}

static void waitIfStore(int fd) {
  char link[64];
  char name[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, name, sizeof name);
  if (n <= 0) return;
  if (!endsWith(name, (size_t)n, ".sqlite") && !endsWith(name, (size_t)n, "-wal") &&
      !endsWith(name, (size_t)n, "-shm"))
    return;
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_nsec += delayNs;
  until.tv_sec += until.tv_nsec / 1000000000L;
  until.tv_nsec %= 1000000000L;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) != 0) {
  }
}

ssize_t read(int fd, void* buffer, size_t count) {
  static ssize_t (*real)(int, void*, size_t);
  if (!real) real = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  waitIfStore(fd);
  return real(fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  static ssize_t (*real)(int, void*, size_t, off_t);
  if (!real) real = (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
  waitIfStore(fd);
  return real(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  static ssize_t (*real)(int, void*, size_t, off64_t);
  if (!real) real = (ssize_t(*)(int, void*, size_t, off64_t))dlsym(RTLD_NEXT, "pread64");
  waitIfStore(fd);
  return real(fd, buffer, count, offset);
}

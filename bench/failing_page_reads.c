// Preloaded into a program run by hand (LD_PRELOAD): a bad sector under the
// object store. Each pread or pread64 of a descriptor whose file name ends in
// FAILING_READ_NAME ("/database.sqlite") that reads the byte at
// FAILING_READ_OFFSET fails with EIO, every time; each such read appends a
// line to FAILING_READ_LOG (when set): the seconds of CLOCK_MONOTONIC, so a
// script tells when the page was read and how often. Every other read is
// made as it is.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static int fails(int fd, size_t count, off64_t offset) {
  const char* at = getenv("FAILING_READ_OFFSET");
  if (!at) return 0;
  const off64_t bad = atoll(at);
  if (bad < offset || bad >= offset + (off64_t)count) return 0;
  const char* name = getenv("FAILING_READ_NAME");
  if (!name) name = "/database.sqlite";
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path);
  const size_t t = strlen(name);
  if (n <= 0 || (size_t)n < t || memcmp(path + n - t, name, t) != 0) return 0;
  const char* log = getenv("FAILING_READ_LOG");
  if (log) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out >= 0) {
      char line[64];
      const int length = snprintf(line, sizeof line, "%ld.%03ld\n", (long)now.tv_sec, now.tv_nsec / 1000000L);
      if (write(out, line, (size_t)length) < 0) {
      }
      close(out);
    }
  }
  return 1;
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  static ssize_t (*real)(int, void*, size_t, off_t);
  if (!real) real = (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
  if (fails(fd, count, offset)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  static ssize_t (*real)(int, void*, size_t, off64_t);
  if (!real) real = (ssize_t(*)(int, void*, size_t, off64_t))dlsym(RTLD_NEXT, "pread64");
  if (fails(fd, count, offset)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buffer, count, offset);
}

// An LD_PRELOAD shim for probes of a home whose file system takes no lock (a
// network disk whose lock service is gone): every flock(2) and every fcntl(2)
// lock (F_SETLK, F_SETLKW, F_OFD_SETLK, F_OFD_SETLKW, F_GETLK, F_OFD_GETLK)
// of a descriptor whose path begins with $NO_LOCKS_UNDER fails with ENOLCK.
//
//   cc -shared -fPIC -O2 -o no_locks.so bench/no_locks.c -ldl
//   NO_LOCKS_UNDER=/home/u LD_PRELOAD=./no_locks.so sportscast_app ...
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

static int under(int fd) {
  const char* prefix = getenv("NO_LOCKS_UNDER");
  if (!prefix || !*prefix) return 0;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return 0;
  path[n] = '\0';
  return strncmp(path, prefix, strlen(prefix)) == 0;
}

int flock(int fd, int operation) {
  static int (*real)(int, int);
  if (!real) real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  if (under(fd)) {
    errno = ENOLCK;
    return -1;
  }
  return real(fd, operation);
}

static int lockCommand(int command) {
  return command == F_SETLK || command == F_SETLKW || command == F_GETLK || command == F_OFD_SETLK ||
         command == F_OFD_SETLKW || command == F_OFD_GETLK;
}

static int refusedFcntl(int (*real)(int, int, ...), int fd, int command, va_list args) {
  void* argument = va_arg(args, void*);
  if (lockCommand(command) && under(fd)) {
    errno = ENOLCK;
    return -1;
  }
  return real(fd, command, argument);
}

int fcntl(int fd, int command, ...) {
  static int (*real)(int, int, ...);
  if (!real) real = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl");
  va_list args;
  va_start(args, command);
  const int result = refusedFcntl(real, fd, command, args);
  va_end(args);
  return result;
}

int fcntl64(int fd, int command, ...) {
  static int (*real)(int, int, ...);
  if (!real) real = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl64");
  va_list args;
  va_start(args, command);
  const int result = refusedFcntl(real, fd, command, args);
  va_end(args);
  return result;
}

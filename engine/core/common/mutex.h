#pragma once
// An error-checking operating-system mutex (a second lock by its holder is
// refused at once) and a scoped holder of it. The log serialises its lines
// with these.
#include <pthread.h>

namespace core::common {

class Mutex {
 public:
  Mutex();
  virtual ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  bool create();
  bool lock();
  bool unlock();
  bool destroy();

 private:
  bool created_ = false;
  pthread_mutex_t mutex_;
};

class ScopedLock {
 public:
  ScopedLock(Mutex& mutex, bool lockNow = true);
  ~ScopedLock();
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;
  void unlock();
  bool locked() const { return locked_; }

 private:
  Mutex* mutex_;
  bool locked_ = false;
};

}  // namespace core::common

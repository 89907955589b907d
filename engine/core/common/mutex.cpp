/*
 * Wraps a pthread mutex behind a created flag that each operation checks first; failures return
 * false and set the last error, and ScopedLock gives back only a lock it took itself.
 */
#include "engine/core/common/mutex.h"

#include "engine/core/common/log.h"
#include "engine/core/common/process.h"

namespace core::common {

Mutex::Mutex() { create(); }

Mutex::~Mutex() {
  if (created_) {
    unlock();
    destroy();
  }
}

bool Mutex::create() {
  if (created_) {
    setLastError(17);
    return false;
  }
  created_ = true;
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  // The destructor unlocks without knowing whether its thread holds the mutex: this type answers
  // with an error, where the default type leaves that undefined.
  if (rc == 0) rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  if (rc == 0) rc = pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    created_ = false;
    setLastError(rc);
    if (Log* log = Log::instance())
      log->error("common::Mutex(%d)::Create object failed (%u:%s)", __LINE__, static_cast<unsigned>(rc),
                 getErrorString(rc).c_str());
    return false;
  }
  return true;
}

bool Mutex::lock() {
  if (!created_) {
    setLastError(2);
    return false;
  }
  int rc = pthread_mutex_lock(&mutex_);
  if (rc != 0) setLastError(rc);
  return rc == 0;
}

bool Mutex::unlock() {
  if (!created_) {
    setLastError(2);
    return false;
  }
  int rc = pthread_mutex_unlock(&mutex_);
  if (rc != 0) setLastError(rc);
  return rc == 0;
}

bool Mutex::destroy() {
  if (!created_) {
    setLastError(2);
    return false;
  }
  // Cleared whatever the call below returns, so lock() and unlock() are refused until create()
  // succeeds again.
  created_ = false;
  int rc = pthread_mutex_destroy(&mutex_);
  if (rc != 0) setLastError(rc);
  return rc == 0;
}

ScopedLock::ScopedLock(Mutex& mutex, bool lockNow) : mutex_(&mutex) {
  if (lockNow) locked_ = mutex_->lock();
}

ScopedLock::~ScopedLock() { unlock(); }

void ScopedLock::unlock() {
  // A failed unlock keeps locked_ true, so the destructor tries once more after an explicit call.
  if (locked_) locked_ = !mutex_->unlock();
}

}  // namespace core::common

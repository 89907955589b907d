#pragma once
// The engine's few process-wide services (log, configuration, environment,
// storage pool, upload scheduler, main service, payload pools) each live in
// one instance that the main service creates before the event-loop thread
// starts and destroys after it has been joined.
namespace core::common {

template <typename T>
class Singleton {
 public:
  // Creates the instance when none exists; false when one already does.
  static bool createInstance() {
    if (instance_ != nullptr) return false;
    instance_ = new T();
    return true;
  }
  // The stored pointer, unchecked: null before createInstance.
  static T* instance() { return instance_; }
  static void destroyInstance() {
    if (instance_ == nullptr) return;
    T* doomed = instance_;
    instance_ = nullptr;
    delete doomed;
  }

 protected:
  Singleton() = default;
  ~Singleton() = default;

 private:
  static inline T* instance_ = nullptr;
};

}  // namespace core::common

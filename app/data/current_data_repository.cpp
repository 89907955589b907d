/*
 * Looks up the repository in a mutex-guarded override slot before the shared one; scopes swap that
 * slot and restore it, so nested scopes must end in reverse order.
 */
#include "app/data/current_data_repository.h"

#include <mutex>
#include <utility>

namespace {

std::mutex& overrideMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<DataRepository>& overrideRepository() {
  static std::shared_ptr<DataRepository> repository;
  return repository;
}

}  // namespace

std::shared_ptr<DataRepository> currentDataRepository() {
  {
    std::lock_guard<std::mutex> lock(overrideMutex());
    // The copy is made under the lock, so the caller's repository outlives the scope.
    if (overrideRepository()) return overrideRepository();
  }
  return DataRepository::sharedInstance();
}

ScopedDataRepository::ScopedDataRepository(std::shared_ptr<DataRepository> repository) {
  std::lock_guard<std::mutex> lock(overrideMutex());
  // Null here uncovers the shared instance, even inside an outer scope.
  previous_ = std::exchange(overrideRepository(), std::move(repository));
}

ScopedDataRepository::~ScopedDataRepository() {
  std::lock_guard<std::mutex> lock(overrideMutex());
  overrideRepository() = std::move(previous_);
}

#pragma once
// The repository the cached entities' queries, the sports data manager and
// the services work on: the process's DataRepository::sharedInstance(), or
// the one a test has put in its place with ScopedDataRepository (a fresh
// store for each test, even when several run in one process).
#include <memory>

#include "app/data/data_repository.h"

std::shared_ptr<DataRepository> currentDataRepository();

class ScopedDataRepository {
 public:
  explicit ScopedDataRepository(std::shared_ptr<DataRepository> repository);
  ~ScopedDataRepository();
  ScopedDataRepository(const ScopedDataRepository&) = delete;
  ScopedDataRepository& operator=(const ScopedDataRepository&) = delete;

 private:
  std::shared_ptr<DataRepository> previous_;
};

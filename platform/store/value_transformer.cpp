/*
 * Keeps one process-wide table of transformers by name; registration and lookup take the same
 * mutex.
 */
#include "platform/store/value_transformer.h"

#include <map>
#include <mutex>

namespace platform {
namespace {

// Made on first use, like the table, so registering works even while other files' statics are
// still being built.
std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::shared_ptr<ValueTransformer>>& registry() {
  static std::map<std::string, std::shared_ptr<ValueTransformer>> r;
  return r;
}

}  // namespace

void ValueTransformer::setValueTransformer(std::shared_ptr<ValueTransformer> transformer, const std::string& name) {
  std::lock_guard<std::mutex> lock(registryMutex());
  if (transformer) {
    registry()[name] = std::move(transformer);
  } else {
    registry().erase(name);
  }
}

std::shared_ptr<ValueTransformer> ValueTransformer::valueTransformerForName(const std::string& name) {
  std::lock_guard<std::mutex> lock(registryMutex());
  auto it = registry().find(name);
  // The pointer is copied under the lock, so the caller's transformer outlives a later
  // replacement.
  return it == registry().end() ? nullptr : it->second;
}

}  // namespace platform

#include "engine/core/common/service_hooks.h"

#include <mutex>
#include <vector>

namespace core::common {
namespace {

std::mutex g_serviceHooksMutex;
std::vector<ServiceHooks::Hooks> g_serviceHooks;

// A copy, so that a hook may add hooks without holding the lock.
std::vector<ServiceHooks::Hooks> registeredHooks() {
  std::lock_guard<std::mutex> lock(g_serviceHooksMutex);
  return g_serviceHooks;
}

}  // namespace

void ServiceHooks::add(Hooks hooks) {
  std::lock_guard<std::mutex> lock(g_serviceHooksMutex);
  g_serviceHooks.push_back(std::move(hooks));
}

void ServiceHooks::runCreate(const json::Value& params) {
  for (const Hooks& hooks : registeredHooks())
    if (hooks.create) hooks.create(params);
}

void ServiceHooks::runDestroy() {
  for (const Hooks& hooks : registeredHooks())
    if (hooks.destroy) hooks.destroy();
}

void ServiceHooks::clear() {
  std::lock_guard<std::mutex> lock(g_serviceHooksMutex);
  g_serviceHooks.clear();
}

}  // namespace core::common

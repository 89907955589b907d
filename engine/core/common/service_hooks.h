#pragma once
// Where the engine's modules plug into the start and the exit of its shared
// services (log, configuration, environment, storage pool). A module adds its
// hooks once, before the engine starts; the main service runs every create
// hook, in the order they were added, when it brings the shared services up
// (after the storage pool is created, before the environment loads), and
// every destroy hook at exit (after the storage pool has closed). The list
// lives here, below both, so that a module (upload pacing, for one) and the
// main service need not know each other. Any thread.
#include <functional>

#include "engine/json/value.h"

namespace core::common {

class ServiceHooks {
 public:
  // Either may be empty.
  struct Hooks {
    std::function<void(const json::Value& params)> create;
    std::function<void()> destroy;
  };

  static void add(Hooks hooks);
  // Runs the create hooks with the engine's start parameters.
  static void runCreate(const json::Value& params);
  static void runDestroy();
  // Forgets every hook (tests).
  static void clear();
};

}  // namespace core::common

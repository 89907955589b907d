#include "engine/core/entrance/api/engine_api.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "engine/core/entrance/api/modules.h"
#include "engine/core/entrance/main_service.h"
#include "engine/core/supernode/enviroment.h"

namespace {

using core::entrance::MainService;

// The entry points may race only with each other; they are serialised here.
std::mutex g_entryMutex;

std::string textOf(const char* text) { return text == nullptr ? std::string() : std::string(text); }

MainService* createMainService(const std::string& params, const std::string& identity) {
  if (MainService* existing = MainService::instance()) return existing;
  core::entrance::installModules();
  MainService::createInstance();
  MainService* service = MainService::instance();
  service->setConfig("core.envoriment.externalAppPackageName", json::Value(identity));
  service->setConfig("logic.channel.playedHistoryKey", json::Value("*"));
  // Readiness shows in engine_port; the result is not needed here.
  service->initialize(params);
  return service;
}

}  // namespace

extern "C" {

int engine_start(const char* params, const char* identity) {
  std::lock_guard<std::mutex> lock(g_entryMutex);
  const std::string text = textOf(params);
  const std::string who = textOf(identity);
  std::printf("OZM: Start service with config params: %s, identify: %s\r\n",
              core::entrance::startParamsForDisplay(text).c_str(), who.c_str());
  std::fflush(stdout);
  return createMainService(core::entrance::completeStartParams(text), who) != nullptr ? 2 : 0;
}

int engine_stop(void) {
  std::lock_guard<std::mutex> lock(g_entryMutex);
  MainService* service = MainService::instance();
  if (service == nullptr) return -1;
  service->exit();
  // An exit refused on the engine thread leaves the service standing.
  if (!service->ioContext()) MainService::destroyInstance();
  return 0;
}

int engine_activate(void) {
  std::lock_guard<std::mutex> lock(g_entryMutex);
  MainService* service = MainService::instance();
  if (service == nullptr) return -1;
  service->activate();
  return 0;
}

int engine_set_network_type(int type) {
  std::lock_guard<std::mutex> lock(g_entryMutex);
  MainService* service = MainService::instance();
  const auto* environment = core::supernode::Enviroment::instance();
  if (service == nullptr || environment == nullptr) return -1;
  const int old = environment->networkType.load();
  service->setNetworkType(type);
  return old;
}

int engine_set_system_proxy(const char* url) {
  std::lock_guard<std::mutex> lock(g_entryMutex);
  MainService* service = MainService::instance();
  if (service == nullptr) return -1;
  service->setSystemProxy(textOf(url));
  return 0;
}

int engine_cache_data(const char* key, const char* data) {
  std::lock_guard<std::mutex> lock(g_entryMutex);
  MainService* service = MainService::instance();
  if (service == nullptr) return -1;
  service->cacheData(textOf(key), textOf(data));
  return 0;
}

int engine_port(void) {
  std::lock_guard<std::mutex> lock(g_entryMutex);
  MainService* service = MainService::instance();
  return service == nullptr ? -1 : service->port();
}

int engine_version_number(void) { return core::supernode::Enviroment::versionNumber(); }

const char* engine_version_string(void) {
  static char buffer[32];
  std::lock_guard<std::mutex> lock(g_entryMutex);
  std::snprintf(buffer, sizeof buffer, "%s", core::supernode::Enviroment::versionText().c_str());
  return buffer;
}

}  // extern "C"

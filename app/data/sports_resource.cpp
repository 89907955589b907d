#include "app/data/sports_resource.h"

#include "app/data/current_data_repository.h"
#include "app/data/entity_metadata.h"

std::shared_ptr<SportsResourceConfiguration> SportsResourceConfiguration::configurationWithPersistentStoreURL(
    const std::string& url) {
  auto configuration = std::make_shared<SportsResourceConfiguration>();
  configuration->setPersitentStoreURL(url);
  configuration->setUsingDebugNetworkingInterface(false);
  return configuration;
}

std::shared_ptr<SportsResource> SportsResource::sharedResource() {
  static const std::shared_ptr<SportsResource> instance = std::make_shared<SportsResource>();
  return instance;
}

void SportsResource::setupWithConfiguration(const std::shared_ptr<SportsResourceConfiguration>& configuration) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    configuration_ = configuration;
  }
  if (!configuration) return;
  entity_metadata::registerEntityClasses();
  currentDataRepository()->setupWithPersistentStoreURL(configuration->persitentStoreURL());
  SportsNetworkingDataManager::shareManager()->setUseDebugNetworkingInterface(
      configuration->usingDebugNetworkingInterface());
}

std::shared_ptr<SportsResourceConfiguration> SportsResource::configuration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configuration_;
}

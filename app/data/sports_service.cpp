#include "app/data/sports_service.h"

#include "app/data/current_data_repository.h"
#include "app/data/entity_metadata.h"

SportsService::SportsService() : currentReachability_(platform::Reachability::reachabilityForInternetConnection()) {
  entity_metadata::registerEntityClasses();
}

bool SportsService::passesNetworkGate(const SportsFailureHandler& failureHandler) const {
  if (currentReachability_ && currentReachability_->currentReachabilityStatus() != platform::NotReachable) return true;
  if (failureHandler) failureHandler(SportsServiceErrorNotReachable);
  return false;
}

SportsErrorHandler SportsService::requestFailed(SportsFailureHandler failureHandler) {
  return [failureHandler = std::move(failureHandler)](const platform::Error&) {
    if (failureHandler) failureHandler(SportsServiceErrorRequestFailed);
  };
}

std::optional<std::vector<std::shared_ptr<platform::ManagedObject>>> SportsService::fetchMainObjects(
    const platform::FetchRequest& request) {
  auto repository = currentDataRepository();
  auto context = repository ? repository->mainObjectContext() : nullptr;
  if (!context) return std::nullopt;
  return context->executeFetchRequest(request);
}

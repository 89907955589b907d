#pragma once
// What the application's services share: a monitor of the internet
// connection made with the service (never started, only asked), the network
// gate built on it, and the cache reads of the main context.
//
// Every service call follows one pattern. When the call has a cache read and
// the policy is one of 2, 4, 8 and 32, the read runs on the main context
// before the call returns and goes to the cache handler; policy 2 stops
// there. Then the gate: without a connection the failure handler gets 1001
// at once and nothing is sent. Then the request: the data manager's result
// goes to the success handler unchanged, any failure to the failure handler
// as 1002. Handlers are optional. Services keep nothing between calls: a
// caller may drop one as soon as the call returns.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/data/sports_service_types.h"
#include "platform/net/reachability.h"
#include "platform/store/fetch_request.h"
#include "platform/store/managed_object.h"

class SportsService {
 public:
  SportsService();
  virtual ~SportsService() = default;
  SportsService(const SportsService&) = delete;
  SportsService& operator=(const SportsService&) = delete;

  const std::shared_ptr<platform::Reachability>& currentReachability() const { return currentReachability_; }

 protected:
  // True with a connection; otherwise reports 1001 and gives false.
  bool passesNetworkGate(const SportsFailureHandler& failureHandler) const;
  // The data manager's failures as 1002.
  static SportsErrorHandler requestFailed(SportsFailureHandler failureHandler);

  // The objects of a fetch on the main context, as T; nothing when there is
  // no store or the fetch fails.
  template <typename T>
  static std::optional<SportsList<T>> fetchMain(const platform::FetchRequest& request) {
    auto found = fetchMainObjects(request);
    if (!found) return std::nullopt;
    SportsList<T> objects;
    for (const auto& o : *found) {
      if (auto t = std::dynamic_pointer_cast<T>(o)) objects.push_back(t);
    }
    return objects;
  }

 private:
  static std::optional<std::vector<std::shared_ptr<platform::ManagedObject>>> fetchMainObjects(
      const platform::FetchRequest& request);

  std::shared_ptr<platform::Reachability> currentReachability_;
};

#pragma once
// The vocabulary of the application's data calls: results, handlers, cache
// policies and the result codes of the services.
//
// Cache policy (an integer on each cache-aware service call):
//   1  network only;
//   2  the cache read goes to the cache handler, and nothing else happens;
//   4  the cache read goes to the cache handler, then the network request
//      (8 and 32 behave the same);
//   16 network only, except that the headlines call hands its archived copy
//      to the cache handler when the request fails.
// Every other value behaves like 1: the cache is read first exactly when
// the policy is one of 2, 4, 8 and 32.
//
// Services hand their failure handler one code: 1001 when the network gate
// found no connection (no request was sent), 1002 when the request was sent
// and failed in any way (the reason stays inside the data layer). The data
// manager's failure handlers get the error itself.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

using SportsCachePolicy = long;
inline constexpr SportsCachePolicy SportsCachePolicyNetworkOnly = 1;
inline constexpr SportsCachePolicy SportsCachePolicyCacheOnly = 2;
inline constexpr SportsCachePolicy SportsCachePolicyCacheThenNetwork = 4;
inline constexpr SportsCachePolicy SportsCachePolicyNetworkElseCache = 16;

// True for the policies that read the cache first (2, 4, 8, 32).
constexpr bool sportsCachePolicyReadsCache(SportsCachePolicy policy) {
  return policy == 2 || policy == 4 || policy == 8 || policy == 32;
}

using SportsServiceErrorCode = long;
inline constexpr SportsServiceErrorCode SportsServiceErrorNotReachable = 1001;
inline constexpr SportsServiceErrorCode SportsServiceErrorRequestFailed = 1002;

// A list result; nothing (std::nullopt) where a call hands over no value.
template <typename T>
using SportsList = std::vector<std::shared_ptr<T>>;
template <typename T>
using SportsListHandler = std::function<void(const std::optional<SportsList<T>>& result)>;
// One object, or null where a call hands over no value.
template <typename T>
using SportsObjectHandler = std::function<void(const std::shared_ptr<T>& result)>;
// The whole reply envelope.
using SportsReplyHandler = std::function<void(const platform::Value& reply)>;

// Data manager failures.
using SportsErrorHandler = std::function<void(const platform::Error& error)>;
// Service failures.
using SportsFailureHandler = std::function<void(SportsServiceErrorCode code)>;

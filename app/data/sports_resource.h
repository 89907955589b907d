#pragma once
// The service locator of the application's screens. The launch sets it up
// once with a configuration (the object store's file, whether resource calls
// go to the staging host); after that the screens ask it for a service per
// call: each factory returns a new service object that the caller may drop
// as soon as its call returns.
#include <memory>
#include <mutex>
#include <string>

#include "app/data/app_service.h"
#include "app/data/match_service.h"
#include "app/data/news_service.h"
#include "app/data/sports_service_types.h"
#include "app/data/user_service.h"

class SportsResourceConfiguration {
 public:
  // The store file's URL (or path), usingDebugNetworkingInterface false.
  static std::shared_ptr<SportsResourceConfiguration> configurationWithPersistentStoreURL(const std::string& url);

  const std::string& persitentStoreURL() const { return persitentStoreURL_; }
  void setPersitentStoreURL(std::string url) { persitentStoreURL_ = std::move(url); }
  bool usingDebugNetworkingInterface() const { return usingDebugNetworkingInterface_; }
  void setUsingDebugNetworkingInterface(bool v) { usingDebugNetworkingInterface_ = v; }
  // Stored only; nothing reads it.
  SportsCachePolicy cachePolicy() const { return cachePolicy_; }
  void setCachePolicy(SportsCachePolicy policy) { cachePolicy_ = policy; }

 private:
  std::string persitentStoreURL_;
  bool usingDebugNetworkingInterface_ = false;
  SportsCachePolicy cachePolicy_ = 0;
};

class SportsResource {
 public:
  // The process's locator, made on first use (thread-safe).
  static std::shared_ptr<SportsResource> sharedResource();

  // Keeps the configuration, sets up the object store on its file and points
  // the data manager's clients at the normal or the staging hosts.
  void setupWithConfiguration(const std::shared_ptr<SportsResourceConfiguration>& configuration);
  std::shared_ptr<SportsResourceConfiguration> configuration() const;

  std::shared_ptr<NewsService> newService() const { return std::make_shared<NewsService>(); }
  std::shared_ptr<AppService> appService() const { return std::make_shared<AppService>(); }
  std::shared_ptr<MatchService> matchService() const { return std::make_shared<MatchService>(); }
  std::shared_ptr<UserService> userService() const { return std::make_shared<UserService>(); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<SportsResourceConfiguration> configuration_;
};

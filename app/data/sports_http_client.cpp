#include "app/data/sports_http_client.h"

#include "app/data/sports_service_settings.h"

const char* const kSportsServiceAPIErrorDomain = "com.arenix.component.sportsservicer.networking.api.error";

SportsResponseSerializer::SportsResponseSerializer() {
  setAcceptableContentTypes({"application/json", "text/json", "text/javascript", "text/html"});
}

SportsHTTPClient::SportsHTTPClient(std::string baseURL, platform::SessionConfiguration configuration)
    : platform::HttpSessionManager(std::move(baseURL), std::move(configuration)) {
  setRequestSerializer(std::make_shared<SportsRequestSerializer>());
  setResponseSerializer(std::make_shared<SportsResponseSerializer>());
}

std::shared_ptr<SportsHTTPClient> SportsHTTPClient::make(const std::string& host,
                                                         platform::SessionConfiguration configuration,
                                                         double timeout) {
  auto client = std::make_shared<SportsHTTPClient>(host, std::move(configuration));
  if (timeout > 0.0) client->requestSerializer()->setTimeoutInterval(timeout);
  return client;
}

std::shared_ptr<SportsHTTPClient> SportsHTTPClient::resourceClient() {
  return make(SportsServiceSettings::current().resourceHost,
              platform::SessionConfiguration::defaultSessionConfiguration(), kResourceTimeout);
}

std::shared_ptr<SportsHTTPClient> SportsHTTPClient::userClient() {
  return make(SportsServiceSettings::current().userHost, platform::SessionConfiguration::defaultSessionConfiguration(),
              0.0);
}

std::shared_ptr<SportsHTTPClient> SportsHTTPClient::debugResourceClient() {
  return make(SportsServiceSettings::current().stagingHost,
              platform::SessionConfiguration::defaultSessionConfiguration(), kResourceTimeout);
}

std::shared_ptr<SportsHTTPClient> SportsHTTPClient::debugUserClient() { return userClient(); }

std::shared_ptr<SportsHTTPClient> SportsHTTPClient::watchkitClient() {
  return make(SportsServiceSettings::current().resourceHost,
              platform::SessionConfiguration::backgroundSessionConfiguration(kWatchkitSessionIdentifier), 0.0);
}

std::optional<platform::Error> SportsHTTPClient::transportErrorWithResponse(const platform::Value& response) {
  if (!response.isObject()) {
    // No envelope at all (an array, a bare value or nothing): a failure.
    platform::Value info = platform::Value::object();
    info.set("description", platform::Value::null());
    info.set("localizedReason", platform::Value::null());
    return platform::Error(kSportsServiceAPIErrorDomain, 0, info);
  }
  const int32_t result = response["result"].intValue();
  if (result == 1) return std::nullopt;
  auto asCame = [](const platform::Value& v) { return v.isAbsent() ? platform::Value::null() : v; };
  platform::Value info = platform::Value::object();
  info.set("description", asCame(response["msgs"]));
  info.set("localizedReason", asCame(response["data"]));
  return platform::Error(kSportsServiceAPIErrorDomain, result, info);
}

platform::HttpSessionManager::Success SportsHTTPClient::checked(Success success, Failure failure) const {
  return [success = std::move(success), failure = std::move(failure)](const std::shared_ptr<platform::HttpTask>& task,
                                                                     const platform::Value& reply) {
    if (auto error = transportErrorWithResponse(reply); error && failure) {
      failure(task, *error);
      return;
    }
    if (success) success(task, reply);
  };
}

std::shared_ptr<platform::HttpTask> SportsHTTPClient::GET(const std::string& path,
                                                          const platform::Parameters& parameters, Success success,
                                                          Failure failure) {
  auto wrapped = checked(std::move(success), failure);
  return platform::HttpSessionManager::GET(path, parameters, std::move(wrapped), std::move(failure));
}

std::shared_ptr<platform::HttpTask> SportsHTTPClient::POST(const std::string& path,
                                                           const platform::Parameters& parameters, Success success,
                                                           Failure failure) {
  auto wrapped = checked(std::move(success), failure);
  return platform::HttpSessionManager::POST(path, parameters, std::move(wrapped), std::move(failure));
}

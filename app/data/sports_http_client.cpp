#include "app/data/sports_http_client.h"

#include "app/data/sports_service_settings.h"
#include "platform/foundation/log.h"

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
  configuration.timeoutIntervalForResource = SportsServiceSettings::current().requestDeadline;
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

namespace {

// Why a request failed, for the log: the service's result, or the HTTP
// layer's description (status, bound reached, parse error, time-out …).
std::string causeOf(const platform::Error& error) {
  if (error.domain == kSportsServiceAPIErrorDomain) return "the service answered result " + std::to_string(error.code);
  return error.localizedDescription() + " (" + error.domain + " " + std::to_string(error.code) + ")";
}

}  // namespace

platform::HttpSessionManager::Failure SportsHTTPClient::logged(const std::string& method, const std::string& path,
                                                               Failure failure) {
  return [method, path, failure = std::move(failure)](const std::shared_ptr<platform::HttpTask>& task,
                                                      const platform::Error& error) {
    if (!error.userInfo[platform::kHttpErrorLoggedKey].boolValue()) {
      platform::logLine("SportsHTTPClient: " + method + " " + path + " failed: " + causeOf(error));
    }
    if (failure) failure(task, error);
  };
}

platform::HttpSessionManager::Success SportsHTTPClient::checked(Success success, Failure failure,
                                                                 Failure loggedFailure) const {
  return [success = std::move(success), failure = std::move(failure), loggedFailure = std::move(loggedFailure)](
             const std::shared_ptr<platform::HttpTask>& task, const platform::Value& reply) {
    if (auto error = transportErrorWithResponse(reply); error && failure) {
      loggedFailure(task, *error);
      return;
    }
    if (success) success(task, reply);
  };
}

std::shared_ptr<platform::HttpTask> SportsHTTPClient::GET(const std::string& path,
                                                          const platform::Parameters& parameters, Success success,
                                                          Failure failure) {
  auto onFailure = logged("GET", path, failure);
  auto wrapped = checked(std::move(success), std::move(failure), onFailure);
  return platform::HttpSessionManager::GET(path, parameters, std::move(wrapped), std::move(onFailure));
}

std::shared_ptr<platform::HttpTask> SportsHTTPClient::POST(const std::string& path,
                                                           const platform::Parameters& parameters, Success success,
                                                           Failure failure) {
  auto onFailure = logged("POST", path, failure);
  auto wrapped = checked(std::move(success), std::move(failure), onFailure);
  return platform::HttpSessionManager::POST(path, parameters, std::move(wrapped), std::move(onFailure));
}

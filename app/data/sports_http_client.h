#pragma once
// The application's road to the sports service: HTTP clients by role, each a
// session manager on one of the service's hosts, and the envelope check that
// every reply passes before a caller sees it.
//
// Every reply body is an envelope {"result", "msgs", "data"}; "result" read
// as a 32-bit integer (a text by its leading digits, missing or non-numeric
// as 0) is 1 on success. Any other value becomes the sports-service API
// error: domain kSportsServiceAPIErrorDomain, code = result, user information
// {"description": msgs, "localizedReason": data} as they came (JSON null when
// a member is missing). A reply that is JSON but not an object is a failure
// with code 0 and both entries null. Handlers run on the main loop, or on the
// client's completion queue when one is set. Every failed request writes one
// log line with its path and cause (HTTP status, bound reached, parse error,
// time-out, the service's result).
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/net/http_session_manager.h"

extern const char* const kSportsServiceAPIErrorDomain;  // "com.arenix.component.sportsservicer.networking.api.error"

// The plain request serializer: GET parameters in the query, POST parameters
// in an "application/x-www-form-urlencoded" body.
class SportsRequestSerializer : public platform::HttpRequestSerializer {};

// The JSON response serializer that also accepts "text/html".
class SportsResponseSerializer : public platform::JsonResponseSerializer {
 public:
  SportsResponseSerializer();
};

class SportsHTTPClient : public platform::HttpSessionManager {
 public:
  // Each call builds a new client of its role.
  static std::shared_ptr<SportsHTTPClient> resourceClient();       // resource host, 20 s time-out
  static std::shared_ptr<SportsHTTPClient> userClient();           // user host
  static std::shared_ptr<SportsHTTPClient> debugResourceClient();  // staging host, 20 s time-out
  static std::shared_ptr<SportsHTTPClient> debugUserClient();      // user host
  // Resource host on a background session; nothing in the application calls it.
  static std::shared_ptr<SportsHTTPClient> watchkitClient();

  static constexpr double kResourceTimeout = 20.0;
  static constexpr const char* kWatchkitSessionIdentifier =
      "com.arenix.components.sportsservicer.watchkit.backgroundSessionIdentifeir";

  SportsHTTPClient(std::string baseURL, platform::SessionConfiguration configuration);

  // The reply reaches success whole (envelope included) when the envelope
  // reports success; a failure envelope reaches failure as the sports-service
  // API error (or success, unchanged, when no failure handler is given);
  // transport failures reach failure as the HTTP layer's error.
  std::shared_ptr<platform::HttpTask> GET(const std::string& path, const platform::Parameters& parameters,
                                          Success success, Failure failure) override;
  std::shared_ptr<platform::HttpTask> POST(const std::string& path, const platform::Parameters& parameters,
                                           Success success, Failure failure) override;

  // The sports-service API error for a parsed reply, or nothing when the
  // envelope reports success.
  static std::optional<platform::Error> transportErrorWithResponse(const platform::Value& response);

 private:
  static std::shared_ptr<SportsHTTPClient> make(const std::string& host, platform::SessionConfiguration configuration,
                                                double timeout);
  // failure decides whether a failure envelope is a failure; loggedFailure
  // reports it.
  Success checked(Success success, Failure failure, Failure loggedFailure) const;
  static Failure logged(const std::string& method, const std::string& path, Failure failure);
};

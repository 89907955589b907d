/*
 * Fetches the texts of the upgrade alert and shows it, falling back to fixed texts so that the
 * user gets an alert even when the fetch fails. Each path ends in showPrompt, and an absent Value
 * passed to it stands for "no answer".
 */
#include "app/views/vx_upgrade_prompt.h"

#include <memory>
#include <optional>
#include <string>

#include "app/data/sports_service_settings.h"
#include "app/views/vx_alert_view.h"
#include "app/views/vx_globle_variate.h"
#include "platform/foundation/value.h"
#include "platform/net/http_session.h"

namespace {

// The prompt's document is three short texts.
constexpr size_t kPromptAnswerMaxBytes = 64 * 1024;

// Created on the first call and shared by later ones, so the time-out and the body limit are set
// in one place.
std::shared_ptr<platform::HttpSession> promptSession() {
  static const auto session = [] {
    platform::SessionConfiguration configuration = platform::SessionConfiguration::defaultSessionConfiguration();
    configuration.timeoutIntervalForRequest = VXUpgradePrompt::kFetchTimeout;
    configuration.maximumBodyBytes = kPromptAnswerMaxBytes;
    return platform::HttpSession::create(configuration);
  }();
  return session;
}

// The fallback works key by key: {"data":{"title":"X"}} shows X as the title with the fixed
// content and button name.
std::string promptText(const platform::Value& answer, const char* keyPath, const char* fixed) {
  return answer.valueForKeyPath(keyPath).stringValue().value_or(fixed);
}

void showPrompt(const platform::Value& answer) {
  VXAlertView::showMessage(promptText(answer, "data.title", VXUpgradePrompt::kFixedTitle),
                           promptText(answer, "data.content", VXUpgradePrompt::kFixedContent),
                           promptText(answer, "data.buttonName", VXUpgradePrompt::kFixedButtonName));
}

}  // namespace

void VXUpgradePrompt::show() {
  if (VXGlobleVariate::sharedInstance().networkStatus() == VXGlobleVariate::kNetworkNone) {
    // With no network a request could only delay the alert, so the fixed texts are shown directly.
    showPrompt(platform::Value());
    return;
  }
  platform::HttpRequest request;
  request.url = SportsServiceSettings::current().stagingHost + kPath;
  request.timeoutInterval = kFetchTimeout;
  promptSession()->dataTask(std::move(request),
                            [](const std::shared_ptr<platform::HttpTask>&,
                               const std::optional<platform::HttpResponse>& response, const std::string& body,
                               const std::optional<platform::Error>& error) {
                              std::optional<platform::Value> answer;
                              // The status is checked before the body is parsed, so a 404 whose
                              // body is valid JSON still gives the fixed texts.
                              if (!error && response && response->statusCode >= 200 && response->statusCode < 300) {
                                answer = platform::Value::parseJson(body);
                              }
                              showPrompt(answer ? *answer : platform::Value());
                            });
}

#include "platform/app/social_service.h"

#include <mutex>

#include "platform/foundation/environment.h"
#include "platform/net/http_session.h"
#include "platform/net/url.h"
#include "platform/runloop/dispatch_queue.h"

namespace platform {
namespace {

std::mutex socialSettingsMutex;
std::optional<SocialServiceSettings>& installedSocialSettings() {
  static auto* settings = new std::optional<SocialServiceSettings>();
  return *settings;
}

// A profile and its tokens are small.
constexpr size_t kSocialAnswerMaxBytes = 256 * 1024;

Error socialError(int64_t code, const std::string& description) {
  Value info = Value::object();
  info.set("description", description);
  return Error(SocialService::kErrorDomain, code, info);
}

std::string socialText(const Value& value) {
  if (value.isString() || value.isNumber()) return value.textForm();
  return "";
}

}  // namespace

SocialUserAnswer SocialService::readUserAnswer(const std::optional<std::string>& text) {
  SocialUserAnswer outcome;
  std::optional<Value> answer;
  if (text) answer = Value::parseJson(*text);
  if (!answer || !answer->isObject()) {
    outcome.error = socialError(SocialService::kErrorNoAnswer, "the social service gave no answer");
    return outcome;
  }
  const std::string state = (*answer)["state"].stringValue().value_or("");
  if (state == "success") {
    outcome.result = true;
    outcome.user.uid = socialText((*answer)["uid"]);
    outcome.user.token = socialText((*answer)["token"]);
    const Value profile = (*answer)["profile"];
    if (profile.isObject()) outcome.user.rawData = profile;
  } else if (state == "cancel") {
    outcome.error = socialError(SocialService::kErrorCancelled, "the user cancelled the authorisation");
  } else {
    const Value code = (*answer)["code"];
    outcome.error = socialError(code.json().is_number_integer() ? code.integerValue() : SocialService::kErrorFailed,
                                (*answer)["message"].stringValue().value_or("the authorisation failed"));
  }
  return outcome;
}

SocialServiceSettings SocialServiceSettings::current() {
  {
    std::lock_guard<std::mutex> lock(socialSettingsMutex);
    if (installedSocialSettings()) return *installedSocialSettings();
  }
  SocialServiceSettings settings;
  const Bundle& bundle = Bundle::mainBundle();
  if (auto host = bundle.objectForInfoDictionaryKey("SocialServiceHost").stringValue(); host && !host->empty()) {
    settings.host = *host;
  }
  for (const Value& platform : bundle.objectForInfoDictionaryKey("SocialInstalledPlatforms").elements()) {
    if (platform.isNumber()) settings.installedPlatforms.insert(platform.intValue());
  }
  return settings;
}

void SocialServiceSettings::install(const std::optional<SocialServiceSettings>& settings) {
  std::lock_guard<std::mutex> lock(socialSettingsMutex);
  installedSocialSettings() = settings;
}

SocialService::SocialService() {
  SessionConfiguration configuration = SessionConfiguration::defaultSessionConfiguration();
  configuration.timeoutIntervalForRequest = kRequestTimeout;
  configuration.maximumBodyBytes = kSocialAnswerMaxBytes;
  session_ = HttpSession::create(configuration);
  queue_ = std::make_unique<DispatchQueue>("platform.social");
}

SocialService::~SocialService() = default;

SocialService& SocialService::shared() {
  static SocialService* const service = new SocialService();
  return *service;
}

bool SocialService::isClientInstalled(int platform) const {
  return SocialServiceSettings::current().installedPlatforms.count(platform) != 0;
}

void SocialService::getUserInfo(int platform, const SocialAuthOptions& options, UserCompletion completion) {
  Value follow = Value::object();
  for (const auto& [target, account] : options.followAccounts) follow.set(std::to_string(target), account);
  Value arguments = Value::object();
  arguments.set("platform", platform);
  arguments.set("autoAuthorize", options.autoAuthorize);
  arguments.set("allowCallback", options.allowCallback);
  arguments.set("viewStyle", options.viewStyle);
  arguments.set("followAccounts", follow);
  record("getUserInfo", arguments);

  HttpRequest request;
  request.url = SocialServiceSettings::current().host + kUserPath + "?" +
                queryString({{"platform", std::to_string(platform)}});
  request.timeoutInterval = kRequestTimeout;
  DispatchQueue* queue = queue_.get();
  session_->dataTask(std::move(request), [queue, completion = std::move(completion)](
                                             const std::shared_ptr<HttpTask>&,
                                             const std::optional<HttpResponse>& response, const std::string& body,
                                             const std::optional<Error>& error) {
    const bool answered = !error && response && response->statusCode >= 200 && response->statusCode < 300;
    const SocialUserAnswer outcome = readUserAnswer(answered ? std::optional<std::string>(body) : std::nullopt);
    queue->async([completion, outcome] {
      if (completion) completion(outcome.result, outcome.user, outcome.error);
    });
  });
}

void SocialService::cancelAuthorization(int platform) {
  Value arguments = Value::object();
  arguments.set("platform", platform);
  record("cancelAuthorization", arguments);
}

}  // namespace platform

/*
 * Fetches user profiles and posts shares through a social service over HTTP, recording each call
 * before its request is made. The answer's JSON is read into a state and an error, and the
 * completion then runs on the service's own dispatch queue. Settings come from an installed
 * override or else from the main bundle, and are read afresh for each use. A share calls its
 * completion twice, at the beginning and at the end, while a profile request calls it once.
 */
#include "platform/app/social_service.h"

#include <cctype>
#include <map>
#include <mutex>

#include "platform/foundation/environment.h"
#include "platform/net/http_session.h"
#include "platform/net/url.h"
#include "platform/runloop/dispatch_queue.h"
#include "platform/ui/image.h"

namespace platform {
namespace {

std::mutex socialSettingsMutex;
// Holds nothing until install gives it settings. Callers must hold socialSettingsMutex while they
// use the returned reference.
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
  // An identifier may arrive as text or as a number. Other types, and a missing member, give empty
  // text and not an error.
  if (value.isString() || value.isNumber()) return value.textForm();
  return "";
}

// An answer object with its "state": nothing more for "success", else the
// error of a cancellation or a failure (or of no readable answer).
struct SocialStateAnswer {
  Value answer = Value::object();
  // Set only together with error, so a test of error alone is enough to tell success from the
  // rest.
  bool cancelled = false;
  std::optional<Error> error;
};

// No text, text that does not parse and JSON that is not an object all end as kErrorNoAnswer.
// After that "state" decides: "success" leaves error empty, "cancel" sets the flag and an error,
// and anything else, a missing state included, is a failure.
SocialStateAnswer readSocialStateAnswer(const std::optional<std::string>& text, const char* cancelled,
                                        const char* failed) {
  SocialStateAnswer outcome;
  std::optional<Value> answer;
  if (text) answer = Value::parseJson(*text);
  if (!answer || !answer->isObject()) {
    outcome.error = socialError(SocialService::kErrorNoAnswer, "the social service gave no answer");
    return outcome;
  }
  outcome.answer = *answer;
  const std::string state = (*answer)["state"].stringValue().value_or("");
  if (state == "success") return outcome;
  if (state == "cancel") {
    outcome.cancelled = true;
    outcome.error = socialError(SocialService::kErrorCancelled, cancelled);
  } else {
    const Value code = (*answer)["code"];
    // The service's own code and message are preferred, each with its own fallback:
    // {"state":"fail","code":7} gives code 7 with the caller's failure text, and a code that is
    // not a whole number gives kErrorFailed.
    outcome.error = socialError(code.json().is_number_integer() ? code.integerValue() : SocialService::kErrorFailed,
                                (*answer)["message"].stringValue().value_or(failed));
  }
  return outcome;
}

Value socialImageRecord(const SocialImageAttachment& image) {
  Value record = Value::object();
  // A named image is recorded by its name. One made from data is recorded by its byte count and
  // pixel size, so the picture itself stays out of the list of calls.
  if (!image.name.empty()) {
    record.set("name", image.name);
  } else {
    record.set("jpegBytes", static_cast<int64_t>(image.jpeg.size()));
    record.set("width", static_cast<int64_t>(image.pixelWidth));
    record.set("height", static_cast<int64_t>(image.pixelHeight));
  }
  return record;
}

}  // namespace

SocialUserAnswer SocialService::readUserAnswer(const std::optional<std::string>& text) {
  SocialUserAnswer outcome;
  const SocialStateAnswer read =
      readSocialStateAnswer(text, "the user cancelled the authorisation", "the authorisation failed");
  // A cancellation carries an error as well, so it also leaves here, before any user data is
  // filled in.
  if (read.error) {
    outcome.error = read.error;
    return outcome;
  }
  outcome.result = true;
  outcome.user.uid = socialText(read.answer["uid"]);
  outcome.user.token = socialText(read.answer["token"]);
  const Value profile = read.answer["profile"];
  // A profile of another type is passed over, and the authorisation still counts as a success.
  if (profile.isObject()) outcome.user.rawData = profile;
  return outcome;
}

SocialShareAnswer SocialService::readShareAnswer(const std::optional<std::string>& text) {
  SocialShareAnswer outcome;
  const SocialStateAnswer read = readSocialStateAnswer(text, "the user cancelled the share", "the share failed");
  outcome.error = read.error;
  // Cancellation has to be told apart by its flag, because error is set for it just as for a
  // failure.
  if (!read.error) {
    outcome.state = SocialShareStateSuccess;
  } else if (read.cancelled) {
    outcome.state = SocialShareStateCancel;
  } else {
    outcome.state = SocialShareStateFail;
  }
  return outcome;
}

std::optional<SocialImageAttachment> SocialImageAttachment::imageWithJPEGData(const std::string& jpeg) {
  // Decoding proves that the data is a picture and yields its size. The bytes kept are those
  // given, not a new encoding.
  const auto picture = Image::imageWithJPEGData(jpeg);
  if (!picture) return std::nullopt;
  SocialImageAttachment image;
  image.jpeg = jpeg;
  image.pixelWidth = picture->pixelWidth();
  image.pixelHeight = picture->pixelHeight();
  return image;
}

SocialImageAttachment SocialImageAttachment::imageNamed(const std::string& name) {
  SocialImageAttachment image;
  image.name = name;
  return image;
}

SocialServiceSettings SocialServiceSettings::current() {
  {
    std::lock_guard<std::mutex> lock(socialSettingsMutex);
    // Installed settings win as a whole: no member is filled in from the bundle. The lock ends
    // with this block, so the bundle is read without it.
    if (installedSocialSettings()) return *installedSocialSettings();
  }
  SocialServiceSettings settings;
  const Bundle& bundle = Bundle::mainBundle();
  // A missing, empty or non-text host leaves the one that SocialServiceSettings starts with.
  if (auto host = bundle.objectForInfoDictionaryKey("SocialServiceHost").stringValue(); host && !host->empty()) {
    settings.host = *host;
  }
  for (const Value& platform : bundle.objectForInfoDictionaryKey("SocialInstalledPlatforms").elements()) {
    if (platform.isNumber()) settings.installedPlatforms.insert(platform.intValue());
  }
  for (const Value& scheme : bundle.objectForInfoDictionaryKey("SocialCallbackSchemes").elements()) {
    auto text = scheme.stringValue();
    if (!text || text->empty()) continue;
    std::string lower = *text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    settings.callbackSchemes.insert(lower);
  }
  return settings;
}

void SocialServiceSettings::install(const std::optional<SocialServiceSettings>& settings) {
  std::lock_guard<std::mutex> lock(socialSettingsMutex);
  // Passing std::nullopt removes the override, and current goes back to the bundle.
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

void SocialService::registerApp(const std::string& appKey) {
  (void)appKey;
  // Only the fact of the call is recorded; the key is neither stored nor put in the arguments.
  record("registerApp");
}

void SocialService::connectPlatform(int platform, const std::string& appId, const std::string& redirectUri) {
  Value arguments = Value::object();
  arguments.set("platform", platform);
  arguments.set("appId", appId);
  arguments.set("redirectUri", redirectUri);
  record("connectPlatform", arguments);
}

// Returns the part before the first colon in lower case, or empty text if it is no valid scheme.
// It must start with a letter and go on with letters, digits, '+', '-' or '.': "Ab1:x" gives
// "ab1", while "1a:x", ":x" and "abc" give "".
std::string SocialService::urlScheme(const std::string& url) {
  const size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    const bool allowed = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!allowed) return "";
    scheme += static_cast<char>(std::tolower(c));
  }
  return scheme;
}

bool SocialService::isCallbackURL(const std::string& url) {
  const std::string scheme = urlScheme(url);
  // The empty test keeps a URL without a valid scheme from ever matching, whatever the settings
  // hold.
  return !scheme.empty() && SocialServiceSettings::current().callbackSchemes.count(scheme) != 0;
}

bool SocialService::handleOpenURL(const std::string& url, const std::string& sourceApplication,
                                  const Value& annotation,
                                  const std::shared_ptr<SocialURLResponseDelegate>& responseDelegate) {
  (void)annotation;
  Value arguments = Value::object();
  // Of the URL only the scheme is recorded. The delegate is noted as given or not given and is not
  // called here; the return value tells whether the scheme is one of the callback schemes.
  arguments.set("scheme", urlScheme(url));
  arguments.set("sourceApplication", sourceApplication);
  arguments.set("responseDelegate", responseDelegate != nullptr);
  record("handleOpenURL", arguments);
  return isCallbackURL(url);
}

SocialService& SocialService::shared() {
  static SocialService* const service = new SocialService();
  return *service;
}

bool SocialService::isClientInstalled(int platform) const {
  return SocialServiceSettings::current().installedPlatforms.count(platform) != 0;
}

void SocialService::getUserInfo(int platform, const SocialAuthOptions& options, UserCompletion completion) {
  Value follow = Value::object();
  // Object keys are text, so a platform number becomes a key: 1 is stored under "1".
  for (const auto& [target, account] : options.followAccounts) follow.set(std::to_string(target), account);
  Value arguments = Value::object();
  arguments.set("platform", platform);
  arguments.set("autoAuthorize", options.autoAuthorize);
  arguments.set("allowCallback", options.allowCallback);
  arguments.set("viewStyle", options.viewStyle);
  arguments.set("followAccounts", follow);
  record("getUserInfo", arguments);

  HttpRequest request;
  // The request carries only the platform number; the authorisation options go into the record
  // alone.
  request.url = SocialServiceSettings::current().host + kUserPath + "?" +
                queryString({{"platform", std::to_string(platform)}});
  request.timeoutInterval = kRequestTimeout;
  // The callback holds this raw pointer, so the service has to outlive its requests. The shared
  // one does, as it is never deleted.
  DispatchQueue* queue = queue_.get();
  session_->dataTask(std::move(request), [queue, completion = std::move(completion)](
                                             const std::shared_ptr<HttpTask>&,
                                             const std::optional<HttpResponse>& response, const std::string& body,
                                             const std::optional<Error>& error) {
    // Only a status from 200 to 299 without an error counts as an answer. For a 404 the body is
    // ignored and the outcome is kErrorNoAnswer.
    const bool answered = !error && response && response->statusCode >= 200 && response->statusCode < 300;
    const SocialUserAnswer outcome = readUserAnswer(answered ? std::optional<std::string>(body) : std::nullopt);
    queue->async([completion, outcome] {
      if (completion) completion(outcome.result, outcome.user, outcome.error);
    });
  });
}

void SocialService::shareContent(int platform, const SocialShareContent& content, bool statusBarTips,
                                 ShareCompletion completion) {
  share("share", kSharePath, platform, content, Value::object(), statusBarTips, std::move(completion));
}

void SocialService::shareContentViaWeb(int platform, const SocialShareContent& content,
                                       const SocialAuthOptions& options, bool statusBarTips,
                                       ShareCompletion completion) {
  Value follow = Value::object();
  for (const auto& [target, account] : options.followAccounts) follow.set(std::to_string(target), account);
  // Starts the record with the options; share adds the content to the same object, so the call
  // leaves one entry, not two.
  Value recorded = Value::object();
  recorded.set("autoAuthorize", options.autoAuthorize);
  recorded.set("allowCallback", options.allowCallback);
  recorded.set("viewStyle", options.viewStyle);
  recorded.set("followAccounts", follow);
  share("shareWeb", kWebSharePath, platform, content, std::move(recorded), statusBarTips, std::move(completion));
}

// Both public share methods end here. The call is recorded and the beginning reported; then either
// a missing client application ends the share at once, or the content is posted as a form and the
// answer ends it. The completion's last argument is false for the beginning and true for the end.
void SocialService::share(const char* operation, const char* path, int platform, const SocialShareContent& content,
                          Value recorded, bool statusBarTips, ShareCompletion completion) {
  recorded.set("platform", platform);
  recorded.set("text", content.text);
  recorded.set("title", content.title);
  recorded.set("url", content.url);
  recorded.set("mediaType", content.mediaType);
  if (content.image) recorded.set("image", socialImageRecord(*content.image));
  recorded.set("statusBarTips", statusBarTips);
  record(operation, recorded);

  DispatchQueue* queue = queue_.get();
  // Queued ahead of every end report. That the beginning arrives first rests on this and on the
  // queue running its blocks in order.
  queue->async([completion, platform] {
    if (completion) completion(platform, SocialShareStateBegin, Value::object(), std::nullopt, false);
  });
  // Ends a share that was sent. The text is parsed a second time because readShareAnswer returns
  // only state and error, while the completion also gets the whole answer object; that object
  // stays empty if there is no readable answer.
  const auto report = [queue, completion, platform](const std::optional<std::string>& text) {
    const SocialShareAnswer answer = readShareAnswer(text);
    Value info = Value::object();
    if (text) {
      if (auto parsed = Value::parseJson(*text); parsed && parsed->isObject()) info = *parsed;
    }
    queue->async([completion, platform, answer, info] {
      if (completion) completion(platform, answer.state, info, answer.error, true);
    });
  };
  // One copy serves both the installed check and the host, so an install in between cannot mix two
  // sets of settings.
  const SocialServiceSettings settings = SocialServiceSettings::current();
  // The WeChat timeline is shared through the WeChat application.
  const int application = platform == SocialPlatformWeChatTimeline ? SocialPlatformWeChatSession : platform;
  // Made a std::string so that characters are compared, not pointer addresses. A share through the
  // web has another path and skips this check.
  if (std::string(path) == kSharePath && !settings.installedPlatforms.count(application)) {
    queue->async([completion, platform] {
      if (completion) {
        completion(platform, SocialShareStateFail, Value::object(),
                   socialError(kErrorNotInstalled, "the platform's client application is not installed"), true);
      }
    });
    return;
  }

  std::map<std::string, std::string> form;
  const auto put = [&form](const char* key, const std::string& value) {
    // Empty values are left out, so a share without a title sends no "title" field at all.
    if (!value.empty()) form[key] = value;
  };
  put("text", content.text);
  put("title", content.title);
  put("url", content.url);
  put("mediaType", std::to_string(content.mediaType));
  if (content.image) {
    // An image from imageNamed has no data and one from imageWithJPEGData has no name, so put
    // drops the empty one of the two fields.
    put("image", content.image->jpeg);
    put("imageName", content.image->name);
  }
  put("statusBarTips", statusBarTips ? "1" : "0");

  HttpRequest request;
  request.method = "POST";
  request.url = settings.host + path + "?" + queryString({{"platform", std::to_string(platform)}});
  request.setValueForHTTPHeaderField("application/x-www-form-urlencoded", "Content-Type");
  // The helper that builds the URL's query also builds the body, in the form that the Content-Type
  // above announces.
  request.body = queryString(form);
  request.timeoutInterval = kRequestTimeout;
  // Copies report, which itself holds copies of the completion and platform, so nothing here
  // refers to locals of share once it has returned.
  session_->dataTask(std::move(request), [report](const std::shared_ptr<HttpTask>&,
                                                  const std::optional<HttpResponse>& response,
                                                  const std::string& body, const std::optional<Error>& error) {
    const bool answered = !error && response && response->statusCode >= 200 && response->statusCode < 300;
    report(answered ? std::optional<std::string>(body) : std::nullopt);
  });
}

void SocialService::cancelAuthorization(int platform) {
  Value arguments = Value::object();
  arguments.set("platform", platform);
  // The record is the only effect: no request is made and nothing in the service changes.
  record("cancelAuthorization", arguments);
}

}  // namespace platform

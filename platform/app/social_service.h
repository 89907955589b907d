#pragma once
// The social-sharing service's client, as a stand-in of our own: whether a
// platform's client application is installed, signing the user in on a
// platform (authorise, then fetch the user's information), cancelling a
// platform's authorisation, and sharing a content object through the
// platform's client application or through the service's own web interface.
// Every call is recorded (sdk_call_recorder.h).
//
// Platform numbers: 1 Sina Weibo, 6 QQ (sign-in), 22 WeChat chat, 23 WeChat
// timeline, 24 QQ (sharing and the installed-application check).
//
// Installed applications come from SocialServiceSettings (none by default).
// Signing in asks the settings' host:
//
//   GET "/oauth/user?platform=<number>" ->
//     {"state": "success", "uid": …, "token": …, "profile": {…}}
//     {"state": "cancel"}
//     {"state": "fail", "code": <integer>, "message": …}
//
// and reports on a thread of its own, as a real one may: callers hop to the
// main loop before touching anything of theirs. A failed request, a time-out
// or an answer that cannot be read reports a failure. The token and the
// profile are never logged or recorded.
//
// Sharing posts the content as a form to "/share?platform=<number>" (through
// the client application, which must be installed: WeChat's for the WeChat
// timeline) or "/share/web?platform=
// <number>" (the web interface): "text", "title", "url", "mediaType", the
// image as "image" (JPEG bytes) or "imageName" (a picture of the
// application's own), and "statusBarTips" ("1" or "0"); empty fields are
// left out. The answer is {"state": "success"}, {"state": "cancel"} or
// {"state": "fail", "code": …, "message": …}. A share reports begin (state
// 0) at once, then success (1), failure (2, with an error) or cancellation
// (3) with the end flag set, in that order, on the service's thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/app/sdk_call_recorder.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform {

class DispatchQueue;
class HttpSession;

enum SocialPlatform : int {
  SocialPlatformSinaWeibo = 1,
  SocialPlatformQQ = 6,
  SocialPlatformWeChatSession = 22,
  SocialPlatformWeChatTimeline = 23,
  SocialPlatformQQShare = 24,
};

// Where the social-sharing service lives and which platforms' client
// applications are installed. The values come from the main bundle's
// information dictionary ("SocialServiceHost"; "SocialInstalledPlatforms",
// an array of platform numbers) and fall back to a host under ".invalid" and
// none installed. The URL schemes under which the platforms' client
// applications call the application back after a sign-in or a share
// ("SocialCallbackSchemes", an array of texts) default to none.
// Tests install their own values.
struct SocialServiceSettings {
  std::string host = "http://social.invalid";
  std::set<int> installedPlatforms;
  // Lower-case.
  std::set<std::string> callbackSchemes;

  static SocialServiceSettings current();
  static void install(const std::optional<SocialServiceSettings>& settings);
};

// The service's own authorisation options (kept and recorded, not sent).
struct SocialAuthOptions {
  bool autoAuthorize = true;
  bool allowCallback = true;
  int viewStyle = 2;
  // Accounts to follow, by platform.
  std::map<int, std::string> followAccounts;
};

struct SocialUserInfo {
  std::string uid;
  std::string token;
  Value rawData = Value::object();  // the platform's profile
};

// An image for a share: JPEG bytes that decode as a picture, or the name of
// one of the application's own pictures.
struct SocialImageAttachment {
  std::string jpeg;
  size_t pixelWidth = 0;
  size_t pixelHeight = 0;
  std::string name;

  // Nothing when the bytes do not decode as a JPEG picture.
  static std::optional<SocialImageAttachment> imageWithJPEGData(const std::string& jpeg);
  static SocialImageAttachment imageNamed(const std::string& name);
};

// A content object to share. defaultText and description are kept and
// recorded, not sent.
struct SocialShareContent {
  std::string text;
  std::string defaultText;
  std::optional<SocialImageAttachment> image;
  std::string title;
  std::string url;
  std::string description;
  int mediaType = 0;  // 2 a link, 4 a video
};

enum SocialShareState : int {
  SocialShareStateBegin = 0,
  SocialShareStateSuccess = 1,
  SocialShareStateFail = 2,
  SocialShareStateCancel = 3,
};

// What an answer of a share request says: success, or cancel or fail with
// an error.
struct SocialShareAnswer {
  SocialShareState state = SocialShareStateFail;
  std::optional<Error> error;  // set exactly when state is fail or cancel
};

// What an answer of the user request says.
struct SocialUserAnswer {
  bool result = false;
  SocialUserInfo user;
  std::optional<Error> error;  // set exactly when result is false
};

// What the URL handler tells of a platform's answer; every operation is
// optional.
class SocialURLResponseDelegate {
 public:
  virtual ~SocialURLResponseDelegate() = default;
  virtual void onResponse(const Value& response) { (void)response; }
};

class SocialService : public SdkCallRecorder {
 public:
  static inline const char* const kErrorDomain = "platform.social";
  static constexpr int64_t kErrorFailed = -1;
  static constexpr int64_t kErrorCancelled = -2;
  static constexpr int64_t kErrorNoAnswer = -3;
  static constexpr double kRequestTimeout = 30.0;
  static constexpr int64_t kErrorNotInstalled = -4;
  static inline const char* const kUserPath = "/oauth/user";
  static inline const char* const kSharePath = "/share";
  static inline const char* const kWebSharePath = "/share/web";

  using UserCompletion =
      std::function<void(bool result, const SocialUserInfo& userInfo, const std::optional<Error>& error)>;

  // platform, state, share information (the answer), error, end flag.
  using ShareCompletion = std::function<void(int platform, SocialShareState state, const Value& info,
                                             const std::optional<Error>& error, bool end)>;

  static SocialService& shared();

  bool isClientInstalled(int platform) const;
  // Recorded as "getUserInfo" {platform, autoAuthorize, allowCallback,
  // viewStyle, followAccounts}.
  void getUserInfo(int platform, const SocialAuthOptions& options, UserCompletion completion);
  // Recorded as "cancelAuthorization" {platform}.
  void cancelAuthorization(int platform);

  // Shares through the platform's client application. Recorded as "share"
  // {platform, text, title, url, mediaType, image, statusBarTips}, image
  // being {name} or {jpegBytes, width, height} (no image: absent).
  void shareContent(int platform, const SocialShareContent& content, bool statusBarTips, ShareCompletion completion);
  // Shares through the service's web interface, authorising the user in a
  // web page when needed. Recorded as "shareWeb" with the options as well.
  void shareContentViaWeb(int platform, const SocialShareContent& content, const SocialAuthOptions& options,
                          bool statusBarTips, ShareCompletion completion);

  // Registering the application and connecting platforms, with ids only
  // (no platform secret lives in the application). Recorded as
  // "registerApp" (the key is not recorded) and "connectPlatform"
  // {platform, appId, redirectUri}.
  void registerApp(const std::string& appKey);
  void connectPlatform(int platform, const std::string& appId, const std::string& redirectUri = "");
  // The URL handler: a URL under one of the callback schemes is the
  // service's, and true is answered; any other URL is not. Recorded as
  // "handleOpenURL" {scheme, sourceApplication, responseDelegate (whether one
  // was given)}; the URL itself may carry an authorisation code and is not
  // recorded.
  bool handleOpenURL(const std::string& url, const std::string& sourceApplication, const Value& annotation,
                     const std::shared_ptr<SocialURLResponseDelegate>& responseDelegate);
  // The URL's scheme, lower-case ("" when it has none).
  static std::string urlScheme(const std::string& url);
  // Whether the URL's scheme is one of the callback schemes.
  static bool isCallbackURL(const std::string& url);

  // Reads an answer text of the user request (nothing: no answer came).
  static SocialUserAnswer readUserAnswer(const std::optional<std::string>& text);
  // Reads an answer text of a share request (nothing: no answer came).
  static SocialShareAnswer readShareAnswer(const std::optional<std::string>& text);

  // No calls recorded (tests).
  void reset() { clearCalls(); }

 private:
  SocialService();
  ~SocialService();
  void share(const char* operation, const char* path, int platform, const SocialShareContent& content,
             Value recorded, bool statusBarTips, ShareCompletion completion);

  std::shared_ptr<HttpSession> session_;
  std::unique_ptr<DispatchQueue> queue_;
};

}  // namespace platform

#pragma once
// The social-sharing service's client, as a stand-in of our own: whether a
// platform's client application is installed, signing the user in on a
// platform (authorise, then fetch the user's information), and cancelling a
// platform's authorisation. Every call is recorded (sdk_call_recorder.h).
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
// none installed. Tests install their own values.
struct SocialServiceSettings {
  std::string host = "http://social.invalid";
  std::set<int> installedPlatforms;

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

// What an answer of the user request says.
struct SocialUserAnswer {
  bool result = false;
  SocialUserInfo user;
  std::optional<Error> error;  // set exactly when result is false
};

class SocialService : public SdkCallRecorder {
 public:
  static inline const char* const kErrorDomain = "platform.social";
  static constexpr int64_t kErrorFailed = -1;
  static constexpr int64_t kErrorCancelled = -2;
  static constexpr int64_t kErrorNoAnswer = -3;
  static constexpr double kRequestTimeout = 30.0;
  static inline const char* const kUserPath = "/oauth/user";

  using UserCompletion =
      std::function<void(bool result, const SocialUserInfo& userInfo, const std::optional<Error>& error)>;

  static SocialService& shared();

  bool isClientInstalled(int platform) const;
  // Recorded as "getUserInfo" {platform, autoAuthorize, allowCallback,
  // viewStyle, followAccounts}.
  void getUserInfo(int platform, const SocialAuthOptions& options, UserCompletion completion);
  // Recorded as "cancelAuthorization" {platform}.
  void cancelAuthorization(int platform);

  // Reads an answer text of the user request (nothing: no answer came).
  static SocialUserAnswer readUserAnswer(const std::optional<std::string>& text);

  // No calls recorded (tests).
  void reset() { clearCalls(); }

 private:
  SocialService();
  ~SocialService();

  std::shared_ptr<HttpSession> session_;
  std::unique_ptr<DispatchQueue> queue_;
};

}  // namespace platform

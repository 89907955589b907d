#pragma once
// What the sign-in screen needs from the deployment: the key each social
// platform's sign-in sends to the sports service as "appkey" (the Sina Weibo
// app key, the QQ app id, the WeChat app secret), the account the social
// service offers to follow on Sina Weibo, and the host of the account web
// service whose "/user/mbackpwd" page resets a password. The values come
// from the main bundle's information dictionary ("SocialAppKey1",
// "SocialAppKey6", "SocialAppSecret22", "SocialFollowAccount",
// "AccountWebHost") and fall back to empty keys and a host under
// ".invalid". Keys are never logged. Tests install their own values.
#include <optional>
#include <string>

struct SocialSignInSettings {
  std::string sinaWeiboAppKey;
  std::string qqAppId;
  std::string weChatAppSecret;
  std::string followAccount;
  std::string accountWebHost = "http://account.invalid";

  static SocialSignInSettings current();
  static void install(const std::optional<SocialSignInSettings>& settings);

  // The key of platform 1, 6 or 22; nothing for others or when empty.
  std::optional<std::string> appKeyForPlatform(int platform) const;
  std::string passwordResetURL() const { return accountWebHost + "/user/mbackpwd"; }
};

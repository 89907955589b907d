#pragma once
// The credential of an outside sign-in platform, built by the sign-in screen
// for the OAuth sign-in call. providerType: 0 WeChat, 1 Sina Weibo, 2 QQ,
// 255 any other.
#include <cstdint>
#include <memory>

#include "app/data/response_fields.h"

class OAuthCredentials {
 public:
  static std::shared_ptr<OAuthCredentials> credentialsFromProvider(int64_t providerType, OptionalText appKey,
                                                                   OptionalText openID, OptionalText accessToken);

  int64_t providerType() const { return providerType_; }
  void setProviderType(int64_t v) { providerType_ = v; }
  const OptionalText& appKey() const { return appKey_; }
  void setAppKey(OptionalText v) { appKey_ = std::move(v); }
  const OptionalText& openID() const { return openID_; }
  void setOpenID(OptionalText v) { openID_ = std::move(v); }
  const OptionalText& accessToken() const { return accessToken_; }
  void setAccessToken(OptionalText v) { accessToken_ = std::move(v); }

  // QQ needs an access token, an app key and an open id; the others an
  // access token and an open id. An empty text counts as given.
  bool isValid() const;

 private:
  int64_t providerType_ = 0;
  OptionalText appKey_;
  OptionalText openID_;
  OptionalText accessToken_;
};

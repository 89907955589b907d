#pragma once
// The user of the account calls. createUserInfoWithJsonDic reads "tvToken" and
// "ossToken" at the top of the reply's data and the eight user keys from its
// "user" dictionary; createUserInfoUidWithJsonDic reads the user keys at the
// top and leaves the tokens unset. description() never shows the tokens.
#include <cstdint>
#include <memory>
#include <string>

#include "app/data/response_fields.h"

class UserInfo {
 public:
  static std::shared_ptr<UserInfo> createUserInfoWithJsonDic(const platform::Value& jsonDic);
  static std::shared_ptr<UserInfo> createUserInfoUidWithJsonDic(const platform::Value& jsonDic);

  int64_t gender() const { return gender_; }
  void setGender(int64_t v) { gender_ = v; }
  int64_t status() const { return status_; }
  void setStatus(int64_t v) { status_ = v; }
  const OptionalText& email() const { return email_; }
  void setEmail(OptionalText v) { email_ = std::move(v); }
  const OptionalText& mobile() const { return mobile_; }
  void setMobile(OptionalText v) { mobile_ = std::move(v); }
  const OptionalText& nickname() const { return nickname_; }
  void setNickname(OptionalText v) { nickname_ = std::move(v); }
  const OptionalText& uid() const { return uid_; }
  void setUid(OptionalText v) { uid_ = std::move(v); }
  const OptionalText& username() const { return username_; }
  void setUsername(OptionalText v) { username_ = std::move(v); }
  const OptionalText& avatar() const { return avatar_; }
  void setAvatar(OptionalText v) { avatar_ = std::move(v); }
  const OptionalText& tvToken() const { return tvToken_; }
  void setTvToken(OptionalText v) { tvToken_ = std::move(v); }
  const OptionalText& ossToken() const { return ossToken_; }
  void setOssToken(OptionalText v) { ossToken_ = std::move(v); }

  // The fields for logs; a token shows as "<redacted>" when it has a value.
  std::string description() const;

 private:
  void readUserKeys(const platform::Value& dic);

  int64_t gender_ = 0;
  int64_t status_ = 0;
  OptionalText email_;
  OptionalText mobile_;
  OptionalText nickname_;
  OptionalText uid_;
  OptionalText username_;
  OptionalText avatar_;
  OptionalText tvToken_;
  OptionalText ossToken_;
};

/*
 * Builds UserInfo objects from reply dictionaries and renders them as log text. Both factories
 * start from a default object and share readUserKeys, differing in the dictionary they hand to it.
 * Neither returns null, so callers must look at the fields to learn whether user data arrived.
 */
#include "app/data/user_info.h"

using F = ResponseFields;

namespace {
// Keeps three token states apart without printing the value: unset gives "(null)", empty gives
// nothing, and "abc" gives "<redacted>".
std::string describeSecret(const OptionalText& secret) {
  if (!secret) return "(null)";
  return secret->empty() ? "" : "<redacted>";
}
}  // namespace

void UserInfo::readUserKeys(const platform::Value& d) {
  gender_ = F::integer(d, "gender");
  status_ = F::integer(d, "status");
  email_ = F::text(d, "email");
  mobile_ = F::text(d, "mobile");
  nickname_ = F::text(d, "nickname");
  uid_ = F::text(d, "uid");
  username_ = F::text(d, "username");
  avatar_ = F::text(d, "avatar");
}

std::shared_ptr<UserInfo> UserInfo::createUserInfoWithJsonDic(const platform::Value& jsonDic) {
  auto user = std::make_shared<UserInfo>();
  // Anything but a dictionary reads as absent: the tokens become empty texts.
  const platform::Value d = jsonDic.isObject() ? jsonDic : platform::Value();
  user->tvToken_ = F::text(d, "tvToken");
  user->ossToken_ = F::text(d, "ossToken");
  const platform::Value nested = d["user"];
  // Without a nested dictionary the tokens are still kept, while gender and status stay 0 and the
  // user texts stay unset.
  if (nested.isObject()) user->readUserKeys(nested);
  return user;
}

std::shared_ptr<UserInfo> UserInfo::createUserInfoUidWithJsonDic(const platform::Value& jsonDic) {
  auto user = std::make_shared<UserInfo>();
  if (jsonDic.isObject()) user->readUserKeys(jsonDic);
  return user;
}

std::string UserInfo::description() const {
  return "UserInfo{gender=" + std::to_string(gender_) + ", status=" + std::to_string(status_) +
         ", email=" + describeText(email_) + ", mobile=" + describeText(mobile_) +
         ", nickname=" + describeText(nickname_) + ", uid=" + describeText(uid_) +
         ", username=" + describeText(username_) + ", avatar=" + describeText(avatar_) +
         ", tvToken=" + describeSecret(tvToken_) + ", ossToken=" + describeSecret(ossToken_) + "}";
}

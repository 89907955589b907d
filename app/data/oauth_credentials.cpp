/*
 * Fills a credential from its four parts without checking them; callers ask isValid before relying
 * on it.
 */
#include "app/data/oauth_credentials.h"

namespace {
constexpr int64_t kProviderQQ = 2;
}  // namespace

std::shared_ptr<OAuthCredentials> OAuthCredentials::credentialsFromProvider(int64_t providerType, OptionalText appKey,
                                                                            OptionalText openID,
                                                                            OptionalText accessToken) {
  auto credentials = std::make_shared<OAuthCredentials>();
  credentials->providerType_ = providerType;
  credentials->appKey_ = std::move(appKey);
  credentials->openID_ = std::move(openID);
  credentials->accessToken_ = std::move(accessToken);
  return credentials;
}

bool OAuthCredentials::isValid() const {
  // Tests only whether each text is set. Type 0 with a token and an open id passes without an app
  // key; type 2 does not.
  if (providerType_ == kProviderQQ) return accessToken_ && appKey_ && openID_;
  return accessToken_ && openID_;
}

/*
 * Collects signing secrets from the flat configuration object into a map by platform id, plus one
 * default. Lookups then work on these copies, so later configuration changes are not seen until
 * load runs again.
 */
#include "engine/core/common/key_store.h"

#include <cstring>

#include "engine/core/common/global_configure.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"

namespace core::common {

bool KeyStore::load() {
  const GlobalConfigure* store = GlobalConfigure::instance();
  // Without a configuration store the null value is used; it has no members to visit, so the
  // result is an empty store.
  return load(store != nullptr ? store->configuration : json::Value::null);
}

bool KeyStore::load(const json::Value& configuration) {
  // Clearing first makes a repeated load replace the old secrets, so one removed from the
  // configuration does not linger.
  secrets_.clear();
  defaultSecret_.clear();
  const size_t prefixLength = strlen(kSecretKeyPrefix);
  for (auto it = configuration.begin(); it != configuration.end(); ++it) {
    const std::string& name = it.memberName();
    const bool isDefault = name == kDefaultSecretKey;
    // Other settings share the same flat object, so names like "log.level" are passed over without
    // a message.
    if (!isDefault && name.compare(0, prefixLength, kSecretKeyPrefix) != 0) continue;
    if (it->type() != json::stringValue) {
      // One bad setting must not keep the engine from serving: it is skipped.
      ENGINE_LOG(error, "core::common::KeyStore(%d)::Setting(%s) must be a text, skipped", __LINE__, name.c_str());
      continue;
    }
    if (isDefault) {
      defaultSecret_ = it->asString();
      continue;
    }
    // The id is whatever follows the prefix: "core.keystore.secret.7" gives "7".
    const std::string id = name.substr(prefixLength);
    const std::string secret = it->asString();
    if (id.empty() || secret.empty()) {
      ENGINE_LOG(warning, "core::common::KeyStore(%d)::Setting(%s) ignored, empty id or secret", __LINE__,
                 name.c_str());
      continue;
    }
    secrets_[id] = secret;
  }
  if (defaultSecret_.empty())
    ENGINE_LOG(warning, "core::common::KeyStore(%d)::No default signing secret (%s), %zu platform secrets",
               __LINE__, kDefaultSecretKey, secrets_.size());
  else
    ENGINE_LOG(info, "core::common::KeyStore(%d)::Loaded a default signing secret and %zu platform secrets",
               __LINE__, secrets_.size());
  return true;
}

bool KeyStore::unload() { return true; }

std::string KeyStore::find(const std::string& id) const {
  auto it = secrets_.find(id);
  return it == secrets_.end() ? std::string() : it->second;
}

std::string KeyStore::secretFor(const std::string& id) const {
  std::string secret = find(id);
  // load stores no empty platform secret, so an empty result here means the id has none.
  if (secret.empty()) secret = defaultSecret_;
  if (secret.empty())
    ENGINE_LOG(error, "core::common::KeyStore(%d)::No signing secret for platform(%s) and no default secret (%s)",
               __LINE__, id.c_str(), kDefaultSecretKey);
  return secret;
}

std::string KeyStore::liveSignature(const std::string& streamId, int64_t time, const std::string& secret) {
  // The commas and the order are part of the signed text: stream "s", time 5 and secret "k" hash
  // "s,5,k".
  return md5Hex(format("%s,%ld,%s", streamId.c_str(), static_cast<long>(time), secret.c_str()));
}

}  // namespace core::common

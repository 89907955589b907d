#pragma once
// Signing secrets of the load-balancing requests, one per platform id, plus a
// default secret for platforms that have none. The secrets are deployment
// values and come from the configuration, never from the code:
//
//   "core.keystore.defaultSecret"   text: the secret of platforms without one
//   "core.keystore.secret.<id>"     text: the secret of platform id <id>
//
// Both are empty by default. The channel manager loads the store once on the
// engine's event-loop thread and the channels read it there. Secrets never
// appear in log lines.
#include <cstdint>
#include <map>
#include <string>

#include "engine/json/value.h"

namespace core::common {

class KeyStore {
 public:
  static constexpr const char* kDefaultSecretKey = "core.keystore.defaultSecret";
  static constexpr const char* kSecretKeyPrefix = "core.keystore.secret.";

  KeyStore() = default;

  // Reads the settings from the configuration store's object (nothing when
  // the store does not exist). False when a setting is not a text; the store
  // then holds nothing.
  bool load();
  bool load(const json::Value& configuration);
  // True; the store keeps its contents until it is destroyed.
  bool unload();

  // The secret of the id; empty when the id has none.
  std::string find(const std::string& id) const;
  const std::string& defaultSecret() const { return defaultSecret_; }
  // find(id), else the default secret. When both are empty, logs an error
  // naming the id and returns the empty text: nothing can be signed.
  std::string secretFor(const std::string& id) const;

  // The "key" of a signed live load-balancing request: the lower-case MD5
  // hex of "<stream id>,<time>,<secret>", time in Unix seconds.
  static std::string liveSignature(const std::string& streamId, int64_t time, const std::string& secret);

 private:
  std::map<std::string, std::string> secrets_;
  std::string defaultSecret_;
};

}  // namespace core::common

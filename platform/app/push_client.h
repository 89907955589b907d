#pragma once
// The push service's client, as a recording stand-in of our own: starting
// with the application's access id and key, the re-registration callback,
// the launch options and received payloads handed over, the message
// identifier of a payload, and device registration with the token the
// platform gave. Nothing leaves the process: every call is recorded
// (sdk_call_recorder.h); the app key is kept in memory only and never
// recorded or logged.
//
// The service marks its payloads with its message identifier under "msgid"
// (text or integer).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/app/sdk_call_recorder.h"
#include "platform/foundation/value.h"

namespace platform {

class PushClient : public SdkCallRecorder {
 public:
  static inline const char* const kMessageIdKey = "msgid";

  static PushClient& shared();

  // Recorded as "startApp" {accessId}.
  void startApp(uint32_t accessId, const std::string& appKey);
  // Recorded as "initForReregister"; the callback runs on the next turn of
  // the main loop, as the service asks the application to register again.
  void initForReregister(std::function<void()> callback);
  // Whether the user turned the service off for this device (tests set it).
  bool isUnRegister() const;
  void setUnRegisterForTesting(bool unregistered);
  // Recorded as "handleLaunching" {options}; success runs on the next turn
  // of the main loop.
  void handleLaunching(const Value& launchOptions, std::function<void()> success, std::function<void()> failure);
  // Recorded as "handleReceiveNotification" {payload}.
  void handleReceiveNotification(const Value& payload);
  // The payload's message identifier as text, or nothing.
  static std::optional<std::string> getMessageID(const Value& payload);
  // Recorded as "registerDevice" {token} (the token's bytes in hexadecimal);
  // success runs on the next turn of the main loop.
  void registerDevice(const std::string& deviceToken, std::function<void()> success, std::function<void()> failure);

  // No calls recorded, started with no key, registered (tests).
  void reset();

 private:
  PushClient() = default;
  std::string appKey_;
  bool unregistered_ = false;
};

}  // namespace platform

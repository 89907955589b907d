/*
 * Stands in for a push service by recording calls and posting success callbacks to the main run
 * loop. Failure callbacks are ignored, so callers see only the success path. The key and the
 * unregistered flag share the recorder's mutex, which must be free whenever record or clearCalls
 * is called.
 */
#include "platform/app/push_client.h"

#include "platform/runloop/run_loop.h"

namespace platform {

PushClient& PushClient::shared() {
  static auto* client = new PushClient();
  return *client;
}

void PushClient::startApp(uint32_t accessId, const std::string& appKey) {
  {
    // The inner block ends the lock before record, which takes the same mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    appKey_ = appKey;
  }
  Value arguments = Value::object();
  arguments.set("accessId", static_cast<int64_t>(accessId));
  record("startApp", arguments);
}

void PushClient::initForReregister(std::function<void()> callback) {
  record("initForReregister");
  if (callback) RunLoop::main().async(std::move(callback));
}

bool PushClient::isUnRegister() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unregistered_;
}

void PushClient::setUnRegisterForTesting(bool unregistered) {
  std::lock_guard<std::mutex> lock(mutex_);
  unregistered_ = unregistered;
}

void PushClient::handleLaunching(const Value& launchOptions, std::function<void()> success,
                                 std::function<void()> failure) {
  (void)failure;
  Value arguments = Value::object();
  arguments.set("options", launchOptions);
  record("handleLaunching", arguments);
  if (success) RunLoop::main().async(std::move(success));
}

void PushClient::handleReceiveNotification(const Value& payload) {
  Value arguments = Value::object();
  arguments.set("payload", payload);
  record("handleReceiveNotification", arguments);
}

std::optional<std::string> PushClient::getMessageID(const Value& payload) {
  if (!payload.isObject()) return std::nullopt;
  const Value id = payload[kMessageIdKey];
  if (id.isString()) return id.stringValue();
  // Accepts whole numbers only: 12 gives "12", while 1.5 or a boolean gives nothing.
  if (id.json().is_number_integer()) return std::to_string(id.integerValue());
  return std::nullopt;
}

void PushClient::registerDevice(const std::string& deviceToken, std::function<void()> success,
                                std::function<void()> failure) {
  (void)failure;
  static const char* const kHex = "0123456789abcdef";
  std::string hex;
  // Each byte becomes two digits, high half first: 0x4f gives "4f". The unsigned type matters, as
  // a negative char would index kHex out of range.
  for (unsigned char c : deviceToken) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  Value arguments = Value::object();
  arguments.set("token", hex);
  record("registerDevice", arguments);
  if (success) RunLoop::main().async(std::move(success));
}

void PushClient::reset() {
  // Comes before the lock because it locks the same mutex itself.
  clearCalls();
  std::lock_guard<std::mutex> lock(mutex_);
  appKey_.clear();
  unregistered_ = false;
}

}  // namespace platform

/*
 * Provides two independent statistics clients, Tencent's and Umeng's, that pass each tracking call
 * to the recorder as an operation name, with an object of arguments where there are any. Settings
 * take another path: setters change one mutex-guarded structure and record nothing, and readers
 * get a copy of it. No tracking method consults those settings, so they do not alter what is
 * recorded. Each client has one shared instance, and reset returns it to no calls and default
 * settings.
 */
#include "platform/app/statistics_clients.h"

namespace platform {
namespace {
// Builds the argument object of a record, so {"page", page} becomes an object with the one key
// "page". Each caller's strings and numbers convert to Value on the way in.
Value args(std::initializer_list<std::pair<const char*, Value>> items) {
  Value v = Value::object();
  for (const auto& [k, x] : items) v.set(k, x);
  return v;
}
}  // namespace

// -------------------------------------------------------------------- Tencent

TencentStatisticsClient& TencentStatisticsClient::shared() {
  // Created on first use, which the language makes safe between threads, and never deleted, so
  // code running during process exit can still use it.
  static auto* client = new TencentStatisticsClient();
  return *client;
}

// The copy is made under the lock, so the caller holds a consistent snapshot that later setters do
// not change.
TencentStatisticsClient::Configuration TencentStatisticsClient::configuration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configuration_;
}

// This and the setters below each lock for one field. A reader on another thread may therefore see
// one setter's change without the next one's.
void TencentStatisticsClient::setAppVersion(const std::string& version) {
  std::lock_guard<std::mutex> lock(mutex_);
  configuration_.appVersion = version;
}

void TencentStatisticsClient::setDebugEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  configuration_.debugEnabled = enabled;
}

void TencentStatisticsClient::setMaxSendRetries(uint32_t retries) {
  std::lock_guard<std::mutex> lock(mutex_);
  configuration_.maxSendRetries = retries;
}

void TencentStatisticsClient::setChannel(const std::string& channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  configuration_.channel = channel;
}

// Stored only: tracking methods go on recording when this is false.
void TencentStatisticsClient::setStatisticsEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  configuration_.statisticsEnabled = enabled;
}

// Any number is kept as given, with no range check.
void TencentStatisticsClient::setReportStrategy(int64_t strategy) {
  std::lock_guard<std::mutex> lock(mutex_);
  configuration_.reportStrategy = strategy;
}

// The answer is true whatever the key, even an empty one, and a repeated start is simply recorded
// again.
bool TencentStatisticsClient::startWithAppKey(const std::string& appKey, const std::string& sdkVersion) {
  record("startWithAppKey", args({{"appKey", appKey}, {"sdkVersion", sdkVersion}}));
  return true;
}

void TencentStatisticsClient::startNewSession() { record("startNewSession"); }

// The properties stay nested under their own key, so a property that is itself called "event"
// cannot overwrite the event's name.
void TencentStatisticsClient::trackCustomKeyValueEvent(const std::string& event, const Value& properties) {
  record("trackCustomKeyValueEvent", args({{"event", event}, {"properties", properties}}));
}

// The caller supplies the seconds; nothing is measured here.
void TencentStatisticsClient::trackCustomKeyValueEventDuration(uint32_t seconds, const std::string& event,
                                                               const Value& properties) {
  record("trackCustomKeyValueEventDuration", args({{"seconds", seconds}, {"event", event}, {"properties", properties}}));
}

void TencentStatisticsClient::trackCustomKeyValueEventBegin(const std::string& event, const Value& properties) {
  record("trackCustomKeyValueEventBegin", args({{"event", event}, {"properties", properties}}));
}

// Begin and end are separate records with no state between them: an end without a begin is
// recorded just the same, and no duration is worked out. Page views below follow the same rule.
void TencentStatisticsClient::trackCustomKeyValueEventEnd(const std::string& event, const Value& properties) {
  record("trackCustomKeyValueEventEnd", args({{"event", event}, {"properties", properties}}));
}

void TencentStatisticsClient::trackPageViewBegin(const std::string& page) {
  record("trackPageViewBegin", args({{"page", page}}));
}

void TencentStatisticsClient::trackPageViewEnd(const std::string& page) {
  record("trackPageViewEnd", args({{"page", page}}));
}

void TencentStatisticsClient::reportError(const std::string& error) { record("reportError", args({{"error", error}})); }

// Of the exception, the name and the reason are what reaches the record.
void TencentStatisticsClient::reportException(const Exception& exception) {
  record("reportException", args({{"name", exception.name}, {"reason", exception.reason}}));
}

// Calls are cleared before the settings lock is taken, so the two steps are not one atomic change.
// Assigning a fresh Configuration restores each field's default, including any field added later.
void TencentStatisticsClient::reset() {
  clearCalls();
  std::lock_guard<std::mutex> lock(mutex_);
  configuration_ = Configuration();
}

// ---------------------------------------------------------------------- Umeng

UmengStatisticsClient& UmengStatisticsClient::shared() {
  static auto* client = new UmengStatisticsClient();
  return *client;
}

UmengStatisticsClient::Settings UmengStatisticsClient::settings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_;
}

void UmengStatisticsClient::setAppVersion(const std::string& version) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_.appVersion = version;
}

void UmengStatisticsClient::setCrashReportEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_.crashReportEnabled = enabled;
}

void UmengStatisticsClient::setLogEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_.logEnabled = enabled;
}

// Kept in seconds as a double, so fractions survive; zero and negative values are stored
// unchanged.
void UmengStatisticsClient::setLogSendInterval(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_.logSendIntervalSeconds = seconds;
}

// Policy and channel arrive with the start and go into the record, not into the settings. The
// Tencent client instead keeps its channel and strategy in its configuration, where the recorded
// calls do not show them.
void UmengStatisticsClient::startWithAppkey(const std::string& appKey, int64_t reportPolicy,
                                            const std::string& channelId) {
  record("startWithAppkey", args({{"appKey", appKey}, {"reportPolicy", reportPolicy}, {"channelId", channelId}}));
}

void UmengStatisticsClient::startSession() { record("startSession"); }

void UmengStatisticsClient::event(const std::string& event, const Value& attributes) {
  record("event", args({{"event", event}, {"attributes", attributes}}));
}

void UmengStatisticsClient::eventDuration(const std::string& event, const Value& attributes, int64_t seconds) {
  record("eventDuration", args({{"event", event}, {"attributes", attributes}, {"seconds", seconds}}));
}

// The primary key is recorded at both begin and end, so a reader of the calls can pair overlapping
// events of the same name. No pairing happens here, and the attributes are given at the beginning
// only.
void UmengStatisticsClient::beginEvent(const std::string& event, const std::string& primaryKey,
                                       const Value& attributes) {
  record("beginEvent", args({{"event", event}, {"primaryKey", primaryKey}, {"attributes", attributes}}));
}

void UmengStatisticsClient::endEvent(const std::string& event, const std::string& primaryKey) {
  record("endEvent", args({{"event", event}, {"primaryKey", primaryKey}}));
}

void UmengStatisticsClient::beginLogPageView(const std::string& page) {
  record("beginLogPageView", args({{"page", page}}));
}

void UmengStatisticsClient::endLogPageView(const std::string& page) { record("endLogPageView", args({{"page", page}})); }

// Works in the same two steps as the Tencent client's reset and leaves that client untouched.
void UmengStatisticsClient::reset() {
  clearCalls();
  std::lock_guard<std::mutex> lock(mutex_);
  settings_ = Settings();
}

}  // namespace platform

#pragma once
// Recording stand-ins for the two usage-statistics services' client SDKs.
// Nothing leaves the process: each call is recorded (sdk_call_recorder.h)
// under the operation names below, and settings are kept for tests to read.
// App keys are kept in memory only and never logged.
#include <cstdint>
#include <string>

#include "platform/app/exception.h"
#include "platform/app/sdk_call_recorder.h"

namespace platform {

// The Tencent statistics client: a shared configuration, then start with an
// app key; key-value events (with a duration in whole seconds), begun/ended
// events, page views, errors and exceptions.
class TencentStatisticsClient : public SdkCallRecorder {
 public:
  struct Configuration {
    std::string appVersion;
    bool debugEnabled = false;
    uint32_t maxSendRetries = 3;
    std::string channel;
    bool statisticsEnabled = true;
    int64_t reportStrategy = 0;
  };

  static TencentStatisticsClient& shared();

  Configuration configuration() const;
  void setAppVersion(const std::string& version);
  void setDebugEnabled(bool enabled);
  void setMaxSendRetries(uint32_t retries);
  void setChannel(const std::string& channel);
  void setStatisticsEnabled(bool enabled);
  void setReportStrategy(int64_t strategy);

  // Recorded operations: "startWithAppKey" {appKey, sdkVersion},
  // "startNewSession", "trackCustomKeyValueEvent" {event, properties},
  // "trackCustomKeyValueEventDuration" {seconds, event, properties},
  // "trackCustomKeyValueEventBegin"/"End" {event, properties},
  // "trackPageViewBegin"/"End" {page}, "reportError" {error},
  // "reportException" {name, reason}. Absent properties stay absent.
  bool startWithAppKey(const std::string& appKey, const std::string& sdkVersion);
  void startNewSession();
  void trackCustomKeyValueEvent(const std::string& event, const Value& properties);
  void trackCustomKeyValueEventDuration(uint32_t seconds, const std::string& event, const Value& properties);
  void trackCustomKeyValueEventBegin(const std::string& event, const Value& properties);
  void trackCustomKeyValueEventEnd(const std::string& event, const Value& properties);
  void trackPageViewBegin(const std::string& page);
  void trackPageViewEnd(const std::string& page);
  void reportError(const std::string& error);
  void reportException(const Exception& exception);

  // Back to a fresh client (tests).
  void reset();

 private:
  Configuration configuration_;
};

// The Umeng statistics client: settings, start with an app key, a report
// policy and a channel; events with attributes and durations, begun/ended
// events keyed by a primary key, page views.
class UmengStatisticsClient : public SdkCallRecorder {
 public:
  struct Settings {
    std::string appVersion;
    bool crashReportEnabled = true;
    bool logEnabled = false;
    double logSendIntervalSeconds = 0.0;
  };

  static UmengStatisticsClient& shared();

  Settings settings() const;
  void setAppVersion(const std::string& version);
  void setCrashReportEnabled(bool enabled);
  void setLogEnabled(bool enabled);
  void setLogSendInterval(double seconds);

  // Recorded operations: "startWithAppkey" {appKey, reportPolicy, channelId},
  // "startSession", "event" {event, attributes}, "eventDuration" {event,
  // attributes, seconds}, "beginEvent" {event, primaryKey, attributes},
  // "endEvent" {event, primaryKey}, "beginLogPageView"/"endLogPageView"
  // {page}.
  void startWithAppkey(const std::string& appKey, int64_t reportPolicy, const std::string& channelId);
  void startSession();
  void event(const std::string& event, const Value& attributes);
  void eventDuration(const std::string& event, const Value& attributes, int64_t seconds);
  void beginEvent(const std::string& event, const std::string& primaryKey, const Value& attributes);
  void endEvent(const std::string& event, const std::string& primaryKey);
  void beginLogPageView(const std::string& page);
  void endLogPageView(const std::string& page);

  void reset();

 private:
  Settings settings_;
};

}  // namespace platform

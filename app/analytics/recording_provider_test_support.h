/*
 * Stands in for a real statistics service by appending one record per provider call to a public
 * vector, in the order of arrival. Tests register a recorder, clear the vector after start-up,
 * act, and then compare either the operation names or single fields. A small builder supplies the
 * object values they compare with.
 */
#pragma once
// A provider for tests that records what the analytics layer hands it.
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "app/analytics/or_analytics.h"

// An object value built from name and value pairs.
inline platform::Value objectValue(std::initializer_list<std::pair<const char*, platform::Value>> items) {
  platform::Value v = platform::Value::object();
  for (const auto& [k, x] : items) v.set(k, x);
  return v;
}

// One record shape serves all operations; fields that an operation doesn't use keep their
// defaults.
struct RecordedAnalyticsCall {
  std::string operation;
  std::string argument;         // identifier, page name or message
  platform::Value parameters;   // event parameters (absent when none)
  double duration = 0.0;        // timing events
  // Set only at start-up. It tells a null configuration from one whose channel is empty, since
  // both leave the channel field empty.
  bool hadConfiguration = false;
  std::string channel;          // the configuration's channel at start-up
};

class RecordingProvider : public ORAnalyticsProvider {
 public:
  std::vector<RecordedAnalyticsCall> calls;

  void add(const std::string& operation, const std::string& argument = "",
           const platform::Value& parameters = platform::Value(), double duration = 0.0) {
    RecordedAnalyticsCall call;
    call.operation = operation;
    call.argument = argument;
    call.parameters = parameters;
    call.duration = duration;
    calls.push_back(call);
  }

  void startupWithConfiguration(const std::shared_ptr<const ORAnalyticsConfiguration>& c) override {
    // Must run first, because the next two lines complete the record through calls.back().
    add("startup");
    calls.back().hadConfiguration = c != nullptr;
    calls.back().channel = c ? c->publishChannel() : "";
  }
  void startSession() override { add("startSession"); }
  void submitEvent(const ORAnalyticsEvent& e) override {
    add("submitEvent", e.identifier(), e.parameters());
  }
  void submitTimingEvent(const ORAnalyticsTimingEvent& e) override {
    add("submitTimingEvent", e.identifier(), e.parameters(), e.duration());
  }
  // Only the identifier is kept, so the wrapped original error can't be checked through this
  // recorder.
  void submitError(const ORAnalyticsError& e) override { add("submitError", e.identifier()); }
  void submitException(const platform::Exception& e) override { add("submitException", e.name); }
  void submitErrorWithIdentifier(const std::string& id) override { add("submitErrorWithIdentifier", id); }
  void didEnterPage(const std::string& page) override { add("didEnterPage", page); }
  void didLeavePage(const std::string& page) override { add("didLeavePage", page); }
  // Parameters of begin and end calls are not recorded, unlike those of submitted events.
  void eventDidBegin(const ORAnalyticsEvent& e) override { add("eventDidBegin", e.identifier()); }
  void eventWillEnd(const ORAnalyticsEvent& e) override { add("eventWillEnd", e.identifier()); }
  void logMessage(const std::string& message) override { add("logMessage", message); }

  // Reduces the records to their names, so a whole sequence can be compared with one expected
  // list.
  std::vector<std::string> operations() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.operation);
    return out;
  }
};

#pragma once
// Test helpers for the transports: a log capture, a listener that records
// what a pool, its managers and sessions report (standing in for the
// channel), and a manager that only counts its opens and closes.
#include <cstdarg>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/protocol/base/event_listener.h"
#include "engine/protocol/base/manager.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/session.h"

namespace protocol::base::test {

// Collects the engine log's lines for one test (creating the log when no
// other test did) and keeps them off the console.
class LogCapture {
 public:
  LogCapture() {
    ownsLog_ = core::common::Log::createInstance();
    auto* log = core::common::Log::instance();
    previousTypes_ = log->setTypes(0);
    previousLevels_ = log->setLevels(255);
    log->setOutputCallback(&LogCapture::collect, this);
  }
  ~LogCapture() {
    auto* log = core::common::Log::instance();
    log->setOutputCallback(nullptr, nullptr);
    log->setTypes(previousTypes_);
    log->setLevels(previousLevels_);
    if (ownsLog_) core::common::Log::destroyInstance();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& text) const { return count(text) > 0; }
  size_t count(const std::string& text) const {
    size_t found = 0;
    for (const std::string& line : lines()) found += line.find(text) != std::string::npos ? 1 : 0;
    return found;
  }

 private:
  static void collect(void* userData, uint32_t, const char* format, va_list args) {
    auto* self = static_cast<LogCapture*>(userData);
    std::string line = core::common::vformat(format, args);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back(std::move(line));
  }

  bool ownsLog_ = false;
  uint32_t previousTypes_ = 0;
  uint32_t previousLevels_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// What the listener heard, in order.
struct ListenerEvent {
  enum Kind { kSelectorOpen, kManagerOpen, kManagerClose, kSessionOpen, kSessionClose, kSessionMessage, kStreamStatus };
  Kind kind;
  std::shared_ptr<Session> session;
  std::shared_ptr<Manager> manager;
  int32_t code = 0;
  Message message;
};

class RecordingListener : public EventListener {
 public:
  void onSelectorOpen(int32_t code) override {
    record({ListenerEvent::kSelectorOpen, nullptr, nullptr, code, {}});
    if (onSelector) onSelector(code);
  }
  void onProtocolManagerOpen(const std::shared_ptr<Manager>& manager, int32_t code) override {
    record({ListenerEvent::kManagerOpen, nullptr, manager, code, {}});
  }
  void onProtocolManagerClose(const std::shared_ptr<Manager>& manager) override {
    record({ListenerEvent::kManagerClose, nullptr, manager, 0, {}});
  }
  void onProtocolSessionOpen(const std::shared_ptr<Session>& session) override {
    record({ListenerEvent::kSessionOpen, session, nullptr, 0, {}});
    if (onOpen) onOpen(session);
  }
  void onProtocolSessionClose(const std::shared_ptr<Session>& session) override {
    record({ListenerEvent::kSessionClose, session, nullptr, 0, {}});
  }
  void onProtocolSessionMessage(const std::shared_ptr<Session>& session, Message& message) override {
    record({ListenerEvent::kSessionMessage, session, nullptr, 0, message});
    if (onMessage) onMessage(session, message);
  }
  void onProtocolSessionStreamStatus(const std::shared_ptr<Session>& session, int32_t status) override {
    record({ListenerEvent::kStreamStatus, session, nullptr, status, {}});
  }

  size_t count(ListenerEvent::Kind kind) const {
    size_t n = 0;
    for (const auto& event : events) n += event.kind == kind ? 1 : 0;
    return n;
  }
  // Every response of every message, in order.
  std::vector<PieceResponse> responses() const {
    std::vector<PieceResponse> out;
    for (const auto& event : events) {
      if (event.kind == ListenerEvent::kSessionMessage)
        out.insert(out.end(), event.message.responses.begin(), event.message.responses.end());
    }
    return out;
  }
  size_t releasedCount() const {
    size_t n = 0;
    for (const auto& response : responses()) n += response.pieceId == -1 ? 1 : 0;
    return n;
  }

  std::vector<ListenerEvent> events;
  std::function<void(int32_t)> onSelector;
  std::function<void(const std::shared_ptr<Session>&)> onOpen;
  std::function<void(const std::shared_ptr<Session>&, Message&)> onMessage;

 private:
  void record(ListenerEvent event) { events.push_back(std::move(event)); }
};

// A manager of any protocol type that records its calls in a shared journal
// ("open cdn", "close rtmfp", "maxPeers websocket 7").
class FakeManager : public Manager {
 public:
  FakeManager(boost::asio::io_context& io, Pool* pool, EventListener* listener, int32_t type,
              std::shared_ptr<std::vector<std::string>> journal)
      : Manager(io, pool, listener, type), journal_(std::move(journal)) {}
  ~FakeManager() override = default;

  int32_t open() override {
    journal_->push_back(std::string("open ") + protocolTypeName(protocolType()));
    return 1;
  }
  int32_t close() override {
    journal_->push_back(std::string("close ") + protocolTypeName(protocolType()));
    return 1;
  }
  void setMaxPeers(int32_t count) override {
    Manager::setMaxPeers(count);
    journal_->push_back(core::common::format("maxPeers %s %d", protocolTypeName(protocolType()), count));
  }

 private:
  std::shared_ptr<std::vector<std::string>> journal_;
};

}  // namespace protocol::base::test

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
#include "testing/log_capture.h"

namespace protocol::base::test {

using LogCapture = testing_support::LogCapture;

// What the listener heard, in order.
struct ListenerEvent {
  enum Kind { kSelectorOpen, kManagerOpen, kManagerClose, kSessionOpen, kSessionClose, kSessionMessage, kStreamStatus };
  Kind kind;
  std::shared_ptr<Session> session;
  std::shared_ptr<Manager> manager;
  int32_t code = 0;
  Message message;
  SubStreamStatus status;
};

class RecordingListener : public EventListener {
 public:
  void onSelectorOpen(int32_t code) override {
    record({ListenerEvent::kSelectorOpen, nullptr, nullptr, code, {}, {}});
    if (onSelector) onSelector(code);
  }
  void onProtocolManagerOpen(const std::shared_ptr<Manager>& manager, int32_t code) override {
    record({ListenerEvent::kManagerOpen, nullptr, manager, code, {}, {}});
  }
  void onProtocolManagerClose(const std::shared_ptr<Manager>& manager) override {
    record({ListenerEvent::kManagerClose, nullptr, manager, 0, {}, {}});
  }
  void onProtocolSessionOpen(const std::shared_ptr<Session>& session) override {
    record({ListenerEvent::kSessionOpen, session, nullptr, 0, {}, {}});
    if (onOpen) onOpen(session);
  }
  void onProtocolSessionClose(const std::shared_ptr<Session>& session) override {
    record({ListenerEvent::kSessionClose, session, nullptr, 0, {}, {}});
  }
  void onProtocolSessionMessage(const std::shared_ptr<Session>& session, Message& message) override {
    record({ListenerEvent::kSessionMessage, session, nullptr, 0, message, {}});
    if (onMessage) onMessage(session, message);
  }
  void onProtocolSessionStreamStatus(const std::shared_ptr<Session>& session, const SubStreamStatus& status) override {
    record({ListenerEvent::kStreamStatus, session, nullptr, status.kind, {}, status});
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
  FakeManager(boost::asio::io_context& io, Pool* pool, EventListener* listener, ProtocolType type,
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

#pragma once
// Two in-process peer sessions joined back to back, for real-time stream
// channels that exchange sub-streams without a peer transport (or a channel
// and a test that acts as the far peer). Each session belongs to a manager
// of its own whose listener is its side's channel. What one side sends
// reaches the other as a peer transport carries it, from the event loop:
//
//   - a hello (order 0) becomes a status of kind 0 (available) or 1
//     (pending) with the hello's sub-stream, which the far session also
//     keeps as the sub-stream of the media it receives;
//   - a request (1) turns receiving on with the order's sink and becomes a
//     status of kind 2 with the order's timestamp; a new sink (2) only
//     replaces the sink; a stop (3, 4) turns receiving off and becomes kind
//     3; a thumb (5) becomes kind 4;
//   - each payload of a media batch goes, while the far session receives,
//     to its sink's shared pushPayload: the sink's last video track for
//     message type 9, its last audio track otherwise, with the payload's
//     timestamp and the sub-stream of the last hello the far session heard.
//
// Closing either session closes both, and each side hears the close.
// Event-loop thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/asio.h"
#include "engine/core/media/media.h"
#include "engine/protocol/base/event_listener.h"
#include "engine/protocol/base/manager.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/session.h"

namespace logic::rtlstream::test {

// A peer transport's manager that does nothing but name its listener.
class PeerLinkManager : public protocol::base::Manager {
 public:
  PeerLinkManager(boost::asio::io_context& io, protocol::base::EventListener* listener)
      : Manager(io, nullptr, listener, protocol::base::kProtocolRtmfp) {}
  int32_t open() override { return 1; }
  int32_t close() override { return 1; }
};

class LinkedPeerSession : public protocol::base::Session {
 public:
  static constexpr int32_t kNoHello = 65535;

  LinkedPeerSession(protocol::base::Manager& manager, const std::string& id) : Session(manager, id) {
    address = id + ":1935";
    connected = true;
  }

  int32_t sendStreamControl(const protocol::base::StreamControl& control) override {
    orders.push_back(control);
    const std::shared_ptr<LinkedPeerSession> other = far.lock();
    if (refuseOrders || !opened || !other) return 0;
    protocol::base::SubStreamStatus status;
    switch (control.operation) {
      case 0:
        status.kind = control.oneSubStream ? protocol::base::SubStreamStatus::kAvailable
                                           : protocol::base::SubStreamStatus::kPending;
        status.subStream = static_cast<int32_t>(control.subStreamIndex);
        break;
      case 1:
        receiving = true;
        takeSink(control.media);
        status.kind = protocol::base::SubStreamStatus::kRequest;
        status.timestamp = control.value;
        break;
      case 2:
        takeSink(control.media);
        return 1;
      case 3:
      case 4:
        receiving = false;
        status.kind = protocol::base::SubStreamStatus::kStop;
        break;
      case 5:
        status.kind = protocol::base::SubStreamStatus::kThumb;
        break;
      default:
        return 1;
    }
    post([other, status] { other->hear(status); });
    return 1;
  }

  int32_t sendMedia(const MediaBatch& batch) override {
    const std::shared_ptr<LinkedPeerSession> other = far.lock();
    if (!opened || !other) return 0;
    for (const MediaEntry& entry : batch) {
      sentBytes += entry.data ? static_cast<int64_t>(entry.data->size()) : 0;
      post([other, entry] { other->receive(entry); });
    }
    return 1;
  }

  // Closes both sessions; each side's listener hears it.
  int32_t close() override {
    const std::shared_ptr<LinkedPeerSession> other = far.lock();
    closeOne();
    if (other) other->closeOne();
    return 1;
  }

  // Opened: the listener hears it from the event loop.
  int32_t open() override {
    Session::open();
    std::shared_ptr<Session> self = shared_from_this();
    post([self] {
      const std::shared_ptr<protocol::base::Manager> owner = self->manager();
      if (self->opened && owner && owner->listener() != nullptr) owner->listener()->onProtocolSessionOpen(self);
    });
    return 1;
  }

  std::weak_ptr<LinkedPeerSession> far;
  std::vector<protocol::base::StreamControl> orders;  // every order, also refused ones
  bool refuseOrders = false;
  bool receiving = false;
  logic::base::Media* sink = nullptr;
  uint32_t videoTrack = 0;
  uint32_t audioTrack = 0;
  int32_t heardSubStream = kNoHello;
  int64_t sentBytes = 0;

 private:
  void post(std::function<void()> work) {
    if (const std::shared_ptr<protocol::base::Manager> owner = manager()) boost::asio::post(owner->io(), std::move(work));
  }
  void takeSink(logic::base::Media* media) {
    sink = media;
    if (media == nullptr) return;
    for (uint32_t i = 0; i < media->channelCount(); ++i) {
      const uint32_t type = media->channelType(i);
      if (type <= 63) videoTrack = i;
      if (type >= 64 && type <= 127) audioTrack = i;
    }
  }
  void hear(const protocol::base::SubStreamStatus& status) {
    if (!opened) return;
    if (status.kind == protocol::base::SubStreamStatus::kAvailable ||
        status.kind == protocol::base::SubStreamStatus::kPending)
      heardSubStream = status.subStream;
    const std::shared_ptr<protocol::base::Manager> owner = manager();
    if (owner && owner->listener() != nullptr) owner->listener()->onProtocolSessionStreamStatus(shared_from_this(), status);
  }
  void receive(const MediaEntry& entry) {
    if (!opened || !receiving || sink == nullptr || !entry.data) return;
    logic::base::PayloadBufferPtr buffer = sink->assignPayLoadBuf();
    buffer->assign(entry.data->begin(), entry.data->end());
    sink->pushPayload(buffer, entry.messageType == 9 ? videoTrack : audioTrack, entry.timestamp,
                      static_cast<uint32_t>(heardSubStream));
  }
  void closeOne() {
    if (!opened) return;
    Session::close();
    receiving = false;
    sink = nullptr;
    std::shared_ptr<Session> self = shared_from_this();
    post([self] {
      const std::shared_ptr<protocol::base::Manager> owner = self->manager();
      if (owner && owner->listener() != nullptr) owner->listener()->onProtocolSessionClose(self);
    });
  }
};

// Two sessions joined back to back: `near` reports to nearListener, `far`
// to farListener. Both open at once.
struct PeerLink {
  PeerLink(boost::asio::io_context& io, protocol::base::EventListener* nearListener,
           protocol::base::EventListener* farListener, const std::string& nearId, const std::string& farId)
      : nearManager(std::make_shared<PeerLinkManager>(io, nearListener)),
        farManager(std::make_shared<PeerLinkManager>(io, farListener)),
        near(std::make_shared<LinkedPeerSession>(*nearManager, farId)),
        far(std::make_shared<LinkedPeerSession>(*farManager, nearId)) {
    near->far = far;
    far->far = near;
    near->open();
    far->open();
  }
  ~PeerLink() { near->close(); }
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;

  std::shared_ptr<PeerLinkManager> nearManager;
  std::shared_ptr<PeerLinkManager> farManager;
  // Each session is named after the peer it leads to.
  std::shared_ptr<LinkedPeerSession> near;
  std::shared_ptr<LinkedPeerSession> far;
};

}  // namespace logic::rtlstream::test

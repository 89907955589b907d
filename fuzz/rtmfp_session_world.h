#pragma once
// Shared by the RTMFP session fuzz targets: a manager that never connects
// (no servers, no selector), sessions on streams connected to nothing, and a
// listener that checks what reaches the channel.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "engine/core/common/asio.h"
#include "engine/core/supernode/context.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/meta.h"
#include "engine/protocol/base/event_listener.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/rtmfp/manager.h"
#include "engine/protocol/rtmfp/manager_impl.h"
#include "engine/protocol/rtmfp/recording_stream.h"
#include "engine/protocol/rtmfp/session.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_codec.h"

namespace rtmfp_fuzz {

namespace amf = rtmfplib::amf;

// Checks what reaches the channel.
class CheckingListener : public protocol::base::EventListener {
 public:
  void onSelectorOpen(int32_t) override {}
  void onProtocolManagerOpen(const std::shared_ptr<protocol::base::Manager>&, int32_t) override {}
  void onProtocolManagerClose(const std::shared_ptr<protocol::base::Manager>&) override {}
  void onProtocolSessionOpen(const std::shared_ptr<protocol::base::Session>&) override {}
  void onProtocolSessionClose(const std::shared_ptr<protocol::base::Session>&) override {}
  void onProtocolSessionMessage(const std::shared_ptr<protocol::base::Session>&,
                                protocol::base::Message& message) override {
    for (const auto& range : message.ranges) {
      if (range.start < 0 || range.count == 0) std::abort();
    }
    for (const auto& request : message.requests) {
      if (request.pieceId < 0) std::abort();
    }
  }
  void onProtocolSessionStreamStatus(const std::shared_ptr<protocol::base::Session>&,
                                     const protocol::base::SubStreamStatus& status) override {
    if (status.kind < 0 || status.kind > 4) std::abort();
  }
};

struct SessionWorld {
  SessionWorld() {
    pool = std::make_shared<protocol::base::Pool>(environment, context, meta, io, &listener);
    meta.p2pGroupId = "group";
    manager = std::make_shared<protocol::rtmfp::Manager>(io, pool.get(), &listener);
    if (manager->open() != 1) std::abort();
    manager->setMaxPeers(2);
  }

  boost::asio::io_context io;
  core::supernode::Enviroment environment;
  core::supernode::Context context;
  core::supernode::MetaData meta;
  CheckingListener listener;
  std::shared_ptr<protocol::base::Pool> pool;
  std::shared_ptr<protocol::rtmfp::Manager> manager;
};

// A new session on a stream connected to nothing, as the listener makes one.
inline std::shared_ptr<protocol::rtmfp::Session> openSession(SessionWorld& world,
                                                              protocol::rtmfp::test::RecordingStream& stream) {
  world.manager->impl()->on_peer_stream(&stream, 0);
  const auto& opened = world.manager->impl()->openedSessions();
  auto it = opened.find(protocol::rtmfp::peerIdOf(stream.farId));
  return it == opened.end() ? nullptr : it->second;
}

// Reads the bytes as one AMF3 value into the handle; false when they are
// no such value (the client's dispatcher drops those).
inline bool decodeInto(amf::amf_type_base& value, const uint8_t* data, size_t size) {
  try {
    amf::amf_deserializer reader(data, data + size);
    reader.set_version(3);
    reader.read(value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace rtmfp_fuzz

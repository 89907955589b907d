// Any bytes as a piece message from an RTMFP peer: as the inner object of a
// session's first message and of a message after the far peer was admitted,
// and as the whole data-message argument (the wrapper) through the session's
// handler. Nothing may crash; the manager's tables stay within their bounds.
// The manager never connects: it has no servers and no selector.
#include <glog/logging.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/core/common/asio.h"
#include "engine/core/supernode/context.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/meta.h"
#include "engine/protocol/base/event_listener.h"
#include "engine/protocol/base/pool.h"
#include "engine/protocol/rtmfp/manager.h"
#include "engine/protocol/rtmfp/manager_impl.h"
#include "engine/protocol/rtmfp/pipe_message.h"
#include "engine/protocol/rtmfp/recording_stream.h"
#include "engine/protocol/rtmfp/session.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_codec.h"

namespace {

namespace amf = rtmfplib::amf;
using protocol::rtmfp::Settings;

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
                                     const protocol::base::SubStreamStatus&) override {}
};

struct PipeWorld {
  PipeWorld() {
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
std::shared_ptr<protocol::rtmfp::Session> openSession(PipeWorld& world, protocol::rtmfp::test::RecordingStream& stream) {
  world.manager->impl()->on_peer_stream(&stream, 0);
  const auto& opened = world.manager->impl()->openedSessions();
  auto it = opened.find(protocol::rtmfp::peerIdOf(stream.farId));
  return it == opened.end() ? nullptr : it->second;
}

// Reads the bytes as one AMF3 value into the handle; false when they are
// no such value (the client's dispatcher drops those).
bool decodeInto(amf::amf_type_base& value, const uint8_t* data, size_t size) {
  try {
    amf::amf_deserializer reader(data, data + size);
    reader.set_version(3);
    reader.read(value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void checkBounds(PipeWorld& world) {
  const protocol::rtmfp::ManagerImpl& impl = *world.manager->impl();
  const auto maxPeers = static_cast<size_t>(world.manager->maxPeers);
  if (impl.admittedSessions().size() > maxPeers) std::abort();
  if (impl.pendingCount() > static_cast<size_t>(Settings::pendingIdsPerPeer()) * maxPeers) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    FLAGS_minloglevel = google::GLOG_FATAL;
    return true;
  }();
  (void)quiet;
  static PipeWorld* world = new PipeWorld();  // kept for the whole run
  amf::amf_serialize_runtime* store = amf::amf_serialize_runtime::create();

  // The bytes as a first message, then as one after a hello admitted the
  // far peer.
  for (const bool admitted : {false, true}) {
    protocol::rtmfp::test::RecordingStream stream(admitted ? 0x22 : 0x11);
    const std::shared_ptr<protocol::rtmfp::Session> session = openSession(*world, stream);
    if (!session) std::abort();
    if (admitted) {
      amf::amf_serialize_runtime::clear(store);
      amf::amf_object hello(store, true);
      protocol::rtmfp::writePipeObject(hello, {"PC/1", "VOD", 0}, nullptr);
      session->onPipeObject(hello);
    }
    amf::amf_serialize_runtime::clear(store);
    amf::amf_object inner(store, false);
    if (decodeInto(inner, data, size)) session->onPipeObject(inner);
    checkBounds(*world);
    if (session->isConnected()) session->close();
  }

  // The bytes as the wrapper, through the handler the session registered.
  protocol::rtmfp::test::RecordingStream stream(0x33);
  const std::shared_ptr<protocol::rtmfp::Session> session = openSession(*world, stream);
  if (!session) std::abort();
  rtmfplib_client::farpeer_invoke_handler* handler = stream.handler(Settings::pipeMethod());
  if (handler == nullptr) std::abort();
  amf::amf_serialize_runtime::clear(store);
  amf::amf_type_base* argument = handler->assign_param(0, store);
  if (argument != nullptr && decodeInto(*argument, data, size)) {
    try {
      handler->f(1, &argument);
    } catch (const std::exception&) {
      // An inner body that is no AMF3 object: the dispatcher logs and drops it.
    }
  }
  checkBounds(*world);
  if (session->isConnected()) session->close();
  amf::amf_serialize_runtime::destroy(store);
  return 0;
}

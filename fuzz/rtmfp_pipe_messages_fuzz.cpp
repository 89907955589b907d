// Any bytes as a piece message from an RTMFP peer: as the inner object of a
// session's first message and of a message after the far peer was admitted,
// and as the whole data-message argument (the wrapper) through the session's
// handler. Nothing may crash; the manager's tables stay within their bounds.
// The manager never connects: it has no servers and no selector.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine/protocol/rtmfp/pipe_message.h"
#include "fuzz/quiet_log.h"
#include "fuzz/rtmfp_session_world.h"

namespace {

using namespace rtmfp_fuzz;
using protocol::rtmfp::Settings;

void checkBounds(SessionWorld& world) {
  const protocol::rtmfp::ManagerImpl& impl = *world.manager->impl();
  const auto maxPeers = static_cast<size_t>(world.manager->maxPeers);
  if (impl.admittedSessions().size() > maxPeers) std::abort();
  if (impl.pendingCount() > static_cast<size_t>(Settings::pendingIdsPerPeer()) * maxPeers) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quietLog();
  static SessionWorld* world = new SessionWorld();  // kept for the whole run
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

// Any bytes as the AMF3 "rtlstream" control object a peer sends, as the
// parameter of the server's "setPeerList", and as raw media messages (type,
// timestamp, data) into a relaying session with a recording sink. Nothing
// may crash; statuses stay within their kinds, media reaches only the sink's
// channels, and the ids taken stay within their bounds.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine/core/media/media.h"
#include "fuzz/quiet_log.h"
#include "fuzz/rtmfp_session_world.h"

namespace {

using namespace rtmfp_fuzz;
using protocol::rtmfp::Settings;

// A sink of two channels, video 0 and audio 1, that checks each payload.
class CheckingSink : public logic::base::Media {
 public:
  CheckingSink() {
    const uint32_t types[] = {9, 100};
    setChannels(2, types);
  }
  void pushPayload(const uint8_t*, uint32_t, uint32_t channel, uint32_t, uint32_t) override {
    if (channel > 1) std::abort();
  }
  using Media::pushPayload;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quietLog();
  static SessionWorld* world = new SessionWorld();  // kept for the whole run
  amf::amf_serialize_runtime* store = amf::amf_serialize_runtime::create();

  // The control object, through the handler the session registered.
  protocol::rtmfp::test::RecordingStream stream(0x44);
  const std::shared_ptr<protocol::rtmfp::Session> session = openSession(*world, stream);
  if (!session) std::abort();
  rtmfplib_client::farpeer_invoke_handler* control = stream.handler(Settings::streamMethod());
  if (control == nullptr) std::abort();
  amf::amf_type_base* argument = control->assign_param(0, store);
  if (argument != nullptr && decodeInto(*argument, data, size)) control->f(1, &argument);

  // The bytes as raw media messages of a relaying session: one byte of type,
  // four of timestamp and a length byte before each payload.
  CheckingSink sink;
  protocol::base::StreamControl request;
  request.operation = 1;
  request.media = &sink;
  session->sendStreamControl(request);
  for (size_t at = 0; at + 6 <= size;) {
    const uint8_t type = data[at];
    const uint32_t timestamp = uint32_t{data[at + 1]} << 24 | uint32_t{data[at + 2]} << 16 |
                               uint32_t{data[at + 3]} << 8 | data[at + 4];
    const size_t length = std::min<size_t>(data[at + 5], size - at - 6);
    session->on_raw_message(timestamp, type, static_cast<uint32_t>(length), data + at + 6);
    at += 6 + length;
  }
  if (session->isConnected()) session->close();

  // The bytes as the parameter of "setPeerList", to a variant that never
  // connected.
  auto discovery = std::make_shared<protocol::rtmfp::ManagerImplv2>(*world->manager);
  amf::amf_serialize_runtime::clear(store);
  argument = discovery->assign_param(0, store);
  if (argument == nullptr) std::abort();
  if (decodeInto(*argument, data, size)) discovery->f(1, &argument);
  const size_t limit = static_cast<size_t>(Settings::pendingIdsPerPeer()) *
                       static_cast<size_t>(world->manager->maxPeers);
  if (discovery->pendingCount() > limit) std::abort();
  discovery->shutdown();
  amf::amf_serialize_runtime::destroy(store);
  return 0;
}

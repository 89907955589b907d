#include "engine/protocol/rtmfp/session.h"

#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/media/media.h"
#include "engine/core/supernode/context.h"
#include "engine/protocol/base/event_listener.h"
#include "engine/protocol/rtmfp/manager.h"
#include "engine/protocol/rtmfp/manager_impl.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_codec.h"

namespace protocol::rtmfp {
namespace {

namespace amf = rtmfplib::amf;

std::string streamAddress(rtmfplib_client::peer_stream2* stream) {
  rtmfplib_client::peer_statistics* statistics = stream != nullptr ? stream->statistics() : nullptr;
  if (statistics == nullptr || statistics->address_text().empty()) return "Unknown";
  return statistics->address_text();
}

}  // namespace

// ---------------------------------------------------------------- invokers

Session::ObjectInvoker::ObjectInvoker(Target target)
    : store_(amf::amf_serialize_runtime::create()), argument_(nullptr, false), target_(std::move(target)) {}

Session::ObjectInvoker::~ObjectInvoker() { amf::amf_serialize_runtime::destroy(store_); }

amf::amf_type_base* Session::ObjectInvoker::assign_param(uint32_t index, amf::amf_serialize_runtime* store) {
  if (index != 0) {
    ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "assign_param", __LINE__);
    return nullptr;
  }
  argument_ = amf::amf_object(store, false);
  return &argument_;
}

void Session::ObjectInvoker::f(uint32_t count, amf::amf_type_base** params) {
  if (count != 1 || params == nullptr || params[0] != &argument_)
    ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "f", __LINE__);
  target_(argument_);
}

// ---------------------------------------------------------------- session

Session::Session(Manager& manager, ManagerImpl& impl, rtmfplib_client::peer_stream2* stream)
    : protocol::base::Session(manager, peerIdText(peerIdOf(stream->far_peer_id()))),
      impl_(&impl),
      stream_(stream),
      farPeerId_(peerIdOf(stream->far_peer_id())),
      tickTimer_(manager.io()),
      wrapperStore_(amf::amf_serialize_runtime::create()),
      innerStore_(amf::amf_serialize_runtime::create()),
      pipeInvoker_([this](const amf::amf_object& wrapper) { onPipeWrapper(wrapper); }),
      streamInvoker_([this](const amf::amf_object& object) { onStreamControl(object); }) {
  address = streamAddress(stream);
}

Session::~Session() {
  tickTimer_.cancel();
  releaseStream();
  amf::amf_serialize_runtime::destroy(wrapperStore_);
  amf::amf_serialize_runtime::destroy(innerStore_);
}

void Session::releaseStream() {
  if (stream_ == nullptr) return;
  rtmfplib_client::peer_stream2* stream = stream_;
  stream_ = nullptr;
  impl_ = nullptr;
  // Closing clears the stream's handlers, which point into this session.
  stream->close(false);
  stream->release();
}

int32_t Session::open() {
  if (opened) {
    ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "open", __LINE__);
    return 0;
  }
  stream_->set_rawmessage_handler(this);
  stream_->add_invoke_handler(Settings::pipeMethod(), &pipeInvoker_);
  stream_->add_invoke_handler(Settings::streamMethod(), &streamInvoker_);
  ENGINE_LOG(info, "protocol::rtmfp::Session(%d)::Peer ([%s],addr:%s) opened", __LINE__, id.c_str(),
             address.c_str());
  sendDue_ = 1;
  tick();
  return protocol::base::Session::open();
}

int32_t Session::close() {
  if (!opened) {
    ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "close", __LINE__);
    return 0;
  }
  ENGINE_LOG(info, "protocol::rtmfp::Session(%d)::Peer [%s] closed", __LINE__, id.c_str());
  const std::shared_ptr<protocol::base::Session> keep = shared_from_this();
  if (stream_ != nullptr) {
    if (impl_ != nullptr) impl_->close_peer(farPeerId_, *this);
    releaseStream();
  }
  tickTimer_.cancel();
  return protocol::base::Session::close();
}

rtmfplib_client::peer_stream2* Session::takeStream() {
  rtmfplib_client::peer_stream2* stream = stream_;
  if (stream == nullptr) return nullptr;
  stream_ = nullptr;
  impl_ = nullptr;
  stream->close(false);
  return stream;
}

PeerIdentity Session::identity() const {
  PeerIdentity self;
  if (const std::shared_ptr<protocol::base::Manager> owner = manager()) {
    const core::supernode::Context& context = static_cast<Manager&>(*owner).context();
    self.clientType = context.deviceType + "/" + context.moduleVersion;
    self.playType = core::common::toUpperCopy(context.selectorType);
  }
  return self;
}

void Session::sendPipeObject(const protocol::base::Message* message) {
  amf::amf_serialize_runtime::clear(innerStore_);
  amf::amf_object inner(innerStore_, true);
  const PipeCounts counts = writePipeObject(inner, identity(), message);
  invokePipeMessage(*stream_, encodeAmf3(inner), wrapperStore_);
  sendDue_ = 0;
  if (impl_ != nullptr) impl_->wakeStack();

  if (counts.requests > 0)
    ENGINE_LOG(trace, "protocol::rtmfp::Session(%d)::Peer ([%s]) send %d request items", __LINE__, id.c_str(),
               counts.requests);
  if (counts.responses > 0)
    ENGINE_LOG(trace, "protocol::rtmfp::Session(%d)::Peer ([%s]) send %d response items", __LINE__, id.c_str(),
               counts.responses);
}

int32_t Session::send(protocol::base::Message& message) {
  if (stream_ == nullptr) return 0;
  sendPipeObject(&message);
  return 1;
}

void Session::onPipeWrapper(const amf::amf_object& wrapper) {
  amf::amf_reference_type data;
  if (wrapper.is_valid()) wrapper.get_reference("data", data);
  const bool byteArray = data.is_valid() && data.store != nullptr &&
                         data.store->item_at(data.index).which() == amf::item_raw &&
                         data.store->item_as<amf::amf_raw_item>(data.index).type == amf::type_bytearray;
  if (!byteArray) {
    ENGINE_LOG(trace, "protocol::rtmfp::Session(%d)::Decoding calling parameters fail: invalid param", __LINE__);
    return;
  }
  const auto& raw = data.store->item_as<amf::amf_raw_item>(data.index);
  amf::amf_serialize_runtime* store = pipeInvoker_.store();
  amf::amf_serialize_runtime::clear(store);
  amf::amf_object inner(store, false);
  // A body that is no AMF3 object throws: the dispatcher logs and drops the
  // message.
  amf::amf_deserializer reader(raw.begin, raw.end);
  reader.set_version(3);
  reader.read(inner);
  onPipeObject(inner);
}

void Session::onPipeObject(const amf::amf_object& object) {
  if (stream_ == nullptr || !object.is_valid()) return;
  const std::shared_ptr<protocol::base::Session> self = shared_from_this();
  if (farClientType_.empty()) {
    const PeerIdentity far = readPeerIdentity(object);
    farClientType_ = far.clientType;
    farPlayType_ = far.playType;
    farBirthTime_ = far.birthTime;
    peerInfo = farClientType_;
    description = farClientType_ + "." + farPlayType_;
    if (!acceptedClientType(farClientType_)) {
      ENGINE_LOG(info, "protocol::rtmfp::ManagerImpl(%d)::Drop an peer [%s] for filtered type: %s", __LINE__,
                 id.c_str(), farClientType_.c_str());
      close();
      return;
    }
    if (impl_ == nullptr || impl_->pin_peer(farPeerId_, *this) == 0) {
      close();
      return;
    }
    // The channel may have closed the session while it was told of it.
    if (stream_ == nullptr) return;
  }

  const std::shared_ptr<Manager> owner = std::static_pointer_cast<Manager>(manager());
  const size_t maxIds = owner ? static_cast<size_t>(Settings::listedIdsPerPeer()) * static_cast<size_t>(owner->maxPeers)
                              : 0;
  const PipeContent content = readPipeObject(object, received_, maxIds);
  if (content.requests >= 0)
    ENGINE_LOG(trace, "protocol::rtmfp::Session(%d)::Peer ([%s]) receive %d request items", __LINE__, id.c_str(),
               content.requests);
  if (content.responses >= 0)
    ENGINE_LOG(trace, "protocol::rtmfp::Session(%d)::Peer ([%s]) receive %d response items", __LINE__, id.c_str(),
               content.responses);
  for (const std::string& text : content.peerIds) {
    if (impl_ == nullptr) break;
    impl_->add_peer_hex(text);
  }
  idleTicks_ = 0;
  if (!content.content) return;
  if (owner && owner->listener() != nullptr) owner->listener()->onProtocolSessionMessage(self, received_);
  // The ranges stay: they are what the far peer holds now.
  received_.responses.clear();
  received_.requests.clear();
}

void Session::onTimer(int32_t timerType, core::common::EngineTimer* timer, const boost::system::error_code& error) {
  if (error || timerType != kTickTimer || timer != &tickTimer_) return;
  tick();
}

void Session::tick() {
  if (stream_ == nullptr) return;
  if (++idleTicks_ > Settings::sessionIdleTicks()) {
    ENGINE_LOG(info, "protocol::rtmfp::Session(%d)::Peer ([%s]) has been time out", __LINE__, id.c_str());
    const std::shared_ptr<protocol::base::Session> self = shared_from_this();
    close();
    if (!farClientType_.empty()) {
      if (const std::shared_ptr<protocol::base::Manager> owner = manager()) {
        if (owner->listener() != nullptr) owner->listener()->onProtocolSessionClose(self);
      }
    }
    return;
  }
  if (sendDue_ != 0) {
    sendPipeObject(nullptr);
  } else {
    sendDue_ = 1;
  }
  startTimer(kTickTimer, tickTimer_, Settings::sessionTickMs());
}

void Session::setSink(logic::base::Media* sink) {
  sink_ = sink;
  hasVideoChannel_ = false;
  hasAudioChannel_ = false;
  if (sink == nullptr) return;
  const uint32_t count = sink->channelCount();
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t type = sink->channelType(i);
    if (type <= 63) {
      videoChannel_ = i;
      hasVideoChannel_ = true;
    } else if (type <= 127) {
      audioChannel_ = i;
      hasAudioChannel_ = true;
    }
  }
}

int32_t Session::sendStreamControl(const protocol::base::StreamControl& control) {
  if (stream_ == nullptr) return 0;
  switch (control.operation) {
    case 1:
      relaying_ = true;
      setSink(control.media);
      break;
    case 2:
      setSink(control.media);
      break;
    case 3:
    case 4:
      relaying_ = false;
      break;
    default:
      break;
  }
  amf::amf_serialize_runtime::clear(wrapperStore_);
  amf::amf_object object(wrapperStore_, true);
  if (!writeStreamControl(object, control)) return 1;
  const amf::amf_type_base* argument = &object;
  stream_->invoke(Settings::streamMethod(), 1, &argument);
  if (impl_ != nullptr) impl_->wakeStack();
  return 1;
}

int32_t Session::sendMedia(const MediaBatch& batch) {
  if (stream_ == nullptr) return 0;
  for (const MediaEntry& payload : batch) {
    const uint32_t size = payload.data ? static_cast<uint32_t>(payload.data->size()) : 0;
    stream_->send_raw(payload.timestamp, payload.messageType, size, size != 0 ? payload.data->data() : nullptr);
  }
  sendDue_ = 0;
  if (impl_ != nullptr) impl_->wakeStack();
  return 1;
}

void Session::onStreamControl(const amf::amf_object& object) {
  if (stream_ == nullptr || !object.is_valid()) return;
  const std::optional<protocol::base::SubStreamStatus> status = readStreamControl(object);
  if (!status) return;
  if (status->kind == 0 || status->kind == 1) subStream_ = static_cast<uint32_t>(status->subStream);
  const std::shared_ptr<protocol::base::Session> self = shared_from_this();
  if (const std::shared_ptr<protocol::base::Manager> owner = manager()) {
    if (owner->listener() != nullptr) owner->listener()->onProtocolSessionStreamStatus(self, *status);
  }
}

void Session::on_raw_message(uint32_t timestamp, uint8_t type, uint32_t length, const uint8_t* data) {
  // Media nobody asked for is dropped, and does not count as a sign of life.
  if (!relaying_ || sink_ == nullptr) return;
  // Only into a channel the sink has for that kind of media.
  const bool video = type == 9;
  if (!(video ? hasVideoChannel_ : hasAudioChannel_)) {
    ENGINE_LOG(trace, "protocol::rtmfp::Session(%d)::Peer ([%s]) media of type %d has no channel in the sink", __LINE__,
               id.c_str(), type);
    return;
  }
  idleTicks_ = 0;
  const logic::base::PayloadBufferPtr payload = sink_->assignPayLoadBuf();
  payload->assign(data, data + length);
  // The sink may close its channel, and with it this session: the push is
  // the last thing done here.
  sink_->pushPayload(payload, video ? videoChannel_ : audioChannel_, timestamp, subStream_);
}

}  // namespace protocol::rtmfp

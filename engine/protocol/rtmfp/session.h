#pragma once
// One RTMFP peer as the channel sees it: a protocol::base::Session over one
// playing peer stream. It sends the channel's ranges, requests and pieces as
// "pipeprocess" data messages (pipe_message.h) and hands what the far peer
// sends to the channel. The far peer's first message must identify it as an
// engine peer (a client type containing "PC" or "OZM"); the session then asks
// its manager to admit it. Every 3 s it ticks: a hello goes out every other
// tick unless something else was sent, and a far peer silent for 16 ticks in
// a row is dropped.
//
// The id is the far peer's id text; address, peerInfo (the far client type)
// and description (client type + "." + play type) are filled as the far peer
// makes them known. Pieces from peers are checked by the channel before use.
//
// Held by std::shared_ptr in its manager's tables and in the channel's peer
// records. The stream is the session's until close, the destructor or the
// manager taking it away; without it the session sends nothing.
// Event-loop thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/core/common/timer.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/session.h"
#include "engine/protocol/rtmfp/peer_id.h"
#include "engine/protocol/rtmfp/pipe_message.h"
#include "rtmfplib/source/client/source/rtmfp_client.h"

namespace logic::base {
class Media;
}

namespace protocol::rtmfp {

class Manager;
class ManagerImpl;

class Session : public protocol::base::Session, public rtmfplib_client::rawmessage_handler {
 public:
  // A handler of one data message name whose single argument is an object.
  class ObjectInvoker : public rtmfplib_client::farpeer_invoke_handler {
   public:
    using Target = std::function<void(const rtmfplib::amf::amf_object&)>;

    explicit ObjectInvoker(Target target);
    ~ObjectInvoker() override;
    ObjectInvoker(const ObjectInvoker&) = delete;
    ObjectInvoker& operator=(const ObjectInvoker&) = delete;

    uint32_t param_count() override { return 1; }
    rtmfplib::amf::amf_type_base* assign_param(uint32_t index, rtmfplib::amf::amf_serialize_runtime* store) override;
    void f(uint32_t count, rtmfplib::amf::amf_type_base** params) override;

    // The invoker's own store, for values decoded from the argument.
    rtmfplib::amf::amf_serialize_runtime* store() const { return store_; }

   private:
    rtmfplib::amf::amf_serialize_runtime* store_;
    rtmfplib::amf::amf_object argument_;
    Target target_;
  };

  // "pipeprocess": takes the inner object out of the wrapper.
  class Invoker_Pipeproc : public ObjectInvoker {
   public:
    using ObjectInvoker::ObjectInvoker;
  };
  // "rtlstream": a sub-stream control object.
  class Invoker_Streamproc : public ObjectInvoker {
   public:
    using ObjectInvoker::ObjectInvoker;
  };

  static constexpr int32_t kTickTimer = 1;

  // The stream (playing) becomes the session's.
  Session(Manager& manager, ManagerImpl& impl, rtmfplib_client::peer_stream2* stream);
  ~Session() override;

  // Registers the handlers on the stream, sends a hello and starts ticking;
  // 1, or 0 when open already.
  int32_t open() override;
  // Tells the manager, closes and releases the stream; 0 when not open.
  int32_t close() override;
  // The message's lists as one piece message; 0 without a stream.
  int32_t send(protocol::base::Message& message) override;
  // A control object as an "rtlstream" message (type 2 sends nothing); type
  // 1 also starts relaying into the control's sink, 3 and 4 stop it, 1 and
  // 2 make it the sink. 0 without a stream, else 1.
  int32_t sendStreamControl(const protocol::base::StreamControl& control) override;
  // Each payload as a raw message of its type and timestamp; clears the
  // send-due flag. 0 without a stream, else 1.
  int32_t sendMedia(const MediaBatch& batch) override;
  // The stream is here and the stack takes more for the far peer: while
  // its send queue towards the peer is full the session counts as not
  // connected, so the upload pacing drops answers to it as to a peer gone.
  bool isConnected() const override { return stream_ != nullptr && !stream_->send_busy(); }
  void onTimer(int32_t timerType, core::common::EngineTimer* timer, const boost::system::error_code& error) override;
  void on_raw_message(uint32_t timestamp, uint8_t type, uint32_t length, const uint8_t* data) override;

  // The manager takes the stream away: closed, and now the caller's to
  // release; null when there was none.
  rtmfplib_client::peer_stream2* takeStream();

  const PeerId& farPeerId() const { return farPeerId_; }
  const std::string& farClientType() const { return farClientType_; }
  const std::string& farPlayType() const { return farPlayType_; }
  int64_t farBirthTime() const { return farBirthTime_; }
  int32_t idleTicks() const { return idleTicks_; }
  rtmfplib_client::peer_stream2* stream() const { return stream_; }

  // The decoded inner object of a piece message (the piece invoker's target).
  void onPipeObject(const rtmfplib::amf::amf_object& object);
  // A received sub-stream control object (the stream invoker's target).
  void onStreamControl(const rtmfplib::amf::amf_object& object);

  bool relaying() const { return relaying_; }
  logic::base::Media* sink() const { return sink_; }
  uint32_t videoChannel() const { return videoChannel_; }
  uint32_t audioChannel() const { return audioChannel_; }
  uint32_t subStream() const { return subStream_; }

 private:
  // What this engine says about itself.
  PeerIdentity identity() const;
  // Wraps the inner object and sends it; clears the send-due flag.
  void sendPipeObject(const protocol::base::Message* message);
  void onPipeWrapper(const rtmfplib::amf::amf_object& wrapper);
  void tick();
  void releaseStream();
  // The sink and its video and audio channel indices.
  void setSink(logic::base::Media* sink);

  ManagerImpl* impl_;  // valid while the stream is here
  rtmfplib_client::peer_stream2* stream_;
  const PeerId farPeerId_;
  protocol::base::Message received_;
  core::common::EngineTimer tickTimer_;
  int32_t idleTicks_ = 0;
  int32_t sendDue_ = 0;
  std::string farClientType_;
  std::string farPlayType_;
  int64_t farBirthTime_ = 0;
  rtmfplib::amf::amf_serialize_runtime* wrapperStore_;
  rtmfplib::amf::amf_serialize_runtime* innerStore_;
  Invoker_Pipeproc pipeInvoker_;
  Invoker_Streamproc streamInvoker_;
  // Relay of a real-time stream: media received while relaying goes to the
  // sink's channels (not owned; the channel keeps it while it relays).
  bool relaying_ = false;
  logic::base::Media* sink_ = nullptr;
  uint32_t videoChannel_ = 0;
  uint32_t audioChannel_ = 0;
  bool hasVideoChannel_ = false;
  bool hasAudioChannel_ = false;
  uint32_t subStream_ = 0;
};

}  // namespace protocol::rtmfp

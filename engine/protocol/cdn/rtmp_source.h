#pragma once
// The engine's RTMP client. It plays one stream from an "rtmp" URL into a
// media sink: it resolves and connects to the stream source, performs the
// client side of the handshake (an all-zero C1), sends "connect",
// "createStream" and "play", and then hands every audio and video message
// (as FLV tag bodies) and the "onMetaData" values to the sink. A server may
// split the stream into sub-streams (user-control event 70) and shift its
// timestamps (event 72); the client subscribes to sub-streams with event 71.
//
// The source has no timer: its owner (RtlSession) watches isConnected, and
// hears at once (setEndHandler) when the connection ends by itself; the
// source then says why in a few words for the player (problem): the host
// name was not found, the connection was refused, the server speaks no
// RTMP, refused a command or the stream, or closed the connection. While it
// delivers nothing, problem names what it waits for. A source plays one
// connection and is never restarted. Completions of name
// resolution, connect, read and write each hold the source, so it lives
// until the last of them has run. The media is not owned; setMedia(null)
// stops the source at its next read. Event-loop thread only.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/asio.h"
#include "engine/core/common/name_resolver.h"
#include "engine/core/media/media.h"
#include "engine/core/supernode/url.h"
#include "engine/protocol/cdn/rtmp_chunk.h"

namespace rtmfplib {
struct buffer_reader;
namespace amf {
class amf_serialize_runtime;
}
}  // namespace rtmfplib

namespace protocol::cdn {

class RTMPSource : public std::enable_shared_from_this<RTMPSource> {
 public:
  explicit RTMPSource(boost::asio::io_context& io);
  ~RTMPSource();
  RTMPSource(const RTMPSource&) = delete;
  RTMPSource& operator=(const RTMPSource&) = delete;

  // Stores the media (also a null one) and starts playing the URL. False
  // with a null media or a scheme other than "rtmp". The port defaults to
  // 1935.
  bool init(logic::base::Media* media, const std::string& url);
  // Replaces the sink and returns the previous one; null stops the source
  // at its next read.
  logic::base::Media* setMedia(logic::base::Media* media);
  // True while the socket is open.
  bool isConnected() const;
  // Sends "pause" with the flag (false resumes); refused before
  // "createStream" was answered.
  void pause(bool pause);
  // Clears (pause) or sets one bit (index 0-15) of the sub-stream mask and
  // sends the mask.
  void updateSubStreamMask(uint32_t index, bool pause);
  // Closes the connection now (the owner is going away); the end handler
  // is not called.
  void close();
  // Called once, posted to the event loop, when the connection ends without
  // close(): it failed, or the server ended it.
  void setEndHandler(std::function<void()> handler) { onEnd_ = std::move(handler); }
  // Why the source delivers no stream, for a player: why its connection
  // ended ("connection refused by 127.0.0.1:1935", "host name a.invalid not
  // found", "answer that is not RTMP from 127.0.0.1:80"), or what it still
  // waits for ("no stream cam from 127.0.0.1:1935 yet (no publisher?)");
  // empty once media flows.
  std::string problem() const;
  // The connection ended without close().
  bool ended() const { return !failure_.empty(); }

  // Tests and fuzzing: plays without a connection, as if the server had
  // answered "play"; receive() then takes server bytes as a read would.
  // Nothing is sent.
  void startDetached(logic::base::Media* media);
  void receive(const uint8_t* data, size_t size);

  int32_t playStreamId() const { return playStreamId_; }
  uint16_t subStreamMask() const { return subStreamMask_; }
  uint32_t incomingChunkSize() const { return chunkSize_; }

 private:
  enum State {
    kStart,
    kResolving,
    kConnecting,
    kAwaitingHandshake,
    kAwaitingHandshakeEnd,
    kAwaitingConnectResult,
    kAwaitingStream,
    kPlaying,
    kFinished = -1,
  };
  using ResultHandler = int (RTMPSource::*)(const std::string& name, rtmfplib::buffer_reader& reader);

  // The connection coroutine, entered at init, after resolution, after
  // connecting and after every read.
  void rawSessionProc();
  void resolveHost();
  void connectHost(std::shared_ptr<std::vector<boost::asio::ip::tcp::endpoint>> endpoints, size_t index);
  void startRead();
  void onSessionRead(const boost::system::error_code& error, size_t bytes);
  void recycleReadBuffer();
  void finishHandshake();
  // The demultiplexer: reassembles the messages in the read buffer and
  // dispatches each complete one.
  void packetDecodeProc();
  void onMessage(rtmp::RTMPChunkStream& stream, uint32_t chunkStreamId, const logic::base::PayloadBufferPtr& message);
  void onUserControl(const uint8_t* data, uint32_t length);
  void onMediaMessage(rtmp::RTMPChunkStream& stream, uint32_t chunkStreamId, uint32_t channel,
                      const logic::base::PayloadBufferPtr& message);
  void onDataMessage(const uint8_t* data, uint32_t length);
  void onCommand(const uint8_t* data, uint32_t length);
  // An onStatus command: an error before the stream began ends the source.
  void onStatus(rtmfplib::buffer_reader& reader);
  int onConnectResult(const std::string& name, rtmfplib::buffer_reader& reader);
  int onCreateStreamResult(const std::string& name, rtmfplib::buffer_reader& reader);

  void send(const logic::base::PayloadBufferPtr& buffer);
  void onWrite(const boost::system::error_code& error);
  void sendMessage(uint32_t chunkStreamId, uint32_t streamId, uint8_t typeId, const std::string& payload);
  void sendUserControl(uint16_t event, uint32_t value);
  void sendConnect();
  void sendPlay();
  void closeSocket();
  // The connection ends (for good) for the reason given: it closes, and the
  // end handler hears of it. The first reason stays.
  void fail(const std::string& reason);
  // "address:port" of the server (the host and port of the URL before the
  // connection is made).
  std::string serverText() const;
  logic::base::PayloadBufferPtr newBuffer();
  // Replaces the stream's message buffer with a fresh one.
  void renewBuffer(rtmp::RTMPChunkStream& stream);
  void appendToMessage(rtmp::RTMPChunkStream& stream, const uint8_t* data, size_t length);

  boost::asio::io_context& io_;
  core::common::NameResolver resolver_;  // the stream host's look-up, ended by a close
  std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
  State state_ = kStart;
  bool closed_ = false;  // the connection was closed; nothing more is read
  std::vector<uint8_t> readBuffer_;
  uint64_t consumed_ = 0;
  uint64_t available_ = 0;
  uint64_t want_ = 0;
  std::deque<logic::base::PayloadBufferPtr> writeQueue_;
  bool writeIdle_ = true;
  rtmp::RTMPChunkStreamTable chunkStreams_;
  uint32_t chunkSize_ = rtmp::kDefaultChunkSize;
  uint32_t missing_ = 0;
  uint32_t currentChunkStream_ = 0;
  size_t pendingBytes_ = 0;  // bytes of unfinished messages
  int64_t transaction_ = 0;
  ResultHandler pending_ = nullptr;
  int32_t result_ = 0;
  int32_t playStreamId_ = 0;
  uint16_t subStreamMask_ = 0;
  uint16_t subStreamLow_ = 0;
  uint16_t subStreamHigh_ = 0;
  int32_t timestampDelta_ = 0;
  bool subStreamMode_ = false;
  logic::base::Media* media_ = nullptr;
  core::supernode::Url url_;
  std::string urlText_;  // the URL as "tcUrl" names it
  rtmfplib::amf::amf_serialize_runtime* store_ = nullptr;
  std::function<void()> onEnd_;
  std::string failure_;  // why the connection ended by itself
  boost::asio::ip::tcp::endpoint server_;  // the endpoint connected or tried last
  boost::system::error_code connectError_;  // why the last connect failed
  std::string refusal_;                      // the code of a refused connect
  bool metadataSeen_ = false;
  bool mediaSeen_ = false;
};

}  // namespace protocol::cdn

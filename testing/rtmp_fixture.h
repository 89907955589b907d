#pragma once
// An RTMP stream source for tests: a server on 127.0.0.1 (port chosen by
// the system, one thread) that performs the server side of the handshake,
// answers "connect" and "createStream", and after "play" sends the bytes its
// script names; tests send further bytes whenever they like. It records the
// client's handshake blocks and every message the client sends (the client
// cuts its messages at 128 bytes). Connections are served one after another.
//
// Beside it, builders of server bytes: AMF0 values, chunks with any header
// form, whole messages cut at a chunk size, and the common control messages.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

namespace rtmp_bytes {

std::string u16(uint32_t value);
std::string u24(uint32_t value);
std::string u32(uint32_t value);

// AMF0 values.
std::string amfString(const std::string& text);
std::string amfNumber(double value);
std::string amfBool(bool value);
std::string amfNull();
std::string amfUndefined();
// An object or ECMA array of members whose values are already encoded.
using AmfMembers = std::vector<std::pair<std::string, std::string>>;
std::string amfObject(const AmfMembers& members);
std::string amfEcmaArray(const AmfMembers& members);

// The basic header of a chunk (1, 2 or 3 bytes by the id).
std::string basicHeader(int fmt, uint32_t chunkStreamId);
// A chunk header of fmt 0 to 3 with its fields (those of the fmt only); a
// timestamp or delta of 0xFFFFFF or more goes into an extended timestamp.
std::string chunkHeader(int fmt, uint32_t chunkStreamId, uint32_t timestamp, uint32_t length = 0,
                        uint8_t typeId = 0, uint32_t streamId = 0);
// A whole message: a fmt 0 chunk, then fmt 3 chunks of at most chunkSize.
std::string message(uint32_t chunkStreamId, uint8_t typeId, uint32_t streamId, uint32_t timestamp,
                    const std::string& payload, uint32_t chunkSize = 128);
std::string setChunkSize(uint32_t size);
std::string abort(uint32_t chunkStreamId);
std::string userControl(uint16_t event, const std::string& data);
// An AMF0 command (type 20) on chunk stream 3, stream 0.
std::string command(const std::string& amfValues, uint32_t chunkSize = 128);
// "onMetaData" with an ECMA array, as a data message (type 18) on chunk
// stream 5 of stream 1.
std::string metaData(const AmfMembers& members, uint32_t chunkSize = 128);

// The answers a source gives by default.
std::string connectResult(uint32_t chunkSize = 128);
std::string createStreamResult(double streamId, uint32_t chunkSize = 128);

}  // namespace rtmp_bytes

// A message the client sent.
struct RtmpClientMessage {
  uint32_t chunkStreamId = 0;
  uint8_t typeId = 0;
  uint32_t streamId = 0;
  uint32_t timestamp = 0;
  std::string payload;
  std::string command;  // the AMF0 name of a command (type 20), else ""
};

class RtmpFixture {
 public:
  // What the server does on each connection. Set before the client comes.
  struct Script {
    uint8_t s0 = 3;                 // the version byte it answers with
    std::string afterHandshake;     // sent with S0+S1+S2 in one write
    std::string connectReply = rtmp_bytes::connectResult();
    std::string createStreamReply = rtmp_bytes::createStreamResult(1);
    std::string afterPlay;          // sent once "play" arrived
  };

  RtmpFixture();
  ~RtmpFixture();
  RtmpFixture(const RtmpFixture&) = delete;
  RtmpFixture& operator=(const RtmpFixture&) = delete;

  int port() const { return port_; }
  // "rtmp://127.0.0.1:<port>" + path.
  std::string url(const std::string& path) const;

  void setScript(const Script& script);
  // Sends bytes on the current connection now; false without one.
  bool send(const std::string& bytes);
  // Hangs up on the current connection.
  void closeConnection();

  std::vector<RtmpClientMessage> messages() const;
  // The messages that are commands of that name.
  std::vector<RtmpClientMessage> commands(const std::string& name) const;
  // The client's C0+C1 and C2 of the last handshake, and the S1 it was sent.
  std::string c0c1() const;
  std::string c2() const;
  std::string s1() const;
  int connections() const;

 private:
  void serve();
  void serveConnection(int fd);
  bool readExactly(int fd, std::string& out, size_t n);
  void onClientMessage(int fd, RtmpClientMessage message);
  bool writeAll(int fd, const std::string& bytes);

  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::mutex writeMutex_;  // one writer on the connection at a time
  Script script_;
  int connectionFd_ = -1;
  int connections_ = 0;
  std::string c0c1_;
  std::string c2_;
  std::string s1_;
  std::vector<RtmpClientMessage> messages_;
};

}  // namespace testing_support

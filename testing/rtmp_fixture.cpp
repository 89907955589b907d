/*
 * Plays a scripted RTMP server on a loopback port for tests. The first half builds raw bytes: AMF
 * values are concatenated into payloads, and message() wraps a payload in chunk headers. The
 * second half runs one thread that accepts a client, does the handshake, reassembles the client's
 * chunks into messages, records them and answers three commands with bytes from the script. mutex_
 * guards the script, the records and the current descriptor, while writeMutex_ keeps whole writes
 * apart, since tests may send from their own thread.
 */
#include "testing/rtmp_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace testing_support {

namespace rtmp_bytes {

// Big-endian, keeping just the low 16 bits: 300 becomes 01 2C.
std::string u16(uint32_t value) { return {static_cast<char>(value >> 8), static_cast<char>(value)}; }

std::string u24(uint32_t value) {
  return {static_cast<char>(value >> 16), static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string u32(uint32_t value) { return std::string(1, static_cast<char>(value >> 24)) + u24(value); }

// The length field has 16 bits, so text must not exceed 65535 bytes.
std::string amfString(const std::string& text) { return "\x02" + u16(static_cast<uint32_t>(text.size())) + text; }

std::string amfNumber(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  // A C string literal ends at its first zero byte, so resize is what supplies the zero type
  // marker. The double's bits then follow, highest byte first.
  std::string out = "\x00";
  out.resize(1);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(bits >> shift));
  return out;
}

std::string amfBool(bool value) { return std::string{'\x01', static_cast<char>(value ? 1 : 0)}; }

std::string amfNull() { return "\x05"; }

std::string amfUndefined() { return "\x06"; }

namespace {

// Names are written without a type marker, and values must already be AMF-encoded. The end marker
// contains zero bytes, so its length is passed explicitly.
std::string amfMembers(const AmfMembers& members) {
  std::string out;
  for (const auto& [name, value] : members) out += u16(static_cast<uint32_t>(name.size())) + name + value;
  return out + std::string("\x00\x00\x09", 3);
}

}  // namespace

std::string amfObject(const AmfMembers& members) { return "\x03" + amfMembers(members); }

std::string amfEcmaArray(const AmfMembers& members) {
  return "\x08" + u32(static_cast<uint32_t>(members.size())) + amfMembers(members);
}

// The low six bits hold ids up to 63 directly; 0 and 1 there announce one or two more id bytes, so
// ids 0 and 1 cannot be used themselves. The two-byte form is low byte first: id 400 leaves 336,
// written as 50 01.
std::string basicHeader(int fmt, uint32_t chunkStreamId) {
  const char top = static_cast<char>(fmt << 6);
  if (chunkStreamId < 64) return std::string(1, static_cast<char>(top | static_cast<char>(chunkStreamId)));
  if (chunkStreamId < 320) return std::string{top, static_cast<char>(chunkStreamId - 64)};
  const uint32_t rest = chunkStreamId - 64;
  return std::string{static_cast<char>(top | 1), static_cast<char>(rest & 0xFF), static_cast<char>(rest >> 8)};
}

std::string chunkHeader(int fmt, uint32_t chunkStreamId, uint32_t timestamp, uint32_t length, uint8_t typeId,
                        uint32_t streamId) {
  std::string out = basicHeader(fmt, chunkStreamId);
  // A fmt 3 chunk inherits all other fields from the chunk before it on the same chunk stream.
  if (fmt == 3) return out;
  // The 24-bit field holds 0xFFFFFF as a signal that the real 32-bit time follows at the end of
  // the header, so that exact value must take the long form too.
  const bool extended = timestamp >= 0xFFFFFF;
  out += u24(extended ? 0xFFFFFF : timestamp);
  if (fmt <= 1) out += u24(length) + std::string(1, static_cast<char>(typeId));
  // The message stream id is the one little-endian number in the header.
  if (fmt == 0)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(streamId >> (8 * i)));
  if (extended) out += u32(timestamp);
  return out;
}

// Cuts the payload into a fmt 0 chunk and fmt 3 continuations. chunkSize must be above zero, or
// the loop would not advance, and must match what the receiver currently expects.
std::string message(uint32_t chunkStreamId, uint8_t typeId, uint32_t streamId, uint32_t timestamp,
                    const std::string& payload, uint32_t chunkSize) {
  std::string out = chunkHeader(0, chunkStreamId, timestamp, static_cast<uint32_t>(payload.size()), typeId, streamId);
  size_t at = 0;
  // The body runs at least once, so an empty payload still yields its header.
  do {
    if (at > 0) out += basicHeader(3, chunkStreamId);
    const size_t n = std::min<size_t>(chunkSize, payload.size() - at);
    out += payload.substr(at, n);
    at += n;
  } while (at < payload.size());
  return out;
}

// Control messages travel on chunk stream 2 and message stream 0.
std::string setChunkSize(uint32_t size) { return message(2, 1, 0, 0, u32(size)); }

std::string abort(uint32_t chunkStreamId) { return message(2, 2, 0, 0, u32(chunkStreamId)); }

std::string userControl(uint16_t event, const std::string& data) { return message(2, 4, 0, 0, u16(event) + data); }

std::string command(const std::string& amfValues, uint32_t chunkSize) {
  return message(3, 20, 0, 0, amfValues, chunkSize);
}

// Addressed to message stream 1, so a script should hand out that id in its createStream answer.
std::string metaData(const AmfMembers& members, uint32_t chunkSize) {
  return message(5, 18, 1, 0, amfString("onMetaData") + amfEcmaArray(members), chunkSize);
}

// The answer names transaction 1, and createStreamResult names 2, so they fit a client that
// numbers connect and createStream that way.
std::string connectResult(uint32_t chunkSize) {
  return command(amfString("_result") + amfNumber(1) +
                     amfObject({{"fmsVer", amfString("FMS/3,0,1,123")}, {"capabilities", amfNumber(31)}}) +
                     amfObject({{"level", amfString("status")},
                                {"code", amfString("NetConnection.Connect.Success")},
                                {"description", amfString("Connection succeeded.")},
                                {"objectEncoding", amfNumber(0)}}),
                 chunkSize);
}

std::string createStreamResult(double streamId, uint32_t chunkSize) {
  return command(amfString("_result") + amfNumber(2) + amfNull() + amfNumber(streamId), chunkSize);
}

}  // namespace rtmp_bytes

namespace {

constexpr size_t kBlock = 1536;
// Fixed: a chunk size the client announces is recorded as a message but does not change how its
// chunks are cut.
constexpr uint32_t kClientChunkSize = 128;

// Going through uint8_t keeps bytes above 0x7F from sign-extending into the higher bits.
uint32_t fixtureU24(const std::string& s, size_t at) {
  return (uint32_t{static_cast<uint8_t>(s[at])} << 16) | (uint32_t{static_cast<uint8_t>(s[at + 1])} << 8) |
         static_cast<uint8_t>(s[at + 2]);
}

uint32_t fixtureU32(const std::string& s, size_t at) {
  return (fixtureU24(s, at) << 8) | static_cast<uint8_t>(s[at + 3]);
}

// Receive state of one of the client's chunk streams.
struct ClientChunkStream {
  // Keeps its header fields after completion, because later chunks with shorter headers inherit
  // them.
  RtmpClientMessage message;
  uint32_t length = 0;
  // Time step added when a new message starts without an absolute timestamp.
  uint32_t delta = 0;
  bool open = false;  // a message is being reassembled
};

}  // namespace

// The port is left zero in the address, so the system picks one; port_ is set when bind, listen
// and getsockname all succeed. The thread starts last because it uses both the socket and the
// pipe.
RtmpFixture::RtmpFixture() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listenFd_, 8) == 0 &&
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port_ = ntohs(address.sin_port);
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) stopPipe_[0] = stopPipe_[1] = -1;
  thread_ = std::thread([this] { serve(); });
}

RtmpFixture::~RtmpFixture() {
  // The byte is never read back, so the pipe stays readable and stops both a pending readExactly
  // and the accept loop after it. The descriptors are closed after the join, when the thread no
  // longer uses them.
  if (stopPipe_[1] >= 0) (void)!::write(stopPipe_[1], "x", 1);
  thread_.join();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::string RtmpFixture::url(const std::string& path) const {
  return "rtmp://127.0.0.1:" + std::to_string(port_) + path;
}

void RtmpFixture::setScript(const Script& script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = script;
}

// Copies the descriptor out first, so a slow write does not hold mutex_ and block the record
// getters. Returns false without a connection.
bool RtmpFixture::send(const std::string& bytes) {
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fd = connectionFd_;
  }
  return fd >= 0 && writeAll(fd, bytes);
}

void RtmpFixture::closeConnection() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Shuts down instead of closing, because the serving thread owns the descriptor. Its read then
  // sees the end of the stream and it closes the socket itself.
  if (connectionFd_ >= 0) ::shutdown(connectionFd_, SHUT_RDWR);
}

std::vector<RtmpClientMessage> RtmpFixture::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<RtmpClientMessage> RtmpFixture::commands(const std::string& name) const {
  std::vector<RtmpClientMessage> out;
  for (const RtmpClientMessage& message : messages())
    if (message.command == name) out.push_back(message);
  return out;
}

std::string RtmpFixture::c0c1() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return c0c1_;
}

std::string RtmpFixture::c2() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return c2_;
}

std::string RtmpFixture::s1() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return s1_;
}

int RtmpFixture::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

// Serves one connection at a time; further clients wait in the listen backlog until the current
// one ends.
void RtmpFixture::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connectionFd_ = fd;
      ++connections_;
    }
    serveConnection(fd);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connectionFd_ = -1;
    }
    // Waits for a write in progress before the descriptor is closed.
    std::lock_guard<std::mutex> writing(writeMutex_);
    ::close(fd);
  }
}

// Fills out up to a total of n bytes, counting what it already holds, and reads nothing beyond
// them. Returns false on stop, end of stream or error.
bool RtmpFixture::readExactly(int fd, std::string& out, size_t n) {
  char chunk[4096];
  while (out.size() < n) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return false;
    const ssize_t got = ::read(fd, chunk, std::min(sizeof chunk, n - out.size()));
    if (got <= 0) return false;
    out.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

bool RtmpFixture::writeAll(int fd, const std::string& bytes) {
  // Held for the whole buffer, so a test's bytes and a scripted reply cannot interleave between
  // partial sends.
  std::lock_guard<std::mutex> lock(writeMutex_);
  size_t at = 0;
  while (at < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    const ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    at += static_cast<size_t>(sent);
  }
  return true;
}

void RtmpFixture::serveConnection(int fd) {
  Script script;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    script = script_;
  }
  std::string c0c1;
  if (!readExactly(fd, c0c1, 1 + kBlock)) return;
  std::string s1(kBlock, '\0');
  // The first eight bytes stay zero and the rest follow a fixed pattern, so S1 is the same on
  // every connection.
  for (size_t i = 8; i < kBlock; ++i) s1[i] = static_cast<char>(i * 7 + 3);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    c0c1_ = c0c1;
    s1_ = s1;
  }
  // S2 is the client's C1 echoed without its version byte. The afterHandshake bytes go out in the
  // same write, before C2 has arrived.
  if (!writeAll(fd, std::string(1, static_cast<char>(script.s0)) + s1 + c0c1.substr(1) + script.afterHandshake))
    return;
  std::string c2;
  if (!readExactly(fd, c2, kBlock)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    c2_ = c2;
  }

  // The client's messages: fmt 0 and fmt 3 chunks (the others are read
  // too), cut at 128 bytes.
  std::map<uint32_t, ClientChunkStream> streams;
  std::string input;
  // The inner loop consumes complete chunks from input. A break leaves at on the start of an
  // incomplete chunk, which is parsed again from its first byte once more data arrives, so stream
  // fields must not change before the last size check.
  for (;;) {
    size_t at = 0;
    for (;;) {
      if (input.size() - at < 1) break;
      const uint8_t b0 = static_cast<uint8_t>(input[at]);
      const int fmt = b0 >> 6;
      uint32_t id = b0 & 0x3F;
      size_t p = at + 1;
      if (id == 0 || id == 1) {
        const size_t width = id == 0 ? 1 : 2;
        if (input.size() - p < width) break;
        // Mirrors basicHeader: bytes 50 01 give 80 + 256 + 64 = 400.
        id = id == 0 ? static_cast<uint8_t>(input[p]) + 64u
                     : static_cast<uint8_t>(input[p]) + static_cast<uint8_t>(input[p + 1]) * 256u + 64u;
        p += width;
      }
      // Header bytes after the basic header, by fmt: 3 for time, 3 for length, 1 for type and 4
      // for the stream id, dropping from the end as fmt rises.
      static const size_t kSizes[] = {11, 7, 3, 0};
      if (input.size() - p < kSizes[fmt]) break;
      ClientChunkStream& stream = streams[id];
      uint32_t field = fmt <= 2 ? fixtureU24(input, p) : 0;
      size_t q = p + kSizes[fmt];
      if (fmt <= 2 && field == 0xFFFFFF) {
        if (input.size() - q < 4) break;
        field = fixtureU32(input, q);
        q += 4;
      }
      // A fmt 3 chunk continues an open message, but with none open it starts a new one using the
      // previous length, type and stream id. Any other fmt starts afresh and discards an
      // unfinished payload.
      const bool starts = fmt <= 2 || !stream.open;
      const uint32_t length = fmt <= 1 ? fixtureU24(input, p + 3) : stream.length;
      const size_t have = starts ? 0 : stream.message.payload.size();
      // A 300-byte message arrives as pieces of 128, 128 and 44.
      const size_t n = std::min<size_t>(kClientChunkSize, length - have);
      if (input.size() - q < n) break;
      if (starts) {
        RtmpClientMessage next;
        next.chunkStreamId = id;
        next.typeId = fmt <= 1 ? static_cast<uint8_t>(input[p + 6]) : stream.message.typeId;
        next.streamId = stream.message.streamId;
        if (fmt == 0)
          next.streamId = static_cast<uint8_t>(input[p + 7]) | (static_cast<uint8_t>(input[p + 8]) << 8) |
                          (static_cast<uint8_t>(input[p + 9]) << 16) |
                          (static_cast<uint32_t>(static_cast<uint8_t>(input[p + 10])) << 24);
        if (fmt == 0) {
          next.timestamp = field;
          // A fmt 3 chunk that starts a message right after a fmt 0 one reuses that absolute time
          // as its step.
          stream.delta = field;
        } else {
          if (fmt <= 2) stream.delta = field;
          // After a fmt 0 message at 40, a fmt 1 step of 20 gives 60, and a fmt 3 start then gives
          // 80.
          next.timestamp = stream.message.timestamp + stream.delta;
        }
        stream.message = next;
        stream.length = length;
        stream.open = true;
      }
      stream.message.payload.append(input, q, n);
      at = q + n;
      if (stream.message.payload.size() == stream.length) {
        stream.open = false;
        RtmpClientMessage done = stream.message;
        stream.message.payload.clear();
        // A command payload begins with an AMF0 string: marker 2, a 16-bit length and the name, so
        // "connect" starts 02 00 07.
        if (done.typeId == 20 && done.payload.size() >= 3 && done.payload[0] == 2) {
          const size_t nameLength = (static_cast<uint8_t>(done.payload[1]) << 8) | static_cast<uint8_t>(done.payload[2]);
          done.command = done.payload.substr(3, nameLength);
        }
        onClientMessage(fd, done);
      }
    }
    input.erase(0, at);
    std::string more;
    // Blocks for a single byte through readExactly, which also watches the stop pipe; the
    // non-blocking recv then picks up what came with it.
    if (!readExactly(fd, more, 1)) return;
    input += more;
    // Take whatever else is there without waiting.
    char chunk[4096];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) input.append(chunk, static_cast<size_t>(got));
  }
}

void RtmpFixture::onClientMessage(int fd, RtmpClientMessage message) {
  Script script;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the reply is written, so a test that has seen the reply also finds the
    // message.
    messages_.push_back(message);
    // Read anew for each message, so setScript can change replies during a connection, whereas s0
    // and afterHandshake come from the copy taken when it began.
    script = script_;
  }
  if (message.command == "connect")
    writeAll(fd, script.connectReply);
  else if (message.command == "createStream")
    writeAll(fd, script.createStreamReply);
  else if (message.command == "play")
    writeAll(fd, script.afterPlay);
}

}  // namespace testing_support

#pragma once
// Raw clients of the local server's "/stream" paths for end-to-end tests:
// a blocking TCP connection to 127.0.0.1 with whole-response reads (HTTP
// and RTSP heads with a Content-Length body), a UDP socket for RTP, and an
// RTSP client that
// describes a stream, sets up its video track for RTP over UDP to a port
// the caller holds, and plays it, keeping its control connection open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace stream_test {

inline int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A UDP socket on a port of 127.0.0.1 the system picks (-1 on failure).
inline int udpLoopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

inline bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The value of a header in a response head (names compared without case),
// or "".
inline std::string headerOf(const std::string& head, const std::string& name) {
  size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const size_t end = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && colon == name.size() && ::strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
      size_t value = colon + 1;
      while (value < line.size() && line[value] == ' ') ++value;
      return line.substr(value);
    }
    at = end;
  }
  return std::string();
}

// Reads one response (its head, and a body of its Content-Length) from fd
// into head and body; what follows stays in pending. False when the peer
// closed or nothing whole came within the time.
inline bool readResponse(int fd, std::string& pending, std::string& head, std::string& body,
                         std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    const size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::string candidate = pending.substr(0, end + 2);
      const size_t length = std::strtoul(headerOf(candidate, "Content-Length").c_str(), nullptr, 10);
      if (pending.size() >= end + 4 + length) {
        head = candidate;
        body = pending.substr(end + 4, length);
        pending.erase(0, end + 4 + length);
        return true;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[16384];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
  }
}

// One RTSP viewer of a "/stream" path. Every step waits for its answer.
class RtspClient {
 public:
  RtspClient(int port, std::string path) : path_(std::move(path)) { fd_ = connectLoopback(port); }
  ~RtspClient() { close(); }
  RtspClient(const RtspClient&) = delete;
  RtspClient& operator=(const RtspClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  // The answer's status line, or "" when none came.
  std::string request(const std::string& method, const std::string& target, const std::string& headers,
                      std::chrono::milliseconds budget = std::chrono::seconds(60)) {
    std::string text = method + " " + target + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" + headers;
    text += "\r\n";
    if (fd_ < 0 || !sendAll(fd_, text) || !readResponse(fd_, pending_, head, body, budget)) return std::string();
    return head.substr(0, head.find("\r\n"));
  }

  // DESCRIBE, SETUP of the video track (RTP to rtpPort of 127.0.0.1, RTCP
  // to the port after it) and PLAY; false at the first step that is not
  // answered 200.
  bool play(uint16_t rtpPort) {
    if (request("DESCRIBE", path_, "Accept: application/sdp\r\n") != "RTSP/1.0 200 OK") return false;
    const std::string base = headerOf(head, "Content-Base");
    const size_t video = body.find("m=video");
    const size_t control = body.find("a=control:", video == std::string::npos ? 0 : video);
    if (base.empty() || video == std::string::npos || control == std::string::npos) return false;
    const std::string track = body.substr(control + 10, body.find("\r\n", control) - control - 10);
    const std::string transport = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtpPort) + "-" +
                                  std::to_string(rtpPort + 1) + "\r\n";
    if (request("SETUP", base + "/" + track, transport) != "RTSP/1.0 200 OK") return false;
    const std::string session = headerOf(head, "Session");
    return !session.empty() &&
           request("PLAY", base, "Session: " + session.substr(0, session.find(';')) + "\r\n") == "RTSP/1.0 200 OK";
  }

  std::string head;
  std::string body;

 private:
  std::string path_;
  std::string pending_;
  int fd_ = -1;
  int cseq_ = 0;
};

}  // namespace stream_test

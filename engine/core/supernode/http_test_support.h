#pragma once
// Helpers shared by the HTTP server, connection and downloader tests: a log
// capture, a plain client socket driven beside an io_context on one thread,
// a player's client that reads as much as it is told, and a scripted server
// that answers with given bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/asio.h"
#include "engine/core/common/log.h"
#include "engine/core/common/timer.h"
#include "engine/core/supernode/http_connection.h"
#include "engine/core/supernode/http_server.h"
#include "testing/log_capture.h"
#include "testing/tcp_window.h"

namespace core::supernode::testing_http {

using LogCapture = testing_support::LogCapture;

// The engine's own server as the other side: routes by path.
class Routes : public HttpConnectionListener {
 public:
  bool onRequest(HttpConnection* connection) override {
    const auto route = routes.find(connection->path);
    return route != routes.end() && route->second(connection);
  }
  std::map<std::string, std::function<bool(HttpConnection*)>> routes;
};

// A client on a plain non-blocking socket. Reads pump the io_context so the
// server under test runs on the same thread.
class RawClient {
 public:
  RawClient(boost::asio::io_context& io, uint16_t port) : io_(io), socket_(io) {
    boost::system::error_code error;
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    connected_ = !error;
    socket_.non_blocking(true, error);
  }
  bool connected() const { return connected_; }

  void send(const std::string& bytes) {
    size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sent < bytes.size() && std::chrono::steady_clock::now() < deadline) {
      boost::system::error_code error;
      sent += socket_.write_some(boost::asio::buffer(bytes.data() + sent, bytes.size() - sent), error);
      if (error == boost::asio::error::would_block) {
        io_.restart();
        io_.run_for(std::chrono::milliseconds(1));
      } else if (error) {
        return;
      }
    }
  }

  // Reads until done(received) holds, the peer closes, or the time runs out
  // (by default a bound a busy machine stays well within; it only ends
  // waits that failed). Returns everything read so far (also kept in
  // received()).
  const std::string& readUntil(const std::function<bool(const std::string&)>& done,
                               std::chrono::milliseconds budget = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    while (!done(received_) && !closed_ && std::chrono::steady_clock::now() < deadline) {
      char buffer[65536];
      boost::system::error_code error;
      const size_t n = socket_.read_some(boost::asio::buffer(buffer), error);
      if (n > 0) received_.append(buffer, n);
      if (error == boost::asio::error::would_block) {
        io_.restart();
        io_.run_for(std::chrono::milliseconds(1));
      } else if (error) {
        closed_ = true;
      }
    }
    return received_;
  }
  // Reads until the server closes the connection.
  const std::string& readToEnd(std::chrono::milliseconds budget = std::chrono::seconds(60)) {
    return readUntil([](const std::string&) { return false; }, budget);
  }
  // Reads until the text holds count complete responses with a
  // Content-Length.
  const std::string& readResponses(int count) {
    return readUntil([count](const std::string& text) { return countResponses(text) >= count; });
  }
  bool closedByPeer() const { return closed_; }
  const std::string& received() const { return received_; }
  void clear() { received_.clear(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

  // Complete responses (head plus Content-Length bytes) at the start of text.
  static int countResponses(const std::string& text) {
    int n = 0;
    size_t at = 0;
    for (;;) {
      const size_t end = text.find("\r\n\r\n", at);
      if (end == std::string::npos) return n;
      const std::string head = text.substr(at, end - at);
      const size_t field = head.find("Content-Length: ");
      const size_t length = field == std::string::npos ? 0 : std::stoul(head.substr(field + 16));
      if (text.size() < end + 4 + length) return n;
      at = end + 4 + length;
      ++n;
    }
  }

 private:
  boost::asio::io_context& io_;
  boost::asio::ip::tcp::socket socket_;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

// A client of a streamed answer (a player) on a blocking socket whose
// receive buffer is small, so what it does not read stays with the server.
// It reads everything that arrived, some bytes of it, or nothing.
class StreamClient {
 public:
  StreamClient(uint16_t port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    peer_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~StreamClient() { ::close(fd_); }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  bool ok() const { return ok_; }
  // The peer text of its connection at the server.
  const std::string& peer() const { return peer_; }
  // Its connection among the server's.
  template <typename Connections>
  std::shared_ptr<HttpConnection> connectionIn(const Connections& connections) const {
    for (const auto& connection : connections)
      if (connection->peer == peer_) return connection;
    return nullptr;
  }
  // Takes at most limit bytes of what arrived; false once the server
  // closed or reset the connection.
  bool read(size_t limit = SIZE_MAX) {
    char buffer[65536];
    while (limit > 0) {
      const ssize_t got = ::recv(fd_, buffer, std::min(limit, sizeof buffer), MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
      if (got < 0) return true;
      received_ += static_cast<size_t>(got);
      limit -= static_cast<size_t>(got);
    }
    return true;
  }
  size_t received() const { return received_; }
  // Whether its system has acknowledged all it took (no acknowledgement is
  // held back) and took some: what it has not read then waits for it at
  // the server, until it reads.
  bool settled(HttpConnection& connection) const {
    int queued = 0;
    if (::ioctl(fd_, SIOCINQ, &queued) != 0) return false;
    return queued > 0 && connection.bytesWritten() - connection.unacknowledgedBytes() ==
                             received_ + static_cast<uint64_t>(queued);
  }
  // Whether its system advertises no room to the server (see
  // testing_support::peerReceiveWindow): once it is so, nothing more is
  // taken until it reads. When the kernel cannot tell, true.
  static bool windowClosed(HttpConnection& connection) {
    const auto window = testing_support::peerReceiveWindow(connection.socket().native_handle());
    return !window || *window == 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string peer_;
  size_t received_ = 0;
};

// Answers every connection with the given pieces of bytes, each in its own
// write, after the request head has arrived; then closes unless keepOpen.
class ScriptedServer {
 public:
  explicit ScriptedServer(boost::asio::io_context& io) : io_(io), acceptor_(io) {
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
  }
  ~ScriptedServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& session : sessions_) session->socket.close(ignored);
  }

  uint16_t port() const { return port_; }
  // The answer for the next connections (by default to every one).
  std::vector<std::string> pieces;
  bool keepOpen = false;
  // Optional: the answer pieces chosen per request head.
  std::function<std::vector<std::string>(const std::string& head)> answer;
  // Request heads (and any body bytes that came with them), in arrival order.
  std::vector<std::string> requests;
  int connections = 0;

 private:
  struct Session {
    explicit Session(boost::asio::io_context& io) : socket(io) {}
    boost::asio::ip::tcp::socket socket;
    std::string input;
    std::vector<std::string> output;
    char buffer[4096];
  };

  void accept() {
    auto session = std::make_shared<Session>(io_);
    acceptor_.async_accept(session->socket, [this, session](const boost::system::error_code& error) {
      if (error) return;
      ++connections;
      boost::system::error_code ignored;
      session->socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
      sessions_.push_back(session);
      read(session);
      accept();
    });
  }
  void read(const std::shared_ptr<Session>& session) {
    session->socket.async_read_some(boost::asio::buffer(session->buffer),
                                    [this, session](const boost::system::error_code& error, size_t n) {
                                      if (error) return;
                                      session->input.append(session->buffer, n);
                                      if (session->input.find("\r\n\r\n") == std::string::npos) {
                                        read(session);
                                        return;
                                      }
                                      requests.push_back(session->input);
                                      session->output = answer ? answer(session->input) : pieces;
                                      write(session, 0);
                                    });
  }
  void write(const std::shared_ptr<Session>& session, size_t index) {
    if (index >= session->output.size()) {
      if (!keepOpen) {
        boost::system::error_code ignored;
        session->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        session->socket.close(ignored);
      }
      return;
    }
    boost::asio::async_write(session->socket, boost::asio::buffer(session->output[index]),
                             [this, session, index](const boost::system::error_code& error, size_t) {
                               if (error) return;
                               write(session, index + 1);
                             });
  }

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::vector<std::shared_ptr<Session>> sessions_;
};

// Reading raw response text as a client received it.
inline std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// A header's value from the head of the first response; empty when absent.
inline std::string headerValue(const std::string& response, const std::string& name) {
  const size_t end = response.find("\r\n\r\n");
  const size_t at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > end) return "";
  const size_t start = at + name.size() + 4;
  return response.substr(start, response.find("\r\n", start) - start);
}

inline std::string bodyOf(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// The data of a chunked body.
inline std::string dechunk(const std::string& body) {
  std::string out;
  size_t at = 0;
  while (at < body.size()) {
    const size_t line = body.find("\r\n", at);
    if (line == std::string::npos) break;
    const size_t size = std::stoul(body.substr(at, line - at), nullptr, 16);
    if (size == 0) break;
    out += body.substr(line + 2, size);
    at = line + 2 + size + 2;
  }
  return out;
}

// A whole response: its Content-Length body, or a chunked body up to the
// last chunk.
inline bool responseComplete(const std::string& text) {
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  if (headerValue(text, "Transfer-Encoding") == "chunked") return text.find("\r\n0\r\n\r\n", end) != std::string::npos;
  const std::string length = headerValue(text, "Content-Length");
  return !length.empty() && text.size() >= end + 4 + std::stoul(length);
}

// The body a player takes from a response.
inline std::string payloadOf(const std::string& response) {
  return headerValue(response, "Transfer-Encoding") == "chunked" ? dechunk(bodyOf(response)) : bodyOf(response);
}

}  // namespace core::supernode::testing_http

#include "testing/http_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace testing_support {
namespace {

// A peer that sends nothing for this long while a request is read is hung
// up on.
constexpr int kReadMillis = 10000;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a query or form component; "+" is a space and a "%"
// without two hex digits stands for itself.
std::string decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// "a=1&b=2" pairs; a name without "=" has the empty value, a later name
// replaces an earlier one.
std::map<std::string, std::string> parseForm(const std::string& text) {
  std::map<std::string, std::string> out;
  std::stringstream in(text);
  std::string pair;
  while (std::getline(in, pair, '&')) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    out[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
  }
  return out;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

std::string headerValue(const HttpHeaders& headers, const std::string& name) {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return "";
}

bool hasHeaderNamed(const HttpHeaders& headers, const std::string& name) {
  const std::string wanted = lower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& entry) { return lower(entry.first) == wanted; });
}

std::string trimSpace(const std::string& text) {
  const size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return text.substr(b, text.find_last_not_of(" \t\r") - b + 1);
}

std::string RecordedRequest::header(const std::string& name) const { return headerValue(headers, name); }

std::string answerHead(int status, const HttpHeaders& headers, size_t contentLength) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out;
}

bool HttpFixtureConnection::send(std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

HttpFixtureConnection::Received HttpFixtureConnection::receive(int millis, std::string* into) {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, millis);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Received::kClosed;
    }
    if (fds[1].revents) return Received::kStopping;
    if (ready == 0) return Received::kTimedOut;
    char buffer[8192];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return Received::kClosed;
    if (into) into->append(buffer, static_cast<size_t>(n));
    return Received::kData;
  }
}

bool HttpFixtureConnection::readSome(int millis) { return receive(millis, nullptr) == Received::kData; }

void HttpFixtureConnection::setParked(bool parked) {
  if (parked == parked_) return;
  parked_ = parked;
  busy_->fetch_add(parked ? -1 : 1);
}

bool HttpFixtureConnection::waitIdle(int millis) {
  if (millis >= 0) return dropUntilIdle(millis);
  const bool wasParked = parked_;
  setParked(true);
  const bool stopping = dropUntilIdle(millis);
  setParked(wasParked);
  return stopping;
}

bool HttpFixtureConnection::dropUntilIdle(int millis) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(millis, 0));
  for (;;) {
    int wait = -1;
    if (millis >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait = static_cast<int>(left.count());
    }
    switch (receive(wait, nullptr)) {
      case Received::kData: break;
      case Received::kStopping: return true;
      case Received::kTimedOut:
      case Received::kClosed: return false;
    }
  }
}

bool HttpFixtureConnection::stillThere(int millis) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(millis, 0));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    switch (receive(static_cast<int>(left.count()), nullptr)) {
      case Received::kData: break;
      case Received::kTimedOut: return true;
      case Received::kStopping:
      case Received::kClosed: return false;
    }
  }
}

void HttpFixtureConnection::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

HttpFixture::HttpFixture(Handler handler, HttpFixtureLimits limits)
    : handler_(std::move(handler)), limits_(limits) {
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listenFd_ >= 0) ::close(listenFd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

HttpFixture::~HttpFixture() { stop(); }

void HttpFixture::stop() {
  if (stopped_) return;
  stopped_ = true;
  // The pipe stays readable from now on: every poll of every thread sees it.
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(stopPipe_[1], &byte, 1);
  acceptThread_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::string HttpFixture::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> HttpFixture::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> HttpFixture::requestsFor(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

size_t HttpFixture::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

void HttpFixture::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

bool HttpFixture::waitForRequests(size_t count, double seconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return recorded_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return requests_.size() >= count; });
}

bool HttpFixture::waitUntilRequestsRead(double seconds) const {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
  for (;;) {
    // The listen queue first: a connection the accept loop takes from it
    // after this look is counted in unread_ before it goes.
    pollfd waiting{listenFd_, POLLIN, 0};
    const bool queued = ::poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN) != 0;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!queued && unread_ == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Short waits: a connection leaving the listen queue wakes no one.
    recorded_.wait_for(lock, std::chrono::milliseconds(5));
  }
}

void HttpFixture::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    // Counted before the connection leaves the listen queue, so that no
    // moment passes where it is in neither.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++unread_;
    }
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd < 0) {
      --unread_;
      recorded_.notify_all();
      continue;
    }
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void HttpFixture::serve(int fd) {
  HttpFixtureConnection connection(fd, stopPipe_[0], &busy_);
  RecordedRequest request;
  const bool read = readRequest(connection, request);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (read) {
      requests_.push_back(request);
      ++busy_;
    }
    --unread_;
  }
  recorded_.notify_all();
  if (!read) return;
  handler_(request, connection);
  connection.setParked(false);
  --busy_;
}

size_t HttpFixture::busyConnections() const {
  // A connection the kernel completed but the accept thread has not taken
  // yet counts too.
  pollfd listening{listenFd_, POLLIN, 0};
  const size_t waiting = !stopped_ && ::poll(&listening, 1, 0) > 0 && (listening.revents & POLLIN) != 0 ? 1 : 0;
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting + unread_ + static_cast<size_t>(std::max(busy_.load(), 0));
}

bool HttpFixture::readRequest(HttpFixtureConnection& connection, RecordedRequest& request) {
  using Received = HttpFixtureConnection::Received;
  std::string data;
  size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > limits_.maxHeadBytes || connection.receive(kReadMillis, &data) != Received::kData) return false;
    if (data[0] < 'A' || data[0] > 'Z') return false;  // not HTTP (a TLS handshake, say): hang up
  }
  std::stringstream head(data.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  std::stringstream first(line);
  std::string version;
  first >> request.method >> request.target >> version;
  size_t contentLength = 0;
  while (std::getline(head, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    request.headers.emplace_back(trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
    if (lower(request.headers.back().first) == "content-length") {
      contentLength = std::strtoul(request.headers.back().second.c_str(), nullptr, 10);
    }
  }
  const size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  request.queryParameters = parseForm(request.query);
  if (!limits_.readBody) return true;

  if (contentLength > limits_.maxBodyBytes) return false;
  while (data.size() < headEnd + 4 + contentLength) {
    if (connection.receive(kReadMillis, &data) != Received::kData) return false;
  }
  request.body = data.substr(headEnd + 4, contentLength);
  if (lower(request.header("Content-Type")).rfind("application/x-www-form-urlencoded", 0) == 0) {
    request.formParameters = parseForm(request.body);
  }
  return true;
}

}  // namespace testing_support

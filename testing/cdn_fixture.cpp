#include "testing/cdn_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {
namespace {

constexpr size_t kMaxHead = 64 * 1024;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

bool writeAll(int fd, const char* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const std::string& data) { return writeAll(fd, data.data(), data.size()); }

std::string contentTypeFor(const std::string& path) {
  const auto ends = [&](const char* suffix) {
    const std::string s(suffix);
    return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
  };
  if (ends(".m3u8")) return "application/vnd.apple.mpegurl";
  if (ends(".ts")) return "video/mp2t";
  if (ends(".xml")) return "text/xml";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range of a file of `size` bytes.
enum class RangeResult { kNone, kRange, kUnsatisfiable };

RangeResult parseRange(const std::string& header, int64_t size, int64_t& first, int64_t& last) {
  const std::string text = trim(header);
  if (text.compare(0, 6, "bytes=") != 0 || text.find(',') != std::string::npos) return RangeResult::kNone;
  const std::string spec = text.substr(6);
  const size_t dash = spec.find('-');
  if (dash == std::string::npos) return RangeResult::kNone;
  const std::string a = trim(spec.substr(0, dash));
  const std::string b = trim(spec.substr(dash + 1));
  const auto number = [](const std::string& s, int64_t& out) {
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
    out = std::strtoll(s.c_str(), nullptr, 10);
    return true;
  };
  int64_t x = 0;
  int64_t y = 0;
  if (a.empty()) {
    if (!number(b, y) || y == 0) return RangeResult::kUnsatisfiable;
    first = std::max<int64_t>(0, size - y);
    last = size - 1;
  } else {
    if (!number(a, x)) return RangeResult::kNone;
    if (!b.empty() && (!number(b, y) || y < x)) return RangeResult::kNone;
    if (x >= size) return RangeResult::kUnsatisfiable;
    first = x;
    last = b.empty() ? size - 1 : std::min(y, size - 1);
  }
  return size > 0 ? RangeResult::kRange : RangeResult::kUnsatisfiable;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

std::string CdnRequest::header(const std::string& name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return "";
}

bool CdnRequest::hasHeader(const std::string& name) const {
  const std::string wanted = lower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& entry) { return lower(entry.first) == wanted; });
}

CdnFixture::CdnFixture() {
  if (::pipe(wakePipe_) != 0) throw std::runtime_error("pipe failed");
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

CdnFixture::~CdnFixture() {
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(wakePipe_[1], &byte, 1);
  acceptThread_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listenFd_);
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
}

std::string CdnFixture::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string CdnFixture::url(const std::string& path) const { return baseUrl() + path; }

void CdnFixture::setFile(const std::string& path, std::string data, std::string contentType) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[path] = {std::move(data), contentType.empty() ? contentTypeFor(path) : std::move(contentType)};
}

void CdnFixture::removeFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_.erase(path);
}

size_t CdnFixture::addDirectory(const std::string& dir, const std::string& prefix) {
  size_t added = 0;
  const std::filesystem::path root(dir);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    std::string path = prefix;
    if (path.empty() || path.back() != '/') path += '/';
    path += std::filesystem::relative(entry.path(), root).generic_string();
    setFile(path, data.str());
    ++added;
  }
  return added;
}

void CdnFixture::addFault(const std::string& path, CdnFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_[path].push_back(fault);
}

void CdnFixture::clearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

std::vector<CdnRequest> CdnFixture::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<CdnRequest> CdnFixture::requestsFor(const std::string& path) const {
  std::vector<CdnRequest> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

size_t CdnFixture::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

void CdnFixture::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

bool CdnFixture::waitForRequests(size_t count, double seconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return recorded_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return requests_.size() >= count; });
}

bool CdnFixture::takeFault(const std::string& path, int64_t first, int64_t last, CdnFault& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = faults_.find(path);
  if (found == faults_.end()) return false;
  auto& list = found->second;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->kind == CdnFault::kWrongBytes && (it->offset > last || it->offset + it->length <= first)) continue;
    out = *it;
    if (it->times > 0 && --it->times == 0) list.erase(it);
    return true;
  }
  return false;
}

bool CdnFixture::waitIdle(int fd, int millis) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(millis, 0));
  for (;;) {
    int wait = -1;
    if (millis >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, wait);
    if (ready < 0) continue;
    if (fds[1].revents) return true;
    if (ready == 0) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;  // the client hung up
  }
}

void CdnFixture::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void CdnFixture::serve(int fd) {
  std::string data;
  size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, 10000) <= 0 || fds[1].revents) return;
    char buffer[8192];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<size_t>(n));
    if (data[0] < 'A' || data[0] > 'Z') return;  // not HTTP
  }

  CdnRequest request;
  std::stringstream head(data.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  std::stringstream firstLine(line);
  std::string version;
  firstLine >> request.method >> request.target >> version;
  while (std::getline(head, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  const size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) {
    std::stringstream query(request.target.substr(question + 1));
    std::string pair;
    while (std::getline(query, pair, '&')) {
      if (pair.empty()) continue;
      const size_t eq = pair.find('=');
      request.query[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  recorded_.notify_all();

  File file;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(request.path);
    if (it != files_.end()) {
      file = it->second;
      found = true;
    }
  }
  const auto answer = [&](int status, const std::string& body, const std::string& extra, int64_t sendBytes) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    out += "Content-Type: " + (found ? file.contentType : std::string("text/plain")) + "\r\n";
    out += extra;
    out += "Accept-Ranges: bytes\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    const bool head = request.method == "HEAD";
    const size_t bodyPart =
        head ? 0 : sendBytes < 0 ? body.size() : std::min<size_t>(static_cast<size_t>(sendBytes), body.size());
    out.append(body, 0, bodyPart);
    return writeAll(fd, out);
  };
  if (!found) {
    answer(404, "not found: " + request.path, "", -1);
    return;
  }

  const int64_t size = static_cast<int64_t>(file.data.size());
  int64_t first = 0;
  int64_t last = size - 1;
  const std::string rangeHeader = request.header("Range");
  const RangeResult range = rangeHeader.empty() ? RangeResult::kNone : parseRange(rangeHeader, size, first, last);
  if (range != RangeResult::kRange) {
    first = 0;
    last = size - 1;
  }

  CdnFault fault;
  const bool faulty = takeFault(request.path, first, last, fault);
  if (faulty && fault.kind == CdnFault::kDelay && waitIdle(fd, fault.delayMillis)) return;
  if (faulty && fault.kind == CdnFault::kStatus500) {
    answer(500, "fault injected", "", -1);
    return;
  }
  if (range == RangeResult::kUnsatisfiable && !(faulty && fault.kind == CdnFault::kIgnoreRange)) {
    answer(416, "", "Content-Range: bytes */" + std::to_string(size) + "\r\n", -1);
    return;
  }

  std::string body = file.data;
  if (faulty && fault.kind == CdnFault::kWrongBytes) {
    const int64_t end = std::min(size, fault.offset + fault.length);
    for (int64_t i = std::max<int64_t>(0, fault.offset); i < end; ++i) body[static_cast<size_t>(i)] ^= '\xFF';
  }
  int status = 200;
  std::string extra;
  if (range == RangeResult::kRange && !(faulty && fault.kind == CdnFault::kIgnoreRange)) {
    status = 206;
    extra = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size) +
            "\r\n";
    body = body.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
  }

  if (faulty && fault.kind == CdnFault::kCloseMidBody) {
    answer(status, body, extra, fault.bodyBytes >= 0 ? fault.bodyBytes : static_cast<int64_t>(body.size() / 2));
    ::shutdown(fd, SHUT_WR);
    return;
  }
  if (faulty && fault.kind == CdnFault::kStall) {
    if (fault.bodyBytes >= 0 && !answer(status, body, extra, fault.bodyBytes)) return;
    waitIdle(fd, -1);
    return;
  }
  answer(status, body, extra, -1);
}

}  // namespace testing_support

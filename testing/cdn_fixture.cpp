#include "testing/cdn_fixture.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace testing_support {
namespace {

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
  const std::string text = trimSpace(header);
  if (text.compare(0, 6, "bytes=") != 0 || text.find(',') != std::string::npos) return RangeResult::kNone;
  const std::string spec = text.substr(6);
  const size_t dash = spec.find('-');
  if (dash == std::string::npos) return RangeResult::kNone;
  const std::string a = trimSpace(spec.substr(0, dash));
  const std::string b = trimSpace(spec.substr(dash + 1));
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

// A strong ETag of the bytes (FNV-1a, 64 bits).
std::string etagFor(const std::string& data) {
  uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : data) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char text[40];
  std::snprintf(text, sizeof text, "\"%016llx-%zx\"", static_cast<unsigned long long>(hash), data.size());
  return text;
}

// An HTTP date, seconds after the epoch.
std::string httpDate(int64_t seconds) {
  const std::time_t when = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

std::vector<CdnRequest> cdnRequests(const std::vector<RecordedRequest>& recorded) {
  std::vector<CdnRequest> out;
  for (const auto& r : recorded) out.push_back({r.method, r.target, r.path, r.queryParameters, r.headers});
  return out;
}

}  // namespace

std::string CdnRequest::header(const std::string& name) const { return headerValue(headers, name); }

bool CdnRequest::hasHeader(const std::string& name) const { return hasHeaderNamed(headers, name); }

CdnFixture::CdnFixture()
    // The node answers as soon as a request's head is in; it never reads a body.
    : server_([this](const RecordedRequest& request, HttpFixtureConnection& connection) { answer(request, connection); },
              HttpFixtureLimits{.readBody = false}) {}

CdnFixture::~CdnFixture() { server_.stop(); }

std::string CdnFixture::baseUrl() const { return server_.baseUrl(); }

std::string CdnFixture::url(const std::string& path) const { return baseUrl() + path; }

void CdnFixture::setFile(const std::string& path, std::string data, std::string contentType,
                         CdnValidators validators) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (contentType.empty()) contentType = contentTypeFor(path);
  File file{nullptr, std::move(contentType), nullptr, std::string(), std::string()};
  if (validators == CdnValidators::kETag || validators == CdnValidators::kBoth) file.etag = etagFor(data);
  ++versions_;
  if (validators == CdnValidators::kLastModified || validators == CdnValidators::kBoth)
    file.lastModified = httpDate(1'600'000'000 + versions_);
  file.data = std::make_shared<const std::string>(std::move(data));
  files_[path] = std::move(file);
}

std::string CdnFixture::etagOf(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = files_.find(path);
  return it == files_.end() ? std::string() : it->second.etag;
}

std::string CdnFixture::lastModifiedOf(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = files_.find(path);
  return it == files_.end() ? std::string() : it->second.lastModified;
}

void CdnFixture::setGenerated(const std::string& path, Generator generator, std::string contentType) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[path] = {nullptr, contentType.empty() ? contentTypeFor(path) : std::move(contentType), std::move(generator),
                  std::string(), std::string()};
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

void CdnFixture::release(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  released_.insert(path);
}

void CdnFixture::clearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
  released_.clear();
}

std::vector<CdnRequest> CdnFixture::requests() const { return cdnRequests(server_.requests()); }

std::vector<CdnRequest> CdnFixture::requestsFor(const std::string& path) const {
  return cdnRequests(server_.requestsFor(path));
}

size_t CdnFixture::requestCount() const { return server_.requestCount(); }

void CdnFixture::clearRequests() { server_.clearRequests(); }

bool CdnFixture::waitForRequests(size_t count, double seconds) const {
  return server_.waitForRequests(count, seconds);
}

bool CdnFixture::waitUntilRequestsRead(double seconds) const { return server_.waitUntilRequestsRead(seconds); }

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

void CdnFixture::answer(const RecordedRequest& request, HttpFixtureConnection& connection) {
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
  if (file.generator) file.data = std::make_shared<const std::string>(file.generator(cdnRequests({request}).front()));
  // The head, then sendBytes of the body (all of it when < 0). A small answer
  // goes in one write; a large body is sent from where it lies.
  const auto reply = [&](int status, std::string_view body, const std::string& contentRange, int64_t sendBytes) {
    HttpHeaders headers = {{"Content-Type", found ? file.contentType : std::string("text/plain")}};
    if (!contentRange.empty()) headers.emplace_back("Content-Range", contentRange);
    headers.emplace_back("Accept-Ranges", "bytes");
    if (found && !file.etag.empty()) headers.emplace_back("ETag", file.etag);
    if (found && !file.lastModified.empty()) headers.emplace_back("Last-Modified", file.lastModified);
    headers.emplace_back("Date", httpDate(static_cast<int64_t>(std::time(nullptr))));
    std::string out = answerHead(status, headers, body.size());
    const bool head = request.method == "HEAD";
    const size_t bodyPart =
        head ? 0 : sendBytes < 0 ? body.size() : std::min<size_t>(static_cast<size_t>(sendBytes), body.size());
    constexpr size_t kOneWriteBytes = 1 << 20;
    if (bodyPart <= kOneWriteBytes) return connection.send(out.append(body.substr(0, bodyPart)));
    return connection.send(out) && connection.send(body.substr(0, bodyPart));
  };
  if (!found) {
    reply(404, "not found: " + request.path, "", -1);
    return;
  }

  const int64_t size = static_cast<int64_t>(file.data->size());
  int64_t first = 0;
  int64_t last = size - 1;
  const std::string rangeHeader = request.header("Range");
  RangeResult range = rangeHeader.empty() ? RangeResult::kNone : parseRange(rangeHeader, size, first, last);
  // A range of another version of the file is not sent: the whole file is.
  if (range != RangeResult::kNone && hasHeaderNamed(request.headers, "If-Range")) {
    const std::string ifRange = trimSpace(request.header("If-Range"));
    const bool strongTag = !ifRange.empty() && ifRange.front() == '"';
    const bool matches = strongTag ? !file.etag.empty() && ifRange == file.etag
                                   : !file.lastModified.empty() && ifRange == file.lastModified;
    if (!matches) range = RangeResult::kNone;
  }
  if (range != RangeResult::kRange) {
    first = 0;
    last = size - 1;
  }

  CdnFault fault;
  const bool faulty = takeFault(request.path, first, last, fault);
  if (faulty && fault.kind == CdnFault::kDelay && connection.waitIdle(fault.delayMillis)) return;
  if (faulty && fault.kind == CdnFault::kHold) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (released_.count(request.path) > 0) break;
      }
      // A wait of no time at all would not look at the stop signal: the
      // fixture could never stop while a request is held.
      connection.setParked(true);
      if (connection.waitIdle(20)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  connection.setParked(false);
  if (faulty && fault.kind == CdnFault::kStatus500) {
    reply(500, "fault injected", "", -1);
    return;
  }
  if (range == RangeResult::kUnsatisfiable && !(faulty && fault.kind == CdnFault::kIgnoreRange)) {
    reply(416, "", "bytes */" + std::to_string(size), -1);
    return;
  }

  std::string_view body = *file.data;
  std::string wrong;  // the file with its wrong bytes, when a fault asks for them
  if (faulty && fault.kind == CdnFault::kWrongBytes) {
    wrong = *file.data;
    const int64_t end = std::min(size, fault.offset + fault.length);
    for (int64_t i = std::max<int64_t>(0, fault.offset); i < end; ++i) wrong[static_cast<size_t>(i)] ^= '\xFF';
    body = wrong;
  }
  int status = 200;
  std::string contentRange;
  if (range == RangeResult::kRange && !(faulty && (fault.kind == CdnFault::kIgnoreRange || fault.wholeFile))) {
    status = 206;
    contentRange = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
    body = body.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
  }

  if (faulty && fault.kind == CdnFault::kCloseMidBody) {
    reply(status, body, contentRange, fault.bodyBytes >= 0 ? fault.bodyBytes : static_cast<int64_t>(body.size() / 2));
    connection.shutdownWrite();
    return;
  }
  if (faulty && fault.kind == CdnFault::kTrickle) {
    if (!reply(status, body, contentRange, 0)) return;
    const size_t part = static_cast<size_t>(std::max<int64_t>(fault.bodyBytes, 1));
    for (size_t at = 0; at < body.size(); at += part) {
      if (connection.waitIdle(fault.delayMillis)) return;
      if (!connection.send(body.substr(at, part))) return;
    }
    return;
  }
  if (faulty && fault.kind == CdnFault::kPaced) {
    const auto paced = std::make_shared<Paced>();
    paced->began = fault.clock();
    if (!reply(status, body, contentRange, 0) || request.method == "HEAD") return;
    // Waits for the test's clock, not for real time: a test that finds no
    // connection busy knows the clock's reading it began on.
    connection.setParked(true);
    paced->bytesPerSecond = fault.bytesPerSecond;
    paced->most = fault.bodyBytes < 0 ? body.size() : std::min(body.size(), static_cast<size_t>(fault.bodyBytes));
    paced->clock = fault.clock;
    std::list<std::shared_ptr<Paced>>::iterator listed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      listed = paced_.insert(paced_.end(), paced);
    }
    struct Unlist {
      CdnFixture& fixture;
      std::list<std::shared_ptr<Paced>>::iterator listed;
      ~Unlist() {
        std::lock_guard<std::mutex> lock(fixture.mutex_);
        fixture.paced_.erase(listed);
      }
    } unlist{*this, listed};
    for (;;) {
      size_t sent = 0;
      size_t due = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        sent = paced->sent;
        due = paced->owed();
      }
      if (sent >= paced->most) break;
      if (due > sent) {
        if (!connection.send(body.substr(sent, due - sent))) return;
        std::lock_guard<std::mutex> lock(mutex_);
        paced->sent = due;
      } else if (!connection.stillThere(2)) {
        return;
      }
    }
    connection.waitIdle(-1);
    return;
  }
  if (faulty && fault.kind == CdnFault::kStall) {
    if (fault.bodyBytes >= 0 && !reply(status, body, contentRange, fault.bodyBytes)) return;
    connection.waitIdle(-1);
    return;
  }
  reply(status, body, contentRange, -1);
}

size_t CdnFixture::Paced::owed() const {
  const int64_t owed = bytesPerSecond * (clock() - began) / 1'000'000;
  return std::min(most, static_cast<size_t>(std::max<int64_t>(owed, 0)));
}

size_t CdnFixture::pacedOwing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t owing = 0;
  for (const std::shared_ptr<Paced>& paced : paced_)
    if (paced->owed() > paced->sent) ++owing;
  return owing;
}

size_t CdnFixture::pacedAnswers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paced_.size();
}

}  // namespace testing_support

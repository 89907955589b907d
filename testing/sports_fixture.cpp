#include "testing/sports_fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {
namespace {

// A silent reply holds the connection until the client has sent nothing for
// this long.
constexpr int kSilentIdleMillis = 10000;

std::string base64(const std::string& in) {
  static const char* const kTable = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {kTable[v >> 18], kTable[(v >> 12) & 63], kTable[(v >> 6) & 63], kTable[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {kTable[v >> 18], kTable[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {kTable[v >> 18], kTable[(v >> 12) & 63], kTable[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

FixtureReply FixtureReply::trickle(std::string piece, int intervalMillis, std::function<void()> onPiece) {
  FixtureReply reply;
  reply.writer = [piece = std::move(piece), intervalMillis, onPiece](HttpFixtureConnection& connection) {
    if (!connection.send(answerHead(200, {{"Content-Type", "application/json"}}, size_t{1} << 30))) return;
    for (;;) {
      if (!connection.send(piece)) return;
      if (onPiece) onPiece();
      if (connection.waitIdle(intervalMillis)) return;  // the server stops
    }
  };
  return reply;
}

FixtureReply FixtureReply::repeated(std::string contentType, std::string piece, size_t times) {
  FixtureReply reply;
  reply.writer = [contentType = std::move(contentType), piece = std::move(piece), times](
                     HttpFixtureConnection& connection) {
    if (!connection.send(answerHead(200, {{"Content-Type", contentType}}, piece.size() * times))) return;
    for (size_t i = 0; i < times; ++i) {
      if (!connection.send(piece)) return;
    }
  };
  return reply;
}

SportsFixture::SportsFixture()
    : server_([this](const RecordedRequest& request, HttpFixtureConnection& connection) { answer(request, connection); }) {}

SportsFixture::~SportsFixture() { server_.stop(); }

std::string SportsFixture::baseUrl() const { return server_.baseUrl(); }

void SportsFixture::setJson(const std::string& path, const std::string& jsonText) {
  FixtureReply reply;
  reply.body = jsonText;
  setReply(path, std::move(reply));
}

void SportsFixture::setReply(const std::string& path, FixtureReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_.erase(path);
  replies_[path] = std::move(reply);
}

void SportsFixture::setHandler(const std::string& path, ReplyHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_.erase(path);
  handlers_[path] = std::move(handler);
}

size_t SportsFixture::loadDirectory(const std::string& dir) {
  size_t loaded = 0;
  const std::filesystem::path root(dir);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string relative = std::filesystem::relative(entry.path(), root).replace_extension().generic_string();
    setJson("/" + relative, text.str());
    ++loaded;
  }
  return loaded;
}

std::vector<RecordedRequest> SportsFixture::requests() const { return server_.requests(); }

std::vector<RecordedRequest> SportsFixture::requestsFor(const std::string& path) const {
  return server_.requestsFor(path);
}

size_t SportsFixture::requestCount() const { return server_.requestCount(); }

void SportsFixture::clearRequests() { server_.clearRequests(); }

bool SportsFixture::waitForRequests(size_t count, double seconds) const {
  return server_.waitForRequests(count, seconds);
}

FixtureReply SportsFixture::replyFor(const RecordedRequest& request) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (auto handler = handlers_.find(request.path); handler != handlers_.end()) {
    ReplyHandler compute = handler->second;
    lock.unlock();
    return compute(request);
  }
  auto it = replies_.find(request.path);
  if (it != replies_.end()) return it->second;
  FixtureReply missing;
  missing.status = 404;
  missing.contentType = "text/plain";
  missing.body = "no reply set for " + request.path;
  return missing;
}

void SportsFixture::answer(const RecordedRequest& request, HttpFixtureConnection& connection) {
  FixtureReply reply = replyFor(request);
  if (reply.writer) {
    reply.writer(connection);
    return;
  }
  if (reply.noAnswer) {
    while (connection.readSome(kSilentIdleMillis)) {
    }
    return;
  }
  if (reply.basicAuth &&
      request.header("Authorization") != "Basic " + base64(reply.basicAuth->first + ":" + reply.basicAuth->second)) {
    reply.status = 401;
    reply.contentType = "text/plain";
    reply.body = "authentication required";
    reply.headers = {{"WWW-Authenticate", "Basic realm=\"" + reply.realm + "\""}};
  }
  HttpHeaders headers;
  if (!reply.contentType.empty()) headers.emplace_back("Content-Type", reply.contentType);
  headers.insert(headers.end(), reply.headers.begin(), reply.headers.end());
  const bool head = request.method == "HEAD";
  connection.send(answerHead(reply.status, headers, head ? 0 : reply.body.size()) + (head ? "" : reply.body));
}

}  // namespace testing_support

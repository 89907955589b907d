/*
 * Serves a file over HTTP as if from several nodes, each with its own content, version and way of
 * naming that version. The server calls answer(), which takes the next node in turn, may refuse,
 * may publish a waiting version, works out the range and headers, and leaves the body to sendBody.
 * mutex_ guards the content, the versions, the waiting publication and the refusal state, and is
 * not held while sending. Content sits behind shared pointers, so an answer under way keeps its
 * bytes when a publish replaces them.
 */
#include "testing/node_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace testing_support {
namespace {

// A strong ETag of the file's version, and of the node when each names it
// its own way.
std::string etagFor(int version, int node) {
  // Version 2 gives "f1e-v2" for node -1 and "f1e-v2-n3" for node 3; the quotes are part of the
  // value.
  char text[64];
  std::snprintf(text, sizeof text, "\"f1e-v%d%s\"", version, node < 0 ? "" : ("-n" + std::to_string(node)).c_str());
  return text;
}

// "bytes=a-b" or "bytes=a-" of a file of size bytes: false when it is not
// one, or asks nothing of the file (unsatisfiable).
bool rangeOf(const std::string& header, int64_t size, int64_t& first, int64_t& last, bool& unsatisfiable) {
  long long a = 0;
  // Stays -1 for "bytes=5-", where only the first number is read, and so marks an open end.
  long long b = -1;
  unsatisfiable = false;
  // A suffix range such as "bytes=-500" reads as a negative start and is turned down here; the
  // caller then sends the whole file.
  if (std::sscanf(header.c_str(), "bytes=%lld-%lld", &a, &b) < 1 || a < 0) return false;
  if (a >= size) {
    unsatisfiable = true;
    return false;
  }
  first = a;
  // Cuts the end to the file: "bytes=900-2000" of 1000 bytes gives 900 to 999.
  last = b < 0 ? size - 1 : std::min<int64_t>(b, size - 1);
  return last >= first;
}

}  // namespace

// The nodes start out sharing one copy of the data. version_ takes its size from data_, so data_
// must be declared before it, and server_ after the members its handler uses.
NodePool::NodePool(std::string data, NodePoolOptions options)
    : options_(options),
      data_(static_cast<size_t>(std::max(1, options.nodes)), std::make_shared<const std::string>(std::move(data))),
      version_(data_.size(), 0),
      server_([this](const RecordedRequest& request, HttpFixtureConnection& connection) { answer(request, connection); },
              HttpFixtureLimits{.readBody = false}) {}

// Stops the server while the members that answer() uses still exist.
NodePool::~NodePool() { server_.stop(); }

// Raises the version on every node even if the bytes are the same, so ETags built from it change.
void NodePool::publish(std::string data) {
  const auto shared = std::make_shared<const std::string>(std::move(data));
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t node = 0; node < data_.size(); ++node) {
    data_[node] = shared;
    ++version_[node];
  }
}

// Changes one node only, which leaves the nodes at different versions.
void NodePool::publishOn(int node, std::string data) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t at = static_cast<size_t>(node) % data_.size();
  data_[at] = std::make_shared<const std::string>(std::move(data));
  ++version_[at];
}

// Only arms the change: answer() carries it out at the first request whose range starts at or
// after from. A second call before that replaces the first.
void NodePool::publishAt(int64_t from, std::string data) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_ = std::move(data);
  publishFrom_ = from;
  publishedAt_ = false;
}

bool NodePool::publishedAt() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return publishedAt_;
}

NodePoolOptions::Names NodePool::namesOf(int node) const {
  if (options_.nodeNames.empty()) return options_.names;
  return options_.nodeNames[static_cast<size_t>(node) % options_.nodeNames.size()];
}

// Empty for the styles without a lasting ETag. answer() compares If-Range with this value, so
// under those styles no If-Range matches.
std::string NodePool::etagOf(int node) const {
  using Names = NodePoolOptions::Names;
  const Names names = namesOf(node);
  std::lock_guard<std::mutex> lock(mutex_);
  const int version = version_[static_cast<size_t>(node) % version_.size()];
  switch (names) {
    case Names::kNone:
    case Names::kDate:
    case Names::kPerAnswer:
      return std::string();
    case Names::kOne:
      return etagFor(version, -1);
    case Names::kWeak:
      return "W/" + etagFor(version, node);
    case Names::kPerNode:
      break;
  }
  return etagFor(version, node);
}

void NodePool::nameHeaders(int node, HttpHeaders& headers) {
  using Names = NodePoolOptions::Names;
  const Names names = namesOf(node);
  if (names == Names::kPerAnswer) {
    // The answer counter stands in for the version, so the tag is new each time; adding 1000 keeps
    // it apart from the per-node tags of small pools.
    headers.emplace_back("ETag", etagFor(answers_++, 1000 + node));
    return;
  }
  if (names == Names::kDate) {
    // A date of its own per node and version, days before the answer's.
    int version = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      version = version_[static_cast<size_t>(node) % version_.size()];
    }
    char date[64];
    // The remainder keeps the day between 1 and 28: version 0 on node 3 gives 1 January, 10:03.
    // Dates repeat after 28 versions.
    std::snprintf(date, sizeof date, "Mon, %02d Jan 2024 10:%02d:00 GMT", 1 + version % 28, node % 60);
    headers.emplace_back("Last-Modified", date);
    headers.emplace_back("Date", "Mon, 01 Apr 2024 10:00:00 GMT");
    return;
  }
  const std::string etag = etagOf(node);
  if (!etag.empty()) headers.emplace_back("ETag", etag);
}

// False when the client left during the wait. gone_ does not end the wait, so answer() tests it
// afterwards.
bool NodePool::waitWhileSilent(HttpFixtureConnection& connection) {
  if (!silent_) return true;
  // Waiting for the test, not for real time.
  connection.setParked(true);
  bool there = true;
  while (silent_ && there) there = connection.stillThere(20);
  connection.setParked(false);
  return there;
}

// False when the body was cut short; the head has by then announced the full length.
bool NodePool::sendBody(HttpFixtureConnection& connection, const std::string& data, int64_t first, int64_t bytes) {
  const auto began = std::chrono::steady_clock::now();
  int64_t done = 0;
  while (done < bytes) {
    if (gone_ || !waitWhileSilent(connection)) return false;
    if (options_.dropEvery > 0 && done >= options_.dropEvery) return false;
    int64_t chunk = std::min<int64_t>(static_cast<int64_t>(kChunkBytes), bytes - done);
    // Trims the chunk so that exactly dropEvery bytes go out before the cut. A body of just that
    // size still completes, because the loop ends first.
    if (options_.dropEvery > 0) chunk = std::min(chunk, options_.dropEvery - done);
    if (options_.bytesPerSecond > 0) {
      // Due times count from the start of the body, so delays do not add up. At 1000000 bytes a
      // second, the chunk after the first 500000 bytes is due at 0.5 seconds.
      const auto due = began + std::chrono::microseconds(done * 1'000'000 / options_.bytesPerSecond);
      std::this_thread::sleep_until(due);
    }
    if (!connection.send(std::string_view(data).substr(static_cast<size_t>(first + done), static_cast<size_t>(chunk))))
      return false;
    sent_ += chunk;
    done += chunk;
  }
  return true;
}

void NodePool::answer(const RecordedRequest& request, HttpFixtureConnection& connection) {
  if (gone_) return;
  // HEAD requests and refused ones also move on to the next node.
  const int node = connections_++ % options_.nodes;
  // Counts GETs from 1; the 0 for other methods exempts them from all refusals below.
  const int get = request.method == "GET" ? ++gets_ : 0;
  bool chance = false;
  if (get > 0 && options_.refusePercent > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A xorshift generator: the same starting state gives the same series of draws. That state
    // must not be 0, which the shifts would never leave.
    refuseState_ ^= refuseState_ << 13;
    refuseState_ ^= refuseState_ >> 7;
    refuseState_ ^= refuseState_ << 17;
    chance = static_cast<int>(refuseState_ % 100) < options_.refusePercent;
  }
  // A refuseEvery of 3 refuses GETs 3, 6, 9 and so on; a refuseFrom of 5 refuses the fifth and all
  // later ones. Refused GETs count too.
  if (get > 0 && (chance || node == options_.refuseNode || (options_.refuseEvery > 0 && get % options_.refuseEvery == 0) ||
                  (options_.refuseFrom > 0 && get >= options_.refuseFrom))) {
    HttpHeaders headers = {{"Content-Type", "text/plain"}};
    // The text wins over the number. A retryAfter of 0 is still sent; a negative one sends no
    // header.
    if (!options_.retryAfterText.empty())
      headers.emplace_back("Retry-After", options_.retryAfterText);
    else if (options_.retryAfter >= 0)
      headers.emplace_back("Retry-After", std::to_string(options_.retryAfter));
    const std::string body = "busy\n";
    if (!waitWhileSilent(connection) || gone_) return;
    connection.send(answerHead(options_.refusal, headers, body.size()) + body);
    return;
  }
  long long asked = -1;
  if (std::sscanf(request.header("Range").c_str(), "bytes=%lld-", &asked) != 1) asked = -1;
  std::string published;
  bool publishNow = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Testing and disarming under one lock lets a single request publish, even if several arrive
    // together.
    publishNow = publishFrom_ >= 0 && asked >= publishFrom_;
    if (publishNow) {
      publishFrom_ = -1;
      published = std::move(pending_);
    }
  }
  if (publishNow) {
    // publish() locks mutex_ itself, so it must run outside the lock. It comes before the data is
    // picked, so this request already gets the new version.
    publish(std::move(published));
    std::lock_guard<std::mutex> lock(mutex_);
    publishedAt_ = true;
  }
  std::shared_ptr<const std::string> data;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    data = data_[static_cast<size_t>(node) % data_.size()];
  }
  const std::string etag = etagOf(node);
  const int64_t size = static_cast<int64_t>(data->size());
  int64_t first = 0;
  int64_t last = size - 1;
  bool unsatisfiable = false;
  const std::string range = request.header("Range");
  bool ranged = !range.empty() && rangeOf(range, options_.shortFrom > 0 ? std::min(size, options_.shortFrom) : size,
                                         first, last, unsatisfiable);
  const std::string ifRange = request.header("If-Range");
  if (ranged && options_.honourIfRange && !ifRange.empty() && ifRange != etag) ranged = false;
  if (options_.ignoreRanges) {
    ranged = false;
    unsatisfiable = false;
  }
  // rangeOf may have written first and last before failing, as for "bytes=5-3".
  if (!ranged) {
    first = 0;
    last = size - 1;
  }
  HttpHeaders headers = {{"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}};
  nameHeaders(node, headers);
  int status = ranged ? 206 : 200;
  if (unsatisfiable) {
    status = 416;
    headers.emplace_back("Content-Range",
                         "bytes */" + std::to_string(options_.shortFrom > 0 ? options_.shortFrom : size));
  } else if (ranged) {
    headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                              (options_.hideLength ? std::string("*") : std::to_string(size)));
  }
  // A HEAD answer would give away the length, so it is refused instead.
  if (options_.hideLength && request.method == "HEAD") {
    if (waitWhileSilent(connection) && !gone_) connection.send(answerHead(405, headers, 0));
    return;
  }
  // An empty file has last at -1, which gives 0 bytes here.
  const int64_t bytes = unsatisfiable ? 0 : last - first + 1;
  if (!waitWhileSilent(connection) || gone_) return;
  if (!connection.send(answerHead(status, headers, static_cast<size_t>(bytes)))) return;
  if (request.method == "HEAD" || bytes == 0) return;
  sendBody(connection, *data, first, bytes);
}

}  // namespace testing_support

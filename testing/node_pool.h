#pragma once
// A pool of content nodes behind one address, as a load balancer shows them
// to a downloader: an HTTP/1.1 server on 127.0.0.1 (own threads, one
// connection per request) that serves one file, each connection answered by
// the next node in turn. The nodes hold the same bytes but may name them
// each with a strong ETag of its own (servers that put the inode in the
// ETag, copies that carry their own file times), and either honour If-Range
// (a range of another ETag comes as the whole file, 200) or ignore it (206
// always). The link may misbehave: drop every answer after so many body
// bytes, send at a bounded rate, go silent (connections accepted, nothing
// sent until it is back) or be gone (connections closed at once); and the
// pool may refuse every so many GET requests with an error status.
//
// What was sent of the file's bytes is counted as it goes out (in chunks of
// kChunkBytes that the kernel took), so a test or a measurement can bound
// what a download cost.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/http_fixture.h"

namespace testing_support {

struct NodePoolOptions {
  // Nodes, taken in turn, one per connection.
  int nodes = 2;
  // How the nodes name the file: each its own ETag, one ETag for all, none
  // (no validator at all), a weak ETag of its own (W/"..."), a new ETag at
  // every answer, or a Last-Modified date of its own and no ETag.
  enum class Names { kPerNode, kOne, kNone, kWeak, kPerAnswer, kDate };
  Names names = Names::kPerNode;
  // How each node names it, when given (node n: nodeNames[n % size]):
  // nodes of several kinds.
  std::vector<Names> nodeNames;
  // Every answer is the whole file (200), ranges or not.
  bool ignoreRanges = false;
  // The length is never told: a length probe is refused (405), a range
  // names the total "*"; a range past the end is answered 416
  // "bytes */<length>".
  bool hideLength = false;
  // A range asked with If-Range of another ETag is answered with the whole
  // file (200); else the range is sent whatever If-Range says.
  bool honourIfRange = false;
  // Each answer is cut (the connection closed) after so many body bytes; 0:
  // never.
  int64_t dropEvery = 0;
  // Body bytes a second each answer is sent at; 0: as fast as taken.
  int64_t bytesPerSecond = 0;
  // A server that says its file is shorter than its probe says: a range
  // from this byte on is answered 416 "bytes */<it>"; 0: never.
  int64_t shortFrom = 0;
  // Every so many GET requests (length probes pass, uncounted) is answered
  // with the error status refusal and a short body, as a node that sheds
  // load does (with "Retry-After: <retryAfter>" when that is not
  // negative); 0: never.
  int refuseEvery = 0;
  int refusal = 503;
  int retryAfter = -1;
  // Every GET request from this one on (counted from 1) is refused so; 0:
  // never.
  int refuseFrom = 0;
  // The Retry-After of a refusal as it is written (a date, a number out of
  // range), in place of retryAfter when not empty.
  std::string retryAfterText;
  // Each GET request is refused so with this chance in a hundred (a
  // generator of a fixed seed); 0: never.
  int refusePercent = 0;
  // A node that refuses every GET request so (a dead backend behind a
  // balancer); -1: none.
  int refuseNode = -1;
};

class NodePool {
 public:
  static constexpr size_t kChunkBytes = 64 * 1024;
  static constexpr const char* kPath = "/f.bin";

  NodePool(std::string data, NodePoolOptions options);
  ~NodePool();
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

  std::string url() const { return server_.baseUrl() + kPath; }
  // A new version of the file, served from now on by every node (with new
  // ETags), or by node n only (a pool part way through a publish).
  void publish(std::string data);
  void publishOn(int node, std::string data);
  // A new version published by every node just before the first answer to
  // a range asked from byte from or later (a publish while a download
  // runs, at a point of it the test chooses); whether it came yet.
  void publishAt(int64_t from, std::string data);
  bool publishedAt() const;
  // The ETag node n gives now (empty without names, or with dates).
  std::string etagOf(int node) const;
  // Connections closed at once (the server gone), or accepted and left
  // without a byte until the link is back (silent); an answer under way
  // waits with them.
  void setGone(bool gone) { gone_ = gone; }
  void setSilent(bool silent) { silent_ = silent; }
  // Body bytes sent so far, and requests answered (the length probes too).
  int64_t sent() const { return sent_.load(); }
  size_t requestCount() const { return server_.requestCount(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  bool waitForRequests(size_t count, double seconds = 10.0) const { return server_.waitForRequests(count, seconds); }

 private:
  void answer(const RecordedRequest& request, HttpFixtureConnection& connection);
  // Sends body, counting, as the link allows; false once the peer is gone or
  // the link dropped it.
  bool sendBody(HttpFixtureConnection& connection, const std::string& data, int64_t first, int64_t bytes);
  // Waits while the link is silent; false when the peer hung up meanwhile.
  bool waitWhileSilent(HttpFixtureConnection& connection);

  // How node n names the file.
  NodePoolOptions::Names namesOf(int node) const;
  // The validator headers node n gives now for an answer.
  void nameHeaders(int node, HttpHeaders& headers);

  const NodePoolOptions options_;
  mutable std::mutex mutex_;
  // The file each node serves, and its version.
  std::vector<std::shared_ptr<const std::string>> data_;
  std::vector<int> version_;
  // The version publishAt holds back until a range from publishFrom_.
  std::string pending_;
  int64_t publishFrom_ = -1;
  bool publishedAt_ = false;
  std::atomic<int> answers_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> gets_{0};
  uint64_t refuseState_ = 0x9e3779b97f4a7c15ull;
  std::atomic<int64_t> sent_{0};
  std::atomic<bool> gone_{false};
  std::atomic<bool> silent_{false};
  // Last, so that it stops before what its handlers use goes away.
  HttpFixture server_;
};

}  // namespace testing_support

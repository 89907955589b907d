#pragma once
// The loopback HTTP server that the test fixtures are built on: it listens on
// 127.0.0.1 (port chosen by the system) with its own accept thread and one
// thread per connection, reads one request per connection (head and body
// bounded in size; a peer that does not speak HTTP, or sends too much, is
// hung up on without a record), records it, and hands it to the fixture's
// handler, which writes the answer through the connection. The connection
// is closed when the handler returns. stop() (or the destructor) wakes every
// connection that waits, hangs up on it and joins all threads.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;
  std::map<std::string, std::string> queryParameters;  // decoded ("+" is a space)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::map<std::string, std::string> formParameters;  // decoded, when the body is a form

  // The first header of that name (any letter case), or "".
  std::string header(const std::string& name) const;
};

// The first header of that name (any letter case) in headers, or "".
std::string headerValue(const HttpHeaders& headers, const std::string& name);
bool hasHeaderNamed(const HttpHeaders& headers, const std::string& name);
// The text without leading spaces and tabs and without trailing spaces, tabs
// and carriage returns.
std::string trimSpace(const std::string& text);

// "HTTP/1.1 <status> <reason>", the headers in order, then Content-Length
// and "Connection: close", ended by the empty line.
std::string answerHead(int status, const HttpHeaders& headers, size_t contentLength);

// One accepted connection, as a handler sees it.
class HttpFixtureConnection {
 public:
  // Sends all of data; false when the peer is gone.
  bool send(std::string_view data);
  // Reads and drops what the peer sends within millis; false when nothing
  // came (the time ran out, the peer hung up or the server is stopping).
  bool readSome(int millis);
  // Drops what the peer sends until it hangs up, the server stops or millis
  // pass (no limit when millis < 0); true when the server stops.
  bool waitIdle(int millis);
  // Drops what the peer sends for millis: false as soon as the peer hangs
  // up or the server stops, true when the time ran out with the peer there.
  bool stillThere(int millis);
  // No more bytes go out; the peer reads the end of the stream.
  void shutdownWrite();
  // A parked handler waits for the peer or the test, not for real time:
  // its connection no longer counts as busy (HttpFixture::busyConnections).
  // waitIdle without a limit parks by itself.
  void setParked(bool parked);

 private:
  friend class HttpFixture;
  enum class Received { kData, kTimedOut, kClosed, kStopping };

  HttpFixtureConnection(int fd, int stopFd, std::atomic<int>* busy) : fd_(fd), stopFd_(stopFd), busy_(busy) {}
  // Waits up to millis (no limit when < 0) for bytes; appends them to into
  // unless it is null.
  Received receive(int millis, std::string* into);
  bool dropUntilIdle(int millis);

  int fd_;
  int stopFd_;
  std::atomic<int>* busy_;
  bool parked_ = false;
};

struct HttpFixtureLimits {
  // The peer is hung up on once more than this has come without the end of
  // the head (checked before each read, so one read may go past it).
  size_t maxHeadBytes = 64 * 1024;
  // A request that announces a larger body is hung up on.
  size_t maxBodyBytes = 1024 * 1024;
  // When false the body is not read (and not recorded); the handler answers
  // as soon as the head is in.
  bool readBody = true;
};

class HttpFixture {
 public:
  using Handler = std::function<void(const RecordedRequest&, HttpFixtureConnection&)>;

  explicit HttpFixture(Handler handler, HttpFixtureLimits limits = {});
  ~HttpFixture();
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  // Stops accepting, wakes and closes every connection and joins its
  // thread; no handler runs after it returns. A second call does nothing.
  void stop();

  int port() const { return port_; }
  std::string baseUrl() const;  // "http://127.0.0.1:<port>"

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsFor(const std::string& path) const;
  size_t requestCount() const;
  void clearRequests();
  // Waits (real time) until at least count requests were recorded.
  bool waitForRequests(size_t count, double seconds = 10.0) const;
  // Waits (real time) until every connection made so far has had its request
  // read: recorded, or hung up on as no request. A client that dropped a
  // connection after sending on it may otherwise be recorded later.
  bool waitUntilRequestsRead(double seconds = 10.0) const;
  // Connections being accepted, read or answered, less those whose handler
  // is parked: while it is above zero the server is still at work on real
  // time (a slow machine, a delayed answer), and a test that moves a
  // simulated clock waits rather than time the work out.
  size_t busyConnections() const;

 private:
  void acceptLoop();
  void serve(int fd);
  bool readRequest(HttpFixtureConnection& connection, RecordedRequest& request);

  const Handler handler_;
  const HttpFixtureLimits limits_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  bool stopped_ = false;
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> connections_;
  // Connections being accepted or having their request read.
  size_t unread_ = 0;
  // Connections whose handler runs and is not parked.
  std::atomic<int> busy_{0};
};

}  // namespace testing_support

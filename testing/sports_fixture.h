#pragma once
// A stand-in for the sports service in tests: an HTTP/1.1 server on
// 127.0.0.1 (port chosen by the system, own thread) that answers paths under
// "/sis-web/" from JSON the test gives (or JSON files), and any path with a
// reply the test sets: a chosen status, content type, raw body, a Basic
// authentication challenge, no answer at all, or an answer written piece by
// piece (one that trickles, one far larger than a string should hold). Every
// request is recorded with its method, path, decoded query, headers and
// body. Unknown paths get 404. The server stops, and drops every connection,
// when the object goes away.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/http_fixture.h"

namespace testing_support {

struct FixtureReply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool noAnswer = false;  // keep the connection open without replying
  // When set, requests without exactly these Basic credentials get 401 with
  // a Basic challenge for realm.
  std::optional<std::pair<std::string, std::string>> basicAuth;
  std::string realm = "sis";
  // When set, writes the whole answer (head included) in place of the
  // fields above, until it is done, the client hangs up or the server stops.
  std::function<void(HttpFixtureConnection&)> writer;

  // 200 with a Content-Length of 1 GiB and the piece every intervalMillis
  // for as long as the client listens; onPiece (on the server's thread)
  // hears of each piece sent.
  static FixtureReply trickle(std::string piece, int intervalMillis, std::function<void()> onPiece = nullptr);
  // 200 with the piece times times as body, sent without holding it whole.
  static FixtureReply repeated(std::string contentType, std::string piece, size_t times);
};

class SportsFixture {
 public:
  SportsFixture();
  ~SportsFixture();
  SportsFixture(const SportsFixture&) = delete;
  SportsFixture& operator=(const SportsFixture&) = delete;

  int port() const { return server_.port(); }
  std::string baseUrl() const;  // "http://127.0.0.1:<port>"

  // 200 "application/json" with the text as body.
  void setJson(const std::string& path, const std::string& jsonText);
  void setReply(const std::string& path, FixtureReply reply);
  // Replies computed from each request to the path (on the server's thread),
  // in place of a set reply.
  using ReplyHandler = std::function<FixtureReply(const RecordedRequest& request)>;
  void setHandler(const std::string& path, ReplyHandler handler);
  // Every "<dir>/sis-web/…/name.json" answers "/sis-web/…/name"; returns how
  // many files were loaded.
  size_t loadDirectory(const std::string& dir);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsFor(const std::string& path) const;
  size_t requestCount() const;
  void clearRequests();
  // Waits (real time) until at least count requests were recorded.
  bool waitForRequests(size_t count, double seconds = 10.0) const;

 private:
  void answer(const RecordedRequest& request, HttpFixtureConnection& connection);
  FixtureReply replyFor(const RecordedRequest& request);

  std::mutex mutex_;
  std::map<std::string, FixtureReply> replies_;
  std::map<std::string, ReplyHandler> handlers_;
  // Last, so that it stops before the replies go away.
  HttpFixture server_;
};

}  // namespace testing_support

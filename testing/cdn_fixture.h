#pragma once
// A content-delivery node for tests: an HTTP/1.1 server on 127.0.0.1 (port
// chosen by the system, own threads) that serves files from memory or from a
// directory, honours single "Range: bytes=" requests with 206 and
// Content-Range (416 when unsatisfiable), and can be told to misbehave per
// path:
//
//   kDelay        answer after a real-time delay;
//   kStatus500    answer 500;
//   kCloseMidBody send the head and part of the body, then hang up;
//   kStall        send the head and part of the body (or nothing), then
//                 never finish (until the client hangs up or the fixture
//                 goes away): the client's own time-out has to fire;
//   kIgnoreRange  answer 200 with the whole file despite "Range";
//   kWrongBytes   damage (invert) the file's bytes [offset, offset + length)
//                 in the next answer that carries them;
//   kTrickle      send the head, then the body bodyBytes at a time with a
//                 real-time pause of delayMillis before each part;
//   kPaced        send the head, then the body at bytesPerSecond of the
//                 fault's clock (a test's simulated clock), from the clock's
//                 reading as the answer began, looked at every few
//                 milliseconds of real time: its bytes come as that clock
//                 moves, none while it stands. bodyBytes of it at most (-1:
//                 all), then nothing more, as kStall.
//
// A fault applies to `times` requests of its path (-1: all of them), one
// fault per request, in the order they were added. Every request is recorded
// (method, target, decoded query, headers). A path may also be served from a
// function of the request (a playlist that changes with time, say). Unknown
// paths get 404.
//
// A file may carry validators, as a real server's files do: an ETag made of
// its bytes and a Last-Modified date new at each setFile (a file published
// again under its path). With them "If-Range" is honoured: the range is sent
// only when the If-Range value is the file's ETag (a weak tag never matches)
// or its Last-Modified date; otherwise the whole file comes, 200. A file
// without validators answers any If-Range with the whole file.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/http_fixture.h"

namespace testing_support {

struct CdnRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::map<std::string, std::string> query;  // decoded
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (any letter case), or "".
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// What a file's answers carry to tell its versions apart.
enum class CdnValidators { kNone, kETag, kLastModified, kBoth };

struct CdnFault {
  // kHold: answered as usual once the test calls release(path).
  enum Kind { kDelay, kStatus500, kCloseMidBody, kStall, kIgnoreRange, kWrongBytes, kHold, kTrickle, kPaced };

  Kind kind = kStatus500;
  int times = 1;             // requests it applies to; -1: every one
  int delayMillis = 0;       // kDelay, kTrickle
  int64_t bodyBytes = -1;    // kCloseMidBody, kStall: body bytes sent first; -1: half the body (kStall: no head);
                             // kTrickle: bytes per part; kPaced: bytes sent in all (-1: the body)
  int64_t offset = 0;        // kWrongBytes: in the file
  int64_t length = 0;        // kWrongBytes
  bool wholeFile = false;    // any kind: the whole file, 200, despite "Range" (as kIgnoreRange)
  int64_t bytesPerSecond = 0;                // kPaced
  std::function<int64_t()> clock = nullptr;  // kPaced: µs
};

class CdnFixture {
 public:
  CdnFixture();
  ~CdnFixture();
  CdnFixture(const CdnFixture&) = delete;
  CdnFixture& operator=(const CdnFixture&) = delete;

  int port() const { return server_.port(); }
  std::string baseUrl() const;                     // "http://127.0.0.1:<port>"
  std::string url(const std::string& path) const;  // baseUrl() + path

  // Serves the bytes at the path ("/live/seg1.ts"), with the validators
  // asked.
  void setFile(const std::string& path, std::string data, std::string contentType = "",
               CdnValidators validators = CdnValidators::kNone);
  // The validators the path's answers carry now; empty when none.
  std::string etagOf(const std::string& path) const;
  std::string lastModifiedOf(const std::string& path) const;
  void removeFile(const std::string& path);
  // Serves, at the path, the bytes the function makes of each request (on the
  // node's threads; ranges and faults apply as for a file).
  using Generator = std::function<std::string(const CdnRequest& request)>;
  void setGenerated(const std::string& path, Generator generator, std::string contentType = "");
  // Serves every file under dir at prefix + its relative path; returns how
  // many.
  size_t addDirectory(const std::string& dir, const std::string& prefix = "/");

  void addFault(const std::string& path, CdnFault fault);
  void clearFaults();
  // Lets the requests held by a kHold fault of the path go on.
  void release(const std::string& path);

  std::vector<CdnRequest> requests() const;
  std::vector<CdnRequest> requestsFor(const std::string& path) const;
  size_t requestCount() const;
  void clearRequests();
  // Waits (real time) until at least count requests were recorded.
  bool waitForRequests(size_t count, double seconds = 10.0) const;
  // Waits (real time) until every connection made so far has had its request
  // read (see HttpFixture::waitUntilRequestsRead).
  bool waitUntilRequestsRead(double seconds = 10.0) const;
  // Requests being read or answered on real time (see
  // HttpFixture::busyConnections); stalled and held answers do not count.
  size_t busyConnections() const { return server_.busyConnections(); }
  // Answers of kPaced faults that have not yet sent what their clock owes
  // them as it reads now: once none has, a test that moves the clock knows
  // the bytes of the time it gave are on their way.
  size_t pacedOwing() const;
  // Answers of kPaced faults under way: a test that moves the clock once
  // each transfer it started has its answer knows when each answer began.
  size_t pacedAnswers() const;

 private:
  // A kPaced answer under way: the clock's reading as it began, its pace,
  // the most it sends and what it has sent.
  struct Paced {
    int64_t began = 0;
    int64_t bytesPerSecond = 0;
    size_t most = 0;
    size_t sent = 0;
    std::function<int64_t()> clock;
    // The bytes the clock owes as it reads now.
    size_t owed() const;
  };
  struct File {
    // Shared, never copied per request: a test's files can be tens of
    // megabytes, and a copy per request made the node slow to answer on a
    // busy machine.
    std::shared_ptr<const std::string> data;
    std::string contentType;
    Generator generator;  // when set, makes data per request
    std::string etag;
    std::string lastModified;
  };

  void answer(const RecordedRequest& request, HttpFixtureConnection& connection);
  bool takeFault(const std::string& path, int64_t first, int64_t last, CdnFault& out);

  mutable std::mutex mutex_;
  std::map<std::string, File> files_;
  // Files set so far: each one's Last-Modified date is a second later.
  int64_t versions_ = 0;
  std::map<std::string, std::list<CdnFault>> faults_;
  std::set<std::string> released_;
  std::list<std::shared_ptr<Paced>> paced_;
  // Last, so that it stops before the files and faults go away.
  HttpFixture server_;
};

}  // namespace testing_support

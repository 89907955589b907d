#pragma once
// A stand-in for an outside service in tests: an HTTP/1.1 server on
// 127.0.0.1 (port chosen by the system, own threads) that answers paths with
// what the test sets, and records every request. An answer may be tied to
// one value of a request parameter (query or form), so two topics or two
// platforms can answer differently; it can be any text (not only JSON), stay
// silent, or be held until the test releases it (a slow answer). Paths
// without an answer get 404. The server stops, and drops every connection,
// when the object goes away.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/http_fixture.h"

namespace testing_support {

struct FixtureAnswer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  bool silent = false;  // no answer at all
  bool held = false;    // answered once releaseHeld() is called
};

class AnswerFixture {
 public:
  AnswerFixture();
  ~AnswerFixture();
  AnswerFixture(const AnswerFixture&) = delete;
  AnswerFixture& operator=(const AnswerFixture&) = delete;

  std::string baseUrl() const { return server_.baseUrl(); }

  // 200 "application/json" with the text, for every request of the path.
  void setJson(const std::string& path, const std::string& jsonText);
  // The same for requests whose parameter has the value; these come before
  // the path's general answer.
  void setJsonFor(const std::string& path, const std::string& parameter, const std::string& value,
                  const std::string& jsonText);
  void setAnswer(const std::string& path, FixtureAnswer answer,
                 const std::optional<std::pair<std::string, std::string>>& when = std::nullopt);

  // Answers every request held until now.
  void releaseHeld();
  // Waits (real time) until count requests are held.
  bool waitForHeld(size_t count, double seconds = 10.0) const;

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<RecordedRequest> requestsFor(const std::string& path) const { return server_.requestsFor(path); }
  size_t requestCount() const { return server_.requestCount(); }
  void clearRequests() { server_.clearRequests(); }
  bool waitForRequests(size_t count, double seconds = 10.0) const { return server_.waitForRequests(count, seconds); }

  // The request's query and form parameters together.
  static std::map<std::string, std::string> parameters(const RecordedRequest& request);

 private:
  struct Rule {
    std::optional<std::pair<std::string, std::string>> when;
    FixtureAnswer answer;
  };
  void answer(const RecordedRequest& request, HttpFixtureConnection& connection);
  FixtureAnswer answerFor(const RecordedRequest& request);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::vector<Rule>> rules_;
  uint64_t releases_ = 0;
  size_t held_ = 0;
  bool stopping_ = false;
  // Last, so that it stops before the rules go away.
  HttpFixture server_;
};

}  // namespace testing_support

#pragma once
// Stand-ins for the engine's time and load-balancing services in tests, each
// an HTTP server on 127.0.0.1 (port chosen by the system, own threads; see
// SportsFixture) that records every request.
//
//   TimeFixture   "GET /time?timestamp=N" answers {"stime": <seconds>}, or
//                 nothing at all while silent.
//   GslbFixture   answers load-balancing requests on paths the test names:
//                 a JSON answer with "ercode", "errinfo", "location",
//                 "nodelist", "forcegslb", "geo", "desc" and "remote", any
//                 other body and status, or no answer.
//   SelectorFixture  the peer selector: "GET /query" answers the body the
//                 test sets (by default "success" naming the rtmfp server
//                 and the gather host the test gives).
//   GatherFixture the RTMFP gather service: "GET /heartBeat" registers the
//                 "peerId" under its "groupId" and answers
//                 {"result":"success","value":[<ids of the group's other
//                 peers, in registration order>]}, or a reply the test sets.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/sports_fixture.h"

namespace testing_support {

class TimeFixture {
 public:
  explicit TimeFixture(int64_t unixSeconds);

  // "127.0.0.1:<port>", the form of the engine's host settings.
  std::string host() const;
  void setTime(int64_t unixSeconds);
  void setSilent(bool silent);
  size_t requestCount() const { return server_.requestCount(); }
  SportsFixture& server() { return server_; }

 private:
  void apply();

  SportsFixture server_;
  int64_t time_;
  bool silent_ = false;
};

struct GslbNode {
  std::string name;
  std::string location;
};

struct GslbAnswer {
  int ercode = 0;
  std::string errinfo;
  std::string location;
  std::vector<GslbNode> nodes;
  int64_t forcegslb = 120;
  std::string geo = "CN.1.1.1";
  std::string desc = "test";
  std::string remote = "127.0.0.1";

  // An answer that sends the player's meta to location, listed as one node.
  static GslbAnswer to(const std::string& location);
  std::string toJson() const;
};

class GslbFixture {
 public:
  GslbFixture() = default;

  std::string host() const;
  // "http://127.0.0.1:<port>" + path.
  std::string url(const std::string& path) const;
  void setAnswer(const std::string& path, const GslbAnswer& answer);
  void setBody(const std::string& path, int status, const std::string& body,
               const std::string& contentType = "text/plain");
  // Requests of the path get no answer until another reply is set.
  void setSilent(const std::string& path);
  std::vector<RecordedRequest> requestsFor(const std::string& path) const { return server_.requestsFor(path); }
  SportsFixture& server() { return server_; }

 private:
  SportsFixture server_;
};

class SelectorFixture {
 public:
  SelectorFixture() = default;

  std::string host() const;
  // {"result":"success","value":{"rtmfpId","proxyId","maxPeers","urgentSize","fetchRate"}}.
  static std::string successAnswer(const std::string& rtmfpId, const std::string& proxyId, int maxPeers = 10);
  void setBody(int status, const std::string& body);
  void setSilent();
  std::vector<RecordedRequest> queries() const { return server_.requestsFor("/query"); }
  SportsFixture& server() { return server_; }

 private:
  SportsFixture server_;
};

class GatherFixture {
 public:
  GatherFixture();

  std::string host() const;
  // Answers with this status and body instead (empty allowed) until
  // clearReply; heart beats are still recorded and registered.
  void setReply(int status, const std::string& body);
  void clearReply();
  std::vector<RecordedRequest> heartBeats() const { return server_.requestsFor("/heartBeat"); }
  std::vector<std::string> peerIds(const std::string& groupId) const;
  SportsFixture& server() { return server_; }

 private:
  FixtureReply answer(const RecordedRequest& request);

  mutable std::mutex mutex_;
  bool canned_ = false;
  FixtureReply reply_;
  std::map<std::string, std::vector<std::string>> groups_;
  // Last, so that it stops before the state goes away.
  SportsFixture server_;
};

}  // namespace testing_support

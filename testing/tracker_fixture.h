#pragma once
// A small real tracker for tests (HTTP on 127.0.0.1, see SportsFixture):
// "GET /ozm" registers the querying peer under its "ckey" from its "pid"
// ("33-<peer id>-<share port>-<port peers connect to>") and answers
//
//   {"status":200,"host":<public host>,"peerlist":[{"peerid","userip",
//    "pport","inip","inport","protocol","weight","termid"}, ...]}
//
// listing every other peer of that key in the order they first registered,
// each with the "userip" the test names (the engines of one test all live on
// this machine, so the test chooses the address they reach each other by).
// A test may set a reply of its own in place of the answer; queries are
// still recorded and registered.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/sports_fixture.h"

namespace testing_support {

class TrackerFixture {
 public:
  explicit TrackerFixture(const std::string& userIp = "127.0.0.2");

  // "127.0.0.1:<port>", the form of the selector's "trackerId".
  std::string host() const;
  void setUserIp(const std::string& userIp);
  // The "host" member: the querying peer's public address.
  void setPublicHost(const std::string& host);
  // Answers with this status and body instead (the body as it stands, empty
  // allowed) until clearReply.
  void setReply(int status, const std::string& body);
  void clearReply();

  std::vector<RecordedRequest> queries() const { return server_.requestsFor("/ozm"); }
  size_t queryCount() const { return queries().size(); }
  // The peer ids registered under a key, in registration order.
  std::vector<std::string> peerIds(const std::string& key) const;
  SportsFixture& server() { return server_; }

 private:
  struct Registered {
    std::string peerId;
    std::string innerIp;
    int sharePort = 0;
    int port = 0;
  };
  FixtureReply answer(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::string userIp_;
  std::string publicHost_ = "203.0.113.7";
  bool canned_ = false;
  FixtureReply reply_;
  std::map<std::string, std::vector<Registered>> peers_;
  // Last, so that it stops before the state goes away.
  SportsFixture server_;
};

}  // namespace testing_support

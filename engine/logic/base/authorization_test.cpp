#include "engine/logic/base/authorization.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/global_configure.h"
#include "engine/core/common/name_resolver.h"
#include "engine/core/common/timer.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/http_test_support.h"
#include "testing/nginx.h"

namespace logic::base {
namespace {

using core::supernode::testing_http::LogCapture;
using core::supernode::testing_http::ScriptedServer;

int64_t wallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The headers text must end each header with its own CRLF, as Content-Length is put straight after
// it.
std::string reply(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// The first line of a request head.
std::string requestLine(const std::string& head) { return head.substr(0, head.find("\r\n")); }

class AuthorizationTest : public ::testing::Test {
 protected:
  // The clock starts on a whole second: 1796904000.7 becomes 1796904000.0. With a fraction left,
  // the local second could change in the middle of a step and move the expected offsets by one.
  AuthorizationTest() : clock(wallMicros() / 1'000'000 * 1'000'000), api(io), site(io), server(io) {
    for (ScriptedServer* fixture : {&api, &site, &server}) fixture->keepOpen = true;  // silent unless told
    // Both instances must exist before configurePorts(), which writes to them, and the ports are
    // known only once the servers are built.
    core::common::GlobalConfigure::createInstance();
    core::supernode::Enviroment::createInstance();
    configurePorts(api.port(), site.port(), server.port());
    auth = std::make_shared<Authorization>(io, [this] { ++timeKnownCalls; });
  }
  ~AuthorizationTest() override {
    // The object goes first, which closes its request; the poll then runs the handlers still
    // queued while the servers and both global instances exist.
    auth.reset();
    io.restart();
    io.poll();
    core::supernode::Enviroment::destroyInstance();
    core::common::GlobalConfigure::destroyInstance();
  }

  // The three time hosts at these ports of 127.0.0.1.
  static void configurePorts(int apiPort, int sitePort, int serverPort) {
    json::Value config(json::objectValue);
    config["core.envoriment.serviceHost.api"] = "127.0.0.1:" + std::to_string(apiPort);
    config[Authorization::kSiteHostKey] = "127.0.0.1:" + std::to_string(sitePort);
    config[Authorization::kServerAddressKey] = "127.0.0.1:" + std::to_string(serverPort);
    // Both places are needed: start() reads the API host from the environment and the other two
    // hosts from the configuration store.
    core::common::GlobalConfigure::instance()->configuration = config;
    core::supernode::Enviroment::instance()->load(config);
  }
  // The URLs of the time requests started so far, in order.
  std::vector<std::string> started() const {
    // Read from the log rather than from the servers, because a request to a port that refuses the
    // connection reaches no server.
    const std::string mark = "Starting get server time from ";
    std::vector<std::string> urls;
    for (const std::string& line : logs.lines()) {
      const size_t at = line.find(mark);
      if (at != std::string::npos) urls.push_back(line.substr(at + mark.size(), line.rfind(" ...") - at - mark.size()));
    }
    return urls;
  }
  int64_t localSeconds() const { return core::common::getSystemTimeMicros() / 1'000'000; }
  bool runUntil(const std::function<bool()>& predicate) { return core::common::runUntil(io, predicate); }
  // Lets the loop look at the clock once more without waiting for anything.
  void settle() {
    // A loop that ran out of work stays stopped, and without the restart run_for() would return at
    // once. The 20 ms are real time; the test clock does not move.
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  void answerWith(ScriptedServer& fixture, const std::string& bytes) {
    fixture.keepOpen = false;
    fixture.pieces = {bytes};
  }

  // Members are destroyed in reverse order, so the Authorization and the servers go before the
  // loop they refer to, and the clock and the log capture outlast them.
  LogCapture logs;
  core::common::ScopedManualClock clock;
  boost::asio::io_context io;
  ScriptedServer api, site, server;
  std::shared_ptr<Authorization> auth;
  int timeKnownCalls = 0;
};

TEST_F(AuthorizationTest, BeforeAnyAnswerTheLocalClockHolds) {
  EXPECT_EQ(auth->serverTime(), localSeconds());
  // The value for "no time known", although serverTime() equals the local time here.
  EXPECT_EQ(auth->timeOffset(), -1);
  EXPECT_FALSE(auth->synced());
}

TEST_F(AuthorizationTest, UrlsAreTriedInTurnAndTheLocalClockStandsInFromTheThirdTimeOut) {
  auth->start();
  // The clock stands still until it is advanced, so the stamp in the request can be compared
  // exactly.
  const std::string stamp = "?timestamp=" + std::to_string(localSeconds()) + " HTTP/1.1";
  ASSERT_TRUE(runUntil([&] { return api.requests.size() == 1; }));
  EXPECT_EQ(requestLine(api.requests[0]), "GET /time" + stamp);
  EXPECT_EQ(auth->timeUrls(),
            (std::vector<std::string>{"http://127.0.0.1:" + std::to_string(api.port()) + "/time",
                                      "http://127.0.0.1:" + std::to_string(site.port()) + "/",
                                      "http://127.0.0.1:" + std::to_string(server.port()) + "/time"}));

  // 1, 2, 3, 3, 1: one request per 5 s time-out.
  struct Step {
    ScriptedServer* fixture;
    // The number of requests this server has seen in total once the step is done; timeKnown counts
    // the callbacks up to then.
    size_t count;
    int timeKnown;
  };
  // The third time-out is the first to bring in the local clock, and each later one reports it
  // again: 0, 0, 1, 2, 3. That same third step asks the last server a second time.
  const Step steps[] = {{&site, 1, 0}, {&server, 1, 0}, {&server, 2, 1}, {&api, 2, 2}, {&site, 2, 3}};
  for (const Step& step : steps) {
    // At 4.9 s nothing may have been sent yet; the last 100 ms complete the 5 s.
    clock->advanceMillis(4900);
    settle();
    EXPECT_EQ(step.fixture->requests.size(), step.count - 1);
    clock->advanceMillis(100);
    ASSERT_TRUE(runUntil([&] { return step.fixture->requests.size() == step.count; }));
    EXPECT_EQ(timeKnownCalls, step.timeKnown);
  }
  // Taken anew, as five steps have moved the clock on by 25 s.
  const std::string stampLater = "?timestamp=" + std::to_string(localSeconds()) + " HTTP/1.1";
  EXPECT_EQ(requestLine(site.requests[1]), "HEAD /" + stampLater);
  EXPECT_EQ(auth->timeoutCount(), 5);
  EXPECT_EQ(auth->lastRequestDuration(), 5000);
  EXPECT_FALSE(auth->synced());
  EXPECT_EQ(auth->serverTime(), localSeconds());
  // Now 0 and no longer -1: the local time counts as known, though no server has answered.
  EXPECT_EQ(auth->timeOffset(), 0);
  // The third time-out belongs to the first request to the last server, after those of the API
  // host and the site.
  EXPECT_TRUE(logs.contains("Get server time timeout, url:http://127.0.0.1:" + std::to_string(server.port()) +
                            "/time, 3/3 try times, synced(no)"));
}

// The names the engine looked up while a test watched.
std::mutex askedMutex;
std::vector<std::string> askedNames;
// Records the name and passes the call on to the system, so that the configured hosts still
// resolve. The lock allows calls from a thread other than the test's.
int recordingLookUp(const char* host, const char* service, const struct addrinfo* hints, struct addrinfo** result) {
  {
    std::lock_guard<std::mutex> lock(askedMutex);
    askedNames.emplace_back(host != nullptr ? host : "");
  }
  return getaddrinfo(host, service, hints, result);
}

TEST_F(AuthorizationTest, PlaceholderHostsAreNeverAsked) {
  struct Case {
    const char* name;
    bool api, site, server;  // configured, else left at the placeholder
  };
  const Case cases[] = {
      {"none configured: the local clock at once", false, false, false},
      {"only the site", false, true, false},
      {"the API host and the fixed server", true, false, true},
  };
  // The hook applies beyond this test, so it is taken out again at the end.
  core::common::setNameLookupFunction(&recordingLookUp);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    {
      std::lock_guard<std::mutex> lock(askedMutex);
      askedNames.clear();
    }
    // Servers of this case only: a late request of the case before cannot
    // reach them. A placeholder's server is never named to the engine, so
    // nothing of the engine's can reach it; what it is asked is looked at
    // in the names looked up.
    ScriptedServer caseApi(io), caseSite(io), caseServer(io);
    const struct {
      ScriptedServer& fixture;
      bool configured;
    } servers[] = {{caseApi, c.api}, {caseSite, c.site}, {caseServer, c.server}};
    for (const auto& s : servers) s.fixture.keepOpen = true;
    json::Value config(json::objectValue);
    config["core.envoriment.serviceHost.api"] = c.api ? "127.0.0.1:" + std::to_string(caseApi.port()) : "";
    config[Authorization::kSiteHostKey] =
        c.site ? "127.0.0.1:" + std::to_string(caseSite.port()) : "time-site.invalid";
    config[Authorization::kServerAddressKey] =
        c.server ? "127.0.0.1:" + std::to_string(caseServer.port()) : "time-server.service.invalid";
    core::common::GlobalConfigure::instance()->configuration = config;
    core::supernode::Enviroment::instance()->load(config);
    timeKnownCalls = 0;
    // Made after the configuration is loaded and before start(), which reads the hosts once and
    // keeps the list.
    auth = std::make_shared<Authorization>(io, [this] { ++timeKnownCalls; });
    auth->start();
    const size_t configured = (c.api ? 1 : 0) + (c.site ? 1 : 0) + (c.server ? 1 : 0);
    EXPECT_EQ(auth->timeUrls().size(), configured);
    for (const std::string& url : auth->timeUrls()) EXPECT_EQ(url.find(".invalid"), std::string::npos) << url;
    if (configured == 0) {
      // Reported inside start() itself, before the loop has run.
      EXPECT_EQ(timeKnownCalls, 1);
      EXPECT_EQ(auth->serverTime(), localSeconds());
      EXPECT_FALSE(auth->synced());
      EXPECT_TRUE(logs.contains("No time server configured"));
      // Has to return without asking; with an empty list request() would start a download for an
      // empty URL.
      auth->updateTimeAgain();
    }
    // Three turns of time-outs reach the configured servers only.
    for (int i = 0; i < 9; ++i) {
      // A turn is one step longer than the list, three steps for two URLs and two for one, so nine
      // steps make at least three turns.
      clock->advanceSeconds(5);
      settle();
    }
    for (const auto& s : servers) {
      if (s.configured) {
        EXPECT_TRUE(runUntil([&] { return !s.fixture.requests.empty(); })) << "port " << s.fixture.port();
      }
    }
    {
      std::lock_guard<std::mutex> lock(askedMutex);
      for (const std::string& name : askedNames) EXPECT_EQ(name.find(".invalid"), std::string::npos) << name;
    }
    EXPECT_FALSE(logs.contains(".invalid"));
    // Destroyed here, before the servers of this case go out of scope.
    auth.reset();
  }
  core::common::setNameLookupFunction(nullptr);
}

TEST_F(AuthorizationTest, JsonAnswerSetsTheServerTime) {
  answerWith(api, reply("200 OK", "Content-Type: application/json\r\n", R"({"stime":1796904000,"other":1})"));
  auth->start();
  ASSERT_TRUE(runUntil([&] { return timeKnownCalls == 1; }));
  EXPECT_TRUE(auth->synced());
  EXPECT_EQ(auth->remoteServerTime(), 1796904000);
  EXPECT_EQ(auth->serverTime(), 1796904000);
  // The clock has not moved since the answer, so the difference is exact.
  EXPECT_EQ(auth->timeOffset(), 1796904000 - localSeconds());
  EXPECT_TRUE(logs.contains("Get server time completed OK, status code: 200, server time(1796904000)"));

  // The service's clock runs on with the device's.
  clock->advanceSeconds(10);
  EXPECT_EQ(auth->serverTime(), 1796904010);
  // Ten seconds are twice the time-out, so a timer left running would have asked the site by now.
  settle();
  EXPECT_EQ(site.requests.size(), 0u);  // no time-out after an answer
  EXPECT_EQ(auth->timeoutCount(), 0);
}

TEST_F(AuthorizationTest, HeadAnswerDateHeaderSetsTheServerTime) {
  auth->start();
  ASSERT_TRUE(runUntil([&] { return api.requests.size() == 1; }));
  // Set before the clock moves: the API host stays silent, and its time-out is what sends the
  // request to the site.
  answerWith(site, reply("200 OK", "Date: Thu, 10 Dec 2026 12:00:00 GMT\r\n", ""));
  clock->advanceSeconds(5);
  ASSERT_TRUE(runUntil([&] { return timeKnownCalls == 1; }));
  EXPECT_EQ(requestLine(site.requests[0]).substr(0, 6), "HEAD /");
  EXPECT_TRUE(auth->synced());
  // The date in the header is the same moment as 1796904000, and no time has passed since the
  // answer.
  EXPECT_EQ(auth->serverTime(), 1796904000);
}

// How a time host of the rows below behaves.
enum class Host { refuses, closesWithoutAnswer, answers503, silent, answersTime };

// A try that fails before its time-out takes the next step at once until
// the local clock stands in, then waits out its time-out; a silent host
// is waited for as long as a try lasts. The hosts keep their order.
TEST_F(AuthorizationTest, ATryThatFailsAtOnceTakesTheNextStepAtOnce) {
  struct Step {
    int host;            // 0, 1, 2: the API host, the site, the fixed server
    int64_t afterMillis;  // after the step before
    // Tells a time-out that already finds the local clock in use from one that brings it in.
    int knownBefore;      // times a time became known, read before a step after a time-out
  };
  struct Case {
    const char* name;
    Host hosts[3];
    std::vector<Step> steps;  // the requests after the first
    int timeKnown;
    bool synced;
  };
  // In the first row the three quick failures bring the count to 3, which reports the local clock
  // once and asks the last host again. That fails too but waits, and its time-out reports a second
  // time and goes back to host 0, hence two in all.
  const std::vector<Case> cases = {
      {"refused, closed without an answer, a 503: three steps at once, then one a time-out",
       {Host::refuses, Host::closesWithoutAnswer, Host::answers503},
       {{1, 0, 0}, {2, 0, 0}, {2, 0, 0}, {0, 5000, 1}},
       2,
       false},
      {"silent: one step a time-out", {Host::silent, Host::silent, Host::silent},
       {{1, 5000, 0}, {2, 5000, 0}, {2, 5000, 0}, {0, 5000, 1}}, 2, false},
      {"refused, silent, answered: in the hosts' order", {Host::refuses, Host::silent, Host::answersTime},
       {{1, 0, 0}, {2, 5000, 0}}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<testing_support::ClosedTcpPort>> closed;
    // Held by pointer, so that a growing vector does not move a server that is in use.
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    std::vector<std::string> urls;
    int ports[3] = {};
    const char* paths[] = {"/time", "/", "/time"};
    for (int i = 0; i < 3; ++i) {
      int& port = ports[i];
      if (c.hosts[i] == Host::refuses) {
        closed.push_back(std::make_unique<testing_support::ClosedTcpPort>());
        port = closed.back()->port();
        ASSERT_NE(port, 0);
      } else {
        servers.push_back(std::make_unique<ScriptedServer>(io));
        ScriptedServer& fixture = *servers.back();
        // A server that neither stays open nor has a piece to send closes the connection without
        // an answer.
        fixture.keepOpen = c.hosts[i] == Host::silent;
        if (c.hosts[i] == Host::answers503) fixture.pieces = {reply("503 Service Unavailable", "", "")};
        if (c.hosts[i] == Host::answersTime) fixture.pieces = {reply("200 OK", "", R"({"stime":1796904000})")};
        port = fixture.port();
      }
      urls.push_back("http://127.0.0.1:" + std::to_string(port) + paths[i]);
    }
    configurePorts(ports[0], ports[1], ports[2]);
    logs.clear();
    timeKnownCalls = 0;
    auth = std::make_shared<Authorization>(io, [this] { ++timeKnownCalls; });
    auth->start();
    // start() logs its first request before it returns, so the loop need not run for this.
    ASSERT_EQ(started(), std::vector<std::string>{urls[0]});
    int timeouts = 0;
    for (size_t n = 0; n < c.steps.size(); ++n) {
      const Step& step = c.steps[n];
      if (step.afterMillis > 0) {
        // Stops 100 ms short of the time-out to show that the step does not come early.
        clock->advanceMillis(step.afterMillis - 100);
        settle();
        // Before step n, counted from 0, the first request and n further ones have been started.
        EXPECT_EQ(started().size(), n + 1) << "a step before its time-out";
        EXPECT_EQ(timeKnownCalls, step.knownBefore) << "step " << n + 1;
        clock->advanceMillis(100);
        ++timeouts;
      }
      // A step at once comes with the clock standing still.
      ASSERT_TRUE(runUntil([&] { return started().size() >= n + 2; })) << "step " << n + 1;
      EXPECT_EQ(started()[n + 1], urls[static_cast<size_t>(step.host)]) << "step " << n + 1;
      // Tries that failed at once must not be logged as time-outs, so the count rises only where
      // the clock was advanced.
      EXPECT_EQ(logs.count("Get server time timeout"), timeouts) << "step " << n + 1;
    }
    if (c.synced) {
      ASSERT_TRUE(runUntil([&] { return auth->synced(); }));
      EXPECT_EQ(auth->serverTime(), 1796904000);
    }
    // Gives a request too many the chance to show itself before the final count.
    settle();
    EXPECT_EQ(started().size(), c.steps.size() + 1);
    EXPECT_EQ(timeKnownCalls, c.timeKnown);
    EXPECT_EQ(auth->synced(), c.synced);
    auth.reset();
  }
}

TEST_F(AuthorizationTest, AnswersWithoutATimeTakeTheNextStepAtOnce) {
  struct Case {
    const char* name;
    std::string answer;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"no stime", reply("200 OK", "", R"({"time":1796904000})"), "Get server time completed FAILED"},
      {"not JSON", reply("200 OK", "", "<html>"), "logic::common::Authorization"},
      {"server error", reply("500 Internal Server Error", "", R"({"stime":1796904000})"),
       "Get server time error, status code: 500/Internal Server Error"},
      {"empty body", reply("200 OK", "", ""), "Get server time error, status code: 200/OK, response data length: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    // The servers are shared by the rows, so their requests are cleared for the counts below to
    // start at zero.
    api.requests.clear();
    site.requests.clear();
    answerWith(api, c.answer);
    auth = std::make_shared<Authorization>(io, [this] { ++timeKnownCalls; });
    auth->start();
    ASSERT_TRUE(runUntil([&] { return logs.contains(c.logged); }));
    EXPECT_FALSE(auth->synced());
    // The counter is not reset between rows, so it also shows that no earlier row reported a time.
    EXPECT_EQ(timeKnownCalls, 0);
    ASSERT_TRUE(runUntil([&] { return site.requests.size() == 1; }));
    // Stays at 1 because the site keeps silent and the clock does not reach its time-out.
    EXPECT_EQ(auth->timeoutCount(), 1);
    EXPECT_FALSE(logs.contains("Get server time timeout"));
  }
}

TEST_F(AuthorizationTest, ResyncsAtMostOncePerFiveSeconds) {
  answerWith(api, reply("200 OK", "", R"({"stime":1796904000})"));
  auth->start();
  ASSERT_TRUE(runUntil([&] { return auth->synced(); }));
  // The first re-sync is not held back by the interval. It moves on from the API host, which gave
  // the time, to the site.
  auth->updateTimeAgain();
  EXPECT_FALSE(auth->synced());
  ASSERT_TRUE(runUntil([&] { return site.requests.size() == 1; }));
  // Three seconds lie within both the re-sync interval and the site's time-out, so neither may
  // lead to another request.
  clock->advanceSeconds(3);
  auth->updateTimeAgain();
  settle();
  EXPECT_EQ(site.requests.size(), 1u);
  EXPECT_EQ(server.requests.size(), 0u);
  EXPECT_EQ(logs.count("update time again, previous success(yes)"), 1);
}

// Records what the signing hands the protection module.
class FakeProtection : public UrlProtection {
 public:
  bool isReady() override { return ready; }
  int encryptUrl(const char* url, int64_t unixSeconds, char** out) override {
    urls.push_back(url);
    times.push_back(unixSeconds);
    // Recorded but without a text: *out stays null, as for a module that fails. On success the
    // text comes from strdup(), since the caller releases it with free().
    if (code == 0) return 0;
    *out = strdup((std::string(url) + "&sig=protected").c_str());
    return code;
  }
  bool ready = true;
  int code = 1;
  std::vector<std::string> urls;
  std::vector<int64_t> times;
};

TEST_F(AuthorizationTest, EncryptUrlUsesTheSyncedTime) {
  FakeProtection protection;
  setUrlProtection(&protection);
  const std::string url = "http://gslb.example/live?stream_id=1";
  EXPECT_EQ(auth->encryptUrl(url), url);  // not synced
  // Without a synced time the module is not called at all.
  EXPECT_TRUE(protection.urls.empty());

  // A service clock equal to the local one: an offset of exactly 0 counts as -1.
  const int64_t local = localSeconds();
  answerWith(api, reply("200 OK", "", "{\"stime\":" + std::to_string(local) + "}"));
  auth->start();
  ASSERT_TRUE(runUntil([&] { return auth->synced(); }));
  EXPECT_EQ(auth->timeOffset(), 0);
  EXPECT_EQ(auth->encryptUrl(url), url + "&sig=protected");
  ASSERT_EQ(protection.times.size(), 1u);
  // The offset of 0 was replaced by -1, so the module gets the second before the local one.
  EXPECT_EQ(protection.times[0], local - 1);

  protection.code = 0;
  // A failed signing gives back the URL as it was, so the request can still be sent.
  EXPECT_EQ(auth->encryptUrl(url), url);
  EXPECT_TRUE(logs.contains("encrypt url error, url: " + url + ", code: 0"));

  protection.ready = false;
  protection.code = 1;
  EXPECT_EQ(auth->encryptUrl(url), url);
  // The signed call and the one with code 0; the module that was not ready received none.
  EXPECT_EQ(protection.urls.size(), 2u);
  // The fake lives on this test's stack, so the global pointer must be cleared before the test
  // ends.
  setUrlProtection(nullptr);

  // The module stand-in of this build is never ready.
  EXPECT_FALSE(urlProtection().isReady());
  EXPECT_EQ(auth->encryptUrl(url), url);
}

TEST_F(AuthorizationTest, OffsetFollowsAServiceClockAhead) {
  FakeProtection protection;
  setUrlProtection(&protection);
  const int64_t local = localSeconds();
  answerWith(api, reply("200 OK", "", "{\"stime\":" + std::to_string(local + 100) + "}"));
  auth->start();
  ASSERT_TRUE(runUntil([&] { return auth->synced(); }));
  EXPECT_EQ(auth->timeOffset(), 100);
  // The returned text does not matter here; the time handed to the module does.
  auth->encryptUrl("http://x/");
  setUrlProtection(nullptr);
  ASSERT_EQ(protection.times.size(), 1u);
  // An offset other than 0 is used as it is: local time plus 100 s.
  EXPECT_EQ(protection.times[0], local + 100);
}

TEST_F(AuthorizationTest, CancelStopsTheRequestsAndTheTimeOut) {
  auth->start();
  ASSERT_TRUE(runUntil([&] { return api.requests.size() == 1; }));
  auth->cancel();
  // Long enough for four time-outs, had the timer gone on running.
  clock->advanceSeconds(20);
  settle();
  EXPECT_EQ(site.requests.size(), 0u);
  EXPECT_EQ(auth->timeoutCount(), 0);
}

}  // namespace
}  // namespace logic::base

#include "engine/core/common/name_resolver.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/network.h"
#include "engine/core/common/text.h"
#include "testing/log_capture.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace core::common {
namespace {

// The test's stand-in for the system's resolver, counting the calls of
// each name: names under "held.test" wait until let go (all of them, or
// those under a zone let go), then are 127.0.0.1; "loop.test", "localhost" and "listed.test" are 127.0.0.1 at
// once (asked of getaddrinfo by number); "again.test" fails for now unless
// it is told to answer; "unreachable.test" fails with the system error
// ENETUNREACH; "moved.test" is held on network 0 until let go, then fails
// for now, and is 127.0.0.2 at once on any other network; any other name is
// not found.
struct ResolverStandIn {
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0;
  int mostHeld = 0;
  bool letGo = false;
  std::vector<std::string> zonesLetGo;
  bool againAnswers = false;
  int network = 0;
  std::map<std::string, int> calls;
};

ResolverStandIn& resolverStandIn() {
  static ResolverStandIn* const standIn = new ResolverStandIn;
  return *standIn;
}

int standInLookUp(const char* host, const char* service, const struct addrinfo* hints, struct addrinfo** result) {
  const std::string name = host == nullptr ? std::string() : host;
  ResolverStandIn& standIn = resolverStandIn();
  std::unique_lock<std::mutex> lock(standIn.mutex);
  ++standIn.calls[name];
  if (name == "loop.test" || name == "localhost" || name == "listed.test" ||
      (name == "again.test" && standIn.againAnswers))
    return getaddrinfo("127.0.0.1", service, hints, result);
  if (name == "again.test") return EAI_AGAIN;
  if (name == "unreachable.test") {
    errno = ENETUNREACH;
    return EAI_SYSTEM;
  }
  if (name == "moved.test" && standIn.network != 0) return getaddrinfo("127.0.0.2", service, hints, result);
  if (!endsWith(name, "held.test") && name != "moved.test") return EAI_NONAME;
  standIn.mostHeld = std::max(standIn.mostHeld, ++standIn.held);
  standIn.changed.notify_all();
  standIn.changed.wait(lock, [&] {
    return standIn.letGo || std::any_of(standIn.zonesLetGo.begin(), standIn.zonesLetGo.end(),
                                        [&](const std::string& zone) { return endsWith(name, "." + zone); });
  });
  --standIn.held;
  if (name == "moved.test") return EAI_AGAIN;
  return getaddrinfo("127.0.0.1", service, hints, result);
}

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// "error: address:port ..." as a test compares it; "(none)" until answered.
struct Answer {
  std::string text = "(none)";
  boost::system::error_code error;
  int times = 0;  // how often it was answered
  bool answered() const { return text != "(none)"; }
};

// A device with a network unless a test says otherwise (the look-ups'
// failures are said as no network without one).
class NameResolverTest : public ::testing::Test {
 protected:
  NameResolverTest() : scopedFacts(facts) {
    ResolverStandIn& standIn = resolverStandIn();
    std::lock_guard<std::mutex> lock(standIn.mutex);
    standIn.held = standIn.mostHeld = 0;
    standIn.letGo = standIn.againAnswers = false;
    standIn.zonesLetGo.clear();
    standIn.network = 0;
    standIn.calls.clear();
    setNameLookupFunction(&standInLookUp);
  }
  ~NameResolverTest() override {
    letGo();
    waitForNoThreads();
    setNameLookupFunction(nullptr);
    setHostsFileReadHook(nullptr);
    setHostsFileMostNames(0);
    setHostsFile("");
  }

  bool waitHeld(int count) {
    ResolverStandIn& standIn = resolverStandIn();
    std::unique_lock<std::mutex> lock(standIn.mutex);
    return standIn.changed.wait_for(lock, std::chrono::seconds(30), [&] { return standIn.held >= count; });
  }
  void letGo() {
    ResolverStandIn& standIn = resolverStandIn();
    std::lock_guard<std::mutex> lock(standIn.mutex);
    standIn.letGo = true;
    standIn.changed.notify_all();
  }
  void letGoZone(const std::string& zone) {
    ResolverStandIn& standIn = resolverStandIn();
    std::lock_guard<std::mutex> lock(standIn.mutex);
    standIn.zonesLetGo.push_back(zone);
    standIn.changed.notify_all();
  }
  static int calls(const std::string& name) {
    ResolverStandIn& standIn = resolverStandIn();
    std::lock_guard<std::mutex> lock(standIn.mutex);
    const auto found = standIn.calls.find(name);
    return found == standIn.calls.end() ? 0 : found->second;
  }
  static int held() {
    ResolverStandIn& standIn = resolverStandIn();
    std::lock_guard<std::mutex> lock(standIn.mutex);
    return standIn.held;
  }
  static void waitForNoThreads() {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((nameLookupThreads() > 0 || hostsFileWork().underWay) && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Has the hosts file read by the next look-up (one is looked up for it)
  // and waits until that read is over.
  void readHostsFileNow() {
    const uint64_t reads = hostsFileWork().reads;
    NameResolver resolver(io);
    Answer answer;
    ask(resolver, "nowhere.test", "80", answer);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (HostsFileWork work = hostsFileWork();
         (work.underWay || work.reads == reads) && std::chrono::steady_clock::now() < giveUp; work = hostsFileWork())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(waitAnswer(answer));
  }

  void ask(NameResolver& resolver, const std::string& host, const std::string& service, Answer& answer,
           bool engineService = false, int flags = AI_NUMERICSERV) {
    NameResolver::Query query{host, service, AF_INET, SOCK_STREAM, flags};
    query.engineService = engineService;
    resolver.resolve(query, [&answer](const boost::system::error_code& error, const Endpoints& endpoints) {
      answer.error = error;
      ++answer.times;
      answer.text = error.message() + ":";
      for (const auto& endpoint : endpoints)
        answer.text += " " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    });
  }
  // Runs the loop until the answer comes; a failing resolver that queues it
  // behind held look-ups gives up after a while.
  bool waitAnswer(const Answer& answer) { return waitAnswer(answer, io); }
  static bool waitAnswer(const Answer& answer, boost::asio::io_context& loop) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answer.answered() && std::chrono::steady_clock::now() < giveUp) {
      loop.restart();
      loop.run_one_for(std::chrono::milliseconds(50));
    }
    return answer.answered();
  }
  // The look-up of the name out now, if any.
  static std::optional<NameLookupOut> lookupOut(const std::string& host) {
    for (const NameLookupOut& lookup : nameLookupsOut()) {
      if (lookup.host == host) return lookup;
    }
    return std::nullopt;
  }
  // A viewer zapping through plays of held names <first>.z.held.test and
  // on, in rounds of a few at once on the loop: each play's look-up is out
  // (held, once it is asked) before the play is dropped with its request.
  // Zapped past the threads the resolver runs, the later names are never
  // asked.
  void zap(boost::asio::io_context& loop, int first, int count, const std::string& zone = "z.held.test") {
    constexpr int kRound = 32;
    for (int round = 0; round < count; round += kRound) {
      std::vector<std::unique_ptr<NameResolver>> plays;
      int asked = held();
      for (int i = round; i < std::min(count, round + kRound); ++i) {
        const std::string name = std::to_string(first + i) + "." + zone;
        plays.push_back(std::make_unique<NameResolver>(loop));
        plays.back()->resolve({name, "80", AF_INET, SOCK_STREAM, AI_NUMERICSERV},
                              [](const boost::system::error_code&, const Endpoints&) {});
        const std::optional<NameLookupOut> out = lookupOut(name);
        if (out && out->running) ++asked;
      }
      ASSERT_TRUE(waitHeld(asked));
    }
  }

  FixedNetworkFacts facts;
  ScopedNetworkFacts scopedFacts;
  boost::asio::io_context io;
};

// Asio's names for the answers, the port of the service, and a loop that
// runs until every look-up is answered.
TEST_F(NameResolverTest, AnswersAreAsioResolversAndTheLoopWaitsForThem) {
  NameResolver resolver(io);
  struct Row {
    std::string host;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {"loop.test", boost::system::error_code().message() + ": 127.0.0.1:8080"},
      {"nowhere.test", boost::system::error_code(boost::asio::error::host_not_found).message() + ":"},
      {"again.test", boost::system::error_code(boost::asio::error::host_not_found_try_again).message() + ":"},
  };
  std::vector<Answer> answers(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) ask(resolver, rows[i].host, "8080", answers[i]);
  io.run();
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(answers[i].text, rows[i].answer) << rows[i].host;
}

// Names that never answer, asked by the engine's services or by the user,
// once or again and again: each is asked of the system once at a time, the
// services' look-ups hold at most their few threads, and a name that
// answers is answered while every one of them is still held.
TEST_F(NameResolverTest, HeldNamesNeverDelayANameThatAnswers) {
  struct Row {
    const char* what;
    int names;           // distinct held names
    int asks;            // requests of each, the later ones every `every` s
    int everySeconds;
    bool engineService;  // held names asked by the engine's services
  };
  const Row rows[] = {
      {"8 service names", 8, 1, 0, true},
      {"16 service names", 16, 1, 0, true},
      {"64 service names", 64, 1, 0, true},
      {"16 user names", 16, 1, 0, false},
      {"one service name asked 100 times", 1, 100, 0, true},
      {"8 service names asked every 5 s for a minute", 8, 13, 5, true},
      {"8 user names asked every 5 s for a minute", 8, 13, 5, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    {
      ResolverStandIn& standIn = resolverStandIn();
      std::lock_guard<std::mutex> lock(standIn.mutex);
      standIn.letGo = false;
      standIn.held = standIn.mostHeld = 0;
      standIn.calls.clear();
    }
    ScopedManualClock clock;
    NameResolver resolver(io);
    std::vector<std::unique_ptr<Answer>> heldAnswers;
    const int running = row.engineService ? std::min(row.names, static_cast<int>(kServiceLookupThreads)) : row.names;
    for (int round = 0; round < row.asks; ++round) {
      for (int i = 0; i < row.names; ++i) {
        heldAnswers.push_back(std::make_unique<Answer>());
        ask(resolver, "n" + std::to_string(i) + ".held.test", "80", *heldAnswers.back(), row.engineService);
      }
      if (round == 0) {
        ASSERT_TRUE(waitHeld(running));
      }
      clock->advanceSeconds(row.everySeconds);
    }
    Answer fast;
    ask(resolver, "loop.test", "8080", fast);
    ASSERT_TRUE(waitAnswer(fast));
    EXPECT_EQ(fast.text, boost::system::error_code().message() + ": 127.0.0.1:8080");
    EXPECT_EQ(held(), running) << "answered while the held names still hang";
    EXPECT_EQ(resolverStandIn().mostHeld, running);
    for (int i = 0; i < row.names; ++i) EXPECT_LE(calls("n" + std::to_string(i) + ".held.test"), 1);

    // Let go, each held name is asked once in all and every request hears.
    letGo();
    io.restart();
    io.run();
    for (int i = 0; i < row.names; ++i) EXPECT_EQ(calls("n" + std::to_string(i) + ".held.test"), 1);
    const std::string answered = boost::system::error_code().message() + ": 127.0.0.1:80";
    for (const auto& answer : heldAnswers) ASSERT_EQ(answer->text, answered);
    waitForNoThreads();
    EXPECT_EQ(nameLookupThreads(), 0u);
  }
}

// More names than threads, all held: the cap runs at once and the rest
// wait their turn; each is answered once let go, and the threads end.
TEST_F(NameResolverTest, AFloodRunsTheCapAtOnceAndEveryOneIsAnswered) {
  NameResolver resolver(io);
  constexpr int kLookUps = 2 * static_cast<int>(kNameLookupThreads);
  std::vector<Answer> answers(kLookUps);
  for (int i = 0; i < kLookUps; ++i)
    ask(resolver, "f" + std::to_string(i) + ".held.test", "80", answers[static_cast<size_t>(i)]);
  ASSERT_TRUE(waitHeld(static_cast<int>(kNameLookupThreads)));
  EXPECT_EQ(nameLookupThreads(), kNameLookupThreads);
  letGo();
  io.run();
  for (const Answer& answer : answers) {
    EXPECT_EQ(answer.text, boost::system::error_code().message() + ": 127.0.0.1:80");
    EXPECT_EQ(answer.times, 1);
  }
  EXPECT_EQ(resolverStandIn().mostHeld, static_cast<int>(kNameLookupThreads));
  waitForNoThreads();
  EXPECT_EQ(nameLookupThreads(), 0u);
}

// Requests of one name at different ports are one look-up; a cancel ends
// only its own request, which hears operation_aborted at once, and the
// others get the look-up's answer at their own ports.
TEST_F(NameResolverTest, RequestsOfANameJoinAndACancelDetachesOnlyItsOwn) {
  NameResolver first(io);
  NameResolver second(io);
  NameResolver third(io);
  Answer at80;
  Answer at8080;
  Answer cancelled;
  ask(first, "port.held.test", "80", at80);
  ask(second, "port.held.test", "8080", at8080);
  ask(third, "port.held.test", "443", cancelled);
  ASSERT_TRUE(waitHeld(1));
  third.cancel();
  io.poll();
  EXPECT_EQ(cancelled.text, boost::system::error_code(boost::asio::error::operation_aborted).message() + ":");
  EXPECT_FALSE(at80.answered());
  letGo();
  io.restart();
  io.run();
  EXPECT_EQ(at80.text, boost::system::error_code().message() + ": 127.0.0.1:80");
  EXPECT_EQ(at8080.text, boost::system::error_code().message() + ": 127.0.0.1:8080");
  EXPECT_EQ(calls("port.held.test"), 1);
  // The cancelled request hears nothing of the look-up's late end.
  EXPECT_EQ(cancelled.times, 1);
  EXPECT_EQ(cancelled.text, boost::system::error_code(boost::asio::error::operation_aborted).message() + ":");
}

// A user's request of a name whose look-up waits in the services' queue
// runs it at once, beside the services' look-ups that hold their threads.
TEST_F(NameResolverTest, AUsersRequestTakesAServiceLookUpOutOfItsQueue) {
  NameResolver resolver(io);
  const int services = static_cast<int>(kServiceLookupThreads) + 2;
  std::vector<Answer> answers(static_cast<size_t>(services) + 1);
  for (int i = 0; i < services; ++i)
    ask(resolver, "s" + std::to_string(i) + ".held.test", "80", answers[static_cast<size_t>(i)], true);
  ASSERT_TRUE(waitHeld(static_cast<int>(kServiceLookupThreads)));
  const std::string last = "s" + std::to_string(services - 1) + ".held.test";
  EXPECT_EQ(calls(last), 0);
  ask(resolver, last, "443", answers.back());
  ASSERT_TRUE(waitHeld(static_cast<int>(kServiceLookupThreads) + 1));
  EXPECT_EQ(calls(last), 1);
  letGo();
  io.run();
  EXPECT_EQ(answers.back().text, boost::system::error_code().message() + ": 127.0.0.1:443");
  EXPECT_EQ(answers[static_cast<size_t>(services) - 1].text, boost::system::error_code().message() + ": 127.0.0.1:80");
  EXPECT_EQ(calls(last), 1);
}

// The services' wait on a name that failed for want of an answer: their
// requests are refused without asking, as "try again", for 2 s, then 4,
// 8... up to 60 s on the engine clock. The user's requests are asked of the
// system whatever the wait (and a failure of theirs counts as one). The
// name's own answer ends the wait, and so does a network change; another
// name's answer does not.
TEST_F(NameResolverTest, TheServicesWaitOnANameWithoutAnswerAndTheUserNever) {
  ScopedManualClock clock;
  NameResolver resolver(io);
  enum Before { kNothing, kNetworkChange, kOtherNameAnswered };
  struct Step {
    double atSeconds;  // since the first request
    bool user;         // asked by the user, else by a service
    bool answers;      // the stand-in answers the name from here on
    int calls;         // the stand-in's calls of it so far
    bool failed;
    Before before = kNothing;
  };
  const Step steps[] = {
      {0, false, false, 1, true},        {1.9, false, false, 1, true},     {2, false, false, 2, true},
      {5.9, false, false, 2, true},      {6, false, false, 3, true},       {13.9, false, false, 3, true},
      {14, false, false, 4, true},       {30, false, false, 5, true},      {62, false, false, 6, true},
      {125, false, false, 7, true},      {184.9, false, false, 7, true},   {185, false, false, 8, true},
      {244.9, false, false, 8, true},    {245, false, true, 9, false},     {245.1, false, true, 10, false},
      {245.2, false, false, 11, true},   {247.1, false, false, 11, true},  {247.2, false, false, 12, true},
      // The user within the services' wait: asked, and the failure counts
      // (the wait is 8 s from here).
      {248, true, false, 13, true},      {255.9, false, false, 13, true},
      {255.9, false, false, 14, true, kNetworkChange},                      {257.8, false, false, 14, true},
      {257.8, false, false, 14, true, kOtherNameAnswered},                  {259.7, false, false, 15, true},
      // The name answers again: the user hears it at once, the services
      // after it.
      {259.7, true, true, 16, false},    {259.7, false, true, 17, false},
  };
  const int64_t start = clock->nowMicros();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.atSeconds);
    clock->set(start + static_cast<int64_t>(step.atSeconds * 1e6));
    if (step.before == kNetworkChange) networkChanged();
    if (step.before == kOtherNameAnswered) {
      Answer other;
      ask(resolver, "loop.test", "80", other);
      io.restart();
      io.run();
      ASSERT_EQ(other.text, boost::system::error_code().message() + ": 127.0.0.1:80");
    }
    {
      std::lock_guard<std::mutex> lock(resolverStandIn().mutex);
      resolverStandIn().againAnswers = step.answers;
    }
    Answer answer;
    ask(resolver, "again.test", "80", answer, !step.user);
    io.restart();
    io.run();
    EXPECT_EQ(calls("again.test"), step.calls);
    EXPECT_EQ(answer.text, step.failed
                               ? boost::system::error_code(boost::asio::error::host_not_found_try_again).message() + ":"
                               : boost::system::error_code().message() + ": 127.0.0.1:80");
  }
}

// A network change while a look-up of a name is out: a request after it
// asks the new network and hears its answer at once; the earlier look-up
// answers only its own request when it ends, and its failure (the old
// network's) sets no wait for the services.
TEST_F(NameResolverTest, ARequestAfterANetworkChangeAsksAnew) {
  ScopedManualClock clock;
  NameResolver resolver(io);
  Answer before;
  ask(resolver, "moved.test", "80", before);
  ASSERT_TRUE(waitHeld(1));
  {
    std::lock_guard<std::mutex> lock(resolverStandIn().mutex);
    resolverStandIn().network = 1;
  }
  networkChanged();
  Answer after;
  ask(resolver, "moved.test", "8080", after);
  ASSERT_TRUE(waitAnswer(after));
  EXPECT_EQ(after.text, boost::system::error_code().message() + ": 127.0.0.2:8080");
  EXPECT_FALSE(before.answered());
  EXPECT_EQ(held(), 1);
  EXPECT_EQ(calls("moved.test"), 2);

  letGo();
  io.restart();
  io.run();
  EXPECT_EQ(before.text, boost::system::error_code(boost::asio::error::host_not_found_try_again).message() + ":");
  EXPECT_EQ(after.times, 1);
  Answer service;
  ask(resolver, "moved.test", "80", service, true);
  io.restart();
  io.run();
  EXPECT_EQ(service.text, boost::system::error_code().message() + ": 127.0.0.2:80");
  EXPECT_EQ(calls("moved.test"), 3);
}

// A hundred plays of names that never answer, each replaced by the next
// (a viewer zapping through channels in a partial outage): their look-ups
// run on, nobody waiting, and hold no place a new request needs; the names
// answer when let go, and the threads end.
TEST_F(NameResolverTest, LookUpsNobodyWaitsForHoldNoPlace) {
  constexpr int kLeft = 100;
  zap(io, 0, kLeft);
  EXPECT_EQ(held(), kLeft);
  EXPECT_EQ(nameLookupThreads(), static_cast<size_t>(kLeft));
  NameResolver resolver(io);
  Answer other;
  Answer local;
  ask(resolver, "loop.test", "8080", other);
  ask(resolver, "localhost", "8080", local);
  ASSERT_TRUE(waitAnswer(other));
  ASSERT_TRUE(waitAnswer(local));
  const std::string answered = boost::system::error_code().message() + ": 127.0.0.1:8080";
  EXPECT_EQ(other.text, answered);
  EXPECT_EQ(local.text, answered);
  EXPECT_EQ(held(), kLeft) << "answered while the left plays' names still hang";
  letGo();
  waitForNoThreads();
  EXPECT_EQ(nameLookupThreads(), 0u);
  for (int i = 0; i < kLeft; ++i) EXPECT_EQ(calls(std::to_string(i) + ".z.held.test"), 1);
}

// The threads of look-ups nobody waits for are bounded: past the threads
// counted apart, such a look-up keeps its place, and past the places a new
// name waits, but the device's own names (localhost, the hosts file, a
// literal address) are answered at once whatever the name server holds.
// Freeing a loop (the engine's stop) lets its look-ups go without waiting
// for them, and the places of those it held are free at once for another
// loop's request.
TEST_F(NameResolverTest, ThreadsOfLeftLookUpsAreBoundedAndTheStopWaitsForNone) {
  testing_support::TempDir folder;
  testing_support::writeFile(folder.file("hosts"), "# the device's own names\n127.0.0.1\tlocalhost\n"
                                                   "127.0.0.1 other.local Listed.Test.  # and a comment\n");
  setHostsFile(folder.file("hosts"));
  readHostsFileNow();
  constexpr int kPlaces = static_cast<int>(kNameLookupThreads);
  constexpr int kBound = kPlaces + static_cast<int>(kAbandonedLookupThreads);

  // Every place held by a loop's live requests; the loop freed.
  auto first = std::make_unique<boost::asio::io_context>();
  {
    NameResolver live(*first);
    std::vector<Answer> answers(kPlaces);
    for (int i = 0; i < kPlaces; ++i)
      ask(live, std::to_string(i) + ".live.held.test", "80", answers[static_cast<size_t>(i)]);
    ASSERT_TRUE(waitHeld(kPlaces));
    first.reset();  // with the resolver still there: the loop's end cuts its requests
  }
  Answer other;
  {
    NameResolver resolver(io);
    ask(resolver, "loop.test", "8080", other);
    ASSERT_TRUE(waitAnswer(other)) << "the freed loop's look-ups kept their places";
  }
  EXPECT_EQ(other.text, boost::system::error_code().message() + ": 127.0.0.1:8080");

  // Zapped past the bound: the last names are never asked.
  auto second = std::make_unique<boost::asio::io_context>();
  zap(*second, 0, kBound - kPlaces + 8);
  EXPECT_EQ(held(), kBound);
  EXPECT_EQ(nameLookupThreads(), static_cast<size_t>(kBound));
  for (int i = kBound - kPlaces; i < kBound - kPlaces + 8; ++i)
    EXPECT_EQ(calls(std::to_string(i) + ".z.held.test"), 0) << i;
  {
    NameResolver resolver(*second);
    const std::string own[] = {"localhost", "listed.test", "127.0.0.1"};
    for (const std::string& name : own) {
      Answer answer;
      ask(resolver, name, "8080", answer);
      ASSERT_TRUE(waitAnswer(answer, *second)) << name << " waited behind the name server";
      EXPECT_EQ(answer.text, boost::system::error_code().message() + ": 127.0.0.1:8080") << name;
    }
  }
  NameResolver waiting(*second);
  Answer later;
  ask(waiting, "later.test", "80", later);
  const std::optional<NameLookupOut> queued = lookupOut("later.test");
  ASSERT_TRUE(queued.has_value());
  EXPECT_FALSE(queued->running);

  // The stop with all of it out.
  second.reset();
  EXPECT_EQ(held(), kBound);
  letGo();
  waitForNoThreads();
  EXPECT_EQ(nameLookupThreads(), 0u);
  EXPECT_EQ(calls("later.test"), 0);
  EXPECT_FALSE(later.answered());
}

// Two hundred plays zapped through a silent zone, then the device moves to
// another network: the old network's look-ups give up their places at once,
// so a play on the new network is asked at once, and those that waited for
// a place with nobody waiting for them are never asked. Past the threads
// left to earlier networks (a second change with as many out), the old
// look-ups keep their places until look-ups of the first network end.
TEST_F(NameResolverTest, ANetworkChangeFreesThePlacesOfTheOldNetworksLookUps) {
  constexpr int kZapped = 200;
  constexpr int kHeldOnANetwork = static_cast<int>(kNameLookupThreads + kAbandonedLookupThreads);
  zap(io, 0, kZapped, "n0.held.test");
  ASSERT_EQ(held(), kHeldOnANetwork);
  networkChanged();
  NameResolver resolver(io);
  Answer play;
  ask(resolver, "play.n1.held.test", "80", play);
  ASSERT_TRUE(waitHeld(kHeldOnANetwork + 1)) << "the new network's play waited for a place";
  Answer other;
  ask(resolver, "loop.test", "8080", other);
  ASSERT_TRUE(waitAnswer(other));
  for (int i = kHeldOnANetwork; i < kZapped; ++i) EXPECT_EQ(calls(std::to_string(i) + ".n0.held.test"), 0) << i;
  const std::optional<NameLookupOut> old = lookupOut("0.n0.held.test");
  ASSERT_TRUE(old.has_value());
  EXPECT_TRUE(old->earlierNetwork);

  // The second network's plays zapped, and a change again: the threads
  // left to earlier networks are all taken, so the next play waits.
  zap(io, 0, kZapped, "n1.held.test");
  ASSERT_EQ(held(), 2 * kHeldOnANetwork);
  networkChanged();
  Answer late;
  ask(resolver, "late.n2.held.test", "80", late);
  std::optional<NameLookupOut> queued = lookupOut("late.n2.held.test");
  ASSERT_TRUE(queued.has_value());
  EXPECT_FALSE(queued->running);
  EXPECT_EQ(nameLookupThreads(), static_cast<size_t>(2 * kHeldOnANetwork));
  // The first network's look-ups end: the second's take their threads, and
  // the play is asked.
  letGoZone("n0.held.test");
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (calls("late.n2.held.test") == 0 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  queued = lookupOut("late.n2.held.test");
  ASSERT_TRUE(queued.has_value());
  EXPECT_TRUE(queued->running);
  EXPECT_EQ(calls("late.n2.held.test"), 1);
  // The first play, of the network before, still hears its own answer.
  letGo();
  ASSERT_TRUE(waitAnswer(play));
  EXPECT_EQ(play.text, boost::system::error_code().message() + ": 127.0.0.1:80");
}

// Holds each read of the hosts file until the test lets it go (at most 30
// s), noting the thread it runs on.
struct HostsFileReads {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  int letGo = 0;
  std::vector<std::thread::id> threads;
};

HostsFileReads& hostsFileReads() {
  static HostsFileReads* const reads = new HostsFileReads;
  return *reads;
}

void holdHostsFileRead() {
  HostsFileReads& reads = hostsFileReads();
  std::unique_lock<std::mutex> lock(reads.mutex);
  const int mine = ++reads.entered;
  reads.threads.push_back(std::this_thread::get_id());
  reads.changed.notify_all();
  reads.changed.wait_for(lock, std::chrono::seconds(30), [&] { return reads.letGo >= mine; });
}

// A list of 150,000 blocked names (an ad blocker's) rewritten every second
// while names are asked ten times a second: each rewrite is looked at once,
// and read on a thread of its own, which the test holds; meanwhile every
// look-up is answered, a name of the list is served from the read before,
// and once the read is over from the new one. A FIFO put at the path is
// never opened, and the names read before are forgotten.
TEST_F(NameResolverTest, AHostsFileRewrittenWhileNamesAreAskedHoldsNoLookUp) {
  ScopedManualClock clock;
  testing_support::TempDir folder;
  const std::string path = folder.file("hosts");
  std::string blocked = "# blocked\n";
  for (int i = 0; i < 150'000; ++i) blocked += "0.0.0.0 ad" + std::to_string(i) + ".block.test\n";
  const auto list = [&blocked](int version) {
    const std::string v = std::to_string(version);
    return "127.0.0.1\tlocalhost v" + v + ".held.test\n" + blocked + "127.0.0.1 w" + v + ".held.test\n";
  };
  {
    HostsFileReads& reads = hostsFileReads();
    std::lock_guard<std::mutex> lock(reads.mutex);
    reads.entered = reads.letGo = 0;
    reads.threads.clear();
  }
  setHostsFileReadHook(&holdHostsFileRead);
  const auto waitRead = [](int count) {
    HostsFileReads& reads = hostsFileReads();
    std::unique_lock<std::mutex> lock(reads.mutex);
    return reads.changed.wait_for(lock, std::chrono::seconds(30), [&] { return reads.entered >= count; });
  };
  const auto letRead = [](int count) {
    HostsFileReads& reads = hostsFileReads();
    std::lock_guard<std::mutex> lock(reads.mutex);
    reads.letGo = count;
    reads.changed.notify_all();
  };
  const auto readOver = [](uint64_t reads) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (HostsFileWork work = hostsFileWork(); std::chrono::steady_clock::now() < giveUp; work = hostsFileWork()) {
      if (!work.underWay && work.reads >= reads) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  const auto isLocal = [](const std::string& name) {
    const std::optional<NameLookupOut> out = lookupOut(name);
    return out.has_value() && out->local;
  };

  testing_support::writeFile(path, list(0));
  setHostsFile(path);
  const HostsFileWork before = hostsFileWork();
  NameResolver resolver(io);
  constexpr int kVersions = 4;
  int asked = 0;
  for (int version = 0; version < kVersions; ++version) {
    SCOPED_TRACE("version " + std::to_string(version));
    if (version > 0) testing_support::writeFile(path, list(version));
    for (int tenth = 0; tenth < 10; ++tenth) {
      Answer answer;
      ask(resolver, "n" + std::to_string(asked++) + ".other.test", "80", answer);
      ASSERT_TRUE(waitAnswer(answer)) << "a look-up waited for the hosts file";
      if (tenth == 0) {
        ASSERT_TRUE(waitRead(version + 1));
      }
      if (tenth == 4) {
        // While the new list is read, the last one serves.
        if (version > 0) {
          Answer listed;
          ask(resolver, "v" + std::to_string(version - 1) + ".held.test", "80", listed);
          EXPECT_TRUE(isLocal("v" + std::to_string(version - 1) + ".held.test"));
        }
        letRead(version + 1);
        ASSERT_TRUE(readOver(before.reads + static_cast<uint64_t>(version) + 1));
      }
      clock->advanceSeconds(0.1);
    }
  }
  const std::string last = std::to_string(kVersions - 1);
  Answer listed;
  Answer gone;
  ask(resolver, "v" + last + ".held.test", "80", listed);
  ask(resolver, "w0.held.test", "80", gone);
  EXPECT_TRUE(isLocal("v" + last + ".held.test"));
  EXPECT_FALSE(isLocal("w0.held.test"));
  // A look a second, the last one (at these two) finding the file unchanged.
  HostsFileWork work = hostsFileWork();
  EXPECT_EQ(work.looks - before.looks, static_cast<uint64_t>(kVersions) + 1) << "looked at more than once a second";
  EXPECT_EQ(work.reads - before.reads, static_cast<uint64_t>(kVersions));
  {
    HostsFileReads& reads = hostsFileReads();
    std::lock_guard<std::mutex> lock(reads.mutex);
    for (const std::thread::id& thread : reads.threads) EXPECT_NE(thread, std::this_thread::get_id());
  }

  // The look that found the file unchanged is over before the next is due.
  ASSERT_TRUE(readOver(work.reads));

  // A FIFO at the path, a writer waiting for a reader of it.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::atomic<bool> opened{false};
  std::atomic<pid_t> writerThread{0};
  std::thread writer([&] {
    writerThread = ::gettid();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    opened = true;
    if (fd >= 0) ::close(fd);
  });
  // Whether the writer still waits in its open: the kernel says so, however
  // late the writer's thread runs once it returns.
  const auto writerWaits = [&writerThread] {
    std::ifstream call("/proc/self/task/" + std::to_string(writerThread.load()) + "/syscall");
    std::string number;
    return writerThread.load() != 0 && call >> number && number == std::to_string(SYS_openat);
  };
  // The look comes once the writer waits in its open.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!writerWaits() && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  clock->advanceSeconds(1);
  Answer afterFifo;
  ask(resolver, "n" + std::to_string(asked++) + ".other.test", "80", afterFifo);
  ASSERT_TRUE(waitAnswer(afterFifo));
  ASSERT_TRUE(readOver(work.reads));
  work = hostsFileWork();
  EXPECT_EQ(work.looks - before.looks, static_cast<uint64_t>(kVersions) + 2);
  // Had the look opened the FIFO, the writer's open would have returned.
  EXPECT_TRUE(writerWaits()) << "the FIFO was opened";
  Answer forgotten;
  ask(resolver, "w" + last + ".held.test", "80", forgotten);
  EXPECT_FALSE(isLocal("w" + last + ".held.test"));
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  EXPECT_TRUE(opened.load());
  if (reader >= 0) ::close(reader);
}

// The hosts file is read to its end whatever its length: a blocking list
// past 16 MiB with the user's own name appended finds that name as one at
// its top. A file of more names than are kept (the bound lowered here)
// keeps those before the bound, and the log says once where the read
// stopped.
TEST_F(NameResolverTest, ANameAnywhereInALongHostsFileIsFound) {
  ScopedManualClock clock;  // standing still: each file is looked at once, after its setHostsFile
  testing_support::LogCapture logs;
  testing_support::TempDir folder;
  const std::string path = folder.file("hosts");
  constexpr size_t kMost = 1000;
  const std::string cut = "lists more than " + std::to_string(kMost) + " names";
  struct Row {
    const char* name;
    std::function<std::string()> text;
    size_t most;  // names kept; 0: as the engine keeps them
    std::vector<std::pair<std::string, bool>> listed;  // name, found in the file
    std::string said;  // where the read stopped; "" for a file read whole
  };
  const std::string manyPrefix = "0.0.0.0 first.held.test\n0.0.0.0";
  const std::string manyTail = "\n0.0.0.0 after.held.test\n";
  const std::vector<Row> rows = {
      {"a blocking list of 500,000 lines (17.8 MB) with the user's name at its end",
       [] {
         std::string block;
         char line[64];
         for (int i = 0; i < 10'000; ++i) {
           std::snprintf(line, sizeof(line), "0.0.0.0 ad-%06d.tracker.block.test\n", i);
           block += line;
         }
         std::string text = "127.0.0.1 localhost\n0.0.0.0 top.held.test\n";
         text.reserve(block.size() * 50 + 100);
         for (int i = 0; i < 50; ++i) text += block;
         return text + "192.168.1.10 nas.held.test\n";
       },
       0,
       {{"top.held.test", true}, {"nas.held.test", true}, {"not-listed.held.test", false}},
       ""},
      {"more names than are kept",
       [&] {
         std::string text = manyPrefix;
         for (size_t i = 0; i < kMost; ++i) text += " x";
         return text + manyTail;
       },
       kMost,
       {{"first.held.test", true}, {"after.held.test", false}},
       "read to line 2 (byte " + std::to_string(manyPrefix.size() + 2 * (kMost - 1) + 1) + " of " +
           std::to_string(manyPrefix.size() + 2 * kMost + manyTail.size()) + ")"},
  };
  NameResolver resolver(io);
  std::vector<std::unique_ptr<Answer>> answers;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::writeFile(path, row.text());
    struct stat written {};
    ASSERT_EQ(::stat(path.c_str(), &written), 0);
    if (row.most == 0) {
      EXPECT_GT(written.st_size, 17'800'000) << "not past the bound the file was once read to";
    }
    setHostsFileMostNames(row.most);
    setHostsFile(path);
    readHostsFileNow();
    for (const auto& [name, listed] : row.listed) {
      answers.push_back(std::make_unique<Answer>());
      ask(resolver, name, "80", *answers.back());
      const std::optional<NameLookupOut> out = lookupOut(name);
      ASSERT_TRUE(out.has_value()) << name;
      EXPECT_EQ(out->local, listed) << name;
    }
    EXPECT_EQ(logs.count(cut), row.said.empty() ? 0 : 1) << logs.all();
    if (!row.said.empty()) {
      EXPECT_TRUE(logs.contains(row.said)) << logs.all();
    }
  }
  setHostsFileMostNames(0);
}

// A host in brackets, as a URL writes an IPv6 address, is read as that
// address at once, never asked of the name server; a look-up that takes
// IPv4 only is told so at once.
TEST_F(NameResolverTest, ABracketedAddressIsReadAtOnce) {
  struct Row {
    std::string host;
    int family;
    std::string answer;  // "" when it fails
    std::string failure;
  };
  const Row rows[] = {
      {"[::1]", AF_UNSPEC, "::1:8080", ""},
      {"[::1]", AF_INET6, "::1:8080", ""},
      {"[2001:db8::7]", AF_UNSPEC, "2001:db8::7:8080", ""},
      {"[::1]", AF_INET, "", "[::1] is an IPv6 address, which this connection does not take"},
      {"[not-an-address]", AF_UNSPEC, "", "host name [not-an-address] not found"},
      {"[", AF_UNSPEC, "", "host name [ not found"},
  };
  NameResolver resolver(io);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host + " family " + std::to_string(row.family));
    NameResolver::Query query{row.host, "8080", row.family, SOCK_STREAM, AI_NUMERICSERV | AI_ADDRCONFIG};
    Answer answer;
    resolver.resolve(query, [&answer](const boost::system::error_code& error, const Endpoints& endpoints) {
      answer.error = error;
      answer.text.clear();
      for (const auto& endpoint : endpoints)
        answer.text += endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    });
    io.restart();
    io.poll();  // the loop's next turn
    ASSERT_FALSE(answer.text == "(none)") << "not answered at once";
    EXPECT_EQ(answer.text, row.answer);
    if (!row.failure.empty()) {
      EXPECT_EQ(lookupFailureText(row.host, answer.error), row.failure);
    }
    EXPECT_FALSE(row.failure.empty() && answer.error) << answer.error.message();
    EXPECT_EQ(calls(row.host), 0);
  }
}

// A look-up that failed on a device with no address but loopback says so;
// with a network, or a name server's own "not found", it says what it did.
TEST_F(NameResolverTest, AFailureWithoutANetworkIsSaidSo) {
  struct Row {
    const char* host;
    int flags;
    bool networkAddress;
    std::string text;
  };
  const std::string noNetwork = "no network: the device has no address to reach the name server for ";
  const std::string unreachable = boost::system::error_code(ENETUNREACH, boost::system::system_category()).message();
  const Row rows[] = {
      {"again.test", 0, false, noNetwork + "again.test"},
      {"unreachable.test", 0, false, noNetwork + "unreachable.test"},
      // The system's resolver asks nobody for configured families only.
      {"nowhere.test", AI_ADDRCONFIG, false, noNetwork + "nowhere.test"},
      // A name server on the device itself said so.
      {"nowhere.test", 0, false, "host name nowhere.test not found"},
      {"again.test", 0, true, "the name server did not answer for again.test"},
      {"unreachable.test", 0, true, "name lookup of unreachable.test failed: " + unreachable},
      {"nowhere.test", AI_ADDRCONFIG, true, "host name nowhere.test not found"},
  };
  NameResolver resolver(io);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.host) + (row.networkAddress ? " with a network" : " without a network"));
    facts.networkAddress = row.networkAddress;
    Answer answer;
    ask(resolver, row.host, "80", answer, false, AI_NUMERICSERV | row.flags);
    io.restart();
    io.run();
    ASSERT_TRUE(answer.answered());
    EXPECT_EQ(lookupFailureText(row.host, answer.error), row.text);
  }
}

// An interface that is up without a carrier (a container's bridge on a
// laptop in aeroplane mode, a cable out) reaches no name server: a look-up
// that fails there says there is no network, and once the interface has its
// carrier, that the name server did not answer. The test runs itself again
// inside a network namespace of its own, where it makes such interfaces: a
// bridge whose one port came and went and a veth pair whose other end is
// down, each with an address.
TEST(NameLookupNetworkTest, AnInterfaceUpWithoutACarrierIsNoNetwork) {
  const char* const kInside = "SPORTSCAST_CARRIERLESS";
  if (std::getenv(kInside) == nullptr) {
    const auto probe = testing_support::runProgram({"unshare", "-rn", "ip", "link", "set", "lo", "up"}, 20);
    if (probe.exitCode != 0)
      GTEST_SKIP() << "no network namespace can be made here (unshare -rn, ip): " << probe.errors;
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string setUp =
        "ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add 10.9.0.1/24 dev v0 && "
        "ip link set v0 up && ip link add br9 type bridge && ip addr add 10.10.0.1/16 dev br9 && "
        "ip link set br9 up && ip link set v1 master br9 && ip link set v1 nomaster && ";
    const auto inside = testing_support::runProgram(
        {"unshare", "-rn", "sh", "-c", setUp + kInside + "=1 exec \"$0\" \"$1\"", testing_support::selfExecutable(),
         "--gtest_filter=NameLookupNetworkTest." + name},
        120);
    EXPECT_EQ(inside.exitCode, 0) << inside.output << inside.errors;
    EXPECT_NE(inside.output.find("[       OK ] NameLookupNetworkTest." + name), std::string::npos) << inside.output;
    return;
  }

  setNameLookupFunction(&standInLookUp);
  boost::asio::io_context io;
  NameResolver resolver(io);
  const auto failure = [&] {
    boost::system::error_code said;
    resolver.resolve({"again.test", "80", AF_INET, SOCK_STREAM, AI_NUMERICSERV},
                     [&said](const boost::system::error_code& error, const Endpoints&) { said = error; });
    io.restart();
    io.run();
    return lookupFailureText("again.test", said);
  };
  // The kernel marks the bridge's carrier lost within a second or so.
  const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (testing_support::runProgram({"ip", "-br", "link", "show", "br9"}, 20).output.find("NO-CARRIER") ==
             std::string::npos &&
         std::chrono::steady_clock::now() < settled)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(systemNetworkFacts().hasNetworkAddress());
  EXPECT_EQ(failure(), "no network: the device has no address to reach the name server for again.test");
  const auto carrier = testing_support::runProgram({"ip", "link", "set", "v1", "up"}, 20);
  ASSERT_EQ(carrier.exitCode, 0) << carrier.errors;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!systemNetworkFacts().hasNetworkAddress() && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(failure(), "the name server did not answer for again.test");
  setNameLookupFunction(nullptr);
}

// What a failed look-up is said as: not found only when the name server
// said so; a name server that did not answer (or the services' wait) as
// that.
TEST(NameLookupFailureTextTest, SaysWhatTheNameServerDid) {
  struct Row {
    boost::system::error_code error;
    std::string text;
  };
  const Row rows[] = {
      {boost::asio::error::host_not_found, "host name media.test not found"},
      {boost::asio::error::no_data, "host name media.test not found"},
      {{}, "host name media.test not found"},  // an answer without an address
      {boost::asio::error::host_not_found_try_again, "the name server did not answer for media.test"},
      {boost::asio::error::network_down,
       "no network: the device has no address to reach the name server for media.test"},
      {boost::asio::error::no_recovery,
       "name lookup of media.test failed: " + boost::system::error_code(boost::asio::error::no_recovery).message()},
  };
  for (const Row& row : rows) EXPECT_EQ(lookupFailureText("media.test", row.error), row.text) << row.error.message();
}

}  // namespace
}  // namespace core::common

#include "engine/protocol/websocket/manager.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/core/common/global_configure.h"
#include "engine/core/supernode/host_resolver.h"
#include "engine/protocol/base/peer_address.h"
#include "engine/protocol/websocket/manager_test_fixture.h"
#include "engine/protocol/websocket/packet.h"

namespace protocol::websocket {
namespace {

using namespace test;

using WebSocketManagerTest = ManagerFixture;

TEST_F(WebSocketManagerTest, QueriesTheTrackerEveryHeartbeatWithItsKeysInByteOrder) {
  // The interval is in seconds and is set before open(), so the very first heartbeat already
  // follows it.
  context.heartbeatInterval = 2;
  open();
  ASSERT_TRUE(awaitAnswers(1));
  EXPECT_TRUE(std::regex_match(manager->peerId, std::regex("[0-9a-f]{32}"))) << manager->peerId;
  EXPECT_EQ(context.p2pWebsocketPeerId, manager->peerId);
  EXPECT_NE(manager->sharePort(), 0u);
  const std::string port = std::to_string(manager->sharePort());
  // The keys must come out sorted by byte value, so "inip" precedes "ispId" because 'n' is below
  // 's'. The pid joins 33, the peer id, the inner port and the outer port. Without a router
  // mapping both ports are the share port; after a mapping the last one differs, as the mapping
  // test below shows.
  EXPECT_EQ(tracker.queries().at(0).target,
            "/ozm?arealevel1=CN&arealevel2=11&arealevel3=22&ckey=group-1&expect=20&format=1&inip=127.0.0.5&"
            "ispId=3&neighbors=0&op=3&pid=33-" +
                manager->peerId + "-" + port + "-" + port + "&pos=42&termid=2&ver=vod.OZM-0.9.76");
  EXPECT_EQ(tracker.peerIds("group-1"), std::vector<std::string>{manager->peerId});
  ASSERT_EQ(listener.count(ListenerEvent::kManagerOpen), 1u);
  EXPECT_EQ(listener.events[0].code, 0);
  EXPECT_TRUE(log.contains("Register to tracker successfully, self internet ip(203.0.113.7), load 0 peer(s), 0 "
                           "peer(s) now, channel(channel-1)"));

  // Every 2 s of engine time, not sooner; registered once.
  advanceSeconds(1.9);
  EXPECT_EQ(tracker.queryCount(), 1u);
  // Brings the total to exactly 2.0 s, the moment the second query is due; at 1.9 s the count was
  // still one.
  clock->advanceSeconds(0.1);
  ASSERT_TRUE(awaitAnswers(2));
  clock->advanceSeconds(2);
  ASSERT_TRUE(awaitAnswers(3));
  EXPECT_EQ(tracker.queryCount(), 3u);
  // Three answers give two of these lines, because the first one is logged as the registration
  // instead.
  EXPECT_EQ(log.count("Query peer from tracker successfully"), 2);
  EXPECT_EQ(listener.count(ListenerEvent::kManagerOpen), 1u);
}

TEST_F(WebSocketManagerTest, FailedAnswersDoNotRegisterAndAnEmptyBodyDoes) {
  context.heartbeatInterval = 2;
  // The HTTP status and the status inside the body are separate checks: the last row arrives with
  // HTTP 200 but carries 404 in its JSON.
  const struct {
    int status;
    const char* body;
    const char* logLine;
  } kFailures[] = {
      {500, "{}", "response code(500)"},
      {200, "not json", "Parse tracker response data failed:"},
      {200, R"({"status":404,"peerlist":[{"peerid":"x","userip":"127.0.0.2","pport":1}]})",
       "Tracker response status(404), not 200, channel(channel-1)"},
  };
  int answers = 0;
  for (const auto& row : kFailures) {
    // The reply has to be in place before the query goes out. The first row's query is sent by
    // open(), the later ones by the heartbeat two seconds on.
    tracker.setReply(row.status, row.body);
    if (answers == 0) {
      open();
    } else {
      clock->advanceSeconds(2);
    }
    ASSERT_TRUE(awaitAnswers(++answers));
    EXPECT_TRUE(log.contains(row.logLine)) << row.logLine;
    EXPECT_EQ(listener.count(ListenerEvent::kManagerOpen), 0u) << row.logLine;
    // The 404 row does list a peer, so an empty table shows that the list of a refused answer is
    // not taken over.
    EXPECT_TRUE(manager->peers().empty());
  }
  tracker.setReply(200, "");
  clock->advanceSeconds(2);
  ASSERT_TRUE(awaitAnswers(++answers));
  // Earlier failures do not use up the registration: the open event comes with the first accepted
  // answer, here the fourth one.
  EXPECT_EQ(listener.count(ListenerEvent::kManagerOpen), 1u);
  EXPECT_TRUE(manager->registered());
  EXPECT_TRUE(log.contains("Register to tracker successfully, self internet ip(), load 0 peer(s), 0 peer(s) now"));
}

TEST_F(WebSocketManagerTest, ListedPeersSkipOurselvesAndAddressesOfThisDevice) {
  open();
  ASSERT_TRUE(awaitAnswers(1));
  // The port is known only after open(), and it is needed to build an entry that matches our own
  // address and port.
  const int share = static_cast<int>(manager->sharePort());
  // Port 1 of 127.0.0.2: connecting to a kept peer fails at once.
  manager->readTrackerAnswer(trackerAnswer({
      trackerEntry("Self-By-Address", "127.0.0.5", share),
      trackerEntry(manager->peerId, "127.0.0.3", 1),
      trackerEntry("zero", "0.0.0.0", 1),
      trackerEntry("loop", "127.0.0.1", 1),
      trackerEntry("broadcast", "255.255.255.255", 1),
      trackerEntry("PeerA", "127.0.0.2", 1),
      trackerEntry("peerb", "127.0.0.5", 1),
  }));
  // Of seven entries two stay. Our own address with our share port, our own peer id, and the zero,
  // loopback and broadcast addresses are dropped. "peerb" has our address too but port 1, so the
  // address alone does not make an entry ourselves.
  std::vector<std::string> keys;
  for (const auto& [key, peer] : manager->peers()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"peera", "peerb"}));
  const Peer& listed = *manager->peers().at("peera");
  // The table key is the id in lower case, while the record keeps the spelling the tracker sent.
  // Look-ups must therefore use "peera".
  EXPECT_EQ(listed.peerId, "PeerA");
  EXPECT_EQ(listed.address, "127.0.0.2");
  EXPECT_EQ(listed.innerIp, "10.1.1.1");
  EXPECT_TRUE(listed.listed);
  // The count in the context follows the table size, not the seven entries listed.
  EXPECT_EQ(context.websocketTotalNodeCount, 2);

  // A tracker that is not on this device cannot send us to its services.
  context.trackerServerHost = "198.51.100.1:80";
  manager->readTrackerAnswer(trackerAnswer({trackerEntry("local", "127.0.0.3", 1),
                                            trackerEntry("this-net", "0.1.2.3", 1),
                                            trackerEntry("multicast", "224.0.0.9", 1)}));
  // Still the two earlier peers: all three new entries are refused, and a later answer that omits
  // a known peer does not remove it.
  EXPECT_EQ(manager->peers().size(), 2u);
  EXPECT_TRUE(log.contains("Tracker peer(local) at local address(127.0.0.3) refused"));
  EXPECT_TRUE(log.contains("Tracker peer(multicast) at local address(224.0.0.9) refused"));
}

TEST_F(WebSocketManagerTest, APeerNamedByAHostThatLeadsHereIsNotConnectedUnlessTheTrackerIsLocal) {
  // Something listens where the names lead: 127.0.0.1.
  boost::asio::ip::tcp::acceptor listening(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int port = listening.local_endpoint().port();
  size_t accepted = 0;
  // Each accepted connection starts the next accept, so the count keeps up with several attempts.
  // The error check comes first, so a cancelled accept neither counts nor starts another. The
  // accepted socket is dropped when the handler returns, which ends that attempt without an
  // upgrade.
  std::function<void()> acceptNext = [&] {
    listening.async_accept([&](const boost::system::error_code& error, boost::asio::ip::tcp::socket) {
      if (error) return;
      ++accepted;
      acceptNext();
    });
  };
  acceptNext();
  const core::supernode::ScopedHostAddressOverrides hosts(core::supernode::HostAddressTable{{"peer.test", {"127.0.0.1"}}});
  // The configuration instance is shared by the whole process. The flag remembers whether this
  // test made it, so that only then is it destroyed at the end, and the copy below lets the old
  // values be put back.
  const bool created = core::common::GlobalConfigure::createInstance();
  auto& configuration = core::common::GlobalConfigure::instance()->configuration;
  const json::Value saved = configuration;
  open();
  ASSERT_TRUE(awaitAnswers(1));
  // Kept before the rows overwrite it, since the third row needs the local tracker host again.
  const std::string localTracker = context.trackerServerHost;

  struct Row {
    const char* name;
    const char* host;
    bool remoteTracker;
    bool loopbackAllowed;
    bool connects;
  };
  // The first three rows use one name and change one condition at a time: a remote tracker is
  // refused, the loopback setting lifts that, and a local tracker needs no setting.
  const Row rows[] = {
      {"a name that resolves here, from a remote tracker", "peer.test", true, false, false},
      {"the same with loopback peers allowed", "peer.test", true, true, true},
      {"the same from a local tracker", "peer.test", false, false, true},
      {"localhost from a remote tracker", "localhost", true, false, false},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    configuration[protocol::base::kAllowLoopbackPeersKey] = row.loopbackAllowed;
    context.trackerServerHost = row.remoteTracker ? "198.51.100.1:80" : localTracker;
    // A fresh id for each row makes a new record that is tried at once. Reusing one would leave
    // the next row waiting for the back-off of the attempt before.
    const std::string id = "named-" + std::to_string(index++);
    const size_t before = accepted;
    manager->readTrackerAnswer(trackerAnswer({trackerEntry(id, row.host, port)}));
    if (row.connects) {
      ASSERT_TRUE(runUntil(io, [&] { return accepted == before + 1; })) << log.all();
      continue;
    }
    if (std::string(row.host) == "localhost") {
      EXPECT_EQ(manager->peers().count(id), 0u);  // refused by its text already
    } else {
      // A name's text tells nothing about where it leads, so the record is made and the refusal
      // comes only once the name has been resolved for the connection. The attempt then ends like
      // any other failed session.
      ASSERT_TRUE(runUntil(io, [&] {
        return log.contains("Connect to local address(127.0.0.1:" + std::to_string(port) + ") of host(peer.test) refused");
      })) << log.all();
      ASSERT_TRUE(runUntil(io, [&] { return log.contains("Active session(" + id); })) << log.all();
    }
    // Gives a connection that should not exist time to arrive before the count is compared.
    settle();
    EXPECT_EQ(accepted, before);
  }
  // Puts the shared settings back, so the loopback permission does not leak into other tests.
  configuration = saved;
  if (created) core::common::GlobalConfigure::destroyInstance();
}

TEST_F(WebSocketManagerTest, AFullTableEndsTheReadingOfAnAnswer) {
  // Twenty wanted peers give a table that is full at forty records. All forty entries below are
  // read, so what stops the next answer is the full table, not a limit on entries.
  context.p2pMaxPeers = 20;
  open();
  ASSERT_TRUE(awaitAnswers(1));
  std::vector<nlohmann::json> forty;
  // Starting at 100 keeps the numbers at three digits: peer-100 to peer-139.
  for (int i = 0; i < 40; ++i) forty.push_back(trackerEntry("peer-" + std::to_string(100 + i), "127.0.0.2", 1));
  manager->readTrackerAnswer(trackerAnswer(forty));
  ASSERT_EQ(manager->peers().size(), 40u);

  // A known id is updated even in a full table, so peer-100 moves from port 1 to 2. The first
  // unknown id ends the reading, which leaves peer-101 behind it with its old port.
  manager->readTrackerAnswer(trackerAnswer({trackerEntry("peer-100", "127.0.0.2", 2),
                                            trackerEntry("newcomer", "127.0.0.2", 2),
                                            trackerEntry("peer-101", "127.0.0.2", 2)}));
  EXPECT_EQ(manager->peers().size(), 40u);
  EXPECT_EQ(manager->peers().count("newcomer"), 0u);
  EXPECT_EQ(manager->peers().at("peer-100")->port, 2);
  EXPECT_EQ(manager->peers().at("peer-101")->port, 1);  // after the new id: not read
}

// How late the loop comes back to a real-time tick of every millisecond: the
// longest the loop was held.
class LoopProbe {
 public:
  // Arms the first tick at once, but nothing is measured until the loop runs.
  explicit LoopProbe(boost::asio::io_context& io) : state_(std::make_shared<State>(io)) { arm(state_); }
  // Cancelling makes the pending wait return with an error, which ends the chain of ticks.
  ~LoopProbe() { state_->timer.cancel(); }
  std::chrono::microseconds slowest() const { return state_->slowest; }

 private:
  using Clock = std::chrono::steady_clock;
  // Shared with the pending handler, which may run after the probe itself is gone; the timer and
  // the result must live that long.
  struct State {
    explicit State(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
    Clock::time_point due;
    std::chrono::microseconds slowest{0};
  };
  static void arm(const std::shared_ptr<State>& state) {
    // The next tick is set from now, not from the previous due time, so one long hold is counted
    // once and does not add to later ticks.
    state->due = Clock::now() + std::chrono::milliseconds(1);
    state->timer.expires_at(state->due);
    state->timer.async_wait([state](const boost::system::error_code& error) {
      if (error) return;
      // A loop held for 50 ms right after arming comes back 49 ms after the tick was due, and 49
      // ms is what is recorded if it is the longest so far.
      state->slowest =
          std::max(state->slowest, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - state->due));
      arm(state);
    });
  }
  std::shared_ptr<State> state_;
};

// One "peerlist" element as a tracker writes it, about 130 bytes.
std::string trackerEntryText(const std::string& peerId, const std::string& userIp) {
  // The id and address are pasted in without escaping, so callers must pass text free of quotes
  // and backslashes.
  return R"({"inip":"10.1.1.1","inport":1,"peerid":")" + peerId + R"(","pport":1,"protocol":33,"termid":2,"userip":")" +
         userIp + R"(","weight":1})";
}

TEST_F(WebSocketManagerTest, ATrackerAnswerIsReadWithinItsBytesAndItsFirstEntries) {
  // An answer of 300,000 peers, tens of megabytes: refused while it
  // arrives, so it never holds the loop; the table stays as it was.
  const std::string entry = trackerEntryText("crowd-peer-0000000000", "127.0.0.2");
  std::string huge = R"({"host":"203.0.113.7","peerlist":[)";
  // Room for every entry with its comma, plus 16 bytes for the closing text, avoids copying tens
  // of megabytes while the string grows.
  huge.reserve(huge.size() + 300'000 * (entry.size() + 1) + 16);
  for (int i = 0; i < 300'000; ++i) {
    if (i > 0) huge += ',';
    huge += entry;
  }
  huge += R"(],"status":200})";
  // One entry is 130 bytes here and 131 with its comma, so 300,000 of them make about 39.3 million
  // bytes, above the 33,554,432 of 32 MiB.
  ASSERT_GT(huge.size(), 32u << 20);
  tracker.setReply(200, huge);
  {
    // Created before open() so that the whole arrival of the answer falls within its ticks, and
    // destroyed with the block so that it does not tick through the rest of the test.
    LoopProbe probe(io);
    open();
    ASSERT_TRUE(awaitAnswers(1));
    settle();
    std::printf("tracker answer of %zu bytes: the loop was held %.1f ms at most\n", huge.size(),
                static_cast<double>(probe.slowest().count()) / 1000.0);
    // Tens of milliseconds in an optimised build on a busy machine; room
    // for the sanitizers, well below the seconds the whole answer took.
    EXPECT_LT(probe.slowest(), std::chrono::milliseconds(400));
  }
  EXPECT_TRUE(log.contains("Tracker answer refused: more than 1048576 bytes, channel(channel-1)")) << log.all();
  EXPECT_TRUE(manager->peers().empty());
  // A refused answer does not register the manager; the next heartbeat, with the normal reply
  // restored, does.
  EXPECT_FALSE(manager->registered());

  // Within the bytes, only the first 4 x maxPeers entries are read; the
  // others are checked and counted, so one listed after them is not seen.
  tracker.clearReply();
  clock->advanceSeconds(30);
  ASSERT_TRUE(awaitAnswers(2));
  ASSERT_TRUE(manager->registered());
  // The largest answer taken, 1 MiB, is read in a few milliseconds.
  std::string many = R"({"host":"203.0.113.7","peerlist":[)";
  int listed = 0;
  const std::string last = trackerEntryText("last", "127.0.0.2") + R"(],"status":200})";
  for (; many.size() + 200 + last.size() < Manager::kMaxTrackerAnswerBytes; ++listed)
    many += trackerEntryText("far-" + std::to_string(listed), "0.0.0.0") + ",";
  many += last;
  // Counts the "last" entry, which was appended outside the loop.
  ++listed;
  ASSERT_LE(many.size(), Manager::kMaxTrackerAnswerBytes);
  // Measured in this thread's own CPU time: a busy machine that holds the
  // thread off its core adds real time, not work.
  const auto cpuNow = [] {
    timespec time{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
  };
  const auto started = cpuNow();
  manager->readTrackerAnswer(many);
  const auto took = cpuNow() - started;
  std::printf("tracker answer of %zu bytes and %d peers read in %.1f ms of CPU time\n", many.size(), listed,
              std::chrono::duration<double, std::milli>(took).count());
  EXPECT_LT(took, std::chrono::milliseconds(400));
  const std::string count = std::to_string(listed);
  // Forty is four times a maximum of ten peers, the value in force in this test.
  EXPECT_TRUE(log.contains("Tracker answer lists " + count + " peer(s), the first 40 read, channel(channel-1)"))
      << log.all();
  EXPECT_TRUE(log.contains("load " + count + " peer(s), 0 peer(s) now"));
  // "last" has an address that would be kept, so an empty table shows it was not read, although
  // the logged total includes it.
  EXPECT_TRUE(manager->peers().empty());
  // A syntax error after the entries read still refuses the answer.
  many.back() = ']';
  manager->readTrackerAnswer(many);
  EXPECT_TRUE(log.contains("Parse tracker response data failed:"));
}

// First checks the comparison alone, row by row, then checks that the upkeep really connects in
// the order it gives.
TEST_F(WebSocketManagerTest, ConnectsInOrderOfAttemptsClosesAndSignedTieBreakers) {
  const struct {
    int attemptsA, closesA;
    uint32_t tieA;
    int attemptsB, closesB;
    uint32_t tieB;
    bool aFirst;
  } kOrder[] = {
      {1, 5, 9, 2, 0, 0, true},                // fewer attempts
      {2, 1, 9, 2, 2, 0, true},                // then fewer closes
      {2, 2, 0x80000000u, 2, 2, 1, true},      // then the tie-breaker as a signed number
      {2, 2, 1, 2, 2, 0xFFFFFFFFu, false},     // -1 before 1
      {2, 2, 7, 2, 2, 7, false},               // equal: not before
  };
  for (const auto& row : kOrder) {
    Peer a;
    a.connectAttempts = row.attemptsA;
    a.closeCount = row.closesA;
    a.tieBreaker = row.tieA;
    Peer b;
    b.connectAttempts = row.attemptsB;
    b.closeCount = row.closesB;
    b.tieBreaker = row.tieB;
    EXPECT_EQ(Peer::connectsBefore(a, b), row.aFirst) << row.tieA << " " << row.tieB;
  }

  // The upkeep connects candidates in that order until maxPeers are alive.
  context.p2pMaxPeers = 2;
  open();
  ASSERT_TRUE(awaitAnswers(1));
  manager->readTrackerAnswer(trackerAnswer(
      {trackerEntry("one", "127.0.0.2", 1), trackerEntry("two", "127.0.0.2", 1), trackerEntry("three", "127.0.0.2", 1)}));
  // The new records were tried at once and refused (nothing listens there).
  ASSERT_TRUE(runUntil(io, [&] { return log.count(") ended without an upgrade: connection to") >= 2; }));
  // Attempts and closes are made equal on all three records, so only the tie-breaker can decide
  // between them.
  for (const auto& [key, peer] : manager->peers()) {
    peer->connectAttempts = 1;
    peer->closeCount = 1;
  }
  // Read as signed numbers these are 1 for "one", -2,147,483,648 for "two" and -1 for "three",
  // which gives the order two, three, one.
  manager->peers().at("one")->tieBreaker = 1;
  manager->peers().at("two")->tieBreaker = 0x80000000u;
  manager->peers().at("three")->tieBreaker = 0xFFFFFFFFu;
  // Forgets the first round of attempts, so the order compared below holds only the tries made by
  // the upkeep.
  log.clear();
  clock->advanceSeconds(60);  // past the reconnect wait; the upkeep timer fires
  ASSERT_TRUE(runUntil(io, [&] { return connectOrder().size() >= 2; }));
  // Gives a third attempt time to show up; the exact comparison below would then fail.
  settle();
  EXPECT_EQ(connectOrder(), (std::vector<std::string>{"two", "three"}));
}

// A second viewer of the same stream on the test's loop: a manager of its
// own pool, context and channel listener.
struct SecondViewer {
  SecondViewer(boost::asio::io_context& io, core::supernode::Enviroment& environment,
               const core::supernode::Context& firstContext, const core::supernode::MetaData& firstMeta)
      : context(firstContext), meta(firstMeta) {
    // The pool and the manager get the listener's plain address, and the manager gets the pool's.
    // The members are declared so that the manager goes first on destruction, then the pool, then
    // what they point to.
    pool = std::make_shared<protocol::base::Pool>(environment, context, meta, io, &listener);
    manager = std::make_shared<Manager>(io, pool.get(), &listener);
  }
  // Closes the manager while its pool, listener and context still exist.
  ~SecondViewer() { manager->close(); }

  core::supernode::Context context;
  core::supernode::MetaData meta;
  protocol::base::test::RecordingListener listener;
  std::shared_ptr<protocol::base::Pool> pool;
  std::shared_ptr<Manager> manager;
};

TEST_F(WebSocketManagerTest, PeersThatLearnOfEachOtherAtOnceKeepOneSessionTheSmallerIdOpened) {
  // The tracker lists no one: each learns of the other from the answer the
  // test hands it.
  tracker.setReply(200, trackerAnswer({}));
  open();
  ASSERT_TRUE(awaitAnswers(1));
  SecondViewer second(io, environment, context, meta);
  second.manager->open();
  second.manager->setMaxPeers(context.p2pMaxPeers);
  // Both managers query the same tracker, so the second viewer's first answer is the second one
  // counted.
  ASSERT_TRUE(awaitAnswers(2));
  // The ids decide which connection survives, so the test means nothing if they are equal.
  ASSERT_NE(manager->peerId, second.manager->peerId);

  // Both read the answer naming the other in one turn of the loop, so each
  // connects before the other's connection arrives.
  const auto meet = [&] {
    manager->readTrackerAnswer(
        trackerAnswer({trackerEntry(second.manager->peerId, "127.0.0.2", static_cast<int>(second.manager->sharePort()))}));
    second.manager->readTrackerAnswer(
        trackerAnswer({trackerEntry(manager->peerId, "127.0.0.2", static_cast<int>(manager->sharePort()))}));
  };
  meet();
  // Both sides are waiting at the same moment, which proves that the two connections really cross.
  ASSERT_TRUE(manager->peers().at(second.manager->peerId)->session->awaitingUpgrade());
  ASSERT_TRUE(second.manager->peers().at(manager->peerId)->session->awaitingUpgrade());

  // One session on each side within a few seconds (of engine time: the
  // exchange itself takes none but the 10 ms announcement of the passive
  // side), and only one, through upkeeps, a listing again and the time-outs
  // that would end a stuck attempt.
  const int64_t start = core::common::getTimeMicros();
  const auto bothOpen = [&] {
    return listener.count(ListenerEvent::kSessionOpen) == 1 && second.listener.count(ListenerEvent::kSessionOpen) == 1;
  };
  // At most 300 steps of 10 ms, or 3 s of engine time. Each step also runs the loop for 5 ms of
  // real time so that the bytes on the sockets can move.
  for (int step = 0; step < 300 && !bothOpen(); ++step) {
    clock->advanceMillis(10);
    io.run_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(bothOpen()) << log.all();
  std::printf("crossing peers: one session after %.2f s\n",
              static_cast<double>(core::common::getTimeMicros() - start) / 1e6);
  // Lists each side to the other again while the session is open, which must not start a second
  // one.
  meet();
  // 27 s spans several 5 s upkeeps and the 10 s connect timeout, so a leftover attempt would have
  // been ended or retried by now.
  for (int step = 0; step < 270; ++step) {  // 27 s more
    clock->advanceMillis(100);
    io.run_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(listener.count(ListenerEvent::kSessionOpen), 1u);
  EXPECT_EQ(second.listener.count(ListenerEvent::kSessionOpen), 1u);
  EXPECT_EQ(listener.count(ListenerEvent::kSessionClose), 0u);
  EXPECT_EQ(second.listener.count(ListenerEvent::kSessionClose), 0u);
  const bool firstIsSmaller = manager->peerId < second.manager->peerId;
  const auto& ours = manager->peers().at(second.manager->peerId)->session;
  const auto& theirs = second.manager->peers().at(manager->peerId)->session;
  ASSERT_TRUE(ours && theirs);
  // The side with the smaller id keeps the connection it opened, so its session is active and the
  // other side's is passive. If our id is the smaller, ours->passive is false and theirs->passive
  // is true.
  EXPECT_EQ(ours->passive, !firstIsSmaller);
  EXPECT_EQ(theirs->passive, firstIsSmaller);
  EXPECT_TRUE(ours->isConnected());
  EXPECT_TRUE(theirs->isConnected());
  EXPECT_TRUE(log.contains("crosses ours to")) << log.all();  // one side settled it by the ids
  // A connection beside the upgraded session is still refused.
  const auto client = connectPeer(peerHeaders(second.manager->peerId));
  ASSERT_TRUE(runUntil(io, [&] { return peerEvents.has("close"); }));
  EXPECT_TRUE(log.contains("X-KZRB-Client-Id: " + second.manager->peerId + " already connected, refused from("));
}

TEST_F(WebSocketManagerTest, AnAttemptEndsAtTheConnectTimeoutAndIsTriedAgainAfterABackOff) {
  open();
  ASSERT_TRUE(awaitAnswers(1));
  // A peer that takes the connection and never answers the upgrade.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.2"), 0});
  const int port = silent.local_endpoint().port();
  // Holds the accepted sockets open. If they were dropped, the connection would close and the
  // attempt would end for that reason instead of by its timeout.
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> accepted;
  std::function<void()> acceptNext = [&] {
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io);
    silent.async_accept(*socket, [&, socket](const boost::system::error_code& error) {
      if (error) return;
      accepted.push_back(socket);
      acceptNext();
    });
  };
  acceptNext();
  manager->readTrackerAnswer(trackerAnswer({trackerEntry("mute", "127.0.0.2", port)}));
  ASSERT_TRUE(runUntil(io, [&] { return accepted.size() == 1; }));
  const std::shared_ptr<Session> attempt = manager->peers().at("mute")->session;
  ASSERT_TRUE(attempt);
  EXPECT_FALSE(attempt->isConnected());  // its socket is open, its upgrade unanswered
  const int64_t connected = core::common::getTimeMicros();

  // Stops 100 ms before the limit: the same session object must still be in place, with nothing
  // logged about its end.
  clock->advanceMillis(9'900);
  settle();
  EXPECT_EQ(manager->peers().at("mute")->session, attempt);
  EXPECT_FALSE(log.contains("ended without an upgrade"));
  clock->advanceMillis(100);
  ASSERT_TRUE(runUntil(io, [&] { return log.contains("ended without an upgrade"); }));
  // An exact comparison works because engine time has moved only by the two advances, 9.9 s and
  // 0.1 s.
  EXPECT_EQ(core::common::getTimeMicros() - connected, 10'000'000);
  EXPECT_TRUE(log.contains("INF protocol::websocket::Manager(") &&
              log.contains("Active session(mute, 127.0.0.2:" + std::to_string(port) +
                           ") ended without an upgrade: no answer to the upgrade from 127.0.0.2:" +
                           std::to_string(port) + " within 10 s; attempt 1"))
      << log.all();
  // The record outlives its session, and so can be tried again.
  EXPECT_EQ(manager->peers().at("mute")->session, nullptr);

  // The next try comes after the back-off (2 to 3 s) at the next upkeep
  // (every 5 s), not 60 s later.
  const int64_t ended = core::common::getTimeMicros();
  int64_t retried = -1;
  // Up to 20 s of engine time in 100 ms steps, well under the 60 s that a long wait would take.
  for (int step = 0; step < 200 && retried < 0; ++step) {
    clock->advanceMillis(100);
    io.run_for(std::chrono::milliseconds(1));
    if (connectOrder().size() == 2) retried = core::common::getTimeMicros() - ended;
  }
  ASSERT_GE(retried, 0);
  ASSERT_TRUE(runUntil(io, [&] { return accepted.size() == 2; }));
  EXPECT_GE(retried, Manager::kFirstRetryAfter);
  // The longest wait is the back-off with its random half, one full upkeep period, and 200 ms for
  // the step size: 3 + 5 + 0.2 = 8.2 s.
  EXPECT_LE(retried, Manager::kFirstRetryAfter * 3 / 2 + Manager::kUpkeepMillis * 1000 + 200'000);
}

TEST_F(WebSocketManagerTest, ARefusedAttemptIsTriedAgainWithinItsBackOffWhichDoublesUpToAMinute) {
  // Nothing listens on the port: each attempt is refused at once.
  uint16_t closedPort = 0;
  {
    // Binding to port 0 lets the system pick a free port. The acceptor closes at the end of the
    // block, which leaves a port number where nothing listens.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.2"), 0});
    closedPort = probe.local_endpoint().port();
  }
  open();
  ASSERT_TRUE(awaitAnswers(1));
  manager->readTrackerAnswer(trackerAnswer({trackerEntry("gone", "127.0.0.2", closedPort)}));
  ASSERT_TRUE(runUntil(io, [&] { return log.count("ended without an upgrade") == 1; }));
  EXPECT_TRUE(log.contains("Active session(gone, 127.0.0.2:" + std::to_string(closedPort) +
                           ") ended without an upgrade: connection to 127.0.0.2:" + std::to_string(closedPort) +
                           " failed: Connection refused; attempt 1"))
      << log.all();

  // Each try follows the failure before it by its back-off, within the
  // 5 s grid of the upkeep, until the record is dropped after four closes.
  int64_t failedAt = core::common::getTimeMicros();
  for (int attempt = 2; attempt <= 4; ++attempt) {
    SCOPED_TRACE(attempt);
    // Doubles with each failure: 2 s before attempt 2, 4 s before attempt 3 and 8 s before attempt
    // 4. The last one may take up to 12 + 5 + 0.2 = 17.2 s, within the 40 s the loop below allows.
    const int64_t delay = Manager::kFirstRetryAfter << (attempt - 2);
    int64_t triedAt = -1;
    for (int step = 0; step < 400 && triedAt < 0; ++step) {
      clock->advanceMillis(100);
      io.run_for(std::chrono::milliseconds(1));
      if (static_cast<int>(connectOrder().size()) >= attempt) triedAt = core::common::getTimeMicros();
    }
    ASSERT_GE(triedAt, 0);
    EXPECT_GE(triedAt - failedAt, delay);
    EXPECT_LE(triedAt - failedAt, delay * 3 / 2 + Manager::kUpkeepMillis * 1000 + 200'000);
    // The failure must be logged before its time is taken, because the next back-off is measured
    // from there.
    ASSERT_TRUE(runUntil(io, [&] { return log.count("ended without an upgrade") == attempt; }));
    failedAt = core::common::getTimeMicros();
  }
  clock->advanceSeconds(20);
  ASSERT_TRUE(runUntil(io, [&] { return manager->peers().empty(); }));

  // The wait, attempt by attempt: doubling from 2 s, half as much again at
  // most at random, never beyond the minute a session that opened waits.
  const struct {
    int attempts;
    int64_t least, most;
  } kDelays[] = {{1, 2'000'000, 3'000'000},   {2, 4'000'000, 6'000'000},   {3, 8'000'000, 12'000'000},
                 {5, 32'000'000, 48'000'000}, {6, 60'000'000, 60'000'000}, {40, 60'000'000, 60'000'000}};
  for (const auto& row : kDelays) {
    // The wait is partly random, so one draw proves little; fifty must all stay within the bounds.
    for (int draw = 0; draw < 50; ++draw) {
      const int64_t delay = Manager::retryDelay(row.attempts);
      EXPECT_GE(delay, row.least) << row.attempts;
      EXPECT_LE(delay, row.most) << row.attempts;
    }
  }
}

TEST_F(WebSocketManagerTest, UpkeepDropsPeersThatConnectedToUsOnceTheyAreGone) {
  open();
  ASSERT_TRUE(awaitAnswers(1));
  const auto client = connectPeer(peerHeaders("visitor-1"));
  ASSERT_TRUE(runUntil(io, [&] { return peerEvents.has("open:0"); }));
  ASSERT_EQ(manager->peers().count("visitor-1"), 1u);
  // The record was made by an incoming connection, not by a tracker answer, which is what lets the
  // upkeep drop it soon after the session ends.
  EXPECT_FALSE(manager->peers().at("visitor-1")->listed);
  // The passive side announces a new session 10 ms after the upgrade, so the listener hears
  // nothing until engine time moves.
  clock->advanceMillis(10);
  ASSERT_TRUE(runUntil(io, [&] { return listener.count(ListenerEvent::kSessionOpen) == 1; }));
  EXPECT_EQ(context.websocketTotalNodeCount, 1);

  client->close();
  ASSERT_TRUE(runUntil(io, [&] { return listener.count(ListenerEvent::kSessionClose) == 1; }));
  EXPECT_TRUE(log.contains("Passive session(visitor-1, 127.0.0.1:"));
  EXPECT_EQ(manager->peers().count("visitor-1"), 1u);  // until the upkeep
  // One upkeep period; until it passes, the closed peer stays in the table without a live session.
  clock->advanceSeconds(5);
  ASSERT_TRUE(runUntil(io, [&] { return manager->peers().empty(); }));
}

TEST_F(WebSocketManagerTest, AChangedPublicHostAfterAMappingMapsOnceMore) {
  context.heartbeatInterval = 2;
  auto router = std::make_shared<RecordingMapService>(io);
  // Set before open(), because open() is what asks for the port mapping.
  manager->setMapService(router);
  open();
  ASSERT_EQ(router->calls.size(), 1u);
  // A copy, since the list of calls grows later and a reference into it could dangle.
  const tools::upnp::MapInfo asked = router->calls[0];
  EXPECT_EQ(asked.protocol, "TCP");
  EXPECT_EQ(asked.internalPort, manager->sharePort());
  EXPECT_EQ(asked.externalPort, manager->sharePort());
  EXPECT_EQ(asked.leaseDuration, 43200u);
  // The inner port is noted when the mapping is requested, before any result arrives.
  EXPECT_EQ(context.upnpMappedInPort, static_cast<int32_t>(manager->sharePort()));
  ASSERT_TRUE(awaitAnswers(1));

  // The test plays the router's part and reports the result itself. The outer port 30000 differs
  // from the one asked for, so the checks can tell the inner port from the outer.
  tools::upnp::MapInfo result = asked;
  result.externalAddress = "198.51.100.9";
  result.externalPort = 30000;
  result.deviceModel = "Test Router";
  manager->onMapCompleted(result, true);
  EXPECT_TRUE(context.upnpMapSuccess);
  EXPECT_GT(context.upnpMapCompleteTime, 0);
  EXPECT_EQ(context.upnpMappedAddress, "198.51.100.9");
  EXPECT_EQ(context.upnpMappedOutPort, 30000);
  EXPECT_TRUE(log.contains("Upnp port map completed OK, 1 try times"));

  // The next query names the mapped address and port; the same public host
  // maps nothing more.
  clock->advanceSeconds(2);
  ASSERT_TRUE(awaitAnswers(2));
  const auto query = tracker.queries().at(1).queryParameters;
  EXPECT_EQ(query.at("outip"), "198.51.100.9");
  EXPECT_EQ(query.at("pid"), "33-" + manager->peerId + "-" + std::to_string(manager->sharePort()) + "-30000");
  EXPECT_EQ(router->calls.size(), 1u);

  // A new public host after a completed mapping suggests that the old mapping no longer fits, so
  // the next answer triggers one more request.
  tracker.setPublicHost("203.0.113.8");
  clock->advanceSeconds(2);
  ASSERT_TRUE(awaitAnswers(3));
  EXPECT_EQ(router->calls.size(), 2u);
  // Completes the second mapping. The fourth answer then names the same host as the third, so the
  // count must stay at two.
  manager->onMapCompleted(result, true);
  clock->advanceSeconds(2);
  ASSERT_TRUE(awaitAnswers(4));
  EXPECT_EQ(router->calls.size(), 2u);

  manager->close();
  EXPECT_TRUE(router->stopped);
}

TEST_F(WebSocketManagerTest, RangeMessagesReachTheChannelAndBringThePeerListAtMostEveryTenSeconds) {
  open();
  ASSERT_TRUE(awaitAnswers(1));
  const auto client = connectPeer(peerHeaders("visitor-2"));
  ASSERT_TRUE(runUntil(io, [&] { return peerEvents.has("open:0"); }));
  clock->advanceMillis(10);
  ASSERT_TRUE(runUntil(io, [&] { return listener.count(ListenerEvent::kSessionOpen) == 1; }));
  // The peer list came first, forced; it lists no one (no listed peer is
  // alive).
  ASSERT_TRUE(runUntil(io, [&] { return peerEvents.messages.size() == 1; }));
  // An empty list is sent all the same, as twenty zero bytes, and equals what peerListPacket()
  // builds at this point.
  EXPECT_EQ(peerEvents.messages[0], std::string(20, '\0'));
  EXPECT_EQ(peerEvents.messages[0], manager->peerListPacket());

  protocol::base::Message ranges;
  // The count comes before the start in this initializer: 10 pieces from 500, as the checks on the
  // received range confirm.
  ranges.ranges.push_back({core::common::PieceKind::kPn, 10, 500});
  std::string packet;
  encodePacket(0, ranges, {}, packet);
  // Lets the ten-second limit since the first peer list run out, so the next range message may
  // bring another.
  clock->advanceSeconds(10);
  ASSERT_TRUE(client->send(true, packet));
  // The second message follows at once. The listener must hear both, but only the first brings a
  // peer list, so the client ends with two messages in all.
  ASSERT_TRUE(client->send(true, packet));
  ASSERT_TRUE(runUntil(io, [&] { return listener.count(ListenerEvent::kSessionMessage) == 2; }));
  settle();
  EXPECT_EQ(peerEvents.messages.size(), 2u);
  const ListenerEvent& heard = listener.events.back();
  ASSERT_EQ(heard.message.ranges.size(), 1u);
  EXPECT_EQ(heard.message.ranges[0].start, 500);
  EXPECT_EQ(heard.message.ranges[0].count, 10u);

  // A frame that does not decode whole is dropped, with one error line.
  ASSERT_TRUE(client->send(true, packet.substr(0, 21)));
  ASSERT_TRUE(runUntil(io, [&] { return log.contains("message decode not completed, size 8/21"); }));
  settle();
  EXPECT_EQ(listener.count(ListenerEvent::kSessionMessage), 2u);
  EXPECT_TRUE(log.contains("ERR protocol::websocket::Manager("));
}

TEST_F(WebSocketManagerTest, TheShareServerIsBoundedAsTheSettingsSay) {
  // These are the limits in force when the settings are left alone. Times are in microseconds, so
  // the upgrade timeout is 5 s and the idle timeout 60 s.
  EXPECT_EQ(manager->shareServer().maxConnections, 64u);
  EXPECT_EQ(manager->shareServer().maxConnectionsPerAddress, 8u);
  EXPECT_EQ(manager->shareServer().upgradeTimeout, 5'000'000);
  EXPECT_EQ(manager->shareServer().maxMessageLength, 1u << 20);
  EXPECT_EQ(manager->shareServer().idleTimeout, 60'000'000);
  EXPECT_GT(manager->shareServer().sweepInterval, 0);

  const bool created = core::common::GlobalConfigure::createInstance();
  auto& configuration = core::common::GlobalConfigure::instance()->configuration;
  const json::Value saved = configuration;
  struct Row {
    int value;  // set for all three keys
    size_t connections;
    size_t perAddress;
    int64_t upgradeTimeout;
  };
  // The same number goes to all three keys. A 3 is taken as it stands, with the timeout read as
  // seconds and kept as 3,000,000 microseconds; 0 and -1 fall back to the defaults, so neither can
  // mean "no limit".
  for (const Row& row : {Row{3, 3, 3, 3'000'000}, Row{-1, 64, 8, 5'000'000}, Row{0, 64, 8, 5'000'000}}) {
    SCOPED_TRACE(row.value);
    for (const char* key :
         {Manager::kMaxConnectionsKey, Manager::kMaxConnectionsPerAddressKey, Manager::kUpgradeTimeoutKey})
      configuration[key] = row.value;
    // The limits are taken from the settings when a manager is constructed, so each row needs a
    // new one made after the keys are set.
    Manager configured(io, pool.get(), &listener);
    EXPECT_EQ(configured.shareServer().maxConnections, row.connections);
    EXPECT_EQ(configured.shareServer().maxConnectionsPerAddress, row.perAddress);
    EXPECT_EQ(configured.shareServer().upgradeTimeout, row.upgradeTimeout);
  }
  configuration = saved;
  if (created) core::common::GlobalConfigure::destroyInstance();
}

}  // namespace
}  // namespace protocol::websocket

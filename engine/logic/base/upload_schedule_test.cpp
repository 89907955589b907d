#include "engine/logic/base/upload_schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/network.h"
#include "engine/core/common/text.h"
#include "engine/core/common/service_hooks.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/logic/base/channel_test_util.h"
#include "engine/logic/base/manager.h"
#include "engine/logic/base/peer.h"
#include "engine/protocol/base/manager.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/session.h"

namespace logic::base {
namespace {

constexpr int64_t kSecond = 1000000;

core::common::NetworkInterface networkInterface(const std::string& name, const std::string& address) {
  core::common::NetworkInterface item;
  item.enabled = true;
  item.name = name;
  item.address.push_back(core::common::Ipv4Address(address, 0));
  return item;
}

class FakeTransport : public protocol::base::Manager {
 public:
  FakeTransport(boost::asio::io_context& io, protocol::base::ProtocolType type) : Manager(io, nullptr, nullptr, type) {}
  int32_t open() override { return 1; }
  int32_t close() override { return 1; }
};

// A peer session that keeps the byte counts of what it was sent.
class RecordingSession : public protocol::base::Session {
 public:
  RecordingSession(protocol::base::Manager& manager, const std::string& name) : Session(manager, name) {
    connected = true;
  }
  int32_t send(protocol::base::Message& message) override {
    int64_t bytes = 0;
    for (const auto& response : message.responses) bytes += static_cast<int64_t>(response.data.size());
    sent.push_back(bytes);
    return 1;
  }
  std::vector<int64_t> sent;
};

// A channel kind that neither opens peers nor schedules; the tests drive its
// upload schedule directly.
class PacedChannel : public Channel {
 public:
  using Channel::Channel;
  using Channel::makeUploadSchedule;
  bool openP2p() override { return false; }
  void schedule(bool) override {}
};

std::shared_ptr<protocol::base::Message> answer(int64_t bytes) {
  auto message = std::make_shared<protocol::base::Message>();
  protocol::base::PieceResponse response;
  response.segmentId = 3;
  response.pieceId = 7;
  response.data.assign(static_cast<size_t>(bytes), 'x');
  message->responses.push_back(std::move(response));
  return message;
}

class UploadPacingTest : public ::testing::Test {
 protected:
  UploadPacingTest() {
    facts.interfaces = {networkInterface("lo", "127.0.0.1"), networkInterface("eth0", "10.0.0.2"),
                        networkInterface("eth0", "10.0.0.3"), networkInterface("wlan0", "192.168.1.4")};
    facts.counters["lo"].sentBytes = 900000000;
    facts.counters["eth0"].sentBytes = 1000;
    facts.counters["wlan0"].sentBytes = 500;
    transport = std::make_shared<FakeTransport>(io, protocol::base::kProtocolWebsocket);
    manager = std::make_shared<Manager>(io, *services.environment);
  }
  ~UploadPacingTest() override {
    for (auto& channel : channels) channel->close();
  }

  void startGlobal(uint32_t estimate) {
    RequestScheduleGlobal::createInstance();
    global = RequestScheduleGlobal::instance();
    global->estimatedSpeed = estimate;
  }
  std::shared_ptr<PacedChannel> makeChannel(const std::string& name) {
    const std::string text = "http://vod.example.invalid/" + name + ".m3u8";
    core::supernode::Url parsed;
    parsed.parse(text);
    auto channel = std::make_shared<PacedChannel>(Channel::kVod, text, parsed, *manager, io, nullptr);
    channels.push_back(channel);
    return channel;
  }
  std::shared_ptr<Peer> makePeer(const std::string& name) {
    auto session = std::make_shared<RecordingSession>(*transport, name);
    sessions.push_back(session);
    return std::make_shared<Peer>(session);
  }
  static RecordingSession& sessionOf(const std::shared_ptr<Peer>& peer) {
    return static_cast<RecordingSession&>(*peer->session);
  }
  // Runs the loop a little without moving the clock.
  void pump() {
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  template <typename Pred>
  bool runUntil(Pred pred) {
    return core::common::runUntil(io, pred, std::chrono::seconds(5));
  }
  int64_t now() { return core::common::getTimeMicros(); }

  core::common::ScopedManualClock clock;
  core::common::FixedNetworkFacts facts;
  core::common::ScopedNetworkFacts scopedFacts{facts};
  testing::EngineServices services{"127.0.0.1:1"};
  boost::asio::io_context io;
  std::shared_ptr<FakeTransport> transport;
  std::shared_ptr<Manager> manager;
  std::vector<std::shared_ptr<PacedChannel>> channels;
  std::vector<std::shared_ptr<RecordingSession>> sessions;
  RequestScheduleGlobal* global = nullptr;

 private:
  struct GlobalReset {
    ~GlobalReset() { RequestScheduleGlobal::destroyInstance(); }
  } globalReset_;
};

TEST_F(UploadPacingTest, AllowedSpeedFollowsTheEstimateLessTheReserve) {
  startGlobal(50000);
  auto channel = makeChannel("table");
  struct Row {
    uint32_t estimate;
    int32_t average;
    int32_t reserved;
    uint32_t allowed;
  };
  const Row rows[] = {
      {0, 120000, 30000, 10000},       // the minimum, halved
      {30000, 120000, 30000, 15000},   // half of the estimate up to twice the minimum
      {40000, 120000, 30000, 20000},
      {50000, 120000, 30000, 28750},   // the reserve grows from the minimum ...
      {80000, 120000, 30000, 55000},
      {120000, 120000, 30000, 90000},  // ... to the full reserve at the average
      {200000, 120000, 30000, 170000},
      {100000, 200000, 50000, 68750},  // the channel's own average and reserve
      {60000, 120000, 10000, 42500},   // a reserve below the minimum shrinks the reserve, no wrap-around
      {150000, 120000, 200000, 0},     // a reserve past the speed leaves nothing, no wrap-around
  };
  for (const Row& row : rows) {
    global->estimatedSpeed = row.estimate;
    channel->context().p2pUploadThrottleAverage = row.average;
    channel->context().p2pUploadMaxReserved = row.reserved;
    auto schedule = BlockRequestSchedule::create(*channel, *global);
    EXPECT_EQ(schedule->allowedSpeed(), row.allowed) << row.estimate << " " << row.average << " " << row.reserved;
    EXPECT_EQ(channel->stat().restrictedSendSpeed, row.allowed);
    schedule->close();
  }
  EXPECT_TRUE(services.logs.contains("TRC logic::base::BlockRequestSchedule("));
  EXPECT_TRUE(services.logs.contains("::Schedule module has start: initial speed 150000[20000:<pending>](min:max), "
                                     "reserved [1/2 : <Pending>](low:high)"));
}

TEST_F(UploadPacingTest, UplinkCountsEachInterfaceOnceWithoutLoopback) {
  startGlobal(50000);
  ASSERT_EQ(global->interfaces.size(), 2u);
  EXPECT_EQ(global->interfaces[0].name, "eth0");
  EXPECT_EQ(global->interfaces[1].name, "wlan0");
  EXPECT_TRUE(services.logs.contains("::Remove loopback interface named \"lo\""));
  EXPECT_EQ(global->uplinkBytes(), 1500);

  facts.counters.erase("wlan0");
  EXPECT_EQ(global->uplinkBytes(), 1000);
  EXPECT_TRUE(services.logs.contains("ERR logic::base::RequestScheduleGlobal("));
  EXPECT_TRUE(services.logs.contains("::net interface wlan0 fail in update status"));
}

TEST_F(UploadPacingTest, WithoutInterfacesNoDetectionIsGranted) {
  facts.interfaces = {networkInterface("lo", "127.0.0.1")};
  startGlobal(50000);
  EXPECT_TRUE(global->interfaces.empty());
  EXPECT_TRUE(services.logs.contains("::net interface is not avaiable!"));
  EXPECT_FALSE(global->requestDetect(now()));
}

TEST_F(UploadPacingTest, DetectionMovesTheEstimateHalfWayAndSpacesDetections) {
  startGlobal(50000);
  int64_t t = now();
  ASSERT_TRUE(global->requestDetect(t));
  EXPECT_EQ(global->detectStartUplink, 1500);
  facts.counters["eth0"].sentBytes += 4 * 60000;  // 60,000 bytes/s for 4 s
  global->finishDetect(t + 4 * kSecond);
  EXPECT_EQ(global->estimatedSpeed, 55000u);
  EXPECT_EQ(global->detectInterval, 60 * kSecond);  // within a quarter: the interval grows
  EXPECT_FALSE(global->detectionAllowed);
  EXPECT_EQ(global->statisticsStartTime, t + 4 * kSecond);
  EXPECT_TRUE(services.logs.contains("::Detect speed is 60000 byte/s, the estimated uplink speed is adjuested to "
                                     "55000 byte/s, next detection should after 60000000 us"));

  t += 4 * kSecond;
  EXPECT_FALSE(global->requestDetect(t + 61 * kSecond));  // not allowed until the statistics allow it
  global->detectionAllowed = true;
  EXPECT_FALSE(global->requestDetect(t + 59 * kSecond));  // within the interval
  ASSERT_TRUE(global->requestDetect(t + 60 * kSecond));
  t += 60 * kSecond;

  // Detections close to the estimate keep lengthening the interval, up to 300 s.
  for (int64_t expected : {90, 120, 150, 180, 210, 240, 270, 300, 300}) {
    facts.counters["eth0"].sentBytes += 4 * static_cast<uint64_t>(global->estimatedSpeed);
    t += 4 * kSecond;
    global->finishDetect(t);
    EXPECT_EQ(global->detectInterval, expected * kSecond);
    global->detectionAllowed = true;
    t += global->detectInterval;
    ASSERT_TRUE(global->requestDetect(t));
  }

  // A far-off measurement starts over at 30 s.
  const uint32_t estimate = global->estimatedSpeed;
  facts.counters["eth0"].sentBytes += 4 * 4 * static_cast<uint64_t>(estimate);
  global->finishDetect(t + 4 * kSecond);
  EXPECT_EQ(global->detectInterval, 30 * kSecond);
  EXPECT_EQ(global->estimatedSpeed, (estimate + 4 * estimate) / 2);
}

TEST_F(UploadPacingTest, QuarterOfTheEstimateDecidesTheNextInterval) {
  startGlobal(40000);
  struct Row {
    int64_t speed;
    int64_t intervalSeconds;
  };
  const Row rows[] = {{50000, 90}, {50001, 30}, {30000, 90}, {29999, 30}};
  for (const Row& row : rows) {
    global->estimatedSpeed = 40000;
    global->detectInterval = 60 * kSecond;
    global->detectionAllowed = true;
    const int64_t t = global->lastDetectTime + global->detectInterval;
    ASSERT_TRUE(global->requestDetect(t));
    facts.counters["eth0"].sentBytes += static_cast<uint64_t>(4 * row.speed);
    global->finishDetect(t + 4 * kSecond);
    EXPECT_EQ(global->detectInterval, row.intervalSeconds * kSecond) << row.speed;
    EXPECT_EQ(global->estimatedSpeed, static_cast<uint32_t>((40000 + row.speed) / 2)) << row.speed;
  }
}

TEST_F(UploadPacingTest, DetectionsWithoutCounterProgressStopDetecting) {
  startGlobal(50000);
  int64_t t = now();
  auto detectWithoutProgress = [&] {
    t += global->detectInterval;
    ASSERT_TRUE(global->requestDetect(t));
    t += 4 * kSecond;
    global->finishDetect(t);
  };

  // A detection that made progress forgives earlier errors.
  detectWithoutProgress();
  detectWithoutProgress();
  EXPECT_EQ(global->errorCount, 2);
  t += global->detectInterval;
  ASSERT_TRUE(global->requestDetect(t));
  facts.counters["eth0"].sentBytes += 200000;
  t += 4 * kSecond;
  global->finishDetect(t);
  EXPECT_EQ(global->errorCount, 0);
  global->detectionAllowed = true;

  // A counter that wrapped around is reported and not held against the
  // interface.
  facts.counters["eth0"].sentBytes = 3000000000u;
  t += global->detectInterval;
  ASSERT_TRUE(global->requestDetect(t));
  facts.counters["eth0"].sentBytes = 10;
  facts.counters["wlan0"].sentBytes = 0;
  global->finishDetect(t + 4 * kSecond);
  t += 4 * kSecond;
  EXPECT_EQ(global->errorCount, 0);
  EXPECT_TRUE(services.logs.contains("::We may detect a wrapping in net interface, previous uplink "));

  // A detection's end at or before its start changes nothing.
  global->finishDetect(global->lastDetectTime);
  EXPECT_EQ(global->errorCount, 0);

  for (int expected : {1, 2, 3}) {
    detectWithoutProgress();
    EXPECT_EQ(global->errorCount, expected);
  }
  EXPECT_EQ(services.logs.count("WRN logic::base::RequestScheduleGlobal("), 5);
  EXPECT_TRUE(services.logs.contains("::We may detect a error in net interface status: previous uplink 10 and "
                                     "current 10"));
  EXPECT_EQ(global->interfaces.size(), 2u);
  detectWithoutProgress();
  EXPECT_TRUE(services.logs.contains("::Net interface is not work, disable schedule system at "));
  EXPECT_TRUE(global->interfaces.empty());
  EXPECT_FALSE(global->requestDetect(t + 3600 * kSecond));
}

TEST_F(UploadPacingTest, TaskStatisticsCountAnswersSinceTheWindowStart) {
  startGlobal(50000);
  const int64_t t = now();
  global->statisticsStartTime = t - 10 * kSecond;
  Peer fresh(nullptr);  // never sent to
  Peer stale(nullptr);
  stale.lastSendTime = t - 11 * kSecond;
  Peer busy(nullptr);
  busy.lastSendTime = t - 2 * kSecond;
  busy.previousSendTotal = 4000;
  busy.totalSendBytes = 7000;

  global->onTaskDirect(fresh, t);
  global->onTaskQueued(stale, t - kSecond, t);
  EXPECT_EQ(global->handledTasks, 0);
  global->onTaskDirect(busy, t);
  global->onTaskQueued(busy, t - kSecond, t);
  EXPECT_EQ(global->handledTasks, 2);
  EXPECT_EQ(global->queuedTasks, 1);
  EXPECT_EQ(global->queueTime, kSecond);
  EXPECT_EQ(global->totalTime, 4 * kSecond);
  EXPECT_EQ(global->totalBytes, 6000);
}

TEST_F(UploadPacingTest, StatisticsTuneTheEstimate) {
  startGlobal(50000);
  struct Row {
    int32_t queued;
    int32_t handled;
    int64_t queueMillis;
    int64_t totalMillis;
    uint32_t estimate;
    bool detectionAllowed;
  };
  // Against an allowed speed of 28,750 with the estimate at 50,000.
  const Row rows[] = {
      {5, 10, 6000, 10000, 60000, true},   // answers waited long: up, and detect again
      {5, 10, 4400, 10000, 60000, false},  // up, but not clearly enough to detect again
      {0, 10, 0, 10000, 25000, false},     // nothing queued: halved
      {2, 10, 3000, 10000, 45000, false},  // some queued: nine tenths
  };
  for (const Row& row : rows) {
    global->estimatedSpeed = 50000;
    global->detectionAllowed = false;
    const int64_t t = now();
    global->statisticsStartTime = t - 20 * kSecond;
    global->queuedTasks = row.queued;
    global->handledTasks = row.handled;
    global->queueTime = row.queueMillis * 1000;
    global->totalTime = row.totalMillis * 1000;
    global->doStatisticsDetect(t, 28750);
    EXPECT_EQ(global->estimatedSpeed, row.estimate) << row.queueMillis;
    EXPECT_EQ(global->detectionAllowed, row.detectionAllowed) << row.queueMillis;
    EXPECT_EQ(global->statisticsStartTime, t);
    EXPECT_EQ(global->handledTasks, 0);
    EXPECT_EQ(global->queueTime, 0);
  }
  EXPECT_TRUE(services.logs.contains(
      "::Task statics: 5/10 (queued/handled), Time statics: 6000000/10000000 (queue / total), Ratio compare: "
      "2.500000/1.739130 (actual / ref), speed will be increased"));

  // A window without time in it is a failed check and changes nothing.
  global->queueTime = 0;
  global->totalTime = 0;
  global->doStatisticsDetect(now(), 28750);
  EXPECT_EQ(global->estimatedSpeed, 45000u);
  EXPECT_TRUE(services.logs.contains("ErrorDetect::Operation failed @doStatisticsDetect:"));
}

TEST_F(UploadPacingTest, OneAnswerInFlightReleasedAtTheAllowedSpeed) {
  startGlobal(30000);  // allowed 15,000 bytes/s
  auto channel = makeChannel("paced");
  auto schedule = BlockRequestSchedule::create(*channel, *global);
  auto peer = makePeer("peer-a");
  const int64_t t0 = now();

  EXPECT_TRUE(schedule->schedule(t0, peer, answer(15000), 15000));
  auto second = answer(15000);
  protocol::base::PieceResponse released;  // a released request carries nothing that counts
  released.data = "ignored";
  second->responses.push_back(released);
  EXPECT_TRUE(schedule->schedule(t0, peer, second, -1));
  EXPECT_TRUE(schedule->schedule(t0, peer, answer(15000), 15000));
  EXPECT_EQ(sessionOf(peer).sent, (std::vector<int64_t>{15000}));
  EXPECT_EQ(schedule->queuedCount(), 2u);
  EXPECT_EQ(schedule->bytesPending(), 30000);
  EXPECT_EQ(schedule->nextTaskTime(), t0 + kSecond);
  EXPECT_EQ(global->nextDispatchTime, t0 + kSecond);

  pump();
  clock->advanceMillis(999);
  pump();
  EXPECT_EQ(sessionOf(peer).sent.size(), 1u);
  clock->advanceMillis(1);
  ASSERT_TRUE(runUntil([&] { return sessionOf(peer).sent.size() == 2; }));
  EXPECT_EQ(sessionOf(peer).sent[1], 15007);
  EXPECT_EQ(schedule->nextTaskTime(), t0 + 2 * kSecond);
  clock->advanceSeconds(1);
  ASSERT_TRUE(runUntil([&] { return sessionOf(peer).sent.size() == 3; }));
  clock->advanceSeconds(1);
  ASSERT_TRUE(runUntil([&] { return schedule->dispatchedCount() == 0; }));
  EXPECT_EQ(schedule->nextTaskTime(), 0);
  EXPECT_EQ(schedule->bytesInFlight(), 0);

  // Every answer is counted on the channel and the peer as it leaves.
  EXPECT_EQ(channel->stat().totalSendBytes, 45000);
  EXPECT_EQ(channel->stat().totalSendPieces, 4);
  EXPECT_EQ(channel->stat().protocols[protocol::base::kProtocolWebsocket].sendBytes, 45000);
  EXPECT_EQ(peer->totalSendBytes, 45000);
  EXPECT_EQ(peer->totalSendResponses, 4);
  EXPECT_EQ(channel->stat().restrictedSendSpeed, 15000);
  EXPECT_FALSE(services.logs.contains("ErrorDetect"));
}

TEST_F(UploadPacingTest, ChannelsShareTheNextDispatchTime) {
  startGlobal(30000);  // allowed 15,000 bytes/s
  auto first = BlockRequestSchedule::create(*makeChannel("first"), *global);
  auto second = BlockRequestSchedule::create(*makeChannel("second"), *global);
  auto peerA = makePeer("peer-a");
  auto peerB = makePeer("peer-b");
  const int64_t t0 = now();

  first->schedule(t0, peerA, answer(15000), -1);
  second->schedule(t0, peerB, answer(15000), -1);  // the second channel has nothing in flight: sent
  second->schedule(t0, peerB, answer(15000), -1);
  EXPECT_EQ(sessionOf(peerB).sent.size(), 1u);
  EXPECT_EQ(first->nextTaskTime(), t0 + kSecond);
  EXPECT_EQ(second->nextTaskTime(), t0 + 2 * kSecond);  // paid for after the first channel's answer
  EXPECT_EQ(global->nextDispatchTime, t0 + 2 * kSecond);

  clock->advanceSeconds(1);
  ASSERT_TRUE(runUntil([&] { return first->dispatchedCount() == 0; }));
  pump();
  EXPECT_EQ(sessionOf(peerB).sent.size(), 1u);
  clock->advanceSeconds(1);
  ASSERT_TRUE(runUntil([&] { return sessionOf(peerB).sent.size() == 2; }));
  EXPECT_EQ(second->nextTaskTime(), t0 + 3 * kSecond);
}

TEST_F(UploadPacingTest, LongQueueRunsADetectionThatRetunesThePace) {
  startGlobal(30000);  // allowed 15,000 bytes/s; a detection may have 120,000 bytes in flight
  auto channel = makeChannel("detect");
  auto schedule = BlockRequestSchedule::create(*channel, *global);
  auto peer = makePeer("peer-a");
  const int64_t t0 = now();
  for (int i = 0; i < 10; ++i) schedule->schedule(t0, peer, answer(15000), -1);
  EXPECT_EQ(sessionOf(peer).sent.size(), 1u);
  EXPECT_EQ(schedule->bytesPending(), 135000);

  clock->advanceSeconds(1);
  ASSERT_TRUE(runUntil([&] { return sessionOf(peer).sent.size() == 9; }));
  EXPECT_EQ(schedule->detectTime(), t0 + 5 * kSecond);
  EXPECT_EQ(schedule->bytesInFlight(), 120000);
  EXPECT_EQ(schedule->queuedCount(), 1u);
  EXPECT_EQ(global->detectStartUplink, 1500);
  EXPECT_EQ(global->queuedTasks, 8);

  facts.counters["eth0"].sentBytes += 400000;  // 100,000 bytes/s over the detection
  for (int second = 2; second <= 5; ++second) {
    clock->advanceSeconds(1);
    ASSERT_TRUE(runUntil([&] { return schedule->nextTaskTime() > now(); })) << second;
    if (second == 3) {
      // During the detection a new answer leaves at once while the budget allows.
      EXPECT_EQ(schedule->bytesInFlight(), 105000);
      schedule->schedule(now(), peer, answer(15000), -1);
      EXPECT_EQ(sessionOf(peer).sent.size(), 11u);
      schedule->schedule(now(), peer, answer(15000), -1);
      EXPECT_EQ(schedule->queuedCount(), 1u);
    }
  }
  ASSERT_TRUE(runUntil([&] { return schedule->detectTime() == 0; }));
  EXPECT_EQ(sessionOf(peer).sent.size(), 12u);
  EXPECT_EQ(global->estimatedSpeed, 65000u);
  EXPECT_EQ(global->detectInterval, 30 * kSecond);
  EXPECT_EQ(channel->stat().restrictedSendSpeed, 41875);
  // The answer being paid for is re-timed at the new speed.
  EXPECT_EQ(schedule->nextTaskTime(), t0 + 5 * kSecond + 15000 * kSecond / 41875);
  EXPECT_TRUE(services.logs.contains("::Have ad-hoc adjustion for next task time to "));
  EXPECT_FALSE(services.logs.contains("@onNextSchedule"));
  EXPECT_FALSE(services.logs.contains("@onSpeedDetect"));
}

TEST_F(UploadPacingTest, DetectionEndingFarFromItsTimeIsIgnored) {
  startGlobal(30000);
  auto channel = makeChannel("late");
  auto schedule = BlockRequestSchedule::create(*channel, *global);
  auto peer = makePeer("peer-a");
  const int64_t t0 = now();
  for (int i = 0; i < 10; ++i) schedule->schedule(t0, peer, answer(15000), -1);
  clock->advanceSeconds(1);
  ASSERT_TRUE(runUntil([&] { return schedule->detectTime() != 0; }));
  facts.counters["eth0"].sentBytes += 400000;

  clock->advanceMillis(4300);  // the loop stalled past the detection's end
  ASSERT_TRUE(runUntil([&] { return schedule->detectTime() == 0; }));
  EXPECT_TRUE(services.logs.contains("WRN logic::base::BlockRequestSchedule("));
  EXPECT_TRUE(services.logs.contains(core::common::format("::Unmatch time for speed detect: %ld (now) vs %ld",
                                                          t0 + 5300000, t0 + 5 * kSecond)));
  EXPECT_EQ(global->estimatedSpeed, 30000u);
  EXPECT_EQ(channel->stat().restrictedSendSpeed, 15000);
}

TEST_F(UploadPacingTest, QueuedAnswersExpireAndAnswersToGonePeersAreDropped) {
  startGlobal(30000);
  auto channel = makeChannel("expire");
  auto schedule = BlockRequestSchedule::create(*channel, *global);
  auto big = makePeer("peer-big");
  auto waiting = makePeer("peer-waiting");
  auto gone = makePeer("peer-gone");
  const int64_t t0 = now();

  schedule->schedule(t0, big, answer(600000), -1);  // 40 s at 15,000 bytes/s
  schedule->schedule(t0, waiting, answer(1000), -1);
  clock->advanceSeconds(20);
  schedule->schedule(now(), gone, answer(1500), -1);
  sessionOf(gone).connected = false;

  clock->advanceSeconds(20);
  ASSERT_TRUE(runUntil([&] { return schedule->queuedCount() == 0; }));
  EXPECT_TRUE(services.logs.contains("TRC logic::base::BlockRequestSchedule("));
  EXPECT_TRUE(services.logs.contains(
      core::common::format("::A task scheduled at %ld has been cancel because of timeout", t0)));
  EXPECT_TRUE(sessionOf(waiting).sent.empty());
  EXPECT_TRUE(sessionOf(gone).sent.empty());
  // The dropped answer is still paid for before anything else may leave.
  EXPECT_EQ(schedule->dispatchedCount(), 1u);
  EXPECT_EQ(schedule->nextTaskTime(), t0 + 40 * kSecond + 1500 * kSecond / 15000);
  EXPECT_EQ(channel->stat().totalSendBytes, 600000);
  EXPECT_EQ(schedule->bytesPending(), 0);
}

TEST_F(UploadPacingTest, AnswersUnpaidForLongAreClearedAtTheNextAnswer) {
  startGlobal(30000);
  auto schedule = BlockRequestSchedule::create(*makeChannel("stall"), *global);
  auto peer = makePeer("peer-a");
  const int64_t t0 = now();
  schedule->schedule(t0, peer, answer(15000), -1);
  schedule->schedule(t0, peer, answer(15000), -1);

  clock->advanceSeconds(32);  // the loop never ran
  schedule->schedule(now(), peer, answer(3000), -1);
  EXPECT_TRUE(services.logs.contains(core::common::format(
      "::Detect time out for scheduled task expected finish at %ld! Async calling may ruin, clear all 1 dispatched "
      "task",
      t0 + kSecond)));
  EXPECT_EQ(sessionOf(peer).sent, (std::vector<int64_t>{15000, 3000}));
  EXPECT_EQ(schedule->queuedCount(), 0u);
  EXPECT_EQ(schedule->nextTaskTime(), now() + 200000);

  pump();
  EXPECT_EQ(schedule->dispatchedCount(), 1u);
  clock->advanceMillis(200);
  ASSERT_TRUE(runUntil([&] { return schedule->dispatchedCount() == 0; }));
  pump();
  EXPECT_EQ(sessionOf(peer).sent.size(), 2u);
  EXPECT_FALSE(services.logs.contains("ErrorDetect"));
}

TEST_F(UploadPacingTest, ClosedScheduleSendsNothingMore) {
  startGlobal(30000);
  auto schedule = BlockRequestSchedule::create(*makeChannel("closed"), *global);
  auto peer = makePeer("peer-a");
  const int64_t t0 = now();
  schedule->schedule(t0, peer, answer(15000), -1);
  schedule->schedule(t0, peer, answer(15000), -1);
  schedule->close();
  EXPECT_TRUE(services.logs.contains("::Schedule module is notified to close"));
  EXPECT_EQ(schedule->queuedCount(), 0u);
  EXPECT_EQ(schedule->dispatchedCount(), 0u);
  ASSERT_TRUE(runUntil([&] { return services.logs.contains("::Exit for closed channel"); }));
  clock->advanceSeconds(5);
  pump();
  EXPECT_FALSE(schedule->schedule(now(), peer, answer(100), -1));
  EXPECT_EQ(sessionOf(peer).sent.size(), 1u);
}

TEST_F(UploadPacingTest, TenHandledAnswersRetuneTheChannelsAllowedSpeed) {
  startGlobal(30000);
  auto channel = makeChannel("stats");
  auto schedule = BlockRequestSchedule::create(*channel, *global);
  auto peer = makePeer("peer-a");
  // The first answer to a peer has no previous one to be timed against.
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(schedule->schedule(now(), peer, answer(15000), -1));
    clock->advanceSeconds(1);
    ASSERT_TRUE(runUntil([&] { return schedule->dispatchedCount() == 0; }));
  }
  EXPECT_EQ(sessionOf(peer).sent.size(), 11u);
  // Nothing waited in the queue: the estimate halves.
  EXPECT_EQ(global->estimatedSpeed, 15000u);
  EXPECT_EQ(channel->stat().restrictedSendSpeed, 10000);
  EXPECT_EQ(global->handledTasks, 0);
  EXPECT_TRUE(services.logs.contains("::Task statics: 0/10 (queued/handled)"));
}

// The engine's shared services bring the estimator up and take it down (the
// main service runs these hooks at its start and its exit), and a channel
// opened while it exists gets a schedule.
TEST(UploadSchedulingInstall, EstimatorLivesWithTheEngineAndChannelsGetSchedules) {
  installUploadScheduling();
  core::common::ServiceHooks::runCreate(json::Value(json::objectValue));
  EXPECT_NE(RequestScheduleGlobal::instance(), nullptr);
  core::common::ServiceHooks::runDestroy();
  EXPECT_EQ(RequestScheduleGlobal::instance(), nullptr);

  boost::asio::io_context io;
  core::supernode::Enviroment environment;
  Manager manager(io, environment);
  const std::string text = "http://vod.example.invalid/a.m3u8";
  core::supernode::Url parsed;
  parsed.parse(text);
  auto channel = std::make_shared<PacedChannel>(Channel::kVod, text, parsed, manager, io, nullptr);
  EXPECT_EQ(channel->makeUploadSchedule(), nullptr);
  RequestScheduleGlobal::createInstance();
  auto schedule = channel->makeUploadSchedule();
  EXPECT_NE(std::dynamic_pointer_cast<BlockRequestSchedule>(schedule), nullptr);
  schedule->close();
  RequestScheduleGlobal::destroyInstance();

  Channel::setUploadScheduleMaker(nullptr);
  core::common::ServiceHooks::clear();
}

}  // namespace
}  // namespace logic::base

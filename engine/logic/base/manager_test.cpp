#include "engine/logic/base/manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/timer.h"
#include "engine/logic/base/channel_test_util.h"
#include "engine/protocol/base/pool.h"
#include "testing/service_fixtures.h"

namespace logic::base {
namespace {

using testing::EngineServices;
using testing::RecordingListener;
using testing::TestChannel;

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() : time(1'700'000'000), services(time.host()) {
    testing::registerTestKinds();
    // Every load-balancing request waits: the channels stay in their pipeline.
    gslb.setSilent("/lb");
    manager = std::make_shared<Manager>(io, *services.environment);
  }
  ~ManagerTest() override {
    manager->stop();
    manager.reset();
    io.restart();
    io.poll();
    testing::unregisterKinds();
  }

  bool runUntil(const std::function<bool()>& predicate) { return core::common::runUntil(io, predicate); }
  void startSynced() {
    ASSERT_TRUE(manager->start());
    ASSERT_TRUE(runUntil([&] { return manager->authorization()->remoteServerTime() > 0; }));
  }
  std::string url(const std::string& name) const { return gslb.url("/lb?name=" + name); }
  static json::Value params(std::initializer_list<std::pair<const char*, const char*>> items) {
    json::Value out(json::objectValue);
    for (const auto& [key, value] : items) out[key] = value;
    return out;
  }
  std::shared_ptr<TestChannel> open(const std::string& u, const json::Value& p, bool fromSegment = false) {
    return std::dynamic_pointer_cast<TestChannel>(manager->open(u, p, {}, &listener, fromSegment));
  }
  std::vector<std::string> table() const {
    std::vector<std::string> urls;
    for (const auto& [u, channel] : manager->channels()) urls.push_back(u);
    return urls;
  }

  core::common::ScopedManualClock clock;
  boost::asio::io_context io;
  testing_support::TimeFixture time;
  EngineServices services;
  testing_support::GslbFixture gslb;
  RecordingListener listener;
  std::shared_ptr<Manager> manager;
};

TEST_F(ManagerTest, SameUrlReusesItsChannelUnlessExclusive) {
  startSynced();
  auto first = open(url("a"), params({{"taskid", "t1"}}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->taskId(), "t1");
  auto again = open(url("a"), params({{"taskid", "t2"}}));
  EXPECT_EQ(again, first);
  EXPECT_EQ(first->taskId(), "t2");  // the reuse takes the new parameters
  EXPECT_EQ(first->openCalls, 1);

  auto fresh = open(url("a"), params({{"exclusive", "1"}}));
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, first);
  EXPECT_FALSE(first->opened());
  EXPECT_GT(first->closeTime(), 0);
  EXPECT_TRUE(fresh->opened());
  EXPECT_EQ(fresh->openCalls, 1);
  EXPECT_EQ(manager->findByUrl(url("a")), fresh);
  EXPECT_EQ(manager->findById(fresh->id()), fresh);
  EXPECT_EQ(manager->channels().size(), 1u);
}

TEST_F(ManagerTest, ChannelThatAnsweredAnErrorIsOpenedAnew) {
  startSynced();
  auto failed = open(url("f"), params({}));
  failed->completeOpen(500, "GSLB Request Failed", "");
  auto reopened = open(url("f"), params({}));
  ASSERT_TRUE(reopened);
  EXPECT_NE(reopened, failed);
  EXPECT_FALSE(failed->opened());
  EXPECT_FALSE(reopened->answer().answered);
  EXPECT_EQ(reopened->openCalls, 1);

  // Answers that play are kept: a 302 too.
  reopened->completeOpen(302, "Moved", "http://meta/x.m3u8");
  EXPECT_EQ(open(url("f"), params({})), reopened);
}

TEST_F(ManagerTest, SingleModeClosesOnlyTheSameGroup) {
  startSynced();
  manager->channelCapacity = 10;
  auto a = open(url("a"), params({{"multi", "1"}, {"group", "0"}}));
  auto b = open(url("b"), params({{"multi", "1"}, {"pip", "1"}}));
  auto c = open(url("c"), params({{"multi", "1"}, {"pip", "0"}, {"group", "2"}}));
  EXPECT_EQ(a->groupType(), 0);
  EXPECT_EQ(b->groupType(), 1);
  EXPECT_EQ(c->groupType(), 2);
  auto d = open(url("d"), params({}));  // single mode, group 0
  EXPECT_FALSE(a->opened());
  EXPECT_TRUE(b->opened());
  EXPECT_TRUE(c->opened());
  EXPECT_EQ(table(), (std::vector<std::string>{url("b"), url("c"), url("d")}));
  EXPECT_TRUE(services.logs.contains("Single channel mode, close other channel id(" + a->id() + ")"));

  // A reused channel stays; the others of its group go.
  auto e = open(url("e"), params({{"multi", "1"}, {"pip", "1"}}));
  EXPECT_EQ(open(url("b"), params({{"pip", "1"}})), b);
  EXPECT_FALSE(e->opened());
  EXPECT_TRUE(b->opened());

  manager->defaultMultiMode = true;
  open(url("f"), params({{"pip", "1"}}));
  EXPECT_TRUE(b->opened());
}

TEST_F(ManagerTest, CapacityIsKeptPerGroup) {
  startSynced();
  manager->channelCapacity = 3;
  std::vector<std::shared_ptr<TestChannel>> group1;
  for (const char* name : {"a", "b", "c"}) {
    group1.push_back(open(url(name), params({{"multi", "1"}, {"pip", "1"}})));
    clock->advanceSeconds(1);
  }
  // No channel of group 2 to give way: the table grows past the capacity.
  auto other = open(url("d"), params({{"multi", "1"}, {"pip", "2"}}));
  ASSERT_TRUE(other);
  EXPECT_EQ(manager->channels().size(), 4u);

  // In group 1 the least active one goes, whatever its place in the table.
  group1[0]->activate(core::common::getTimeMicros(), false);
  auto next = open(url("e"), params({{"multi", "1"}, {"pip", "1"}}));
  ASSERT_TRUE(next);
  EXPECT_FALSE(group1[1]->opened());
  EXPECT_TRUE(group1[0]->opened());
  EXPECT_TRUE(services.logs.contains("Close one overflow channel(" + url("b") + ")"));

  // A segment request may not reopen beyond the capacity; a reuse always
  // passes.
  EXPECT_FALSE(open(url("z"), params({{"multi", "1"}, {"pip", "1"}}), true));
  EXPECT_EQ(open(url("a"), params({{"multi", "1"}, {"pip", "1"}}), true), group1[0]);
}

TEST_F(ManagerTest, KindAndTagTimeComeFromTheRequest) {
  startSynced();
  struct Case {
    const char* name;
    std::string url;
    json::Value params;
    bool rtlStream;
    Channel::Type type;
    int64_t tagTime;
  };
  const std::string plain = gslb.url("/lb?v=1");
  const std::string streamId = gslb.url("/lb?stream_id=s1");
  const std::string rtmp = "rtmp://127.0.0.1:1/live/s1";
  const std::string rtmpQuery = gslb.url("/lb?stream_id=s2&scheme=rtmp");
  const std::vector<Case> cases = {
      {"plain", plain, params({}), false, Channel::kVod, 0},
      {"stream 1", plain + "&a=1", params({{"stream", "1"}}), false, Channel::kLive, 0},
      {"stream_id with stream 0", streamId, params({{"stream", "0"}}), false, Channel::kLive, 0},
      {"rtmp scheme, switch on", rtmp, params({}), true, Channel::kStream, 0},
      {"scheme=rtmp in a live query", rtmpQuery, params({}), true, Channel::kStream, 0},
      {"tagtime in seconds", plain + "&t=1", params({{"tagtime", "1700000000"}}), false, Channel::kVod,
       1'700'000'000'000'000},
      {"25-character uuid: 13 digits of ms", plain + "&t=2",
       params({{"tagtime", "0"}, {"uuid", "abcdefghijkl1700000000123xyz"}}), false, Channel::kVod,
       1'700'000'000'123'000},
      {"22-character uuid: 10 digits of s", plain + "&t=3", params({{"uuid", "abcdefghijkl1700000000"}}), false,
       Channel::kVod, 1'700'000'000'000'000},
      {"uuid giving too small a time", plain + "&t=4", params({{"uuid", "abcdefghijkl0000000000123"}}), false,
       Channel::kVod, 0},
      {"short uuid", plain + "&t=5", params({{"uuid", "abcdefghijkl17000"}}), false, Channel::kVod, 0},
  };
  for (const Case& c : cases) {
    services.environment->rtlStreamEnabled = c.rtlStream;
    json::Value p = c.params;
    p["multi"] = "1";
    auto channel = open(c.url, p);
    ASSERT_TRUE(channel) << c.name;
    EXPECT_EQ(channel->type(), c.type) << c.name;
    EXPECT_EQ(channel->urlTagTime(), c.tagTime) << c.name;
    EXPECT_EQ(channel->maxSleepTime(), c.type == Channel::kLive ? 60'000'000 : 7'200'000'000) << c.name;
    manager->close(c.url);
  }
}

TEST_F(ManagerTest, RequestsThatCannotHaveAChannel) {
  startSynced();
  // Only stream URLs are played, and none that needs TLS: nothing is sent.
  const struct {
    const char* url;
    const char* refusal;
  } refused[] = {
      {"", "no stream URL"},
      {"\x85\xeb-garbage", "not a URL"},
      {"file:///etc/passwd", "scheme file is not supported"},
      {"gopher://127.0.0.1/x", "scheme gopher is not supported"},
      {"https://127.0.0.1:1/a.m3u8", "https is not supported, the engine speaks no TLS: use an http URL"},
      {"wss://127.0.0.1:1/a", "wss is not supported, the engine speaks no TLS: use an http URL"},
      {"http://", "no host"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(Manager::streamUrlRefusal(row.url), row.refusal);
    EXPECT_FALSE(open(row.url, params({{"stream", "1"}})));
    EXPECT_TRUE(services.logs.contains(std::string("Refuse channel url(") + row.url + "): " + row.refusal));
  }
  // rtmp only with real-time streams on: else it would be a load-balancing
  // request sent to the RTMP port.
  const char* rtmp = "rtmp://127.0.0.1:1935/live/s";
  ASSERT_FALSE(services.environment->rtlStreamEnabled);
  EXPECT_NE(manager->urlRefusal(rtmp).find("enable_rtl_stream=1"), std::string::npos) << manager->urlRefusal(rtmp);
  EXPECT_FALSE(open(rtmp, params({})));
  EXPECT_TRUE(manager->channels().empty());
  EXPECT_FALSE(services.logs.contains("[base::gslb]Start download"));
  for (const char* playable : {"http://h/a.m3u8", "rtmp://h/live/s"}) EXPECT_EQ(Manager::streamUrlRefusal(playable), "");
  // A kind nobody registered.
  Manager::registerKind(Channel::kLive, nullptr);
  EXPECT_FALSE(open(url("live"), params({{"stream", "1"}})));
  // A kind whose open fails leaves the table as it was.
  Manager::registerKind(Channel::kLive, [](const std::string& u, const core::supernode::Url& parsed, Manager& owner,
                                           boost::asio::io_context& context, EventListener* listener) {
    auto channel = std::make_shared<TestChannel>(Channel::kLive, u, parsed, owner, context, listener);
    channel->openResult = false;
    return channel;
  });
  EXPECT_FALSE(open(url("live"), params({{"stream", "1"}})));
  EXPECT_TRUE(manager->channels().empty());
  EXPECT_TRUE(services.logs.contains("Open new vod channel id("));
  EXPECT_FALSE(manager->close(url("never")));
  EXPECT_FALSE(manager->pause(url("never")));
  EXPECT_FALSE(manager->resume(url("never")));
}

TEST_F(ManagerTest, ChannelsWaitForTheServerTime) {
  time.setSilent(true);
  ASSERT_TRUE(manager->start());
  auto channel = open(url("w"), params({}));
  ASSERT_TRUE(channel);
  EXPECT_FALSE(channel->opened());
  EXPECT_EQ(channel->openCalls, 0);
  EXPECT_TRUE(services.logs.contains("Open sync vod channel id(" + channel->id() + ")"));
  // The time service is silent for its try's 5 s; the two other time hosts
  // (port 1 in the test settings) refuse at once, and the third failed try
  // lets the local clock stand in.
  clock->advanceMillis(Authorization::kRequestTimeout / 1000 - 100);
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(channel->opened());
  EXPECT_EQ(manager->authorization()->timeoutCount(), 0);
  clock->advanceMillis(100);
  ASSERT_TRUE(runUntil([&] { return channel->opened(); }));
  EXPECT_EQ(manager->authorization()->timeoutCount(), 3);
  EXPECT_EQ(channel->openCalls, 1);
  // Later channels open at once.
  auto later = open(url("later"), params({{"multi", "1"}}));
  EXPECT_TRUE(later->opened());
  EXPECT_TRUE(services.logs.contains("Open new vod channel id(" + later->id() + ")"));
}

TEST_F(ManagerTest, IdleChannelsAreClosed) {
  startSynced();
  auto live = open(url("live"), params({{"multi", "1"}, {"stream", "1"}}));
  auto vod = open(url("vod"), params({{"multi", "1"}}));
  clock->advanceSeconds(60);
  manager->checkIdle();
  EXPECT_TRUE(live->opened());
  clock->advanceSeconds(1);
  manager->checkIdle();
  EXPECT_FALSE(live->opened());
  EXPECT_TRUE(vod->opened());
  EXPECT_EQ(table(), std::vector<std::string>{url("vod")});
  EXPECT_TRUE(services.logs.contains("Close timeout channel id(" + live->id() + "), type(live)"));

  vod->activate(core::common::getTimeMicros(), false);
  clock->advanceSeconds(7200);
  manager->checkIdle();
  EXPECT_TRUE(vod->opened());
  clock->advanceSeconds(1);
  manager->checkIdle();
  EXPECT_TRUE(manager->channels().empty());
}

TEST_F(ManagerTest, PeerToPeerFollowsTheNetworkAndTheActivity) {
  startSynced();
  auto channel = open(url("p"), params({}));
  // The transports found peers.
  channel->meta().p2pGroupId = "group-1";
  channel->pool()->selectorAnswerTime = 1;
  channel->pool()->p2pOpened = true;
  ASSERT_TRUE(channel->hasP2p());

  services.environment->setNetworkType(core::supernode::Enviroment::kNetworkMobile);
  manager->checkIdle();
  EXPECT_FALSE(channel->isP2pActive());
  EXPECT_TRUE(services.logs.contains("Deactive slient channel, mobile network(yes), id(" + channel->id() + ")"));

  services.environment->setNetworkType(core::supernode::Enviroment::kNetworkWifi);
  manager->checkIdle();
  EXPECT_TRUE(channel->isP2pActive());

  clock->advanceSeconds(121);
  manager->checkIdle();
  EXPECT_FALSE(channel->isP2pActive());
  // The player's activity brings it back.
  channel->activate(core::common::getTimeMicros(), true);
  EXPECT_TRUE(channel->isP2pActive());
  channel->pause();
  EXPECT_FALSE(channel->isP2pActive());
  manager->checkIdle();
  EXPECT_FALSE(channel->isP2pActive());
}

TEST_F(ManagerTest, CloseOfADataCacheUrlForgetsTheEntry) {
  startSynced();
  services.environment->cacheData("k1", "#EXTM3U\n");
  const std::string cached = "http://127.0.0.1:6990/play/caches/a.m3u8?key=k1";
  EXPECT_FALSE(manager->close(cached));
  EXPECT_EQ(services.environment->findCachedData("k1"), nullptr);

  auto channel = open(url("s"), params({}));
  EXPECT_TRUE(manager->pause(url("s")));
  EXPECT_TRUE(channel->paused());
  EXPECT_TRUE(manager->resume(url("s")));
  EXPECT_FALSE(channel->paused());
  EXPECT_TRUE(manager->close(url("s")));
  EXPECT_FALSE(channel->opened());
  EXPECT_TRUE(manager->channels().empty());
}

}  // namespace
}  // namespace logic::base

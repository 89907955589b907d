#include "engine/logic/base/stat_data.h"

#include <gtest/gtest.h>

#include "engine/core/common/clock.h"

namespace logic::base {
namespace {

class StatDataTest : public ::testing::Test {
 protected:
  core::common::ScopedManualClock clock;
  StatData stats;
};

TEST_F(StatDataTest, ReceiveSpeedsOverTheAverageAndTheFiveSecondWindows) {
  stats.addReceived(false, core::common::kProtocolCdn, 1, 1000);  // starts the windows
  EXPECT_EQ(stats.avgReceiveSpeed, 0);
  clock->advanceSeconds(1);
  stats.addReceived(false, core::common::kProtocolCdn, 1, 1000);
  EXPECT_EQ(stats.avgReceiveSpeed, 2000);
  EXPECT_EQ(stats.lastReceiveSpeed, 2000);
  EXPECT_EQ(stats.lastReceiveBytes, 2000);
  EXPECT_EQ(stats.urgentReceiveBytes, 0);

  // After 6 s without data the next delivery restarts the last window, its
  // speed taken from the old window's bytes.
  clock->advanceSeconds(6);
  stats.addReceived(false, core::common::kProtocolCdn, 1, 1500);
  EXPECT_EQ(stats.lastReceiveSpeed, 500);  // 3,500 bytes over 7 s
  EXPECT_EQ(stats.lastReceiveBytes, 0);
  EXPECT_EQ(stats.lastStartTime, core::common::getTimeMicros());
  EXPECT_EQ(stats.avgReceiveSpeed, 3500 / 7);
  EXPECT_EQ(stats.totalReceivePieces, 3);
  EXPECT_EQ(stats.totalReceiveBytes, 3500);
}

TEST_F(StatDataTest, UrgentWindowMovesOnlyWithUrgentDeliveries) {
  stats.addReceived(true, core::common::kProtocolCdn, 1, 400);
  clock->advanceSeconds(2);
  stats.addReceived(false, core::common::kProtocolWebsocket, 1, 1000);
  EXPECT_EQ(stats.urgentReceiveSpeed, 0);
  stats.addReceived(true, core::common::kProtocolCdn, 0, 0);  // the schedulers' refresh
  EXPECT_EQ(stats.urgentReceiveBytes, 400);
  EXPECT_EQ(stats.urgentReceiveSpeed, 200);
}

TEST_F(StatDataTest, UnknownProtocolsCountNothingButRefreshTheSpeeds) {
  stats.addReceived(false, static_cast<core::common::ProtocolType>(7), 3, 3000);
  stats.addReceived(false, static_cast<core::common::ProtocolType>(-1), 3, 3000);
  EXPECT_EQ(stats.totalReceiveBytes, 0);
  EXPECT_EQ(stats.totalReceivePieces, 0);
  EXPECT_EQ(stats.receiveStartTime, core::common::getTimeMicros());
  EXPECT_EQ(stats.lastStartTime, core::common::getTimeMicros());

  stats.addSent(static_cast<core::common::ProtocolType>(6), 1, 100);
  EXPECT_EQ(stats.totalSendBytes, 0);
  EXPECT_EQ(stats.sendStartTime, 0);
}

TEST_F(StatDataTest, UploadOnlyChannelKeepsItsRatioAndCountsPiecesPerSecond) {
  stats.addSent(core::common::kProtocolWebsocket, 2, 500);
  clock->advanceSeconds(2);
  stats.addSent(core::common::kProtocolWebsocket, 2, 500);
  EXPECT_EQ(stats.shareSendRatio, 0.0);
  EXPECT_EQ(stats.avgSendSpeed, 2);  // 4 pieces in 2 s
  EXPECT_EQ(stats.protocols[3].sendBytes, 1000);
}

TEST_F(StatDataTest, RatiosAndStateJson) {
  stats.addReceived(false, core::common::kProtocolCdn, 1, 1000);
  stats.addReceived(false, core::common::kProtocolWebsocket, 3, 3000);
  stats.addSent(core::common::kProtocolWebsocket, 1, 2000);
  stats.restrictedSendSpeed = 30000;
  EXPECT_DOUBLE_EQ(stats.shareReceiveRatio, 0.75);
  EXPECT_DOUBLE_EQ(stats.shareSendRatio, 0.5);

  json::Value out(json::objectValue);
  stats.stateJson(out);
  for (const char* key : {"totalSendPieces", "totalSendBytes", "actualSendPieces", "actualSendBytes",
                          "totalReceivePieces", "totalReceiveBytes", "actualReceivePieces", "actualReceiveBytes",
                          "urgentReceiveBytes", "lastReceiveBytes", "shareSendRatio", "shareReceiveRatio",
                          "avgSendSpeed", "avgReceiveSpeed", "urgentReceiveSpeed", "lastReceiveSpeed",
                          "restrictedSendSpeed", "totalReceiveDuration", "downloadedDuration", "totalPlayedBytes",
                          "totalPlayedPieces", "totalPlayedDuration", "protocols"})
    EXPECT_TRUE(out.isMember(key)) << key;
  EXPECT_EQ(out.size(), 23u);
  EXPECT_EQ(out["totalReceiveBytes"].asInt64(), 4000);
  EXPECT_EQ(out["restrictedSendSpeed"].asInt64(), 30000);

  const json::Value& protocols = out["protocols"];
  ASSERT_EQ(protocols.size(), 6u);
  EXPECT_TRUE(protocols[0].isNull());
  EXPECT_EQ(protocols[1].get("totalReceiveBytes").asInt64(), 1000);
  EXPECT_DOUBLE_EQ(protocols[1].get("shareReceiveRatio").asDouble(), 0.25);
  EXPECT_DOUBLE_EQ(protocols[1].get("shareSendRatio").asDouble(), 0.0);
  EXPECT_DOUBLE_EQ(protocols[3].get("shareSendRatio").asDouble(), 2000.0 / 3000.0);
  EXPECT_EQ(protocols[5].get("totalSendPieces").asInt64(), 0);
  EXPECT_DOUBLE_EQ(protocols[5].get("shareReceiveRatio").asDouble(), 0.0);
}

}  // namespace
}  // namespace logic::base

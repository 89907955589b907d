/*
 * Checks that the store addresses settings by their whole dotted key, and that creating and
 * destroying the singleton controls how long they live. The fixture makes a fresh store before
 * each test and destroys it afterwards, so settings do not leak between tests.
 */
#include "engine/core/common/global_configure.h"

#include <gtest/gtest.h>

namespace core::common {
namespace {

class GlobalConfigureTest : public ::testing::Test {
 protected:
  // Creation fails while an instance exists, so this also catches one left over from elsewhere.
  void SetUp() override { ASSERT_TRUE(GlobalConfigure::createInstance()); }
  void TearDown() override { GlobalConfigure::destroyInstance(); }
};

TEST_F(GlobalConfigureTest, HoldsOneFlatObjectOfDottedKeys) {
  json::Value& configuration = GlobalConfigure::instance()->configuration;
  EXPECT_TRUE(configuration.isNull());

  json::Value parameters;
  parameters["log.level"] = "254";
  // The text is converted on reading: asInt accepts the hexadecimal form and gives 16.
  parameters["core.entrance.hlsServer.port"] = "0x10";
  parameters["core.data.cacheEnabled"] = "1";
  configuration = parameters;

  // The dots belong to the name: there is no member "log".
  EXPECT_EQ(configuration.size(), 3u);
  EXPECT_FALSE(configuration.isMember("log"));
  EXPECT_EQ(configuration.get("log.level").asUInt(), 254u);
  EXPECT_EQ(configuration.get("core.entrance.hlsServer.port").asInt(), 16);
  EXPECT_TRUE(configuration.get("core.data.cacheEnabled").asBool());

  // A key never set: not a member, and reads as 0, false and "".
  EXPECT_FALSE(configuration.isMember("logic.channel.channelCapacity"));
  EXPECT_EQ(configuration.get("logic.channel.channelCapacity").asInt(), 0);
  EXPECT_FALSE(configuration.get("core.envoriment.rtlStreamEnabled").asBool());
  EXPECT_EQ(configuration.get("log.file").asString(), "");
}

TEST_F(GlobalConfigureTest, SecondCreateKeepsTheFirstStore) {
  GlobalConfigure* first = GlobalConfigure::instance();
  first->configuration["log.tag"] = "t";
  // The refused creation leaves both the instance and its contents alone. Only destroying and
  // creating again yields a null configuration.
  EXPECT_FALSE(GlobalConfigure::createInstance());
  EXPECT_EQ(GlobalConfigure::instance(), first);
  GlobalConfigure::destroyInstance();
  ASSERT_TRUE(GlobalConfigure::createInstance());
  EXPECT_TRUE(GlobalConfigure::instance()->configuration.isNull());
}

}  // namespace
}  // namespace core::common

#include "rtmfplib/source/rtmfpcomm/source/glog_bridge.h"

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/common/log.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_types.h"
#include "rtmfplib/source/rtmfpcomm/source/byte_buffer.h"

namespace rtmfplib {
namespace {

using core::common::Log;

class GlogBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Log::createInstance());
    Log::instance()->setTypes(0);  // only the callback
    Log::instance()->setOutputCallback(&GlogBridgeTest::collect, this);
  }
  void TearDown() override {
    removeGlogBridge();
    Log::destroyInstance();
  }

  static void collect(void* self, uint32_t level, const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    static_cast<GlogBridgeTest*>(self)->lines.emplace_back(level, text);
  }

  std::vector<std::pair<uint32_t, std::string>> lines;
};

TEST_F(GlogBridgeTest, ForwardsEveryLineAtItsLevelOnceInstalled) {
  LOG(ERROR) << "before";
  EXPECT_TRUE(lines.empty());

  installGlogBridge();
  installGlogBridge();  // a second install changes nothing
  const int line = __LINE__ + 1;
  LOG(WARNING) << "careful " << 42;
  LOG(INFO) << "note";
  LOG(ERROR) << "broken";
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].first, core::common::LOG_WRN);
  EXPECT_EQ(lines[0].second, "rtmfplib(glog_bridge_test.cpp:" + std::to_string(line) + ")::careful 42");
  EXPECT_EQ(lines[1].first, core::common::LOG_INF);
  EXPECT_EQ(lines[2].first, core::common::LOG_ERR);
  EXPECT_NE(lines[2].second.find("::broken"), std::string::npos);

  removeGlogBridge();
  removeGlogBridge();
  LOG(ERROR) << "after";
  EXPECT_EQ(lines.size(), 3u);
}

TEST_F(GlogBridgeTest, CodecLinesReachTheEngineLog) {
  installGlogBridge();
  const std::string input = "\x02";
  buffer_reader reader(input.data(), 1);
  amf::amf_data_type<unsigned long long, 5> number;
  EXPECT_THROW(number.amf0_deserialize(reader), amf::type_unmatch_fail);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, core::common::LOG_ERR);
  EXPECT_NE(lines[0].second.find(")::Unexpected AMF0 marker 2"), std::string::npos) << lines[0].second;
}

TEST_F(GlogBridgeTest, LinesWithoutAnEngineLogAreDropped) {
  installGlogBridge();
  Log::destroyInstance();
  LOG(ERROR) << "nobody listens";
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(Log::createInstance());  // for TearDown
}

}  // namespace
}  // namespace rtmfplib

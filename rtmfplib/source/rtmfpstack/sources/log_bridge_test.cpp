/*
 * Checks the bridge that turns glog lines into calls on an owner's sink. One test calls the sink
 * directly to compare the formatted text and level. The others log through glog, to see that only
 * the registered owner can take the bridge down, and that a line reaches the engine log once
 * whether or not an owner is present.
 */
#include "rtmfplib/source/rtmfpstack/include/log_bridge.h"

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/core/common/log.h"
#include "rtmfplib/source/rtmfpstack/sources/stack_test_support.h"

namespace rtmfplib {
namespace {

using testing::log_capture;

// Keeps what the bridge hands over.
class owner_sink : public simple_sink {
 public:
  // The text is taken by its length, without relying on a terminator.
  void log(int level, const char* text, int length) override { lines.emplace_back(level, std::string(text, length)); }
  std::vector<std::pair<int, std::string>> lines;
};

// An owner that writes into the engine log, the way the engine's stack
// holder does.
class engine_log_owner : public simple_sink {
 public:
  void log(int, const char* text, int length) override {
    core::common::Log::instance()->trace("protocol::rtmfp::rtmfpstack::%.*s", length, text);
  }
};

TEST(StackLogBridgeTest, LinesAreFormattedCutAndLevelled) {
  owner_sink owner;
  SimpleSink sink(&owner);
  const google::LogMessageTime time;
  const std::string long_name(150, 'f');
  const std::string long_text(1000, 't');
  struct format_case {
    google::LogSeverity severity;
    std::string file;
    std::string text;
    int level;
    std::string line;
  };
  // The last case shows the limits: 150 characters of file name are cut to 100 and 1000 characters
  // of text to 380, with the line number kept whole between them.
  const format_case cases[] = {
      {google::GLOG_INFO, "flow.cpp", "hello", 1, "[flow.cpp : l42] hello"},
      {google::GLOG_WARNING, "a.cpp", "w", 2, "[a.cpp : l42] w"},
      {google::GLOG_ERROR, "a.cpp", "e", 3, "[a.cpp : l42] e"},
      {google::GLOG_FATAL, "a.cpp", "f", 4, "[a.cpp : l42] f"},
      {7, "a.cpp", "other", 0, "[a.cpp : l42] other"},
      {google::GLOG_INFO, long_name, long_text, 1, "[" + std::string(100, 'f') + " : l42] " + std::string(380, 't')},
  };
  for (const auto& c : cases) {
    owner.lines.clear();
    // Only the base name shows up in the result; the full name is ignored by the sink.
    sink.send(c.severity, c.file.c_str(), c.file.c_str(), 42, time, c.text.data(), c.text.size());
    ASSERT_EQ(owner.lines.size(), 1u);
    EXPECT_EQ(owner.lines[0].first, c.level);
    EXPECT_EQ(owner.lines[0].second, c.line);
  }
}

TEST(StackLogBridgeTest, OnlyItsOwnerRemovesTheBridge) {
  owner_sink owner, stranger;
  log_init(&owner);
  // A shutdown from anyone but the current owner must leave the bridge in place.
  log_shutdown(&stranger);
  LOG(WARNING) << "still bridged";
  ASSERT_EQ(owner.lines.size(), 1u);
  EXPECT_EQ(owner.lines[0].first, 2);
  // Searches for the end of the prefix only, since the source line number in it changes with edits
  // to this file.
  EXPECT_NE(owner.lines[0].second.find("] still bridged"), std::string::npos) << owner.lines[0].second;

  log_shutdown(&owner);
  LOG(WARNING) << "not bridged";
  EXPECT_EQ(owner.lines.size(), 1u);

  // A later owner finds glog working.
  log_init(&stranger);
  LOG(ERROR) << "bridged again";
  EXPECT_EQ(stranger.lines.size(), 1u);
  log_shutdown(&stranger);
}

TEST(StackLogBridgeTest, EachLineReachesTheEngineLogOnce) {
  log_capture capture;  // the general bridge into the engine log
  engine_log_owner owner;
  log_init(&owner);
  LOG(WARNING) << "through the owner";
  // A count of two would mean the general bridge also wrote the line while the owner was
  // forwarding it.
  EXPECT_EQ(capture.count("through the owner"), 1u);
  EXPECT_EQ(capture.count("protocol::rtmfp::rtmfpstack::["), 1u);

  log_shutdown(&owner);
  LOG(WARNING) << "through the general bridge";
  // With the owner gone the general bridge has to take over again, still writing one copy.
  EXPECT_EQ(capture.count("through the general bridge"), 1u);
}

}  // namespace
}  // namespace rtmfplib

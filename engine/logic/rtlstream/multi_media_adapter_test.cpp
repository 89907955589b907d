#include "engine/logic/rtlstream/multi_media_adapter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/logic/rtlstream/rtlstream_test_util.h"
#include "testing/log_capture.h"

namespace logic::rtlstream {
namespace {

using test::aacFrameTag;
using test::aacSequenceHeaderTag;
using test::avcFrameTag;
using test::avcSequenceHeaderTag;
using test::pushTag;

// Writes down every call as a short line.
class CallRecorder : public logic::base::Media {
 public:
  void setChannels(uint32_t count, const uint32_t* types) override {
    Media::setChannels(count, types);
    calls.push_back("channels " + std::to_string(count));
  }
  void updateMeta(const uint8_t* data, uint32_t length) override {
    calls.push_back("meta " + std::string(reinterpret_cast<const char*>(data), length));
  }
  using Media::updateMeta;
  void pushPayload(const uint8_t* data, uint32_t length, uint32_t channel, uint32_t timestamp, uint32_t) override {
    const std::string body(reinterpret_cast<const char*>(data), length);
    std::string kind = body == avcSequenceHeaderTag() ? "avc header" : body == aacSequenceHeaderTag() ? "aac header"
                                                                                                       : "payload";
    calls.push_back(kind + " " + std::to_string(channel) + "@" + std::to_string(timestamp));
    if (onPayload) onPayload();
  }
  using Media::pushPayload;
  void onQualityWarning(const logic::base::QualityWarning&) override { calls.push_back("warning"); }
  void close() override { calls.push_back("close"); }

  std::vector<std::string> calls;
  std::function<void()> onPayload;
};

TEST(RTMPSourceForMultiMediaAdapterTest, ALateSinkIsCaughtUpBeforeItsFirstPayload) {
  testing_support::LogCapture log;
  RTMPSourceForMultiMediaAdapter adapter;
  CallRecorder early;
  adapter.addSink(&early);
  test::setStreamChannels(adapter);
  test::giveMeta(adapter, "M1");
  pushTag(adapter, 0, 0, avcSequenceHeaderTag());
  pushTag(adapter, 1, 0, aacSequenceHeaderTag());
  pushTag(adapter, 0, 40, avcFrameTag(true, 0, {"k"}));
  EXPECT_EQ(early.calls, (std::vector<std::string>{"channels 2", "channels 2", "meta M1", "avc header 0@0",
                                                   "aac header 1@0", "payload 0@40"}));

  CallRecorder late;
  adapter.addSink(&late);
  EXPECT_EQ(late.calls, (std::vector<std::string>{"channels 2", "channels 2", "meta M1"}));
  pushTag(adapter, 1, 60, aacFrameTag("a"));
  EXPECT_EQ(late.calls, (std::vector<std::string>{"channels 2", "channels 2", "meta M1", "aac header 1@60",
                                                  "avc header 0@60", "payload 1@60"}));
  EXPECT_EQ(early.calls.back(), "payload 1@60");

  // A new header reaches every sink once, as a payload.
  pushTag(adapter, 0, 80, avcSequenceHeaderTag());
  EXPECT_EQ(late.calls.back(), "avc header 0@80");
  EXPECT_EQ(early.calls.back(), "avc header 0@80");
  test::giveMeta(adapter, "M2");
  EXPECT_EQ(late.calls.back(), "meta M2");

  adapter.onQualityWarning({-1, 1, 0});
  adapter.close();
  EXPECT_EQ(late.calls.back(), "close");
  EXPECT_EQ(early.calls[early.calls.size() - 2], "warning");
  adapter.removeSink(&late);
  EXPECT_EQ(adapter.sinkCount(), 1u);
}

TEST(RTMPSourceForMultiMediaAdapterTest, ASinkAddedBeforeAnythingGetsOnlyWhatExists) {
  RTMPSourceForMultiMediaAdapter adapter;
  CallRecorder sink;
  adapter.addSink(&sink);
  EXPECT_TRUE(sink.calls.empty());
  test::setStreamChannels(adapter);
  pushTag(adapter, 1, 5, aacFrameTag("a"));
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"channels 2", "payload 1@5"}));
}

TEST(RTMPSourceForMultiMediaAdapterTest, SinksMayLeaveWhileTheyAreFed) {
  RTMPSourceForMultiMediaAdapter adapter;
  CallRecorder first;
  CallRecorder second;
  adapter.addSink(&first);
  adapter.addSink(&second);
  test::setStreamChannels(adapter);
  pushTag(adapter, 0, 0, avcSequenceHeaderTag());
  // Each leaves during its call, taking the other along.
  first.onPayload = [&] {
    adapter.removeSink(&first);
    adapter.removeSink(&second);
  };
  second.onPayload = first.onPayload;
  CallRecorder third;
  adapter.addSink(&third);
  pushTag(adapter, 1, 10, aacFrameTag("a"));
  pushTag(adapter, 1, 20, aacFrameTag("b"));
  EXPECT_EQ(adapter.sinkCount(), 1u);
  EXPECT_EQ(third.calls.back(), "payload 1@20");
  // Only the first of the two to be called got the payload.
  EXPECT_EQ((first.calls.back() == "payload 1@10") + (second.calls.back() == "payload 1@10"), 1);
}

}  // namespace
}  // namespace logic::rtlstream

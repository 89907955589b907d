#include "engine/core/media/media.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/log_capture.h"

namespace logic::base {
namespace {

class PlainMedia : public Media {};

class GuardedMedia : public Media {
 public:
  bool isThreadSafe() override { return true; }
};

class MediaTest : public ::testing::Test {
 protected:
  MediaTest() { createMediaPayloadPools(); }

  testing_support::LogCapture log;
};

TEST_F(MediaTest, ChannelTypesAndTheirChecks) {
  PlainMedia media;
  const uint32_t types[] = {0, 64};
  media.setChannels(2, types);
  EXPECT_TRUE(log.contains("INF logic::basic::Media("));
  EXPECT_TRUE(log.contains("::Media has 2 channels"));
  EXPECT_EQ(media.channelCount(), 2u);
  EXPECT_EQ(media.channelType(1), 64u);
  EXPECT_EQ(media.channelType(2), 0u);

  const uint8_t config[] = {1, 2, 3};
  media.updateMeta(1, config, 3);
  EXPECT_TRUE(log.contains("::Media audio channel 64 has been set (3) bytes"));
  media.updateMeta(2, config, 3);
  EXPECT_TRUE(log.contains("ERR logic::rtlstream::Media("));
  EXPECT_TRUE(log.contains("::Invalidd chn id: 2"));
  log.clear();
  media.pushPayload(config, 3, 1, 0, kNoSubStream);
  EXPECT_TRUE(log.lines().empty()) << log.all();
  media.pushPayload(std::make_shared<PayloadBuffer>(config, config + 3), 5, 0, kNoSubStream);
  EXPECT_TRUE(log.contains("::Invalidd chn id: 5"));

  media.updateMeta(config, 3);
  EXPECT_TRUE(log.contains("::Media metadata has been set (3) bytes"));
  media.onQualityWarning(QualityWarning{});
  EXPECT_TRUE(log.contains("::Media get quality warning"));
}

TEST_F(MediaTest, SubStreamsOnAMediumThatDoesNotTakeThemLogTheFailedCheckFirst) {
  PlainMedia media;
  media.setSubStreamCnt(4);
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << log.all();
  EXPECT_EQ(lines[0].rfind("ERR ErrorDetect::Operation failed @setSubStreamCnt:", 0), 0u) << lines[0];
  EXPECT_NE(lines[1].find("::Media has 4 sub streams"), std::string::npos) << lines[1];
}

TEST_F(MediaTest, PooledBuffersComeBackEmptyWithTheirCapacityOldestReturnedFirst) {
  PlainMedia plain;
  GuardedMedia guarded;
  for (Media* media : {static_cast<Media*>(&plain), static_cast<Media*>(&guarded)}) {
    // Other tests of this process may have left free buffers: take them out.
    std::vector<PayloadBufferPtr> drained;
    for (int i = 0; i < 256; ++i) drained.push_back(media->assignPayLoadBuf());

    PayloadBufferPtr a = media->assignPayLoadBuf();
    PayloadBufferPtr b = media->assignPayLoadBuf();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->empty());
    a->resize(100000);
    b->push_back(1);
    const PayloadBuffer* aAddress = a.get();
    const PayloadBuffer* bAddress = b.get();
    a.reset();
    b.reset();
    PayloadBufferPtr first = media->assignPayLoadBuf();
    PayloadBufferPtr second = media->assignPayLoadBuf();
    EXPECT_EQ(first.get(), aAddress);
    EXPECT_EQ(second.get(), bAddress);
    EXPECT_TRUE(first->empty());
    EXPECT_TRUE(second->empty());
    EXPECT_GE(first->capacity(), 100000u);
  }
}

TEST_F(MediaTest, GuardedBuffersMayBeReleasedOnAnotherThread) {
  GuardedMedia media;
  std::vector<PayloadBufferPtr> held;
  for (int i = 0; i < 64; ++i) held.push_back(media.assignPayLoadBuf());
  std::thread releaser([moved = std::move(held)]() mutable { moved.clear(); });
  for (int i = 0; i < 64; ++i) media.assignPayLoadBuf()->push_back(1);
  releaser.join();
  EXPECT_TRUE(media.assignPayLoadBuf()->empty());
}

TEST_F(MediaTest, SharedPayloadsReachTheRawFormWithTheirBytes) {
  struct Recorder : PlainMedia {
    void pushPayload(const uint8_t* data, uint32_t length, uint32_t channel, uint32_t timestamp,
                     uint32_t subStream) override {
      seen.assign(data, data + length);
      seenChannel = channel;
      seenTimestamp = timestamp;
      seenSubStream = subStream;
    }
    using PlainMedia::pushPayload;
    PayloadBuffer seen;
    uint32_t seenChannel = 9, seenTimestamp = 0, seenSubStream = 0;
  } media;
  PayloadBufferPtr buffer = media.assignPayLoadBuf();
  buffer->assign({7, 8, 9});
  media.pushPayload(buffer, 1, 40, 3);
  EXPECT_EQ(media.seen, (PayloadBuffer{7, 8, 9}));
  EXPECT_EQ(media.seenChannel, 1u);
  EXPECT_EQ(media.seenTimestamp, 40u);
  EXPECT_EQ(media.seenSubStream, 3u);
}

}  // namespace
}  // namespace logic::base

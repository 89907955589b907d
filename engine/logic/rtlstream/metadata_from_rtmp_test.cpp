#include "engine/logic/rtlstream/metadata_from_rtmp.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/logic/rtlstream/rtlstream_test_util.h"
#include "testing/log_capture.h"

namespace logic::rtlstream {
namespace {

namespace bytes = testing_support::rtmp_bytes;
using test::byteText;

void readMetaValues(MetadatafromRTMP& meta, const std::string& values) {
  meta.updateMeta(reinterpret_cast<const uint8_t*>(values.data()), static_cast<uint32_t>(values.size()));
}

void readAudioConfig(MetadatafromRTMP& meta, const std::string& config) {
  meta.updateAudioConfig(reinterpret_cast<const uint8_t*>(config.data()), static_cast<uint32_t>(config.size()));
}

TEST(MetadatafromRTMPTest, FlvCodecIdsNameTheCodecs) {
  struct Row {
    long long id;
    const char* video;
    const char* audio;
  };
  for (const Row& row : {Row{1, "Invalid ID 1", "ADPCM"}, Row{2, "H263", "MP3"}, Row{4, "VP6", "Nelly16khzMono"},
                         Row{6, "Screen v2", "Nellymoser"}, Row{7, "avc1", "G771A"}, Row{9, "avc1", "Invalid ID 9"},
                         Row{10, "avc1", "aac"}, Row{11, "avc1", "Speex"}, Row{14, "avc1", ""},
                         Row{15, "avc1", "Invalid"}}) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(flvVideoCodecName(row.id), row.video);
    EXPECT_EQ(flvAudioCodecName(row.id), row.audio);
  }
}

TEST(MetadatafromRTMPTest, ReadsTheOnMetaDataOfAnFlvPublisher) {
  testing_support::LogCapture log;
  MetadatafromRTMP meta;
  readMetaValues(meta, bytes::amfEcmaArray({{"width", bytes::amfNumber(1280)},
                                      {"height", bytes::amfNumber(720)},
                                      {"videodatarate", bytes::amfNumber(2500)},
                                      {"videocodecid", bytes::amfNumber(7)},
                                      {"audiocodecid", bytes::amfNumber(10)},
                                      {"audiosamplerate", bytes::amfNumber(48000)},
                                      {"audiosamplesize", bytes::amfNumber(16)},
                                      {"stereo", bytes::amfBool(false)}}));
  ASSERT_TRUE(meta.videoMeta);
  EXPECT_TRUE(std::dynamic_pointer_cast<core::media::avcMetaData>(meta.videoMeta));
  EXPECT_EQ(meta.videoMeta->avc, 1);
  EXPECT_EQ(meta.videoMeta->codecName, "avc1");
  EXPECT_EQ(meta.videoMeta->width, 1280);
  EXPECT_EQ(meta.videoMeta->height, 720);
  EXPECT_EQ(meta.videoMeta->videoDataRate, 2500);
  ASSERT_TRUE(meta.audioMeta);
  EXPECT_EQ(meta.audioMeta->codecName, "aac");
  EXPECT_EQ(meta.audioMeta->channels, 1u);
  EXPECT_EQ(meta.audioMeta->sampleRate(), 48000u);
  EXPECT_EQ(meta.audioMeta->sampleSize, 16u);
  EXPECT_EQ(meta.audioSampleInterval(), 21u);
  EXPECT_TRUE(log.contains("::Recv flv metadata for video codec 7"));
  EXPECT_TRUE(log.contains("::Recv flv metadata for audio codec 10"));

  // Another codec id at first gives a plain record; a later 7 makes it AVC
  // and keeps what was known.
  MetadatafromRTMP other;
  readMetaValues(other, bytes::amfObject({{"videocodecid", bytes::amfNumber(2)}, {"width", bytes::amfNumber(176)},
                                    {"audiocodecid", bytes::amfNumber(2)}}));
  ASSERT_TRUE(other.videoMeta);
  EXPECT_FALSE(std::dynamic_pointer_cast<core::media::avcMetaData>(other.videoMeta));
  EXPECT_EQ(other.videoMeta->codecName, "H263");
  EXPECT_EQ(other.audioMeta->codecName, "MP3");
  EXPECT_EQ(other.audioMeta->channels, 2u);
  EXPECT_EQ(other.audioMeta->rate, core::media::audioMetaData::kUnknownRate);
  readMetaValues(other, bytes::amfObject({{"videocodecid", bytes::amfString("avc1")}, {"height", bytes::amfNumber(144)},
                                    {"width", bytes::amfNumber(176)}, {"audiocodecid", bytes::amfString("mp4a")}}));
  ASSERT_TRUE(std::dynamic_pointer_cast<core::media::avcMetaData>(other.videoMeta));
  EXPECT_EQ(other.videoMeta->codecName, "avc1");
  EXPECT_EQ(other.videoMeta->height, 144);
  EXPECT_EQ(other.audioMeta->codecName, "mp4a");
  EXPECT_TRUE(log.contains("::Recv f4v metadata for video codec avc1"));
  EXPECT_TRUE(log.contains("::Recv f4v metadata for audio codec mp4a"));
}

TEST(MetadatafromRTMPTest, ValuesThatAreNoObjectAreLoggedAndChangeNothing) {
  testing_support::LogCapture log;
  MetadatafromRTMP meta;
  for (const std::string& values : {bytes::amfNumber(3), std::string("\x08\x00\x00", 3), std::string()}) {
    log.clear();
    readMetaValues(meta, values);
    EXPECT_TRUE(log.contains("WRN logic::rtlstream::MetadatafromRTMP(")) << log.all();
    EXPECT_TRUE(log.contains("::meta data decode fail"));
  }
  EXPECT_FALSE(meta.videoMeta);
  EXPECT_FALSE(meta.audioMeta);
}

TEST(MetadatafromRTMPTest, AudioSpecificConfigs) {
  testing_support::LogCapture log;
  struct Row {
    std::string config;
    uint32_t objectType;
    uint32_t rate;  // the rate field
  };
  for (const Row& row : {Row{byteText({0x12, 0x10}), 2, 4}, Row{byteText({0x11, 0x90}), 2, 3},
                         Row{byteText({0x17, 0x80, 0xAC, 0x44}), 2, 16},  // index 15: explicit, left unknown
                         Row{byteText({0xF8, 0x46, 0x00}), 34, 3}}) {
    MetadatafromRTMP meta;
    readAudioConfig(meta, row.config);
    ASSERT_TRUE(meta.audioMeta);
    EXPECT_EQ(meta.audioMeta->codecName, "aac");
    EXPECT_EQ(meta.audioMeta->objectType, row.objectType);
    EXPECT_EQ(meta.audioMeta->rate, row.rate);
    EXPECT_EQ(meta.audioMeta->config, row.config);
  }
  MetadatafromRTMP meta;
  readAudioConfig(meta, byteText({0x12, 0x10}));
  EXPECT_EQ(meta.audioMeta->sampleRate(), 44100u);
  EXPECT_EQ(meta.audioSampleInterval(), 23u);
  readAudioConfig(meta, byteText({0x08}));
  EXPECT_EQ(meta.audioMeta->config, byteText({0x12, 0x10}));
  readAudioConfig(meta, byteText({0xF8, 0x00}));
  EXPECT_TRUE(log.contains("::Invalid Audio Specific Config: 31 objtype but only 4 bytes"));
  EXPECT_EQ(meta.audioMeta->rate, 4u);
}

TEST(MetadatafromRTMPTest, TheSdpSectionsOfTheStream) {
  testing_support::LogCapture log;
  MetadatafromRTMP meta;
  std::string sdp;
  EXPECT_FALSE(meta.buildSdp(sdp, false, -1));
  EXPECT_FALSE(meta.buildSdp(sdp, true, -1));
  meta.resetVideoMeta(false);
  EXPECT_FALSE(meta.buildSdp(sdp, false, -1));
  meta.resetVideoMeta(true);
  ASSERT_TRUE(meta.buildSdp(sdp, false, -1));
  EXPECT_EQ(sdp, "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1; \r\n");

  const std::string& record = core::media::test::kHighProfileRecord;
  ASSERT_TRUE(meta.updateAvcConfig(reinterpret_cast<const uint8_t*>(record.data()), static_cast<uint32_t>(record.size())));
  sdp.clear();
  ASSERT_TRUE(meta.buildSdp(sdp, false, 100));
  EXPECT_EQ(sdp,
            "m=video 0 RTP/AVP 100\r\na=rtpmap:100 H264/90000\r\na=fmtp:100 packetization-mode=1; "
            "sprop-parameter-sets=Z2QAHw==,aO48; profile-level-id=64001F\r\n");
  EXPECT_FALSE(meta.updateAvcConfig(reinterpret_cast<const uint8_t*>(record.data()), 5));
  EXPECT_TRUE(log.contains("ERR logic::rtlstream::MediafromRTMPBase("));
  EXPECT_TRUE(log.contains("::AVC stream head parse failure"));

  meta.resetAudioMeta();
  sdp.clear();
  ASSERT_TRUE(meta.buildSdp(sdp, true, -1));
  EXPECT_EQ(sdp,
            "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/0\r\na=fmtp:97 streamType=5; "
            "profile-level-id=0;mode=AAC-hbr;config=\"\";sizeLength=13; indexLength=3; indexDeltaLength=3\r\n");
  readAudioConfig(meta, byteText({0x12, 0x10}));
  meta.audioMeta->channels = 2;
  sdp.clear();
  ASSERT_TRUE(meta.buildSdp(sdp, true, -1));
  EXPECT_EQ(sdp,
            "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/2\r\na=fmtp:97 streamType=5; "
            "profile-level-id=2;mode=AAC-hbr;config=1210;sizeLength=13; indexLength=3; indexDeltaLength=3\r\n");
  // HE-AAC v2 (object type 29) is not described.
  readAudioConfig(meta, byteText({0xEA, 0x10}));
  EXPECT_FALSE(meta.buildSdp(sdp, true, -1));
}

TEST(MetadatafromRTMPTest, SequenceHeaderPayloadsBehindTheirTagHeaders) {
  struct Row {
    std::string tag;
    bool audio;
    int offset;  // -1: not a sequence header
  };
  for (const Row& row : {Row{byteText({0xAF, 0x00, 0x12, 0x10}), true, 2}, Row{byteText({0xAF, 0x01, 0x21}), true, -1},
                         Row{byteText({0x2F, 0x00, 0x12}), true, -1}, Row{byteText({0xAF}), true, -1},
                         Row{byteText({0x17, 0x00, 0, 0, 0, 1}), false, 5}, Row{byteText({0x17, 0x01, 0, 0, 0}), false, -1},
                         Row{byteText({0x12, 0x00, 0, 0, 0}), false, -1}, Row{byteText({0x17, 0x00, 0}), false, -1}}) {
    uint32_t length = 0;
    const auto* data = reinterpret_cast<const uint8_t*>(row.tag.data());
    const uint8_t* payload =
        MetadatafromRTMP::skipFlvTagHeader(data, static_cast<uint32_t>(row.tag.size()), row.audio, &length);
    if (row.offset < 0) {
      EXPECT_EQ(payload, nullptr);
    } else {
      EXPECT_EQ(payload, data + row.offset);
      EXPECT_EQ(length, row.tag.size() - row.offset);
    }
  }
}

}  // namespace
}  // namespace logic::rtlstream

#include "engine/protocol/cdn/rtmp_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/timer.h"
#include "engine/protocol/cdn/rtmp_test_util.h"
#include "testing/log_capture.h"
#include "testing/nginx.h"
#include "testing/rtmp_fixture.h"

namespace protocol::cdn {
namespace {

namespace bytes = testing_support::rtmp_bytes;
using logic::base::kNoSubStream;
using test::MediaEvent;
using test::RecordingMedia;

// The step of 13 is odd, so the bytes repeat only after 256 positions and a chunk of 128 or 200
// bytes put in the wrong place changes the result. Different small seeds give strings that differ
// at each position, so mixed-up messages show as well.
std::string pattern(size_t size, int seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 13 + seed);
  return out;
}

// Builds the event the sink should record for one message. The count is derived from the data, and
// the fields not set here keep their defaults, so a test that expects a shared buffer must set
// that flag itself.
MediaEvent payloadEvent(uint32_t channel, uint32_t timestamp, const std::string& data,
                        uint32_t subStream = kNoSubStream) {
  MediaEvent event;
  event.kind = MediaEvent::kPayload;
  event.channel = channel;
  event.timestamp = timestamp;
  event.subStream = subStream;
  event.count = static_cast<uint32_t>(data.size());
  event.bytes = data;
  return event;
}

// A source without a connection that takes server bytes directly.
class DetachedSourceTest : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so the source can take the sink's address.
  // As the source is declared last, it is also destroyed first, before the sink it points to.
  DetachedSourceTest() { source->startDetached(&media); }

  // Decoding happens inside the call, so a test may look at the events right after it. A call need
  // not hold whole messages: the source keeps the unfinished part for the next one.
  void feed(const std::string& data) {
    source->receive(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }

  testing_support::LogCapture log;
  boost::asio::io_context io;
  RecordingMedia media;
  std::shared_ptr<RTMPSource> source = std::make_shared<RTMPSource>(io);
};

// Server bytes that use every header form: an odd chunk size, chunk stream
// 320, extended timestamps, fmt 1, 2 and 3 headers, interleaved chunk
// streams, and a timestamp delta (event 72).
struct ServerStream {
  std::string bytes;
  std::vector<MediaEvent> expected;
};

// Pairs the bytes with the events they must give. The messages after the first ones leave out
// header fields, so their expected values rest on what came earlier on the same chunk stream;
// moving or removing a message changes the timestamps of those behind it.
ServerStream mixedServerStream() {
  ServerStream s;
  const std::string video1 = pattern(500, 1), audio1 = pattern(100, 2), audio2 = pattern(100, 3),
                    audio3 = pattern(100, 4), video2 = pattern(300, 5), audio4 = pattern(100, 6),
                    video3 = pattern(50, 7), audio5 = pattern(20, 8);
  const bytes::AmfMembers meta = {{"width", bytes::amfNumber(320)}, {"height", bytes::amfNumber(240)}};
  // From here on chunks carry 200 bytes, so the 200 passed to the message builder must agree with
  // this value. The 500 bytes of video1, for example, travel as chunks of 200, 200 and 100.
  s.bytes = bytes::setChunkSize(200) + bytes::userControl(0, bytes::u32(1));
  s.bytes += bytes::message(5, 18, 1, 0, bytes::amfString("onMetaData") + bytes::amfEcmaArray(meta), 200);
  s.bytes += bytes::message(6, 9, 1, 0, video1, 200);
  s.bytes += bytes::message(4, 8, 1, 0, audio1, 200);
  // A fmt 2 header carries only a timestamp delta; length 100 and type 8 are taken over from
  // audio1. That is why all the full audio messages have the same size. The timestamp becomes 0 +
  // 23 = 23.
  s.bytes += bytes::chunkHeader(2, 4, 23) + audio2;
  // A fmt 3 header where no message is unfinished starts a new one and applies the last delta
  // again: 23 + 23 = 46 here, and 46 + 23 = 69 for audio4 below.
  s.bytes += bytes::chunkHeader(3, 4, 0) + audio3;
  // A fmt 1 header gives a delta, a new length and a type, but no stream id. The timestamp is
  // video1's 0 plus 40. Only 200 of the 300 bytes follow, so the message stays open while audio4
  // passes on chunk stream 4.
  s.bytes += bytes::chunkHeader(1, 6, 40, 300, 9) + video2.substr(0, 200);
  s.bytes += bytes::chunkHeader(3, 4, 0) + audio4;
  // The same fmt 3 form, but with video2 unfinished it continues that message instead of starting
  // one: the last 100 bytes come in and the delta of 40 is not added a second time.
  s.bytes += bytes::chunkHeader(3, 6, 0) + video2.substr(200);
  // Id 320 is the first one that needs the three-byte basic header, as the two-byte form ends at
  // 319. The timestamp 0x1000010 does not fit below 0xFFFFFF, so it has to travel in the extended
  // field.
  s.bytes += bytes::message(320, 9, 1, 0x1000010, video3, 200);
  // The delta of event 72 is subtracted from the timestamps that follow: 5000 - 1000 = 4000. It
  // comes last so that the values expected for the earlier messages stay unshifted.
  s.bytes += bytes::userControl(72, bytes::u32(1000)) + bytes::message(4, 8, 1, 5000, audio5, 200);

  // The sink gets only the value behind the name: the expected bytes hold the array without the
  // string "onMetaData".
  MediaEvent metaEvent;
  metaEvent.kind = MediaEvent::kMeta;
  metaEvent.bytes = bytes::amfEcmaArray(meta);
  // The order is that of completion, not of the first chunk: audio4 is listed before video2,
  // although video2 began earlier.
  s.expected = {metaEvent,
                payloadEvent(0, 0, video1),
                payloadEvent(1, 0, audio1),
                payloadEvent(1, 23, audio2),
                payloadEvent(1, 46, audio3),
                payloadEvent(1, 69, audio4),
                payloadEvent(0, 40, video2),
                payloadEvent(0, 0x1000010, video3),
                payloadEvent(1, 4000, audio5)};
  return s;
}

TEST_F(DetachedSourceTest, DecodesEveryHeaderFormTheSameWhateverTheReadsCut) {
  const ServerStream stream = mixedServerStream();
  feed(stream.bytes);
  EXPECT_EQ(media.events, stream.expected);
  EXPECT_EQ(source->incomingChunkSize(), 200u);
  EXPECT_TRUE(log.contains("::Stream 1 is started"));
  EXPECT_TRUE(log.contains("::Get original stream timestamp delta: 1000"));
  EXPECT_FALSE(log.contains("ERR")) << log.all();

  // Each possible cut into two reads is tried, with a new source and sink each time, so that cuts
  // inside basic headers, extended timestamps and payloads are all met. The assertion ends the
  // test at the first bad cut and names its position.
  for (size_t split = 1; split < stream.bytes.size(); ++split) {
    RecordingMedia cut;
    auto fresh = std::make_shared<RTMPSource>(io);
    fresh->startDetached(&cut);
    fresh->receive(reinterpret_cast<const uint8_t*>(stream.bytes.data()), split);
    fresh->receive(reinterpret_cast<const uint8_t*>(stream.bytes.data()) + split, stream.bytes.size() - split);
    ASSERT_EQ(cut.events, stream.expected) << "split at " << split;
  }
  RecordingMedia trickle;
  auto byByte = std::make_shared<RTMPSource>(io);
  byByte->startDetached(&trickle);
  // The address is that of a loop variable that is gone after the step, so this also relies on
  // receive keeping a copy of the byte and not the pointer.
  for (char c : stream.bytes) byByte->receive(reinterpret_cast<const uint8_t*>(&c), 1);
  EXPECT_EQ(trickle.events, stream.expected);
}

// A sink may keep the payload buffer it is handed. The source must then continue with another
// buffer, or the next message on the same chunk stream would overwrite the kept one; hence the
// first buffer is read again after the second message was decoded.
TEST_F(DetachedSourceTest, SharedPayloadsLeaveWithTheirBufferAndTheStreamTakesAFreshOne) {
  media.shared = true;
  feed(bytes::message(4, 8, 1, 10, "first") + bytes::message(4, 8, 1, 20, "second"));
  ASSERT_EQ(media.kept.size(), 2u);
  EXPECT_NE(media.kept[0], media.kept[1]);
  EXPECT_EQ(std::string(media.kept[0]->begin(), media.kept[0]->end()), "first");
  MediaEvent expected = payloadEvent(1, 20, "second");
  expected.shared = true;
  EXPECT_EQ(media.events.back(), expected);
}

TEST_F(DetachedSourceTest, AMessageRestartedBeforeItsEndIsDroppedAndDecodingGoesOn) {
  const std::string full = pattern(300, 1);
  // Announces 300 bytes but delivers a single chunk of 128, the size in force until the server
  // sets another. 300 - 128 = 172 bytes are still due when the next header arrives.
  feed(bytes::chunkHeader(0, 6, 0, 300, 9, 1) + full.substr(0, 128));
  // A new full header on chunk stream 6 cuts the open message off. The old 128 bytes are still in
  // the buffer, so it ends up with 128 + 5 = 133 bytes where 5 are expected, and the new message
  // is dropped along with the old one. Only the message after it is delivered.
  feed(bytes::message(6, 9, 1, 40, "short"));
  EXPECT_TRUE(log.contains("WRN RTMP_IMPL("));
  EXPECT_TRUE(log.contains("::Begin a new packet has 5 bytes with still 172 bytes left!"));
  EXPECT_TRUE(log.contains("::WRONG buffer size! expect 5 but have 133"));
  feed(bytes::message(6, 9, 1, 80, "next"));
  EXPECT_EQ(media.events, (std::vector<MediaEvent>{payloadEvent(0, 80, "next")}));
}

TEST_F(DetachedSourceTest, AnAbortedMessageLeavesNothingBehind) {
  feed(bytes::chunkHeader(0, 6, 0, 300, 9, 1) + pattern(128, 1));
  // Unlike a bare restart, an abort empties the buffer of the chunk stream, so the next message
  // there is complete by itself and is delivered rather than dropped.
  feed(bytes::abort(6) + bytes::message(6, 9, 1, 40, "whole"));
  EXPECT_EQ(media.events, (std::vector<MediaEvent>{payloadEvent(0, 40, "whole")}));
  EXPECT_FALSE(log.contains("WRONG buffer size")) << log.all();
}

TEST_F(DetachedSourceTest, ServerInputBeyondTheLimitsDisconnects) {
  struct Row {
    const char* name;
    std::string input;
    const char* reason;
  };
  std::string manyStreams;
  // The bound is inclusive, so this makes one chunk stream more than the limit allows. Each
  // message is complete, so the messages ahead of the last are valid and can reach the sink.
  for (uint32_t id = 64; id <= 64 + rtmp::kMaxHighChunkStreams; ++id) manyStreams += bytes::message(id, 8, 1, 0, "a");
  const Row rows[] = {
      {"chunk size 0", bytes::setChunkSize(0), "chunk size 0 out of range"},
      {"chunk size 2^31", bytes::setChunkSize(0x80000000u), "chunk size 2147483648 out of range"},
      {"short chunk size", bytes::message(2, 1, 0, 0, "ab"), "Set Chunk Size without its size"},
      {"long message", bytes::chunkHeader(0, 4, 0, rtmp::kMaxMessageLength + 1, 9, 1), "is longer than 8388608"},
      {"many chunk streams", manyStreams, "more than 64 chunk streams above id 63"},
      {"fmt 1 first", bytes::chunkHeader(1, 9, 0, 4, 9) + "abcd", "before its first full header"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log.clear();
    RecordingMedia sink;
    auto fresh = std::make_shared<RTMPSource>(io);
    fresh->startDetached(&sink);
    fresh->receive(reinterpret_cast<const uint8_t*>(row.input.data()), row.input.size());
    // One error line per connection: the first violation ends decoding, and the rest of the input
    // must not report another.
    EXPECT_EQ(log.count(std::string("ERR protocol::cdn::RTMPSource(")), 1) << log.all();
    EXPECT_TRUE(log.contains("::Stream packet decoding fail, disconnect: ")) << log.all();
    EXPECT_TRUE(log.contains(row.reason)) << log.all();
    const std::string after = bytes::message(4, 8, 1, 0, "after");
    fresh->receive(reinterpret_cast<const uint8_t*>(after.data()), after.size());
    // Bytes that arrive after the disconnect must not be decoded. The row with many chunk streams
    // is exempt because audio from before the limit may already be in the sink.
    EXPECT_TRUE(sink.payloads(1).empty() || row.input == manyStreams);
  }
  // Unfinished messages of one connection hold at most their budget.
  log.clear();
  const std::string mebibyte = pattern(1 << 20, 3);
  feed(bytes::setChunkSize(1 << 20));
  // Three chunk streams take turns, each having announced a message of 8 MiB, and each pass adds 1
  // MiB. No message is complete before its eighth chunk, on the 22nd pass, so the bytes only pile
  // up until the budget ends the connection. Every single message stays within the length limit;
  // it is their sum that is refused.
  for (int i = 0; i < 24 && !log.contains("disconnect"); ++i) {
    const uint32_t id = 3 + i % 3;
    // The first three passes open the messages with full headers. Later ones send only a fmt 3
    // basic header, which continues the open message; another full header would restart it.
    feed((i < 3 ? bytes::chunkHeader(0, id, 0, rtmp::kMaxMessageLength, 9, 1) : bytes::basicHeader(3, id)) +
         mebibyte);
  }
  EXPECT_TRUE(log.contains("::Stream packet decoding fail, disconnect: unfinished messages would hold more than"))
      << log.all();
}

TEST_F(DetachedSourceTest, UserControlEvents) {
  struct Row {
    std::string payload;
    const char* line;  // nullptr: nothing logged
  };
  // A payload is a two-byte event type and then its value. The short rows cut the value, or leave
  // it out, for events that need one. Each row can check one piece of text, so the one-byte
  // payload is listed twice, for its level and for its message.
  const Row rows[] = {
      {bytes::u16(0) + bytes::u32(1), "INF protocol::cdn::RTMPSource("},
      {bytes::u16(1) + bytes::u32(1), "::Stream 1 is ended"},
      {bytes::u16(2) + bytes::u32(3), "::Stream 3 is dry"},
      {bytes::u16(4) + bytes::u32(1), "::Stream 1 is recorded"},
      {bytes::u16(0) + bytes::u16(1), "::User control packet 0 has too small size and could not be recognized"},
      {bytes::u16(6) + bytes::u16(1), "::User control packet 6 has too small size and could not be recognized"},
      {bytes::u16(70) + bytes::u16(5), "::User control packet 70 has too small size and could not be recognized"},
      {bytes::u16(72), "::User control packet 72 has too small size and could not be recognized"},
      {"\x01", "ERR protocol::cdn::RTMPSource("},
      {"\x01", "::Wrong user control packet"},
      {bytes::u16(99), "::Unknown event type 99"},
      {bytes::u16(7) + bytes::u32(5), nullptr},
      {bytes::u16(31), nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line == nullptr ? "silent" : row.line);
    log.clear();
    feed(bytes::message(2, 4, 0, 0, row.payload));
    if (row.line == nullptr) {
      // A silent row must log nothing at all, not merely lack a warning.
      EXPECT_TRUE(log.lines().empty()) << log.all();
    } else {
      EXPECT_TRUE(log.contains(row.line)) << log.all();
    }
  }
}

TEST_F(DetachedSourceTest, SubStreamRangesNameTheSubStreamOfEachPayload) {
  media.subStreams = true;
  // This range names the higher id first, and the one at the end of the test the lower id first;
  // both are accepted. Ids 5 to 10 are 10 - 5 + 1 = 6 sub-streams, so the six lowest bits of the
  // mask are set: 0x3F.
  feed(bytes::userControl(70, bytes::u16(10) + bytes::u16(5)));
  EXPECT_TRUE(log.contains("::Chunk stream ID specified for substream: 10 - 5"));
  EXPECT_EQ(source->subStreamMask(), 0x003F);
  feed(bytes::message(4, 8, 1, 0, "a") + bytes::message(7, 8, 1, 0, "b") + bytes::message(10, 9, 1, 0, "c"));
  // A range past id 63 is refused: the earlier one stays.
  feed(bytes::userControl(70, bytes::u16(5) + bytes::u16(64)));
  feed(bytes::message(7, 8, 1, 0, "d"));
  std::vector<MediaEvent> counts = media.ofKind(MediaEvent::kSubStreams);
  // The refused range also leads to an announcement, with the count of 6 that is still in force,
  // so the sink hears twice.
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].count, 6u);
  EXPECT_EQ(counts[1].count, 6u);
  const std::vector<MediaEvent> payloads = media.ofKind(MediaEvent::kPayload);
  ASSERT_EQ(payloads.size(), 4u);
  // The index is the chunk stream id minus the lower end of the range: 7 - 5 = 2 and 10 - 5 = 5.
  // Chunk stream 4 lies below the range, so its payload belongs to no sub-stream.
  EXPECT_EQ(payloads[0].subStream, kNoSubStream);
  EXPECT_EQ(payloads[1].subStream, 2u);
  EXPECT_EQ(payloads[2].subStream, 5u);
  EXPECT_EQ(payloads[3].subStream, 2u);

  // Clears bit 2: 0x3F without 0x04 is 0x3B. Clearing it again changes nothing, and index 16 is
  // ignored because the mask has only the bits 0 to 15.
  source->updateSubStreamMask(2, true);
  EXPECT_EQ(source->subStreamMask(), 0x003B);
  EXPECT_TRUE(log.contains("::Substream mask is updated to : 0x3B"));
  source->updateSubStreamMask(2, true);
  source->updateSubStreamMask(16, false);
  EXPECT_EQ(source->subStreamMask(), 0x003B);
  source->updateSubStreamMask(2, false);
  EXPECT_EQ(source->subStreamMask(), 0x003F);

  // Thirty-two sub-streams set all sixteen bits of the mask.
  feed(bytes::userControl(70, bytes::u16(0) + bytes::u16(31)));
  EXPECT_EQ(media.ofKind(MediaEvent::kSubStreams).back().count, 32u);
  EXPECT_EQ(source->subStreamMask(), 0xFFFF);
}

// The sink here keeps its default of not taking sub-streams. The range is then dropped: no count
// is recorded, and the payload on chunk stream 7, though inside the range, arrives as an ordinary
// one.
TEST_F(DetachedSourceTest, AMediumWithoutSubStreamsTurnsTheModeOff) {
  feed(bytes::userControl(70, bytes::u16(10) + bytes::u16(5)) + bytes::message(7, 8, 1, 0, "b"));
  EXPECT_TRUE(media.ofKind(MediaEvent::kSubStreams).empty());
  EXPECT_EQ(media.events, (std::vector<MediaEvent>{payloadEvent(1, 0, "b")}));
}

TEST_F(DetachedSourceTest, DataMessagesDeliverOnlyOnMetaData) {
  const std::string values = bytes::amfEcmaArray({{"width", bytes::amfNumber(640)}});
  feed(bytes::message(5, 18, 1, 0, bytes::amfString("onMetaData") + values));
  // Only the first string decides. The message names @setDataFrame, so it is logged and not
  // delivered, even though "onMetaData" and its values follow inside it.
  feed(bytes::message(5, 18, 1, 0, bytes::amfString("@setDataFrame") + bytes::amfString("onMetaData") + values));
  feed(bytes::message(5, 18, 1, 0, bytes::amfNumber(1)));
  feed(bytes::message(5, 18, 1, 0, "\x02\x00\x10on"));
  ASSERT_EQ(media.ofKind(MediaEvent::kMeta).size(), 1u);
  EXPECT_EQ(media.events[0].bytes, values);
  EXPECT_TRUE(log.contains("::Send method: @setDataFrame"));
  EXPECT_TRUE(log.contains("::AMF decode failure: AMF type unmatch"));
  EXPECT_TRUE(log.contains("::Possible AMF decode failure: Reader overbound"));
  // Other kinds are only logged.
  feed(bytes::message(3, 15, 0, 0, "x") + bytes::message(3, 22, 0, 0, "x") + bytes::message(3, 99, 0, 0, "x"));
  EXPECT_TRUE(log.contains("INF protocol::cdn::RTMPSource(") && log.contains("::Ignore AMF3 data message"));
  EXPECT_TRUE(log.contains("WRN protocol::cdn::RTMPSource(") && log.contains("::Ignore Flash Video message"));
  EXPECT_TRUE(log.contains("TRC protocol::cdn::RTMPSource(") && log.contains("::Ignore unknown message type: 99"));
}

TEST_F(DetachedSourceTest, CommandsOtherThanResultsAreOnlyLogged) {
  // This status has a code but no level, and the command fed next is still decoded, so it did not
  // end the source. The status in the fixture test below, with the level "error", does.
  feed(bytes::command(bytes::amfString("onStatus") + bytes::amfNumber(0) + bytes::amfNull() +
                      bytes::amfObject({{"code", bytes::amfString("NetStream.Play.StreamNotFound")}})));
  EXPECT_TRUE(log.contains("::Get invoke onStatus"));
  // No command of this source waits for an answer, so a result for transaction 4 matches nothing.
  // It is reported as an error but does not end decoding.
  feed(bytes::command(bytes::amfString("_result") + bytes::amfNumber(4)));
  EXPECT_TRUE(log.contains("ERR protocol::cdn::RTMPSource(") && log.contains("::Get unready callback: 4"));
  EXPECT_TRUE(media.events.empty());
}

TEST_F(DetachedSourceTest, AMediaThatLeavesStopsTheSource) {
  source->setMedia(nullptr);
  feed(bytes::message(4, 8, 1, 0, "a"));
  EXPECT_TRUE(log.contains("::Media has become NULL"));
  // Giving the sink back does not revive the source. The read that found no media stopped it for
  // good, so the second message must not arrive either.
  source->setMedia(&media);
  feed(bytes::message(4, 8, 1, 0, "a"));
  EXPECT_TRUE(media.events.empty());
}

// ---------------------------------------------------------------------------
// Against the scripted source on 127.0.0.1.

class FixtureSourceTest : public ::testing::Test {
 protected:
  bool runUntil(const std::function<bool()>& done) { return core::common::runUntil(io, done); }
  void start(const std::string& path) { startUrl(fixture.url(path)); }
  // Makes a new source for each connection, as one cannot be started twice. The handler is set
  // before init so that no end can be missed. The assertion leaves only this helper when it fails,
  // not the test that called it.
  void startUrl(const std::string& url) {
    ends = 0;
    source = std::make_shared<RTMPSource>(io);
    source->setEndHandler([this] { ++ends; });
    ASSERT_TRUE(source->init(&media, url));
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(fixture.port()); }
  // Takes the announced channels as the sign that createStream succeeded. The event stays in the
  // sink, so a test that starts a second connection must clear the events first, or this is true
  // at once.
  bool playing() const { return !media.ofKind(MediaEvent::kChannels).empty(); }
  std::vector<testing_support::RtmpClientMessage> userControls() const {
    std::vector<testing_support::RtmpClientMessage> out;
    for (const auto& message : fixture.messages())
      if (message.typeId == 4) out.push_back(message);
    return out;
  }

  testing_support::LogCapture log;
  testing_support::RtmpFixture fixture;
  boost::asio::io_context io;
  RecordingMedia media;
  std::shared_ptr<RTMPSource> source;
  int ends = 0;  // calls of the end handler
};

TEST_F(FixtureSourceTest, HandshakesConnectsCreatesTheStreamAndPlays) {
  testing_support::RtmpFixture::Script script;
  // The answer names stream 7 rather than 1, so the checks on "play" and "pause" below show that
  // the client uses the id it was given and not a fixed one.
  script.createStreamReply = bytes::createStreamResult(7);
  script.afterPlay = bytes::message(4, 8, 7, 33, "audio");
  fixture.setScript(script);
  start("/live/abc?debuglink=1");
  ASSERT_TRUE(runUntil([&] { return !media.payloads(1).empty(); })) << log.all();

  // One version byte, 3, and 1536 zero bytes. The client's last handshake part must then repeat
  // what the server sent as S1.
  EXPECT_EQ(fixture.c0c1(), "\x03" + std::string(1536, '\0'));
  EXPECT_EQ(fixture.c2(), fixture.s1());
  const std::string tcUrl = fixture.url("/live/abc?debuglink=1");
  const std::vector<testing_support::RtmpClientMessage> sent = fixture.messages();
  // The full sequence is "connect", a type 5 message, "createStream" and "play". Their order is
  // part of the check.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].command, "connect");
  EXPECT_EQ(sent[0].chunkStreamId, 3u);
  // The first path segment becomes "app", while "tcUrl" keeps the whole URL with its query. The
  // transaction number is 1 here and 2 for "createStream"; "play" carries 0.
  EXPECT_EQ(sent[0].payload,
            bytes::amfString("connect") + bytes::amfNumber(1) +
                bytes::amfObject({{"app", bytes::amfString("live")},
                                  {"flashVer", bytes::amfString("WIN 11,5,502,135")},
                                  {"swfUrl", bytes::amfUndefined()},
                                  {"tcUrl", bytes::amfString(tcUrl)},
                                  {"fpad", bytes::amfBool(false)},
                                  {"capabilities", bytes::amfNumber(15)},
                                  {"videoFunction", bytes::amfNumber(1)},
                                  {"objectEncoding", bytes::amfNumber(0)}}));
  EXPECT_EQ(sent[1].typeId, 5);
  EXPECT_EQ(sent[1].chunkStreamId, 2u);
  EXPECT_EQ(sent[1].payload, bytes::u32(2500000));
  EXPECT_EQ(sent[2].payload, bytes::amfString("createStream") + bytes::amfNumber(2) + bytes::amfNull());
  EXPECT_EQ(sent[3].chunkStreamId, 8u);
  EXPECT_EQ(sent[3].streamId, 7u);
  EXPECT_EQ(sent[3].payload, bytes::amfString("play") + bytes::amfNumber(0) + bytes::amfNull() +
                                 bytes::amfString("abc?debuglink=1") + bytes::amfNumber(-2));
  for (const auto& message : sent) EXPECT_EQ(message.timestamp, 0u);
  EXPECT_EQ(source->playStreamId(), 7);
  EXPECT_TRUE(log.contains("::RTMP connect finished: NetConnection.Connect.Success"));
  EXPECT_TRUE(log.contains("::RTMP create stream: 7"));

  ASSERT_FALSE(media.events.empty());
  EXPECT_EQ(media.events[0].kind, MediaEvent::kChannels);
  EXPECT_EQ(media.events[0].types, (std::vector<uint32_t>{0, 64}));
  EXPECT_EQ(media.events.back(), payloadEvent(1, 33, "audio"));

  // A ping is answered with its bytes; a sub-stream range with the mask.
  media.subStreams = true;
  ASSERT_TRUE(fixture.send(bytes::userControl(6, "\x12\x34\x56\x78") +
                           bytes::userControl(70, bytes::u16(10) + bytes::u16(5))));
  ASSERT_TRUE(runUntil([&] { return userControls().size() == 2; })) << log.all();
  // The answer to event 6 is event 7 with the same four bytes. The mask goes out as event 71 in a
  // 32-bit value: six sub-streams give 0x3F.
  EXPECT_EQ(userControls()[0].payload, bytes::u16(7) + "\x12\x34\x56\x78");
  EXPECT_EQ(userControls()[1].payload, bytes::u16(71) + bytes::u32(0x3F));
  EXPECT_EQ(userControls()[1].chunkStreamId, 2u);

  source->pause(true);
  source->pause(false);
  ASSERT_TRUE(runUntil([&] { return fixture.commands("pause").size() == 2; }));
  EXPECT_EQ(fixture.commands("pause")[0].payload, bytes::amfString("pause") + bytes::amfNumber(0) + bytes::amfNull() +
                                                      bytes::amfBool(true) + bytes::amfNumber(0));
  EXPECT_EQ(fixture.commands("pause")[1].streamId, 7u);
  EXPECT_TRUE(log.contains("::Pause the stream"));
  EXPECT_TRUE(log.contains("::Resume the stream"));
  EXPECT_TRUE(source->isConnected());
}

TEST_F(FixtureSourceTest, FirstChunksArrivingWithTheHandshakeAndLargeMessagesCutAcrossReads) {
  testing_support::RtmpFixture::Script script;
  // The new chunk size arrives together with the end of the handshake, and the replies that follow
  // are already cut at 4096. Bytes read beyond the handshake must therefore be decoded and not
  // thrown away.
  script.afterHandshake = bytes::setChunkSize(4096);
  script.connectReply = bytes::connectResult(4096);
  script.createStreamReply = bytes::createStreamResult(1, 4096);
  const std::string big = pattern(300000, 9);
  // At 4096 bytes a chunk, the 300000 bytes take 74 chunks, the last of 992 bytes. "tail" is sent
  // behind them, so once it has arrived the large message must have been delivered too.
  script.afterPlay = bytes::message(6, 9, 1, 40, big, 4096) + bytes::message(4, 8, 1, 41, "tail", 4096);
  fixture.setScript(script);
  start("/live/big");
  ASSERT_TRUE(runUntil([&] { return media.payloads(1).size() == 1; })) << log.all();
  ASSERT_EQ(media.payloads(0).size(), 1u);
  EXPECT_TRUE(media.payloads(0)[0].bytes == big);
  EXPECT_EQ(source->incomingChunkSize(), 4096u);
}

TEST_F(FixtureSourceTest, AnUnexpectedTransactionIsLoggedAndTheSourceKeepsWaiting) {
  testing_support::RtmpFixture::Script script;
  // The client waits for transaction 2, so the result for 3 with stream id 9 must be passed over.
  // The right answer follows, and the id of 1 at the end shows that the 9 was not taken.
  script.createStreamReply = bytes::command(bytes::amfString("_result") + bytes::amfNumber(3) + bytes::amfNull() +
                                            bytes::amfNumber(9)) +
                             bytes::createStreamResult(1);
  fixture.setScript(script);
  start("/live/abc");
  ASSERT_TRUE(runUntil([&] { return playing(); })) << log.all();
  EXPECT_TRUE(log.contains("::Get unready callback: 3"));
  EXPECT_EQ(source->playStreamId(), 1);
}

TEST_F(FixtureSourceTest, FailuresBeforePlayingCloseTheConnection) {
  struct Row {
    const char* name;
    std::function<void(testing_support::RtmpFixture::Script&)> change;
    const char* line;
    size_t sent;          // messages the client sent
    const char* problem;  // before the server's address
  };
  const std::string statusNotFound =
      bytes::command(bytes::amfString("onStatus") + bytes::amfNumber(0) + bytes::amfNull() +
                     bytes::amfObject({{"level", bytes::amfString("error")},
                                       {"code", bytes::amfString("NetStream.Play.StreamNotFound")}}));
  // The counts show how far the client got: none before a good handshake, 2 once "connect" and the
  // type 5 message are out, 3 with "createStream" and 4 with "play".
  const Row rows[] = {
      {"handshake", [](auto& s) { s.s0 = 6; }, "::RTMP handshake Fail", 0, "answer that is not RTMP from "},
      // An HTTP server's answer to the handshake: its first byte tells.
      {"an HTTP answer", [](auto& s) { s.s0 = 'H'; }, "::RTMP handshake Fail", 0, "answer that is not RTMP from "},
      {"connect refused",
       [](auto& s) {
         s.connectReply = bytes::command(bytes::amfString("_error") + bytes::amfNumber(1) + bytes::amfNull() +
                                         bytes::amfObject({{"code", bytes::amfString("NetConnection.Connect.Rejected")}}));
       },
       "::RTMP connect fail", 2, "RTMP connect refused by "},
      {"connect unreadable",
       [](auto& s) { s.connectReply = bytes::command(bytes::amfString("_result") + bytes::amfNumber(1) + "\x03"); },
       "AMF decode failure: ", 2, "RTMP connect failed at "},
      {"createStream refused",
       [](auto& s) { s.createStreamReply = bytes::command(bytes::amfString("_error") + bytes::amfNumber(2)); },
       "::RTMP creastream fail", 3, "RTMP createStream refused by "},
      {"stream not found", [&](auto& s) { s.afterPlay = statusNotFound; }, "NetStream.Play.StreamNotFound", 4,
       "stream abc refused by "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log.clear();
    testing_support::RtmpFixture::Script script;
    row.change(script);
    fixture.setScript(script);
    // The fixture collects messages over all connections, so each row counts from where the one
    // before it stopped.
    const size_t before = fixture.messages().size();
    start("/live/abc");
    ASSERT_TRUE(runUntil([&] { return log.contains(row.line) && ends == 1; })) << log.all();
    EXPECT_FALSE(source->isConnected());
    if (std::string(row.name) == "connect refused") {
      EXPECT_TRUE(log.contains("::RTMP connect finished: NetConnection.Connect.Rejected"));
    }
    // Checks only that the text begins this way; what follows the address, such as a reason, is
    // left open.
    EXPECT_EQ(source->problem().rfind(row.problem + server(), 0), 0u) << source->problem();
    // The sink is not cleared between rows, and the last row gets as far as "play", which can
    // leave the channels event behind. A row added after it would need cleared events for this
    // check to hold.
    if (std::string(row.name) != "stream not found") {
      EXPECT_FALSE(playing());
    }
    // Give the fixture time to record what did arrive.
    ASSERT_TRUE(runUntil([&] { return fixture.messages().size() - before >= row.sent; }));
    EXPECT_EQ(fixture.messages().size() - before, row.sent);
  }
}

TEST_F(FixtureSourceTest, PauseBeforeTheStreamExistsSendsNothing) {
  testing_support::RtmpFixture::Script script;
  // Without a reply to "createStream" the client stays in the state before a stream id exists,
  // until the test sends the answer itself further down.
  script.createStreamReply.clear();
  fixture.setScript(script);
  start("/live/abc");
  ASSERT_TRUE(runUntil([&] { return !fixture.commands("createStream").empty(); }));
  source->pause(true);
  EXPECT_TRUE(log.contains("::Pause is called without avaiable stream"));
  ASSERT_TRUE(fixture.send(bytes::createStreamResult(1)));
  ASSERT_TRUE(runUntil([&] { return playing(); }));
  // The refused pause was dropped, not queued: it is not sent later when the stream exists.
  EXPECT_TRUE(fixture.commands("pause").empty());
}

// While the source delivers nothing it names what it waits for; once the
// server ends the connection, why, and the end handler hears of it once.
TEST_F(FixtureSourceTest, WhatTheSourceWaitsForAndALostConnection) {
  start("/live/abc?debuglink=1");
  ASSERT_TRUE(runUntil([&] { return playing(); }));
  // The name shown to a player is the stream without its query, although "play" sends the query
  // along.
  EXPECT_EQ(source->problem(), "no stream abc from " + server() + " yet (no publisher?)");
  ASSERT_TRUE(fixture.send(bytes::metaData({{"width", bytes::amfNumber(320)}})));
  ASSERT_TRUE(runUntil([&] { return !media.ofKind(MediaEvent::kMeta).empty(); }));
  EXPECT_EQ(source->problem(), "metadata but no media of stream abc from " + server() + " yet");
  ASSERT_TRUE(fixture.send(bytes::message(4, 8, 1, 0, "a")));
  ASSERT_TRUE(runUntil([&] { return !media.payloads(1).empty(); }));
  EXPECT_EQ(source->problem(), "");
  EXPECT_EQ(ends, 0);

  fixture.closeConnection();
  ASSERT_TRUE(runUntil([&] { return !source->isConnected() && ends == 1; }));
  EXPECT_TRUE(log.contains("ERR protocol::cdn::RTMPSource(") && log.contains("::Stream session fail: "));
  EXPECT_EQ(source->problem(), "connection closed by " + server());
  // Closed by its owner while it plays: no end is reported, also by the
  // reads and writes the close cuts short (each holds the source until its
  // handler ran).
  media.events.clear();
  // The events were cleared just before, so playing() now speaks of this connection and not of the
  // one the server closed.
  start("/live/abc");
  ASSERT_TRUE(runUntil([&] { return playing(); }));
  source->close();
  // Pending completions each hold the source, so a count of 1 means that the last of them has run
  // and only the test still owns it.
  ASSERT_TRUE(runUntil([&] { return source.use_count() == 1; }));
  // An io_context that ran out of work stays stopped until it is restarted, and poll would then
  // run nothing. An end handler posted by mistake would go unnoticed.
  io.restart();
  io.poll();  // and what they posted
  EXPECT_EQ(ends, 0);
}

TEST_F(FixtureSourceTest, ASourceThatCannotConnectNamesWhy) {
  // The first row needs an address that answers but has no listener on the port. The second uses
  // the top-level domain "invalid", which is reserved and never resolves.
  const testing_support::ClosedTcpPort closed;
  const std::string refused = "127.0.0.1:" + std::to_string(closed.port());
  const struct {
    std::string url;
    std::string problem;
    const char* line;
  } rows[] = {
      {"rtmp://" + refused + "/live/abc", "connection refused by " + refused, "::Stream host connect failed: "},
      {"rtmp://stream.nosuch.invalid/live/abc", "host name stream.nosuch.invalid not found",
       "::Stream host resolve failed: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    startUrl(row.url);
    ASSERT_TRUE(runUntil([&] { return log.contains(row.line) && ends == 1; })) << log.all();
    EXPECT_FALSE(source->isConnected());
    EXPECT_EQ(source->problem(), row.problem);
  }
}

TEST_F(FixtureSourceTest, ASourceWhoseMediaLeftClosesAtItsNextRead) {
  start("/live/abc");
  ASSERT_TRUE(runUntil([&] { return playing(); }));
  EXPECT_EQ(source->setMedia(nullptr), &media);
  // Taking the sink away closes nothing by itself. The source notices at its next read, so the
  // server has to send something before the connection ends.
  ASSERT_TRUE(fixture.send(bytes::message(4, 8, 1, 0, "a")));
  ASSERT_TRUE(runUntil([&] { return !source->isConnected(); }));
  EXPECT_TRUE(log.contains("::Media has become NULL"));
  EXPECT_TRUE(media.payloads(1).empty());
}

// Both refusals happen inside init, before anything is resolved or connected, so the event loop is
// never run here.
TEST(RTMPSourceInitTest, RefusesANullMediaAndOtherSchemes) {
  testing_support::LogCapture log;
  boost::asio::io_context io;
  RecordingMedia media;
  auto source = std::make_shared<RTMPSource>(io);
  EXPECT_FALSE(source->init(nullptr, "rtmp://127.0.0.1/live/a"));
  EXPECT_TRUE(log.contains("ERR protocol::cdn::RTMPSource(") && log.contains("::Media is NULL"));
  EXPECT_FALSE(source->init(&media, "http://127.0.0.1/live/a"));
  EXPECT_TRUE(log.contains("::Init with url: http://127.0.0.1/live/a"));
  EXPECT_TRUE(log.contains("::Unsupport protocol http"));
  EXPECT_FALSE(source->isConnected());
}

}  // namespace
}  // namespace protocol::cdn

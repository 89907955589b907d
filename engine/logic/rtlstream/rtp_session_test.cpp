// The RTP output: packets of FLV tag bodies fed through the fan-out, read
// from UDP sockets of the test on 127.0.0.1, and the RTP port table.
#include "engine/logic/rtlstream/rtp_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/timer.h"
#include "engine/core/media/media_test_util.h"
#include "engine/logic/rtlstream/multi_media_adapter.h"
#include "engine/logic/rtlstream/rtlstream_test_util.h"
#include "engine/logic/rtlstream/rtp_test_util.h"
#include "testing/log_capture.h"

namespace core::entrance::rtl {
namespace {

using core::media::test::byteText;
using test::nal;
using test::readU32;
using test::Receiver;
using test::RtpPacket;

// Tests push tags into the adapter and then read the receivers' sockets. A session sends inside
// the push, so the packets are already queued and no test here has to run io. The members' order
// matters: io is built before the receivers, whose sockets are constructed on it, and is destroyed
// after them.
class RtpSessionTest : public ::testing::Test {
 protected:
  RtpSessionTest() : videoRtp(io), videoRtcp(io), audioRtp(io), audioRtcp(io) {
    // The port table is shared by the whole process, so its range has to be set before the first
    // openPorts. Later fixtures find the same range already in place, which also counts as
    // success.
    EXPECT_TRUE(test::useTestPortRange());
  }

  // Channel 0 is video and channel 1 audio, matching the channels startStream sets up. The session
  // is not yet attached: the test adds it as a sink through a raw pointer, so it has to be removed
  // from the adapter before the unique_ptr frees it.
  std::unique_ptr<RTPSession> session() {
    auto made = std::make_unique<RTPSession>(io);
    EXPECT_TRUE(made->openPorts(boost::asio::ip::make_address("127.0.0.1")));
    made->setDestination(0, videoRtp.endpoint(), videoRtcp.endpoint());
    made->setDestination(1, audioRtp.endpoint(), audioRtcp.endpoint());
    return made;
  }
  // The stream's tracks, metadata and sequence headers.
  void startStream() {
    // Channels, metadata and both sequence headers go in ahead of any frame. The parameter sets
    // that sessions send before a key frame come from the AVC sequence header pushed here.
    logic::rtlstream::test::setStreamChannels(adapter);
    logic::rtlstream::test::giveMeta(adapter, logic::rtlstream::test::metadataValues(7, 10));
    logic::rtlstream::test::pushTag(adapter, 0, 0, logic::rtlstream::test::avcSequenceHeaderTag());
    logic::rtlstream::test::pushTag(adapter, 1, 0, logic::rtlstream::test::aacSequenceHeaderTag());
  }
  // The cts is an offset in milliseconds from the tag's timestamp to the presentation time, and
  // the RTP timestamp includes it.
  void video(uint32_t timestamp, bool key, int32_t cts, const std::vector<std::string>& units) {
    logic::rtlstream::test::pushTag(adapter, 0, timestamp, logic::rtlstream::test::avcFrameTag(key, cts, units));
  }
  void audio(uint32_t timestamp, const std::string& raw) {
    logic::rtlstream::test::pushTag(adapter, 1, timestamp, logic::rtlstream::test::aacFrameTag(raw));
  }

  testing_support::LogCapture log;
  boost::asio::io_context io;
  logic::rtlstream::RTMPSourceForMultiMediaAdapter adapter;
  Receiver videoRtp;
  Receiver videoRtcp;
  Receiver audioRtp;
  Receiver audioRtcp;
};

TEST_F(RtpSessionTest, VideoGoesAsSingleNalUnitsFromAKeyFrameWithTheParameterSetsFirst) {
  startStream();
  const std::unique_ptr<RTPSession> rtp = session();
  adapter.addSink(rtp.get());
  video(1000, false, 0, {nal(0x41)});  // no key frame yet: nothing
  EXPECT_TRUE(videoRtp.packets().empty());

  // The low five bits of a NAL header byte are its type: 0x09 is type 9, 0x65 type 5 and 0x41 type
  // 1.
  video(1040, true, 40, {nal(0x09, 2), nal(0x65, 300)});
  video(1080, false, 80, {nal(0x41, 50)});
  const std::vector<RtpPacket> packets = videoRtp.packets();
  ASSERT_EQ(packets.size(), 5u);
  // Types 7 and 8 are the parameter sets, which the session puts ahead of the key frame's own
  // units 9 and 5. The second frame adds only type 1.
  const uint8_t types[] = {7, 8, 9, 5, 1};
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packets[i].payloadType, RTPSession::kVideoPayloadType);
    EXPECT_EQ(packets[i].nalType(), types[i]);
    EXPECT_EQ(packets[i].ssrc, packets[0].ssrc);
    // The cast keeps the comparison right when the 16-bit sequence number wraps from 65535 to 0
    // between two packets.
    EXPECT_EQ(packets[i].sequence, static_cast<uint16_t>(packets[0].sequence + i));
    // The marker closes a frame, not a NAL unit: packet 3 ends the key frame with its parameter
    // sets, and packet 4 is a frame by itself.
    EXPECT_EQ(packets[i].marker, i == 3 || i == 4);
  }
  // The parameter sets of the decoder configuration record, whole.
  EXPECT_EQ(packets[0].payload, byteText({0x67, 0x64, 0x00, 0x1F}));
  EXPECT_EQ(packets[1].payload, byteText({0x68, 0xEE, 0x3C}));
  EXPECT_EQ(packets[3].payload, nal(0x65, 300));
  // 90 kHz presentation times from the key frame on.
  EXPECT_EQ(packets[0].timestamp, 40u * 90);
  // Times count from the key frame's tag at 1040 ms, without its cts. This frame is shown at 1080
  // + 80 = 1160 ms, which is 120 ms later, or 10,800 ticks.
  EXPECT_EQ(packets[4].timestamp, (40u + 80u) * 90);
  EXPECT_EQ(rtp->packetsSent(0), 5u);

  // A sender report of the video's SSRC followed its first packet.
  const std::vector<std::string> reports = videoRtcp.drain();
  ASSERT_EQ(reports.size(), 1u);
  // A sender report without report blocks has 8 bytes of header and SSRC, then 20 of sender info.
  // Its packet type is 200, and the RTP timestamp is at offset 16.
  ASSERT_EQ(reports[0].size(), 28u);
  EXPECT_EQ(static_cast<uint8_t>(reports[0][1]), 200);
  EXPECT_EQ(readU32(reports[0], 4), packets[0].ssrc);
  EXPECT_EQ(readU32(reports[0], 16), packets[0].timestamp);
  adapter.removeSink(rtp.get());
}

TEST_F(RtpSessionTest, AacGoesAsOneAccessUnitPerPacketAtTheSamplingRate) {
  startStream();
  const std::unique_ptr<RTPSession> rtp = session();
  adapter.addSink(rtp.get());
  audio(990, "early");  // audio waits for the first video key frame
  video(1000, true, 0, {nal(0x65)});
  const std::vector<RtpPacket> videoPackets = videoRtp.packets();
  ASSERT_FALSE(videoPackets.empty());
  // 371 needs both size bytes of the AU header: 371 >> 5 is 11 (0x0B), and the remaining 19
  // shifted left by 3 is 0x98.
  const std::string raw(371, 'a');
  audio(1100, raw);
  const std::vector<RtpPacket> packets = audioRtp.packets();
  // A single packet also shows that the early frame was dropped and not held back until the key
  // frame.
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].payloadType, RTPSession::kAudioPayloadType);
  EXPECT_TRUE(packets[0].marker);
  // 44,100 Hz: 100 ms after the key frame.
  EXPECT_EQ(packets[0].timestamp, 4410u);
  // AU-headers-length 16, then the 13-bit size and a 3-bit index of 0.
  EXPECT_EQ(packets[0].payload, byteText({0x00, 0x10, 371 >> 5, (371 & 0x1F) << 3}) + raw);
  EXPECT_NE(packets[0].ssrc, videoPackets[0].ssrc);
  EXPECT_EQ(audioRtcp.drain().size(), 1u);

  // A frame too large for one packet goes in fragments that each carry the
  // AU header of the whole frame; the last one has the marker.
  std::string large(3000, 'b');
  // The pattern repeats every 256 bytes, so a lost, shifted or swapped fragment changes the joined
  // bytes, which a constant fill could hide.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  audio(1123, large);
  // The size is that of the whole frame, not of the fragment: 3000 gives 0x5D and 0xC0 in each of
  // the three packets.
  const std::string auHeader = byteText({0x00, 0x10, 3000 >> 5, (3000 & 0x1F) << 3});
  std::string joined;
  const std::vector<std::string> datagrams = audioRtp.drain();
  // A payload holds at most 1,440 bytes, 4 of them the repeated AU header, so 3,000 bytes need
  // three packets of up to 1,436 each.
  ASSERT_EQ(datagrams.size(), 3u);
  for (size_t i = 0; i < datagrams.size(); ++i) {
    EXPECT_LE(datagrams[i].size(), RTPSession::kMaxPacketSize);
    const RtpPacket packet = test::parseRtp(datagrams[i]);
    EXPECT_EQ(packet.marker, i == 2);
    EXPECT_EQ(packet.timestamp, packets[0].timestamp + 1014u);  // 23 ms at 44,100 Hz
    EXPECT_EQ(packet.payload.substr(0, 4), auHeader);
    joined += packet.payload.substr(4);
  }
  EXPECT_EQ(joined, large);
  adapter.removeSink(rtp.get());
}

// NAL units that do not fit one packet go as FU-A fragmentation units: a
// receiver that joins the fragments gets every unit of the frame back whole
// (with its F and NRI bits), and no datagram is larger than a 1,500-byte
// path MTU takes over IPv6 (40-byte header) or IPv4.
TEST_F(RtpSessionTest, UnitsTooLargeForOnePacketGoAsFragmentationUnitsWithinThePathMtu) {
  startStream();
  const std::unique_ptr<RTPSession> rtp = session();
  adapter.addSink(rtp.get());
  // 1,500 - 40 - 8 - 12 leaves 1,440 bytes of payload, and a fragment carries 1,438 of the unit.
  const size_t max = RTPSession::kMaxPayload;
  const size_t fragment = max - 2;  // behind the FU indicator and FU header
  const std::string sps = byteText({0x67, 0x64, 0x00, 0x1F});
  const std::string pps = byteText({0x68, 0xEE, 0x3C});
  struct Row {
    const char* what;
    bool key;
    std::vector<std::string> units;
    size_t packets;
  };
  // A fragmented unit's header byte is not sent as data, since the FU indicator and FU header
  // carry its bits. So 70,000 bytes leave 69,999, or 49 fragments; 1,441 leave 1,440, or two; and
  // 3 * 1,438 + 1 fill three exactly, with no empty fourth. The key frame row has to stay first,
  // because the session sends nothing before one.
  const std::vector<Row> rows = {
      {"a key frame over 64 KB behind an SEI", true, {nal(0x06, 10), nal(0x65, 70000)},
       2 + 1 + (69999 + fragment - 1) / fragment},
      {"the largest single unit, then one byte more", false, {nal(0x41, max), nal(0x21, max + 1)}, 1 + 2},
      {"a unit of exactly three fragments before a small one", false, {nal(0x41, 3 * fragment + 1), nal(0x01, 10)},
       3 + 1},
  };
  uint32_t time = 1000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    video(time += 40, row.key, 0, row.units);
    std::vector<RtpPacket> packets;
    for (const std::string& datagram : videoRtp.drain()) {
      EXPECT_LE(datagram.size() + 40 + 8, 1500u);
      packets.push_back(test::parseRtp(datagram));
    }
    ASSERT_EQ(packets.size(), row.packets);
    std::vector<std::string> expected = row.units;
    if (row.key) expected.insert(expected.begin(), {sps, pps});
    std::string error;
    // Joining also checks that sequence numbers are consecutive and that start and end bits are in
    // place, so a wrong split is reported through error.
    const std::vector<std::string> units = test::nalUnits(packets, error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(units.size(), expected.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing units of up to 70,000 bytes.
    for (size_t i = 0; i < units.size(); ++i)
      EXPECT_TRUE(units[i] == expected[i]) << "unit " << i << " (" << units[i].size() << " bytes) differs";
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].marker, i + 1 == packets.size()) << i;
      EXPECT_EQ(packets[i].timestamp, packets[0].timestamp) << i;
    }
  }
  EXPECT_EQ(log.count("ERR core::entrance::rtl::RTPSession("), 0) << log.all();
  adapter.removeSink(rtp.get());
}

TEST_F(RtpSessionTest, ALaterSessionGetsTheParameterSetsBeforeItsFirstFrame) {
  startStream();
  const std::unique_ptr<RTPSession> first = session();
  adapter.addSink(first.get());
  video(1000, true, 0, {nal(0x65)});
  video(1040, false, 0, {nal(0x41)});
  videoRtp.drain();

  Receiver laterRtp(io);
  Receiver laterRtcp(io);
  const std::unique_ptr<RTPSession> later = session();
  // This replaces the video destination that session() set, so the two sessions' packets arrive at
  // different sockets.
  later->setDestination(0, laterRtp.endpoint(), laterRtcp.endpoint());
  adapter.addSink(later.get());
  // The stream already had its key frame, but this session has not seen one, so it has to skip
  // this frame and wait for the next.
  video(1080, false, 0, {nal(0x41)});
  EXPECT_TRUE(laterRtp.packets().empty());
  video(1120, true, 0, {nal(0x65)});
  std::vector<uint8_t> types;
  for (const RtpPacket& packet : laterRtp.packets()) types.push_back(packet.nalType());
  // The sequence header was pushed before this session joined and the key frame's tag holds only
  // the type 5 unit, so 7 and 8 have to come from what was kept of the stream.
  EXPECT_EQ(types, (std::vector<uint8_t>{7, 8, 5}));
  adapter.removeSink(first.get());
  adapter.removeSink(later.get());
}

TEST_F(RtpSessionTest, ASessionWhoseConnectionIsGoneEndsOnceAtItsNextFrame) {
  startStream();
  const std::unique_ptr<RTPSession> rtp = session();
  int released = 0;
  // An empty weak_ptr locks to null just as an expired one does, so the session sees its
  // connection as gone. The callback removes the sink while the adapter is still delivering the
  // frame, so the fan-out has to allow removal during delivery.
  rtp->watch(std::weak_ptr<core::supernode::HttpConnection>(), [&] {
    ++released;
    adapter.removeSink(rtp.get());
  });
  adapter.addSink(rtp.get());
  video(1000, true, 0, {nal(0x65)});
  video(1040, false, 0, {nal(0x41)});
  EXPECT_EQ(released, 1);
  EXPECT_TRUE(rtp->ended());
  EXPECT_TRUE(videoRtp.packets().empty());
  // The session has already ended, so closing it must not call the callback again.
  rtp->close();
  EXPECT_EQ(released, 1);
}

TEST_F(RtpSessionTest, ASessionHoldsItsPortPairUntilItGoes) {
  RtpPortTable& table = RtpPortTable::instance();
  // Kept outside the inner scope so that the ports can still be looked up after the session's
  // destructor has freed them.
  uint16_t rtpPort = 0;
  {
    const std::unique_ptr<RTPSession> rtp = session();
    rtpPort = rtp->rtpPort();
    EXPECT_EQ(rtpPort % 2, 0);
    EXPECT_EQ(rtp->rtcpPort(), rtpPort + 1);
    EXPECT_GE(rtpPort, table.base());
    EXPECT_LE(rtp->rtcpPort(), table.end());
    // The test process's own range, never the engine's default one.
    EXPECT_EQ(table.base(), testing_support::rtpPortRange().base);
    EXPECT_GT(table.base(), RtpPortTable::kDefaultEnd);
    EXPECT_TRUE(table.inUse(rtpPort));
    EXPECT_TRUE(table.inUse(rtpPort + 1));
  }
  EXPECT_FALSE(table.inUse(rtpPort));
  EXPECT_FALSE(table.inUse(rtpPort + 1));
}

TEST(RtpPortTable, PairsAreTakenInOrderPastPortsThatCannotBeBoundAndFreedWithinTheRange) {
  // A local table with a bind function that opens no sockets, so neither the process-wide table
  // nor the machine's ports affect the result.
  RtpPortTable table;
  ASSERT_TRUE(table.configure(1001, 1006));
  std::vector<uint16_t> refused = {1002};
  const auto bind = [&](uint16_t rtp, uint16_t rtcp) {
    EXPECT_EQ(rtcp, rtp + 1);
    for (uint16_t port : refused)
      if (port == rtp || port == rtcp) return false;
    return true;
  };
  uint16_t port = 0;
  // The range starts at an even port: 1002 (refused), 1004.
  ASSERT_TRUE(table.take(bind, port));
  EXPECT_EQ(port, 1004);
  // Here 1002 is still refused and 1004 is taken, so no pair is left.
  EXPECT_FALSE(table.take(bind, port));  // 1006 has no RTCP port in range
  EXPECT_FALSE(table.configure(2000, 2001));  // ports are taken
  // With 1002 bindable again, the search finds it although a higher pair was handed out earlier: a
  // refused pair is not remembered.
  refused.clear();
  ASSERT_TRUE(table.take(bind, port));
  EXPECT_EQ(port, 1002);
  EXPECT_EQ(table.usedCount(), 4u);
  table.release(1004);
  table.release(1005);
  // 999 lies outside the range and changes nothing, so the count falls from four to two.
  table.release(999);
  EXPECT_EQ(table.usedCount(), 2u);
  ASSERT_TRUE(table.take(bind, port));
  EXPECT_EQ(port, 1004);
  // With no port taken, the refusals below can only come from the ranges themselves: a base of 0,
  // ports above 65535, and a single port. Two ports are the smallest range accepted.
  for (uint16_t used : {1002, 1003, 1004, 1005}) table.release(used);
  EXPECT_FALSE(table.configure(0, 10));
  EXPECT_FALSE(table.configure(70000, 70001));
  EXPECT_FALSE(table.configure(5000, 5000));
  EXPECT_TRUE(table.configure(5000, 5001));
}

}  // namespace
}  // namespace core::entrance::rtl

#include "engine/protocol/websocket/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace protocol::websocket {
namespace {

using namespace std::string_literals;
using protocol::base::Message;
using protocol::base::PieceRange;
using protocol::base::PieceRequest;
using protocol::base::PieceResponse;

// Any number a peer may send as a kind.
core::common::PieceKind kindOf(int32_t value) { return static_cast<core::common::PieceKind>(value); }

// Big-endian field writers for hand-made frames.
std::string u16(uint16_t value) { return {static_cast<char>(value >> 8), static_cast<char>(value)}; }
std::string u32(uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
  return out;
}
std::string u64(uint64_t value) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
  return out;
}

struct Decoded {
  int64_t consumed = 0;
  uint32_t head = 0;
  Message message;
  std::vector<std::string> addresses;
};

// Decodes from a buffer of exactly the frame's size, so that the sanitizer
// sees any read past its end.
Decoded decode(const std::string& frame) {
  Decoded out;
  std::vector<char> exact(frame.begin(), frame.end());
  out.consumed = decodePacket(exact.data(), exact.size(), out.head, out.message, out.addresses);
  return out;
}

Message sampleMessage() {
  Message message;
  PieceRange range;
  range.kind = kindOf(1);
  range.start = 1000;
  range.count = 25;
  message.ranges.push_back(range);
  PieceRequest request;
  request.pieceKind = kindOf(1);
  request.pieceId = 1007;
  request.checksum = 0xDEADBEEF;
  request.segmentId = 42;  // does not travel
  request.requestKind = 1;
  message.requests.push_back(request);
  PieceResponse response;
  response.pieceKind = kindOf(0);
  response.pieceId = 7;
  response.segmentId = 9;  // does not travel
  response.key = 5;
  response.data = "abc";
  message.responses.push_back(response);
  return message;
}

TEST(PeerPacket, EncodesTheSeventyFourByteExampleAndDecodesItBack) {
  std::string bytes;
  EXPECT_EQ(encodePacket(0, sampleMessage(), {"hello"}, bytes), 74);
  const std::string expected = u32(0) + u32(1) + u16(1) + u64(1000) + u32(25) + u32(1) + u16(1) + u64(1007) +
                               u32(0xDEADBEEF) + u32(1) + u16(0) + u64(7) + u32(3) + "abc" + u32(1) + u32(5) +
                               "hello";
  ASSERT_EQ(bytes.size(), 74u);
  EXPECT_EQ(bytes, expected);

  const Decoded back = decode(bytes);
  EXPECT_EQ(back.consumed, 74);
  EXPECT_EQ(back.head, 0u);
  ASSERT_EQ(back.message.ranges.size(), 1u);
  EXPECT_EQ(static_cast<int32_t>(back.message.ranges[0].kind), 1);
  EXPECT_EQ(back.message.ranges[0].start, 1000);
  EXPECT_EQ(back.message.ranges[0].count, 25u);
  ASSERT_EQ(back.message.requests.size(), 1u);
  EXPECT_EQ(static_cast<int32_t>(back.message.requests[0].pieceKind), 1);
  EXPECT_EQ(back.message.requests[0].pieceId, 1007);
  EXPECT_EQ(back.message.requests[0].checksum, 0xDEADBEEFu);
  EXPECT_EQ(back.message.requests[0].segmentId, -1);
  EXPECT_EQ(back.message.requests[0].requestKind, 0);
  ASSERT_EQ(back.message.responses.size(), 1u);
  EXPECT_EQ(back.message.responses[0].pieceId, 7);
  EXPECT_EQ(back.message.responses[0].segmentId, -1);
  EXPECT_EQ(back.message.responses[0].key, 0);
  EXPECT_EQ(back.message.responses[0].data, "abc");
  EXPECT_EQ(back.addresses, std::vector<std::string>{"hello"});
}

TEST(PeerPacket, KindsTravelAsTheirLowSixteenBitsAndIdsAsSixtyFourBits) {
  const struct {
    int32_t kind;
    int32_t decoded;
  } kCases[] = {{0, 0}, {1, 1}, {65535, 65535}, {65536, 0}, {65537, 1}, {-1, 65535}};
  for (const auto& row : kCases) {
    Message message;
    PieceRange range;
    range.kind = kindOf(row.kind);
    range.start = -1;
    range.count = 0xFFFFFFFFu;
    message.ranges.push_back(range);
    PieceRequest request;
    request.pieceKind = kindOf(row.kind);
    request.pieceId = INT64_MIN;
    message.requests.push_back(request);
    std::string bytes;
    encodePacket(0xCAFEBABE, message, {}, bytes);
    EXPECT_EQ(bytes.substr(8, 2), u16(static_cast<uint16_t>(row.kind))) << row.kind;
    const Decoded back = decode(bytes);
    ASSERT_EQ(back.consumed, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(back.head, 0xCAFEBABEu);
    EXPECT_EQ(static_cast<int32_t>(back.message.ranges[0].kind), row.decoded) << row.kind;
    EXPECT_EQ(static_cast<int32_t>(back.message.requests[0].pieceKind), row.decoded) << row.kind;
    EXPECT_EQ(back.message.ranges[0].start, -1);
    EXPECT_EQ(back.message.ranges[0].count, 0xFFFFFFFFu);
    EXPECT_EQ(back.message.requests[0].pieceId, INT64_MIN);
  }
}

TEST(PeerPacket, ShortFramesAndLimitsStopWhereThePartSays) {
  const std::string range = u16(1) + u64(5) + u32(2);
  const std::string response = u16(0) + u64(3) + u32(2) + "xy";
  const struct {
    const char* name;
    std::string frame;
    int64_t consumed;
    size_t ranges, requests, responses, addresses;
  } kCases[] = {
      {"empty", "", 0, 0, 0, 0, 0},
      {"three bytes", std::string(3, '\0'), 0, 0, 0, 0, 0},
      {"head only", u32(7), 4, 0, 0, 0, 0},
      {"head and half a count", u32(0) + "\0\0"s, 4, 0, 0, 0, 0},
      {"eight bytes", u32(0) + u32(0), 8, 0, 0, 0, 0},
      {"twenty zero bytes", std::string(20, '\0'), 20, 0, 0, 0, 0},
      {"one range, nothing after", u32(0) + u32(1) + range, 22, 1, 0, 0, 0},
      {"range count past the end", u32(0) + u32(2) + range, 8, 0, 0, 0, 0},
      {"10,000 ranges announced, one sent", u32(0) + u32(10000) + range, 8, 0, 0, 0, 0},
      {"10,001 ranges with the bytes", u32(0) + u32(10001) + std::string(14 * 10001, '\0'), 8, 0, 0, 0, 0},
      {"request count over the limit", u32(0) + u32(0) + u32(10001) + std::string(14 * 10001, '\0'), 12, 0, 0, 0, 0},
      {"two responses, the second cut", u32(0) + u32(0) + u32(0) + u32(2) + response + u16(0) + u64(4) + u32(9) + "short",
       46, 0, 0, 1, 0},
      {"two responses announced, the first fills the frame",
       u32(0) + u32(0) + u32(0) + u32(2) + u16(0) + u64(3) + u32(14) + std::string(14, 'd'), 44, 0, 0, 1, 0},
      {"response length 10,240,000",
       u32(0) + u32(0) + u32(0) + u32(3) + response + u16(0) + u64(4) + u32(10240000) + std::string(40, 'z'), 46, 0,
       0, 1, 0},
      {"address text past the end", u32(0) + u32(0) + u32(0) + u32(0) + u32(1) + u32(9) + "abc", 24, 0, 0, 0, 0},
      {"second address length past the end", u32(0) + u32(0) + u32(0) + u32(0) + u32(2) + u32(4) + "abcd", 28, 0, 0, 0,
       1},
  };
  for (const auto& row : kCases) {
    const Decoded back = decode(row.frame);
    EXPECT_EQ(back.consumed, row.consumed) << row.name;
    EXPECT_EQ(back.message.ranges.size(), row.ranges) << row.name;
    EXPECT_EQ(back.message.requests.size(), row.requests) << row.name;
    // Only records read whole: no default entries for the ones after a
    // failing record.
    EXPECT_EQ(back.message.responses.size(), row.responses) << row.name;
    EXPECT_EQ(back.addresses.size(), row.addresses) << row.name;
  }
}

TEST(PeerPacket, EveryPrefixOfAFrameDecodesInBoundsToWholeRecords) {
  Message message = sampleMessage();
  message.responses.push_back(message.responses[0]);
  message.responses.back().pieceId = 8;
  message.responses.back().data = std::string(300, 'r');
  const std::vector<std::string> addresses = {"ws://a", "", "ws://b:1"};
  std::string bytes;
  encodePacket(0, message, addresses, bytes);
  // Where each section ends: a frame cut there decodes as complete.
  const std::vector<size_t> sectionEnds = {4, 22, 40, 375, bytes.size()};
  for (size_t length = 0; length <= bytes.size(); ++length) {
    const Decoded back = decode(bytes.substr(0, length));
    ASSERT_LE(back.consumed, static_cast<int64_t>(length)) << length;
    if (std::find(sectionEnds.begin(), sectionEnds.end(), length) != sectionEnds.end()) {
      EXPECT_EQ(back.consumed, static_cast<int64_t>(length)) << length;
    }
    // Whatever was decoded is a whole record of the original.
    ASSERT_LE(back.message.responses.size(), 2u);
    for (size_t i = 0; i < back.message.responses.size(); ++i)
      EXPECT_EQ(back.message.responses[i].data, message.responses[i].data) << length;
    ASSERT_LE(back.addresses.size(), addresses.size());
    for (size_t i = 0; i < back.addresses.size(); ++i) EXPECT_EQ(back.addresses[i], addresses[i]) << length;
  }
  const Decoded whole = decode(bytes);
  EXPECT_EQ(whole.message.responses.size(), 2u);
  EXPECT_EQ(whole.addresses, addresses);
}

TEST(PeerPacket, DecodingReplacesWhatTheListsHeld) {
  std::string bytes;
  encodePacket(0, Message(), {}, bytes);
  EXPECT_EQ(bytes, std::string(20, '\0'));
  Packet packet;
  packet.message = sampleMessage();
  packet.peerAddresses = {"stale"};
  EXPECT_EQ(decodePacket(bytes.data(), bytes.size(), packet), 20);
  EXPECT_TRUE(packet.message.ranges.empty());
  EXPECT_TRUE(packet.message.requests.empty());
  EXPECT_TRUE(packet.message.responses.empty());
  EXPECT_TRUE(packet.peerAddresses.empty());
}

}  // namespace
}  // namespace protocol::websocket

#include "engine/protocol/websocket/packet.h"

#include <cstring>

namespace protocol::websocket {
namespace {

constexpr uint64_t kRecordHead = 14;  // u16 kind, u64 id, u32 count/checksum/length

void putPacketU16(char*& at, uint16_t value) {
  at[0] = static_cast<char>(value >> 8);
  at[1] = static_cast<char>(value);
  at += 2;
}

void putPacketU32(char*& at, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) *at++ = static_cast<char>(value >> shift);
}

void putPacketU64(char*& at, uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) *at++ = static_cast<char>(value >> shift);
}

uint64_t readPacketBits(const char* at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<uint8_t>(at[i]);
  return value;
}

uint32_t readPacketU32(const char* at) { return static_cast<uint32_t>(readPacketBits(at, 4)); }

// A piece kind travels as its low 16 bits and comes back zero-extended: a
// peer may send any number there.
uint16_t kindOnWire(core::common::PieceKind kind) {
  return static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(kind)));
}

core::common::PieceKind kindFromWire(const char* at) {
  return static_cast<core::common::PieceKind>(static_cast<int32_t>(readPacketBits(at, 2)));
}

}  // namespace

int64_t encodePacket(uint32_t head, const protocol::base::Message& message,
                     const std::vector<std::string>& peerAddresses, std::string& out) {
  uint64_t total = 20 + kRecordHead * (message.ranges.size() + message.requests.size() + message.responses.size()) +
                   4 * peerAddresses.size();
  for (const protocol::base::PieceResponse& response : message.responses) total += response.data.size();
  for (const std::string& address : peerAddresses) total += address.size();

  out.resize(static_cast<size_t>(total));
  char* at = out.data();
  putPacketU32(at, head);
  putPacketU32(at, static_cast<uint32_t>(message.ranges.size()));
  for (const protocol::base::PieceRange& range : message.ranges) {
    putPacketU16(at, kindOnWire(range.kind));
    putPacketU64(at, static_cast<uint64_t>(range.start));
    putPacketU32(at, range.count);
  }
  putPacketU32(at, static_cast<uint32_t>(message.requests.size()));
  for (const protocol::base::PieceRequest& request : message.requests) {
    putPacketU16(at, kindOnWire(request.pieceKind));
    putPacketU64(at, static_cast<uint64_t>(request.pieceId));
    putPacketU32(at, request.checksum);
  }
  putPacketU32(at, static_cast<uint32_t>(message.responses.size()));
  for (const protocol::base::PieceResponse& response : message.responses) {
    putPacketU16(at, kindOnWire(response.pieceKind));
    putPacketU64(at, static_cast<uint64_t>(response.pieceId));
    putPacketU32(at, static_cast<uint32_t>(response.data.size()));
    if (!response.data.empty()) std::memcpy(at, response.data.data(), response.data.size());
    at += response.data.size();
  }
  putPacketU32(at, static_cast<uint32_t>(peerAddresses.size()));
  for (const std::string& address : peerAddresses) {
    putPacketU32(at, static_cast<uint32_t>(address.size()));
    if (!address.empty()) std::memcpy(at, address.data(), address.size());
    at += address.size();
  }
  return static_cast<int64_t>(total);
}

int64_t decodePacket(const char* data, size_t length, uint32_t& head, protocol::base::Message& message,
                     std::vector<std::string>& peerAddresses) {
  message.ranges.clear();
  message.requests.clear();
  message.responses.clear();
  peerAddresses.clear();
  const uint64_t size = length;
  if (size < 4) return 0;
  head = readPacketU32(data);
  if (size < 8) return 4;

  // Every count is checked against the bytes present before a list is
  // sized, so no list grows beyond what the frame itself holds.
  const uint32_t rangeCount = readPacketU32(data + 4);
  if (rangeCount > kMaxPacketRecords || 8 + kRecordHead * rangeCount > size) return 8;
  message.ranges.resize(rangeCount);
  uint64_t pos = 8;
  for (protocol::base::PieceRange& range : message.ranges) {
    const char* at = data + pos;
    range.kind = kindFromWire(at);
    range.start = static_cast<int64_t>(readPacketBits(at + 2, 8));
    range.count = readPacketU32(at + 10);
    pos += kRecordHead;
  }

  if (pos + 4 > size) return static_cast<int64_t>(pos);
  const uint32_t requestCount = readPacketU32(data + pos);
  if (requestCount > kMaxPacketRecords || pos + 4 + kRecordHead * requestCount > size)
    return static_cast<int64_t>(pos + 4);
  message.requests.resize(requestCount);
  pos += 4;
  for (protocol::base::PieceRequest& request : message.requests) {
    const char* at = data + pos;
    request.pieceKind = kindFromWire(at);
    request.pieceId = static_cast<int64_t>(readPacketBits(at + 2, 8));
    request.checksum = readPacketU32(at + 10);
    pos += kRecordHead;
  }

  if (pos + 4 > size) return static_cast<int64_t>(pos);
  const uint32_t responseCount = readPacketU32(data + pos);
  if (responseCount > kMaxPacketRecords || pos + 4 + kRecordHead * responseCount > size)
    return static_cast<int64_t>(pos + 4);
  message.responses.reserve(responseCount);
  pos += 4;
  for (uint32_t i = 0; i < responseCount; ++i) {
    if (pos + kRecordHead > size) return static_cast<int64_t>(pos);
    const char* at = data + pos;
    const uint32_t dataLength = readPacketU32(at + 10);
    if (pos + kRecordHead + dataLength > size || dataLength > kMaxPacketFieldBytes)
      return static_cast<int64_t>(pos + kRecordHead);
    protocol::base::PieceResponse& response = message.responses.emplace_back();
    response.pieceKind = kindFromWire(at);
    response.pieceId = static_cast<int64_t>(readPacketBits(at + 2, 8));
    response.data.assign(at + kRecordHead, dataLength);
    pos += kRecordHead + dataLength;
  }

  if (pos + 4 > size) return static_cast<int64_t>(pos);
  const uint32_t addressCount = readPacketU32(data + pos);
  if (addressCount > kMaxPacketRecords || pos + 4 + uint64_t{4} * addressCount > size)
    return static_cast<int64_t>(pos + 4);
  peerAddresses.reserve(addressCount);
  pos += 4;
  for (uint32_t i = 0; i < addressCount; ++i) {
    if (pos + 4 > size) return static_cast<int64_t>(pos);
    const uint32_t textLength = readPacketU32(data + pos);
    if (pos + 4 + textLength > size || textLength > kMaxPacketFieldBytes) return static_cast<int64_t>(pos + 4);
    peerAddresses.emplace_back(data + pos + 4, textLength);
    pos += 4 + textLength;
  }
  return static_cast<int64_t>(pos);
}

}  // namespace protocol::websocket

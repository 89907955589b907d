#pragma once
// Test support for the RTP output: RTP packets as a receiver reads them, and
// a UDP socket of the test on 127.0.0.1 that collects them.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/common/asio.h"

namespace core::entrance::rtl::test {

using udp = boost::asio::ip::udp;

struct RtpPacket {
  uint8_t payloadType = 0;
  bool marker = false;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::string payload;
  uint8_t nalType() const { return payload.empty() ? 0 : static_cast<uint8_t>(payload[0]) & 0x1F; }
};

inline uint32_t readU32(const std::string& bytes, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])); };
  return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

inline RtpPacket parseRtp(const std::string& datagram) {
  RtpPacket packet;
  if (datagram.size() < 12) return packet;
  packet.marker = (static_cast<uint8_t>(datagram[1]) & 0x80) != 0;
  packet.payloadType = static_cast<uint8_t>(datagram[1]) & 0x7F;
  packet.sequence =
      static_cast<uint16_t>((static_cast<uint8_t>(datagram[2]) << 8) | static_cast<uint8_t>(datagram[3]));
  packet.timestamp = readU32(datagram, 4);
  packet.ssrc = readU32(datagram, 8);
  packet.payload = datagram.substr(12);
  return packet;
}

// A UDP socket of the test on 127.0.0.1. A session sends at once, so what it
// sent is in the socket's queue when the call returns.
class Receiver {
 public:
  explicit Receiver(boost::asio::io_context& io)
      : socket_(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    socket_.non_blocking(true);
  }
  udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  // Every datagram waiting, in order.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    for (;;) {
      std::string buffer(70000, '\0');
      boost::system::error_code error;
      const size_t n = socket_.receive(boost::asio::buffer(buffer), 0, error);
      if (error) break;
      buffer.resize(n);
      out.push_back(buffer);
    }
    return out;
  }
  std::vector<RtpPacket> packets() {
    std::vector<RtpPacket> out;
    for (const std::string& datagram : drain()) out.push_back(parseRtp(datagram));
    return out;
  }

 private:
  udp::socket socket_;
};

// A NAL unit of that header byte and size.
inline std::string nal(uint8_t header, size_t size = 20) {
  std::string unit(size, static_cast<char>(0x55));
  unit[0] = static_cast<char>(header);
  return unit;
}

}  // namespace core::entrance::rtl::test

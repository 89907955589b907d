#pragma once
// Test support for the RTP output: RTP packets as a receiver reads them, a
// UDP socket of the test on 127.0.0.1 that collects them, the H.264 NAL
// units of single NAL unit and FU-A packets put back together, and the port
// table on the test process's own range.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/common/asio.h"
#include "engine/logic/rtlstream/rtp_session.h"
#include "testing/engine_settings.h"

namespace core::entrance::rtl::test {

// Sets the process-wide port table to this test process's own range
// (testing_support::rtpPortRange), never the engine's default one, which an
// engine running on the machine may hold. False when ports of another range
// are still taken.
inline bool useTestPortRange() {
  const testing_support::PortRange range = testing_support::rtpPortRange();
  RtpPortTable& table = RtpPortTable::instance();
  return table.configure(range.base, range.end) || (table.base() == range.base && table.end() == range.end);
}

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
    // Room for the fragments of a large key frame, which come in one burst.
    boost::system::error_code ignored;
    socket_.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20), ignored);
  }
  udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  // Sends a datagram from this socket (an RTCP report of the client).
  void send(const std::string& datagram, const udp::endpoint& to) {
    boost::system::error_code ignored;
    socket_.send_to(boost::asio::buffer(datagram), to, 0, ignored);
  }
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

// The NAL units that video packets carry, in order: a single NAL unit
// packet's payload as it is, FU-A fragments (type 28) joined behind the
// header byte they describe. Fragments must come in sequence: the first
// with the start bit, the last with the end bit, none between with either,
// all with the same indicator and type. On a break of those rules, error
// names it and the units so far are returned.
inline std::vector<std::string> nalUnits(const std::vector<RtpPacket>& packets, std::string& error) {
  std::vector<std::string> units;
  std::string pending;  // a unit whose fragments have not ended
  uint8_t indicator = 0;
  error.clear();
  for (size_t i = 0; i < packets.size(); ++i) {
    const std::string& payload = packets[i].payload;
    if (i > 0 && packets[i].sequence != static_cast<uint16_t>(packets[i - 1].sequence + 1)) {
      error = "packet " + std::to_string(i) + " is out of sequence";
      return units;
    }
    if (packets[i].nalType() != 28) {
      if (!pending.empty()) {
        error = "packet " + std::to_string(i) + " interrupts a fragmented unit";
        return units;
      }
      units.push_back(payload);
      continue;
    }
    if (payload.size() < 3) {
      error = "fragment " + std::to_string(i) + " is empty";
      return units;
    }
    const auto fu = static_cast<uint8_t>(payload[1]);
    const bool start = (fu & 0x80) != 0;
    const bool end = (fu & 0x40) != 0;
    const uint8_t header = static_cast<uint8_t>((static_cast<uint8_t>(payload[0]) & 0xE0) | (fu & 0x1F));
    if (start != pending.empty()) {
      error = "fragment " + std::to_string(i) + (start ? " starts again" : " has no start");
      return units;
    }
    if ((fu & 0x20) != 0 || (start && end)) {
      error = "fragment " + std::to_string(i) + " has a bad FU header";
      return units;
    }
    if (start) {
      indicator = static_cast<uint8_t>(payload[0]);
      pending.assign(1, static_cast<char>(header));
    } else if (static_cast<uint8_t>(payload[0]) != indicator ||
               static_cast<uint8_t>(pending[0]) != header) {
      error = "fragment " + std::to_string(i) + " changes the unit's header";
      return units;
    }
    pending.append(payload, 2, std::string::npos);
    if (end) {
      units.push_back(pending);
      pending.clear();
    }
  }
  if (!pending.empty()) error = "the last unit has no end";
  return units;
}

// A NAL unit of that header byte and size.
inline std::string nal(uint8_t header, size_t size = 20) {
  std::string unit(size, static_cast<char>(0x55));
  unit[0] = static_cast<char>(header);
  return unit;
}

}  // namespace core::entrance::rtl::test

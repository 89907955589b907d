#pragma once
// The RTP-over-UDP output of a real-time stream, as the SDP of the stream
// channel announces it: H.264 in packetization mode 1 (90 kHz, payload type
// 96), a NAL unit that fits one packet as a single NAL unit packet and a
// larger one as FU-A fragmentation units; AAC as MPEG4-GENERIC AAC-hbr (one
// access unit behind a 13/3 AU header, at the sampling rate, payload type
// 97), a larger access unit in fragments that each repeat its AU header.
// No datagram is larger than a path MTU of 1,500 bytes takes (IPv4 or
// IPv6), so nothing is left to IP fragmentation and nothing is dropped for
// its size. Every channel has its own SSRC and sequence numbers; an RTCP
// sender report follows a channel's first packet and then one every 5 s.
//
// A session sends from one pair of local UDP ports (RTP, and RTCP above it)
// taken from the process-wide RTP port table, to the destinations its RTSP
// session set per channel; it frees its ports when it is destroyed. It
// reads its RTCP port and notes when the client's reports (RTCP from the
// client's address) last came, which keep an RTSP session alive. It
// watches the RTSP connection that set it up: the first frame after that
// connection closed (or the channel's close) ends the session, which then
// calls its release callback once. Event-loop thread only.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/core/common/asio.h"
#include "engine/logic/rtlstream/media_from_rtmp.h"

namespace core::supernode {
class HttpConnection;
}

namespace core::entrance::rtl {

// The local UDP ports RTP sessions use, one byte per port of the range
// [base, end]: a session takes an even RTP port and the RTCP port above it.
// Any thread.
class RtpPortTable {
 public:
  static constexpr const char* kBaseKey = "core.entrance.rtsp.rtpPortBase";
  static constexpr const char* kEndKey = "core.entrance.rtsp.rtpPortEnd";
  static constexpr uint32_t kDefaultBase = 16384;
  static constexpr uint32_t kDefaultEnd = 16999;

  static RtpPortTable& instance();

  // The range [base, end]; refused (false) while ports are taken, or when
  // it does not hold two ports below 65536.
  bool configure(uint32_t base, uint32_t end);
  // The range from the configuration store's settings (the defaults where
  // they are missing).
  void configureFromSettings();
  // Takes the first free pair for which bind (rtp, rtcp) succeeds; false
  // when none does.
  bool take(const std::function<bool(uint16_t rtp, uint16_t rtcp)>& bind, uint16_t& rtpPort);
  // Frees a port of the range (others are ignored).
  void release(uint16_t port);
  bool inUse(uint16_t port) const;
  size_t usedCount() const;
  uint32_t base() const;
  uint32_t end() const;

 private:
  mutable std::mutex mutex_;
  uint32_t base_ = kDefaultBase;
  uint32_t end_ = kDefaultEnd;
  std::vector<uint8_t> used_ = std::vector<uint8_t>(kDefaultEnd - kDefaultBase + 1, 0);
};

class RTPSession : public logic::rtlstream::MediafromRTMPBase {
 public:
  using udp = boost::asio::ip::udp;

  static constexpr size_t kRtpHeaderSize = 12;
  // The largest RTP packet: a 1,500-byte path MTU less an IPv6 header (40
  // bytes, IPv4's is 20) and the UDP header (8).
  static constexpr size_t kMaxPacketSize = 1500 - 40 - 8;
  static constexpr size_t kMaxPayload = kMaxPacketSize - kRtpHeaderSize;
  // NAL unit type of an FU-A fragmentation unit.
  static constexpr uint8_t kFuA = 28;
  static constexpr uint8_t kVideoPayloadType = 96;
  static constexpr uint8_t kAudioPayloadType = 97;
  static constexpr int64_t kReportInterval = 5'000'000;  // µs

  explicit RTPSession(boost::asio::io_context& io);
  // Frees the local ports into the port table, then closes the sockets.
  ~RTPSession() override;
  RTPSession(const RTPSession&) = delete;
  RTPSession& operator=(const RTPSession&) = delete;

  // Binds the RTP and RTCP sockets on the local address to a pair of the
  // port table, and begins reading the RTCP socket; false when no pair is
  // free.
  bool openPorts(const boost::asio::ip::address& local);
  uint16_t rtpPort() const;
  uint16_t rtcpPort() const;
  // Where a channel's RTP and RTCP packets go.
  void setDestination(uint32_t channel, const udp::endpoint& rtp, const udp::endpoint& rtcp);
  // The connection whose close ends the session, and what ending does.
  void watch(std::weak_ptr<core::supernode::HttpConnection> connection, std::function<void()> release);
  bool ended() const { return ended_; }
  // µs, engine clock: when the last RTCP packet from the client's address
  // (the address of the destinations) came to the RTCP port; 0 before one.
  int64_t lastReportTime() const { return lastReportTime_; }

  // What went out, per channel.
  uint64_t packetsSent(uint32_t channel) const;
  const std::vector<udp::endpoint>& rtpEndpoints() const { return rtpEndpoints_; }
  const std::vector<udp::endpoint>& rtcpEndpoints() const { return rtcpEndpoints_; }

  // The channel closed: the session ends.
  void close() override;

 protected:
  bool sampleBegin() override;
  void onAudioSample() override;
  void onVideoSample() override;

 private:
  struct Sender {
    uint32_t ssrc = 0;
    uint16_t sequence = 0;
    uint32_t lastTimestamp = 0;
    uint64_t packets = 0;
    uint64_t octets = 0;
    int64_t lastReport = 0;
  };

  // False (and the session ended) once the watched connection closed.
  bool alive();
  void end();
  // The last channel of the kind (video or audio), -1 when none.
  int32_t lastChannel(bool video);
  void sizeChannels(size_t count);
  // One NAL unit: a single NAL unit packet, or FU-A packets when it is too
  // large for one; the last packet carries the marker when last is set.
  void sendNalUnit(uint32_t channel, uint32_t timestamp, const uint8_t* unit, size_t length, bool last);
  // One RTP packet: the header, then prefix and payload.
  void sendPacket(uint32_t channel, uint8_t payloadType, bool marker, uint32_t timestamp, const uint8_t* prefix,
                  size_t prefixLength, const uint8_t* payload, size_t length);
  void sendReport(uint32_t channel, int64_t now);
  // Reads the next datagram of the RTCP socket.
  void receiveReports();
  void onDatagram(const udp::endpoint& from, const uint8_t* data, size_t size);

  // A datagram being read, held by the read until it completes.
  struct Inbound {
    std::array<uint8_t, 1500> bytes{};
    udp::endpoint from;
  };

  udp::socket rtpSocket_;
  udp::socket rtcpSocket_;
  bool ipv4_ = true;
  std::vector<udp::endpoint> rtpEndpoints_;
  std::vector<udp::endpoint> rtcpEndpoints_;
  std::vector<Sender> senders_;
  std::weak_ptr<core::supernode::HttpConnection> connection_;
  bool watching_ = false;
  std::function<void()> release_;
  bool ended_ = false;
  bool sendErrorLogged_ = false;
  int64_t lastReportTime_ = 0;
  std::shared_ptr<Inbound> inbound_;
  // Reads hold it weakly and do nothing once the session is gone.
  std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

}  // namespace core::entrance::rtl

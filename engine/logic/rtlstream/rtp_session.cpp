/*
 * Sends a stream's H.264 and AAC frames to a client as RTP over UDP, with RTCP sender reports
 * alongside. onVideoSample() and onAudioSample() first ask alive(), then cut a frame into payloads
 * that go out through sendPacket(), which numbers and counts them and triggers sendReport().
 * Nothing leaves until openPorts() has bound a port pair from the process-wide RtpPortTable and
 * setDestination() has named an endpoint; until then packets are dropped silently. Endpoints and
 * senders are parallel vectors indexed by channel. Ending a session only stops the sending; its
 * ports return to the table in the destructor.
 */
#include "engine/logic/rtlstream/rtp_session.h"

#include <algorithm>
#include <array>

#include "engine/core/common/clock.h"
#include "engine/core/common/global_configure.h"
#include "engine/core/common/log.h"
#include "engine/core/common/random.h"
#include "engine/core/supernode/http_connection.h"

namespace core::entrance::rtl {
namespace {

// Seconds between the NTP epoch (1900) and the Unix epoch.
constexpr uint64_t kNtpUnixOffset = 2208988800ull;

void putU16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

void putU32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

// Where the next Annex B start code (00 00 01) begins at or after from;
// size when there is none.
size_t findStartCode(const uint8_t* data, size_t size, size_t from) {
  // The third byte decides how far to move: above 1 it can be no part of a start code, so none
  // begins at i, i+1 or i+2 and the search jumps three bytes (two here, one from the loop).
  for (size_t i = from; i + 2 < size; ++i) {
    if (data[i + 2] > 1) {
      i += 2;
      continue;
    }
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
  }
  return size;
}

}  // namespace

RtpPortTable& RtpPortTable::instance() {
  static RtpPortTable table;
  return table;
}

// Sets the inclusive range base to end. A refused call leaves the old range in force.
bool RtpPortTable::configure(uint32_t base, uint32_t end) {
  if (base == 0 || end <= base || end > 65535) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // used_ is indexed by distance from base_, so moving the range while a port is taken would make
  // its later release clear the wrong entry.
  for (uint8_t used : used_)
    if (used != 0) return false;
  base_ = base;
  end_ = end;
  used_.assign(end - base + 1, 0);
  return true;
}

void RtpPortTable::configureFromSettings() {
  uint32_t base = kDefaultBase;
  uint32_t end = kDefaultEnd;
  if (const auto* configure = core::common::GlobalConfigure::instance()) {
    const json::Value& settings = configure->configuration;
    if (settings.isMember(kBaseKey)) base = settings.get(kBaseKey).asUInt();
    if (settings.isMember(kEndKey)) end = settings.get(kEndKey).asUInt();
  }
  // A refusal is logged only when the wanted range differs from the current one, so asking again
  // for the same range while sessions hold ports stays quiet. The this-> is needed because the
  // local variable configure hides the method.
  if (!this->configure(base, end) && (base != base_ || end != end_))
    ENGINE_LOG(error, "core::entrance::rtl::RtpPortTable(%d)::RTP port range %u-%u refused, %u-%u kept", __LINE__,
               base, end, base_, end_);
}

// Finds the first free pair that bind accepts and marks both ports. bind runs with the mutex held,
// so it must not call back into the table. On false, rtpPort is left as it was.
bool RtpPortTable::take(const std::function<bool(uint16_t rtp, uint16_t rtcp)>& bind, uint16_t& rtpPort) {
  std::lock_guard<std::mutex> lock(mutex_);
  // RTP takes the even port and RTCP the odd one after it, so an odd base is rounded up: 5001 to
  // 5006 offers 5002/5003 and 5004/5005, and 5006 is left over because its partner lies outside
  // the range.
  for (uint32_t port = base_ + (base_ & 1); port + 1 <= end_; port += 2) {
    const size_t at = port - base_;
    if (used_[at] != 0 || used_[at + 1] != 0) continue;
    // A pair that cannot be bound, for instance because another process holds it, stays unmarked
    // and is tried again by the next take().
    if (!bind(static_cast<uint16_t>(port), static_cast<uint16_t>(port + 1))) continue;
    used_[at] = used_[at + 1] = 1;
    rtpPort = static_cast<uint16_t>(port);
    return true;
  }
  return false;
}

void RtpPortTable::release(uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ports outside the range are ignored. That covers the 0 which rtpPort() and rtcpPort() give for
  // a closed socket, since configure() refuses a base of 0.
  if (port >= base_ && port <= end_) used_[port - base_] = 0;
}

bool RtpPortTable::inUse(uint16_t port) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port >= base_ && port <= end_ && used_[port - base_] != 0;
}

size_t RtpPortTable::usedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  // Entries are 0 or 1, so the sum counts ports, and one session's pair adds two.
  for (uint8_t used : used_) count += used;
  return count;
}

uint32_t RtpPortTable::base() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return base_;
}

uint32_t RtpPortTable::end() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return end_;
}

RTPSession::RTPSession(boost::asio::io_context& io) : rtpSocket_(io), rtcpSocket_(io) {}

RTPSession::~RTPSession() {
  // Pending receive handlers hold a weak pointer to this and return once it has expired, before
  // touching the destroyed session.
  alive_.reset();
  RtpPortTable& table = RtpPortTable::instance();
  // The port numbers are read from the sockets, so they must be released before the sockets close;
  // afterwards both would read as 0 and stay marked as used.
  table.release(rtpPort());
  table.release(rtcpPort());
  boost::system::error_code ignored;
  rtpSocket_.close(ignored);
  rtcpSocket_.close(ignored);
}

bool RTPSession::openPorts(const boost::asio::ip::address& local) {
  ipv4_ = local.is_v4();
  const auto bind = [&](uint16_t rtp, uint16_t rtcp) {
    boost::system::error_code error;
    // take() may call this for several pairs, so each attempt starts from closed sockets.
    rtpSocket_.close(error);
    rtcpSocket_.close(error);
    const udp protocol = ipv4_ ? udp::v4() : udp::v6();
    rtpSocket_.open(protocol, error);
    if (!error) rtpSocket_.bind(udp::endpoint(local, rtp), error);
    if (!error) rtcpSocket_.open(protocol, error);
    if (!error) rtcpSocket_.bind(udp::endpoint(local, rtcp), error);
    // In non-blocking mode a full send buffer makes send_to fail at once, which costs a packet
    // instead of stalling the caller.
    if (!error) rtpSocket_.non_blocking(true, error);
    if (!error) rtcpSocket_.non_blocking(true, error);
    if (error) {
      boost::system::error_code ignored;
      rtpSocket_.close(ignored);
      rtcpSocket_.close(ignored);
      return false;
    }
    return true;
  };
  uint16_t port = 0;
  if (RtpPortTable::instance().take(bind, port)) {
    receiveReports();
    return true;
  }
  ENGINE_LOG(error, "core::entrance::rtl::RTPSession(%d)::No free RTP port pair in %u-%u", __LINE__,
             RtpPortTable::instance().base(), RtpPortTable::instance().end());
  return false;
}

uint16_t RTPSession::rtpPort() const {
  boost::system::error_code error;
  return rtpSocket_.is_open() ? rtpSocket_.local_endpoint(error).port() : 0;
}

uint16_t RTPSession::rtcpPort() const {
  boost::system::error_code error;
  return rtcpSocket_.is_open() ? rtcpSocket_.local_endpoint(error).port() : 0;
}

void RTPSession::receiveReports() {
  if (!rtcpSocket_.is_open()) return;
  // The handler shares ownership of the buffer, so a read still pending when the session goes away
  // has valid memory to write to.
  if (!inbound_) inbound_ = std::make_shared<Inbound>();
  std::weak_ptr<char> alive = alive_;
  rtcpSocket_.async_receive_from(
      boost::asio::buffer(inbound_->bytes), inbound_->from,
      [this, alive, inbound = inbound_](const boost::system::error_code& error, size_t size) {
        // A failed read (the socket closed) ends the reading.
        if (alive.expired() || error) return;
        // The next read reuses the same buffer, so the datagram is handled before reading resumes.
        onDatagram(inbound->from, inbound->bytes.data(), size);
        receiveReports();
      });
}

void RTPSession::onDatagram(const udp::endpoint& from, const uint8_t* data, size_t size) {
  // An RTCP packet (version 2, a sender or receiver report, source
  // description, bye or application packet first) from the client.
  if (size < 4 || (data[0] >> 6) != 2 || data[1] < 200 || data[1] > 204) return;
  for (const udp::endpoint& destination : rtcpEndpoints_) {
    // Only the address is compared, so a client may report from another port than the one it
    // receives on. Port 0 marks a channel without a destination.
    if (destination.port() != 0 && destination.address() == from.address()) {
      lastReportTime_ = core::common::getTimeMicros();
      return;
    }
  }
}

void RTPSession::sizeChannels(size_t count) {
  // Channels are only ever added; existing ones keep their SSRC, sequence number and counts.
  if (rtpEndpoints_.size() >= count) return;
  const udp::endpoint unspecified(ipv4_ ? boost::asio::ip::address(boost::asio::ip::address_v4::any())
                                        : boost::asio::ip::address(boost::asio::ip::address_v6::any()),
                                  0);
  rtpEndpoints_.resize(count, unspecified);
  rtcpEndpoints_.resize(count, unspecified);
  while (senders_.size() < count) {
    Sender sender;
    sender.ssrc = core::common::randomU32();
    sender.sequence = static_cast<uint16_t>(core::common::randomU32());
    senders_.push_back(sender);
  }
}

void RTPSession::setDestination(uint32_t channel, const udp::endpoint& rtp, const udp::endpoint& rtcp) {
  sizeChannels(static_cast<size_t>(channel) + 1);
  rtpEndpoints_[channel] = rtp;
  rtcpEndpoints_[channel] = rtcp;
}

// Ties the session's life to a connection: once that is gone or closed, the next alive() ends the
// session and calls release. An unwatched session lasts until close().
void RTPSession::watch(std::weak_ptr<core::supernode::HttpConnection> connection, std::function<void()> release) {
  connection_ = std::move(connection);
  watching_ = true;
  release_ = std::move(release);
}

uint64_t RTPSession::packetsSent(uint32_t channel) const {
  return channel < senders_.size() ? senders_[channel].packets : 0;
}

void RTPSession::close() { end(); }

// Reached from close() and from alive(); the flag lets the release callback run once.
void RTPSession::end() {
  if (ended_) return;
  ended_ = true;
  ENGINE_LOG(info, "core::entrance::rtl::RTPSession(%d)::Session on port %d ends", __LINE__,
             static_cast<int>(rtpPort()));
  // The callback may let go of the session: it runs last.
  const std::function<void()> release = std::move(release_);
  // A moved-from std::function has an unspecified value, so it is emptied explicitly.
  release_ = nullptr;
  if (release) release();
}

bool RTPSession::alive() {
  if (ended_) return false;
  if (!watching_) return true;
  const std::shared_ptr<core::supernode::HttpConnection> connection = connection_.lock();
  if (connection && connection->isOpen()) return true;
  // The release callback may have destroyed the session, so no member is touched after this, and
  // the sample methods return immediately on false.
  end();
  return false;
}

bool RTPSession::sampleBegin() {
  if (!rtpSocket_.is_open() && rtcpSocket_.is_open())
    ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "sampleBegin", __LINE__);
  // Every channel gets its endpoint and sender entries before samples arrive; those without a
  // destination keep port 0 and send nothing.
  sizeChannels(channelCount());
  return true;
}

// Types below 64 count as video and 64 to 127 as audio. The highest matching channel wins, and -1
// means there is none.
int32_t RTPSession::lastChannel(bool video) {
  int32_t found = -1;
  for (uint32_t i = 0; i < channelCount(); ++i) {
    const uint32_t type = channelType(i);
    if (video ? type < 64 : (type >= 64 && type < 128)) found = static_cast<int32_t>(i);
  }
  return found;
}

void RTPSession::onVideoSample() {
  if (!alive() || !videoHeader_.isAvc()) return;
  const int32_t channel = lastChannel(true);
  if (channel < 0) return;
  // Milliseconds become 90 kHz units: frame time 1000 with composition time 40 gives 93600. The
  // sum is made in 64 bits and then wraps to RTP's 32.
  const uint32_t timestamp = static_cast<uint32_t>(
      (static_cast<int64_t>(videoFrameTime_) + videoHeader_.compositionTime) * 90);
  const auto* data = reinterpret_cast<const uint8_t*>(videoFrame_.data());
  const size_t size = videoFrame_.size();
  // The frame's NAL units, found between its start codes; the last one
  // carries the marker.
  std::vector<std::pair<size_t, size_t>> units;
  size_t at = findStartCode(data, size, 0);
  while (at < size) {
    const size_t begin = at + 3;
    at = findStartCode(data, size, begin);
    // A four-byte start code is found at its second zero, which leaves the first one at the end of
    // the preceding unit; trailing zeros are therefore trimmed.
    size_t end = at;
    while (end > begin && data[end - 1] == 0) --end;
    if (end > begin) units.emplace_back(begin, end - begin);
  }
  for (size_t i = 0; i < units.size(); ++i)
    sendNalUnit(static_cast<uint32_t>(channel), timestamp, data + units[i].first, units[i].second,
                i + 1 == units.size());
}

void RTPSession::sendNalUnit(uint32_t channel, uint32_t timestamp, const uint8_t* unit, size_t length, bool last) {
  if (length <= kMaxPayload) {
    sendPacket(channel, kVideoPayloadType, last, timestamp, nullptr, 0, unit, length);
    return;
  }
  // FU-A: the FU indicator keeps the unit's F and NRI bits, the FU header
  // its type with the start and end bits; the unit's header byte itself is
  // not sent, the fragments carry the rest of it in order.
  constexpr size_t kFragment = kMaxPayload - 2;
  const uint8_t indicator = static_cast<uint8_t>((unit[0] & 0xE0) | kFuA);
  const uint8_t type = unit[0] & 0x1F;
  // Starts at 1 to skip the header byte. For a unit starting with 0x65 (type 5) the FU headers are
  // 0x85, then 0x05, and 0x45 at the end. A unit that gets here needs at least two fragments, so
  // start and end never fall in the same packet.
  for (size_t offset = 1; offset < length; offset += kFragment) {
    const size_t part = std::min(kFragment, length - offset);
    const bool first = offset == 1;
    const bool end = offset + part == length;
    const uint8_t fu[2] = {indicator, static_cast<uint8_t>((first ? 0x80 : 0) | (end ? 0x40 : 0) | type)};
    sendPacket(channel, kVideoPayloadType, last && end, timestamp, fu, sizeof fu, unit + offset, part);
  }
}

void RTPSession::onAudioSample() {
  if (!alive() || !audioHeader_.isAac() || audioFrame_.size() < 7) return;
  const int32_t channel = lastChannel(false);
  if (channel < 0) return;
  const auto* frame = reinterpret_cast<const uint8_t*>(audioFrame_.data());
  // The raw frame follows the ADTS header (9 bytes with its CRC).
  const size_t header = (frame[1] & 1) != 0 ? 7 : 9;
  // A frame with nothing behind its header is dropped, which also keeps the subtraction below from
  // wrapping.
  if (audioFrame_.size() <= header) return;
  const size_t length = audioFrame_.size() - header;
  uint32_t rate = audioMeta ? audioMeta->sampleRate() : 0;
  if (rate == 0) rate = 44100;
  // The RTP clock runs at the sample rate: 23 ms at 44100 Hz gives 1014. In 32 bits the product
  // would overflow after about 97 seconds.
  const uint32_t timestamp = static_cast<uint32_t>(static_cast<uint64_t>(audioFrameTime_) * rate / 1000);
  // AU-headers-length (16 bits), then one AU header: 13 bits of size and a
  // 3-bit index of 0. An access unit too large for one packet goes in
  // fragments, each behind the same AU header (the size of the whole unit);
  // the last one carries the marker.
  const uint8_t auHeaders[4] = {0x00, 0x10, static_cast<uint8_t>(length >> 5), static_cast<uint8_t>((length & 0x1F) << 3)};
  constexpr size_t kFragment = kMaxPayload - sizeof auHeaders;
  for (size_t offset = 0; offset < length; offset += kFragment) {
    const size_t part = std::min(kFragment, length - offset);
    sendPacket(static_cast<uint32_t>(channel), kAudioPayloadType, offset + part == length, timestamp, auHeaders,
               sizeof auHeaders, frame + header + offset, part);
  }
}

void RTPSession::sendPacket(uint32_t channel, uint8_t payloadType, bool marker, uint32_t timestamp,
                            const uint8_t* prefix, size_t prefixLength, const uint8_t* payload, size_t length) {
  if (channel >= rtpEndpoints_.size() || rtpEndpoints_[channel].port() == 0 || !rtpSocket_.is_open()) return;
  Sender& sender = senders_[channel];
  uint8_t header[kRtpHeaderSize];
  header[0] = 0x80;
  header[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | payloadType);
  // The number is used up even if the send fails, so the receiver sees a gap where the packet was
  // lost.
  putU16(header + 2, sender.sequence++);
  putU32(header + 4, timestamp);
  putU32(header + 8, sender.ssrc);
  const std::array<boost::asio::const_buffer, 3> parts = {boost::asio::buffer(header, sizeof header),
                                                          boost::asio::buffer(prefix, prefixLength),
                                                          boost::asio::buffer(payload, length)};
  boost::system::error_code error;
  rtpSocket_.send_to(parts, rtpEndpoints_[channel], 0, error);
  if (error) {
    if (!sendErrorLogged_)
      ENGINE_LOG(error, "core::entrance::rtl::RTPSession(%d)::Send to %s:%d failed: %s", __LINE__,
                 rtpEndpoints_[channel].address().to_string().c_str(), static_cast<int>(rtpEndpoints_[channel].port()),
                 error.message().c_str());
    // Only the first failure of a session is logged; later ones are dropped quietly.
    sendErrorLogged_ = true;
    return;
  }
  ++sender.packets;
  // Counts the payload with its FU or AU headers but without the RTP header, as sender reports
  // define it.
  sender.octets += prefixLength + length;
  sender.lastTimestamp = timestamp;
  const int64_t now = core::common::getTimeMicros();
  // Reports are driven by sending: one follows a channel's first packet, then one per interval at
  // most, and an idle channel sends none.
  if (sender.lastReport == 0 || now - sender.lastReport >= kReportInterval) sendReport(channel, now);
}

void RTPSession::sendReport(uint32_t channel, int64_t now) {
  Sender& sender = senders_[channel];
  // Set before the destination check, so a channel without an RTCP endpoint does not come back
  // here for each packet.
  sender.lastReport = now;
  if (channel >= rtcpEndpoints_.size() || rtcpEndpoints_[channel].port() == 0 || !rtcpSocket_.is_open()) return;
  // A sender report without report blocks: the wall time of the channel's
  // last RTP timestamp, and the counts.
  uint8_t report[28];
  report[0] = 0x80;
  report[1] = 200;
  // RTCP lengths count 32-bit words minus one: 28 / 4 - 1 = 6.
  putU16(report + 2, 6);
  putU32(report + 4, sender.ssrc);
  const uint64_t micros = static_cast<uint64_t>(now > 0 ? now : 0);
  putU32(report + 8, static_cast<uint32_t>(micros / 1'000'000 + kNtpUnixOffset));
  // The fraction is in units of 1/2^32 second: 500,000 microseconds become 0x80000000. The
  // remainder is below 2^20, so the shift fits in 64 bits.
  putU32(report + 12, static_cast<uint32_t>(((micros % 1'000'000) << 32) / 1'000'000));
  putU32(report + 16, sender.lastTimestamp);
  putU32(report + 20, static_cast<uint32_t>(sender.packets));
  putU32(report + 24, static_cast<uint32_t>(sender.octets));
  boost::system::error_code error;
  rtcpSocket_.send_to(boost::asio::buffer(report, sizeof report), rtcpEndpoints_[channel], 0, error);
}

}  // namespace core::entrance::rtl

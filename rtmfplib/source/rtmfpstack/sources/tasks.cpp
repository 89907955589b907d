#include "rtmfplib/source/rtmfpstack/include/tasks.h"

namespace rtmfplib::task {

void record_unread(workdata_in& work, const buffer_reader& reader) {
  work.chunk_begin = static_cast<uint32_t>(reader.current - work.packet.data);
  work.chunk_end = static_cast<uint32_t>(reader.end - work.packet.data);
}

namespace {

void reset_packet(packet_buffer& packet) {
  packet.address = rtmfp_address{};
  packet.length = 0;
  packet.far_session_id = 0;
}

}  // namespace

void reset_task(workdata_in& work) {
  reset_packet(work.packet);
  work.chunk_begin = 0;
  work.chunk_end = 0;
  work.arena.reset();
  work.session.reset();
  work.source = rtmfp_address{};
}

void reset_task(workdata_out& work) {
  reset_packet(work.packet);
  work.arena.reset();
  work.session.reset();
}

void reset_task(datagram_in& datagram) {
  reset_packet(datagram.packet);
  datagram.ipv6 = 0;
  datagram.error = 0;
  datagram.arena.reset();
  datagram.sender = boost::asio::ip::udp::endpoint();
}

void reset_task(datagram_out& datagram) {
  reset_packet(datagram.packet);
  datagram.ipv6 = 0;
  datagram.result = 0;
  datagram.arena.reset();
}

}  // namespace rtmfplib::task

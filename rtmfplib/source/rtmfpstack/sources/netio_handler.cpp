// The pipeline's contact with the operating system: receives, name
// resolution and datagram sends on the arenas' sockets.
#include <glog/logging.h>

#include "rtmfplib/source/rtmfpstack/include/core_handlers.h"

namespace rtmfplib::impl {
namespace {

AsioNetImpl* socket_of(Arena* arena, uint8_t ipv6) {
  if (arena == nullptr || arena->closing()) return nullptr;
  AsioNetImpl* socket = ipv6 != 0 ? arena->net_manager().ipv6 : arena->net_manager().ipv4;
  return socket != nullptr && socket->is_open() ? socket : nullptr;
}

}  // namespace

NetIO_Handler::NetIO_Handler(boost::asio::io_context& io)
    : io_(io),
      receive_([this](task::datagram_in* datagram) { start_receive(datagram); }),
      resolve_([this](task::nameresolve* request) { start_resolve(request); }),
      send_([this](task::datagram_out* datagram) { start_send(datagram); }) {}

void NetIO_Handler::complete_receive(task::datagram_in& datagram, const boost::system::error_code& error, size_t n) {
  datagram.error = error.value();
  datagram.packet.length = error ? 0 : static_cast<uint32_t>(n);
  if (!error) datagram.packet.address = from_endpoint(datagram.sender);
  // The far port went away (a reset or an unreachable port reported on the
  // socket): nothing to retry, the socket goes on receiving.
  if (error == boost::asio::error::connection_reset || error == boost::asio::error::connection_refused) {
    datagram.error = 0;
  }
}

void NetIO_Handler::start_receive(task::datagram_in* datagram) {
  Arena* arena = datagram->arena.get();
  if (arena != nullptr && arena->closing()) {
    receive_.free(datagram);
    return;
  }
  AsioNetImpl* socket = socket_of(arena, datagram->ipv6);
  if (socket == nullptr) {
    LOG(INFO) << "current network stack not support " << (datagram->ipv6 != 0 ? "ipv6" : "ipv4");
    receive_.free(datagram);
    return;
  }
  socket->socket().async_receive_from(boost::asio::buffer(datagram->packet.data, packet_data_size), datagram->sender,
                                      [this, datagram](const boost::system::error_code& error, size_t n) {
                                        complete_receive(*datagram, error, n);
                                        receive_.completion.push(datagram);
                                      });
}

void NetIO_Handler::start_resolve(task::nameresolve* request) {
  Session* session = request->session.get();
  if (session == nullptr || !session->arena || session->arena->closing()) {
    boost::asio::post(io_, [this, request] {
      request->error = boost::asio::error::operation_aborted;
      resolve_.completion.push(request);
    });
    return;
  }
  session->arena->net_manager().resolver().async_resolve(
      request->host, "0", boost::asio::ip::udp::resolver::address_configured,
      [this, request](const boost::system::error_code& error, const boost::asio::ip::udp::resolver::results_type& results) {
        request->error = error.value();
        if (!error) {
          for (const auto& entry : results) request->endpoints.push_back(from_endpoint(entry.endpoint()));
        }
        resolve_.completion.push(request);
      });
}

void NetIO_Handler::start_send(task::datagram_out* datagram) {
  ++sends_in_flight_;
  if (datagram->packet.length > packet_data_size) {
    LOG(WARNING) << "Datagram of " << datagram->packet.length << " bytes is longer than " << packet_data_size
                 << ", not sent";
    fail_send(datagram, boost::asio::error::message_size);
    return;
  }
  AsioNetImpl* socket = socket_of(datagram->arena.get(), datagram->ipv6);
  if (socket == nullptr) {
    fail_send(datagram, boost::asio::error::address_family_not_supported);
    return;
  }
  socket->socket().async_send_to(boost::asio::buffer(datagram->packet.data, datagram->packet.length),
                                 to_endpoint(datagram->packet.address),
                                 [this, datagram](const boost::system::error_code& error, size_t) {
                                   datagram->result = error.value();
                                   --sends_in_flight_;
                                   send_.completion.push(datagram);
                                 });
}

void NetIO_Handler::fail_send(task::datagram_out* datagram, const boost::system::error_code& error) {
  boost::asio::post(io_, [this, datagram, error] {
    datagram->result = error.value();
    --sends_in_flight_;
    send_.completion.push(datagram);
  });
}

}  // namespace rtmfplib::impl

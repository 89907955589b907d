// The pipeline's contact with the operating system: receives, name
// resolution and datagram sends on the arenas' sockets.
#include <glog/logging.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "engine/core/common/network.h"
#include "rtmfplib/source/rtmfpstack/include/core_handlers.h"

namespace rtmfplib::impl {
namespace {

// Gives null for a missing or closing arena and for a socket that is absent or not open, so
// callers need just one check before using the result.
AsioNetImpl* socket_of(Arena* arena, uint8_t ipv6) {
  if (arena == nullptr || arena->closing()) return nullptr;
  AsioNetImpl* socket = ipv6 != 0 ? arena->net_manager().ipv6 : arena->net_manager().ipv4;
  return socket != nullptr && socket->is_open() ? socket : nullptr;
}

}  // namespace

// The three queues call back into this object when a task is submitted; finished tasks go out
// through the completion side of the same queue.
NetIO_Handler::NetIO_Handler(boost::asio::io_context& io)
    : io_(io),
      receive_([this](task::datagram_in* datagram) { start_receive(datagram); }),
      resolve_([this](task::nameresolve* request) { start_resolve(request); }),
      send_([this](task::datagram_out* datagram) { start_send(datagram); }) {}

void NetIO_Handler::complete_receive(task::datagram_in& datagram, const boost::system::error_code& error, size_t n) {
  datagram.error = error.value();
  // A failed receive leaves no usable length, so it is set to zero, and the address is filled in
  // only on success.
  datagram.packet.length = error ? 0 : static_cast<uint32_t>(n);
  if (!error) datagram.packet.address = from_endpoint(datagram.sender);
  // The far port went away (a reset or an unreachable port reported on the
  // socket): nothing to retry, the socket goes on receiving.
  if (error == boost::asio::error::connection_reset || error == boost::asio::error::connection_refused) {
    // The buffer then completes without error but with length 0, so whoever takes it must expect
    // an empty datagram.
    datagram.error = 0;
  }
}

// Collects receive buffers per socket. A receiver with buffers has exactly one read or wait under
// way, and one without buffers has none. That is why only the first buffer starts a read, while
// later ones just join the list.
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
  receiver* slot = nullptr;
  receiver* spare = nullptr;
  for (const auto& candidate : receivers_) {
    if (candidate->buffers.empty()) {
      // An emptied receiver has nothing pending and can be reused, even for another socket.
      if (spare == nullptr) spare = candidate.get();
    } else if (candidate->socket == socket) {
      slot = candidate.get();
      break;
    }
  }
  if (slot != nullptr) {
    // A read is already on its way for this socket.
    slot->buffers.push_back(datagram);
    return;
  }
  // Receivers are held by pointer, so their addresses stay valid for pending callbacks when the
  // vector grows.
  if (spare == nullptr) spare = receivers_.emplace_back(std::make_unique<receiver>()).get();
  spare->socket = socket;
  spare->buffers.push_back(datagram);
  // The socket may hold datagrams already: read before waiting.
  boost::asio::post(io_, [this, spare] { read(*spare); });
}

void NetIO_Handler::read(receiver& slot) {
  const task::datagram_in& first = *slot.buffers.front();
  AsioNetImpl* socket = socket_of(first.arena.get(), first.ipv6);
  // Time has passed since the read was posted or the wait began. The arena may be closing or its
  // socket may have changed, and then the buffers are returned as aborted.
  if (socket != slot.socket) {
    fail_receives(slot, boost::asio::error::operation_aborted);
    return;
  }
  std::array<mmsghdr, 64> headers{};
  std::array<iovec, 64> parts{};
  // At most 64 buffers go into one call. With 100 waiting and 64 datagrams received, 36 buffers
  // remain and a further read is posted for them.
  const size_t count = std::min(slot.buffers.size(), headers.size());
  for (size_t i = 0; i < count; ++i) {
    task::datagram_in& buffer = *slot.buffers[i];
    parts[i] = {buffer.packet.data, packet_data_size};
    headers[i].msg_hdr.msg_name = buffer.sender.data();
    // Offers the full room of the endpoint, so that an address of either family fits; the length
    // the kernel reports is applied after the read.
    headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(buffer.sender.capacity());
    headers[i].msg_hdr.msg_iov = &parts[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  int n = 0;
  do {
    n = ::recvmmsg(socket->socket().native_handle(), headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT,
                   nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // Nothing to read yet. The buffers stay in the receiver, which keeps it marked as busy until
    // the socket becomes readable.
    socket->socket().async_wait(boost::asio::socket_base::wait_read,
                                [this, &slot](const boost::system::error_code& error) {
                                  if (error) {
                                    fail_receives(slot, error);
                                  } else {
                                    read(slot);
                                  }
                                });
    return;
  }
  // A failed read completes one buffer with its error, as a receive of its
  // own would.
  const size_t done = n < 0 ? 1 : static_cast<size_t>(n);
  for (size_t i = 0; i < done; ++i) {
    task::datagram_in* datagram = slot.buffers[i];
    if (n < 0) {
      complete_receive(*datagram, boost::system::error_code(errno, boost::asio::error::get_system_category()), 0);
    } else {
      datagram->sender.resize(headers[i].msg_hdr.msg_namelen);
      complete_receive(*datagram, {}, headers[i].msg_len);
    }
    receive_.completion.push(datagram);
  }
  // Buffers are filled from the front, so exactly the completed ones are removed and the rest keep
  // their order.
  slot.buffers.erase(slot.buffers.begin(), slot.buffers.begin() + static_cast<std::ptrdiff_t>(done));
  // Posting instead of looping gives other handlers of the I/O service a turn between batches.
  if (!slot.buffers.empty()) boost::asio::post(io_, [this, &slot] { read(slot); });
}

void NetIO_Handler::fail_receives(receiver& slot, const boost::system::error_code& error) {
  std::vector<task::datagram_in*> buffers;
  // Empties the receiver before completing anything, so it already counts as free and can be taken
  // for a new read.
  buffers.swap(slot.buffers);
  for (task::datagram_in* datagram : buffers) {
    complete_receive(*datagram, error, 0);
    receive_.completion.push(datagram);
  }
}

void NetIO_Handler::start_resolve(task::nameresolve* request) {
  // Counted before the checks, because the aborted path below also ends by lowering the count.
  ++resolves_in_flight_;
  Session* session = request->session.get();
  if (session == nullptr || !session->arena || session->arena->closing()) {
    // Even an immediate failure completes from the I/O service, so the submitter never sees its
    // completion during the submit call.
    boost::asio::post(io_, [this, request] {
      request->error = boost::asio::error::operation_aborted;
      --resolves_in_flight_;
      resolve_.completion.push(request);
    });
    return;
  }
  // AI_ADDRCONFIG leaves out address families the host has no address for, but loopback addresses
  // do not count there. Loopback names therefore skip the flag, or they could fail to resolve on a
  // host without a network.
  session->arena->net_manager().resolver().resolve(
      {request->host, "0", AF_UNSPEC, SOCK_DGRAM, core::common::isLoopbackName(request->host) ? 0 : AI_ADDRCONFIG},
      [this, request](const boost::system::error_code& error, const std::vector<boost::asio::ip::tcp::endpoint>& results) {
        request->error = error.value();
        if (!error) {
          for (const auto& entry : results)
            request->endpoints.push_back(from_endpoint(boost::asio::ip::udp::endpoint(entry.address(), entry.port())));
        }
        --resolves_in_flight_;
        resolve_.completion.push(request);
      });
}

// Only checks the datagram and puts it aside; the system call happens in flush_sends(), which must
// follow for it to leave. The count rises first because the failure paths lower it again on
// completion.
void NetIO_Handler::start_send(task::datagram_out* datagram) {
  ++sends_in_flight_;
  if (datagram->packet.length > packet_data_size) {
    LOG(WARNING) << "Datagram of " << datagram->packet.length << " bytes is longer than " << packet_data_size
                 << ", not sent";
    fail_send(datagram, boost::asio::error::message_size);
    return;
  }
  if (socket_of(datagram->arena.get(), datagram->ipv6) == nullptr) {
    fail_send(datagram, boost::asio::error::address_family_not_supported);
    return;
  }
  unsent_.push_back(datagram);
}

// Sends what start_send() collected, in order, joining neighbours that use the same socket. For
// sockets A, A, B, A this makes three runs of 2, 1 and 1 datagrams, as the last A is not moved
// forward.
void NetIO_Handler::flush_sends() {
  size_t next = 0;
  while (next < unsent_.size()) {
    task::datagram_out* datagram = unsent_[next];
    // Looked up again because the arena may have begun closing since the datagram was accepted.
    AsioNetImpl* socket = socket_of(datagram->arena.get(), datagram->ipv6);
    if (socket == nullptr) {
      fail_send(datagram, boost::asio::error::address_family_not_supported);
      ++next;
      continue;
    }
    size_t end = next + 1;
    // The limit matches the fixed arrays in send_run(), which a longer run would overflow.
    while (end < unsent_.size() && end - next < send_batch &&
           socket_of(unsent_[end]->arena.get(), unsent_[end]->ipv6) == socket) {
      ++end;
    }
    next += send_run(*socket, unsent_.data() + next, end - next);
  }
  unsent_.clear();
  if (sent_.empty()) return;
  // Their completions come from the I/O service, as those of any other
  // operation do.
  boost::asio::post(io_, [this, done = std::move(sent_)] {
    for (task::datagram_out* datagram : done) complete_send(datagram, datagram->result);
  });
  // A moved-from vector has no guaranteed content, so it is cleared before the next flush uses it.
  sent_.clear();
}

// Only notes the outcome. The datagram still counts as in flight until the posted completion runs.
void NetIO_Handler::sent(task::datagram_out* datagram, int32_t result) {
  datagram->result = result;
  sent_.push_back(datagram);
}

size_t NetIO_Handler::send_run(AsioNetImpl& socket, task::datagram_out** datagrams, size_t count) {
  // While earlier datagrams wait in the asynchronous queue, a direct send could overtake them, so
  // new ones line up behind.
  if (queued_sends_ != 0) {
    for (size_t i = 0; i < count; ++i) send_queued(socket, datagrams[i]);
    return count;
  }
  std::array<mmsghdr, send_batch> headers{};
  std::array<iovec, send_batch> parts{};
  // The message headers point into this array, so it has to stay in place until the sends are
  // done.
  std::array<boost::asio::ip::udp::endpoint, send_batch> destinations;
  for (size_t i = 0; i < count; ++i) {
    task::datagram_out& datagram = *datagrams[i];
    destinations[i] = to_endpoint(datagram.packet.address);
    parts[i] = {datagram.packet.data, datagram.packet.length};
    headers[i].msg_hdr.msg_name = destinations[i].data();
    headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(destinations[i].size());
    headers[i].msg_hdr.msg_iov = &parts[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  size_t done = 0;
  // A call may accept only part of the run: of 5 datagrams it may take 3, and the next pass offers
  // the remaining 2.
  while (done < count) {
    const int n = ::sendmmsg(socket.socket().native_handle(), headers.data() + done,
                             static_cast<unsigned>(count - done), MSG_DONTWAIT);
    if (n > 0) {
      for (size_t i = done; i < done + static_cast<size_t>(n); ++i) sent(datagrams[i], 0);
      done += static_cast<size_t>(n);
      continue;
    }
    // A result of zero sets no errno, so it is treated like a full send buffer.
    const int error = n < 0 ? errno : EAGAIN;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // The send buffer is full: the rest waits in the socket's queue.
      for (; done < count; ++done) send_queued(socket, datagrams[done]);
      break;
    }
    // An error is reported only when the first datagram offered fails. It is charged to that one,
    // and the loop goes on with those after it.
    sent(datagrams[done], error);
    ++done;
  }
  return count;
}

void NetIO_Handler::send_queued(AsioNetImpl& socket, task::datagram_out* datagram) {
  ++queued_sends_;
  // The buffer only refers to the packet's bytes, so the datagram must stay untouched until the
  // handler runs.
  socket.socket().async_send_to(boost::asio::buffer(datagram->packet.data, datagram->packet.length),
                                to_endpoint(datagram->packet.address),
                                [this, datagram](const boost::system::error_code& error, size_t) {
                                  --queued_sends_;
                                  datagram->result = error.value();
                                  --sends_in_flight_;
                                  send_.completion.push(datagram);
                                });
}

void NetIO_Handler::complete_send(task::datagram_out* datagram, int32_t result) {
  datagram->result = result;
  --sends_in_flight_;
  send_.completion.push(datagram);
}

// Posts the failure, so that it arrives later from the I/O service just as a successful send does.
void NetIO_Handler::fail_send(task::datagram_out* datagram, const boost::system::error_code& error) {
  boost::asio::post(io_, [this, datagram, error] { complete_send(datagram, error.value()); });
}

}  // namespace rtmfplib::impl

/*
 * Plays an RTMFP server on a loopback UDP socket: it keys sessions with clients, answers their
 * NetConnection calls and introduces them to one another. A datagram goes from receive through
 * on_datagram, which decrypts it and hands each chunk to the handshake or session side;
 * after_packet then delivers finished messages, acknowledges, and flushes what was queued. One
 * mutex guards the state that the network handlers share with the public calls, and calls that
 * send are posted to the socket's executor. Sessions are never erased, so tests can still read the
 * records of closed ones.
 */
#include "testing/rtmfp_rendezvous.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "rtmfplib/source/rtmfpcomm/source/amf_codec.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_message.h"
#include "rtmfplib/source/rtmfpstack/include/asio_netimpl.h"
#include "rtmfplib/source/rtmfpstack/include/recvflow.h"
#include "rtmfplib/source/rtmfpstack/include/rtmfp_crypt.h"
#include "rtmfplib/source/rtmfpstack/include/sendflow.h"
#include "rtmfplib/source/rtmfpstack/include/stack_if_message.h"

namespace testing_support {

using boost::asio::ip::udp;
using rtmfplib::bytes;
using rtmfplib::rtmfp_address;

namespace {

constexpr uint8_t kOptionDhNumber = 0x0d;
constexpr uint8_t kOptionDhGroup = 0x1d;
constexpr uint8_t kOptionNonce = 0x0e;
constexpr uint8_t kOptionHmac = 0x1a;
constexpr uint8_t kOptionSseq = 0x1e;
// When more are out, the oldest is forgotten, and a client that comes back with it gets no keying
// answer.
constexpr size_t kCookiesKept = 1024;
// Flows one client may open to the stand-in; further ones are ignored.
constexpr size_t kFlowsPerClient = 16;
// The stand-in's flow ids: the one answering the client's connect flow, and
// one of its own.
constexpr uint64_t kAnswerFlow = 1;
constexpr uint64_t kOwnFlow = 2;
constexpr auto kRetransmitAfter = std::chrono::milliseconds(300);

// A stack message holding the bytes.
rtmfplib::rtmfpstack::Message* message_holding(const bytes& data) {
  auto* message = rtmfplib::stack_if::st::stack_if_message_v1::create();
  message->resize(static_cast<uint32_t>(data.size()));
  if (!data.empty()) std::memcpy(message->buffer(), data.data(), data.size());
  return message;
}

bytes make_option(uint8_t type, const bytes& value) {
  uint8_t buffer[512];
  rtmfplib::buffer_writer writer(buffer, sizeof buffer);
  rtmfplib::generate::write_option(writer, type, value);
  return bytes(buffer, buffer + writer.size());
}

void append(bytes& out, const bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// The value of the first option of the type in an option list, if any.
std::optional<bytes> find_option(const bytes& list, uint32_t wanted) {
  // Each entry is a length followed by that many bytes of type and value: 03 1d 02 aa is type 0x1d
  // with the value 02 aa. Zero lengths are passed over. A length beyond the end of the list, or a
  // read that throws, gives no value, the same as an absent option.
  rtmfplib::buffer_reader reader(list.data(), static_cast<uint32_t>(list.size()));
  try {
    while (!reader.at_end()) {
      const uint32_t length = reader.read_vlu32();
      if (length == 0) continue;
      if (length > reader.remaining()) return std::nullopt;
      rtmfplib::buffer_reader item(reader.current, length);
      reader.skip(length);
      if (item.read_vlu32() == wanted) return bytes(item.current, item.end);
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

uint16_t timestamp_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  // Counts in steps of 4 ms and wraps at 16 bits: 10000 ms gives 2500, and the count starts again
  // after 65536 * 4 ms, about 262 seconds.
  return static_cast<uint16_t>(ms.count() / 4);
}

}  // namespace

// Held by shared_ptr because every asynchronous handler captures self: a receive or timer still
// pending when the RtmfpRendezvous goes away keeps this object alive until it has run or been
// dropped.
class RtmfpRendezvous::Impl : public std::enable_shared_from_this<Impl> {
 public:
  // Binds at once, so port() can tell the real port even when options.port is 0 and the system
  // picks one. One Diffie-Hellman pair is made here and serves every client. Its public number is
  // announced either in the certificate or, without certificate_with_number, in the key component
  // that answer_keying builds.
  Impl(boost::asio::io_context& io, const Options& options)
      : introduction_(options.introduction),
        socket_(io, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), options.port)),
        options_(options),
        retransmit_(io) {
    rtmfplib::dh_init(rtmfplib::dh_group2_prime, dh_, rtmfplib::DH_GROUP_2);
    bytes group_and_number{static_cast<uint8_t>(rtmfplib::DH_GROUP_2)};
    if (options.certificate_with_number) append(group_and_number, dh_.public_number);
    certificate_ = make_option(kOptionDhGroup, group_and_number);
  }

  void start() { receive(); }

  // Closing the socket completes the pending receive, whose handler sees the closed socket and
  // does not start another, which lets go of its reference. The timer is cancelled from the
  // executor, where its handlers run as well.
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    boost::asio::post(socket_.get_executor(), [self = shared_from_this()] { self->retransmit_.cancel(); });
  }

  uint16_t port() const { return socket_.local_endpoint().port(); }

  std::mutex mutex;
  // Entries stay after a session closes, and a client that keys again gets a second entry under a
  // new id.
  std::map<uint32_t, Client> records;  // by the stand-in's session id
  // By peer id: the address introductions name in place of the one the client's packets came from.
  std::map<bytes, rtmfp_address> advertised;
  Counts counts;
  Introduction introduction_;

  void set_connect_answer(const std::string& code, bool answer) {
    std::lock_guard<std::mutex> lock(mutex);
    connect_code_ = code;
    answer_connect_ = answer;
  }

  // The peer id and data are captured by value, as the work runs after the call has returned. If
  // no open session has that peer id by then, nothing is sent and nobody is told.
  void send_message(const bytes& peer_id, const bytes& data, bool on_connection_flow) {
    boost::asio::post(socket_.get_executor(), [self = shared_from_this(), peer_id, data, on_connection_flow] {
      std::lock_guard<std::mutex> lock(self->mutex);
      if (keyed* client = self->latest_open(peer_id)) {
        self->queue_message(*client, message_holding(data), on_connection_flow);
        self->flush(*client);
      }
    });
  }

  // Sends the request only. The record turns closed when the client's acknowledgement, or a close
  // request of its own, arrives.
  void request_close(const bytes& peer_id) {
    boost::asio::post(socket_.get_executor(), [self = shared_from_this(), peer_id] {
      std::lock_guard<std::mutex> lock(self->mutex);
      if (keyed* client = self->latest_open(peer_id)) {
        self->send_session(*client, rtmfplib::CHUNK_SESSION_CLOSE_REQUEST, [](rtmfplib::buffer_writer&) {});
      }
    });
  }

 private:
  // The NetConnection side of one client: its flows to the stand-in and the
  // stand-in's two flows to it.
  struct net_flows {
    // Flows are never removed, so the limit in take_fragment counts all that a client opened over
    // the whole session.
    std::map<uint64_t, std::unique_ptr<rtmfplib::RecvFlow>> in;  // by the client's flow id
    rtmfplib::recv_budget budget;
    uint32_t created = 0;
    // Set when "connect" arrives; the answer flow names it as the flow it belongs to.
    uint64_t connect_flow = rtmfplib::FLOW_NONE;
    std::unique_ptr<rtmfplib::SendFlow> answer;
    std::unique_ptr<rtmfplib::SendFlow> own;
  };

  // The secret side of one session, next to its public record of the same id. It is kept behind a
  // unique_ptr so that its address never changes: each RecvFlow holds a pointer to flows.budget.
  // rikeying is kept to answer a repeated keying request.
  struct keyed {
    uint32_t id = 0;
    rtmfplib::Encryption encryption;
    rtmfplib::Decryption decryption;
    rtmfplib::RIKeyingChunk rikeying;
    net_flows flows;
  };

  // Only one receive is pending at a time, because buffer_ and sender_ are reused: the datagram is
  // fully handled before the next receive starts. An error on an open socket is ignored and
  // receiving goes on.
  void receive() {
    socket_.async_receive_from(boost::asio::buffer(buffer_), sender_,
                               [self = shared_from_this()](const boost::system::error_code& error, size_t n) {
                                 if (!self->socket_.is_open()) return;
                                 if (!error) self->on_datagram(n);
                                 self->receive();
                               });
  }

  // Holds the mutex for the whole datagram, so nothing called from here may lock it again;
  // std::mutex is not recursive.
  void on_datagram(size_t n) {
    std::lock_guard<std::mutex> lock(mutex);
    rtmfplib::packet_buffer datagram;
    std::memcpy(datagram.data, buffer_, n);
    datagram.length = static_cast<uint32_t>(n);
    datagram.address = rtmfplib::from_endpoint(sender_);
    // Id 0 marks a handshake packet, under the default key. Other ids must belong to a keyed
    // client, whose own key opens the packet; an unknown id is dropped without an answer.
    const uint32_t id = rtmfplib::unscramble_session_id(datagram.data, datagram.length);
    keyed* client = nullptr;
    rtmfplib::Decryption* cipher = &default_decryption_;
    if (id != 0) {
      const auto it = keyed_.find(id);
      if (it == keyed_.end()) return;
      client = it->second.get();
      cipher = &client->decryption;
    }
    rtmfplib::packet_buffer plain;
    if (!rtmfplib::decrypt_packet(*cipher, datagram, plain)) return;
    // Lives outside the loop because a next-user-data chunk leaves out what it shares with the
    // chunk before it and is read on top of that chunk's values.
    rtmfplib::UserDataChunk fragment;
    try {
      rtmfplib::buffer_reader reader = rtmfplib::packet_reader(plain);
      rtmfplib::PacketHeader header;
      rtmfplib::parser::read_header(reader, header);
      for (;;) {
        rtmfplib::buffer_reader body(reader.current, 0);
        const uint8_t type = rtmfplib::parser::next_chunk(reader, body);
        if (type == rtmfplib::CHUNK_END) break;
        if (client == nullptr) {
          on_handshake_chunk(type, body, datagram.address);
        } else {
          on_session_chunk(*client, type, body, fragment);
        }
      }
    } catch (const std::exception&) {
      // A damaged packet ends here; what came before it stays done.
    }
    // Runs once per packet, and after a damaged one too, so that the chunks read before the damage
    // are still delivered and acknowledged.
    if (client != nullptr) after_packet(*client);
  }

  void on_handshake_chunk(uint8_t type, rtmfplib::buffer_reader& body, const rtmfp_address& source) {
    if (type == rtmfplib::CHUNK_IHELLO) {
      rtmfplib::IHelloChunk hello;
      rtmfplib::parser::read_ihello(body, hello);
      // A URL discriminator asks for the server itself. Any other kind is taken as the id of a
      // peer the sender wants to reach.
      if (hello.discriminator_type == rtmfplib::DISCRIMINATOR_URL) {
        answer_hello(hello, source);
      } else {
        introduce(hello, source);
      }
    } else if (type == rtmfplib::CHUNK_IIKEYING) {
      rtmfplib::IIKeyingChunk iikeying;
      rtmfplib::parser::read_iikeying(body, iikeying);
      answer_keying(iikeying, source);
    }
  }

  // Runs with the mutex held by on_datagram. User data is only stored in its flow here; delivery
  // waits for after_packet. Chunk types not named below are ignored.
  void on_session_chunk(keyed& client, uint8_t type, rtmfplib::buffer_reader& body,
                        rtmfplib::UserDataChunk& fragment) {
    Client& record = records[client.id];
    if (type == rtmfplib::CHUNK_USER_DATA || type == rtmfplib::CHUNK_NEXT_USER_DATA) {
      if (type == rtmfplib::CHUNK_USER_DATA) {
        fragment = rtmfplib::UserDataChunk();
        rtmfplib::parser::read_user_data(body, fragment);
      } else {
        rtmfplib::parser::read_next_user_data(body, fragment);
      }
      take_fragment(client, fragment);
    } else if (type == rtmfplib::CHUNK_ACK_BITMAP || type == rtmfplib::CHUNK_ACK_RANGES) {
      rtmfplib::AckInfo ack;
      if (type == rtmfplib::CHUNK_ACK_BITMAP) {
        rtmfplib::parser::read_ack_bitmap(body, ack);
      } else {
        rtmfplib::parser::read_ack_ranges(body, ack);
      }
      // An acknowledgement names a flow by its id, so it reaches at most one of the two. Nobody
      // waits for the completions, and clearing them keeps the list from growing.
      for (rtmfplib::SendFlow* flow : {client.flows.answer.get(), client.flows.own.get()}) {
        if (flow == nullptr || flow->flow_id != ack.flow_id) continue;
        flow->on_ack(ack, nullptr);
        flow->completions().clear();
      }
    } else if (type == rtmfplib::CHUNK_BUFFER_PROBE) {
      uint64_t flow_id = 0;
      rtmfplib::parser::read_buffer_probe(body, flow_id);
      const auto it = client.flows.in.find(flow_id);
      // Whatever acknowledgement the flow owes after this goes out in after_packet.
      if (it != client.flows.in.end()) it->second->probe();
    } else if (type == rtmfplib::CHUNK_PING) {
      rtmfplib::PingChunk ping;
      rtmfplib::parser::read_ping(body, ping);
      ++record.pings;
      ++counts.pings_answered;
      send_session(client, rtmfplib::CHUNK_PING_REPLY,
                   [&](rtmfplib::buffer_writer& w) { rtmfplib::generate::write_ping_reply(w, ping.message); });
    } else if (type == rtmfplib::CHUNK_SESSION_CLOSE_REQUEST) {
      ++counts.close_requests_answered;
      send_session(client, rtmfplib::CHUNK_SESSION_CLOSE_ACK, [](rtmfplib::buffer_writer&) {});
      // The session leaves latest_open's sight, so no new message is queued for it, but its keys
      // stay in keyed_: a repeated close request can still be decrypted and is acknowledged and
      // counted again.
      record.open = false;
      record.closed = true;
    } else if (type == rtmfplib::CHUNK_SESSION_CLOSE_ACK) {
      ++counts.close_acks_received;
      record.open = false;
      record.closed = true;
    }
  }

  // The first fragment with an unseen flow id creates the flow. Metadata and return flow are taken
  // from that fragment alone; later ones only add data. Once a client has kFlowsPerClient flows,
  // fragments of further ids are dropped, while the existing flows go on.
  void take_fragment(keyed& client, const rtmfplib::UserDataChunk& fragment) {
    net_flows& flows = client.flows;
    auto it = flows.in.find(fragment.flow_id);
    if (it == flows.in.end()) {
      if (flows.in.size() >= kFlowsPerClient) return;
      const int32_t kind = (fragment.option_flags & rtmfplib::USERDATA_OPT_METADATA) != 0
                               ? rtmfplib::parse_metadata(fragment.metadata)
                               : rtmfplib::METADATA_NONE;
      // Stays FLOW_NONE when the client opened the flow on its own and not in return to one of the
      // server's.
      const uint64_t associated = (fragment.option_flags & rtmfplib::USERDATA_OPT_RETURN_FLOW) != 0
                                      ? fragment.return_flow_id
                                      : rtmfplib::FLOW_NONE;
      const uint32_t number = flows.created++;
      it = flows.in
               .emplace(fragment.flow_id,
                        std::make_unique<rtmfplib::RecvFlow>(client.id, fragment.flow_id, associated, kind,
                                                             static_cast<int32_t>(number), number, &flows.budget))
               .first;
    }
    it->second->receive(fragment);
  }

  // Delivers the messages the packet completed, acknowledges every flow that
  // owes it, and sends what waits.
  void after_packet(keyed& client) {
    for (auto& [id, flow] : client.flows.in) {
      while (flow->message_ready()) {
        // Starts empty and is filled by deliver. It is released whether or not deliver succeeded,
        // so the handler gets a copy of the bytes.
        rtmfplib::rtmfpstack::Message* message = message_holding({});
        if (flow->deliver(*message)) {
          on_client_message(client, *flow, bytes(message->buffer(), message->buffer() + message->size()));
        }
        message->release();
      }
      rtmfplib::AckInfo ack;
      int32_t size = 0;
      bool bitmap = false;
      // False when the flow owes nothing. Otherwise it also chooses between the two
      // acknowledgement forms, and the chunk type has to match that choice.
      if (flow->take_ack(ack, size, bitmap)) {
        send_session(client, bitmap ? rtmfplib::CHUNK_ACK_BITMAP : rtmfplib::CHUNK_ACK_RANGES,
                     [&](rtmfplib::buffer_writer& w) { rtmfplib::generate::write_ack(w, ack, bitmap); });
      }
    }
    flush(client);
  }

  // The message is recorded before it is parsed, so tests also see empty, unknown and malformed
  // ones. The first byte chooses the header form: "connect" is looked for in type 20, the peer
  // calls in type 17. Answers are only queued here, and the flush at the end of after_packet sends
  // them.
  void on_client_message(keyed& client, const rtmfplib::RecvFlow& flow, const bytes& data) {
    Client& record = records[client.id];
    record.messages.push_back({flow.flow_id, flow.metadata_kind, data});
    if (data.empty()) return;
    try {
      rtmfplib::buffer_reader reader(data.data(), static_cast<uint32_t>(data.size()));
      if (data[0] == rtmfplib::amf_message::amf_msg_type20::type) {
        rtmfplib::amf_message::amf_msg_type20 header;
        header.read(reader);
        if (header.name != "connect") return;
        // Must be set before answer_connect, which may create the answer flow, and that flow reads
        // this value once, when it is made.
        client.flows.connect_flow = flow.flow_id;
        if (answer_connect_) answer_connect(client, header.transaction_id);
      } else if (data[0] == rtmfplib::amf_message::amf_msg_type17::type) {
        rtmfplib::amf_message::amf_msg_type17 header;
        header.read(reader);
        if (header.name == "setMorePeerInfo" || header.name == "getPeerList") {
          on_peer_list_call(client, record, header.name, reader);
          return;
        }
        if (header.name != "setPeerInfo") return;
        // A null stands between the call's header and its arguments and has to be read past.
        rtmfplib::amf::amf_null_type<1> null;
        rtmfplib::amf::read_mixed_value(reader, false, null);
        std::vector<std::string> addresses;
        while (!reader.at_end()) {
          rtmfplib::amf::amf0_string address;
          address.amf0_deserialize(reader);
          addresses.push_back(address.str());
        }
        // Replaced as a whole, and only once every address has been read: a list that breaks off
        // half way leaves the previous one in place.
        record.peer_info = addresses;
      }
    } catch (const std::exception&) {
      // Kept as received; nothing answered.
    }
  }

  // "setMorePeerInfo" puts the client into the group its information
  // object names ("streamId"); "getPeerList" is answered with "setPeerList"
  // naming the group's other clients, or with the answer the test set.
  void on_peer_list_call(keyed& client, Client& record, const std::string& name, rtmfplib::buffer_reader& reader) {
    rtmfplib::amf::amf_null_type<1> null;
    rtmfplib::amf::read_mixed_value(reader, false, null);
    struct StoreDeleter {
      void operator()(rtmfplib::amf::amf_serialize_runtime* s) const { rtmfplib::amf::amf_serialize_runtime::destroy(s); }
    };
    // Holds the memory of the AMF objects below, so it is declared before them and destroyed after
    // them, also when a read throws.
    std::unique_ptr<rtmfplib::amf::amf_serialize_runtime, StoreDeleter> store(
        rtmfplib::amf::amf_serialize_runtime::create());
    rtmfplib::amf::amf_object info(store.get(), false);
    rtmfplib::amf::read_mixed_value(reader, false, info);
    // Stays empty when the argument is no object or has no "streamId"; an empty group matches no
    // other client.
    std::string group;
    if (info.is_valid()) info.get_string("streamId", group);
    record.peer_list_calls.push_back(name);
    if (name == "setMorePeerInfo") {
      record.group = group;
      return;
    }
    std::vector<std::string> ids;
    // A list the test set wins over the group, even an empty one.
    if (peer_list_items_) {
      ids = *peer_list_items_;
    } else {
      for (const auto& [id, other] : records) {
        // With A, B and C in one group and C closed, A is told of B alone. A client without a
        // group is told of nobody.
        if (id != client.id && other.open && !other.group.empty() && other.group == record.group)
          ids.push_back(hex_text(other.peer_id));
      }
    }
    rtmfplib::rtmfpstack::Message* message = message_holding({});
    {
      rtmfplib::amf_message::rtmfp_message_stream_adapt sink(*message);
      rtmfplib::amf_message::amf_msg_type17 header;
      header.name = "setPeerList";
      header.set_transaction(0);
      header.write(sink);
      rtmfplib::amf::write_amf0_value(sink, false, rtmfplib::amf::amf_null_type<1>());
      // info is not used any more, so its storage can serve the answer.
      rtmfplib::amf::amf_serialize_runtime::clear(store.get());
      rtmfplib::amf::amf_object answer(store.get(), true);
      answer.set_int("status", peer_list_status_);
      rtmfplib::amf::amf_array list(store.get(), true);
      for (size_t i = 0; i < ids.size(); ++i) {
        rtmfplib::amf::amf_object item(store.get(), true);
        // An empty id from the test's list gives an entry without "peerid", which lets a test send
        // an incomplete one.
        if (!ids[i].empty()) item.set_string("peerid", ids[i]);
        list.set_reference(static_cast<uint32_t>(i), item);
      }
      answer.set_reference("peerlist", list);
      rtmfplib::amf::write_amf0_value(sink, false, answer);
      // The writer is committed and goes out of scope before the message is queued.
      sink.commit();
    }
    queue_message(client, message, true);
  }

  // Two lowercase digits a byte, the high half first: 0xa7 gives "a7".
  static std::string hex_text(const bytes& data) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : data) {
      text += kDigits[byte >> 4];
      text += kDigits[byte & 15];
    }
    return text;
  }

  // Repeats the transaction id of the call, by which the client matches the result to its
  // "connect". The code is whatever set_connect_answer last stored, so a refusal also travels as a
  // "_result" with another code.
  void answer_connect(keyed& client, uint64_t transaction_id) {
    rtmfplib::rtmfpstack::Message* message = message_holding({});
    {
      rtmfplib::amf_message::rtmfp_message_stream_adapt sink(*message);
      rtmfplib::amf_message::amf_msg_type20 header;
      header.name = "_result";
      header.transaction_id = transaction_id;
      header.write(sink);
      rtmfplib::amf::write_amf0_value(sink, false, rtmfplib::amf::amf_null_type<1>());
      rtmfplib::amf::amf0_object_serializer info(&sink);
      info.begin_object();
      info.property("code").value(
          rtmfplib::amf::amf0_string(connect_code_.data(), static_cast<uint32_t>(connect_code_.size())));
      info.end_object();
      sink.commit();
    }
    ++records[client.id].connects_answered;
    queue_message(client, message, true);
  }

  // Hands the message over to the flow and sends nothing itself; a caller outside packet handling
  // has to call flush. Each flow is made for its first message, and the answer flow takes
  // connect_flow at that moment, so a later "connect" does not change the flow it returns to.
  void queue_message(keyed& client, rtmfplib::rtmfpstack::Message* message, bool on_connection_flow) {
    net_flows& flows = client.flows;
    std::unique_ptr<rtmfplib::SendFlow>& flow = on_connection_flow ? flows.answer : flows.own;
    if (!flow) {
      flow = std::make_unique<rtmfplib::SendFlow>(client.id, on_connection_flow ? kAnswerFlow : kOwnFlow,
                                                  on_connection_flow ? flows.connect_flow : rtmfplib::FLOW_NONE,
                                                  rtmfplib::METADATA_TC, on_connection_flow ? 0 : 1,
                                                  on_connection_flow ? 0 : 1);
    }
    flow->enqueue(message);
  }

  // Puts every fragment that waits on the wire, several to a packet.
  void flush(keyed& client) {
    // Becomes true when either flow has fragments in flight, and then the timer is needed.
    bool outstanding = false;
    for (rtmfplib::SendFlow* flow : {client.flows.answer.get(), client.flows.own.get()}) {
      if (flow == nullptr) continue;
      if (flow->prepare(false)) {
        // At most 64 packets a flow in one call, so that a long queue cannot hold the mutex
        // without end. An acknowledgement or the timer calls flush again for the rest.
        for (int packets = 0; packets < 64 && flow->wants_to_send(); ++packets) {
          bool wrote = false;
          send_session_packet(client, [&](rtmfplib::generate::packet_writer& writer) {
            bool first = true;
            // A chunk starts with one byte of type and two of length, so with 3 bytes or fewer no
            // room is left for content.
            while (writer.room() > 3) {
              rtmfplib::buffer_writer chunk = writer.begin_chunk();
              rtmfplib::UserDataChunk fragment;
              // Offers the flow the space that is really left. The first fragment in a packet is
              // written in full; those after it leave out what they share with the one before, and
              // so may only follow it in the same packet.
              if (flow->next_fragment(chunk.capacity - chunk.size(), first, fragment) !=
                  rtmfplib::SendFlow::FRAGMENT_FILLED) {
                break;
              }
              rtmfplib::generate::write_user_data(chunk, fragment, !first);
              writer.end_chunk(first ? rtmfplib::CHUNK_USER_DATA : rtmfplib::CHUNK_NEXT_USER_DATA, chunk);
              first = false;
              wrote = true;
            }
          });
          // The flow wanted to send but gave no fragment, and another round would give none
          // either.
          if (!wrote) break;
        }
      }
      outstanding = outstanding || !flow->in_flight().empty();
    }
    if (outstanding) arm_retransmit();
  }

  // While fragments wait for their acknowledgement, the lost ones go again.
  void arm_retransmit() {
    // One timer serves all clients; a flush while it is running does not push it back.
    if (retransmit_armed_) return;
    retransmit_armed_ = true;
    retransmit_.expires_after(kRetransmitAfter);
    retransmit_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      std::lock_guard<std::mutex> lock(self->mutex);
      // Cleared before the flushes below, so that they can arm the timer again while something is
      // still unacknowledged.
      self->retransmit_armed_ = false;
      if (error || !self->socket_.is_open()) return;
      for (auto& [id, client] : self->keyed_) {
        for (rtmfplib::SendFlow* flow : {client->flows.answer.get(), client->flows.own.get()}) {
          if (flow != nullptr) flow->on_timeout();
        }
        // Closed sessions are not flushed, so fragments they never acknowledged do not keep the
        // timer going.
        if (self->records[id].open) self->flush(*client);
      }
    });
  }

  // Remembers a fresh random cookie together with the address it was sent to, and nothing else
  // about the client: keys are worked out only when answer_keying sees that cookie come back. The
  // tag is repeated so that the client can match the reply to its hello.
  void answer_hello(const rtmfplib::IHelloChunk& hello, const rtmfp_address& source) {
    bytes cookie(64);
    rtmfplib::random_bytes(cookie.data(), cookie.size());
    cookies_.emplace_back(cookie, source);
    if (cookies_.size() > kCookiesKept) cookies_.pop_front();
    send_handshake(source, 0, rtmfplib::CHUNK_RHELLO, [&](rtmfplib::buffer_writer& w) {
      rtmfplib::generate::write_rhello(w, hello.tag, cookie, certificate_);
    });
  }

  // Checks the cookie, agrees on keys and opens the session. Every check that fails returns
  // without a reply, and no record is made before all have passed.
  void answer_keying(const rtmfplib::IIKeyingChunk& iikeying, const rtmfp_address& source) {
    bool cookie_ok = false;
    for (const auto& [cookie, address] : cookies_) {
      // The cookie has to come from the address it was sent to. It is not used up, so a repeated
      // request passes here as well and reaches the search below.
      if (cookie == iikeying.cookie && rtmfplib::same_address(address, source)) cookie_ok = true;
    }
    if (!cookie_ok) return;
    // A peer id is the hash of the client's certificate, so it stays the same when the client
    // connects again.
    const bytes peer_id = rtmfplib::sha256(iikeying.certificate);
    // A repeated IIKeying of a keyed client gets the same answer.
    for (auto& entry : keyed_) {
      const Client& record = records[entry.first];
      const rtmfplib::RIKeyingChunk& rikeying = entry.second->rikeying;
      // Peer id, client session id and address must all agree. New keys for a mere repeat would
      // not fit the session the client may already be using, so the stored answer goes out again.
      if (record.peer_id == peer_id && record.client_session_id == iikeying.initiator_session_id &&
          rtmfplib::same_address(record.observed, source)) {
        send_handshake(source, record.client_session_id, rtmfplib::CHUNK_RIKEYING,
                       [&](rtmfplib::buffer_writer& w) { rtmfplib::generate::write_rikeying(w, rikeying); });
        return;
      }
    }
    // The value is one byte of group followed by the client's public number, hence at least 2
    // bytes, and only the group of the server's own pair will do.
    const std::optional<bytes> number = find_option(iikeying.certificate, kOptionDhGroup);
    if (!number || number->size() < 2 || (*number)[0] != rtmfplib::DH_GROUP_2) return;
    rtmfplib::DHContext shared;
    // Starts from the server's existing pair, since the secret has to match the public number that
    // was announced to the client.
    if (!rtmfplib::dh_generate(rtmfplib::dh_group2_prime, shared, &dh_) ||
        !rtmfplib::dh_compute_secret(shared, number->data() + 1, number->size() - 1)) {
      return;
    }
    // The server's half of the key material, a run of options. The fresh nonce makes it differ for
    // each session although the Diffie-Hellman pair is the same.
    bytes key_component = make_option(kOptionHmac, {0x00, 0x00});
    append(key_component, make_option(kOptionSseq, {0x00}));
    bytes nonce(64);
    rtmfplib::random_bytes(nonce.data(), nonce.size());
    append(key_component, make_option(kOptionNonce, nonce));
    if (!options_.certificate_with_number) {
      bytes group_and_number{static_cast<uint8_t>(rtmfplib::DH_GROUP_2)};
      append(group_and_number, dh_.public_number);
      append(key_component, make_option(kOptionDhNumber, group_and_number));
    }
    rtmfplib::SessionKeys keys;
    // Initiator's component first, then the responder's: the two are not interchangeable.
    if (!rtmfplib::derive_keys(shared, iikeying.key_component, key_component, keys)) return;

    auto client = std::make_unique<keyed>();
    client->id = next_session_id_;
    // Ids run 1001, 1003, 1005. Being odd they can never become 0, the id of handshake packets,
    // and their growth is what latest_open relies on to find the newest session.
    next_session_id_ += 2;
    client->encryption.set_keys(keys);
    client->decryption.set_keys(keys);
    client->rikeying.responder_session_id = client->id;
    client->rikeying.key_component = key_component;
    client->rikeying.signature = {0x58};
    Client& record = records[client->id];
    record.peer_id = peer_id;
    record.observed = source;
    record.client_session_id = iikeying.initiator_session_id;
    record.session_id = client->id;
    record.open = true;
    send_handshake(source, record.client_session_id, rtmfplib::CHUNK_RIKEYING,
                   [&](rtmfplib::buffer_writer& w) { rtmfplib::generate::write_rikeying(w, client->rikeying); });
    // Comes after the send, whose writer still reads client; the move leaves that pointer empty.
    keyed_[client->id] = std::move(client);
  }

  // Tells the sender where the peer it asked for can be reached. In forward mode the peer is also
  // told of the sender, so that both can start sending to each other. A peer without an open
  // session gets the sender no answer at all.
  void introduce(const rtmfplib::IHelloChunk& hello, const rtmfp_address& source) {
    keyed* target = latest_open(hello.discriminator);
    if (target == nullptr) return;
    const Client& target_record = records[target->id];
    const rtmfp_address target_address = named_address(target_record.peer_id, target_record.observed);
    if (introduction_ == Introduction::forward) {
      rtmfp_address reply_address = source;
      for (const auto& [id, record] : records) {
        // The hello does not say which client sent it, so the sender is recognised by its address.
        // If several open records share it, the one with the highest id counts; a sender that is
        // no client is named by the address its packet came from.
        if (record.open && rtmfplib::same_address(record.observed, source)) {
          reply_address = named_address(record.peer_id, source);
        }
      }
      ++counts.forwards;
      send_session(*target, rtmfplib::CHUNK_FORWARDED_IHELLO, [&](rtmfplib::buffer_writer& w) {
        rtmfplib::generate::write_forwarded_ihello(w, hello.discriminator_type, hello.discriminator, hello.tag,
                                                   reply_address);
      });
    }
    ++counts.redirects;
    send_handshake(source, 0, rtmfplib::CHUNK_REDIRECT, [&](rtmfplib::buffer_writer& w) {
      rtmfplib::generate::write_redirect(w, hello.tag, {target_address});
    });
  }

  rtmfp_address named_address(const bytes& peer_id, const rtmfp_address& observed) const {
    const auto it = advertised.find(peer_id);
    return it != advertised.end() ? it->second : observed;
  }

  // The map is ordered by session id and ids grow, so the last match is the newest: with 1001 and
  // 1005 both open for one peer, 1005 is returned. The caller must hold the mutex; the pointer
  // stays good because entries are never erased.
  keyed* latest_open(const bytes& peer_id) {
    keyed* found = nullptr;
    for (auto& [id, client] : keyed_) {
      const Client& record = records[id];
      if (record.open && record.peer_id == peer_id) found = client.get();
    }
    return found;
  }

  using chunk_writer = std::function<void(rtmfplib::buffer_writer&)>;

  // Uses the default key, as no session keys are in use yet. far_id is 0 while the client has
  // named no session, and the client's own id for the keying answer.
  void send_handshake(const rtmfp_address& to, uint32_t far_id, uint8_t type, const chunk_writer& write) {
    rtmfplib::PacketHeader header;
    header.mode = rtmfplib::MODE_STARTUP;
    header.ts = true;
    header.timestamp = timestamp_now();
    send(to, far_id, header, type, write, default_encryption_);
  }

  void send_session(keyed& client, uint8_t type, const chunk_writer& write) {
    send_session_packet(client, [&](rtmfplib::generate::packet_writer& writer) { add_chunk(writer, type, write); });
  }

  using packet_builder = std::function<void(rtmfplib::generate::packet_writer&)>;

  // Goes to the address seen at keying, which later packets do not change, under the client's own
  // key. The mode is the responder's because clients start every session here.
  void send_session_packet(keyed& client, const packet_builder& build) {
    const Client& record = records[client.id];
    rtmfplib::PacketHeader header;
    header.mode = rtmfplib::MODE_RESPONDER;
    header.ts = true;
    header.timestamp = timestamp_now();
    send_packet(record.observed, record.client_session_id, header, build, client.encryption);
  }

  static void add_chunk(rtmfplib::generate::packet_writer& writer, uint8_t type, const chunk_writer& write) {
    rtmfplib::buffer_writer chunk = writer.begin_chunk();
    write(chunk);
    writer.end_chunk(type, chunk);
  }

  void send(const rtmfp_address& to, uint32_t far_id, const rtmfplib::PacketHeader& header, uint8_t type,
            const chunk_writer& write, rtmfplib::Encryption& cipher) {
    send_packet(to, far_id, header, [&](rtmfplib::generate::packet_writer& writer) { add_chunk(writer, type, write); },
                cipher);
  }

  // Writes the packet in the clear, seals it, encrypts it and sends it. build may throw when a
  // chunk does not fit; the chunks finished before that are still sent. If the header or the
  // finish throws, or encryption fails, nothing goes out.
  void send_packet(const rtmfp_address& to, uint32_t far_id, const rtmfplib::PacketHeader& header,
                   const packet_builder& build, rtmfplib::Encryption& cipher) {
    rtmfplib::packet_buffer plain;
    plain.address = to;
    plain.far_session_id = far_id;
    try {
      rtmfplib::generate::packet_writer writer(plain, false);
      writer.set_limit(rtmfplib::default_packet_size);
      rtmfplib::generate::write_header(writer.writer(), header);
      try {
        build(writer);
      } catch (const std::exception&) {
        // What fitted before the failing chunk goes out.
      }
      writer.finish();
    } catch (const std::exception&) {
      return;
    }
    // Has to happen before encryption, as it changes the plain packet.
    rtmfplib::seal_packet(plain);
    rtmfplib::packet_buffer datagram;
    if (!rtmfplib::encrypt_packet(cipher, plain, datagram)) return;
    boost::system::error_code ignored;
    // A send error is treated like a datagram lost on the way: user data is sent again by the
    // timer, other chunks are not.
    socket_.send_to(boost::asio::buffer(datagram.data, datagram.length), rtmfplib::to_endpoint(to), 0, ignored);
  }

  udp::socket socket_;
  Options options_;
  uint8_t buffer_[rtmfplib::packet_data_size] = {};
  udp::endpoint sender_;
  rtmfplib::DHContext dh_;
  bytes certificate_;
  // The default key pair of ciphers, for packets of session id 0 in either direction.
  rtmfplib::Encryption default_encryption_{rtmfplib::SCHEME_AES, rtmfplib::default_session_key};
  rtmfplib::Decryption default_decryption_{rtmfplib::SCHEME_AES, rtmfplib::default_session_key};
  // Oldest first, each with the address it was sent to.
  std::deque<std::pair<bytes, rtmfp_address>> cookies_;
  // Same ids as records. Closed sessions stay, so that their late packets can still be read.
  std::map<uint32_t, std::unique_ptr<keyed>> keyed_;
  uint32_t next_session_id_ = 1001;
  boost::asio::steady_timer retransmit_;
  bool retransmit_armed_ = false;
  std::string connect_code_ = "NetConnection.Connect.Success";
  bool answer_connect_ = true;

 public:
  int32_t peer_list_status_ = 0;
  std::optional<std::vector<std::string>> peer_list_items_;
};

RtmfpRendezvous::RtmfpRendezvous(boost::asio::io_context& io, const Options& options)
    : impl_(std::make_shared<Impl>(io, options)) {
  // Cannot be done in Impl's constructor: shared_from_this works only once a shared_ptr owns the
  // object.
  impl_->start();
}

// Only closes. Handlers still under way hold Impl themselves and let it go when they finish.
RtmfpRendezvous::~RtmfpRendezvous() { impl_->close(); }

uint16_t RtmfpRendezvous::port() const { return impl_->port(); }

rtmfp_address RtmfpRendezvous::address() const { return rtmfplib::make_address("127.0.0.1", port()); }

std::string RtmfpRendezvous::url() const { return "rtmfp://127.0.0.1:" + std::to_string(port()) + "/app"; }

void RtmfpRendezvous::advertise(const bytes& peer_id, const rtmfp_address& address) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->advertised[peer_id] = address;
}

void RtmfpRendezvous::set_introduction(Introduction introduction) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->introduction_ = introduction;
}

// Copies in order of session id, so in the order the clients were keyed, closed ones included.
std::vector<RtmfpRendezvous::Client> RtmfpRendezvous::clients() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<Client> all;
  for (const auto& [id, record] : impl_->records) all.push_back(record);
  return all;
}

std::optional<RtmfpRendezvous::Client> RtmfpRendezvous::client(const bytes& peer_id) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::optional<Client> found;
  for (const auto& [id, record] : impl_->records) {
    // Keeps the last match, the client's newest session, whether it is open or closed;
    // latest_open, by contrast, passes over closed ones.
    if (record.peer_id == peer_id) found = record;
  }
  return found;
}

RtmfpRendezvous::Counts RtmfpRendezvous::counts() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->counts;
}

void RtmfpRendezvous::request_close(const bytes& peer_id) { impl_->request_close(peer_id); }

void RtmfpRendezvous::set_connect_answer(const std::string& code, bool answer) {
  impl_->set_connect_answer(code, answer);
}

// Without a value the answer goes back to listing the client's group; a list that is present but
// empty answers with no peers.
void RtmfpRendezvous::set_peer_list_answer(int32_t status, std::optional<std::vector<std::string>> peer_ids) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->peer_list_status_ = status;
  impl_->peer_list_items_ = std::move(peer_ids);
}

void RtmfpRendezvous::send(const bytes& peer_id, const bytes& message, bool on_connection_flow) {
  impl_->send_message(peer_id, message, on_connection_flow);
}

// The server is built before the thread starts, so its first receive is already waiting when the
// loop begins. The guard keeps run() from returning when there is nothing to do.
RtmfpRendezvousThread::RtmfpRendezvousThread(const RtmfpRendezvous::Options& options)
    : server_(std::make_unique<RtmfpRendezvous>(io_, options)) {
  thread_ = std::thread([this] {
    auto guard = boost::asio::make_work_guard(io_);
    io_.run();
  });
}

RtmfpRendezvousThread::~RtmfpRendezvousThread() {
  // Stop, join, then reset: after the join no handler can be running, so the server is taken down
  // with no other thread in it. What its close still posts is not run, as the loop has ended.
  io_.stop();
  thread_.join();
  server_.reset();
}

}  // namespace testing_support

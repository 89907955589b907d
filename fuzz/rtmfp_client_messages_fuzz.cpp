// Any bytes as a message the RTMFP client receives: on the server flow of a
// connection before and after its connect succeeded, on a flow of a peer
// session that no stream owns (where a "play" makes a stream), and on a
// playing stream's flow, as they come and in command and data form. Nothing
// may crash, leak or be used after its end; bad messages are only logged.
// No packet is sent: the stack is never connected.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/quiet_log.h"
#include "rtmfplib/source/client/source/client_impl.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_codec.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_test_support.h"

namespace {

using namespace rtmfplib_client;
namespace amf = rtmfplib::amf;

// Takes every stream it is offered and lets it go again.
class dropping_status final : public net_status_event {
 public:
  void on_server_connection(int32_t) override {}
  void on_peer_stream(peer_stream2* stream, int32_t) override {
    if (stream != nullptr && stream->state() == peer_stream::PLAYING) stream->release();
  }
  void on_disconnected(peer_stream2*, int32_t) override {}
};

// Decodes a text, an object and a number, and reads what it got.
class reading_invoker final : public farpeer_invoke_handler {
 public:
  uint32_t param_count() override { return 3; }
  amf::amf_type_base* assign_param(uint32_t index, amf::amf_serialize_runtime* store) override {
    if (index == 0) {
      text_ = amf::amf0_string();
      return &text_;
    }
    if (index == 1) {
      object_ = std::make_unique<amf::amf_object>(store, false);
      return object_.get();
    }
    number_ = amf::amf_int64_indouble();
    return &number_;
  }
  void f(uint32_t, amf::amf_type_base**) override {
    std::string value;
    if (object_->is_valid()) object_->get_string("code", value);
    seen += text_.str().size() + value.size();
  }
  size_t seen = 0;

 private:
  amf::amf0_string text_;
  std::unique_ptr<amf::amf_object> object_;
  amf::amf_int64_indouble number_;
};

rtmfplib::rtmfpstack::Message* message_of(rtmfplib::rtmfpstack& stack, const uint8_t* data, size_t size,
                                          int first_byte = -1) {
  rtmfplib::rtmfpstack::Message* message = stack.create_message();
  message->resize(static_cast<uint32_t>(size));
  if (size != 0) {
    std::memcpy(message->buffer(), data, size);
    if (first_byte >= 0) message->buffer()[0] = static_cast<uint8_t>(first_byte);
  }
  return message;
}

// A "play" command for the name.
std::string play_command(const std::string& name) {
  amf::test_support::vector_message message;
  rtmfplib::amf_message::rtmfp_message_stream_adapt sink(message);
  rtmfplib::amf_message::amf_msg_type17 header;
  header.name = "play";
  header.write(sink);
  amf::write_amf0_value(sink, false, amf::amf_null_type<1>());
  amf::write_amf0_value(sink, false, amf::amf0_string(name.data(), static_cast<uint32_t>(name.size())));
  sink.commit();
  return message.text();
}

// A "_result" that makes a connection connected.
std::string connect_success() {
  amf::test_support::vector_message message;
  rtmfplib::amf_message::rtmfp_message_stream_adapt sink(message);
  rtmfplib::amf_message::amf_msg_type20 header;
  header.name = "_result";
  header.set_transaction(1);
  header.write(sink);
  amf::write_amf0_value(sink, false, amf::amf_null_type<1>());
  const std::string code = "NetConnection.Connect.Success";
  amf::amf0_object_serializer info(&sink);
  info.begin_object();
  info.property("code").value(amf::amf0_string(code.data(), static_cast<uint32_t>(code.size())));
  info.end_object();
  sink.commit();
  return message.text();
}

struct client_world {
  client_world() {
    uint32_t version = 1, variant = 1, kind = 0;
    stack = rtmfplib::create_stack(&version, &variant, &kind);
    connected = dynamic_cast<server_connection_impl*>(create_server_connection(stack));
    connected->set_handler(&status);
    connected->connect("rtmfp://");  // never reaches anything
    take(*connected, connect_success());
    connected->add_invoke_handler("hello", &invoker);

    listener = connected->create_listener();
    listener->listen("group", connected);
    responder = stack->open_responder_session(1);
    session = peer_session::accept_incoming(connected->shared_from_this(), responder);
    // A stream that stays playing on flow 5 (queued: the listener has no
    // handler yet); later plays are let go at once.
    const std::string play = play_command("group");
    session->on_message(5, message_of(*stack, reinterpret_cast<const uint8_t*>(play.data()), play.size()), 0);
    stream = listener->accept();
    if (stream == nullptr) std::abort();
    stream->add_invoke_handler("hello", &invoker);
    listener->set_handler(&status);
  }

  void take(server_connection_impl& connection, const std::string& bytes) {
    connection.on_message(1, message_of(*stack, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
  }

  rtmfplib::rtmfpstack* stack = nullptr;
  dropping_status status;
  reading_invoker invoker;
  server_connection_impl* connected = nullptr;
  peer_listener* listener = nullptr;
  rtmfplib::rtmfpstack::Session* responder = nullptr;
  std::shared_ptr<peer_session> session;
  peer_stream2* stream = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quietLog();
  static client_world* world = new client_world();  // kept for the whole run
  rtmfplib::rtmfpstack& stack = *world->stack;

  // A connection that has not connected yet.
  auto* fresh = dynamic_cast<server_connection_impl*>(create_server_connection(&stack));
  fresh->set_handler(&world->status);
  fresh->connect("rtmfp://");
  fresh->on_message(1, message_of(stack, data, size), 0);
  fresh->release();

  world->connected->on_message(1, message_of(stack, data, size), 0);
  world->session->on_message(9, message_of(stack, data, size), 0);
  for (const int form : {-1, 0x11, 0x0F, 0x08}) world->session->on_message(5, message_of(stack, data, size, form), 0);

  // Whatever the posted operations were, they are dropped: the connects fail
  // on their URL without a packet.
  int reason = 0;
  while (stack.poll(&reason) != 0) {
  }
  return 0;
}

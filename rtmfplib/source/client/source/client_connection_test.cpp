// The server connection against the rendezvous stand-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtmfplib/source/client/source/client_test_support.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_codec.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_test_support.h"

namespace rtmfplib_client {
namespace {

using rtmfplib::bytes;
using testing::ClientFixture;
using testing::recording_invoker;
namespace amf = rtmfplib::amf;

bytes bytes_of(const std::string& text) { return bytes(text.begin(), text.end()); }

// An AMF0 string, and a property name, as bytes.
std::string amf0_text(const std::string& text) {
  // The marker 0x02, the length in two bytes with the high one first, then the text: "connect"
  // gives 02 00 07 and its seven letters. The length field limits the text to 65535 bytes.
  return amf::test_support::b({0x02, static_cast<int>(text.size() >> 8), static_cast<int>(text.size() & 0xFF)}) + text;
}
// A property name has the same length prefix but no marker, so "app" gives 00 03 and three
// letters.
std::string property(const std::string& name) {
  return amf::test_support::b({static_cast<int>(name.size() >> 8), static_cast<int>(name.size() & 0xFF)}) + name;
}

// The "connect" command as the client must send it.
std::string expected_connect(const std::string& url) {
  using amf::test_support::b;
  // The type byte 0x14 and four zero bytes come before the name, then the transaction number 1 as
  // a double (3F F0 and six zeros), a null (05) and the start of an object (03). The object closes
  // with 00 00 09. In between, 40 6D 60 is 235 and 40 08 is 3. The test compares the whole message
  // byte for byte, so the order of the properties matters as much as their values.
  return b({0x14, 0, 0, 0, 0}) + amf0_text("connect") + b({0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}) + b({0x05, 0x03}) +
         property("app") + amf0_text("") + property("flashVer") + amf0_text("WIN 11,5,502,135") + property("swfUrl") +
         b({0x06}) + property("tcUrl") + amf0_text(url) + property("fpad") + b({0x01, 0x00}) +
         property("capabilities") + b({0x00, 0x40, 0x6D, 0x60, 0, 0, 0, 0, 0}) + property("videoFunction") +
         b({0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}) + property("pageUrl") + b({0x06}) + property("objectEncoding") +
         b({0x00, 0x40, 0x08, 0, 0, 0, 0, 0, 0}) + b({0x00, 0x00, 0x09});
}

// A message from the server: a type-17 command with a null and the values.
bytes server_command(const std::string& method, const std::vector<std::string>& texts = {}) {
  amf::test_support::vector_message message;
  rtmfplib::amf_message::rtmfp_message_stream_adapt sink(message);
  rtmfplib::amf_message::amf_msg_type17 header;
  header.name = method;
  header.write(sink);
  // The null stands ahead of the arguments; the handlers' recorded calls show only the texts that
  // follow it.
  amf::write_amf0_value(sink, false, amf::amf_null_type<1>());
  for (const std::string& text : texts) {
    amf::write_amf0_value(sink, false, amf::amf0_string(text.data(), static_cast<uint32_t>(text.size())));
  }
  // The message is committed before its bytes are read out.
  sink.commit();
  return message.bytes;
}

class ClientConnectionTest : public ClientFixture {
 protected:
  // Invokes a method on the server and waits for the stand-in to have it.
  void invoke_and_wait(node& n, const std::string& method) {
    // The count is taken before the invoke, so the wait ends only on a message that arrives after
    // it. A failed ASSERT leaves this helper but not the test that called it.
    const size_t before = client_of(n)->messages.size();
    n.connection->invoke(method, 0, nullptr);
    ASSERT_TRUE(loop_.run_until([&] { return client_of(n)->messages.size() > before; }));
  }
  // The names of the commands the stand-in got from the client.
  std::vector<std::string> command_names(node& n) {
    std::vector<std::string> names;
    const auto client = client_of(n);
    for (const auto& message : client->messages) {
      rtmfplib::buffer_reader reader(message.data.data(), static_cast<uint32_t>(message.data.size()));
      // A message that starts with 0x11 has one more byte ahead of its name, so the name is at
      // offset 6 there and at 5 otherwise. Reading data[0] needs a message of at least one byte.
      reader.skip(message.data[0] == 0x11 ? 6 : 5);
      amf::amf0_string name;
      name.amf0_deserialize(reader);
      names.push_back(name.str());
    }
    return names;
  }
};

TEST_F(ClientConnectionTest, ConnectSucceedsAfterTellingTheServerItsAddresses) {
  auto a = new_node();
  // The handler's first act shows what had been sent before it ran.
  a->status.on_server = [&](int32_t) { a->connection->invoke("first", 0, nullptr); };
  // The connection does not exist yet, so the handler above looks it up through the node when it
  // runs.
  EXPECT_EQ(a->connection, nullptr);
  ASSERT_TRUE(connect(*a, {"10.1.2.3", "10.1.2.3", "192.168.7.9"}));
  EXPECT_TRUE(a->connection->is_connected());
  ASSERT_EQ(a->peer_id().size(), 32u);
  // The connect can be reported as done before the later commands have reached the server, so the
  // test waits for all three.
  ASSERT_TRUE(loop_.run_until([&] { return client_of(*a)->messages.size() == 3; }));

  const auto client = client_of(*a);
  // "first" is sent from the status handler; its third place shows that setPeerInfo had gone out
  // before success was reported.
  EXPECT_EQ(command_names(*a), (std::vector<std::string>{"connect", "setPeerInfo", "first"}));
  const auto& connect_message = client->messages[0];
  EXPECT_EQ(connect_message.flow, 1u);
  EXPECT_EQ(connect_message.metadata, 0x42);  // 54 43 04 00
  EXPECT_EQ(amf::test_support::hex(std::string(connect_message.data.begin(), connect_message.data.end())),
            amf::test_support::hex(expected_connect(server_.url())));
  // The addresses with the port of the session's address record.
  const std::string port = std::to_string(server_.port());
  EXPECT_EQ(client->peer_info, (std::vector<std::string>{"10.1.2.3:" + port, "192.168.7.9:" + port}));
  EXPECT_EQ(client->messages[1].flow, 1u);
  EXPECT_NE(a->own(a->connection->create_stream()), nullptr);
}

TEST_F(ClientConnectionTest, WithoutLocalAddressesNoPeerInfoIsSent) {
  auto a = new_node();
  ASSERT_TRUE(connect(*a));
  // A later command makes the absence visible: peer info, had it been sent, would be listed
  // between the two names.
  invoke_and_wait(*a, "next");
  EXPECT_EQ(command_names(*a), (std::vector<std::string>{"connect", "next"}));
}

TEST_F(ClientConnectionTest, ConnectAnsweredWithAnotherCodeFails) {
  // The answer has to be set before the node connects, since the server replies as soon as it has
  // the command.
  server_.set_connect_answer("NetConnection.Connect.Rejected");
  auto a = new_node();
  EXPECT_FALSE(connect(*a));
  // A refusal reaches the same callback as success, with -1 where success gives 0.
  EXPECT_EQ(a->status.calls, std::vector<std::string>{"server -1"});
  EXPECT_TRUE(logs_.contains("Connect fail : NetConnection.Connect.Rejected"));
  EXPECT_FALSE(a->connection->is_connected());
  // The connection object survives the refusal, but it has no peer id and hands out null for
  // streams and listeners.
  EXPECT_EQ(a->connection->peer_id(), nullptr);
  EXPECT_EQ(a->connection->create_stream(), nullptr);
  EXPECT_EQ(a->connection->create_listener(), nullptr);
  // Nothing goes to a server that refused.
  a->connection->invoke("ignored", 0, nullptr);
  // There is no event to wait for when nothing should happen, so the loop runs for a fixed time.
  // The one message left is the connect itself.
  loop_.run_for(1000);
  EXPECT_EQ(server_.clients().front().messages.size(), 1u);
}

TEST_F(ClientConnectionTest, LostServerSessionIsReportedByWhenItWasLost) {
  // Before the connect was answered: the connect fails, with 111 for the
  // stack's 0 (a close the far side asked for).
  server_.set_connect_answer("", false);
  auto a = new_node();
  start(*a);
  // The close must fall between the arrival of the connect and its answer, so the test waits until
  // the server holds the message.
  ASSERT_TRUE(loop_.run_until([&] {
    const auto clients = server_.clients();
    return !clients.empty() && !clients.front().messages.empty();
  }));
  server_.request_close(server_.clients().front().peer_id);
  ASSERT_TRUE(loop_.run_until([&] { return !a->status.calls.empty(); }));
  EXPECT_EQ(a->status.calls, std::vector<std::string>{"server 111"});

  // After it: a disconnect without a stream.
  server_.set_connect_answer("NetConnection.Connect.Success");
  auto b = new_node();
  ASSERT_TRUE(connect(*b));
  server_.request_close(b->peer_id());
  // The first of the two calls is the "server 0" of the successful connect. This time the close
  // code 0 is passed on as it is.
  ASSERT_TRUE(loop_.run_until([&] { return b->status.calls.size() == 2; }));
  EXPECT_EQ(b->status.calls.back(), "disconnected null 0");
  EXPECT_TRUE(logs_.contains("disconnect from server 0"));
}

TEST_F(ClientConnectionTest, SecondConnectIsRefused) {
  auto a = new_node();
  ASSERT_TRUE(connect(*a));
  a->connection->connect(server_.url());
  // The second call is only logged: it opens no second session at the server and adds no second
  // status call.
  loop_.run_for(1000);
  EXPECT_TRUE(logs_.contains("Duplicate calling for server connection "));
  EXPECT_EQ(server_.clients().size(), 1u);
  EXPECT_EQ(a->status.calls, std::vector<std::string>{"server 0"});
}

TEST_F(ClientConnectionTest, ServerCallsReachTheirHandlersAndNothingElseDoes) {
  auto a = new_node();
  ASSERT_TRUE(connect(*a));
  recording_invoker peers("setPeerList", {"text", "text"});
  recording_invoker greedy("greedy", {"text"});
  // Makes the handler ask for 40 parameters, more than the 32 that one call may carry.
  greedy.force_count(40);
  // Handlers are registered by pointer, so both must outlive the loop runs below.
  a->connection->add_invoke_handler("setPeerList", &peers);
  a->connection->add_invoke_handler("greedy", &greedy);

  const bytes id = a->peer_id();
  // A second answer to the connect is not taken.
  amf::test_support::vector_message result;
  {
    rtmfplib::amf_message::rtmfp_message_stream_adapt sink(result);
    rtmfplib::amf_message::amf_msg_type20 header;
    header.name = "_result";
    // Transaction 1 is the number the connect itself used, so this reply matches it in all but
    // time. The status must still show a single "server 0".
    header.set_transaction(1);
    header.write(sink);
    sink.commit();
  }
  server_.send(id, result.bytes);
  server_.send(id, server_command("nobody"));
  server_.send(id, server_command("setPeerList", {"peer-1", "peer-2"}));
  server_.send(id, server_command("greedy", {"x"}));
  // The first byte passes for a type-17 command, but what follows does not decode as its header.
  // The failure is logged and no handler runs.
  server_.send(id, bytes_of("\x11garbage"));
  // The false sends this command outside the flow used so far. Its handler exists, yet "other"
  // must not appear among the calls.
  server_.send(id, server_command("setPeerList", {"other"}), false);
  ASSERT_TRUE(loop_.run_until([&] { return logs_.contains("Server send data in unexpected flow"); }));
  // The line waited for comes from a message in another flow, so it does not prove that the
  // earlier messages were handled; the extra run gives them time.
  loop_.run_for(500);

  EXPECT_EQ(a->status.calls, std::vector<std::string>{"server 0"});
  EXPECT_TRUE(logs_.contains("could not find handler nobody in this netstream "));
  EXPECT_EQ(peers.calls, std::vector<std::string>{"setPeerList peer-1 peer-2"});
  EXPECT_TRUE(logs_.contains("Message invoking require more than 32 parameters "));
  // The request for 40 is cut to 32 and the call still goes ahead. All 32 places are assigned
  // although the message brought one text, and only "x" shows in the recorded call.
  EXPECT_EQ(greedy.last_count, 32u);
  EXPECT_EQ(greedy.assigned, 32u);
  EXPECT_EQ(greedy.calls, std::vector<std::string>{"greedy x"});
  EXPECT_TRUE(logs_.contains("netstream decode message header fail "));
  EXPECT_TRUE(logs_.contains("Server send data in unexpected flow 2"));
}

}  // namespace
}  // namespace rtmfplib_client

// Peer streams between two clients through the rendezvous stand-in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtmfplib/source/client/source/client_test_support.h"

namespace rtmfplib_client {
namespace {

using rtmfplib::bytes;
using testing::ClientFixture;
using testing::counting_lock;
using testing::recording_invoker;
using testing::recording_raw;
using testing::scoped_client_settings;
namespace amf = rtmfplib::amf;

peer_stream_impl& impl_of(peer_stream2* stream) { return *dynamic_cast<peer_stream_impl*>(stream); }

class ClientPeerTest : public ClientFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(connect(*a_));
    ASSERT_TRUE(connect(*b_));
  }

  // A stream of a playing the name from b; its events go to a's status.
  peer_stream2* play(const std::string& name, const bytes& far_peer = {}) {
    peer_stream2* stream = a_->own(a_->connection->create_stream());
    EXPECT_NE(stream, nullptr);
    stream->set_handler(&a_->status);
    const bytes id = far_peer.empty() ? b_->peer_id() : far_peer;
    stream->play(id.data(), name, a_->connection);
    return stream;
  }
  bool reported(node& n, peer_stream2* stream) {
    const std::string prefix = "stream " + n.status.label(stream) + " ";
    for (const std::string& call : n.status.calls) {
      if (call.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // A bare stack session from the node's stack to b, outside the client.
  rtmfplib::rtmfpstack::Session* raw_session(node& from, rtmfplib::testing::recording_events& events) {
    rtmfplib::rtmfpstack::Session* session = from.stack->create_session();
    session->set_events(&events);
    EXPECT_EQ(session->connect_peer(from.impl().server_session(), b_->peer_id().data()), 0);
    return session;
  }

  std::unique_ptr<node> a_ = new_node();
  std::unique_ptr<node> b_ = new_node();
};

TEST_F(ClientPeerTest, PlayIsAnsweredAndBothEndsExchangeCallsAndRawMessages) {
  listen(*b_, "group");
  std::vector<std::string> sequence;
  a_->status.sequence = &sequence;
  recording_invoker on_status("onStatus", {"object"});
  on_status.sequence = &sequence;
  recording_invoker early("early");
  recording_invoker hello("hello", {"text", "number"});
  recording_invoker reply("reply", {"text"});
  b_->status.on_stream = [&](peer_stream2* stream, int32_t) {
    b_->streams.push_back(stream);
    stream->add_invoke_handler("early", &early);
    stream->add_invoke_handler("hello", &hello);
  };

  peer_stream2* stream = a_->own(a_->connection->create_stream());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream->far_peer_id())), "UNKNOWN");
  EXPECT_EQ(stream->statistics(), nullptr);
  stream->set_handler(&a_->status);
  stream->add_invoke_handler("onStatus", &on_status);
  stream->add_invoke_handler("reply", &reply);
  stream->play(b_->peer_id().data(), "group", a_->connection);
  // Not playing yet: nothing goes out.
  stream->invoke("early", 0, nullptr);
  ASSERT_TRUE(loop_.run_until([&] { return on_status.calls.size() == 1; }));
  EXPECT_EQ(sequence, (std::vector<std::string>{"stream s1 0", "onStatus NetStream.Play.Start"}));
  EXPECT_TRUE(logs_.contains("RtmpSampleAccess param 1: false"));
  EXPECT_TRUE(logs_.contains("RtmpSampleAccess param 2: false"));
  EXPECT_EQ(stream->state(), peer_stream::PLAYING);
  EXPECT_EQ(std::memcmp(stream->far_peer_id(), b_->peer_id().data(), 32), 0);

  ASSERT_EQ(b_->streams.size(), 1u);
  peer_stream2* incoming = b_->streams[0];
  EXPECT_EQ(b_->status.calls, (std::vector<std::string>{"server 0", "stream s1 0"}));
  EXPECT_EQ(incoming->state(), peer_stream::PLAYING);
  EXPECT_EQ(std::memcmp(incoming->far_peer_id(), a_->peer_id().data(), 32), 0);
  ASSERT_NE(incoming->statistics(), nullptr);
  EXPECT_EQ(incoming->statistics()->address_text().rfind("127.0.0.1:", 0), 0u) << incoming->statistics()->address_text();
  EXPECT_EQ(incoming->statistics()->bytes_sent(), 0u);

  // Calls both ways, with their decoded parameters.
  const std::string hi = "hi";
  const amf::amf0_string text(hi.data(), 2);
  const amf::amf_int64_indouble number(42);
  const amf::amf_type_base* args[] = {&text, &number};
  stream->invoke("hello", 2, args);
  incoming->invoke("reply", 1, args);
  ASSERT_TRUE(loop_.run_until([&] { return !hello.calls.empty() && !reply.calls.empty(); }));
  EXPECT_EQ(hello.calls, std::vector<std::string>{"hello hi 42"});
  EXPECT_EQ(reply.calls, std::vector<std::string>{"reply hi"});
  EXPECT_TRUE(early.calls.empty());

  // Raw messages: type, timestamp and data; a 5-byte one has no data, a
  // 4-byte one is only logged.
  recording_raw raw;
  incoming->set_rawmessage_handler(&raw);
  stream->send_raw(7, 8, 0, nullptr);
  stream->send_raw(70000, 9, 3, reinterpret_cast<const uint8_t*>("abc"));
  peer_stream_impl& sender = impl_of(stream);
  rtmfplib::rtmfpstack::Message* small = rtmfplib::testing::text_message(*a_->stack, std::string("\x08\0\0\x01", 4));
  ASSERT_EQ(sender.session()->stack_session()->write_meta(static_cast<uint64_t>(sender.flow()), small, 0), 0);
  ASSERT_TRUE(loop_.run_until([&] { return logs_.contains("Obtain small raw message with byte 4"); }));
  EXPECT_EQ(raw.calls, (std::vector<std::string>{"raw 8 7 ", "raw 9 70000 abc"}));

  // Message timestamps follow the stream's age.
  const uint32_t age = sender.clock_ms();
  clock_->advanceMillis(1500);
  EXPECT_EQ(sender.clock_ms(), age + 1500);
}

TEST_F(ClientPeerTest, SecondStreamOfANameReusesTheSessionAndReportsOne) {
  listen(*b_, "group");
  peer_stream2* first = play("group");
  ASSERT_TRUE(loop_.run_until([&] { return reported(*a_, first); }));
  peer_stream2* second = play("group");
  ASSERT_TRUE(loop_.run_until([&] { return reported(*a_, second); }));
  EXPECT_EQ(a_->status.calls, (std::vector<std::string>{"server 0", "stream s1 0", "stream s2 1"}));
  EXPECT_EQ(first->statistics(), second->statistics());
  EXPECT_EQ(a_->impl().session_count(), 1u);
  ASSERT_TRUE(loop_.run_until([&] { return b_->streams.size() == 2; }));
}

TEST_F(ClientPeerTest, PlayOfANameNobodyListensUnderIsRefused) {
  listen(*b_, "group");
  peer_stream2* stream = play("nope");
  ASSERT_TRUE(loop_.run_until([&] { return reported(*a_, stream); }));
  EXPECT_EQ(a_->status.calls.back(), "stream s1 14");
  EXPECT_EQ(stream->state(), peer_stream::CLOSED);
  EXPECT_TRUE(logs_.contains("Session request an un-assoced stream nope"));
  EXPECT_TRUE(b_->streams.empty());
}

TEST_F(ClientPeerTest, SessionThatCannotConnectFailsEveryWaitingStream) {
  const bytes nobody(32, 0x5A);
  peer_stream2* first = play("group", nobody);
  peer_stream2* second = play("other", nobody);
  ASSERT_TRUE(loop_.run_until([&] { return reported(*a_, first) && reported(*a_, second); }, 300000));
  ASSERT_EQ(a_->status.calls.size(), 3u);
  const std::string code = a_->status.calls[1].substr(std::string("stream s1 ").size());
  EXPECT_NE(code, "0");
  EXPECT_EQ(a_->status.calls[2], "stream s2 " + code);
  EXPECT_EQ(first->state(), peer_stream::CLOSED);

  // A later play does not wait on the failed session.
  listen(*b_, "group");
  peer_stream2* third = play("group");
  ASSERT_TRUE(loop_.run_until([&] { return reported(*a_, third); }));
  EXPECT_EQ(a_->status.calls.back(), "stream s3 0");
}

TEST_F(ClientPeerTest, DisconnectedSessionClosesAllItsStreams) {
  listen(*b_, "group");
  listen(*b_, "second");
  peer_stream2* first = play("group");
  peer_stream2* second = play("second");
  ASSERT_TRUE(loop_.run_until([&] { return reported(*a_, first) && reported(*a_, second); }));
  ASSERT_TRUE(loop_.run_until([&] { return b_->streams.size() == 2; }));
  impl_of(b_->streams[0]).session()->stack_session()->close();
  ASSERT_TRUE(loop_.run_until([&] { return a_->status.calls.size() == 5; }));
  EXPECT_EQ(a_->status.calls[3].rfind("disconnected s1 ", 0), 0u) << a_->status.calls[3];
  EXPECT_EQ(a_->status.calls[4].rfind("disconnected s2 ", 0), 0u) << a_->status.calls[4];
  EXPECT_EQ(first->state(), peer_stream::CLOSED);
  EXPECT_EQ(second->state(), peer_stream::CLOSED);
}

TEST_F(ClientPeerTest, WithoutAListenerHandlerStreamsQueueNewestFirst) {
  listen(*b_, "group", false);
  peer_stream2* first = play("group");
  peer_stream2* second = play("group");
  ASSERT_TRUE(loop_.run_until([&] { return reported(*a_, first) && reported(*a_, second); }));
  peer_stream2* newest = b_->own(b_->listener->accept());
  peer_stream2* oldest = b_->own(b_->listener->accept());
  ASSERT_NE(newest, nullptr);
  ASSERT_NE(oldest, nullptr);
  EXPECT_GT(impl_of(newest).flow(), impl_of(oldest).flow());
  EXPECT_EQ(b_->listener->accept(), nullptr);
}

// Incoming sessions without a play go: when they disconnect, and once they
// have waited longer than the client allows.
TEST_F(ClientPeerTest, IncomingSessionWithoutAPlayIsGivenUp) {
  client_settings settings = current_client_settings();
  settings.play_wait_ms = 5000;
  scoped_client_settings limits(settings);

  rtmfplib::testing::recording_events closing_events;
  rtmfplib::rtmfpstack::Session* closing = raw_session(*a_, closing_events);
  ASSERT_TRUE(loop_.run_until([&] { return closing_events.has("connected 0") && b_->impl().session_count() == 1; }));
  closing->close();
  ASSERT_TRUE(loop_.run_until([&] { return b_->impl().session_count() == 0; }));
  closing->release();

  auto c = new_node();
  ASSERT_TRUE(connect(*c));
  rtmfplib::testing::recording_events silent_events;
  rtmfplib::rtmfpstack::Session* silent = raw_session(*c, silent_events);
  ASSERT_TRUE(loop_.run_until([&] { return silent_events.has("connected 0") && b_->impl().session_count() == 1; }));
  loop_.run_for(4000);
  b_->connection->invoke("tick", 0, nullptr);
  loop_.run_for(500);
  EXPECT_EQ(b_->impl().session_count(), 1u);
  loop_.run_for(1000);
  b_->connection->invoke("tick", 0, nullptr);
  ASSERT_TRUE(loop_.run_until([&] { return b_->impl().session_count() == 0; }));
  EXPECT_TRUE(logs_.contains("Give up a peer session that asked for no stream in 5000 ms"));
  // The far end learns of it.
  ASSERT_TRUE(loop_.run_until([&] { return !silent_events.calls.empty() && silent_events.calls.back().rfind("disconnected", 0) == 0; }));
  silent->release();
}

TEST_F(ClientPeerTest, IncomingSessionsBeyondTheLimitAreRefused) {
  client_settings settings = current_client_settings();
  settings.max_incoming_sessions = 1;
  scoped_client_settings limits(settings);
  auto c = new_node();
  ASSERT_TRUE(connect(*c));

  rtmfplib::testing::recording_events first_events, second_events;
  rtmfplib::rtmfpstack::Session* first = raw_session(*a_, first_events);
  ASSERT_TRUE(loop_.run_until([&] { return first_events.has("connected 0"); }));
  rtmfplib::rtmfpstack::Session* second = raw_session(*c, second_events);
  ASSERT_TRUE(loop_.run_until([&] { return logs_.contains("Refuse a peer session: 1 incoming peer sessions are open"); }));
  EXPECT_EQ(b_->impl().session_count(), 1u);
  first->release();
  second->release();
  ASSERT_TRUE(loop_.run_until([&] { return b_->impl().session_count() == 0; }));
}

// With a lock object, every call into a handler happens with it released,
// and nothing takes it twice.
TEST_F(ClientPeerTest, LockIsReleasedAroundEveryHandlerCall) {
  counting_lock c_lock, d_lock;  // outlive the nodes that use them
  auto c = new_node();
  auto d = new_node();
  c->status.lock = &c_lock;
  d->status.lock = &d_lock;
  start(*c);
  c->connection->set_lock(&c_lock);
  start(*d);
  d->connection->set_lock(&d_lock);
  ASSERT_TRUE(loop_.run_until([&] { return c->status.has("server 0") && d->status.has("server 0"); }));
  recording_invoker hello("hello", {"text"});
  hello.lock = &d_lock;
  recording_raw raw;
  d->status.on_stream = [&](peer_stream2* stream, int32_t) {
    d->streams.push_back(stream);
    stream->set_handler(&d->status);
    stream->add_invoke_handler("hello", &hello);
    stream->set_rawmessage_handler(&raw);
  };
  d->listener = d->connection->create_listener();
  d->listeners.push_back(d->listener);
  d->listener->set_handler(&d->status);
  d->listener->listen("group", d->connection);

  peer_stream2* stream = c->own(c->connection->create_stream());
  stream->set_handler(&c->status);
  stream->play(d->peer_id().data(), "group", c->connection);
  ASSERT_TRUE(loop_.run_until([&] { return c->status.has("stream s1 0"); }));
  const std::string hi = "hi";
  const amf::amf0_string text(hi.data(), 2);
  const amf::amf_type_base* args[] = {&text};
  stream->invoke("hello", 1, args);
  stream->send_raw(1, 8, 2, reinterpret_cast<const uint8_t*>("xy"));
  ASSERT_TRUE(loop_.run_until([&] { return !hello.calls.empty() && !raw.calls.empty(); }));
  stream->close(false);
  ASSERT_TRUE(loop_.run_until([&] { return d->status.calls.size() == 3; })) << ::testing::PrintToString(d->status.calls);
  EXPECT_EQ(d->status.calls.back(), "disconnected s1 0");

  for (const counting_lock* lock : {&c_lock, &d_lock}) {
    EXPECT_GT(lock->taken, 0);
    EXPECT_EQ(lock->nested, 0);
    EXPECT_EQ(lock->depth, 0);
  }
  EXPECT_EQ(c->status.calls_under_lock + d->status.calls_under_lock + hello.calls_under_lock, 0);
}

}  // namespace
}  // namespace rtmfplib_client

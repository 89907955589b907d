// Discovery over HTTP: the selector's and the gather's answers, the back-off
// and the path through a redirecting selector to a connected manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/supernode/host_resolver.h"
#include "engine/protocol/rtmfp/rtmfp_test_support.h"

namespace protocol::rtmfp {
namespace {

using test::ListenerEvent;
using test::Node;

class RtmfpDiscoveryTest : public test::RtmfpFixture {
 protected:
  // A node that asks the selector and hears nothing back, so that the test
  // can hand it answers.
  Node& waitingNode() {
    selector.setSilent();
    Node& node = addNode("group-1", false);
    node.context.selectorServerHost = selector.host();
    EXPECT_EQ(open(node), 1);
    EXPECT_TRUE(runUntil([&] { return !selector.queries().empty(); }, 5000, 1));
    return node;
  }
  ManagerImplv1& v1(Node& node) { return dynamic_cast<ManagerImplv1&>(node.impl()); }
};

TEST_F(RtmfpDiscoveryTest, SelectorAnswers) {
  Node& node = waitingNode();
  EXPECT_EQ(node.manager->state, 0);
  const auto query = selector.queries().front().queryParameters;
  EXPECT_EQ(query.at("module"), "ozm");
  EXPECT_EQ(query.at("groupId"), "group-1");
  EXPECT_EQ(query.at("type"), "vod");
  EXPECT_EQ(query.at("version"), "OZM-0.9.76");

  const struct {
    const char* body;
    int32_t result;
    const char* logLine;
  } rows[] = {
      {R"({"result":"success","value":{"rtmfpId":"r.example:1935","proxyId":"g.example"}})", 0, "selector told tag"},
      {R"({"result":"success"})", -2, "data do not include valid value"},
      {R"({"result":"success","value":{"proxyId":"g.example"}})", -2, "valid tag rtmfpId"},
      {R"({"result":"success","value":{"rtmfpId":"r.example","proxyId":"http://g.example/x"}})", -2,
       "valid tag proxyId"},
      {R"({"result":"success","value":{"rtmfpId":"r.example; rm","proxyId":"g.example"}})", -2, "valid tag rtmfpId"},
      {R"({"result":"redirect","value":{"mselectorId":""}})", -2, "has no selectorId"},
      {R"({"result":"redirect","value":{"mselectorId":"s/../x"}})", -2, "valid tag mselectorId"},
      {R"({"result":"failed"})", -3, "told request is failed"},
      {R"({"result":"maybe"})", -2, "unexpect response type(maybe)"},
      {"<html>", -2, "partily details(<html>)"},
      {"[1,2]", -2, "partily details([1,2])"},
      {"", -2, "no content"},
  };
  for (const auto& row : rows) {
    log.clear();
    EXPECT_EQ(v1(node).parse_selector(row.body), row.result) << row.body;
    EXPECT_TRUE(log.contains(row.logLine)) << row.body << "\n" << log.all();
  }
  EXPECT_EQ(v1(node).rtmfpServer(), "r.example:1935");
  EXPECT_EQ(v1(node).gatherHost(), "g.example");

  // A redirect names the next selector; numbers are clamped as the pool
  // clamps them.
  EXPECT_EQ(v1(node).parse_selector(R"({"result":"redirect","value":{"mselectorId":"s2.example:81"}})"), -1);
  EXPECT_EQ(v1(node).selectorHost(), "s2.example:81");
  EXPECT_EQ(v1(node).parse_selector(R"({"result":"success","value":{"rtmfpId":"r.example","proxyId":"g.example",)"
                                    R"("maxPeers":5000,"urgentSize":-4,"fetchRate":2.5}})"),
            0);
  EXPECT_EQ(node.context.p2pMaxPeers, protocol::base::Pool::kMaxPeerCount);
  EXPECT_EQ(node.manager->maxPeers, protocol::base::Pool::kMaxPeerCount);
  EXPECT_EQ(node.context.p2pUrgentSize, 1);
  EXPECT_EQ(node.context.p2pFetchRate, 1.0);
}

TEST_F(RtmfpDiscoveryTest, GatherAnswersAndBackOff) {
  Node& node = waitingNode();
  node.manager->setMaxPeers(2);
  const std::string id1(64, 'a');
  const struct {
    std::string body;
    int32_t result;
  } rows[] = {
      {"", 0},
      {R"({"result":"again"})", -2},
      {R"({"result":"success"})", 0},
      {R"({"result":"success","value":{"a":1}})", -2},
      {R"({"result":"failed"})", -3},
      {R"({"result":"other"})", -2},
      {"not json", -2},
      {R"({"result":"success","value":[]})", 0},
  };
  for (const auto& row : rows) EXPECT_EQ(v1(node).parse_gather(row.body), row.result) << row.body;

  // Ids of one answer are taken up to twice the places; bad ones are
  // skipped with their line.
  std::string list = R"({"result":"success","value":[")" + std::string(63, 'b') + R"(",)";
  for (int i = 0; i < 6; ++i) list += "\"" + std::string(63, 'c') + std::to_string(i) + "\",";
  list += "\"" + id1 + "\"]}";
  log.clear();
  EXPECT_EQ(v1(node).parse_gather(list), 0);
  EXPECT_EQ(log.count("Add new peer id"), 3) << log.all();
  EXPECT_TRUE(log.contains("Invalid peer id of 63 characters"));

  // Failures in a row wait 3 s more each, up to 120 s; "failed" waits
  // 120 s, a redirect 5 ms; any other code stops discovery.
  for (int failure = 1; failure <= 41; ++failure) {
    EXPECT_FALSE(v1(node).handle_result(-2));
    EXPECT_EQ(v1(node).lastScheduleMillis(), std::min<int64_t>(3000 * failure, 120000)) << failure;
  }
  EXPECT_EQ(v1(node).retryCount(), 41);
  EXPECT_FALSE(v1(node).handle_result(-3));
  EXPECT_EQ(v1(node).lastScheduleMillis(), 120000);
  EXPECT_FALSE(v1(node).handle_result(-1));
  EXPECT_EQ(v1(node).lastScheduleMillis(), 5);
  EXPECT_TRUE(v1(node).handle_result(0));
  EXPECT_THROW(v1(node).handle_result(1), ManagerImplv1::StopTask);
}

TEST_F(RtmfpDiscoveryTest, ARedirectingSelectorLeadsToTheServersAndFailuresBackOff) {
  // The first selector fails once, then redirects to a second one that
  // names the stand-in and the gather.
  testing_support::SelectorFixture next;
  next.setBody(200, testing_support::SelectorFixture::successAnswer(rtmfpHost(), gather.host(), 7));
  selector.setBody(500, "busy");
  Node& node = addNode("group-1", false);
  node.context.selectorServerHost = selector.host();
  ASSERT_EQ(open(node), 1);
  ASSERT_TRUE(runUntil([&] { return v1(node).retryCount() == 1; }, 5000, 1)) << log.all();
  EXPECT_EQ(v1(node).lastScheduleMillis(), 3000);
  EXPECT_TRUE(log.contains("fail: 500 for 1 times, current state 0")) << log.all();

  selector.setBody(200, R"({"result":"redirect","value":{"mselectorId":")" + next.host() + R"("}})");
  ASSERT_TRUE(runUntil([&] { return node.count(ListenerEvent::kManagerOpen) == 1; }, 20000, 1)) << log.all();
  EXPECT_EQ(node.listener.events.back().code, 0);
  EXPECT_EQ(selector.queries().size(), 2u);
  EXPECT_EQ(next.queries().size(), 1u);
  EXPECT_EQ(node.manager->maxPeers, 7);
  EXPECT_EQ(node.context.p2pFetchRate, 0.5);
  EXPECT_TRUE(runUntil([&] { return gather.heartBeats().size() == 1; }, 5000, 1));
  EXPECT_EQ(v1(node).retryCount(), 0);
}

TEST_F(RtmfpDiscoveryTest, UnusableServerNamesOfThePoolSendTheManagerToTheSelector) {
  Node& node = addNode("group-1", false);
  node.context.rtmfpServerHost = "no server here";
  node.context.gatherServerHost = gather.host();
  node.context.selectorServerHost = "127.0.0.1:1";
  ASSERT_EQ(open(node), 1);
  // The pool's names were unusable: the manager asked the selector instead.
  EXPECT_TRUE(log.contains("valid tag rtmfpId")) << log.all();
  EXPECT_EQ(node.manager->state, 0);
}

TEST_F(RtmfpDiscoveryTest, AServerNamedByAHostThatLeadsHereIsNotConnectedUnlessTheSelectorIsLocal) {
  // The selector's answer names the rtmfp server (and the gather) by names
  // that resolve to the stand-ins on 127.0.0.1.
  const core::supernode::ScopedHostAddressOverrides hosts(
      core::supernode::HostAddressTable{{"rtmfp.test", {"127.0.0.1"}}, {"gather.test", {"127.0.0.1"}}});
  const std::string gatherHost = "gather.test" + gather.host().substr(gather.host().find(':'));
  auto& configuration = core::common::GlobalConfigure::instance()->configuration;
  struct Row {
    const char* name;
    const char* selectorHost;
    bool loopbackAllowed;
    bool connects;
  };
  const Row rows[] = {
      {"from a remote selector", "198.51.100.1:80", false, false},
      {"with loopback peers allowed", "198.51.100.1:80", true, true},
      {"from a local selector", "127.0.0.1:1", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    configuration[protocol::base::kAllowLoopbackPeersKey] = row.loopbackAllowed;
    const size_t clients = server.clients().size();
    for (const int version : {1, 2}) {
      SCOPED_TRACE(version);
      Node& node = addNode("group-1", true, true);
      node.context.rtmfpManagerVersion = version;
      node.context.rtmfpServerHost = "rtmfp.test:" + std::to_string(server.port());
      node.context.gatherServerHost = gatherHost;
      node.context.selectorServerHost = row.selectorHost;
      ASSERT_EQ(open(node), 1);
      ASSERT_TRUE(runUntil([&] { return node.count(ListenerEvent::kManagerOpen) == 1; })) << log.all();
      EXPECT_EQ(node.listener.events.back().code == 0, row.connects);
    }
    if (row.connects) {
      EXPECT_EQ(server.clients().size(), clients + 2);
    } else {
      EXPECT_EQ(log.count("Connect to local address(127.0.0.1:" + std::to_string(server.port()) +
                          ") of rtmfp server(rtmfp.test) refused"),
                2);
      EXPECT_EQ(server.clients().size(), clients);
    }
  }
  EXPECT_FALSE(log.contains("http://198.51.100.1"));  // the selector is never asked
}

// The stand-in's record of a node's server session.
std::optional<testing_support::RtmfpRendezvous::Client> clientOf(testing_support::RtmfpRendezvous& server,
                                                                  const Node& node) {
  const std::optional<PeerId> id = parsePeerId(node.manager->peerId);
  if (!id) return std::nullopt;
  return server.client(rtmfplib::bytes(id->begin(), id->end()));
}

TEST_F(RtmfpDiscoveryTest, VariantTwoRegistersWithTheServerAndAsksItForPeers) {
  Node& a = addNode();
  Node& b = addNode("group-1", true, true);
  for (Node* node : {&a, &b}) node->context.rtmfpManagerVersion = 2;
  ASSERT_TRUE(openAll()) << log.all();
  ASSERT_NE(dynamic_cast<ManagerImplv2*>(&a.impl()), nullptr);
  // The request for peers comes about a second after the registration.
  const auto callsOfA = [&] {
    const auto client = clientOf(server, a);
    return client ? client->peer_list_calls.size() : 0;
  };
  ASSERT_TRUE(runUntil([&] { return callsOfA() >= 1; }, 1000, 1));
  const int64_t registeredAt = clock->nowMicros();
  ASSERT_TRUE(runUntil([&] { return callsOfA() >= 2; }, 2000, 1));
  const int64_t askedAfterMs = (clock->nowMicros() - registeredAt) / 1000;
  EXPECT_GE(askedAfterMs, 1000 - 50);
  EXPECT_LE(askedAfterMs, 1000 + 200);
  // Registered at once, asking for peers a second later; the later of the
  // two hears of the other and plays it.
  ASSERT_TRUE(runUntil([&] {
    return a.count(ListenerEvent::kSessionOpen) == 1 && b.count(ListenerEvent::kSessionOpen) == 1;
  })) << log.all();
  EXPECT_TRUE(gather.heartBeats().empty());
  const auto client = clientOf(server, a);
  ASSERT_TRUE(client);
  ASSERT_GE(client->peer_list_calls.size(), 2u);
  EXPECT_EQ(client->peer_list_calls[0], "setMorePeerInfo");
  EXPECT_EQ(client->peer_list_calls[1], "getPeerList");
  EXPECT_EQ(client->group, "group-1");
  EXPECT_EQ(dynamic_cast<ManagerImplv2&>(a.impl()).lastIntervalMillis(), 30000);
  EXPECT_GE(a.context.gatherServerConnectedTime, 0);

  // The information object's properties (the codec writes an object's
  // members in name order).
  std::string registration;
  for (const auto& message : client->messages) {
    const std::string text(message.data.begin(), message.data.end());
    if (text.find("setMorePeerInfo") != std::string::npos) registration = text;
  }
  for (const char* name : {"streamId", "peerId", "ver", "protocol", "pos", "isp", "country", "province", "city", "tid",
                           "playtype", "expect", "neighbors"}) {
    EXPECT_NE(registration.find(name), std::string::npos) << name;
  }
  EXPECT_NE(registration.find(a.manager->peerId), std::string::npos);
}

TEST_F(RtmfpDiscoveryTest, VariantTwoAnswersAndFailures) {
  // Items without "peerid" are skipped with their index; an error status is
  // logged and adds nobody.
  const std::string id1(64, '1'), id2(64, '2'), id3(64, '3');
  server.set_peer_list_answer(0, std::vector<std::string>{id1, id2, "", id3});
  Node& node = addNode();
  node.context.rtmfpManagerVersion = 2;
  ASSERT_TRUE(openAll()) << log.all();
  ASSERT_TRUE(runUntil([&] { return log.contains("Invalid peer id at 2"); }, 5000)) << log.all();
  EXPECT_TRUE(log.contains("Get peerlist from server: 4 nodes"));
  EXPECT_EQ(log.count("Add new peer id"), 3);

  server.set_peer_list_answer(5);
  log.clear();
  ASSERT_TRUE(runUntil([&] { return log.contains("Server indicate error : [5]<no detail>"); }, 40000, 50))
      << log.all();
  EXPECT_EQ(log.count("Add new peer id"), 0);

  // Without a group id discovery cannot ask for anything: the open fails.
  Node& nameless = addNode("", true, true);
  nameless.context.rtmfpManagerVersion = 2;
  ASSERT_EQ(open(nameless), 1);
  ASSERT_TRUE(runUntil([&] { return nameless.count(ListenerEvent::kManagerOpen) == 1; })) << log.all();
  EXPECT_EQ(nameless.listener.events.back().code, -1);
  EXPECT_EQ(nameless.manager->state, 4);
  EXPECT_TRUE(log.contains("Invalid groupid or server connection"));
  runFor(100);
  EXPECT_EQ(nameless.count(ListenerEvent::kManagerOpen), 1u);

  // Without an rtmfp server host the manager takes discovery over HTTP.
  Node& hostless = addNode("group-2", false);
  hostless.context.rtmfpManagerVersion = 2;
  hostless.context.selectorServerHost = selector.host();
  selector.setSilent();
  ASSERT_EQ(open(hostless), 1);
  EXPECT_TRUE(log.contains("Rtmfpserver address not avaiable, manager v2 could not be inited"));
  EXPECT_NE(dynamic_cast<ManagerImplv1*>(&hostless.impl()), nullptr);
}

}  // namespace
}  // namespace protocol::rtmfp

#include "engine/tools/collector/report_client.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/core/supernode/url.h"
#include "engine/tools/collector/client_base.h"
#include "engine/tools/collector/client_traffic.h"
#include "engine/tools/collector/report_test_util.h"

namespace tools::collector {
namespace {

using testing_support::FixtureReply;

class ReportClientTest : public test::ReportTestBase {
 protected:
  std::map<std::string, std::string> commonKeys() const {
    return {
        {"p2p", "1"},         {"gID", "group-9"},     {"ver", "ozm.0.9.76"},
        {"type", "vod"},      {"termid", "2"},        {"platid", "10"},
        {"splatid", "1001"},  {"vtype", "mp4"},       {"vformat", "m3u8"},
        {"geo", "CN.1.2.3"},  {"gdur", "7"},          {"appid", "3003"},
        {"ozmid", "0123456789abcdef0123456789abcdef"}, {"package", "com.example.sports"},
        {"streamid", "stream-9"}, {"p-rtmfp", "1"},   {"p-ozm", "1"},
    };
  }

  std::vector<std::string> acts() const {
    std::vector<std::string> out;
    for (const auto& request : service.requests()) out.push_back(request.queryParameters.at("act"));
    return out;
  }
};

TEST_F(ReportClientTest, AStageReportCarriesTheCommonKeysAndItsOwn) {
  makeClient();
  EXPECT_EQ(client->baseUrl(), "http://127.0.0.1:" + std::to_string(service.port()));
  EXPECT_TRUE(client->start());
  EXPECT_TRUE(client->reportStage(12, 0, "10.1.2.3:8080", 1999));
  ASSERT_TRUE(awaitRequests(1));
  const auto request = service.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/ClientStageInfo");
  auto expected = commonKeys();
  expected.insert({{"act", "12"}, {"err", "0"}, {"utime", "1"}, {"size1", "0"}, {"size2", "0"},
                   {"ip", "10.1.2.3"}, {"port", "8080"}});
  EXPECT_EQ(request.queryParameters, expected);
}

TEST_F(ReportClientTest, LiveChannelsSendNoDurationAndOptionalKeysOnlyWhenSet) {
  meta.type = core::common::ChannelKind::kLive;
  context.p1 = "a";
  context.p3 = "c";
  context.ch = "web";
  makeClient();
  ClientStage stage;
  stage.act = 13;
  stage.size1 = 4;
  stage.size2 = 3;
  EXPECT_TRUE(client->sendStage(stage));
  client->reportStage(2, 0, "selector.example:80", 5000000);
  ASSERT_TRUE(awaitRequests(2));
  const auto first = service.requests().at(0).queryParameters;
  EXPECT_EQ(first.count("gdur"), 0u);
  EXPECT_EQ(first.at("p1"), "a");
  EXPECT_EQ(first.count("p2"), 0u);
  EXPECT_EQ(first.at("p3"), "c");
  EXPECT_EQ(first.at("ch"), "web");
  EXPECT_EQ(first.count("uuid"), 0u);
  EXPECT_EQ(first.at("size1"), "4");
  EXPECT_EQ(first.at("size2"), "3");
  EXPECT_EQ(first.at("ip"), "");
  const auto second = service.requests().at(1).queryParameters;
  EXPECT_EQ(second.at("ip"), "255.255.255.255");  // a name is not resolved
  EXPECT_EQ(second.at("port"), "80");
  EXPECT_EQ(second.at("utime"), "5000");
}

TEST_F(ReportClientTest, StageResetKeepsTheAddress) {
  ClientStage stage;
  stage.act = 3;
  stage.err = 1;
  stage.utime = 9;
  stage.size1 = 1;
  stage.size2 = 2;
  stage.ip = "10.0.0.1";
  stage.port = 9;
  stage.reset();
  EXPECT_EQ(stage.act, 0u);
  EXPECT_EQ(stage.err, 0);
  EXPECT_EQ(stage.utime, 0);
  EXPECT_EQ(stage.size1 + stage.size2, 0);
  EXPECT_EQ(stage.port, 0u);
  EXPECT_EQ(stage.ip, "10.0.0.1");
}

TEST_F(ReportClientTest, ReportsGoOneAtATimeInOrderAndAreNeverRetried) {
  FixtureReply silent;
  silent.noAnswer = true;
  service.setReply("/ClientStageInfo", silent);
  makeClient();
  for (uint32_t act = 1; act <= 4; ++act) client->reportStage(act, 0, "", 0);
  ASSERT_TRUE(awaitRequests(1));
  settle();
  EXPECT_EQ(acts(), std::vector<std::string>{"1"});
  EXPECT_EQ(client->pendingCount(), 3u);
  EXPECT_TRUE(log.contains("tools::collector::ReportClient("));
  const std::string url = "to url(http://127.0.0.1:" + std::to_string(service.port()) + "/ClientStageInfo?";
  EXPECT_TRUE(log.contains("::Send report, 0 pending item(s) " + url + "act=1&"));
  for (size_t sent = 2; sent <= 4; ++sent) {
    clock->advanceMillis(9999);
    settle();
    EXPECT_EQ(service.requestCount(), sent - 1);
    clock->advanceMillis(1);
    ASSERT_TRUE(awaitRequests(sent));
  }
  EXPECT_EQ(acts(), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_TRUE(log.contains("::Send report, 2 pending item(s) " + url + "act=2&"));
  clock->advanceSeconds(60);
  settle();
  EXPECT_EQ(service.requestCount(), 4u);
  EXPECT_FALSE(client->busy());
}

TEST_F(ReportClientTest, FailedReportsAreDroppedAndTheQueueGoesOn) {
  FixtureReply broken;
  broken.status = 500;
  service.setReply("/ClientStageInfo", broken);
  makeClient();
  client->reportStage(1, 0, "", 0);
  client->reportStage(2, 0, "", 0);
  ASSERT_TRUE(awaitRequests(2));
  ASSERT_TRUE(core::common::runUntil(io, [&] { return !client->busy(); }));
  settle();
  EXPECT_EQ(acts(), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(log.contains("::Report complete for tag(collector::report), channel(channel-9), url(http://127.0.0.1:"));
  EXPECT_TRUE(log.contains("response code(500)"));
}

TEST_F(ReportClientTest, StopAbandonsTheRequestAndTheQueue) {
  FixtureReply silent;
  silent.noAnswer = true;
  service.setReply("/ClientStageInfo", silent);
  makeClient();
  for (uint32_t act = 1; act <= 3; ++act) client->reportStage(act, 0, "", 0);
  ASSERT_TRUE(awaitRequests(1));
  EXPECT_TRUE(client->stop());
  EXPECT_EQ(client->pendingCount(), 0u);
  clock->advanceSeconds(30);
  settle();
  EXPECT_EQ(service.requestCount(), 1u);
}

TEST_F(ReportClientTest, ADrainingSenderDeliversWhatIsQueuedWithinItsBoundThenStops) {
  // A service that answers: everything queued goes out, nothing new is taken.
  makeClient();
  for (uint32_t act = 1; act <= 3; ++act) client->reportStage(act, 0, "", 0);
  client->drain(ReportClient::kDrainBoundMicros);
  meta.channelId = "reused";  // the channel's records may go first
  EXPECT_FALSE(client->reportStage(9, 0, "", 0));
  ASSERT_TRUE(core::common::runUntil(io, [&] { return client->finished(); }));
  EXPECT_EQ(acts(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(log.contains("::Report complete for tag(collector::report), channel(channel-9)"));

  // A silent one: the bound ends the delivery, whatever is left is dropped.
  FixtureReply silent;
  silent.noAnswer = true;
  service.setReply("/ClientStageInfo", silent);
  service.clearRequests();
  makeClient();
  for (uint32_t act = 1; act <= 3; ++act) client->reportStage(act, 0, "", 0);
  client->drain(3'000'000);
  ASSERT_TRUE(awaitRequests(1));
  clock->advanceMillis(2999);
  settle();
  EXPECT_FALSE(client->finished());
  clock->advanceMillis(1);
  ASSERT_TRUE(core::common::runUntil(io, [&] { return client->finished(); }));
  EXPECT_TRUE(log.contains("::Drop 3 report(s) not delivered within 3 s of the close of channel(reused)"));
  clock->advanceSeconds(30);
  settle();
  EXPECT_EQ(service.requestCount(), 1u);
}

TEST_F(ReportClientTest, NoStageOrTrafficReportWithoutAReportService) {
  environment.load(json::Value(json::objectValue));  // the report host is its placeholder
  makeClient();
  client->reportStage(1, 0, "", 0);
  ClientTraffic traffic;
  client->sendTraffic(traffic);
  EXPECT_EQ(client->pendingCount(), 0u);
  EXPECT_FALSE(client->busy());
  // A segment report names its own URL and still goes out.
  SegmentReport report;
  report.url = "http://127.0.0.1:" + std::to_string(service.port()) + "/adreport?data=1";
  EXPECT_TRUE(client->sendSegmentReport(report));
  ASSERT_TRUE(awaitRequests(1));
  settle();
  EXPECT_EQ(service.requestCount(), 1u);
  EXPECT_FALSE(log.contains(".invalid"));
}

TEST_F(ReportClientTest, SegmentReportsAreSignedOverTheirKeys) {
  makeClient();
  const std::string base = "http://127.0.0.1:" + std::to_string(service.port());
  SegmentReport report;
  report.cuid = "cuid-1";
  report.uuid = "abc";
  // No "rt", "oid", "im" or "t": they are added empty; the placeholder is
  // replaced wherever it stands.
  report.url = base + "/adreport?data=u%3DVEXA_TV_UUID_PADDING%26v%3DVEXA_TV_UUID_PADDING";
  EXPECT_TRUE(client->sendSegmentReport(report));
  report.url = base + "/adreport?rt=R&oid=O&im=I&t=T&data=x%3D1&extra=1";
  EXPECT_TRUE(client->sendSegmentReport(report));
  ASSERT_TRUE(awaitRequests(2));
  const auto requests = service.requests();
  const std::map<std::string, std::string> first = {
      {"cuid", "cuid-1"}, {"data", "u=abc&v=abc"}, {"im", ""}, {"oid", ""}, {"ozm", "976"},
      {"rt", ""},         {"s", "345"},            {"t", ""},
  };
  EXPECT_EQ(requests[0].path, "/adreport");
  EXPECT_EQ(requests[0].queryParameters, first);
  EXPECT_EQ(requests[1].queryParameters.at("s"), "c9a6");
  EXPECT_EQ(requests[1].queryParameters.at("extra"), "1");

  core::supernode::Url url;
  url.parse("http://x/?data=A");
  ReportSigningTable table{};
  ASSERT_TRUE(loadReportSigningTable(table));
  EXPECT_EQ(reportChecksum(url, table), 0x790f);
  EXPECT_EQ(url.query.size(), 5u);  // rt, oid, im and t were added
}

TEST_F(ReportClientTest, SegmentReportsNeedTheSigningTable) {
  auto& configuration = core::common::GlobalConfigure::instance()->configuration;
  for (const std::string& text : {std::string(), std::string(1024, 'z'), std::string("0007")}) {
    configuration[kReportSigningTableKey] = text;
    makeClient();
    SegmentReport report;
    report.url = "http://127.0.0.1:" + std::to_string(service.port()) + "/adreport?data=1";
    EXPECT_FALSE(client->sendSegmentReport(report)) << text;
  }
  settle();
  EXPECT_EQ(service.requestCount(), 0u);
  EXPECT_TRUE(log.contains("::No report signing table (tools.collector.reportSigningTable), segment report dropped"));
  EXPECT_TRUE(log.contains("::Setting tools.collector.reportSigningTable is not 1024 hexadecimal digits, ignored"));
}

TEST_F(ReportClientTest, TheUuidNeverReachesTheReportLogLines) {
  context.uuid = "uuid-secret-1";
  makeClient();
  client->reportStage(0, 0, "", 0);
  SegmentReport report;
  report.uuid = "uuid-secret-2";
  report.url = "http://127.0.0.1:" + std::to_string(service.port()) + "/adreport?data=u%3DVEXA_TV_UUID_PADDING";
  client->sendSegmentReport(report);
  ASSERT_TRUE(awaitRequests(2));
  ASSERT_TRUE(core::common::runUntil(io, [&] { return !client->busy(); }));
  EXPECT_EQ(service.requests()[0].queryParameters.at("uuid"), "uuid-secret-1");
  EXPECT_EQ(service.requests()[1].queryParameters.at("data"), "u=uuid-secret-2");
  // Neither the client's lines nor the downloader's (start, summary) show
  // either uuid, though the segment report's sits inside the "data" value.
  size_t reportLines = 0;
  size_t downloaderLines = 0;
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("uuid-secret-1"), std::string::npos) << line;
    EXPECT_EQ(line.find("uuid-secret-2"), std::string::npos) << line;
    if (line.find("tools::collector::ReportClient(") != std::string::npos) ++reportLines;
    if (line.find("HttpDownloader(") != std::string::npos && line.find("/adreport?") != std::string::npos) {
      ++downloaderLines;
      EXPECT_NE(line.find("data=u%3D***"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(reportLines, 4u);
  EXPECT_EQ(downloaderLines, 2u);
}

}  // namespace
}  // namespace tools::collector

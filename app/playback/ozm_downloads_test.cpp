#include "app/playback/ozm_downloads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "app/playback/engine_stream_test_support.h"
#include "app/playback/ozm_service.h"
#include "app/playback/ozm_url.h"
#include "app/playback/playback_test_support.h"
#include "engine/core/common/hash.h"
#include "platform/foundation/value.h"
#include "platform/net/http_session.h"
#include "platform/net/url.h"
#include "testing/cdn_fixture.h"
#include "testing/sports_fixture.h"

namespace {

using playback_test::AppLogLines;

// An engine list with one entry of every kind of member, as the engine
// writes it (the listing's aliases included).
constexpr const char* kListedTask = R"({
  "appTag":"tag","app_tag":"tag","createTime":1433160000,"create_time":1433160000,"downloadRate":2048,
  "downloadRateLastest":2048,"download_rate":2048,"errorCode":6,"errorDetails":"user interrupt","error_code":6,
  "fileExt":"mp4","fileName":"a.mp4","filePath":"/d/a.mp4","finishedSize":524288,"finishedTime":0,
  "finished_size":524288,"id":"0cc175b9c0f1b6a831c399e269772661","name":"A","priority":2,"progress":50,
  "protocol":"http","removeState":5,"removed_state":5,"size":1048576,"state":5,"stateName":"paused",
  "state_name":"paused","taskid":"other","tempPath":"/d/a.mp4.tmp","transferCompletedTime":0,"updateTime":0,
  "url":"http://cdn.example/a.mp4"})";

std::string listOf(const std::string& resources) {
  return R"({"errorCode":0,"module":{"version":"0.9.76"},"state":{"resources":)" + resources +
         R"(,"type":"downloads"}})";
}

TEST(OzmDownloadListTest, ListedTasksBecomeItems) {
  const auto items = OzmDownloads::itemsFromList(listOf(std::string("[") + kListedTask + "]"));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  const OzmDownloadItem& item = *items->front();
  EXPECT_EQ(item.taskid_, "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(item.apptag_, "tag");
  EXPECT_EQ(item.state_, 5);
  EXPECT_EQ(item.stateName_, "paused");
  EXPECT_EQ(item.removedState_, 5);
  EXPECT_EQ(item.priority_, 2);
  EXPECT_EQ(item.errorCode_, 6);
  EXPECT_EQ(item.url_, "http://cdn.example/a.mp4");
  EXPECT_EQ(item.filename_, "a.mp4");
  EXPECT_EQ(item.filepathTmp_, "/d/a.mp4.tmp");
  EXPECT_EQ(item.filepath_, "/d/a.mp4");
  EXPECT_EQ(item.createTime_, "1433160000");
  EXPECT_EQ(item.progress_, 50.0f);
  EXPECT_EQ(item.finishedSize_, 524288);
  EXPECT_EQ(item.size_, 1048576);
  EXPECT_EQ(item.fileext_, "mp4");
  EXPECT_EQ(item.downloadRate_, 2048);
  // No key of the list fills these.
  EXPECT_EQ(item.expireTime_, "");
  EXPECT_EQ(item.fileErrorCode_, 0);
  EXPECT_EQ(item.base64Url_, "");
  EXPECT_EQ(item.other_, "");

  // Entries that are not objects are passed over; values of another type are
  // read leniently, missing ones stay empty.
  const auto mixed = OzmDownloads::itemsFromList(
      listOf(R"([1,"x",null,[{"id":"n"}],{"id":7,"state":"2","progress":"12.5","size":1e300},{}])"));
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->size(), 2u);
  EXPECT_EQ(mixed->at(0)->taskid_, "7");
  EXPECT_EQ(mixed->at(0)->state_, 2);
  EXPECT_EQ(mixed->at(0)->progress_, 12.5f);
  EXPECT_EQ(mixed->at(0)->size_, INT64_MAX);
  EXPECT_EQ(mixed->at(1)->taskid_, "");
  EXPECT_EQ(mixed->at(1)->url_, "");

  const auto empty = OzmDownloads::itemsFromList(listOf("[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(OzmDownloadListTest, UnreadableListsGiveNothing) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "[";
  std::string oversized = listOf("[]");
  oversized.insert(1, "\"pad\":\"" + std::string(OzmDownloads::kMaxListBytes, 'p') + "\",");
  const std::pair<const char*, std::string> bodies[] = {
      {"empty", ""},
      {"not JSON", "<resources><resource/></resources>"},
      {"trailing text", listOf("[]") + "x"},
      {"an array", "[" + std::string(kListedTask) + "]"},
      {"no state", R"({"errorCode":0})"},
      {"no resources", R"({"state":{"type":"downloads"}})"},
      {"resources an object", listOf(kListedTask)},
      {"too deep", listOf(deep)},
      {"too large", oversized},
      {"not UTF-8", listOf("[{\"id\":\"\xff\"}]")},
  };
  for (const auto& [name, body] : bodies) EXPECT_FALSE(OzmDownloads::itemsFromList(body)) << name;
}

// The client against a test's server standing in for the engine.
class OzmDownloadsTest : public playback_test::PlaybackTest {
 protected:
  ~OzmDownloadsTest() override { OzmDownloads::resetForTesting(); }

  std::shared_ptr<OzmDownloads> downloadsOn(int port, const std::string& apptag = "tag") {
    return OzmDownloads::createWithService(OzmService::createWithPortForTesting(port), apptag, "extra");
  }
  static std::vector<std::string> ids(const OzmDownloadItems& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item->taskid_);
    return out;
  }

  testing_support::SportsFixture engine_;
  AppLogLines log_;
};

TEST_F(OzmDownloadsTest, PollsEveryTwoSecondsUntilStopped) {
  engine_.setJson("/state/downloads", listOf(R"([{"id":"a"},{"id":"b"}])"));
  auto downloads = downloadsOn(engine_.port());
  downloads->startListener();
  time_->runUntilIdle();
  ASSERT_EQ(engine_.requestCount(), 1u);
  EXPECT_EQ(engine_.requests()[0].target, "/state/downloads?format=json");
  EXPECT_EQ(ids(downloads->items()), (std::vector<std::string>{"a", "b"}));

  struct Step {
    const char* what;
    double advance;
    testing_support::FixtureReply reply;
    size_t requests;
    std::vector<std::string> ids;
  };
  const auto reply = [](int status, std::string body) {
    testing_support::FixtureReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  };
  const Step steps[] = {
      {"before the interval", 1.9, reply(200, listOf(R"([{"id":"c"}])")), 1, {"a", "b"}},
      {"at the interval", 0.1, reply(200, listOf(R"([{"id":"c"}])")), 2, {"c"}},
      {"a body that is not JSON", 2.0, reply(200, "<resources/>"), 3, {"c"}},
      {"an error status", 2.0, reply(404, "{}"), 4, {"c"}},
      {"an empty list", 2.0, reply(200, listOf("[]")), 5, {}},
      {"three intervals", 6.0, reply(200, listOf(R"([{"id":"d"}])")), 8, {"d"}},
  };
  for (const Step& step : steps) {
    engine_.setReply("/state/downloads", step.reply);
    time_->advance(step.advance);
    time_->runUntilIdle();
    EXPECT_EQ(engine_.requestCount(), step.requests) << step.what;
    EXPECT_EQ(ids(downloads->items()), step.ids) << step.what;
  }
  EXPECT_EQ(log_.count("OZM: Http request failed:HTTP status code 404"), 1);

  // Stopped for good: neither this instance nor another one polls again.
  downloads->stopListener();
  downloads->startListener();
  auto second = downloadsOn(engine_.port());
  second->startListener();
  time_->advance(10.0);
  time_->runUntilIdle();
  EXPECT_EQ(engine_.requestCount(), 8u);
  EXPECT_TRUE(second->items().empty());
}

TEST_F(OzmDownloadsTest, UnreachableEngineFailsAndLeavesTheItems) {
  // Nothing listens on port 1 of the loopback address.
  auto downloads = downloadsOn(1);
  OzmDownloadItem kept;
  kept.taskid_ = "kept";
  downloads->setItems({std::make_shared<OzmDownloadItem>(kept)});

  EXPECT_FALSE(downloads->pause(kept));
  EXPECT_FALSE(downloads->add("http://cdn.example/a.mp4", "a.mp4", "a", ""));
  downloads->startListener();
  time_->runUntilIdle();
  EXPECT_EQ(ids(downloads->items()), (std::vector<std::string>{"kept"}));
  const auto failures = log_.lines();
  ASSERT_EQ(failures.size(), 3u);
  for (const std::string& line : failures) {
    EXPECT_EQ(line.rfind("OZM: Http request failed:", 0), 0u) << line;
    EXPECT_GT(line.size(), std::string("OZM: Http request failed:").size()) << line;
  }
}

TEST_F(OzmDownloadsTest, RequestsCarryTheSharedValuesEncoded) {
  for (const char* path : {"/download/add", "/download/delete", "/download/pause", "/download/resume",
                           "/download/prefer", "/download/up", "/download/down"}) {
    engine_.setJson(path, R"({"state":{"code":1,"msg":" successes"}})");
  }
  testing_support::SportsFixture other;
  auto first = downloadsOn(other.port(), "old");
  // The second instance's service, tag and extra text hold for the first too.
  auto second = downloadsOn(engine_.port(), "t&g=1");
  EXPECT_EQ(OzmDownloads::sharedApptag(), "t&g=1");
  EXPECT_EQ(OzmDownloads::sharedOther(), "extra");
  EXPECT_EQ(OzmDownloads::sharedService()->port(), engine_.port());

  const std::string source = "http://cdn.example/v?a=1&b=~~~";
  EXPECT_TRUE(first->add(source, "dir/a & b.mp4", "比赛 & 1", "not sent"));
  EXPECT_TRUE(second->add("", "x.mp4", "", ""));
  OzmDownloadItem item;
  item.taskid_ = "id&1";
  const std::string port = std::to_string(engine_.port());
  EXPECT_EQ(first->getHttpUrl("pause", item),
            "http://127.0.0.1:" + port + "/download/pause?apptag_=t%26g%3D1&taskid=id%261");
  using Action = bool (OzmDownloads::*)(const OzmDownloadItem&);
  const std::pair<Action, const char*> actions[] = {
      {&OzmDownloads::delete_, "/download/delete"}, {&OzmDownloads::pause, "/download/pause"},
      {&OzmDownloads::resume, "/download/resume"},  {&OzmDownloads::prefer, "/download/prefer"},
      {&OzmDownloads::up, "/download/up"},          {&OzmDownloads::down, "/download/down"},
  };
  for (const auto& [action, path] : actions) EXPECT_TRUE((first.get()->*action)(item)) << path;

  EXPECT_EQ(other.requestCount(), 0u);
  const auto requests = engine_.requests();
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_EQ(requests[0].target, "/download/add?file_hold=1&enc=base64&filepath=dir%2Fa%20%26%20b.mp4&apptag=t%26g%3D1"
                                "&name=" + platform::percentEncode(base64_text("比赛 & 1")) +
                                    "&url=" + platform::percentEncode(base64_text(source)));
  EXPECT_EQ(requests[0].queryParameters.size(), 6u);
  EXPECT_EQ(requests[0].queryParameters.at("filepath"), "dir/a & b.mp4");
  EXPECT_EQ(requests[0].queryParameters.at("apptag"), "t&g=1");
  EXPECT_EQ(requests[0].queryParameters.at("name"), base64_text("比赛 & 1"));
  EXPECT_EQ(requests[0].queryParameters.at("url"), base64_text(source));
  EXPECT_EQ(requests[1].target, "/download/add?file_hold=1&enc=base64&filepath=x.mp4&apptag=t%26g%3D1&name=&url=");
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(requests[2 + i].path, actions[i].second);
    EXPECT_EQ(requests[2 + i].query, "apptag_=t%26g%3D1&taskid=id%261");
  }

  EXPECT_TRUE(OzmDownloads::httpGet(engine_.baseUrl() + "/download/down?taskid=a b&name=比%2B"));
  EXPECT_EQ(engine_.requests().back().target, "/download/down?taskid=a%20b&name=%E6%AF%94%2B");

  // The engine without download routes: a failure, not a success.
  testing_support::FixtureReply missing;
  missing.status = 404;
  engine_.setReply("/download/up", missing);
  EXPECT_FALSE(second->up(item));
  EXPECT_EQ(log_.count("OZM: Http request failed:HTTP status code 404"), 1);

  second->setDelegateObject(first, "downloadsChanged:");
  EXPECT_EQ(second->callbackObject(), first);
  EXPECT_EQ(second->callbackFunction(), "downloadsChanged:");
}

// The client and the engine in this process, files from a content-delivery
// fixture.
class OzmDownloadsE2E : public playback_test::PlaybackTest {
 protected:
  ~OzmDownloadsE2E() override { OzmDownloads::resetForTesting(); }

  // Polls on simulated time until the items satisfy done; the engine works
  // in real time meanwhile.
  bool pollUntil(const std::function<bool(const OzmDownloadItems&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      time_->advance(OzmDownloads::kPollInterval);
      time_->runUntilIdle();
      if (done(downloads_->items())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::shared_ptr<OzmDownloadItem> find(const std::string& url) const {
    for (const auto& item : downloads_->items()) {
      if (item->url_ == url) return item;
    }
    return nullptr;
  }
  bool listedWithState(const std::string& url, int64_t state) {
    return pollUntil([&](const OzmDownloadItems&) {
      const auto item = find(url);
      return item && item->state_ == state;
    });
  }
  // The engine's own listing of the task, with the members the items lack.
  platform::Value listedEntry(const std::string& url) const {
    platform::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(service_->port()) + "/state/downloads";
    const auto reply = platform::sendSynchronousRequest(request, 10.0);
    const auto list = platform::Value::parseJson(reply.body);
    if (!list) return platform::Value();
    for (const platform::Value& entry : (*list)["state"]["resources"].elements()) {
      if (entry["url"].textForm() == url) return entry;
    }
    return platform::Value();
  }

  testing_support::CdnFixture cdn_;
  playback_test::EngineStream::Engine engine_{platform::Value::object()};
  std::shared_ptr<OzmService> service_ = JPOzmService::sharedPlayerOzmService().ozmservice();
  std::shared_ptr<OzmDownloads> downloads_ = OzmDownloads::createWithService(service_, "sportscast", "");
};

TEST_F(OzmDownloadsE2E, DownloadsAFileAndControlsAStalledOne) {
  ASSERT_TRUE(service_ && service_->ready());
  EXPECT_EQ(JPOzmService::sharedPlayerOzmService().ozmDownloads(), nullptr);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919 + i / 4096) & 0xFF);
  cdn_.setFile("/one.bin", data);
  cdn_.setFile("/stalled.bin", std::string(3 << 20, 's'));
  testing_support::CdnFault stall;
  stall.kind = testing_support::CdnFault::kStall;
  stall.times = -1;
  stall.bodyBytes = 4096;
  cdn_.addFault("/stalled.bin", stall);
  downloads_->startListener();
  time_->runUntilIdle();

  const std::string one = cdn_.url("/one.bin");
  ASSERT_TRUE(downloads_->add(one, "one.bin", "比赛 & 1", ""));
  time_->advance(OzmDownloads::kPollInterval);
  time_->runUntilIdle();
  ASSERT_TRUE(find(one)) << "the next poll lists the task";
  ASSERT_TRUE(listedWithState(one, 2));
  const auto done = find(one);
  EXPECT_EQ(done->stateName_, "finished");
  EXPECT_EQ(done->progress_, 100.0f);
  EXPECT_EQ(done->size_, 1 << 20);
  EXPECT_EQ(done->finishedSize_, 1 << 20);
  EXPECT_EQ(done->apptag_, "sportscast");
  EXPECT_EQ(done->filename_, "one.bin");
  EXPECT_EQ(done->taskid_, core::common::md5Hex("one.bin"));
  EXPECT_EQ(core::common::md5Hex(testing_support::readFile(done->filepath_)), core::common::md5Hex(data));
  EXPECT_EQ(listedEntry(one)["name"].textForm(), "比赛 & 1");

  const std::string stalled = cdn_.url("/stalled.bin");
  ASSERT_TRUE(downloads_->add(stalled, "比赛 & 1.bin", "stalled", ""));
  ASSERT_TRUE(listedWithState(stalled, 1));
  EXPECT_EQ(find(stalled)->filename_, "比赛 & 1.bin");
  EXPECT_TRUE(downloads_->pause(*find(stalled)));
  ASSERT_TRUE(listedWithState(stalled, 5));
  EXPECT_EQ(find(stalled)->stateName_, "paused");
  EXPECT_TRUE(downloads_->resume(*find(stalled)));
  ASSERT_TRUE(listedWithState(stalled, 1));
  EXPECT_TRUE(downloads_->delete_(*find(stalled)));
  ASSERT_TRUE(pollUntil([&](const OzmDownloadItems& items) { return items.size() == 1 && !find(stalled); }));
  EXPECT_EQ(find(one)->state_, 2);
}

}  // namespace

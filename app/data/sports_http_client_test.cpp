#include "app/data/sports_http_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "app/data/sports_service_settings.h"
#include "app/data/vx_background_session_manager.h"
#include "base/whole_file.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/runloop/run_loop.h"
#include "testing/sports_fixture.h"
#include "testing/temp_dir.h"

namespace {

using platform::Error;
using platform::Value;
using testing_support::FixtureReply;

// One call's outcome, as the handlers saw it.
struct Outcome {
  bool done = false;
  bool succeeded = false;
  bool onMainLoop = false;
  Value reply;
  Error error;
};

class SportsServiceTest : public ::testing::Test {
 protected:
  SportsServiceTest() {
    SportsServiceSettings settings;
    settings.resourceHost = resource_.baseUrl();
    settings.userHost = user_.baseUrl();
    settings.stagingHost = staging_.baseUrl();
    settings.downloadCredentialHost = files_.baseUrl();
    SportsServiceSettings::install(settings);
    platform::setLogSink([this](const std::string& line) { logLines_.push_back(line); });
  }
  ~SportsServiceTest() override {
    platform::setLogSink(nullptr);
    SportsServiceSettings::install(std::nullopt);
  }

  platform::HttpSessionManager::Success onSuccess(Outcome& out) {
    return [&out](const std::shared_ptr<platform::HttpTask>&, const Value& reply) {
      out.done = out.succeeded = true;
      out.onMainLoop = platform::RunLoop::main().isCurrent();
      out.reply = reply;
    };
  }
  platform::HttpSessionManager::Failure onFailure(Outcome& out) {
    return [&out](const std::shared_ptr<platform::HttpTask>&, const Error& error) {
      out.done = true;
      out.onMainLoop = platform::RunLoop::main().isCurrent();
      out.error = error;
    };
  }
  bool waitFor(const Outcome& out) {
    return platform::RunLoop::main().runUntil([&] { return out.done; }, 10.0);
  }
  Outcome get(const std::shared_ptr<SportsHTTPClient>& client, const std::string& path,
              const platform::Parameters& parameters = {}) {
    Outcome out;
    client->GET(path, parameters, onSuccess(out), onFailure(out));
    EXPECT_FALSE(out.done);  // handlers never run inside the call
    EXPECT_TRUE(waitFor(out)) << path;
    EXPECT_TRUE(out.onMainLoop);
    return out;
  }

  platform::ScopedSimulatedTime time_;
  testing_support::TempDir home_;
  platform::ScopedHomeDirectory homeDirectory_{home_.path()};
  testing_support::SportsFixture resource_, user_, staging_, files_;
  std::vector<std::string> logLines_;
};

TEST_F(SportsServiceTest, EnvelopeDecidesBetweenSuccessAndTheApiError) {
  struct Row {
    const char* name;
    int status;
    const char* contentType;
    const char* body;
    enum { Success, ApiError, TransportError } expect;
    int64_t code = 0;
  } rows[] = {
      {"success", 200, "application/json", R"({"result": 1, "msgs": ["ok"], "data": {"id": 5, "x": null}})", Row::Success},
      {"result as text", 200, "application/json", R"({"result": "1", "data": []})", Row::Success},
      {"html with json", 200, "text/html; charset=utf-8", R"({"result": 1})", Row::Success},
      {"text/json", 200, "text/json", R"({"result": 1})", Row::Success},
      {"failure", 200, "application/json", R"({"result": 3, "msgs": ["bad", "worse"], "data": {"why": 1}})",
       Row::ApiError, 3},
      {"no result", 200, "application/json", R"({"msgs": [], "data": 1})", Row::ApiError, 0},
      {"negative", 200, "application/json", R"({"result": -5})", Row::ApiError, -5},
      {"leading digits", 200, "text/javascript", R"({"result": "12abc"})", Row::ApiError, 12},
      {"not numeric", 200, "application/json", R"({"result": "ok"})", Row::ApiError, 0},
      {"array", 200, "application/json", R"([{"result": 1}])", Row::ApiError, 0},
      {"bare value", 200, "application/json", "1", Row::ApiError, 0},
      {"empty body", 200, "application/json", "", Row::ApiError, 0},
      {"status 500", 500, "application/json", R"({"result": 1})", Row::TransportError},
      {"plain text", 200, "text/plain", R"({"result": 1})", Row::TransportError},
      {"not json", 200, "application/json", "<html>down</html>", Row::TransportError},
  };
  auto client = SportsHTTPClient::resourceClient();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FixtureReply reply;
    reply.status = row.status;
    reply.contentType = row.contentType;
    reply.body = row.body;
    resource_.setReply("/sis-web/app/match/get", reply);
    Outcome out = get(client, "/sis-web/app/match/get", {{"id", "5"}});
    switch (row.expect) {
      case Row::Success:
        ASSERT_TRUE(out.succeeded);
        EXPECT_EQ(out.reply, *Value::parseJson(row.body));  // the whole envelope, nulls kept
        break;
      case Row::ApiError:
        ASSERT_FALSE(out.succeeded);
        EXPECT_EQ(out.error.domain, "com.arenix.component.sportsservicer.networking.api.error");
        EXPECT_EQ(out.error.code, row.code);
        EXPECT_EQ(out.error.userInfo.keys(), (std::vector<std::string>{"description", "localizedReason"}));
        break;
      case Row::TransportError:
        ASSERT_FALSE(out.succeeded);
        EXPECT_NE(out.error.domain, kSportsServiceAPIErrorDomain);
        break;
    }
  }
}

TEST_F(SportsServiceTest, ApiErrorCarriesMessagesAndDataAsTheyCame) {
  resource_.setJson("/sis-web/score/get", R"({"result": 3, "msgs": ["bad", "worse"], "data": {"why": [1, null]}})");
  Outcome out = get(SportsHTTPClient::resourceClient(), "/sis-web/score/get");
  ASSERT_FALSE(out.succeeded);
  EXPECT_EQ(out.error.code, 3);
  EXPECT_EQ(out.error.userInfo["description"], *Value::parseJson(R"(["bad", "worse"])"));
  EXPECT_EQ(out.error.userInfo["localizedReason"], *Value::parseJson(R"({"why": [1, null]})"));

  resource_.setJson("/sis-web/score/get", R"({"result": 2})");
  out = get(SportsHTTPClient::resourceClient(), "/sis-web/score/get");
  EXPECT_TRUE(out.error.userInfo["description"].isNull());
  EXPECT_TRUE(out.error.userInfo["localizedReason"].isNull());
}

TEST_F(SportsServiceTest, FailureEnvelopeWithoutFailureHandlerReachesSuccessUnchanged) {
  resource_.setJson("/sis-web/app/match/get", R"({"result": 3})");
  Outcome out;
  SportsHTTPClient::resourceClient()->GET("/sis-web/app/match/get", {}, onSuccess(out), nullptr);
  ASSERT_TRUE(waitFor(out));
  EXPECT_TRUE(out.succeeded);
  EXPECT_EQ(out.reply["result"], Value(3));
}

TEST_F(SportsServiceTest, GetSendsAQueryAndPostSendsAForm) {
  resource_.setJson("/sis-web/app/match/getMatchStatusByMatchIds", R"({"result": 1, "data": []})");
  user_.setJson("/sis-web/user/login/phone", R"({"result": 1, "data": {}})");
  get(SportsHTTPClient::resourceClient(), "/sis-web/app/match/getMatchStatusByMatchIds",
      {{"ids", "0,1"}, {"from", "8"}, {"name", "a b&c"}});
  auto sent = resource_.requestsFor("/sis-web/app/match/getMatchStatusByMatchIds");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].queryParameters, (std::map<std::string, std::string>{{"from", "8"}, {"ids", "0,1"}, {"name", "a b&c"}}));
  EXPECT_TRUE(sent[0].body.empty());

  Outcome out;
  SportsHTTPClient::userClient()->POST("/sis-web/user/login/phone", {{"loginname", "li lei"}, {"password", "p&ss=1"}},
                                       onSuccess(out), onFailure(out));
  ASSERT_TRUE(waitFor(out));
  EXPECT_TRUE(out.succeeded);
  auto posted = user_.requestsFor("/sis-web/user/login/phone");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].method, "POST");
  EXPECT_TRUE(posted[0].query.empty());
  EXPECT_EQ(posted[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(posted[0].formParameters,
            (std::map<std::string, std::string>{{"loginname", "li lei"}, {"password", "p&ss=1"}}));
  // Nothing about the request reaches the log.
  for (const auto& line : logLines_) EXPECT_EQ(line.find("p&ss"), std::string::npos) << line;
}

TEST_F(SportsServiceTest, EachRoleTalksToItsOwnHost) {
  for (auto* fixture : {&resource_, &user_, &staging_}) {
    fixture->setJson("/sis-web/app/setting/getMenu", R"({"result": 1})");
  }
  get(SportsHTTPClient::resourceClient(), "/sis-web/app/setting/getMenu");
  get(SportsHTTPClient::debugResourceClient(), "/sis-web/app/setting/getMenu");
  get(SportsHTTPClient::userClient(), "/sis-web/app/setting/getMenu");
  get(SportsHTTPClient::debugUserClient(), "/sis-web/app/setting/getMenu");
  get(SportsHTTPClient::watchkitClient(), "/sis-web/app/setting/getMenu");
  EXPECT_EQ(resource_.requestCount(), 2u);  // resource and watch clients
  EXPECT_EQ(staging_.requestCount(), 1u);
  EXPECT_EQ(user_.requestCount(), 2u);
  EXPECT_TRUE(SportsHTTPClient::watchkitClient()->session()->configuration().background);
  EXPECT_EQ(SportsHTTPClient::watchkitClient()->session()->configuration().identifier,
            "com.arenix.components.sportsservicer.watchkit.backgroundSessionIdentifeir");
}

TEST_F(SportsServiceTest, UnconfiguredHostsFailAtOnceWithALogLine) {
  SportsServiceSettings::install(std::nullopt);
  auto client = SportsHTTPClient::resourceClient();
  EXPECT_EQ(client->baseURL(), "http://sports-resource.invalid");
  logLines_.clear();
  Outcome out = get(client, "/sis-web/app/match/get", {{"id", "1"}});
  EXPECT_FALSE(out.succeeded);
  EXPECT_EQ(out.error.code, platform::kHttpErrorCannotFindHost);
  EXPECT_EQ(logLines_.size(), 1u);
}

TEST_F(SportsServiceTest, ResourceRequestsTimeOutAfterTwentySecondsUserRequestsLater) {
  FixtureReply silent;
  silent.noAnswer = true;
  resource_.setReply("/sis-web/app/match/getAll", silent);
  user_.setReply("/sis-web/user/uid/", silent);
  Outcome resource, user;
  SportsHTTPClient::resourceClient()->GET("/sis-web/app/match/getAll", {}, onSuccess(resource), onFailure(resource));
  SportsHTTPClient::userClient()->GET("/sis-web/user/uid/", {}, onSuccess(user), onFailure(user));
  ASSERT_TRUE(resource_.waitForRequests(1));
  ASSERT_TRUE(user_.waitForRequests(1));
  time_->advance(19.5);
  EXPECT_FALSE(resource.done);
  time_->advance(0.5);
  ASSERT_TRUE(resource.done);
  EXPECT_EQ(resource.error.domain, platform::kHttpErrorDomain);
  EXPECT_EQ(resource.error.code, platform::kHttpErrorTimedOut);
  EXPECT_FALSE(user.done);
  time_->advance(40);
  ASSERT_TRUE(user.done);
  EXPECT_EQ(user.error.code, platform::kHttpErrorTimedOut);
}

// ------------------------------------------------------------ background session

struct DownloadOutcome {
  bool done = false;
  std::optional<platform::HttpResponse> response;
  std::optional<std::string> path;
  std::optional<Error> error;
};

class BackgroundSessionTest : public SportsServiceTest {
 protected:
  BackgroundSessionTest() {
    manager_->configureDownloadFinished();
    manager_->configureAuthentication();  // picks up this test's settings
  }

  DownloadOutcome download(const std::string& url) {
    DownloadOutcome out;
    platform::HttpRequest request;
    request.url = url;
    manager_->downloadTaskWithRequest(request, nullptr,
                                      [&out](const std::shared_ptr<platform::HttpTask>&,
                                             const std::optional<platform::HttpResponse>& response,
                                             const std::optional<std::string>& path,
                                             const std::optional<Error>& error) {
                                        out.done = true;
                                        out.response = response;
                                        out.path = path;
                                        out.error = error;
                                      });
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return out.done; }, 10.0));
    return out;
  }

  std::shared_ptr<VXBackgroundSessionManager> manager_ = VXBackgroundSessionManager::sharedManager();
};

TEST_F(BackgroundSessionTest, OneManagerOnTheBackgroundSession) {
  EXPECT_EQ(VXBackgroundSessionManager::sharedManager(), manager_);
  EXPECT_EQ(manager_->session()->configuration().identifier, "com.arenix.backgroundsession");
  EXPECT_TRUE(manager_->session()->configuration().background);
}

TEST_F(BackgroundSessionTest, DestinationIsASafeNameInTheDownloadsFolder) {
  platform::HttpResponse ok;
  ok.statusCode = 200;
  platform::HttpResponse missing;
  missing.statusCode = 404;
  const std::string folder = home_.path() + "/Documents/Downloads/";
  struct Row {
    const char* url;
    std::optional<std::string> name;
  } rows[] = {
      {"http://h/files/a.mp3", "a.mp3"},
      {"http://h/files/a.mp3?token=x&w=1", "a.mp3"},
      {"http://h/files/song%20one.mp3", "song one.mp3"},
      {"http://h/files/dir/", "dir"},
      {"http://h/files/..%2F..%2Fdatabase.sqlite", std::nullopt},
      {"http://h/files/%2e%2e", std::nullopt},
      {"http://h/files/.", std::nullopt},
      {"http://h/files/a%5Cb", std::nullopt},
      {"http://h/files/a%00b", std::nullopt},
      {"http://h/files/a%0Ab", std::nullopt},
      {"http://h/", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& row : rows) {
    auto destination = VXBackgroundSessionManager::downloadDestination(ok, row.url);
    EXPECT_EQ(destination, row.name ? std::optional<std::string>(folder + *row.name) : std::nullopt) << row.url;
    EXPECT_FALSE(VXBackgroundSessionManager::downloadDestination(missing, row.url)) << row.url;
  }
}

TEST_F(BackgroundSessionTest, FinishedDownloadsLandInTheDownloadsFolderOnlyWithStatus200) {
  FixtureReply song;
  song.contentType = "audio/mpeg";
  song.body = "first";
  files_.setReply("/files/a.mp3", song);
  DownloadOutcome kept = download(files_.baseUrl() + "/files/a.mp3");
  EXPECT_FALSE(kept.error);
  const std::string path = home_.path() + "/Documents/Downloads/a.mp3";
  EXPECT_EQ(kept.path, path);
  EXPECT_EQ(*platform::readFile(path), "first");

  song.body = "second";
  files_.setReply("/files/a.mp3", song);
  logLines_.clear();
  EXPECT_EQ(download(files_.baseUrl() + "/files/a.mp3").path, path);
  EXPECT_EQ(*platform::readFile(path), "second");
  // Replacing is not silent, and is said once it happened.
  EXPECT_EQ(logLines_, std::vector<std::string>{"VXBackgroundSessionManager: the download a.mp3 is saved in " +
                                                home_.path() +
                                                "/Documents/Downloads, replacing the earlier download of that name"});

  // A download that cannot be placed (a full disk at its last flush) says
  // so, with the cause, and the earlier file stays.
  song.body = "third";
  files_.setReply("/files/a.mp3", song);
  logLines_.clear();
  base::setFaultForTesting([](base::Step step, const std::string& name) {
    return step == base::Step::kSyncCopy && name == "download" ? ENOSPC : 0;
  });
  DownloadOutcome refused = download(files_.baseUrl() + "/files/a.mp3");
  base::setFaultForTesting(nullptr);
  EXPECT_TRUE(refused.error);
  EXPECT_EQ(*platform::readFile(path), "second");
  EXPECT_EQ(logLines_, std::vector<std::string>{"error: VXBackgroundSessionManager: the download a.mp3 is not saved: "
                                                "cannot move the download to its destination: No space left on "
                                                "device; the earlier download of that name stays as it was"});

  DownloadOutcome dropped = download(files_.baseUrl() + "/files/missing.mp3");
  EXPECT_EQ(dropped.response->statusCode, 404);
  EXPECT_FALSE(dropped.path);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.path() + "/Documents/Downloads"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(BackgroundSessionTest, CredentialGoesToTheConfiguredHostOnceOnly) {
  FixtureReply guarded;
  guarded.contentType = "audio/mpeg";
  guarded.body = "secret song";
  guarded.basicAuth = std::make_pair(std::string("userid"), std::string("tulipsky"));
  files_.setReply("/files/s.mp3", guarded);
  staging_.setReply("/files/s.mp3", guarded);  // any other host

  DownloadOutcome ok = download(files_.baseUrl() + "/files/s.mp3");
  EXPECT_EQ(ok.response->statusCode, 200);
  EXPECT_TRUE(ok.path);
  auto asked = files_.requestsFor("/files/s.mp3");
  ASSERT_EQ(asked.size(), 2u);  // challenged, then answered with the credential
  EXPECT_EQ(asked[0].header("Authorization"), "");
  EXPECT_NE(asked[1].header("Authorization"), "");

  DownloadOutcome elsewhere = download(staging_.baseUrl() + "/files/s.mp3");
  EXPECT_EQ(elsewhere.response->statusCode, 401);
  EXPECT_FALSE(elsewhere.path);
  for (const auto& request : staging_.requests()) EXPECT_EQ(request.header("Authorization"), "");

  // A credential that fails is not offered again: the 401 stands.
  SportsServiceSettings changed = SportsServiceSettings::current();
  changed.downloadCredentialPassword = "wrong";
  SportsServiceSettings::install(changed);
  manager_->configureAuthentication();
  files_.clearRequests();
  DownloadOutcome refused = download(files_.baseUrl() + "/files/s.mp3");
  EXPECT_EQ(refused.response->statusCode, 401);
  EXPECT_EQ(files_.requestsFor("/files/s.mp3").size(), 2u);
}

TEST_F(BackgroundSessionTest, BackgroundEventsRunTheSavedHandlerOnce) {
  manager_->configureBackgroundSessionFinished();
  manager_->session()->didFinishEventsForBackgroundURLSession();  // nothing stored: nothing happens
  int calls = 0;
  manager_->setSavedCompletionHandler([&calls] { ++calls; });
  manager_->session()->didFinishEventsForBackgroundURLSession();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(manager_->savedCompletionHandler());
  manager_->session()->didFinishEventsForBackgroundURLSession();
  EXPECT_EQ(calls, 1);
}

}  // namespace

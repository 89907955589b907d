/*
 * Runs the comments client against an HTTP fixture and checks both what goes out and what comes
 * back. SetUp() points the process-wide settings at the fixture and collects log lines, and
 * TearDown() undoes both, because the service, its settings and the log sink outlive a test. The
 * tests start operations, let the main loop turn until the completions have filled local
 * variables, and then compare these with what was expected, along with the requests the fixture
 * received or the calls the service recorded. Time is simulated, so a time-out needs no real wait.
 */
#include "platform/app/comments_service.h"

#include <gtest/gtest.h>

#include "platform/foundation/log.h"
#include "platform/runloop/run_loop.h"
#include "testing/comments_fixture.h"

namespace platform {
namespace {

using testing_support::FixtureAnswer;
using testing_support::CommentsFixture;
using Params = std::map<std::string, std::string>;

class CommentsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another test in the same process may have left calls or a responder on the shared service.
    service().reset();
    CommentsServiceSettings settings;
    settings.host = fixture_.baseUrl();
    settings.appId = "abc123XYZ";
    settings.appKey = "0123456789abcdef0123456789abcdef";
    CommentsServiceSettings::install(settings);
    setLogSink([this](const std::string& line) { logLines_.push_back(line); });
  }
  void TearDown() override {
    // The sink captures this, so it must go before the test object does.
    setLogSink(nullptr);
    CommentsServiceSettings::install(std::nullopt);
    service().reset();
  }

  static CommentsService& service() { return CommentsService::shared(); }
  static void waitUntil(const std::function<bool()>& done) {
    // ASSERT_TRUE needs a void function and returns only from this helper, not from the test that
    // called it.
    ASSERT_TRUE(RunLoop::main().runUntil(done));
  }

  // Declared first, so simulated time is in place before the fixture is built and ends after it is
  // gone.
  ScopedSimulatedTime time_;
  CommentsFixture fixture_;
  std::vector<std::string> logLines_;
};

TEST_F(CommentsServiceTest, OperationsSendTheirPathsAndParametersAndHandOverTheAnswers) {
  fixture_.setJson("/topic/load", R"({"topic_id": 7})");
  fixture_.setJson("/topic/count", R"({"result": {}})");
  fixture_.setJson("/topic/comments", R"({"comments": []})");
  fixture_.setJson("/comment/submit", R"({"status": 0})");
  fixture_.setJson("/user/sso", R"({"status": 3})");
  fixture_.setJson("/user/logout", "{}");
  fixture_.setJson("/app/register", "{}");

  // Answers come in the order the transfers end.
  std::map<std::string, std::optional<std::string>> answers;
  std::map<std::string, int64_t> statuses;
  const auto keepAnswer = [&](const char* name) {
    // name is copied because keepAnswer() has returned by the time the answer comes; answers lives
    // in the test and may be held by reference.
    return [&answers, name](const std::optional<std::string>& text) { answers[name] = text; };
  };
  const auto keepStatus = [&](const char* name) {
    return [&statuses, name](int64_t status) { statuses[name] = status; };
  };
  const CommentsServiceSettings settings = CommentsServiceSettings::current();
  service().registerApplication(settings.appId, settings.appKey, "", "");
  service().loadTopic("", std::nullopt, "1001", "0", "0", keepAnswer("load"));
  service().commentCount("7", "", "", keepAnswer("count"));
  service().topicComments("7", "20", "2", keepAnswer("page"));
  service().submitComment("7", "好球 & more", "", "0", 40, {}, keepStatus("submit"));
  service().singleSignOn("u1", "小明", "", "http://img.test/a.png", keepStatus("sso"));
  service().signOut();
  // Registration and sign-out take no completion, so the five results alone would not show that
  // all seven requests have arrived.
  waitUntil([&] { return answers.size() == 3 && statuses.size() == 2 && fixture_.requestCount() == 7; });

  struct Row {
    const char* path;
    const char* method;
    Params parameters;
  };
  const std::vector<Row> rows = {
      {"/app/register", "POST",
       {{"app_id", "abc123XYZ"},
        {"app_key", "0123456789abcdef0123456789abcdef"},
        {"redirect_url", ""},
        {"anonymous_token", ""}}},
      {"/topic/load", "GET", {{"topic_url", ""}, {"topic_source_id", "1001"}, {"page_size", "0"}, {"hot_size", "0"}}},
      {"/topic/count", "GET", {{"topic_id", "7"}, {"topic_source_id", ""}, {"topic_url", ""}}},
      {"/topic/comments", "GET", {{"topic_id", "7"}, {"page_size", "20"}, {"page_no", "2"}}},
      {"/comment/submit", "POST",
       {{"topic_id", "7"}, {"content", "好球 & more"}, {"reply_id", ""}, {"score", "0"}, {"app_type", "40"}}},
      {"/user/sso", "POST",
       {{"user_id", "u1"}, {"user_name", "小明"}, {"profile_url", ""}, {"img_url", "http://img.test/a.png"}}},
      {"/user/logout", "POST", {}},
  };
  for (const Row& row : rows) {
    auto requests = fixture_.requestsFor(row.path);
    ASSERT_EQ(requests.size(), 1u) << row.path;
    EXPECT_EQ(requests[0].method, row.method) << row.path;
    // Whole maps are compared, so an extra parameter fails too: neither topic_title nor pic_urls
    // may appear when the caller gave none.
    EXPECT_EQ(CommentsFixture::parameters(requests[0]), row.parameters) << row.path;
    if (std::string(row.method) == "POST") {
      EXPECT_TRUE(requests[0].query.empty()) << row.path;  // secrets stay out of URLs
    }
  }
  EXPECT_EQ(answers, (std::map<std::string, std::optional<std::string>>{{"load", R"({"topic_id": 7})"},
                                                                        {"count", R"({"result": {}})"},
                                                                        {"page", R"({"comments": []})"}}));
  EXPECT_EQ(statuses, (std::map<std::string, int64_t>{{"submit", 0}, {"sso", 3}}));

  // The key is in the registration body only: never recorded, never logged.
  for (const auto& call : service().calls()) {
    EXPECT_EQ(call.arguments.toJson().find(settings.appKey), std::string::npos) << call.operation;
  }
  for (const auto& line : logLines_) EXPECT_EQ(line.find(settings.appKey), std::string::npos) << line;
}

TEST_F(CommentsServiceTest, StatusesAndAnswersOfReplacementsFailuresAndSilence) {
  struct Row {
    const char* name;
    FixtureAnswer answer;
    int64_t status;
    bool textHandedOver;
  };
  const auto body = [](int status, std::string text, bool silent = false) {
    FixtureAnswer a;
    a.status = status;
    a.body = std::move(text);
    a.silent = silent;
    return a;
  };
  // Status and text part ways in the middle rows: a 200 whose body holds no integer status still
  // hands its text over, but gives kStatusNoAnswer. The server error carries a status of 0 that
  // must be ignored, because the HTTP status decides before the body is parsed.
  const std::vector<Row> rows = {
      {"success", body(200, R"({"status": 0, "msg": "ok"})"), 0, true},
      {"refused", body(200, R"({"status": 1006})"), 1006, true},
      {"no status", body(200, R"({"msg": "ok"})"), CommentsService::kStatusNoAnswer, true},
      {"text status", body(200, R"({"status": "0"})"), CommentsService::kStatusNoAnswer, true},
      {"not JSON", body(200, "<html>busy</html>"), CommentsService::kStatusNoAnswer, true},
      {"array", body(200, "[0]"), CommentsService::kStatusNoAnswer, true},
      {"server error", body(500, R"({"status": 0})"), CommentsService::kStatusNoAnswer, false},
      {"silent", body(200, "", true), CommentsService::kStatusNoAnswer, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fixture_.setAnswer("/user/sso", row.answer);
    // One answer serves both operations, so each row tries the status and the text completion.
    fixture_.setAnswer("/topic/comments", row.answer);
    // Otherwise requests of earlier rows would count towards the two awaited below.
    fixture_.clearRequests();
    std::optional<int64_t> status;
    // The outer optional tells whether the completion ran, the inner one whether it brought a
    // text.
    std::optional<std::optional<std::string>> text;
    service().singleSignOn("u", "n", "", "", [&](int64_t s) { status = s; });
    service().topicComments("t", "20", "1", [&](const std::optional<std::string>& t) { text = t; });
    if (row.answer.silent) {
      // Both requests must have reached the fixture, and still be unanswered, before the clock
      // moves by the 20 seconds of kRequestTimeout; this shows that the time-out is what ends
      // them.
      ASSERT_TRUE(fixture_.waitForRequests(2));
      RunLoop::main().runUntilIdle();
      EXPECT_FALSE(status);
      RunLoop::main().advance(CommentsService::kRequestTimeout);
    }
    waitUntil([&] { return status && text; });
    EXPECT_EQ(*status, row.status);
    EXPECT_EQ(text->has_value(), row.textHandedOver);
  }
}

TEST_F(CommentsServiceTest, AnUnconfiguredHostAnswersNothingAtOnceAndTheResponderStandsInForTheService) {
  // Replaces the fixture's address with the default host, which lies under the reserved ".invalid"
  // domain and does not resolve.
  CommentsServiceSettings::install(CommentsServiceSettings{});
  std::optional<std::optional<std::string>> text;
  std::optional<int64_t> status;
  service().loadTopic("", std::nullopt, "1", "0", "0", [&](const auto& t) { text = t; });
  service().singleSignOn("u", "n", "", "", [&](int64_t s) { status = s; });
  waitUntil([&] { return text && status; });
  EXPECT_FALSE(text->has_value());
  EXPECT_EQ(*status, CommentsService::kStatusNoAnswer);

  std::vector<std::string> asked;
  service().setResponder([&](const std::string& path, const CommentsService::Parameters& parameters) {
    // at() throws without a topic_id, so this responder suits only operations that send one.
    asked.push_back(path + "?" + parameters.at("topic_id"));
    return std::optional<std::string>(R"({"status": 0})");
  });
  std::optional<int64_t> submitted;
  service().submitComment("42", "hi", "", "0", 40, {"http://a.test/1.png", "http://a.test/2.png"},
                          [&](int64_t s) { submitted = s; });
  EXPECT_FALSE(submitted);  // answers come on a later turn of the main loop
  RunLoop::main().runUntilIdle();
  EXPECT_EQ(submitted, 0);
  EXPECT_EQ(asked, (std::vector<std::string>{"/comment/submit?42"}));
  EXPECT_EQ(service().callsNamed("submitComment").back().arguments["pic_urls"],
            Value("http://a.test/1.png,http://a.test/2.png"));
  // Holds for the whole test: the first two operations went to the default host, and the responder
  // needed no network.
  EXPECT_EQ(fixture_.requestCount(), 0u);
}

}  // namespace
}  // namespace platform

/*
 * Drives the sports data manager and the services above it against local fixture servers, then
 * checks which handlers ran, what was sent and what ended up in the object store. A typical test
 * sets a canned reply, starts a call with the recording handlers of a Calls object, turns the main
 * run loop until an end is recorded, and then reads that record, the fixture's request list and
 * the main context. The fixture class installs process-wide state (settings, time zone,
 * reachability, repository) and takes it back afterwards, so tests rely on its construction and
 * destruction order. The first group calls the manager directly; the second goes through the
 * services, which add cache policies, a reachability gate and plain error codes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "app/data/current_data_repository.h"
#include "app/data/sports_networking_data_manager.h"
#include "app/data/sports_resource.h"
#include "app/data/sports_service_settings.h"
#include "platform/foundation/date.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/net/reachability.h"
#include "platform/runloop/run_loop.h"
#include "testing/sports_fixture.h"
#include "testing/temp_dir.h"

namespace {

using platform::Error;
using platform::Value;
using testing_support::FixtureReply;
using Params = std::map<std::string, std::string>;

// The data text is pasted in unquoted, so it must itself be valid JSON: envelope("[]") gives
// {"result": 1, "msgs": ["ok"], "data": []}. Result 1 is what the tests use for a successful
// answer; other results appear in hand-written replies.
std::string envelope(const std::string& data) { return R"({"result": 1, "msgs": ["ok"], "data": )" + data + "}"; }

// What one call's handlers saw, in order.
template <typename Result>
struct Calls {
  std::vector<std::string> order;  // "cache", "success", "failure"
  // Being set tells that the handler ran, whatever it was given. Where Result is itself an
  // optional or a pointer, a handler that ran with nothing leaves success set and *success empty,
  // and the tests tell these two cases apart.
  std::optional<Result> cache, success;
  std::optional<Error> error;
  // Stays 0 until the handler from onCode runs; the handler from onError fills error instead, so a
  // test reads the one that fits the handler it passed.
  long code = 0;

  // A cache answer is not an end, since a success or failure may still follow it. A call that
  // reports only from the cache therefore never counts as finished, and waiting for it would run
  // into the time limit.
  bool finished() const {
    return std::find_if(order.begin(), order.end(), [](const std::string& s) { return s != "cache"; }) != order.end();
  }
  // Each handler holds a bare pointer to this object. The object must stay alive, and at the same
  // address, until the call has ended, so tests keep it in a local variable and wait before
  // leaving its scope.
  std::function<void(const Result&)> onCache() {
    return [this](const Result& r) {
      order.push_back("cache");
      cache = r;
    };
  }
  std::function<void(const Result&)> onSuccess() {
    return [this](const Result& r) {
      order.push_back("success");
      success = r;
    };
  }
  SportsErrorHandler onError() {
    return [this](const Error& e) {
      order.push_back("failure");
      error = e;
    };
  }
  // Records the same word as onError, so that an expected order reads alike for manager calls,
  // which give an Error, and service calls, which give a code.
  SportsFailureHandler onCode() {
    return [this](SportsServiceErrorCode c) {
      order.push_back("failure");
      code = c;
    };
  }
};
// List handlers receive an optional list, so three outcomes can be told apart: handler not run,
// run with no list, and run with a list that may be empty.
template <typename T>
using ListCalls = Calls<std::optional<SportsList<T>>>;
template <typename T>
using ObjectCalls = Calls<std::shared_ptr<T>>;

// Turns a list into its ids for comparison in order. No list and an empty list both come out
// empty, so a test that cares about the difference checks the optional itself; a match without an
// id shows as "?".
std::vector<std::string> ids(const std::optional<SportsList<Match>>& matches) {
  std::vector<std::string> out;
  if (matches) {
    for (const auto& m : *matches) out.push_back(m->matchId().value_or("?"));
  }
  return out;
}

// The sports service on a fixture, a fresh object store, the main loop on
// simulated time (2015-06-01 12:00:00 UTC), the device in GMT+8 and a
// connection.
class DataServicesTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the fixture servers already have addresses to put into
  // the settings. The manager is shared between tests, which is why its staging switch is set back
  // explicitly here instead of being taken as off.
  DataServicesTest() {
    SportsServiceSettings settings;
    settings.resourceHost = service_.baseUrl();
    settings.userHost = user_.baseUrl();
    settings.stagingHost = staging_.baseUrl();
    SportsServiceSettings::install(settings);
    manager()->setUseDebugNetworkingInterface(false);
    repository_->setupWithPersistentStoreURL("file://" + dir_.file("database.sqlite"));
    // The simulated noon in UTC is 20:00 in this zone, still 1 June, so expected dates such as
    // 20150601 do not depend on the zone of the machine that runs the tests.
    platform::TimeZone::setDefaultTimeZone(platform::TimeZone::timeZoneWithName("GMT+08:00"));
    platform::Reachability::setStatusOverride(platform::ReachableViaWiFi);
  }
  ~DataServicesTest() override {
    // Lets work already queued on the main loop run while the servers, the repository and the
    // settings still exist. Only after that are the global overrides withdrawn, so that the next
    // test starts without them.
    platform::RunLoop::main().runUntilIdle();
    platform::Reachability::setStatusOverride(std::nullopt);
    platform::TimeZone::setDefaultTimeZone(std::nullopt);
    SportsServiceSettings::install(std::nullopt);
  }

  static std::shared_ptr<SportsNetworkingDataManager> manager() { return SportsNetworkingDataManager::shareManager(); }
  std::shared_ptr<platform::ManagedObjectContext> main() { return repository_->mainObjectContext(); }

  // Waits for an end, then drains the loop so that a second, unwanted handler call would still be
  // recorded and break the comparison of order. The ASSERT leaves only this helper: after a
  // timeout the test itself goes on, and its own checks must cope with an unfinished record.
  template <typename C>
  void waitFor(const C& calls) {
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return calls.finished(); }, 10.0));
    platform::RunLoop::main().runUntilIdle();
  }
  void setOffline() { platform::Reachability::setStatusOverride(platform::NotReachable); }

  // The query of the latest request to the path, or an empty map when none was sent. With the
  // empty map, count() gives 0 and operator[] gives an empty text, while at() throws.
  Params lastQuery(const std::string& path) {
    auto sent = service_.requestsFor(path);
    return sent.empty() ? Params{} : sent.back().queryParameters;
  }

  // Counts instead of looking up one object, so that a duplicate stored under the same id shows as
  // 2 and a match that was not saved shows as 0.
  size_t storedMatches(const std::string& id) {
    auto request = platform::FetchRequest::fetchRequestWithEntityName("Match");
    request.setPredicate(platform::Predicate::predicateWithFormat("SELF.matchId == %@", {Value(id)}));
    return main()->executeFetchRequest(request)->size();
  }

  // Declaration order matters: members are built from top to bottom and destroyed in reverse. The
  // home directory needs the path of dir_, and scoped_ needs repository_, so neither may move
  // above what it uses.
  platform::ScopedSimulatedTime time_;
  testing_support::TempDir dir_;
  platform::ScopedHomeDirectory home_{dir_.path()};
  testing_support::SportsFixture service_, user_, staging_;
  std::shared_ptr<DataRepository> repository_ = std::make_shared<DataRepository>();
  ScopedDataRepository scoped_{repository_};
};

constexpr const char* kMatchList = "/sis-web/app/match/getAll";
constexpr const char* kLiveList = "/sis-web/app/match/getLiveMatch";
constexpr const char* kMenus = "/sis-web/app/setting/getMenu";
constexpr const char* kHeadlines = "/sis-web/app/news/getFocusPic";

// ------------------------------------------------------------ data manager

TEST_F(DataServicesTest, EveryRequestCarriesTheDefaultParameters) {
  // One GET and one POST are enough to look at both places where the default parameters travel:
  // the query of the first and the form body of the second.
  service_.setJson("/sis-web/app/match/getMatchStatusByMatchIds", envelope("[]"));
  user_.setJson("/sis-web/user/login/phone", envelope(R"({"user": {"uid": "u1"}})"));
  ListCalls<Match> status;
  manager()->liveMatchStatusWithIDArray({"11", "12"}, status.onSuccess(), status.onError());
  waitFor(status);
  ObjectCalls<UserInfo> signin;
  manager()->signinWithUsername("li", "p&ss word", signin.onSuccess(), signin.onError());
  waitFor(signin);

  const auto get = service_.requestsFor("/sis-web/app/match/getMatchStatusByMatchIds").at(0);
  const auto post = user_.requestsFor("/sis-web/user/login/phone").at(0);
  const auto device = platform::Device::currentDevice();
  for (const auto& sent : {get.queryParameters, post.formParameters}) {
    EXPECT_EQ(sent.at("from"), "8");
    EXPECT_EQ(sent.at("version"), "1.0");
    // The key on the wire is devcice_id, exactly in this spelling, and device_id must be absent. A
    // UUID text has 32 hexadecimal digits and 4 hyphens, hence 36 characters.
    EXPECT_EQ(sent.at("devcice_id").size(), 36u);  // the installation's UUID text
    EXPECT_EQ(sent.count("device_id"), 0u);
    // A platform may report no model or system name; then there is no value to compare, and the
    // check is left out instead of expecting an empty parameter.
    if (!device.model.empty()) {
      EXPECT_EQ(sent.at("device_model"), device.model);
    }
    if (!device.systemName.empty()) {
      EXPECT_EQ(sent.at("system_name"), device.systemName);
    }
  }
  EXPECT_EQ(get.queryParameters.at("ids"), "11,12");
  EXPECT_EQ(post.formParameters.at("password"), "p&ss word");  // in the body, not the URL
  EXPECT_TRUE(post.query.empty());
  // Checks both layers before the dereference below: the handler ran, and it was given a user and
  // not a null pointer.
  ASSERT_TRUE(signin.success && *signin.success);
  EXPECT_EQ((*signin.success)->uid(), "u1");
}

TEST_F(DataServicesTest, MatchListQueriesFollowTheQueryAndTheEndedFlag) {
  service_.setJson(kMatchList, envelope("{}"));
  service_.setJson(kLiveList, envelope("{}"));
  auto full = std::make_shared<PageableMatchQuery>();
  full->setEventID("7");
  full->setLimit("10");
  full->setPosition("40");
  full->setNowTime("20150101");
  // An empty limit text must behave like an unset one in the request, so this row expects the
  // default of 20 just as the rows without a limit do.
  auto empty = std::make_shared<PageableMatchQuery>();
  empty->setLimit("");
  struct Row {
    const char* name;
    std::shared_ptr<PageableMatchQuery> query;
    bool ended;
    Params expected;
  } rows[] = {
      // Today in GMT+8, as eight digits.
      {"no query", nullptr, false, {{"limit", "20"}, {"nowTime", "20150601"}, {"matchState", "0,1"}}},
      {"empty query", empty, true, {{"limit", "20"}, {"nowTime", "20150601"}, {"matchState", "2"}}},
      {"new query", std::make_shared<PageableMatchQuery>(), false,
       {{"limit", "20"}, {"nowTime", "20150601"}, {"matchState", "0,1"}}},
      {"full query", full, false,
       {{"eventId", "7"}, {"limit", "10"}, {"position", "40"}, {"nowTime", "20150101"}, {"matchState", "0,1"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ListCalls<Match> calls;
    manager()->matchesWithQuery(row.query, row.ended, calls.onSuccess(), calls.onError());
    waitFor(calls);
    Params sent = lastQuery(kMatchList);
    for (const auto& key : {"eventId", "limit", "position", "nowTime", "matchState"}) {
      EXPECT_EQ(sent.count(key) ? sent[key] : "<none>", row.expected.count(key) ? row.expected.at(key) : "<none>")
          << key;
    }
  }

  // The page goes out unchanged as position, even when negative, while a size of zero or less is
  // replaced by 20: page -2 with size -5 sends position -2 and limit 20.
  struct LiveRow {
    int64_t page, size;
    bool ended;
    const char *position, *limit, *state;
  } liveRows[] = {{3, 10, false, "3", "10", "0,1"}, {0, 0, true, "0", "20", "2"}, {-2, -5, false, "-2", "20", "0,1"}};
  for (const auto& row : liveRows) {
    ListCalls<Match> calls;
    manager()->liveMatchesWithPageNumber(row.page, row.size, row.ended, calls.onSuccess(), calls.onError());
    waitFor(calls);
    Params sent = lastQuery(kLiveList);
    EXPECT_EQ(sent["position"], row.position);
    EXPECT_EQ(sent["limit"], row.limit);
    EXPECT_EQ(sent["matchState"], row.state);
  }

  // With no ids the request is still made, but it carries no ids key at all instead of an empty
  // one.
  ListCalls<Match> none;
  service_.setJson("/sis-web/app/match/getMatchStatusByMatchIds", envelope("[]"));
  manager()->liveMatchStatusWithIDArray({}, none.onSuccess(), none.onError());
  waitFor(none);
  EXPECT_EQ(lastQuery("/sis-web/app/match/getMatchStatusByMatchIds").count("ids"), 0u);
}

TEST_F(DataServicesTest, MatchListRepliesDeliverTheirMatchesInOrderAndUpdateOneMatchPerId) {
  // The limit and position beside the list belong to the reply as a whole, and the checks below
  // expect them copied onto each match as its total and position, here 20 and 40.
  service_.setJson(kMatchList, envelope(R"({"limit": 20, "position": 40, "matchInfos": [
      {"id": 501, "name": "first", "eventId": 7, "matchState": 0},
      {"id": 502, "name": "second", "eventId": 7, "matchState": 1}]})"));
  ListCalls<Match> list;
  manager()->matchesWithQuery(nullptr, false, list.onSuccess(), list.onError());
  waitFor(list);
  ASSERT_EQ(list.order, std::vector<std::string>{"success"});
  ASSERT_TRUE(list.success);
  EXPECT_EQ(ids(*list.success), (std::vector<std::string>{"501", "502"}));
  for (const auto& m : **list.success) {
    EXPECT_EQ(m->totalValue(), 20);
    EXPECT_EQ(m->positionValue(), 40);
    EXPECT_FALSE(m->isFromLiveRequestValue());
  }
  EXPECT_EQ(storedMatches("501"), 1u);  // saved before the handler ran

  // The same match in a live-hall reply: still one match, updated.
  service_.setJson(kLiveList, envelope(R"({"limit": 10, "matchInfos": [{"id": 502, "name": "renamed", "matchState": 2}]})"));
  // Id 502 is already in the store from the list before, so this answer has to find and change
  // that object instead of inserting another.
  ListCalls<Match> live;
  manager()->liveMatchesWithPageNumber(1, 10, true, live.onSuccess(), live.onError());
  waitFor(live);
  ASSERT_EQ(ids(*live.success), std::vector<std::string>{"502"});
  // Compares pointers, not contents: the object handed over now is the very one that the first
  // answer gave as its second row. A holder of the earlier list therefore sees the update as well.
  EXPECT_EQ((**live.success)[0], (**list.success)[1]);
  EXPECT_EQ(storedMatches("502"), 1u);
  // The second reply has limit 10 and no position, so the total goes from 20 to 10 and the
  // position from 40 to 0. Values of an earlier reply do not survive one that leaves them out.
  auto stored = Match::findObjectWithID("502", main(), nullptr);
  EXPECT_EQ(stored->name(), "renamed");
  EXPECT_TRUE(stored->isFromLiveRequestValue());
  EXPECT_EQ(stored->totalValue(), 10);
  EXPECT_EQ(stored->positionValue(), 0);
}

TEST_F(DataServicesTest, RepliesWithoutTheirDataHandOverNothingAndSaveNothing) {
  // Each reply is a success envelope whose data has the wrong shape: a list under another key, an
  // object where matchInfos should be a list, and an object where data itself should be a list.
  // All carry id 9, so the single store check at the end covers them all.
  struct Row {
    const char* path;
    const char* data;
    std::function<void(ListCalls<Match>&)> call;
  } rows[] = {
      {kMatchList, R"({"limit": 20, "position": 0, "list": [{"id": 9}]})",
       [](ListCalls<Match>& c) { manager()->matchesWithQuery(nullptr, false, c.onSuccess(), c.onError()); }},
      {kLiveList, R"({"matchInfos": {"id": 9}})",
       [](ListCalls<Match>& c) { manager()->liveMatchesWithPageNumber(0, 20, false, c.onSuccess(), c.onError()); }},
      {"/sis-web/app/match/getMatchStatusByMatchIds", R"({"id": 9})",
       [](ListCalls<Match>& c) { manager()->liveMatchStatusWithIDArray({"9"}, c.onSuccess(), c.onError()); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    service_.setJson(row.path, envelope(row.data));
    ListCalls<Match> calls;
    row.call(calls);
    waitFor(calls);
    EXPECT_EQ(calls.order, std::vector<std::string>{"success"});
    // The handler ran, since success is set, and what it received was no list, which is different
    // from an empty list.
    EXPECT_EQ(*calls.success, std::nullopt);
  }
  // Here the data key is missing altogether. For a single object the counterpart of no list is a
  // null pointer, still delivered through the success handler.
  service_.setJson("/sis-web/app/match/get", R"({"result": 1})");
  ObjectCalls<Match> details;
  manager()->matchDetailsWithID("9", details.onSuccess(), details.onError());
  waitFor(details);
  EXPECT_EQ(details.order, std::vector<std::string>{"success"});
  EXPECT_EQ(*details.success, nullptr);
  EXPECT_EQ(storedMatches("9"), 0u);
}

TEST_F(DataServicesTest, MatchDetailsHandOverTheMatchOfTheMainContext) {
  service_.setJson("/sis-web/app/match/get", envelope(R"({"id": 42, "name": "final", "homeTeam": [{"id": 1}]})"));
  ObjectCalls<Match> details;
  manager()->matchDetailsWithID("42", details.onSuccess(), details.onError());
  waitFor(details);
  ASSERT_TRUE(details.success && *details.success);
  // Managed objects belong to one context. The answer must come from the main context, as its
  // receiver runs on the main loop, whichever context the object was built in.
  EXPECT_EQ((*details.success)->managedObjectContext(), main());
  EXPECT_EQ((*details.success)->name(), "final");
  EXPECT_EQ((*details.success)->homeTeams().size(), 1u);
  EXPECT_EQ(lastQuery("/sis-web/app/match/get").at("id"), "42");
}

// A request that fails ends in its failure handler alone; an answer that
// cannot be saved is handed over all the same (the save is said in the log).
TEST_F(DataServicesTest, EveryFailedRequestReachesOnlyTheFailureHandlerAndAnUnsavedAnswerIsHandedOver) {
  // A failure envelope: the sports-service API error, unchanged.
  service_.setJson(kMatchList, R"({"result": 3, "msgs": ["busy"], "data": {"why": 1}})");
  ListCalls<Match> envelopeFailure;
  manager()->matchesWithQuery(nullptr, false, envelopeFailure.onSuccess(), envelopeFailure.onError());
  waitFor(envelopeFailure);
  EXPECT_EQ(envelopeFailure.order, std::vector<std::string>{"failure"});
  // The domain tells who refused: the service itself, with its result number as the code, or, in
  // the next case, the transport below it. Callers can tell the two apart by domain alone.
  EXPECT_EQ(envelopeFailure.error->domain, kSportsServiceAPIErrorDomain);
  EXPECT_EQ(envelopeFailure.error->code, 3);
  // The msgs list is passed on as a list under "description", not joined into a text.
  EXPECT_EQ(envelopeFailure.error->userInfo["description"], *Value::parseJson(R"(["busy"])"));

  // A transport failure.
  FixtureReply down;
  down.status = 500;
  service_.setReply(kLiveList, down);
  ListCalls<Match> transport;
  manager()->liveMatchesWithPageNumber(0, 20, false, transport.onSuccess(), transport.onError());
  waitFor(transport);
  EXPECT_EQ(transport.order, std::vector<std::string>{"failure"});
  EXPECT_NE(transport.error->domain, kSportsServiceAPIErrorDomain);

  // A save that fails: the answer, not the save's error.
  for (const bool failMain : {false, true}) {
    service_.setJson(kMatchList, envelope(R"({"matchInfos": [{"id": 61}]})"));
    // The two rounds break the two steps of a save in turn: first the background context's own
    // save, then the save of the main context. In both the answer must arrive and the store must
    // stay without the match.
    const Error injected(failMain ? "test.main" : "test.private", 5);
    (failMain ? main() : repository_->backroundManagedObjectContext())->failNextSave(injected);
    ListCalls<Match> save;
    manager()->matchesWithQuery(nullptr, false, save.onSuccess(), save.onError());
    waitFor(save);
    EXPECT_EQ(save.order, std::vector<std::string>{"success"});
    EXPECT_EQ(ids(*save.success), std::vector<std::string>{"61"});
    // The match was handed over and yet cannot be fetched afterwards. The same id is used in both
    // rounds, so a leftover from the first would show up here in the second.
    EXPECT_EQ(storedMatches("61"), 0u);
  }

  // Menus are saved from the menu queue; their answer still comes back on
  // the main loop.
  service_.setJson(kMenus, envelope("[]"));
  // Menus save through the same background context as the matches, so the failure is injected
  // there again.
  repository_->backroundManagedObjectContext()->failNextSave(Error("test.menu", 6));
  bool onMainLoop = false;
  ListCalls<MenuItem> menus;
  // The recording handler is wrapped in a lambda that first notes which loop it runs on. The
  // lambda refers to local variables, which is sound because the test waits for the call before
  // they go out of scope.
  auto recordSuccess = menus.onSuccess();
  manager()->appMenusWithEntryType(
      1,
      [&](const std::optional<SportsList<MenuItem>>& items) {
        onMainLoop = platform::RunLoop::main().isCurrent();
        recordSuccess(items);
      },
      menus.onError());
  waitFor(menus);
  EXPECT_EQ(menus.order, std::vector<std::string>{"success"});
  ASSERT_TRUE(*menus.success);
  EXPECT_EQ((*menus.success)->size(), 1u);  // the synthetic first item
  EXPECT_TRUE(onMainLoop);
}

// A match list answer of count rows, ids from first on, as the service
// sends them (teams left out: the cost is in the rows).
std::string manyMatches(int first, int count) {
  // Ids run from first to first + count - 1: manyMatches(601, 5) gives 601 to 605. The limit of 20
  // in the envelope is only data and does not cut the rows; what cuts them is maximumRowsPerReply.
  std::string rows;
  for (int i = 0; i < count; ++i) {
    if (i > 0) rows += ",";
    rows += R"({"id": )" + std::to_string(first + i) +
            R"(, "name": "A VS B", "matchTime": "2015-06-01 19:30:00", "matchState": 0, "eventId": 7})";
  }
  return envelope(R"({"limit": 20, "position": 0, "matchInfos": [)" + rows + "]}");
}

TEST_F(DataServicesTest, TenThousandRowsAreBuiltAndSavedOffTheMainLoopInTimeLinearInTheRows) {
  // Starts from the current settings so that the fixture hosts stay in place, and raises only the
  // row bound, so that the larger run is kept whole.
  SportsServiceSettings settings = SportsServiceSettings::current();
  settings.maximumRowsPerReply = 10000;
  SportsServiceSettings::install(settings);
  struct Run {
    int rows;
    double seconds = 0, longestTurn = 0, longestTurnCpu = 0;
  } runs[] = {{1000}, {10000}};
  platform::RunLoop& loop = platform::RunLoop::main();
  for (auto& run : runs) {
    SCOPED_TRACE(run.rows);
    // The id ranges must not overlap, or the second run would update matches instead of inserting
    // them. 1000 rows use 10000 to 10999, and 10000 rows use 100000 to 109999.
    const int first = run.rows * 10;  // ids of new matches
    service_.setJson(kLiveList, manyMatches(first, run.rows));
    // Both values are taken and thrown away, so that the ones read after the run describe this run
    // and not the setup or the run before.
    loop.takeLongestTurn();
    loop.takeLongestTurnCpuTime();
    const auto start = std::chrono::steady_clock::now();
    ListCalls<Match> calls;
    manager()->liveMatchesWithPageNumber(0, 20, false, calls.onSuccess(), calls.onError());
    // Does not use waitFor: the large run may need more than its limit of 10, and draining the
    // loop afterwards would add to the measured time.
    ASSERT_TRUE(loop.runUntil([&] { return calls.finished(); }, 600.0));
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.longestTurn = loop.takeLongestTurn();
    run.longestTurnCpu = loop.takeLongestTurnCpuTime();
    std::printf("%d rows: built and saved in %.3f s; the main loop's longest turn %.1f ms, %.1f ms of it its own work\n",
                run.rows, run.seconds, run.longestTurn * 1000, run.longestTurnCpu * 1000);
    ASSERT_EQ(calls.order, std::vector<std::string>{"success"});
    const auto got = ids(*calls.success);
    ASSERT_EQ(got.size(), static_cast<size_t>(run.rows));
    EXPECT_EQ(got.front(), std::to_string(first));
    EXPECT_EQ(got.back(), std::to_string(first + run.rows - 1));
    EXPECT_EQ(storedMatches(got.back()), 1u);
    // The loop turned (the handler ran in a turn) and no turn did much work
    // on it: the rows were parsed, built and written elsewhere. Its own CPU
    // time, as a busy machine may hold a short turn off its core for long.
    EXPECT_GT(run.longestTurnCpu, 0.0);
    EXPECT_LT(run.longestTurnCpu, 0.1);
  }
  // Ten times the rows, about ten times the time (a cost that grows with
  // the square would be a hundred times).
  std::printf("10000 rows took %.1f times as long as 1000\n", runs[1].seconds / runs[0].seconds);
  // The limit lies between the two growth patterns: linear cost gives a ratio near 10 and
  // quadratic cost one near 100. A bound of 30 leaves room for noise in the short first run and
  // still catches the second pattern.
  EXPECT_LT(runs[1].seconds / runs[0].seconds, 30.0);
}

TEST_F(DataServicesTest, AnswerListsKeepTheirFirstRowsUpToTheBoundAndSayWhatWasDropped) {
  // A bound of 3 lies below both replies that follow, of 5 and 4 rows, so each of them is cut and
  // each writes its line to the log.
  SportsServiceSettings settings = SportsServiceSettings::current();
  settings.maximumRowsPerReply = 3;
  SportsServiceSettings::install(settings);
  std::vector<std::string> log;
  platform::setLogSink([&log](const std::string& line) { log.push_back(line); });

  service_.setJson(kLiveList, manyMatches(601, 5));
  ListCalls<Match> live;
  manager()->liveMatchesWithPageNumber(0, 20, false, live.onSuccess(), live.onError());
  waitFor(live);
  EXPECT_EQ(ids(*live.success), (std::vector<std::string>{"601", "602", "603"}));
  EXPECT_EQ(storedMatches("603"), 1u);
  EXPECT_EQ(storedMatches("604"), 0u);

  // Board rows go through another endpoint and carry no ids, which shows that the bound applies to
  // them as well and not only to matches.
  service_.setJson("/sis-web/score/get", envelope(R"([{"teamName": "a"}, {"teamName": "b"}, {"teamName": "c"},
      {"teamName": "d"}])"));
  ListCalls<ScoreBoard> board;
  manager()->scoreboardWithMatchID("7", board.onSuccess(), board.onError());
  waitFor(board);
  EXPECT_EQ((*board.success)->size(), 3u);
  // The sink refers to the local log, so it has to be removed before that vector goes away; it
  // also keeps later lines out of the comparison.
  platform::setLogSink(nullptr);

  // Compares the whole log, so an extra line would fail as well. The numbers are received, kept
  // and dropped rows: 5 - 3 = 2 for the matches and 4 - 3 = 1 for the board.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "SportsNetworkingDataManager: /sis-web/app/match/getLiveMatch answered 5 rows; the first 3 are "
                     "kept, the other 2 dropped (maximumRowsPerReply 3)",
                     "SportsNetworkingDataManager: /sis-web/score/get answered 4 rows; the first 3 are kept, the other "
                     "1 dropped (maximumRowsPerReply 3)"}));
}

TEST_F(DataServicesTest, AtTheApplicationsEndBuildsStopSaveNothingAndHandOverNothing) {
  // The bound is set low on purpose: each reply of 3 rows then writes a "first 2 are kept" line,
  // and that line is the signal by which the sink below knows that a build has begun.
  SportsServiceSettings settings = SportsServiceSettings::current();
  settings.maximumRowsPerReply = 2;
  SportsServiceSettings::install(settings);
  // The application ends as an answer's rows are counted, when its build
  // begins: for a match list on the store's queue before its first row, for
  // menus before their build on the menu queue.
  std::mutex mutex;
  // Filled by the sink on whichever thread logs and searched from the main loop, so both sides
  // take the mutex.
  std::vector<std::string> log;
  // Undoes the global sink and flag on every way out, including an ASSERT that returns early. It
  // is declared after the mutex and the log, so it is destroyed before them and the sink is gone
  // while they still exist.
  struct Restore {
    ~Restore() {
      platform::setLogSink(nullptr);
      SportsNetworkingDataManager::setDropsAnswers(false);
    }
  } restore;
  platform::setLogSink([&](const std::string& line) {
    // The flag is raised inside the log call itself, so the build that wrote the line meets it as
    // soon as logging returns. Setting it from the test body would leave the moment to chance.
    if (line.find(" rows; the first 2 are kept") != std::string::npos) SportsNetworkingDataManager::setDropsAnswers(true);
    {
      std::lock_guard<std::mutex> lock(mutex);
      log.push_back(line);
    }
    platform::RunLoop::main().async([] {});  // the main loop looks at the log again
  });
  // Searches for a part of a line, so callers may give a whole message or just its telling piece.
  const auto logged = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::any_of(log.begin(), log.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  // Dropped answers call no handler, so waitFor would only time out; the log line is the one sign
  // that the answer was dealt with. Draining the loop afterwards gives a wrongly called handler
  // the chance to be recorded.
  const auto answered = [&](const std::string& text) {
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return logged(text); }, 30.0)) << text;
    platform::RunLoop::main().runUntilIdle();
  };

  service_.setJson(kLiveList, manyMatches(701, 3));
  ListCalls<Match> live;
  manager()->liveMatchesWithPageNumber(0, 20, false, live.onSuccess(), live.onError());
  // The count is of kept rows: 3 arrived, 2 are kept, and the build stopped before the first of
  // them, hence 0 of 2.
  answered("SportsNetworkingDataManager: /sis-web/app/match/getLiveMatch answer dropped at the application's end "
           "after 0 of 2 rows");
  EXPECT_TRUE(live.order.empty());
  EXPECT_EQ(storedMatches("701"), 0u);

  // The sink raised the flag during the match list. It is lowered so that the menu request starts
  // out normally, and it is raised again when the menu rows are counted.
  SportsNetworkingDataManager::setDropsAnswers(false);
  service_.setJson(kMenus, envelope(R"([{"id": 11, "type": 1, "name": "中超", "level": 1},
      {"id": 12, "type": 1, "name": "英超", "level": 1}, {"id": 13, "type": 1, "name": "NBA", "level": 1}])"));
  ListCalls<MenuItem> menus;
  manager()->appMenusWithEntryType(1, menus.onSuccess(), menus.onError());
  answered("/sis-web/app/setting/getMenu answered 3 rows");
  EXPECT_TRUE(menus.order.empty());
  // The menus were built whole, and rolled back.
  EXPECT_FALSE(repository_->backroundManagedObjectContext()->hasChanges());

  // Built again once answers are no longer dropped, and nothing of the
  // dropped ones with them.
  platform::setLogSink(nullptr);
  // Needed a second time because the menu answer made the sink raise the flag again. The sink is
  // removed first, so nothing can raise it once more.
  SportsNetworkingDataManager::setDropsAnswers(false);
  service_.setJson(kLiveList, manyMatches(801, 2));
  ListCalls<Match> again;
  manager()->liveMatchesWithPageNumber(0, 20, false, again.onSuccess(), again.onError());
  waitFor(again);
  EXPECT_EQ(ids(*again.success), (std::vector<std::string>{"801", "802"}));
  EXPECT_EQ(storedMatches("802"), 1u);
  EXPECT_EQ(storedMatches("701"), 0u);
  // Fetches without a predicate: no menu at all may remain from the dropped build, not even the
  // synthetic item that is added to each menu answer.
  auto storedMenus = platform::FetchRequest::fetchRequestWithEntityName("MenuItem");
  EXPECT_TRUE(main()->executeFetchRequest(storedMenus)->empty());
}

TEST_F(DataServicesTest, EveryFailedRequestWritesOneLogLineWithItsCause) {
  // Builds a plain reply from a status and a body; the oversized reply below has its own factory
  // instead.
  auto answer = [](int status, std::string body) {
    FixtureReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
  };
  // The rows fail at four stages. The oversized reply is 33 pieces of 1048576 bytes, 34603008 in
  // all and so past the bound of 33554432. The nested one opens 300 brackets against a limit of
  // 256 levels. The last parses well and is refused for its result 0, with msgs given as a text
  // instead of a list.
  struct Row {
    const char* name;
    FixtureReply reply;
    const char* cause;
  } rows[] = {
      {"HTTP status", answer(500, "{}"), "Request failed: internal server error (500)"},
      {"bound reached", FixtureReply::repeated("application/json", std::string(1 << 20, ' '), 33),
       "the reply passed its bound of 33554432 bytes"},
      {"parse error", answer(200, std::string(300, '[') + std::string(300, ']')), "JSON nested deeper than 256 levels"},
      {"failure envelope", answer(200, R"({"result": 0, "msgs": "closed"})"), "the service answered result 0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    service_.setReply(kLiveList, row.reply);
    std::vector<std::string> log;
    platform::setLogSink([&log](const std::string& line) { log.push_back(line); });
    ListCalls<Match> calls;
    manager()->liveMatchesWithPageNumber(0, 20, false, calls.onSuccess(), calls.onError());
    waitFor(calls);
    // Removed before the checks, because an ASSERT may leave the test here and the sink refers to
    // a log that lives only for this round.
    platform::setLogSink(nullptr);
    EXPECT_EQ(calls.order, std::vector<std::string>{"failure"});
    ASSERT_EQ(log.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. The path in the
    // line has no host, and the cause is looked for separately, anywhere in the line.
    EXPECT_EQ(log[0].rfind("SportsHTTPClient: GET /sis-web/app/match/getLiveMatch failed: ", 0), 0u) << log[0];
    EXPECT_NE(log[0].find(row.cause), std::string::npos) << log[0];
  }
}

TEST_F(DataServicesTest, BoardRowsComeFromAListOrOneRow) {
  struct Row {
    const char* reply;
    // Applies to the shooter board alone. It differs from the other two boards in the last row:
    // without a data key it hands over no list, while they hand over an empty one.
    std::optional<size_t> scorers;  // rows handed to the shooter board, or nothing
    size_t standings;
  } rows[] = {
      {R"({"result": 1, "data": [{"teamId": 1, "playerName": "a"}, 5, {"teamId": 2}]})", 2, 2},
      {R"({"result": 1, "data": {"teamId": 1}})", 1, 1},
      {R"({"result": 1, "data": "none"})", 0, 0},
      {R"({"result": 1, "data": null})", 0, 0},
      {R"({"result": 1})", std::nullopt, 0},
  };
  // In the first reply the bare 5 is not an object and is skipped, which leaves 2 of 3 entries. A
  // single object counts as a list of one, and a text or null as an empty list.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply);
    service_.setJson("/sis-web/shooterScore/get", row.reply);
    service_.setJson("/sis-web/score/get", row.reply);
    service_.setJson("/sis-web/assistsScore/get", row.reply);
    ListCalls<ShooterBoard> shooters;
    ListCalls<ScoreBoard> standings;
    ListCalls<AssistsBoard> assists;
    // The three calls are in flight together, each with its own record, so their answers may
    // arrive in any order and the waits below need not follow it.
    manager()->shooterboardWithMatchID("9", shooters.onSuccess(), shooters.onError());
    manager()->scoreboardWithMatchID("9", standings.onSuccess(), standings.onError());
    manager()->assistsboardWithMatchID("9", assists.onSuccess(), assists.onError());
    waitFor(shooters);
    waitFor(standings);
    waitFor(assists);
    ASSERT_EQ(shooters.order, std::vector<std::string>{"success"});
    EXPECT_EQ(shooters.success->has_value(), row.scorers.has_value());
    if (row.scorers) {
      EXPECT_EQ((*shooters.success)->size(), *row.scorers);
    }
    ASSERT_TRUE(*standings.success);
    EXPECT_EQ((*standings.success)->size(), row.standings);
    EXPECT_EQ((*assists.success)->size(), row.standings);
  }
  EXPECT_EQ(lastQuery("/sis-web/score/get").at("id"), "9");
}

TEST_F(DataServicesTest, MenusStartWithTheSyntheticItemAndKeepOneSetOfSubmenus) {
  service_.setJson(kMenus, envelope(R"([
      {"id": 11, "type": 1, "name": "中超", "level": 1, "parentId": 0, "channelType": 2,
       "submenus": [{"id": 111, "type": 1, "name": "积分", "level": 2}]},
      {"id": 12, "type": 1, "name": "英超", "level": 1},
      {"id": 13, "type": 1, "name": "NBA", "level": 1}])"));
  ListCalls<MenuItem> first;
  manager()->appMenusWithEntryType(1, first.onSuccess(), first.onError());
  waitFor(first);
  ASSERT_EQ(first.order, std::vector<std::string>{"success"});
  // A reference into the first record, used again after later answers. The record must not be
  // reused for another call, as that would replace the list behind the reference.
  const auto& items = **first.success;
  // Three menus came in the reply and one item is put in front of them. The submenu is reached
  // through its parent and does not count here.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]->menuID(), "-98");
  EXPECT_EQ(items[0]->name(), "直播大厅");
  EXPECT_EQ(items[0]->levelValue(), 1);
  EXPECT_EQ(items[0]->channelTypeValue(), -1);
  EXPECT_TRUE(items[0]->submenuItems().empty());
  // The index follows the place in the delivered list with the synthetic item as 0, so the third
  // received menu, NBA, has index 3.
  for (int16_t i = 0; i < 4; ++i) EXPECT_EQ(items[i]->orderIndexValue(), i);
  EXPECT_EQ(items[3]->name(), "NBA");
  EXPECT_EQ(lastQuery(kMenus).at("type"), "1");
  const auto submenus = items[1]->submenuItems();
  ASSERT_EQ(submenus.size(), 1u);

  // Received again (two replies at once, built one after the other): the
  // same items and the same single submenu.
  ListCalls<MenuItem> second, third;
  manager()->appMenusWithEntryType(1, second.onSuccess(), second.onError());
  manager()->appMenusWithEntryType(1, third.onSuccess(), third.onError());
  waitFor(second);
  waitFor(third);
  // Compares the object pointers, so it shows that the stored items were updated in place.
  // Comparing the submenu collection as well catches a second copy of 111 being attached to its
  // parent.
  EXPECT_EQ(**third.success, items);
  EXPECT_EQ(items[1]->submenuItems(), submenus);
  // Submenu 111 has type 1 too, yet the fetch must give 4 items and not 5, because it asks for
  // root menus only.
  auto roots = MenuItem::fetchRootMenusWithType(1, main(), nullptr);
  ASSERT_EQ(roots->size(), 4u);
  EXPECT_EQ((*roots)[1]->submenuItems().size(), 1u);

  // The news tab without a menu list: its own synthetic item alone.
  service_.setJson(kMenus, envelope("{}"));
  ListCalls<MenuItem> news;
  manager()->appMenusWithEntryType(2, news.onSuccess(), news.onError());
  waitFor(news);
  ASSERT_EQ((*news.success)->size(), 1u);
  EXPECT_EQ((**news.success)[0]->menuID(), "-99");
  EXPECT_EQ((**news.success)[0]->name(), "推荐新闻");
  EXPECT_EQ((**news.success)[0]->menuTypeValue(), 2);
}

TEST_F(DataServicesTest, NewsListsAlwaysAnswerAndRecordTheListTheyCameWith) {
  service_.setJson("/sis-web/app/news/getAll",
                   envelope(R"({"newsInfos": [{"id": 71, "nameCn": "a"}, {"id": 72, "nameCn": "b"}]})"));
  ListCalls<NewsDescriptor> channel;
  // The page is turned into a row offset: page 2 of 20 rows sends start 40. The empty channel id
  // is left out of the request but is still recorded on the entries as their source.
  manager()->newsDescriptorsWithChannelType(3, "", 2, 20, channel.onSuccess(), channel.onError());
  waitFor(channel);
  Params sent = lastQuery("/sis-web/app/news/getAll");
  EXPECT_EQ(sent["start"], "40");
  EXPECT_EQ(sent["size"], "20");
  EXPECT_EQ(sent["type"], "3");
  EXPECT_EQ(sent.count("id"), 0u);
  ASSERT_EQ((*channel.success)->size(), 2u);
  // Each entry remembers the page, type and id it was requested with, none of which are in the
  // reply. Cache reads of a channel depend on these fields.
  EXPECT_EQ((**channel.success)[1]->pageValue(), 2);
  EXPECT_EQ((**channel.success)[1]->sourceTypeValue(), 3);
  EXPECT_EQ((**channel.success)[1]->sourceID(), "");

  // Replies without their list end in an empty list (the caller hears back).
  struct Row {
    const char* path;
    std::function<void(ListCalls<NewsDescriptor>&)> call;
  } rows[] = {
      {"/sis-web/app/news/getRecommendNews",
       [](auto& c) { manager()->recommendNewsDescriptorsWithPageNumber(1, 10, c.onSuccess(), c.onError()); }},
      {"/sis-web/app/news/getAll",
       [](auto& c) { manager()->newsDescriptorsWithChannelType(3, "8", 0, 10, c.onSuccess(), c.onError()); }},
      {"/sis-web/app/news/getByNewsId",
       [](auto& c) { manager()->relatedNewsDescriptorsWithID("71", "", c.onSuccess(), c.onError()); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    service_.setJson(row.path, envelope(R"({"unexpected": true})"));
    ListCalls<NewsDescriptor> calls;
    row.call(calls);
    waitFor(calls);
    EXPECT_EQ(calls.order, std::vector<std::string>{"success"});
    // Unlike the match lists, which hand over no list for data of the wrong shape, the news lists
    // must give an existing, empty one.
    ASSERT_TRUE(*calls.success);
    EXPECT_TRUE((*calls.success)->empty());
  }
  // The related call was made with an empty type, and that key is left out of the request just as
  // an empty id is.
  EXPECT_EQ(lastQuery("/sis-web/app/news/getByNewsId").at("id"), "71");
  EXPECT_EQ(lastQuery("/sis-web/app/news/getByNewsId").count("type"), 0u);

  service_.setJson("/sis-web/app/news/getNewsById", envelope(R"({"id": 71, "title": "t"})"));
  ObjectCalls<News> details;
  manager()->newsDetailsWithID("", 2, details.onSuccess(), details.onError());
  waitFor(details);
  EXPECT_EQ((*details.success)->title(), "t");
  EXPECT_EQ(lastQuery("/sis-web/app/news/getNewsById").count("id"), 0u);
}

TEST_F(DataServicesTest, AccountRepliesWithoutAUserFailAndOAuthNamesTheProvider) {
  user_.setJson("/sis-web/user/oauth/phone", envelope(R"(["not a user"])"));
  // Each sign-in fails because data is a list and not an object with a user, so the rows serve to
  // compare what was sent. A type outside the known ones, here 255, sends an empty provider
  // instead of leaving it out, while a missing app key is left out entirely.
  struct Row {
    int64_t type;
    std::optional<std::string> appKey;
    const char* provider;
  } rows[] = {{0, "k", "weixin"}, {1, std::nullopt, "sina"}, {2, "qk", "qq"}, {255, std::nullopt, ""}};
  for (const auto& row : rows) {
    ObjectCalls<UserInfo> calls;
    manager()->signinWithOAuthCredentials(OAuthCredentials::credentialsFromProvider(row.type, row.appKey, "oid", "tok"),
                                          calls.onSuccess(), calls.onError());
    waitFor(calls);
    EXPECT_EQ(calls.order, std::vector<std::string>{"failure"});
    EXPECT_EQ(calls.error->domain, kSportsDataManagerErrorDomain);
    const auto sent = user_.requestsFor("/sis-web/user/oauth/phone").back().formParameters;
    EXPECT_EQ(sent.at("provider"), row.provider);
    EXPECT_EQ(sent.count("appkey"), row.appKey ? 1u : 0u);
    EXPECT_EQ(sent.at("openid"), "oid");
    EXPECT_EQ(sent.at("access_token"), "tok");
  }
}

// The profile by id reads the user keys at the top of data: there, too, a
// user is one with a uid, a non-empty text or a number; the error carries
// the uid alone, never the data's tokens.
TEST_F(DataServicesTest, AProfileWithoutAUidIsAFailure) {
  // A numeric uid is handed over as text, so 9 becomes "9"; false is neither a text nor a number
  // and fails. The last row has a good uid one level too deep: sign-in replies nest it under user,
  // but the profile by id does not look there.
  const struct {
    const char* data;
    const char* uid;  // nothing: a failure
  } rows[] = {
      {R"({"uid": "u-9", "nickname": "n"})", "u-9"},
      {R"({"uid": 9})", "9"},
      {R"({"nickname": "n", "tvToken": "secret-token"})", nullptr},
      {R"({"uid": "", "tvToken": "secret-token"})", nullptr},
      {R"({"uid": false})", nullptr},
      {R"({"user": {"uid": "u-9"}})", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.data);
    user_.setJson("/sis-web/user/uid/u-9", envelope(row.data));
    ObjectCalls<UserInfo> calls;
    manager()->userProfileWithID("u-9", calls.onSuccess(), calls.onError());
    waitFor(calls);
    if (row.uid) {
      ASSERT_EQ(calls.order, std::vector<std::string>{"success"});
      EXPECT_EQ((*calls.success)->uid(), row.uid);
    } else {
      ASSERT_EQ(calls.order, std::vector<std::string>{"failure"});
      EXPECT_EQ(calls.error->code, kSportsDataManagerErrorUnexpectedData);
      // Searches the whole serialized userInfo, so the token would be found under whichever key it
      // had been copied.
      EXPECT_EQ(calls.error->userInfo.toJson().find("secret-token"), std::string::npos);
    }
  }
}

TEST_F(DataServicesTest, HeadlinesAreArchivedAndTheSeasonBagHandsOverTheWholeReply) {
  // Data without blockContent gives no list and must not write an archive either; an empty archive
  // would later be mistaken for stored headlines.
  service_.setJson(kHeadlines, envelope(R"({"other": 1})"));
  ListCalls<FocusItem> none;
  manager()->headlinesWithSuccessHandler(none.onSuccess(), none.onError());
  waitFor(none);
  EXPECT_EQ(*none.success, std::nullopt);
  EXPECT_FALSE(platform::fileExists(FocusItem::archivePath()));

  // A single object in place of a list is taken as a list of one, as with the boards. The archive
  // is read right after the wait, so it has to be written by the time the call has ended.
  service_.setJson(kHeadlines, envelope(R"({"blockContent": {"id": 5, "title": "one"}})"));
  ListCalls<FocusItem> one;
  manager()->headlinesWithSuccessHandler(one.onSuccess(), one.onError());
  waitFor(one);
  ASSERT_EQ((*one.success)->size(), 1u);
  auto archived = FocusItem::unarchiveObjectWithData();
  ASSERT_TRUE(archived);
  ASSERT_EQ(archived->size(), 1u);
  EXPECT_EQ((*archived)[0]->focusId(), 5);

  service_.setJson("/sis-web/app/operation/giveSeasonBag", R"({"result": 1, "msgs": ["ok"]})");
  // The result type is the raw Value here: this call hands over the entire envelope, with result
  // and msgs, instead of its data part.
  Calls<Value> bag;
  manager()->assignPremierLeagueSeasonTicketsForUser("u9", bag.onSuccess(), bag.onError());
  waitFor(bag);
  EXPECT_EQ(*bag.success, *Value::parseJson(R"({"result": 1, "msgs": ["ok"]})"));
  EXPECT_EQ(lastQuery("/sis-web/app/operation/giveSeasonBag").at("uid"), "u9");
}

// ---------------------------------------------------------------- services

TEST_F(DataServicesTest, CachePoliciesDecideWhatIsReadAndWhatIsSent) {
  service_.setJson(kMatchList, envelope(R"({"matchInfos": [{"id": 81, "eventId": 7}]})"));
  auto query = std::make_shared<PageableMatchQuery>();
  // Cache reads select by event, so the query must name the event of the match in the reply, or
  // the row for policy 8 would find nothing.
  query->setEventID("7");
  // The order of the rows matters, as they share one store: policy 2 comes first to meet it empty,
  // and the online row for 4 fills it for 8. The last row shows that policies are compared as
  // whole values: -4 contains the bit for 4 in two's complement, yet it must not read the cache.
  struct Row {
    SportsCachePolicy policy;
    bool online;
    std::vector<std::string> order;
    bool sent;
  } rows[] = {
      {2, true, {"cache"}, false},
      {4, false, {"cache", "failure"}, false},
      {4, true, {"cache", "success"}, true},
      {8, true, {"cache", "success"}, true},
      {32, false, {"cache", "failure"}, false},
      {1, true, {"success"}, true},
      {16, true, {"success"}, true},
      {0, true, {"success"}, true},
      {64, true, {"success"}, true},
      {-4, false, {"failure"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.policy);
    platform::Reachability::setStatusOverride(row.online ? platform::ReachableViaWiFi : platform::NotReachable);
    // Clears the requests of the row before, so that the count below belongs to this row alone.
    service_.clearRequests();
    auto service = SportsResource::sharedResource()->matchService();
    ListCalls<Match> calls;
    service->matchesWithQuery(query, false, row.policy, calls.onCache(), calls.onSuccess(), calls.onCode());
    service.reset();  // the call goes on without its service
    // The cache handler and the gate answer before the call returns.
    const size_t early = calls.order.size();
    // Waits only where a request is expected. The row for policy 2 ends with its cache answer
    // alone, which never counts as finished.
    if (row.sent) waitFor(calls);
    platform::RunLoop::main().runUntilIdle();
    EXPECT_EQ(calls.order, row.order);
    // Only the network's answer may come later. For {"cache", "success"} with a request, 1 of 2
    // entries is there when the call returns; for {"cache", "failure"} without a connection, both
    // are.
    EXPECT_EQ(early, row.order.size() - (row.sent ? 1 : 0));
    EXPECT_EQ(service_.requestCount(), row.sent ? 1u : 0u);
    if (!row.online) {
      EXPECT_EQ(calls.code, SportsServiceErrorNotReachable);
    }
    if (row.policy == 2) {
      ASSERT_TRUE(calls.cache && *calls.cache);
      EXPECT_TRUE((*calls.cache)->empty());  // an empty store: an empty list
    }
    if (row.policy == 8) {  // stored by the 4 before
      EXPECT_EQ(ids(*calls.cache), std::vector<std::string>{"81"});
    }
  }
}

TEST_F(DataServicesTest, AFailingRequestGivesOnlyTheRequestFailedCode) {
  service_.setJson(kMatchList, R"({"result": 0, "msgs": ["服务器忙"], "data": "detail"})");
  ListCalls<Match> calls;
  SportsResource::sharedResource()->matchService()->matchesWithQuery(nullptr, true, SportsCachePolicyNetworkOnly,
                                                                     calls.onCache(), calls.onSuccess(),
                                                                     calls.onCode());
  waitFor(calls);
  EXPECT_EQ(calls.order, std::vector<std::string>{"failure"});
  // The service layer reduces any failed request to one code; the result number and the message of
  // the envelope do not reach its caller.
  EXPECT_EQ(calls.code, SportsServiceErrorRequestFailed);

  // Details ignore their policy: no cache read, gate and request as usual.
  service_.setJson("/sis-web/app/match/get", R"({"result": 2})");
  ObjectCalls<Match> details;
  // Cache-only is passed on purpose: the request goes out regardless, which the failure from the
  // network proves, and no cache entry appears in the order.
  SportsResource::sharedResource()->matchService()->matchDetailsWithID(
      "3", SportsCachePolicyCacheOnly, details.onCache(), details.onSuccess(), details.onCode());
  waitFor(details);
  EXPECT_EQ(details.order, std::vector<std::string>{"failure"});
  EXPECT_EQ(details.code, SportsServiceErrorRequestFailed);

  // Handlers are optional.
  SportsResource::sharedResource()->matchService()->matchDetailsWithID("3", 4, nullptr, nullptr, nullptr);
  ASSERT_TRUE(service_.waitForRequests(2));
  platform::RunLoop::main().runUntilIdle();
}

TEST_F(DataServicesTest, CacheReadsSelectFilterSortAndLimitLikeTheLists) {
  // Stored through the live hall and the competition list.
  service_.setJson(kLiveList, envelope(R"({"matchInfos": [
      {"id": 3, "eventId": 7, "matchState": 0, "matchTime": "2015-06-02 10:00:00"},
      {"id": 1, "eventId": 7, "matchState": 1, "matchTime": "2015-06-01 10:00:00"},
      {"id": 2, "eventId": 7, "matchState": 2, "matchTime": "2015-05-30 10:00:00"},
      {"id": 4, "eventId": 7, "matchState": 2, "matchTime": "2015-05-31 10:00:00"},
      {"id": 5, "eventId": 8, "matchState": 0, "matchTime": "2015-06-03 10:00:00"}]})"));
  // Filled by one live-hall request although its ended flag is false: the flag only shapes the
  // request, and whatever the reply contains is stored.
  ListCalls<Match> fill;
  manager()->liveMatchesWithPageNumber(0, 20, false, fill.onSuccess(), fill.onError());
  waitFor(fill);

  auto service = SportsResource::sharedResource()->matchService();
  auto query = std::make_shared<PageableMatchQuery>();
  query->setEventID("7");
  query->setLimit("");
  ListCalls<Match> notEnded, ended, limited;
  // The results are read without waiting, because cache handlers run before the call returns. That
  // is also why the one query object can be changed between calls.
  service->matchesWithQuery(query, false, 2, notEnded.onCache(), nullptr, nullptr);
  service->matchesWithQuery(query, true, 2, ended.onCache(), nullptr, nullptr);
  query->setLimit("1");
  service->matchesWithQuery(query, true, 2, limited.onCache(), nullptr, nullptr);
  // Open matches are sorted by time upwards, 1 on 1 June before 3 on 2 June, and ended ones
  // downwards, 4 on 31 May before 2 on 30 May. Match 5 belongs to event 8 and stays out. With a
  // limit of 1 the latest ended match remains.
  EXPECT_EQ(ids(*notEnded.cache), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(ids(*ended.cache), (std::vector<std::string>{"4", "2"}));
  EXPECT_EQ(ids(*limited.cache), std::vector<std::string>{"4"});

  ListCalls<Match> live, liveEnded, livePage3;
  service->liveMatchesWithPageNumber(0, 20, 2, false, live.onCache(), nullptr, nullptr);
  service->liveMatchesWithPageNumber(0, 20, 2, true, liveEnded.onCache(), nullptr, nullptr);
  service->liveMatchesWithPageNumber(3, 2, 2, false, livePage3.onCache(), nullptr, nullptr);
  // The live hall reads across events, so match 5 appears here. Its size limits the read but its
  // page does not move it: page 3 with size 2 still gives the first two matches.
  EXPECT_EQ(ids(*live.cache), (std::vector<std::string>{"1", "3", "5"}));
  EXPECT_EQ(ids(*liveEnded.cache), (std::vector<std::string>{"4", "2"}));
  EXPECT_EQ(ids(*livePage3.cache), (std::vector<std::string>{"1", "3"}));

  // An empty limit reads without a limit, while the request sends "20".
  query->setLimit("");
  service_.setJson(kMatchList, envelope("{}"));
  ListCalls<Match> sent;
  service->matchesWithQuery(query, false, 4, sent.onCache(), sent.onSuccess(), sent.onCode());
  waitFor(sent);
  EXPECT_EQ(ids(*sent.cache), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(lastQuery(kMatchList).at("limit"), "20");
}

TEST_F(DataServicesTest, HeadlinesFallBackToTheArchiveAndAreSentEvenWithoutAConnection) {
  FixtureReply down;
  down.status = 503;
  service_.setReply(kHeadlines, down);
  auto news = SportsResource::sharedResource()->newService();

  // Nothing archived: policy 2 reports nothing at all.
  ListCalls<FocusItem> nothing;
  news->headlinesWithCachePolicy(2, nothing.onCache(), nothing.onSuccess(), nothing.onCode());
  platform::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(nothing.order.empty());
  EXPECT_EQ(service_.requestCount(), 0u);

  // Puts one item into the archive directly, without a request, so the cache answers below can
  // have come only from there.
  auto item = FocusItem::createFocusItemWithJsonDic(*Value::parseJson(R"({"id": 8, "title": "kept"})"));
  FocusItem::archiverDataWithArray({item});

  setOffline();
  ListCalls<FocusItem> fallback;
  // With policy 16 the archive steps in only after the request has failed, so the cache entry
  // stands for a fallback. Being offline does not stop the request, hence the code for a failed
  // request and not the one for an unreachable network.
  news->headlinesWithCachePolicy(16, fallback.onCache(), fallback.onSuccess(), fallback.onCode());
  waitFor(fallback);
  EXPECT_EQ(fallback.order, (std::vector<std::string>{"cache", "failure"}));
  EXPECT_EQ((**fallback.cache)[0]->title(), "kept");
  EXPECT_EQ(fallback.code, SportsServiceErrorRequestFailed);
  EXPECT_EQ(service_.requestCount(), 1u);  // requested although unreachable

  ListCalls<FocusItem> cacheFirst;
  news->headlinesWithCachePolicy(4, cacheFirst.onCache(), cacheFirst.onSuccess(), cacheFirst.onCode());
  waitFor(cacheFirst);
  EXPECT_EQ(cacheFirst.order, (std::vector<std::string>{"cache", "failure"}));

  // Policy 1 must not touch the archive even though it holds an item; the failure stands alone.
  ListCalls<FocusItem> networkOnly;
  news->headlinesWithCachePolicy(1, networkOnly.onCache(), networkOnly.onSuccess(), networkOnly.onCode());
  waitFor(networkOnly);
  EXPECT_EQ(networkOnly.order, std::vector<std::string>{"failure"});
}

TEST_F(DataServicesTest, MenuAndNewsServicesReadTheStoreAndGateTheNetwork) {
  auto app = SportsResource::sharedResource()->appService();
  ListCalls<MenuItem> empty;
  // A cache read of an empty store answers with an empty list. The synthetic first item is added
  // when a reply is built, not when the store is read.
  app->appMenusWithType(AppMenuTypeMatch, 2, empty.onCache(), empty.onSuccess(), empty.onCode());
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(empty.order, std::vector<std::string>{"cache"});
  EXPECT_TRUE((*empty.cache)->empty());
  EXPECT_EQ(service_.requestCount(), 0u);

  // Today's recommended entries only, 00:00:00 to 23:59:59 local time.
  service_.setJson("/sis-web/app/news/getRecommendNews", envelope(R"([
      {"id": 1, "createTime": "2015-06-01 00:00:00"}, {"id": 2, "createTime": "2015-06-01 23:59:59"},
      {"id": 3, "createTime": "2015-05-31 23:59:59"}, {"id": 4, "createTime": "2015-06-02 00:00:00"}])"));
  service_.setJson("/sis-web/app/news/getAll", envelope(R"({"newsInfos": [{"id": 5, "createTime": "2015-06-01 08:00:00"}]})"));
  auto news = SportsResource::sharedResource()->newService();
  ListCalls<NewsDescriptor> fill, channel;
  // No day means today, and policy 1 goes straight to the network, so both calls here only fill
  // the store for the reads that follow.
  news->recommendNewsDescriptorsForDay(std::nullopt, 0, 20, 1, nullptr, fill.onSuccess(), fill.onCode());
  waitFor(fill);
  news->newsDescriptorsWithChannelType(6, "c1", 0, 20, 1, nullptr, channel.onSuccess(), channel.onCode());
  waitFor(channel);
  service_.clearRequests();
  ListCalls<NewsDescriptor> today;
  // Asks for page 5 with size 1 and still expects both entries of the day: neither number narrows
  // this cache read. Entry 5 is from today as well but came with a channel list, so it must not
  // appear.
  news->recommendNewsDescriptorsForDay(std::nullopt, 5, 1, 2, today.onCache(), today.onSuccess(), today.onCode());
  std::vector<std::string> got;
  for (const auto& d : **today.cache) got.push_back(*d->newsId());
  // Sorted by id because the test makes no claim about the order in which the store returns them.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(service_.requestCount(), 0u);
  // In GMT+8 the day starts at 1433088000, and its last whole second is 86399 later, 1433174399.
  // The half second in the input shows that the end of the day is cut to a whole second and not
  // rounded up into the next day.
  const auto lastSecond = platform::Date::fromTimeIntervalSince1970(1433174399.5);  // 2015-06-01 23:59:59.5 GMT+8
  EXPECT_EQ(NewsService::endOfDay(lastSecond).timeIntervalSince1970, 1433174399.0);
  EXPECT_EQ(NewsService::beginningOfDay(lastSecond).timeIntervalSince1970, 1433088000.0);

  // Here the page does select: the entry was stored for page 0, so page 1 finds nothing although
  // the size would allow 20.
  ListCalls<NewsDescriptor> page0, page1;
  news->newsDescriptorsWithChannelType(6, "c1", 0, 1, 2, page0.onCache(), nullptr, nullptr);
  news->newsDescriptorsWithChannelType(6, "c1", 1, 20, 2, page1.onCache(), nullptr, nullptr);
  EXPECT_EQ((*page0.cache)->size(), 1u);
  EXPECT_TRUE((*page1.cache)->empty());

  // Related news send the type as "1" or "2".
  service_.setJson("/sis-web/app/news/getByNewsId", envelope("[]"));
  // Only 1 is sent as "1"; every other value here, 0 and 7 included, becomes "2". Policy 2 is
  // passed, yet the request goes out and no cache entry is recorded, so this call does not follow
  // its policy.
  for (auto [type, sent] : std::vector<std::pair<uint64_t, const char*>>{{1, "1"}, {0, "2"}, {2, "2"}, {7, "2"}}) {
    ListCalls<NewsDescriptor> related;
    news->relatedNewsDescriptorsWithID("5", type, 2, related.onCache(), related.onSuccess(), related.onCode());
    waitFor(related);
    EXPECT_EQ(related.order, std::vector<std::string>{"success"});
    EXPECT_EQ(lastQuery("/sis-web/app/news/getByNewsId").at("type"), sent);
  }
}

TEST_F(DataServicesTest, WithoutAConnectionEveryGatedCallSaysNotReachableAndSendsNothing) {
  setOffline();
  auto resource = SportsResource::sharedResource();
  // All calls report into one list, so its length shows that each of them answered exactly once.
  std::vector<long> codes;
  auto code = [&codes](SportsServiceErrorCode c) { codes.push_back(c); };
  resource->userService()->signinWithUsername("a", "b", nullptr, code);
  // Null credentials are enough here: the gate answers before a request would be built from them.
  resource->userService()->signinWithOAuthCredentials(nullptr, nullptr, code);
  resource->userService()->assignPremierLeagueSeasonTicketsForUser("u", nullptr, code);
  resource->userService()->userProfileWithID("u", nullptr, code);
  resource->userService()->userProfileWithAccessToken("t", nullptr, code);
  resource->appService()->spreadingAdvertisementInfoWithSuccessHandler(nullptr, code);
  resource->appService()->appMenusWithType(1, 1, nullptr, nullptr, code);
  resource->newService()->newsDetailsWithID("1", 1, 1, nullptr, nullptr, code);
  resource->matchService()->scoreboardWithMatchID("1", nullptr, code);
  resource->matchService()->liveMatchStatusWithIDArray({"1"}, nullptr, code);
  platform::RunLoop::main().runUntilIdle();
  // Ten calls were made above, so ten equal codes are expected. A gated call added to the list
  // must raise this number too.
  EXPECT_EQ(codes, std::vector<long>(10, SportsServiceErrorNotReachable));
  EXPECT_EQ(service_.requestCount() + user_.requestCount(), 0u);
}

TEST_F(DataServicesTest, TheLocatorHandsOutNewServicesAndSwitchesToTheStagingHost) {
  auto resource = SportsResource::sharedResource();
  // Both services exist until the end of the statement, so their addresses can be equal only if
  // the locator handed out the same object twice.
  EXPECT_NE(resource->matchService(), resource->matchService());
  EXPECT_EQ(resource->matchService()->cachePolicy(), 16);
  EXPECT_EQ(resource->newService()->cachePolicy(), 4);
  EXPECT_EQ(resource->appService()->cachePolicy(), 0);

  // Names the same database file that the fixture opened, so the setup changes the host and does
  // not move to another store.
  auto configuration = SportsResourceConfiguration::configurationWithPersistentStoreURL(
      "file://" + dir_.file("database.sqlite"));
  EXPECT_FALSE(configuration->usingDebugNetworkingInterface());
  configuration->setUsingDebugNetworkingInterface(true);
  resource->setupWithConfiguration(configuration);
  EXPECT_EQ(resource->configuration(), configuration);
  // Only the staging server is given this reply, and the counts below show that the switch moved
  // the request instead of sending it to both hosts.
  staging_.setJson("/sis-web/score/get", envelope("[]"));
  ListCalls<ScoreBoard> board;
  resource->matchService()->scoreboardWithMatchID("1", board.onSuccess(), board.onCode());
  waitFor(board);
  EXPECT_EQ(staging_.requestCount(), 1u);
  EXPECT_EQ(service_.requestCount(), 0u);
  // The manager is shared and outlives this test, so the switch is turned back here as well as in
  // the fixture's constructor.
  manager()->setUseDebugNetworkingInterface(false);
}

}  // namespace

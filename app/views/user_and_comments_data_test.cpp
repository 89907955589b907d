// The signed-in user record, the comments data manager and the upgrade
// prompt, against the comments and sports fixtures on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "app/data/sports_service_settings.h"
#include "app/views/views_test_support.h"
#include "app/views/vx_alert_view.h"
#include "app/views/vx_globle_variate.h"
#include "app/views/vx_reply_data_manager.h"
#include "app/views/vx_upgrade_prompt.h"
#include "app/views/vx_user_singleton.h"
#include "platform/app/comments_service.h"
#include "platform/foundation/date.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"
#include "platform/runloop/run_loop.h"
#include "platform/ui/window.h"
#include "testing/comments_fixture.h"
#include "testing/sports_fixture.h"
#include "testing/temp_dir.h"

namespace {

using platform::Value;
using testing_support::FixtureAnswer;
using testing_support::CommentsFixture;

// A home of its own with a bundle identifier, the comments service on a
// fixture and a fresh manager and record, on simulated time.
class CommentsDataTest : public ::testing::Test {
 protected:
  // The bundle, the service settings, the manager and the user record are process-wide, so each
  // gets a known state here and is put back in TearDown. The log sink is set last, so lines
  // written by the resets do not count in tests that expect an exact number.
  void SetUp() override {
    savedInfo_ = platform::Bundle::mainBundle().infoDictionary();
    Value info = savedInfo_;
    // The identifier becomes part of the archive's path, as the "group.com.example.sportscast"
    // folder in archivePath().
    info.set("CFBundleIdentifier", "com.example.sportscast");
    platform::Bundle::mainBundle().setInfoDictionary(info);
    platform::CommentsServiceSettings settings;
    settings.host = comments_.baseUrl();
    settings.appId = "abc123XYZ";
    settings.appKey = "0123456789abcdef0123456789abcdef";
    platform::CommentsServiceSettings::install(settings);
    service().reset();
    manager().resetForTesting();
    VXUserSingleton::resetForTesting();
    platform::setLogSink([this](const std::string& line) { logLines_.push_back(line); });
  }
  void TearDown() override {
    // The sink captures this fixture, so it must be gone before the fixture is destroyed.
    platform::setLogSink(nullptr);
    VXUserSingleton::resetForTesting();
    manager().resetForTesting();
    service().reset();
    platform::CommentsServiceSettings::install(std::nullopt);
    platform::Bundle::mainBundle().setInfoDictionary(savedInfo_);
  }

  static platform::CommentsService& service() { return platform::CommentsService::shared(); }
  static VXReplyDataManager& manager() { return VXReplyDataManager::instance(); }
  // After the condition holds, the loop is drained, so work queued behind the awaited callback has
  // run as well. A failed ASSERT_TRUE leaves only this helper: the test is marked as failed, but
  // its body carries on.
  static void runUntil(const std::function<bool()>& done) {
    ASSERT_TRUE(platform::RunLoop::main().runUntil(done));
    platform::RunLoop::main().runUntilIdle();
  }
  std::string archivePath() const {
    return dir_.path() + "/AppGroups/group.com.example.sportscast/Library/UserSingleton";
  }
  // The stored value of every key of the archive file.
  std::map<std::string, Value> storedKeys() const {
    // A file that is absent or unreadable gives an empty map, so a test that expects a value fails
    // on the comparison instead of crashing.
    std::map<std::string, Value> out;
    auto data = platform::readFile(archivePath());
    if (!data) return out;
    auto objects = platform::KeyedUnarchiver::unarchiveObjectsWithData(*data);
    if (!objects || objects->empty()) return out;
    for (const char* key : {"archiveURL", "nickName", "avatar", "userId", "thirdUid", "thirdToken", "thirdLogin",
                            "shareType", "sinaWeiboShared", "loginState"}) {
      out[key] = objects->front().decodeObjectForKey(key);
    }
    return out;
  }

  platform::ScopedSimulatedTime time_;
  // Must be declared before home_, whose initializer reads its path. Destruction runs the other
  // way round, so the home is put back before the directory goes.
  testing_support::TempDir dir_;
  platform::ScopedHomeDirectory home_{dir_.path()};
  CommentsFixture comments_;
  Value savedInfo_;
  std::vector<std::string> logLines_;
};

// ------------------------------------------------------------------ record

TEST_F(CommentsDataTest, AWeChatSignInIsArchivedWithTextScalarsAndWithoutItsTokenAndReadsBack) {
  // Saving a signed-in user starts a sign-on, so the fixture needs an answer ready before
  // saveSelf() is called.
  comments_.setJson("/user/sso", R"({"status": 0})");
  auto user = VXUserSingleton::userSingleton();
  EXPECT_FALSE(user->loginState());  // first launch: no archive
  EXPECT_TRUE(user->userId().empty());
  EXPECT_EQ(user->archiveURL(), "file://" + archivePath());

  user->setUserId("u-22");
  user->setNickName("微信用户");
  user->setAvatar("http://img.test/head.png");
  user->setThirdUid("wx-openid");
  user->setThirdToken("wx-access-token");
  user->setThirdLogin(true);
  user->setShareType(22);
  user->setLoginState(true);
  user->saveSelf();

  auto stored = storedKeys();
  // Flags and numbers are stored as text: true as "1", false as "0" and 22 as "22". Reading has to
  // turn them back, which is checked further down.
  EXPECT_EQ(stored["thirdLogin"], Value("1"));
  EXPECT_EQ(stored["shareType"], Value("22"));
  EXPECT_EQ(stored["sinaWeiboShared"], Value("0"));
  EXPECT_EQ(stored["loginState"], Value("1"));
  // The token is blanked on disk, while the key itself remains.
  EXPECT_EQ(stored["thirdToken"], Value(""));
  EXPECT_EQ(stored["thirdUid"], Value("wx-openid"));
  EXPECT_EQ(stored["archiveURL"], Value("file://" + archivePath()));
  struct stat st {};
  ASSERT_EQ(::stat(archivePath().c_str(), &st), 0);
  // The archive holds personal data, so its owner alone may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // This builds a second record from the file, so the checks on back describe the disk, while user
  // still shows what is in memory.
  auto back = VXUserSingleton::unarchiveObject();
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->thirdLogin());
  EXPECT_EQ(back->shareType(), 22);
  EXPECT_TRUE(back->loginState());
  EXPECT_FALSE(back->sinaWeiboShared());
  EXPECT_EQ(back->userId(), "u-22");
  EXPECT_EQ(back->nickName(), "微信用户");
  EXPECT_EQ(back->thirdToken(), "");
  EXPECT_EQ(user->thirdToken(), "wx-access-token");  // memory keeps it for the run

  // Saving signed the user on to the comments service.
  runUntil([&] { return manager().isLoginSSO(); });
  auto sso = comments_.requestsFor("/user/sso");
  ASSERT_EQ(sso.size(), 1u);
  // The comparison covers the whole parameter map, so an extra field, such as the token, would
  // fail it too.
  EXPECT_EQ(CommentsFixture::parameters(sso[0]),
            (std::map<std::string, std::string>{{"user_id", "u-22"},
                                                {"user_name", "微信用户"},
                                                {"profile_url", ""},
                                                {"img_url", "http://img.test/head.png"}}));
  // The sink has been collecting since SetUp, so this covers the save, the read and the sign-on.
  for (const auto& line : logLines_) EXPECT_EQ(line.find("wx-access-token"), std::string::npos) << line;
}

TEST_F(CommentsDataTest, ClearingSignsOutAndDeletesTheArchiveAndASecondClearIsSilent) {
  comments_.setJson("/user/logout", "{}");
  auto user = VXUserSingleton::userSingleton();
  user->setUserId("u-1");
  user->setNickName("n");
  user->setThirdLogin(true);
  user->setShareType(6);
  user->setSinaWeiboShared(true);
  user->setLoginState(true);
  user->saveSelf();
  ASSERT_TRUE(platform::fileExists(archivePath()));
  // Set by hand because this test prepares no answer to the sign-on. It gives cleanSelf() a
  // signed-on state to clear.
  manager().setIsLoginSSO(true);

  user->cleanSelf();
  EXPECT_FALSE(platform::fileExists(archivePath()));
  EXPECT_FALSE(user->loginState());
  EXPECT_FALSE(user->thirdLogin());
  EXPECT_FALSE(user->sinaWeiboShared());
  EXPECT_EQ(user->shareType(), 0);
  EXPECT_TRUE(user->userId().empty() && user->nickName().empty());
  // The address describes where the archive belongs, not who is signed in, so it survives the
  // clearing and a later save can use it.
  EXPECT_EQ(user->archiveURL(), "file://" + archivePath());
  EXPECT_FALSE(manager().isLoginSSO());
  // Requests reach the fixture some time after the calls, so both must have arrived before the
  // sign-outs are counted.
  ASSERT_TRUE(comments_.waitForRequests(2));  // the save's sign-on, then the sign-out
  EXPECT_EQ(comments_.requestsFor("/user/logout").size(), 1u);

  // Emptied so that the check below sees just what the second clear writes. With the archive
  // already gone, a clear must not report a failed removal.
  logLines_.clear();
  user->cleanSelf();
  platform::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(logLines_.empty());
  EXPECT_FALSE(platform::fileExists(archivePath()));
  // The next launch starts signed out.
  VXUserSingleton::resetForTesting();
  // With the record in memory dropped, this call has to go back to the disk, where no archive is
  // left.
  EXPECT_FALSE(VXUserSingleton::userSingleton()->loginState());
}

TEST_F(CommentsDataTest, TheArchiveURLIsAlwaysRecomputedAndASignedOutSaveSignsNobodyOn) {
  // Built directly and not through userSingleton(), so that it can carry an address that does not
  // fit this home.
  VXUserSingleton old;
  old.setArchiveURL("file://" + dir_.path() + "/elsewhere/UserSingleton");
  old.setUserId("u-9");
  old.setLoginState(true);
  // Nothing has been saved yet, so the folder may not exist. Writing the file by hand also avoids
  // saveSelf(), which would sign the user on.
  platform::createDirectories(std::filesystem::path(archivePath()).parent_path().string());
  ASSERT_TRUE(platform::writeFileAtomically(archivePath(), old.archivedData()));

  auto user = VXUserSingleton::userSingleton();
  EXPECT_EQ(user->userId(), "u-9");
  // The stored address is not taken over. Otherwise, a home directory that had moved would send
  // later saves to the old place.
  EXPECT_EQ(user->archiveURL(), "file://" + archivePath());

  // With loginState false the save still writes the file, as the stored value below shows, but no
  // sign-on may follow.
  user->setLoginState(false);
  user->setSinaWeiboShared(true);
  user->saveSelf();
  EXPECT_TRUE(service().callsNamed("singleSignOn").empty());
  EXPECT_FALSE(platform::fileExists(dir_.path() + "/elsewhere/UserSingleton"));
  EXPECT_EQ(storedKeys()["sinaWeiboShared"], Value("1"));
  EXPECT_EQ(storedKeys()["archiveURL"], Value("file://" + archivePath()));

  // Damaged or foreign files read as no record.
  for (const std::string& bytes : {std::string("not an archive"), std::string(),
                                  platform::KeyedArchiver::archivedDataWithRootObjects({platform::KeyedCoder("Other")})}) {
    // Covers bytes that do not parse, a file without content, and a well-formed archive whose
    // object has another class name.
    EXPECT_EQ(VXUserSingleton::unarchiveObjectWithData(bytes), nullptr);
  }
  // Scalars stored as numbers or missing still read through their values.
  platform::KeyedCoder coder(VXUserSingleton::kClassName);
  // A number is accepted where a number is wanted, so shareType reads as 6. The number 12 under
  // userId is not turned into text and reads as empty, and the missing loginState reads as false.
  coder.encodeObject(Value(6), "shareType");
  coder.encodeObject(Value(12), "userId");
  auto odd = VXUserSingleton::unarchiveObjectWithData(platform::KeyedArchiver::archivedDataWithRootObjects({coder}));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->shareType(), 6);
  EXPECT_FALSE(odd->loginState());
  EXPECT_EQ(odd->userId(), "");
}

// An archive that cannot be read and cannot be kept aside either stays as
// it is: the sign-in is not saved over it (and says so), a sign-out does not
// remove it, and the next start finds it again.
TEST_F(CommentsDataTest, ADamagedArchiveThatCannotBeKeptAsideIsNeitherWrittenOverNorRemoved) {
  comments_.setJson("/user/sso", R"({"status": 0})");
  comments_.setJson("/user/logout", "{}");
  platform::createDirectories(std::filesystem::path(archivePath()).parent_path().string());
  // Cut off in the middle of a string, so it cannot parse as an archive.
  const std::string damaged = "{\"$archiver\": \"Keyed";
  testing_support::writeFile(archivePath(), damaged);
  // Only keeping the file aside fails; a result of 0 lets other operations go ahead. If the
  // damaged file survives, that is because the record chose not to touch it, not because a write
  // or removal failed.
  platform::setFileFaultForTesting([](const std::string&, platform::FileOperation operation) {
    return operation == platform::FileOperation::kKeepAside ? EBUSY : 0;
  });
  auto user = VXUserSingleton::userSingleton();
  EXPECT_FALSE(user->loginState());
  // Exactly one line: the damage and the failed move are reported together, at the time of
  // reading.
  ASSERT_EQ(logLines_.size(), 1u);
  EXPECT_EQ(logLines_[0], "error: VXUserSingleton: the signed-in user's archive (" + archivePath() +
                              ") is not an archive of the user record: not kept aside (" + std::strerror(EBUSY) +
                              "), so nothing is written over it; signed out");
  user->setUserId("u-5");
  user->setLoginState(true);
  // The false result lets a caller learn that this sign-in will not outlast the run.
  EXPECT_FALSE(user->saveSelf());
  EXPECT_EQ(logLines_.back(), "error: VXUserSingleton: the signed-in user is not saved (" + archivePath() +
                                  "): the damaged file at its name could not be kept aside");
  // Signing out normally deletes the archive. Here the file is not known to be this user's record,
  // so it has to stay.
  user->cleanSelf();
  // The fault hook is process-wide, so it is removed before the test ends.
  platform::setFileFaultForTesting(nullptr);
  EXPECT_EQ(testing_support::readFile(archivePath()), damaged);
}

// ----------------------------------------------------------------- manager

TEST_F(CommentsDataTest, TopicLookupsTakeTheCountFromTheTopicOrFromTheCountOperation) {
  // Both the topic and its count are in this answer, so no count request is needed.
  comments_.setJsonFor("/topic/load", "topic_source_id", "101", R"({"topic_id": 123, "cmt_sum": 5})");
  // A null topic_id makes the lookup fall back to id. There is no cmt_sum, so the count is asked
  // for separately and gives "12".
  comments_.setJsonFor("/topic/load", "topic_source_id", "102", R"({"topic_id": null, "id": "abc"})");
  comments_.setJsonFor("/topic/count", "topic_id", "abc", R"({"result": {"abc": {"sum": 12}}})");
  // The numeric id is kept as the text "77". The count answer that follows has no entry for it, so
  // the lookup reports false.
  comments_.setJsonFor("/topic/load", "topic_source_id", "103", R"({"id": 77, "status": 3})");
  comments_.setJsonFor("/topic/count", "topic_id", "77", R"({"result": {}})");
  // A page that is not JSON leaves the topic empty. The count is then asked for under that empty
  // topic, its sum is null, and the lookup still reports true.
  comments_.setAnswer("/topic/load", FixtureAnswer{200, "text/html", "<html>", false, false},
                      std::make_pair("topic_source_id", "104"));
  comments_.setJsonFor("/topic/count", "topic_id", "", R"({"result": {"": {"sum": null}}})");

  struct Row {
    const char* source;
    bool result;
    std::optional<std::string> topic;
    // No value means that the count is unknown, which differs from "7", the count each row starts
    // with.
    std::optional<std::string> num;
    size_t countRequests;
  };
  const std::vector<Row> rows = {
      {"", false, "", "7", 0},
      {"101", true, "123", "5", 0},
      {"102", true, "abc", "12", 1},
      {"103", false, "77", "7", 1},         // an empty result keeps the count
      {"104", true, "", std::nullopt, 1},  // unreadable topic: the count of "" with no sum
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.source);
    // The expected number of count requests is per row, so calls from earlier rows must not add
    // up.
    service().clearCalls();
    manager().setTopicSourceID(std::string(row.source));
    // A starting count shows whether a lookup kept or replaced it: source 103 ends with "7" still
    // there, while 104 ends with none.
    manager().setCurrentNum(std::string("7"));
    std::optional<bool> result;
    manager().requestTopicId([&](bool ok) { result = ok; });
    if (!*row.source) {
      // The callback runs inside requestTopicId() when there is no source, so the result is set
      // before the loop turns.
      ASSERT_TRUE(result);  // at once, without asking
      EXPECT_TRUE(service().calls().empty());
    }
    runUntil([&] { return result.has_value(); });
    EXPECT_EQ(*result, row.result);
    EXPECT_EQ(manager().currentTopicID(), row.topic);
    EXPECT_EQ(manager().currentNum(), row.num);
    EXPECT_EQ(service().callsNamed("commentCount").size(), row.countRequests);
  }
  auto loads = comments_.requestsFor("/topic/load");
  ASSERT_FALSE(loads.empty());
  // The row without a source sent nothing, so the first recorded request is the one for 101.
  EXPECT_EQ(CommentsFixture::parameters(loads[0]),
            (std::map<std::string, std::string>{
                {"topic_url", ""}, {"topic_source_id", "101"}, {"page_size", "0"}, {"hot_size", "0"}}));
}

TEST_F(CommentsDataTest, AnAnswerForAnEarlierSourceChangesNothing) {
  FixtureAnswer slow;
  slow.body = R"({"topic_id": "topic-A", "cmt_sum": 40})";
  // A held answer stays at the fixture until releaseHeld(), which makes the replies arrive in the
  // reverse order of the requests.
  slow.held = true;
  comments_.setAnswer("/topic/load", slow, std::make_pair("topic_source_id", "A"));
  comments_.setJsonFor("/topic/load", "topic_source_id", "B", R"({"topic_id": "topic-B", "cmt_sum": 2})");

  std::vector<std::pair<std::string, bool>> results;
  manager().setTopicSourceID(std::string("A"));
  manager().requestTopicId([&](bool ok) { results.emplace_back("A", ok); });
  // The request for A must be under way before the source changes, or this would not test a late
  // answer.
  ASSERT_TRUE(comments_.waitForHeld(1));
  manager().setTopicSourceID(std::string("B"));
  manager().requestTopicId([&](bool ok) { results.emplace_back("B", ok); });
  // Only B can finish here, because A's answer is still held.
  runUntil([&] { return results.size() == 1; });
  comments_.releaseHeld();
  runUntil([&] { return results.size() == 2; });

  // The late caller is still called back, with false, so nobody waits forever. Topic and count
  // stay those of B.
  EXPECT_EQ(results, (std::vector<std::pair<std::string, bool>>{{"B", true}, {"A", false}}));
  EXPECT_EQ(manager().currentTopicID(), "topic-B");
  EXPECT_EQ(manager().currentNum(), "2");
}

TEST_F(CommentsDataTest, SignOnRegistrationSignOutPagesAndTheLaunchTime) {
  // Status 0 counts as signed on; the 2 that "bad" receives does not.
  comments_.setJsonFor("/user/sso", "user_id", "good", R"({"status": 0})");
  comments_.setJsonFor("/user/sso", "user_id", "bad", R"({"status": 2})");
  std::vector<bool> signOns;
  manager().loginSSOWithUserID("bad", "n", "", "", [&](bool ok) { signOns.push_back(ok); });
  runUntil([&] { return signOns.size() == 1; });
  // Checked before the good sign-on, so that the flag seen afterwards can come only from that one.
  EXPECT_FALSE(manager().isLoginSSO());
  manager().loginSSOWithUserID("good", "n", "", "", [&](bool ok) { signOns.push_back(ok); });
  runUntil([&] { return signOns.size() == 2; });
  EXPECT_EQ(signOns, (std::vector<bool>{false, true}));
  EXPECT_TRUE(manager().isLoginSSO());

  manager().commentsServiceStart();
  std::vector<std::string> operations;
  for (const auto& call : service().calls()) operations.push_back(call.operation);
  // The two sign-ons are already in the call list, so just its last four entries belong to the
  // start. They are compared in order, with the registration first.
  EXPECT_EQ(std::vector<std::string>(operations.end() - 4, operations.end()),
            (std::vector<std::string>{"registerApplication", "setOwnSignInAllowed", "setAnonymousAllowed",
                                      "setRatingAllowed"}));
  EXPECT_TRUE(service().ownSignInAllowed() && service().anonymousAllowed() && !service().ratingAllowed());
  // Two sign-ons and one registration; the three permission settings send no request that is
  // waited for here.
  ASSERT_TRUE(comments_.waitForRequests(3));
  auto registration = comments_.requestsFor("/app/register");
  ASSERT_EQ(registration.size(), 1u);
  EXPECT_EQ(CommentsFixture::parameters(registration[0])["app_key"], "0123456789abcdef0123456789abcdef");

  // The fields are filled first, because clearing fields that were already empty would prove
  // nothing.
  manager().setTopicSourceID(std::string("55"));
  manager().setCurrentTopicID(std::string("t"));
  manager().setCurrentNum(std::string("9"));
  manager().setCurrentSourceName(std::string("比赛"));
  manager().logout();
  EXPECT_FALSE(manager().isLoginSSO());
  // The count goes back to "0", while the topic and its source become unset.
  EXPECT_EQ(manager().currentNum(), "0");
  EXPECT_FALSE(manager().currentTopicID());
  EXPECT_FALSE(manager().topicSourceID());
  // The source name is the one field of the four that survives a sign-out.
  EXPECT_EQ(manager().currentSourceName(), "比赛");
  EXPECT_EQ(service().callsNamed("signOut").size(), 1u);

  // Only a real array makes a page. An object does not, and neither does text that merely looks
  // like an array.
  EXPECT_FALSE(manager().returnReviewsArrayWithDic(Value::object()));
  EXPECT_FALSE(manager().returnReviewsArrayWithDic(Value("[1]")));
  auto page = manager().returnReviewsArrayWithDic(*Value::parseJson(R"([{"a": 1}, {"b": 2}])"));
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, (std::vector<Value>{*Value::parseJson(R"({"a": 1})"), *Value::parseJson(R"({"b": 2})")}));

  // 2015-08-01 12:34:05 in Beijing.
  platform::RunLoop::main().useSimulatedTime(1438403645.0);
  // The launch time is written in the default zone, so the zone is fixed to keep the expected text
  // the same on any machine.
  platform::TimeZone::setDefaultTimeZone(platform::TimeZone::timeZoneWithName("GMT+08:00"));
  VXReplyDataManager::setLaunchTime();
  // Cleared as soon as the time is stored; the checks below read finished text and no longer
  // depend on the zone.
  platform::TimeZone::setDefaultTimeZone(std::nullopt);
  EXPECT_EQ(platform::UserDefaults::standardUserDefaults()->stringForKey("LaunchTime"), "2015-08-01 12:34:05.005");
  // Setting the launch time also fills the shared refresh date, with the day alone.
  EXPECT_EQ(VXGlobleVariate::sharedInstance().locationRefreshDate(), "2015-08-01");
}

// ------------------------------------------------------------------ prompt

class UpgradePromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_->setRootViewController(root_);
    window_->makeKeyAndVisible();
    SportsServiceSettings settings;
    // Requests for the prompt's texts go to the fixture through this host, so it has to be
    // installed before show().
    settings.stagingHost = sports_.baseUrl();
    SportsServiceSettings::install(settings);
    // The prompt asks the service only when there is a network, so the tests start online and the
    // offline one switches this off itself.
    VXGlobleVariate::sharedInstance().setNetworkStatus(VXGlobleVariate::kNetworkWiFi);
  }
  void TearDown() override {
    SportsServiceSettings::install(std::nullopt);
    VXGlobleVariate::sharedInstance().setNetworkStatus(VXGlobleVariate::kNetworkNone);
  }

  // The prompt goes into the root view next to its backdrop, so it is picked out by type. Null
  // means that no prompt is showing.
  std::shared_ptr<VXAlertView> shownAlert() const {
    for (const auto& view : root_->view()->subviews()) {
      if (auto alert = std::dynamic_pointer_cast<VXAlertView>(view)) return alert;
    }
    return nullptr;
  }
  // The alert's title, text and button, once it shows.
  std::vector<std::string> waitForAlertTexts() {
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return shownAlert() != nullptr; }));
    auto alert = shownAlert();
    // After a time-out the empty list makes the caller's comparison fail, where reading the labels
    // would crash.
    if (!alert) return {};
    return {alert->alertTitleLabel()->text(), alert->alertContentLabel()->text(),
            alert->rightbtn()->titleForState(platform::ControlStateNormal).value_or("")};
  }

  views_test::PhoneScreen screen_;
  testing_support::SportsFixture sports_;
  std::shared_ptr<platform::Window> window_ = std::make_shared<platform::Window>(platform::Rect(0, 0, 320, 568));
  std::shared_ptr<platform::ViewController> root_ = std::make_shared<platform::ViewController>();
};

// Title, text and button, in the order in which waitForAlertTexts() returns them.
const std::vector<std::string> kFixedPromptTexts = {"升级吧", "我们看球都不干了,赶紧升级吧!", "点我升级"};

TEST_F(UpgradePromptTest, OfflineTheFixedTextsShowAtOnceWithoutARequest) {
  VXGlobleVariate::sharedInstance().setNetworkStatus(VXGlobleVariate::kNetworkNone);
  VXUpgradePrompt::show();
  // Checked before the loop runs, since waitForAlertTexts() would wait and so hide a delay.
  ASSERT_TRUE(shownAlert());  // no waiting
  EXPECT_EQ(waitForAlertTexts(), kFixedPromptTexts);
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(sports_.requestCount(), 0u);
}

TEST_F(UpgradePromptTest, OnlineTheServiceTextsShowAndEachMissingOneFallsBack) {
  struct Row {
    const char* name;
    testing_support::FixtureReply reply;
    std::vector<std::string> texts;
  };
  // The status defaults to 200, so the last row, with 503, is the only one that differs in it.
  const auto json = [](const std::string& body, int status = 200) {
    testing_support::FixtureReply reply;
    reply.status = status;
    reply.body = body;
    return reply;
  };
  // Each text falls back on its own: in the second row the title is kept, the numeric content 3 is
  // refused and the button name is missing. A reply with status 503 is dropped whole, although its
  // title could be read.
  const std::vector<Row> rows = {
      {"all three", json(R"({"data": {"title": "新版本", "content": "快来更新", "buttonName": "去更新"}})"),
       {"新版本", "快来更新", "去更新"}},
      {"missing and odd keys", json(R"({"data": {"title": "新版本", "content": 3}})"),
       {"新版本", kFixedPromptTexts[1], kFixedPromptTexts[2]}},
      {"not JSON", json("<html>busy</html>"), kFixedPromptTexts},
      {"server error", json(R"({"data": {"title": "x"}})", 503), kFixedPromptTexts},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sports_.setReply("/sis-web/app/wotZin/get", row.reply);
    // Cleared for each row, so that exactly one request can be expected below.
    sports_.clearRequests();
    VXUpgradePrompt::show();
    EXPECT_EQ(waitForAlertTexts(), row.texts);
    // A card left on screen would be found by the next row, which would then compare the old
    // texts.
    shownAlert()->removeFromSuperview();
    platform::RunLoop::main().advance(0.3);
    auto requests = sports_.requestsFor("/sis-web/app/wotZin/get");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].query, "version=1.0");
  }
}

TEST_F(UpgradePromptTest, WithoutAReplyTheFixedTextsShowAfterTwoSeconds) {
  testing_support::FixtureReply silent;
  // The fixture takes the request but never replies, so only the prompt's own time limit can bring
  // up the card.
  silent.noAnswer = true;
  sports_.setReply("/sis-web/app/wotZin/get", silent);
  VXUpgradePrompt::show();
  // The request must have arrived before the clock moves; otherwise the wait would not be for a
  // reply.
  ASSERT_TRUE(sports_.waitForRequests(1));
  // 1.9 seconds stops just short of the limit, and the further 0.1 reaches 2.0. Together they fix
  // the limit from both sides.
  platform::RunLoop::main().advance(1.9);
  EXPECT_FALSE(shownAlert());  // the main loop never waited
  platform::RunLoop::main().advance(0.1);
  EXPECT_EQ(waitForAlertTexts(), kFixedPromptTexts);
}

}  // namespace

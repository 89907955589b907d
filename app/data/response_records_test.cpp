#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "app/data/board.h"
#include "app/data/extension_data.h"
#include "app/data/focus_item.h"
#include "app/data/oauth_credentials.h"
#include "app/data/resizable_image_url_generator.h"
#include "app/data/user_info.h"
#include "platform/foundation/files.h"
#include "testing/temp_dir.h"

namespace {

using platform::Value;

Value replyJson(const char* text) { return *Value::parseJson(text); }

TEST(ResizableImageURLGeneratorTest, RewritesToTheHundredByHundredVariant) {
  struct Row {
    Value value;
    std::optional<std::string> url;
  } rows[] = {
      {Value("/pic/a.jpg"), "/pic/a/11_100_100.jpg"},
      {Value("/pic/a.PNG"), "/pic/a/11_100_100.PNG"},
      {Value("/pic/a.jpg?w=1"), "/pic/a.jpg/11_100_100?w=1"},
      {Value("http://img.example/x.JPG"), "http://img.example/x/11_100_100.JPG"},
      {Value("/pic/a"), "/pic/a/11_100_100.jpg"},
      {Value("/pic/a.gif"), "/pic/a.gif/11_100_100.jpg"},
      {Value("/pic.png/图片"), "/pic.pn/11_100_100g/图片"},  // the last four characters, not bytes
      {Value(""), std::nullopt},
      {Value(12), std::nullopt},
      {Value(), std::nullopt},
      {Value::null(), std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ResizableImageURLGenerator::getMatchImage(row.value), row.url) << row.value.toJson();
    EXPECT_EQ(ResizableImageURLGenerator::getNewImage(row.value), row.url) << row.value.toJson();
  }
}

TEST(BoardTest, FieldReadingRule) {
  auto row = ScoreBoard::createBoardWithJsonDic(replyJson(R"({
      "teamId": "12", "eventId": 7, "viewOrder": "3x", "eventName": 2015, "goal": null,
      "fumble": "abc", "matchSum": true, "imageWebUrl": "/logo/t.png", "teamOrder": -2})"));
  EXPECT_EQ(row->teamId(), 12);
  EXPECT_EQ(row->eventId(), 7);
  EXPECT_EQ(row->viewOrder(), 3);
  EXPECT_EQ(row->eventName(), "2015");
  EXPECT_EQ(row->teamName(), "");  // missing text: empty, not unset
  EXPECT_EQ(row->goal(), 0);
  EXPECT_EQ(row->fumble(), 0);
  EXPECT_EQ(row->matchSum(), 1);
  EXPECT_EQ(row->teamOrder(), -2);
  EXPECT_EQ(row->imageWebUrl(), "/logo/t/11_100_100.png");

  for (const char* teamId : {R"({"teamId": "12"})", R"({"teamId": 12})", R"({"teamId": "12abc"})"}) {
    EXPECT_EQ(ShooterBoard::createBoardWithJsonDic(replyJson(teamId))->teamId(), 12) << teamId;
  }
  EXPECT_EQ(AssistsBoard::createBoardWithJsonDic(replyJson(R"({"teamId": "abc"})"))->teamId(), 0);
  // No logo key: no URL at all (not an empty one).
  EXPECT_FALSE(ScoreBoard::createBoardWithJsonDic(replyJson(R"({"teamName": "A"})"))->imageWebUrl());
}

TEST(BoardTest, EachKindReadsItsOwnKeys) {
  auto shooter = ShooterBoard::createBoardWithJsonDic(replyJson(R"({
      "teamName": "Reds", "playerName": "Li", "playerId": "9", "goalNum": 11, "penaltyNum": 2, "scoreOrder": 1})"));
  EXPECT_EQ(shooter->teamName(), "Reds");
  EXPECT_EQ(shooter->playerName(), "Li");
  EXPECT_EQ(shooter->playerId(), 9);
  EXPECT_EQ(shooter->goalNum(), 11);
  EXPECT_EQ(shooter->penaltyNum(), 2);
  EXPECT_EQ(shooter->scoreOrder(), 1);
  auto assists = AssistsBoard::createBoardWithJsonDic(replyJson(R"({"playerName": "Wu", "assists": "4", "playerOrder": 3})"));
  EXPECT_EQ(assists->assists(), 4);
  EXPECT_EQ(assists->playerOrder(), 3);
  auto score = ScoreBoard::createBoardWithJsonDic(replyJson(R"({
      "successMatch": 5, "flatMatch": 2, "faildMatch": 1, "teamScore": 17, "goal": 12, "fumble": 4})"));
  EXPECT_EQ(score->successMatch(), 5);
  EXPECT_EQ(score->flatMatch(), 2);
  EXPECT_EQ(score->faildMatch(), 1);
  EXPECT_EQ(score->teamScore(), 17);
  EXPECT_EQ(score->goal() - score->fumble(), 8);
  EXPECT_NE(score->description().find("faildMatch=1"), std::string::npos);
}

TEST(BoardTest, NonDictionaryRowsGiveEmptyRecords) {
  for (const Value& input : {Value(), Value::null(), replyJson("[1, 2]"), Value("row")}) {
    auto score = ScoreBoard::createBoardWithJsonDic(input);
    EXPECT_EQ(score->teamId(), 0);
    EXPECT_FALSE(score->teamName());
    EXPECT_FALSE(score->imageWebUrl());
    EXPECT_FALSE(ShooterBoard::createBoardWithJsonDic(input)->playerName());
    EXPECT_FALSE(AssistsBoard::createBoardWithJsonDic(input)->eventName());
    EXPECT_FALSE(ExtensionData::createExtensionDataWithJsonDic(input)->matchId());
    EXPECT_FALSE(FocusItem::createFocusItemWithJsonDic(input)->title());
    EXPECT_FALSE(UserInfo::createUserInfoUidWithJsonDic(input)->uid());
  }
}

TEST(UserInfoTest, TwoBuilders) {
  auto signedIn = UserInfo::createUserInfoWithJsonDic(replyJson(R"({
      "tvToken": "tv-secret", "ossToken": 42,
      "user": {"gender": "1", "status": 2, "email": "a@b.c", "mobile": 13800000000, "nickname": "Lei",
               "uid": 1001, "username": "lilei", "avatar": null}})"));
  EXPECT_EQ(signedIn->tvToken(), "tv-secret");
  EXPECT_EQ(signedIn->ossToken(), "42");
  EXPECT_EQ(signedIn->gender(), 1);
  EXPECT_EQ(signedIn->status(), 2);
  EXPECT_EQ(signedIn->mobile(), "13800000000");
  EXPECT_EQ(signedIn->uid(), "1001");
  EXPECT_EQ(signedIn->avatar(), "");

  // Without a "user" dictionary: empty tokens when missing, user fields unset.
  for (const char* data : {R"({})", R"({"user": null})", R"({"user": [1]})", R"([1])"}) {
    auto user = UserInfo::createUserInfoWithJsonDic(replyJson(data));
    EXPECT_EQ(user->tvToken(), "") << data;
    EXPECT_EQ(user->ossToken(), "") << data;
    EXPECT_FALSE(user->uid()) << data;
    EXPECT_FALSE(user->nickname()) << data;
    EXPECT_EQ(user->gender(), 0) << data;
  }
  EXPECT_EQ(UserInfo::createUserInfoWithJsonDic(Value())->tvToken(), "");

  auto byId = UserInfo::createUserInfoUidWithJsonDic(replyJson(R"({"uid": "7", "nickname": "Han", "tvToken": "x"})"));
  EXPECT_EQ(byId->uid(), "7");
  EXPECT_EQ(byId->nickname(), "Han");
  EXPECT_FALSE(byId->tvToken());
  EXPECT_FALSE(byId->ossToken());
}

TEST(UserInfoTest, DescriptionNeverShowsTokens) {
  auto user = UserInfo::createUserInfoWithJsonDic(
      replyJson(R"({"tvToken": "tv-secret", "ossToken": "oss-secret", "user": {"nickname": "Lei"}})"));
  const std::string text = user->description();
  EXPECT_EQ(text.find("tv-secret"), std::string::npos);
  EXPECT_EQ(text.find("oss-secret"), std::string::npos);
  EXPECT_NE(text.find("nickname=Lei"), std::string::npos);
  EXPECT_NE(text.find("tvToken=<redacted>"), std::string::npos);
}

TEST(ExtensionDataTest, FlagsAndDescription) {
  struct Row {
    const char* json;
    bool isAct;
  } rows[] = {{R"({"isAct": "0"})", false}, {R"({"isAct": "2"})", true}, {R"({})", false},
              {R"({"isAct": true})", true}, {R"({"isAct": null})", false}, {R"({"isAct": "yes"})", false}};
  for (const auto& row : rows) {
    EXPECT_EQ(ExtensionData::createExtensionDataWithJsonDic(replyJson(row.json))->isAct(), row.isAct) << row.json;
  }
  auto record = ExtensionData::createExtensionDataWithJsonDic(replyJson(R"({
      "description": "Season bag", "matchId": 88, "status": 1, "picPathWeb": "/p.jpg", "actPicPathWeb": "/a.jpg"})"));
  EXPECT_EQ(record->extensionDescription(), "Season bag");
  EXPECT_EQ(record->matchId(), "88");
  EXPECT_TRUE(record->status());
  EXPECT_EQ(record->picPathWeb(), "/p.jpg");
  EXPECT_EQ(record->actPicPath(), "");
}

TEST(OAuthCredentialsTest, Validity) {
  struct Row {
    int64_t provider;
    OptionalText appKey, openID, accessToken;
    bool valid;
  } rows[] = {
      {2, std::nullopt, "open", "token", false},  // QQ needs its app key
      {2, "key", "open", "token", true},
      {2, "", "", "", true},                      // empty texts count as given
      {0, std::nullopt, "open", "token", true},   // WeChat does not look at the key
      {0, std::nullopt, "", "token", true},
      {1, "key", std::nullopt, "token", false},
      {255, "key", "open", std::nullopt, false},
  };
  for (const auto& row : rows) {
    auto credentials = OAuthCredentials::credentialsFromProvider(row.provider, row.appKey, row.openID, row.accessToken);
    EXPECT_EQ(credentials->isValid(), row.valid) << row.provider;
    EXPECT_EQ(credentials->providerType(), row.provider);
    EXPECT_EQ(credentials->openID(), row.openID);
  }
}

class FocusArchiveTest : public ::testing::Test {
 protected:
  testing_support::TempDir home_;
  platform::ScopedHomeDirectory homeDirectory_{home_.path()};
};

TEST_F(FocusArchiveTest, ArchiveRoundTripKeepsEverythingButTheUrl) {
  auto item = FocusItem::createFocusItemWithJsonDic(replyJson(R"({
      "id": 9223372036854775807, "mobilePic": "/m.jpg", "padPic": "/p.jpg", "pushflag": 1,
      "subTitle": "Sub", "title": "Final", "url": "http://news.example/1"})"));
  auto bare = std::make_shared<FocusItem>();  // unset texts stay unset
  bare->setFocusId(-3);
  EXPECT_EQ(item->url(), "http://news.example/1");
  FocusItem::archiverDataWithArray({item, bare});
  EXPECT_EQ(FocusItem::archivePath(), home_.path() + "/Documents/archive_focus.dat");

  auto back = FocusItem::unarchiveObjectWithData();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  const auto& first = *(*back)[0];
  EXPECT_EQ(first.focusId(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(first.mobilePic(), "/m.jpg");
  EXPECT_EQ(first.padPic(), "/p.jpg");
  EXPECT_EQ(first.pushflag(), "1");
  EXPECT_EQ(first.subTitle(), "Sub");
  EXPECT_EQ(first.title(), "Final");
  EXPECT_FALSE(first.url());
  EXPECT_EQ((*back)[1]->focusId(), -3);
  EXPECT_FALSE((*back)[1]->title());
  // Written whole through a temporary file: only the archive is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.path() + "/Documents"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(FocusArchiveTest, EmptyListLeavesTheArchiveAndBadFilesReadAsNothing) {
  EXPECT_FALSE(FocusItem::unarchiveObjectWithData());  // no file yet
  FocusItem::archiverDataWithArray({});
  EXPECT_FALSE(platform::fileExists(FocusItem::archivePath()));

  auto item = std::make_shared<FocusItem>();
  item->setTitle("kept");
  FocusItem::archiverDataWithArray({item});
  const std::string before = *platform::readFile(FocusItem::archivePath());
  FocusItem::archiverDataWithArray({});
  EXPECT_EQ(*platform::readFile(FocusItem::archivePath()), before);

  for (const char* damaged : {"", "garbage", R"({"$archiver":"platform.KeyedArchiver","$version":1,"$objects":[{"$class":"Other","$values":{}}]})"}) {
    testing_support::writeFile(FocusItem::archivePath(), damaged);
    EXPECT_FALSE(FocusItem::unarchiveObjectWithData()) << damaged;
  }
}

}  // namespace

/*
 * Exercises the match, team, news and menu entities against a store file in a temporary directory.
 * Objects are built from JSON replies in the private context, saved, and then checked through the
 * returned object, the main context or a second repository opened on the same file. Save results
 * are collected by running the main loop until it is idle, so the helpers do that before they look
 * at a callback's outcome. Some entity calls take no context, which is why the fixture installs
 * its own repository for them.
 */
#include <gtest/gtest.h>

#include "app/data/current_data_repository.h"
#include "app/data/match.h"
#include "app/data/menu_item.h"
#include "app/data/news.h"
#include "platform/foundation/date.h"
#include "platform/runloop/run_loop.h"
#include "testing/temp_dir.h"

namespace {

using platform::Error;
using platform::Value;

// Text that does not parse marks the test as failed and yields an empty value, so the test goes on
// without dereferencing an empty optional.
Value json(const char* text) {
  auto v = Value::parseJson(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// A repository on a fresh store file, installed as the one the entities
// use, with the main loop on simulated time and the device in GMT+8.
class EntitiesTest : public ::testing::Test {
 protected:
  // The default time zone is shared by the whole process, so the destructor clears it again;
  // otherwise later tests would read dates in GMT+8.
  EntitiesTest() { platform::TimeZone::setDefaultTimeZone(platform::TimeZone::timeZoneWithName("GMT+08:00")); }
  ~EntitiesTest() override { platform::TimeZone::setDefaultTimeZone(std::nullopt); }

  // Static because the initializer of repository_ calls it while the fixture is still under
  // construction. Tests call it again on the same path to look at what has reached the file.
  static std::shared_ptr<DataRepository> openRepository(const std::string& path) {
    auto repository = std::make_shared<DataRepository>();
    repository->setupWithPersistentStoreURL("file://" + path);
    return repository;
  }

  std::shared_ptr<platform::ManagedObjectContext> main() { return repository_->mainObjectContext(); }
  std::shared_ptr<platform::ManagedObjectContext> background() { return repository_->backroundManagedObjectContext(); }

  // Builds in the private context, as reply handling does, and saves.
  template <typename T>
  std::shared_ptr<T> build(const char* text) {
    // Stays null when the reply builds nothing; the save still runs and must still succeed.
    // Waiting for the block is what makes capturing this local by reference sound.
    std::shared_ptr<T> object;
    background()->performBlockAndWait([&] { object = T::managedObjectWithMetadata(json(text), background()); });
    save();
    return object;
  }

  void save() {
    // Counts the completions, so that a callback that never comes and one that comes twice both
    // fail the test. The loop is drained before this local, which the callback refers to, goes out
    // of scope.
    int calls = 0;
    repository_->saveContext(background(), [&](const std::optional<Error>& error) {
      ++calls;
      EXPECT_FALSE(error);
    });
    platform::RunLoop::main().runUntilIdle();
    EXPECT_EQ(calls, 1);
  }

  // Looks the match up in the main context, whereas build returns the object made in the private
  // one.
  std::shared_ptr<Match> mainMatch(const std::string& id) { return Match::findObjectWithID(id, main(), nullptr); }

  // The count tells a reported failure from a callback that never came, as succeeded is false in
  // both cases.
  struct SubscriptionResult {
    int calls = 0;
    bool succeeded = false;
  };
  SubscriptionResult subscribe(const std::shared_ptr<Match>& match, bool on) {
    SubscriptionResult r;
    auto record = [&r](bool ok) {
      ++r.calls;
      r.succeeded = ok;
    };
    if (on) {
      Match::subscribeToMatch(match, record);
    } else {
      Match::unsubscribeToMatch(match, record);
    }
    // record writes to the local r, so the pending work has to finish before r is returned.
    platform::RunLoop::main().runUntilIdle();
    return r;
  }

  // The order of these members matters: repository_ needs the path from dir_, and scoped_ needs
  // repository_. Destruction runs the other way, so scoped_ goes first and the directory outlives
  // the fixture's hold on the repository.
  platform::ScopedSimulatedTime time_;
  testing_support::TempDir dir_;
  std::shared_ptr<DataRepository> repository_ = openRepository(dir_.file("database.sqlite"));
  ScopedDataRepository scoped_{repository_};
};

TEST_F(EntitiesTest, ARepliedMatchOverwritesWhatItCarriesAndResetsAMissingState) {
  auto match = build<Match>(R"({"id": 1234, "name": "A - B", "vid": "v1,v2", "matchTime": "2015-06-01 20:30:00",
      "eventId": 7, "matchState": 1, "isVs": 1, "gameSType": "nba", "liveId": "l1",
      "liveInfo": {"flv_1000": "HD"}, "groups": "G", "matchPic": null})");
  ASSERT_TRUE(match);
  // Ids that arrive as JSON numbers are kept as text.
  EXPECT_EQ(match->matchId(), "1234");
  EXPECT_EQ(match->eventId(), "7");
  EXPECT_EQ(match->matchStateValue(), 1);
  EXPECT_EQ(match->liveIds(), "l1");
  EXPECT_EQ(match->liveinfo(), json(R"({"flv_1000": "HD"})"));
  EXPECT_EQ(match->matchPic(), std::nullopt);

  // The same id again: the one match is updated.
  auto again = build<Match>(R"({"id": 1234, "vid": "v3"})");
  EXPECT_EQ(again, match);
  EXPECT_EQ(again->vid(), "v3");
  EXPECT_EQ(again->name(), "A - B");             // missing: kept
  EXPECT_EQ(again->isVsValue(), 1);              // missing: kept
  EXPECT_EQ(again->matchStateValue(), 0);        // missing state: not started
  EXPECT_EQ(again->liveinfo(), json(R"({"flv_1000": "HD"})"));
  // A count of 1 also shows that the second reply did not leave another record with the same id.
  EXPECT_EQ(Match::matchesWithStatus(0)->size(), 1u);

  // Anything but a dictionary builds nothing.
  EXPECT_EQ(build<Match>("[1, 2]"), nullptr);
  EXPECT_EQ(build<Match>("null"), nullptr);
}

TEST_F(EntitiesTest, TeamsAreMadeByTheFirstNonEmptyListAndOnlyUpdatedByIdAfterwards) {
  // The empty away list does not count as the list that makes the teams, so a later reply can
  // still create them.
  auto match = build<Match>(R"({"id": 1, "awayTeam": [],
      "homeTeam": [{"id": 10, "name": "A", "imageUrl": "http://p/a.png", "score": 2},
                   {"id": 11, "name": "B", "vxId": "5x", "support": 9}]})");
  EXPECT_TRUE(match->awayTeams().empty());
  auto home = match->homeTeams();
  ASSERT_EQ(home.size(), 2u);
  EXPECT_EQ(home[0]->teamId(), "10");
  EXPECT_TRUE(home[0]->isHomeValue());
  EXPECT_EQ(home[0]->imageUrl(), "http://p/a/11_100_100.png");
  EXPECT_EQ(home[0]->scoreValue(), 2);
  EXPECT_EQ(home[1]->imageUrl(), std::nullopt);  // none on creation
  // Only the leading digits count, so "5x" reads as 5.
  EXPECT_EQ(home[1]->vxIdValue(), 5);
  EXPECT_EQ(home[1]->supportValue(), 9);

  // Id 11 is known and gets updated, id 12 is not and is ignored. An "awayTeam" that is no list
  // changes nothing.
  build<Match>(R"({"id": 1, "homeTeam": [{"id": 11, "score": 3, "name": "B2"}, {"id": 12, "name": "C"}],
      "awayTeam": "not a list"})");
  home = match->homeTeams();
  ASSERT_EQ(home.size(), 2u);  // C is not added, A stays
  EXPECT_EQ(home[0]->name(), "A");
  EXPECT_EQ(home[1]->name(), "B2");
  EXPECT_EQ(home[1]->scoreValue(), 3);
  EXPECT_EQ(home[1]->supportValue(), 9);  // missing: kept
  EXPECT_TRUE(match->awayTeams().empty());

  // The first non-empty away list makes the away teams.
  build<Match>(R"({"id": 1, "awayTeam": [{"id": 20}]})");
  ASSERT_EQ(match->awayTeams().size(), 1u);
  EXPECT_FALSE(match->awayTeams()[0]->isHomeValue());
}

TEST_F(EntitiesTest, AValidMatchHasBalancedTeamsOrAPicture) {
  // With isVs 1 the team counts decide: 1 against 1 passes, while 2 against 1 and 1 against 0 do
  // not. With isVs 0 a picture is needed, and one made of white space does not count. Row 8 has 0
  // teams on both sides, so equal counts are not enough, and its picture does not help. Row 6
  // carries both teams and a picture.
  struct Row {
    const char* reply;
    bool valid;
  } rows[] = {
      {R"({"id": 1, "isVs": 1, "homeTeam": [{"id": 1}], "awayTeam": [{"id": 2}]})", true},
      {R"({"id": 2, "isVs": 1, "homeTeam": [{"id": 1}, {"id": 3}], "awayTeam": [{"id": 2}]})", false},
      {R"({"id": 3, "isVs": 1, "homeTeam": [{"id": 1}]})", false},
      {R"({"id": 4, "isVs": 0, "matchPic": " \n\t"})", false},
      {R"({"id": 5, "isVs": 0, "matchPic": "http://p/x.jpg"})", true},
      {R"({"id": 6, "isVs": 2, "matchPic": "x", "homeTeam": [{"id": 1}], "awayTeam": [{"id": 2}]})", true},
      // A JSON true is 1, as the reply records read it: a match with teams.
      {R"({"id": 7, "isVs": true, "homeTeam": [{"id": 1}], "awayTeam": [{"id": 2}]})", true},
      {R"({"id": 8, "isVs": true, "matchPic": "x"})", false},
      {R"({"id": 9, "isVs": false, "matchPic": "x"})", true},
  };
  // Each row has its own match id; with a shared id, fields missing from one reply would keep the
  // values of the row before.
  for (const auto& row : rows) {
    EXPECT_EQ(build<Match>(row.reply)->isValidMatch(), row.valid) << row.reply;
  }
}

TEST_F(EntitiesTest, ASubscriptionIsListedAtOnceAndIsInTheStoreFileWhenReportedDone) {
  build<Match>(R"({"id": 77, "name": "M"})");
  EXPECT_EQ(Match::loadSubscribedMatches(), std::nullopt);  // none, not an empty list

  auto match = mainMatch("77");
  ASSERT_TRUE(match);
  std::vector<Value> seen;
  // The callback holds a reference to the local seen, so the observer is removed before the test
  // ends.
  match->addObserver(this, "isSubscribe", [&](const std::string&, const Value& v) { seen.push_back(v); });
  int calls = 0;
  bool succeeded = false;
  Match::subscribeToMatch(match, [&](bool ok) {
    ++calls;
    succeeded = ok;
    // Reported done: the flag is in the file.
    auto other = openRepository(dir_.file("database.sqlite"));
    auto stored = Match::findObjectWithID("77", other->mainObjectContext(), nullptr);
    // ASSERT_TRUE leaves only this callback and not the test, so calls and succeeded are set
    // before it.
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->isSubscribeValue());
  });
  auto listed = Match::loadSubscribedMatches();  // before the chain has finished
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], match);
  // Exactly one notification is expected, and it comes before the loop has run.
  EXPECT_EQ(seen, std::vector<Value>{Value(true)});
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(succeeded);

  auto off = subscribe(match, false);
  EXPECT_EQ(off.calls, 1);
  EXPECT_TRUE(off.succeeded);
  EXPECT_EQ(Match::loadSubscribedMatches(), std::nullopt);
  match->removeObserver(this);
}

TEST_F(EntitiesTest, AFailedSaveChainReportsNoAndLeavesTheFlagAsItWas) {
  build<Match>(R"({"id": 5})");
  auto match = mainMatch("5");
  // Both rounds use the same match, so the second one relies on the first having left the flag
  // off.
  for (const bool failMain : {false, true}) {
    SCOPED_TRACE(failMain ? "main save fails" : "private save fails");
    if (failMain) {
      main()->failNextSave(Error("test.main", 2));
    } else {
      background()->failNextSave(Error("test.private", 1));
      // The subscription is made on the main context's object, so match 6 gives the private
      // context a pending change of its own.
      background()->performBlockAndWait([&] { Match::managedObjectWithMetadata(json(R"({"id": 6})"), background()); });
    }
    auto r = subscribe(match, true);
    EXPECT_EQ(r.calls, 1);
    EXPECT_FALSE(r.succeeded);
    EXPECT_FALSE(match->isSubscribeValue());
    EXPECT_EQ(Match::loadSubscribedMatches(), std::nullopt);
    // A new repository reads the file itself, which shows that the flag was not written and then
    // only reset in memory.
    auto stored = Match::findObjectWithID("5", openRepository(dir_.file("database.sqlite"))->mainObjectContext(), nullptr);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->isSubscribeValue());
  }
  // Without a match or a store the answer is no as well.
  EXPECT_FALSE(subscribe(nullptr, true).succeeded);
}

TEST_F(EntitiesTest, AnArticleIsStoredOnceWithItsImagesInOrder) {
  // The third image entry is the number 7 and not a dictionary; it is skipped, which leaves two
  // images.
  auto news = build<News>(R"({"id": 900, "title": "T", "context": "body", "type": 2, "origUrl": "http://o",
      "pubPlat": "web", "level": 3, "vid": "v", "createTime": "2015-06-01 20:30:00",
      "images": [{"title": "a", "imgPathWeb": "http://p/a.jpg", "showOrder": 3, "isCover": true},
                 {"title": "b", "imgPathWeb": "http://p/b"}, 7]})");
  ASSERT_TRUE(news);
  EXPECT_EQ(news->newsId(), "900");
  EXPECT_EQ(news->content(), "body");
  EXPECT_EQ(news->originalUril(), "http://o");
  EXPECT_EQ(news->level(), "3");
  EXPECT_EQ(news->kindValue(), 2);
  // 20:30 in GMT+8 is 12:30 UTC.
  EXPECT_EQ(news->createTime(), platform::Date::fromTimeIntervalSince1970(1433161800));
  auto images = news->imageDescriptors();
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0]->title(), "a");
  EXPECT_EQ(images[0]->imageUrl(), "http://p/a/11_100_100.jpg");
  EXPECT_EQ(images[0]->showOrder(), "3");
  EXPECT_EQ(images[0]->isCover(), "1");
  // An address without an extension gets ".jpg" after the inserted part.
  EXPECT_EQ(images[1]->imageUrl(), "http://p/b/11_100_100.jpg");
  // A missing order is kept as the text "(null)" and not as no value, so comparing with nullopt
  // would not detect it.
  EXPECT_EQ(images[1]->showOrder(), "(null)");

  // A known article is returned as it is: neither the new title nor the empty image list is
  // applied.
  auto again = build<News>(R"({"id": 900, "title": "changed", "images": []})");
  EXPECT_EQ(again, news);
  EXPECT_EQ(again->title(), "T");
  EXPECT_EQ(again->imageDescriptors().size(), 2u);
}

TEST_F(EntitiesTest, AListEntryFollowsEveryReplyThatCarriesIt) {
  auto d = build<NewsDescriptor>(R"({"id": 31, "nameCn": "N", "type": 4, "createTime": "2015-06-01 20:30:00",
      "imageUrl": {"960*540": "http://p/l.jpg", "400*300": "http://p/s.jpg"}})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->largeImageURL(), "http://p/l.jpg");  // not rewritten
  EXPECT_EQ(d->smallImageURL(), "http://p/s.jpg");
  EXPECT_EQ(d->kindValue(), 4);
  EXPECT_TRUE(d->createTime());

  // Here "imageUrl" is a text and not a dictionary of sizes, so both addresses stay, unlike the
  // title, date and kind, which do not survive this reply.
  auto again = build<NewsDescriptor>(R"({"id": 31, "createTime": "2015-06-01", "imageUrl": "x"})");
  EXPECT_EQ(again, d);
  EXPECT_EQ(d->title(), std::nullopt);  // a missing "nameCn" clears the title
  EXPECT_EQ(d->largeImageURL(), "http://p/l.jpg");
  EXPECT_EQ(d->createTime(), std::nullopt);  // no seconds: no date
  EXPECT_EQ(d->kindValue(), 0);
}

TEST_F(EntitiesTest, MenusBuildTheirTreeAndAReceivedListReplacesTheSubmenus) {
  auto root = build<MenuItem>(R"({"id": 3, "type": 2, "name": "足球", "level": 1, "parentId": 0, "channelType": 4,
      "submenus": [{"id": 31, "type": 2, "level": 2, "name": "英超",
                    "submenus": [{"id": 311, "type": 2, "level": 3, "name": "第一轮"}]},
                   {"id": 32, "type": 2, "level": 2, "name": "西甲"}]})");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->menuTypeValue(), 2);
  EXPECT_EQ(root->channelTypeValue(), 4);
  auto subs = root->submenuItems();
  ASSERT_EQ(subs.size(), 2u);
  ASSERT_EQ(subs[0]->submenuItems().size(), 1u);
  EXPECT_EQ(subs[0]->submenuItems()[0]->name(), "第一轮");

  // The same menu again, with one submenu renamed and one gone: found by
  // (type, id, level), one set of submenus, the known one reused.
  auto again = build<MenuItem>(R"({"id": 3, "type": 2, "name": "足球", "level": 1,
      "submenus": [{"id": 31, "type": 2, "level": 2, "name": "英超联赛"}]})");
  EXPECT_EQ(again, root);
  auto now = root->submenuItems();
  ASSERT_EQ(now.size(), 1u);
  // Comparing the pointers shows that submenu 31 was updated in place and not made anew with the
  // same id.
  EXPECT_EQ(now[0], subs[0]);
  EXPECT_EQ(now[0]->name(), "英超联赛");
  EXPECT_EQ(root->channelType(), std::nullopt);  // missing: no value

  // The order indexes run against the ids: 0, 1, 2 belong to ids 3, 2, 1. Sorting by id would give
  // "b", "a", "足球", so the expected list proves that the index decides.
  build<MenuItem>(R"({"id": 1, "type": 2, "level": 1, "name": "b"})")->setOrderIndexValue(2);
  build<MenuItem>(R"({"id": 2, "type": 2, "level": 1, "name": "a"})")->setOrderIndexValue(1);
  build<MenuItem>(R"({"id": 4, "type": 1, "level": 1, "name": "other tab"})");
  root->setOrderIndexValue(0);
  // The indexes were set after build had saved, so they need a save of their own before the main
  // context is asked.
  save();
  // Menu 31 also has type 2 but is on level 2, so it must not appear; menu 4 is left out by its
  // type.
  auto roots = MenuItem::fetchRootMenusWithType(2, main(), nullptr);
  ASSERT_TRUE(roots);
  std::vector<std::string> names;
  for (const auto& m : *roots) names.push_back(m->name().value_or(""));
  EXPECT_EQ(names, (std::vector<std::string>{"足球", "a", "b"}));
  // An unknown type gives an empty list, whereas loadSubscribedMatches answers with no value when
  // it finds none.
  EXPECT_EQ(MenuItem::fetchRootMenusWithType(9, main(), nullptr)->size(), 0u);
}

}  // namespace

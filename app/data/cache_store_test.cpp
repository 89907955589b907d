/*
 * Exercises the cache store from the JSON transformer up to whole save chains on a real store
 * file. Most tests insert objects in the repository's private context, start a chain with
 * saveContext, drain the main loop and then look the objects up in the main context. Calling
 * open() again puts a new repository on the same file, which shows what was really written and not
 * just held in memory. Failures are injected for one save at a time, and the recorded completion
 * tells how often, with what error and on which thread the handler ran.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "app/data/cache_store_entities.h"
#include "app/data/data_repository.h"
#include "app/data/dictionary_transformer.h"
#include "app/data/sync_object_support.h"
#include "platform/foundation/files.h"
#include "platform/foundation/notification_center.h"
#include "platform/runloop/dispatch_queue.h"
#include "platform/runloop/run_loop.h"
#include "platform/store/fetch_request.h"
#include "testing/temp_dir.h"

namespace {

using platform::Error;
using platform::Value;

// Counts the calls instead of setting a flag, so that a handler that runs twice is caught as well
// as one that never runs. The other two fields describe the latest call.
struct Completion {
  int calls = 0;
  std::optional<Error> error;
  bool onMainLoop = false;
};

// The handler keeps a reference to c, so c must stay in place until the main loop has delivered
// the answer.
DataRepository::CompletionHandler recorder(Completion& c) {
  return [&c](const std::optional<Error>& error) {
    ++c.calls;
    c.error = error;
    c.onMainLoop = platform::RunLoop::main().isCurrent();
  };
}

// A repository on a store file in a fresh directory, with the main loop on
// simulated time.
class CacheStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  // Also used in the middle of tests: the old repository is replaced, so later lookups start from
  // the file. Contexts and objects fetched earlier belong to the old repository; main() and
  // background() give the new ones.
  void open() {
    repository_ = std::make_shared<DataRepository>();
    repository_->setupWithPersistentStoreURL("file://" + storePath());
  }

  std::string storePath() const { return dir_.file("database.sqlite"); }
  std::shared_ptr<platform::ManagedObjectContext> main() { return repository_->mainObjectContext(); }
  std::shared_ptr<platform::ManagedObjectContext> background() { return repository_->backroundManagedObjectContext(); }

  // Runs the chain and the main loop until it is done.
  Completion saveChain() {
    // The handler refers to this local, so the loop has to be drained before it is returned.
    Completion c;
    repository_->saveContext(background(), recorder(c));
    platform::RunLoop::main().runUntilIdle();
    return c;
  }

  std::shared_ptr<_Match> findMatch(const std::shared_ptr<platform::ManagedObjectContext>& context,
                                    const std::string& id) {
    // No error is collected here, so a failed fetch and a missing match both come back as null.
    return findObjectWithIdentifier<_Match>("SELF.matchId == %@", id, context, nullptr);
  }

  // Members are destroyed in reverse order: the repository goes first, then the directory that
  // holds its file, and the simulated clock last.
  platform::ScopedSimulatedTime time_;
  testing_support::TempDir dir_;
  std::shared_ptr<DataRepository> repository_;
};

TEST(DictionaryTransformerTest, StoresJsonObjectsAsCompactJsonAndNothingElse) {
  DictionaryTransformer::registerTransformer();
  auto registered = platform::ValueTransformer::valueTransformerForName("NSDictionaryTransformer");
  ASSERT_TRUE(std::dynamic_pointer_cast<DictionaryTransformer>(registered));
  EXPECT_EQ(registered->transformedValueClass(), "dictionary");
  EXPECT_TRUE(registered->allowsReverseTransformation());

  DictionaryTransformer t;
  struct Row {
    const char* json;  // the value, as JSON text
    std::optional<std::string> stored;
  };
  // The first row shows the stored form: spaces are gone, ids comes before url although the input
  // has them the other way round, and non-ASCII text stays as it is. Only objects and arrays are
  // stored at the top level; a bare text, number or null gives no data.
  const Row rows[] = {
      {R"({"flv_1000": {"url": "http://a/b", "ids": [1, 2.5, true, null]}, "名": "值"})",
       R"({"flv_1000":{"ids":[1,2.5,true,null],"url":"http://a/b"},"名":"值"})"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"("just text")", std::nullopt},
      {"42", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& row : rows) {
    auto value = Value::parseJson(row.json);
    ASSERT_TRUE(value) << row.json;
    const auto stored = t.transformedValue(*value);
    EXPECT_EQ(stored, row.stored) << row.json;
    if (stored) {
      EXPECT_EQ(t.reverseTransformedValue(stored), *value) << row.json;
    }
  }
  EXPECT_EQ(t.transformedValue(Value()), std::nullopt);
  // NaN has no JSON form. One such member makes the whole object unstorable; it is not left out or
  // replaced by null.
  Value nan = Value::object();
  nan.set("x", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(t.transformedValue(nan), std::nullopt);
  Value badText = Value::array();
  // These two bytes are not valid UTF-8, so the array that holds them is refused as well.
  badText.append(std::string("\xff\xfe"));
  EXPECT_EQ(t.transformedValue(badText), std::nullopt);

  // Reading back must give an absent value, not an error, for missing data, broken text and bare
  // scalars. The last entry is well-formed JSON, 300 arrays inside each other, so it is refused
  // for its depth.
  for (const std::optional<std::string>& data : {std::optional<std::string>(), std::optional<std::string>("{broken"),
                                                 std::optional<std::string>("\"text\""),
                                                 std::optional<std::string>("7"),
                                                 std::optional<std::string>(std::string(300, '[') +
                                                                            std::string(300, ']'))}) {
    EXPECT_TRUE(t.reverseTransformedValue(data).isAbsent()) << data.value_or("(none)");
  }
}

TEST_F(CacheStoreTest, TheChainTakesOnlyThePrivateContext) {
  // This context has a private queue and the main context as its parent, so its kind cannot be the
  // reason for the refusal: the chain accepts only the repository's own private context.
  auto other = platform::ManagedObjectContext::create(platform::ManagedObjectContextConcurrencyType::PrivateQueue);
  other->setParentContext(main());
  _Match::insertInManagedObjectContext(main())->setMatchId("in main");
  Completion c;
  for (const auto& context : {main(), other, std::shared_ptr<platform::ManagedObjectContext>()}) {
    repository_->saveContext(context, recorder(c));
  }
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(c.calls, 0);
  EXPECT_TRUE(main()->hasChanges());  // nothing was saved

  DataRepository unset;  // before set-up there is nothing to save
  unset.saveContext(background(), recorder(c));
  EXPECT_EQ(c.calls, 0);
  EXPECT_EQ(unset.mainObjectContext(), nullptr);
}

TEST_F(CacheStoreTest, AChainCompletesOnceOnTheMainLoopAfterTheWrite) {
  // A chain with nothing to save still has to answer its caller.
  Completion empty;
  repository_->saveContext(background(), recorder(empty));
  EXPECT_EQ(empty.calls, 0);  // the main save runs on a later turn
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(empty.calls, 1);
  EXPECT_FALSE(empty.error);
  EXPECT_TRUE(empty.onMainLoop);

  // An object inserted in the private context is found in the main one by
  // its identifier once the handler has run, and in the file afterwards.
  MatchID id;
  // Work on the private context goes through its own executor. The identifier is taken before the
  // save and must still name the same object afterwards, both in the main context and after the
  // store is reopened.
  background()->performBlockAndWait([&] {
    auto match = _Match::insertInManagedObjectContext(background());
    match->setMatchId("1234");
    id = match->objectID();
  });
  Completion c = saveChain();
  EXPECT_EQ(c.calls, 1);
  EXPECT_FALSE(c.error);
  auto inMain = std::dynamic_pointer_cast<_Match>(main()->objectWithID(id));
  ASSERT_TRUE(inMain);
  EXPECT_EQ(inMain->matchId(), "1234");
  EXPECT_FALSE(main()->hasChanges());

  // Several requests: one completion each.
  std::vector<Completion> many(3);
  for (auto& m : many) {
    background()->performBlockAndWait([&] { _Match::insertInManagedObjectContext(background()); });
    // The loop is not run between requests, so three chains are pending together and must not be
    // merged into one answer.
    repository_->saveContext(background(), recorder(m));
  }
  platform::RunLoop::main().runUntilIdle();
  for (const auto& m : many) EXPECT_EQ(m.calls, 1);

  open();
  EXPECT_EQ(findMatch(main(), "1234")->objectID(), id);
}

// A private save that fails is answered once, with its error: before
// saveContext returns when a reply handler calls it on the store executor,
// on the main loop when the main loop calls it (it never waits for the
// executor). Either way the main context is saved all the same.
TEST_F(CacheStoreTest, APrivateFailureIsReportedOnceAndTheMainContextIsStillSaved) {
  for (const bool onTheExecutor : {true, false}) {
    SCOPED_TRACE(onTheExecutor ? "on the store executor" : "on the main loop");
    // Both passes use the same file, so each needs its own identifier; otherwise the second could
    // pass by finding the row written by the first.
    const std::string made = onTheExecutor ? "made in main" : "made in main later";
    // Gives the main context an unsaved change of its own, which must reach the file although the
    // private save fails.
    _Match::insertInManagedObjectContext(main())->setMatchId(made);
    background()->performBlockAndWait([&] { _Match::insertInManagedObjectContext(background())->setMatchId("lost"); });
    background()->failNextSave(Error("test.private", 1));
    Completion c;
    if (onTheExecutor) {
      background()->performBlockAndWait([&] { repository_->saveContext(background(), recorder(c)); });
      EXPECT_EQ(c.calls, 1);  // before saveContext returned
    } else {
      repository_->saveContext(background(), recorder(c));
      // A caller on the main loop gets its answer on a later turn, so nothing has arrived yet.
      EXPECT_EQ(c.calls, 0);
    }
    platform::RunLoop::main().runUntilIdle();
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.error, Error("test.private", 1));
    // The handler runs where the failure is reported: on the executor in the first pass, on the
    // main loop in the second.
    EXPECT_EQ(c.onMainLoop, !onTheExecutor);

    EXPECT_FALSE(background()->hasChanges());  // rolled back
    EXPECT_EQ(findMatch(background(), "lost"), nullptr);
    EXPECT_FALSE(main()->hasChanges());  // saved all the same
    open();
    EXPECT_TRUE(findMatch(main(), made));
    EXPECT_EQ(findMatch(main(), "lost"), nullptr);
  }
}

TEST_F(CacheStoreTest, AMainFailureIsReportedOnceAndDropsTheMainContextsChanges) {
  background()->performBlockAndWait([&] { _Match::insertInManagedObjectContext(background())->setMatchId("m"); });
  // The private save succeeds and hands the match to the main context, whose own save then fails.
  // The match is dropped there too, so neither memory nor the reopened file has it.
  main()->failNextSave(Error("test.main", 2));
  Completion c = saveChain();
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.error, Error("test.main", 2));
  EXPECT_TRUE(c.onMainLoop);
  EXPECT_FALSE(main()->hasChanges());
  EXPECT_EQ(findMatch(main(), "m"), nullptr);
  open();
  EXPECT_EQ(findMatch(main(), "m"), nullptr);
}

TEST_F(CacheStoreTest, AFailedIdentifierRequestDoesNotStopTheSave) {
  background()->performBlockAndWait([&] { _Match::insertInManagedObjectContext(background())->setMatchId("m"); });
  // Failing to get permanent identifiers is not passed to the handler: the chain goes on, answers
  // without an error and the match arrives.
  background()->failNextObtainPermanentIDs(Error("test.ids", 3));
  Completion c = saveChain();
  EXPECT_EQ(c.calls, 1);
  EXPECT_FALSE(c.error);
  EXPECT_TRUE(findMatch(main(), "m"));
}

TEST_F(CacheStoreTest, AStoreThatCannotBeOpenedIsReportedOnceAndTheApplicationGoesOn) {
  std::vector<std::shared_ptr<Error>> posted;
  std::vector<Value> userInfos;
  // Registered before any repository is set up, since the notice is posted while the store is
  // being opened.
  platform::NotificationCenter::defaultCenter().addObserver(
      this, kDataRepositorySavingFailureNotification, nullptr, [&](const platform::Notification& n) {
        posted.push_back(n.objectAs<Error>());
        userInfos.push_back(n.userInfo);
      });
  // A SQLite file starts with a fixed header text, so a file of 2048 bytes with value 1 cannot be
  // opened as one.
  testing_support::writeFile(dir_.file("damaged.sqlite"), std::string(2048, '\x01'));
  for (const std::string& path : {dir_.file("no/such/folder/database.sqlite"), dir_.file("damaged.sqlite")}) {
    // Cleared for each path, so that the count of one below belongs to this repository alone.
    posted.clear();
    userInfos.clear();
    DataRepository repository;
    repository.setupWithPersistentStoreURL(path);
    repository.persistentStoreCoordinator();  // asked again: no second attempt, no second notice
    ASSERT_EQ(posted.size(), 1u) << path;
    ASSERT_TRUE(posted[0]);
    // Both kinds of failure carry the same domain, code and texts. What the store itself reported
    // is found only under underlyingError.
    EXPECT_EQ(posted[0]->domain, "com.arenix.component.sportsservicer.coredata.crreationError");
    EXPECT_EQ(posted[0]->code, 9999);
    EXPECT_EQ(posted[0]->userInfo["description"], Value("Failed to initialize the application's saved data"));
    EXPECT_EQ(posted[0]->userInfo["failureReason"],
              Value("There was an error creating or loading the application's saved data."));
    EXPECT_EQ(posted[0]->userInfo["underlyingError"]["domain"], Value("platform.store"));
    EXPECT_EQ(userInfos[0], posted[0]->userInfo);
    // A damaged file gives way to a fresh store at its name (the table of
    // damaged files shows the rest); a missing folder leaves the store in
    // memory.
    const bool damaged = path == dir_.file("damaged.sqlite");
    EXPECT_EQ(repository.persistentStoreCoordinator()->persistentStores(),
              damaged ? std::vector<std::string>{path} : std::vector<std::string>{});

    // The chain still works, in memory.
    auto background = repository.backroundManagedObjectContext();
    background->performBlockAndWait([&] { _Match::insertInManagedObjectContext(background)->setMatchId("kept"); });
    Completion c;
    repository.saveContext(background, recorder(c));
    platform::RunLoop::main().runUntilIdle();
    EXPECT_EQ(c.calls, 1);
    EXPECT_FALSE(c.error);
    EXPECT_TRUE(findMatch(repository.mainObjectContext(), "kept"));
  }
  // The failed attempt must not have created the missing folders.
  EXPECT_FALSE(platform::fileExists(dir_.file("no")));
  // The observer refers to two locals of this test, so it has to go before they do.
  platform::NotificationCenter::defaultCenter().removeObserver(this);
}

TEST_F(CacheStoreTest, ALookupInsideOneReplyFindsAnObjectInsertedEarlierInTheSameContext) {
  background()->performBlockAndWait([&] {
    for (const char* id : {"7", "8", "7"}) {  // one reply naming match 7 twice
      // Nothing has been saved at this point, so the fetch must also see objects that exist only
      // in this context. Without that, the second 7 would insert a duplicate.
      auto match = findMatch(background(), id);
      if (!match) {
        match = _Match::insertInManagedObjectContext(background());
        match->setMatchId(id);
      }
      // Counts the visits, starting from the 0 that an unset state reads as: match 7 ends at 2 and
      // match 8 at 1.
      match->setMatchStateValue(match->matchStateValue() + 1);
    }
  });
  EXPECT_FALSE(saveChain().error);
  auto all = main()->executeFetchRequest(platform::FetchRequest("Match"));
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(findMatch(main(), "7")->matchStateValue(), 2);
  EXPECT_EQ(findMatch(main(), "8")->matchStateValue(), 1);
}

TEST_F(CacheStoreTest, IdentifiersWithQuotesAreStoredAndFoundLiterally) {
  // Each identifier would change the meaning of a query if it were pasted into the text. The
  // second, put between single quotes, would turn the condition into one that is true for every
  // row.
  const std::vector<std::string> ids = {"a'b", "' OR '1'='1", "\" OR \"\"=\"", "1; DROP TABLE \"Match\""};
  background()->performBlockAndWait([&] {
    for (const auto& id : ids) _Match::insertInManagedObjectContext(background())->setMatchId(id);
    // An ordinary row beside the odd ones, which a lookup that matched too much could return by
    // mistake.
    _Match::insertInManagedObjectContext(background())->setMatchId("1");
  });
  EXPECT_FALSE(saveChain().error);
  open();
  for (const auto& id : ids) {
    auto match = findMatch(main(), id);
    ASSERT_TRUE(match) << id;
    EXPECT_EQ(match->matchId(), id);
  }
  EXPECT_EQ(findMatch(main(), "1")->matchId(), "1");
  // Four odd identifiers and the plain one make five rows, so no text was run as a command.
  EXPECT_EQ(main()->executeFetchRequest(platform::FetchRequest("Match"))->size(), ids.size() + 1);

  Error error;
  // An attribute the entity does not have gives null and fills the error, so a caller who passes
  // one can tell this from no match.
  EXPECT_EQ(findObjectWithIdentifier("Match", "SELF.nothing == %@", "1", main(), &error), nullptr);
  EXPECT_EQ(error.domain, "platform.store");
  EXPECT_EQ(findObjectWithIdentifier("Match", "SELF.matchId == %@", "1", nullptr, nullptr), nullptr);
}

TEST_F(CacheStoreTest, EntitiesKeepTheirAttributesAndOrderedRelationshipsAcrossAReopen) {
  Value liveInfo = Value::object();
  liveInfo.set("flv_1000", "stream-1");
  background()->performBlockAndWait([&] {
    auto match = _Match::insertInManagedObjectContext(background());
    match->setMatchId("42");
    match->setLiveinfo(liveInfo);
    match->setIsVsValue(1);
    // Stores no value, which is different from false. After the reopen the optional accessor must
    // still be empty while the plain one reads false.
    match->setIsSubscribe(std::nullopt);
    auto team = [&](const char* id, bool home) {
      auto t = _Team::insertInManagedObjectContext(background());
      t->setTeamId(id);
      t->setIsHomeValue(home);
      return t;
    };
    match->addEmbeddedHomeTeamObject(team("B", true));
    match->addEmbeddedHomeTeamObject(team("A", true));
    // Inserting at index 1 of B A pushes A back. This order matches neither the insertion order
    // nor the alphabet, so it survives only if positions are stored.
    match->insertObjectInEmbeddedHomeTeamAtIndex(team("C", true), 1);  // B C A
    match->setEmbeddedAwayTeam(platform::OrderedSet<_Team>{team("Z", false)});

    auto news = _News::insertInManagedObjectContext(background());
    news->setNewsId("9");
    news->setCreateTime(platform::Date{1433190600.0});
    for (const char* title : {"second", "first"}) {
      auto image = _NewsImageDescriptor::insertInManagedObjectContext(background());
      image->setTitle(title);
      // Edits the list through the mutable set and puts each image in front, so the list ends in
      // the reverse of the loop's order.
      news->embeddedImageDescriptorsSet().insertObject(image, 0);  // first second
    }

    auto root = _MenuItem::insertInManagedObjectContext(background());
    root->setMenuID("1");
    root->setLevelValue(1);
    auto child = _MenuItem::insertInManagedObjectContext(background());
    child->setMenuID("2");
    auto grandchild = _MenuItem::insertInManagedObjectContext(background());
    grandchild->setMenuID("3");
    // Three levels of menus show that a relationship from an entity to itself is kept at depth.
    child->addSubmenusObject(grandchild);
    root->addSubmenusObject(child);

    auto descriptor = _NewsDescriptor::insertInManagedObjectContext(background());
    // The same identifier as the news item above, but in another entity, so a lookup must not mix
    // the two.
    descriptor->setNewsId("9");
    descriptor->setPageValue(3);
  });
  EXPECT_FALSE(saveChain().error);
  open();

  auto match = findMatch(main(), "42");
  ASSERT_TRUE(match);
  auto ids = [](const platform::OrderedSet<_Team>& teams) {
    std::vector<std::string> out;
    for (const auto& t : teams) out.push_back(t->teamId().value_or("-"));
    return out;
  };
  EXPECT_EQ(ids(match->embeddedHomeTeam()), (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(ids(match->embeddedAwayTeam()), std::vector<std::string>{"Z"});
  // The test never sets targetMatch; adding a team to the match's list fills the inverse side.
  EXPECT_EQ(match->embeddedHomeTeam()[0]->targetMatch(), match);
  EXPECT_TRUE(match->embeddedHomeTeam()[0]->isHomeValue());
  EXPECT_FALSE(match->embeddedAwayTeam()[0]->isHomeValue());
  EXPECT_EQ(match->liveinfo(), liveInfo);
  EXPECT_EQ(match->isVs(), 1);
  EXPECT_EQ(match->isSubscribe(), std::nullopt);
  EXPECT_FALSE(match->isSubscribeValue());
  // An attribute that was never set stays absent, and its plain accessor reads it as 0.
  EXPECT_EQ(match->matchState(), std::nullopt);
  EXPECT_EQ(match->matchStateValue(), 0);

  auto news = findObjectWithIdentifier<_News>("SELF.newsId == %@", "9", main(), nullptr);
  ASSERT_TRUE(news);
  EXPECT_EQ(news->createTime(), platform::Date{1433190600.0});
  std::vector<std::string> titles;
  for (const auto& image : news->embeddedImageDescriptors()) {
    titles.push_back(image->title().value_or("-"));
    EXPECT_EQ(image->targetNews(), news);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"first", "second"}));

  auto root = findObjectWithIdentifier<_MenuItem>("SELF.menuID == %@", "1", main(), nullptr);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->submenus().count(), 1u);
  ASSERT_EQ(root->submenus()[0]->submenus().count(), 1u);
  EXPECT_EQ(root->submenus()[0]->submenus()[0]->menuID(), "3");
  EXPECT_EQ(root->submenus()[0]->parentMenu(), root);
  EXPECT_EQ(findObjectWithIdentifier<_NewsDescriptor>("SELF.newsId == %@", "9", main(), nullptr)->pageValue(), 3);
}

TEST_F(CacheStoreTest, GeneratedOperationsEditOrderedListsAndScalars) {
  auto match = _Match::insertInManagedObjectContext(main());
  EXPECT_EQ(_Match::entityName(), "Match");
  EXPECT_EQ(_Match::entityInManagedObjectContext(main())->name(), "Match");
  EXPECT_EQ(_Match::keyPathsForValuesAffectingValueForKey("isSubscribeValue"), std::vector<std::string>{"isSubscribe"});
  EXPECT_TRUE(_Match::keyPathsForValuesAffectingValueForKey("name").empty());

  std::vector<Value> heard;
  // Observes the scalar key, which depends on isSubscribe. The two normal setters are heard; the
  // primitive one changes the value silently. That gives two notices, both true, although the
  // value was false in between.
  match->addObserver(this, "isSubscribeValue", [&](const std::string&, const Value& v) { heard.push_back(v); });
  match->setIsSubscribeValue(true);
  match->setPrimitiveIsSubscribeValue(false);
  EXPECT_FALSE(match->isSubscribeValue());
  match->setIsSubscribe(true);
  EXPECT_EQ(heard, (std::vector<Value>{Value(true), Value(true)}));
  match->removeObserver(this);

  auto menu = _MenuItem::insertInManagedObjectContext(main());
  menu->setMenuTypeValue(-2);
  EXPECT_EQ(menu->menuType(), -2);
  menu->setPrimitiveOrderIndexValue(7);
  EXPECT_EQ(menu->orderIndexValue(), 7);

  std::vector<std::shared_ptr<_Team>> t;
  for (int i = 0; i < 5; ++i) {
    t.push_back(_Team::insertInManagedObjectContext(main()));
    t.back()->setTeamId(std::to_string(i));
  }
  auto order = [&] {
    std::string s;
    for (const auto& team : match->embeddedAwayTeam()) s += *team->teamId();
    return s;
  };
  // The set keeps the first of two equal members, so 0, 1, 0 becomes 01.
  match->addEmbeddedAwayTeam(platform::OrderedSet<_Team>{t[0], t[1], t[0]});
  EXPECT_EQ(order(), "01");
  // The indexes count positions in the finished list: 2 goes to the front, giving 201, and 3 then
  // lands at position 3, giving 2013.
  match->insertEmbeddedAwayTeam({t[2], t[3]}, {0, 3});
  EXPECT_EQ(order(), "2013");
  // The team pushed out of position 1 loses its link back to the match, which is checked below.
  match->replaceObjectInEmbeddedAwayTeamAtIndex(1, t[4]);
  EXPECT_EQ(order(), "2413");
  EXPECT_EQ(t[0]->targetMatch(), nullptr);
  // The call is refused as a whole: t[0] is not put in either, and the list stays as it was.
  match->replaceEmbeddedAwayTeamAtIndexes({0, 3}, {t[0], t[2]});  // t[2] moves: refused
  EXPECT_EQ(order(), "2413");
  // Both indexes refer to the list before the call: 2413 loses 2 and 1, leaving 43. Removing them
  // one after the other would leave 41.
  match->removeEmbeddedAwayTeamAtIndexes({0, 2});
  EXPECT_EQ(order(), "43");
  match->removeObjectFromEmbeddedAwayTeamAtIndex(5);  // out of range: nothing
  match->removeEmbeddedAwayTeamObject(t[4]);
  // With 4 removed only 3 is left, and the mutable set appends 1 behind it, giving 31.
  match->embeddedAwayTeamSet().addObject(t[1]);
  EXPECT_EQ(order(), "31");
  match->removeEmbeddedAwayTeam(platform::OrderedSet<_Team>{t[1], t[3]});
  EXPECT_EQ(order(), "");
  EXPECT_EQ(t[3]->targetMatch(), nullptr);
}

TEST_F(CacheStoreTest, AHandWrittenClassTakesOverTheEntity) {
  struct Subclass : _Team {};
  // The registration belongs to the whole process, not to this repository, so it has to be undone
  // before other tests create teams.
  platform::registerManagedObjectClass("Team", [] { return std::make_shared<Subclass>(); });
  auto team = _Team::insertInManagedObjectContext(main());
  // A null factory brings back the generated class for later inserts; the team already made keeps
  // its type.
  platform::registerManagedObjectClass("Team", nullptr);
  EXPECT_TRUE(std::dynamic_pointer_cast<Subclass>(team));
  EXPECT_FALSE(std::dynamic_pointer_cast<Subclass>(_Team::insertInManagedObjectContext(main())));
  EXPECT_EQ(_Team::insertInManagedObjectContext(nullptr), nullptr);
}

// Exists only for the compile-time checks below. The signature of the static function is what
// makes the type conform, so its body can return null.
struct Conforming : _Match {
  static std::shared_ptr<Conforming> managedObjectWithMetadata(const Value&,
                                                               const std::shared_ptr<platform::ManagedObjectContext>&) {
    return nullptr;
  }
};
static_assert(conformsToSyncObjectSupport<Conforming>());
static_assert(!conformsToSyncObjectSupport<_NewsImageDescriptor>());

TEST_F(CacheStoreTest, ChainsFromTwoThreadsEachCompleteOnce) {
  // Reply handlers on the main thread and on a serial queue save at once.
  platform::DispatchQueue menus("test.menus");
  std::atomic<int> fromQueue{0};
  // A plain int is enough here: these requests are made on the main thread, and their answers
  // arrive on its loop, where the total is read.
  int fromMain = 0;
  for (int i = 0; i < 20; ++i) {
    // The index is copied because the block may run after the loop has moved on. The rest is
    // captured by reference and has to outlive every block and handler.
    menus.async([&, i] {
      background()->performBlockAndWait(
          [&] { _MenuItem::insertInManagedObjectContext(background())->setMenuID("q" + std::to_string(i)); });
      repository_->saveContext(background(), [&](const std::optional<Error>& e) {
        EXPECT_FALSE(e);
        ++fromQueue;
      });
    });
    background()->performBlockAndWait(
        [&] { _MenuItem::insertInManagedObjectContext(background())->setMenuID("m" + std::to_string(i)); });
    repository_->saveContext(background(), [&](const std::optional<Error>& e) {
      EXPECT_FALSE(e);
      ++fromMain;
    });
  }
  // Both totals are read straight after this call, so the test relies on it to see the queue's
  // chains through as well as the main thread's.
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(fromQueue.load(), 20);
  EXPECT_EQ(fromMain, 20);
  EXPECT_FALSE(main()->hasChanges());
  open();
  // The prefixes q and m keep the 20 menus of each side distinct; 40 rows mean that neither side's
  // chain lost the other's inserts.
  EXPECT_EQ(main()->executeFetchRequest(platform::FetchRequest("MenuItem"))->size(), 40u);
}

}  // namespace

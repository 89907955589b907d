#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/runloop/run_loop.h"
#include "platform/store/fetch_request.h"
#include "platform/store/managed_object.h"
#include "platform/store/managed_object_context.h"
#include "platform/store/persistent_store_coordinator.h"
#include "platform/store/store_error.h"
#include "platform/store/store_image.h"
#include "platform/store/store_look.h"
#include "platform/store/value_transformer.h"
#include "testing/other_user.h"
#include "testing/sqlite_pages.h"
#include "testing/store_lock.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

using Objects = std::vector<std::shared_ptr<ManagedObject>>;

// Where a test's child process has the store's folder.
enum class ChildMountKind { kNone, kReadOnly, kSmallDisk };

// Stores JSON objects and arrays as their text.
class TestJsonTransformer : public ValueTransformer {
 public:
  std::optional<std::string> transformedValue(const Value& value) const override {
    if (!value.isObject() && !value.isArray()) return std::nullopt;
    return value.toJson();
  }
  Value reverseTransformedValue(const std::optional<std::string>& data) const override {
    if (!data) return Value();
    auto v = Value::parseJson(*data);
    return v ? *v : Value();
  }
  std::string transformedValueClass() const override { return "dictionary"; }
};

std::shared_ptr<const ManagedObjectModel> testModel(const std::string& name = "TestModel") {
  ValueTransformer::setValueTransformer(std::make_shared<TestJsonTransformer>(), "TestJsonTransformer");
  Error error;
  auto model = ManagedObjectModel::build(
      name,
      {
          {"Item",
           "",
           {{"name", AttributeType::String, "", true},  // indexed: fetches by name take the lookup
            {"rank", AttributeType::Integer32, ""},
            {"small", AttributeType::Integer16, ""},
            {"flag", AttributeType::Boolean, ""},
            {"when", AttributeType::Date, ""},
            {"extra", AttributeType::Transformable, "TestJsonTransformer"}},
           {{"children", "Child", true, "owner"}},
           {}},
          {"Child", "", {{"label", AttributeType::String, ""}}, {{"owner", "Item", false, ""}}, {}},
      },
      &error);
  EXPECT_TRUE(model) << error.localizedDescription();
  return model;
}

std::vector<std::string> names(const std::optional<Objects>& objects, const std::string& key = "name") {
  std::vector<std::string> out;
  if (!objects) return {"<error>"};
  for (const auto& o : *objects) out.push_back(o->valueForKey(key).isAbsent() ? "-" : o->valueForKey(key).textForm());
  return out;
}

FetchRequest request(const std::string& entity, std::optional<Predicate> predicate = std::nullopt,
                     std::vector<SortDescriptor> sorts = {}) {
  FetchRequest r(entity);
  r.setPredicate(std::move(predicate));
  r.setSortDescriptors(std::move(sorts));
  return r;
}

// What lies beside a store file and goes with it: its journals, and the
// record of its last close.
std::vector<std::string> besideTheStore() {
  std::vector<std::string> suffixes = PersistentStoreCoordinator::companionSuffixes();
  suffixes.push_back(store_detail::lookedRecordPath(""));
  return suffixes;
}

// A store file with a main context on it and a private context below that.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  void open(const Value& options = Value()) {
    main_.reset();
    private_.reset();
    coordinator_ = std::make_shared<PersistentStoreCoordinator>(testModel());
    Error error;
    ASSERT_TRUE(coordinator_->addPersistentStoreWithType(kSQLiteStoreType, "", path(), options, &error))
        << error.localizedDescription();
    main_ = ManagedObjectContext::create(ManagedObjectContextConcurrencyType::MainQueue);
    main_->setPersistentStoreCoordinator(coordinator_);
    private_ = ManagedObjectContext::create(ManagedObjectContextConcurrencyType::PrivateQueue);
    private_->setParentContext(main_);
  }

  std::string path() const { return dir_.file("store.sqlite"); }

  // Whether the open looked at the store: with the look's bound at 0 s, a
  // look is cut short at once (not ended), or finds damage first.
  bool looked() const { return !coordinator_->lookEnded() || coordinator_->damage(); }

  void close() {
    main_.reset();
    private_.reset();
    coordinator_.reset();
  }

  // Closes the store and opens it again with the look an open makes of a
  // file changed since its close: the record of the close taken away.
  void reopenToBeLookedAt() {
    close();
    std::filesystem::remove(store_detail::lookedRecordPath(path()));
    open();
  }

  std::shared_ptr<ManagedObject> item(const std::shared_ptr<ManagedObjectContext>& context, const Value& name,
                                      const Value& rank = Value()) {
    auto o = context->insertNewObjectForEntityForName("Item");
    o->setValueForKey(name, "name");
    o->setValueForKey(rank, "rank");
    return o;
  }

  // A store made anew in an empty folder, open, with three items saved.
  void openAFreshStoreOfThreeItems() {
    close();
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    open();
    for (const char* name : {"a", "b", "c"}) item(main_, name, 1);
    ASSERT_TRUE(main_->save());
  }

  // Saves the private context, then the main one.
  void saveBoth() {
    Error error;
    ASSERT_TRUE(private_->save(&error)) << error.localizedDescription();
    ASSERT_TRUE(main_->save(&error)) << error.localizedDescription();
  }

  ScopedSimulatedTime time_;
  testing_support::TempDir dir_;
  std::shared_ptr<PersistentStoreCoordinator> coordinator_;
  std::shared_ptr<ManagedObjectContext> main_;
  std::shared_ptr<ManagedObjectContext> private_;
};

TEST(PredicateFormatTest, ReadsComparisonsJoinedByAnd) {
  struct Row {
    const char* format;
    std::vector<Value> arguments;
    size_t comparisons;  // 0: invalid
  };
  const Row rows[] = {
      {"SELF.matchId == %@", {Value("12")}, 1},
      {"SELF.menuType == %@ && SELF.level == 1", {Value("2")}, 2},
      {"SELF.menuType == %@ AND SELF.menuID == %@ AND SELF.level == %@", {Value("1"), Value("7"), Value(1)}, 3},
      {"a = 'it''s' and b >= -2.5 AND c != nil AND d <> \"x\"", {}, 0},  // '' is no escape: "s'" is left over
      {"a = 'it\\'s' and b >= -2.5 AND c != nil AND d <> \"x\"", {}, 4},
      {"flag == YES AND other =< 3 AND more => %d", {Value(4)}, 3},
      {"", {}, 0},
      {"SELF.a ==", {}, 0},
      {"a.b == 1", {}, 0},
      {"a == %@", {}, 0},
      {"a == 1", {Value(1)}, 0},
      {"a == 1 OR b == 2", {}, 0},
      {"a ~ 1", {}, 0},
      {"a == 'open", {}, 0},
      {"a == 12abc", {}, 0},
  };
  for (const auto& row : rows) {
    Predicate p = Predicate::predicateWithFormat(row.format, row.arguments);
    EXPECT_EQ(p.isValid(), row.comparisons > 0) << row.format << ": " << p.formatError();
    EXPECT_EQ(p.comparisons().size(), row.comparisons) << row.format;
  }
  Predicate p = Predicate::predicateWithFormat("SELF.name == %@ AND rank <= 3", {Value("x' OR '1'='1")});
  ASSERT_EQ(p.comparisons().size(), 2u);
  EXPECT_EQ(p.comparisons()[0].key, "name");
  EXPECT_EQ(p.comparisons()[0].value, Value("x' OR '1'='1"));
  EXPECT_EQ(p.comparisons()[1].op, ComparisonOperator::LessOrEqual);
  EXPECT_EQ(p.comparisons()[1].value, Value(3));
}

TEST_F(StoreTest, PredicatesGiveTheSameAnswerOnSavedAndUnsavedObjects) {
  // Four ranked items and one without a rank or a flag.
  auto make = [&](const std::shared_ptr<ManagedObjectContext>& context) {
    const char* itemNames[] = {"a", "b", "c", "d"};
    for (int i = 0; i < 4; ++i) {
      auto o = item(context, itemNames[i], i + 1);
      o->setValueForKey(i % 2 == 0, "flag");
      o->setValueForKey(1000.0 + i, "when");
    }
    item(context, "e");
  };
  struct Row {
    const char* format;
    std::vector<Value> arguments;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"rank == 2", {}, {"b"}},
      {"rank == %@", {Value("2")}, {"b"}},  // text compared as a number
      {"rank == nil", {}, {"e"}},
      {"rank != nil", {}, {"a", "b", "c", "d"}},
      {"rank != 2", {}, {"a", "c", "d", "e"}},  // no value differs from 2
      {"rank < 3", {}, {"a", "b"}},
      {"rank <= 3 AND flag == YES", {}, {"a", "c"}},
      {"rank > 2", {}, {"c", "d"}},
      {"rank >= %@", {Value(nullptr)}, {}},  // nothing is greater than nil
      {"flag == NO", {}, {"b", "d"}},
      {"when >= 1001 AND when <= 1002.5", {}, {"b", "c"}},
      {"name > 'b' AND name < 'e'", {}, {"c", "d"}},
      {"name == %@", {Value(3)}, {}},
  };
  auto check = [&](const std::shared_ptr<ManagedObjectContext>& context, const std::string& state) {
    for (const auto& row : rows) {
      auto found = context->executeFetchRequest(
          request("Item", Predicate::predicateWithFormat(row.format, row.arguments), {{"name", true}}));
      EXPECT_EQ(names(found), row.expected) << row.format << " (" << state << ")";
    }
  };

  make(private_);
  check(private_, "unsaved in the private context");
  ASSERT_TRUE(private_->save());
  check(main_, "unsaved in the main context");
  check(private_, "saved into the main context");
  ASSERT_TRUE(main_->save());
  open();
  check(main_, "read from the file");
  check(private_, "read from the file through the main context");
}

TEST_F(StoreTest, FetchSeesTheContextsOwnUnsavedChanges) {
  private_->performBlockAndWait([&] {
    item(private_, "first");
    auto byName = [&](const char* name) {
      return private_->executeFetchRequest(request("Item", Predicate::predicateWithFormat("SELF.name == %@", {name})));
    };
    ASSERT_EQ(byName("first")->size(), 1u);
    (*byName("first"))[0]->setValueForKey("renamed", "name");
    EXPECT_TRUE(byName("first")->empty());
    EXPECT_EQ(byName("renamed")->size(), 1u);
  });
  // The main context sees nothing before the private one saves.
  EXPECT_TRUE(main_->executeFetchRequest(request("Item"))->empty());
  ASSERT_TRUE(private_->save());
  EXPECT_EQ(names(main_->executeFetchRequest(request("Item"))), std::vector<std::string>{"renamed"});

  // Renamed again in the main context after the file has the name: the
  // file's name finds it no more, the new one does, from both contexts.
  ASSERT_TRUE(main_->save());
  auto inMain = main_->executeFetchRequest(request("Item"));
  ASSERT_EQ(inMain->size(), 1u);
  (*inMain)[0]->setValueForKey("again", "name");
  for (const auto& context : {main_, private_}) {
    auto byName = [&](const char* name) {
      return context->executeFetchRequest(request("Item", Predicate::predicateWithFormat("name == %@", {name})));
    };
    EXPECT_TRUE(byName("renamed")->empty());
    EXPECT_EQ(byName("again")->size(), 1u);
  }
  main_->rollback();
  EXPECT_EQ(names(private_->executeFetchRequest(request("Item", Predicate::predicateWithFormat("name == 'renamed'")))),
            std::vector<std::string>{"renamed"});
}

// The main context's save runs on the store's thread while the main loop
// fetches (the application's save chain). A save that ends after the fetch
// read the file and before it looked at the context's own changes leaves the
// object in neither: the fetch asks again, so the object is found with what
// the save wrote, and the context keeps the value it was given.
TEST_F(StoreTest, AFetchMetByItsOwnContextsSaveFindsWhatTheSaveWrote) {
  // Every row read passes through the transformer of "extra": the moment
  // the fetch has the file's answer and has not yet looked at its own.
  class SaveMeanwhile : public TestJsonTransformer {
   public:
    Value reverseTransformedValue(const std::optional<std::string>& data) const override {
      if (std::this_thread::get_id() == fetching && armed.exchange(false)) std::thread(save).join();
      return TestJsonTransformer::reverseTransformedValue(data);
    }
    std::thread::id fetching;
    std::function<void()> save;
    mutable std::atomic<bool> armed{false};
  };
  auto o = item(main_, "watched", 1);
  ASSERT_TRUE(main_->save());
  o->setValueForKey(2, "rank");
  auto meanwhile = std::make_shared<SaveMeanwhile>();
  meanwhile->fetching = std::this_thread::get_id();
  bool saved = false;
  meanwhile->save = [&] { saved = main_->save(); };
  meanwhile->armed = true;
  ValueTransformer::setValueTransformer(meanwhile, "TestJsonTransformer");
  auto found = main_->executeFetchRequest(request("Item"));
  ValueTransformer::setValueTransformer(std::make_shared<TestJsonTransformer>(), "TestJsonTransformer");
  ASSERT_TRUE(saved);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0], o);
  EXPECT_EQ(o->valueForKey("rank"), Value(2));
  EXPECT_EQ(names(main_->executeFetchRequest(request("Item", Predicate::predicateWithFormat("rank == 2")))),
            std::vector<std::string>{"watched"});
}

TEST_F(StoreTest, SortsAndLimits) {
  item(main_, "b", 2);
  item(main_, "a", 2);
  item(main_, "c", 1);
  item(main_, Value(), 5);
  ASSERT_TRUE(main_->save());
  item(main_, "d", 1);  // unsaved, sorted with the rest

  EXPECT_EQ(names(main_->executeFetchRequest(request("Item", std::nullopt, {{"name", true}}))),
            (std::vector<std::string>{"-", "a", "b", "c", "d"}));
  EXPECT_EQ(names(main_->executeFetchRequest(request("Item", std::nullopt, {{"rank", false}, {"name", true}}))),
            (std::vector<std::string>{"-", "a", "b", "c", "d"}));
  EXPECT_EQ(names(main_->executeFetchRequest(request("Item", std::nullopt, {{"rank", true}, {"name", false}}))),
            (std::vector<std::string>{"d", "c", "b", "a", "-"}));
  auto limited = request("Item", std::nullopt, {{"name", false}});
  limited.setFetchLimit(2);
  EXPECT_EQ(names(main_->executeFetchRequest(limited)), (std::vector<std::string>{"d", "c"}));
  // Without sort descriptors: insertion order.
  EXPECT_EQ(names(main_->executeFetchRequest(request("Item"))), (std::vector<std::string>{"b", "a", "c", "-", "d"}));
}

TEST_F(StoreTest, BadRequestsFailWithAReason) {
  struct Row {
    FetchRequest request;
    StoreErrorCode code;
  };
  const Row rows[] = {
      {request("Nothing"), StoreErrorCode::NoSuchEntity},
      {request("Item", Predicate::predicateWithFormat("missing == 1")), StoreErrorCode::InvalidPredicate},
      {request("Item", Predicate::predicateWithFormat("name ==")), StoreErrorCode::InvalidPredicate},
      {request("Item", Predicate::predicateWithFormat("extra == 1")), StoreErrorCode::InvalidPredicate},
      {request("Item", Predicate::predicateWithFormat("name == %@", {Value::object()})),
       StoreErrorCode::InvalidPredicate},
      {request("Item", std::nullopt, {{"children", true}}), StoreErrorCode::InvalidSortKey},
  };
  for (const auto& row : rows) {
    Error error;
    EXPECT_FALSE(main_->executeFetchRequest(row.request, &error).has_value());
    EXPECT_EQ(error.domain, kStoreErrorDomain);
    EXPECT_EQ(error.code, static_cast<int64_t>(row.code)) << error.localizedDescription();
  }
}

TEST_F(StoreTest, ValuesWithQuotesAreStoredAndFoundLiterally) {
  const std::vector<std::string> tricky = {"O'Brien", "' OR '1'='1", "\"; DROP TABLE \"Item\"; --", "a%b_c\\",
                                           std::string("nul\0byte", 8)};
  for (const auto& text : tricky) item(private_, text);
  item(private_, "plain");
  saveBoth();
  open();
  for (const auto& text : tricky) {
    auto found = main_->executeFetchRequest(request("Item", Predicate::predicateWithFormat("name == %@", {text})));
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u) << text;
    EXPECT_EQ((*found)[0]->valueForKey("name"), Value(text));
  }
  EXPECT_EQ(main_->executeFetchRequest(request("Item"))->size(), tricky.size() + 1);
}

TEST_F(StoreTest, NumbersKeepNoValueApartFromZeroAndTakeTheAttributesType) {
  auto o = main_->insertNewObjectForEntityForName("Item");
  EXPECT_TRUE(o->valueForKey("rank").isAbsent());
  EXPECT_EQ(o->valueForKey("rankValue"), Value(0));
  EXPECT_EQ(o->valueForKey("flagValue"), Value(false));

  struct Row {
    const char* key;
    Value in;
    Value stored;
  };
  const Row rows[] = {
      {"name", Value(1234), Value("1234")},        {"name", Value(true), Value("1")},
      {"name", Value::object(), Value()},          {"rank", Value("12abc"), Value(12)},
      {"rank", Value(7.9), Value(7)},              {"rank", Value(5000000000LL), Value(2147483647)},
      {"small", Value(70000), Value(32767)},       {"flag", Value("YES"), Value(true)},
      {"flag", Value(0), Value(false)},            {"when", Value("1433160000.5"), Value(1433160000.5)},
      {"rank", Value(nullptr), Value()},           {"rank", Value(0), Value(0)},
  };
  for (const auto& row : rows) {
    o->setValueForKey(row.in, row.key);
    EXPECT_EQ(o->valueForKey(row.key), row.stored) << row.key << " " << row.in.toJson();
  }
  ASSERT_TRUE(main_->save());
  open();
  auto reread = main_->executeFetchRequest(request("Item"));
  ASSERT_EQ(reread->size(), 1u);
  EXPECT_EQ((*reread)[0]->valueForKey("rank"), Value(0));  // zero, not no value
  EXPECT_EQ((*reread)[0]->valueForKey("small"), Value(32767));
  EXPECT_EQ((*reread)[0]->valueForKey("when"), Value(1433160000.5));
}

TEST_F(StoreTest, TransformableAttributesGoThroughTheirTransformer) {
  Value dictionary = Value::object();
  dictionary.set("flv_1000", "http://x/y");
  auto o = item(main_, "t");
  o->setValueForKey(dictionary, "extra");
  auto text = item(main_, "u");
  text->setValueForKey("just text", "extra");  // the transformer stores no value for it
  ASSERT_TRUE(main_->save());
  open();
  auto found = main_->executeFetchRequest(request("Item", std::nullopt, {{"name", true}}));
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0]->valueForKey("extra"), dictionary);
  EXPECT_TRUE((*found)[1]->valueForKey("extra").isAbsent());
}

TEST_F(StoreTest, ScalarKeyObserversHearOfTheirAttribute) {
  auto o = item(main_, "x", 1);
  std::vector<std::pair<std::string, Value>> heard;
  o->addObserver(this, "rankValue", [&](const std::string& key, const Value& v) { heard.emplace_back(key, v); });
  o->setValueForKey(5, "rank");
  o->setPrimitiveValueForKey(6, "rank");  // silent
  o->setValueForKey(Value(), "rank");
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, Value>>{{"rankValue", Value(5)}, {"rankValue", Value(0)}}));
  EXPECT_EQ(ManagedObject::keyPathsForValuesAffectingValueForKey(*o->entity(), "rankValue"),
            std::vector<std::string>{"rank"});
  EXPECT_TRUE(ManagedObject::keyPathsForValuesAffectingValueForKey(*o->entity(), "nameValue").empty());
  o->removeObserver(this);
}

TEST_F(StoreTest, OrderedRelationshipsKeepTheirOrderAndInverse) {
  auto owner = item(private_, "owner");
  auto child = [&](const char* label) {
    auto c = private_->insertNewObjectForEntityForName("Child");
    c->setValueForKey(label, "label");
    return c;
  };
  auto c = child("c"), a = child("a"), b = child("b"), d = child("d"), e = child("e");
  std::vector<std::pair<KeyValueChange, IndexSet>> changes;
  owner->addOrderedChangeObserver(this, [&](const std::string& key, const OrderedChange& change) {
    EXPECT_EQ(key, "children");
    changes.emplace_back(change.kind, change.indexes);
  });

  ASSERT_TRUE(owner->setOrderedObjectsForRelationship({c, a, b, a, nullptr}, "children"));
  EXPECT_EQ(names(owner->orderedObjectsForRelationship("children"), "label"), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(a->objectForRelationship("owner"), owner);

  ASSERT_TRUE(owner->insertOrderedObjects({d, e}, {0, 2}, "children"));  // d c e a b
  EXPECT_FALSE(owner->insertOrderedObjects({a}, {0}, "children"));        // already there
  EXPECT_FALSE(owner->insertOrderedObjects({child("z")}, {9}, "children"));
  ASSERT_TRUE(owner->removeOrderedObjectsAtIndexes({1, 4}, "children"));  // d e a
  EXPECT_FALSE(owner->removeOrderedObjectsAtIndexes({3}, "children"));
  EXPECT_EQ(c->objectForRelationship("owner"), nullptr);
  ASSERT_TRUE(owner->replaceOrderedObjectsAtIndexes({2}, {b}, "children"));  // d e b
  EXPECT_FALSE(owner->replaceOrderedObjectsAtIndexes({0}, {e}, "children"));  // e stands at 1
  EXPECT_EQ(a->objectForRelationship("owner"), nullptr);
  EXPECT_EQ(b->objectForRelationship("owner"), owner);
  EXPECT_EQ(changes, (std::vector<std::pair<KeyValueChange, IndexSet>>{{KeyValueChange::Setting, {}},
                                                                         {KeyValueChange::Insertion, {0, 2}},
                                                                         {KeyValueChange::Removal, {1, 4}},
                                                                         {KeyValueChange::Replacement, {2}}}));
  owner->removeOrderedChangeObserver(this);

  // Objects of another entity or context do not join.
  EXPECT_FALSE(owner->insertOrderedObjects({item(private_, "not a child")}, {0}, "children"));
  EXPECT_FALSE(owner->insertOrderedObjects({main_->insertNewObjectForEntityForName("Child")}, {0}, "children"));
  main_->rollback();

  saveBoth();
  open();
  auto owners = main_->executeFetchRequest(request("Item", Predicate::predicateWithFormat("name == 'owner'")));
  ASSERT_EQ(owners->size(), 1u);
  auto reread = (*owners)[0]->orderedObjectsForRelationship("children");
  EXPECT_EQ(names(reread, "label"), (std::vector<std::string>{"d", "e", "b"}));
  EXPECT_EQ(reread[0]->objectForRelationship("owner"), (*owners)[0]);
}

TEST_F(StoreTest, ObjectsSavedFromThePrivateContextAreFoundByIdentifier) {
  ManagedObjectID id;
  private_->performBlockAndWait([&] {
    auto o = item(private_, "x", 1);
    id = o->objectID();
    EXPECT_FALSE(id.isTemporaryID());
    EXPECT_FALSE(id.isNull());
  });
  EXPECT_EQ(main_->objectWithID(id), nullptr);  // not pushed yet
  ASSERT_TRUE(private_->save());
  auto inMain = main_->objectWithID(id);
  ASSERT_TRUE(inMain);
  EXPECT_EQ(inMain->objectID(), id);
  EXPECT_EQ(inMain->valueForKey("name"), Value("x"));
  ASSERT_TRUE(main_->save());
  open();
  auto reopened = main_->objectWithID(id);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->valueForKey("name"), Value("x"));
  EXPECT_EQ(main_->objectWithID(ManagedObjectID("Item", 999)), nullptr);
  EXPECT_EQ(main_->objectWithID(ManagedObjectID("Nothing", 1)), nullptr);
}

TEST_F(StoreTest, APrivateSavePushesOnlyWhatChanged) {
  auto o = item(private_, "x", 1);
  saveBoth();
  auto inMain = main_->objectWithID(o->objectID());
  std::vector<Value> heard;
  inMain->addObserver(this, "name", [&](const std::string&, const Value& v) { heard.push_back(v); });

  inMain->setValueForKey(true, "flag");  // changed on the main side only
  heard.clear();
  o->setValueForKey("y", "name");
  ASSERT_TRUE(private_->save());
  EXPECT_EQ(inMain->valueForKey("flag"), Value(true));
  EXPECT_EQ(inMain->valueForKey("name"), Value("y"));
  EXPECT_TRUE(heard.empty());  // observers hear on the main loop's next turn
  RunLoop::main().runUntilIdle();
  EXPECT_EQ(heard, std::vector<Value>{Value("y")});
  inMain->removeObserver(this);

  // A fetch in the private context brings its unchanged copy up to date.
  ASSERT_TRUE(main_->save());
  EXPECT_TRUE(o->valueForKey("flag").isAbsent());
  auto fetched = private_->executeFetchRequest(request("Item", Predicate::predicateWithFormat("flag == YES")));
  ASSERT_EQ(fetched->size(), 1u);
  EXPECT_EQ((*fetched)[0], o);
  EXPECT_EQ(o->valueForKey("flag"), Value(true));
}

TEST_F(StoreTest, RollbackDropsInsertsAndRevertsChanges) {
  auto kept = item(private_, "kept", 1);
  saveBoth();
  auto added = item(private_, "added");
  kept->setValueForKey("changed", "name");
  std::vector<Value> heard;
  kept->addObserver(this, "name", [&](const std::string&, const Value& v) { heard.push_back(v); });
  EXPECT_TRUE(private_->hasChanges());
  EXPECT_EQ(private_->insertedObjects(), Objects{added});

  private_->rollback();
  EXPECT_FALSE(private_->hasChanges());
  EXPECT_EQ(kept->valueForKey("name"), Value("kept"));
  EXPECT_EQ(heard, std::vector<Value>{Value("kept")});
  EXPECT_EQ(added->managedObjectContext(), nullptr);
  EXPECT_EQ(names(private_->executeFetchRequest(request("Item"))), std::vector<std::string>{"kept"});
  kept->removeObserver(this);
}

TEST_F(StoreTest, InjectedFailuresAreReportedAndKeepTheChanges) {
  item(main_, "x");
  main_->failNextSave(Error("test", 42));
  Error error;
  EXPECT_FALSE(main_->save(&error));
  EXPECT_EQ(error, Error("test", 42));
  EXPECT_TRUE(main_->hasChanges());
  main_->failNextObtainPermanentIDs(Error("test", 43));
  EXPECT_FALSE(main_->obtainPermanentIDsForObjects(main_->insertedObjects(), &error));
  EXPECT_EQ(error.code, 43);
  EXPECT_TRUE(main_->obtainPermanentIDsForObjects(main_->insertedObjects(), &error));
  EXPECT_TRUE(main_->save(&error));
  EXPECT_FALSE(main_->hasChanges());
}

TEST_F(StoreTest, WillSaveIsPostedOnlyWhenThereIsSomethingToSave) {
  int posted = 0;
  NotificationCenter::defaultCenter().addObserver(this, kManagedObjectContextWillSaveNotification, main_.get(),
                                                  [&](const Notification& n) {
                                                    ++posted;
                                                    EXPECT_EQ(n.objectAs<ManagedObjectContext>(), main_);
                                                    EXPECT_EQ(main_->insertedObjects().size(), 1u);
                                                  });
  EXPECT_TRUE(main_->save());
  EXPECT_EQ(posted, 0);
  item(main_, "x");
  EXPECT_TRUE(main_->save());
  EXPECT_EQ(posted, 1);
  NotificationCenter::defaultCenter().removeObserver(this);
}

TEST_F(StoreTest, ASaveWritesEverythingOrNothing) {
  // A trigger in the file refuses one child, in the middle of the save.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON \"Child\" WHEN NEW.\"label\" = 'boom' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto owner = item(main_, "owner");
  auto boom = main_->insertNewObjectForEntityForName("Child");
  boom->setValueForKey("boom", "label");
  owner->setOrderedObjectsForRelationship({boom}, "children");
  Error error;
  EXPECT_FALSE(main_->save(&error));
  EXPECT_EQ(error.code, static_cast<int64_t>(StoreErrorCode::WriteFailed));
  EXPECT_TRUE(main_->hasChanges());

  auto other = ManagedObjectContext::create(ManagedObjectContextConcurrencyType::MainQueue);
  other->setPersistentStoreCoordinator(coordinator_);
  EXPECT_TRUE(other->executeFetchRequest(request("Item"))->empty());

  boom->setValueForKey("fine", "label");
  EXPECT_TRUE(main_->save(&error)) << error.localizedDescription();
  EXPECT_EQ(other->executeFetchRequest(request("Item"))->size(), 1u);
}

// A file that is not a sound store is refused as damaged (waiting does not
// mend it); a store that cannot be opened now (a missing folder, a lock
// another connection holds, no room to make it) or that holds something
// else is refused with its own code. Either way nothing at the path is
// changed and the coordinator runs on in memory.
TEST(StoreOpenTest, FilesThatCannotBeStoresAreRefusedAndTheStoreRunsInMemory) {
  ScopedSimulatedTime time;
  testing_support::TempDir dir;
  testing_support::writeFile(dir.file("garbage.sqlite"), std::string(4096, 'x'));
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("other.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    PersistentStoreCoordinator older(testModel("OlderModel"));
    ASSERT_TRUE(older.addPersistentStoreWithType(kSQLiteStoreType, "", dir.file("older.sqlite")));
    PersistentStoreCoordinator sound(testModel());
    ASSERT_TRUE(sound.addPersistentStoreWithType(kSQLiteStoreType, "", dir.file("sound.sqlite")));
    auto context = ManagedObjectContext::create(ManagedObjectContextConcurrencyType::MainQueue);
    context->setPersistentStoreCoordinator(std::shared_ptr<PersistentStoreCoordinator>(&sound, [](auto*) {}));
    context->insertNewObjectForEntityForName("Item")->setValueForKey("saved", "name");
    ASSERT_TRUE(context->save());
  }
  const std::string sound = testing_support::readFile(dir.file("sound.sqlite"));
  testing_support::writeFile(dir.file("cut.sqlite"), sound.substr(0, sound.size() / 2));
  // Refused as its mode says (the tests run as root, who may read it), and
  // refused by something the mode does not explain.
  testing_support::writeFile(dir.file("unreadable.sqlite"), sound);
  ASSERT_EQ(::chmod(dir.file("unreadable.sqlite").c_str(), 0200), 0);
  testing_support::writeFile(dir.file("refused.sqlite"), sound);
  testing_support::writeFile(dir.file("locked.sqlite"), sound);
  ASSERT_EQ(::mkfifo(dir.file("fifo.sqlite").c_str(), 0600), 0);
  bool fullDisk = false;
  setFileFaultForTesting([&](const std::string& path, FileOperation operation) {
    if (operation == FileOperation::kWrite) return fullDisk ? ENOSPC : 0;
    return path == dir.file("unreadable.sqlite") || path == dir.file("refused.sqlite") ? EACCES : 0;
  });
  // Another program holds the file alone for the whole open (its write
  // alone stops no read of the write-ahead log's store).
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("locked.sqlite").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
            SQLITE_OK);

  struct Row {
    std::string path;
    StoreErrorCode code;
    int sqliteCode = 0;  // the primary code SQLite gave, when it answered
    bool fullDisk = false;
  };
  const Row rows[] = {
      {dir.file("missing/folder/store.sqlite"), StoreErrorCode::CannotOpen, SQLITE_CANTOPEN},
      {dir.file("refused.sqlite"), StoreErrorCode::CannotOpen},
      {dir.file("locked.sqlite"), StoreErrorCode::CannotOpen, SQLITE_BUSY},
      {dir.file("new.sqlite"), StoreErrorCode::CannotOpen, SQLITE_FULL, true},
      {dir.file("other.sqlite"), StoreErrorCode::NotAStore},
      {dir.file("older.sqlite"), StoreErrorCode::IncompatibleModel},
      {dir.path(), StoreErrorCode::Damaged},
      {dir.file("fifo.sqlite"), StoreErrorCode::Damaged},
      {dir.file("unreadable.sqlite"), StoreErrorCode::Damaged},
      {dir.file("garbage.sqlite"), StoreErrorCode::Damaged, SQLITE_NOTADB},
      {dir.file("cut.sqlite"), StoreErrorCode::Damaged, SQLITE_CORRUPT},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    fullDisk = row.fullDisk;
    auto coordinator = std::make_shared<PersistentStoreCoordinator>(testModel());
    Error error;
    EXPECT_FALSE(coordinator->addPersistentStoreWithType(kSQLiteStoreType, "", row.path, Value(), &error));
    fullDisk = false;
    EXPECT_EQ(error.domain, kStoreErrorDomain);
    EXPECT_EQ(error.code, static_cast<int64_t>(row.code)) << error.localizedDescription();
    if (row.sqliteCode != 0) {
      EXPECT_EQ(error.userInfo["sqliteErrorCode"].intValue() & 0xff, row.sqliteCode);
    }
    EXPECT_EQ(error.userInfo["path"], Value(row.path));
    EXPECT_TRUE(coordinator->persistentStores().empty());

    auto context = ManagedObjectContext::create(ManagedObjectContextConcurrencyType::MainQueue);
    context->setPersistentStoreCoordinator(coordinator);
    context->insertNewObjectForEntityForName("Item")->setValueForKey("kept in memory", "name");
    EXPECT_TRUE(context->save());
    auto fresh = ManagedObjectContext::create(ManagedObjectContextConcurrencyType::MainQueue);
    fresh->setPersistentStoreCoordinator(coordinator);
    EXPECT_EQ(names(fresh->executeFetchRequest(request("Item"))), std::vector<std::string>{"kept in memory"});
  }
  setFileFaultForTesting(nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(testing_support::readFile(dir.file("garbage.sqlite")), std::string(4096, 'x'));
  EXPECT_EQ(testing_support::readFile(dir.file("cut.sqlite")), sound.substr(0, sound.size() / 2));
  EXPECT_EQ(testing_support::readFile(dir.file("locked.sqlite")), sound);
  EXPECT_EQ(testing_support::readFile(dir.file("refused.sqlite")), sound);
  EXPECT_FALSE(fileExists(dir.file("new.sqlite")) && !testing_support::readFile(dir.file("new.sqlite")).empty());
}

// The names in path's folder, in order.
std::vector<std::string> folderEntries(const std::string& folder) {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) entries.push_back(entry.path().filename());
  std::sort(entries.begin(), entries.end());
  return entries;
}

// A store's file and its log as a run leaves them while another program
// reads the store: the file holds "saved", the log "logged" too.
struct FileAndLog {
  std::string file;
  std::string log;
};
FileAndLog storeWithASaveInItsLog(const std::string& path) {
  FileAndLog made;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  auto coordinator = std::make_shared<PersistentStoreCoordinator>(testModel());
  EXPECT_TRUE(coordinator->addPersistentStoreWithType(kSQLiteStoreType, "", path));
  auto context = ManagedObjectContext::create(ManagedObjectContextConcurrencyType::MainQueue);
  context->setPersistentStoreCoordinator(coordinator);
  context->insertNewObjectForEntityForName("Item")->setValueForKey("saved", "name");
  EXPECT_TRUE(context->save());
  made.file = testing_support::readFile(path);
  testing_support::OtherProgram reader;
  reader.hold(path, "BEGIN; SELECT count(*) FROM Item");
  context->insertNewObjectForEntityForName("Item")->setValueForKey("logged", "name");
  EXPECT_TRUE(context->save());
  EXPECT_EQ(coordinator->savesOnlyInLog(), "another program is reading the store");
  EXPECT_TRUE(testing_support::readFile(path) == made.file);
  made.log = testing_support::readFile(path + "-wal");
  return made;
}

// A folder made immutable (its i attribute, chattr +i) while this lives,
// where the file system lets root set it.
class ImmutableFolder {
 public:
  explicit ImmutableFolder(const std::string& path) {
    if (path.empty()) return;
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~ImmutableFolder() {
    int flags = 0;
    if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;
  bool set() const { return set_; }

 private:
  int fd_ = -1;
  bool set_ = false;
};

// A store that cannot be written, as a row of the test below meets it.
struct UnwritableStore {
  std::string name;
  bool withLog;  // the log beside the file holds "logged"
  bool asOther;  // met as another user
  ChildMountKind mount;
  std::string cause;  // FOLDER: the store's folder
  // The folder's mode changed while the store is open, and the cause said
  // then.
  std::vector<std::pair<mode_t, std::string>> later = {};
};

// The store at path opens read-only for the row's cause, shows what it
// holds, refuses a save in the cause's words, and leaves its folder as it
// was. On a small disk, the store is put there first and the disk filled.
void expectReadAsItIs(const UnwritableStore& row, const std::string& path, const std::string& file) {
  SCOPED_TRACE(row.name);
  const std::string folder = std::filesystem::path(path).parent_path();
  if (row.mount == ChildMountKind::kSmallDisk) {
    testing_support::writeFile(path, file);
    const int filler = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string block(4096, 'x');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    ::close(filler);
  }
  const auto before = folderEntries(folder);
  const std::string bytes = testing_support::readFile(path);
  auto coordinator = std::make_shared<PersistentStoreCoordinator>(testModel());
  Error error;
  ASSERT_TRUE(coordinator->addPersistentStoreWithType(kSQLiteStoreType, "", path, Value(), &error))
      << error.localizedDescription();
  std::string cause = row.cause;
  for (size_t at; (at = cause.find("FOLDER")) != std::string::npos;) cause.replace(at, 6, folder);
  EXPECT_EQ(coordinator->readOnlyCause(), cause);
  auto context = ManagedObjectContext::create(ManagedObjectContextConcurrencyType::MainQueue);
  context->setPersistentStoreCoordinator(coordinator);
  const std::vector<std::string> held =
      row.withLog ? std::vector<std::string>{"saved", "logged"} : std::vector<std::string>{"saved"};
  EXPECT_EQ(names(context->executeFetchRequest(request("Item"))), held);
  context->insertNewObjectForEntityForName("Item")->setValueForKey("not kept", "name");
  EXPECT_FALSE(context->save(&error));
  EXPECT_EQ(error.code, static_cast<int64_t>(StoreErrorCode::ReadOnly));
  EXPECT_EQ(error.localizedDescription(),
            "the store " + path + " is read-only in this run (" + cause + "): the save is not kept");
  for (const auto& [mode, said] : row.later) {
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    std::string now = said;
    for (size_t at; (at = now.find("FOLDER")) != std::string::npos;) now.replace(at, 6, folder);
    EXPECT_EQ(coordinator->readOnlyCause(), now);
    EXPECT_FALSE(context->save(&error));
    EXPECT_EQ(error.localizedDescription(),
              "the store " + path + " is read-only in this run (" + now + "): the save is not kept");
  }
  EXPECT_TRUE(testing_support::readFile(path) == bytes);
  coordinator.reset();
  context.reset();
  EXPECT_EQ(folderEntries(folder), before);
}

// A store this process may read and not write, or whose log cannot be made
// beside it (its folder takes no file of this user's, is another user's or
// immutable, a read-only mount, a full disk) or written (another user's,
// left by a run as root; the user's own of mode 0444), or whose file system
// takes no lock, is read as it is, with the saves its log holds: the cause
// names the folder, disk or file and what to do (never a chown or chmod of
// another user's folder), every save is refused with it, nothing is written
// to the file and nothing is left beside it; a folder's mode changed
// meanwhile is quoted as it is then. Another user's store or log, the
// folders, the mount and the full disk (a small tmpfs) are met as another
// user (a child process); a store of two links on a full disk cannot be
// given a file of its own; the file system without locks refuses every lock
// with ENOLCK (the lock fault).
TEST(StoreOpenTest, AStoreThatCannotBeWrittenIsReadAsItIsAndRefusesEverySave) {
  ScopedSimulatedTime time;
  testing_support::TempDir dir;
  const FileAndLog seed = storeWithASaveInItsLog(dir.file("seed/store.sqlite"));
  const std::string again = " and start the application again";
  const std::string cannot = ": the store's log cannot be made beside it; ";
  const std::string other = std::to_string(testing_support::kOtherUid);
  const std::vector<UnwritableStore> rows = {
      {"linked", false, false, ChildMountKind::kNone,
       std::string("a file of 2 links: its own copy cannot be made: ") + std::strerror(ENOSPC)},
      {"theirs", false, true, ChildMountKind::kNone, "owned by uid 0, mode 0644"},
      {"their log", true, true, ChildMountKind::kNone,
       "its log FOLDER/store.sqlite-wal (owned by uid 0, mode 0644) cannot be written by uid " + other +
           ": the store's saves cannot be kept beside it; give it to uid " + other + " (chown " + other +
           " FOLDER/store.sqlite-wal)" + again},
      {"folder", true, true, ChildMountKind::kNone,
       "its folder FOLDER (owned by uid " + other + ", mode 0555) does not let uid " + other + " make files in it" +
           cannot + "give the folder its write back (chmod u+w FOLDER)" + again,
       {{0575, "its folder FOLDER (owned by uid " + other + ", mode 0575) does not let uid " + other +
                   " make files in it" + cannot + "give the folder its write back (chmod u+w FOLDER)" + again},
        {0755, "its folder FOLDER (owned by uid " + other + ", mode 0755 now) did not let uid " + other +
                   " make files in it when the store was opened (" + std::strerror(EACCES) +
                   "): the store's log could not be made beside it, and the store is read as it was then; start "
                   "the application again to keep what it saves"}}},
      {"their folder", true, true, ChildMountKind::kNone,
       "its folder FOLDER (owned by uid 4321, mode 0755) does not let uid " + other +
           " make files in it: it is another user's, and the store's log cannot be made beside the store; set "
           "PLATFORM_HOME to a folder of this user's" + again},
      {"immutable", true, true, ChildMountKind::kNone,
       "its folder FOLDER (owned by uid " + other + ", mode 0755) is immutable (its i attribute is set): no file can "
       "be made in it, whatever its mode" + cannot + "take the attribute away (chattr -i FOLDER, as root)" + again},
      {"own log", true, true, ChildMountKind::kNone,
       "its log FOLDER/store.sqlite-wal (owned by uid " + other + ", mode 0444) is this user's and read-only: the "
       "store's saves cannot be kept beside it; give it its write back (chmod u+w FOLDER/store.sqlite-wal)" + again},
      {"no locks", true, false, ChildMountKind::kNone,
       "its folder FOLDER is on a file system that takes no lock (" + std::string(std::strerror(ENOLCK)) +
           "), as a network disk whose lock service is not running: the store is not written without its locks "
           "until it takes them again (tried with each save and every minute); " +
           kHomeOnADiskWithLocks},
      {"mounted", true, true, ChildMountKind::kReadOnly,
       "its folder FOLDER is on a read-only file system (" + std::string(std::strerror(EROFS)) + ")" + cannot +
           kHomeOnAWritableDisk},
      {"full", false, true, ChildMountKind::kSmallDisk,
       "the disk of its folder FOLDER is full (" + std::string(std::strerror(ENOSPC)) + ")" + cannot +
           "make room on that disk" + again},
  };
  for (const UnwritableStore& row : rows) {
    const std::string folder = dir.file(row.name);
    const std::string path = folder + "/store.sqlite";
    std::filesystem::create_directories(folder);
    if (row.mount != ChildMountKind::kSmallDisk) testing_support::writeFile(path, seed.file);
    if (row.withLog) testing_support::writeFile(path + "-wal", seed.log);
    if (row.name == "no locks") {
      setFileFaultForTesting([&folder](const std::string& at, FileOperation operation) {
        return operation == FileOperation::kLock && at.rfind(folder + "/", 0) == 0 ? ENOLCK : 0;
      });
      expectReadAsItIs(row, path, seed.file);
      // No store there yet: none is made, and the open says why.
      const auto before = folderEntries(folder);
      PersistentStoreCoordinator fresh(testModel());
      Error error;
      EXPECT_FALSE(fresh.addPersistentStoreWithType(kSQLiteStoreType, "", folder + "/new.sqlite", Value(), &error));
      std::string cause = row.cause;
      for (size_t at; (at = cause.find("FOLDER")) != std::string::npos;) cause.replace(at, 6, folder);
      EXPECT_EQ(error.localizedDescription(), "cannot open the store: " + cause);
      EXPECT_EQ(folderEntries(folder), before);
      // A connection of this process to another database there, not made
      // by the store: its locks are its own, untouched by the store's layer.
      sqlite3* other = nullptr;
      ASSERT_EQ(sqlite3_open((folder + "/other.db").c_str(), &other), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(other, "CREATE TABLE t (x); INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr),
                SQLITE_OK)
          << sqlite3_errmsg(other);
      sqlite3_close(other);
      std::filesystem::remove(folder + "/other.db");
      setFileFaultForTesting(nullptr);
      continue;
    }
    if (!row.asOther) {
      std::filesystem::create_hard_link(path, dir.file("backup.sqlite"));
      setFileFaultForTesting([&path](const std::string& at, FileOperation operation) {
        return at == path && operation == FileOperation::kWrite ? ENOSPC : 0;
      });
      expectReadAsItIs(row, path, seed.file);
      setFileFaultForTesting(nullptr);
      continue;
    }
    if (::geteuid() != 0) {
      std::printf("[ SKIPPED  ] %s: not root: another user's files and mounts cannot be made here\n",
                  row.name.c_str());
      continue;
    }
    ASSERT_TRUE(testing_support::giveToOtherUser(dir.path()));
    if (row.name == "theirs") {
      ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    }
    if (row.name == "folder") {
      ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    }
    if (row.name == "their log") {
      ASSERT_EQ(::chown((path + "-wal").c_str(), 0, 0), 0);
    }
    if (row.name == "their folder") {
      ASSERT_EQ(::chown(folder.c_str(), 4321, 4321), 0);
      ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    }
    if (row.name == "own log") {
      ASSERT_EQ(::chmod((path + "-wal").c_str(), 0444), 0);
    }
    // Immutable where the file system can set it (taken away again below).
    ImmutableFolder immutable(row.name == "immutable" ? folder : "");
    if (row.name == "immutable" && !immutable.set()) {
      std::printf("[ SKIPPED  ] %s: the folder's i attribute cannot be set here\n", row.name.c_str());
      continue;
    }
    testing_support::ChildMount mount;
    if (row.mount == ChildMountKind::kReadOnly) mount.readOnly = folder;
    if (row.mount == ChildMountKind::kSmallDisk) {
      mount.smallDisk = folder;
      mount.smallDiskBytes = 256 << 10;
    }
    const auto run = testing_support::runAsOtherUser([&] { expectReadAsItIs(row, path, seed.file); }, mount);
    if (!run.skipped.empty()) {
      std::printf("[ SKIPPED  ] %s: %s\n", row.name.c_str(), run.skipped.c_str());
      continue;
    }
    EXPECT_TRUE(run.passed) << row.name << ": the checks as uid " << other << " failed (above)";
  }
}

// What a copy of the store's file (and what is beside it) holds, read as
// another program reads it: whether it passes SQLite's integrity check, and
// the names of its items.
struct CopiedStore {
  bool whole = false;
  std::set<std::string> names;
};
CopiedStore readCopy(const std::string& path) {
  CopiedStore copy;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* check = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
        sqlite3_step(check) == SQLITE_ROW) {
      copy.whole = std::string(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) == "ok";
    }
    sqlite3_finalize(check);
    sqlite3_stmt* items = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM Item", -1, &items, nullptr) == SQLITE_OK) {
      while (sqlite3_step(items) == SQLITE_ROW) {
        copy.names.insert(reinterpret_cast<const char*>(sqlite3_column_text(items, 0)));
      }
    }
    sqlite3_finalize(items);
  }
  sqlite3_close(db);
  return copy;
}

// A backup or sync tool copies the store's folder file by file, in either
// order, while the application saves: each file copied between two saves,
// the copy is a whole store holding every save made before its first file
// was copied. While another program's read keeps the log from being
// emptied, the file alone lacks the saves since; once that read ends, the
// next try empties the log and the file alone holds every save.
TEST(StoreLogTest, BetweenSavesTheStoreIsItsFileAlone) {
  ScopedSimulatedTime time;
  testing_support::TempDir dir;
  const std::string path = dir.file("live/store.sqlite");
  std::filesystem::create_directories(dir.file("live"));
  auto coordinator = std::make_shared<PersistentStoreCoordinator>(testModel());
  ASSERT_TRUE(coordinator->addPersistentStoreWithType(kSQLiteStoreType, "", path));
  auto context = ManagedObjectContext::create(ManagedObjectContextConcurrencyType::MainQueue);
  context->setPersistentStoreCoordinator(coordinator);
  int saves = 0;
  // Each save adds 30 items, and changes the rank of every item before.
  std::vector<std::shared_ptr<ManagedObject>> all;
  const auto save = [&] {
    ++saves;
    for (const auto& item : all) item->setValueForKey(Value(saves), "rank");
    for (int i = 0; i < 30; ++i) {
      auto item = context->insertNewObjectForEntityForName("Item");
      item->setValueForKey(std::to_string(saves) + "-" + std::to_string(i) + std::string(80, 'x'), "name");
      all.push_back(item);
    }
    ASSERT_TRUE(context->save());
  };
  const auto savedBy = [](int save) {
    std::set<std::string> names;
    for (int s = 1; s <= save; ++s) {
      for (int i = 0; i < 30; ++i) names.insert(std::to_string(s) + "-" + std::to_string(i) + std::string(80, 'x'));
    }
    return names;
  };
  const std::vector<std::string> fileFirst{"", "-shm", "-wal"};  // as sorted: rsync, tar
  const std::vector<std::string> logFirst{"-wal", "-shm", ""};
  for (const auto& order : {fileFirst, logFirst}) {
    SCOPED_TRACE(order.front().empty() ? "the file first" : "the log first");
    for (int i = 0; i < 3; ++i) save();
    const int before = saves;
    const std::string copy = dir.file("copy" + std::to_string(saves));
    std::filesystem::create_directories(copy);
    for (const std::string& suffix : order) {
      if (std::filesystem::exists(path + suffix)) {
        std::filesystem::copy_file(path + suffix, copy + "/store.sqlite" + suffix);
      }
      save();
    }
    const CopiedStore restored = readCopy(copy + "/store.sqlite");
    EXPECT_TRUE(restored.whole);
    // Every save before the first copy; a later one whole or not at all.
    bool prefix = false;
    for (int s = before; s <= saves; ++s) prefix = prefix || restored.names == savedBy(s);
    EXPECT_TRUE(prefix) << restored.names.size() << " items";
  }

  testing_support::OtherProgram reader;
  reader.hold(path, "BEGIN; SELECT count(*) FROM Item");
  save();
  EXPECT_EQ(coordinator->savesOnlyInLog(), "another program is reading the store");
  EXPECT_FALSE(coordinator->emptyLog());
  EXPECT_GT(std::filesystem::file_size(path + "-wal"), 0u);
  std::filesystem::copy_file(path, dir.file("alone-held.sqlite"));
  EXPECT_TRUE(readCopy(dir.file("alone-held.sqlite")).names == savedBy(saves - 1));
  // A read that began after the save keeps the log from being cut, not its
  // saves from going into the file: once the first read ends, the file
  // alone holds every save, and nothing more is said of the log.
  testing_support::OtherProgram later;
  later.hold(path, "BEGIN; SELECT count(*) FROM Item");
  reader.release();
  EXPECT_TRUE(coordinator->emptyLog());
  EXPECT_EQ(coordinator->savesOnlyInLog(), "");
  EXPECT_GT(std::filesystem::file_size(path + "-wal"), 0u);
  std::filesystem::copy_file(path, dir.file("alone-later.sqlite"));
  EXPECT_TRUE(readCopy(dir.file("alone-later.sqlite")).names == savedBy(saves));
  later.release();
  save();
  EXPECT_EQ(coordinator->savesOnlyInLog(), "");
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
  std::filesystem::copy_file(path, dir.file("alone.sqlite"));
  const CopiedStore alone = readCopy(dir.file("alone.sqlite"));
  EXPECT_TRUE(alone.whole);
  EXPECT_TRUE(alone.names == savedBy(saves)) << alone.names.size() << " items";
}

// log with the number at offset at of frame's header (0: its page, 4: the
// database's pages after its commit) set to value, and every checksum from
// there on made right again, as a program writing a log of its own makes
// them: what the checksums prove is that the log is whole, not that its
// numbers are sane.
std::string withFrameNumber(std::string log, size_t frame, size_t at, uint32_t value) {
  auto* data = reinterpret_cast<unsigned char*>(log.data());
  const auto get = [](const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  };
  const auto put = [](unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  };
  const bool bigEndianWords = (get(data) & 1) != 0;
  const auto word = [&](const unsigned char* p) {
    return bigEndianWords ? get(p) : uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
                                         (uint32_t{p[3]} << 24);
  };
  const auto sum = [&](const unsigned char* p, size_t size, uint32_t s[2]) {
    for (size_t i = 0; i < size; i += 8) {
      s[0] += word(p + i) + s[1];
      s[1] += word(p + i + 4) + s[0];
    }
  };
  const size_t pageSize = get(data + 8);
  uint32_t sums[2] = {get(data + 24), get(data + 28)};
  for (size_t n = 0, off = 32; off + 24 + pageSize <= log.size(); ++n, off += 24 + pageSize) {
    if (n == frame) put(data + off + at, value);
    sum(data + off, 8, sums);
    sum(data + off + 24, pageSize, sums);
    put(data + off + 16, sums[0]);
    put(data + off + 20, sums[1]);
  }
  return log;
}

// The rows of table t in an image; -1 when SQLite cannot read it.
int imageRows(store_detail::ImageBytes bytes) {
  sqlite3* image = store_detail::openImage(std::move(bytes));
  int count = -1;
  sqlite3_stmt* stmt = nullptr;
  if (image && sqlite3_prepare_v2(image, "SELECT count(*) FROM t", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    count = sqlite3_column_int(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(image);
  return count;
}

// The file's bytes with the whole commits of the log over them, and how
// many; nothing when the log gives no image.
std::optional<std::pair<store_detail::ImageBytes, size_t>> withLog(const std::string& file, const std::string& log) {
  const auto commits = store_detail::wholeCommits(log);
  if (!commits) return std::nullopt;
  auto bytes = store_detail::ImageBytes::withRoomFor(std::max(file.size(), commits->largest));
  if (!bytes || !bytes->resize(file.size())) return std::nullopt;
  std::memcpy(bytes->data(), file.data(), file.size());
  store_detail::applyCommits(*bytes, log, *commits);
  return std::make_pair(std::move(*bytes), commits->commits.size());
}

// A store read as it is takes each whole commit of its log, in order; a log
// cut inside a commit (a copy taken while it was written, a kill) gives the
// commits before it. A hot rollback journal beside the file, or a file
// that changes at every read, gives no image: either would be a file of
// two moments.
TEST(StoreImageTest, AnImageTakesWholeCommitsOfOneMoment) {
  testing_support::TempDir dir;
  const std::string path = dir.file("store.sqlite");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (v TEXT); "
                         "PRAGMA wal_checkpoint(TRUNCATE);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (int commit = 1; commit <= 3; ++commit) {
    const std::string sql = "INSERT INTO t VALUES ('" + std::to_string(commit) + std::string(9000, 'x') + "')";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  const std::string file = testing_support::readFile(path);
  const std::string log = testing_support::readFile(path + "-wal");
  sqlite3_close(db);
  for (const auto& [cut, commits] : std::vector<std::pair<size_t, size_t>>{{0, 3}, {100, 2}, {log.size() - 32, 0}}) {
    SCOPED_TRACE(cut);
    auto image = withLog(file, log.substr(0, log.size() - cut));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->second, commits);
    EXPECT_EQ(imageRows(std::move(image->first)), static_cast<int>(commits));
  }
  // A log whose checksums are right and whose numbers are not (written by
  // another program, or damaged and summed again): a page past the
  // database's size is not the database's; a commit giving the database a
  // size no image may have gives no image, said, and ends nothing.
  const size_t pageSize = 4096;
  const size_t frames = (log.size() - 32) / (24 + pageSize);
  {
    auto image = withLog(file, withFrameNumber(log, 0, 0, 0xfffffff0));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->second, 3u);
    EXPECT_EQ(imageRows(std::move(image->first)), 3);
  }
  testing_support::writeFile(path, file);
  testing_support::writeFile(path + "-wal", withFrameNumber(log, frames - 1, 4, 0xffffffff));
  std::string failure;
  EXPECT_FALSE(store_detail::readStoreImage(path, &failure));
  EXPECT_EQ(failure, "with the saves of its log " + path + "-wal it is larger than 1073741824 bytes");
  std::filesystem::remove(path + "-wal");
  // A hot rollback journal beside it (a save of the older journal mode that
  // never ended): the file alone may be half of that save, and is not read.
  testing_support::writeFile(path + "-journal", std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8) +
                                                    std::string(4088, '\0'));
  EXPECT_FALSE(store_detail::readStoreImage(path, &failure));
  EXPECT_EQ(failure, "its rollback journal " + path + "-journal holds a save that never ended, which only a run "
                     "that may write there undoes");
  std::filesystem::remove(path + "-journal");
  // Another program writing the file while it is read: two reads that agree
  // are taken; a file that changes at every read is not read at all.
  int opens = 0;
  for (const int changing : {1, 100}) {
    SCOPED_TRACE(changing);
    opens = 0;
    setFileFaultForTesting([&](const std::string& at, FileOperation operation) {
      if (at == path && operation == FileOperation::kRead && opens++ < changing) {
        testing_support::writeFile(path, testing_support::readFile(path) + "x");
      }
      return 0;
    });
    const auto image = store_detail::readStoreImage(path, &failure);
    setFileFaultForTesting(nullptr);
    EXPECT_EQ(image.has_value(), changing == 1);
    if (!image) {
      EXPECT_EQ(failure, "it changed each time it was read (another program writes it)");
    }
  }
}

// A log SQLite restarted after a checkpoint: its new generation's frames
// (new salts, checksums going on from its new header) from its start, an
// earlier generation's after them, as the log was not cut. Only the new
// ones are the store's: the earlier frames end the log, by their salts
// where their sums were made right again, by their sums where they were
// given the new salts.
TEST(StoreImageTest, ALogRestartedAfterACheckpointGivesOnlyItsNewGeneration) {
  testing_support::TempDir dir;
  const std::string path = dir.file("store.sqlite");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (v TEXT); "
                         "PRAGMA wal_checkpoint(TRUNCATE);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (int commit = 1; commit <= 3; ++commit) {
    const std::string sql = "INSERT INTO t VALUES ('" + std::to_string(commit) + std::string(9000, 'x') + "')";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(PASSIVE)", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::string earlier = testing_support::readFile(path + "-wal");
  ASSERT_EQ(sqlite3_exec(db, "DELETE FROM t WHERE rowid = 3", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::string file = testing_support::readFile(path);
  const std::string log = testing_support::readFile(path + "-wal");
  sqlite3_close(db);
  // The log restarted in place: new salts, as long as before, the frames
  // of the new generation first.
  constexpr size_t kFrame = 24 + 4096;
  ASSERT_EQ(log.size(), earlier.size());
  ASSERT_NE(log.substr(16, 8), earlier.substr(16, 8));
  size_t fresh = 0;
  while (32 + (fresh + 1) * kFrame <= log.size() && log.compare(32 + fresh * kFrame + 8, 8, log, 16, 8) == 0) ++fresh;
  ASSERT_GT(fresh, 0u);
  ASSERT_LT(32 + fresh * kFrame, log.size());
  std::string newSalts = log;
  for (size_t at = 32 + fresh * kFrame; at + kFrame <= log.size(); at += kFrame) newSalts.replace(at + 8, 8, log, 16, 8);
  struct Row {
    const char* name;
    std::string log;
  };
  const Row rows[] = {
      {"as SQLite left it", log},
      {"the earlier frames summed again onto the new ones", withFrameNumber(log, SIZE_MAX, 0, 0)},
      {"the earlier frames given the new salts", newSalts},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::writeFile(path, file);
    testing_support::writeFile(path + "-wal", row.log);
    std::string failure;
    auto image = store_detail::readStoreImage(path, &failure);
    ASSERT_TRUE(image) << failure;
    EXPECT_EQ(image->commits, 1u);
    EXPECT_EQ(imageRows(std::move(image->bytes)), 2);
  }
}

// The image is bounded as a whole, looked at before anything is read or
// made: a file and a log each within the bound and together past it, and a
// log whose commit gives the database the whole bound while the log is
// held beside it, are refused in words.
TEST(StoreImageTest, AnImageIsBoundedAsAWhole) {
  testing_support::TempDir dir;
  const std::string path = dir.file("store.sqlite");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (v TEXT); "
                         "PRAGMA wal_checkpoint(TRUNCATE); INSERT INTO t VALUES ('one');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const std::string file = testing_support::readFile(path);
  const std::string log = testing_support::readFile(path + "-wal");
  sqlite3_close(db);
  const size_t frames = (log.size() - 32) / (24 + 4096);
  const std::string words = "with the saves of its log " + path + "-wal it is larger than 1073741824 bytes";
  struct Row {
    const char* name;
    size_t fileSize;  // a file of holes this long; 0: the file
    size_t logSize;   // a log of holes this long; 0: the log given
    std::string log;
  };
  const Row rows[] = {
      {"a file and a log of 600 MB each", 600u << 20, 600u << 20, ""},
      {"a commit giving the database the whole bound", 0, 0,
       withFrameNumber(log, frames - 1, 4, store_detail::kLargestImage / 4096)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::writeFile(path, row.fileSize ? "" : file);
    testing_support::writeFile(path + "-wal", row.log);
    if (row.fileSize) std::filesystem::resize_file(path, row.fileSize);
    if (row.logSize) std::filesystem::resize_file(path + "-wal", row.logSize);
    std::string failure;
    EXPECT_FALSE(store_detail::readStoreImage(path, &failure));
    EXPECT_EQ(failure, words);
  }
}

// A link at the store's own name is not followed, but folders above it may
// be links (a home reached through one): the store opens on the disk there.
TEST(StoreOpenTest, AStoreInALinkedFolderOpensOnTheDisk) {
  ScopedSimulatedTime time;
  testing_support::TempDir dir;
  std::filesystem::create_directory(dir.file("real"));
  std::filesystem::create_directory_symlink(dir.file("real"), dir.file("linked"));
  {
    auto coordinator = std::make_shared<PersistentStoreCoordinator>(testModel());
    Error error;
    ASSERT_TRUE(coordinator->addPersistentStoreWithType(kSQLiteStoreType, "", dir.file("linked/store.sqlite"),
                                                        Value(), &error))
        << error.localizedDescription();
    auto context = ManagedObjectContext::create(ManagedObjectContextConcurrencyType::MainQueue);
    context->setPersistentStoreCoordinator(coordinator);
    context->insertNewObjectForEntityForName("Item")->setValueForKey("on the disk", "name");
    ASSERT_TRUE(context->save());
  }
  auto coordinator = std::make_shared<PersistentStoreCoordinator>(testModel());
  ASSERT_TRUE(coordinator->addPersistentStoreWithType(kSQLiteStoreType, "", dir.file("real/store.sqlite")));
  auto context = ManagedObjectContext::create(ManagedObjectContextConcurrencyType::MainQueue);
  context->setPersistentStoreCoordinator(coordinator);
  EXPECT_EQ(names(context->executeFetchRequest(request("Item"))), std::vector<std::string>{"on the disk"});
}

// Two stores on one file, as two processes would have them: keys are
// reserved in the file, so the second store's new objects never take the
// first one's keys; a new row never replaces a row that is there; an
// update writes only its own row's changed attributes, so both stores'
// changes to one row stay.
TEST(SharedStoreTest, TwoStoresOnOneFileNeverReplaceEachOthersRows) {
  ScopedSimulatedTime time;
  testing_support::TempDir dir;
  const std::string path = dir.file("shared.sqlite");
  struct Side {
    std::shared_ptr<PersistentStoreCoordinator> coordinator;
    std::shared_ptr<ManagedObjectContext> context;
  };
  auto open = [&] {
    Side side{std::make_shared<PersistentStoreCoordinator>(testModel()), nullptr};
    Error error;
    EXPECT_TRUE(side.coordinator->addPersistentStoreWithType(kSQLiteStoreType, "", path, Value(), &error))
        << error.localizedDescription();
    side.context = ManagedObjectContext::create(ManagedObjectContextConcurrencyType::MainQueue);
    side.context->setPersistentStoreCoordinator(side.coordinator);
    return side;
  };
  auto insert = [](Side& side, const char* name, int rank) {
    auto o = side.context->insertNewObjectForEntityForName("Item");
    o->setValueForKey(name, "name");
    o->setValueForKey(rank, "rank");
    return o;
  };
  // What a third store finds in the file: "name:rank" by key.
  auto stored = [&] {
    Side reader = open();
    std::map<int64_t, std::string> rows;
    const auto items = reader.context->executeFetchRequest(request("Item"));
    for (const auto& o : *items) {
      rows[o->objectID().primaryKey()] =
          o->valueForKey("name").textForm() + ":" + o->valueForKey("rank").textForm();
    }
    return rows;
  };

  // Both open the file before either writes, as two processes started
  // together would.
  Side first = open();
  Side second = open();
  auto subscribed = insert(first, "1001", 1);
  auto other = insert(second, "2002", 1);
  EXPECT_NE(subscribed->objectID().primaryKey(), other->objectID().primaryKey());
  Error error;
  ASSERT_TRUE(first.context->save(&error)) << error.localizedDescription();
  ASSERT_TRUE(second.context->save(&error)) << error.localizedDescription();
  EXPECT_EQ(stored(), (std::map<int64_t, std::string>{{subscribed->objectID().primaryKey(), "1001:1"},
                                                     {other->objectID().primaryKey(), "2002:1"}}));

  // Each changes another attribute of the row both read: both changes stay.
  Side third = open();
  const auto found =
      third.context->executeFetchRequest(request("Item", Predicate::predicateWithFormat("name == %@", {"1001"})));
  ASSERT_EQ(found->size(), 1u);
  auto seen = (*found)[0];
  subscribed->setValueForKey(2, "rank");
  seen->setValueForKey(true, "flag");
  ASSERT_TRUE(first.context->save(&error)) << error.localizedDescription();
  ASSERT_TRUE(third.context->save(&error)) << error.localizedDescription();
  // Many new objects on both sides, past the first block of keys.
  for (int i = 0; i < 40; ++i) {
    insert(first, "a", i);
    insert(second, "b", i);
  }
  ASSERT_TRUE(second.context->save(&error)) << error.localizedDescription();
  ASSERT_TRUE(first.context->save(&error)) << error.localizedDescription();
  auto rows = stored();
  EXPECT_EQ(rows.size(), 82u);
  EXPECT_EQ(rows[subscribed->objectID().primaryKey()], "1001:2");
  EXPECT_EQ(rows[other->objectID().primaryKey()], "2002:1");
  Side check = open();
  EXPECT_EQ(check.context->objectWithID(subscribed->objectID())->valueForKey("flag"), Value(true));

  // Without the reservations (their table gone while both stores are
  // open), keys come from memory and may meet: the later save is refused
  // with the cause, before anything is written, and the earlier row stays.
  Side late = open();
  Side early = open();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE \"Z_PRIMARYKEY\"", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto theirs = late.context->insertNewObjectForEntityForName("Child");
  theirs->setValueForKey("theirs", "label");
  auto mine = early.context->insertNewObjectForEntityForName("Child");
  mine->setValueForKey("mine", "label");
  ASSERT_EQ(theirs->objectID(), mine->objectID());
  EXPECT_TRUE(early.context->save(&error)) << error.localizedDescription();
  EXPECT_FALSE(late.context->save(&error));
  EXPECT_EQ(error.code, static_cast<int64_t>(StoreErrorCode::WriteFailed));
  EXPECT_NE(error.localizedDescription().find("could not reserve the keys of new objects while it could not take "
                                              "them (no such table: Z_PRIMARYKEY), and a row holds one of them now"),
            std::string::npos)
      << error.localizedDescription();
  Side reader = open();
  EXPECT_EQ(reader.context->objectWithID(mine->objectID())->valueForKey("label"), Value("mine"));
}

// A store whose file is zeroed in its middle opens found damaged (by the
// look at its open); every save fails as Damaged and nothing is written to
// the file. Replaced, the damaged file is kept aside as it was, the objects
// asked for are carried into a fresh store with what can be read of the
// objects they name, and objects read before are written whole when they
// change.
TEST_F(StoreTest, ADamagedStoreIsWrittenNoMoreAndIsReplacedWithWhatCanBeCarried) {
  auto carried = item(main_, "carried", 1);
  carried->setValueForKey(true, "flag");
  auto child = main_->insertNewObjectForEntityForName("Child");
  child->setValueForKey("unreadable", "label");
  carried->setOrderedObjectsForRelationship({child}, "children");
  item(main_, "cached", 2);
  Error error;
  ASSERT_TRUE(main_->save(&error)) << error.localizedDescription();

  // The Child rows' page zeroed, while the store is open.
  const auto page = testing_support::sqliteTablePage(path(), "Child");
  ASSERT_TRUE(page);
  std::string bytes = testing_support::readFile(path());
  bytes.replace(page->offset, page->size, std::string(page->size, '\0'));
  testing_support::writeFile(path(), bytes);

  open();
  auto named = [&](const char* name) -> std::shared_ptr<ManagedObject> {
    const auto found =
        main_->executeFetchRequest(request("Item", Predicate::predicateWithFormat("name == %@", {name})));
    return found && found->size() == 1 ? (*found)[0] : nullptr;
  };
  auto cached = named("cached");
  ASSERT_TRUE(cached);
  main_->insertNewObjectForEntityForName("Child")->setValueForKey("new", "label");
  EXPECT_FALSE(main_->save(&error));
  EXPECT_EQ(error.code, static_cast<int64_t>(StoreErrorCode::Damaged)) << error.localizedDescription();
  EXPECT_EQ(error.userInfo["sqliteErrorCode"].intValue() & 0xff, SQLITE_CORRUPT);
  const std::string damaged = testing_support::readFile(path());
  // A save that would touch only sound pages is refused all the same.
  auto other = ManagedObjectContext::create(ManagedObjectContextConcurrencyType::MainQueue);
  other->setPersistentStoreCoordinator(coordinator_);
  item(other, "elsewhere", 9);
  Error again;
  EXPECT_FALSE(other->save(&again));
  EXPECT_EQ(again, error);  // the same cause, found without writing
  EXPECT_EQ(testing_support::readFile(path()), damaged);
  item(main_, "later", 3);

  std::string failure;
  auto replaced =
      coordinator_->replaceDamagedStore(request("Item", Predicate::predicateWithFormat("flag == 1")), "damaged",
                                        &failure);
  ASSERT_TRUE(replaced) << failure;
  EXPECT_TRUE(replaced->fresh);
  EXPECT_EQ(replaced->carried, 1u);  // the item; its child cannot be read
  EXPECT_EQ(testing_support::readFile(replaced->keptAside), damaged);
  EXPECT_NE(replaced->keptAside, path());
  EXPECT_EQ(coordinator_->persistentStores(), std::vector<std::string>{path()});

  // New keys are above every key the contexts may hold, though the fresh
  // file holds fewer rows; the failed save goes through now, and the item
  // read before and changed afterwards is written whole.
  auto fresh = item(main_, "fresh", 4);
  auto freshChild = main_->insertNewObjectForEntityForName("Child");
  freshChild->setValueForKey("fresh", "label");
  EXPECT_GT(fresh->objectID().primaryKey(), cached->objectID().primaryKey());
  EXPECT_GT(fresh->objectID().primaryKey(), carried->objectID().primaryKey());
  EXPECT_GT(freshChild->objectID().primaryKey(), child->objectID().primaryKey());
  cached->setValueForKey(5, "small");
  ASSERT_TRUE(main_->save(&error)) << error.localizedDescription();

  open();
  EXPECT_EQ(names(main_->executeFetchRequest(request("Item", std::nullopt, {{"rank", true}}))),
            (std::vector<std::string>{"carried", "cached", "later", "fresh"}));
  auto reread = named("cached");
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->valueForKey("small"), Value(5));
  EXPECT_EQ(reread->valueForKey("rank"), Value(2));
  EXPECT_EQ(names(main_->executeFetchRequest(request("Child")), "label"), (std::vector<std::string>{"new", "fresh"}));
}

// The lines the platform's log says while it lives.
class LogLines {
 public:
  LogLines() {
    setLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogLines() { setLogSink(nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  std::vector<std::string> with(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Items "a" (key 1), then "b" and "c" (keys 2 and 3) saved in the store,
// and the store file's bytes with its index on the items' names as it was
// before the second save put over it: what a copy taken during that save
// may hold. The index lacks the rows of "b" and "c".
std::string withIndexOfAnEarlierMoment(const std::function<void(const char*, int)>& save, const std::string& path) {
  save("a", 1);
  const auto page = testing_support::sqliteRootPage(path, "index", "Z_INDEX_Item_name");
  EXPECT_TRUE(page);
  if (!page) return "";
  const std::string earlier = testing_support::readFile(path);
  save("b", 2);
  save("c", 3);
  testing_support::sqliteRootPage(path, "index", "Z_INDEX_Item_name");
  std::string bytes = testing_support::readFile(path);
  bytes.replace(page->offset, page->size, earlier, page->offset, page->size);
  return bytes;
}

constexpr const char* kIndexBehind =
    "row 2 missing from index Z_INDEX_Item_name; row 3 missing from index Z_INDEX_Item_name; wrong # of entries in "
    "index Z_INDEX_Item_name";

// Every open looks at the store before anything reads it. An index that
// lacks rows (its page of an earlier moment over a later file) is rebuilt
// from its table, said once, every row kept and found through it; a page
// malformed inside makes the store one found damaged, which nothing is
// written to and whose saves are refused; a look that takes longer than
// its bound is cut short, said, and the store used as it is, its rows read
// from their tables (every item found by its name) until the look goes on,
// which the next save makes before it writes: the index rebuilt then.
TEST_F(StoreTest, EveryOpenLooksAtTheStoreBeforeItIsUsed) {
  enum class Hurt { kIndexBehind, kPageMalformed, kLookCutShort };
  struct Row {
    const char* name;
    Hurt hurt;
    std::vector<std::string> foundByName;  // of "a", "b" and "c", through the index
    std::string said;                      // the line about the look; "" for none
  };
  const std::string store = "platform::PersistentStoreCoordinator: the store " + path();
  const Row rows[] = {
      {"an index lacking rows", Hurt::kIndexBehind, {"a", "b", "c"},
       store + " had indexes that did not match their tables (" + kIndexBehind +
           "): Z_INDEX_Item_name rebuilt from the tables, every row kept"},
      {"a page malformed inside", Hurt::kPageMalformed, {}, ""},
      {"a look cut short", Hurt::kLookCutShort, {"a", "b", "c"},
       store + " cannot be looked at whole (it takes longer than 0 s): it is used as it is, its rows read from "
               "their tables rather than through their indexes until the look, which goes on beside the saves, has "
               "ended"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    main_.reset();
    private_.reset();
    coordinator_.reset();
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    open();
    const auto save = [this](const char* name, int rank) {
      item(main_, name, rank);
      ASSERT_TRUE(main_->save());
    };
    std::string bytes = withIndexOfAnEarlierMoment(save, path());
    main_.reset();
    private_.reset();
    coordinator_.reset();
    if (row.hurt == Hurt::kPageMalformed) {
      // The index whole, the Item rows' cells overwritten.
      bytes = testing_support::readFile(path());
      const auto page = testing_support::sqliteTablePage(path(), "Item");
      ASSERT_TRUE(page);
      for (size_t i = page->size - 64; i < page->size; ++i) bytes[page->offset + i] = static_cast<char>(i * 37);
    }
    testing_support::writeFile(path(), bytes);
    if (row.hurt != Hurt::kPageMalformed) {
      ASSERT_EQ(testing_support::sqliteIntegrityCheck(path()).find("row 2 missing from index Z_INDEX_Item_name"), 0u);
    }
    if (row.hurt == Hurt::kLookCutShort) setStoreCheckBoundForTesting(0);
    LogLines log;
    open();
    setStoreCheckBoundForTesting(std::nullopt);
    std::vector<std::string> found;
    for (const char* name : {"a", "b", "c"}) {
      const auto named = main_->executeFetchRequest(request("Item", Predicate::predicateWithFormat("name == %@", {name})));
      if (named && named->size() == 1) found.push_back(name);
    }
    const auto damage = coordinator_->damage();
    if (row.hurt == Hurt::kPageMalformed) {
      ASSERT_TRUE(damage);
      EXPECT_TRUE(isStoreDamage(*damage));
      EXPECT_EQ(damage->localizedDescription().rfind("its check finds ", 0), 0u) << damage->localizedDescription();
      EXPECT_EQ(testing_support::readFile(path()), bytes);
      item(main_, "d", 4);
      Error error;
      EXPECT_FALSE(main_->save(&error));
      EXPECT_EQ(error, *damage);
      EXPECT_EQ(testing_support::readFile(path()), bytes);
      EXPECT_EQ(log.with("PersistentStoreCoordinator").size(), 0u);
      continue;
    }
    EXPECT_FALSE(damage) << damage->localizedDescription();
    EXPECT_EQ(found, row.foundByName);
    EXPECT_EQ(log.with("PersistentStoreCoordinator"), std::vector<std::string>{row.said});
    EXPECT_EQ(testing_support::sqliteIntegrityCheck(path()) == "ok", row.hurt == Hurt::kIndexBehind);
    if (row.hurt != Hurt::kLookCutShort) continue;
    EXPECT_FALSE(coordinator_->lookEnded());
    item(main_, "d", 4);
    ASSERT_TRUE(main_->save());
    EXPECT_TRUE(coordinator_->lookEnded());
    EXPECT_EQ(log.with("): Z_INDEX_Item_name rebuilt from the tables, every row kept").size(), 1u);
    EXPECT_EQ(testing_support::sqliteIntegrityCheck(path()), "ok");
  }
}

// A save made while a look cut short goes on makes it to its end before it
// writes, in one pass: a look cannot be taken up where its bound cut it, so
// each bound cut short again would begin it again from the first page. On a
// disk that reads slowly (each read of the store's files held, so that one
// whole look takes at least 1.5 s, longer than kStoreCheckSeconds) the save
// reads the store about as many times as one look does.
TEST_F(StoreTest, ASaveEndsALookCutShortInOnePass) {
  // About 6 MB, more than SQLite's cache of a connection keeps.
  for (int n = 0; n < 2000; ++n) {
    item(main_, std::string(1500, static_cast<char>('a' + n % 26)) + std::to_string(n), n);
  }
  ASSERT_TRUE(main_->save());
  std::atomic<int64_t> reads{0};
  std::atomic<int64_t> holdMicroseconds{0};
  setStoreReadFaultForTesting([&reads, &holdMicroseconds](const std::string&, int64_t) {
    ++reads;
    if (const int64_t hold = holdMicroseconds.load()) std::this_thread::sleep_for(std::chrono::microseconds(hold));
    return 0;
  });
  struct NoFaultAfter {
    ~NoFaultAfter() { setStoreReadFaultForTesting(nullptr); }
  } noFaultAfter;
  // One whole look, as fast as the disk goes.
  setStoreCheckBoundForTesting(0, 1);
  reopenToBeLookedAt();
  ASSERT_FALSE(coordinator_->lookEnded());
  reads = 0;
  ASSERT_TRUE(coordinator_->goOnWithLook(60).ended);
  const int64_t look = reads.load();
  ASSERT_GT(look, 100);

  // The same look cut short at the open, and the disk slow.
  setStoreCheckBoundForTesting(0, 1);
  reopenToBeLookedAt();
  ASSERT_FALSE(coordinator_->lookEnded());
  holdMicroseconds = 1'500'000 / look;
  reads = 0;
  item(main_, "later", 1);
  Error error;
  ASSERT_TRUE(main_->save(&error)) << error.localizedDescription();
  EXPECT_TRUE(coordinator_->lookEnded());
  EXPECT_LT(reads.load(), look * 3 / 2) << "one look reads the store " << look << " times";
}

// Runs sql on the store file as another program would, through a
// connection of its own; with inLog its write stays in the store's log, as
// a program killed before the log went into the file leaves it.
void writeAsAnotherProgram(const std::string& path, const std::string& sql, bool inLog = false) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  if (inLog) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Gives the file at path the modification time it had (as a restore or a
// copy that keeps times does); its change time cannot be given back.
void setModifiedBack(const std::string& path, const struct stat& was) {
  const struct timespec times[2] = {was.st_atim, was.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
}

// A store closed whole (looked at in its run and found so, or opened on the
// record of such a close) is not looked at by its next open while nothing
// changed it: no look, so nothing is read around its indexes and no save
// waits for one, at an open that looks at once and at one that leaves the
// look to the store's thread alike. Whatever changed the file since (a
// write of another program's, a copy of itself put in its place, bytes
// changed under it with its modification time set back, a save left in its
// log by a program killed) or a record that is not one brings the look back
// (the look's bound is 0 s here: it is cut short, or finds the damage).
TEST_F(StoreTest, AStoreClosedWholeIsLookedAtAgainOnlyOnceSomethingChangedIt) {
  enum class Change { kNothing, kAnotherProgramsWrite, kCopyOfItself, kPageZeroedInPlace, kSaveLeftInLog, kRecordGarbled };
  const struct {
    const char* name;
    Change change;
  } rows[] = {
      {"nothing changed", Change::kNothing},
      {"a write of another program's", Change::kAnotherProgramsWrite},
      {"a copy of itself put in its place, its times kept", Change::kCopyOfItself},
      {"a page zeroed in place, its modification time set back", Change::kPageZeroedInPlace},
      {"a save of another program's left in its log", Change::kSaveLeftInLog},
      {"a record that is not one", Change::kRecordGarbled},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(openAFreshStoreOfThreeItems());
    ASSERT_TRUE(coordinator_->lookEnded());
    close();
    ASSERT_TRUE(std::filesystem::exists(store_detail::lookedRecordPath(path())));
    struct stat was {};
    ASSERT_EQ(::stat(path().c_str(), &was), 0);
    switch (row.change) {
      case Change::kNothing: break;
      case Change::kAnotherProgramsWrite:
        writeAsAnotherProgram(path(), "UPDATE Item SET rank = 2 WHERE name = 'b'");
        break;
      case Change::kCopyOfItself: {
        const std::string copy = path() + ".copy";
        testing_support::writeFile(copy, testing_support::readFile(path()));
        setModifiedBack(copy, was);
        std::filesystem::rename(copy, path());
        break;
      }
      case Change::kPageZeroedInPlace: {
        const auto page = testing_support::sqliteTablePage(path(), "Item");
        ASSERT_TRUE(page);
        testing_support::writeFile(path(), testing_support::withPageZeroed(testing_support::readFile(path()), *page));
        setModifiedBack(path(), was);
        break;
      }
      case Change::kSaveLeftInLog:
        writeAsAnotherProgram(path(), "UPDATE Item SET rank = 2 WHERE name = 'b'", true);
        ASSERT_GT(std::filesystem::file_size(path() + "-wal"), 32u);
        break;
      case Change::kRecordGarbled:
        testing_support::writeFile(store_detail::lookedRecordPath(path()), "looked whole: device 1 inode 2\n");
        break;
    }
    setStoreCheckBoundForTesting(0);
    open();
    setStoreCheckBoundForTesting(std::nullopt);
    const bool trusted = row.change == Change::kNothing;
    EXPECT_EQ(looked(), !trusted);
    if (!trusted) continue;
    // Opened on the record, closed whole again: the next start, which
    // leaves the look to the store's thread, trusts the file too.
    close();
    setStoreCheckBoundForTesting(0);
    Value later = Value::object();
    later.set(kStoreLookLaterOption, true);
    open(later);
    setStoreCheckBoundForTesting(std::nullopt);
    EXPECT_FALSE(looked());
    EXPECT_EQ(names(main_->executeFetchRequest(request("Item", std::nullopt, {{"name", true}}))),
              (std::vector<std::string>{"a", "b", "c"}));
  }
}

// A run that cannot vouch for the store at its close leaves nothing that
// spares the next open its look: a run whose look was cut short and never
// went on, one whose look found damage, and one in which bytes of the file
// were changed under it (a page zeroed), before a save of its own or not,
// and one in which another program wrote while it ran, its write still in
// the log when the run's own save put the log into the file.
TEST_F(StoreTest, ARunThatCannotVouchForTheStoreLeavesItToBeLookedAtAgain) {
  enum class Run { kLookCutShort, kDamageFound, kChangedUnderIt, kChangedUnderItThenSaved, kAnotherProgramsWriteInLogThenSaved };
  const struct {
    const char* name;
    Run run;
  } rows[] = {
      {"its look cut short", Run::kLookCutShort},
      {"its look found damage", Run::kDamageFound},
      {"a page zeroed under it", Run::kChangedUnderIt},
      {"a page zeroed under it, then a save", Run::kChangedUnderItThenSaved},
      {"another program's write in the log under it, then a save", Run::kAnotherProgramsWriteInLogThenSaved},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(openAFreshStoreOfThreeItems());
    close();
    const auto page = testing_support::sqliteTablePage(path(), "Item");
    ASSERT_TRUE(page);
    const auto zeroPage = [&] {
      testing_support::writeFile(path(), testing_support::withPageZeroed(testing_support::readFile(path()), *page));
    };
    switch (row.run) {
      case Run::kLookCutShort:
        setStoreCheckBoundForTesting(0, 1);
        reopenToBeLookedAt();
        ASSERT_FALSE(coordinator_->lookEnded());
        break;
      case Run::kDamageFound:
        zeroPage();
        open();
        ASSERT_TRUE(coordinator_->damage());
        break;
      case Run::kChangedUnderIt:
      case Run::kChangedUnderItThenSaved: {
        open();
        ASSERT_TRUE(coordinator_->lookEnded());
        zeroPage();
        if (row.run == Run::kChangedUnderIt) break;
        main_->insertNewObjectForEntityForName("Child")->setValueForKey(Value("x"), "label");
        Error error;
        ASSERT_TRUE(main_->save(&error)) << error.localizedDescription();
        break;
      }
      case Run::kAnotherProgramsWriteInLogThenSaved: {
        open();
        ASSERT_TRUE(coordinator_->lookEnded());
        // The run holds the store open: the other program's close cannot
        // put its write into the file, which stands as the run left it.
        struct stat was {};
        ASSERT_EQ(::stat(path().c_str(), &was), 0);
        writeAsAnotherProgram(path(), "UPDATE Item SET rank = 2 WHERE name = 'b'");
        ASSERT_GT(std::filesystem::file_size(path() + "-wal"), 32u);
        struct stat now {};
        ASSERT_EQ(::stat(path().c_str(), &now), 0);
        ASSERT_EQ(now.st_ctim.tv_nsec, was.st_ctim.tv_nsec);
        main_->insertNewObjectForEntityForName("Child")->setValueForKey(Value("x"), "label");
        Error error;
        ASSERT_TRUE(main_->save(&error)) << error.localizedDescription();
        break;
      }
    }
    close();
    setStoreCheckBoundForTesting(0);
    open();
    setStoreCheckBoundForTesting(std::nullopt);
    EXPECT_TRUE(looked());
  }
}

// A file system that keeps whole seconds (ext4 of small inodes) gives a
// write in the second of the close's last one the same times: the close
// must not take such a file's times for a step it waits out in a few ms.
TEST(StoreLookTest, TheStepOfAFilesTimesIsReadFromItsTime) {
  const struct {
    int64_t changedNs;
    int64_t step;
  } rows[] = {
      {1'797'556'195'000'000'000, 1'000'000'000},  // whole seconds
      {1'797'556'194'000'000'000, 2'000'000'000},  // two (FAT)
      {1'797'556'194'120'000'000, 10'000'000},  // hundredths
      {1'797'556'194'510'322'255, 1},           // nanoseconds
      {1'797'556'194'510'322'250, 10},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.changedNs);
    EXPECT_EQ(store_detail::fileTimeStep(row.changedNs), row.step);
  }
}

// Indexes the open finds lacking rows while another program holds the
// store's write lock cannot be rebuilt then (said): the rows are read from
// their tables meanwhile, and the first save once the lock is let go
// rebuilds them before it writes, said once, so nothing is found missing or
// written through an index that misses rows.
TEST_F(StoreTest, IndexesTheOpenCouldNotRebuildAreRebuiltByTheNextSave) {
  for (const bool fullDisk : {false, true}) {
    SCOPED_TRACE(fullDisk ? "a full disk" : "another program's lock");
    main_.reset();
    private_.reset();
    coordinator_.reset();
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    open();
    const auto save = [this](const char* name, int rank) {
      item(main_, name, rank);
      ASSERT_TRUE(main_->save());
    };
    const std::string bytes = withIndexOfAnEarlierMoment(save, path());
    main_.reset();
    private_.reset();
    coordinator_.reset();
    testing_support::writeFile(path(), bytes);
    testing_support::OtherProgram other;
    if (fullDisk) {
      const std::string store = path();
      setFileFaultForTesting([store](const std::string& at, FileOperation operation) {
        return operation == FileOperation::kWrite && at.rfind(store, 0) == 0 ? ENOSPC : 0;
      });
    } else {
      ASSERT_NO_FATAL_FAILURE(other.hold(path(), "BEGIN IMMEDIATE"));
    }
    LogLines log;
    open();
    EXPECT_EQ(log.with("the store " + path() + " has indexes that do not match their tables (" + kIndexBehind +
                       "), which cannot be rebuilt now (")
                  .size(),
              1u);
    // Read from the table meanwhile: every row found, none written twice.
    for (const char* name : {"a", "b", "c"}) {
      const auto named =
          main_->executeFetchRequest(request("Item", Predicate::predicateWithFormat("name == %@", {name})));
      EXPECT_TRUE(named && named->size() == 1u) << name;
    }
    other.release();
    setFileFaultForTesting(nullptr);
    for (const char* name : {"d", "e"}) {
      item(main_, name, 4);
      Error error;
      ASSERT_TRUE(main_->save(&error)) << error.localizedDescription();
    }
    EXPECT_EQ(log.with("the store " + path() + " had indexes that did not match their tables: Z_INDEX_Item_name "
                       "rebuilt from the tables with the first save written, every row kept")
                  .size(),
              1u);
    EXPECT_EQ(testing_support::sqliteIntegrityCheck(path()), "ok");
    for (const char* name : {"a", "b", "c", "d", "e"}) {
      const auto named =
          main_->executeFetchRequest(request("Item", Predicate::predicateWithFormat("name == %@", {name})));
      EXPECT_TRUE(named && named->size() == 1u) << name;
    }
  }
}

// A save that meets damage takes the open's path at once: a save renaming
// an item whose row its index lacks is refused as damage (nothing
// written); the look then finds the index alone hurt, rebuilds it where the
// store is and keeps nothing aside, and the save made again goes through.
// A look its bound cuts short goes on until it ends: the same.
// Store work may still run while the program's exit destroys its static
// objects (the repository, made first, waits for its executor there): a
// look's end acted on then reads its findings as they are, and an index
// lacking rows is rebuilt, not taken for damage (decision 381). In a child
// process: an object made before the look's first findings looks at a
// store from its destructor, run by the exit after theirs.
TEST_F(StoreTest, ALookActedOnDuringTheExitReadsItsFindingsAsTheyAre) {
  const auto save = [this](const char* name, int rank) {
    item(main_, name, rank);
    ASSERT_TRUE(main_->save());
  };
  const std::string bytes = withIndexOfAnEarlierMoment(save, path());
  close();
  const std::string first = dir_.file("first.sqlite");
  const std::string atExit = dir_.file("at-exit.sqlite");
  testing_support::writeFile(first, bytes);
  testing_support::writeFile(atExit, bytes);
  // Looks at the store at path; the process's status: 0 when the index
  // lacking rows was rebuilt and nothing else found.
  const auto look = [](const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return 2;
    }
    const store_detail::LookEnd end = store_detail::lookAtStore(db, path, store_detail::kLookWithoutBound);
    sqlite3_close(db);
    return end.rebuilt == std::vector<std::string>{"Z_INDEX_Item_name"} && !end.damage ? 0 : 3;
  };
  struct LookAtExit {
    std::function<int()> look;
    ~LookAtExit() { std::_Exit(look()); }
  };
  const auto child = [&] {
    // The child's folder goes with it (its exit runs no destructor of the
    // test's own).
    static LookAtExit late{[look, atExit, folder = dir_.path()] {
      const int status = look(atExit);
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
      return status;
    }};
    if (look(first) != 0) std::_Exit(4);
    std::exit(0);
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(StoreTest, ASaveThatMeetsAnIndexLackingRowsHasItRebuiltWhereTheStoreIs) {
  const auto meet = [this](bool cutShort) {
    const auto save = [this](const char* name, int rank) {
      item(main_, name, rank);
      ASSERT_TRUE(main_->save());
    };
    const std::string bytes = withIndexOfAnEarlierMoment(save, path());
    // Under the open store, as another program's copy put back would.
    testing_support::writeFile(path(), bytes);
    const auto all = main_->executeFetchRequest(request("Item", std::nullopt, {{"rank", true}}));
    ASSERT_TRUE(all && all->size() == 3u);
    (*all)[1]->setValueForKey("b2", "name");
    Error error;
    EXPECT_FALSE(main_->save(&error));
    EXPECT_TRUE(isStoreDamage(error)) << error.localizedDescription();
    EXPECT_EQ(testing_support::readFile(path()), bytes);

    LogLines log;
    std::string failure;
    if (cutShort) setStoreCheckBoundForTesting(0);
    const auto mended = coordinator_->replaceDamagedStore(request("Item"), "damaged", &failure);
    setStoreCheckBoundForTesting(std::nullopt);
    ASSERT_TRUE(mended) << failure;
    EXPECT_EQ(mended->rebuilt, std::vector<std::string>{"Z_INDEX_Item_name"});
    EXPECT_FALSE(mended->fresh);
    EXPECT_EQ(mended->keptAside, "");
    EXPECT_EQ(log.with("had indexes that did not match their tables (" + std::string(kIndexBehind) +
                       "): Z_INDEX_Item_name rebuilt from the tables, every row kept")
                  .size(),
              1u);
    EXPECT_FALSE(coordinator_->damage());
    (*all)[1]->setValueForKey("b2", "name");
    ASSERT_TRUE(main_->save(&error)) << error.localizedDescription();
    EXPECT_EQ(testing_support::sqliteIntegrityCheck(path()), "ok");
    open();
    for (const char* name : {"a", "b2", "c"}) {
      const auto named =
          main_->executeFetchRequest(request("Item", Predicate::predicateWithFormat("name == %@", {name})));
      EXPECT_TRUE(named && named->size() == 1u) << name;
    }
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      files.push_back(entry.path().filename());
    }
    EXPECT_EQ(testing_support::withoutCompanions(files, besideTheStore()),
              std::vector<std::string>{"store.sqlite"});
  };
  for (const bool cutShort : {false, true}) {
    SCOPED_TRACE(cutShort ? "the look cut short" : "the look within its bound");
    main_.reset();
    private_.reset();
    coordinator_.reset();
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    open();
    meet(cutShort);
  }
}

// The same when another program holds the store's write lock as the look
// is made: the index is read around, nothing is kept aside, and the save
// made again once the lock is let go rebuilds it.
TEST_F(StoreTest, ASaveThatMeetsAnIndexLackingRowsUnderAnotherProgramsLockKeepsTheStore) {
  const auto save = [this](const char* name, int rank) {
    item(main_, name, rank);
    ASSERT_TRUE(main_->save());
  };
  const std::string bytes = withIndexOfAnEarlierMoment(save, path());
  testing_support::writeFile(path(), bytes);
  const auto all = main_->executeFetchRequest(request("Item", std::nullopt, {{"rank", true}}));
  ASSERT_TRUE(all && all->size() == 3u);
  (*all)[1]->setValueForKey("b2", "name");
  Error error;
  EXPECT_FALSE(main_->save(&error));
  EXPECT_TRUE(isStoreDamage(error)) << error.localizedDescription();
  testing_support::OtherProgram other;
  ASSERT_NO_FATAL_FAILURE(other.hold(path(), "BEGIN IMMEDIATE"));
  std::string failure;
  const auto mended = coordinator_->replaceDamagedStore(request("Item"), "damaged", &failure);
  ASSERT_TRUE(mended) << failure;
  EXPECT_EQ(mended->waiting, std::vector<std::string>{"Z_INDEX_Item_name"});
  EXPECT_EQ(mended->keptAside, "");
  EXPECT_FALSE(mended->fresh);
  EXPECT_FALSE(coordinator_->damage());
  other.release();
  (*all)[1]->setValueForKey("b2", "name");
  ASSERT_TRUE(main_->save(&error)) << error.localizedDescription();
  EXPECT_EQ(testing_support::sqliteIntegrityCheck(path()), "ok");
  for (const char* name : {"a", "b2", "c"}) {
    const auto named = main_->executeFetchRequest(request("Item", Predicate::predicateWithFormat("name == %@", {name})));
    EXPECT_TRUE(named && named->size() == 1u) << name;
  }
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) files.push_back(entry.path().filename());
  EXPECT_EQ(testing_support::withoutCompanions(files, besideTheStore()),
            std::vector<std::string>{"store.sqlite"});
}

// A store another program had open as this one opened it keeps its rollback
// journal, where that program's write stops every read. A read on the
// store's thread (a private context's fetch, through the main context)
// waits for the lock there; meanwhile the main context answers at once
// (its read fails, in the lock's words), as no lock it takes is held across
// that wait. Let go, the waiting read ends with what the store holds.
TEST(StoreThreadTest, AReadWaitingForAnotherProgramsLockHoldsNoOtherThread) {
  ScopedSimulatedTime time;
  testing_support::TempDir dir;
  const std::string path = dir.file("store.sqlite");
  {
    auto coordinator = std::make_shared<PersistentStoreCoordinator>(testModel());
    ASSERT_TRUE(coordinator->addPersistentStoreWithType(kSQLiteStoreType, "", path));
    auto context = ManagedObjectContext::create(ManagedObjectContextConcurrencyType::MainQueue);
    context->setPersistentStoreCoordinator(coordinator);
    context->insertNewObjectForEntityForName("Item")->setValueForKey("kept", "name");
    ASSERT_TRUE(context->save());
  }
  testing_support::OtherProgram other;
  ASSERT_NO_FATAL_FAILURE(other.hold(path, "PRAGMA journal_mode=DELETE; BEGIN; SELECT count(*) FROM \"Item\""));
  auto coordinator = std::make_shared<PersistentStoreCoordinator>(testModel());
  ASSERT_TRUE(coordinator->addPersistentStoreWithType(kSQLiteStoreType, "", path));
  other.release();
  ASSERT_NO_FATAL_FAILURE(other.hold(path, "BEGIN EXCLUSIVE"));
  auto main = ManagedObjectContext::create(ManagedObjectContextConcurrencyType::MainQueue);
  main->setPersistentStoreCoordinator(coordinator);
  auto child = ManagedObjectContext::create(ManagedObjectContextConcurrencyType::PrivateQueue);
  child->setParentContext(main);

  auto gate = std::make_shared<testing_support::WaitGate>([] { RunLoop::main().async([] {}); });
  setStoreBusyWaitForTesting(5.0, [gate, &other](double) {
    gate->atWait();
    other.release();
  });
  std::optional<std::vector<std::string>> found;
  child->performBlock([&found, child] {
    auto read = names(child->executeFetchRequest(request("Item")));
    RunLoop::main().async([&found, read] { found = read; });
  });
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return gate->storeWaiting(); }, 20.0));
  Error error;
  EXPECT_FALSE(main->executeFetchRequest(request("Item"), &error));
  EXPECT_TRUE(isStoreLocked(error)) << error.localizedDescription();
  EXPECT_NE(error.localizedDescription().find("the store is in use by another program"), std::string::npos)
      << error.localizedDescription();
  EXPECT_TRUE(coordinator->persistentStores() == std::vector<std::string>{path});
  gate->answer();
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return found.has_value(); }, 20.0));
  setStoreBusyWaitForTesting(std::nullopt);
  EXPECT_FALSE(gate->timedOut()) << "the main context waited for the store's thread";
  EXPECT_EQ(*found, std::vector<std::string>{"kept"});
  EXPECT_EQ(names(main->executeFetchRequest(request("Item"))), std::vector<std::string>{"kept"});
}

TEST(StoreModelTest, RefusesNamesThatAreNotPlainIdentifiers) {
  const std::vector<ManagedObjectModel::EntitySpec> bad[] = {
      {{"Bad Name", "", {}, {}, {}}},
      {{"Item", "", {{"x\"; DROP", AttributeType::String, ""}}, {}, {}}},
      {{"Z_PRIVATE", "", {}, {}, {}}},
      {{"Item", "", {{"a", AttributeType::String, ""}, {"a", AttributeType::String, ""}}, {}, {}}},
      {{"Item", "", {}, {{"r", "Nowhere", true, ""}}, {}}},
      {{"Item", "", {}, {{"r", "Item", true, "missing"}}, {}}},
      {{"Item", "", {{"n", AttributeType::Integer32, "", true}}, {}, {}}},  // only text is indexed
  };
  for (const auto& entities : bad) {
    Error error;
    EXPECT_EQ(ManagedObjectModel::build("M", entities, &error), nullptr);
    EXPECT_EQ(error.code, static_cast<int64_t>(StoreErrorCode::InvalidModel));
  }
}

TEST_F(StoreTest, ThePrivateContextRunsOneOperationAtATime) {
  // Several threads find-or-insert the same item at once, as reply handlers
  // on different queues do; every step runs on the private queue.
  std::atomic<int> running{0}, overlapped{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        private_->performBlockAndWait([&] {
          if (running.fetch_add(1) != 0) ++overlapped;
          auto found =
              private_->executeFetchRequest(request("Item", Predicate::predicateWithFormat("name == %@", {"one"})));
          if (found && found->empty()) item(private_, "one", 0);
          auto o = (*private_->executeFetchRequest(request("Item")))[0];
          o->setValueForKey(o->valueForKey("rankValue").intValue() + 1, "rank");
          running.fetch_sub(1);
        });
        // A bare call from another thread is run on the queue too.
        EXPECT_TRUE(private_->executeFetchRequest(request("Item")).has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlapped.load(), 0);
  auto all = private_->executeFetchRequest(request("Item"));
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0]->valueForKey("rank"), Value(120));
}

}  // namespace
}  // namespace platform

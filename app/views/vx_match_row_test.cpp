/*
 * Drives the status button, the team badge, the match row and the search for the first not-started
 * match, and checks texts, frames, reminders and reports. Matches come from JSON built by
 * matchJson, and row() shows one in a cell and drains the main loop, because button looks change
 * only on a later turn. The fixture resets the process-wide state around each test: time zone,
 * application, image loader and analytics. Tests that observe notifications register under their
 * own address and take themselves off at the end.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "app/analytics/recording_provider_test_support.h"
#include "app/data/extension_data.h"
#include "app/views/views_test_support.h"
#include "app/views/vx_collection_cell_status.h"
#include "app/views/vx_match_table_view_cell.h"
#include "app/views/vx_order_btn.h"
#include "app/views/vx_team_view.h"
#include "app/views/vx_utities_method.h"
#include "platform/app/application.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/image_loader.h"
#include "platform/store/store_error.h"
#include "platform/ui/view_description.h"

namespace {

using platform::IndexPath;
using platform::Rect;

// A match of the store: tomorrow evening (now is 2015-06-01 20:00 in
// GMT+8), a versus match of two teams unless the extra keys say otherwise.
std::string matchJson(const std::string& id, int state, const std::string& extra = "") {
  // The extra text must begin with a comma. It follows the default keys, so a key repeated there
  // relies on the later value winning, as "gameSType": "NBA" does over "英超". Team ids come from
  // the match id, "21" giving "21h" and "21a", so two matches do not share teams.
  return R"({"id": ")" + id + R"(", "isVs": 1, "matchState": )" + std::to_string(state) +
         R"(, "name": "曼联VS切尔西", "matchTime": "2015-06-02 19:30:00", "gameSType": "英超",)" +
         R"( "homeTeam": [{"id": ")" + id + R"(h", "name": "曼联", "score": 2, "imageUrl": "http://img.test/h.png"}],)" +
         R"( "awayTeam": [{"id": ")" + id + R"(a", "name": "切尔西", "score": 1}])" + extra + "}";
}

// The look of a status button: title, image name, colour of the title and
// the border (which must agree).
struct ButtonLook {
  std::string title;
  std::string image;
  std::string color;
  friend bool operator==(const ButtonLook&, const ButtonLook&) = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it to print a look when a comparison
// fails.
void PrintTo(const ButtonLook& l, std::ostream* os) { *os << "{" << l.title << ", " << l.image << ", " << l.color << "}"; }

// Reads the look off the inner button. Its colour is compared with the three expected ones, and
// any other leaves "none", so a wrong colour fails the caller's comparison. A missing title or
// image reads as an empty string.
ButtonLook lookOf(const VXOrderBtn& button) {
  const auto& status = *button.statusBtn();
  auto image = status.currentImage();
  const auto color = status.currentTitleColor();
  std::string hex = "none";
  for (const char* candidate : {"#36cd33", "#ea5f5f", "#32bdf7"}) {
    if (color == VXUtitiesMethod::colorWithHexColorString(candidate)) hex = candidate;
  }
  EXPECT_EQ(status.borderColor(), color);
  return ButtonLook{status.currentTitle().value_or(""), image ? image->name() : "", hex};
}

class MatchRowTest : public ::testing::Test {
 protected:
  MatchRowTest() {
    // Fixes the zone so that the expected times do not depend on the machine; the destructor
    // clears it again.
    platform::TimeZone::setDefaultTimeZone(platform::TimeZone::timeZoneWithName("GMT+08:00"));
    // The tests compare images by name, so the names they expect have to exist before a view asks
    // for them.
    for (const char* name : {"match_live_status_selected", "News_icon_image_loading"}) {
      platform::Image::registerNamedImage(name, platform::Size{20, 20});
    }
    platform::Application::sharedApplication().resetForTesting();
    platform::ImageLoader::shared().reset();
    ORAnalytics::resetForTesting();
    platform::Error error;
    ORAnalytics::registerProvider(provider_, &error);
  }
  ~MatchRowTest() override {
    ORAnalytics::resetForTesting();
    platform::Application::sharedApplication().resetForTesting();
    platform::TimeZone::setDefaultTimeZone(std::nullopt);
  }

  // Returns the row only after the main loop has run dry, so the caller checks a settled look. The
  // flag me asks for the account page's form of the row.
  std::shared_ptr<VXMatchTableViewCell> row(const std::shared_ptr<Match>& match, bool me = false) {
    auto cell = std::make_shared<VXMatchTableViewCell>(platform::TableViewCellStyle::Default, "againstMatch");
    cell->updateMatchModel(match, me, "英超");
    platform::RunLoop::main().runUntilIdle();
    return cell;
  }
  static void run() { platform::RunLoop::main().runUntilIdle(); }
  // Counts every scheduled notification of the shared application, so a test must start from a
  // cleared list. One subscribed match is expected to add two.
  static size_t reminders() { return platform::Application::sharedApplication().scheduledLocalNotifications().size(); }

  views_test::PhoneScreen screen_;
  testing_support::TempDir home_;
  // Stands between home_ and store_ on purpose of order: it needs the path of home_, and the home
  // directory is switched before the store is built and switched back only after the store is
  // gone.
  platform::ScopedHomeDirectory scopedHome_{home_.path()};
  views_test::MatchStore store_;
  std::shared_ptr<RecordingProvider> provider_ = std::make_shared<RecordingProvider>();
};

// ------------------------------------------------------------- status button

TEST_F(MatchRowTest, StatusButtonLooksFollowStateSelectionAndWhatCanBeWatched) {
  const ButtonLook subscribe{"预约", "", "#36cd33"}, subscribed{"", "match_live_status_selected", "#36cd33"};
  struct Row {
    const char* name;
    std::string json;
    // The calls run in order, so {true, false} must end where no call at all ends.
    std::vector<bool> selections;  // setSelected calls after setTitleByMatch
    ButtonLook look;
  } rows[] = {
      {"not started", matchJson("1", 0), {}, subscribe},
      {"not started, subscribed", matchJson("2", 0), {true}, subscribed},
      {"not started, unsubscribed again", matchJson("3", 0), {true, false}, subscribe},
      {"live", matchJson("4", 1), {true}, {"直播", "", "#ea5f5f"}},
      {"ended with highlights", matchJson("5", 2, R"(, "vid": "v5", "recordedId": "r5")"), {}, {"集锦", "", "#32bdf7"}},
      {"ended with a replay only", matchJson("6", 2, R"(, "recordedId": "r6")"), {}, {"回放", "", "#32bdf7"}},
      {"ended, nothing to watch", matchJson("7", 2), {false}, {"结束", "", "#32bdf7"}},
      {"unknown state", matchJson("8", 5), {true}, subscribe},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto button = VXOrderBtn::create(Rect(10, 20, 100, 20));
    button->setTitleByMatch(*store_.match(r.json));
    // Selection changes the look of a not-started match only. The live row selects and still
    // expects "直播", and the unknown state 5 selects and still expects the plain "预约" instead of
    // the image.
    for (bool selected : r.selections) button->setSelected(selected);
    run();
    EXPECT_EQ(lookOf(*button), r.look);
    // Only the origin of the given frame is kept: 100 by 20 becomes 48 by 48.
    EXPECT_EQ(button->frame(), Rect(10, 20, 48, 48));
  }

  // Looks change on the next turn of the main loop, in call order; before
  // any match the button counts as not started.
  auto button = VXOrderBtn::create(Rect(0, 0, 48, 48));
  button->setSelected(true);
  EXPECT_EQ(button->statusBtn()->currentTitle(), std::nullopt);
  run();
  EXPECT_EQ(lookOf(*button), subscribed);
  EXPECT_TRUE(button->selected());
}

TEST_F(MatchRowTest, StatusButtonHandsItselfToItsCallback) {
  auto button = VXOrderBtn::create(Rect(0, 0, 48, 48));
  EXPECT_TRUE(button->statusBtn()->simulateTap());  // no callback: nothing
  std::vector<VXOrderBtn*> tapped;
  button->setOrderActionBlock([&](const std::shared_ptr<VXOrderBtn>& b) { tapped.push_back(b.get()); });
  button->statusBtn()->simulateTap();
  // A single entry shows that the tap made before the callback was set is not delivered late.
  EXPECT_EQ(tapped, std::vector<VXOrderBtn*>{button.get()});
}

// ----------------------------------------------------------------- team badge

TEST_F(MatchRowTest, TeamBadgeIsAsWideAsItsNameAndAtLeastFifty) {
  // The second homeTeam key replaces the default one, which gives this badge a long name and an
  // unusual logo address.
  auto match = store_.match(matchJson("1", 0, R"(, "homeTeam": [{"id": "x", "name": "曼彻斯特联队", "imageUrl": "ftp://x/y.png"}])"));
  auto badge = VXTeamView::create(Rect(10, 64, 50, 80));
  badge->setTeam(match->awayTeams().at(0));  // 切尔西: 42 points of text
  // Three characters of 14 points and a margin of 2 on either side come to 46, so the minimum of
  // 50 applies.
  EXPECT_EQ(badge->width(), 50);
  EXPECT_EQ(badge->frame(), Rect(10, 64, 50, 80));
  EXPECT_EQ(badge->iconView()->frame(), Rect(0, 0, 50, 50));
  badge->setTeam(match->homeTeams().at(0));  // six characters of 14 points
  // Six characters take 84 points, and the two margins make 88. The 50-point icon is then centred
  // at (88 - 50) / 2 = 19.
  EXPECT_EQ(badge->width(), 88);
  EXPECT_EQ(badge->iconView()->frame(), Rect(19, 0, 50, 50));
  EXPECT_EQ(badge->nameL()->frame(), Rect(2, 50, 84, 30));
  EXPECT_EQ(badge->nameL()->text(), "曼彻斯特联队");
  // A logo address that is not http or https never loads: the placeholder stays.
  EXPECT_EQ(badge->iconView()->image()->name(), "News_icon_image_loading");
  badge->setRoundImage(true);
  // Half of the icon's 50 points, which turns the square into a circle.
  EXPECT_EQ(badge->iconView()->cornerRadius(), 25);
  // Null is a valid team: the name becomes empty and the width falls back to the minimum.
  badge->setTeam(nullptr);
  EXPECT_EQ(badge->nameL()->text(), "");
  EXPECT_EQ(badge->width(), 50);
}

// ------------------------------------------------------------------ match row

TEST_F(MatchRowTest, RowShowsTeamsScoreAndTimeBySide) {
  struct Row {
    const char* name;
    std::string json;
    // With this flag the time text carries month and day as well as the hour.
    bool me;
    std::string left, right, score, time;
    bool leftRound;
  } rows[] = {
      {"before the start", matchJson("1", 0), false, "曼联", "切尔西", "vs", "19:30", false},
      {"live", matchJson("2", 1), false, "曼联", "切尔西", "2 - 1", "19:30", false},
      {"nba puts the away team left", matchJson("3", 2, R"(, "gameSType": "NBA")"), false, "切尔西", "曼联", "1 - 2",
       "19:30", false},
      {"account page", matchJson("4", 0), true, "曼联", "切尔西", "vs", "06月02日 19:30", false},
      {"tennis", matchJson("5", 0, R"(, "gameFType": "wq")"), false, "曼联", "切尔西", "vs", "19:30", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto match = store_.match(r.json);
    auto cell = row(match, r.me);
    EXPECT_EQ(cell->leftTeamView()->nameL()->text(), r.left);
    EXPECT_EQ(cell->rightTeamView()->nameL()->text(), r.right);
    // The score follows the badges and not home and away: with home 2 and away 1, the NBA row has
    // the away team left and expects "1 - 2".
    EXPECT_EQ(cell->scoreLable()->text(), r.score);
    EXPECT_EQ(cell->timeL()->text(), r.time);
    EXPECT_EQ(cell->leftTeamView()->roundImage(), r.leftRound);
    EXPECT_FALSE(cell->rightTeamView()->roundImage());
    EXPECT_TRUE(cell->noAgainstImageV()->isHidden());
    // The background ends at 18 + 138 = 156, one point short of the row height of 157 checked
    // next.
    EXPECT_EQ(cell->bgView()->frame(), Rect(0, 18, 320, 138));
    EXPECT_EQ(VXMatchTableViewCell::coculationCellHight(*match), 157);
    // Badges centred 80 points in from either side.
    EXPECT_EQ(cell->leftTeamView()->center().x, 80);
    EXPECT_EQ(cell->rightTeamView()->center().x, 240);
  }
}

TEST_F(MatchRowTest, RowOfAMatchWithoutTeamsShowsItsPicture) {
  // With isVs at 0 the row hides badges and score and shows the picture and the match name
  // instead, so no teams are given.
  auto match = store_.match(R"({"id": "9", "isVs": 0, "matchState": 0, "name": "环法第5赛段",)"
                            R"( "matchTime": "2015-06-02 19:30:00", "matchPic": "http://img.test/p.jpg"})");
  auto cell = row(match);
  EXPECT_FALSE(cell->noAgainstImageV()->isHidden());
  EXPECT_TRUE(cell->leftTeamView()->isHidden());
  EXPECT_TRUE(cell->scoreLable()->isHidden());
  EXPECT_EQ(cell->noVsDecriptionL()->text(), "环法第5赛段");
  EXPECT_EQ(cell->bgView()->frame(), Rect(0, 18, 320, 189));
  // The 18 points above the background and its 189 points add up to the full height here, without
  // the extra point of a versus row.
  EXPECT_EQ(VXMatchTableViewCell::coculationCellHight(*match), 207);
  const auto requests = platform::ImageLoader::shared().requests();
  ASSERT_FALSE(requests.empty());
  // The newest request is the one compared, so earlier requests do not matter.
  EXPECT_EQ(requests.back().url, "http://img.test/p.jpg");
  EXPECT_EQ(requests.back().placeholder->size(), (platform::Size{320, 160}));

  // The account page's delete strip sits just right of the row.
  cell->setFrame(Rect(0, 0, 320, 207));
  // Layout runs first, so that the strip is placed against settled frames.
  cell->layoutIfNeeded();
  cell->refreshDeleteView();
  auto strip = cell->viewWithTag(VXMatchTableViewCell::kDeleteStripTag);
  // Starting at x 320, the row's own width, the strip lies wholly outside the row's bounds.
  EXPECT_EQ(strip->frame(), Rect(320, 0, 320, 207));
  EXPECT_EQ(strip->viewWithTag(VXMatchTableViewCell::kDeletePanelTag)->frame(), Rect(0, 18, 320, 189));
  // The icon is centred in the height of the 189-point panel: (189 - 21) / 2 = 84.
  EXPECT_EQ(strip->viewWithTag(VXMatchTableViewCell::kDeleteIconTag)->frame(), Rect(26.5, 84, 21, 21));
}

TEST_F(MatchRowTest, SubscribingFromTheRowSchedulesPostsAndReports) {
  auto match = store_.match(matchJson("21", 0));
  auto cell = row(match);
  std::vector<std::shared_ptr<Match>> posted;
  platform::NotificationCenter::defaultCenter().addObserver(
      this, "notificationForSubscribeMatch", nullptr,
      [&](const platform::Notification& n) { posted.push_back(n.objectAs<Match>()); });

  cell->orderBtn()->statusBtn()->simulateTap();
  run();
  EXPECT_TRUE(match->isSubscribeValue());
  EXPECT_EQ(lookOf(*cell->orderBtn()).image, "match_live_status_selected");
  EXPECT_EQ(reminders(), 2u);
  EXPECT_EQ(posted, std::vector<std::shared_ptr<Match>>{match});
  ASSERT_FALSE(provider_->calls.empty());
  EXPECT_EQ(provider_->calls.back().argument, "iosapp.subscription");
  EXPECT_EQ(provider_->calls.back().parameters["page_name"].stringValue(), "英超");

  // The same button undoes the subscription, so the second tap must clear the flag, the look and
  // both reminders.
  cell->orderBtn()->statusBtn()->simulateTap();
  run();
  EXPECT_FALSE(match->isSubscribeValue());
  EXPECT_EQ(lookOf(*cell->orderBtn()).title, "预约");
  EXPECT_EQ(reminders(), 0u);
  // Both directions post, one notification for subscribing and one for unsubscribing.
  EXPECT_EQ(posted.size(), 2u);
  // The observer writes to a local vector, so it has to go before the test returns.
  platform::NotificationCenter::defaultCenter().removeObserver(this);
}

TEST_F(MatchRowTest, AFailedSaveLeavesTheRowAsItWas) {
  auto match = store_.match(matchJson("22", 0));
  auto cell = row(match);
  int posted = 0;
  platform::NotificationCenter::defaultCenter().addObserver(this, "notificationForSubscribeMatch", nullptr,
                                                            [&](const platform::Notification&) { ++posted; });
  // Armed only after the match is stored and shown, so the save that fails is the one the tap
  // leads to.
  store_.main()->failNextSave(platform::Error("test.store", 1));
  cell->orderBtn()->statusBtn()->simulateTap();
  run();
  // The flag, the look, the reminders and the notification must agree: a subscription that was not
  // saved leaves no trace in any of them.
  EXPECT_FALSE(match->isSubscribeValue());
  EXPECT_EQ(lookOf(*cell->orderBtn()).title, "预约");
  EXPECT_EQ(reminders(), 0u);
  EXPECT_EQ(posted, 0);
  platform::NotificationCenter::defaultCenter().removeObserver(this);
}

// A store that refuses writes, as a full disk does or a store the run opened
// read-only: each save answers what became of the changes it held. Two saves
// in flight, the first holding the second's match, both hear the failure; a
// subscription whose flag a save before its own took and dropped is answered
// no, leaves the match as the store has it and sets no reminder; once the
// store takes writes again a save and a subscription are kept.
TEST_F(MatchRowTest, AStoreThatRefusesWritesAnswersEveryCallerWhoseChangesItsSaveHeld) {
  // Counts the calls as well as keeping the error, so that an answer given twice fails the test
  // just as a missing one does.
  struct Answer {
    int calls = 0;
    std::optional<platform::Error> error;
  };
  // Log lines may come from another thread than the one that counts them, so the sink, the count
  // and the clearing all take this lock.
  std::mutex logMutex;
  std::vector<std::string> log;
  // Clears the file fault and the log sink on every way out, including an ASSERT that returns
  // early. It is declared after the log and its mutex and so destroyed before them, which keeps
  // the sink from writing to dead locals.
  struct Restore {
    ~Restore() {
      platform::setFileFaultForTesting(nullptr);
      platform::setLogSink(nullptr);
    }
  } restore;
  platform::setLogSink([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(logMutex);
    log.push_back(line);
  });
  // Counts the lines that contain the text, not its occurrences within a line.
  auto said = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex);
    return std::count_if(log.begin(), log.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "full disk");
    // A pass ends with a subscription that is kept, so without this the second pass would begin
    // with two reminders.
    platform::Application::sharedApplication().cancelAllLocalNotifications();
    testing_support::TempDir dir;
    const std::string path = dir.file("database.sqlite");
    std::shared_ptr<DataRepository> repository;
    std::optional<ScopedDataRepository> scoped;
    // Reopens the same file with a fresh repository, as a new launch would. The old scope is
    // dropped before the new one is made, so the two do not overlap.
    auto start = [&] {
      scoped.reset();
      repository = std::make_shared<DataRepository>();
      repository->setupWithPersistentStoreURL("file://" + path);
      scoped.emplace(repository);
    };
    // Reply-built matches, each saved in the step that built it; every save
    // is queued before the first runs, which holds them all.
    auto save = [&](const std::vector<std::string>& ids) {
      std::vector<std::shared_ptr<Answer>> answers;
      auto context = repository->backroundManagedObjectContext();
      context->performBlockAndWait([&] {
        for (const auto& id : ids) {
          Match::managedObjectWithMetadata(*platform::Value::parseJson(matchJson(id, 0)), context);
          // Shared with the completion, which can run after this lambda has returned the list.
          auto answer = answers.emplace_back(std::make_shared<Answer>());
          repository->saveContext(context, [answer](const std::optional<platform::Error>& error) {
            ++answer->calls;
            answer->error = error;
          });
        }
      });
      return answers;
    };
    auto stored = [&](const std::string& id) {
      return Match::findObjectWithID(id, repository->mainObjectContext(), nullptr);
    };
    // Accepts only the error this pass is meant to cause. On a full disk the SQLite code may be an
    // extended one, whose low byte holds the primary code, so the mask is needed before comparing
    // with SQLITE_FULL.
    auto refused = [&](const std::optional<platform::Error>& error) {
      if (!error || error->domain != platform::kStoreErrorDomain) return false;
      return readOnly ? error->code == static_cast<int64_t>(platform::StoreErrorCode::ReadOnly)
                      : (error->userInfo["sqliteErrorCode"].intValue() & 0xff) == SQLITE_FULL;
    };
    start();
    // Match 41 is saved while writes still work; the subscriptions further down need a match that
    // is really in the store.
    save({"41"});
    run();
    ASSERT_TRUE(stored("41"));

    if (readOnly) {
      // Only opening this exact file for writing fails, so the fault takes hold at the next
      // start() and not in the repository already open.
      platform::setFileFaultForTesting([path](const std::string& at, platform::FileOperation operation) {
        return at == path && operation == platform::FileOperation::kOpenToWrite ? EROFS : 0;
      });
      start();
      EXPECT_EQ(said("opens read-only (" + std::string(std::strerror(EROFS)) + ")"), 1);
    } else {
      // The rfind call is a prefix test, so writes to SQLite's side files, named by adding to the
      // database path, fail too. The fault hits the open store at once, so no restart is needed.
      platform::setFileFaultForTesting([path](const std::string& at, platform::FileOperation operation) {
        return operation == platform::FileOperation::kWrite && at.rfind(path, 0) == 0 ? ENOSPC : 0;
      });
    }
    const auto pair = save({"42", "43"});
    run();
    for (const auto& answer : pair) {
      EXPECT_EQ(answer->calls, 1);
      EXPECT_TRUE(refused(answer->error)) << (answer->error ? answer->error->localizedDescription() : "no error");
    }
    EXPECT_FALSE(stored("42"));
    EXPECT_FALSE(stored("43"));

    // A save that runs after the tap has set the flag and before the
    // subscription's own chain takes the flag with its match, and fails.
    auto match = stored("41");
    ASSERT_TRUE(match);
    auto cell = row(match);
    int posted = 0;
    platform::NotificationCenter::defaultCenter().addObserver(this, "notificationForSubscribeMatch", nullptr,
                                                              [&](const platform::Notification&) { ++posted; });
    std::vector<std::shared_ptr<Answer>> before;
    // Only the address is used, as the identity under which the observer is added and removed.
    const int token = 0;
    match->addObserver(&token, "isSubscribe", [&](const std::string&, const platform::Value&) {
      // The flag returning to false can be reported here as well, so only the first change starts
      // a save.
      if (!before.empty()) return;
      before = save({"44"});
      // The empty block waits its turn behind the save queued just before, so that save is over,
      // and refused, before the tap's own work goes on.
      repository->backroundManagedObjectContext()->performBlockAndWait([] {});
    });
    cell->orderBtn()->statusBtn()->simulateTap();
    run();
    // The observer refers to locals of this pass and must be gone before they are.
    match->removeObserver(&token);
    // An ASSERT, since the next line reads the first element. It also proves that the tap did set
    // the flag, or the observer would not have run.
    ASSERT_EQ(before.size(), 1u);
    EXPECT_TRUE(refused(before[0]->error));
    EXPECT_FALSE(match->isSubscribeValue());
    EXPECT_EQ(lookOf(*cell->orderBtn()).title, "预约");
    EXPECT_EQ(reminders(), 0u);
    EXPECT_EQ(posted, 0);
    // Each refused save is said once, whatever number of callers it held: a
    // full disk once for the run, a read-only store at each save.
    if (readOnly) {
      // Two saves have been refused by now: the one that held 42 and 43, and the one that took 44
      // together with the flag.
      EXPECT_EQ(said("the save is not kept"), 2);
    } else {
      EXPECT_EQ(said("a save to the object store failed"), 1);
      EXPECT_EQ(said("database or disk is full"), 1);
    }

    // Room again (a read-only store takes writes from the next start on).
    platform::setFileFaultForTesting(nullptr);
    if (readOnly) {
      start();
      // start() has replaced the repository, so the match and the row have to be fetched anew from
      // the current one.
      match = stored("41");
      ASSERT_TRUE(match);
      cell = row(match);
    }
    const auto after = save({"45"});
    cell->orderBtn()->statusBtn()->simulateTap();
    run();
    EXPECT_EQ(after[0]->calls, 1);
    EXPECT_FALSE(after[0]->error);
    EXPECT_TRUE(match->isSubscribeValue());
    EXPECT_EQ(reminders(), 2u);
    // The count runs from the start of this pass, so the refused attempt added nothing and the
    // kept one added a single post.
    EXPECT_EQ(posted, 1);
    // Opens the file once more, so the checks below read what was written and not objects still in
    // memory.
    start();
    EXPECT_TRUE(stored("45"));
    ASSERT_TRUE(stored("41"));
    EXPECT_TRUE(stored("41")->isSubscribeValue());
    // Match 44 went with its refused save and must not slip into the store with a later one.
    EXPECT_FALSE(stored("44"));
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    // The row still shows a match of this repository, so it is released before the scope ends.
    cell.reset();
    scoped.reset();
    {
      std::lock_guard<std::mutex> lock(logMutex);
      // The expected counts are per pass, so the next one has to start from an empty log.
      log.clear();
    }
  }
}

TEST_F(MatchRowTest, RowButtonFollowsTheFlagSetElsewhereForTheMatchItShows) {
  auto first = store_.match(matchJson("31", 0));
  auto second = store_.match(matchJson("32", 0));
  auto cell = row(first);
  // Set on the match itself and not through the button, so the row can learn of it only by
  // watching the flag.
  first->setIsSubscribeValue(true);  // the detail screen or the account page
  run();
  EXPECT_EQ(lookOf(*cell->orderBtn()).image, "match_live_status_selected");

  cell->updateMatchModel(second, false, "英超");
  run();
  EXPECT_EQ(lookOf(*cell->orderBtn()).title, "预约");
  // The flag is already true from above, so it goes to false first; setting true alone would be no
  // change for a leftover observer to report.
  first->setIsSubscribeValue(false);
  first->setIsSubscribeValue(true);
  run();
  EXPECT_EQ(lookOf(*cell->orderBtn()).title, "预约");  // no longer watched
  cell.reset();
  // No expectation follows: a row that still watched either match would be reached here after its
  // release.
  first->setIsSubscribeValue(false);  // a released row watches nothing
  second->setIsSubscribeValue(true);
}

// A table of match rows that records what their status buttons open.
class RowTable : public platform::TableViewDataSource {
 public:
  std::vector<std::shared_ptr<Match>> matches;
  std::vector<IndexPath> opened;
  int64_t tableViewNumberOfRowsInSection(platform::TableView&, int64_t) override {
    return static_cast<int64_t>(matches.size());
  }
  std::shared_ptr<platform::TableViewCell> tableViewCellForRowAtIndexPath(platform::TableView& table,
                                                                          const IndexPath& indexPath) override {
    // The cast relies on "againstMatch" being registered with this very cell class, as the test
    // does before it loads the table.
    auto cell = std::static_pointer_cast<VXMatchTableViewCell>(table.dequeueReusableCellWithIdentifier("againstMatch"));
    // The block holds a bare this, so the data source must live as long as the cells can be
    // tapped; the test keeps it in rows.
    cell->setLoadMatchDetailBlock([this](const IndexPath& path) { opened.push_back(path); });
    cell->updateMatchModel(matches[static_cast<size_t>(indexPath.row)], false, "直播大厅");
    return cell;
  }
};

TEST_F(MatchRowTest, StatusButtonOfAStartedMatchOpensItsRow) {
  auto rows = std::make_shared<RowTable>();
  rows->matches = {store_.match(matchJson("41", 0)), store_.match(matchJson("42", 1)),
                   store_.match(matchJson("43", 2))};
  auto table = std::make_shared<platform::TableView>(Rect(0, 0, 320, 568));
  table->registerClass<VXMatchTableViewCell>("againstMatch");
  table->setRowHeight(157);
  table->setDataSource(rows);
  table->reloadData();
  run();
  // Row 0 has not started, and its button would subscribe instead of opening, so only the live and
  // the ended match are tapped.
  for (int64_t r : {1, 2}) {
    auto cell = std::static_pointer_cast<VXMatchTableViewCell>(table->cellForRowAtIndexPath(IndexPath{0, r}));
    cell->orderBtn()->statusBtn()->simulateTap();
    run();
  }
  // An index path is section, then row, so {0, 2} is the ended match.
  EXPECT_EQ(rows->opened, (std::vector<IndexPath>{{0, 1}, {0, 2}}));
  // Opening a row must not subscribe as a side effect, neither in the flag nor in the reminders.
  EXPECT_FALSE(rows->matches[1]->isSubscribeValue());
  EXPECT_EQ(reminders(), 0u);
  EXPECT_NE(platform::describeViewTree(*table).find("button \"直播\""), std::string::npos)
      << platform::describeViewTree(*table);
}

// ---------------------------------------------- first not-started match

TEST_F(MatchRowTest, SearchForTheFirstNotStartedMatchPassesOverOtherRows) {
  auto live = store_.match(matchJson("51", 1));
  auto coming = store_.match(matchJson("52", 0));
  auto later = store_.match(matchJson("53", 0));
  auto banner = std::make_shared<ExtensionData>();
  auto status = std::make_shared<VXCollectionCellStatus>();
  auto list = status->flag();
  // The titles set the order of the sections, and the rows are filed under the same strings, so
  // both must match exactly.
  list->setSectionTitles({"2015-06-01", "2015-06-02"});
  (*list->data())["2015-06-01"] = {VXRowModel(live)};
  (*list->data())["2015-06-02"] = {VXRowModel(banner), VXRowModel(live), VXRowModel(coming), VXRowModel(later)};

  // Section 0 holds only a live match. In section 1 the banner at row 0 and the live match at row
  // 1 are passed over, so the match at row 2 is found before the one at row 3.
  EXPECT_EQ(status->setNoBeginMatchAndCoculationNoBeginMatchIndex(), (IndexPath{1, 2}));
  EXPECT_EQ(status->locationNoBeginMatch(), coming);

  // Only live matches: none, and the last find is forgotten.
  (*list->data())["2015-06-02"] = {VXRowModel(banner), VXRowModel(live)};
  EXPECT_EQ(status->setNoBeginMatchAndCoculationNoBeginMatchIndex(), std::nullopt);
  EXPECT_EQ(status->locationNoBeginMatch(), nullptr);

  // The ended list, or a list without sections: none, and the last find stays.
  status->setLocationNoBeginMatch(later);
  status->setChooseHasEndedMatch(true);
  EXPECT_EQ(status->setNoBeginMatchAndCoculationNoBeginMatchIndex(), std::nullopt);
  status->setChooseHasEndedMatch(false);
  list->setSectionTitles({});
  EXPECT_EQ(status->setNoBeginMatchAndCoculationNoBeginMatchIndex(), std::nullopt);
  EXPECT_EQ(status->locationNoBeginMatch(), later);
}

}  // namespace

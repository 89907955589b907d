#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/data/extension_data.h"
#include "app/match/match_test_support.h"
#include "app/match/vx_activity_table_view_cell.h"
#include "app/match/vx_match_content_view.h"
#include "app/match/vx_match_view_controller.h"
#include "app/views/vx_match_table_view_cell.h"
#include "platform/ui/refresh_control.h"
#include "platform/ui/toast.h"
#include "platform/ui/view_description.h"

namespace {

using match_test::envelope;
using platform::IndexPath;
using platform::Rect;
using testing_support::FixtureReply;
using testing_support::RecordedRequest;

constexpr const char* kMatchList = "/sis-web/app/match/getAll";
constexpr const char* kLiveList = "/sis-web/app/match/getLiveMatch";
constexpr const char* kCampaign = "/sis-web/app/extension/getExtension";

// The match tab's screen as far as the lists need it, recording row taps.
class RecordingMatchScreen : public VXMatchViewController {
 public:
  struct Tap {
    int64_t page, section, row;
    std::string matchId;  // "*" for the banner
    friend bool operator==(const Tap&, const Tap&) = default;
  };
  std::vector<Tap> taps;
  void VXContentViewDidSelectAtItemIndexPath(const IndexPath& item, const IndexPath& cell,
                                             const VXRowModel& model) override {
    auto match = matchOfRow(model);
    taps.push_back({item.row, cell.section, cell.row, match ? match->matchId().value_or("") : "*"});
  }
};

// A list as text: "key: id id | key: id", the banner as "*".
std::string describeList(const VXCollectionCellFlagModel& list) {
  std::ostringstream out;
  for (const auto& key : list.sectionTitles()) {
    if (out.tellp() > 0) out << " | ";
    out << key << ":";
    auto rows = list.data()->find(key);
    if (rows == list.data()->end()) continue;
    for (const auto& row : rows->second) {
      auto match = matchOfRow(row);
      out << " " << (match ? match->matchId().value_or("?") : "*");
    }
  }
  return out.str();
}

// Matches of a page as the service sends them: ids "<prefix><n>", one day
// per page (so sections follow pages), all not started unless told.
std::string matchPage(const std::string& prefix, int count, const std::string& day, int state = 0) {
  std::string infos;
  for (int i = 0; i < count; ++i) {
    if (!infos.empty()) infos += ",";
    char time[32];
    std::snprintf(time, sizeof time, "%s %02d:%02d:00", day.c_str(), 8 + i / 4, (i % 4) * 15);
    infos += R"({"id": ")" + prefix + std::to_string(i) + R"(", "isVs": 1, "matchState": )" + std::to_string(state) +
             R"(, "matchTime": ")" + time + R"("})";
  }
  return "[" + infos + "]";
}

// Holds the service's match list answers while closed, so that a test can
// look at a page that is still loading however fast the answer would come.
// A held answer waits 30 s at most: a failed test never keeps the server.
class AnswerGate {
 public:
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = true;
};

class MatchListTest : public match_test::MatchScreensTest {
 protected:
  ~MatchListTest() override { gate_->open(); }
  MatchListTest() {
    // Not-ended pages run from 2015-06-02 on, ended pages back from
    // 2015-05-31; a page number n is position n (or -n for ended).
    serve(kMatchList, [](const std::string& state, int position) {
      const int page = position < 0 ? -position : position;
      char day[16];
      std::snprintf(day, sizeof day, state == "2" ? "2015-05-%02d" : "2015-06-%02d", state == "2" ? 31 - page : 2 + page);
      return matchPage((state == "2" ? "e" : "n") + std::to_string(page) + "-", 20, day, state == "2" ? 2 : 0);
    });
    serve(kLiveList, [](const std::string&, int position) {
      return position == 0 ? matchPage("live", 3, "2015-06-02") : std::string("[]");
    });
    service_.setJson(kCampaign, envelope(R"([{"status": 1, "isAct": 1, "picPathWeb": "http://img.test/act.jpg"}])"));
  }

  // Answers a match list path from the request's state and position.
  void serve(const std::string& path, std::function<std::string(const std::string& state, int position)> page) {
    service_.setHandler(path, [page, gate = gate_](const RecordedRequest& request) {
      gate->pass();
      const auto param = [&](const char* key) {
        auto it = request.queryParameters.find(key);
        return it == request.queryParameters.end() ? std::string() : it->second;
      };
      const int position = std::atoi(param("position").c_str());
      FixtureReply reply;
      reply.body = envelope(R"({"limit": 20, "position": )" + std::to_string(position) +
                            R"(, "matchInfos": )" + page(param("matchState"), position) + "}");
      return reply;
    });
  }

  // Menus installed as the match tab does: fresh page states filled from
  // the cache, and the paged lists bound to them.
  void install() {
    auto& global = VXGlobleVariate::sharedInstance();
    global.setMatchMenus({liveHall_, league_});
    VXGlobleVariate::CollectionStatus states;
    for (const auto& menu : global.matchMenus()) states[*menu->name()] = tab_->statusWithCachedMatchesForMenu(menu);
    global.setMatchCollectionStatus(states);
    ccv_ = VXMatchContentView::create();
    ccv_->setFrame(Rect(0, 0, 320, 455));
    ccv_->setDelegate(tab_);
    tab_->setCcv(ccv_);
    ccv_->setItemArray(global.matchMenus());
    ccv_->layoutIfNeeded();
    platform::RunLoop::main().runUntilIdle();
  }
  std::shared_ptr<VXCollectionCellStatus> state(const std::string& name) {
    return VXGlobleVariate::sharedInstance().matchCollectionStatus().at(name);
  }
  // Shows the league's page and lets it start its first load.
  std::shared_ptr<VXMatchContentCollectionCell> showLeague() {
    ccv_->selectItemWithIndex(IndexPath{0, 1});
    platform::RunLoop::main().advance(0.61);
    return ccv_->pageAtIndexPath(IndexPath{0, 1});
  }
  // Runs until the page's fetch has come back.
  void finishFetch(const VXMatchContentCollectionCell& page) {
    runUntil([&] { return !page.isHeaderRefresh() && !page.isFooterRefresh(); });
  }
  void footFetch(VXMatchContentCollectionCell& page) {
    page.mTb()->refreshFooter()->simulateScrolledIntoView();
    platform::RunLoop::main().runUntilIdle();
    finishFetch(page);
  }
  std::vector<std::string> sent(const std::string& path, const std::string& key) const {
    std::vector<std::string> values;
    for (const auto& request : service_.requestsFor(path)) {
      auto it = request.queryParameters.find(key);
      values.push_back(it == request.queryParameters.end() ? "<none>" : it->second);
    }
    return values;
  }
  std::shared_ptr<Match> match(const std::string& id, const std::string& time, int state, int position) {
    auto m = store_.match(R"({"id": ")" + id + R"(", "isVs": 1, "matchState": )" + std::to_string(state) +
                          R"(, "matchTime": ")" + time + R"("})");
    m->setPositionValue(position);
    return m;
  }

  std::shared_ptr<AnswerGate> gate_ = std::make_shared<AnswerGate>();
  std::shared_ptr<MenuItem> liveHall_ = menus_.menu("直播大厅", "-98");
  std::shared_ptr<MenuItem> league_ = menus_.menu("英超", "7");
  std::shared_ptr<RecordingMatchScreen> tab_ = std::make_shared<RecordingMatchScreen>();
  std::shared_ptr<VXMatchContentView> ccv_;
};

// ------------------------------------------------------------------ merging

TEST_F(MatchListTest, RowsGroupByDateAndSortByTimeStateAndPosition) {
  const std::map<std::string, std::shared_ptr<Match>> m{
      {"a", match("a", "2015-06-02 19:30:00", 0, 0)}, {"b", match("b", "2015-06-02 21:00:00", 0, 1)},
      {"c", match("c", "2015-06-03 10:00:00", 0, 1)}, {"d", match("d", "2015-06-02 19:30:00", 1, 1)},
      {"e", match("e", "2015-06-02 19:30:00", 0, 2)}, {"x", match("x", "2015", 0, 0)},
      {"old", match("old", "2015-05-01 10:00:00", 0, 0)}};
  struct Step {
    bool ended;
    int position;
    std::vector<std::string> ids;  // "*": put the banner after the first row of the first section
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::string expected;
  } rows[] = {
      {"a first page replaces the list", {{false, 0, {"old"}}, {false, 0, {"b", "a"}}}, "2015-06-02: a b"},
      {"a later page extends a date and adds one",
       {{false, 0, {"a"}}, {false, 1, {"c", "b"}}},
       "2015-06-02: a b | 2015-06-03: c"},
      {"the ended list runs from the latest", {{true, 0, {"a", "c", "b"}}}, "2015-06-03: c | 2015-06-02: b a"},
      {"at one time live first, then the lower position", {{false, 0, {"e", "a", "d"}}}, "2015-06-02: d a e"},
      {"a match delivered twice shows twice", {{false, 0, {"a"}}, {false, 1, {"a"}}}, "2015-06-02: a a"},
      {"the banner keeps its place through a merge",
       {{false, 0, {"b"}}, {false, 0, {"*"}}, {false, 1, {"a", "e"}}},
       "2015-06-02: a * e b"},
      {"a time shorter than a date is its own section", {{false, 0, {"x", "a"}}}, "2015: x | 2015-06-02: a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto status = std::make_shared<VXCollectionCellStatus>();
    for (const auto& step : row.steps) {
      status->setChooseHasEndedMatch(step.ended);
      if (step.ids == std::vector<std::string>{"*"}) {
        auto list = status->flag();
        auto& first = (*list->data())[list->sectionTitles().front()];
        first.insert(first.begin() + 1, VXRowModel(std::make_shared<ExtensionData>()));
        continue;
      }
      SportsList<Match> page;
      for (const auto& id : step.ids) page.push_back(m.at(id));
      tab_->insertDataArray(page, status, step.ended, step.position, IndexPath{0, 0});
    }
    EXPECT_EQ(describeList(*status->flag()), row.expected);
    // The other list is untouched.
    EXPECT_EQ(describeList(*(status->chooseHasEndedMatch() ? status->rightFlag() : status->leftFlag())), "");
  }
}

// ------------------------------------------------------------ page fetches

TEST_F(MatchListTest, EndedPagesAskWithNegativePositionsAndReplaceOnlyTheirList) {
  install();
  auto page = showLeague();
  ASSERT_TRUE(page);
  finishFetch(*page);
  EXPECT_EQ(state("英超")->rightFlag()->page(), 1);

  page->endedButton()->simulateTap();
  finishFetch(*page);
  footFetch(*page);
  footFetch(*page);
  EXPECT_EQ(sent(kMatchList, "matchState"), (std::vector<std::string>{"0,1", "2", "2", "2"}));
  EXPECT_EQ(sent(kMatchList, "position"), (std::vector<std::string>{"0", "0", "-1", "-2"}));
  EXPECT_EQ(sent(kMatchList, "eventId"), std::vector<std::string>(4, "7"));
  EXPECT_EQ(sent(kMatchList, "limit"), std::vector<std::string>(4, "20"));
  EXPECT_EQ(sent(kMatchList, "nowTime"), std::vector<std::string>(4, "20150601"));
  auto ended = state("英超")->leftFlag();
  EXPECT_EQ(ended->sectionTitles(), (std::vector<std::string>{"2015-05-31", "2015-05-30", "2015-05-29"}));
  EXPECT_EQ(page->mTb()->numberOfSections(), 3);

  // A pull on the ended list starts it over; the not-ended list keeps its rows.
  page->mTb()->refreshHeader()->simulatePullAndRelease(100);
  finishFetch(*page);
  EXPECT_EQ(sent(kMatchList, "position").back(), "0");
  EXPECT_EQ(ended->sectionTitles(), std::vector<std::string>{"2015-05-31"});
  EXPECT_EQ(state("英超")->rightFlag()->sectionTitles(), std::vector<std::string>{"2015-06-02"});
  // No not-started match on the ended list.
  EXPECT_EQ(state("英超")->setNoBeginMatchAndCoculationNoBeginMatchIndex(), std::nullopt);
}

TEST_F(MatchListTest, TheSwitchWaitsForTheFetchAndLeavesALoadedListAlone) {
  install();
  gate_->close();
  auto page = showLeague();
  ASSERT_TRUE(page->isHeaderRefresh());
  EXPECT_TRUE(page->notEndedButton()->isSelected());
  page->endedButton()->simulateTap();  // while the first page loads: ignored
  EXPECT_FALSE(state("英超")->chooseHasEndedMatch());
  gate_->open();
  finishFetch(*page);

  auto indicator = page->switchBar()->viewWithTag(VXMatchContentCollectionCell::kIndicatorTag);
  EXPECT_EQ(indicator->frame(), Rect(240 - 35, 41, 70, 4));  // under "未结束"
  page->endedButton()->simulateTap();
  EXPECT_TRUE(page->endedButton()->isSelected());
  EXPECT_FALSE(page->notEndedButton()->isSelected());
  EXPECT_EQ(page->indicationViewCenterX()->constant(), -160);
  EXPECT_EQ(indicator->frame().origin.x, 205);  // on its way for 0.2 s
  finishFetch(*page);
  platform::RunLoop::main().advance(0.21);
  EXPECT_EQ(indicator->frame(), Rect(80 - 35, 41, 70, 4));  // under "已结束"
  EXPECT_EQ(service_.requestsFor(kMatchList).size(), 2u);

  // Back to the not-ended list: shown at once from its top, not loaded again.
  page->notEndedButton()->simulateTap();
  platform::RunLoop::main().advance(1);
  EXPECT_EQ(service_.requestsFor(kMatchList).size(), 2u);
  EXPECT_FALSE(page->isHeaderRefresh());
  EXPECT_EQ(page->mTb()->numberOfSections(), 1);
  EXPECT_EQ(page->mTb()->contentOffset().y, page->mTb()->minimumContentOffset().y);
  page->notEndedButton()->simulateTap();  // the shown list's button: nothing
  EXPECT_EQ(service_.requestsFor(kMatchList).size(), 2u);
}

TEST_F(MatchListTest, TheEighthPageEndsTheList) {
  install();
  auto page = showLeague();
  finishFetch(*page);
  for (int i = 1; i < 8; ++i) footFetch(*page);
  EXPECT_EQ(sent(kMatchList, "position"), (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
  auto list = state("英超")->rightFlag();
  EXPECT_TRUE(list->endRequest());
  EXPECT_EQ(list->sectionTitles().size(), 8u);
  EXPECT_TRUE(page->mTb()->refreshFooter()->isHidden());
  page->mTb()->refreshFooter()->simulateScrolledIntoView();
  platform::RunLoop::main().advance(1);
  EXPECT_EQ(service_.requestsFor(kMatchList).size(), 8u);
}

TEST_F(MatchListTest, WithoutNetworkTheLiveHallSaysSoAndTheLeagueHearsItFromTheService) {
  install();
  setOnline(false);
  struct Result {
    int calls = 0;
    int64_t count = 0, code = 0;
    bool hasState = true;
  };
  const auto record = [](Result& r) {
    return [&r](bool, const std::shared_ptr<VXCollectionCellStatus>& s, int64_t count, int64_t code) {
      ++r.calls, r.count = count, r.code = code, r.hasState = s != nullptr;
    };
  };
  Result live, league;
  EXPECT_TRUE(tab_->addDataWithIndex(IndexPath{0, 0}, 16, 0, 20, false, record(live)));
  EXPECT_TRUE(tab_->addDataWithIndex(IndexPath{0, 1}, 16, 0, 20, false, record(league)));
  platform::RunLoop::main().runUntilIdle();
  EXPECT_EQ(live.calls, 1);
  EXPECT_EQ(live.code, 1001);
  EXPECT_EQ(live.count, -1);
  EXPECT_FALSE(live.hasState);
  EXPECT_EQ(league.code, 1001);
  EXPECT_EQ(platform::Toast::shownMessages(), std::vector<std::string>{"网络似乎不给力，请稍后重试"});
  EXPECT_EQ(service_.requestCount(), 0u);
  // A row beyond the menus fetches nothing.
  EXPECT_FALSE(tab_->addDataWithIndex(IndexPath{0, 5}, 16, 0, 20, false, record(league)));
}

// -------------------------------------------------------------- the banner

TEST_F(MatchListTest, TheLiveHallsFirstPageGetsTheCampaignBannerAfterItsFirstRow) {
  install();
  auto page = ccv_->pageAtIndexPath(IndexPath{0, 0});
  ccv_->cellStartData();
  platform::RunLoop::main().advance(0.31);
  runUntil([&] { return tab_->activityData() != nullptr; });
  auto list = state("直播大厅")->rightFlag();
  EXPECT_EQ(describeList(*list), "2015-06-02: live0 * live1 live2");
  EXPECT_EQ(sent(kLiveList, "position"), std::vector<std::string>{"0"});
  auto banner = std::dynamic_pointer_cast<VXActivityTableViewCell>(page->mTb()->cellForRowAtIndexPath({0, 1}));
  ASSERT_TRUE(banner) << platform::describeViewTree(*page);
  EXPECT_EQ(banner->activityImageView()->image()->name(), "match_event_blank");
  const auto requests = platform::ImageLoader::shared().requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) {
    return r.url == "http://img.test/act.jpg" && r.options == platform::ImageLoaderOptionLowPriority;
  }));
  EXPECT_EQ(page->mTb()->rectForRowAtIndexPath({0, 1})->size.height, 320 * 0.33 + 8);

  // Taps: the banner row, and the status button of a live match, which
  // acts as a tap on its row.
  page->mTb()->simulateTapRowAtIndexPath({0, 1});
  list->data()->at("2015-06-02")[2] = VXRowModel(match("live1", "2015-06-02 08:15:00", 1, 0));
  page->reloadTableView();
  auto liveRow = std::static_pointer_cast<VXMatchTableViewCell>(page->mTb()->cellForRowAtIndexPath({0, 2}));
  liveRow->orderBtn()->statusBtn()->simulateTap();
  EXPECT_EQ(tab_->taps, (std::vector<RecordingMatchScreen::Tap>{{0, 0, 1, "*"}, {0, 0, 2, "live1"}}));

  // A campaign that is off leaves the list as it is.
  service_.setJson(kCampaign, envelope(R"([{"status": 0}])"));
  tab_->setActivityData(nullptr);
  tab_->getActivityWithStatus(state("直播大厅"));
  runUntil([&] { return tab_->activityData() != nullptr; });
  EXPECT_EQ(describeList(*list), "2015-06-02: live0 * live1 live2");
}

TEST_F(MatchListTest, BannerGoesIntoTheListAsItIsWhenTheCampaignComes) {
  auto status = std::make_shared<VXCollectionCellStatus>();
  auto list = status->flag();
  // A first section without rows takes the banner at its top.
  list->setSectionTitles({"2015-06-02"});
  (*list->data())["2015-06-02"] = {};
  tab_->getActivityWithStatus(status);
  runUntil([&] { return tab_->activityData() != nullptr; });
  EXPECT_EQ(describeList(*list), "2015-06-02: *");

  // Rows that arrive while the campaign is asked for stay.
  tab_->insertDataArray({match("a", "2015-06-02 08:00:00", 0, 0)}, status, false, 0, IndexPath{});
  tab_->setActivityData(nullptr);
  tab_->getActivityWithStatus(status);
  tab_->insertDataArray({match("b", "2015-06-03 08:00:00", 0, 1)}, status, false, 1, IndexPath{});
  runUntil([&] { return tab_->activityData() != nullptr; });
  EXPECT_EQ(describeList(*list), "2015-06-02: a * | 2015-06-03: b");
  // A second campaign reply does not double the banner.
  tab_->setActivityData(nullptr);
  tab_->getActivityWithStatus(status);
  runUntil([&] { return tab_->activityData() != nullptr; });
  EXPECT_EQ(describeList(*list), "2015-06-02: a * | 2015-06-03: b");
  // Without sections nothing is asked.
  tab_->getActivityWithStatus(std::make_shared<VXCollectionCellStatus>());
  EXPECT_EQ(service_.requestsFor(kCampaign).size(), 3u);
}

// ------------------------------------------------------ states and binding

TEST_F(MatchListTest, NewStatesHoldTheCachedNotEndedMatchesOnly) {
  store_.match(R"({"id": "c1", "eventId": "7", "matchState": 1, "matchTime": "2015-06-02 10:00:00"})");
  store_.match(R"({"id": "c2", "eventId": "7", "matchState": 0, "matchTime": "2015-06-01 21:00:00"})");
  store_.match(R"({"id": "c3", "eventId": "7", "matchState": 2, "matchTime": "2015-05-30 10:00:00"})");
  store_.match(R"({"id": "c4", "eventId": "8", "matchState": 0, "matchTime": "2015-06-02 10:00:00"})");
  install();
  auto league = state("英超");
  EXPECT_EQ(league->cellType(), 1);
  EXPECT_EQ(league->menu(), league_);
  EXPECT_EQ(describeList(*league->rightFlag()), "2015-06-01: c2 | 2015-06-02: c1");
  EXPECT_EQ(describeList(*league->leftFlag()), "");
  EXPECT_EQ(state("直播大厅")->cellType(), 0);
  EXPECT_EQ(describeList(*state("直播大厅")->rightFlag()), "");  // none came through the live hall
  EXPECT_EQ(service_.requestCount(), 0u);
  // The live hall's page shows its state; rows name the menu to analytics.
  auto page = ccv_->pageAtIndexPath(IndexPath{0, 0});
  EXPECT_EQ(page->status(), state("直播大厅"));
}

TEST_F(MatchListTest, AReplyForAStateReplacedMeanwhileChangesNothing) {
  install();
  auto page = showLeague();
  ASSERT_TRUE(page->isHeaderRefresh());
  const auto old = state("英超");
  // A new menu installation replaces the states and rebinds the pages
  // before the reply is handled: the page drops the fetch.
  VXGlobleVariate::CollectionStatus states;
  states["直播大厅"] = tab_->statusWithCachedMatchesForMenu(liveHall_);
  states["英超"] = tab_->statusWithCachedMatchesForMenu(league_);
  VXGlobleVariate::sharedInstance().setMatchCollectionStatus(states);
  ccv_->setItemArray(VXGlobleVariate::sharedInstance().matchMenus());
  ccv_->layoutIfNeeded();
  page = ccv_->pageAtIndexPath(IndexPath{0, 1});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status(), state("英超"));
  EXPECT_FALSE(page->isHeaderRefresh());
  // The reply lands in the state it was asked for (still held here).
  runUntil([&] { return !old->rightFlag()->sectionTitles().empty(); });
  auto fresh = state("英超")->rightFlag();
  EXPECT_EQ(describeList(*fresh), "");
  EXPECT_EQ(fresh->page(), 0);
  EXPECT_FALSE(fresh->hasRefresh());

  // The new state's first load starts as usual.
  ccv_->cellStartData();
  platform::RunLoop::main().advance(0.31);
  finishFetch(*page);
  EXPECT_EQ(service_.requestsFor(kMatchList).size(), 2u);
  EXPECT_EQ(fresh->page(), 1);
  EXPECT_EQ(fresh->sectionTitles(), std::vector<std::string>{"2015-06-02"});
}

TEST_F(MatchListTest, ScrollsToTheFirstNotStartedMatchWaitForThePageToShow) {
  install();
  auto league = state("英超");
  // A loaded list of a live match and four to come.
  league->rightFlag()->setHasRefresh(true);
  league->rightFlag()->setSectionTitles({"2015-06-02"});
  auto& rows = (*league->rightFlag()->data())["2015-06-02"];
  rows.emplace_back(match("l", "2015-06-02 08:00:00", 1, 0));
  for (int i = 0; i < 4; ++i) rows.emplace_back(match("n" + std::to_string(i), "2015-06-02 09:00:00", 0, 0));
  ccv_->scrollViewIndex(IndexPath{0, 1}, IndexPath{0, 1}, false);
  EXPECT_TRUE(ccv_->needLocal());
  auto page = showLeague();
  ASSERT_TRUE(page);
  page->layoutIfNeeded();
  const double secondRow = page->mTb()->rectForRowAtIndexPath({0, 1})->origin.y;
  EXPECT_GT(secondRow, 0);
  EXPECT_EQ(page->mTb()->contentOffset().y, secondRow);
  EXPECT_EQ(league->locationNoBeginMatch()->matchId(), "n0");
  EXPECT_EQ(service_.requestCount(), 0u);
  ccv_->scrollViewIndex(IndexPath{0, 1}, IndexPath{0, 0}, false);
  EXPECT_FALSE(ccv_->needLocal());

  // Reloading the page shows the not-ended list and its first not-started match.
  league->setChooseHasEndedMatch(false);
  page->mTb()->setContentOffset(platform::Point{0, 0});
  ccv_->reloadAtIndexPath(IndexPath{0, 1});
  EXPECT_TRUE(page->notEndedButton()->isSelected());
  EXPECT_EQ(page->mTb()->contentOffset().y, secondRow);
}

}  // namespace

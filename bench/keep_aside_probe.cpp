// The object store's keep-aside through the application's repository, run
// by hand (bench/keep_aside_kills.sh runs it under strace, killing the start
// at each of its link, unlink, rename and sync calls in turn).
//
//   keep_aside_probe seed <folder> [n]  a store of n matches (400), 10 of
//                                    them subscribed with their teams, the
//                                    news table's page zeroed (the start's
//                                    look finds it and keeps the store aside)
//   keep_aside_probe rows <folder> [n]  n matches (400), every one
//                                    subscribed, one page of their rows in
//                                    the middle zeroed; prints how many rows
//                                    can be read
//   keep_aside_probe start <folder>  a start on it: the store opened, kept
//                                    aside, the start waits for that to end;
//                                    prints the subscribed matches found
//
// The store is <folder>/database.sqlite. Lines go to standard output; the
// application's log to standard error.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/data/current_data_repository.h"
#include "app/data/data_repository.h"
#include "app/data/match.h"
#include "platform/foundation/files.h"
#include "platform/foundation/value.h"
#include "platform/runloop/run_loop.h"
#include "platform/store/kept_aside_record.h"
#include "testing/sqlite_pages.h"
#include "testing/temp_dir.h"

namespace {

std::string storeOf(const std::string& folder) { return folder + "/database.sqlite"; }

// A versus match as the service lists it, with a note long enough that a
// page of the table holds 16 of them.
std::string matchJson(int id) {
  const std::string n = std::to_string(id);
  return R"({"id": )" + n + R"(, "isVs": 1, "name": "Home)" + n + " VS Away" + n +
         R"(", "matchTime": "2015-06-01 22:00:00", "matchState": 0, "stageName": ")" + std::string(180, 's') +
         R"(", "homeTeam": [{"id": ")" + n + R"(h", "name": "Home)" + n + R"("}], "awayTeam": [{"id": ")" + n +
         R"(a", "name": "Away)" + n + R"("}]})";
}

void waitForTheStore() { platform::RunLoop::main().runUntilIdle(); }

// Saves `matches` matches, every `every`th subscribed.
bool seedMatches(const std::string& folder, int matches, int every) {
  std::filesystem::create_directories(folder);
  auto repository = std::make_shared<DataRepository>();
  ScopedDataRepository scoped(repository);
  repository->setupWithPersistentStoreURL(storeOf(folder));
  auto context = repository->backroundManagedObjectContext();
  context->performBlockAndWait([&] {
    for (int n = 1; n <= matches; ++n) {
      auto match = Match::managedObjectWithMetadata(*platform::Value::parseJson(matchJson(1000 + n)), context);
      if (match && (n - 1) % every == 0) match->setIsSubscribeValue(true);
    }
  });
  bool saved = false;
  std::optional<platform::Error> failure;
  repository->saveContext(context, [&](const std::optional<platform::Error>& error) {
    saved = true;
    failure = error;
  });
  platform::RunLoop::main().runUntil([&] { return saved; }, 60.0);
  waitForTheStore();
  if (failure) std::fprintf(stderr, "keep_aside_probe: %s\n", failure->localizedDescription().c_str());
  return saved && !failure;
}

bool zero(const std::string& store, const testing_support::SqlitePage& page) {
  std::string bytes = testing_support::readFile(store);
  if (bytes.size() < page.offset + page.size) return false;
  bytes.replace(page.offset, page.size, std::string(page.size, '\0'));
  testing_support::writeFile(store, bytes);
  return true;
}

// The middle leaf page of the match rows and how many rows it holds.
std::optional<std::pair<testing_support::SqlitePage, int>> middleLeaf(const std::string& store) {
  std::vector<std::pair<testing_support::SqlitePage, int>> pages;
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT pageno, pgsize, ncell FROM dbstat WHERE name = 'Match' AND pagetype = 'leaf' "
                             "ORDER BY path",
                         -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto size = static_cast<size_t>(sqlite3_column_int64(stmt, 1));
      pages.push_back({{static_cast<size_t>(sqlite3_column_int64(stmt, 0) - 1) * size, size},
                       sqlite3_column_int(stmt, 2)});
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (pages.empty()) return std::nullopt;
  return pages[pages.size() / 2];
}

int start(const std::string& folder) {
  const auto began = std::chrono::steady_clock::now();
  auto repository = std::make_shared<DataRepository>();
  ScopedDataRepository scoped(repository);
  repository->setupWithPersistentStoreURL(storeOf(folder));
  const double setUp = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  waitForTheStore();
  const auto matches = Match::loadSubscribedMatches();
  const auto kept = repository->keptAsideStoreToSettle();
  std::printf("subscribed %zu kept %s carried %s set-up %.3f s\n", matches ? matches->size() : 0,
              kept && !kept->keptAs.empty() ? kept->keptAs.c_str() : "-",
              kept && kept->carried ? std::to_string(*kept->carried).c_str() : "-", setUp);
  return matches ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: keep_aside_probe seed|rows|start <folder> [matches, 400]\n");
    return 2;
  }
  const int matches = argc == 4 ? std::atoi(argv[3]) : 400;
  const std::string mode = argv[1];
  const std::string folder = argv[2];
  platform::ScopedHomeDirectory home(folder);
  if (mode == "start") return start(folder);
  if (mode != "seed" && mode != "rows") return 2;
  if (!seedMatches(folder, matches, mode == "seed" ? matches / 10 : 1)) return 1;
  if (mode == "seed") {
    const auto news = testing_support::sqliteTablePage(storeOf(folder), "News");
    return news && zero(storeOf(folder), *news) ? 0 : 1;
  }
  const auto leaf = middleLeaf(storeOf(folder));
  if (!leaf || !zero(storeOf(folder), leaf->first)) return 1;
  std::printf("readable %d of %d\n", matches - leaf->second, matches);
  return 0;
}

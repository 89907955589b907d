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
//   keep_aside_probe stretches <folder> [n]  n matches (400), every one
//                                    subscribed, the 1st to 3rd and the 5th
//                                    and 6th pages of their rows zeroed (two
//                                    stretches, a readable page between and
//                                    pages after; about 40 matches a page);
//                                    prints how many rows can be read
//   keep_aside_probe sound <folder> [n] the store of seed, undamaged
//   keep_aside_probe start <folder>  a start on it: the store opened (and
//                                    kept aside when damaged), the start
//                                    waits for the store's thread to end;
//                                    prints the subscribed matches found,
//                                    the repository's set-up on the main
//                                    thread and the time until the store's
//                                    thread was done
//   keep_aside_probe run <folder> <s>  a start on it, then the main loop
//                                    for s seconds, reading the subscribed
//                                    matches and saving a subscription
//                                    changed every 10 s (every 2 s with
//                                    RUN_EVERY=2); prints each read and
//                                    save with its time
//
// The store is <folder>/database.sqlite. Lines go to standard output; the
// application's log to standard error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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

// The length of a match's stage name: a page of the table holds 16 matches
// of 180 letters (about 40 of 20, as the store's tests have them).
int stageLength = 180;

// A versus match as the service lists it, with a note long enough that a
// page of the table holds 16 of them.
std::string matchJson(int id) {
  const std::string n = std::to_string(id);
  return R"({"id": )" + n + R"(, "isVs": 1, "name": "Home)" + n + " VS Away" + n +
         R"(", "matchTime": "2015-06-01 22:00:00", "matchState": 0, "stageName": ")" + std::string(stageLength, 's') +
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

void zero(const std::string& store, const testing_support::SqlitePage& page) {
  testing_support::writeFile(store, testing_support::withPageZeroed(testing_support::readFile(store), page));
}

int start(const std::string& folder) {
  const auto began = std::chrono::steady_clock::now();
  auto repository = std::make_shared<DataRepository>();
  ScopedDataRepository scoped(repository);
  repository->setupWithPersistentStoreURL(storeOf(folder));
  const double setUp = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  waitForTheStore();
  const double settled = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const auto matches = Match::loadSubscribedMatches();
  const auto kept = repository->keptAsideStoreToSettle();
  std::printf("subscribed %zu kept %s carried %s set-up %.3f s store's thread done %.3f s\n",
              matches ? matches->size() : 0, kept && !kept->keptAs.empty() ? kept->keptAs.c_str() : "-",
              kept && kept->carried ? std::to_string(*kept->carried).c_str() : "-", setUp, settled);
  return matches ? 0 : 1;
}

// A start, then s seconds of the main loop with a read and a save every
// 10 s: the application used while the store is looked at.
int run(const std::string& folder, double seconds) {
  const auto began = std::chrono::steady_clock::now();
  const auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
  auto repository = std::make_shared<DataRepository>();
  ScopedDataRepository scoped(repository);
  repository->setupWithPersistentStoreURL(storeOf(folder));
  int failures = 0;
  const double every = std::getenv("RUN_EVERY") ? std::atof(std::getenv("RUN_EVERY")) : 10.0;
  for (int round = 0; since() < seconds; ++round) {
    platform::RunLoop::main().runUntil([&] { return since() >= round * every; }, 20.0);
    const double from = since();
    const auto matches = Match::loadSubscribedMatches();
    const double read = since() - from;
    std::optional<bool> saved;
    if (matches && !matches->empty()) {
      const auto match = matches->front();
      Match::unsubscribeToMatch(match, [&](bool kept) { saved = kept; });
      platform::RunLoop::main().runUntil([&] { return saved.has_value(); }, 20.0);
      if (saved.value_or(false)) {
        saved.reset();
        Match::subscribeToMatch(match, [&](bool kept) { saved = kept; });
        platform::RunLoop::main().runUntil([&] { return saved.has_value(); }, 20.0);
      }
    }
    failures += !matches || !saved.value_or(false);
    std::printf("%.1f s: subscribed %s, save %s (the read %.3f s, the read and the two saves %.3f s; the store %s)\n",
                from,
                matches ? std::to_string(matches->size()).c_str() : "not read",
                saved ? (*saved ? "kept" : "refused") : "-", read, since() - from,
                repository->lookingAtStore() ? "looked at" : "not looked at");
    std::fflush(stdout);
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: keep_aside_probe seed|sound|rows|stretches|start <folder> [matches, 400]\n");
    return 2;
  }
  const int matches = argc == 4 ? std::atoi(argv[3]) : 400;
  const std::string mode = argv[1];
  const std::string folder = argv[2];
  platform::ScopedHomeDirectory home(folder);
  if (mode == "start") return start(folder);
  if (mode == "run") return run(folder, argc == 4 ? std::atof(argv[3]) : 60.0);
  if (mode != "seed" && mode != "sound" && mode != "rows" && mode != "stretches") return 2;
  if (mode == "stretches") stageLength = 20;
  if (!seedMatches(folder, matches, mode == "seed" || mode == "sound" ? matches / 10 : 1)) return 1;
  if (mode == "sound") return 0;
  if (mode == "seed") {
    const auto news = testing_support::sqliteTablePage(storeOf(folder), "News");
    if (!news) return 1;
    zero(storeOf(folder), *news);
    return 0;
  }
  const auto leaves = testing_support::sqliteLeafPages(storeOf(folder), "Match");
  if (leaves.empty()) return 1;
  if (mode == "stretches") {
    if (leaves.size() < 7) return 1;
    int lost = 0;
    for (const size_t leaf : {0, 1, 2, 4, 5}) {
      zero(storeOf(folder), leaves[leaf].first);
      lost += leaves[leaf].second;
    }
    std::printf("readable %d of %d, %zu pages of rows\n", matches - lost, matches, leaves.size());
    return 0;
  }
  const auto leaf = leaves[leaves.size() / 2];
  zero(storeOf(folder), leaf.first);
  std::printf("readable %d of %d\n", matches - leaf.second, matches);
  return 0;
}

// What a save costs through the application's repository, run by hand on a
// store seeded by keep_aside_probe (matches 1001 on, every tenth of the
// first ones subscribed):
//
//   store_save_probe subscribe <folder> [rounds]  each round subscribes to a
//                     match (unsubscribes one subscribed) the way the
//                     screens do (Match::subscribeToMatch: the flag set in
//                     the main context, the repository's save chain) and
//                     prints the time until its completion answered
//   store_save_probe batch <folder> [rounds]      each round builds 20 matches
//                     as a reply of the sports service does (found by id and
//                     updated, on the background context) and prints the
//                     time of the build and of the save (saveContext until
//                     its completion)
//
// The store is <folder>/database.sqlite. Before the first round the store's
// thread is let finish what the start queued, and one save is made and not
// counted. Lines go to standard output; the application's log to standard
// error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/data/current_data_repository.h"
#include "app/data/data_repository.h"
#include "app/data/match.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/value.h"
#include "platform/runloop/run_loop.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point began) { return std::chrono::duration<double>(Clock::now() - began).count(); }

// A versus match as the service lists it (keep_aside_probe's shape), in the
// state given.
std::string matchJson(int id, int state) {
  const std::string n = std::to_string(id);
  return R"({"id": )" + n + R"(, "isVs": 1, "name": "Home)" + n + " VS Away" + n +
         R"(", "matchTime": "2015-06-01 22:00:00", "matchState": )" + std::to_string(state) + R"(, "stageName": ")" +
         std::string(180, 's') + R"(", "homeTeam": [{"id": ")" + n + R"(h", "name": "Home)" + n +
         R"("}], "awayTeam": [{"id": ")" + n + R"(a", "name": "Away)" + n + R"("}]})";
}

// Saves the background context; false when the save failed or did not answer.
bool save(DataRepository& repository) {
  bool answered = false;
  std::optional<platform::Error> failure;
  repository.saveContext(repository.backroundManagedObjectContext(),
                         [&](const std::optional<platform::Error>& error) {
                           answered = true;
                           failure = error;
                         });
  platform::RunLoop::main().runUntil([&] { return answered; }, 120.0);
  if (failure) std::fprintf(stderr, "store_save_probe: %s\n", failure->localizedDescription().c_str());
  return answered && !failure;
}

// Builds 20 matches from id `first` on, every one in `state`.
double buildBatch(DataRepository& repository, int first, int state) {
  auto context = repository.backroundManagedObjectContext();
  const auto began = Clock::now();
  context->performBlockAndWait([&] {
    for (int id = first; id < first + 20; ++id)
      Match::managedObjectWithMetadata(*platform::Value::parseJson(matchJson(id, state)), context);
  });
  return since(began);
}

int subscribeRounds(DataRepository& repository, int rounds) {
  auto main = repository.mainObjectContext();
  for (int round = 0; round < rounds; ++round) {
    // Matches the seed left unsubscribed (every tenth of the first ones is).
    const std::string id = std::to_string(1002 + round * 7 % 5000);
    platform::Error error;
    auto match = Match::findObjectWithID(id, main, &error);
    if (!match) {
      std::fprintf(stderr, "store_save_probe: no match %s\n", id.c_str());
      return 1;
    }
    const bool subscribe = !match->isSubscribeValue();
    bool answered = false;
    bool kept = false;
    const auto began = Clock::now();
    auto done = [&](bool succeeded) {
      answered = true;
      kept = succeeded;
    };
    if (subscribe) {
      Match::subscribeToMatch(match, done);
    } else {
      Match::unsubscribeToMatch(match, done);
    }
    platform::RunLoop::main().runUntil([&] { return answered; }, 120.0);
    std::printf("%s %s %.2f ms%s\n", subscribe ? "subscribe" : "unsubscribe", id.c_str(), since(began) * 1000,
                kept ? "" : " (not kept)");
    std::fflush(stdout);
    if (!kept) return 1;
  }
  return 0;
}

int batchRounds(DataRepository& repository, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    const int first = 1001 + (round * 20) % 90000;
    const double built = buildBatch(repository, first, 1 + round % 3);
    const auto began = Clock::now();
    const bool saved = save(repository);
    std::printf("batch %d-%d built %.2f ms saved %.2f ms%s\n", first, first + 19, built * 1000, since(began) * 1000,
                saved ? "" : " (failed)");
    std::fflush(stdout);
    if (!saved) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: store_save_probe subscribe|batch <folder> [rounds, 10]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string folder = argv[2];
  const int rounds = argc == 4 ? std::atoi(argv[3]) : 10;
  if (mode != "subscribe" && mode != "batch") return 2;
  platform::ScopedHomeDirectory home(folder);
  auto repository = std::make_shared<DataRepository>();
  ScopedDataRepository scoped(repository);
  repository->setupWithPersistentStoreURL(folder + "/database.sqlite");
  platform::RunLoop::main().runUntilIdle();
  // Not counted: a save after the start (the store's thread may still have
  // the start's work to end first).
  buildBatch(*repository, 95001, 0);
  if (!save(*repository)) return 1;
  platform::RunLoop::main().runUntilIdle();
  return mode == "subscribe" ? subscribeRounds(*repository, rounds) : batchRounds(*repository, rounds);
}

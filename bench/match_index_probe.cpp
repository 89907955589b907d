// A store whose index on the match id lacks rows, through the application's
// repository, run by hand (bench/match_index_lacking.py makes such a store
// from one keep_aside_probe seeded):
//
//   match_index_probe <folder> <id> <id> [dwell]
//
// starts on <folder>/database.sqlite as the application does (the look on
// the store's thread), runs the main loop for dwell seconds (0; a look
// beside the saves comes 60 s after a start that is due for it) and until
// the look has ended, then
// finds each match by its id as the screens do, unsubscribes the first (as
// a tap does), stores both again as a reply of the sports service would
// (found by id and updated on the background context, then saved), and
// prints: when the look ended, whether each match was found, the
// unsubscribe's answer, the rows each id has in the file (read from the
// table, not through the index) and SQLite's integrity check of the file.
// Lines go to standard output; the application's log to standard error.
#include <sqlite3.h>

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
#include "testing/sqlite_pages.h"

namespace {

// keep_aside_probe's match, its state changed.
std::string matchJson(const std::string& id) {
  return R"({"id": )" + id + R"(, "isVs": 1, "name": "Home)" + id + " VS Away" + id +
         R"(", "matchTime": "2015-06-01 22:00:00", "matchState": 1, "stageName": ")" + std::string(180, 's') +
         R"(", "homeTeam": [{"id": ")" + id + R"(h", "name": "Home)" + id + R"("}], "awayTeam": [{"id": ")" + id +
         R"(a", "name": "Away)" + id + R"("}]})";
}

// The rows of the match id in the file, read from the table.
int rowsOf(const std::string& store, const std::string& id) {
  sqlite3* db = nullptr;
  int rows = -1;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, R"(SELECT count(*) FROM "Match" NOT INDEXED WHERE "matchId" = ?)", -1, &s,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(s) == SQLITE_ROW) rows = sqlite3_column_int(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: match_index_probe <folder> <id> <id> [dwell seconds]\n");
    return 2;
  }
  const std::string folder = argv[1];
  const std::string ids[] = {argv[2], argv[3]};
  const std::string store = folder + "/database.sqlite";
  platform::ScopedHomeDirectory home(folder);
  const auto began = std::chrono::steady_clock::now();
  auto repository = std::make_shared<DataRepository>();
  ScopedDataRepository scoped(repository);
  repository->setupWithPersistentStoreURL(store);
  const double dwell = argc == 5 ? std::atof(argv[4]) : 0.0;
  platform::RunLoop::main().runUntil(
      [&] { return std::chrono::steady_clock::now() - began >= std::chrono::duration<double>(dwell); }, dwell + 60);
  const bool ended = platform::RunLoop::main().runUntil([&] { return !repository->lookingAtStore(); }, 600.0);
  const double lookEnded = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  platform::RunLoop::main().runUntilIdle();
  auto main = repository->mainObjectContext();
  std::shared_ptr<Match> found[2];
  for (int n = 0; n < 2; ++n) {
    platform::Error error;
    found[n] = Match::findObjectWithID(ids[n], main, &error);
  }
  std::optional<bool> unsubscribed;
  if (found[0]) Match::unsubscribeToMatch(found[0], [&](bool kept) { unsubscribed = kept; });
  platform::RunLoop::main().runUntil([&] { return unsubscribed.has_value() || !found[0]; }, 120.0);
  auto background = repository->backroundManagedObjectContext();
  background->performBlockAndWait([&] {
    for (const std::string& id : ids) {
      Match::managedObjectWithMetadata(*platform::Value::parseJson(matchJson(id)), background);
    }
  });
  std::optional<bool> saved;
  repository->saveContext(background, [&](const std::optional<platform::Error>& error) { saved = !error; });
  platform::RunLoop::main().runUntil([&] { return saved.has_value(); }, 120.0);
  platform::RunLoop::main().runUntilIdle();
  std::printf("look %s %.2f s; found %s %s, %s %s; unsubscribe %s; reply saved %s; rows %s %d, %s %d; integrity %s\n",
              ended ? "ended" : "NOT ENDED", lookEnded, ids[0].c_str(), found[0] ? "yes" : "no", ids[1].c_str(),
              found[1] ? "yes" : "no", unsubscribed ? (*unsubscribed ? "yes" : "no") : "-",
              saved ? (*saved ? "yes" : "no") : "-", ids[0].c_str(), rowsOf(store, ids[0]), ids[1].c_str(),
              rowsOf(store, ids[1]), testing_support::sqliteIntegrityCheck(store).substr(0, 200).c_str());
  return 0;
}

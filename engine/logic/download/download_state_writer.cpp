// For the state file's crash test: saves the download list of a data
// directory over and over until it is killed. It loads the list of
// "<data_dir>/ozm-download-states.json" (whose tasks must not run: paused or
// finished), prints "saving <records> <bytes>" once the first save is done,
// and saves again without end: the list whole each time, or, with "moves",
// a move of the last task first, each saved as a save of the changes is
// (the journal beside the state file, written whole again as it grows).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/core/common/asio.h"
#include "engine/core/common/file.h"
#include "engine/json/value.h"
#include "engine/logic/download/manager.h"
#include "engine/logic/download/state_tool_util.h"

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && std::string(argv[2]) == "moves")) {
    std::fprintf(stderr, "usage: %s <data directory> [moves]\n", argv[0]);
    return 2;
  }
  boost::asio::io_context io;
  const std::shared_ptr<logic::download::Manager> manager =
      logic::download::testing::managerOnDataDirectory(argv[1], io);
  manager->initialize();
  if (!manager->saveState()) return 1;
  // The records and the bytes of a whole list.
  std::printf("saving %zu %lld\n", manager->items().size(),
              static_cast<long long>(core::common::fileSize(manager->stateFilePath())));
  std::fflush(stdout);
  if (argc == 2)
    for (;;) manager->saveState();
  for (;;) {
    if (!manager->control("prefer", manager->items().back()->id, json::Value(json::objectValue))) return 1;
    bool saved = false;
    manager->whenSaved([&saved](const std::string& failure) {
      if (!failure.empty()) std::abort();
      saved = true;
    });
    io.restart();
    while (!saved) io.run_one();
  }
}

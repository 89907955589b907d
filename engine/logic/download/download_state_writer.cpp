// For the state file's crash test: saves the download list of a data
// directory over and over until it is killed. It loads the list of
// "<data_dir>/ozm-download-states.json" (whose tasks must not run: paused or
// finished), prints "saving <records> <bytes>" once the first save is done,
// and saves again without end.
#include <cstdio>
#include <memory>
#include <string>

#include "engine/core/common/asio.h"
#include "engine/core/common/file.h"
#include "engine/logic/download/manager.h"
#include "engine/logic/download/state_tool_util.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <data directory>\n", argv[0]);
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
  for (;;) manager->saveState();
}

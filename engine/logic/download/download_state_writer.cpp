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
#include "engine/core/common/global_configure.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/logic/download/manager.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <data directory>\n", argv[0]);
    return 2;
  }
  const std::string data = argv[1];
  core::common::GlobalConfigure::createInstance();
  core::common::GlobalConfigure::instance()->configuration[logic::download::Manager::kDirectoryKey] =
      data + "/downloads";
  core::supernode::Enviroment::createInstance();
  core::supernode::Enviroment::instance()->dataDirectory = data;
  boost::asio::io_context io;
  auto manager = std::make_shared<logic::download::Manager>(nullptr, core::supernode::Enviroment::instance(), io);
  manager->initialize();
  if (!manager->saveState()) return 1;
  // The records and the bytes of a whole list.
  std::printf("saving %zu %lld\n", manager->items().size(),
              static_cast<long long>(core::common::fileSize(manager->stateFilePath())));
  std::fflush(stdout);
  for (;;) manager->saveState();
}

#pragma once
// Shared by the test programs that load and save a data directory's download
// list in a process of their own: a download manager on the directory, as an
// engine starting there has it (the download directory "<data>/downloads", no
// channels), not yet initialized.
#include <memory>
#include <string>

#include "engine/core/common/asio.h"
#include "engine/core/common/global_configure.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/logic/download/manager.h"

namespace logic::download::testing {

inline std::shared_ptr<Manager> managerOnDataDirectory(const std::string& data, boost::asio::io_context& io) {
  core::common::GlobalConfigure::createInstance();
  core::common::GlobalConfigure::instance()->configuration[Manager::kDirectoryKey] = data + "/downloads";
  core::supernode::Enviroment::createInstance();
  core::supernode::Enviroment::instance()->dataDirectory = data;
  return std::make_shared<Manager>(nullptr, core::supernode::Enviroment::instance(), io);
}

}  // namespace logic::download::testing

#pragma once
// Shared by the test programs that load and save a data directory's download
// list in a process of their own: a download manager on the directory, as an
// engine starting there has it (the download directory "<data>/downloads", no
// channels), not yet initialized; and a state file of plain records of a
// given size, the measure of what reading any state file may cost.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/common/asio.h"
#include "engine/core/common/global_configure.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/logic/download/item.h"
#include "engine/logic/download/manager.h"
#include "engine/logic/download/state_file_writer.h"

namespace logic::download::testing {

inline std::shared_ptr<Manager> managerOnDataDirectory(const std::string& data, boost::asio::io_context& io) {
  core::common::GlobalConfigure::createInstance();
  core::common::GlobalConfigure::instance()->configuration[Manager::kDirectoryKey] = data + "/downloads";
  core::supernode::Enviroment::createInstance();
  core::supernode::Enviroment::instance()->dataDirectory = data;
  return std::make_shared<Manager>(nullptr, core::supernode::Enviroment::instance(), io);
}

// A state file of plain records (paused, relative paths, as a save writes
// them) of about bytes: up to the list's capacity of records, their names
// and URLs as long as it takes.
inline std::string plainStateText(size_t bytes) {
  const size_t count = std::min(Manager::kCapacity, bytes / 1000 + 1);
  const auto record = [](size_t i, size_t pad) {
    Item item;
    item.state = Item::kPaused;
    item.id = core::common::format("task-%06zu", i);
    item.protocol = "http";
    item.createTime = 1'600'000'000'000'000;
    item.filePath = "sub/" + item.id + ".mp4";
    item.tempPath = item.filePath + ".tmp";
    item.fileName = item.id + ".mp4";
    item.fileExt = "mp4";
    const size_t name = std::min(pad, Manager::kMaxNameBytes);
    item.name = std::string(name, 'n');
    item.url = "http://media.invalid/" + item.id + std::string(pad - name, 'u');
    return item;
  };
  const size_t bare = StateFileWriter::render({record(0, 0)}, 0).size();
  const size_t pad = bytes / count > bare ? bytes / count - bare : 0;
  std::vector<Item> items;
  items.reserve(count);
  for (size_t i = 0; i < count; ++i) items.push_back(record(i, pad));
  return StateFileWriter::render(items, 0);
}

}  // namespace logic::download::testing

// The journal of the offline downloads' list as the engine reads it back at
// start, on a state file it follows: lines whole (their checks put in),
// cut short or damaged, with any places and records. Nothing crashes or overflows; no more records are
// taken than the list holds, each task id and file once, each file below the
// download directory; the text of the list they make reads back the same.
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/common/file.h"
#include "engine/core/common/hash.h"
#include "engine/logic/download/item.h"
#include "engine/logic/download/state_file_writer.h"
#include "engine/logic/download/state_journal.h"
#include "engine/logic/download/state_records.h"

namespace {

const std::string kRoot = "/nonexistent-download-root/downloads";

// Three paused records, as a save writes them.
std::string stateText() {
  std::vector<logic::download::Item> records;
  for (const char* id : {"a", "b", "c"}) {
    logic::download::Item& item = records.emplace_back();
    item.id = id;
    item.state = logic::download::Item::kPaused;
    item.url = std::string("http://h/") + id;
    item.filePath = kRoot + "/" + id + ".mp4";
    item.tempPath = item.filePath + ".tmp";
    item.priority = static_cast<int32_t>(records.size());
  }
  return logic::download::StateFileWriter::render(records, 1'700'000'000'000'000, kRoot);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using logic::download::Item;
  static const std::string state = stateText();
  static const std::string header = logic::download::journalStateLine(
      state.size(), core::common::crc32(state.data(), static_cast<int64_t>(state.size())), true);
  // Each line of the input with its check put in, so its text is what is
  // read (a last line without its end as it is).
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string journal = header;
  size_t begin = 0;
  for (size_t end = input.find('\n'); end != std::string::npos; begin = end + 1, end = input.find('\n', begin))
    journal += logic::download::checkedJournalLine(std::string_view(input).substr(begin, end - begin));
  journal += input.substr(begin);
  std::list<std::shared_ptr<Item>> items;
  int64_t lastSaveTime = 0;
  bool whole = false;
  const logic::download::JournalRead read = logic::download::readStateAndJournal(
      state, journal, core::common::FolderPath(kRoot), items, lastSaveTime, whole);
  if (!whole) std::abort();
  if (lastSaveTime < 0 || lastSaveTime > Item::kLatestTimeSeconds * 1'000'000) std::abort();
  if (items.size() > logic::download::kListCapacity) std::abort();
  std::set<std::string> ids;
  std::set<std::string> files;
  for (const auto& item : items) {
    if (item->id.empty() || !ids.insert(item->id).second) std::abort();
    if (!files.insert(item->filePath).second) std::abort();
    if (item->filePath.compare(0, kRoot.size() + 1, kRoot + "/") != 0) std::abort();
  }
  // The list as one state file holds it lists the same records.
  std::list<std::shared_ptr<Item>> again;
  int64_t againTime = 0;
  const std::string text = logic::download::journaledListText(state, journal);
  logic::download::readStateRecords(text, core::common::FolderPath(kRoot), again, againTime);
  if (again.size() != items.size()) std::abort();
  auto other = again.begin();
  for (const auto& item : items)
    if ((*other++)->id != item->id) std::abort();
  return 0;
}

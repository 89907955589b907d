#include "engine/logic/download/state_file_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/common/file.h"
#include "engine/json/reader.h"
#include "engine/json/value.h"
#include "testing/temp_dir.h"

namespace logic::download {
namespace {

std::vector<Item> records(const std::vector<std::string>& ids) {
  std::vector<Item> out;
  for (const std::string& id : ids) {
    Item item;
    item.id = id;
    item.state = Item::kPaused;
    item.url = "http://h/" + id + "?a=\"quoted\"&b=\\";
    item.name = "caf\xc3\xa9 \x01";
    item.filePath = "/d/" + id + ".mp4";
    item.size = 5'000'000'000;
    item.progress = 12.5;
    item.createTime = 1'700'000'123'000'000;
    out.push_back(item);
  }
  return out;
}

// The saved forms of records(ids), as the manager hands them over.
std::vector<SavedEntry> entries(const std::vector<std::string>& ids) {
  std::vector<SavedEntry> out;
  for (Item& item : records(ids)) out.push_back(savedEntryOf(item));
  return out;
}

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> idsOf(const std::string& text) {
  json::Value state;
  EXPECT_TRUE(json::Reader().parse(text, state)) << text;
  std::vector<std::string> ids;
  for (const json::Value& entry : state.get("items")) ids.push_back(entry.get("id").asString());
  return ids;
}

TEST(DownloadStateFileWriter, WritesTheBytesOfTheWholeDocument) {
  for (const std::vector<std::string>& ids : {std::vector<std::string>{}, {"a"}, {"a", "b", "c"}}) {
    std::vector<Item> list = records(ids);
    // Priorities of every width: each is written into its record's text.
    const int32_t priorities[] = {std::numeric_limits<int32_t>::max(), -7, 0};
    for (size_t i = 0; i < list.size(); ++i) list[i].priority = priorities[i];
    json::Value whole(json::objectValue);
    json::Value& items = whole["items"];
    items = json::Value(json::arrayValue);
    for (const Item& item : list) {
      json::Value entry;
      item.toJson(entry, false);
      items.append(entry);
    }
    whole["lastSaveTime"] = int64_t{1'700'000'000'123'456};
    EXPECT_EQ(StateFileWriter::render(list, 1'700'000'000'123'456), whole.toFastString()) << ids.size();
  }
}

// A save writes the text in pieces made from the records' texts as it goes:
// whatever the piece size, the pieces are the whole text, each of that size
// but the last; a piece the store refuses ends the text with its error.
TEST(DownloadStateFileWriter, TheTextGoesOutInPiecesOfItsBytes) {
  testing_support::TempDir dir;
  const std::string path = dir.file("state.json");
  std::vector<Item> list = records({"a", "b", "c"});
  list[1].priority = -12345;
  const std::string whole = StateFileWriter::render(list, 1'700'000'000'123'456, "/d");
  std::vector<SavedEntry> handed;
  for (Item& item : list) handed.push_back(savedEntryOf(item));
  std::string text;
  // The writer renders the records' texts as a save does.
  StateFileWriter writer(path, "/d", [&](const std::string&, const StateText& state) {
    text = state.whole();
    EXPECT_EQ(state.size(), text.size());
    for (const size_t bytes : {size_t{1}, size_t{7}, size_t{64}, text.size() - 1, text.size(), text.size() + 1}) {
      std::vector<std::string> pieces;
      EXPECT_EQ(state.write(bytes, [&](std::string_view piece) {
        pieces.emplace_back(piece);
        return 0;
      }), 0);
      std::string joined;
      for (size_t i = 0; i < pieces.size(); ++i) {
        joined += pieces[i];
        if (i + 1 < pieces.size()) {
          EXPECT_EQ(pieces[i].size(), bytes) << bytes;
        }
      }
      EXPECT_EQ(joined, text) << bytes;
      size_t asked = 0;
      EXPECT_EQ(state.write(bytes, [&](std::string_view) { return ++asked == 2 ? ENOSPC : 0; }),
                pieces.size() > 1 ? ENOSPC : 0)
          << bytes;
      EXPECT_EQ(asked, std::min<size_t>(2, pieces.size())) << bytes;
    }
    return 0;
  });
  ASSERT_EQ(writer.writeNow(1, 1'700'000'000'123'456, handed), 0);
  EXPECT_EQ(text, whole);
  EXPECT_EQ(writer.lastTextBytes(), whole.size());
}

// A record's text is rendered by the first save that takes it; later saves
// copy it while the record stays the same, its priority (its place in the
// list, which an add changes for every record) written in.
TEST(DownloadStateFileWriter, ASaveRendersOnlyTheRecordsThatChanged) {
  testing_support::TempDir dir;
  const std::string path = dir.file("state.json");
  StateFileWriter writer(path, "/d");
  std::vector<Item> list = records({"a", "b", "c"});
  uint64_t revision = 0;
  const auto save = [&] {
    ++revision;
    std::vector<SavedEntry> handed;
    for (Item& item : list) handed.push_back(savedEntryOf(item));
    ASSERT_EQ(writer.writeNow(revision, 10, handed), 0);
    EXPECT_EQ(testing_support::readFile(path), StateFileWriter::render(list, 10, "/d")) << revision;
  };
  save();
  EXPECT_EQ(writer.recordsRendered(), 3u);
  // An add moves every record down a place; a move changes the order.
  for (size_t i = 0; i < list.size(); ++i) list[i].priority = static_cast<int32_t>(i) + 2;
  save();
  std::swap(list[0], list[2]);
  save();
  EXPECT_EQ(writer.recordsRendered(), 3u);
  // A record that changed is rendered again, alone.
  list[1].state = Item::kFinished;
  list[1].finishedSize = list[1].size;
  list[1].unsaved = true;
  save();
  EXPECT_EQ(writer.recordsRendered(), 4u);
  save();
  EXPECT_EQ(writer.recordsRendered(), 4u);
}

TEST(DownloadStateFileWriter, ANewerListOnTheDiskIsNeverReplacedByAnOlderOne) {
  testing_support::TempDir dir;
  const std::string path = dir.file("state.json");
  StateFileWriter writer(path);
  ASSERT_EQ(writer.writeNow(2, 20, entries({"new"})), 0);
  std::atomic<int> heard{0};
  std::atomic<int> error{-1};
  writer.submit(1, 10, entries({"old"}), [&](int failure) {
    error = failure;
    ++heard;
  });
  writer.drain();
  EXPECT_EQ(heard.load(), 1);
  EXPECT_EQ(error.load(), 0);
  EXPECT_EQ(idsOf(testing_support::readFile(path)), std::vector<std::string>{"new"});
  EXPECT_EQ(writer.writtenRevision(), 2u);
  EXPECT_EQ(writer.writtenTime(), 20);

  // A list waiting for the thread is replaced by a newer one; both hear.
  writer.submit(3, 30, entries({"x"}), [&](int) { ++heard; });
  writer.submit(4, 40, entries({"y"}), [&](int) { ++heard; });
  writer.drain();
  EXPECT_EQ(heard.load(), 3);
  EXPECT_EQ(idsOf(testing_support::readFile(path)), std::vector<std::string>{"y"});
  EXPECT_EQ(writer.writtenRevision(), 4u);
}

TEST(DownloadStateFileWriter, PathsBelowTheDownloadDirectoryAreWrittenRelativeToIt) {
  struct Case {
    const char* root;
    const char* path;
    const char* written;
  };
  const Case cases[] = {
      {"/d", "/d/a.mp4", "a.mp4"},
      {"/d/", "/d/sub/a.mp4", "sub/a.mp4"},
      {"/", "/a.mp4", "a.mp4"},
      // A neighbour whose name starts the same, another place, no root.
      {"/d", "/dd/a.mp4", "/dd/a.mp4"},
      {"/d", "/e/d/a.mp4", "/e/d/a.mp4"},
      {"", "/d/a.mp4", "/d/a.mp4"},
  };
  for (const Case& row : cases) {
    std::vector<Item> list = records({"a"});
    list[0].filePath = row.path;
    list[0].tempPath = std::string(row.path) + ".tmp";
    json::Value state;
    ASSERT_TRUE(json::Reader().parse(StateFileWriter::render(list, 1, row.root), state));
    const json::Value& entry = state.get("items")[0];
    EXPECT_EQ(entry.get("filePath").asString(), row.written) << row.root << " " << row.path;
    EXPECT_EQ(entry.get("tempPath").asString(), std::string(row.written) + ".tmp") << row.root << " " << row.path;
  }
}

TEST(DownloadStateFileWriter, AFileThatCannotGrowLeavesTheLastListWhole) {
  testing_support::TempDir dir;
  const std::string path = dir.file("state.json");
  StateFileWriter writer(path);
  ASSERT_EQ(writer.writeNow(1, 10, entries({"a"})), 0);
  const std::string before = testing_support::readFile(path);
  // The system lets no file grow past the first list's size, as a full disk
  // would (the process hears EFBIG instead of a signal).
  struct rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  const struct rlimit held = {static_cast<rlim_t>(before.size()), limit.rlim_max};
  const auto signalBefore = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &held), 0);
  const int error = writer.writeNow(2, 20, entries({"a", "b"}));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  ::signal(SIGXFSZ, signalBefore);
  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(testing_support::readFile(path), before);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"state.json"});  // nothing left beside it
  EXPECT_EQ(writer.writtenRevision(), 1u);
  // With room again the list goes out.
  ASSERT_EQ(writer.writeNow(2, 20, entries({"a", "b"})), 0);
  EXPECT_EQ(idsOf(testing_support::readFile(path)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(writer.writtenRevision(), 2u);
}

// The list is written by the one writer of whole files: what an earlier
// version left at "<state>.tmp" (a link to a file elsewhere, a FIFO, a
// directory) is neither written through, waited for nor in the way; a
// second name of the state file (a backup) keeps its bytes; the state file
// keeps its mode; nothing is left beside it.
TEST(DownloadStateFileWriter, TheListIsWrittenByTheOneWriterOfWholeFiles) {
  testing_support::TempDir dir;
  const std::string path = dir.file("state.json");
  const std::string temporary = path + ".tmp";
  const std::string outside = dir.file("outside.bin");
  testing_support::writeFile(outside, "outside bytes");
  StateFileWriter writer(path);
  ASSERT_EQ(writer.writeNow(1, 10, entries({"a"})), 0);
  const std::string first = testing_support::readFile(path);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(::link(path.c_str(), dir.file("backup").c_str()), 0);
  const std::vector<std::pair<const char*, std::function<int()>>> plants = {
      {"a link", [&] { return ::symlink(outside.c_str(), temporary.c_str()); }},
      {"a FIFO", [&] { return ::mkfifo(temporary.c_str(), 0600); }},
      {"a directory", [&] { return ::mkdir(temporary.c_str(), 0700); }},
  };
  uint64_t revision = 1;
  ::alarm(60);  // a write that waits for a FIFO's reader ends the program
  for (const auto& [what, plant] : plants) {
    SCOPED_TRACE(what);
    ::unlink(temporary.c_str());
    ASSERT_EQ(plant(), 0);
    ++revision;
    ASSERT_EQ(writer.writeNow(revision, 10, entries({"a", "b"})), 0);
    EXPECT_EQ(idsOf(testing_support::readFile(path)), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(testing_support::readFile(outside), "outside bytes");
    EXPECT_EQ(testing_support::readFile(dir.file("backup")), first);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(namesIn(dir.path()),
              (std::vector<std::string>{"backup", "outside.bin", "state.json", "state.json.tmp"}));
  }
  ::alarm(0);
}

}  // namespace
}  // namespace logic::download

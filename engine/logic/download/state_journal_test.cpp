#include "engine/logic/download/state_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/whole_file.h"
#include "engine/core/common/file.h"
#include "engine/json/reader.h"
#include "engine/json/value.h"
#include "engine/json/writer.h"
#include "engine/logic/download/item.h"
#include "engine/logic/download/state_file_writer.h"
#include "engine/logic/download/state_records.h"
#include "testing/temp_dir.h"

namespace logic::download {
namespace {

// A state file and its journal in a folder of their own, written by the
// state file writer as the manager has it write them.
class Journaled {
 public:
  Journaled()
      : state_(dir_.file("state.json")),
        journal_(dir_.file("state.journal")),
        writer_(state_, root(), StateFileWriter::storeWhole,
                std::make_unique<StateJournal>([] { return AT_FDCWD; }, journal_, journal_, state_)) {}

  std::string root() const { return dir_.file("downloads"); }
  std::string stateText() const { return testing_support::readFile(state_); }
  std::string journalText() const { return testing_support::readFile(journal_); }
  const std::string& journalPath() const { return journal_; }
  const std::string& statePath() const { return state_; }
  StateFileWriter& writer() { return writer_; }

  static Item record(const std::string& id, const std::string& name = "first") {
    Item item;
    item.id = id;
    item.state = Item::kPaused;
    item.url = "http://h/" + id;
    item.name = name;
    return item;
  }
  // Writes the list of ids whole.
  void writeWhole(const std::vector<std::string>& ids) {
    std::vector<SavedEntry> list;
    for (const std::string& id : ids) {
      Item item = record(id);
      item.filePath = root() + "/" + id + ".mp4";
      item.priority = static_cast<int32_t>(list.size() + 1);
      list.push_back(savedEntryOf(item));
    }
    ++revision_;
    ASSERT_EQ(writer_.writeNow(revision_, 1'700'000'000'000'000 + static_cast<int64_t>(revision_), list), 0);
    ASSERT_TRUE(writer_.journalReady());
  }
  // Appends a save of these changes (a record put under name, at its place
  // or in place): the writer's answer.
  int save(const std::vector<std::string>& deleted,
           const std::vector<std::pair<std::string, std::optional<std::string>>>& puts,
           const std::string& name = "second", bool renumbered = false) {
    auto entry = std::make_shared<JournalEntry>();
    entry->renumbered = renumbered;
    entry->revision = ++revision_;
    entry->saveTime = 1'700'000'000'000'000 + static_cast<int64_t>(revision_);
    entry->deleted = deleted;
    for (const auto& [id, after] : puts) {
      Item item = record(id, name);
      item.filePath = root() + "/" + id + ".mp4";
      item.priority = kWrittenPriority;
      entry->puts.push_back(JournalPut{savedEntryOf(item), after});
    }
    int answer = -1;
    writer_.submitEntry(entry, [&answer](int error) { answer = error; });
    writer_.drain();
    return answer;
  }
  // The priority of the records save writes.
  static constexpr int32_t kWrittenPriority = 7;
  // The list the two files hold, as a start reads it: ids, and names.
  JournalRead read(std::vector<std::string>& ids, std::vector<std::string>* names = nullptr,
                   std::vector<int32_t>* priorities = nullptr) const {
    std::list<std::shared_ptr<Item>> items;
    int64_t saveTime = 0;
    bool whole = false;
    const JournalRead read = readStateAndJournal(stateText(), core::common::pathExists(journal_) ? journalText() : "",
                                                 core::common::FolderPath(root()), items, saveTime, whole);
    EXPECT_TRUE(whole);
    ids.clear();
    for (const auto& item : items) {
      ids.push_back(item->id);
      if (names != nullptr) names->push_back(item->name);
      if (priorities != nullptr) priorities->push_back(item->priority);
    }
    return read;
  }

 private:
  testing_support::TempDir dir_;
  std::string state_;
  std::string journal_;
  StateFileWriter writer_;
  uint64_t revision_ = 0;
};

using Ids = std::vector<std::string>;

TEST(DownloadStateJournal, EachSaveOfTheChangesReadsBackAsTheListItLeft) {
  using Put = std::pair<std::string, std::optional<std::string>>;
  struct Save {
    Ids deleted;
    std::vector<Put> puts;
  };
  const struct {
    const char* name;
    std::vector<Save> saves;
    Ids expected;
    std::vector<std::string> names;  // of the records in expected's order, when checked
  } cases[] = {
      {"an add goes first", {{{}, {{"e", ""}}}}, {"e", "a", "b", "c", "d"}, {}},
      {"adds one after another", {{{}, {{"e", ""}}}, {{}, {{"f", ""}}}}, {"f", "e", "a", "b", "c", "d"}, {}},
      {"adds of one save", {{{}, {{"e", ""}, {"f", "e"}}}}, {"e", "f", "a", "b", "c", "d"}, {}},
      {"a move down", {{{}, {{"b", "c"}}}}, {"a", "c", "b", "d"}, {}},
      {"a move up to where it was", {{{}, {{"b", "a"}}}}, {"a", "b", "c", "d"}, {}},
      {"a move first", {{{}, {{"d", ""}}}}, {"d", "a", "b", "c"}, {}},
      {"a move last", {{{}, {{"a", "d"}}}}, {"b", "c", "d", "a"}, {}},
      {"a delete", {{{"b"}, {}}}, {"a", "c", "d"}, {}},
      {"a delete of a record never saved", {{{"z"}, {}}}, {"a", "b", "c", "d"}, {}},
      {"a re-add: deleted, then first", {{{"c"}, {{"c", ""}}}}, {"c", "a", "b", "d"}, {}},
      {"a delete listed again at the end", {{{"a"}, {}}, {{}, {{"a", "d"}}}}, {"b", "c", "d", "a"}, {}},
      {"a change in place",
       {{{}, {{"c", std::nullopt}}}},
       {"a", "b", "c", "d"},
       {"first", "first", "second", "first"}},
      {"after a record a save before placed", {{{}, {{"e", "b"}}}, {{}, {{"f", "e"}, {"a", "f"}}}},
       {"b", "e", "f", "a", "c", "d"}, {}},
  };
  for (const auto& row : cases) {
    Journaled files;
    files.writeWhole({"a", "b", "c", "d"});
    for (const Save& save : row.saves) ASSERT_EQ(files.save(save.deleted, save.puts), 0) << row.name;
    Ids ids;
    std::vector<std::string> names;
    const JournalRead read = files.read(ids, &names);
    EXPECT_EQ(ids, row.expected) << row.name;
    if (!row.names.empty()) {
      EXPECT_EQ(names, row.names) << row.name;
    }
    EXPECT_EQ(read.outcome, JournalRead::kApplied) << row.name;
    EXPECT_EQ(read.lines, row.saves.size()) << row.name;
    // The same list as one state file holds it.
    json::Value list;
    ASSERT_TRUE(json::Reader().parse(journaledListText(files.stateText(), files.journalText()), list)) << row.name;
    Ids listed;
    for (const json::Value& entry : list.get("items")) listed.push_back(entry.get("id").asString());
    EXPECT_EQ(listed, row.expected) << row.name;
  }

  // A save after an add numbers every record by its place, those it does
  // not write too; a move keeps the priorities (the moved record's is the
  // one it was written with).
  Journaled files;
  files.writeWhole({"a", "b", "c"});
  ASSERT_EQ(files.save({}, {{"e", ""}}, "second", true), 0);
  Ids ids;
  std::vector<int32_t> priorities;
  files.read(ids, nullptr, &priorities);
  EXPECT_EQ(priorities, (std::vector<int32_t>{1, 2, 3, 4}));
  ASSERT_EQ(files.save({}, {{"a", "c"}}), 0);
  priorities.clear();
  files.read(ids, nullptr, &priorities);
  EXPECT_EQ(ids, (Ids{"e", "b", "c", "a"}));
  EXPECT_EQ(priorities, (std::vector<int32_t>{1, 3, 4, Journaled::kWrittenPriority}));
  json::Value list;
  ASSERT_TRUE(json::Reader().parse(journaledListText(files.stateText(), files.journalText()), list));
  std::vector<int32_t> written;
  for (const json::Value& entry : list.get("items")) written.push_back(entry.get("priority").asInt());
  EXPECT_EQ(written, priorities);
}

// Each line of text (a journal's) with its check put in again after a change
// (version: of the first line, when given), or without its check, as the
// journals of decision 355 were written.
std::string rechecked(const std::string& text) {
  std::string out;
  for (size_t begin = 0, end = text.find('\n'); end != std::string::npos; begin = end + 1, end = text.find('\n', begin))
    out += checkedJournalLine("{" + text.substr(begin + 20, end - begin - 20));
  return out;
}
std::string unchecked(const std::string& text) {
  std::string out;
  for (size_t begin = 0, end = text.find('\n'); end != std::string::npos; begin = end + 1, end = text.find('\n', begin))
    out += "{" + text.substr(begin + 20, end - begin - 20 + 1);
  const size_t version = out.find("\"journal\":2");
  return out.replace(version, 11, "\"journal\":1");
}

TEST(DownloadStateJournal, AJournalIsReadOnlyAsFarAsASaveWroteItWhole) {
  // Two saves of the changes: e first, then b deleted.
  const auto made = [](Journaled& files) {
    files.writeWhole({"a", "b", "c"});
    ASSERT_EQ(files.save({}, {{"e", ""}}), 0);
    ASSERT_EQ(files.save({"b"}, {}), 0);
  };
  const auto lineStart = [](const std::string& text, int line) {
    size_t at = 0;
    for (int i = 0; i < line; ++i) at = text.find('\n', at) + 1;
    return at;
  };
  const struct {
    const char* name;
    std::function<std::string(const std::string& journal)> change;
    JournalRead::Outcome outcome;
    size_t lines;
    bool cutShort;
    Ids expected;
  } cases[] = {
      {"as written", [](const std::string& text) { return text; }, JournalRead::kApplied, 2, false,
       {"e", "a", "c"}},
      {"the last save cut short by a kill",
       [&](const std::string& text) { return text.substr(0, lineStart(text, 2) + 20); }, JournalRead::kApplied, 1,
       true, {"e", "a", "b", "c"}},
      {"cut at a line's end, before its end of line",
       [](const std::string& text) { return text.substr(0, text.size() - 1); }, JournalRead::kApplied, 1, true,
       {"e", "a", "b", "c"}},
      {"the header alone", [&](const std::string& text) { return text.substr(0, lineStart(text, 1)); },
       JournalRead::kNone, 0, false, {"a", "b", "c"}},
      {"a header cut short", [](const std::string& text) { return text.substr(0, 10); }, JournalRead::kNone, 0, true,
       {"a", "b", "c"}},
      {"a damaged line between whole ones",
       [&](const std::string& text) {
         std::string damaged = text;
         damaged[lineStart(text, 1) + 23] = '#';
         return rechecked(damaged);
       },
       JournalRead::kDamaged, 0, false, {"a", "b", "c"}},
      {"one byte of a line's text changed: its check fails",
       [&](const std::string& text) {
         std::string changed = text;
         const size_t at = changed.find("\"name\":\"second\"", lineStart(text, 1));
         changed[at + 8] = 'S';
         return changed;
       },
       JournalRead::kDamaged, 0, false, {"a", "b", "c"}},
      {"the second line damaged",
       [&](const std::string& text) {
         std::string damaged = text;
         damaged.insert(lineStart(text, 2) + 20, "]");
         return rechecked(damaged);
       },
       JournalRead::kDamaged, 1, false, {"e", "a", "b", "c"}},
      {"a place after a record the list does not hold",
       [&](const std::string& text) {
         std::string other = text;
         const size_t at = other.find("\"after\":null");
         other.replace(at, 12, "\"after\":\"zz\"");
         return rechecked(other);
       },
       JournalRead::kDamaged, 0, false, {"a", "b", "c"}},
      {"a header naming no state file",
       [](const std::string& text) { return checkedJournalLine("{}") + text.substr(text.find('\n') + 1); },
       JournalRead::kDamaged, 0, false, {"a", "b", "c"}},
      {"a journal of decision 355, without checks", unchecked, JournalRead::kApplied, 2, false, {"e", "a", "c"}},
  };
  for (const auto& row : cases) {
    Journaled files;
    made(files);
    testing_support::writeFile(files.journalPath(), row.change(files.journalText()));
    Ids ids;
    const JournalRead read = files.read(ids);
    EXPECT_EQ(read.outcome, row.outcome) << row.name;
    EXPECT_EQ(read.lines, row.lines) << row.name;
    EXPECT_EQ(read.cutShort, row.cutShort) << row.name;
    EXPECT_EQ(ids, row.expected) << row.name;
  }
}

// A journal is read on the state file its state lines name: the first, or
// the one each whole write adds before it writes the new file. A state file
// another program wrote with the same list in other bytes still takes it;
// changes that follow a state file that is not there are said (kStale).
TEST(DownloadStateJournal, AJournalFollowsOnlyTheStateFileItBeganOn) {
  Journaled files;
  files.writeWhole({"a", "b"});
  ASSERT_EQ(files.save({}, {{"c", ""}}), 0);
  const std::string first = files.stateText();
  const std::string journal = files.journalText();
  const auto readOn = [&](const std::string& state, const std::string& text, Ids& ids) {
    std::list<std::shared_ptr<Item>> items;
    int64_t saveTime = 0;
    bool whole = false;
    const JournalRead read =
        readStateAndJournal(state, text, core::common::FolderPath(files.root()), items, saveTime, whole);
    ids.clear();
    for (const auto& item : items) ids.push_back(item->id);
    return read;
  };
  const auto pretty = [](const std::string& text) {
    json::Value list;
    EXPECT_TRUE(json::Reader().parse(text, list));
    return json::StyledWriter().write(list);
  };
  const struct {
    const char* name;
    std::string state;
    JournalRead::Outcome outcome;
    Ids expected;
  } resaved[] = {
      {"as written", first, JournalRead::kApplied, {"c", "a", "b"}},
      {"with an end of line", first + "\n", JournalRead::kApplied, {"c", "a", "b"}},
      {"pretty-printed", pretty(first), JournalRead::kApplied, {"c", "a", "b"}},
      {"a space inside", std::string(first).insert(first.size() - 1, " "), JournalRead::kApplied, {"c", "a", "b"}},
      {"another list", std::string(first).replace(first.find("\"first\""), 7, "\"other\""), JournalRead::kStale,
       {"a", "b"}},
  };
  for (const auto& row : resaved) {
    Ids ids;
    EXPECT_EQ(readOn(row.state, journal, ids).outcome, row.outcome) << row.name;
    EXPECT_EQ(ids, row.expected) << row.name;
  }
  // A whole write ends the journal's changes with a line naming the new
  // file: a kill before that file takes its name leaves the old one, read
  // up to that line; after, the new one, which the journal changes nothing
  // of.
  files.writeWhole({"a", "b", "c", "d"});
  Ids ids;
  EXPECT_EQ(files.read(ids).outcome, JournalRead::kNone);
  EXPECT_EQ(ids, (Ids{"a", "b", "c", "d"}));
  EXPECT_EQ(readOn(first, files.journalText(), ids).outcome, JournalRead::kApplied);
  EXPECT_EQ(ids, (Ids{"c", "a", "b"}));
  // Its changes go on after that line; the old file put back does not take
  // them, and says so.
  ASSERT_EQ(files.save({}, {{"e", ""}}), 0);
  EXPECT_EQ(files.read(ids).outcome, JournalRead::kApplied);
  EXPECT_EQ(ids, (Ids{"e", "a", "b", "c", "d"}));
  const JournalRead older = readOn(first, files.journalText(), ids);
  EXPECT_EQ(older.outcome, JournalRead::kStale);
  EXPECT_EQ(older.lines, 1u);
  EXPECT_EQ(ids, (Ids{"c", "a", "b"}));
  // A journal of another state file (a state file put back or written by
  // another program) is not read, and its changes are said.
  testing_support::writeFile(files.journalPath(), journal);
  EXPECT_EQ(files.read(ids).outcome, JournalRead::kStale);
  EXPECT_EQ(ids, (Ids{"a", "b", "c", "d"}));

  // A journal of decision 355 (no checks) a start found goes on the same
  // way: the whole write's line ends its changes.
  Journaled before;
  before.writeWhole({"a", "b"});
  ASSERT_EQ(before.save({}, {{"c", ""}}), 0);
  const std::string beforeState = before.stateText();
  testing_support::writeFile(before.journalPath(), unchecked(before.journalText()));
  before.writer().adoptJournal(before.journalText().size(), true, true);
  before.writeWhole({"c", "a", "b"});
  EXPECT_EQ(readOn(beforeState, before.journalText(), ids).outcome, JournalRead::kApplied);
  EXPECT_EQ(ids, (Ids{"c", "a", "b"}));
  EXPECT_EQ(before.read(ids).outcome, JournalRead::kNone);
}

TEST(DownloadStateJournal, ASaveTheJournalCannotTakeLeavesWhatItHeldAndClosesIt) {
  Journaled files;
  files.writeWhole({"a", "b"});
  ASSERT_EQ(files.save({}, {{"c", ""}}), 0);
  const std::string before = files.journalText();
  // The line is written, and its sync fails: it is cut off again.
  ::base::setFaultForTesting([](::base::Step step, const std::string&) {
    return step == ::base::Step::kAppend ? ENOSPC : 0;
  });
  EXPECT_EQ(files.save({}, {{"d", ""}}), ENOSPC);
  ::base::setFaultForTesting(nullptr);
  EXPECT_EQ(files.journalText(), before);
  EXPECT_FALSE(files.writer().journalReady());
  // No later save goes to it: the list is written whole first.
  EXPECT_EQ(files.save({}, {{"e", ""}}), EBADF);
  EXPECT_EQ(files.journalText(), before);
  files.writeWhole({"c", "a", "b"});
  ASSERT_EQ(files.save({}, {{"d", ""}}), 0);
  Ids ids;
  files.read(ids);
  EXPECT_EQ(ids, (Ids{"d", "c", "a", "b"}));
}

// Writes text over the file at path in place, as cp does (its inode kept).
void writeInPlace(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// A journal is appended to only while a start would read it with the list it
// follows. A backup made of links keeps the list as it was: the journal is
// not appended to once it has a second name. One moved, removed, cut short
// or written to by another program, or whose state file was moved, removed,
// replaced or written over in place, would take changes no start reads.
// Each time the journal is left as it is, and the list is written whole
// with a journal of its own.
TEST(DownloadStateJournal, AJournalNoLongerBesideItsListIsLeftAsItIs) {
  struct Case {
    const char* what;
    // Does it to the files; where the journal is now (empty: nowhere).
    std::function<std::string(const Journaled&)> act;
  };
  const auto moveTo = [](const std::string& from, const std::string& to) {
    EXPECT_EQ(::rename(from.c_str(), to.c_str()), 0);
    return to;
  };
  const std::vector<Case> cases = {
      {"a second name",
       [](const Journaled& files) {
         const std::string backup = files.journalPath() + ".backup";
         EXPECT_EQ(::link(files.journalPath().c_str(), backup.c_str()), 0);
         return backup;
       }},
      {"the journal moved",
       [&](const Journaled& files) { return moveTo(files.journalPath(), files.journalPath() + ".moved"); }},
      {"the journal cut short",
       [](const Journaled& files) {
         EXPECT_EQ(::truncate(files.journalPath().c_str(), 0), 0);
         return files.journalPath();
       }},
      {"the journal written to",
       [](const Journaled& files) {
         std::FILE* journal = std::fopen(files.journalPath().c_str(), "a");
         EXPECT_NE(journal, nullptr);
         if (journal != nullptr) {
           std::fputs("a note\n", journal);
           std::fclose(journal);
         }
         return files.journalPath();
       }},
      {"the journal removed",
       [](const Journaled& files) {
         EXPECT_EQ(::unlink(files.journalPath().c_str()), 0);
         return std::string();
       }},
      {"the state file moved",
       [&](const Journaled& files) {
         moveTo(files.statePath(), files.statePath() + ".moved");
         return files.journalPath();
       }},
      {"the state file removed",
       [](const Journaled& files) {
         EXPECT_EQ(::unlink(files.statePath().c_str()), 0);
         return files.journalPath();
       }},
      {"the state file replaced",
       [&](const Journaled& files) {
         testing_support::writeFile(files.statePath() + ".other", files.stateText());
         moveTo(files.statePath() + ".other", files.statePath());
         return files.journalPath();
       }},
      // Its inode kept (cp over it, rsync --inplace): what is written in
      // place is another file's list.
      {"the state file written over in place",
       [](const Journaled& files) {
         writeInPlace(files.statePath(), "{\"items\":[],\"lastSaveTime\":1}");
         return files.journalPath();
       }},
      {"the state file written over in place, its size and time of last write kept",
       [](const Journaled& files) {
         struct stat was {};
         EXPECT_EQ(::stat(files.statePath().c_str(), &was), 0);
         std::string text = files.stateText();
         text[text.find("\"first\"") + 1] = 'F';
         writeInPlace(files.statePath(), text);
         const struct timespec times[2] = {was.st_atim, was.st_mtim};
         EXPECT_EQ(::utimensat(AT_FDCWD, files.statePath().c_str(), times, 0), 0);
         return files.journalPath();
       }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    Journaled files;
    files.writeWhole({"a", "b"});
    ASSERT_EQ(files.save({}, {{"c", ""}}), 0);
    const std::string left = row.act(files);
    const std::string leftText = left.empty() ? std::string() : testing_support::readFile(left);
    EXPECT_EQ(files.save({}, {{"d", ""}}), ESTALE);
    if (!left.empty()) {
      EXPECT_EQ(testing_support::readFile(left), leftText);
    }
    EXPECT_FALSE(files.writer().journalReady());
    files.writeWhole({"d", "c", "a", "b"});
    ASSERT_EQ(files.save({"a"}, {}), 0);
    if (left != files.journalPath() && !left.empty()) {
      EXPECT_EQ(testing_support::readFile(left), leftText);
    }
    Ids ids;
    files.read(ids);
    EXPECT_EQ(ids, (Ids{"d", "c", "b"}));
  }
}

}  // namespace
}  // namespace logic::download

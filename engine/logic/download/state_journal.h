#pragma once
// The changes of the download list since its state file was last written
// whole: a file beside the state file (kJournalFileName) of one line for
// each save, so that a save costs what changed and not the whole list. Each
// line carries its own check (the CRC-32 of its text after the check). A
// state line names a state file (its bytes and their CRC-32): the first line
// names the one the journal began on, and each whole write of the list adds
// one naming the new file before that file takes its name (decision 359), so
// the changes before it are known to be in that file. Every other line is
// one save: the task ids deleted, then the records written, in the list's
// order, each with its place (after the record before it, or first) or in
// place. The state file stays the whole list as older engines read it; a
// start reads the lines that follow the last state line naming the state
// file it found (by its bytes, or by its list where another program wrote
// the same list in other bytes).
//
// The writer side (StateJournal) is the state file writer's: begun by a whole
// save, appended to, each line synced before its save is answered. A line a
// kill cut short has no end of line and is not read.
//
// JournalOrder is the list's order as lines change it, by task id: what a
// reader builds on the state file's records, and a check of a build with
// checks builds on what it saved.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/folder.h"
#include "engine/json/value.h"
#include "engine/logic/download/state_file_writer.h"

namespace logic::download {

inline constexpr const char* kJournalFileName = "ozm-download-states.journal";

// A record a save writes: its saved form and priority, and its place: after
// the record of that task id, first (an empty id), or where it was
// (nullopt).
struct JournalPut {
  SavedEntry entry;
  std::optional<std::string> after;
};

// One save's changes.
struct JournalEntry {
  uint64_t revision = 0;
  int64_t saveTime = 0;
  // Whether every record's priority became its place with this save (an
  // add came since the save before): the records it does not write too.
  bool renumbered = false;
  std::vector<std::string> deleted;
  std::vector<JournalPut> puts;
};

// A state line: names a state file of these bytes and CRC-32, the first
// line of a journal (first) or one a whole write adds.
std::string journalStateLine(size_t bytes, uint32_t crc, bool first);
// The line of an entry whose records are rendered (StateText's form).
std::string journalLine(const JournalEntry& entry);
// A line of text (a JSON object, without its end of line) with its check
// put in, as the two above give it. For tools and tests.
std::string checkedJournalLine(std::string_view text);

// The journal as its writer holds it: begun whole (base::WholeFile, as the
// state file), then appended to through a descriptor of its own. Before
// each append it looks at what is at the two names (decision 356): the
// journal's name must lead to the file it holds, of one name, the bytes it
// wrote and the time of its last write, and the state file's name to the
// file that was there when the list was last written whole, of the same
// size and times (decision 360: a file written over in place keeps its
// inode). Otherwise nothing is appended and the list is written whole.
class StateJournal {
 public:
  // folder: the descriptor the journal's name and stateName (the state
  // file it follows) are reached from, asked at each look (AT_FDCWD with
  // paths as names); path names the journal in the lines.
  StateJournal(std::function<int()> folder, std::string name, std::string path, std::string stateName);

  // The journal a start found at its name becomes this writer's to end at
  // the first whole write: bytes, its whole lines (a last line a kill cut
  // short is cut off); changes, whether lines follow the state file read
  // with it; readable, false when the start kept it aside (damaged, or
  // following another file): it then takes no line, and is replaced or
  // removed once the list is written whole. Nothing is appended until then.
  void adopt(size_t bytes, bool changes, bool readable);
  // Before a state file of these bytes is written whole: a journal that
  // holds changes since its last state line gets the state line naming
  // that file, synced (decision 359). A kill before that file takes its
  // name leaves the old one, read up to that line; after, the new one,
  // which holds every change of the journal. No line is appended until
  // follow.
  void fold(size_t bytes, uint32_t crc);
  // Once that state file is at its name: with keep, the journal follows it
  // (the next line goes after the journal's lines with that state line
  // before it, or begins the journal again, when this one is longer than
  // most or is no longer this writer's alone); without, the journal's name
  // is removed. 0 (none open without keep) or the error number (none open).
  int follow(size_t bytes, uint32_t crc, bool keep, size_t most);
  // Appends line (with its end of line) and syncs it: 0 or the error
  // number; a failed append is cut off again and closes the journal. A
  // journal that has another name or none, or whose state file is no longer
  // the one it follows, takes nothing (ESTALE) until the list is written
  // whole.
  int append(std::string_view line);
  // Whether a line may be appended (as the last write left it).
  bool open() const { return following_; }
  // The bytes of the lines of changes it took since the list was last
  // written whole.
  size_t changedBytes() const { return changedBytes_; }
  void close();

  // What a look at a file leaves of it: where it is, its size and times.
  struct Mark {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    int64_t written = 0;  // mtime, ns
    int64_t changed = 0;  // ctime, ns
  };

 private:
  // Replaces the journal with one of header alone: 0 or the error number.
  int begin(std::string_view header);
  // Writes line at the journal's end and syncs it: 0, or the error number
  // (what went in is cut off again, and the journal closed).
  int write(std::string_view line);
  // Why what is at the journal's name is not the file this writer holds as
  // it left it (alone: of one name too); empty when it is.
  std::string whyNotThisJournal(bool alone) const;
  // Why the state file at its name is not the one the journal follows, as
  // it was written; empty when it is.
  std::string whyNotStateFile() const;

  const std::function<int()> folder_;
  const std::string name_;
  const std::string path_;
  const std::string stateName_;
  ::base::Descriptor fd_;
  size_t bytes_ = 0;
  // Whether lines of changes follow its last state line; whether lines may
  // be appended (its last state line names the state file at its name); and
  // whether the start found it readable.
  bool changes_ = false;
  bool following_ = false;
  bool readable_ = true;
  // Whether the last begin failed; the state line of the state file it
  // follows, written before the first line of changes; the most bytes it
  // may hold before a line begins it again; the bytes of lines of changes
  // since the list was written whole.
  bool beginFailed_ = false;
  std::string stateLine_;
  // The state line fold wrote (until follow), and whether stateLine_ is
  // the journal's last line already.
  std::string folded_;
  bool stateLineWritten_ = false;
  size_t mostBytes_ = 0;
  size_t changedBytes_ = 0;
  // The journal as its last write left it, and the state file it follows.
  Mark own_;
  Mark state_;
};

// The list's order by task id, changed as journal lines change it. Each
// place holds what a reader keeps of its record: the index of the state
// file's entry, or a record a line wrote.
class JournalOrder {
 public:
  struct Place {
    std::string id;
    size_t entry = 0;                     // the state file's entry, when record is empty
    std::shared_ptr<json::Value> record;  // a record a line wrote
    int32_t priority = -1;                // its priority, when not the one its record holds
  };

  // The state file's entries, in order (index: its place among them); an
  // entry without a task id, or of one met before, keeps its place and is
  // reached by no id.
  void addEntry(const std::string& id, size_t index);
  // A line's changes: false when one of them names a record the list does
  // not hold (the line is not what a save of this list wrote; what it
  // changed before stays changed).
  bool remove(const std::string& id);
  bool put(const std::string& id, const std::optional<std::string>& after, std::shared_ptr<json::Value> record);
  // Every record's priority becomes its place.
  void renumber();

  const std::list<Place>& places() const { return places_; }
  // The task ids in order.
  std::vector<std::string> ids() const;

 private:
  std::list<Place> places_;
  std::unordered_map<std::string, std::list<Place>::iterator> byId_;
};

// What a start made of the journal beside its state file.
struct JournalRead {
  enum Outcome {
    kNone,     // no journal, or none with changes the state file lacks
    kApplied,  // the lines that follow the state file applied, to the end
    kStale,    // lines of changes that follow another state file: not read
    kDamaged,  // a line could not be read or failed its check: the lines before it applied
  };
  Outcome outcome = kNone;
  size_t lines = 0;       // lines applied
  bool cutShort = false;  // its last line had no end (a kill during a save)
  std::string damage;     // what could not be read, and where; for kStale, what was not read
  size_t wholeBytes = 0;  // the bytes of its whole lines
};

// Reads journal (the journal file's text) as following state (the state
// file's text), into order (built on state's entries already) and
// lastSaveTime (the last line's, when any line was applied): the lines
// after the last state line that names state's bytes, or, when none does,
// its list (the text another program writes of the same list, pretty-printed
// or with an end of line: its records and members as the compact writer
// writes them give those bytes). Reading ends at the next state line, at
// the first line that cannot be read (kDamaged), or at the end; lines of
// changes after a later state line are said (kStale), as are lines of
// changes after the last state line when none names state.
JournalRead readJournal(const std::string& state, const std::string& journal, JournalOrder& order,
                        int64_t& lastSaveTime);

// The text of the list a state file and its journal hold together, as one
// state file would hold it: state itself
// when the journal changes nothing of it. For tools and tests.
std::string journaledListText(const std::string& state, const std::string& journal);

}  // namespace logic::download

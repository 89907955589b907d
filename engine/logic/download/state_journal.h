#pragma once
// The changes of the download list since its state file was last written
// whole: a file beside the state file (kJournalFileName) of one line for
// each save, so that a save costs what changed and not the whole list. Its
// first line names the state file it follows (that file's bytes and their
// CRC-32); each later line is one save: the task ids deleted, then the
// records written, in the list's order, each with its place (after the
// record before it, or first) or in place. The state file stays the whole
// list as older engines read it; a journal that does not follow the state
// file on the disk (another writer's list, or a save whole that a kill cut
// off before its new journal) is not read.
//
// The writer side (StateJournal) is the state file writer's: a journal is
// begun by each whole save, right after its state file, and appended to,
// each line synced before its save is answered. A line a kill cut short has
// no end of line and is not read.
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

// The first line of a journal that follows a state file of these bytes.
std::string journalHeader(size_t bytes, uint32_t crc);
// The line of an entry whose records are rendered (StateText's form).
std::string journalLine(const JournalEntry& entry);

// The journal as its writer holds it: begun whole (base::WholeFile, as the
// state file), then appended to through a descriptor of its own.
class StateJournal {
 public:
  // folder: the descriptor the journal's name and stateName (the state
  // file it follows) are reached from, asked at each begin and append
  // (AT_FDCWD with paths as names); path names the journal in the lines.
  StateJournal(std::function<int()> folder, std::string name, std::string path, std::string stateName);

  // Replaces the journal with one of header alone, kept open: 0 or the
  // error number (then none is open).
  int begin(std::string_view header);
  // Appends line (with its end of line) and syncs it: 0 or the error
  // number; a failed append is cut off again and closes the journal. A
  // journal that has another name or none, or whose state file is no longer
  // at its name, takes nothing (ESTALE) and is closed.
  int append(std::string_view line);
  bool open() const { return fd_.get() >= 0; }
  // The journal's bytes (0 when none is open).
  size_t bytes() const { return open() ? bytes_ : 0; }
  void close() { fd_ = ::base::Descriptor(); }

 private:
  // Why what is at the two names is not this journal and the state file it
  // follows (empty when it is).
  std::string moved() const;

  const std::function<int()> folder_;
  const std::string name_;
  const std::string path_;
  const std::string stateName_;
  ::base::Descriptor fd_;
  size_t bytes_ = 0;
  // The state file begin found at its name.
  dev_t stateDevice_ = 0;
  ino_t stateInode_ = 0;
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
    kNone,     // no journal, or one without changes
    kApplied,  // lines applied
    kStale,    // it follows another state file: not read
    kDamaged,  // a line could not be read: the lines before it applied
  };
  Outcome outcome = kNone;
  size_t lines = 0;  // lines applied
  bool cutShort = false;  // its last line had no end (a kill during a save)
  std::string damage;     // what could not be read, and where
};

// Reads journal (the journal file's text) as following state (the state
// file's text), into order (built on state's entries already) and
// lastSaveTime (the last line's, when any line was applied).
JournalRead readJournal(const std::string& state, const std::string& journal, JournalOrder& order,
                        int64_t& lastSaveTime);

// The text of the list a state file and its journal hold together, as one
// state file would hold it: state itself
// when the journal changes nothing of it. For tools and tests.
std::string journaledListText(const std::string& state, const std::string& journal);

}  // namespace logic::download

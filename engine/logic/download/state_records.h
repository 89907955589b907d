#pragma once
// The download list as the state file holds it, apart from what the download
// manager does with it: the state file read back (its text, the records of
// that text, the whole ones among damage), a damaged file kept aside before
// anything is written over it, and what a record read at a start says of its
// files checked against what is at their names now (a record's mark and
// digest of the file it placed, a download a kill cut short between its last
// save and its listing as finished).
//
// The records are read against the download directory root (download_files.h):
// a record with an impossible number, without a task id or with a path the
// directory cannot hold is dropped; so is a second record of a task id or of
// a file. Whole paths of older lists are placed by the whole list (the
// directory they were saved in that most records' files show). A record whose
// folders cannot be reached without a link is kept as it is, its cause in
// Item::unreachable; a finished record whose file is missing reads failed.
// Reading costs time and memory in proportion to the text's bytes, whatever
// its paths hold.
//
// Event-loop thread (the functions hold no state of their own).
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "engine/core/common/file.h"
#include "engine/logic/download/item.h"

namespace logic::download {

// The most records a download list holds, and the records of a state file
// dropped with a line of their own (the rest are counted).
// Decisions 59 and 76.
constexpr size_t kListCapacity = 10000;
constexpr size_t kLoggedStateDrops = 10;

// The records of a state file's text and its "lastSaveTime" (0 when it is not
// a possible time). Entries are read one at a time until kListCapacity
// records are taken (the rest are checked as JSON and dropped); an entry with
// an impossible number, without a task id or with a file path that has no
// place inside root is dropped, and so is one whose task id, or whose file,
// an earlier record has. The first kLoggedStateDrops drops have a line each,
// and one line counts what was dropped and why. A record whose folders cannot
// be reached from root without a link has their cause in Item::unreachable
// (its fields as read); a finished record whose file is missing reads failed
// (CurlTask::kFileRemoved). False when the text is not a whole JSON object:
// the records that are whole in it are read all the same (every object of
// plain values between the damage that is followed by ",", "]" or the text's
// end), with the same checks, and outside counts the bytes skipped;
// lastSaveTime is 0.
// Decisions 59, 76, 94, 97, 112 and 113.
bool readStateRecords(const std::string& text, const core::common::FolderPath& root,
                      std::list<std::shared_ptr<Item>>& items, int64_t& lastSaveTime, size_t* outside = nullptr);

// The records of a state file's text and of the journal beside it
// (state_journal.h; journal: its text, empty when there is none), as
// readStateRecords reads a state file: the state file's entries in their
// order as the journal's lines changed it, the records its lines wrote in
// place of theirs, each checked as the state file's are, and lastSaveTime
// the last line's. A journal that follows another file, or the text of a
// state file that is not whole JSON (read as readStateRecords reads it,
// whole false), is not read; a damaged line ends the reading there.
// Decision 355.
struct JournalRead;
JournalRead readStateAndJournal(const std::string& text, const std::string& journal,
                                const core::common::FolderPath& root, std::list<std::shared_ptr<Item>>& items,
                                int64_t& lastSaveTime, bool& whole, size_t* outside = nullptr);

// The state file at name in folder (AT_FDCWD: name is a path), read only when
// it is a regular file (a FIFO would hold the start, a link would read a file
// elsewhere): its first most bytes, whether they are all it holds, and why it
// could not be read (empty when it could). False when there is nothing to
// read: no file, or an empty one that reads (path names it in the log).
struct StateFileRead {
  std::string text;
  bool complete = false;
  std::string unreadable;
};
bool readStateFile(int folder, const std::string& name, const std::string& path, size_t most, StateFileRead& read);

// Keeps the state file at name in folder (path: its whole path), which could
// not be read whole, under "<name>-damaged-<UTC time>.json" beside it
// (numbered when taken): a second link where the file system has them, else
// a copy. kept names it (empty when the file is gone: nothing is left to
// write over). False, with why in failure, when it could not be kept.
bool keepDamagedFile(int folder, const std::string& name, const std::string& path, std::string& kept,
                     std::string& failure);

// What a record read at a start says of the file it placed under a name the
// user sees, checked against what is there now (looked at from root without
// following a link, its bytes read only while the name holds the regular
// file looked at): the file of a finished record at its name, or the whole
// download a record keeps beside it. Where the mark (Item::placed) matches
// and no digest is known, the digest is taken; where the mark no longer
// matches and the digest does (a touched file, a restore from a backup, a
// card whose inode numbers change), the record takes the new mark; a
// finished record of an older list (neither) takes the file only when its
// length is the download's and it was last written no later than the
// download's finish. For a record whose folders can be reached.
//
// In two steps, so that the bytes of many files are read off the event loop:
// placedFileToCheck looks at the file (its status only) and says whether its
// digest is needed (the path and status in check); takePlacedFile settles the
// record on that file and its digest (digest: read when asked, empty when it
// cannot be read), true when the record changed (to be saved).
// checkPlacedFile does both at once.
// Decision 214.
struct PlacedCheck {
  std::string path;
  struct stat status {};
};
bool placedFileToCheck(const core::common::FolderPath& root, const Item& record, PlacedCheck& check);
bool takePlacedFile(Item& record, const PlacedCheck& check, const std::function<std::string()>& digest);
bool checkPlacedFile(const core::common::FolderPath& root, Item& record);

// A record not listed finished whose temporary file is gone while the file at
// its name is the one it placed (its mark, or its digest): a kill came after
// the transfer saved the mark and moved the file into place, before the list
// said finished. It is listed finished (its size held, progress 100, no
// error), with the file's mark and digest. True when it was. For a record
// whose folders can be reached.
// Decision 215.
bool finishedBeforeAKill(const core::common::FolderPath& root, Item& record);

}  // namespace logic::download

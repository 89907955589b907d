#pragma once
// Writes the download list's state file off the event loop. The manager hands
// it the records' saved forms (SavedRecord: copies taken on the loop, each
// handed again to every save while its record stays the same); a thread of
// its own renders the text and puts it at the state file by the one writer
// of whole files (base::WholeFile: a new file beside it, synced, given the
// state file's owner and mode, moved over it, the directory synced), so a
// crash leaves the old list or the new one, never a part of either. A
// record's text is rendered once, the first time it is written, and copied
// by every later save: a save of a long list renders the records that
// changed, and writes the rest as they are, piece by piece (StateText), never
// holding a copy of the whole file.
//
// Paths below the download directory are written relative to it, so the
// list moves with the directory and its files (the records in memory hold
// them whole). Where the text goes is a Store: the file system by default
// (storeWhole), something else in tests.
//
// A writer given a journal (state_journal.h) begins it again after each whole
// write, and writes a save of the changes alone (submitEntry) as one line of
// it: what the state file and its journal say together is the list.
//
// Lists carry a revision number that only grows. A list handed over while an
// older one waits replaces it (only the newest is worth writing), and a list
// no newer than one already on the disk is not written again. Writes never
// overlap: the thread and writeNow take turns.
//
// submit, writeNow and drain are called from one thread (the event loop); the
// completion runs on the writer's thread.
// Decisions 39, 164, 293 and 323.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/logic/download/item.h"

namespace logic::download {

class StateJournal;
struct JournalEntry;

// Whether saves check what they take on trust: that the records they take
// unmarked are as their saved forms say, and that a save of the changes
// alone leaves the list's order on the disk what it is (builds with checks
// only: it costs a look at every record).
// Decisions 322 and 355.
#ifdef NDEBUG
inline constexpr bool kCheckSaves = false;
#else
inline constexpr bool kCheckSaves = true;
#endif

// A record as the state file holds it: a copy taken on the event loop (without
// its transfer) and never changed after, and its text once a writer has
// rendered it. Handed to one writer only: the text is that writer's.
class SavedRecord {
 public:
  explicit SavedRecord(const Item& item);
  SavedRecord(const SavedRecord&) = delete;
  SavedRecord& operator=(const SavedRecord&) = delete;

  const Item& record() const { return record_; }

 private:
  friend class StateFileWriter;
  friend class StateText;
  Item record_;
  // The record's text (its paths below the writer's root) without its
  // priority's value, and where that value goes; made and read under the
  // writer's file lock.
  mutable bool rendered_ = false;
  mutable std::string text_;
  mutable size_t hole_ = 0;
};

// A record of a list handed to the writer: its saved form, and its priority
// (its place in the list, which an add changes for every record), written
// into that form's text.
struct SavedEntry {
  std::shared_ptr<const SavedRecord> saved;
  int32_t priority = 0;
};

// The text of a list as a save writes it, {"items":[…],"lastSaveTime":<µs>},
// made of its records' rendered texts (each with its priority written in)
// while it is handed out: no copy of the whole file is held.
// Decision 323.
class StateText {
 public:
  // records: rendered already, and held while the text is.
  StateText(const std::vector<SavedEntry>& records, int64_t saveTime);
  // Its bytes.
  size_t size() const { return size_; }
  // Hands put the text in order, in pieces of pieceBytes (the last may be
  // shorter), until put returns an error number (returned) or the text
  // ends (0).
  int write(size_t pieceBytes, const std::function<int(std::string_view piece)>& put) const;
  // The text whole.
  std::string whole() const;
  // Appends the text of a rendered record, its priority written in; and
  // its bytes at most.
  static void appendRecord(const SavedEntry& entry, std::string& out);
  static size_t recordBytes(const SavedEntry& entry) { return entry.saved->text_.size() + 11; }

 private:
  const std::vector<SavedEntry>& records_;
  std::string lastSaveTime_;
  size_t size_ = 0;
};

// The entry of item for a save: the saved form item holds, unless item is
// marked unsaved and its form changed (sameSavedForm): then a new one, which
// item holds from then on. Clears the mark. Event-loop thread.
// Decisions 293 and 322.
SavedEntry savedEntryOf(Item& item);

class StateFileWriter {
 public:
  // Runs on the writer's thread once a handed-over list, or a newer one that
  // replaced it, is on the disk (0) or failed to get there (the error
  // number of the failure).
  using Done = std::function<void(int error)>;
  // Puts text at path whole, or leaves what is there: 0, or the error number
  // of the failure. Called on the writer's thread, or on the thread of
  // writeNow.
  using Store = std::function<int(const std::string& path, const StateText& text)>;
  // The text goes out in pieces of this size: a piece costs the file
  // system about as much as a page, so a long list in pieces of 10 KiB
  // cost it twice what these do.
  static constexpr size_t kWritePieceBytes = 256 * 1024;
  // A journal goes on past a whole write while it is not longer than the
  // list's text nor than this: a short list's journal stays a few pages.
  static constexpr size_t kJournalLeastBytes = 256 * 1024;

  // root: the download directory (empty: paths are written as held).
  // journal: where the changes between whole writes go (without one, every
  // save is written whole).
  explicit StateFileWriter(std::string path, std::string root = std::string(), Store store = storeWhole);
  StateFileWriter(std::string path, std::string root, Store store, std::unique_ptr<StateJournal> journal);
  // Writes a list still waiting, then ends the thread.
  ~StateFileWriter();
  StateFileWriter(const StateFileWriter&) = delete;
  StateFileWriter& operator=(const StateFileWriter&) = delete;

  // Hands over a list saved at saveTime (µs of the wall clock); the thread
  // writes it soon. journal: whether the changes after it go to the journal
  // (a short list's do not: its saves write it whole); again: written even
  // when that revision is on the disk already (the journal folded into the
  // state file).
  void submit(uint64_t revision, int64_t saveTime, std::vector<SavedEntry> records, Done done, bool journal = true,
              bool again = false);
  // Hands over a save of the changes since the list handed over before it
  // (whole or not): the thread appends it to the journal after what waits.
  // It fails (EBADF) when no journal is open: journalReady() says whether
  // one is, as the last write left it.
  void submitEntry(std::shared_ptr<const JournalEntry> entry, Done done);
  // Writes the list on the calling thread, after the write in progress;
  // unless a newer revision is on the disk already (journal as submit's).
  // 0, or the error number of the failure.
  int writeNow(uint64_t revision, int64_t saveTime, const std::vector<SavedEntry>& records, bool journal = true);
  // The journal a start found beside the state file is this writer's to
  // end at its first whole write (StateJournal::adopt).
  void adoptJournal(size_t bytes, bool changes, bool readable);
  // Returns once nothing waits and nothing is being written.
  void drain();
  // The newest revision on the disk and its save time (0 when none yet).
  uint64_t writtenRevision() const;
  int64_t writtenTime() const;
  // The bytes of the last text handed to the store (what a save needs).
  size_t lastTextBytes() const { return lastTextBytes_.load(std::memory_order_relaxed); }
  // The records whose text the writer has rendered, in all.
  uint64_t recordsRendered() const { return recordsRendered_.load(std::memory_order_relaxed); }
  // Whether a journal is open to take the next save's changes, and the
  // bytes of changes it took since the list was last written whole, as the
  // last write left them.
  bool journalReady() const { return journalReady_.load(std::memory_order_acquire); }
  size_t journalBytes() const { return journalBytes_.load(std::memory_order_relaxed); }
  // The saves of changes the journal took since the list was last written
  // whole.
  size_t journalEntries() const { return journalEntries_.load(std::memory_order_relaxed); }

  // The state file's text: {"items":[…],"lastSaveTime":<µs>}, with the
  // paths below root relative to it (root empty: as the records hold them).
  static std::string render(const std::vector<Item>& records, int64_t saveTime,
                            const std::string& root = std::string());
  // The file system's store: the text goes to path by base::WholeFile (a
  // new file beside it that only that writer names, locked while it is
  // written, so a sweep of another engine sharing the folder leaves it); a
  // failure is logged and removes the new file, and an owner that could not
  // be kept is said once.
  static int storeWhole(const std::string& path, const StateText& text);
  // The same for the file named as path's last name in the folder open as
  // folder (path names it in the lines).
  static int storeWholeAt(int folder, const std::string& path, const StateText& text);

 private:
  struct Job {
    uint64_t revision;
    int64_t saveTime;
    std::vector<SavedEntry> records;
    Done done;
    std::shared_ptr<const JournalEntry> entry;  // a save of the changes alone
    bool journal = true;
    bool again = false;
  };

  void run();
  // The write itself (under fileMutex_): 0, or the error number.
  int writeLocked(uint64_t revision, int64_t saveTime, const std::vector<SavedEntry>& records, bool again,
                  bool journal);
  int appendLocked(const JournalEntry& entry);
  // Renders the text of each record of records not rendered yet (its paths
  // below root), counted in rendered (under fileMutex_, or of records no
  // other thread sees).
  static void renderEntries(const std::vector<SavedEntry>& records, const std::string& root,
                            std::atomic<uint64_t>& rendered);

  const std::string path_;
  const std::string root_;
  const Store store_;
  // The waiting list, the thread's state and the drain signal.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> waiting_;
  bool busy_ = false;
  bool quit_ = false;
  // Held for every write; guards the two values below.
  mutable std::mutex fileMutex_;
  uint64_t writtenRevision_ = 0;
  int64_t writtenTime_ = 0;
  std::atomic<size_t> lastTextBytes_{0};
  std::atomic<uint64_t> recordsRendered_{0};
  const std::unique_ptr<StateJournal> journal_;
  std::atomic<bool> journalReady_{false};
  std::atomic<size_t> journalBytes_{0};
  std::atomic<size_t> journalEntries_{0};
  std::thread thread_;
};

}  // namespace logic::download

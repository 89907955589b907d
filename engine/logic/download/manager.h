#pragma once
// The engine's offline downloads: whole files fetched from http URLs into the
// download directory, for the application to use later. The manager keeps
// the list of tasks (records with their transfers), starts pending transfers
// front first, at most three at a time and only while no channel is open
// (those that have not had their turn before those coming back from a
// failure, which give their places up to them), and gives the answers of
// the local server's download routes (the server
// reaches it through an adapter of the layer above the channels). Every 3 s
// it starts what is pending or, while a channel plays, stops the running
// transfers (they return to pending).
//
// The list survives restarts in the state file
// "<data_dir>/ozm-download-states.json". A change of the list (a task added,
// moved, controlled, started or ended, progress of a transfer) is saved
// kSaveDelay later, together with every other change of that moment; nothing
// is written while nothing changes. A change a request waits for (an add, an
// action) is saved at once, and the request is answered once it is on the
// disk, or as failed with the cause when the save fails; while saves fail,
// adds are refused, and a failed save is tried again every 3 s (at once when
// someone waits). The event loop only copies the records, a few at a time
// between requests; a thread of its own (StateFileWriter) writes the list
// whole to a second file, syncs it and moves it over the old one, so a crash
// leaves the old or the new list. A save copies only the records that
// changed since the save before, and the writer renders only those: the
// others' texts are kept from the save that rendered them. After the first
// save of a run, a save writes its changes alone as a line of the journal
// beside the state file (state_journal.h); the list goes whole again once it
// has had no change for kQuietWhole, kWholeEvery at most after the journal
// took a change, and at the stop, which leaves the state file alone. A list
// of fewer than kJournalLeastRecords records is written whole at each save.
//
// The state file holds each record's paths relative to the download
// directory, so the list moves with the directory and its files; older files
// with whole paths load too, from the place below the directory they were
// saved in (state_records.h). A record of the state file with an
// impossible number (a time past the year 9999, a negative or huge size, text
// where a number belongs), without a task id or with a path outside the
// download directory is dropped, and so is a second record of a task id or
// of a file; the rest of the list loads, up to its capacity of listed
// records. The first few drops have a log line each, all are counted. A
// finished record whose file is missing is listed as failed, with its cause.
// A record whose folders cannot be reached without a link is listed as
// failed with its cause and saved as it is (Item::unreachable); "resume"
// looks for its folders again, and a delete with its files takes it once
// they are there. Reading a state file costs time and memory in proportion
// to its bytes, whatever its paths hold.
// A state file that cannot be read whole (cut short, damaged, unreadable,
// larger than the reader takes) is kept under a name of its own before
// anything is written over it, and the records that are whole in it are
// listed. What the list holds is bounded in bytes as well as in records, so
// that whatever a save writes, the next start reads back.
//
// Files land inside the download directory ("logic.download.directory",
// default "<data_dir>/downloads"): a task's "filepath" is taken relative to
// it, or as an absolute path inside it; other paths are refused. Paths read
// back from the state file are checked the same way. When they are used,
// files are reached from the download directory without following a link
// (download_files.h), whatever has appeared in it since the check. A
// delete's files are removed once the list without its record is saved;
// files that cannot be removed then bring the record back into the list
// (failed, with the cause), or, where it cannot come back, are named in the
// delete's answer. A delete whose save fails brings its record back, its
// files in place, unless the disk had no room for the list and the files
// give it that: they go first, and the list is saved again. A delete with
// its files removes what the download wrote (Item::removeFiles): a file
// another program put at one of its names stays, and the answer says so.
// Each start removes the partial files of this list's naming (kPartPrefix)
// that no record holds, and their validators' files, left by a delete a kill
// cut short: a thread of its own looks for them (on the download directory's
// file system only), and the loop removes those no record holds by then.
// Each start also checks what a record says of its files against what is at
// their names (state_records.h): a download a kill cut short as it finished
// is listed finished, and the file a download placed keeps its mark and
// digest (Item::ownsFile). Added tasks take only
// http URLs of at most kMaxUrlBytes, file paths of at most kMaxPathBytes and
// texts without control bytes (limits below); anything else is refused with
// the code of its field (kException for the URL and the texts, kNoFilePath
// for the file's path and names), before the list is touched.
//
// A listing of the list ("/state/downloads") is built the same way: the loop
// copies the records a few at a time, a second thread of the manager's own
// renders the text, and the loop hands it to every request that waits for
// it.
//
// Held by std::shared_ptr; event-loop thread only. Transfers run on threads
// of their own and reach the manager only through calls posted to the loop.
// The loop never waits for a transfer's thread: a delete or a re-add tells
// the thread to stop and goes on; until it has ended no other transfer
// starts on its temporary file, and a delete's files are removed again
// once it has. Only the manager's stop waits, for the transfers of the list
// and those of records that left it, kStopWait at most all together; a
// thread that has not ended by then is left to end by itself and reaches
// nothing of the engine after the stop (TransferLink).
//
// Who owns whom: the manager its records, a record its transfer, a running
// thread its transfer. A finished record has none: at the tick after its
// thread was seen ended, the thread is joined and the record lets go of its
// transfer (a thread that ended is joined so for every record: until then
// its stack stays mapped). A record that leaves the list lets go of its
// transfer; the manager holds that transfer, and what is to be done once its
// thread has ended, until then. A transfer, and whatever its thread posts,
// holds the manager only weakly. So the stop, which lets go of the records
// and of what waits for the ends of transfers, leaves no link between the
// manager, its records and their transfers, whatever moment a thread ends:
// a thread left to end by itself frees its transfer as it ends.
// Decisions 39, 75, 77, 293 and 355.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/common/asio.h"
#include "engine/core/common/engine_folders.h"
#include "engine/core/common/file.h"
#include "engine/core/common/timer.h"
#include "engine/json/value.h"
#include "engine/logic/download/curl_task.h"
#include "engine/logic/download/download_files.h"
#include "engine/logic/download/item.h"
#include "engine/logic/download/order_marks.h"
#include "engine/logic/download/state_file_writer.h"
#include "engine/logic/download/state_journal.h"
#include "engine/logic/download/state_records.h"
#include "engine/logic/download/transfer_rules.h"

namespace core::supernode {
class Enviroment;
}
namespace logic::base {
class Manager;
}

namespace logic::download {

class Manager : public StautsListener, public std::enable_shared_from_this<Manager> {
 public:
  // Settings.
  static constexpr const char* kSignSaltKey = "logic.download.signSalt";
  static constexpr const char* kDirectoryKey = "logic.download.directory";

  static constexpr const char* kStateFileName = "ozm-download-states.json";
  static constexpr size_t kCapacity = kListCapacity;
  static constexpr size_t kParallelCount = 3;
  // A list of fewer records is written whole at each save, without a
  // journal: the running downloads alone change most of it at each save
  // (decision 362).
  static constexpr size_t kJournalLeastRecords = 2 * kParallelCount;
  static constexpr int64_t kTickInterval = 3'000'000;  // µs
  // From the first unsaved change to the save that writes it, µs: changes of
  // one moment (a burst of requests) go out together, and an added task is
  // on the disk well before a crash could matter.
  // Decisions 39 and 77.
  static constexpr int64_t kSaveDelay = 250'000;
  // A list whose journal holds changes is written whole once it has had no
  // change for kQuietWhole, and kWholeEvery at most after the journal took
  // the first of them, µs (decision 359): between bursts of changes the
  // state file alone is the list, and while they go on it lags by seconds.
  static constexpr int64_t kQuietWhole = 2'000'000;
  static constexpr int64_t kWholeEvery = 5'000'000;
  // How long the stop waits for the transfers' threads to end, all
  // together, µs of real time; one that has not ended by then is left to
  // end by itself and its record is saved as it is.
  // Decisions 115, 135 and 169.
  static constexpr int64_t kStopWait = 5'000'000;
  // Records a save or a listing copies in one turn of the event loop.
  static constexpr size_t kCopyChunk = 128;
  // Limits of an added task's parameters, bytes. A full list of the longest
  // records would not fit kMaxStateFileBytes: the list's bytes are bounded
  // too (kMaxListBytes).
  // Decisions 41 and 93.
  static constexpr size_t kMaxUrlBytes = 2048;
  static constexpr size_t kMaxTaskIdBytes = 256;
  static constexpr size_t kMaxNameBytes = 512;
  static constexpr size_t kMaxAppTagBytes = 256;
  static constexpr size_t kMaxFileExtBytes = 32;
  // The most of a state file that is read; the records of a list are
  // bounded to kMaxListBytes (savedBytesBound of each), so that every save
  // stays below it.
  // Decisions 59 and 93.
  static constexpr size_t kMaxStateFileBytes = 64 * 1024 * 1024;
  static constexpr size_t kMaxListBytes = kMaxStateFileBytes - 64;
  // Records of the state file dropped with a line of their own; the rest
  // are counted.
  static constexpr size_t kLoggedDrops = kLoggedStateDrops;
  // The message of a change the state file could not take, before its cause
  // ("not saved: No space left on device").
  static constexpr const char* kNotSaved = "not saved: ";
  // The message of a delete with its files that could not remove them,
  // before the cause: the record stays listed (or is listed again) with its
  // files.
  // Decision 114.
  static constexpr const char* kFilesKept = "file not removed: ";
  // The message of a delete whose record went while files of it could not
  // be removed and the record could not come back (its task id was listed
  // again meanwhile, or the list is full), before the files' paths and the
  // cause.
  static constexpr const char* kFilesLeft = "task deleted, files left: ";
  // The message of a delete whose files were removed to make room for the
  // list and whose save failed all the same, before the cause: the task is
  // gone from the list and its files from the disk, and the state file
  // still lists it until a save succeeds.
  // Decision 175.
  static constexpr const char* kRemovedNotSaved = "task deleted and its files removed, not saved: ";
  // The note of a delete with its files about a file at one of the
  // download's names that it did not place there, after "kept" and its path.
  // Decisions 186 and 214.
  static constexpr const char* kFilesNotOurs = ": not the file this download placed there";
  // Room beyond the list's text a save is taken to need, bytes: a delete
  // makes room for the list only when its files free that much more.
  // Decision 175.
  static constexpr int64_t kSaveRoomMargin = 64 * 1024;

  // Task codes of addTask.
  static constexpr int32_t kAdded = 1;
  static constexpr int32_t kCompleted = 0;
  static constexpr int32_t kExists = -1;
  static constexpr int32_t kException = -3;
  static constexpr int32_t kNoFilePath = -4;

  // The channel manager tells whether a channel plays and the service's time
  // (null: never a channel, the local time); the environment gives the data
  // directory (null: none).
  Manager(std::shared_ptr<logic::base::Manager> channelManager, core::supernode::Enviroment* environment,
          boost::asio::io_context& io);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Reads the settings; with a data directory loads the state file, starts
  // or stops transfers as the channels say and arms the tick. True.
  bool initialize();
  // Cancels the tick, stops every transfer and waits for it (those of
  // records that left the list too, their ends handled as on the loop),
  // kStopWait at most, saves what changed (on the calling thread, after the
  // writer's work) and empties the list; nothing waits for the ends of the
  // transfers left to end by themselves. True.
  bool stop();
  // A task code (kAdded ...) and its message. While the state file cannot
  // be written (the last save failed), a task that would be added is
  // refused: kException, kNotSaved and the cause; and so is one that would
  // take the list past kMaxListBytes (the message names the bound).
  // Decisions 41, 77 and 93.
  int32_t addTask(const std::string& url, const json::Value& params, bool readd, std::string& message);
  // True when the action changed the list: a record matched the task id
  // (empty: every one; the first for a delete) and the action acted on it.
  // "pause" acts on a started or pending task, "resume" on a paused one or
  // on a failed one, which starts again from what its temporary file holds;
  // "prefer", "up" and "down" need a task id and act unless the record is
  // where the move would take it; a move stops only the running transfers
  // it puts past the first kParallelCount records that may run, the others
  // go on. A delete stops only its own transfer. A delete with its files
  // ("del_file=1", "deleteall") takes the record out of the list; its files
  // go once that is saved. A delete whose files' folders cannot be reached without a
  // link leaves the record and its files (logged, and said by the answer of
  // the control with done below). "resume" of a record whose folders could
  // not be reached looks for them again: once they are there it is listed
  // as a start would list it, and resumed.
  // Decisions 168 and 216.
  bool control(const std::string& action, const std::string& taskId, const json::Value& params);
  // Hears the cause when the save meant to hold the changes made so far
  // failed, empty once they are on the disk.
  using SaveDone = std::function<void(const std::string& failure)>;
  // done hears, on the event loop, once every change made so far is on the
  // disk, or once the save that held them failed; at once when nothing is
  // unsaved or there is no state file. The save starts without the
  // gathering delay. What failed stays in the list and goes out with a later
  // save. After a stop, done is never called for a save that waited.
  void whenSaved(SaveDone done);
  // Adds (addTask) and answers once the task is saved: the task code and
  // message, or kException and kNotSaved with the cause.
  using AddDone = std::function<void(int32_t code, const std::string& message)>;
  void addTask(const std::string& url, const json::Value& params, bool readd, AddDone done);
  // Controls (control) and answers once the change is saved, and a delete's
  // files are removed: whether the action acted, and what failed (empty
  // when nothing did). "up" of the first record and "down" of the last are
  // answered as done at once, the record staying where it is. An action
  // that changes nothing else is answered at once with why: "task not
  // found" ("no task" for an empty list and task id), "task already
  // paused", "task already finished", "task already started", "task already
  // pending", "task already pausing", "task is pausing", "task has failed
  // (<error>)", "no task id", "no task to <action>" (an empty task id, no
  // record the action acts on), a record's cause when its folders cannot be
  // reached, or kFilesKept and the cause for a delete that leaves its
  // files. Once acted: kNotSaved and the cause when the change could not be
  // saved (a delete's record and files are then still on the disk);
  // kFilesKept and the cause when a delete's files could not be removed and
  // the record stays listed (answered once the list holding it again is
  // saved, or with "; " kNotSaved and the cause after it when that failed);
  // kFilesLeft, the quoted paths of the files left and the cause when the
  // record went all the same. A delete does not wait for its transfer's
  // thread: what the thread makes after the answer is removed once it has
  // ended. note says, for a delete with its files that left a file at one of
  // its names that is not the download's (kFilesNotOurs), what it removed
  // and what it kept; empty otherwise.
  using ControlDone = std::function<void(bool acted, const std::string& failure, const std::string& note)>;
  void control(const std::string& action, const std::string& taskId, const json::Value& params, ControlDone done);
  // Receives a listing's text on the event loop.
  using ListDone = std::function<void(const std::shared_ptr<const std::string>& text)>;
  // The listing: head, every record in list order, refreshed, in its listing
  // form (separated by commas), then tail; done hears it on the event loop,
  // later. The records are copied kCopyChunk a turn of the loop, in the
  // order the list had when the listing began, each as it is when its piece
  // is copied, and rendered on the manager's listing thread. One listing is
  // built at a time: a call while one is built shares it when the list has
  // not changed since it began, else it waits for the next, which starts
  // when that one ends and which every call of the wait shares (with the
  // head and tail of the first). After a stop the list is empty and done
  // hears head and tail at once; listings under way at the stop never end.
  void listState(std::string head, std::string tail, ListDone done);
  // The running transfers go back to pending (a channel plays).
  void stopRunning();
  // Starts pending records; false when none started (or none could). A
  // record waiting to try its host again starts once its wait is over (the
  // tick looks every 3 s). Those that have not had their turn (added, or
  // resumed by the user) are given places before those coming back from a
  // failure, and take one from a running one of those when none is free
  // (rules::decideTurns, decision 366).
  bool schedule();
  // A record as the schedule and a move see it (now: the engine clock).
  rules::Place placeOf(const Item& item, int64_t now) const;
  // The device's network changed: tasks that could not reach their hosts
  // start again (after a restart too: the record keeps why it failed), and
  // running transfers without bytes for a few seconds ask again.
  // Decisions 191, 311 and 312.
  void networkChanged();
  // Writes the state file now, on the calling thread; false without one or
  // when writing failed.
  bool saveState();
  // Where the state file's text goes (the file system when never set); set
  // before initialize. Tests give a store that refuses writes.
  void setStateStore(StateFileWriter::Store store) { store_ = std::move(store); }
  // Why the last save failed; empty when it was written.
  const std::string& saveFailure() const { return saveFailure_; }
  // What the records of the list can take in the state file, bytes (the
  // sum of their savedBytesBound).
  size_t listBytes() const { return listBytes_; }
  // Posts the next scheduling pass.
  void onStatusChange(int32_t state, const std::string& text) override;
  // kept runs once a save of the list holds the transfer's record as it is
  // now (the next save, not one of its own); never when that save fails.
  void keepRecord(std::function<void()> kept) override;
  // Whether a record, or a delete waiting for its save, holds path.
  bool nameHeld(const std::string& path) const override;

  // The records of a state file's text (readStateRecords, state_records.h).
  static bool readState(const std::string& text, const core::common::FolderPath& root,
                        std::list<std::shared_ptr<Item>>& items, int64_t& lastSaveTime, size_t* outside = nullptr);
  // The list a data directory's state file and journal hold together, as a
  // start reads it (readStateAndJournal).
  static void readSavedList(const std::string& dataDirectory, const core::common::FolderPath& root,
                            std::list<std::shared_ptr<Item>>& items);

  // Tests only: called with a deleted record just before its files are
  // removed (after the check at the delete and the save).
  void setBeforeFileRemoval(std::function<void(const Item&)> hook) { beforeFileRemoval_ = std::move(hook); }
  // Tests only: how long the stop waits for the transfers' threads, µs
  // (kStopWait when never set).
  void setStopWait(int64_t micros) { stopWait_ = micros; }
  // Tests only: called on the thread that reads placed files and looks for
  // leftover partial files before it does (set before initialize).
  void setBeforeSweep(std::function<void()> hook) { beforeSweep_ = std::move(hook); }
  // A partial file the start's walk found, and what it was then.
  using Leftover = FoundFile;

  // Saves begun, written and failed (as the event loop has heard of them).
  uint64_t savesStarted() const { return savesStarted_; }
  uint64_t savesWritten() const { return savesWritten_; }
  uint64_t savesFailed() const { return savesFailed_; }
  // Listings begun.
  uint64_t listingsStarted() const { return listingsStarted_; }
  // Records whose text the saves have rendered, in all (a save renders
  // only the records that changed since the save before).
  uint64_t recordsRendered() const { return writer_ ? writer_->recordsRendered() : 0; }

  const std::list<std::shared_ptr<Item>>& items() const { return items_; }
  const std::string& stateFilePath() const { return stateFilePath_; }
  const std::string& downloadDirectory() const { return downloadDirectory_; }
  int64_t lastSaveTime() const { return lastSaveTime_; }

 private:
  void loadState();
  // Keeps the state file, which could not be read whole, under a name of
  // its own beside it (kept; empty when the file is gone). False when it
  // could not (keepFailure_ says why): no save writes over the file until it
  // is kept.
  // Decision 94.
  bool keepDamagedStateFile(std::string& kept);
  // The folder the state file is reached from and its name there (the data
  // directory held; AT_FDCWD and its path without one).
  std::pair<int, std::string> stateFileAt() const;
  // The journal beside the state file: its path, and the folder it is
  // reached from with its name there (as stateFileAt).
  std::string journalPath() const;
  std::pair<int, std::string> journalAt() const;
  void ensureTask(const std::shared_ptr<Item>& item);
  // Lists the records a start read (loaded), each checked against what is
  // at its names first; true when a record changed with it (to be saved).
  bool listLoaded(const std::list<std::shared_ptr<Item>>& loaded);
  // A record enters or leaves the list's bytes.
  void countIn(Item& item);
  void countOut(const Item& item);
  // control, and why it changed nothing (refusal) or the files a delete
  // left to remove after the save.
  struct FileRemoval;
  bool applyControl(const std::string& action, const std::string& taskId, const json::Value& params,
                    std::string& refusal, std::shared_ptr<FileRemoval>& removal);
  // A move ("prefer", "up", "down") of the record at it: false when it is
  // where the move would take it already.
  bool moveRecord(std::list<std::shared_ptr<Item>>::iterator it, const std::string& action);
  // A pause or a resume of item: why it did nothing (empty when it acted).
  std::string pauseOrResume(const std::shared_ptr<Item>& item, const std::string& action);
  // A delete (action) takes the record at it out of the list (its files
  // wait for the save, removal); false, with refusal, when its files'
  // folders cannot be reached without a link.
  bool deleteRecord(std::list<std::shared_ptr<Item>>::iterator it, const std::string& action, bool withFiles,
                    std::string& refusal, std::shared_ptr<FileRemoval>& removal);
  // Stops the running transfers the list's order puts past the first
  // kParallelCount records that may run (after a move).
  // Decision 216.
  void stopOutrun();
  // Removes the files of the deletes that the disk's list (revision) no
  // longer holds.
  // Decisions 96 and 175.
  void removeDeletedFiles(uint64_t revision);
  // Removes a deleted record's files; where one cannot be removed, lists
  // the record again (failed, with the cause) when it can come back, else
  // names the files left. False when the record is listed again (it holds
  // its names from then on).
  bool removeFilesOf(const std::shared_ptr<FileRemoval>& removal);
  // A deleted record's transfer thread has ended: what it made since the
  // files were removed goes too, and its names are free.
  void onDeletedTransferEnded(const std::shared_ptr<FileRemoval>& removal);
  // Tells the transfer of a record leaving the list to stop, without
  // waiting for its thread; the record lets go of the transfer, and ended
  // runs on the loop once the thread has ended (at once when none runs),
  // unless the manager stopped first. Until then no record starts a
  // transfer on its temporary file.
  // Decisions 115, 169 and 292.
  void endTransfer(const std::shared_ptr<Item>& item, std::function<void(Manager&)> ended);
  // The thread of the transfer that endTransfer left under key has ended.
  void onTransferEnded(uint64_t key);
  // A record whose folders could not be reached: looks for them again; once
  // they are there, it is listed as a start lists it, with its transfer.
  // Decision 112.
  bool reachAgain(const std::shared_ptr<Item>& item);
  // Whether a new record may write path: nothing is there (looked for from
  // the download directory without following a link), and no record (or
  // delete waiting for its save) names it as its file or temporary file.
  bool pathFree(const std::string& path) const;
  // A partial file's path for a new record's file, held by no record.
  std::string newPartPath(const std::string& filePath) const;
  // After the start, on a thread of its own: reads the digests of the files
  // finished records placed where the start found them needed
  // (placedChecks_, taken on the loop by takeDigests), then, when the list
  // was read whole, walks the download directory for the partial files of
  // this list's naming, which the loop removes where no record holds them
  // (removeLeftovers).
  // Decisions 176, 192 and 214.
  void lookAfterStart();
  // The digests the start's thread read of the files records placed: each
  // record still listed as it was, its file still the one read, takes its
  // file's mark or digest (takePlacedFile).
  void takeDigests(const std::vector<std::weak_ptr<Item>>& records, const std::vector<PlacedCheck>& checks,
                   const std::vector<std::string>& digests);
  void removeLeftovers(const std::vector<Leftover>& found);
  // Whether a finished record holds partial as its temporary file.
  bool heldFinished(const std::string& partial) const;
  // A save of revision failed for error: the deletes it held come undone
  // (their records listed again, their files in place), or, when the disk
  // had no room for the list and their files give it, their files go and
  // the list is saved again.
  // Decision 175.
  void onDeletesNotSaved(uint64_t revision, int error);
  // Lists a deleted record again at position, as it was (a started one
  // pending); false when it cannot come back (its task id listed again, the
  // list full, the engine stopping).
  // Decisions 114 and 175.
  bool listAgain(const std::shared_ptr<FileRemoval>& removal, size_t position);
  // Whether removing a deleted record's files gives the state file room for
  // the list (the same file system, and at least its text and
  // kSaveRoomMargin).
  bool filesMakeRoom(const Item& item) const;
  // Copies every transfer's live values into its record; a value that
  // changed is a change of the list.
  void refreshItems();
  // The listed records that hold a transfer (live_, those that let go of
  // theirs taken out).
  // Decision 337.
  std::vector<std::shared_ptr<Item>> liveRecords();
  // Copies a record's transfer's live values into it (the names it holds
  // follow); true when one differed.
  bool refresh(Item& item);
  bool channelsOpen() const;
  // At each tick: joins the transfers' threads seen ended at the tick
  // before, and lets a finished download's transfer go once its thread is
  // joined.
  // Decisions 42 and 292.
  void joinEndedThreads();
  void scheduleOrSave();
  void armTimer();
  void onTick(const boost::system::error_code& error);
  std::list<std::shared_ptr<Item>>::iterator find(const std::string& id);
  // The ids of the list's records, and the names (file and temporary file)
  // they and the deletes waiting for their save hold, each with how many
  // hold it, so an add to a list of thousands looks up no record. Taken as
  // a record is listed, let go as it leaves (its names with its files).
  void holdId(const Item& item);
  void holdNames(const Item& item);
  void letGoId(const Item& item);
  void letGoNames(const Item& item);
  // An add gives every record its place in the list as its priority (1 at
  // the front). Rather than walking the list at each add, the places are
  // numbered once before the priorities are next read or the places change
  // (a save's copy numbers them as it takes each record): what a save or a
  // listing reads is the places of the last add, as before.
  void renumber();
  // The list changed: a save follows kSaveDelay later (or after the save in
  // progress).
  void noteChange();
  void armSaveTimer(int64_t delay);
  // A copy of the records (without their transfers) in the list's order when
  // it began, made kCopyChunk records a turn of the event loop: for a
  // listing the records, for a save their saved forms.
  struct RecordCopy {
    std::vector<std::shared_ptr<Item>> order;
    size_t copied = 0;
    bool forSave = false;
    // A save's copy that numbers each record by its place in order as it
    // takes it (an add came before the save).
    bool renumber = false;
    std::vector<Item> records;
    std::vector<SavedEntry> saved;
  };
  // Copies the next piece of copy and goes on in the next turn; once every
  // record is copied (order is emptied), next(true). next(false) when the
  // manager stopped meanwhile.
  void copyRecords(const std::shared_ptr<RecordCopy>& copy, std::function<void(bool copied)> next);
  // Copies the list and hands it to the writer when something is unsaved,
  // or when the journal's changes are due in the state file.
  void startSave();
  // Whether the next whole write keeps a journal for the changes after it:
  // a list of kJournalLeastRecords or more, before the stop.
  bool journalWanted() const;
  // A save ended well: a save of the changes (entry) starts the clock of
  // the journal's changes, a whole write stops it.
  void noteJournaled(bool entry);
  // Arms the timer that writes the list whole once the journal's changes
  // are due in the state file (kQuietWhole, kWholeEvery); its end.
  void armWholeTimer();
  void onWholeTimer();
  // Whether the journal's changes are due in the state file (now: engine
  // time).
  bool wholeDue(int64_t now) const;
  void makeWriter();
  // Hands the writer a save of the changes alone (the journal's next line)
  // when the last save left a journal open and it is not longer than the
  // list; false when the list is to be written whole.
  bool startEntrySave(uint64_t revision, int64_t saveTime);
  // Builds with checks: that the list's order as the disk holds it, changed
  // by entry (none: taken whole), is the list's order now.
  void checkSavedOrder(const JournalEntry* entry);
  // The journal beside the state file, read with it at the start (read) or
  // not readable: kept aside when the start did not read it to its end
  // (damaged, unreadable, following another file), said as it was found;
  // the writer ends it at its first whole write (Found).
  void noteJournal(const JournalRead& read, const std::string& unreadable);
  // The journal as a start found it (the state file's text, when there is
  // one): read with it, or looked at alone.
  JournalRead readFoundJournal(const std::string& state, bool stateWhole, std::list<std::shared_ptr<Item>>& loaded,
                               size_t& skipped, bool& whole);
  void onSaved(uint64_t revision, int64_t saveTime, int error, bool entry = false);
  // A save of revision ended (failure empty: written; error its number when
  // known): the counts, the failure, the deletes it held, and the answers
  // of the changes it held.
  void noteSaved(uint64_t revision, int64_t saveTime, const std::string& failure, int error = 0);
  // False (with the save noted as failed) while a damaged state file is
  // not kept: nothing may be written over it.
  bool damagedFileKept(uint64_t revision, int64_t saveTime);
  // A listing and the calls that wait for it.
  struct Listing {
    uint64_t number = 0;
    uint64_t revision = 0;
    std::string head;
    std::string tail;
    std::vector<ListDone> waiting;
  };
  // Begins nextListing_ on the records as they are (refreshed).
  void startListing();
  // The text of listing number is ready.
  void onListed(uint64_t number, const std::shared_ptr<const std::string>& text);
  // The records' saved forms, refreshed first, at once.
  std::vector<SavedEntry> snapshot();
  // The record an add makes of its parameters (item); kAdded, or the task
  // code and message of a refusal.
  int32_t newRecord(const std::string& url, const json::Value& params, std::shared_ptr<Item>& item,
                    std::string& message);
  // The place of a new record's file inside the download directory
  // (confined), and whether the list can take it (leaving: a re-add's old
  // record, which leaves first); kAdded, or the task code and message of a
  // refusal.
  int32_t placeRecord(Item& item, const Item* leaving, std::string& confined, std::string& message);
  // A re-add's old record leaves the list, its transfer told to stop; the
  // record when the new one goes on with its temporary file (the same URL
  // and file), else null.
  std::shared_ptr<Item> replaceRecord(std::list<std::shared_ptr<Item>>::iterator found, const std::string& url,
                                      const std::string& confined);
  // Why the parameters of a new record are refused (empty: they are not),
  // with the task code and message of the refusal.
  static std::string refuseInput(const Item& item, const json::Value& fileSize, int32_t& code,
                                 std::string& message);

  int64_t lastSaveTime_ = 0;
  std::string stateFilePath_;
  // The mark of this list's partial files (kPartPrefix): of the data
  // directory that holds the list.
  std::string partMark_ = std::string(kPartMarkBytes, '0');
  // Whether the state file was read whole (or there was none): only then
  // are partial files no record holds taken for leftovers.
  bool listWhole_ = true;
  std::string downloadDirectory_;
  // The download directory as the files below it are reached (download_files.h).
  core::common::FolderPath downloadRoot_;
  // What is the engine's own, as the start took it (or as initialize opened
  // the data directory without a start).
  std::shared_ptr<const core::common::EngineFolders> folders_;
  std::string signSalt_ = CurlTask::kDefaultSignSalt;
  std::list<std::shared_ptr<Item>> items_;
  // The records given a transfer (ensureTask), by address: each event
  // refreshes and schedules these, not the whole list, whose finished
  // records have none. A record that let go of its transfer (finished,
  // deleted, replaced) leaves at the next look.
  std::unordered_map<const Item*, std::shared_ptr<Item>> live_;
  std::shared_ptr<logic::base::Manager> channelManager_;
  core::supernode::Enviroment* environment_;
  boost::asio::io_context& io_;
  // How the transfers' threads reach the loop and the log; cut at the stop,
  // made anew by the next initialize.
  std::shared_ptr<TransferLink> link_;
  int64_t stopWait_ = kStopWait;
  core::common::EngineTimer timer_;
  core::common::EngineTimer saveTimer_;
  std::unique_ptr<StateFileWriter> writer_;
  StateFileWriter::Store store_;
  // Requests waiting for the save of their change (the revision it made).
  struct SaveWaiter {
    uint64_t revision;
    SaveDone done;
  };
  std::vector<SaveWaiter> saveWaiters_;
  // Transfers that let go of what stands for a change of their record once
  // a save holds it (keepRecord): they wait for the next save, no save of
  // their own.
  std::vector<SaveWaiter> keptWaiters_;
  std::string saveFailure_;
  // Why the damaged state file could not be kept aside (empty: nothing
  // waits to be kept).
  std::string keepFailure_;
  // The deletes that wait for their change to be saved (their files go
  // then). Each holds the record's names until its files are handled and
  // its transfer's thread has ended (or hands them to the record when it is
  // listed again).
  struct FileRemoval {
    uint64_t revision = 0;
    std::shared_ptr<Item> item;
    // Whether the delete takes the files ("del_file=1", "deleteall"), and
    // where the record was in the list.
    bool withFiles = true;
    size_t position = 0;
    // The files went before the save, to make room for it.
    bool madeRoom = false;
    // The files were removed, or named as left, after the save.
    bool handled = false;
    bool transferEnded = true;
    // Why a file could not be removed; the record is listed again, or the
    // files left without it.
    std::string failure;
    bool listedAgain = false;
    std::vector<std::string> left;
    // What the delete kept at the download's names as not the download's.
    std::vector<std::string> kept;
  };
  std::vector<std::shared_ptr<FileRemoval>> removals_;
  std::function<void(const Item&)> beforeFileRemoval_;
  std::function<void()> beforeSweep_;
  // The finished records whose files' bytes the start reads (lookAfterStart).
  std::vector<std::pair<std::weak_ptr<Item>, PlacedCheck>> placedChecks_;
  // The thread that looks for leftover partial files, and its stop.
  std::thread sweeper_;
  std::shared_ptr<std::atomic<bool>> sweepStopped_;
  // The transfers of records that left the list, told to stop, whose
  // threads have not ended yet: what is done once each has, in the order
  // they were told. The stop lets go of them.
  struct Ending {
    std::shared_ptr<CurlTask> transfer;
    std::string temp;
    std::function<void(Manager&)> ended;
  };
  std::map<uint64_t, Ending> endings_;
  // The listed records' transfers whose threads had ended at the last tick,
  // each with that thread's generation (CurlTask::endedThread).
  std::vector<std::pair<std::weak_ptr<CurlTask>, uint64_t>> endedThreads_;
  uint64_t endingsBegun_ = 0;
  // The temporary files of transfers told to stop whose threads have not
  // ended yet, each with how many.
  std::unordered_map<std::string, size_t> endingTemps_;
  std::unordered_map<std::string, size_t> heldIds_;
  std::unordered_map<std::string, size_t> heldNames_;
  size_t listBytes_ = 0;
  // The marks of the list's order since the last save took it; the save's
  // copy that numbers the places as it goes.
  OrderMarks marks_;
  std::weak_ptr<RecordCopy> renumbering_;
  // Whether the last save left a journal open for the next one's changes;
  // whether this run keeps none (a damaged journal could not be kept aside,
  // so nothing writes over it).
  bool journalOpen_ = false;
  bool journalRefused_ = false;
  // The journal the start found: its whole lines' bytes, whether lines of
  // changes of it were listed, whether it was read (not kept aside).
  struct Found {
    bool there = false;
    size_t bytes = 0;
    bool changes = false;
    bool read = false;
  };
  Found foundJournal_;
  // Engine time of the last change of the list, and of the first save of
  // the changes since it was last written whole (0: none since); whether
  // the journal's changes are due in the state file (written whole at the
  // next save, at once when nothing else is to be saved).
  int64_t changedAt_ = 0;
  int64_t journaledAt_ = 0;
  bool wholeWanted_ = false;
  core::common::EngineTimer wholeTimer_;
  bool wholeTimerArmed_ = false;
  // Builds with checks: the task ids in the order the disk holds (the last
  // save's), and the order a save under way leaves.
  std::vector<std::string> savedOrder_;
  std::vector<std::string> savingOrder_;
  // Changes of the list, counted; the count the disk holds.
  uint64_t revision_ = 0;
  uint64_t savedRevision_ = 0;
  bool saveTimerArmed_ = false;
  bool saveInFlight_ = false;
  uint64_t savesStarted_ = 0;
  uint64_t savesWritten_ = 0;
  uint64_t savesFailed_ = 0;
  // The listing being built and the one that waits for it; the thread that
  // renders them (made with the first listing).
  std::unique_ptr<Listing> listing_;
  std::unique_ptr<Listing> nextListing_;
  std::unique_ptr<boost::asio::thread_pool> lister_;
  uint64_t listingsStarted_ = 0;
  bool stopped_ = false;
};

}  // namespace logic::download

#include "engine/logic/download/manager.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/file.h"
#include "engine/core/common/global_configure.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/logic/base/manager.h"
#include "engine/logic/download/download_files.h"
#include "engine/logic/download/state_records.h"
#include "engine/logic/download/transfer_rules.h"

namespace logic::download {

using core::common::redactSecrets;

namespace {

std::string paramText(const json::Value& params, const char* name) { return params.get(name).asString(); }

// A record as the listing's thread gets it: that thread never touches a
// transfer, nor what a save took of the record.
Item savedCopy(const Item& item) {
  Item copy = item;
  copy.transfer.reset();
  copy.saved.reset();
  return copy;
}

}  // namespace

Manager::Manager(std::shared_ptr<logic::base::Manager> channelManager, core::supernode::Enviroment* environment,
                 boost::asio::io_context& io)
    : channelManager_(std::move(channelManager)),
      environment_(environment),
      io_(io),
      link_(std::make_shared<TransferLink>(io)),
      timer_(io),
      saveTimer_(io),
      wholeTimer_(io) {}

Manager::~Manager() {
  if (!stopped_) stop();
}

bool Manager::initialize() {
  stopped_ = false;
  if (link_->isCut()) link_ = std::make_shared<TransferLink>(io_);
  // Once per process, before any transfer thread can touch libcurl.
  static std::once_flag curlReady;
  std::call_once(curlReady, [] {
    const CURLcode result = curl_global_init(CURL_GLOBAL_NOTHING);
    if (result != CURLE_OK)
      ENGINE_LOG(info, "logic::download::Manager(%d)::curl_global_init failed (%d)", __LINE__,
                 static_cast<int>(result));
  });
  const std::string dataDirectory = environment_ != nullptr ? environment_->dataDirectory : std::string();
  if (const auto* configure = core::common::GlobalConfigure::instance()) {
    const json::Value& settings = configure->configuration;
    if (settings.isMember(kSignSaltKey)) signSalt_ = settings.get(kSignSaltKey).asString();
    downloadDirectory_ = settings.get(kDirectoryKey).asString();
  }
  // What is the engine's own is what the start took; without a start (in
  // tests) the data directory is opened here, once.
  folders_ = environment_ != nullptr ? environment_->folders : nullptr;
  if (!folders_ && !dataDirectory.empty()) {
    std::string failure;
    folders_ = core::common::EngineFolders::open(dataDirectory, failure, false);
  }
  const bool ownDirectory = downloadDirectory_.empty() && !dataDirectory.empty();
  if (ownDirectory) downloadDirectory_ = dataDirectory + "/downloads";
  core::common::replaceAll(downloadDirectory_, "\\", "/");
  while (downloadDirectory_.size() > 1 && downloadDirectory_.back() == '/') downloadDirectory_.pop_back();
  // The download directory the engine makes in its data directory is
  // reached from the data directory held; one a setting names as the start
  // held it.
  downloadRoot_ = core::common::FolderPath(downloadDirectory_);
  if (folders_ && ownDirectory && folders_->data() >= 0) {
    downloadRoot_ = core::common::FolderPath(core::common::parentDirectory(downloadDirectory_), "downloads");
    downloadRoot_.held = folders_->own("").held;
  } else if (folders_ && !downloadDirectory_.empty()) {
    downloadRoot_ = folders_->named(downloadDirectory_);
  }
  // The partial files of this list are marked by the directory that holds
  // it: another engine's, in a download directory they share, are not this
  // one's to take for leftovers.
  struct stat data {};
  if (folders_ && folders_->data() >= 0 && ::fstat(folders_->data(), &data) == 0) {
    const uint64_t place[] = {static_cast<uint64_t>(data.st_dev), static_cast<uint64_t>(data.st_ino)};
    partMark_ = core::common::format("%08x", static_cast<unsigned>(core::common::crc32(place, sizeof place)));
  }
  if (dataDirectory.empty()) return true;

  stateFilePath_ = core::common::format("%s/%s", dataDirectory.c_str(), kStateFileName);
  core::common::replaceAll(stateFilePath_, "\\", "/");
  ENGINE_LOG(info, "logic::download::Manager(%d)::Initialize from state file(%s)", __LINE__, stateFilePath_.c_str());
  loadState();
  makeWriter();
  // The journal the start found is the writer's to end at its first whole
  // write.
  if (foundJournal_.there) writer_->adoptJournal(foundJournal_.bytes, foundJournal_.changes, foundJournal_.read);
  // The bytes of the files the list's records placed are read, and the
  // partial files a kill left between a delete's save and the removal of
  // its files go (a list that could not be read whole may have lost records
  // that name them: they stay then), off the loop.
  lookAfterStart();
  if (channelsOpen()) {
    stopRunning();
  } else {
    schedule();
  }
  armTimer();
  return true;
}

bool Manager::stop() {
  // A second stop would save the emptied list over the saved one.
  if (stopped_) return true;
  stopped_ = true;
  timer_.cancel();
  saveTimer_.cancel();
  wholeTimer_.cancel();
  wholeTimerArmed_ = false;
  // The sweep of leftovers ends with its folder under way.
  if (sweepStopped_) *sweepStopped_ = true;
  if (sweeper_.joinable()) sweeper_.join();
  saveTimerArmed_ = false;
  // Whoever waits for a listing is gone with the server; a rendering under
  // way ends first.
  listing_.reset();
  nextListing_.reset();
  lister_.reset();
  // So are the requests that wait for a save; the list is written below.
  saveWaiters_.clear();
  keptWaiters_.clear();
  // Running transfers end first, all told at once and waited for together
  // kStopWait at most; a stopped one reads pending again, so the next start
  // resumes it, and one whose pause was asked ends paused. One whose thread
  // has not ended by then is left to end by itself, its record saved as it
  // is.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(stopWait_);
  for (const std::shared_ptr<Item>& item : items_)
    if (item->transfer && item->transfer->threadAlive()) item->transfer->control("stop");
  // So do the transfers of records that left the list (told to stop then):
  // an end heard here is handled as on the loop (a deleted record's files
  // made meanwhile go once its delete is saved).
  std::vector<std::shared_ptr<CurlTask>> transfers;
  for (const std::shared_ptr<Item>& item : items_)
    if (item->transfer) transfers.push_back(item->transfer);
  for (const auto& [key, ending] : endings_) transfers.push_back(ending.transfer);
  for (const std::shared_ptr<CurlTask>& transfer : transfers) {
    if (transfer->stopAndApply(deadline)) continue;
    ENGINE_LOG(error,
               "logic::download::Manager(%d)::The transfer of task id(%s) has not ended %lld ms after the stop: left "
               "to end by itself",
               __LINE__, transfer->id().c_str(), static_cast<long long>(stopWait_ / 1000));
  }
  // What goes with the engine's stop (the loop, the log) is out of reach of
  // the threads left to end by themselves from here on, and nothing of the
  // manager waits for their ends: each frees its transfer as it ends.
  link_->cut();
  endings_.clear();
  endedThreads_.clear();
  refreshItems();
  if (writer_) {
    writer_->drain();
    if (writer_->writtenRevision() > savedRevision_) {
      savedRevision_ = writer_->writtenRevision();
      lastSaveTime_ = writer_->writtenTime();
      removeDeletedFiles(savedRevision_);
    }
  }
  // A list whose changes went to the journal is written whole at the stop:
  // what an older engine, or any reader of the state file alone, finds
  // after a stop is the whole list.
  if (revision_ != savedRevision_ || (writer_ && writer_->journalEntries() > 0)) saveState();
  items_.clear();
  live_.clear();
  heldIds_.clear();
  heldNames_.clear();
  for (const std::shared_ptr<FileRemoval>& removal : removals_) holdNames(*removal->item);
  listBytes_ = 0;
  return true;
}

bool Manager::channelsOpen() const { return channelManager_ && !channelManager_->channels().empty(); }

void Manager::refreshItems() {
  // Only a record with a transfer has anything to take from it.
  bool changed = false;
  for (const std::shared_ptr<Item>& item : liveRecords())
    if (refresh(*item)) changed = true;
  if (changed) noteChange();
}

std::vector<std::shared_ptr<Item>> Manager::liveRecords() {
  std::vector<std::shared_ptr<Item>> live;
  live.reserve(live_.size());
  for (auto it = live_.begin(); it != live_.end();) {
    if (!it->second->transfer) {
      it = live_.erase(it);
      continue;
    }
    live.push_back(it->second);
    ++it;
  }
  return live;
}

bool Manager::refresh(Item& item) {
  if (!item.transfer) return false;
  // A whole download kept beside a file that took its name has a name of
  // its own, which the record holds from then on.
  const bool renamed = item.transfer->tempPath() != item.tempPath;
  if (renamed) letGoNames(item);
  const bool changed = item.transfer->exportTo(item);
  if (renamed) holdNames(item);
  return changed;
}

std::list<std::shared_ptr<Item>>::iterator Manager::find(const std::string& id) {
  if (heldIds_.find(id) == heldIds_.end()) return items_.end();
  return std::find_if(items_.begin(), items_.end(), [&](const std::shared_ptr<Item>& item) { return item->id == id; });
}

void Manager::ensureTask(const std::shared_ptr<Item>& item) {
  // A record whose folders cannot be reached gets its transfer once they
  // are there again (reachAgain); a finished download is its record alone.
  if (item->transfer || !item->unreachable.empty() || item->state == Item::kFinished) return;
  item->transfer = std::make_shared<CurlTask>(channelManager_, item->state, item->url, link_, weak_from_this());
  item->transfer->setSignSalt(signSalt_);
  item->transfer->setDirectory(downloadRoot_);
  item->transfer->importFrom(*item);
  live_.emplace(item.get(), item);
}

void Manager::countIn(Item& item) {
  item.savedBytes = savedBytesBound(item, downloadDirectory_);
  listBytes_ += item.savedBytes;
}

void Manager::countOut(const Item& item) { listBytes_ -= std::min(listBytes_, item.savedBytes); }

namespace {

void take(std::unordered_map<std::string, size_t>& held, const std::string& key) { ++held[key]; }

void give(std::unordered_map<std::string, size_t>& held, const std::string& key) {
  const auto it = held.find(key);
  if (it != held.end() && --it->second == 0) held.erase(it);
}

}  // namespace

void Manager::holdId(const Item& item) { take(heldIds_, item.id); }

void Manager::holdNames(const Item& item) {
  take(heldNames_, item.filePath);
  take(heldNames_, item.tempPath);
}

void Manager::letGoId(const Item& item) { give(heldIds_, item.id); }

void Manager::letGoNames(const Item& item) {
  give(heldNames_, item.filePath);
  give(heldNames_, item.tempPath);
}

bool Manager::pathFree(const std::string& path) const {
  return !presentBelow(downloadRoot_, path) && heldNames_.count(path) == 0 && heldNames_.count(path + ".tmp") == 0;
}

std::string Manager::newPartPath(const std::string& filePath) const {
  // The random letters make a name no record holds but once in a great
  // while; such a name is drawn again.
  std::string part = partPathFor(filePath, partMark_);
  for (int tries = 0; tries < 16 && (heldNames_.count(part) > 0 || presentBelow(downloadRoot_, part)); ++tries)
    part = partPathFor(filePath, partMark_);
  return part;
}

namespace {

// How much lower the thread looking for leftover partial files runs.
constexpr int kSweepNice = 10;

}  // namespace

void Manager::lookAfterStart() {
  // The walk (a download directory the user fills holds many thousands of
  // files) and the digests (as many files as the list has finished
  // downloads) run on a thread of its own; the loop takes what it found.
  if (sweeper_.joinable()) {
    *sweepStopped_ = true;
    sweeper_.join();
  }
  sweepStopped_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<PlacedCheck> checks;
  std::vector<std::weak_ptr<Item>> records;
  for (auto& [record, check] : placedChecks_) {
    records.push_back(std::move(record));
    checks.push_back(std::move(check));
  }
  placedChecks_.clear();
  std::weak_ptr<Manager> weak = weak_from_this();
  try {
    sweeper_ = std::thread([weak, stopped = sweepStopped_, root = downloadRoot_, directory = downloadDirectory_,
                            mark = partMark_, io = &io_, hold = beforeSweep_, walk = listWhole_,
                            records = std::move(records), checks = std::move(checks)]() mutable {
      // Below the engine's own threads: the start's answers come first.
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kSweepNice);
      if (hold) hold();
      std::vector<std::string> digests;
      for (size_t i = 0; i < checks.size() && !*stopped; ++i)
        digests.push_back(digestBelow(root, checks[i].path, checks[i].status));
      if (*stopped) return;
      boost::asio::post(*io, [weak, records = std::move(records), checks = std::move(checks),
                              digests = std::move(digests)] {
        if (const std::shared_ptr<Manager> self = weak.lock()) self->takeDigests(records, checks, digests);
      });
      if (!walk) return;
      std::vector<Leftover> found = findPartFiles(root, directory, mark, *stopped);
      if (*stopped) return;
      boost::asio::post(*io, [weak, found = std::move(found)] {
        if (const std::shared_ptr<Manager> self = weak.lock()) self->removeLeftovers(found);
      });
    });
  } catch (const std::system_error& error) {
    // The leftovers only take room, the digests wait: both for the next
    // start.
    ENGINE_LOG(error,
               "logic::download::Manager(%d)::No thread to look for partial files no task holds (%s): left to the "
               "next start",
               __LINE__, error.what());
  }
}

void Manager::takeDigests(const std::vector<std::weak_ptr<Item>>& records, const std::vector<PlacedCheck>& checks,
                          const std::vector<std::string>& digests) {
  if (stopped_) return;
  size_t taken = 0;
  std::unordered_set<const Item*> listed;
  if (!records.empty())
    for (const std::shared_ptr<Item>& item : items_) listed.insert(item.get());
  for (size_t i = 0; i < records.size() && i < digests.size(); ++i) {
    const std::shared_ptr<Item> item = records[i].lock();
    // A record still listed as it was and a file still the one read.
    struct stat now {};
    std::string failure;
    if (!item || listed.count(item.get()) == 0 || (item->transfer && item->transfer->threadAlive()) ||
        item->state != Item::kFinished ||
        item->filePath != checks[i].path || digests[i].empty() ||
        !statBelow(downloadRoot_, checks[i].path, now, failure) ||
        Item::placedMark(now) != Item::placedMark(checks[i].status) || now.st_dev != checks[i].status.st_dev ||
        !takePlacedFile(*item, checks[i], [&] { return digests[i]; }))
      continue;
    // What it placed is its record's: a finished download has no transfer.
    item->transfer.reset();
    ++taken;
  }
  ENGINE_LOG(info,
             "logic::download::Manager(%d)::Read the bytes of %zu placed file(s): %zu record(s) took their file's "
             "mark or digest",
             __LINE__, checks.size(), taken);
  if (taken > 0) noteChange();
}

bool Manager::heldFinished(const std::string& partial) const {
  // Only for the few validator files a walk finds.
  return std::any_of(items_.begin(), items_.end(), [&](const std::shared_ptr<Item>& item) {
    return item->tempPath == partial && item->state == Item::kFinished && item->unreachable.empty();
  });
}

void Manager::removeLeftovers(const std::vector<Leftover>& found) {
  if (stopped_) return;
  size_t removed = 0;
  for (const Leftover& leftover : found) {
    // A validator's file goes with its partial file, held or not, and once
    // the list holds its download finished (a kill came before it went).
    const std::string validated = partialPathOfValidator(leftover.path);
    const std::string& partial = validated.empty() ? leftover.path : validated;
    if ((heldNames_.count(partial) > 0 && (validated.empty() || !heldFinished(partial))) ||
        endingTemps_.count(partial) > 0)
      continue;
    bool other = false;
    std::string failure;
    const bool gone = removeBelowIf(
        downloadRoot_, leftover.path,
        [&](const struct stat& status, const std::function<std::string()>&) {
          return S_ISREG(status.st_mode) && status.st_dev == leftover.device && status.st_ino == leftover.inode;
        },
        other, failure);
    if (!gone) {
      ENGINE_LOG(error, "logic::download::Manager(%d)::Remove partial file(%s) no task holds failed (%s)", __LINE__,
                 leftover.path.c_str(), failure.c_str());
      continue;
    }
    if (other) continue;
    ++removed;
    ENGINE_LOG(info, "logic::download::Manager(%d)::Removed partial file(%s): no task holds it", __LINE__,
               leftover.path.c_str());
  }
  ENGINE_LOG(info, "logic::download::Manager(%d)::Looked for partial files no task holds: %zu found, %zu removed",
             __LINE__, found.size(), removed);
}

bool Manager::readState(const std::string& text, const core::common::FolderPath& root,
                        std::list<std::shared_ptr<Item>>& items, int64_t& lastSaveTime, size_t* outside) {
  return readStateRecords(text, root, items, lastSaveTime, outside);
}

std::pair<int, std::string> Manager::stateFileAt() const {
  if (folders_ && folders_->data() >= 0) return {folders_->data(), kStateFileName};
  return {AT_FDCWD, stateFilePath_};
}

void Manager::loadState() {
  listWhole_ = true;
  if (stateFilePath_.empty()) return;
  const auto [folder, name] = stateFileAt();
  StateFileRead read;
  std::list<std::shared_ptr<Item>> loaded;
  size_t skipped = 0;
  bool whole = false;
  if (!readStateFile(folder, name, stateFilePath_, kMaxStateFileBytes, read)) {
    // No list: a journal of changes follows a state file that is gone.
    readFoundJournal(std::string(), true, loaded, skipped, whole);
    return;
  }
  // With the journal of the saves since it was written whole.
  const JournalRead changes = readFoundJournal(read.text, read.complete, loaded, skipped, whole);
  if (!whole || !read.complete) {
    // The file is kept as it is under a name of its own before any save
    // writes over it; the records that could be read whole are listed, and
    // saved soon without the damage.
    listWhole_ = false;
    std::string why;
    if (!read.unreadable.empty()) {
      why = "cannot be read (" + read.unreadable + ")";
    } else if (!read.complete) {
      why = core::common::format("is larger than %zu bytes", kMaxStateFileBytes);
    } else {
      why = "is not whole JSON";
    }
    std::string kept;
    const std::string fate = keepDamagedStateFile(kept)
                                 ? "kept as " + kept
                                 : "not kept (" + keepFailure_ + "), so it is not written over";
    ENGINE_LOG(error,
               "logic::download::Manager(%d)::State file(%s) %s: %s; %zu whole record(s) listed from its first %zu "
               "byte(s), %zu byte(s) outside them skipped",
               __LINE__, stateFilePath_.c_str(), why.c_str(), fate.c_str(), loaded.size(), read.text.size(),
               whole ? 0 : skipped);
  }
  ENGINE_LOG(info, "logic::download::Manager(%d)::Loaded program list count: %d", __LINE__,
             static_cast<int>(loaded.size()));
  if (listLoaded(loaded) || !whole || !read.complete || changes.lines > 0) noteChange();
}

JournalRead Manager::readFoundJournal(const std::string& state, bool stateWhole,
                                      std::list<std::shared_ptr<Item>>& loaded, size_t& skipped, bool& whole) {
  StateFileRead journal;
  const auto [folder, name] = journalAt();
  foundJournal_ = Found();
  foundJournal_.there = readStateFile(folder, name, journalPath(), 2 * kMaxStateFileBytes, journal);
  std::string unread;
  if (foundJournal_.there && !journal.unreadable.empty()) {
    unread = "cannot be read (" + journal.unreadable + ")";
  } else if (foundJournal_.there && !journal.complete) {
    unread = core::common::format("is larger than %zu bytes", 2 * kMaxStateFileBytes);
  }
  JournalRead changes;
  if (state.empty()) {
    // Without a state file nothing is listed: its changes are said.
    JournalOrder order;
    int64_t time = 0;
    if (unread.empty()) changes = readJournal(state, journal.text, order, time);
  } else {
    changes = readStateAndJournal(state, unread.empty() && stateWhole ? journal.text : std::string(), downloadRoot_,
                                  loaded, lastSaveTime_, whole, &skipped);
    // Saves a state file that cannot be read whole lost are kept with it.
    if (const size_t header = journal.text.find('\n'); unread.empty() && (!whole || !stateWhole) &&
                                                         header != std::string::npos &&
                                                         header + 1 < journal.text.size())
      unread = "follows a state file that cannot be read whole";
  }
  foundJournal_.bytes = changes.wholeBytes;
  foundJournal_.changes = changes.lines > 0;
  foundJournal_.read = unread.empty() && changes.damage.empty();
  noteJournal(changes, unread);
  return changes;
}

bool Manager::listLoaded(const std::list<std::shared_ptr<Item>>& loaded) {
  bool changed = false;
  for (const std::shared_ptr<Item>& item : loaded) {
    // What the record says of its files, checked against what is at their
    // names: a download a kill cut short as it finished is finished; the
    // file it placed keeps its mark and digest.
    // A finished record's file is read off the loop (lookAfterStart); the
    // few a kept download or a kill leaves here.
    const bool reachable = item->unreachable.empty();
    PlacedCheck check;
    if (reachable && finishedBeforeAKill(downloadRoot_, *item)) {
      changed = true;
    } else if (reachable && placedFileToCheck(downloadRoot_, *item, check)) {
      if (item->state == Item::kFinished) {
        placedChecks_.emplace_back(item, std::move(check));
      } else if (takePlacedFile(*item, check, [&] { return digestBelow(downloadRoot_, check.path, check.status); })) {
        changed = true;
      }
    }
    if (item->unreachable.empty() && (item->state == Item::kStarted || item->state == Item::kPending)) {
      const std::string directory = core::common::parentDirectory(item->tempPath);
      item->state = !directory.empty() && core::common::pathExists(directory) ? Item::kPending : Item::kPaused;
    }
    ensureTask(item);
    countIn(*item);
    items_.push_back(item);
    holdId(*item);
    holdNames(*item);
  }
  return changed;
}

bool Manager::keepDamagedStateFile(std::string& kept) {
  const auto [folder, name] = stateFileAt();
  return keepDamagedFile(folder, name, stateFilePath_, kept, keepFailure_);
}

void Manager::removeDeletedFiles(uint64_t revision) {
  for (auto it = removals_.begin(); it != removals_.end();) {
    const std::shared_ptr<FileRemoval> removal = *it;
    if (removal->revision > revision) {
      ++it;
      continue;
    }
    it = removals_.erase(it);
    removal->handled = true;
    if ((!removal->withFiles || removeFilesOf(removal)) && removal->transferEnded) letGoNames(*removal->item);
  }
}

void Manager::onDeletesNotSaved(uint64_t revision, int error) {
  // The disk had no room for the list: where a delete's files give it,
  // they go now (the room the user meant to make), and the list is saved
  // again. Any other delete comes undone, its files in place.
  const bool noRoom = error == ENOSPC || error == EDQUOT;
  for (auto it = removals_.begin(); it != removals_.end();) {
    const std::shared_ptr<FileRemoval> removal = *it;
    if (removal->revision > revision) {
      ++it;
      continue;
    }
    if (noRoom && removal->withFiles && filesMakeRoom(*removal->item)) {
      it = removals_.erase(it);
      removal->handled = true;
      removal->madeRoom = true;
      ENGINE_LOG(info,
                 "logic::download::Manager(%d)::No room for the state file (%s): the files of deleted task id(%s) go "
                 "first",
                 __LINE__, std::strerror(error), removal->item->id.c_str());
      if (removeFilesOf(removal)) {
        if (removal->transferEnded) letGoNames(*removal->item);
      } else {
        removal->madeRoom = false;
      }
      continue;
    }
    // One that cannot come back (its task id listed again meanwhile, a
    // full list) stays deleted: its files go with the first save.
    if (!listAgain(removal, removal->position)) {
      ++it;
      continue;
    }
    it = removals_.erase(it);
    removal->handled = true;
    ENGINE_LOG(error, "logic::download::Manager(%d)::Delete of task id(%s) not saved (%s): listed again with its files",
               __LINE__, removal->item->id.c_str(), std::strerror(error));
  }
}

bool Manager::listAgain(const std::shared_ptr<FileRemoval>& removal, size_t position) {
  Item& item = *removal->item;
  const size_t bytes = savedBytesBound(item, downloadDirectory_);
  if (stopped_ || find(item.id) != items_.end() || items_.size() >= kCapacity || listBytes_ + bytes > kMaxListBytes)
    return false;
  renumber();
  // Its transfer was told to stop: it starts again as a start would.
  if (item.state == Item::kStarted) item.state = Item::kPending;
  item.transfer.reset();
  item.unsaved = true;
  marks_.moved(item);
  countIn(item);
  items_.insert(std::next(items_.begin(), static_cast<std::ptrdiff_t>(std::min(position, items_.size()))),
                removal->item);
  holdId(item);
  ensureTask(removal->item);
  removal->listedAgain = true;
  noteChange();
  return true;
}

bool Manager::filesMakeRoom(const Item& item) const {
  struct stat data {};
  if (!writer_ || !folders_ || folders_->data() < 0 || ::fstat(folders_->data(), &data) != 0) return false;
  int64_t freed = 0;
  for (const std::string* path : {&item.tempPath, &item.filePath}) {
    struct stat status {};
    std::string failure;
    // A file of other names, or on another disk, frees nothing there; one
    // that is not the download's is not removed.
    if (!path->empty() && statBelow(downloadRoot_, *path, status, failure) && S_ISREG(status.st_mode) &&
        status.st_nlink == 1 && status.st_dev == data.st_dev &&
        item.ownsFile(*path, status, [&] { return digestBelow(downloadRoot_, *path, status); }))
      freed += static_cast<int64_t>(status.st_blocks) * 512;
  }
  return freed >= static_cast<int64_t>(writer_->lastTextBytes()) + kSaveRoomMargin;
}

bool Manager::removeFilesOf(const std::shared_ptr<FileRemoval>& removal) {
  Item& item = *removal->item;
  if (beforeFileRemoval_) beforeFileRemoval_(item);
  const int32_t state = item.state;
  std::string failure;
  std::vector<std::string> left;
  std::vector<std::string> kept;
  const bool removed = item.removeFiles(downloadRoot_, failure, &left, &kept);
  for (const std::string& path : kept) {
    if (std::find(removal->kept.begin(), removal->kept.end(), path) != removal->kept.end()) continue;
    removal->kept.push_back(path);
    ENGINE_LOG(info, "logic::download::Manager(%d)::Deleted task id(%s) keeps file(%s)%s", __LINE__,
               item.id.c_str(), path.c_str(), kFilesNotOurs);
  }
  if (removed) return true;
  item.state = state;
  removal->failure = failure;
  ENGINE_LOG(error, "logic::download::Manager(%d)::Remove files of deleted task id(%s), file(%s) failed: %s",
             __LINE__, item.id.c_str(), item.filePath.c_str(), failure.c_str());
  // No file of a download without its record: the record comes back as it
  // was (at the end of the list), listed failed with the cause, where
  // nothing else took its place.
  item.unreachable = kFilesKept + failure;
  if (listAgain(removal, items_.size())) {
    ENGINE_LOG(error, "logic::download::Manager(%d)::Task id(%s) listed again with its files: %s", __LINE__,
               item.id.c_str(), failure.c_str());
    return false;
  }
  item.unreachable.clear();
  removal->left.insert(removal->left.end(), left.begin(), left.end());
  std::string named;
  for (const std::string& path : left) named += " " + path;
  ENGINE_LOG(error, "logic::download::Manager(%d)::Task id(%s) deleted, its files left without a record:%s (%s)",
             __LINE__, item.id.c_str(), named.c_str(), failure.c_str());
  return true;
}

void Manager::onDeletedTransferEnded(const std::shared_ptr<FileRemoval>& removal) {
  removal->transferEnded = true;
  if (!removal->handled || removal->listedAgain) return;
  // The thread may have made its file after they were removed.
  if (removal->withFiles && removal->left.empty() && !removeFilesOf(removal)) return;
  letGoNames(*removal->item);
}

void Manager::endTransfer(const std::shared_ptr<Item>& item, std::function<void(Manager&)> ended) {
  // What is done at the end (ended may hold the record) stays here, never
  // with the transfer: a transfer holding its own record would keep both
  // (and the manager's memory, which it refers to weakly) for good once its
  // end is no longer heard.
  std::shared_ptr<CurlTask> transfer = std::move(item->transfer);
  if (!transfer || !transfer->threadAlive()) {
    ended(*this);
    return;
  }
  take(endingTemps_, item->tempPath);
  const uint64_t key = ++endingsBegun_;
  std::weak_ptr<Manager> weak = weak_from_this();
  transfer->stopWithoutJoin([weak, key] {
    if (const std::shared_ptr<Manager> self = weak.lock()) self->onTransferEnded(key);
  });
  endings_.emplace(key, Ending{std::move(transfer), item->tempPath, std::move(ended)});
}

void Manager::onTransferEnded(uint64_t key) {
  const auto found = endings_.find(key);
  if (found == endings_.end()) return;
  const Ending ending = std::move(found->second);
  endings_.erase(found);
  give(endingTemps_, ending.temp);
  ending.ended(*this);
  if (!stopped_) schedule();
}

bool Manager::reachAgain(const std::shared_ptr<Item>& record) {
  Item& item = *record;
  std::string cause;
  if (!foldersReachableBelow(downloadRoot_, item.filePath, cause)) {
    item.unreachable = CurlTask::errorName(CurlTask::kOpenFileFailed) + ": " + cause;
    return false;
  }
  item.unreachable.clear();
  item.unsaved = true;
  // As a start reads it: a finished record without its file failed, a
  // started or pending one pending.
  if (item.state == Item::kFinished && !presentBelow(downloadRoot_, item.filePath)) {
    item.state = Item::kFailed;
    item.errorCode = CurlTask::kFileRemoved;
    item.errorDetails = CurlTask::errorName(CurlTask::kFileRemoved);
  } else if (item.state == Item::kStarted) {
    item.state = Item::kPending;
  }
  if (!finishedBeforeAKill(downloadRoot_, item)) checkPlacedFile(downloadRoot_, item);
  ensureTask(record);
  ENGINE_LOG(info, "logic::download::Manager(%d)::Task id(%s) reaches its folders again: listed %s", __LINE__,
             item.id.c_str(), Item::stateName(item.state));
  return true;
}

void Manager::renumber() {
  // The records a save's copy has not numbered yet take the places it
  // numbers them by.
  if (const std::shared_ptr<RecordCopy> copy = renumbering_.lock(); copy && copy->renumber) {
    for (size_t i = copy->copied; i < copy->order.size(); ++i)
      copy->order[i]->priority = static_cast<int32_t>(i + 1);
    copy->renumber = false;
  }
  if (!marks_.numberDue()) return;
  int32_t priority = 0;
  for (const std::shared_ptr<Item>& item : items_) item->priority = ++priority;
  marks_.numbered();
}

void Manager::copyRecords(const std::shared_ptr<RecordCopy>& copy, std::function<void(bool copied)> next) {
  if (stopped_) {
    renumber();
    copy->order.clear();
    next(false);
    return;
  }
  // A whole list of long records takes milliseconds to copy (more the first
  // time its memory is touched): requests are served between the pieces.
  // Each record is copied whole; one changed meanwhile comes as it is then
  // (a save writes its change next time). A save copies only the records
  // whose saved form changed since the last save took it.
  // An add since the copy began numbers every record by its place now.
  if (marks_.numberDue()) renumber();
  const size_t end = std::min(copy->order.size(), copy->copied + kCopyChunk);
  for (; copy->copied < end; ++copy->copied) {
    Item& item = *copy->order[copy->copied];
    if (copy->renumber) item.priority = static_cast<int32_t>(copy->copied + 1);
    if (copy->forSave) {
      copy->saved.push_back(savedEntryOf(item));
    } else {
      copy->records.push_back(savedCopy(item));
    }
  }
  if (copy->copied < copy->order.size()) {
    std::weak_ptr<Manager> weak = weak_from_this();
    boost::asio::post(io_, [weak, copy, next = std::move(next)]() mutable {
      if (auto self = weak.lock()) self->copyRecords(copy, std::move(next));
    });
    return;
  }
  // The records themselves (and their transfers) stay with the event loop.
  copy->order.clear();
  copy->renumber = false;
  next(true);
}

void Manager::scheduleOrSave() {
  if (stopped_) return;
  // A transfer ended or changed: its record follows (and is saved) even when
  // nothing starts. The schedule refreshes every record itself, unless a
  // channel is open.
  if (channelsOpen()) refreshItems();
  schedule();
}

void Manager::onStatusChange(int32_t state, const std::string& text) {
  (void)state;
  (void)text;
  if (stopped_) return;
  std::weak_ptr<Manager> weak = weak_from_this();
  boost::asio::post(io_, [weak] {
    if (const std::shared_ptr<Manager> self = weak.lock()) self->scheduleOrSave();
  });
}

void Manager::armTimer() {
  timer_.expires_after(std::chrono::microseconds(kTickInterval));
  std::weak_ptr<Manager> weak = weak_from_this();
  timer_.async_wait([weak](const boost::system::error_code& error) {
    if (auto self = weak.lock()) self->onTick(error);
  });
}

void Manager::onTick(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted || stopped_) return;
  for (const std::shared_ptr<Item>& item : liveRecords())
    if (item->transfer->threadAlive()) item->transfer->refreshServerTime();
  // Either pass refreshes the records: progress of a transfer is saved too.
  if (channelsOpen()) {
    stopRunning();
  } else {
    schedule();
  }
  joinEndedThreads();
  armTimer();
}

void Manager::joinEndedThreads() {
  // A thread seen ended at the tick before has long returned, so joining it
  // holds the loop no longer than a look (joined as it ends, it could hold
  // the loop while a busy machine lets it finish returning). Until then its
  // stack stays mapped, tens of KiB a thread.
  for (const auto& [weak, generation] : endedThreads_)
    if (const std::shared_ptr<CurlTask> transfer = weak.lock(); transfer && transfer->endedThread() == generation)
      transfer->joinEnded();
  endedThreads_.clear();
  bool changed = false;
  for (const std::shared_ptr<Item>& item : liveRecords()) {
    if (item->transfer->threadAlive()) continue;
    if (const uint64_t ended = item->transfer->endedThread(); ended != 0) {
      endedThreads_.emplace_back(item->transfer, ended);
      continue;
    }
    // A finished download lets go of its transfer once its thread is
    // joined: what it keeps of the download is in its record.
    if (refresh(*item)) changed = true;
    if (item->state == Item::kFinished) item->transfer.reset();
  }
  if (changed) noteChange();
}

int32_t Manager::addTask(const std::string& url, const json::Value& params, bool readd, std::string& message) {
  std::shared_ptr<Item> item;
  if (const int32_t code = newRecord(url, params, item, message); code != kAdded) return code;
  const std::string& id = item->id;
  const std::string shownUrl = redactSecrets(url);
  auto found = find(id);
  if (found != items_.end() && !readd) {
    const std::shared_ptr<Item> existing = *found;
    refresh(*existing);
    if (existing->state == Item::kFinished && existing->unreachable.empty()) {
      message = "file download completed";
      return kCompleted;
    }
    ensureTask(existing);
    ENGINE_LOG(info, "logic::download::Manager(%d)::Already exists task, task id(%s), url(%s), ignore", __LINE__,
               id.c_str(), shownUrl.c_str());
    message = "task already exist";
    return kExists;
  }
  std::string confined;
  if (const int32_t code = placeRecord(*item, found == items_.end() ? nullptr : found->get(), confined, message);
      code != kAdded)
    return code;
  // A re-add replaces the record; the old transfer is told to stop.
  const std::shared_ptr<Item> continued = found == items_.end() ? nullptr : replaceRecord(found, url, confined);
  if (items_.size() >= kCapacity) {
    ENGINE_LOG(info, "logic::download::Manager(%d)::Capacity overflow %d item(s), add task id(%s), url(%s) failed",
               __LINE__, static_cast<int>(kCapacity), id.c_str(), shownUrl.c_str());
    message = "Exception";
    return kException;
  }

  // A name another task of the list writes to (its file or its temporary
  // file), or a deleted task's file waiting to go, counts as taken too.
  if (!pathFree(confined)) {
    const std::string free = uniqueFilePath(confined, [&](const std::string& path) { return !pathFree(path); });
    if (free.empty()) {
      ENGINE_LOG(error,
                 "logic::download::Manager(%d)::Invalid file path(%s) and try failed, task id(%s), url(%s) failed",
                 __LINE__, confined.c_str(), id.c_str(), shownUrl.c_str());
      message = "file path is empty";
      return kNoFilePath;
    }
    confined = free;
  }
  item->filePath = confined;
  if (continued && continued->filePath == confined) {
    // What its temporary file holds goes on.
    item->takeTemporaryOf(*continued);
  } else {
    item->tempPath = newPartPath(confined);
  }

  ensureTask(item);
  countIn(*item);
  items_.push_front(item);
  holdId(*item);
  holdNames(*item);
  ENGINE_LOG(info, "logic::download::Manager(%d)::Add new task id(%s), url(%s) OK, total %d download(s) now",
             __LINE__, id.c_str(), shownUrl.c_str(), static_cast<int>(items_.size()));
  // Every record's priority becomes its place, when next read (renumber).
  marks_.added(*item);
  noteChange();
  schedule();
  message = "add task success";
  return kAdded;
}

int32_t Manager::newRecord(const std::string& url, const json::Value& params, std::shared_ptr<Item>& item,
                           std::string& message) {
  if (url.empty()) {
    ENGINE_LOG(info, "logic::download::Manager(%d)::Invalid channel url", __LINE__);
    message = "Exception";
    return kException;
  }
  item = std::make_shared<Item>();
  item->state = Item::kPending;
  item->id = paramText(params, "taskid");
  if (item->id.empty()) item->id = core::common::md5Hex(url);
  item->name = paramText(params, "name");
  if (paramText(params, "enc") == "base64") item->name = core::common::base64DecodeQueryValue(item->name);
  item->fileName = paramText(params, "filename");
  item->filePath = paramText(params, "filepath");
  item->fileExt = paramText(params, "fileext");
  item->appTag = paramText(params, "apptag");
  item->protocol = "http";
  item->url = url;
  item->createTime = core::common::getTimeMicros();
  int32_t code = kException;
  const std::string refusal = refuseInput(*item, params.get("filesize"), code, message);
  if (!refusal.empty()) {
    ENGINE_LOG(error, "logic::download::Manager(%d)::Refuse task id(%s), url(%s): %s", __LINE__, item->id.c_str(),
               redactSecrets(url).c_str(), refusal.c_str());
    return code;
  }
  readWholeNumber(params.get("filesize"), item->size);
  return kAdded;
}

int32_t Manager::placeRecord(Item& item, const Item* leaving, std::string& confined, std::string& message) {
  const std::string& id = item.id;
  const std::string shownUrl = redactSecrets(item.url);
  if (item.filePath.empty()) {
    ENGINE_LOG(info, "logic::download::Manager(%d)::Invalid file path, task id(%s), url(%s) failed", __LINE__,
               id.c_str(), shownUrl.c_str());
    message = "file path is empty";
    return kNoFilePath;
  }
  core::common::replaceAll(item.filePath, "\\", "/");
  if (item.filePath.back() == '/') item.filePath += item.fileName.empty() ? "file" : item.fileName;
  if (item.fileName.empty()) item.fileName = core::common::fileName(item.filePath);
  if (item.fileExt.empty()) item.fileExt = core::common::fileExtension(item.fileName);
  if (item.name.empty()) item.name = item.fileName;
  std::string reason;
  if (!confineDownloadPath(downloadDirectory_, item.filePath, confined, reason)) {
    ENGINE_LOG(error, "logic::download::Manager(%d)::Refuse file path(%s) of task id(%s), url(%s): %s", __LINE__,
               item.filePath.c_str(), id.c_str(), shownUrl.c_str(), reason.c_str());
    message = "invalid file path";
    return kNoFilePath;
  }
  // While the list cannot be saved it takes no new task: the disk is full
  // (or worse), and an answer of success would be lost with the next crash.
  if (!saveFailure_.empty()) {
    ENGINE_LOG(error, "logic::download::Manager(%d)::Refuse task id(%s), url(%s): the state file is not written (%s)",
               __LINE__, id.c_str(), shownUrl.c_str(), saveFailure_.c_str());
    message = kNotSaved + saveFailure_;
    return kException;
  }
  // Whatever a save writes must read back at the next start: the list's
  // records stay within the bytes the state file is read to. A re-add's old
  // record leaves first. Counted with the longest numbered name the path
  // may get.
  Item counted = item;
  counted.filePath = confined + "(100001)";
  counted.tempPath = partPathFor(counted.filePath, partMark_);
  const size_t bytes = savedBytesBound(counted, downloadDirectory_);
  const size_t staying = listBytes_ - std::min(listBytes_, leaving != nullptr ? leaving->savedBytes : 0);
  if (staying + bytes > kMaxListBytes) {
    ENGINE_LOG(error,
               "logic::download::Manager(%d)::Refuse task id(%s), url(%s): the list's records would pass %zu bytes of "
               "the state file (%zu now, %zu more)",
               __LINE__, id.c_str(), shownUrl.c_str(), kMaxListBytes, staying, bytes);
    message = core::common::format("list full: its state file would pass %zu bytes", kMaxListBytes);
    return kException;
  }
  return kAdded;
}

std::shared_ptr<Item> Manager::replaceRecord(std::list<std::shared_ptr<Item>>::iterator found, const std::string& url,
                                             const std::string& confined) {
  // Of the same URL and file it is the same task: the new record goes on
  // with its temporary file once the old transfer has ended. Otherwise a
  // partial file goes then, with its validator's file; a whole download
  // kept beside its file under a name the user sees stays.
  const std::shared_ptr<Item> existing = *found;
  refresh(*existing);
  std::shared_ptr<Item> continued;
  if (existing->url == url && existing->filePath == confined && existing->unreachable.empty()) {
    continued = existing;
    endTransfer(existing, [](Manager&) {});
  } else if (isPartialPath(existing->tempPath, existing->filePath)) {
    endTransfer(existing, [existing](Manager& self) {
      for (const std::string& path : {existing->tempPath, validatorPathOf(existing->tempPath)}) {
        std::string failure;
        if (!path.empty() && !removeBelow(self.downloadRoot_, path, failure))
          ENGINE_LOG(error, "logic::download::Manager(%d)::Remove partial file of replaced task id(%s) failed: %s",
                     __LINE__, existing->id.c_str(), failure.c_str());
      }
    });
  } else {
    endTransfer(existing, [](Manager&) {});
  }
  countOut(*existing);
  marks_.left(*existing);
  items_.erase(found);
  letGoId(*existing);
  letGoNames(*existing);
  noteChange();
  return continued;
}

void Manager::addTask(const std::string& url, const json::Value& params, bool readd, AddDone done) {
  std::string message;
  const int32_t code = addTask(url, params, readd, message);
  if (code != kAdded) {
    done(code, message);
    return;
  }
  whenSaved([done = std::move(done), message](const std::string& failure) {
    if (failure.empty()) {
      done(kAdded, message);
    } else {
      done(kException, kNotSaved + failure);
    }
  });
}

void Manager::control(const std::string& action, const std::string& taskId, const json::Value& params,
                      ControlDone done) {
  std::string refusal;
  std::shared_ptr<FileRemoval> removal;
  // An action that changes nothing is answered at once, with why (a move
  // of a record already at that end of the list, with none: it is where
  // it was asked to be).
  if (!applyControl(action, taskId, params, refusal, removal)) {
    done(refusal.empty(), refusal, std::string());
    return;
  }
  // A delete's files went with the save (or not, and the answer says why).
  std::weak_ptr<Manager> weak = weak_from_this();
  whenSaved([weak, done = std::move(done), removal](const std::string& failure) {
    const std::shared_ptr<Manager> self = weak.lock();
    // What a delete with its files kept at the download's names.
    std::string note;
    if (removal && !removal->kept.empty()) {
      note = "removed what the download wrote";
      for (const std::string& path : removal->kept) note += "; kept \"" + path + "\"" + kFilesNotOurs;
    }
    if (!failure.empty() && removal && removal->madeRoom && self) {
      // Its files went to make room for the list: answered by the save
      // that follows.
      self->whenSaved([done, note](const std::string& again) {
        done(true, again.empty() ? std::string() : kRemovedNotSaved + again, note);
      });
      return;
    }
    if (!failure.empty()) {
      done(true, kNotSaved + failure, std::string());
      return;
    }
    if (!removal || removal->failure.empty()) {
      done(true, std::string(), note);
      return;
    }
    if (!removal->left.empty()) {
      std::string left;
      for (const std::string& path : removal->left) left += (left.empty() ? "\"" : ", \"") + path + "\"";
      done(true, kFilesLeft + left + ": " + removal->failure, note);
      return;
    }
    // The record is listed again: answered once the disk holds it too.
    const std::string kept = kFilesKept + removal->failure;
    if (!self) {
      done(true, kept, std::string());
      return;
    }
    self->whenSaved([done, kept](const std::string& again) {
      done(true, again.empty() ? kept : kept + "; " + kNotSaved + again, std::string());
    });
  });
}

void Manager::keepRecord(std::function<void()> kept) {
  if (stopped_) return;
  if (stateFilePath_.empty()) {
    kept();
    return;
  }
  // The change goes out with the list's next save, with the others of its
  // moment: every save from now on copies the records after refreshing
  // them, and the pass the transfer's end posted notes it. kept runs once a
  // save holds it; a save that fails leaves what stands for the change to
  // the next start.
  keptWaiters_.push_back({revision_ + 1, [kept = std::move(kept)](const std::string& failure) {
                            if (failure.empty()) kept();
                          }});
}

bool Manager::nameHeld(const std::string& path) const { return heldNames_.count(path) > 0; }

std::string Manager::refuseInput(const Item& item, const json::Value& fileSize, int32_t& code, std::string& message) {
  const std::string& url = item.url;
  code = kException;
  message = "invalid url";
  if (url.size() > kMaxUrlBytes) return core::common::format("url longer than %zu bytes", kMaxUrlBytes);
  if (hasControlBytes(url) || url.find(' ') != std::string::npos) return "control bytes or spaces in url";
  // Only http is spoken; "https" and every other scheme are refused here
  // rather than failing later in the transfer.
  const bool http = url.size() > 7 && core::common::toLowerCopy(url.substr(0, 7)) == "http://" &&
                    url.find_first_of("/?#", 7) != 7;
  if (!http) return "not an http url";

  message = "invalid parameter";
  const struct {
    const char* name;
    const std::string& value;
    size_t most;
  } texts[] = {
      {"taskid", item.id, kMaxTaskIdBytes},
      {"name", item.name, kMaxNameBytes},
      {"apptag", item.appTag, kMaxAppTagBytes},
  };
  for (const auto& text : texts) {
    if (text.value.size() > text.most)
      return core::common::format("%s longer than %zu bytes", text.name, text.most);
    if (hasControlBytes(text.value)) return core::common::format("control bytes in %s", text.name);
  }
  // An empty "filesize" reads 0, like a missing one.
  int64_t size = 0;
  if (!fileSize.asString().empty() &&
      (!readWholeNumber(fileSize, size) || size < 0 || size > Item::kLargestFileBytes))
    return "filesize is not a size";

  // The file's names: the path itself is checked when it is placed.
  code = kNoFilePath;
  message = "invalid file path";
  if (item.fileName.size() > kMaxFileNameBytes || item.fileName.find_first_of("/\\") != std::string::npos ||
      hasControlBytes(item.fileName))
    return "filename is not a file name";
  if (item.fileExt.size() > kMaxFileExtBytes || item.fileExt.find_first_of("/\\") != std::string::npos ||
      hasControlBytes(item.fileExt))
    return "fileext is not an extension";
  if (item.filePath.size() > kMaxPathBytes) return core::common::format("filepath longer than %zu bytes", kMaxPathBytes);
  return std::string();
}

bool Manager::control(const std::string& action, const std::string& taskId, const json::Value& params) {
  std::string refusal;
  std::shared_ptr<FileRemoval> removal;
  return applyControl(action, taskId, params, refusal, removal);
}

bool Manager::applyControl(const std::string& action, const std::string& taskId, const json::Value& params,
                           std::string& refusal, std::shared_ptr<FileRemoval>& removal) {
  // Before a record moves or leaves, the places of the last add.
  renumber();
  refreshItems();
  const bool moving = action == "prefer" || action == "up" || action == "down";
  // Moving every record would move none.
  if (moving && taskId.empty()) {
    refusal = "no task id";
    return false;
  }
  bool matched = false;
  bool acted = false;
  for (auto it = items_.begin(); it != items_.end();) {
    const std::shared_ptr<Item> item = *it;
    if (!taskId.empty() && item->id != taskId) {
      ++it;
      continue;
    }
    matched = true;
    if (action == "remove" || action == "delete" || action == "deleteall") {
      const bool withFiles = action == "deleteall" || params.get("del_file").asInt() == 1;
      if (!deleteRecord(it, action, withFiles, refusal, removal)) return false;
      acted = true;
      break;
    }
    if (moving) {
      // A record already where the move would take it stays; nothing is
      // saved or stopped.
      if (!moveRecord(it, action)) return false;
      acted = true;
      break;
    }
    if (const std::string why = pauseOrResume(item, action); why.empty()) {
      acted = true;
    } else if (!taskId.empty()) {
      refusal = why;
    }
    ++it;
  }
  if (!matched) {
    refusal = taskId.empty() ? "no task" : "task not found";
    return false;
  }
  if (!acted) {
    // Of every record, none was one the action acts on.
    if (taskId.empty()) refusal = "no task to " + action;
    return false;
  }
  noteChange();
  if (removal) {
    removal->revision = revision_;
    // Nothing to wait for without a state file.
    if (stateFilePath_.empty() || stopped_) removeDeletedFiles(revision_);
  }
  // A move stops only what the new order leaves without a place; a delete
  // stopped its own transfer, whose place the next record takes.
  if (moving) stopOutrun();
  schedule();
  return true;
}

bool Manager::moveRecord(std::list<std::shared_ptr<Item>>::iterator it, const std::string& action) {
  if (action == "down" ? std::next(it) == items_.end() : it == items_.begin()) return false;
  marks_.moved(**it);
  if (action == "prefer") {
    items_.splice(items_.begin(), items_, it);
  } else if (action == "up") {
    items_.splice(std::prev(it), items_, it);
  } else {
    items_.splice(std::next(it, 2), items_, it);
  }
  return true;
}

std::string Manager::pauseOrResume(const std::shared_ptr<Item>& item, const std::string& action) {
  if (!item->unreachable.empty()) {
    // Its folders are back: it goes on from where it was.
    if (action != "resume" || !reachAgain(item)) return item->unreachable;
    item->control(action);
    return std::string();
  }
  std::string why = item->whyNothingFor(action);
  if (why.empty()) item->control(action);
  return why;
}

bool Manager::deleteRecord(std::list<std::shared_ptr<Item>>::iterator it, const std::string& action, bool withFiles,
                           std::string& refusal, std::shared_ptr<FileRemoval>& removal) {
  const std::shared_ptr<Item> item = *it;
  // Files whose folders are reached through a link are not this
  // directory's to remove: the record stays, and the answer says why.
  std::string cause;
  if (withFiles && (!foldersReachableBelow(downloadRoot_, item->filePath, cause) ||
                    !foldersReachableBelow(downloadRoot_, item->tempPath, cause))) {
    ENGINE_LOG(error, "logic::download::Manager(%d)::Refuse to %s task id(%s) with its files: %s", __LINE__,
               action.c_str(), item->id.c_str(), cause.c_str());
    refusal = kFilesKept + cause;
    return false;
  }
  // The files go once the list without the record is on the disk: a save
  // that fails lists the record again, its files in place, as its answer
  // says (or, on a disk without room for the list, its files go first to
  // make it). Its names stay taken from new records until then, and until
  // its transfer no longer writes them. A finished record of an older list
  // not looked at yet (its folders were not reachable at the start) has
  // its file looked at now.
  if (withFiles) checkPlacedFile(downloadRoot_, *item);
  removal = std::make_shared<FileRemoval>();
  removal->item = item;
  removal->withFiles = withFiles;
  removal->position = static_cast<size_t>(std::distance(items_.begin(), it));
  removal->transferEnded = false;
  countOut(*item);
  marks_.left(*item);
  items_.erase(it);
  letGoId(*item);
  removals_.push_back(removal);
  endTransfer(item, [removal](Manager& self) { self.onDeletedTransferEnded(removal); });
  return true;
}

void Manager::listState(std::string head, std::string tail, ListDone done) {
  if (stopped_) {
    done(std::make_shared<const std::string>(head + tail));
    return;
  }
  refreshItems();
  if (listing_ && listing_->revision == revision_) {
    listing_->waiting.push_back(std::move(done));
    return;
  }
  // A change since the listing under way began may be missing from it.
  if (!nextListing_) {
    nextListing_ = std::make_unique<Listing>();
    nextListing_->head = std::move(head);
    nextListing_->tail = std::move(tail);
  }
  nextListing_->waiting.push_back(std::move(done));
  if (!listing_) startListing();
}

void Manager::startListing() {
  renumber();
  listing_ = std::move(nextListing_);
  listing_->number = ++listingsStarted_;
  listing_->revision = revision_;
  auto copy = std::make_shared<RecordCopy>();
  copy->order.assign(items_.begin(), items_.end());
  copy->records.reserve(copy->order.size());
  copyRecords(copy, [this, copy, number = listing_->number](bool copied) {
    // A stop dropped the listing.
    if (!copied || !listing_ || listing_->number != number) return;
    if (!lister_) lister_ = std::make_unique<boost::asio::thread_pool>(1);
    std::weak_ptr<Manager> weak = weak_from_this();
    boost::asio::post(*lister_, [weak, io = &io_, copy, number, head = listing_->head, tail = listing_->tail] {
      auto text = std::make_shared<std::string>();
      text->reserve(head.size() + tail.size() + copy->records.size() * 1536);
      *text += head;
      appendRecordsJson(copy->records, true, *text);
      *text += tail;
      copy->records.clear();
      copy->records.shrink_to_fit();
      boost::asio::post(*io, [weak, number, text = std::shared_ptr<const std::string>(std::move(text))] {
        if (auto self = weak.lock()) self->onListed(number, text);
      });
    });
  });
}

void Manager::onListed(uint64_t number, const std::shared_ptr<const std::string>& text) {
  if (!listing_ || listing_->number != number) return;
  std::vector<ListDone> waiting = std::move(listing_->waiting);
  listing_.reset();
  for (const ListDone& done : waiting) done(text);
  if (!nextListing_ || listing_ || stopped_) return;
  refreshItems();
  startListing();
}

}  // namespace logic::download

// The download manager's saves. A change is noted (noteChange) and saved a
// moment later, or at once when a request waits for it (whenSaved); one
// save is under way at a time. The first save of a run writes the list
// whole; the later ones write the changes alone: the records marked changed
// (Item::unsaved) whose form changed, those that took a new place
// (Item::moved) and the task ids deleted since the save before, as one line
// of the journal beside the state file. The list is written whole again once
// the journal is longer than the list, when a save changes most of it, after
// a save that failed, at the stop, once the list has had no change for
// kQuietWhole and kWholeEvery at most after the journal took the first change
// since the last whole write (decision 359); a list of fewer than
// kJournalLeastRecords records at every save, without a journal (decision
// 362). And the journal as a start finds it.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/common/asio.h"
#include "engine/core/common/clock.h"
#include "engine/core/common/file.h"
#include "engine/core/common/log.h"
#include "engine/logic/download/item.h"
#include "engine/logic/download/manager.h"
#include "engine/logic/download/state_file_writer.h"
#include "engine/logic/download/state_journal.h"
#include "engine/logic/download/state_records.h"

namespace logic::download {

std::vector<SavedEntry> Manager::snapshot() {
  refreshItems();
  renumber();
  std::vector<SavedEntry> records;
  records.reserve(items_.size());
  for (const std::shared_ptr<Item>& item : items_) records.push_back(savedEntryOf(*item));
  marks_.takenWhole(items_);
  checkSavedOrder(nullptr);
  return records;
}

void Manager::makeWriter() {
  if (writer_) return;
  StateFileWriter::Store store = store_;
  if (!store) {
    // The state file is reached from the data directory held.
    store = [folders = folders_](const std::string& path, const StateText& text) {
      const int folder = folders && folders->data() >= 0 ? folders->data() : AT_FDCWD;
      return StateFileWriter::storeWholeAt(folder, path, text);
    };
  }
  // The changes between whole writes go to the journal beside the state
  // file, unless a store of its own takes the list (tests) or a damaged
  // journal is to stay as it is.
  std::unique_ptr<StateJournal> journal;
  if (!store_ && !journalRefused_) {
    const std::string path = journalPath();
    if (folders_ && folders_->data() >= 0) {
      journal = std::make_unique<StateJournal>([folders = folders_] { return folders->data(); }, kJournalFileName,
                                               path, kStateFileName);
    } else {
      journal = std::make_unique<StateJournal>([] { return AT_FDCWD; }, path, path, stateFilePath_);
    }
  }
  writer_ = std::make_unique<StateFileWriter>(stateFilePath_, downloadDirectory_, store, std::move(journal));
}

bool Manager::saveState() {
  if (stateFilePath_.empty()) return false;
  makeWriter();
  const std::vector<SavedEntry> records = snapshot();
  const uint64_t revision = revision_;
  const int64_t saveTime = core::common::getSystemTimeMicros();
  if (!damagedFileKept(revision, saveTime)) return false;
  const int error = writer_->writeNow(revision, saveTime, records, journalWanted());
  journalOpen_ = error == 0 && writer_->journalReady();
  noteSaved(revision, saveTime, error == 0 ? std::string() : std::strerror(error), error);
  if (error == 0) noteJournaled(false);
  return error == 0;
}

void Manager::whenSaved(SaveDone done) {
  if (stateFilePath_.empty() || stopped_ || revision_ == savedRevision_) {
    done(std::string());
    return;
  }
  saveWaiters_.push_back({revision_, std::move(done)});
  // Someone waits: the save starts in the next turn of the loop (with the
  // requests of this one), or as soon as the save under way ends.
  if (!saveInFlight_) armSaveTimer(0);
}

bool Manager::damagedFileKept(uint64_t revision, int64_t saveTime) {
  if (keepFailure_.empty()) return true;
  std::string kept;
  if (!keepDamagedStateFile(kept)) {
    noteSaved(revision, saveTime, "the damaged state file is not kept (" + keepFailure_ + ")");
    return false;
  }
  if (!kept.empty())
    ENGINE_LOG(error, "logic::download::Manager(%d)::State file(%s) kept as %s", __LINE__, stateFilePath_.c_str(),
               kept.c_str());
  return true;
}

void Manager::noteSaved(uint64_t revision, int64_t saveTime, const std::string& failure, int error) {
  if (failure.empty()) {
    if (revision > savedRevision_) {
      savedRevision_ = revision;
      lastSaveTime_ = saveTime;
    }
    ++savesWritten_;
    if (!saveFailure_.empty())
      ENGINE_LOG(info, "logic::download::Manager(%d)::State file written again", __LINE__);
    saveFailure_.clear();
  } else {
    ++savesFailed_;
    if (saveFailure_.empty())
      ENGINE_LOG(error, "logic::download::Manager(%d)::State file not written (%s): changes wait, adds are refused",
                 __LINE__, failure.c_str());
    saveFailure_ = failure;
  }
  // The files of deletes the disk's list no longer holds go before their
  // requests hear; deletes it could not take come undone, or make room.
  if (failure.empty()) {
    removeDeletedFiles(savedRevision_);
  } else if (!stopped_) {
    onDeletesNotSaved(revision, error);
  }
  // Whoever waits for a change this save holds hears how it went; so do the
  // transfers that let go of what stands for a change once it is saved.
  std::vector<SaveWaiter> answered;
  for (std::vector<SaveWaiter>* waiters : {&saveWaiters_, &keptWaiters_}) {
    for (auto it = waiters->begin(); it != waiters->end();) {
      if (it->revision <= revision) {
        answered.push_back(std::move(*it));
        it = waiters->erase(it);
      } else {
        ++it;
      }
    }
  }
  const std::string heard = saveFailure_;
  for (const SaveWaiter& waiter : answered) waiter.done(heard);
}

void Manager::noteChange() {
  ++revision_;
  changedAt_ = core::common::getTimeMicros();
  if (stateFilePath_.empty() || stopped_ || saveTimerArmed_ || saveInFlight_) return;
  armSaveTimer(kSaveDelay);
}

void Manager::armSaveTimer(int64_t delay) {
  saveTimerArmed_ = true;
  saveTimer_.expires_after(std::chrono::microseconds(delay));
  std::weak_ptr<Manager> weak = weak_from_this();
  saveTimer_.async_wait([weak](const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    if (auto self = weak.lock()) {
      self->saveTimerArmed_ = false;
      self->startSave();
    }
  });
}

void Manager::startSave() {
  if (stopped_ || saveInFlight_ || !writer_) return;
  refreshItems();
  // Nothing changed since the last save: the journal's changes alone may be
  // due in the state file.
  const bool fold = revision_ == savedRevision_;
  if (fold && !wholeDue(core::common::getTimeMicros())) return;
  // A change noted from here on waits for this save to end.
  saveTimer_.cancel();
  saveTimerArmed_ = false;
  saveInFlight_ = true;
  ++savesStarted_;
  const uint64_t revision = revision_;
  // The list folded into the state file is the one saved last, at its
  // time: the state file holds what the two files held.
  const int64_t saveTime = fold ? lastSaveTime_ : core::common::getSystemTimeMicros();
  if (!damagedFileKept(revision, saveTime)) {
    saveInFlight_ = false;
    armSaveTimer(kTickInterval);
    return;
  }
  if (!fold && startEntrySave(revision, saveTime)) return;
  // The whole list in its order now: what moves or goes from here on goes
  // with the next save.
  auto copy = std::make_shared<RecordCopy>();
  copy->order.assign(items_.begin(), items_.end());
  copy->forSave = true;
  // The places are numbered as the copy takes each record.
  copy->renumber = marks_.takenWhole(items_);
  checkSavedOrder(nullptr);
  if (copy->renumber) renumbering_ = copy;
  copy->saved.reserve(copy->order.size());
  copyRecords(copy, [this, copy, revision, saveTime, fold](bool copied) {
    // The stop writes the list itself.
    if (!copied) {
      saveInFlight_ = false;
      return;
    }
    std::weak_ptr<Manager> weak = weak_from_this();
    boost::asio::io_context* io = &io_;
    writer_->submit(
        revision, saveTime, std::move(copy->saved),
        [weak, io, revision, saveTime](int error) {
          boost::asio::post(*io, [weak, revision, saveTime, error] {
            if (auto self = weak.lock()) self->onSaved(revision, saveTime, error);
          });
        },
        journalWanted(), fold);
  });
}

bool Manager::journalWanted() const { return !stopped_ && items_.size() >= kJournalLeastRecords; }

void Manager::onSaved(uint64_t revision, int64_t saveTime, int error, bool entry) {
  saveInFlight_ = false;
  journalOpen_ = error == 0 && writer_->journalReady();
  if (error == 0) savedOrder_ = std::move(savingOrder_);
  savingOrder_.clear();
  if (entry && error != 0 && !stopped_) {
    // The changes go out with the list written whole, at once; those who
    // wait hear how that went.
    armSaveTimer(0);
    return;
  }
  noteSaved(revision, saveTime, error == 0 ? std::string() : std::strerror(error), error);
  if (error == 0) noteJournaled(entry);
  if (stopped_ || (revision_ == savedRevision_ && !wholeWanted_)) return;
  // Changes someone waits for (and the journal's changes due in the state
  // file) go out at once; other changes follow, and a failed save is tried
  // again at the pace of the tick.
  if (!saveWaiters_.empty() || (wholeWanted_ && error == 0)) {
    armSaveTimer(0);
  } else if (!saveTimerArmed_) {
    armSaveTimer(error == 0 ? kSaveDelay : kTickInterval);
  }
}

void Manager::noteJournaled(bool entry) {
  if (!entry) {
    journaledAt_ = 0;
    wholeWanted_ = false;
    return;
  }
  if (journaledAt_ == 0) journaledAt_ = core::common::getTimeMicros();
  armWholeTimer();
}

bool Manager::wholeDue(int64_t now) const {
  return wholeWanted_ || (journaledAt_ != 0 && (now - changedAt_ >= kQuietWhole || now - journaledAt_ >= kWholeEvery));
}

void Manager::armWholeTimer() {
  if (wholeTimerArmed_ || journaledAt_ == 0 || stopped_) return;
  const int64_t due = std::min(changedAt_ + kQuietWhole, journaledAt_ + kWholeEvery);
  wholeTimerArmed_ = true;
  wholeTimer_.expires_after(std::chrono::microseconds(std::max<int64_t>(0, due - core::common::getTimeMicros())));
  std::weak_ptr<Manager> weak = weak_from_this();
  wholeTimer_.async_wait([weak](const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    if (auto self = weak.lock()) {
      self->wholeTimerArmed_ = false;
      self->onWholeTimer();
    }
  });
}

void Manager::onWholeTimer() {
  if (stopped_ || journaledAt_ == 0) return;
  if (!wholeDue(core::common::getTimeMicros())) {
    // A change came since: the list is not quiet yet.
    armWholeTimer();
    return;
  }
  // The next save writes the list whole: at once, unless one is under way
  // (its end starts it) or a change's save is armed already.
  wholeWanted_ = true;
  if (!saveInFlight_ && !saveTimerArmed_) armSaveTimer(0);
}

bool Manager::startEntrySave(uint64_t revision, int64_t saveTime) {
  // A short list, a journal longer than the list, changes due in the state
  // file, priorities numbered by the places of a moment since gone (a
  // listing or a move read them after an add, then the list changed): the
  // list is written whole. So is a save that changes most of the list,
  // which is known before anything of the list is taken.
  if (!journalWanted() || !journalOpen_ || !writer_->journalReady() ||
      writer_->journalBytes() > std::max(writer_->lastTextBytes(), StateFileWriter::kJournalLeastBytes) ||
      wholeDue(core::common::getTimeMicros()) || !marks_.lineCanSay())
    return false;
  size_t changing = 0;
  for (const std::shared_ptr<Item>& item : items_)
    if (item->moved || item->unsaved) ++changing;
  if (changing > items_.size() / 2) return false;
  OrderMarks::Line taken = marks_.takenByLine();
  auto entry = std::make_shared<JournalEntry>();
  entry->revision = revision;
  entry->saveTime = saveTime;
  entry->renumbered = taken.renumbered;
  entry->deleted = std::move(taken.deleted);
  const Item* before = nullptr;
  int32_t place = 0;
  for (const std::shared_ptr<Item>& record : items_) {
    Item& item = *record;
    ++place;
    // An add came since the places were numbered: the walk numbers them.
    if (taken.numbering) item.priority = place;
    if (item.moved || item.unsaved || kCheckSaves) {
      const std::shared_ptr<const SavedRecord> was = item.saved;
      SavedEntry saved = savedEntryOf(item);
      if (item.moved) {
        entry->puts.push_back(JournalPut{std::move(saved), before != nullptr ? before->id : std::string()});
      } else if (saved.saved != was) {
        entry->puts.push_back(JournalPut{std::move(saved), std::nullopt});
      }
      OrderMarks::taken(item);
    }
    before = &item;
  }
  checkSavedOrder(entry.get());
  std::weak_ptr<Manager> weak = weak_from_this();
  boost::asio::io_context* io = &io_;
  writer_->submitEntry(std::move(entry), [weak, io, revision, saveTime](int error) {
    boost::asio::post(*io, [weak, revision, saveTime, error] {
      if (auto self = weak.lock()) self->onSaved(revision, saveTime, error, true);
    });
  });
  return true;
}

void Manager::checkSavedOrder(const JournalEntry* entry) {
  if (!kCheckSaves) return;
  std::vector<std::string> now;
  now.reserve(items_.size());
  for (const std::shared_ptr<Item>& item : items_) now.push_back(item->id);
  if (entry != nullptr) {
    JournalOrder order;
    for (size_t i = 0; i < savedOrder_.size(); ++i) order.addEntry(savedOrder_[i], i);
    bool placed = true;
    for (const std::string& id : entry->deleted) order.remove(id);
    for (const JournalPut& put : entry->puts)
      if (!order.put(put.entry.saved->record().id, put.after, nullptr)) placed = false;
    if (!placed || order.ids() != now) {
      // A change of the list's order left without its mark: the journal
      // would read back another order.
      std::fprintf(stderr, "logic::download::Manager: a save of the changes leaves another order than the list's\n");
      std::abort();
    }
  }
  savingOrder_ = std::move(now);
}

std::string Manager::journalPath() const {
  return core::common::parentDirectory(stateFilePath_) + "/" + kJournalFileName;
}

std::pair<int, std::string> Manager::journalAt() const {
  if (folders_ && folders_->data() >= 0) return {folders_->data(), kJournalFileName};
  return {AT_FDCWD, journalPath()};
}

void Manager::noteJournal(const JournalRead& read, const std::string& unreadable) {
  const std::string path = journalPath();
  if (read.lines > 0) {
    ENGINE_LOG(info, "logic::download::Manager(%d)::State file(%s) read with the %zu later save(s) of journal(%s)",
               __LINE__, stateFilePath_.c_str(), read.lines, path.c_str());
  }
  if (read.cutShort)
    ENGINE_LOG(info, "logic::download::Manager(%d)::Journal(%s) ends in a save a stop cut short (never answered)",
               __LINE__, path.c_str());
  // A journal not read to its own end holds answered changes the list may
  // lack: it is kept as it is before a save begins it again, and said
  // (decision 361).
  const std::string damage = !unreadable.empty() ? unreadable : read.damage;
  if (damage.empty()) return;
  const auto [folder, name] = journalAt();
  std::string kept;
  std::string failure;
  if (keepDamagedFile(folder, name, path, kept, failure)) {
    if (unreadable.empty() && read.outcome == JournalRead::kStale) {
      ENGINE_LOG(warning, "logic::download::Manager(%d)::Journal(%s): %s: kept as %s, %zu save(s) before them read",
                 __LINE__, path.c_str(), damage.c_str(), kept.c_str(), read.lines);
    } else {
      ENGINE_LOG(error, "logic::download::Manager(%d)::Journal(%s) %s: kept as %s, %zu save(s) before it read",
                 __LINE__, path.c_str(), damage.c_str(), kept.c_str(), read.lines);
    }
    return;
  }
  // Not written over: this run saves the list whole.
  journalRefused_ = true;
  ENGINE_LOG(error,
             "logic::download::Manager(%d)::Journal(%s) %s: not kept (%s), so it is not written over, %zu save(s) "
             "before it read",
             __LINE__, path.c_str(), damage.c_str(), failure.c_str(), read.lines);
}

void Manager::readSavedList(const std::string& dataDirectory, const core::common::FolderPath& root,
                            std::list<std::shared_ptr<Item>>& items) {
  StateFileRead state;
  StateFileRead journal;
  items.clear();
  if (!readStateFile(AT_FDCWD, dataDirectory + "/" + kStateFileName, kStateFileName, kMaxStateFileBytes, state))
    return;
  readStateFile(AT_FDCWD, dataDirectory + "/" + kJournalFileName, kJournalFileName, 2 * kMaxStateFileBytes, journal);
  int64_t lastSaveTime = 0;
  bool whole = false;
  readStateAndJournal(state.text, journal.text, root, items, lastSaveTime, whole);
}

}  // namespace logic::download

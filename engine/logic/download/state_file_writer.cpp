#include "engine/logic/download/state_file_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zlib.h>

#include "base/whole_file.h"
#include "engine/core/common/file.h"
#include "engine/core/common/log.h"
#include "engine/json/value.h"
#include "engine/json/writer.h"
#include "engine/logic/download/state_journal.h"

namespace logic::download {

namespace {

// The priority a record's text is rendered with, found again in it: the
// members are written in order of their names, and a text's quotes are
// escaped, so it is the priority's member and no other.
constexpr int32_t kPriorityHole = std::numeric_limits<int32_t>::min();


}  // namespace

SavedRecord::SavedRecord(const Item& item) : record_(item) {
  record_.state = item.savedState();
  record_.transfer.reset();
  record_.saved.reset();
}

SavedEntry savedEntryOf(Item& item) {
  if (!item.saved || (item.unsaved && !sameSavedForm(item.saved->record(), item))) {
    item.saved = std::make_shared<const SavedRecord>(item);
  } else if (kCheckSaves && !item.unsaved && !sameSavedForm(item.saved->record(), item)) {
    // A path that changes a record without marking it: in a build with
    // checks, every save looks at every record to find it, and says it
    // where a test's log sink would hide it.
    std::fprintf(stderr, "logic::download::StateFileWriter: task id(%s) changed without its mark\n", item.id.c_str());
    std::abort();
  }
  item.unsaved = false;
  return SavedEntry{item.saved, item.priority};
}

StateFileWriter::StateFileWriter(std::string path, std::string root, Store store)
    : StateFileWriter(std::move(path), std::move(root), std::move(store), nullptr) {}

StateFileWriter::StateFileWriter(std::string path, std::string root, Store store,
                                 std::unique_ptr<StateJournal> journal)
    : path_(std::move(path)),
      root_(std::move(root)),
      store_(std::move(store)),
      journal_(std::move(journal)),
      thread_([this] { run(); }) {}

StateFileWriter::~StateFileWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void StateFileWriter::submit(uint64_t revision, int64_t saveTime, std::vector<SavedEntry> records, Done done,
                             bool journal, bool again) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Job& waiting : waiting_) {
      // The newer list stands for everything waiting; all hear how it went.
      Done older = std::move(waiting.done);
      Done newer = std::move(done);
      done = [older = std::move(older), newer = std::move(newer)](int error) {
        if (older) older(error);
        if (newer) newer(error);
      };
      again = again || waiting.again;
    }
    waiting_.clear();
    waiting_.push_back(Job{revision, saveTime, std::move(records), std::move(done), nullptr, journal, again});
  }
  wake_.notify_all();
}

void StateFileWriter::submitEntry(std::shared_ptr<const JournalEntry> entry, Done done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t revision = entry->revision;
    const int64_t saveTime = entry->saveTime;
    waiting_.push_back(Job{revision, saveTime, {}, std::move(done), std::move(entry), true, false});
  }
  wake_.notify_all();
}

int StateFileWriter::writeNow(uint64_t revision, int64_t saveTime, const std::vector<SavedEntry>& records,
                              bool journal) {
  std::lock_guard<std::mutex> file(fileMutex_);
  return writeLocked(revision, saveTime, records, true, journal);
}

void StateFileWriter::adoptJournal(size_t bytes, bool changes, bool readable) {
  std::lock_guard<std::mutex> file(fileMutex_);
  if (journal_) journal_->adopt(bytes, changes, readable);
}

void StateFileWriter::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return waiting_.empty() && !busy_; });
}

uint64_t StateFileWriter::writtenRevision() const {
  std::lock_guard<std::mutex> file(fileMutex_);
  return writtenRevision_;
}

int64_t StateFileWriter::writtenTime() const {
  std::lock_guard<std::mutex> file(fileMutex_);
  return writtenTime_;
}

void StateFileWriter::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !waiting_.empty() || quit_; });
    if (waiting_.empty()) return;
    Job job = std::move(waiting_.front());
    waiting_.pop_front();
    busy_ = true;
    lock.unlock();
    int error;
    {
      std::lock_guard<std::mutex> file(fileMutex_);
      error = job.entry ? appendLocked(*job.entry)
                        : writeLocked(job.revision, job.saveTime, job.records, job.again, job.journal);
    }
    job.entry.reset();
    // The copy goes before the manager hears: it may hand over the next.
    job.records.clear();
    job.records.shrink_to_fit();
    if (job.done) job.done(error);
    lock.lock();
    busy_ = false;
    if (waiting_.empty()) idle_.notify_all();
  }
}

int StateFileWriter::writeLocked(uint64_t revision, int64_t saveTime, const std::vector<SavedEntry>& records,
                                 bool again, bool journal) {
  // A list already on the disk (or an older one) is not written over a newer.
  if (revision < writtenRevision_ || (!again && revision == writtenRevision_)) return 0;
  renderEntries(records, root_, recordsRendered_);
  const StateText text(records, saveTime);
  lastTextBytes_.store(text.size(), std::memory_order_relaxed);
  uLong crc = ::crc32_z(0L, Z_NULL, 0);
  if (journal_) {
    // The journal's changes end with a line naming the file about to be
    // written (decision 359): whichever of the two files a kill leaves at
    // the state file's name, a start knows what of the journal it holds.
    text.write(kWritePieceBytes, [&crc](std::string_view piece) {
      crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(piece.data()), piece.size());
      return 0;
    });
    journal_->fold(text.size(), static_cast<uint32_t>(crc));
    journalReady_.store(false, std::memory_order_release);
  }
  const int error = store_(path_, text);
  if (error != 0) return error;
  writtenRevision_ = revision;
  writtenTime_ = saveTime;
  if (journal_) {
    // The changes go on in the journal after the state line naming this
    // file (or one begun again); a short list's journal is removed.
    const bool begun = journal_->follow(text.size(), static_cast<uint32_t>(crc), journal,
                                        std::max(text.size(), kJournalLeastBytes)) == 0 &&
                       journal_->open();
    journalBytes_.store(journal_->changedBytes(), std::memory_order_relaxed);
    journalEntries_.store(0, std::memory_order_relaxed);
    journalReady_.store(begun, std::memory_order_release);
  }
  return 0;
}

int StateFileWriter::appendLocked(const JournalEntry& entry) {
  // Changes a whole list written since holds are on the disk already.
  if (entry.revision <= writtenRevision_) return 0;
  if (!journal_ || !journal_->open()) return EBADF;
  std::vector<SavedEntry> records;
  records.reserve(entry.puts.size());
  for (const JournalPut& put : entry.puts) records.push_back(put.entry);
  renderEntries(records, root_, recordsRendered_);
  const int error = journal_->append(journalLine(entry));
  journalBytes_.store(journal_->changedBytes(), std::memory_order_relaxed);
  if (error != 0) {
    journalReady_.store(false, std::memory_order_release);
    return error;
  }
  journalEntries_.fetch_add(1, std::memory_order_relaxed);
  writtenRevision_ = entry.revision;
  writtenTime_ = entry.saveTime;
  return 0;
}

int StateFileWriter::storeWhole(const std::string& path, const StateText& text) {
  return storeWholeAt(AT_FDCWD, path, text);
}

int StateFileWriter::storeWholeAt(int folder, const std::string& path, const StateText& text) {
  // The one writer of whole files: a new file of its own beside the state
  // file, flushed, given the state file's owner and mode, renamed over it.
  const std::string name = folder == AT_FDCWD ? core::common::normalizePath(path) : core::common::fileName(path);
  ::base::WholeFile file(folder, name, 0644);
  if (file.error() != 0) {
    ENGINE_LOG(error, "logic::download::Manager(%d)::Open file(%s) to write failed (%u:%s)", __LINE__, path.c_str(),
               static_cast<unsigned>(file.error()), file.failure().c_str());
    return file.error();
  }
  text.write(kWritePieceBytes, [&file](std::string_view piece) { return file.write(piece); });
  if (file.error() == 0) file.commit();
  if (file.error() != 0) {
    ENGINE_LOG(error, "logic::download::Manager(%d)::Write to file(%s) failed (%u:%s)", __LINE__, path.c_str(),
               static_cast<unsigned>(file.error()), file.failure().c_str());
    return file.error();
  }
  if (!file.notice().empty() && ::base::firstTime("owner of " + path))
    ENGINE_LOG(warning, "logic::download::Manager(%d)::File(%s): %s", __LINE__, path.c_str(), file.notice().c_str());
  return 0;
}

std::string StateFileWriter::render(const std::vector<Item>& records, int64_t saveTime, const std::string& root) {
  std::vector<SavedEntry> entries;
  entries.reserve(records.size());
  for (const Item& item : records) entries.push_back(SavedEntry{std::make_shared<SavedRecord>(item), item.priority});
  std::atomic<uint64_t> rendered{0};
  renderEntries(entries, root, rendered);
  return StateText(entries, saveTime).whole();
}

void StateFileWriter::renderEntries(const std::vector<SavedEntry>& records, const std::string& root,
                                    std::atomic<uint64_t>& rendered) {
  for (const SavedEntry& entry : records) {
    const SavedRecord& saved = *entry.saved;
    if (saved.rendered_) continue;
    // Rendered as every record of a list is, the priority's value left out.
    json::Value value;
    recordJson(saved.record_, false, root, value);
    value["priority"] = kPriorityHole;
    std::string text = json::FastWriter().write(value);
    const std::string hole = std::to_string(kPriorityHole);
    saved.hole_ = text.find("\"priority\":" + hole) + std::string("\"priority\":").size();
    text.erase(saved.hole_, hole.size());
    text.shrink_to_fit();
    saved.text_ = std::move(text);
    saved.rendered_ = true;
    rendered.fetch_add(1, std::memory_order_relaxed);
  }
}

namespace {

constexpr std::string_view kTextHead = "{\"items\":[";
constexpr std::string_view kTextMiddle = "],\"lastSaveTime\":";

// A priority's digits.
std::string_view priorityText(int32_t priority, char (&digits)[16]) {
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, priority);
  (void)error;
  return std::string_view(digits, static_cast<size_t>(end - digits));
}

}  // namespace

StateText::StateText(const std::vector<SavedEntry>& records, int64_t saveTime)
    : records_(records), lastSaveTime_(json::FastWriter().write(json::Value(saveTime))) {
  size_ = kTextHead.size() + kTextMiddle.size() + lastSaveTime_.size() + 1;
  char digits[16];
  for (const SavedEntry& entry : records_)
    size_ += entry.saved->text_.size() + priorityText(entry.priority, digits).size();
  if (!records_.empty()) size_ += records_.size() - 1;
}

int StateText::write(size_t pieceBytes, const std::function<int(std::string_view piece)>& put) const {
  // Bytes are gathered into a piece, which goes out whenever it is full.
  std::string piece;
  piece.reserve(std::min(pieceBytes, size_));
  int error = 0;
  const auto add = [&](std::string_view bytes) {
    while (!bytes.empty() && error == 0) {
      const size_t taken = std::min(bytes.size(), pieceBytes - piece.size());
      piece.append(bytes.substr(0, taken));
      bytes.remove_prefix(taken);
      if (piece.size() < pieceBytes) continue;
      error = put(piece);
      piece.clear();
    }
  };
  add(kTextHead);
  char digits[16];
  for (size_t i = 0; i < records_.size() && error == 0; ++i) {
    if (i > 0) add(",");
    const SavedRecord& saved = *records_[i].saved;
    const std::string_view text = saved.text_;
    add(text.substr(0, saved.hole_));
    add(priorityText(records_[i].priority, digits));
    add(text.substr(saved.hole_));
  }
  add(kTextMiddle);
  add(lastSaveTime_);
  add("}");
  if (error == 0 && !piece.empty()) error = put(piece);
  return error;
}

void StateText::appendRecord(const SavedEntry& entry, std::string& out) {
  char digits[16];
  const SavedRecord& saved = *entry.saved;
  out.append(saved.text_, 0, saved.hole_);
  out.append(priorityText(entry.priority, digits));
  out.append(saved.text_, saved.hole_, std::string::npos);
}

std::string StateText::whole() const {
  std::string text;
  text.reserve(size_);
  write(size_ + 1, [&text](std::string_view piece) {
    text.append(piece);
    return 0;
  });
  return text;
}

}  // namespace logic::download

#include "engine/logic/download/state_file_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "base/whole_file.h"
#include "engine/core/common/file.h"
#include "engine/core/common/log.h"
#include "engine/json/value.h"
#include "engine/json/writer.h"

namespace logic::download {

StateFileWriter::StateFileWriter(std::string path, std::string root, Store store)
    : path_(std::move(path)), root_(std::move(root)), store_(std::move(store)), thread_([this] { run(); }) {}

StateFileWriter::~StateFileWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void StateFileWriter::submit(uint64_t revision, int64_t saveTime, std::vector<Item> records, Done done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_) {
      // The newer list stands for both; both hear how it went.
      Done older = std::move(waiting_->done);
      Done newer = std::move(done);
      done = [older = std::move(older), newer = std::move(newer)](int error) {
        if (older) older(error);
        if (newer) newer(error);
      };
    }
    waiting_ = Job{revision, saveTime, std::move(records), std::move(done)};
  }
  wake_.notify_all();
}

int StateFileWriter::writeNow(uint64_t revision, int64_t saveTime, const std::vector<Item>& records) {
  std::lock_guard<std::mutex> file(fileMutex_);
  return writeLocked(revision, saveTime, records, true);
}

void StateFileWriter::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return !waiting_ && !busy_; });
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
    wake_.wait(lock, [this] { return waiting_ || quit_; });
    if (!waiting_) return;
    Job job = std::move(*waiting_);
    waiting_.reset();
    busy_ = true;
    lock.unlock();
    int error;
    {
      std::lock_guard<std::mutex> file(fileMutex_);
      error = writeLocked(job.revision, job.saveTime, job.records, false);
    }
    // The copy goes before the manager hears: it may hand over the next.
    job.records.clear();
    job.records.shrink_to_fit();
    if (job.done) job.done(error);
    lock.lock();
    busy_ = false;
    if (!waiting_) idle_.notify_all();
  }
}

int StateFileWriter::writeLocked(uint64_t revision, int64_t saveTime, const std::vector<Item>& records, bool again) {
  // A list already on the disk (or an older one) is not written over a newer.
  if (revision < writtenRevision_ || (!again && revision == writtenRevision_)) return 0;
  const std::string text = render(records, saveTime, root_);
  lastTextBytes_.store(text.size(), std::memory_order_relaxed);
  const int error = store_(path_, text);
  if (error != 0) return error;
  writtenRevision_ = revision;
  writtenTime_ = saveTime;
  return 0;
}

int StateFileWriter::storeWhole(const std::string& path, const std::string& text) {
  return storeWholeAt(AT_FDCWD, path, text);
}

int StateFileWriter::storeWholeAt(int folder, const std::string& path, const std::string& text) {
  // The one writer of whole files: a new file of its own beside the state
  // file, flushed, given the state file's owner and mode, renamed over it.
  const std::string name = folder == AT_FDCWD ? core::common::normalizePath(path) : core::common::fileName(path);
  ::base::WholeFile file(folder, name, 0644);
  if (file.error() != 0) {
    ENGINE_LOG(error, "logic::download::Manager(%d)::Open file(%s) to write failed (%u:%s)", __LINE__, path.c_str(),
               static_cast<unsigned>(file.error()), file.failure().c_str());
    return file.error();
  }
  for (size_t done = 0; done < text.size() && file.error() == 0; done += kWritePieceBytes)
    file.write(std::string_view(text).substr(done, kWritePieceBytes));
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
  std::string text = "{\"items\":[";
  text.reserve(records.size() * 1024);
  appendRecordsJson(records, false, text, root);
  text += "],\"lastSaveTime\":";
  text += json::FastWriter().write(json::Value(saveTime));
  text += '}';
  return text;
}

}  // namespace logic::download

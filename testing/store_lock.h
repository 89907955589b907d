#pragma once
// Another program's hold on a store file, and a gate on the store's wait for
// it, for tests of what waits for another program's lock and what does not.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace testing_support {

// Another program's connection to a store file (a database browser, a
// backup tool): what its statements took ("BEGIN EXCLUSIVE", a read left
// open, its exclusive locking mode) stays held until it is let go, from
// any thread.
class OtherProgram {
 public:
  ~OtherProgram() { release(); }

  void hold(const std::string& path, const std::string& sql) {
    std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_EQ(db_, nullptr);
    ASSERT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }
  // What it held rolls back.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

// Holds the store's thread in its first wait for a lock (called from the
// store's busy-wait watcher) until the test's thread has done what it
// checks and answered, or 30 s went by, which means that thread waited for
// the store's. wake lets the test's loop look again.
class WaitGate {
 public:
  explicit WaitGate(std::function<void()> wake = nullptr) : wake_(std::move(wake)) {}

  void atWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (waiting_) return;
    waiting_ = true;
    if (wake_) wake_();
    timedOut_ = !changed_.wait_for(lock, std::chrono::seconds(30), [this] { return answered_; });
  }
  bool storeWaiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }
  void answer() {
    std::lock_guard<std::mutex> lock(mutex_);
    answered_ = true;
    changed_.notify_all();
  }
  bool timedOut() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timedOut_;
  }

 private:
  std::function<void()> wake_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false;
  bool answered_ = false;
  bool timedOut_ = false;
};

}  // namespace testing_support

#include "platform/store/store_look.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/store/persistent_store_coordinator.h"
#include "platform/store/store_error.h"
#include "platform/store/store_sqlite.h"

namespace platform {
namespace store_detail {
namespace {

// How long a look at a store file may go on, and what tests set of it.
struct CheckBound {
  std::mutex mutex;
  double seconds = kStoreCheckSeconds;
  int looks = -1;  // how many looks it holds for; -1: every one
};
CheckBound& checkBound() {
  static auto* bound = new CheckBound();
  return *bound;
}

// SQLite's progress handler for a look: stop once its time is up.
int cutShortWhenDue(void* due) {
  return std::chrono::steady_clock::now() >= *static_cast<std::chrono::steady_clock::time_point*>(due) ? 1 : 0;
}

// What a look at a store file found.
struct StoreLook {
  std::vector<std::string> findings;  // SQLite's words for each fault; none when the store is whole
  std::set<std::string> indexes;      // the indexes named, when every finding is one index's alone
  std::string unfinished;             // why the look did not end; its findings then tell nothing
  bool cutShort = false;              // by its bound alone
};

// The index a finding of SQLite's integrity check names, when the finding
// is that index's alone (its entries do not match its table's rows: a row
// missing from it, entries too many or repeated); empty for any other.
// Words of constant expressions: a look's end may be acted on while the
// program's static objects are destroyed at its exit (decision 381).
std::string indexOfFinding(const std::string& finding) {
  static constexpr std::string_view kMissing = " missing from index ";
  static constexpr std::string_view kMarks[] = {"wrong # of entries in index ", "non-unique entry in index "};
  if (finding.rfind("row ", 0) == 0) {
    const size_t at = finding.find(kMissing);
    if (at != std::string::npos && finding.find_first_not_of("0123456789", 4) == at) {
      return finding.substr(at + kMissing.size());
    }
  }
  for (const std::string_view mark : kMarks) {
    if (finding.rfind(mark, 0) == 0) return finding.substr(mark.size());
  }
  return "";
}

// SQLite's integrity check of the file open in db (every page, row and
// index), cut short once `seconds` went by.
StoreLook lookAt(sqlite3* db, double seconds) {
  StoreLook look;
  auto due = std::chrono::steady_clock::time_point::max();
  if (std::isfinite(seconds)) {
    due = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                 std::chrono::duration<double>(seconds));
  }
  sqlite3_progress_handler(db, 100, cutShortWhenDue, &due);
  int rc = SQLITE_OK;
  {
    Statement s(db, "PRAGMA integrity_check");
    rc = s.rc();
    const bool prepared = s.ok();
    while (prepared && (rc = s.step()) == SQLITE_ROW) {
      std::string finding = s.textColumn(0);
      if (finding == "ok") continue;
      // The page checks come as one finding of several lines.
      static constexpr std::string_view kHeading = "*** in database main ***\n";
      if (finding.rfind(kHeading, 0) == 0) finding.erase(0, kHeading.size());
      // A page that could not be read (an I/O error, memory) tells nothing
      // of the file, and hides what lies under it from the check: the look
      // cannot say.
      for (size_t from = 0; look.unfinished.empty() && from < finding.size();) {
        const size_t end = std::min(finding.find('\n', from), finding.size());
        if (!isDamage(codeOfFinding(finding.substr(from, end - from)))) {
          look.unfinished = "a page could not be read: " + finding.substr(from, end - from);
        }
        from = end + 1;
      }
      std::replace(finding.begin(), finding.end(), '\n', ';');
      look.findings.push_back(std::move(finding));
    }
  }
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  const int primary = rc & 0xff;
  if (!look.unfinished.empty()) {
    // Said as met; nothing it found stands.
  } else if (isDamage(rc)) {
    look.findings.push_back(sqlite3_errmsg(db));
  } else if (primary == SQLITE_INTERRUPT) {
    char took[32];
    std::snprintf(took, sizeof took, "%g", seconds);
    look.unfinished = std::string("it takes longer than ") + took + " s";
    look.cutShort = true;
  } else if (rc != SQLITE_DONE) {
    look.unfinished = sqlite3_errmsg(db);
  }
  for (const std::string& finding : look.findings) {
    const std::string index = indexOfFinding(finding);
    if (index.empty()) {
      look.indexes.clear();
      break;
    }
    look.indexes.insert(index);
  }
  return look;
}

// The record's text: one line, the values in the order of FileStanding.
constexpr const char* kLookedFormat =
    "looked whole: device %llu inode %llu size %lld modified %lld changed %lld\n";

std::string lookedText(const FileStanding& f) {
  char text[256];
  std::snprintf(text, sizeof text, kLookedFormat, static_cast<unsigned long long>(f.device),
                static_cast<unsigned long long>(f.inode), static_cast<long long>(f.size),
                static_cast<long long>(f.modifiedNs), static_cast<long long>(f.changedNs));
  return text;
}

// How long the close waits, at most, for the clock's step of the file's
// last change to be over: kStepWaits naps of kStepNap ns.
constexpr int kStepWaits = 100;
constexpr long kStepNap = 1'000'000;

int64_t nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The first findings of a look, as one text.
std::string summaryOf(const std::vector<std::string>& findings) {
  constexpr size_t kSaid = 3;
  std::string summary;
  for (size_t i = 0; i < findings.size() && i < kSaid; ++i) summary += (i == 0 ? "" : "; ") + findings[i];
  if (findings.size() > kSaid) summary += "; and " + std::to_string(findings.size() - kSaid) + " more";
  return summary;
}

}  // namespace

Findings lookWithoutMending(sqlite3* db) {
  StoreLook look = lookAt(db, kLookWithoutBound);
  if (look.cutShort) look.unfinished = "it was stopped";
  return Findings{look.unfinished.empty() ? std::move(look.findings) : std::vector<std::string>{}, look.unfinished};
}

// Rebuilds the indexes from their tables, inside the transaction under
// way; false with the cause in failure.
bool rebuildIndexes(sqlite3* db, const std::set<std::string>& indexes, Error* failure) {
  bool ok = true;
  for (auto it = indexes.begin(); ok && it != indexes.end(); ++it) {
    ok = execute(db, "REINDEX " + quoted(*it), StoreErrorCode::WriteFailed, failure);
  }
  return ok;
}

// The indexes' names, as one text.
std::string namesOf(const std::set<std::string>& indexes) {
  std::string names;
  for (const std::string& index : indexes) names += (names.empty() ? "" : ", ") + index;
  return names;
}

double storeCheckBound() {
  CheckBound& bound = checkBound();
  std::lock_guard<std::mutex> lock(bound.mutex);
  const double seconds = bound.seconds;
  // The tests' bound for its number of looks (each asking for the bound
  // counts as one).
  if (bound.looks > 0 && --bound.looks == 0) {
    bound.seconds = kStoreCheckSeconds;
    bound.looks = -1;
  }
  return seconds;
}

// Looks at the store file open in db for writing before it is used, and
// again when a save or a read met damage in it. Indexes that alone do not
// match their tables are rebuilt from the tables, in one transaction, said
// in one line and named in rebuilt, and the store is looked at again; the
// damage found beyond them is returned. Nothing found when the store is
// whole, when the look did not end (unfinished says why; the caller says
// it), or when the rebuild must wait (another program's lock, a full disk:
// said, the indexes named in waiting, which the next save rebuilds before
// it writes).
LookEnd lookAtStore(sqlite3* db, const std::string& path, double seconds) {
  const std::string store = "platform::PersistentStoreCoordinator: the store " + path;
  LookEnd end;
  StoreLook look = lookAt(db, seconds);
  if (!look.unfinished.empty()) {
    end.unfinished = look.unfinished;
    end.cutShort = look.cutShort;
    return end;
  }
  if (look.findings.empty()) return end;
  if (!look.indexes.empty()) {
    const std::string names = namesOf(look.indexes);
    Error failure;
    bool ok = execute(db, "BEGIN IMMEDIATE", StoreErrorCode::WriteFailed, &failure) &&
              rebuildIndexes(db, look.indexes, &failure) &&
              execute(db, "COMMIT", StoreErrorCode::WriteFailed, &failure);
    if (!ok) execute(db, "ROLLBACK", StoreErrorCode::WriteFailed, nullptr);
    const int primary = failure.userInfo["sqliteErrorCode"].intValue() & 0xff;
    if (!ok && !isStoreDamage(failure) && primary != SQLITE_CONSTRAINT) {
      logError(store + " has indexes that do not match their tables (" + summaryOf(look.findings) +
               "), which cannot be rebuilt now (" + failure.localizedDescription() +
               "): it is read as it is, and they are rebuilt before the next save is written");
      end.waiting = look.indexes;
      return end;
    }
    StoreLook again = ok ? lookAt(db, seconds) : StoreLook{{failure.localizedDescription()}, {}, "", false};
    if (again.findings.empty() || !again.unfinished.empty()) {
      logLine(store + " had indexes that did not match their tables (" + summaryOf(look.findings) + "): " +
              names + " rebuilt from the tables, every row kept" +
              (again.unfinished.empty() ? std::string() : " (not looked at again: " + again.unfinished + ")"));
      end.rebuilt.assign(look.indexes.begin(), look.indexes.end());
      return end;
    }
    look = std::move(again);
  }
  Error damage = makeStoreError(StoreErrorCode::Damaged, "its check finds " + summaryOf(look.findings));
  damage.userInfo.set("sqliteErrorCode", Value(SQLITE_CORRUPT));
  damage.userInfo.set("path", path);
  end.damage = std::move(damage);
  return end;
}

LookEnd lookToTheEnd(sqlite3* db, const std::string& path, double firstSeconds) {
  LookEnd end = lookAtStore(db, path, firstSeconds);
  if (end.cutShort) end = lookAtStore(db, path, kLookWithoutBound);
  return end;
}

std::optional<FileStanding> standingOf(const std::string& path) {
  const FileFolder folder(path);
  struct stat status {};
  if (folder.fd() < 0 || ::fstatat(folder.fd(), folder.name().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  return FileStanding{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                      static_cast<int64_t>(status.st_size), nanoseconds(status.st_mtim),
                      nanoseconds(status.st_ctim)};
}

std::string lookedRecordPath(const std::string& store) { return store + "-looked"; }

constexpr const char* kOpensSince = "opens since: ";

std::optional<int> lookedWholeAsItStands(const std::string& path, const FileStanding& now) {
  // Compared as text: a record of anything else (cut, garbage, another
  // file's) is not this one. Its second line counts the opens trusted on
  // it since the look (none: a record of before that count).
  const FileRead record = readFileReporting(lookedRecordPath(path), 4096);
  const std::string text = lookedText(now);
  if (!record.read() || record.data.compare(0, text.size(), text) != 0) return std::nullopt;
  const std::string rest = record.data.substr(text.size());
  if (rest.empty()) return 0;
  const std::string head = kOpensSince;
  if (rest.compare(0, head.size(), head) != 0 || rest.back() != '\n') return std::nullopt;
  const std::string count = rest.substr(head.size(), rest.size() - head.size() - 1);
  if (count.empty() || count.size() > 6 || count.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoi(count);
}

int64_t fileTimeStep(int64_t changedNs) {
  // A time of a file system that keeps nanoseconds is a whole multiple of
  // 10^k ns by chance once in 10^k: taken for a coarser step then, it costs
  // a wait of 10^k ns, or the record when that is longer than the close waits.
  for (const int64_t step : {int64_t{2'000'000'000}, int64_t{1'000'000'000}, int64_t{100'000'000},
                             int64_t{10'000'000}, int64_t{1'000'000}, int64_t{100'000}, int64_t{10'000},
                             int64_t{1'000}, int64_t{100}, int64_t{10}}) {
    if (changedNs % step == 0) return step;
  }
  return 1;
}

void writeLookedRecord(const std::string& path, const FileStanding& closed, int opensSince) {
  // A file's times come from a clock of coarse steps (a few ms), and a
  // file system may keep them coarser still (whole seconds): a write in
  // the step of the close's would leave the file standing the same. The
  // record is written once that step is over, with the file still
  // standing so; any write from then on gives it a later change time. A
  // step longer than the close waits leaves no record.
  const int64_t step = fileTimeStep(closed.changedNs);
  if (step > kStepWaits * kStepNap) return removeLookedRecord(path);
  for (int waited = 0;; ++waited) {
    struct timespec now {};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 || waited >= kStepWaits) return removeLookedRecord(path);
    if (nanoseconds(now) >= closed.changedNs + step) break;
    const struct timespec nap {0, kStepNap};
    ::nanosleep(&nap, nullptr);
  }
  if (standingOf(path) != closed) return removeLookedRecord(path);
  std::string unused;
  writeFileAtomically(lookedRecordPath(path), lookedText(closed) + kOpensSince + std::to_string(opensSince) + "\n",
                      &unused);
}

void removeLookedRecord(const std::string& path) {
  const FileFolder folder(lookedRecordPath(path));
  if (folder.fd() >= 0) ::unlinkat(folder.fd(), folder.name().c_str(), 0);
}

}  // namespace store_detail

double storeCheckSeconds() { return store_detail::storeCheckBound(); }

void setStoreCheckBoundForTesting(std::optional<double> seconds, int looks) {
  store_detail::CheckBound& bound = store_detail::checkBound();
  std::lock_guard<std::mutex> lock(bound.mutex);
  bound.seconds = seconds.value_or(kStoreCheckSeconds);
  bound.looks = seconds && looks > 0 ? looks : -1;
}

}  // namespace platform

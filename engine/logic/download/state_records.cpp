#include "engine/logic/download/state_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/own_file.h"
#include "base/whole_file.h"
#include "engine/core/common/clock.h"
#include "engine/core/common/file.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/json/reader.h"
#include "engine/json/value.h"
#include "engine/logic/download/curl_task.h"
#include "engine/logic/download/download_files.h"
#include "engine/logic/download/item.h"
#include "engine/logic/download/state_journal.h"
#include "engine/logic/download/transfer_rules.h"

namespace logic::download {

namespace {

// The components of a path, without empty ones and ".", as views into it.
std::vector<std::string_view> componentsOf(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  while (from <= path.size()) {
    size_t end = path.find('/', from);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(from, end - from);
    if (!part.empty() && part != ".") parts.push_back(part);
    from = end + 1;
  }
  return parts;
}

// "/<first>/.../<last>" of parts [0, end).
std::string joinedUpTo(const std::vector<std::string_view>& parts, size_t end, size_t bytes) {
  std::string text;
  text.reserve(bytes);
  for (size_t i = 0; i < end; ++i) {
    text += '/';
    text += parts[i];
  }
  return text;
}

// The records of one reading of a state file. Entries come one at a time:
// an entry without a task id, with a second record of a task id, with an
// impossible number or with a path the download directory cannot hold is
// dropped as it comes, and the list's capacity counts the records taken.
// Paths of an older list with whole paths outside the download directory
// (saved before its data directory moved here) wait until every record is
// read: their place is decided by the whole list (below), so it does not
// depend on the records' order. Then a record naming a file that an earlier
// record names (its file or its temporary file) is dropped: one file, one
// record. A record whose folders cannot be reached without a link is kept as
// it is, listed failed with the cause; a finished record whose file is
// missing reads failed.
//
// What a record costs is in proportion to its bytes, whatever its path: a
// whole path is looked at once, a place of it is copied only when it can
// be a path of the download directory (kMaxPathBytes at most), and the
// directory a place was saved in is named by its length in the path, its
// text copied only where a file shows it.
class StateRecords {
 public:
  explicit StateRecords(const core::common::FolderPath& root) : root_(root.path()), folder_(root) {
    for (const std::string_view part : componentsOf(root_)) rootParts_.emplace_back(part);
    std::string_view base = root_;
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    if (base != "/") base_ = base;
    rootBytes_ = base_.size();
  }

  // Takes one entry of the list; false once the list is full.
  bool take(json::Value& entry) {
    ++read_;
    // The task id first: what has none, or repeats one, costs no record.
    std::string id = entry.get("id").asString();
    Taken taken;
    std::string problem;
    if (id.empty()) {
      // Every add names its task; an empty id would stand for every task.
      refuse(std::string(), "no task id");
    } else if (ids_.count(id) > 0) {
      ++repeated_;  // the first record of a task id stands
    } else if (!taken.record.fromJson(entry, &problem)) {
      // A number no save of ours writes: the entry is damaged or made up,
      // and no value of it can be trusted.
      refuse(std::move(id), std::move(problem));
    } else if (std::string reason; !classify(taken, reason)) {
      // Nothing is written to, or removed from, a place outside the
      // download directory.
      refuse(taken.record.id, "file path(" + taken.record.filePath + ") refused, " + reason);
    } else {
      ids_.insert(taken.record.id);
      taken_.push_back(std::move(taken));
    }
    return taken_.size() < kListCapacity;
  }

  // Places what waited, drops the records of files listed before, marks
  // records whose folders cannot be reached and finished records without
  // their file failed, logs what was dropped (surplus: the entries after a
  // full list) and hands the records over.
  void finish(size_t surplus, std::list<std::shared_ptr<Item>>& items) {
    rankSavedDirectories();
    // Each path a kept record writes, and the task id that writes it.
    std::unordered_map<std::string, std::string> files;
    std::list<std::shared_ptr<Item>> loaded;
    size_t missing = 0;
    size_t unreachable = 0;
    for (Taken& taken : taken_) {
      Item& record = taken.record;
      if (!taken.places.empty()) placeWhole(taken);
      const auto other = files.find(record.filePath);
      const auto otherTemp = files.find(record.tempPath);
      if (other != files.end() || otherTemp != files.end()) {
        refuse(record.id, "file(" + record.filePath + ") is listed by task id(" +
                              (other != files.end() ? other->second : otherTemp->second) + ")");
        continue;
      }
      files.emplace(record.filePath, record.id);
      files.emplace(record.tempPath, record.id);
      if (std::string cause; !foldersReachableBelow(folder_, record.filePath, cause)) {
        // Kept as it is, so that a start with its folder back reads it as
        // before; nothing is looked at, written or removed through the link.
        if (++unreachable <= kLoggedStateDrops)
          ENGINE_LOG(error,
                     "logic::download::Manager(%d)::Task id(%s): the folders of its file(%s) cannot be reached (%s): "
                     "listed as failed, kept as it is",
                     __LINE__, record.id.c_str(), record.filePath.c_str(), cause.c_str());
        record.unreachable = CurlTask::errorName(CurlTask::kOpenFileFailed) + ": " + cause;
      } else if (record.state == Item::kFinished && !presentBelow(folder_, record.filePath)) {
        // Listed with its cause, to be fetched again or removed.
        if (++missing <= kLoggedStateDrops)
          ENGINE_LOG(error,
                     "logic::download::Manager(%d)::Task id(%s) is finished but its file(%s) is missing: listed as "
                     "failed",
                     __LINE__, record.id.c_str(), record.filePath.c_str());
        record.state = Item::kFailed;
        record.errorCode = CurlTask::kFileRemoved;
        record.errorDetails = CurlTask::errorName(CurlTask::kFileRemoved);
      }
      loaded.push_back(std::make_shared<Item>(std::move(record)));
    }
    taken_.clear();
    for (const auto& [id, refusal] : refusals_)
      ENGINE_LOG(error, "logic::download::Manager(%d)::Drop task id(%s) from the state file: %s", __LINE__,
                 id.c_str(), refusal.c_str());
    if (missing > kLoggedStateDrops)
      ENGINE_LOG(error,
                 "logic::download::Manager(%d)::%zu finished task(s) of the state file miss their file: listed as "
                 "failed",
                 __LINE__, missing);
    if (unreachable > kLoggedStateDrops)
      ENGINE_LOG(error,
                 "logic::download::Manager(%d)::%zu task(s) of the state file cannot reach their folders: listed as "
                 "failed, kept as they are",
                 __LINE__, unreachable);
    const size_t dropped = refused_ + repeated_ + surplus;
    if (dropped > 0)
      ENGINE_LOG(error,
                 "logic::download::Manager(%d)::Dropped %zu of %zu record(s) of the state file: %zu refused, %zu "
                 "repeating a task id listed before, %zu beyond the list's capacity of %zu",
                 __LINE__, dropped, read_ + surplus, refused_, repeated_, surplus, kListCapacity);
    items.splice(items.end(), loaded);
  }

 private:
  // A record taken, and, for a whole path outside the download directory,
  // the places it may have below it: one for each time the download
  // directory's name comes in the path, each standing for the directory the
  // path was saved in, "/<first component>/.../<that name>", of savedInBytes
  // bytes; the place below it is the path's components from first on.
  struct Place {
    size_t savedInBytes;
    size_t first;
  };
  struct Taken {
    Item record;
    std::vector<Place> places;
  };

  void refuse(std::string id, std::string why) {
    if (++refused_ <= kLoggedStateDrops) refusals_.emplace_back(std::move(id), std::move(why));
  }

  // A path the download directory holds is placed at once; a whole path of
  // an older list outside it waits with the places it may have, each whose
  // file or temporary file is here counting for the directory it stands
  // for. False (with the reason) when the path has no place. A path whose
  // only places have a link among their folders takes the first of them
  // (and is listed failed, kept as it is).
  bool classify(Taken& taken, std::string& reason) {
    Item& record = taken.record;
    std::string path = record.filePath;
    core::common::replaceAll(path, "\\", "/");
    const std::vector<std::string_view> parts = componentsOf(path);
    const bool belowRoot = parts.size() > rootParts_.size() &&
                           std::equal(rootParts_.begin(), rootParts_.end(), parts.begin());
    if (!path.empty() && path.front() == '/' && !belowRoot && !rootParts_.empty()) {
      // Only places the download directory can hold count: what is refused
      // is refused now, before it takes a room of the list. A place is
      // judged by what its components hold and by the folders it reaches,
      // without a copy; the first refusal's reason is told.
      size_t refusedFrom = std::string::npos;
      size_t unreachableFrom = std::string::npos;
      // The last component no place may hold (control bytes, "..", a name
      // too long): a place that holds it is refused.
      size_t lastBad = 0;
      bool anyBad = false;
      for (size_t i = 0; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        if (part == ".." || part.size() > kMaxFileNameBytes || hasControlBytes(part)) {
          lastBad = i;
          anyBad = true;
        }
      }
      // The bytes a place adds to the download directory's path ("/<part>"
      // for each of its components), and those of the directory it was
      // saved in.
      size_t below = 0;
      for (const std::string_view part : parts) below += 1 + part.size();
      size_t savedIn = 0;
      for (size_t i = 0; i + 1 < parts.size(); ++i) {
        below -= 1 + parts[i].size();
        savedIn += 1 + parts[i].size();
        if (parts[i] != rootParts_.back()) continue;
        const size_t first = i + 1;
        const bool placeable = !(anyBad && lastBad >= first) && rootBytes_ + below <= kMaxPathBytes;
        const Folders folders = placeable ? foldersOf(parts, first) : Folders::kNotOwn;
        if (folders == Folders::kNotOwn) {
          if (placeable && unreachableFrom == std::string::npos) unreachableFrom = first;
          if (refusedFrom == std::string::npos) refusedFrom = first;
          continue;
        }
        // A file can be there only when every folder of its place is.
        if (folders == Folders::kThere) {
          const std::string placed = placedAt(parts, first);
          if (presentBelow(folder_, placed) || presentBelow(folder_, tempPathBeside(placed, record.tempPath)))
            ++shown_[joinedUpTo(parts, first, savedIn)];
        }
        taken.places.push_back({savedIn, first});
      }
      if (!taken.places.empty()) return true;
      if (unreachableFrom != std::string::npos) {
        record.filePath = placedAt(parts, unreachableFrom);
        record.tempPath = tempPathBeside(record.filePath, record.tempPath);
        return true;
      }
      if (refusedFrom != std::string::npos) {
        // The reason of the first place refused.
        const size_t from = static_cast<size_t>(parts[refusedFrom].data() - path.data());
        std::string confined;
        confineDownloadPath(root_, path.substr(from), confined, reason);
        return false;
      }
    }
    return confine(record, path, reason);
  }

  // What the folders of a place (the components of parts from first on,
  // below the download directory) are, from the top: one of them is not a
  // directory of its own, one is missing (nothing is below it), or all are
  // there.
  enum class Folders { kNotOwn, kMissing, kThere };
  Folders foldersOf(const std::vector<std::string_view>& parts, size_t first) {
    std::string folder = base_;
    for (size_t j = first; j + 1 < parts.size(); ++j) {
      folder += '/';
      folder += parts[j];
      const Folders kind = folderKind(folder);
      if (kind != Folders::kThere) return kind;
    }
    return Folders::kThere;
  }
  // lstat of a folder, remembered for the rest of the reading: the places
  // of older paths look at the same few folders again and again.
  Folders folderKind(const std::string& folder) {
    const auto known = folders_.find(folder);
    if (known != folders_.end()) return known->second;
    struct stat status;
    Folders kind = Folders::kThere;
    if (::lstat(folder.c_str(), &status) != 0) {
      kind = Folders::kMissing;
    } else if (S_ISLNK(status.st_mode) || !S_ISDIR(status.st_mode)) {
      kind = Folders::kNotOwn;
    }
    if (folders_.size() >= kRememberedFolders) folders_.clear();
    folders_.emplace(folder, kind);
    return kind;
  }

  // The path below the download directory of a place that its checks
  // took: the path's components from first on, as placeDownloadPath
  // writes them.
  std::string placedAt(const std::vector<std::string_view>& parts, size_t first) const {
    std::string placed = base_;
    for (size_t j = first; j < parts.size(); ++j) {
      placed += '/';
      placed += parts[j];
    }
    return placed;
  }

  // The record's paths at place (its folders are looked at once every
  // record is placed).
  bool confine(Item& record, const std::string& place, std::string& reason) {
    std::string placed;
    if (!placeDownloadPath(root_, place, placed, reason)) return false;
    record.filePath = placed;
    record.tempPath = tempPathBeside(placed, record.tempPath);
    return true;
  }

  // The directories older paths were saved in, those that more records'
  // files show first, the shorter first among equals; each directory's rank
  // is found by its length.
  void rankSavedDirectories() {
    std::vector<std::pair<std::string, size_t>> shown(shown_.begin(), shown_.end());
    shown_.clear();
    std::sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
      return a.first < b.first;
    });
    ranking_.clear();
    for (auto& [directory, count] : shown) {
      rankOfLength_[directory.size()].push_back(ranking_.size());
      ranking_.push_back(std::move(directory));
    }
  }

  // A whole path of an older list is read below the directory it was saved
  // in: the one that the files of the whole list show most among those its
  // path may have, else (none shows any) its first.
  void placeWhole(Taken& taken) {
    Item& record = taken.record;
    std::string path = record.filePath;
    core::common::replaceAll(path, "\\", "/");
    const std::vector<std::string_view> parts = componentsOf(path);
    const Place* chosen = &taken.places.front();
    if (!ranking_.empty()) {
      // The path's saved-in directories as the ranking names them, made
      // when one of them has the length of a ranked directory.
      std::string whole;
      size_t best = ranking_.size();
      for (const Place& place : taken.places) {
        const auto ranks = rankOfLength_.find(place.savedInBytes);
        if (ranks == rankOfLength_.end()) continue;
        if (whole.empty()) whole = joinedUpTo(parts, parts.size(), path.size() + 1);
        for (const size_t rank : ranks->second) {
          if (rank >= best || whole.compare(0, place.savedInBytes, ranking_[rank]) != 0) continue;
          best = rank;
          chosen = &place;
        }
      }
    }
    record.filePath = placedAt(parts, chosen->first);
    record.tempPath = tempPathBeside(record.filePath, record.tempPath);
  }

  static constexpr size_t kRememberedFolders = 1024;

  const std::string root_;
  // The download directory as the manager holds it, to look for files in.
  const core::common::FolderPath folder_;
  std::vector<std::string> rootParts_;
  // The download directory's path as paths below it begin ("" for "/"),
  // and its bytes.
  std::string base_;
  size_t rootBytes_ = 0;
  std::unordered_map<std::string, Folders> folders_;
  std::vector<Taken> taken_;
  std::unordered_set<std::string> ids_;
  // Saved-in directories and the records whose files they show; then in
  // their order, and the ranks of each length.
  std::unordered_map<std::string, size_t> shown_;
  std::vector<std::string> ranking_;
  std::unordered_map<size_t, std::vector<size_t>> rankOfLength_;
  // Task id and reason of the first records refused.
  std::vector<std::pair<std::string, std::string>> refusals_;
  size_t read_ = 0;
  size_t refused_ = 0;
  size_t repeated_ = 0;
};

// Whether what follows a value at stop ends an entry of the list: a comma, the
// array's end or the end of the text (a file cut right after a record).
bool endsEntry(const char* stop, const char* end) {
  while (stop != end && (*stop == ' ' || *stop == '\t' || *stop == '\n' || *stop == '\r')) ++stop;
  return stop == end || *stop == ',' || *stop == ']';
}

// Finds the whole records of a state file that is not whole JSON: every
// object of plain values that begins with "{\"" and is followed by a comma,
// "]" or the end of the text is an entry, in order; whatever lies between
// entries is skipped (outside counts its bytes). Entries go to take until
// it returns false; the ones after that are counted in surplus.
void salvageEntries(const std::string& text, const json::Reader::EntryHandler& take, size_t& outside,
                    size_t& surplus) {
  json::Reader reader;
  const char* at = text.data();
  const char* const end = at + text.size();
  const char* gapFrom = at;
  bool wanted = true;
  outside = 0;
  surplus = 0;
  while (at != end) {
    const char* brace = static_cast<const char*>(std::memchr(at, '{', static_cast<size_t>(end - at)));
    if (brace == nullptr) break;
    json::Value entry;
    const char* stop = nullptr;
    if (brace + 1 != end && brace[1] == '"' && reader.parsePrefix(brace, end, entry, stop, 1) &&
        endsEntry(stop, end)) {
      outside += static_cast<size_t>(brace - gapFrom);
      if (wanted) {
        wanted = take(entry);
      } else {
        ++surplus;
      }
      at = gapFrom = stop;
    } else {
      at = brace + 1;
    }
  }
  outside += static_cast<size_t>(end - gapFrom);
}

}  // namespace

bool readStateRecords(const std::string& text, const core::common::FolderPath& root,
                      std::list<std::shared_ptr<Item>>& items, int64_t& lastSaveTime, size_t* outside) {
  // The records are read one at a time, until the list holds kListCapacity of
  // them: no save of ours writes more. What is dropped is counted, with a
  // line for the first few, so a file of millions made up by hand costs what
  // a full list costs; the entries after a full list are checked as JSON,
  // counted and dropped.
  {
    StateRecords records(root);
    json::Reader reader;
    json::Value state;
    const json::Reader::EntryHandler take = [&](json::Value& entry) { return records.take(entry); };
    if (reader.parseEntries(text.data(), text.data() + text.size(), state, "items", take) &&
        state.type() == json::objectValue) {
      const json::Value& saved = state.get("lastSaveTime");
      if (!readWholeNumber(saved, lastSaveTime) || lastSaveTime < 0 ||
          lastSaveTime > Item::kLatestTimeSeconds * core::common::kMicrosPerSecond) {
        ENGINE_LOG(warning, "logic::download::Manager(%d)::Ignore lastSaveTime(%s) of the state file", __LINE__,
                   saved.asString().c_str());
        lastSaveTime = 0;
      }
      records.finish(reader.skippedEntries(), items);
      if (outside != nullptr) *outside = 0;
      return true;
    }
  }
  // Not whole: the records that are whole are read from among the damage,
  // as the same checks take them; the save time is not known.
  StateRecords records(root);
  size_t skipped = 0;
  size_t surplus = 0;
  salvageEntries(text, [&](json::Value& entry) { return records.take(entry); }, skipped, surplus);
  records.finish(surplus, items);
  lastSaveTime = 0;
  if (outside != nullptr) *outside = skipped;
  return false;
}

JournalRead readStateAndJournal(const std::string& text, const std::string& journal,
                                const core::common::FolderPath& root, std::list<std::shared_ptr<Item>>& items,
                                int64_t& lastSaveTime, bool& whole, size_t* outside) {
  // The state file's entries by task id first (a list no save of ours
  // writes longer than kListCapacity is not followed further), then the
  // journal's lines on them.
  JournalOrder order;
  size_t index = 0;
  json::Value state;
  bool read = false;
  // A journal of its first line alone (what a stop leaves) changes nothing:
  // the state file is read once, as without one.
  const size_t header = journal.find('\n');
  const bool lines = header != std::string::npos && header + 1 < journal.size();
  if (!lines) {
    int64_t none = 0;
    const JournalRead changes = readJournal(text, journal, order, none);
    whole = !text.empty() && readStateRecords(text, root, items, lastSaveTime, outside);
    return changes;
  }
  if (!text.empty()) {
    json::Reader reader;
    read = reader.parseEntries(text.data(), text.data() + text.size(), state, "items",
                               [&](json::Value& entry) {
                                 const json::Value& id = entry.get("id");
                                 order.addEntry(id.type() == json::stringValue ? id.asString() : std::string(),
                                                index++);
                                 return index < 2 * kListCapacity;
                               }) &&
           state.type() == json::objectValue;
  }
  int64_t journalTime = 0;
  const JournalRead changes = read ? readJournal(text, journal, order, journalTime) : JournalRead();
  if (changes.lines == 0) {
    whole = !text.empty() && readStateRecords(text, root, items, lastSaveTime, outside);
    return changes;
  }
  // The entries again, each taken at its place among the records the lines
  // wrote.
  StateRecords records(root);
  auto place = order.places().begin();
  const auto end = order.places().end();
  bool full = false;
  const auto takeWritten = [&] {
    for (; !full && place != end && place->record; ++place) {
      json::Value entry = *place->record;
      if (place->priority >= 0) entry["priority"] = place->priority;
      full = !records.take(entry);
    }
  };
  json::Reader reader;
  index = 0;
  reader.parseEntries(text.data(), text.data() + text.size(), state, "items", [&](json::Value& entry) {
    takeWritten();
    if (!full && place != end && !place->record && place->entry == index) {
      if (place->priority >= 0) entry["priority"] = place->priority;
      full = !records.take(entry);
      ++place;
    }
    ++index;
    return !full;
  });
  takeWritten();
  records.finish(0, items);
  lastSaveTime = journalTime;
  whole = true;
  if (outside != nullptr) *outside = 0;
  return changes;
}

bool readStateFile(int folder, const std::string& name, const std::string& path, size_t most, StateFileRead& read) {
  read = StateFileRead();
  struct stat status;
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return false;
  core::common::File file;
  // Read only when it is a regular file. What is not is kept where it is
  // (and so not written over) as a file that cannot be read.
  if (!file.openAt(folder, name, core::common::File::Read | core::common::File::Binary, &read.unreadable)) {
    if (read.unreadable.empty()) read.unreadable = std::strerror(errno);
    return true;
  }
  // Room for the whole file at once: a full list of long records is tens of
  // megabytes, which growing by pieces would copy again and again.
  std::string& text = read.text;
  const int64_t size = file.size();
  if (size > 0) text.reserve(static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(most) + 1)));
  errno = 0;
  file.readAll(text, most + 1);
  const int error = errno;
  read.complete = !std::ferror(file.stream()) && text.size() <= most;
  if (std::ferror(file.stream())) read.unreadable = std::strerror(error != 0 ? error : EIO);
  if (text.size() > most) text.resize(most);
  file.close();
  if (text.empty() && read.unreadable.empty()) {
    // Nothing to lose: an empty file is as good as none.
    ENGINE_LOG(info, "logic::download::Manager(%d)::Read from file(%s) failed (%u:%s)", __LINE__, path.c_str(),
               static_cast<unsigned>(error), std::strerror(error));
    return false;
  }
  return true;
}

bool keepDamagedFile(int folder, const std::string& name, const std::string& path, std::string& kept,
                     std::string& failure) {
  kept.clear();
  failure.clear();
  struct stat status;
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone meanwhile: nothing is left to write over.
    if (errno == ENOENT) return true;
    failure = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    failure = "not a regular file";
    return false;
  }
  // "<name>-damaged-<UTC time>.json" beside the state file, numbered when
  // taken ("-2", "-3"...); a second link to the file where the file system
  // has them, else a copy (removed again when it fails).
  const std::time_t now =
      static_cast<std::time_t>(core::common::getSystemTimeMicros() / core::common::kMicrosPerSecond);
  const std::string directory = core::common::parentDirectory(path);
  const auto damaged = [&](int number) {
    const std::string aside = ::base::damagedName(core::common::fileName(path), now, number);
    return directory.empty() ? aside : directory + "/" + aside;
  };
  // Names beside the state file, in the folder it is reached from.
  const auto at = [folder](const std::string& beside) {
    return folder == AT_FDCWD ? beside : core::common::fileName(beside);
  };
  const auto freeName = [&]() {
    for (int number = 1; number <= 100; ++number) {
      struct stat st;
      if (::fstatat(folder, at(damaged(number)).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        return damaged(number);
    }
    return std::string();
  };
  for (int tries = 0; tries < 8; ++tries) {
    const std::string free = freeName();
    if (free.empty()) break;
    if (::linkat(folder, name.c_str(), folder, at(free).c_str(), 0) == 0) {
      kept = free;
      return true;
    }
    if (errno == EEXIST) continue;
    // Both as the engine's own files: the state file read only when it is a
    // regular file, the copy made only where nothing is (a copy that fails
    // half way is removed).
    if (::base::copyOwnFileAt(folder, name, folder, at(free), false, failure)) {
      kept = free;
      failure.clear();
      return true;
    }
    if (errno == EEXIST) continue;
    return false;
  }
  failure = "no free name";
  return false;
}

namespace {

// The file at a name below the download directory: what is there (lstat),
// and its digest, read once and only when asked.
class LookedAt {
 public:
  LookedAt(const core::common::FolderPath& root, const std::string& path) : root_(root), path_(path) {
    std::string failure;
    if (statBelow(root, path, status_, failure)) {
      regular_ = S_ISREG(status_.st_mode);
    } else {
      gone_ = errno == ENOENT;
    }
  }
  // A regular file is there; nothing is there (not: it could not be looked at).
  bool regular() const { return regular_; }
  bool gone() const { return gone_; }
  const struct stat& status() const { return status_; }
  const std::string& digest() {
    if (!digestRead_) digest_ = digestBelow(root_, path_, status_);
    digestRead_ = true;
    return digest_;
  }
  std::function<std::string()> digestOf() {
    return [this] { return digest(); };
  }

 private:
  const core::common::FolderPath& root_;
  const std::string& path_;
  struct stat status_ {};
  bool regular_ = false;
  bool gone_ = false;
  bool digestRead_ = false;
  std::string digest_;
};

// Whether the file looked at shows what a finished record of an older list
// (no mark, no digest) can tell of its download: the download's length, and
// a last write no later than its finish (times in seconds: the finish's
// second holds it).
bool writtenBeforeFinish(const Item& record, const struct stat& status) {
  return rules::olderRecordTakes(record.size > 0 && static_cast<int64_t>(status.st_size) == record.size,
                                 static_cast<int64_t>(status.st_mtim.tv_sec),
                                 std::max(record.transferCompletedTime, record.finishedTime));
}

}  // namespace

bool placedFileToCheck(const core::common::FolderPath& root, const Item& record, PlacedCheck& check) {
  // The finished file, or a whole download kept beside a file that took
  // its name (held as its temporary file under a numbered name).
  if (record.state == Item::kFinished) {
    check.path = record.filePath;
  } else if (!record.tempPath.empty() && !isPartialPath(record.tempPath, record.filePath)) {
    check.path = record.tempPath;
  } else {
    return false;
  }
  std::string failure;
  if (!statBelow(root, check.path, check.status, failure) || !S_ISREG(check.status.st_mode)) return false;
  if (!record.placed.empty() && Item::placedMark(check.status) == record.placed) return record.placedDigest.empty();
  if (!record.placedDigest.empty()) return true;
  return record.placed.empty() && record.state == Item::kFinished && writtenBeforeFinish(record, check.status);
}

bool takePlacedFile(Item& record, const PlacedCheck& check, const std::function<std::string()>& digest) {
  // Read once, however often asked.
  std::optional<std::string> read;
  const auto bytes = [&]() -> const std::string& {
    if (!read) read = digest();
    return *read;
  };
  std::string remark;
  if (record.ownsFile(check.path, check.status, bytes, &remark)) {
    const bool remarked = !remark.empty();
    if (remarked) record.placed = remark;
    if (!record.placedDigest.empty()) {
      record.unsaved = record.unsaved || remarked;
      return remarked;
    }
    record.placedDigest = bytes();
    record.unsaved = true;
    return remarked || !record.placedDigest.empty();
  }
  if (record.state != Item::kFinished || !record.placed.empty() || !record.placedDigest.empty() ||
      !writtenBeforeFinish(record, check.status) || bytes().empty())
    return false;
  record.placed = Item::placedMark(check.status);
  record.placedDigest = bytes();
  record.unsaved = true;
  return true;
}

bool checkPlacedFile(const core::common::FolderPath& root, Item& record) {
  PlacedCheck check;
  return placedFileToCheck(root, record, check) &&
         takePlacedFile(record, check, [&] { return digestBelow(root, check.path, check.status); });
}

bool finishedBeforeAKill(const core::common::FolderPath& root, Item& record) {
  if (record.state == Item::kFinished) return false;
  // Its temporary file was moved to the name: nothing is left there.
  if (record.tempPath.empty() || !LookedAt(root, record.tempPath).gone()) return false;
  // The transfer wrote the mark and digest beside the partial file before
  // it moved it: the list saved since, or that file, holds them.
  Item placed = record;
  ValidatorFile beside;
  if (placed.placed.empty() && placed.placedDigest.empty() &&
      readValidatorFileBelow(root, validatorPathOf(record.tempPath), beside)) {
    placed.placed = beside.placed;
    placed.placedDigest = beside.placedDigest;
  }
  if (placed.placed.empty() && placed.placedDigest.empty()) return false;
  LookedAt look(root, record.filePath);
  std::string remark;
  if (!look.regular() || !placed.ownsFile(record.filePath, look.status(), look.digestOf(), &remark)) return false;
  record.unsaved = true;
  record.placed = placed.placed;
  record.placedDigest = placed.placedDigest;
  if (!remark.empty()) record.placed = remark;
  if (record.placedDigest.empty()) record.placedDigest = look.digest();
  const int64_t written = static_cast<int64_t>(look.status().st_mtim.tv_sec);
  record.state = Item::kFinished;
  record.errorCode = 0;
  record.errorDetails.clear();
  record.networkFailed = false;
  record.size = record.finishedSize = static_cast<int64_t>(look.status().st_size);
  record.progress = 100;
  record.downloadRate = record.downloadRateLastest = 0;
  if (record.transferCompletedTime == 0) record.transferCompletedTime = written;
  if (record.finishedTime == 0) record.finishedTime = written;
  ENGINE_LOG(info,
             "logic::download::Manager(%d)::Task id(%s) had placed its file(%s) when the engine last ended: listed "
             "finished",
             __LINE__, record.id.c_str(), record.filePath.c_str());
  return true;
}

}  // namespace logic::download

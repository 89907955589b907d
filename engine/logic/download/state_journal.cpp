#include "engine/logic/download/state_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/whole_file.h"
#include "engine/core/common/clock.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/json/reader.h"
#include "engine/json/value.h"
#include "engine/json/writer.h"
#include "engine/logic/download/item.h"

namespace logic::download {

namespace {

std::string quoted(const std::string& text) { return json::FastWriter().write(json::Value(text)); }

// A whole number that is there (readWholeNumber takes a missing one for 0).
bool numberOf(const json::Value& value, int64_t& out) {
  return value.type() != json::nullValue && readWholeNumber(value, out);
}

}  // namespace

std::string journalHeader(size_t bytes, uint32_t crc) {
  return core::common::format("{\"journal\":1,\"state\":{\"bytes\":%zu,\"crc32\":%u}}\n", bytes,
                              static_cast<unsigned>(crc));
}

std::string journalLine(const JournalEntry& entry) {
  // Made in one piece of memory: the writer's thread keeps the records'
  // texts for good, and a line grown step by step between them would leave
  // its steps' holes.
  size_t bytes = 128;
  for (const std::string& id : entry.deleted) bytes += id.size() * 6 + 3;
  for (const JournalPut& put : entry.puts)
    bytes += StateText::recordBytes(put.entry) + (put.after ? put.after->size() * 6 : 0) + 32;
  std::string line;
  line.reserve(bytes);
  line = "{\"deleted\":[";
  for (size_t i = 0; i < entry.deleted.size(); ++i) {
    if (i > 0) line += ',';
    line += quoted(entry.deleted[i]);
  }
  line += "],\"lastSaveTime\":" + std::to_string(entry.saveTime) + ",\"put\":[";
  for (size_t i = 0; i < entry.puts.size(); ++i) {
    const JournalPut& put = entry.puts[i];
    if (i > 0) line += ',';
    line += '{';
    if (put.after) line += "\"after\":" + (put.after->empty() ? std::string("null") : quoted(*put.after)) + ",";
    line += "\"record\":";
    StateText::appendRecord(put.entry, line);
    line += '}';
  }
  line += "],";
  if (entry.renumbered) line += "\"renumbered\":true,";
  line += "\"revision\":" + std::to_string(entry.revision) + "}\n";
  return line;
}

StateJournal::StateJournal(std::function<int()> folder, std::string name, std::string path, std::string stateName)
    : folder_(std::move(folder)), name_(std::move(name)), path_(std::move(path)), stateName_(std::move(stateName)) {}

int StateJournal::begin(std::string_view header) {
  close();
  ::base::WholeFile file(folder_(), name_, 0644);
  if (file.error() == 0) file.write(header);
  // The descriptor stays open past the new file's rename: the journal is
  // appended to through it.
  ::base::Descriptor kept(file.error() == 0 ? ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0) : -1);
  if (file.error() == 0 && kept.get() < 0) return errno;
  if (file.error() == 0) file.commit();
  // The state file just written, which the journal follows while it is
  // the one at its name.
  struct stat state {};
  if (file.error() == 0 && ::fstatat(folder_(), stateName_.c_str(), &state, AT_SYMLINK_NOFOLLOW) != 0) {
    ENGINE_LOG(error, "logic::download::Manager(%d)::Begin journal(%s) failed: its state file is gone (%s)", __LINE__,
               path_.c_str(), std::strerror(errno));
    return ENOENT;
  }
  if (file.error() != 0) {
    // Said once for each cause: every save of the list whole tries again.
    if (::base::firstTime("journal " + path_ + " " + std::to_string(file.error())))
      ENGINE_LOG(error, "logic::download::Manager(%d)::Begin journal(%s) failed (%u:%s): the list is written whole",
                 __LINE__, path_.c_str(), static_cast<unsigned>(file.error()), file.failure().c_str());
    return file.error();
  }
  fd_ = std::move(kept);
  bytes_ = header.size();
  stateDevice_ = state.st_dev;
  stateInode_ = state.st_ino;
  return 0;
}

std::string StateJournal::moved() const {
  struct stat own {};
  if (::fstat(fd_.get(), &own) != 0) return std::string("cannot be looked at (") + std::strerror(errno) + ")";
  if (own.st_nlink == 0) return "has no name";
  if (own.st_nlink != 1) return "has another name";
  if (own.st_size != static_cast<off_t>(bytes_)) return "was written by another program";
  const int folder = folder_();
  struct stat named {};
  if (::fstatat(folder, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != own.st_dev ||
      named.st_ino != own.st_ino)
    return "was moved";
  struct stat state {};
  if (::fstatat(folder, stateName_.c_str(), &state, AT_SYMLINK_NOFOLLOW) != 0 || state.st_dev != stateDevice_ ||
      state.st_ino != stateInode_)
    return "lost its state file";
  return std::string();
}

int StateJournal::append(std::string_view line) {
  if (!open()) return EBADF;
  // A journal with a second name (a backup made of links) is not this
  // list's alone: what is appended would change the other name's list too.
  // One removed or moved to another name reaches no reader, and neither
  // does one whose state file was removed, moved or replaced: a start reads
  // the file at the state file's name, and a journal only beside the file it
  // follows. One another program cut short or wrote to no longer holds the
  // lines before (a line after them would follow nothing a start reads).
  // The list is written whole instead, and a journal of its own begun.
  if (const std::string why = moved(); !why.empty()) {
    ENGINE_LOG(info, "logic::download::Manager(%d)::Journal(%s) %s: the list is written whole", __LINE__,
               path_.c_str(), why.c_str());
    close();
    return ESTALE;
  }
  int error = 0;
  if (::lseek(fd_.get(), static_cast<off_t>(bytes_), SEEK_SET) < 0) error = errno;
  if (error == 0) error = ::base::writeAll(fd_.get(), line.data(), line.size());
  if (error == 0) error = ::base::stepFault(::base::Step::kAppend, name_);
  if (error == 0 && ::fdatasync(fd_.get()) != 0) error = errno;
  if (error == 0) {
    bytes_ += line.size();
    return 0;
  }
  // What went in of the line is cut off, so no later line follows a part
  // of one; the next save writes the list whole and begins again.
  if (::ftruncate(fd_.get(), static_cast<off_t>(bytes_)) == 0) (void)::fdatasync(fd_.get());
  close();
  ENGINE_LOG(error, "logic::download::Manager(%d)::Append to journal(%s) failed (%u:%s)", __LINE__, path_.c_str(),
             static_cast<unsigned>(error), std::strerror(error));
  return error;
}

void JournalOrder::addEntry(const std::string& id, size_t index) {
  places_.push_back(Place{id, index, nullptr});
  if (!id.empty()) byId_.emplace(id, std::prev(places_.end()));
}

bool JournalOrder::remove(const std::string& id) {
  const auto found = byId_.find(id);
  // A record added and deleted between two saves was never written.
  if (found == byId_.end()) return true;
  places_.erase(found->second);
  byId_.erase(found);
  return true;
}

bool JournalOrder::put(const std::string& id, const std::optional<std::string>& after,
                       std::shared_ptr<json::Value> record) {
  if (id.empty()) return false;
  const auto found = byId_.find(id);
  if (!after) {
    if (found == byId_.end()) return false;
    found->second->record = std::move(record);
    found->second->priority = -1;
    return true;
  }
  auto at = places_.begin();
  if (!after->empty()) {
    const auto before = byId_.find(*after);
    if (before == byId_.end() || *after == id) return false;
    at = std::next(before->second);
  }
  if (found != byId_.end()) {
    if (found->second == at) {
      ++at;
    }
    places_.erase(found->second);
    byId_.erase(found);
  }
  const auto placed = places_.insert(at, Place{id, 0, std::move(record)});
  byId_.emplace(id, placed);
  return true;
}

void JournalOrder::renumber() {
  int32_t priority = 0;
  for (Place& place : places_) place.priority = ++priority;
}

std::vector<std::string> JournalOrder::ids() const {
  std::vector<std::string> ids;
  ids.reserve(places_.size());
  for (const Place& place : places_) ids.push_back(place.id);
  return ids;
}

namespace {

// Reads one line's changes into order: what is wrong with it, empty when
// nothing is.
std::string applyLine(std::string_view text, JournalOrder& order, int64_t& saveTime) {
  json::Value line;
  if (!json::Reader().parse(text.data(), text.data() + text.size(), line) || line.type() != json::objectValue)
    return "not JSON";
  const json::Value& deleted = line.get("deleted");
  const json::Value& puts = line.get("put");
  const json::Value& time = line.get("lastSaveTime");
  int64_t when = 0;
  if (deleted.type() != json::arrayValue || puts.type() != json::arrayValue || !numberOf(time, when) ||
      when < 0 || when > Item::kLatestTimeSeconds * core::common::kMicrosPerSecond)
    return "not a save's changes";
  for (const json::Value& id : deleted) {
    if (id.type() != json::stringValue) return "a deleted task id that is not text";
    order.remove(id.asString());
  }
  for (const json::Value& put : puts) {
    if (put.type() != json::objectValue || put.get("record").type() != json::objectValue)
      return "a record that is not an object";
    const json::Value& id = put.get("record").get("id");
    if (id.type() != json::stringValue) return "a record without a task id";
    std::optional<std::string> after;
    if (put.isMember("after")) {
      const json::Value& before = put.get("after");
      if (before.isNull()) {
        after = std::string();
      } else if (before.type() == json::stringValue && !before.asString().empty()) {
        after = before.asString();
      } else {
        return "a place that is not a task id";
      }
    }
    if (!order.put(id.asString(), after, std::make_shared<json::Value>(put.get("record"))))
      return "task id(" + id.asString() + ") placed by a record the list does not hold";
  }
  if (line.get("renumbered").type() == json::booleanValue && line.get("renumbered").asBool()) order.renumber();
  saveTime = when;
  return std::string();
}

}  // namespace

JournalRead readJournal(const std::string& state, const std::string& journal, JournalOrder& order,
                        int64_t& lastSaveTime) {
  JournalRead read;
  size_t at = journal.find('\n');
  if (journal.empty()) return read;
  if (at == std::string::npos) {
    // A header a kill cut short follows no state file.
    read.outcome = JournalRead::kStale;
    return read;
  }
  json::Value header;
  int64_t bytes = -1;
  int64_t crc = -1;
  if (!json::Reader().parse(journal.data(), journal.data() + at, header) || header.type() != json::objectValue ||
      !numberOf(header.get("state").get("bytes"), bytes) || !numberOf(header.get("state").get("crc32"), crc)) {
    read.outcome = JournalRead::kDamaged;
    read.damage = "its first line names no state file";
    return read;
  }
  if (bytes != static_cast<int64_t>(state.size()) ||
      crc != static_cast<int64_t>(core::common::crc32(state.data(), static_cast<int64_t>(state.size())))) {
    read.outcome = JournalRead::kStale;
    return read;
  }
  size_t number = 1;
  for (size_t begin = at + 1; begin < journal.size(); begin = at + 1) {
    ++number;
    at = journal.find('\n', begin);
    if (at == std::string::npos) {
      read.cutShort = true;
      break;
    }
    int64_t saveTime = 0;
    if (std::string why = applyLine(std::string_view(journal).substr(begin, at - begin), order, saveTime);
        !why.empty()) {
      read.outcome = JournalRead::kDamaged;
      read.damage = core::common::format("line %zu: %s", number, why.c_str());
      return read;
    }
    lastSaveTime = saveTime;
    ++read.lines;
  }
  if (read.lines > 0) read.outcome = JournalRead::kApplied;
  return read;
}

std::string journaledListText(const std::string& state, const std::string& journal) {
  json::Value list;
  if (!json::Reader().parse(state, list) || list.type() != json::objectValue) return state;
  JournalOrder order;
  const json::Value& entries = list.get("items");
  for (uint32_t i = 0; i < entries.size(); ++i) {
    const json::Value& id = entries[static_cast<int>(i)].get("id");
    order.addEntry(id.type() == json::stringValue ? id.asString() : std::string(), i);
  }
  int64_t saveTime = 0;
  if (readJournal(state, journal, order, saveTime).lines == 0) return state;
  json::Value items(json::arrayValue);
  for (const JournalOrder::Place& place : order.places()) {
    json::Value record = place.record ? *place.record : entries[static_cast<int>(place.entry)];
    if (place.priority >= 0) record["priority"] = place.priority;
    items.append(record);
  }
  list["items"] = items;
  list["lastSaveTime"] = saveTime;
  return json::FastWriter().write(list);
}

}  // namespace logic::download

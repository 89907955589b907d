#include "engine/logic/download/state_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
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

#include <zlib.h>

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

// A line begins with its check: the CRC-32 of the rest of its text, eight
// hexadecimal digits (decision 360).
constexpr std::string_view kCheckHead = "{\"crc32\":\"";
constexpr size_t kCheckDigits = 8;
constexpr size_t kCheckBytes = kCheckHead.size() + kCheckDigits + 2;  // and "\","

uint32_t crcOf(std::string_view text) {
  return static_cast<uint32_t>(::crc32_z(::crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()),
                                         text.size()));
}

// Puts the check into line, made with kCheckBytes of room at its start.
void putCheck(std::string& line) {
  const size_t end = !line.empty() && line.back() == '\n' ? line.size() - 1 : line.size();
  char digits[kCheckDigits + 1];
  std::snprintf(digits, sizeof digits, "%08x",
                static_cast<unsigned>(crcOf(std::string_view(line).substr(kCheckBytes, end - kCheckBytes))));
  line.replace(kCheckHead.size(), kCheckDigits, digits, kCheckDigits);
}

// The room for the check at a line's start ("{" and the check's member).
std::string checkRoom() { return std::string(kCheckHead) + std::string(kCheckDigits, '0') + "\","; }

// Whether line (without its end of line) begins with a check that holds.
bool checkHolds(std::string_view line) {
  if (line.size() <= kCheckBytes || line.substr(0, kCheckHead.size()) != kCheckHead ||
      line.substr(kCheckHead.size() + kCheckDigits, 2) != "\",")
    return false;
  uint32_t check = 0;
  for (const char c : line.substr(kCheckHead.size(), kCheckDigits)) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    check = check * 16 + static_cast<uint32_t>(digit);
  }
  return check == crcOf(line.substr(kCheckBytes));
}

StateJournal::Mark markOf(const struct stat& status) {
  StateJournal::Mark mark;
  mark.device = status.st_dev;
  mark.inode = status.st_ino;
  mark.size = status.st_size;
  mark.written = static_cast<int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
  mark.changed = static_cast<int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec;
  return mark;
}

bool sameFile(const StateJournal::Mark& a, const struct stat& b) {
  return a.device == b.st_dev && a.inode == b.st_ino;
}

}  // namespace

// A journal's first line: the state line given, with its version.
std::string firstLine(const std::string& stateLine) {
  std::string first = stateLine;
  first.replace(kCheckBytes, 0, "\"journal\":2,");
  putCheck(first);
  return first;
}

std::string journalStateLine(size_t bytes, uint32_t crc, bool first) {
  std::string line = checkRoom() + (first ? "\"journal\":2," : "") +
                     core::common::format("\"state\":{\"bytes\":%zu,\"crc32\":%u}}\n", bytes,
                                          static_cast<unsigned>(crc));
  putCheck(line);
  return line;
}

std::string checkedJournalLine(std::string_view text) {
  std::string line = checkRoom();
  if (!text.empty() && text.front() == '{') text.remove_prefix(1);
  line.append(text);
  line += '\n';
  putCheck(line);
  return line;
}

std::string journalLine(const JournalEntry& entry) {
  // Made in one piece of memory: the writer's thread keeps the records'
  // texts for good, and a line grown step by step between them would leave
  // its steps' holes.
  size_t bytes = 128 + kCheckBytes;
  for (const std::string& id : entry.deleted) bytes += id.size() * 6 + 3;
  for (const JournalPut& put : entry.puts)
    bytes += StateText::recordBytes(put.entry) + (put.after ? put.after->size() * 6 : 0) + 32;
  std::string line;
  line.reserve(bytes);
  line = checkRoom();
  line += "\"deleted\":[";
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
  putCheck(line);
  return line;
}

StateJournal::StateJournal(std::function<int()> folder, std::string name, std::string path, std::string stateName)
    : folder_(std::move(folder)), name_(std::move(name)), path_(std::move(path)), stateName_(std::move(stateName)) {}

void StateJournal::close() {
  fd_ = ::base::Descriptor();
  following_ = false;
  changes_ = false;
}

void StateJournal::adopt(size_t bytes, bool changes, bool readable) {
  close();
  // Only the regular file the start read (a FIFO would hold the open).
  ::base::Descriptor fd(::openat(folder_(), name_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size < static_cast<off_t>(bytes))
    return;
  // A last line a kill cut short was never answered; a line after it
  // would join it.
  if (readable && status.st_size > static_cast<off_t>(bytes) &&
      (::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0 || ::fstat(fd.get(), &status) != 0))
    return;
  fd_ = std::move(fd);
  bytes_ = static_cast<size_t>(status.st_size);
  own_ = markOf(status);
  changes_ = readable && changes;
  readable_ = readable;
}

int StateJournal::begin(std::string_view header) {
  fd_ = ::base::Descriptor();
  beginFailed_ = true;
  ::base::WholeFile file(folder_(), name_, 0644);
  if (file.error() == 0) file.write(header);
  // The descriptor stays open past the new file's rename: the journal is
  // appended to through it.
  ::base::Descriptor kept(file.error() == 0 ? ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0) : -1);
  if (file.error() == 0 && kept.get() < 0) return errno;
  if (file.error() == 0) file.commit();
  if (file.error() != 0) {
    // Said once for each cause: every save of the list whole tries again.
    if (::base::firstTime("journal " + path_ + " " + std::to_string(file.error())))
      ENGINE_LOG(error, "logic::download::Manager(%d)::Begin journal(%s) failed (%u:%s): the list is written whole",
                 __LINE__, path_.c_str(), static_cast<unsigned>(file.error()), file.failure().c_str());
    return file.error();
  }
  struct stat own {};
  if (::fstat(kept.get(), &own) != 0) return errno;
  fd_ = std::move(kept);
  bytes_ = header.size();
  own_ = markOf(own);
  readable_ = true;
  beginFailed_ = false;
  return 0;
}

void StateJournal::fold(size_t bytes, uint32_t crc) {
  following_ = false;
  folded_.clear();
  // A journal another program took, or one of a second name (a backup made
  // of links), is left as it is; a damaged one the start kept aside takes
  // no line (none after its damage is read). One without changes since its
  // last state line needs none.
  if (fd_.get() < 0 || !readable_) return;
  if (!whyNotThisJournal(false).empty()) {
    close();
    return;
  }
  if (!changes_ || !whyNotThisJournal(true).empty()) return;
  const std::string line = journalStateLine(bytes, crc, false);
  if (write(line) != 0) return;
  folded_ = line;
  changes_ = false;
}

int StateJournal::follow(size_t bytes, uint32_t crc, bool keep, size_t most) {
  changedBytes_ = 0;
  if (!keep) {
    // The list is the state file alone: a journal this writer holds (or
    // the one the start found) is removed; one another program took stays.
    if (fd_.get() >= 0 && whyNotThisJournal(false).empty()) ::unlinkat(folder_(), name_.c_str(), 0);
    close();
    return 0;
  }
  // The state file just written, which the journal follows while it is the
  // one at its name, as it was written.
  struct stat state {};
  if (::fstatat(folder_(), stateName_.c_str(), &state, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    ENGINE_LOG(error, "logic::download::Manager(%d)::Begin journal(%s) failed: its state file is gone (%s)", __LINE__,
               path_.c_str(), std::strerror(error));
    close();
    return error;
  }
  state_ = markOf(state);
  // Its state line goes with the first line of changes (a whole write
  // costs no sync of the journal): after the journal's lines while it is
  // this writer's alone and not longer than most, else in one begun again.
  // Where the last begin failed (a folder planted at its name), it is
  // begun now: until it can be, every save is written whole.
  stateLine_ = journalStateLine(bytes, crc, false);
  stateLineWritten_ = !folded_.empty() && folded_ == stateLine_;
  folded_.clear();
  mostBytes_ = most;
  // A journal whose changes fold could not end (a second name, a refused
  // line), one the start kept aside, or a name the last begin could not
  // take: begun again now, so no start takes its changes for another
  // file's.
  if (beginFailed_ || (fd_.get() >= 0 && (changes_ || !readable_))) {
    if (const int error = begin(firstLine(stateLine_))) return error;
    stateLineWritten_ = true;
  }
  changes_ = false;
  following_ = true;
  return 0;
}

std::string StateJournal::whyNotThisJournal(bool alone) const {
  struct stat own {};
  if (::fstat(fd_.get(), &own) != 0) return std::string("cannot be looked at (") + std::strerror(errno) + ")";
  if (own.st_nlink == 0) return "has no name";
  if (alone && own.st_nlink != 1) return "has another name";
  // A program that cut it short or wrote to it changed its size or the
  // time of its last write (a link made to it changes neither).
  const Mark now = markOf(own);
  if (now.size != static_cast<off_t>(bytes_) || now.written != own_.written) return "was written by another program";
  struct stat named {};
  if (::fstatat(folder_(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(own_, named))
    return "was moved";
  return std::string();
}

std::string StateJournal::whyNotStateFile() const {
  // The state file written over in place keeps its inode and changes its
  // times (rsync --inplace sets its time of last write back; the time of
  // its last change cannot be set).
  struct stat state {};
  if (::fstatat(folder_(), stateName_.c_str(), &state, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(state_, state))
    return "lost its state file";
  const Mark now = markOf(state);
  if (now.size != state_.size || now.written != state_.written || now.changed != state_.changed)
    return "follows a state file written over since";
  return std::string();
}

int StateJournal::append(std::string_view line) {
  if (!open()) return EBADF;
  // A journal with a second name (a backup made of links) is not this
  // list's alone: what is appended would change the other name's list too.
  // One removed or moved to another name reaches no reader, and neither
  // does one whose state file was removed, moved, replaced or written over:
  // a start reads the file at the state file's name, and a journal only
  // beside the bytes it follows. One another program cut short or wrote to
  // no longer holds the lines before (a line after them would follow
  // nothing a start reads). The list is written whole instead. Before the
  // first line after a whole write, the journal holds no change the state
  // file lacks: one no longer this writer's is begun again.
  std::string why = whyNotStateFile();
  const bool goesOn = fd_.get() >= 0 && readable_ && bytes_ <= mostBytes_ && whyNotThisJournal(true).empty();
  if (why.empty() && changes_ && !goesOn) why = whyNotThisJournal(true);
  if (!why.empty()) {
    ENGINE_LOG(info, "logic::download::Manager(%d)::Journal(%s) %s: the list is written whole", __LINE__,
               path_.c_str(), why.c_str());
    following_ = false;
    return ESTALE;
  }
  int error = 0;
  if (changes_) {
    error = write(line);
  } else if (goesOn) {
    error = write(stateLineWritten_ ? std::string(line) : stateLine_ + std::string(line));
  } else {
    error = begin(firstLine(stateLine_) + std::string(line));
  }
  if (error != 0) {
    following_ = false;
    return error;
  }
  changes_ = true;
  changedBytes_ += line.size();
  return 0;
}

int StateJournal::write(std::string_view line) {
  int error = 0;
  if (::lseek(fd_.get(), static_cast<off_t>(bytes_), SEEK_SET) < 0) error = errno;
  if (error == 0) error = ::base::writeAll(fd_.get(), line.data(), line.size());
  if (error == 0) error = ::base::stepFault(::base::Step::kAppend, name_);
  if (error == 0 && ::fdatasync(fd_.get()) != 0) error = errno;
  struct stat own {};
  if (error == 0 && ::fstat(fd_.get(), &own) != 0) error = errno;
  if (error == 0) {
    bytes_ += line.size();
    own_ = markOf(own);
    return 0;
  }
  // What went in of the line is cut off, so no later line follows a part
  // of one; the next save writes the list whole (and the journal ends, or
  // begins again, with it).
  if (::ftruncate(fd_.get(), static_cast<off_t>(bytes_)) == 0) (void)::fdatasync(fd_.get());
  struct stat cut {};
  if (::fstat(fd_.get(), &cut) == 0) own_ = markOf(cut);
  following_ = false;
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

// A state line of a journal being read: the state file it names, its
// line's number, where the lines after it begin, and whether lines of
// changes follow it (before the next state line).
struct StateLineAt {
  int64_t bytes = 0;
  int64_t crc = 0;
  size_t number = 0;
  size_t after = 0;
  bool changes = false;
};

// Whether a whole line is a state line (with a check: a journal of decision
// 355 goes on after one in this form once a whole write ends it).
bool isStateLine(std::string_view line) {
  if (line.substr(0, kCheckHead.size()) != kCheckHead) return false;
  const std::string_view rest = line.substr(std::min(line.size(), kCheckBytes));
  return rest.substr(0, 10) == "\"journal\":" || rest.substr(0, 8) == "\"state\":";
}

// The state file a state line names (version: its "journal" member, 0 when
// none); false when it names none.
bool stateNamed(std::string_view line, int64_t& bytes, int64_t& crc, int64_t& version) {
  json::Value value;
  if (!json::Reader().parse(line.data(), line.data() + line.size(), value) || value.type() != json::objectValue)
    return false;
  version = 0;
  if (value.isMember("journal") && !numberOf(value.get("journal"), version)) return false;
  return numberOf(value.get("state").get("bytes"), bytes) && numberOf(value.get("state").get("crc32"), crc) &&
         bytes >= 0 && crc >= 0;
}

// The bytes and CRC-32 of the list state holds as this engine's writer
// writes it: its records and members as the compact writer gives them
// (read and written one record at a time); false when state is not a list
// of that form ({"items":[…],"lastSaveTime":n}).
bool compactListCheck(const std::string& state, int64_t& bytes, int64_t& crc) {
  uLong sum = ::crc32_z(0L, Z_NULL, 0);
  size_t size = 0;
  const auto add = [&](std::string_view piece) {
    sum = ::crc32_z(sum, reinterpret_cast<const Bytef*>(piece.data()), piece.size());
    size += piece.size();
  };
  add("{\"items\":[");
  json::FastWriter writer;
  size_t entries = 0;
  json::Value root;
  const bool read = json::Reader().parseEntries(state.data(), state.data() + state.size(), root, "items",
                                                [&](json::Value& entry) {
                                                  if (entries++ > 0) add(",");
                                                  add(writer.write(entry));
                                                  return true;
                                                });
  if (!read || root.type() != json::objectValue || root.size() != 2 || root.get("items").type() != json::arrayValue ||
      !root.isMember("lastSaveTime"))
    return false;
  add("],\"lastSaveTime\":");
  add(writer.write(root.get("lastSaveTime")));
  add("}");
  bytes = static_cast<int64_t>(size);
  crc = static_cast<int64_t>(sum);
  return true;
}

// The whole lines of journal (read.wholeBytes of it) up to the first that
// cannot be read (read.damage, kDamaged): their checks, and its state lines
// (states). The first line says whether lines carry checks (checked: the
// journals of decision 355 did not). Where the lines read end.
size_t scanJournal(const std::string& journal, JournalRead& read, std::vector<StateLineAt>& states, bool& checked) {
  checked = true;
  size_t stop = 0;
  size_t number = 0;
  for (size_t begin = 0; begin < read.wholeBytes; begin = stop) {
    const size_t end = journal.find('\n', begin);
    const std::string_view line(journal.data() + begin, end - begin);
    ++number;
    std::string why;
    StateLineAt at;
    int64_t version = 0;
    if (number == 1) {
      checked = checkHolds(line);
      if (!stateNamed(line, at.bytes, at.crc, version) || version != (checked ? 2 : 1))
        why = "its first line names no state file";
    } else if ((checked || line.substr(0, kCheckHead.size()) == kCheckHead) && !checkHolds(line)) {
      why = core::common::format("line %zu: its check does not hold", number);
    } else if (isStateLine(line) && (!stateNamed(line, at.bytes, at.crc, version) || version != 0)) {
      why = core::common::format("line %zu: a state line that names no state file", number);
    }
    if (!why.empty()) {
      read.outcome = JournalRead::kDamaged;
      read.damage = why;
      break;
    }
    stop = end + 1;
    if (number == 1 || isStateLine(line)) {
      at.number = number;
      at.after = stop;
      states.push_back(at);
    } else {
      states.back().changes = true;
    }
  }
  return stop;
}

}  // namespace

JournalRead readJournal(const std::string& state, const std::string& journal, JournalOrder& order,
                        int64_t& lastSaveTime) {
  JournalRead read;
  const size_t last = journal.rfind('\n');
  read.wholeBytes = last == std::string::npos ? 0 : last + 1;
  read.cutShort = read.wholeBytes < journal.size();
  std::vector<StateLineAt> states;
  bool checked = true;
  const size_t stop = scanJournal(journal, read, states, checked);
  if (states.empty()) return read;
  // The last state line naming the state file's bytes, or, when none does,
  // its list.
  const int64_t size = static_cast<int64_t>(state.size());
  const int64_t crc = static_cast<int64_t>(core::common::crc32(state.data(), size));
  const auto named = [&](int64_t bytes, int64_t sum) {
    for (size_t i = states.size(); i-- > 0;)
      if (states[i].bytes == bytes && states[i].crc == sum) return i;
    return states.size();
  };
  size_t match = named(size, crc);
  int64_t compactBytes = 0;
  int64_t compactCrc = 0;
  if (match == states.size() && compactListCheck(state, compactBytes, compactCrc))
    match = named(compactBytes, compactCrc);
  if (match == states.size()) {
    // Changes after the last state line are in no state file there is.
    if (read.outcome == JournalRead::kNone && states.back().changes) {
      read.outcome = JournalRead::kStale;
      read.damage = core::common::format("the changes after line %zu follow another state file", states.back().number);
    }
    return read;
  }
  size_t number = states[match].number;
  for (size_t begin = states[match].after; begin < stop; begin = journal.find('\n', begin) + 1) {
    const std::string_view line(journal.data() + begin, journal.find('\n', begin) - begin);
    ++number;
    if (isStateLine(line)) break;
    int64_t saveTime = 0;
    if (std::string why = applyLine(line, order, saveTime); !why.empty()) {
      read.outcome = JournalRead::kDamaged;
      read.damage = core::common::format("line %zu: %s", number, why.c_str());
      return read;
    }
    lastSaveTime = saveTime;
    ++read.lines;
  }
  if (read.outcome == JournalRead::kDamaged) return read;
  // Changes after a later state line follow a state file that is not there
  // (an older one was put back).
  for (size_t i = match + 1; i < states.size(); ++i) {
    if (!states[i].changes) continue;
    read.outcome = JournalRead::kStale;
    read.damage = core::common::format("the changes after line %zu follow another state file", states[i].number);
    return read;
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

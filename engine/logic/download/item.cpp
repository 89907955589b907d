#include "engine/logic/download/item.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string_view>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/file.h"
#include "engine/core/common/random.h"
#include "engine/core/common/text.h"
#include "engine/json/writer.h"
#include "engine/logic/download/curl_task.h"
#include "engine/logic/download/download_files.h"
#include "engine/logic/download/transfer_rules.h"

namespace logic::download {

namespace {

constexpr int kMostNumberedNames = 100'000;

// The path of name in the folder of filePath.
std::string besideFile(const std::string& filePath, const std::string& name) {
  const std::string folder = core::common::parentDirectory(filePath);
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool itemPathPresent(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool readWholeNumber(const json::Value& value, int64_t& out) {
  switch (value.type()) {
    case json::nullValue:
      out = 0;
      return true;
    case json::intValue:
    case json::int64Value:
      out = value.asInt64();
      return true;
    case json::uintValue:
    case json::uint64Value: {
      const uint64_t unsignedValue = value.asUInt64();
      if (unsignedValue > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      out = static_cast<int64_t>(unsignedValue);
      return true;
    }
    case json::realValue: {
      const double real = value.asDouble();
      // 2^63 is exact in a double; every whole double below it fits.
      if (!(real >= -9'223'372'036'854'775'808.0 && real < 9'223'372'036'854'775'808.0) || real != std::trunc(real))
        return false;
      out = static_cast<int64_t>(real);
      return true;
    }
    case json::stringValue:
    case json::rawValue: {
      const std::string text = value.asString();
      size_t at = text.size() > 1 && text[0] == '-' ? 1 : 0;
      if (at == text.size()) return false;
      uint64_t magnitude = 0;
      for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (magnitude > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
      }
      out = text[0] == '-' ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
      return true;
    }
    default:
      return false;
  }
}

const char* Item::stateName(int32_t state) {
  switch (state) {
    case kInit:
      return "init";
    case kStarted:
      return "started";
    case kFinished:
      return "finished";
    case kPending:
      return "pending";
    case kFailed:
      return "failed";
    case kPaused:
      return "paused";
    case kRemoved:
      return "removed";
    case kConverting:
      return "converting";
    default:
      return "unknown";
  }
}

Item::Item(uint8_t flag) { (void)flag; }

bool hasControlBytes(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool Item::validatorFits(const std::string& text) { return text.size() <= kMaxValidatorBytes && !hasControlBytes(text); }

void Item::takeTemporaryOf(const Item& other) {
  unsaved = true;
  tempPath = other.tempPath;
  validator = other.validator;
  aliases = other.aliases;
  held = other.held;
  validatorsIgnored = other.validatorsIgnored;
  placed = other.placed;
  placedDigest = other.placedDigest;
}

std::string Item::placedMark(const struct stat& status) {
  return core::common::format("%llu:%lld:%lld", static_cast<unsigned long long>(status.st_ino),
                              static_cast<long long>(status.st_size),
                              static_cast<long long>(status.st_mtim.tv_sec) * 1'000'000'000LL +
                                  static_cast<long long>(status.st_mtim.tv_nsec));
}

bool Item::placedMarkFits(const std::string& text) {
  if (text.empty() || text.size() > kMaxPlacedBytes) return false;
  int colons = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') {
      if (i == 0 || text[i - 1] == ':' || i + 1 == text.size()) return false;
      ++colons;
    } else if (!(c >= '0' && c <= '9') && !(c == '-' && (i == 0 || text[i - 1] == ':'))) {
      return false;
    }
  }
  return colons == 2;
}

bool Item::digestFits(const std::string& text) {
  return text.size() == kDigestBytes &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string Item::heldProof(const std::string& mark, const std::string& digest) {
  return digest.empty() ? mark : mark + " " + digest;
}

bool Item::heldFits(const std::string& text) {
  const size_t space = text.find(' ');
  if (space == std::string::npos) return placedMarkFits(text);
  return placedMarkFits(text.substr(0, space)) && digestFits(text.substr(space + 1));
}

namespace {

// A whole number of a record and its bounds.
struct Whole {
  const char* key;
  int64_t low;
  int64_t high;
};
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
// In the order of the fields they fill (Item::fromJson).
constexpr Whole kWholes[] = {
    {"state", Item::kInit, Item::kConverting},
    {"priority", 0, kInt32Max},
    {"errorCode", 0, kInt32Max},
    {"removeState", 0, kInt32Max},
    {"size", 0, Item::kLargestFileBytes},
    {"finishedSize", 0, Item::kLargestFileBytes},
    {"downloadRate", 0, Item::kLargestFileBytes},
    {"downloadRateLastest", 0, Item::kLargestFileBytes},
    {"createTime", 0, Item::kLatestTimeSeconds},
    {"updateTime", 0, Item::kLatestTimeSeconds},
    {"finishedTime", 0, Item::kLatestTimeSeconds},
    {"transferCompletedTime", 0, Item::kLatestTimeSeconds},
};

// The whole numbers of a record (kWholes) into wholes; false with what was
// wrong in problem (when given).
bool readWholes(const json::Value& in, int64_t (&wholes)[std::size(kWholes)], std::string* problem) {
  for (size_t i = 0; i < std::size(kWholes); ++i) {
    const Whole& bound = kWholes[i];
    const json::Value& value = in.get(bound.key);
    if (!readWholeNumber(value, wholes[i])) {
      if (problem != nullptr) *problem = core::common::format("\"%s\" is not a whole number", bound.key);
      return false;
    }
    if (wholes[i] < bound.low || wholes[i] > bound.high) {
      if (problem != nullptr)
        *problem = core::common::format("\"%s\" %lld is out of range", bound.key, static_cast<long long>(wholes[i]));
      return false;
    }
  }
  return true;
}

// A record's "progress": a number from 0 to 100 (a fraction allowed).
bool readProgress(const json::Value& percent, double& progress, std::string* problem) {
  if (percent.type() == json::realValue) {
    progress = percent.asDouble();
  } else {
    int64_t whole = 0;
    if (!readWholeNumber(percent, whole)) {
      if (problem != nullptr) *problem = "\"progress\" is not a number";
      return false;
    }
    // Far outside 0..100 is refused below; no precision matters there.
    progress = static_cast<double>(whole);
  }
  if (!(progress >= 0 && progress <= 100)) {
    if (problem != nullptr) *problem = core::common::format("\"progress\" %g is out of range", progress);
    return false;
  }
  return true;
}

// A record's "validatorAliases": the names that fit, separated by spaces,
// rules::kMostAliases at most; anything else reads none (a record holds
// plain values only).
void readAliases(const json::Value& names, std::vector<std::string>& aliases) {
  aliases.clear();
  if (names.type() != json::stringValue) return;
  const std::string text = names.asString();
  for (size_t from = 0; from < text.size() && aliases.size() < rules::kMostAliases;) {
    const size_t space = std::min(text.find(' ', from), text.size());
    const std::string name = text.substr(from, space - from);
    if (validatorNameFits(name)) aliases.push_back(name);
    from = space + 1;
  }
}

}  // namespace

bool Item::fromJson(const json::Value& in, std::string* problem) {
  int64_t wholes[std::size(kWholes)] = {};
  double progressRead = 0;
  if (!readWholes(in, wholes, problem) || !readProgress(in.get("progress"), progressRead, problem)) return false;

  state = static_cast<int32_t>(wholes[0]);
  priority = static_cast<int32_t>(wholes[1]);
  errorCode = static_cast<int32_t>(wholes[2]);
  removeState = static_cast<int32_t>(wholes[3]);
  size = wholes[4];
  finishedSize = wholes[5];
  downloadRate = wholes[6];
  downloadRateLastest = wholes[7];
  createTime = wholes[8] * core::common::kMicrosPerSecond;
  updateTime = wholes[9];
  finishedTime = wholes[10];
  transferCompletedTime = wholes[11];
  progress = progressRead;
  id = in.get("id").asString();
  url = in.get("url").asString();
  appTag = in.get("appTag").asString();
  name = in.get("name").asString();
  protocol = in.get("protocol").asString();
  tempPath = in.get("tempPath").asString();
  filePath = in.get("filePath").asString();
  fileName = in.get("fileName").asString();
  fileExt = in.get("fileExt").asString();
  errorDetails = in.get("errorDetails").asString();
  validator = in.get("validator").asString();
  if (!validatorFits(validator)) validator.clear();
  readAliases(in.get("validatorAliases"), aliases);
  held = in.get("validatorHeld").asString();
  if (!heldFits(held)) held.clear();
  validatorsIgnored = in.get("validatorsIgnored").type() == json::booleanValue && in.get("validatorsIgnored").asBool();
  placed = in.get("placed").asString();
  if (!placedMarkFits(placed)) placed.clear();
  placedDigest = in.get("placedDigest").asString();
  if (!digestFits(placedDigest)) placedDigest.clear();
  networkFailed = in.get("networkFailed").type() == json::booleanValue && in.get("networkFailed").asBool();
  comingBack = in.get("comingBack").type() == json::booleanValue && in.get("comingBack").asBool();
  return true;
}

void Item::toJson(json::Value& out, bool listing) const {
  // A record whose files cannot be reached is listed failed with its cause,
  // and saved as it is.
  const bool failedHere = listing && !unreachable.empty();
  const int32_t shownState = failedHere ? kFailed : state;
  const int32_t shownCode = failedHere ? CurlTask::kOpenFileFailed : errorCode;
  const std::string& shownDetails = failedHere ? unreachable : errorDetails;
  out = json::Value(json::objectValue);
  out["state"] = shownState;
  out["priority"] = priority;
  out["errorCode"] = shownCode;
  out["removeState"] = removeState;
  out["progress"] = progress;
  out["size"] = size;
  out["finishedSize"] = finishedSize;
  out["downloadRate"] = downloadRate;
  out["downloadRateLastest"] = downloadRateLastest;
  out["createTime"] = createTime / 1'000'000;
  out["updateTime"] = updateTime;
  out["finishedTime"] = finishedTime;
  out["transferCompletedTime"] = transferCompletedTime;
  out["id"] = id;
  out["url"] = url;
  out["appTag"] = appTag;
  out["name"] = name;
  out["protocol"] = protocol;
  out["tempPath"] = tempPath;
  out["filePath"] = filePath;
  out["fileName"] = fileName;
  out["fileExt"] = fileExt;
  out["errorDetails"] = shownDetails;
  out["validator"] = validator;
  // What vouches for a partial file's bytes is the state file's only, and
  // only where there is some.
  if (!listing && !aliases.empty()) {
    std::string names;
    for (const std::string& alias : aliases) names += (names.empty() ? "" : " ") + alias;
    out["validatorAliases"] = names;
  }
  if (!listing && !held.empty() && !validator.empty()) out["validatorHeld"] = held;
  if (!listing && validatorsIgnored) out["validatorsIgnored"] = true;
  out["placed"] = placed;
  out["placedDigest"] = placedDigest;
  out["networkFailed"] = networkFailed;
  if (!listing && comingBack) out["comingBack"] = true;
  if (!listing) return;
  out["taskid"] = id;
  out["app_tag"] = appTag;
  out["filename"] = fileName;
  out["fileext"] = fileExt;
  out["stateName"] = stateName(shownState);
  out["state_name"] = stateName(shownState);
  out["filepath"] = filePath;
  out["filepath_tmp"] = tempPath;
  out["error_code"] = shownCode;
  out["download_rate"] = downloadRate;
  out["finished_size"] = finishedSize;
  out["create_time"] = createTime / 1'000'000;
  out["finished_time"] = finishedTime;
  out["removed_state"] = removeState;
}

bool sameSavedForm(const Item& a, const Item& b) {
  // Every member toJson writes but the priority: the numbers first, the
  // texts after them.
  return a.savedState() == b.savedState() && a.errorCode == b.errorCode && a.removeState == b.removeState &&
         a.progress == b.progress && a.size == b.size && a.finishedSize == b.finishedSize &&
         a.downloadRate == b.downloadRate && a.downloadRateLastest == b.downloadRateLastest &&
         a.createTime == b.createTime && a.updateTime == b.updateTime && a.finishedTime == b.finishedTime &&
         a.transferCompletedTime == b.transferCompletedTime && a.validatorsIgnored == b.validatorsIgnored &&
         a.networkFailed == b.networkFailed && a.comingBack == b.comingBack && a.id == b.id && a.url == b.url &&
         a.appTag == b.appTag && a.name == b.name && a.protocol == b.protocol && a.tempPath == b.tempPath &&
         a.filePath == b.filePath && a.fileName == b.fileName && a.fileExt == b.fileExt &&
         a.errorDetails == b.errorDetails && a.validator == b.validator && a.aliases == b.aliases &&
         a.held == b.held && a.placed == b.placed && a.placedDigest == b.placedDigest;
}

void recordJson(const Item& record, bool listing, const std::string& root, json::Value& out) {
  record.toJson(out, listing);
  if (root.empty()) return;
  out["filePath"] = pathBelow(root, record.filePath);
  out["tempPath"] = pathBelow(root, record.tempPath);
}

void appendRecordsJson(const std::vector<Item>& records, bool listing, std::string& text, const std::string& root) {
  json::FastWriter writer;
  json::Value entry;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) text += ',';
    recordJson(records[i], listing, root, entry);
    text += writer.write(entry);
  }
}

size_t savedBytesBound(const Item& record, const std::string& root) {
  // The members' names and punctuation, every number at its widest, the
  // texts empty; and the comma.
  static const size_t fixed = [] {
    constexpr int32_t kWidest32 = std::numeric_limits<int32_t>::min();
    constexpr int64_t kWidest64 = std::numeric_limits<int64_t>::min();
    // No real the writer gives is longer ("-1.234567891e+308").
    constexpr size_t kWidestReal = 24;
    Item widest;
    widest.state = widest.priority = widest.errorCode = widest.removeState = kWidest32;
    widest.size = widest.finishedSize = widest.downloadRate = widest.downloadRateLastest = kWidest64;
    widest.createTime = widest.updateTime = widest.finishedTime = widest.transferCompletedTime = kWidest64;
    std::string text;
    appendRecordsJson({widest}, false, text);
    return text.size() + kWidestReal + 1;
  }();
  const auto inner = [](const std::string& text) { return json::quotedLength(text.c_str()) - 2; };
  size_t bytes = fixed;
  for (const std::string* text : {&record.id, &record.url, &record.appTag, &record.name, &record.protocol,
                                  &record.fileName, &record.fileExt})
    bytes += inner(*text);
  // The partial file may become a numbered name of the file while listed
  // (a whole download kept beside a file that took its name).
  const size_t file = inner(pathBelow(root, record.filePath));
  bytes += std::max(inner(pathBelow(root, record.tempPath)), file + kNumberedNameBytes) + file;
  // Error texts name no control byte: each byte is written in two at most.
  bytes += std::max(inner(record.errorDetails), 2 * CurlTask::kMaxErrorTextBytes);
  // A validator and a placed mark are learned while the record is listed:
  // their room counts whole.
  bytes += 2 * Item::kMaxValidatorBytes + Item::kMaxPlacedBytes + Item::kDigestBytes;
  // So are the aliases (each with its space) and what vouches for the
  // bytes held, with their keys (written only when there is some).
  static const size_t keys =
      std::string(",\"validatorAliases\":\"\",\"validatorHeld\":\"\",\"validatorsIgnored\":true").size();
  bytes += keys + rules::kMostAliases * (kValidatorNameBytes + 1) + Item::kMaxHeldBytes;
  return bytes;
}

std::string pathBelow(const std::string& root, const std::string& path) {
  std::string_view base = root;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  const size_t skip = base == "/" ? 1 : base.size() + 1;
  if (base.empty() || path.size() <= skip || path.compare(0, base.size(), base) != 0 || path[skip - 1] != '/')
    return path;
  return path.substr(skip);
}

void Item::stopTransfer() {
  if (state == kStarted && transfer) transfer->requestPause();
}

bool Item::start() {
  if (transfer) transfer->dispatch();
  return true;
}

void Item::control(const std::string& action) {
  if (transfer) {
    transfer->control(action);
  } else if (action == "pause") {
    state = kPaused;
  }
  if (action == "pause") unsaved = true;
}

bool Item::pausing() const {
  return state == kStarted && transfer && transfer->command() == CurlTask::kPauseCommand;
}

int32_t Item::savedState() const {
  // Until the thread has ended and the record follows its transfer, the
  // pause asked of it stands for its end (its command stays until the next
  // start).
  if ((state == kStarted || state == kPending) && transfer && transfer->command() == CurlTask::kPauseCommand &&
      (transfer->threadAlive() || transfer->state() == kPaused))
    return kPaused;
  return state;
}

std::string Item::whyNothingFor(const std::string& action) const {
  const std::string other = std::string("task is ") + stateName(state);
  if (action == "pause") {
    switch (state) {
      case kStarted:
        return pausing() ? "task already pausing" : std::string();
      case kPending:
        return std::string();
      case kPaused:
        return "task already paused";
      case kFinished:
        return "task already finished";
      case kFailed:
        return "task has failed (" + errorDetails + ")";
      default:
        return other;
    }
  }
  if (action == "resume") {
    switch (state) {
      case kPaused:
      case kFailed:
        return std::string();
      case kStarted:
        return pausing() ? "task is pausing" : "task already started";
      case kPending:
        return "task already pending";
      case kFinished:
        return "task already finished";
      default:
        return other;
    }
  }
  return "no action " + action;
}

bool Item::ownsFile(const std::string& path, const struct stat& status, const std::function<std::string()>& digest,
                    std::string* remark) const {
  // Its partial file has a name only it writes (or the name older lists
  // gave it); at a name the user sees, only the file it placed there: the
  // mark tells at once, the bytes where the mark no longer matches.
  if (path == tempPath && isPartialPath(path, filePath)) return true;
  if (!S_ISREG(status.st_mode)) return false;
  const std::string mark = placedMark(status);
  const bool markMatches = !placed.empty() && mark == placed;
  const bool digestMatches = !markMatches && !placedDigest.empty() && digest && digest() == placedDigest;
  if (!rules::isDownloadsFile(markMatches, digestMatches)) return false;
  if (digestMatches && remark != nullptr) *remark = mark;
  return true;
}

bool Item::removeFiles(const core::common::FolderPath& root, std::string& failure, std::vector<std::string>* left,
                       std::vector<std::string>* kept) {
  bool removed = true;
  std::string remark;
  for (const std::string* path : {&tempPath, &filePath}) {
    const FileTest ours = [&](const struct stat& status, const std::function<std::string()>& digest) {
      return ownsFile(*path, status, digest, &remark);
    };
    std::string why;
    bool other = false;
    if (path->empty() || removeBelowIf(root, *path, ours, other, why)) {
      if (other && kept != nullptr) kept->push_back(*path);
      continue;
    }
    if (removed) failure = why;
    removed = false;
    if (left != nullptr) left->push_back(*path);
  }
  // The validator's file has a name only the engine makes beside the
  // partial file; one that cannot be removed goes with the next start's
  // look for leftovers, once no record holds its partial file.
  if (const std::string validatorFile = validatorPathOf(tempPath); !validatorFile.empty()) {
    std::string why;
    removeBelow(root, validatorFile, why);
  }
  // A file found the download's by its bytes under another mark gives the
  // record that mark: should the file stay (its removal failed), the record
  // listed again knows it.
  if (!remark.empty()) placed = remark;
  state = kRemoved;
  unsaved = true;
  return removed;
}

namespace {

// The stem and the dotted extension a numbered name of name is made of:
// "clip" and ".ts" of "clip.ts" and of "clip(3).ts" (an earlier copy's
// number is not counted on from).
void numberedParts(const std::string& name, std::string& stem, std::string& dotted) {
  const size_t dot = name.rfind('.');
  const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  stem = name;
  if (!extension.empty() && extension.size() < name.size()) stem = name.substr(0, name.size() - extension.size() - 1);
  if (!stem.empty() && stem.back() == ')') {
    size_t cut = std::string::npos;
    for (size_t i = stem.size() - 1; i-- > 0;) {
      const char c = stem[i];
      if (c == '(') {
        cut = i;
      } else if (c < '0' || c > '9') {
        break;
      }
    }
    if (cut != std::string::npos) stem.erase(cut);
  }
  dotted = extension.empty() ? std::string() : "." + extension;
}

}  // namespace

std::string uniqueFilePath(const std::string& path, const std::function<bool(const std::string&)>& taken) {
  const auto isTaken = [&](const std::string& candidate) {
    return taken ? taken(candidate) : itemPathPresent(candidate);
  };
  std::string current = path;
  core::common::replaceAll(current, "\\", "/");
  if (!isTaken(current)) return current;
  const size_t slash = current.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string() : current.substr(0, slash);
  const std::string name = slash == std::string::npos ? current : current.substr(slash + 1);
  std::string stem;
  std::string dotted;
  numberedParts(name, stem, dotted);
  for (int n = 1; n <= kMostNumberedNames + 1; ++n) {
    current = core::common::format("%s/%s(%d)%s", directory.c_str(), stem.c_str(), n, dotted.c_str());
    if (!isTaken(current)) return current;
  }
  return std::string();
}

bool isNumberedName(const std::string& fileName, const std::string& name) {
  std::string stem;
  std::string dotted;
  numberedParts(fileName, stem, dotted);
  if (name.size() <= stem.size() + dotted.size() + 2 || name.compare(0, stem.size(), stem) != 0 ||
      name.compare(name.size() - dotted.size(), dotted.size(), dotted) != 0)
    return false;
  const std::string number = name.substr(stem.size(), name.size() - stem.size() - dotted.size());
  if (number.size() < 3 || number.size() > kNumberedNameBytes || number.front() != '(' || number.back() != ')' ||
      number[1] == '0')
    return false;
  const std::string digits = number.substr(1, number.size() - 2);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return core::common::toInt64(digits, 0) <= kMostNumberedNames + 1;
}

std::string partPathFor(const std::string& filePath, const std::string& mark) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = core::common::fileName(filePath);
  if (name.size() > kPartNameBytes) {
    // Cut where a character begins.
    size_t cut = kPartNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  std::string part = kPartPrefix + mark + "." + name + ".";
  for (size_t i = 0; i < kPartTokenBytes; ++i) part += kLetters[core::common::randomU32() % (sizeof kLetters - 1)];
  return besideFile(filePath, part);
}

bool isPartName(const std::string& name, const std::string& mark) {
  const std::string_view prefix = kPartPrefix;
  if (name.size() <= prefix.size() + kPartMarkBytes + 1 || name.compare(0, prefix.size(), prefix) != 0 ||
      name[prefix.size() + kPartMarkBytes] != '.' || name.find('/') != std::string::npos)
    return false;
  return mark.empty() || name.compare(prefix.size(), kPartMarkBytes, mark) == 0;
}

std::string validatorPathOf(const std::string& tempPath) {
  const std::string name = core::common::fileName(tempPath);
  if (!isPartName(name) || partialPathOfValidator(tempPath) != std::string()) return std::string();
  return tempPath + kValidatorSuffix;
}

std::string partialPathOfValidator(const std::string& path) {
  const std::string_view suffix = kValidatorSuffix;
  const std::string name = core::common::fileName(path);
  if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0 ||
      !isPartName(name))
    return std::string();
  return path.substr(0, path.size() - suffix.size());
}

bool isPartialPath(const std::string& tempPath, const std::string& filePath) {
  return isPartName(core::common::fileName(tempPath)) || tempPath == filePath + ".tmp";
}

std::string tempPathBeside(const std::string& filePath, const std::string& savedTempPath) {
  std::string saved = savedTempPath;
  core::common::replaceAll(saved, "\\", "/");
  const std::string name = core::common::fileName(saved);
  if (!(isPartName(name) || isNumberedName(core::common::fileName(filePath), name)) || name.size() > 255 ||
      name == "." || name == "..")
    return filePath + ".tmp";
  if (hasControlBytes(name)) return filePath + ".tmp";
  return besideFile(filePath, name);
}

bool placeDownloadPath(const std::string& root, const std::string& path, std::string& out, std::string& reason) {
  out.clear();
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base.empty()) {
    reason = "no download directory";
    return false;
  }
  std::string text = path;
  core::common::replaceAll(text, "\\", "/");
  if (text.empty()) {
    reason = "empty path";
    return false;
  }
  if (hasControlBytes(text)) {
    reason = "control byte in path";
    return false;
  }
  std::vector<std::string> parts;
  core::common::splitToVector(text, parts, '/');
  std::vector<std::string> kept;
  for (const std::string& part : parts) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      reason = "\"..\" in path";
      return false;
    }
    kept.push_back(part);
  }
  std::vector<std::string> rootParts;
  core::common::splitToVector(base, rootParts, '/');
  std::vector<std::string> rootKept;
  for (const std::string& part : rootParts)
    if (!part.empty() && part != ".") rootKept.push_back(part);
  std::vector<std::string> below;
  if (text.front() == '/') {
    // Absolute: only inside the root.
    const bool inside = kept.size() > rootKept.size() && std::equal(rootKept.begin(), rootKept.end(), kept.begin());
    if (!inside) {
      reason = "outside the download directory";
      return false;
    }
    below.assign(kept.begin() + static_cast<std::ptrdiff_t>(rootKept.size()), kept.end());
  } else {
    below = kept;
  }
  if (below.empty()) {
    reason = "no file name";
    return false;
  }
  size_t length = base == "/" ? 0 : base.size();
  for (const std::string& part : below) {
    if (part.size() > kMaxFileNameBytes) {
      reason = core::common::format("a name longer than %zu bytes in path", kMaxFileNameBytes);
      return false;
    }
    length += 1 + part.size();
  }
  if (length > kMaxPathBytes) {
    reason = core::common::format("path longer than %zu bytes", kMaxPathBytes);
    return false;
  }
  out = base == "/" ? std::string() : base;
  for (const std::string& part : below) out += "/" + part;
  return true;
}

bool confineDownloadPath(const std::string& root, const std::string& path, std::string& out, std::string& reason) {
  if (!placeDownloadPath(root, path, out, reason)) return false;
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Each existing parent below root, from the top; below a missing one
  // nothing exists (folders are made when the transfer starts).
  for (size_t slash = out.find('/', base == "/" ? 1 : base.size() + 1); slash != std::string::npos;
       slash = out.find('/', slash + 1)) {
    const std::string parent = out.substr(0, slash);
    struct stat st;
    if (::lstat(parent.c_str(), &st) != 0) break;
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
      reason = "\"" + parent + "\" is not a directory of its own";
      out.clear();
      return false;
    }
  }
  return true;
}

}  // namespace logic::download

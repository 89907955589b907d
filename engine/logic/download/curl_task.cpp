#include "engine/logic/download/curl_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/whole_file.h"
#include "engine/core/common/clock.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/file.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/url.h"
#include "engine/core/supernode/xml_guard.h"
#include "engine/logic/base/authorization.h"
#include "engine/logic/base/manager.h"
#include "engine/logic/download/download_files.h"
#include "engine/logic/download/item.h"
#include "engine/tools/xml/tinyxml_element.h"

// A line of a transfer, written while its link holds (see TransferLink).
#define TRANSFER_LOG(link, level, ...)                                       \
  do {                                                                       \
    const std::unique_lock<std::mutex> transfer_log_held = (link).holdLog(); \
    if (transfer_log_held.owns_lock()) ENGINE_LOG(level, __VA_ARGS__);       \
  } while (0)

namespace logic::download {

using core::common::getTimeMicros;
using core::common::redactSecrets;

namespace {

// What openFile gives for a whole download kept beside its name: placed
// without a request.
constexpr int32_t kPlaceKept = -1;

// The play-URL service's XML answer is small; more is refused.
constexpr size_t kMaxAnswerBytes = 1024 * 1024;
// The most validators a transfer takes for the file it holds (one per node
// of the server).
constexpr size_t kMostAliases = 16;

// The length of what is at the path below root (a link's own), -1 when
// nothing can be reached there.
int64_t curlTaskFileLength(const core::common::FolderPath& root, const std::string& path) {
  struct stat st;
  std::string failure;
  if (!statBelow(root, path, st, failure)) return -1;
  return static_cast<int64_t>(st.st_size);
}

// An error text within CurlTask::kMaxErrorTextBytes.
std::string boundedErrorText(std::string text) {
  if (text.size() > CurlTask::kMaxErrorTextBytes) text.resize(CurlTask::kMaxErrorTextBytes);
  return text;
}

// How a write of a transfer's file that failed with error reads in the
// task's error: a full disk (or a quota used up) names the folder that has
// no room, which is what the user can act on; any other error names the
// file, with what failed.
std::string writeFailureText(const std::string& path, int error, const std::string& what) {
  const std::string folder = core::common::parentDirectory(path);
  if (error == ENOSPC) return "the disk is full: no space left in " + folder;
  if (error == EDQUOT) return "the disk quota is used up: no space left for this user in " + folder;
  return "file(" + path + ") could not be written (" + what + ")";
}

// The tests' room for the transfers' writes (CurlTask::setWriteRoomForTesting).
std::mutex writeRoomMutex;
CurlTask::WriteRoom writeRoom;
std::atomic<bool> writeRoomSet{false};

// How many of bytes the disk takes for a write of path (all without a test's
// room), and the error the rest meets.
size_t roomForWrite(const std::string& path, size_t bytes, int& error) {
  if (!writeRoomSet.load(std::memory_order_acquire)) return bytes;
  std::lock_guard<std::mutex> lock(writeRoomMutex);
  if (!writeRoom) return bytes;
  return std::min(bytes, writeRoom(path, bytes, error));
}

// "bytes first-last/total" (total may be "*", then -1); false when the text
// is not of that form.
bool parseContentRange(const std::string& text, int64_t& first, int64_t& last, int64_t& total) {
  long long a = 0;
  long long b = 0;
  char rest[32] = {0};
  if (std::sscanf(text.c_str(), "bytes %lld-%lld/%31s", &a, &b, rest) != 3) return false;
  if (a < 0 || b < a) return false;
  first = a;
  last = b;
  total = std::strcmp(rest, "*") == 0 ? -1 : core::common::toInt64(rest, -1);
  return true;
}

// The tests' name server for the transfers' requests
// (CurlTask::setHostLookupForTesting).
std::mutex hostLookupMutex;
CurlTask::HostLookup hostLookup;
std::atomic<bool> hostLookupSet{false};

// libcurl's failures of an answer that ended before its body did.
bool answerCut(int32_t code, int64_t detail) {
  return code == CurlTask::kCurlFailed &&
         (detail == CURLE_PARTIAL_FILE || detail == CURLE_RECV_ERROR || detail == CURLE_SEND_ERROR);
}

// libcurl's failures to resolve or reach the host, or to keep its
// connection: time, or another network, may mend them.
bool hostUnreachable(int32_t code, int64_t detail) {
  if (code != CurlTask::kCurlFailed) return false;
  switch (static_cast<CURLcode>(detail)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

// The validator an answer gives of its file: its strong entity tag, else
// its Last-Modified date when that is strong, a second or more before the
// answer's Date (RFC 9110, 8.8.2.2: a date within the second it was sent in
// may name two versions); empty when it gives none.
std::string answerValidator(const std::string& etag, const std::string& lastModified, const std::string& date) {
  if (!etag.empty() && etag.front() == '"' && Item::validatorFits(etag)) return etag;
  if (lastModified.empty() || date.empty() || !Item::validatorFits(lastModified)) return std::string();
  const time_t modified = curl_getdate(lastModified.c_str(), nullptr);
  const time_t sent = curl_getdate(date.c_str(), nullptr);
  if (modified < 0 || sent < 0 || sent - modified < 1) return std::string();
  return lastModified;
}

// The value of a header line "<name>: <value>", trimmed; false for another
// name.
bool headerValue(const std::string& line, std::string_view name, std::string& value) {
  if (line.size() <= name.size() || core::common::compare(line.substr(0, name.size()), std::string(name), true) != 0)
    return false;
  value = line.substr(name.size());
  core::common::trim(value);
  return true;
}

// "bytes */total" of a 416 answer; -1 when absent.
int64_t unsatisfiedRangeTotal(const std::string& text) {
  long long total = 0;
  if (std::sscanf(text.c_str(), "bytes */%lld", &total) != 1 || total < 0) return -1;
  return total;
}

}  // namespace

// One request's state, shared by the multi loop and the callbacks (transfer
// thread only).
struct CurlTask::Fetch {
  CurlTask* task = nullptr;
  CURL* handle = nullptr;
  CURLM* multi = nullptr;
  bool fileMode = false;
  bool rangeSent = false;
  bool ifRangeSent = false;
  int64_t rangeStart = 0;
  // The bytes of the file held when the request was made.
  int64_t held = 0;
  int64_t start = 0;
  // The network change the request was made after.
  uint64_t epoch = 0;
  // The answer as the rules took it, what the task held then, and its
  // validator.
  rules::Answer answer;
  rules::Held heldThen;
  std::string answered;
  // The body's bytes up to compareUntil are compared with the file's (from
  // compareAt) before any is written.
  int64_t compareAt = 0;
  int64_t compareUntil = 0;
  // Body bytes of the current answer.
  int64_t bodyBytes = 0;
  // The current answer (a redirect's answer is followed by the next one).
  std::string contentRange;
  std::string etag;
  std::string lastModified;
  std::string date;
  // The server's file was found another: the file was emptied (the request
  // ends), or cut where the bytes differ (the request goes on writing); the
  // file was emptied for a length that disagrees; the bytes held are to be
  // compared from byte 0.
  bool fileChanged = false;
  bool cutInRequest = false;
  bool startedOver = false;
  bool askAgain = false;
  bool bodyChecked = false;
  bool refusedLogged = false;
  // Why the loop was left.
  bool fileRemoved = false;
  bool userInterrupt = false;
  bool stalled = false;
  bool reconnect = false;
  bool selectFailed = false;
  bool rangeMismatch = false;
  // The server's answers disagree on the file's length (the cause), and
  // the bytes fetched again passed their bound.
  std::string lengthDisagreement;
  bool spent = false;
  CURLMcode multiResult = CURLM_OK;
};

// What a body-less answer says of the server's file.
struct CurlTask::Probe {
  long status = 0;
  int64_t length = 0;  // 0 when none
  std::string etag;
  std::string lastModified;
  // What of them is a validator (answerValidator).
  std::string validator;
};

std::string CurlTask::errorName(int32_t code) {
  switch (code) {
    case kOk:
      return "finished";
    case kFailed:
      return "failed";
    case kInitFailed:
      return "curl init failed";
    case kCurlFailed:
      return "curl failed";
    case kMultiFailed:
      return "curl multi failed";
    case kInnerError:
      return "curl inner error";
    case kUserInterrupt:
      return "user interrupt";
    case kFileRemoved:
      return "file removed";
    case kOpenFileFailed:
      return "open file failed";
    case kMetadataFailed:
      return "download metadata failed";
    case kLengthDifferent:
      return "download length different with size";
    case kResponseError:
      return "http response error";
    case kBlockSoLong:
      return "block so long";
    case kMoveFailed:
      return "move file failed";
    case kFileChanged:
      return "server file changed";
    default:
      return core::common::format("unknown fault-%d", code);
  }
}

void CurlTask::setWriteRoomForTesting(WriteRoom room) {
  std::lock_guard<std::mutex> lock(writeRoomMutex);
  writeRoom = std::move(room);
  writeRoomSet.store(static_cast<bool>(writeRoom), std::memory_order_release);
}

void CurlTask::setHostLookupForTesting(HostLookup lookup) {
  std::lock_guard<std::mutex> lock(hostLookupMutex);
  hostLookup = std::move(lookup);
  hostLookupSet.store(static_cast<bool>(hostLookup), std::memory_order_release);
}

bool TransferLink::post(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (io_ == nullptr) return false;
  boost::asio::post(*io_, std::move(work));
  return true;
}

std::unique_lock<std::mutex> TransferLink::holdLog() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (io_ == nullptr) lock.unlock();
  return lock;
}

void TransferLink::cut() {
  std::lock_guard<std::mutex> lock(mutex_);
  io_ = nullptr;
}

bool TransferLink::isCut() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return io_ == nullptr;
}

CurlTask::CurlTask(std::weak_ptr<logic::base::Manager> channelManager, int32_t state, const std::string& url,
                   std::shared_ptr<TransferLink> link, std::weak_ptr<StautsListener> listener)
    : url_(url),
      state_(state),
      link_(std::move(link)),
      listener_(std::move(listener)),
      channelManager_(std::move(channelManager)) {}

CurlTask::~CurlTask() {
  joinEnded();
  if (!thread_.joinable()) return;
  // The thread itself may drop the last reference once its outcome was
  // discarded unheard.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  command_ = kStopCommand;
  wakeThread();
  thread_.join();
}

void CurlTask::importFrom(const Item& item) {
  id_ = item.id;
  protocol_ = item.protocol;
  fileName_ = item.fileName;
  filePath_ = item.filePath;
  tempPath_ = item.tempPath;
  state_ = item.state;
  errorCode_ = item.errorCode;
  errorText_ = item.errorDetails;
  finishedSize_ = item.finishedSize;
  removeState_ = item.removeState;
  size_ = item.size > 0 ? item.size : 0;
  setValidator(item.validator);
  placed_ = item.placed;
  placedDigest_ = item.placedDigest;
  networkFailed_ = item.networkFailed && item.state == Item::kFailed;
  mostHeld_ = std::max(mostHeld_.load(), item.finishedSize);
  finishedTime_ = item.finishedTime * core::common::kMicrosPerSecond;
  transferCompletedTime_ = item.transferCompletedTime * core::common::kMicrosPerSecond;
}

bool CurlTask::exportTo(Item& item) const {
  const int64_t rate = state_ == Item::kStarted ? rate_.load(std::memory_order_relaxed) : 0;
  const int64_t size = size_.load(std::memory_order_relaxed);
  const int64_t finished = finishedSize_.load(std::memory_order_relaxed);
  const double progress = size < 1 ? 0.0 : static_cast<double>(finished * 100 / size);
  const int64_t finishedTime = finishedTime_ / core::common::kMicrosPerSecond;
  const int64_t completedTime = transferCompletedTime_ / core::common::kMicrosPerSecond;
  std::string kept = validator();
  const bool changed = item.state != state_ || item.errorCode != errorCode_ || item.errorDetails != errorText_ ||
                       item.downloadRate != rate || item.downloadRateLastest != rate || item.progress != progress ||
                       item.size != size || item.finishedSize != finished || item.finishedTime != finishedTime ||
                       item.transferCompletedTime != completedTime || item.removeState != removeState_ ||
                       item.validator != kept || item.placed != placed_ ||
                       item.placedDigest != placedDigest_ || item.networkFailed != networkFailed_ ||
                       item.tempPath != tempPath_;
  if (!changed) return false;
  item.validator = std::move(kept);
  item.placed = placed_;
  item.placedDigest = placedDigest_;
  item.networkFailed = networkFailed_;
  item.tempPath = tempPath_;
  item.state = state_;
  item.errorCode = errorCode_;
  item.errorDetails = errorText_;
  item.downloadRate = rate;
  item.downloadRateLastest = rate;
  item.progress = progress;
  item.size = size;
  item.finishedSize = finished;
  item.finishedTime = finishedTime;
  item.transferCompletedTime = completedTime;
  item.removeState = removeState_;
  return true;
}

bool CurlTask::dispatch() {
  if (thread_.joinable()) {
    TRANSFER_LOG(*link_, error, "logic::download::CurlTask(%d)::dispatch task(%s) url(%s) failed ,already exists",
                 __LINE__, id_.c_str(), redactSecrets(url_).c_str());
    return true;
  }
  joinEnded();
  sampleBytes_ = 0;
  rate_ = 0;
  TRANSFER_LOG(*link_, info, "logic::download::CurlTask(%d)::dispatch task(%s) url(%s)", __LINE__, id_.c_str(),
               redactSecrets(url_).c_str());
  state_ = Item::kStarted;
  errorText_.clear();
  errorCode_ = kOk;
  outcomeCause_.clear();
  command_ = kNoCommand;
  retryAt_ = 0;
  progressed_ = false;
  spent_ = false;
  refreshServerTime();
  const uint64_t generation = ++generation_;
  try {
    thread_ = std::thread(&CurlTask::curlThread, shared_from_this(), generation);
  } catch (const std::system_error& error) {
    TRANSFER_LOG(*link_, error, "logic::download::CurlTask(%d)::Start thread of task(%s) failed (%s)", __LINE__,
                 id_.c_str(), error.what());
    state_ = Item::kFailed;
    errorCode_ = kInitFailed;
    errorText_ = errorName(kInitFailed);
    if (auto listener = listener_.lock()) listener->onStatusChange(state_, std::string());
  }
  return true;
}

bool CurlTask::control(const std::string& action) {
  if (action == "pause") {
    if (state_ != Item::kStarted && state_ != Item::kPending) return false;
    if (thread_.joinable()) {
      requestPause();
    } else {
      state_ = Item::kPaused;
      ownMark_.clear();
    }
    return true;
  }
  if (action == "resume") {
    // A failed task starts again from what its temporary file holds; its
    // error stays listed until it does.
    if (state_ != Item::kPaused && state_ != Item::kFailed) return false;
    if (thread_.joinable()) return false;
    state_ = Item::kPending;
    // Asked by its user: at once, with the tries and what was fetched again
    // counted afresh. Time passed since its bytes came: without a validator
    // they are no longer taken for the server's file.
    ownMark_.clear();
    retryAt_ = 0;
    networkTries_ = 0;
    refetched_ = 0;
    cuts_ = 0;
    furthestCut_ = 0;
    if (auto listener = listener_.lock()) listener->onStatusChange(Item::kPending, std::string());
    return true;
  }
  if (action == "stop") askToStop();
  return true;
}

bool CurlTask::networkChanged() {
  if (thread_.joinable()) {
    // A request of the old network that has had no bytes for a while is
    // ended and asked again (runMulti); a healthy one goes on.
    ++networkEpoch_;
    wakeThread();
    return false;
  }
  const bool waiting = state_ == Item::kPending && retryAt_ > 0;
  if (!networkFailed_ || (state_ != Item::kFailed && !waiting)) return false;
  TRANSFER_LOG(*link_, info,
               "logic::download::CurlTask(%d)::task(%s) could not reach its server (%s): the network changed, try "
               "again now",
               __LINE__, id_.c_str(), errorText_.c_str());
  state_ = Item::kPending;
  retryAt_ = 0;
  networkTries_ = 0;
  refetched_ = 0;
  cuts_ = 0;
  furthestCut_ = 0;
  if (auto listener = listener_.lock()) listener->onStatusChange(Item::kPending, std::string());
  return true;
}

std::string CurlTask::validator() const {
  std::lock_guard<std::mutex> lock(validatorMutex_);
  return validator_;
}

void CurlTask::setValidator(std::string validator) {
  if (!Item::validatorFits(validator)) validator.clear();
  std::lock_guard<std::mutex> lock(validatorMutex_);
  validator_ = std::move(validator);
  aliases_.clear();
}

bool CurlTask::knownValidator(const std::string& etag, const std::string& lastModified) const {
  std::lock_guard<std::mutex> lock(validatorMutex_);
  // The one it began under, of either kind the answer gives (a date kept
  // when the server gave no tag then), or one found the same since.
  if (!validator_.empty() && (etag == validator_ || lastModified == validator_)) return true;
  for (const std::string& alias : aliases_)
    if (!alias.empty() && (alias == etag || alias == lastModified)) return true;
  return false;
}

void CurlTask::takeValidator(const std::string& taken) {
  {
    std::lock_guard<std::mutex> lock(validatorMutex_);
    validator_ = Item::validatorFits(taken) ? taken : std::string();
    aliases_.clear();
  }
  // Beside the partial file before any byte it covers, so that a kill never
  // leaves bytes without the validator they were fetched under, or with
  // another one. The record follows with the list's next save.
  if (!writeValidatorFile(std::string(), std::string()))
    TRANSFER_LOG(*link_, warning,
                 "logic::download::CurlTask(%d)::task(%s) the validator of its partial file is not written beside "
                 "it: after a restart its bytes start again from 0 unless the list was saved with it",
                 __LINE__, id_.c_str());
}

void CurlTask::addAlias(const std::string& alias) {
  std::lock_guard<std::mutex> lock(validatorMutex_);
  if (aliases_.size() < kMostAliases && Item::validatorFits(alias)) aliases_.push_back(alias);
}

bool CurlTask::writeValidatorFile(const std::string& placedMark, const std::string& digest) const {
  const std::string path = validatorPathOf(tempPath_);
  if (path.empty()) return true;
  ValidatorFile contents;
  contents.validator = validator();
  contents.placed = placedMark;
  contents.placedDigest = digest;
  std::string failure;
  if (writeValidatorFileBelow(root_, path, contents, failure)) return true;
  TRANSFER_LOG(*link_, error, "logic::download::CurlTask(%d)::task(%s) write file(%s) failed: %s", __LINE__,
               id_.c_str(), path.c_str(), failure.c_str());
  return false;
}

rules::Held CurlTask::held() const {
  rules::Held held;
  held.bytes = finishedSize_;
  held.length = size_;
  held.lengthKnown = lengthKnown_;
  held.lengthDisputed = lengthDisputed_;
  held.validator = !validator().empty();
  held.comparing = comparing_;
  held.comparesLeft = rules::kCompareTries - count_.compares;
  return held;
}

void CurlTask::requestPause() {
  command_ = kPauseCommand;
  wakeThread();
}

void CurlTask::askToStop() {
  // Commands are given on the event loop only: a pause seen here is not
  // taken back meanwhile.
  if (command_.load() != kPauseCommand) command_ = kStopCommand;
  wakeThread();
}

void CurlTask::stopAndJoin() {
  joinEnded();
  if (!thread_.joinable()) return;
  command_ = kStopCommand;
  wakeThread();
  thread_.join();
}

void CurlTask::joinEnded() {
  if (!ended_.joinable()) return;
  // The thread itself may drop the last reference on its way out.
  if (ended_.get_id() == std::this_thread::get_id()) {
    ended_.detach();
    return;
  }
  TRANSFER_LOG(*link_, info, "logic::download::onCurlStatusChange(%d)::before thread join task(%s)", __LINE__,
               id_.c_str());
  const auto begin = std::chrono::steady_clock::now();
  ended_.join();
  const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  TRANSFER_LOG(*link_, info, "logic::download::onCurlStatusChange(%d)::thread join use time task(%s) %d", __LINE__,
               id_.c_str(), static_cast<int>(used.count()));
}

void CurlTask::stopAndApply() {
  if (!thread_.joinable()) return;
  stopAndJoin();
  onCurlStatusChange(shared_from_this(), outcomeState_, outcomeCode_, outcomeDetail_, outcomeCause_);
}

bool CurlTask::stopAndApply(std::chrono::steady_clock::time_point deadline) {
  if (!thread_.joinable()) return true;
  askToStop();
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(endMutex_);
    ended = endChanged_.wait_until(lock, deadline, [&] { return endedGeneration_ == generation_; });
  }
  if (!ended) {
    if (!leftToEnd_) stopWithoutJoin(nullptr);
    return false;
  }
  // Its work is done: what it posted finds its end heard already.
  if (leftToEnd_) {
    endLeftThread();
    return true;
  }
  // The join waits for its return only.
  stopAndApply();
  return true;
}

void CurlTask::stopWithoutJoin(std::function<void()> ended) {
  joinEnded();
  if (!thread_.joinable()) {
    if (ended) ended();
    return;
  }
  command_ = kStopCommand;
  wakeThread();
  leftToEnd_ = true;
  whenEnded_ = std::move(ended);
}

void CurlTask::endLeftThread() {
  joinEnded();
  ended_ = std::move(thread_);
  leftToEnd_ = false;
  const std::function<void()> ended = std::move(whenEnded_);
  whenEnded_ = nullptr;
  if (ended) ended();
}

void CurlTask::refreshServerTime() {
  int64_t offset = 0;
  if (auto manager = channelManager_.lock(); manager && manager->authorization())
    offset = manager->authorization()->serverTime() -
             core::common::getSystemTimeMicros() / core::common::kMicrosPerSecond;
  serverTimeOffset_ = offset;
}

int64_t CurlTask::serverTimeMillis() const {
  return (core::common::getSystemTimeMicros() / core::common::kMicrosPerSecond + serverTimeOffset_.load()) * 1000;
}

std::string CurlTask::signUrl(const std::string& url) const {
  if (protocol_ != "http") return url;
  if (signSalt_.empty()) {
    TRANSFER_LOG(*link_, error, "logic::download::CurlTask(%d)::No signing salt set, task(%s) url(%s) goes unsigned",
                 __LINE__, id_.c_str(), redactSecrets(url).c_str());
    return url;
  }
  core::supernode::Url parsed;
  parsed.parse(url);
  const auto value = [&](const char* name) {
    auto it = parsed.query.find(name);
    return it == parsed.query.end() ? std::string() : it->second;
  };
  const std::string timestamp = std::to_string(serverTimeMillis());
  const std::string text =
      "stream=" + value("stream") + "&timestamp=" + timestamp + "&vrsVideoInfoId=" + value("vrsVideoInfoId") + signSalt_;
  return url + "&timestamp=" + timestamp + "&sig=" + core::common::md5Hex(text);
}

std::string CurlTask::resolvePlayUrl(const std::string& answer) const {
  const int length = static_cast<int>(answer.size());
  TiXmlDocument document;
  if (core::supernode::checkXmlMarkup(answer)) document.Parse(answer.c_str());
  if (document.Error() || document.NoChildren()) {
    TRANSFER_LOG(*link_, info, "logic::download::CurlTask(%d)::Parse xml failed. task(%s) url(%s) xml-len(%d)",
                 __LINE__, id_.c_str(), redactSecrets(url_).c_str(), length);
    return std::string();
  }
  const TiXmlElement* root = document.RootElement();
  if (root == nullptr) {
    TRANSFER_LOG(*link_, info, "logic::download::CurlTask(%d)::Get xml root failed.  task(%s) url(%s) xml-len(%d)",
                 __LINE__, id_.c_str(), redactSecrets(url_).c_str(), length);
    return std::string();
  }
  for (const TiXmlElement* child = root->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    std::string playUrl = tools::upnp::tinyxml_element::childText(child, "playUrl");
    if (!playUrl.empty()) return playUrl;
  }
  TRANSFER_LOG(*link_, info,
               "logic::download::CurlTask(%d)::Get download url from xml failed. task(%s) url(%s) xml-len(%d)",
               __LINE__, id_.c_str(), redactSecrets(url_).c_str(), length);
  return std::string();
}

void CurlTask::curlThread(std::shared_ptr<CurlTask> task, uint64_t generation) {
  CurlTask& self = *task;
  TRANSFER_LOG(*self.link_, info, "logic::download::CurlTask(%d)::curlThread started ! task(%s)", __LINE__,
               self.id_.c_str());
  int64_t detail = 0;
  self.outcomeEnding_ = rules::Ending::kFailed;
  self.stallCause_.clear();
  int32_t code = self.openFile();
  const bool placeKept = code == kPlaceKept;
  if (code == kOk) {
    // The stall clock and the lowest rate count from the run's start.
    self.sampleTime_ = getTimeMicros();
    self.lastDataTime_ = self.sampleTime_;
    self.lowSpeedFrom_ = self.sampleTime_;
    self.lowSpeedBytes_ = self.receivedBytes_ = 0;
    TRANSFER_LOG(*self.link_, trace, "logic::download::CurlTask(%d)::task-begin (%s) url (%s)", __LINE__,
                 self.id_.c_str(), redactSecrets(self.url_).c_str());
    code = self.runAttempts(detail);
    TRANSFER_LOG(*self.link_, info, "logic::download::CurlTask(%d)::task-end (%s) url (%s) download %s code(%d) ",
                 __LINE__, self.id_.c_str(), redactSecrets(self.url_).c_str(), code == kOk ? "OK" : "FAILED", code);
  } else if (placeKept) {
    code = kOk;
  }
  if (self.fd_ >= 0) self.noteWritten(code);

  // A body that could not be written: the task's error says why; so do
  // answers the server cut, bytes fetched again past their bound, and a
  // stall.
  if (code == kCurlFailed && detail == CURLE_WRITE_ERROR && !self.writeFailure_.empty())
    self.outcomeCause_ = self.writeFailure_;
  if ((answerCut(code, detail) && self.cuts_ > 0) || self.spent_) self.outcomeCause_ = self.cutsText();
  if (code == kBlockSoLong) self.outcomeCause_ = self.stallCause_;

  int32_t state = Item::kFailed;
  if (code == kOk) {
    state = Item::kFinished;
  } else if (code == kUserInterrupt) {
    state = self.command_ == kStopCommand ? kStoppedState : Item::kPaused;
  }
  self.outcomeState_ = state;
  self.outcomeCode_ = code;
  self.outcomeDetail_ = detail;
  {
    std::lock_guard<std::mutex> lock(self.endMutex_);
    self.endedGeneration_ = generation;
  }
  self.endChanged_.notify_all();
  // Once the engine has stopped (the link cut) the outcome has nowhere to
  // go and is dropped: the loop may be gone.
  self.link_->post([task, generation, state, code, detail, cause = self.outcomeCause_] {
    // A result the engine thread already took (stopAndJoin, stopAndApply) or
    // of an earlier run is not applied again, nor that of a thread left to
    // end by itself.
    if (task->generation_ != generation || !task->thread_.joinable()) return;
    if (task->leftToEnd_) {
      task->endLeftThread();
      return;
    }
    onCurlStatusChange(task, state, code, detail, cause);
  });
}

int32_t CurlTask::openFile() {
  // Reached from the download directory, its missing folders made, and
  // never through a link: a folder replaced by one since the task was added
  // fails the task with its cause. The file of an earlier run is taken only
  // when it is a regular file of one link (a FIFO would hold the thread in
  // write(), a second link would write a file elsewhere); else the task
  // fails with what it is. A partial file of several names copied to a
  // file of its own ends at a pause or stop.
  const std::string& temp = tempPath_;
  std::string cause = "no temporary path";
  const auto commanded = [this] { return command() != kNoCommand; };
  rules::Found found;
  found.kept = !temp.empty() && !isPartialPath(temp, filePath_);
  fd_ = temp.empty() ? -1 : openBelow(root_, temp, O_RDWR, 0644, true, cause, commanded);
  if (fd_ < 0 && errno == ECANCELED && commanded()) return kUserInterrupt;
  found.missing = fd_ < 0 && !temp.empty() && errno == ENOENT;
  struct stat opened {};
  if (fd_ >= 0 && ::fstat(fd_, &opened) == 0) found.bytes = static_cast<int64_t>(opened.st_size);
  if (fd_ >= 0 && found.kept) {
    // Whole, under a name the user sees: the file the download placed there.
    found.own = placed_ == Item::placedMark(opened) ||
                (!placedDigest_.empty() && fileDigest(fd_, found.bytes) == placedDigest_);
  } else if (fd_ >= 0) {
    found.own = !ownMark_.empty() && ownMark_ == Item::placedMark(opened);
    // The validator written beside the partial file is its bytes'; without
    // one (an older list, a name of older lists) the record's.
    ValidatorFile beside;
    if (readValidatorFileBelow(root_, validatorPathOf(temp), beside)) setValidator(beside.validator);
    found.validator = !validator().empty();
  }
  if (fd_ < 0 && !found.missing) {
    TRANSFER_LOG(*link_, error, "logic::download::CurlTask(%d)::open file %s failed! flags(%d) (%s)", __LINE__,
                 temp.c_str(), O_RDWR, cause.c_str());
    outcomeCause_ = std::move(cause);
    return kOpenFileFailed;
  }
  return takeFile(rules::decideOpen(found), found.bytes);
}

int32_t CurlTask::takeFile(rules::Open open, int64_t bytes) {
  const std::string& temp = tempPath_;
  std::string cause;
  switch (open) {
    case rules::Open::kKeptGone:
      outcomeCause_ = "\"" + temp + "\": the download kept there is gone";
      return kFileRemoved;
    case rules::Open::kKeptOther:
      ::close(fd_);
      fd_ = -1;
      outcomeCause_ = "\"" + temp + "\" is no longer the download kept there";
      return kOpenFileFailed;
    case rules::Open::kPlaceKept:
      // Whole: placed without a request, whatever the server does now.
      finishedSize_ = bytes;
      if (size_ <= 0) size_ = bytes;
      return kPlaceKept;
    case rules::Open::kMakeNew:
      if (finishedSize_ != 0)
        TRANSFER_LOG(*link_, info,
                     "logic::download::CurlTask(%d)::task(%s) file (%s) not exsits, maybe removed ,redownload",
                     __LINE__, id_.c_str(), temp.c_str());
      fd_ = makeBelow(root_, temp, O_RDWR, 0644, cause);
      if (fd_ < 0) {
        outcomeCause_ = std::move(cause);
        return kOpenFileFailed;
      }
      bytes = 0;
      break;
    case rules::Open::kFromZero:
      // Bytes of an earlier run that nothing ties to the server's file now
      // (made before a pause, by another task, or before validators were
      // kept): not trusted.
      TRANSFER_LOG(*link_, info,
                   "logic::download::CurlTask(%d)::task(%s) file (%s) holds %ld bytes of an earlier run but no "
                   "validator of the server's file they belong to: start again from 0",
                   __LINE__, id_.c_str(), temp.c_str(), static_cast<long>(bytes));
      mostHeld_ = std::max<int64_t>(mostHeld_, bytes);
      if (!restartFile(false)) {
        ::close(fd_);
        fd_ = -1;
        outcomeCause_ = writeFailure_;
        return kOpenFileFailed;
      }
      bytes = 0;
      break;
    case rules::Open::kGoOn:
      break;
  }
  if (bytes == 0) setValidator(std::string());
  if (bytes != finishedSize_)
    TRANSFER_LOG(*link_, info,
                 "logic::download::CurlTask(%d)::task(%s) file (%s) exsits, but file-length not same ,use file "
                 "length %lu-%lu",
                 __LINE__, id_.c_str(), temp.c_str(), static_cast<unsigned long>(finishedSize_.load()),
                 static_cast<unsigned long>(bytes));
  finishedSize_ = bytes;
  if (bytes > mostHeld_) mostHeld_ = bytes;
  ::lseek(fd_, 0, SEEK_END);
  return kOk;
}

void CurlTask::noteWritten(int32_t& code) {
  // The length of the file written, whatever its path reaches now, and
  // what tells it from any other file once it is placed: its mark and the
  // digest of its bytes.
  struct stat written;
  const int64_t fileLength = ::fstat(fd_, &written) == 0 ? static_cast<int64_t>(written.st_size) : -1;
  writtenMark_ = fileLength >= 0 ? Item::placedMark(written) : std::string();
  writtenDigest_.clear();
  if (code == kOk) {
    const int64_t size = size_;
    const int64_t finished = finishedSize_;
    if (fileLength >= 0 && (fileLength != size || fileLength != finished)) {
      TRANSFER_LOG(*link_, error,
                   "logic::download::CurlTask(%d)::download finished .task(%s) file (%s) exsits,wrong length. "
                   "file-len %lu receive-len %lu meida-size %lu",
                   __LINE__, id_.c_str(), tempPath_.c_str(), static_cast<unsigned long>(fileLength),
                   static_cast<unsigned long>(finished), static_cast<unsigned long>(size));
      code = kLengthDifferent;
    } else {
      writtenDigest_ = fileDigest(fd_, fileLength);
    }
  }
  ::close(fd_);
  fd_ = -1;
}

int32_t CurlTask::runAttempts(int64_t& detail) {
  playResolved_ = false;
  count_ = rules::RunCount();
  compareNext_ = false;
  comparing_ = false;
  lengthKnown_ = false;
  lengthValidator_.clear();
  lengthDisputed_ = false;
  const bool playService = url_.find(kPlayUrlServicePath) != std::string::npos;
  std::string fetchUrl = url_;
  // Each try begins with the length probe (the play-URL service's, once
  // its answer names the file).
  bool tryBegins = true;
  for (;;) {
    if (interrupted()) return kUserInterrupt;
    int32_t code = kOk;
    int64_t age = 0;
    const int64_t heldBefore = mostHeld_;
    const rules::Ending ending = tryBegins && !playService ? probeLength(fetchUrl, code, detail)
                                                           : nextRequest(fetchUrl, code, detail, age);
    tryBegins = false;
    rules::Ended ended;
    ended.ending = ending;
    ended.progressed = mostHeld_ > heldBefore;
    ended.whole = size_ > 0 && finishedSize_ >= size_;
    ended.requestAge = age;
    switch (rules::decideEnd(ended, count_)) {
      case rules::Next::kGoOn:
        continue;
      case rules::Next::kNextTry:
        TRANSFER_LOG(*link_, info, "logic::download::CurlTask(%d)::task %s download FAILED, code(%d), %s retry %d times",
                     __LINE__, id_.c_str(), code, redactSecrets(url_).c_str(), count_.attempt);
        tryBegins = true;
        continue;
      case rules::Next::kTryAgainNow:
        TRANSFER_LOG(*link_, info,
                     "logic::download::CurlTask(%d)::task(%s) url (%s): the answer was cut at byte %ld of %ld, go on "
                     "from there",
                     __LINE__, id_.c_str(), redactSecrets(url_).c_str(), static_cast<long>(finishedSize_.load()),
                     static_cast<long>(size_.load()));
        tryBegins = true;
        continue;
      case rules::Next::kFinished:
        return kOk;
      case rules::Next::kChangedTooOften:
        TRANSFER_LOG(*link_, error,
                     "logic::download::CurlTask(%d)::task(%s) url (%s): the server's file changed %d times during "
                     "the download",
                     __LINE__, id_.c_str(), redactSecrets(url_).c_str(), count_.restarts);
        outcomeEnding_ = rules::Ending::kFailed;
        return kFileChanged;
      case rules::Next::kStalledAgain:
        stallCause_ = core::common::format("no byte in %d requests made again after network changes",
                                           count_.reconnects);
        outcomeEnding_ = rules::Ending::kStall;
        return kBlockSoLong;
      case rules::Next::kEndRun:
        outcomeEnding_ = ending;
        return code;
    }
  }
}

rules::Ending CurlTask::nextRequest(std::string& fetchUrl, int32_t& code, int64_t& detail, int64_t& age) {
  const bool playService = url_.find(kPlayUrlServicePath) != std::string::npos;
  if (playService && (!playResolved_ || getTimeMicros() - playResolvedAt_ >= kPlayUrlLifetime)) {
    const rules::Ending resolved = resolvePlayService(fetchUrl, code, detail);
    if (resolved != rules::Ending::kRange) return resolved;
    const rules::Ending probed = probeLength(fetchUrl, code, detail);
    if (probed != rules::Ending::kRange) return probed;
  }
  if (size_ > 0 && finishedSize_ >= size_) return rules::Ending::kRange;
  // A size not known yet: the rest of the body, whose end is the file's.
  // Bytes held that are to be compared are asked again, from byte 0 to
  // their end.
  const int64_t size = size_;
  const int64_t finished = finishedSize_;
  comparing_ = compareNext_ && finished > 0;
  compareNext_ = false;
  const bool openEnded = size == 0 || finished + kRangeBytes > size;
  std::string range;
  if (comparing_) {
    range = core::common::format("0-%ld", static_cast<long>(finished - 1));
  } else if (openEnded) {
    range = core::common::format("%ld-", static_cast<long>(finished));
  } else {
    range = core::common::format("%ld-%ld", static_cast<long>(finished), static_cast<long>(finished + kRangeBytes - 1));
  }
  const int64_t began = getTimeMicros();
  const rules::Ending ending = transfer(fetchUrl, true, range, code, detail);
  age = getTimeMicros() - began;
  if (ending != rules::Ending::kRange && ending != rules::Ending::kChanged) return ending;
  if (size_ == 0) {
    size_ = finishedSize_.load();
  } else if (!comparing_ && finishedSize_ == finished && finished < size_ && ending == rules::Ending::kRange) {
    // The server answered the range with nothing: asking again at once
    // would get nothing again.
    TRANSFER_LOG(*link_, error, "logic::download::CurlTask(%d)::task(%s) url (%s) range(%s) brought no data",
                 __LINE__, id_.c_str(), redactSecrets(fetchUrl).c_str(), range.c_str());
    code = kLengthDifferent;
    return rules::Ending::kNoData;
  }
  return ending;
}

rules::Ending CurlTask::resolvePlayService(std::string& fetchUrl, int32_t& code, int64_t& detail) {
  answerMode_ = true;
  const std::string signedUrl = signUrl(url_);
  playResolvedAt_ = getTimeMicros();
  TRANSFER_LOG(*link_, info, "logic::download::CurlTask(%d)::task-begin (%s) url (%s)", __LINE__, id_.c_str(),
               redactSecrets(signedUrl).c_str());
  answer_.clear();
  const rules::Ending ending = transfer(signedUrl, false, std::string(), code, detail);
  TRANSFER_LOG(*link_, info, "logic::download::CurlTask(%d)::task-end (%s) url (%s) download %s code(%d)", __LINE__,
               id_.c_str(), redactSecrets(signedUrl).c_str(), code == kOk ? "OK" : "FAILED", code);
  answerMode_ = false;
  // The lowest rate counts from its end.
  lowSpeedFrom_ = getTimeMicros();
  lowSpeedBytes_ = receivedBytes_;
  if (ending != rules::Ending::kRange) return ending;
  const std::string playUrl = resolvePlayUrl(answer_);
  if (playUrl.empty()) {
    code = kMetadataFailed;
    return rules::Ending::kFailed;
  }
  fetchUrl = playUrl;
  playResolved_ = true;
  return rules::Ending::kRange;
}

rules::Ending CurlTask::probeLength(const std::string& url, int32_t& code, int64_t& detail) {
  const Probe probe = probeContentLength(url);
  if (interrupted()) {
    code = kUserInterrupt;
    return rules::Ending::kUser;
  }
  rules::Answer answer;
  answer.probe = true;
  answer.status = static_cast<int>(probe.status);
  answer.length = probe.length;
  answer.validator = !probe.validator.empty();
  answer.knownValidator = answer.validator && knownValidator(probe.etag, probe.lastModified);
  answer.lengthValidator = answer.validator && probe.validator == lengthValidator_;
  const rules::TakeAction action = rules::decideAnswer(held(), answer);
  const std::string where = core::common::format("Content-Length(%lld) of the length probe",
                                                 static_cast<long long>(probe.length));
  switch (action.take) {
    case rules::Take::kDisagree:
      return lengthDisagrees(probe.length, where, code);
    case rules::Take::kAnotherFile:
      TRANSFER_LOG(*link_, info,
                   "logic::download::CurlTask(%d)::task(%s) url (%s): the server's file (%s, %ld bytes) is not the "
                   "one the file holds %ld bytes of (%s, %ld bytes): start again from 0",
                   __LINE__, id_.c_str(), redactSecrets(url).c_str(), probe.validator.c_str(),
                   static_cast<long>(probe.length), static_cast<long>(finishedSize_.load()), validator().c_str(),
                   static_cast<long>(size_.load()));
      if (!restartFile(true)) {
        detail = CURLE_WRITE_ERROR;
        code = kCurlFailed;
        return rules::Ending::kDisk;
      }
      takeLength(action.length, probe.validator);
      return rules::Ending::kChanged;
    default:
      break;
  }
  if (action.compareNext) {
    TRANSFER_LOG(*link_, info,
                 "logic::download::CurlTask(%d)::task(%s) url (%s): the server names the file %s, the file holds "
                 "%ld bytes of %s: they are compared first",
                 __LINE__, id_.c_str(), redactSecrets(url).c_str(), probe.validator.c_str(),
                 static_cast<long>(finishedSize_.load()), validator().c_str());
    compareNext_ = true;
  }
  if (action.length > 0 && action.length != size_)
    TRANSFER_LOG(*link_, info, "logic::download::CurlTask(%d)::task (%s) use conten-length (%lu) old size(%lu) url (%s)",
                 __LINE__, id_.c_str(), static_cast<unsigned long>(action.length),
                 static_cast<unsigned long>(size_.load()), redactSecrets(url).c_str());
  if (action.length > 0) takeLength(action.length, probe.validator);
  return rules::Ending::kRange;
}

void CurlTask::takeLength(int64_t length, const std::string& validator) {
  size_ = length;
  lengthKnown_ = true;
  lengthValidator_ = validator;
}

bool CurlTask::setOptions(CURL* handle, const std::string& url, Fetch& fetch, bool body, curl_slist*& resolve) {
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  if (body) {
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CurlTask::onWrite);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &fetch);
  } else {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  }
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &CurlTask::onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &fetch);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Plain http only, for the URL and for every redirect: no local files, no
  // other protocols, and no "https" sent in the clear.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeout);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  // A request ended while its host is still looked up (a pause, a stop, a
  // network change) does not wait for the system's resolver to give up: its
  // thread is left to end by itself.
  curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
  fetch.epoch = networkEpoch_;
  if (!hostLookupSet.load(std::memory_order_acquire)) return true;
  HostLookup lookup;
  {
    std::lock_guard<std::mutex> lock(hostLookupMutex);
    lookup = hostLookup;
  }
  if (!lookup) return true;
  // The test's name server answers for the URL's host.
  CURLU* parsed = curl_url();
  char* host = nullptr;
  char* port = nullptr;
  bool resolved = false;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    const std::string address = lookup(host);
    if (!address.empty()) {
      resolve = curl_slist_append(resolve, (std::string(host) + ":" + port + ":" + address).c_str());
      curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve);
      resolved = true;
    }
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  return resolved;
}

bool CurlTask::interrupted() const {
  const int32_t command = command_.load(std::memory_order_relaxed);
  return command == kPauseCommand || command == 6 || command == kStopCommand;
}

void CurlTask::setActiveMulti(CURLM* multi) {
  std::lock_guard<std::mutex> lock(multiMutex_);
  activeMulti_ = multi;
}

void CurlTask::wakeThread() {
  std::lock_guard<std::mutex> lock(multiMutex_);
  if (activeMulti_ != nullptr) curl_multi_wakeup(activeMulti_);
}

void CurlTask::runMulti(Fetch& fetch, bool fileMode) {
  int running = 0;
  fetch.multiResult = curl_multi_perform(fetch.multi, &running);
  while (running > 0 && fetch.multiResult == CURLM_OK) {
    const int64_t now = getTimeMicros();
    if (fileMode && now - fetch.start >= kFileCheckDelay && curlTaskFileLength(root_, tempPath_) < 0) {
      TRANSFER_LOG(*link_, info, "logic::download::CurlTask(%d)::file not exists ,maybe removed. task(%s) url (%s)",
                   __LINE__, id_.c_str(), redactSecrets(url_).c_str());
      fetch.fileRemoved = true;
      break;
    }
    // The play-URL service's answer is not watched for stalls: it is small
    // and its request has its own time-outs.
    if (!answerMode_ && stalled(now)) {
      fetch.stalled = true;
      break;
    }
    if (interrupted()) {
      TRANSFER_LOG(*link_, info, "logic::download::CurlTask(%d)::user interrupt. task(%s) url (%s) status %d", __LINE__,
                   id_.c_str(), redactSecrets(url_).c_str(), command_.load());
      fetch.userInterrupt = true;
      break;
    }
    // The network changed since the request was made, and it has had no
    // bytes for a while: it is asked again on the new network.
    if (networkEpoch_.load() != fetch.epoch && now - lastDataTime_ >= rules::kNetworkStallTime) {
      TRANSFER_LOG(*link_, info,
                   "logic::download::CurlTask(%d)::task(%s) url (%s): no bytes for %lld ms since before the network "
                   "changed: asked again",
                   __LINE__, id_.c_str(), redactSecrets(url_).c_str(),
                   static_cast<long long>((now - lastDataTime_) / 1000));
      fetch.reconnect = true;
      break;
    }
    // Waits for the sockets, libcurl's own time-out, a command (wakeThread)
    // or a second, whichever comes first.
    int ready = 0;
    const CURLMcode waited = curl_multi_poll(fetch.multi, nullptr, 0, kLongestWait, &ready);
    if (waited != CURLM_OK) {
      TRANSFER_LOG(*link_, error, "logic::download::CurlTask(%d)::Download innner select failed. task(%s) url (%s)",
                   __LINE__, id_.c_str(), redactSecrets(url_).c_str());
      fetch.selectFailed = true;
      break;
    }
    fetch.multiResult = curl_multi_perform(fetch.multi, &running);
    if (fetch.multiResult != CURLM_OK) {
      TRANSFER_LOG(*link_, info, "logic::download::CurlTask(%d)::curl_multi_perform failed. task(%s) url (%s) code %d",
                   __LINE__, id_.c_str(), redactSecrets(url_).c_str(), static_cast<int>(fetch.multiResult));
    }
  }
}

bool CurlTask::stalled(int64_t now) {
  const int64_t silent = now - lastDataTime_;
  switch (rules::decidePace(silent, now - lowSpeedFrom_, receivedBytes_ - lowSpeedBytes_)) {
    case rules::Pace::kFine:
      return false;
    case rules::Pace::kNewWindow:
      lowSpeedFrom_ = now;
      lowSpeedBytes_ = receivedBytes_;
      return false;
    case rules::Pace::kNoByte:
      stallCause_ = core::common::format("no byte for %lld s", static_cast<long long>(silent / 1'000'000));
      break;
    case rules::Pace::kTooSlow:
      stallCause_ = core::common::format("%lld bytes in %lld s, fewer than %lld a second",
                                         static_cast<long long>(receivedBytes_ - lowSpeedBytes_),
                                         static_cast<long long>((now - lowSpeedFrom_) / 1'000'000),
                                         static_cast<long long>(rules::kLowestRate));
      break;
  }
  TRANSFER_LOG(*link_, error, "logic::download::CurlTask(%d)::task(%s) url (%s) stalled: %s", __LINE__, id_.c_str(),
               redactSecrets(url_).c_str(), stallCause_.c_str());
  return true;
}

rules::Ending CurlTask::transfer(const std::string& url, bool fileMode, const std::string& range, int32_t& code,
                                 int64_t& detail) {
  Fetch fetch;
  fetch.task = this;
  fetch.fileMode = fileMode;
  fetch.start = getTimeMicros();
  writeFailure_.clear();
  code = kInitFailed;
  CURL* easy = curl_easy_init();
  CURLM* multi = easy == nullptr ? nullptr : curl_multi_init();
  if (multi == nullptr) {
    TRANSFER_LOG(*link_, error, "logic::download::CurlTask(%d)::curl init failed.taskid(%s) url (%s)", __LINE__,
                 id_.c_str(), redactSecrets(url).c_str());
    if (easy != nullptr) curl_easy_cleanup(easy);
    return rules::Ending::kFailed;
  }
  fetch.handle = easy;
  fetch.multi = multi;
  curl_slist* resolve = nullptr;
  curl_slist* headers = nullptr;
  const bool named = setOptions(easy, url, fetch, true, resolve);
  if (named) {
    headers = askRange(fetch, range);
    curl_multi_add_handle(multi, easy);
    setActiveMulti(multi);
    runMulti(fetch, fileMode);
    setActiveMulti(nullptr);
  }
  CURLcode result = named ? CURLE_OK : CURLE_COULDNT_RESOLVE_HOST;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  long responseCode = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &responseCode);
  logRequestEnd(fetch, url, result, responseCode);
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  return endingOf(fetch, result, responseCode, code, detail);
}

curl_slist* CurlTask::askRange(Fetch& fetch, const std::string& range) {
  if (range.empty()) return nullptr;
  curl_easy_setopt(fetch.handle, CURLOPT_RANGE, range.c_str());
  fetch.rangeSent = true;
  fetch.held = finishedSize_;
  fetch.rangeStart = core::common::toInt64(range.substr(0, range.find('-')), 0);
  // The rest of the file begun, only while the server's file is that one;
  // else the server sends the whole file. Not while bytes are compared,
  // nor once several validators name the file: the answer's validator
  // tells then.
  const std::string kept = validator();
  bool oneValidator = false;
  {
    std::lock_guard<std::mutex> lock(validatorMutex_);
    oneValidator = aliases_.empty();
  }
  if (fetch.held == 0 || kept.empty() || fetch.rangeStart != fetch.held || !oneValidator) return nullptr;
  curl_slist* headers = curl_slist_append(nullptr, ("If-Range: " + kept).c_str());
  curl_easy_setopt(fetch.handle, CURLOPT_HTTPHEADER, headers);
  fetch.ifRangeSent = true;
  return headers;
}

void CurlTask::logRequestEnd(const Fetch& fetch, const std::string& url, CURLcode result, long responseCode) {
  const bool marked = fetch.fileRemoved || fetch.userInterrupt || fetch.stalled || fetch.selectFailed ||
                      fetch.rangeMismatch;
  if (!marked && result == CURLE_OK && fetch.multiResult == CURLM_OK && responseCode >= 200 && responseCode <= 399)
    return;
  double totalTime = 0;
  long osError = 0;
  curl_off_t contentLength = -1;
  curl_easy_getinfo(fetch.handle, CURLINFO_TOTAL_TIME, &totalTime);
  curl_easy_getinfo(fetch.handle, CURLINFO_OS_ERRNO, &osError);
  curl_easy_getinfo(fetch.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &contentLength);
  TRANSFER_LOG(*link_, info,
               "logic::download::CurlTask(%d)::task(%s) url (%s) responseCode(%ld) content-len(%lf) "
               "osErrorCode(%ld) timeUsed(%lf) curlReturnValue(%d) errorDetail(%s) FileRemoved(%d) "
               "UserInterupt(%d) BlockSolong(%d)",
               __LINE__, id_.c_str(), redactSecrets(url).c_str(), responseCode, static_cast<double>(contentLength),
               osError, totalTime, static_cast<int>(result), curl_easy_strerror(result), fetch.fileRemoved ? 1 : 0,
               fetch.userInterrupt ? 1 : 0, fetch.stalled ? 1 : 0);
}

rules::Ending CurlTask::endingOf(const Fetch& fetch, CURLcode result, long responseCode, int32_t& code,
                                 int64_t& detail) {
  // An answer that ended before its body did, after some of it came: the
  // server (or a link on the way) cut it.
  const bool cut = fetch.fileMode && fetch.bodyBytes > 0 && answerCut(kCurlFailed, result);
  if (cut) {
    ++cuts_;
    if (finishedSize_ > furthestCut_) furthestCut_ = finishedSize_.load();
  }
  code = kOk;
  if (interrupted() || fetch.userInterrupt) {
    code = kUserInterrupt;
    return rules::Ending::kUser;
  }
  if (fetch.spent) {
    detail = CURLE_PARTIAL_FILE;
    code = kCurlFailed;
    return rules::Ending::kSpent;
  }
  if (!fetch.lengthDisagreement.empty()) {
    outcomeCause_ = fetch.lengthDisagreement;
    code = kLengthDifferent;
    return rules::Ending::kDisagreed;
  }
  if (fetch.fileChanged) return rules::Ending::kChanged;
  if (fetch.startedOver) return rules::Ending::kStartedOver;
  if (fetch.askAgain) return rules::Ending::kAskAgain;
  if (fetch.reconnect) return rules::Ending::kReconnect;
  if (fetch.fileRemoved) {
    code = kFileRemoved;
    return rules::Ending::kRemoved;
  }
  if (fetch.rangeMismatch) {
    detail = responseCode;
    code = kResponseError;
    return rules::Ending::kRefused;
  }
  if (fetch.stalled) {
    code = kBlockSoLong;
    return rules::Ending::kStall;
  }
  if (result != CURLE_OK) {
    detail = result;
    code = kCurlFailed;
    if (result == CURLE_WRITE_ERROR) return rules::Ending::kDisk;
    if (cut) return rules::Ending::kCut;
    return hostUnreachable(code, detail) ? rules::Ending::kNotReached : rules::Ending::kFailed;
  }
  if (fetch.multiResult != CURLM_OK) {
    detail = fetch.multiResult;
    code = kMultiFailed;
    return rules::Ending::kFailed;
  }
  if (fetch.selectFailed) {
    code = kInnerError;
    return rules::Ending::kFailed;
  }
  // A range from the end of a file whose length was not known: the file is
  // whole already.
  if (responseCode == 416 && fetch.rangeSent && unsatisfiedRangeTotal(fetch.contentRange) == fetch.held &&
      fetch.held > 0 && fetch.rangeStart == fetch.held) {
    size_ = fetch.held;
    return rules::Ending::kRange;
  }
  if (responseCode >= 200 && responseCode <= 399)
    return fetch.cutInRequest ? rules::Ending::kChanged : rules::Ending::kRange;
  detail = responseCode;
  code = kResponseError;
  return rules::Ending::kRefused;
}

CurlTask::Probe CurlTask::probeContentLength(const std::string& url) {
  Probe probe;
  Fetch fetch;
  fetch.task = this;
  fetch.start = getTimeMicros();
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return probe;
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    curl_easy_cleanup(easy);
    return probe;
  }
  fetch.handle = easy;
  fetch.multi = multi;
  curl_slist* resolve = nullptr;
  if (!setOptions(easy, url, fetch, false, resolve)) {
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
    curl_slist_free_all(resolve);
    return probe;
  }
  curl_multi_add_handle(multi, easy);
  setActiveMulti(multi);
  runMulti(fetch, false);
  setActiveMulti(nullptr);
  int queued = 0;
  while (curl_multi_info_read(multi, &queued) != nullptr) {
  }
  long responseCode = 0;
  curl_off_t contentLength = -1;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &responseCode);
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &contentLength);
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(resolve);
  probe.status = responseCode;
  // The length and validators of an error page are not the file's.
  if (responseCode < 200 || responseCode > 299) return probe;
  probe.validator = answerValidator(fetch.etag, fetch.lastModified, fetch.date);
  probe.etag = std::move(fetch.etag);
  probe.lastModified = std::move(fetch.lastModified);
  if (contentLength >= 0) probe.length = static_cast<int64_t>(contentLength);
  return probe;
}

size_t CurlTask::onHeader(char* data, size_t size, size_t count, void* fetchData) {
  Fetch& fetch = *static_cast<Fetch*>(fetchData);
  const size_t bytes = size * count;
  std::string line(data, bytes);
  if (core::common::startsWith(line, "HTTP/")) {
    // A new answer (after a redirect or an interim answer).
    fetch.contentRange.clear();
    fetch.etag.clear();
    fetch.lastModified.clear();
    fetch.date.clear();
    fetch.bodyChecked = false;
    fetch.bodyBytes = 0;
    fetch.refusedLogged = false;
    return bytes;
  }
  std::string value;
  if (headerValue(line, "content-range:", value)) {
    fetch.contentRange = std::move(value);
  } else if (headerValue(line, "etag:", value)) {
    fetch.etag = std::move(value);
  } else if (headerValue(line, "last-modified:", value)) {
    fetch.lastModified = std::move(value);
  } else if (headerValue(line, "date:", value)) {
    fetch.date = std::move(value);
  }
  return bytes;
}

size_t CurlTask::onWrite(char* data, size_t size, size_t count, void* fetchData) {
  Fetch& fetch = *static_cast<Fetch*>(fetchData);
  CurlTask& task = *fetch.task;
  const size_t bytes = size * count;
  task.lastDataTime_ = getTimeMicros();
  task.receivedBytes_ += static_cast<int64_t>(bytes);
  if (task.answerMode_) {
    if (task.answer_.size() + bytes > kMaxAnswerBytes) {
      task.writeFailure_ = core::common::format("the play-URL service's answer is larger than %zu bytes",
                                                kMaxAnswerBytes);
      return 0;
    }
    task.answer_.append(data, bytes);
    return bytes;
  }
  long responseCode = 0;
  curl_easy_getinfo(fetch.handle, CURLINFO_RESPONSE_CODE, &responseCode);
  if (responseCode < 200 || responseCode > 299) {
    // The body of an error answer is not the file's; the answer's code
    // decides the outcome.
    if (!fetch.refusedLogged) {
      fetch.refusedLogged = true;
      TRANSFER_LOG(*task.link_, error, "logic::download::CurlTask(%d)::write file(%s) failed. resonseCode(%d) (%u:%s)",
                   __LINE__, task.tempPath_.c_str(), static_cast<int>(responseCode), 0u, "");
    }
    return bytes;
  }
  if (!task.keepFileOwn()) return 0;
  if (!fetch.bodyChecked) {
    fetch.bodyChecked = true;
    if (!task.checkAnswer(fetch, responseCode)) return 0;
  }
  fetch.bodyBytes += static_cast<int64_t>(bytes);
  const char* from = data;
  size_t left = bytes;
  // The bytes held are the answer's only when they are the same.
  if (fetch.compareAt < fetch.compareUntil && !task.compareBody(fetch, from, left)) return 0;
  if (left == 0) return bytes;
  return task.writeBody(fetch, from, left, bytes);
}

bool CurlTask::compareBody(Fetch& fetch, const char*& from, size_t& left) {
  const size_t compared = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(left),
                                                                fetch.compareUntil - fetch.compareAt));
  std::string held(compared, '\0');
  const ssize_t read = ::pread(fd_, held.data(), compared, static_cast<off_t>(fetch.compareAt));
  const size_t readable = read > 0 ? static_cast<size_t>(read) : 0;
  const size_t same = static_cast<size_t>(
      std::mismatch(held.data(), held.data() + readable, from).first - held.data());
  fetch.compareAt += static_cast<int64_t>(same);
  from += same;
  left -= same;
  if (same == compared) {
    if (fetch.compareAt < fetch.compareUntil) return true;
    // Every byte held is the answer's: its validator names them too.
    const rules::Compared kept = rules::decideCompared(true, fetch.heldThen, fetch.answer);
    if (kept.alias) addAlias(fetch.answered);
    if (kept.takeValidator) takeValidator(fetch.answered);
    TRANSFER_LOG(*link_, info,
                 "logic::download::CurlTask(%d)::task(%s) the server's bytes before %ld are those the file holds: it "
                 "goes on (%s names the file too)",
                 __LINE__, id_.c_str(), static_cast<long>(fetch.compareAt), fetch.answered.c_str());
    return true;
  }
  // Another version of the file from this byte on: the bytes before it are
  // the new one's too, the rest goes.
  TRANSFER_LOG(*link_, info,
               "logic::download::CurlTask(%d)::task(%s) the server's bytes from %ld (%s) are not those the file "
               "holds: the server's file changed, the file goes on from there with its bytes",
               __LINE__, id_.c_str(), static_cast<long>(fetch.compareAt), fetch.answered.c_str());
  const rules::Compared taken = rules::decideCompared(false, fetch.heldThen, fetch.answer);
  if (!cutFile(fetch.compareAt, true)) return false;
  if (taken.takeValidator) takeValidator(fetch.answered);
  fetch.compareUntil = fetch.compareAt;
  fetch.cutInRequest = true;
  return true;
}

size_t CurlTask::writeBody(Fetch& fetch, const char* from, size_t left, size_t bytes) {
  const int64_t at = finishedSize_;
  int refused = 0;
  const size_t room = roomForWrite(tempPath_, left, refused);
  size_t written = 0;
  int error = ::base::writeAll(fd_, from, room, &written);
  if (error == 0 && room < left) error = refused != 0 ? refused : ENOSPC;
  if (error != 0) {
    TRANSFER_LOG(*link_, error, "logic::download::CurlTask(%d)::write file(%s) failed. (%u:%s)", __LINE__,
                 tempPath_.c_str(), static_cast<unsigned>(error), std::strerror(error));
    noteWriteFailure(error, std::strerror(error));
    // What a write cut short put in the file is the file's: the next
    // attempt goes on after it, where the file's end is.
    finishedSize_ += static_cast<int64_t>(written);
    countBytes(at, static_cast<int64_t>(written));
    return 0;
  }
  finishedSize_ += static_cast<int64_t>(left);
  sampleBytes_ += static_cast<int64_t>(left);
  if (!countBytes(at, static_cast<int64_t>(left))) {
    fetch.spent = true;
    return 0;
  }
  if (interrupted()) return 0;
  const int64_t now = getTimeMicros();
  const int64_t elapsed = now - sampleTime_;
  if (elapsed >= 2'000'000) {
    rate_ = sampleBytes_ * 1'000'000 / elapsed;
    sampleBytes_ = 0;
    sampleTime_ = now;
  }
  return bytes;
}

bool CurlTask::checkAnswer(Fetch& fetch, long responseCode) {
  fetch.answered = answerValidator(fetch.etag, fetch.lastModified, fetch.date);
  fetch.heldThen = held();
  rules::Answer& answer = fetch.answer;
  answer.status = static_cast<int>(responseCode);
  answer.range = fetch.rangeSent;
  answer.askedFrom = fetch.rangeStart;
  answer.validator = !fetch.answered.empty();
  answer.knownValidator = answer.validator && knownValidator(fetch.etag, fetch.lastModified);
  answer.lengthValidator = answer.validator && fetch.answered == lengthValidator_;
  std::string where;
  int64_t length = 0;
  if (responseCode == 206) {
    int64_t last = 0;
    answer.contentRangeRead = parseContentRange(fetch.contentRange, answer.first, last, answer.total);
    where = "Content-Range(" + fetch.contentRange + ")";
    length = answer.total;
  } else {
    curl_off_t contentLength = -1;
    curl_easy_getinfo(fetch.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &contentLength);
    answer.length = contentLength > 0 ? static_cast<int64_t>(contentLength) : 0;
    where = core::common::format("Content-Length(%lld)", static_cast<long long>(contentLength));
    length = answer.length;
  }
  const rules::TakeAction action = rules::decideAnswer(fetch.heldThen, answer);
  return takeAnswer(fetch, action, length, where);
}

bool CurlTask::takeAnswer(Fetch& fetch, const rules::TakeAction& action, int64_t length, const std::string& where) {
  const std::string kept = validator();
  switch (action.take) {
    case rules::Take::kWrongRange:
      TRANSFER_LOG(*link_, error,
                   "logic::download::CurlTask(%d)::task(%s) asked bytes from %ld, answer has Content-Range(%s)",
                   __LINE__, id_.c_str(), static_cast<long>(fetch.rangeStart), fetch.contentRange.c_str());
      fetch.rangeMismatch = true;
      return false;
    case rules::Take::kDisagree: {
      int32_t code = kOk;
      if (lengthDisagrees(length, where, code) == rules::Ending::kStartedOver) {
        fetch.startedOver = true;
      } else {
        fetch.lengthDisagreement = outcomeCause_;
      }
      return false;
    }
    case rules::Take::kAskFromZero:
      // Another node of the server (whose validators differ for the same
      // bytes), or another version of the file: every byte held is
      // compared.
      TRANSFER_LOG(*link_, info,
                   "logic::download::CurlTask(%d)::task(%s) asked bytes from %ld of the file begun (%s), the answer "
                   "names it %s: the bytes held are compared first",
                   __LINE__, id_.c_str(), static_cast<long>(fetch.held), kept.c_str(), fetch.answered.c_str());
      compareNext_ = true;
      fetch.askAgain = true;
      return false;
    case rules::Take::kAnotherFile:
      return takeAnotherFile(fetch, action, where);
    case rules::Take::kCompare:
      TRANSFER_LOG(*link_, info,
                   "logic::download::CurlTask(%d)::task(%s) asked bytes from %ld (%s), answer(%ld) of %s begins at "
                   "byte 0: the bytes held are compared first",
                   __LINE__, id_.c_str(), static_cast<long>(fetch.rangeStart), kept.c_str(),
                   static_cast<long>(fetch.answer.status), fetch.answered.c_str());
      fetch.compareAt = 0;
      fetch.compareUntil = fetch.held;
      break;
    default:
      if (action.takeValidator) takeValidator(fetch.answered);
      break;
  }
  if (action.length > 0) takeLength(action.length, fetch.answered);
  return true;
}

bool CurlTask::takeAnotherFile(Fetch& fetch, const rules::TakeAction& action, const std::string& where) {
  TRANSFER_LOG(*link_, info,
               "logic::download::CurlTask(%d)::task(%s) asked bytes from %ld of the file begun (%s, %ld bytes), the "
               "server's file is another (%s, %s): start again from 0",
               __LINE__, id_.c_str(), static_cast<long>(fetch.held), validator().c_str(),
               static_cast<long>(size_.load()), fetch.answered.c_str(), where.c_str());
  if (!restartFile(true)) return false;
  takeLength(action.length, fetch.answered);
  // An answer from byte 0 is the new file's first bytes.
  if (fetch.answer.status != 206 || fetch.rangeStart == 0) {
    takeValidator(fetch.answered);
    fetch.cutInRequest = true;
    return true;
  }
  fetch.fileChanged = true;
  return false;
}

rules::Ending CurlTask::lengthDisagrees(int64_t length, const std::string& where, int32_t& code) {
  const std::string text = core::common::format("the server's answers disagree on the file's length: %lld bytes, and "
                                                "%lld in its %s",
                                                static_cast<long long>(size_.load()), static_cast<long long>(length),
                                                where.c_str());
  if (!lengthDisputed_) {
    // Once: the file starts again, the length it was held under kept.
    lengthDisputed_ = true;
    TRANSFER_LOG(*link_, info, "logic::download::CurlTask(%d)::task(%s) %s: start again from 0", __LINE__,
                 id_.c_str(), text.c_str());
    if (restartFile(false)) return rules::Ending::kStartedOver;
    code = kCurlFailed;
    return rules::Ending::kDisk;
  }
  TRANSFER_LOG(*link_, error, "logic::download::CurlTask(%d)::task(%s) %s again", __LINE__, id_.c_str(),
               text.c_str());
  outcomeCause_ = text;
  code = kLengthDifferent;
  return rules::Ending::kDisagreed;
}

bool CurlTask::countBytes(int64_t offset, int64_t bytes) {
  const int64_t end = offset + bytes;
  const int64_t most = mostHeld_;
  if (end > most) {
    refetched_ += std::max<int64_t>(0, most - offset);
    mostHeld_ = end;
    progressed_ = true;
  } else {
    refetched_ += bytes;
  }
  if (rules::overFetched(mostHeld_, refetched_, size_)) {
    if (!spent_.exchange(true))
      TRANSFER_LOG(*link_, error,
                   "logic::download::CurlTask(%d)::task(%s) url (%s): %lld bytes fetched again, the file fetched "
                   "more than %lld times",
                   __LINE__, id_.c_str(), redactSecrets(url_).c_str(), static_cast<long long>(refetched_.load()),
                   static_cast<long long>(rules::kMostFetched));
    return false;
  }
  return true;
}

std::string CurlTask::cutsText() const {
  std::string text;
  if (cuts_ > 0)
    text = core::common::format("the server cut the answer %d times, the furthest at byte %lld of %lld", cuts_.load(),
                                static_cast<long long>(furthestCut_.load()), static_cast<long long>(size_.load())) +
           (validator().empty() ? ", and gives no validator to go on from" : "");
  if (spent_)
    text += (text.empty() ? "" : "; ") + core::common::format("%lld bytes fetched again",
                                                              static_cast<long long>(refetched_.load()));
  return text;
}

bool CurlTask::keepFileOwn() {
  struct stat open {};
  if (::fstat(fd_, &open) != 0 || open.st_nlink <= 1) return true;
  const unsigned long names = static_cast<unsigned long>(open.st_nlink);
  // Taken only from its name, and only while the name holds the file
  // written: what was put there meanwhile is not this download's.
  std::string failure;
  struct stat named {};
  int own = -1;
  // Why there is no file of its own (0: its name holds another file).
  int error = 0;
  if (statBelow(root_, tempPath_, named, failure)) {
    if (named.st_dev == open.st_dev && named.st_ino == open.st_ino) {
      own = openBelow(root_, tempPath_, O_RDWR, 0644, false, failure, [this] { return interrupted(); });
      if (own < 0) error = errno;
    } else {
      failure = "its name holds another file";
    }
  } else {
    error = errno;
  }
  // A pause or stop ends the copy under way: the name keeps the file as it
  // was, and the attempt ends as interrupted.
  if (own < 0 && error == ECANCELED && interrupted()) return false;
  if (own < 0 || ::lseek(own, 0, SEEK_END) < 0) {
    if (own >= 0) {
      error = errno;
      failure = std::strerror(error);
      ::close(own);
    }
    TRANSFER_LOG(*link_, error,
                 "logic::download::CurlTask(%d)::write file(%s) failed: it has %lu names and cannot have a file of "
                 "its own (%s)",
                 __LINE__, tempPath_.c_str(), names, failure.c_str());
    noteWriteFailure(error, core::common::format("it has %lu names and cannot have a file of its own (%s)", names,
                                                 failure.c_str()));
    return false;
  }
  ::close(fd_);
  fd_ = own;
  TRANSFER_LOG(*link_, info, "logic::download::CurlTask(%d)::file(%s) had %lu names, written on in a file of its own",
               __LINE__, tempPath_.c_str(), names);
  return true;
}

bool CurlTask::cutFile(int64_t offset, bool changed) {
  if (::ftruncate(fd_, static_cast<off_t>(offset)) != 0 || ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    const int error = errno;
    TRANSFER_LOG(*link_, error, "logic::download::CurlTask(%d)::write file(%s) failed. (%u:%s)", __LINE__,
                 tempPath_.c_str(), static_cast<unsigned>(error), std::strerror(error));
    noteWriteFailure(error, std::string("it cannot be emptied: ") + std::strerror(error));
    return false;
  }
  finishedSize_ = offset;
  // Bytes of another file than the one held are all new.
  if (changed) mostHeld_ = offset;
  // An empty file is held under no validator (the next answer's).
  if (offset == 0) takeValidator(std::string());
  return true;
}

void CurlTask::noteWriteFailure(int error, const std::string& what) {
  writeFailure_ = writeFailureText(tempPath_, error, what);
}

void onCurlStatusChange(const std::shared_ptr<CurlTask>& task, int32_t state, int32_t code, int64_t detail,
                        const std::string& cause) {
  CurlTask& self = *task;
  self.applyOutcome(state, code, detail, cause);
  if (state != Item::kStarted) {
    if (auto listener = self.listener_.lock()) listener->onStatusChange(state, std::string());
    if (self.thread_.joinable()) {
      // The thread has posted this as its last work and is on its way out;
      // waiting for it here could hold the event loop while a busy machine
      // gets round to it. It is joined later (next start, stop or the end of
      // the task), when it has long ended.
      self.joinEnded();
      self.ended_ = std::move(self.thread_);
    }
  }
  if (state == CurlTask::kStoppedState) {
    self.state_ = Item::kPending;
    return;
  }
  if (state != Item::kFinished) return;
  self.finishedTime_ = getTimeMicros();
  self.refetched_ = 0;
  self.cuts_ = 0;
  self.furthestCut_ = 0;
  self.place();
}

void CurlTask::applyOutcome(int32_t& state, int32_t code, int64_t detail, const std::string& cause) {
  state_ = state;
  errorCode_ = code;
  // The bytes the thread left are this task's own for the rest of the run,
  // unless its user paused it.
  ownMark_ = state == Item::kPaused ? std::string() : writtenMark_;
  // A host not reached is tried again after a wait; only when the last wait
  // was spent too is the task failed, or at once when it fetched again more
  // than its bound.
  const rules::Outcome outcome =
      rules::decideOutcome(state == Item::kFailed ? outcomeEnding_ : rules::Ending::kRange,
                           progressed_.load(std::memory_order_relaxed), spent_, networkTries_);
  networkFailed_ = outcome.networkFailed;
  retryAt_ = outcome.wait > 0 ? getTimeMicros() + outcome.wait : 0;
  switch (code) {
    case kCurlFailed:
      errorText_ = std::string("curl-") + curl_easy_strerror(static_cast<CURLcode>(detail));
      if (!cause.empty()) errorText_ = boundedErrorText(errorText_ + ": " + cause);
      break;
    case kMultiFailed:
      errorText_ = std::string("curl multi-") + curl_multi_strerror(static_cast<CURLMcode>(detail));
      break;
    case kResponseError:
      errorText_ = core::common::format("curl responseCode %d", static_cast<int>(detail));
      break;
    default:
      errorText_ = errorName(code);
      if (!cause.empty()) errorText_ = boundedErrorText(errorText_ + ": " + cause);
      break;
  }
  if (outcome.wait > 0) {
    TRANSFER_LOG(*link_, info,
                 "logic::download::CurlTask(%d)::task(%s) url (%s) could not reach its server (%s): try %zu of %zu in "
                 "%lld s",
                 __LINE__, id_.c_str(), redactSecrets(url_).c_str(), errorText_.c_str(), networkTries_ + 1,
                 rules::kNetworkTries + 1, static_cast<long long>(outcome.wait / core::common::kMicrosPerSecond));
    state = Item::kPending;
    state_ = Item::kPending;
  } else if (networkFailed_) {
    const std::string why = spent_ ? core::common::format("fetched the file more than %lld times",
                                                          static_cast<long long>(rules::kMostFetched))
                                   : core::common::format("could not reach its server in %zu tries",
                                                          rules::kNetworkTries + 1);
    TRANSFER_LOG(*link_, error,
                 "logic::download::CurlTask(%d)::task(%s) url (%s) %s (%s): failed until the network changes or it is "
                 "resumed",
                 __LINE__, id_.c_str(), redactSecrets(url_).c_str(), why.c_str(), errorText_.c_str());
  }
}

void CurlTask::place() {
  // The mark and digest go beside the partial file before it is placed: a
  // kill after the move leaves the next start the proof that the file at
  // the name is the download's. That file goes once the list holds them.
  placed_ = writtenMark_;
  placedDigest_ = writtenDigest_;
  const std::string beside = validatorPathOf(tempPath_);
  writeValidatorFile(placed_, placedDigest_);
  // Moved inside the download directory, never through a link, and never
  // over what is at its name: a file that appeared there while the
  // transfer ran is not this download's to replace. Both stay, the task
  // fails naming it, and the download is kept whole beside it under a free
  // name the user sees (no sweep takes it); once the name is free, a resume
  // moves it there.
  std::string failure;
  const std::string partial = tempPath_;
  const bool placedThere = renameBelow(root_, tempPath_, filePath_, failure);
  if (!placedThere) {
    if (errno == EEXIST) {
      const std::string kept = keepBeside(*this);
      failure = "a file is at \"" + filePath_ + "\"; the download is kept whole " +
                (kept.empty() ? "in \"" + tempPath_ + "\"" : "beside it as \"" + kept + "\"");
    }
    TRANSFER_LOG(*link_, error,
                 "logic::download::CurlTask(%d)::task finish ,move frome %s to %s failed .taskid(%s) url (%s): %s",
                 __LINE__, partial.c_str(), filePath_.c_str(), id_.c_str(), redactSecrets(url_).c_str(),
                 failure.c_str());
    state_ = Item::kFailed;
    errorCode_ = kMoveFailed;
    errorText_ = boundedErrorText(errorName(kMoveFailed) + ": " + failure);
  }
  // Still in its partial file (it could not be moved): the file beside it
  // stays its.
  if (beside.empty() || (!placedThere && tempPath_ == partial)) return;
  const std::shared_ptr<StautsListener> listener = listener_.lock();
  const auto letGo = [link = link_, root = root_, beside] {
    std::string why;
    if (!removeBelow(root, beside, why))
      TRANSFER_LOG(*link, error, "logic::download::CurlTask(%d)::remove file(%s) failed: %s", __LINE__,
                   beside.c_str(), why.c_str());
  };
  if (listener) {
    listener->keepRecord(letGo);
  } else {
    letGo();
  }
}

std::string CurlTask::keepBeside(CurlTask& self) {
  // Kept there already (a resume while the name is still taken).
  if (!isPartialPath(self.tempPath_, self.filePath_)) return self.tempPath_;
  const std::shared_ptr<StautsListener> listener = self.listener_.lock();
  const auto taken = [&](const std::string& path) {
    return curlTaskFileLength(self.root_, path) >= 0 || (listener && listener->nameHeld(path));
  };
  // Never over anything: a name taken meanwhile has the next one tried.
  for (int tries = 0; tries < 8; ++tries) {
    const std::string name = uniqueFilePath(self.filePath_, taken);
    std::string failure;
    if (name.empty()) break;
    if (renameBelow(self.root_, self.tempPath_, name, failure)) {
      TRANSFER_LOG(*self.link_, info, "logic::download::CurlTask(%d)::task(%s) the download is kept as %s", __LINE__,
                   self.id_.c_str(), name.c_str());
      self.tempPath_ = name;
      return name;
    }
    if (errno != EEXIST) {
      TRANSFER_LOG(*self.link_, error, "logic::download::CurlTask(%d)::task(%s) the download is not kept beside: %s",
                   __LINE__, self.id_.c_str(), failure.c_str());
      break;
    }
  }
  return std::string();
}

}  // namespace logic::download

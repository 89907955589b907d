#include "engine/logic/download/curl_task.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/folder.h"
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
#include "engine/logic/download/transfer_log.h"
#include "engine/tools/xml/tinyxml_element.h"

namespace logic::download {

using core::common::getTimeMicros;
using core::common::redactSecrets;

namespace {

// What openFile gives for a whole download kept beside its name: placed
// without a request.
constexpr int32_t kPlaceKept = -1;

// A mark of a file (Item::placedMark), or what vouches for the bytes of a
// partial file (Item::held: the mark and the digest of its bytes), as the
// rules take it; unknown when text is neither.
rules::FileMark fileMarkOf(const std::string& text) {
  rules::FileMark mark;
  const size_t space = text.find(' ');
  const std::string marked = text.substr(0, space);
  unsigned long long inode = 0;
  long long length = 0;
  long long written = 0;
  char end = 0;
  if (std::sscanf(marked.c_str(), "%llu:%lld:%lld%c", &inode, &length, &written, &end) != 3) return mark;
  mark.known = true;
  mark.inode = inode;
  mark.length = length;
  mark.written = written;
  if (space != std::string::npos) mark.digest = text.substr(space + 1);
  return mark;
}

// What vouches for the bytes of the file open as fd whose status is
// status (Item::held): its mark, and their digest as the finish takes it.
std::string heldProofOf(int fd, const struct stat& status) {
  return Item::heldProof(Item::placedMark(status), fileDigest(fd, static_cast<int64_t>(status.st_size)));
}

// Whether held (Item::held) was taken of the file that carries mark as it
// is now, the digest of its bytes with it.
bool heldIsOf(const std::string& held, const std::string& mark) {
  return held.size() > mark.size() && held.compare(0, mark.size(), mark) == 0 && held[mark.size()] == ' ';
}

// An error text within CurlTask::kMaxErrorTextBytes.
std::string boundedErrorText(std::string text) {
  if (text.size() > CurlTask::kMaxErrorTextBytes) text.resize(CurlTask::kMaxErrorTextBytes);
  return text;
}

}  // namespace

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
  setValidator(item.validator, item.aliases, item.held, item.validatorsIgnored);
  placed_ = item.placed;
  placedDigest_ = item.placedDigest;
  networkFailed_ = item.networkFailed && item.state == Item::kFailed;
  // Its wait went with the engine that kept it: the next network change
  // starts it again.
  atChange_ = networkFailed_;
  // What came back from a failure still gives way after a restart: the
  // restart is no turn of its own (decision 377).
  comingBack_ = item.comingBack;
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
  // Every record is refreshed at each change of any: the names are
  // compared where they are, and copied only when they changed.
  std::lock_guard<std::mutex> lock(validatorMutex_);
  const bool changed = item.state != state_ || item.errorCode != errorCode_ || item.errorDetails != errorText_ ||
                       item.downloadRate != rate || item.downloadRateLastest != rate || item.progress != progress ||
                       item.size != size || item.finishedSize != finished || item.finishedTime != finishedTime ||
                       item.transferCompletedTime != completedTime || item.removeState != removeState_ ||
                       item.validator != validator_ || item.aliases != aliases_ || item.held != heldMark_ ||
                       item.validatorsIgnored != validatorsIgnored_ || item.placed != placed_ ||
                       item.placedDigest != placedDigest_ || item.networkFailed != networkFailed_ ||
                       item.comingBack != comingBack() || item.tempPath != tempPath_;
  if (!changed) return false;
  item.unsaved = true;
  item.validator = validator_;
  item.aliases = aliases_;
  item.held = heldMark_;
  item.validatorsIgnored = validatorsIgnored_;
  item.placed = placed_;
  item.placedDigest = placedDigest_;
  item.networkFailed = networkFailed_;
  item.comingBack = comingBack();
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
  // After a wait its server asked for, the run goes on as it was.
  runGoesOn_ = goOn_;
  goOn_ = false;
  givingWay_ = false;
  if (!runGoesOn_) {
    furthered_ = false;
    paced_ = false;
  }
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
      // A wait ends with the pause, and so do its words, and those of the
      // failure it followed: the task reads as a pause leaves it (decision
      // 367).
      if (errorCode_ != kOk || retryAt_ > 0) {
        errorCode_ = kUserInterrupt;
        errorText_ = errorName(kUserInterrupt);
      }
      retryAt_ = 0;
      ownMark_.clear();
      goOn_ = false;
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
    goOn_ = false;
    comingBack_ = false;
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
  if (!networkFailed_ || !atChange_ || (state_ != Item::kFailed && !waiting)) return false;
  TRANSFER_LOG(*link_, info,
               "logic::download::CurlTask(%d)::task(%s) could not reach its server (%s): the network changed, try "
               "again now",
               __LINE__, id_.c_str(), errorText_.c_str());
  networkTries_ = 0;
  return startAgain();
}

bool CurlTask::waitOver(int64_t now) {
  if (thread_.joinable() || state_ != Item::kFailed || !networkFailed_ || retryAt_ == 0 || retryAt_ > now)
    return false;
  TRANSFER_LOG(*link_, info, "logic::download::CurlTask(%d)::task(%s) failed for the network (%s): its wait is over, "
               "try again now", __LINE__, id_.c_str(), errorText_.c_str());
  return startAgain();
}

void CurlTask::giveWay() {
  if (!thread_.joinable() || command_.load() != kNoCommand) return;
  TRANSFER_LOG(*link_, info,
               "logic::download::CurlTask(%d)::task(%s) url (%s), tried again after a failure, gives its place to a "
               "download that has not had its turn",
               __LINE__, id_.c_str(), redactSecrets(url_).c_str());
  givingWay_ = true;
  askToStop();
}

bool CurlTask::startAgain() {
  state_ = Item::kPending;
  comingBack_ = true;
  retryAt_ = 0;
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

std::vector<std::string> CurlTask::aliases() const {
  std::lock_guard<std::mutex> lock(validatorMutex_);
  return aliases_;
}

std::string CurlTask::heldMark() const {
  std::lock_guard<std::mutex> lock(validatorMutex_);
  return heldMark_;
}

bool CurlTask::validatorsIgnored() const {
  std::lock_guard<std::mutex> lock(validatorMutex_);
  return validatorsIgnored_;
}

void CurlTask::setValidator(std::string validator, std::vector<std::string> aliases, std::string held,
                            bool ignored) {
  if (!Item::validatorFits(validator)) validator.clear();
  const auto unfit = [](const std::string& name) { return !validatorNameFits(name); };
  aliases.erase(std::remove_if(aliases.begin(), aliases.end(), unfit), aliases.end());
  if (aliases.size() > rules::kMostAliases) aliases.resize(rules::kMostAliases);
  if (!Item::heldFits(held)) held.clear();
  std::lock_guard<std::mutex> lock(validatorMutex_);
  validator_ = ignored ? std::string() : std::move(validator);
  aliases_ = std::move(aliases);
  if (ignored) aliases_.clear();
  const rules::FileMark mark = fileMarkOf(held);
  proven_ = mark.known ? mark.length : 0;
  heldMark_ = std::move(held);
  validatorsIgnored_ = ignored;
}

bool CurlTask::knownValidator(const std::string& etag, const std::string& lastModified) const {
  const std::string etagName = etag.empty() ? std::string() : validatorName(etag);
  const std::string dateName = lastModified.empty() ? std::string() : validatorName(lastModified);
  std::lock_guard<std::mutex> lock(validatorMutex_);
  // The one it began under, of either kind the answer gives (a date kept
  // when the server gave no tag then), or one found the same since.
  if (!validator_.empty() && (etag == validator_ || lastModified == validator_)) return true;
  for (const std::string& alias : aliases_)
    if (alias == etagName || alias == dateName) return true;
  return false;
}

bool CurlTask::takeValidator(const std::string& taken) {
  {
    std::lock_guard<std::mutex> lock(validatorMutex_);
    validator_ = Item::validatorFits(taken) ? taken : std::string();
    aliases_.clear();
  }
  vouched_ = true;
  namelessKnown_ = false;
  proving_ = false;
  proved_ = 0;
  provedNamed_ = false;
  // Beside the partial file before any byte it covers, so that a kill never
  // leaves bytes without the validator they were fetched under, or with
  // another one. The record follows with the list's next save.
  if (writeValidatorFile(std::string(), std::string())) return true;
  TRANSFER_LOG(*link_, warning,
               "logic::download::CurlTask(%d)::task(%s) the validator of its partial file cannot be written beside "
               "it: no byte is written after it",
               __LINE__, id_.c_str());
  return false;
}

bool CurlTask::addAlias(const std::string& alias) {
  if (!Item::validatorFits(alias)) return false;
  const std::string name = validatorName(alias);
  {
    std::lock_guard<std::mutex> lock(validatorMutex_);
    if (name.empty() || aliases_.size() >= rules::kMostAliases) return false;
    if (std::find(aliases_.begin(), aliases_.end(), name) != aliases_.end()) return true;
    aliases_.push_back(name);
  }
  // Kept with the bytes for the rest of the download, so that it is never
  // compared again (a file beside that cannot be written keeps it in the
  // record).
  writeValidatorFile(std::string(), std::string());
  return true;
}

bool CurlTask::vouchFor() {
  vouched_ = true;
  proving_ = false;
  proved_ = 0;
  provedNamed_ = false;
  return writeValidatorFile(std::string(), std::string());
}

bool CurlTask::dropNames() {
  TRANSFER_LOG(*link_, info,
               "logic::download::CurlTask(%d)::task(%s) the server names the bytes held more than %zu ways: its "
               "validators tell nothing of its versions, and are no longer looked at",
               __LINE__, id_.c_str(), rules::kMostAliases + 1);
  {
    std::lock_guard<std::mutex> lock(validatorMutex_);
    validator_.clear();
    aliases_.clear();
    validatorsIgnored_ = true;
  }
  // Bytes of this transfer now, as a server's without validators.
  namelessKnown_ = false;
  return vouchFor();
}

void CurlTask::unproveHeld() {
  TRANSFER_LOG(*link_, info,
               "logic::download::CurlTask(%d)::task(%s) a node of the server answers the end held with other bytes: "
               "its nodes serve two versions, the names of the bytes held go and they are compared from byte 0",
               __LINE__, id_.c_str());
  {
    std::lock_guard<std::mutex> lock(validatorMutex_);
    validator_.clear();
    aliases_.clear();
  }
  vouched_ = false;
  namelessKnown_ = false;
  proving_ = true;
  proved_ = 0;
  provedNamed_ = false;
  provingValidator_.clear();
  dueValidator_.clear();
  // A restart finds bytes that nothing names, and compares them too.
  writeValidatorFile(std::string(), std::string());
}

bool CurlTask::writeValidatorFile(const std::string& placedMark, const std::string& digest) {
  const std::string path = validatorPathOf(tempPath_);
  // What the bytes there now are: the partial file's mark and their digest
  // (the written file's, as the finish took them, once it is closed).
  struct stat now {};
  std::string proof = fd_ >= 0 && ::fstat(fd_, &now) == 0 ? heldProofOf(fd_, now)
                                                          : Item::heldProof(writtenMark_, writtenDigest_);
  ValidatorFile contents;
  const rules::FileMark proven = fileMarkOf(proof);
  {
    std::lock_guard<std::mutex> lock(validatorMutex_);
    heldMark_ = proof;
    proven_ = proven.known ? proven.length : 0;
    provenAt_ = getTimeMicros();
    contents.validator = validator_;
    contents.aliases = aliases_;
    contents.ignored = validatorsIgnored_;
  }
  if (path.empty()) return true;
  contents.held = std::move(proof);
  contents.placed = placedMark;
  contents.placedDigest = digest;
  std::string failure;
  if (writeValidatorFileBelow(root_, path, contents, failure)) return true;
  const int error = errno;
  TRANSFER_LOG(*link_, error, "logic::download::CurlTask(%d)::task(%s) write file(%s) failed: %s", __LINE__,
               id_.c_str(), path.c_str(), failure.c_str());
  noteWriteFailure(error, failure);
  return false;
}

rules::Proof CurlTask::proofOf(int64_t bytes, const std::string& markNow, int64_t now) const {
  rules::Proof proof;
  proof.vouched = vouched_;
  proof.bytes = bytes;
  std::lock_guard<std::mutex> lock(validatorMutex_);
  proof.validator = !validator_.empty();
  proof.proven = proven_;
  proof.current = !markNow.empty() && heldIsOf(heldMark_, markNow);
  proof.age = now - provenAt_;
  return proof;
}

rules::Held CurlTask::held() const {
  rules::Held held;
  held.bytes = finishedSize_;
  held.length = size_;
  held.lengthKnown = lengthKnown_;
  held.lengthDisputed = lengthDisputed_;
  {
    std::lock_guard<std::mutex> lock(validatorMutex_);
    held.validator = !validator_.empty();
    held.severalNames = !aliases_.empty() || namelessKnown_;
    held.namesFull = aliases_.size() >= rules::kMostAliases;
    held.namesDropped = validatorsIgnored_;
  }
  held.vouched = vouched_;
  held.namelessKnown = namelessKnown_;
  held.proving = proving_;
  held.proved = proved_;
  held.provedNamed = provedNamed_;
  held.comparing = comparing_;
  held.comparesLeft = rules::kCompareTries - count_.compares;
  held.furthered = furthered_;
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
  // Named, so that the threads of transfers can be told apart (a debugger,
  // a program embedding the engine).
  ::pthread_setname_np(::pthread_self(), kThreadName);
  TRANSFER_LOG(*self.link_, info, "logic::download::CurlTask(%d)::curlThread started ! task(%s)", __LINE__,
               self.id_.c_str());
  int64_t detail = 0;
  self.outcomeEnding_ = rules::Ending::kFailed;
  self.stallCause_.clear();
  self.serverWait_ = 0;
  int32_t code = self.openFile();
  const bool placeKept = code == kPlaceKept;
  if (code == kOk) {
    // The stall clock and the lowest rate count from the run's start. A
    // wait the server asked for is not the link's silence: a run that goes
    // on after one leaves it out of both (rules::waitPays bounds the waits).
    self.sampleTime_ = getTimeMicros();
    if (self.runGoesOn_) {
      const int64_t waited = self.sampleTime_ - self.waitBegan_;
      self.lastDataTime_ += waited;
      self.lowSpeedFrom_ += waited;
      // A turn given up is none of the run's time at all (a server's wait
      // counts against a run that gets nowhere: rules::waitPays).
      if (self.gaveWay_) self.runBegan_ += waited;
    } else {
      self.runBegan_ = self.sampleTime_;
      self.lastDataTime_ = self.sampleTime_;
      self.lowSpeedFrom_ = self.sampleTime_;
      self.lowSpeedBytes_ = self.receivedBytes_ = 0;
    }
    TRANSFER_LOG(*self.link_, trace, "logic::download::CurlTask(%d)::task-begin (%s) url (%s)", __LINE__,
                 self.id_.c_str(), redactSecrets(self.url_).c_str());
    code = self.runAttempts(detail);
    // A run that gives its place up goes on later from here.
    if (code == kUserInterrupt && self.givingWay_) self.waitBegan_ = getTimeMicros();
    TRANSFER_LOG(*self.link_, info, "logic::download::CurlTask(%d)::task-end (%s) url (%s) download %s code(%d) ",
                 __LINE__, self.id_.c_str(), redactSecrets(self.url_).c_str(), code == kOk ? "OK" : "FAILED", code);
  } else if (placeKept) {
    code = kOk;
  }
  if (self.fd_ >= 0) self.noteWritten(code);

  self.noteCause(code, detail);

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
  // The partial file as it was before the open for writing gave it a copy
  // of its own (when it had several names): the file the record speaks of.
  // Looked at only where bytes are known to be held (a new download's file
  // is not there yet).
  std::string unused;
  const bool look = !temp.empty() && rules::lookBeforeOpen(found.kept, finishedSize_, !heldMark().empty());
  const ::base::Descriptor before(look ? openBelow(root_, temp, O_RDONLY, 0644, false, unused, nullptr) : -1);
  struct stat was {};
  if (before.get() >= 0 && ::fstat(before.get(), &was) != 0) was.st_nlink = 0;
  fd_ = temp.empty() ? -1 : openBelow(root_, temp, O_RDWR, 0644, true, cause, commanded);
  if (fd_ < 0 && errno == ECANCELED && commanded()) return kUserInterrupt;
  found.missing = fd_ < 0 && !temp.empty() && errno == ENOENT;
  struct stat opened {};
  if (fd_ >= 0 && ::fstat(fd_, &opened) == 0) found.bytes = static_cast<int64_t>(opened.st_size);
  if (fd_ >= 0 && found.kept) {
    // Whole, under a name the user sees: the file the download placed there.
    const bool markMatches = placed_ == Item::placedMark(opened);
    found.own = rules::isDownloadsFile(markMatches, !markMatches && !placedDigest_.empty() &&
                                                  fileDigest(fd_, found.bytes) == placedDigest_);
  } else if (fd_ >= 0) {
    lookAtPartial(found, opened, before.get(), was);
  }
  if (fd_ < 0 && !found.missing) {
    TRANSFER_LOG(*link_, error, "logic::download::CurlTask(%d)::open file %s failed! flags(%d) (%s)", __LINE__,
                 temp.c_str(), O_RDWR, cause.c_str());
    outcomeCause_ = std::move(cause);
    return kOpenFileFailed;
  }
  const int32_t code = takeFile(rules::decideOpen(found), found);
  // The copy of its own is vouched for as the file it copies was (every
  // byte of it: any past those proved are compared first).
  if (code == kOk && vouched_ && found.bytes > 0 && !heldIsOf(heldMark(), Item::placedMark(opened)) &&
      !validator().empty())
    writeValidatorFile(std::string(), std::string());
  return code;
}

void CurlTask::lookAtPartial(rules::Found& found, const struct stat& opened, int before, const struct stat& was) {
  const std::string mark = Item::placedMark(opened);
  found.own = !ownMark_.empty() && ownMark_ == mark;
  // The validators written beside the partial file are its bytes' while
  // what they were written with vouches for them; without that file (an
  // older list, a name of older lists) the record's.
  ValidatorFile beside;
  if (!found.own && readValidatorFileBelow(root_, validatorPathOf(tempPath_), beside))
    setValidator(beside.validator, beside.aliases, beside.held, beside.ignored);
  found.validator = !validator().empty();
  // A file of several names (a backup made with hard links, or put back
  // from one) was copied by the open: the copy holds what the file it
  // copies held when their bytes are the same.
  rules::FileMark looked = fileMarkOf(mark);
  if (before >= 0) {
    const rules::FileMark there = fileMarkOf(Item::placedMark(was));
    if (rules::openCopied(there, static_cast<uint64_t>(was.st_nlink), looked) &&
        sameBytes(before, fd_, static_cast<int64_t>(opened.st_size)))
      looked = there;
  }
  // Judged by what the bytes there show: their digest as far as the mark
  // recorded holds them.
  const rules::FileMark recorded = fileMarkOf(heldMark());
  const int64_t proved = rules::proofBytes(recorded, looked);
  found.vouched = rules::vouches(recorded, looked, proved >= 0 ? fileDigest(fd_, proved) : std::string());
  found.proved = found.vouched ? proved : 0;
}

int32_t CurlTask::takeFile(rules::Open open, const rules::Found& found) {
  const std::string& temp = tempPath_;
  std::string cause;
  int64_t bytes = found.bytes;
  // What the compare had shown goes on with the transfer's own bytes; any
  // other bytes are shown afresh (those the validator file proves are
  // shown already).
  if (!found.own || bytes == 0) {
    const rules::Opened opened = rules::decideOpened(open, found);
    vouched_ = opened.vouched;
    namelessKnown_ = false;
    proving_ = opened.proving;
    proved_ = opened.proved;
    provedNamed_ = opened.provedNamed;
    provingValidator_ = opened.provedNamed ? validator() : std::string();
    dueValidator_ = provingValidator_;
  }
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
    case rules::Open::kCompare:
      // Bytes that nothing ties to the server's file now (fetched before a
      // stop without a validator, beside a validator file that does not
      // vouch for them, past those it proves, by another task): kept, and
      // compared with the server's before a byte is written after them.
      TRANSFER_LOG(*link_, info,
                   "logic::download::CurlTask(%d)::task(%s) file (%s) holds %ld bytes that no validator vouches for "
                   "(%s): they are compared with the server's first, from byte %ld",
                   __LINE__, id_.c_str(), temp.c_str(), static_cast<long>(bytes),
                   validator().empty() ? "none" : validator().c_str(), static_cast<long>(proved_));
      break;
    case rules::Open::kGoOn:
      break;
  }
  // No bytes, no names; a server whose names tell nothing stays so.
  if (bytes == 0) setValidator(std::string(), {}, {}, validatorsIgnored());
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
  // Bytes vouched for that the transfer stops with: the file beside says
  // how far, so that a copy put back with fewer of them is compared.
  const rules::ProofAt at = code == kOk            ? rules::ProofAt::kFinished
                            : code == kFileRemoved ? rules::ProofAt::kRemoved
                                                   : rules::ProofAt::kStopped;
  if (fileLength >= 0 && rules::proofDue(at, proofOf(fileLength, writtenMark_, getTimeMicros())))
    writeValidatorFile(std::string(), std::string());
  if (code == kOk) {
    const int64_t size = size_;
    const int64_t finished = finishedSize_;
    if (fileLength >= 0 && !rules::wholeAsWritten(fileLength, size, finished)) {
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
  comparing_ = false;
  if (!runGoesOn_) {
    playResolved_ = false;
    count_ = rules::RunCount();
    count_.realProgress = std::min(rules::kRealProgress, rangeBytes_);
    lengthKnown_ = false;
    lengthValidator_.clear();
    lengthDisputed_ = false;
  }
  const bool playService = url_.find(kPlayUrlServicePath) != std::string::npos;
  std::string fetchUrl = url_;
  // Each try begins with the length probe (the play-URL service's, once
  // its answer names the file).
  bool tryBegins = true;
  for (;;) {
    if (interrupted()) return kUserInterrupt;
    int32_t code = kOk;
    const int64_t heldBefore = mostHeld_;
    furtheredShown_ = false;
    rules::Ended ended;
    ended.ending = tryBegins && !playService ? probeLength(fetchUrl, code, detail)
                                             : nextRequest(fetchUrl, code, detail, ended);
    tryBegins = false;
    ended.furthered = rules::furthered(heldBefore, mostHeld_, furtheredShown_);
    ended.gained = mostHeld_ - heldBefore;
    if (rules::furthered(ended, count_)) furthered_ = true;
    ended.whole = rules::isWhole(held());
    const rules::Next next = rules::decideEnd(ended, count_);
    if (ended.ending == rules::Ending::kNoData) {
      // The server answered the range with nothing.
      TRANSFER_LOG(*link_, error, "logic::download::CurlTask(%d)::task(%s) url (%s) range from %ld brought no data",
                   __LINE__, id_.c_str(), redactSecrets(fetchUrl).c_str(), static_cast<long>(finishedSize_.load()));
      code = kLengthDifferent;
    }
    switch (next) {
      case rules::Next::kGoOn:
        continue;
      case rules::Next::kNextTry:
        TRANSFER_LOG(*link_, info, "logic::download::CurlTask(%d)::task %s download FAILED, code(%d), %s retry %d times",
                     __LINE__, id_.c_str(), code, redactSecrets(url_).c_str(), count_.attempt);
        if (const int64_t wait = rules::retryWait(ended, next); wait > 0)
          return waitBeforeTry(wait, code, ended.ending);
        tryBegins = true;
        continue;
      case rules::Next::kTryAgainNow:
        TRANSFER_LOG(*link_, info,
                     "logic::download::CurlTask(%d)::task(%s) url (%s): the answer was cut at byte %ld of %ld, go on "
                     "from there",
                     __LINE__, id_.c_str(), redactSecrets(url_).c_str(),
                     static_cast<long>(proving_ ? proved_ : finishedSize_.load()), static_cast<long>(size_.load()));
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
        stallCause_ = core::common::format("no progress in %d requests made again after network changes",
                                           count_.reconnects);
        outcomeEnding_ = rules::Ending::kNetworkSilent;
        return kBlockSoLong;
      case rules::Next::kEndRun:
        outcomeEnding_ = ended.ending;
        return code;
    }
  }
}

int32_t CurlTask::waitBeforeTry(int64_t micros, int32_t code, rules::Ending ending) {
  outcomeEnding_ = ending;
  if (interrupted()) return kUserInterrupt;
  const int64_t now = getTimeMicros();
  if (!rules::waitPays(now - runBegan_, receivedBytes_, count_.waited, micros)) {
    TRANSFER_LOG(*link_, error,
                 "logic::download::CurlTask(%d)::task(%s) url (%s): the server asks to come back in %lld s, but the "
                 "run got %lld bytes in %lld s with its waits: it fails",
                 __LINE__, id_.c_str(), redactSecrets(url_).c_str(),
                 static_cast<long long>(micros / core::common::kMicrosPerSecond),
                 static_cast<long long>(receivedBytes_),
                 static_cast<long long>((now - runBegan_) / core::common::kMicrosPerSecond));
    return code;
  }
  TRANSFER_LOG(*link_, info, "logic::download::CurlTask(%d)::task(%s) url (%s): the server asks to come back in %lld s",
               __LINE__, id_.c_str(), redactSecrets(url_).c_str(),
               static_cast<long long>(micros / core::common::kMicrosPerSecond));
  // The run ends pending, its place given to the others, and goes on
  // after the wait (applyOutcome).
  count_.waited += micros;
  waitBegan_ = now;
  serverWait_ = micros;
  return code;
}

rules::Ending CurlTask::nextRequest(std::string& fetchUrl, int32_t& code, int64_t& detail, rules::Ended& ended) {
  const bool playService = url_.find(kPlayUrlServicePath) != std::string::npos;
  if (playService && (!playResolved_ || getTimeMicros() - playResolvedAt_ >= kPlayUrlLifetime)) {
    const rules::Ending resolved = resolvePlayService(fetchUrl, code, detail);
    if (resolved != rules::Ending::kRange) return resolved;
    const rules::Ending probed = probeLength(fetchUrl, code, detail);
    if (probed != rules::Ending::kRange) return probed;
  }
  const rules::Request request = rules::decideRequest(held(), rangeBytes_);
  if (request.none) return rules::Ending::kRange;
  if (request.giveUp) {
    TRANSFER_LOG(*link_, info,
                 "logic::download::CurlTask(%d)::task(%s) %s never answered a request made to compare the bytes "
                 "held: given up, the download goes on",
                 __LINE__, id_.c_str(), dueValidator_.c_str());
    proving_ = false;
    proved_ = 0;
    provedNamed_ = false;
  }
  // A size not known yet: the rest of the body, whose end is the file's.
  const int64_t finished = finishedSize_;
  comparing_ = request.compare;
  std::string range = core::common::format("%ld-", static_cast<long>(request.from));
  if (request.to >= 0) range += core::common::format("%ld", static_cast<long>(request.to));
  const int64_t began = getTimeMicros();
  const rules::Ending ending = transfer(fetchUrl, true, range, request.ifRange, code, detail);
  ended.requestAge = getTimeMicros() - began;
  ended.compare = request.compare;
  ended.retryAfter = retryAfter_;
  comparing_ = false;
  if (ending != rules::Ending::kRange && ending != rules::Ending::kChanged) return ending;
  if (request.compare) return ending;
  const rules::RangeEnded told = rules::decideRangeEnded(size_, finished, finishedSize_, ending);
  size_ = told.length;
  if (told.empty) return rules::Ending::kNoData;
  return ending;
}

rules::Ending CurlTask::resolvePlayService(std::string& fetchUrl, int32_t& code, int64_t& detail) {
  answerMode_ = true;
  const std::string signedUrl = signUrl(url_);
  playResolvedAt_ = getTimeMicros();
  TRANSFER_LOG(*link_, info, "logic::download::CurlTask(%d)::task-begin (%s) url (%s)", __LINE__, id_.c_str(),
               redactSecrets(signedUrl).c_str());
  answer_.clear();
  const rules::Ending ending = transfer(signedUrl, false, std::string(), false, code, detail);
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

bool CurlTask::interrupted() const {
  const int32_t command = command_.load(std::memory_order_relaxed);
  return command == kPauseCommand || command == kPauseCommandToo || command == kStopCommand;
}

void CurlTask::setActiveMulti(CURLM* multi) {
  std::lock_guard<std::mutex> lock(multiMutex_);
  activeMulti_ = multi;
}

void CurlTask::wakeThread() {
  std::lock_guard<std::mutex> lock(multiMutex_);
  if (activeMulti_ != nullptr) curl_multi_wakeup(activeMulti_);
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
  // A wait its server asked for leaves the run pending, to go on after it.
  // A failure of the network is tried again after a wait (rules::
  // decideOutcome): pending through the short ones of a host not reached,
  // else failed with its cause until the wait is over (waitOver).
  const bool serverWait = state == Item::kFailed && serverWait_ > 0;
  // A run that gave its place up (giveWay) goes on when its turn comes.
  const bool stopped = state == kStoppedState;
  const bool gaveWay = stopped && givingWay_.load();
  givingWay_ = false;
  const bool paced = paced_.load(std::memory_order_relaxed);
  size_t networkTries = networkTries_;
  const rules::Outcome outcome =
      rules::decideOutcome(state == Item::kFailed && !serverWait ? outcomeEnding_ : rules::Ending::kRange,
                           furthered_.load(std::memory_order_relaxed), paced, spent_, networkTries);
  // A stop (a move, a channel, a turn given up) uses no wait and gives none
  // back, unless the run held the pace (decisions 365, 366).
  if (!stopped || paced) networkTries_ = networkTries;
  // The bytes the thread left, and what it had shown of them, stay this
  // transfer's own only through a short wait (its host's, or its server's)
  // or a turn given up.
  ownMark_ = outcome.keepOwn || serverWait || gaveWay ? writtenMark_ : std::string();
  networkFailed_ = outcome.networkFailed;
  atChange_ = outcome.atChange;
  goOn_ = serverWait || gaveWay;
  gaveWay_ = gaveWay;
  // What comes back from a failure gives way to what has not had its turn,
  // until a run of it holds the pace (decision 366).
  if (paced) comingBack_ = false;
  if (state == Item::kFailed || gaveWay) comingBack_ = true;
  // The pace was the run's: the next one holds it again or not.
  if (!goOn_) paced_ = false;
  retryAt_ = outcome.wait > 0 ? getTimeMicros() + outcome.wait : 0;
  if (serverWait) retryAt_ = getTimeMicros() + serverWait_;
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
  // A turn given up is no interrupt of the user's: the task reads as one
  // waiting for a place does (decision 378).
  if (gaveWay) {
    errorCode_ = kOk;
    errorText_.clear();
  }
  if (serverWait) {
    // Pending, holding no place of the running ones, its words saying what
    // it waits for.
    const long long seconds = serverWait_ / core::common::kMicrosPerSecond;
    errorText_ = boundedErrorText(
        core::common::format("waiting %lld s: the server asked to come back (", seconds) + errorText_ + ")");
    state = Item::kPending;
    state_ = Item::kPending;
  } else if (outcome.pending) {
    TRANSFER_LOG(*link_, info,
                 "logic::download::CurlTask(%d)::task(%s) url (%s) could not reach its server (%s): try %zu of %zu in "
                 "%lld s",
                 __LINE__, id_.c_str(), redactSecrets(url_).c_str(), errorText_.c_str(), networkTries_ + 1,
                 rules::kNetworkTries + 1, static_cast<long long>(outcome.wait / core::common::kMicrosPerSecond));
    state = Item::kPending;
    state_ = Item::kPending;
  } else if (networkFailed_) {
    std::string why = core::common::format("could not reach its server in %zu tries", rules::kNetworkTries + 1);
    if (spent_) {
      why = core::common::format("fetched the file more than %lld times", static_cast<long long>(rules::kMostFetched));
    } else if (code == kBlockSoLong) {
      why = "got too few bytes for too long";
    }
    TRANSFER_LOG(*link_, error,
                 "logic::download::CurlTask(%d)::task(%s) url (%s) %s (%s): failed, tried again in %lld s%s or when "
                 "it is resumed",
                 __LINE__, id_.c_str(), redactSecrets(url_).c_str(), why.c_str(), errorText_.c_str(),
                 static_cast<long long>(outcome.wait / core::common::kMicrosPerSecond),
                 outcome.atChange ? ", when the network changes" : "");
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
    struct stat there;
    std::string failure;
    return statBelow(self.root_, path, there, failure) || (listener && listener->nameHeld(path));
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

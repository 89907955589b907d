#include "engine/logic/download/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "engine/core/common/clock.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/file.h"
#include "engine/core/common/global_configure.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/json/reader.h"
#include "engine/logic/base/manager.h"

namespace logic::download {

using core::common::redactSecrets;

namespace {

bool managerPathPresent(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Makes the directory's entries (a renamed file) last through a crash.
void syncDirectory(const std::string& directory) {
  const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string paramText(const json::Value& params, const char* name) { return params.get(name).asString(); }

}  // namespace

Manager::Manager(std::shared_ptr<logic::base::Manager> channelManager, core::supernode::Enviroment* environment,
                 boost::asio::io_context& io)
    : channelManager_(std::move(channelManager)), environment_(environment), io_(io), timer_(io) {}

Manager::~Manager() {
  if (!stopped_) stop();
}

bool Manager::initialize() {
  stopped_ = false;
  // Once per process, before any transfer thread can touch libcurl.
  static std::once_flag curlReady;
  std::call_once(curlReady, [] {
    const CURLcode result = curl_global_init(CURL_GLOBAL_NOTHING);
    if (result != CURLE_OK)
      ENGINE_LOG(info, "logic::download::Manager(%d)::curl_global_init failed (%d)", __LINE__,
                 static_cast<int>(result));
  });
  const std::string dataDirectory = environment_ != nullptr ? environment_->dataDirectory : std::string();
  if (const auto* configure = core::common::GlobalConfigure::instance()) {
    const json::Value& settings = configure->configuration;
    if (settings.isMember(kSignSaltKey)) signSalt_ = settings.get(kSignSaltKey).asString();
    downloadDirectory_ = settings.get(kDirectoryKey).asString();
  }
  if (downloadDirectory_.empty() && !dataDirectory.empty()) downloadDirectory_ = dataDirectory + "/downloads";
  core::common::replaceAll(downloadDirectory_, "\\", "/");
  if (dataDirectory.empty()) return true;

  stateFilePath_ = core::common::format("%s/%s", dataDirectory.c_str(), kStateFileName);
  core::common::replaceAll(stateFilePath_, "\\", "/");
  ENGINE_LOG(info, "logic::download::Manager(%d)::Initialize from state file(%s)", __LINE__, stateFilePath_.c_str());
  loadState();
  if (channelsOpen()) {
    stopRunning();
  } else {
    schedule();
  }
  armTimer();
  return true;
}

bool Manager::stop() {
  // A second stop would save the emptied list over the saved one.
  if (stopped_) return true;
  stopped_ = true;
  timer_.cancel();
  // Running transfers end first; a stopped one reads pending again, so the
  // next start resumes it.
  for (const std::shared_ptr<Item>& item : items_)
    if (item->transfer) item->transfer->stopAndApply();
  saveState();
  items_.clear();
  return true;
}

bool Manager::channelsOpen() const { return channelManager_ && !channelManager_->channels().empty(); }

void Manager::refreshItems() {
  for (const std::shared_ptr<Item>& item : items_)
    if (item->transfer) item->transfer->exportTo(*item);
}

std::list<std::shared_ptr<Item>>::iterator Manager::find(const std::string& id) {
  return std::find_if(items_.begin(), items_.end(), [&](const std::shared_ptr<Item>& item) { return item->id == id; });
}

void Manager::ensureTask(const std::shared_ptr<Item>& item) {
  if (item->transfer) return;
  item->transfer = std::make_shared<CurlTask>(channelManager_, item->state, item->url, io_, weak_from_this());
  item->transfer->setSignSalt(signSalt_);
  item->transfer->importFrom(*item);
}

bool Manager::readState(const std::string& text, const std::string& root, std::list<std::shared_ptr<Item>>& items,
                        int64_t& lastSaveTime) {
  json::Reader reader;
  json::Value state;
  if (!reader.parse(text, state) || state.type() != json::objectValue) return false;
  lastSaveTime = state.get("lastSaveTime").asInt64();
  const json::Value& entries = state.get("items");
  if (entries.type() != json::arrayValue) return true;
  for (const json::Value& entry : entries) {
    auto item = std::make_shared<Item>();
    item->fromJson(entry);
    std::string confined;
    std::string reason;
    if (!confineDownloadPath(root, item->filePath, confined, reason)) {
      // Nothing is written to, or removed from, a place outside the download
      // directory; the record stays listed as failed.
      ENGINE_LOG(error, "logic::download::Manager(%d)::Refuse file path(%s) of task id(%s) from the state file: %s",
                 __LINE__, item->filePath.c_str(), item->id.c_str(), reason.c_str());
      item->state = Item::kFailed;
      item->errorCode = CurlTask::kOpenFileFailed;
      item->errorDetails = "file path outside the download directory";
      item->filePath.clear();
      item->tempPath.clear();
    } else {
      item->filePath = confined;
      item->tempPath = confined + ".tmp";
    }
    items.push_back(item);
  }
  return true;
}

void Manager::loadState() {
  if (stateFilePath_.empty() || !core::common::pathExists(stateFilePath_)) return;
  core::common::File file;
  if (!file.open(stateFilePath_, core::common::File::Read | core::common::File::Binary)) {
    const int error = errno;
    ENGINE_LOG(info, "logic::download::Manager(%d)::Open file(%s) to read failed (%u:%s)", __LINE__,
               stateFilePath_.c_str(), static_cast<unsigned>(error), std::strerror(error));
    return;
  }
  std::string text;
  file.readAll(text, kMaxStateFileBytes);
  file.close();
  if (text.empty()) {
    const int error = errno;
    ENGINE_LOG(info, "logic::download::Manager(%d)::Read from file(%s) failed (%u:%s)", __LINE__,
               stateFilePath_.c_str(), static_cast<unsigned>(error), std::strerror(error));
    return;
  }
  std::list<std::shared_ptr<Item>> loaded;
  if (!readState(text, downloadDirectory_, loaded, lastSaveTime_)) {
    ENGINE_LOG(info, "logic::download::Manager(%d)::Parse json from(%s), data(size: %d) failed", __LINE__,
               stateFilePath_.c_str(), static_cast<int>(text.size()));
    return;
  }
  ENGINE_LOG(info, "logic::download::Manager(%d)::Loaded program list count: %d", __LINE__,
             static_cast<int>(loaded.size()));
  for (const std::shared_ptr<Item>& item : loaded) {
    if (item->state == Item::kStarted || item->state == Item::kPending) {
      const std::string directory = core::common::parentDirectory(item->tempPath);
      item->state = !directory.empty() && core::common::pathExists(directory) ? Item::kPending : Item::kPaused;
    }
    ensureTask(item);
    items_.push_back(item);
  }
}

bool Manager::saveState() {
  if (stateFilePath_.empty()) return false;
  refreshItems();
  json::Value state(json::objectValue);
  json::Value& list = state["items"];
  list = json::Value(json::arrayValue);
  for (const std::shared_ptr<Item>& item : items_) {
    json::Value entry;
    item->toJson(entry, false);
    list.append(entry);
  }
  lastSaveTime_ = core::common::getSystemTimeMicros();
  state["lastSaveTime"] = lastSaveTime_;
  const std::string text = state.toFastString();

  // The new list goes to a file of its own and replaces the old one in one
  // step, once it is on the disk: a crash leaves one list or the other.
  const std::string temporary = stateFilePath_ + ".tmp";
  core::common::File file;
  if (!file.open(temporary, core::common::File::Write | core::common::File::Binary)) {
    const int error = errno;
    ENGINE_LOG(error, "logic::download::Manager(%d)::Open file(%s) to write failed (%u:%s)", __LINE__,
               temporary.c_str(), static_cast<unsigned>(error), std::strerror(error));
    return false;
  }
  const bool written = file.writeAll(text.data(), text.size(), kWritePieceBytes) == text.size() && file.flush() &&
                       ::fsync(::fileno(file.stream())) == 0;
  const int error = errno;
  file.close();
  if (!written || !core::common::renameFile(temporary, stateFilePath_, true)) {
    const int failure = written ? errno : error;
    ENGINE_LOG(error, "logic::download::Manager(%d)::Write to file(%s) failed (%u:%s)", __LINE__,
               stateFilePath_.c_str(), static_cast<unsigned>(failure), std::strerror(failure));
    core::common::removeFile(temporary);
    return false;
  }
  syncDirectory(core::common::parentDirectory(stateFilePath_));
  return true;
}

bool Manager::schedule() {
  if (channelsOpen()) return true;
  refreshItems();
  size_t running = 0;
  for (const std::shared_ptr<Item>& item : items_) {
    if ((item->state == Item::kStarted || item->state == Item::kConverting) && item->transfer &&
        item->transfer->threadAlive())
      ++running;
  }
  if (running >= kParallelCount || items_.empty()) return false;
  int started = 0;
  for (const std::shared_ptr<Item>& item : items_) {
    if (running >= kParallelCount) break;
    if (item->state != Item::kPending) continue;
    item->start();
    if (item->transfer) item->transfer->exportTo(*item);
    ++started;
    ++running;
  }
  if (started == 0) return false;
  saveState();
  ENGINE_LOG(info,
             "logic::download::Manager(%d)::Schedule %d new download(s), %d downloading item(s), total %d "
             "download(s) now",
             __LINE__, started, static_cast<int>(running), static_cast<int>(items_.size()));
  return true;
}

void Manager::stopRunning() {
  refreshItems();
  int stopped = 0;
  for (const std::shared_ptr<Item>& item : items_) {
    if (item->state != Item::kStarted) continue;
    item->control("stop");
    ++stopped;
  }
  if (stopped > 0) saveState();
}

void Manager::scheduleOrSave() {
  if (stopped_) return;
  if (!schedule()) saveState();
}

void Manager::onStatusChange(int32_t state, const std::string& text) {
  (void)state;
  (void)text;
  if (stopped_) return;
  boost::asio::post(io_, [self = shared_from_this()] { self->scheduleOrSave(); });
}

void Manager::armTimer() {
  timer_.expires_after(std::chrono::microseconds(kTickInterval));
  std::weak_ptr<Manager> weak = weak_from_this();
  timer_.async_wait([weak](const boost::system::error_code& error) {
    if (auto self = weak.lock()) self->onTick(error);
  });
}

void Manager::onTick(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted || stopped_) return;
  for (const std::shared_ptr<Item>& item : items_)
    if (item->transfer && item->transfer->threadAlive()) item->transfer->refreshServerTime();
  if (channelsOpen()) {
    stopRunning();
  } else if (!schedule()) {
    saveState();
  }
  armTimer();
}

int32_t Manager::addTask(const std::string& url, const json::Value& params, bool readd, std::string& message) {
  if (url.empty()) {
    ENGINE_LOG(info, "logic::download::Manager(%d)::Invalid channel url", __LINE__);
    message = "Exception";
    return kException;
  }
  const std::string protocol = url.find("http://") != std::string::npos ? "http" : "ftp";
  std::string id = paramText(params, "taskid");
  if (id.empty()) id = core::common::md5Hex(url);
  const std::string shownUrl = redactSecrets(url);

  auto found = find(id);
  if (found != items_.end()) {
    const std::shared_ptr<Item> existing = *found;
    if (!readd) {
      if (existing->transfer) existing->transfer->exportTo(*existing);
      if (existing->state == Item::kFinished) {
        message = "file download completed";
        return kCompleted;
      }
      ensureTask(existing);
      ENGINE_LOG(info, "logic::download::Manager(%d)::Already exists task, task id(%s), url(%s), ignore", __LINE__,
                 id.c_str(), shownUrl.c_str());
      message = "task already exist";
      return kExists;
    }
    // The old transfer ends before the new record may write its file.
    if (existing->transfer) existing->transfer->stopAndJoin();
    items_.erase(found);
  }
  if (items_.size() >= kCapacity) {
    ENGINE_LOG(info, "logic::download::Manager(%d)::Capacity overflow %d item(s), add task id(%s), url(%s) failed",
               __LINE__, static_cast<int>(kCapacity), id.c_str(), shownUrl.c_str());
    message = "Exception";
    return kException;
  }

  auto item = std::make_shared<Item>();
  item->state = Item::kPending;
  item->id = id;
  item->name = paramText(params, "name");
  if (paramText(params, "enc") == "base64") item->name = core::common::base64DecodeQueryValue(item->name);
  item->fileName = paramText(params, "filename");
  item->filePath = paramText(params, "filepath");
  item->fileExt = paramText(params, "fileext");
  item->appTag = paramText(params, "apptag");
  item->size = params.get("filesize").asInt64();
  item->protocol = protocol;
  item->url = url;
  item->createTime = core::common::getTimeMicros();
  if (item->filePath.empty()) {
    ENGINE_LOG(info, "logic::download::Manager(%d)::Invalid file path, task id(%s), url(%s) failed", __LINE__,
               id.c_str(), shownUrl.c_str());
    message = "file path is empty";
    return kNoFilePath;
  }

  core::common::replaceAll(item->filePath, "\\", "/");
  if (item->filePath.back() == '/') item->filePath += item->fileName.empty() ? "file" : item->fileName;
  if (item->fileName.empty()) item->fileName = core::common::fileName(item->filePath);
  if (item->fileExt.empty()) item->fileExt = core::common::fileExtension(item->fileName);
  if (item->name.empty()) item->name = item->fileName;

  std::string confined;
  std::string reason;
  if (!confineDownloadPath(downloadDirectory_, item->filePath, confined, reason)) {
    ENGINE_LOG(error, "logic::download::Manager(%d)::Refuse file path(%s) of task id(%s), url(%s): %s", __LINE__,
               item->filePath.c_str(), id.c_str(), shownUrl.c_str(), reason.c_str());
    message = "file path is empty";
    return kNoFilePath;
  }
  // A name another task of the list writes to counts as taken too.
  const auto taken = [this](const std::string& path) {
    return managerPathPresent(path) ||
           std::any_of(items_.begin(), items_.end(), [&](const std::shared_ptr<Item>& other) {
             return other->filePath == path;
           });
  };
  if (taken(confined)) {
    const std::string free = uniqueFilePath(confined, taken);
    if (free.empty()) {
      ENGINE_LOG(error,
                 "logic::download::Manager(%d)::Invalid file path(%s) and try failed, task id(%s), url(%s) failed",
                 __LINE__, confined.c_str(), id.c_str(), shownUrl.c_str());
      message = "file path is empty";
      return kNoFilePath;
    }
    confined = free;
  }
  item->filePath = confined;
  item->tempPath = confined + ".tmp";

  ensureTask(item);
  items_.push_front(item);
  ENGINE_LOG(info, "logic::download::Manager(%d)::Add new task id(%s), url(%s) OK, total %d download(s) now",
             __LINE__, id.c_str(), shownUrl.c_str(), static_cast<int>(items_.size()));
  int32_t priority = 0;
  for (const std::shared_ptr<Item>& each : items_) each->priority = ++priority;
  if (!schedule()) saveState();
  message = "add task success";
  return kAdded;
}

bool Manager::control(const std::string& action, const std::string& taskId, const json::Value& params) {
  refreshItems();
  bool matched = false;
  for (auto it = items_.begin(); it != items_.end();) {
    const std::shared_ptr<Item> item = *it;
    if (!taskId.empty() && item->id != taskId) {
      ++it;
      continue;
    }
    matched = true;
    if (action == "remove" || action == "delete" || action == "deleteall") {
      // The transfer has ended before its files go.
      if (item->transfer) item->transfer->stopAndJoin();
      items_.erase(it);
      if (action == "deleteall" || params.get("del_file").asInt() == 1) item->removeFiles();
      break;
    }
    if (!taskId.empty() && (action == "prefer" || action == "up" || action == "down")) {
      if (action == "prefer") {
        items_.splice(items_.begin(), items_, it);
      } else if (action == "up" && it != items_.begin()) {
        items_.splice(std::prev(it), items_, it);
      } else if (action == "down" && std::next(it) != items_.end()) {
        items_.splice(std::next(it, 2), items_, it);
      }
      break;
    }
    item->control(action);
    ++it;
  }
  if (!matched) return false;
  if (!schedule()) saveState();
  if (action != "pause" && action != "resume") stopRunning();
  return true;
}

void Manager::stateJson(const json::Value& params, json::Value& out) {
  (void)params;
  refreshItems();
  out = json::Value(json::arrayValue);
  for (const std::shared_ptr<Item>& item : items_) {
    json::Value entry;
    item->toJson(entry, true);
    out.append(entry);
  }
}

}  // namespace logic::download

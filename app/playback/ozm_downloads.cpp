/*
 * Talks to the engine's local HTTP server in two ways: a background poll that refreshes the task
 * list, and blocking action requests on the caller's thread. A poll builds its URL on the calling
 * thread, fetches and parses on a serial queue, then hands the finished list to the main loop,
 * where the instance stores it. Service, app tag, extra text and timer sit in one mutex-guarded
 * structure used by every instance, so the service must be stored by createWithService() before a
 * request can name its port.
 */
#include "app/playback/ozm_downloads.h"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <mutex>

#include "app/playback/ozm_service.h"
#include "app/playback/ozm_url.h"
#include "platform/foundation/format.h"
#include "platform/foundation/log.h"
#include "platform/foundation/value.h"
#include "platform/net/http_session.h"
#include "platform/net/url.h"
#include "platform/runloop/dispatch_queue.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/timer.h"
#include "platform/ui/text.h"

namespace {

constexpr const char* kEngineHost = "127.0.0.1";

// What the process shares between every OzmDownloads.
struct DownloadsShared {
  // Guards the fields below. It is not recursive, so code that holds it must not call
  // sharedService(), port() or anything else that locks it again.
  std::mutex mutex;
  std::shared_ptr<OzmService> service;
  std::string apptag;
  std::string other;
  // Stays true after stopListener(); only resetForTesting() clears it.
  bool listenerRecorded = false;
  std::shared_ptr<platform::Timer> timer;
};

DownloadsShared& downloadsShared() {
  // Never destroyed: the service must not stop the engine during exit.
  static auto* shared = new DownloadsShared();
  return *shared;
}

platform::DispatchQueue& downloadsPollQueue() {
  static auto* queue = new platform::DispatchQueue("ozm_downloads");
  return *queue;
}

// A poll waits on the queue or runs: the next tick adds none.
std::atomic<bool> g_pollWaiting{false};

// The body of a GET as UTF-8 text; on a failure, the failure's line is logged
// and there is nothing.
std::optional<std::string> readEngineText(const std::string& url, double timeout, size_t maximumBytes) {
  platform::HttpRequest request;
  request.url = url;
  // The checks below run in order and the first failure is the one logged: a transport error, then
  // a status outside 200 to 299, then a body that is not UTF-8. A missing response is reported as
  // status 0.
  platform::SynchronousReply reply = platform::sendSynchronousRequest(request, timeout, maximumBytes);
  std::optional<std::string> failure;
  if (reply.error) {
    failure = reply.error->localizedDescription();
  } else if (!reply.response || reply.response->statusCode < 200 || reply.response->statusCode > 299) {
    failure = "HTTP status code " + std::to_string(reply.response ? reply.response->statusCode : 0);
  } else if (!platform::isValidUtf8(reply.body)) {
    failure = "the reply is not UTF-8 text";
  }
  if (failure) {
    platform::logLine("OZM: Http request failed:" + *failure);
    return std::nullopt;
  }
  // A member of a local is not moved implicitly; without std::move the whole body would be copied.
  return std::move(reply.body);
}

std::string listText(const platform::Value& value) { return value.isAbsentOrNull() ? "" : value.textForm(); }

// Narrows to float without leaving its range, since converting a larger double is undefined: 1e40
// becomes FLT_MAX. NaN has to be caught first, because fmin and fmax ignore a NaN argument and
// would turn it into FLT_MAX. The result is not limited to 0 to 100.
float listPercent(const platform::Value& value) {
  const double percent = value.doubleValue();
  if (std::isnan(percent)) return 0;
  return static_cast<float>(std::fmax(-FLT_MAX, std::fmin(FLT_MAX, percent)));
}

std::shared_ptr<OzmDownloadItem> itemOfEntry(const platform::Value& entry) {
  auto item = std::make_shared<OzmDownloadItem>();
  item->taskid_ = listText(entry["id"]);
  item->apptag_ = listText(entry["appTag"]);
  item->state_ = entry["state"].integerValue();
  item->stateName_ = listText(entry["stateName"]);
  item->removedState_ = entry["removeState"].intValue();
  item->priority_ = entry["priority"].intValue();
  item->errorCode_ = entry["errorCode"].intValue();
  item->url_ = listText(entry["url"]);
  item->filename_ = listText(entry["fileName"]);
  item->filepathTmp_ = listText(entry["tempPath"]);
  item->filepath_ = listText(entry["filePath"]);
  item->createTime_ = listText(entry["createTime"]);
  item->progress_ = listPercent(entry["progress"]);
  // Byte counts need the 64-bit read: a file of 5,000,000,000 bytes does not fit in an int32_t.
  item->finishedSize_ = entry["finishedSize"].integerValue();
  item->size_ = entry["size"].integerValue();
  item->fileext_ = listText(entry["fileExt"]);
  item->downloadRate_ = entry["downloadRate"].integerValue();
  return item;
}

}  // namespace

std::shared_ptr<OzmDownloads> OzmDownloads::createWithService(std::shared_ptr<OzmService> service, std::string apptag,
                                                               std::string other) {
  DownloadsShared& shared = downloadsShared();
  std::shared_ptr<OzmService> previous;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    // Moved out so that replacing the pointer cannot run the old service's destructor while the
    // mutex is held.
    previous = std::move(shared.service);
    shared.service = std::move(service);
    shared.apptag = std::move(apptag);
    shared.other = std::move(other);
  }
  // The previous service goes here, outside the lock.
  return std::shared_ptr<OzmDownloads>(new OzmDownloads());
}

OzmDownloads::~OzmDownloads() {
  stopListener();
  items_.clear();
}

std::shared_ptr<OzmService> OzmDownloads::sharedService() {
  DownloadsShared& shared = downloadsShared();
  std::lock_guard<std::mutex> lock(shared.mutex);
  return shared.service;
}

std::string OzmDownloads::sharedApptag() {
  DownloadsShared& shared = downloadsShared();
  std::lock_guard<std::mutex> lock(shared.mutex);
  return shared.apptag;
}

std::string OzmDownloads::sharedOther() {
  DownloadsShared& shared = downloadsShared();
  std::lock_guard<std::mutex> lock(shared.mutex);
  return shared.other;
}

int32_t OzmDownloads::port() const {
  // The local copy keeps the service alive during the call even if another thread replaces the
  // shared one. Without a service the URLs are built with port 0.
  const std::shared_ptr<OzmService> service = sharedService();
  return service ? service->port() : 0;
}

void OzmDownloads::startListener() {
  DownloadsShared& shared = downloadsShared();
  {
    // Test and set share one lock, so two callers cannot both start a timer. The lock ends before
    // readXml(), which takes the same mutex through port() and would deadlock.
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.listenerRecorded) return;
    shared.listenerRecorded = true;
  }
  readXml();
  // The timer is held by process-wide state; a strong capture would keep this instance alive, and
  // its destructor, which stops the timer, would not run.
  const std::weak_ptr<OzmDownloads> weak = weak_from_this();
  auto timer = platform::Timer::scheduledTimer(kPollInterval, true, [weak](platform::Timer&) {
    if (auto self = weak.lock()) self->readXml();
  });
  std::lock_guard<std::mutex> lock(shared.mutex);
  shared.timer = std::move(timer);
}

void OzmDownloads::stopListener() {
  DownloadsShared& shared = downloadsShared();
  std::shared_ptr<platform::Timer> timer;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    // Leaves the shared pointer null, so a second stop, or the destructor after a stop, does
    // nothing.
    timer = std::move(shared.timer);
  }
  if (timer) timer->invalidate();
}

void OzmDownloads::readXml() {
  // exchange() returns the old value, so of several callers only one gets past while a poll is
  // pending. The flag is process-wide: a poll by one instance also holds back the others.
  if (g_pollWaiting.exchange(true)) return;
  const std::string url = platform::formatText("http://%@:%d/state/downloads?format=json", kEngineHost, port());
  const std::weak_ptr<OzmDownloads> weak = weak_from_this();
  // Remembered so that a result arriving after the main loop has moved to another generation is
  // dropped.
  const uint64_t generation = platform::RunLoop::main().generation();
  downloadsPollQueue().async([url, weak, generation] {
    std::optional<OzmDownloadItems> items;
    if (const auto body = readEngineText(url, kPollTimeout, kMaxListBytes)) items = itemsFromList(*body);
    // Cleared before the list reaches the main loop, so the next poll may already be queued by
    // then; failed polls clear it too, or polling would end at the first error.
    g_pollWaiting = false;
    platform::RunLoop::main().async([weak, generation, items = std::move(items)]() mutable {
      if (platform::RunLoop::main().generation() != generation) return;
      const std::shared_ptr<OzmDownloads> self = weak.lock();
      if (!self) return;
      // An engaged but empty list does replace items(), which is how the last task disappears;
      // only a failed fetch or parse keeps the old one.
      if (items) self->setItems(std::move(*items));
      self->handleEventObject();
    });
  });
}

std::optional<OzmDownloadItems> OzmDownloads::itemsFromList(const std::string& body) {
  // Polls are already limited while fetching; this covers callers that pass a body directly.
  if (body.size() > kMaxListBytes) return std::nullopt;
  const std::optional<platform::Value> reply = platform::Value::parseJson(body);
  if (!reply) return std::nullopt;
  const platform::Value resources = (*reply)["state"]["resources"];
  // {"state":{"resources":[]}} passes and gives an empty list, while a reply whose "resources" is
  // not an array gives nothing.
  if (!resources.isArray()) return std::nullopt;
  OzmDownloadItems items;
  for (const platform::Value& entry : resources.elements()) {
    if (entry.isObject()) items.push_back(itemOfEntry(entry));
  }
  return items;
}

bool OzmDownloads::httpGet(const std::string& url) {
  // The platform's usual wait for a request: the engine answers once the
  // action is done, which may wait for a transfer to end.
  constexpr double kActionTimeout = 60.0;
  // Characters a URL never holds are escaped; escapes already in it stay.
  const std::string escaped = platform::percentEncode(url, ":/?#[]@!$&'()*+,;=%");
  // Only success counts and the body is dropped, but it still has to be UTF-8: a 200 reply with
  // other bytes returns false.
  return readEngineText(escaped, kActionTimeout, platform::SessionConfiguration{}.maximumBodyBytes).has_value();
}

// The values are encoded here, one by one, because httpGet() leaves "&" and "=" alone: an
// unescaped "&" in the tag would start a new parameter. httpGet() also keeps "%", so these escapes
// are not encoded twice.
std::string OzmDownloads::getHttpUrl(const std::string& action, const OzmDownloadItem& item) const {
  return platform::formatText("http://%@:%d/download/%@?apptag_=%@&taskid=%@", kEngineHost, port(), action,
                              platform::percentEncode(sharedApptag()), platform::percentEncode(item.taskid_));
}

bool OzmDownloads::add(const std::string& url, const std::string& filePath, const std::string& fileDesc,
                       const std::string& /*other: not sent*/) {
  // The name and the URL are turned into base64 first and percent-encoded after, since base64 text
  // can hold "+", "/" and "="; the path and the tag are only percent-encoded.
  const std::string request = platform::formatText(
      "http://%@:%d/download/%@?file_hold=1&enc=base64&filepath=%@&apptag=%@&name=%@&url=%@%@", kEngineHost, port(),
      "add", platform::percentEncode(filePath), platform::percentEncode(sharedApptag()),
      platform::percentEncode(base64_text(fileDesc)), platform::percentEncode(base64_text(url)), "");
  return httpGet(request);
}

// These actions use only the item's taskid_ and leave items() untouched; their effect shows once a
// later poll replaces the list.
bool OzmDownloads::delete_(const OzmDownloadItem& item) { return httpGet(getHttpUrl("delete", item)); }
bool OzmDownloads::pause(const OzmDownloadItem& item) { return httpGet(getHttpUrl("pause", item)); }
bool OzmDownloads::resume(const OzmDownloadItem& item) { return httpGet(getHttpUrl("resume", item)); }
bool OzmDownloads::prefer(const OzmDownloadItem& item) { return httpGet(getHttpUrl("prefer", item)); }
bool OzmDownloads::up(const OzmDownloadItem& item) { return httpGet(getHttpUrl("up", item)); }
bool OzmDownloads::down(const OzmDownloadItem& item) { return httpGet(getHttpUrl("down", item)); }

void OzmDownloads::handleEventObject() {}

void OzmDownloads::setDelegateObject(std::shared_ptr<void> object, std::string functionName) {
  // Shares ownership: the object lives at least until it is replaced here or this instance is
  // destroyed.
  callbackObject_ = std::move(object);
  callbackFunction_ = std::move(functionName);
}

void OzmDownloads::resetForTesting() {
  DownloadsShared& shared = downloadsShared();
  std::shared_ptr<platform::Timer> timer;
  std::shared_ptr<OzmService> service;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    timer = std::move(shared.timer);
    service = std::move(shared.service);
    shared.apptag.clear();
    shared.other.clear();
    shared.listenerRecorded = false;
  }
  // Comes before the queue is drained, so the timer cannot add another poll behind the drain.
  if (timer) timer->invalidate();
  // A poll still on the queue ends with the loop's generation it began in.
  downloadsPollQueue().sync([] {});
  g_pollWaiting = false;
}

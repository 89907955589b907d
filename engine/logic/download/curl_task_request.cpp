#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/whole_file.h"
#include "engine/core/common/clock.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/file.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/logic/download/curl_task.h"
#include "engine/logic/download/download_files.h"
#include "engine/logic/download/item.h"
#include "engine/logic/download/transfer_log.h"
#include "engine/logic/download/transfer_rules.h"

// The requests of a transfer and what it does with their answers, as the
// rules (transfer_rules.h) decide: the length probe, the ranges, the bytes
// compared with those held and those written, the ends of requests.

namespace logic::download {

using core::common::getTimeMicros;
using core::common::redactSecrets;

namespace {

// The play-URL service's XML answer is small; more is refused.
constexpr size_t kMaxAnswerBytes = 1024 * 1024;
// The length of what is at the path below root (a link's own), -1 when
// nothing can be reached there.
int64_t curlTaskFileLength(const core::common::FolderPath& root, const std::string& path) {
  struct stat st;
  std::string failure;
  if (!statBelow(root, path, st, failure)) return -1;
  return static_cast<int64_t>(st.st_size);
}

// How a write of a transfer's file that failed with error reads in the
// task's error: a full disk (or a quota used up) names the folder that has
// no room, which is what the user can act on; any other error names the
// file, with what failed.
// Decision 168.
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

// The tests' faults of the reads of bytes held (CurlTask::setReadFaultForTesting).
std::mutex readFaultMutex;
CurlTask::ReadFault readFault;
std::atomic<bool> readFaultSet{false};

// How many of bytes a read of path at offset may get (all without a test's
// fault), and the error the rest meets.
size_t readableBytes(const std::string& path, int64_t offset, size_t bytes, int& error) {
  if (!readFaultSet.load(std::memory_order_acquire)) return bytes;
  std::lock_guard<std::mutex> lock(readFaultMutex);
  if (!readFault) return bytes;
  return std::min(bytes, readFault(path, offset, bytes, error));
}

// An error status's Retry-After (RFC 9110, 10.2.3): a number of seconds, or
// a date, counted from the answer's Date (or now); µs, -1 when it names
// neither.
// Decision 283.
int64_t retryAfterMicros(const std::string& value, const std::string& date) {
  if (value.empty() || value.size() > 64) return -1;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Past nine digits it is longer than any wait taken.
    const int64_t seconds = value.size() > 9 ? 999'999'999 : core::common::toInt64(value, 0);
    return seconds * 1'000'000;
  }
  const time_t when = curl_getdate(value.c_str(), nullptr);
  if (when < 0) return -1;
  const time_t sent = date.empty() ? -1 : curl_getdate(date.c_str(), nullptr);
  const int64_t from = sent >= 0 ? static_cast<int64_t>(sent)
                                 : core::common::getSystemTimeMicros() / core::common::kMicrosPerSecond;
  return std::max<int64_t>(0, static_cast<int64_t>(when) - from) * 1'000'000;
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
  // The request's last byte (0: none yet).
  int64_t lastByte = 0;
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
  std::string retryAfter;
  // The server's file was found another: the file was emptied (the request
  // ends), or cut where the bytes differ (the request goes on writing); the
  // file was emptied for a length that disagrees; the bytes held are to be
  // compared from byte 0.
  bool fileChanged = false;
  bool cutInRequest = false;
  bool startedOver = false;
  bool askAgain = false;
  // The answer names a validator the bytes held are compared with first;
  // the compare under way is kept (Held::proving).
  bool compareFirst = false;
  bool proving = false;
  // The bytes compared are an overlap with the end held (rules::
  // kOverlapBytes), before the rest is written.
  bool overlap = false;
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
std::string CurlTask::validatorOf(const std::string& etag, const std::string& lastModified,
                                  const std::string& date) const {
  if (validatorsIgnored()) return std::string();
  return answerValidator(etag, lastModified, date);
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
    compareDue(probe.validator);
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
    // The network changed since the request was made, and the request
    // itself has had no bytes for a while: it is asked again on the new
    // network.
    const int64_t requestSilent = now - std::max(fetch.start, fetch.lastByte);
    if (networkEpoch_.load() != fetch.epoch && rules::madeAgainAtChange(requestSilent)) {
      TRANSFER_LOG(*link_, info,
                   "logic::download::CurlTask(%d)::task(%s) url (%s): no bytes for %lld ms since before the network "
                   "changed: asked again",
                   __LINE__, id_.c_str(), redactSecrets(url_).c_str(), static_cast<long long>(requestSilent / 1000));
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
  // The run held the pace the lowest rate asks (its servers' waits, and
  // the turns it gave up, left out of its age).
  if (!paced_.load(std::memory_order_relaxed) && rules::heldPace(receivedBytes_, now - runBegan_ - count_.waited))
    paced_ = true;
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


rules::Ending CurlTask::transfer(const std::string& url, bool fileMode, const std::string& range, bool ifRange,
                                 int32_t& code, int64_t& detail) {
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
    headers = askRange(fetch, range, ifRange);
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


curl_slist* CurlTask::askRange(Fetch& fetch, const std::string& range, bool ifRange) {
  if (range.empty()) return nullptr;
  curl_easy_setopt(fetch.handle, CURLOPT_RANGE, range.c_str());
  fetch.rangeSent = true;
  fetch.held = finishedSize_;
  fetch.rangeStart = core::common::toInt64(range.substr(0, range.find('-')), 0);
  const std::string kept = validator();
  if (!ifRange || kept.empty()) return nullptr;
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


rules::Ending CurlTask::endingOf(Fetch& fetch, CURLcode result, long responseCode, int32_t& code,
                                 int64_t& detail) {
  rules::RequestEnd end;
  end.interrupted = interrupted() || fetch.userInterrupt;
  end.spent = fetch.spent;
  end.disagreed = !fetch.lengthDisagreement.empty();
  end.changed = fetch.fileChanged;
  end.startedOver = fetch.startedOver;
  end.nothingShown = fetch.askAgain;
  end.compareFirst = fetch.compareFirst;
  end.reconnect = fetch.reconnect;
  end.removed = fetch.fileRemoved;
  end.wrongRange = fetch.rangeMismatch;
  end.stalled = fetch.stalled;
  end.failure = rules::failureOf(result);
  end.bodyCame = fetch.fileMode && fetch.bodyBytes > 0;
  end.multiFailed = fetch.multiResult != CURLM_OK;
  end.selectFailed = fetch.selectFailed;
  end.status = static_cast<int>(responseCode);
  end.cutInRequest = fetch.cutInRequest;
  const rules::Ending ending = rules::decideEnding(end);
  retryAfter_ = -1;
  // The answers the server (or a link on the way) cut, for the task's error.
  if (end.failure == rules::Failure::kCut && end.bodyCame) {
    ++cuts_;
    if (finishedSize_ > furthestCut_) furthestCut_ = finishedSize_.load();
  }
  code = kOk;
  switch (ending) {
    case rules::Ending::kUser:
      code = kUserInterrupt;
      break;
    case rules::Ending::kSpent:
      detail = CURLE_PARTIAL_FILE;
      code = kCurlFailed;
      break;
    case rules::Ending::kDisagreed:
      outcomeCause_ = fetch.lengthDisagreement;
      code = kLengthDifferent;
      break;
    case rules::Ending::kRemoved:
      code = kFileRemoved;
      break;
    case rules::Ending::kRefused:
      detail = responseCode;
      code = kResponseError;
      break;
    case rules::Ending::kStall:
      code = kBlockSoLong;
      break;
    case rules::Ending::kStatus:
      return statusEnding(fetch, responseCode, code, detail);
    default:
      failedCode(end, result, fetch.multiResult, code, detail);
      break;
  }
  return ending;
}

void CurlTask::failedCode(const rules::RequestEnd& end, CURLcode result, CURLMcode multi, int32_t& code,
                          int64_t& detail) {
  if (end.failure != rules::Failure::kNone) {
    detail = result;
    code = kCurlFailed;
  } else if (end.multiFailed) {
    detail = multi;
    code = kMultiFailed;
  } else if (end.selectFailed) {
    code = kInnerError;
  }
}

rules::Ending CurlTask::statusEnding(Fetch& fetch, long responseCode, int32_t& code, int64_t& detail) {
  // An answer whose body was never looked at: an error status, or a 416.
  fetch.answer = answerOf(fetch, responseCode);
  const rules::TakeAction action = rules::decideAnswer(fetch.heldThen, fetch.answer);
  switch (action.take) {
    case rules::Take::kWhole:
      // A range from the end of a file whose length was not known: the
      // file is whole already.
      size_ = fetch.held;
      return rules::Ending::kRange;
    case rules::Take::kDisagree:
      return lengthDisagrees(fetch.answer.total, whereOf(fetch), code);
    case rules::Take::kCompareFirst:
      // The end held, named by another node: its bytes are compared first.
      compareDue(fetch.answered);
      return rules::Ending::kCompareFirst;
    case rules::Take::kAnotherFile:
      if (takeAnotherFile(fetch, action, whereOf(fetch)) || fetch.fileChanged) return rules::Ending::kChanged;
      detail = CURLE_WRITE_ERROR;
      code = kCurlFailed;
      return rules::Ending::kDisk;
    default:
      // An error status, and when it says to come back.
      detail = responseCode;
      code = kResponseError;
      retryAfter_ = retryAfterMicros(fetch.retryAfter, fetch.date);
      return rules::Ending::kStatus;
  }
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
  probe.validator = validatorOf(fetch.etag, fetch.lastModified, fetch.date);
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
    fetch.retryAfter.clear();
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
  } else if (headerValue(line, "retry-after:", value)) {
    fetch.retryAfter = std::move(value);
  }
  return bytes;
}


size_t CurlTask::onWrite(char* data, size_t size, size_t count, void* fetchData) {
  Fetch& fetch = *static_cast<Fetch*>(fetchData);
  CurlTask& task = *fetch.task;
  const size_t bytes = size * count;
  task.lastDataTime_ = getTimeMicros();
  fetch.lastByte = task.lastDataTime_.load();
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
  int error = 0;
  if (readHeld(held.data(), compared, fetch.compareAt, error) < compared) {
    // The disk failed, not the server's file: the try ends, and the bytes
    // held are compared again by the next.
    const std::string why = error != 0 ? std::strerror(error) : "it ends before the bytes held do";
    TRANSFER_LOG(*link_, error,
                 "logic::download::CurlTask(%d)::task(%s) read file(%s) from byte %ld failed (%s): the try ends, no "
                 "byte held is cut",
                 __LINE__, id_.c_str(), tempPath_.c_str(), static_cast<long>(fetch.compareAt), why.c_str());
    writeFailure_ = "file(" + tempPath_ + ") could not be read (" + why + ")";
    return false;
  }
  const size_t same = static_cast<size_t>(std::mismatch(held.data(), held.data() + compared, from).first - held.data());
  fetch.compareAt += static_cast<int64_t>(same);
  from += same;
  left -= same;
  // What the compare showed is kept: a cut one goes on from there.
  if (fetch.proving && same > 0) {
    proved_ = fetch.compareAt;
    furtheredShown_ = true;
  }
  if (same == compared) return fetch.compareAt < fetch.compareUntil || comparedSame(fetch);
  // Another version of the file from this byte on: the bytes before it are
  // the new one's too, the rest goes.
  TRANSFER_LOG(*link_, info,
               "logic::download::CurlTask(%d)::task(%s) the server's bytes from %ld (%s) are not those the file "
               "holds: the server's file changed, the file goes on from there with its bytes",
               __LINE__, id_.c_str(), static_cast<long>(fetch.compareAt), fetch.answered.c_str());
  const rules::Compared taken = rules::decideCompared(false, fetch.heldThen, fetch.answer);
  if (taken.unproved) {
    unproveHeld();
    fetch.fileChanged = true;
    return false;
  }
  if (!cutFile(fetch.compareAt, true)) return false;
  if (taken.takeValidator && !takeValidator(fetch.answered)) return false;
  fetch.compareUntil = fetch.compareAt;
  fetch.cutInRequest = true;
  return true;
}

size_t CurlTask::readHeld(char* to, size_t bytes, int64_t offset, int& error) const {
  int refused = 0;
  const size_t allowed = readableBytes(tempPath_, offset, bytes, refused);
  size_t got = 0;
  error = 0;
  while (got < allowed) {
    const ssize_t read = ::pread(fd_, to + got, allowed - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) error = errno;
    if (read <= 0) return got;
    got += static_cast<size_t>(read);
  }
  if (allowed < bytes) error = refused;
  return got;
}

bool CurlTask::comparedSame(Fetch& fetch) {
  // Every byte held is the answer's: its validator names them too.
  // An overlap with the end held, the same: the answer is written on.
  if (fetch.overlap) return true;
  const rules::Compared kept = rules::decideCompared(true, fetch.heldThen, fetch.answer);
  TRANSFER_LOG(*link_, info,
               "logic::download::CurlTask(%d)::task(%s) the server's bytes before %ld are those the file holds: it "
               "goes on (%s names the file too)",
               __LINE__, id_.c_str(), static_cast<long>(fetch.compareAt), fetch.answered.c_str());
  if (!fetch.proving) return true;
  bool written = true;
  if (kept.takeValidator) {
    written = takeValidator(fetch.answered);
    namelessKnown_ = kept.nameless;
  } else if (kept.dropNames) {
    written = dropNames();
  } else {
    if (kept.nameless) namelessKnown_ = true;
    // A name that cannot be kept is compared again when met.
    if (kept.alias && !addAlias(fetch.answered)) furtheredShown_ = false;
    if (kept.compareOn) {
      // Yet another node learned: the one the compare was made for is
      // still to come.
      proved_ = 0;
      provingValidator_ = dueValidator_;
    } else {
      written = vouchFor();
    }
  }
  // Nothing is written after bytes whose validators could not be written
  // beside them.
  return written || !(kept.takeValidator || kept.dropNames);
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
  // The file beside proves the bytes as they grow, so that a kill leaves
  // few past what it proves. One that cannot be written leaves more to
  // compare, nothing else: the body's write went on, and is no failure.
  if (rules::proofDue(rules::ProofAt::kWritten, proofOf(finishedSize_, std::string(), now)) &&
      !writeValidatorFile(std::string(), std::string()))
    writeFailure_.clear();
  const int64_t elapsed = now - sampleTime_;
  if (elapsed >= 2'000'000) {
    rate_ = sampleBytes_ * 1'000'000 / elapsed;
    sampleBytes_ = 0;
    sampleTime_ = now;
  }
  return bytes;
}


rules::Answer CurlTask::answerOf(Fetch& fetch, long responseCode) {
  fetch.answered = validatorOf(fetch.etag, fetch.lastModified, fetch.date);
  fetch.heldThen = held();
  rules::Answer answer;
  answer.status = static_cast<int>(responseCode);
  answer.range = fetch.rangeSent;
  answer.askedFrom = fetch.rangeStart;
  answer.validator = !fetch.answered.empty();
  answer.knownValidator = answer.validator && knownValidator(fetch.etag, fetch.lastModified);
  answer.provingValidator = proving_ && fetch.answered == provingValidator_;
  answer.dueValidator = proving_ && fetch.answered == dueValidator_;
  answer.lengthValidator = answer.validator && fetch.answered == lengthValidator_;
  if (responseCode == 206) {
    int64_t last = 0;
    answer.contentRangeRead = parseContentRange(fetch.contentRange, answer.first, last, answer.total);
  } else if (responseCode == 416) {
    answer.total = unsatisfiedRangeTotal(fetch.contentRange);
  } else {
    curl_off_t contentLength = -1;
    curl_easy_getinfo(fetch.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &contentLength);
    answer.length = contentLength > 0 ? static_cast<int64_t>(contentLength) : 0;
  }
  return answer;
}

std::string CurlTask::whereOf(const Fetch& fetch) {
  const rules::Answer& answer = fetch.answer;
  if (answer.status == 206 || answer.status == 416) return "Content-Range(" + fetch.contentRange + ")";
  return core::common::format("Content-Length(%lld)", static_cast<long long>(answer.length));
}

bool CurlTask::checkAnswer(Fetch& fetch, long responseCode) {
  fetch.answer = answerOf(fetch, responseCode);
  const rules::TakeAction action = rules::decideAnswer(fetch.heldThen, fetch.answer);
  const int64_t length = responseCode == 206 ? fetch.answer.total : fetch.answer.length;
  return takeAnswer(fetch, action, length, whereOf(fetch));
}

bool CurlTask::takeAnswer(Fetch& fetch, const rules::TakeAction& action, int64_t length, const std::string& where) {
  const std::string kept = validator();
  switch (action.take) {
    case rules::Take::kWrongRange:
    case rules::Take::kRefused:
    case rules::Take::kNothing:
    case rules::Take::kLength:
    case rules::Take::kWhole:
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
    case rules::Take::kCompareFirst:
      // Another node of the server (whose validators differ for the same
      // bytes), or another version of the file: every byte held is
      // compared with its answers first.
      TRANSFER_LOG(*link_, info,
                   "logic::download::CurlTask(%d)::task(%s) asked bytes from %ld of the file begun (%s), the answer "
                   "names it %s: the bytes held are compared first",
                   __LINE__, id_.c_str(), static_cast<long>(fetch.held), kept.c_str(), fetch.answered.c_str());
      compareDue(fetch.answered);
      fetch.compareFirst = true;
      return false;
    case rules::Take::kNothingShown:
      fetch.askAgain = true;
      return false;
    case rules::Take::kAnotherFile:
      return takeAnotherFile(fetch, action, where);
    case rules::Take::kCompare:
      startCompare(fetch, action);
      break;
    case rules::Take::kWrite:
      if (action.takeValidator && !takeValidator(fetch.answered)) return false;
      break;
  }
  if (action.length > 0) takeLength(action.length, fetch.answered);
  return true;
}

void CurlTask::startCompare(Fetch& fetch, const rules::TakeAction& action) {
  fetch.compareAt = fetch.answer.status == 206 ? fetch.answer.first : 0;
  fetch.compareUntil = fetch.held;
  fetch.proving = action.prove;
  fetch.overlap = action.overlap;
  if (fetch.overlap) return;
  TRANSFER_LOG(*link_, info,
               "logic::download::CurlTask(%d)::task(%s) asked bytes from %ld (%s), answer(%d) of %s begins at "
               "byte %ld: the bytes held are compared first",
               __LINE__, id_.c_str(), static_cast<long>(fetch.rangeStart), validator().c_str(), fetch.answer.status,
               fetch.answered.c_str(), static_cast<long>(fetch.compareAt));
  if (!action.prove) return;
  // The compare goes on from where one of this validator stopped; from
  // byte 0, any answer is compared in the place of the one asked for.
  if (!proving_ || fetch.compareAt == 0 || fetch.answered != provingValidator_) {
    if (!proving_) dueValidator_ = fetch.answered;
    // From byte 0 nothing before is taken as proved.
    if (fetch.compareAt == 0) provedNamed_ = false;
    proving_ = true;
    provingValidator_ = fetch.answered;
    proved_ = fetch.compareAt;
  }
}

void CurlTask::compareDue(const std::string& validator) {
  if (!rules::comparesAnew(held())) return;
  proving_ = true;
  proved_ = 0;
  provedNamed_ = false;
  provingValidator_ = validator;
  dueValidator_ = validator;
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
  if (fetch.answer.status == 200 || (fetch.answer.status == 206 && fetch.rangeStart == 0)) {
    if (!takeValidator(fetch.answered)) return false;
    fetch.cutInRequest = true;
    return true;
  }
  fetch.fileChanged = true;
  return false;
}

rules::Ending CurlTask::lengthDisagrees(int64_t length, const std::string& where, int32_t& code) {
  // Fewer bytes than held is the disagreement, whatever length was named.
  const int64_t held = finishedSize_;
  const std::string text =
      length < held ? core::common::format("the server's answers disagree on the file's length: %lld bytes held of it, "
                                           "and %lld in its %s",
                                           static_cast<long long>(held), static_cast<long long>(length), where.c_str())
                    : core::common::format("the server's answers disagree on the file's length: %lld bytes, and %lld in "
                                           "its %s",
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
  rules::Fetched fetched{mostHeld_, refetched_};
  rules::countWritten(fetched, offset, bytes);
  mostHeld_ = fetched.mostHeld;
  refetched_ = fetched.again;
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
  // The file beside vouches for the bytes of this file now; the other name
  // keeps the bytes it took, which it vouched for until now.
  if (vouched_) writeValidatorFile(std::string(), std::string());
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
  rules::Fetched fetched{mostHeld_, refetched_};
  rules::countCut(fetched, offset, changed);
  mostHeld_ = fetched.mostHeld;
  // An empty file is held under no validator (the next answer's).
  return offset > 0 || takeValidator(std::string());
}


void CurlTask::noteWriteFailure(int error, const std::string& what) {
  writeFailure_ = writeFailureText(tempPath_, error, what);
}


void CurlTask::setWriteRoomForTesting(WriteRoom room) {
  std::lock_guard<std::mutex> lock(writeRoomMutex);
  writeRoom = std::move(room);
  writeRoomSet.store(static_cast<bool>(writeRoom), std::memory_order_release);
}


void CurlTask::setReadFaultForTesting(ReadFault fault) {
  std::lock_guard<std::mutex> lock(readFaultMutex);
  readFault = std::move(fault);
  readFaultSet.store(static_cast<bool>(readFault), std::memory_order_release);
}


void CurlTask::setHostLookupForTesting(HostLookup lookup) {
  std::lock_guard<std::mutex> lock(hostLookupMutex);
  hostLookup = std::move(lookup);
  hostLookupSet.store(static_cast<bool>(hostLookup), std::memory_order_release);
}

void CurlTask::noteCause(int32_t code, int64_t detail) {
  // A body that could not be written: the task's error says why; so do
  // answers the server cut, bytes fetched again past their bound, and a
  // stall.
  if (code == kCurlFailed && detail == CURLE_WRITE_ERROR && !writeFailure_.empty()) outcomeCause_ = writeFailure_;
  const bool cut = code == kCurlFailed && rules::failureOf(static_cast<int>(detail)) == rules::Failure::kCut;
  if ((cut && cuts_ > 0) || spent_) outcomeCause_ = cutsText();
  if (code == kBlockSoLong) outcomeCause_ = stallCause_;
}

}  // namespace logic::download

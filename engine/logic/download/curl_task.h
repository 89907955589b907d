#pragma once
// The transfer of one offline download. dispatch() starts a thread of its own
// that asks the server for the file's length, fetches the file in ranges of
// 1 MiB with libcurl and appends them to the temporary file (a partial file
// beside the final path, item.h), continuing from what that file holds. A
// URL of the play-URL service ("/iptv/api/v2/video/") is first signed and
// fetched as an XML answer naming the real file URL ("playUrl"), which is
// asked again once it is 601 s old. A failed attempt is retried twice at
// once, a host not reached after a wait (below).
//
// Only http is spoken, redirects included (at most 5); a range must come back
// as 206 with the matching Content-Range, and a server that ignores ranges
// (200) makes the transfer start again from byte 0. A file of unknown length
// is fetched to the end of the body. The finished file is moved to its final
// path on the engine thread, never over a file that is there (one that
// appeared while the transfer ran stays, the task fails naming it, and the
// download is kept whole beside it under a free numbered name, which the
// task holds as its temporary file); a length that differs from the
// expected size, or a failed move, fails the task and keeps the temporary
// file. The task keeps a mark of the file it placed (Item::placed), so that
// only that file is ever removed as the download's.
//
// A partial file is continued only while the server's file is the one it
// began: the validator of the answer whose body starts the file (its strong
// ETag, else its Last-Modified date when that is a second or more before the
// answer's Date) is kept with the task, and a later range asks with
// "If-Range". An answer of another validator (another node of the server, or
// another version of the file) is taken only once its first kOverlapBytes,
// asked again for the purpose, are the bytes the file holds there; else, as
// for another length, the file starts again from byte 0, said in the log.
// A range whose total disagrees with the length of the file held starts the
// file again once, then fails the task. A partial file of an earlier run
// without a validator is not trusted: the transfer starts again from byte
// 0; within a run, the ranges of such a file go on while its length agrees.
//
// A failure to resolve or reach the host ends the run at once, unless the
// answer cut brought bytes the task never held (it then goes on at once
// from the file's end); the task then waits pending and is started again
// after kNetworkRetryWaits (on the engine clock), and is listed failed only
// when the last of them failed too. Only bytes past the most the task held
// count as progress; a task that has fetched more than kMostFetched times
// the file, counting what it fetched again, fails. A network change
// (networkChanged) starts such a task again at once, and ends a request
// that has had no bytes for kNetworkStallTime, which starts again on the
// new network.
//
// The thread obeys pause and stop commands set by the engine thread (within
// a second) and hands its outcome back through onCurlStatusChange, posted to
// the event loop. Every record of the download list owns one task; a running
// thread keeps its task alive.
//
// A file that cannot be written fails the task with libcurl's write error
// (kCurlFailed) and the cause in its text: a full disk names the folder that
// has no room, any other failure the file and the system's words. Bytes a
// write cut short put in the file count as received, so the next attempt,
// or a resume, goes on right after them.
//
// Engine event-loop thread, except where noted.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/asio.h"
#include "engine/core/common/file.h"

namespace logic::base {
class Manager;
}

namespace logic::download {

class Item;

// Where the threads of transfers reach the engine: its event loop, to which
// they post their outcomes, and its log. The download manager holds one for
// all its transfers and cuts it at its stop, before the loop and the log go
// with the engine's: a thread left to end by itself then reaches neither
// (what it would post is dropped, and it logs nothing), however long after
// it ends, and whatever engine runs in the process by then. Any thread.
class TransferLink {
 public:
  explicit TransferLink(boost::asio::io_context& io) : io_(&io) {}
  TransferLink(const TransferLink&) = delete;
  TransferLink& operator=(const TransferLink&) = delete;

  // Posts work to the loop; false, the work dropped, once cut.
  bool post(std::function<void()> work);
  // Held while a line is logged: it owns the lock only while the link
  // holds, and the cut waits for it.
  std::unique_lock<std::mutex> holdLog();
  // From now on nothing is posted or logged through the link.
  void cut();
  bool isCut() const;

 private:
  mutable std::mutex mutex_;
  boost::asio::io_context* io_;
};

// What the download manager hears from its transfers.
class StautsListener {
 public:
  virtual ~StautsListener() = default;
  // A transfer's state changed (the new state number, a text).
  virtual void onStatusChange(int32_t state, const std::string& text) = 0;
  // A transfer learned the validator of the file it begins: kept runs once
  // the record holding it is saved (or its save failed).
  virtual void keepValidator(std::function<void()> kept) { kept(); }
  // Whether a record of the list holds path as one of its names.
  virtual bool nameHeld(const std::string& path) const {
    (void)path;
    return false;
  }
};

class CurlTask : public std::enable_shared_from_this<CurlTask> {
 public:
  // Error codes (errorName gives their texts).
  enum Code : int32_t {
    kOk = 0,
    kFailed = 1,
    kInitFailed = 2,
    kCurlFailed = 3,
    kMultiFailed = 4,
    kInnerError = 5,
    kUserInterrupt = 6,
    kFileRemoved = 7,
    kOpenFileFailed = 8,
    kMetadataFailed = 9,
    kLengthDifferent = 10,
    kResponseError = 11,
    kBlockSoLong = 12,
    kMoveFailed = 13,
    kFileChanged = 14,
  };
  // Commands the engine thread gives a running transfer.
  static constexpr int32_t kNoCommand = -1;
  static constexpr int32_t kPauseCommand = 5;
  static constexpr int32_t kStopCommand = 100;
  // The state a stop command leaves for a moment.
  static constexpr int32_t kStoppedState = 100;

  static constexpr int64_t kRangeBytes = 1024 * 1024;
  static constexpr int kAttempts = 3;
  static constexpr int64_t kStallTime = 120'999'999;         // µs without data
  static constexpr int64_t kFileCheckDelay = 3'000'000;      // µs into a fetch
  static constexpr int64_t kPlayUrlLifetime = 601'000'000;   // µs
  static constexpr long kConnectTimeout = 10;                // s
  static constexpr long kMaxRedirects = 5;
  // A run that finds the server's file changed starts the file again from 0
  // so many times at most; then it fails (kFileChanged).
  static constexpr int kMostRestarts = 3;
  // The waits before the tries after a failure to resolve or reach the host
  // (µs of the engine clock): with the first try, four over a minute. Bytes
  // past the most the task held start the count again.
  static constexpr int64_t kNetworkRetryWaits[] = {5'000'000, 15'000'000, 40'000'000};
  // The bytes asked again before the end of the file held to compare them,
  // when an answer of another validator comes.
  static constexpr int64_t kOverlapBytes = 64 * 1024;
  // Ranges asked so while the answers name the validator the file began
  // under, before the other one is no longer looked for.
  static constexpr int kOverlapTries = 4;
  // Bytes fetched (those of the file held and those fetched again), in
  // files' lengths, that fail the task: with the answer under way, the
  // server sends at most one file more.
  static constexpr int64_t kMostFetched = 3;
  // At a network change, a request without bytes for so long (µs of the
  // engine clock) is ended and asked again.
  static constexpr int64_t kNetworkStallTime = 3'000'000;
  // How long a transfer waits for the record holding a validator it learned
  // to be saved before writing the bytes it covers (ms of real time).
  static constexpr int kValidatorSaveWait = 10'000;
  static constexpr int kLongestWait = 1000;                  // ms per poll
  static constexpr const char* kPlayUrlServicePath = "/iptv/api/v2/video/";
  // The play-URL service's signing salt when no setting gives one.
  static constexpr const char* kDefaultSignSalt = "qzm90817263~+=-_?<>";

  static std::string errorName(int32_t code);
  // The longest error text a task keeps, bytes: the text of a code, and the
  // cause of a file that could not be opened or moved (it names the path).
  static constexpr size_t kMaxErrorTextBytes = 512;

  // Texts empty but the URL, numbers 0, no command and no thread. The
  // channel manager gives the service's time for signing (may be null: the
  // local time); the thread reaches the event loop and the log through link;
  // the listener hears every change but "started".
  CurlTask(std::weak_ptr<logic::base::Manager> channelManager, int32_t state, const std::string& url,
           std::shared_ptr<TransferLink> link, std::weak_ptr<StautsListener> listener);
  // Waits for a thread that still runs (it has been asked to stop).
  ~CurlTask();
  CurlTask(const CurlTask&) = delete;
  CurlTask& operator=(const CurlTask&) = delete;

  // The record's identity, paths and sizes (before the first dispatch).
  void importFrom(const Item& item);
  // The download directory the paths lie below: every file of the task is
  // reached from it without following a link (download_files.h). Empty: the
  // folder of the file itself. Before the first dispatch.
  void setDirectory(const core::common::FolderPath& root) { root_ = root; }
  // The live values into the record; true when one of them differed.
  bool exportTo(Item& item) const;
  // Starts the thread (state started, error and command cleared); with a
  // thread still alive it logs and changes nothing. True.
  bool dispatch();
  // "pause" (started or pending), "resume" (paused, or failed: it starts
  // again from what its temporary file holds), "stop" (any state; a pause
  // asked before it and not yet ended stays a pause); other words do
  // nothing and answer true.
  bool control(const std::string& action);
  // The network changed: a task waiting to try its host again, or failed
  // because it could not resolve or reach it, is pending to start at once
  // (the listener told), its tries counted afresh. A running one ends a
  // request that has had no bytes for kNetworkStallTime since the change,
  // and asks again at once, its host looked up anew. True when a task was
  // started again.
  bool networkChanged();
  // From now on the thread writes no byte under a validator it learned
  // until the listener has kept it (keepValidator), kValidatorSaveWait at
  // most.
  void keepValidatorsBeforeWriting() { waitForValidator_ = true; }
  // While a task waits to try its host again: the engine clock's µs when it
  // may start; 0 otherwise.
  int64_t retryAt() const { return retryAt_; }
  void requestPause();
  // Asks a running thread to stop and waits until it has ended; its outcome
  // is dropped: the file stays as the thread left it and the task keeps its
  // state. Nothing happens without a thread.
  void stopAndJoin();
  // Like stopAndJoin, but the outcome is applied at once (onCurlStatusChange:
  // a finished file is moved, a stopped transfer reads pending).
  void stopAndApply();
  // stopAndApply, waiting until deadline at most: false when the thread has
  // not ended by then; it is then left to end by itself, as
  // stopWithoutJoin leaves it. A thread already left to end by itself is
  // waited for the same way; once it has ended, its end is heard at once
  // (its ended runs, here) and its outcome dropped.
  bool stopAndApply(std::chrono::steady_clock::time_point deadline);
  // Asks a running thread to stop and returns at once: the thread ends by
  // itself, its outcome is dropped (the file stays as the thread leaves it
  // and the task keeps its state), and ended is called on the event loop
  // once it has ended, where the thread is joined when the task goes (at
  // once, with no thread). The task is not dispatched again. The task keeps
  // ended until then, and a thread that ends after the link is cut never
  // calls it: ended holds whoever owns the task weakly, never the task's
  // record or its owner.
  void stopWithoutJoin(std::function<void()> ended);
  // The signing salt of the play-URL service.
  void setSignSalt(const std::string& salt) { signSalt_ = salt; }
  // Takes the service's time from the channel manager again, for a running
  // thread's next signature.
  void refreshServerTime();

  // Tests only: called before each write into a transfer's temporary file
  // with its path and the bytes about to be written; it gives how many of
  // them the disk takes, and, when fewer, the error number the rest meets
  // (ENOSPC: a full disk cuts a write short so). Process-wide; empty removes
  // it.
  using WriteRoom = std::function<size_t(const std::string& path, size_t bytes, int& error)>;
  static void setWriteRoomForTesting(WriteRoom room);
  // Tests only: stands for the name server of the transfers' requests. Given
  // the host of a request's URL it gives the address the request goes to, or
  // empty: the host cannot be resolved, and the request fails as libcurl
  // fails it (CURLE_COULDNT_RESOLVE_HOST). Process-wide; empty removes it.
  using HostLookup = std::function<std::string(const std::string& host)>;
  static void setHostLookupForTesting(HostLookup lookup);

  // The URL with "&timestamp=<ms>&sig=<md5>" for the play-URL service
  // ("http" only; any other protocol gives the URL as it is). Any thread.
  std::string signUrl(const std::string& url) const;
  // The first non-empty "playUrl" of a child of the answer's root, or empty
  // (logged). Any thread.
  std::string resolvePlayUrl(const std::string& answer) const;

  const std::string& id() const { return id_; }
  const std::string& url() const { return url_; }
  const std::string& tempPath() const { return tempPath_; }
  const std::string& filePath() const { return filePath_; }
  int32_t state() const { return state_; }
  int32_t errorCode() const { return errorCode_; }
  const std::string& errorText() const { return errorText_; }
  // The validator of the server's file the temporary file holds (Item's).
  std::string validator() const;
  // The mark of the file the download placed at a name the user sees
  // (Item's).
  const std::string& placed() const { return placed_; }
  bool networkFailed() const { return networkFailed_; }
  int64_t size() const { return size_.load(std::memory_order_relaxed); }
  int64_t finishedSize() const { return finishedSize_.load(std::memory_order_relaxed); }
  bool threadAlive() const { return thread_.joinable(); }
  int32_t command() const { return command_.load(std::memory_order_relaxed); }

 private:
  friend void onCurlStatusChange(const std::shared_ptr<CurlTask>& task, int32_t state, int32_t code, int64_t detail,
                                 const std::string& cause);
  struct Fetch;

  // The thread body.
  static void curlThread(std::shared_ptr<CurlTask> task, uint64_t generation);
  // The transfer's attempts; the code and detail of the outcome.
  int32_t runAttempts(int64_t& detail);
  // One request: the body into the file (file mode, from the range, whose
  // first overlap bytes are compared with the file's end) or into the
  // answer buffer. The code; detail holds libcurl's or the HTTP code.
  int32_t transfer(const std::string& url, bool fileMode, const std::string& range, int64_t overlap,
                   int64_t& detail);
  // What a body-less answer says of the server's file.
  struct Probe {
    int64_t length = 0;  // 0 when none
    std::string etag;
    std::string lastModified;
    // What of them is a validator (answerValidator in the .cpp).
    std::string validator;
  };
  Probe probeContentLength(const std::string& url);
  // Whether an answer's validators name the file the temporary file holds:
  // the one it began under, or one whose bytes were found the same.
  bool knownValidator(const std::string& etag, const std::string& lastModified) const;
  // Keeps the validator of the answer whose body starts the file, and tells
  // the engine thread when it is new (so the record is saved with it); with
  // waitForValidator_, returns once the record holding it is kept.
  void takeValidator(const std::string& validator);
  void setValidator(std::string validator);
  // The checks of an answer's first body bytes; false when none of it is
  // written (the request ends, its marks say why).
  bool checkAnswer(Fetch& fetch, long responseCode);
  // An answer of the file held names another length: the first time the
  // file starts again from byte 0, the length kept; then the task fails.
  // False (the answer is not written).
  bool lengthDisagrees(Fetch& fetch, int64_t length, const std::string& where);
  // Bytes written at offset: counted as progress past the most the task
  // held, else as fetched again. False once both together pass kMostFetched
  // times the file.
  bool countBytes(int64_t offset, int64_t bytes);
  // The cuts the server made, for the task's error.
  std::string cutsText() const;
  // Runs the request of the multi handle until it ends, a command or a mark
  // stops it; the marks it set. fileMode adds the file checks.
  void runMulti(Fetch& fetch, bool fileMode);
  // The easy handle's options; writeData: the body goes to onWrite (a
  // probe's answer has its head read all the same). False when the test's
  // name server cannot resolve the URL's host; resolve holds what the
  // handle uses until it is freed.
  bool setOptions(CURL* handle, const std::string& url, Fetch& fetch, bool body, curl_slist*& resolve);
  static size_t onWrite(char* data, size_t size, size_t count, void* fetch);
  static size_t onHeader(char* data, size_t size, size_t count, void* fetch);
  // Empties the temporary file (a server sent the whole file for a range,
  // or another file): nothing received, no validator. changed: the server's
  // file is another, whose bytes all count as progress.
  bool restartFile(bool changed);
  // Notes why a write of the temporary file failed with the error number
  // (writeFailure_), as the task's error will say it.
  void noteWriteFailure(int error, const std::string& what);
  // Before each write: a temporary file given a second name while it is
  // written (a snapshot made with hard links) goes on in a file of its own,
  // so the other name keeps the bytes it took. false (said in the log) when
  // it cannot have one, or its name no longer holds it: nothing is written
  // into a file of several names.
  bool keepFileOwn();
  bool interrupted() const;
  int64_t serverTimeMillis() const;
  void setActiveMulti(CURLM* multi);
  void wakeThread();
  // Asks a running thread to end, the task pending again; a pause asked
  // already stays one, so the task ends paused as its user asked.
  void askToStop();
  // Joins a thread whose outcome was applied (it only had to return).
  void joinEnded();
  // The end of a thread left to end by itself (stopWithoutJoin), on the
  // event loop.
  void endLeftThread();
  // A finished download whose name another file took is kept beside it
  // under a free name (never over anything, nor a name a record holds):
  // that name, or empty when it stays where it is.
  static std::string keepBeside(CurlTask& self);

  // Engine thread (the thread reads the paths and the URL, which do not
  // change while it runs).
  std::string id_;
  std::string url_;
  std::string fileName_;
  std::string filePath_;
  std::string tempPath_;
  core::common::FolderPath root_;
  std::string protocol_;
  std::string signSalt_ = kDefaultSignSalt;
  int32_t state_;
  int32_t removeState_ = 0;
  std::string placed_;
  int32_t errorCode_ = 0;
  std::string errorText_;
  // Tries after a failure to resolve or reach the host (kNetworkRetryWaits),
  // the time the next may start, and whether the last outcome was such a
  // failure.
  size_t networkTries_ = 0;
  int64_t retryAt_ = 0;
  bool networkFailed_ = false;
  int64_t transferCompletedTime_ = 0;  // µs
  int64_t finishedTime_ = 0;           // µs
  std::thread thread_;
  // A thread whose outcome was applied, not yet joined.
  std::thread ended_;
  uint64_t generation_ = 0;  // of the thread whose outcome is awaited
  // A thread told to stop and left to end by itself, and what runs when it
  // has.
  bool leftToEnd_ = false;
  std::function<void()> whenEnded_;
  // Shared with the thread, which owns it as it owns the task.
  const std::shared_ptr<TransferLink> link_;
  std::weak_ptr<StautsListener> listener_;
  std::weak_ptr<logic::base::Manager> channelManager_;

  // Shared with the thread.
  std::atomic<int64_t> size_{0};
  std::atomic<int64_t> finishedSize_{0};
  std::atomic<int64_t> rate_{0};
  std::atomic<int32_t> command_{kNoCommand};
  std::atomic<int64_t> serverTimeOffset_{0};  // s, the service's time minus ours
  // Whether the running thread has written bytes past the most the task
  // held (the network tries count again after it).
  std::atomic<bool> progressed_{false};
  // The most bytes of the server's file the task has held, the bytes
  // fetched again below them, and the answers the server cut.
  std::atomic<int64_t> mostHeld_{0};
  std::atomic<int64_t> refetched_{0};
  std::atomic<int> cuts_{0};
  std::atomic<int64_t> furthestCut_{0};
  // The thread fetched more than kMostFetched times the file.
  std::atomic<bool> spent_{false};
  // Network changes; a request older than the last one ends once it has
  // had no bytes for kNetworkStallTime.
  std::atomic<uint64_t> networkEpoch_{0};
  bool waitForValidator_ = false;
  mutable std::mutex validatorMutex_;
  std::string validator_;
  // Validators of answers whose bytes were found those of the file held.
  std::vector<std::string> aliases_;
  // Validators learned and kept (the listener's word), counted.
  std::condition_variable validatorKeptChanged_;
  uint64_t validatorsLearned_ = 0;
  uint64_t validatorsKept_ = 0;
  std::mutex multiMutex_;
  CURLM* activeMulti_ = nullptr;  // the request in progress, to wake it
  // The generation of the last thread that has done its work (a stop's
  // bounded wait).
  std::mutex endMutex_;
  std::condition_variable endChanged_;
  uint64_t endedGeneration_ = 0;

  // Transfer thread only, while it runs.
  int fd_ = -1;
  int64_t sampleBytes_ = 0;
  int64_t sampleTime_ = 0;
  std::atomic<int64_t> lastDataTime_{0};
  std::string answer_;
  bool answerMode_ = false;
  // The outcome the thread posts, also kept for stopAndApply (read after the
  // join).
  int32_t outcomeState_ = 0;
  int32_t outcomeCode_ = 0;
  int64_t outcomeDetail_ = 0;
  // Why the file could not be opened (kOpenFileFailed), or written
  // (kCurlFailed with libcurl's write error).
  std::string outcomeCause_;
  // Why the current request's body could not be written; empty when it was.
  std::string writeFailure_;
  // The next ranges of the file held (so many at most, while their answers
  // name the validator it began under) are asked from kOverlapBytes before
  // its end (without If-Range), to compare another validator's bytes.
  int overlapsLeft_ = 0;
  // A length of the server's file came from one of its answers in this run;
  // one answer disagreed with it already.
  bool lengthKnown_ = false;
  bool lengthDisputed_ = false;
  // The mark of the file written (Item::placedMark), at the thread's end.
  std::string writtenMark_;
};

// The outcome of a transfer thread, on the engine thread: the state and the
// error (with its cause, when there is one), the thread joined, a finished
// file moved into place, the listener told. A stop (state 100) leaves the
// task pending.
void onCurlStatusChange(const std::shared_ptr<CurlTask>& task, int32_t state, int32_t code, int64_t detail,
                        const std::string& cause = std::string());

}  // namespace logic::download

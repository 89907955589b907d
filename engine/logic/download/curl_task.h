#pragma once
// The transfer of one offline download. dispatch() starts a thread of its own
// that asks the server for the file's length, fetches the file in ranges of
// 1 MiB with libcurl and appends them to the temporary file (a partial file
// beside the final path, item.h), continuing from what that file holds. A
// URL of the play-URL service ("/iptv/api/v2/video/") is first signed and
// fetched as an XML answer naming the real file URL ("playUrl"), which is
// asked again once it is 601 s old. A failed attempt is retried twice (at
// once, or after the wait an error status's Retry-After asks, a minute at
// most, the task pending meanwhile and its thread ended, so that it holds
// no place of the running ones), the tries counted afresh whenever real
// progress came since the last failed one; a host not reached is tried
// again after a wait (below), and a run that failed for the network when a
// growing wait ends.
//
// Only http is spoken, redirects included (at most 5); a range must come back
// as 206 with the matching Content-Range; a server that ignores ranges (200)
// has the bytes held compared with the start of its body, which is written
// on from their end. A file of unknown length is fetched to the end of the
// body. The finished file is moved to its final path on the engine thread,
// never over a file that is there (one that appeared while the transfer ran
// stays, the task fails naming it, and the download is kept whole beside it
// under a free numbered name, which the task holds as its temporary file);
// a length that differs from the expected size, or a failed move, fails the
// task and keeps the temporary file. The task keeps a mark of the file it placed (Item::placed), so that
// only that file is ever removed as the download's.
//
// What the file found at the start, each answer and each try that ends
// mean is decided in one place (transfer_rules.h); the transfer reports what
// it saw and carries the decision out. The validator of the bytes of a
// partial file the engine named, the validators found to name the same
// bytes and the partial file's mark and its bytes' digest then are written
// beside it (validatorPathOf) before the bytes they cover, and the mark and
// digest of
// the finished file before it is placed, so that a kill at any moment
// leaves the next start what it needs to go on (while the file beside
// vouches for the bytes there: rules::vouches), or to know the download
// finished; the file goes once the list saved after the finish holds them
// (StautsListener::keepRecord). Bytes nothing vouches for are compared with
// the server's before a byte is written after them.
//
// The thread obeys pause and stop commands set by the engine thread (within
// a second) and hands its outcome back through onCurlStatusChange, posted to
// the event loop. Every record of the download list that may still run owns
// one task; a running thread keeps its task alive.
//
// A file that cannot be written fails the task with libcurl's write error
// (kCurlFailed) and the cause in its text: a full disk names the folder that
// has no room, any other failure the file and the system's words. Bytes a
// write cut short put in the file count as received, so the next attempt,
// or a resume, goes on right after them. Bytes held that cannot be read
// back for a compare fail the try the same way, the file and the system's
// words in the cause, and nothing is cut for them: a failed read is the
// disk's, never a changed server file.
//
// Engine event-loop thread, except where noted.
// Decisions 173, 174, 177, 187, 205, 212, 283 and 310.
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
#include "engine/logic/download/transfer_rules.h"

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
// Decisions 135 and 169.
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
  // A transfer's record changed in a way the disk must hold before the
  // transfer lets go of what stands for it (the validator file of a
  // download it placed): kept runs once the record is saved, never when
  // the save failed.
  virtual void keepRecord(std::function<void()> kept) { kept(); }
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
  // A command word the thread honours as a pause too (no one gives it).
  static constexpr int32_t kPauseCommandToo = 6;
  static constexpr int32_t kStopCommand = 100;
  // The state a stop command leaves for a moment.
  static constexpr int32_t kStoppedState = 100;

  static constexpr int64_t kRangeBytes = 1024 * 1024;
  static constexpr int64_t kFileCheckDelay = 3'000'000;      // µs into a fetch
  static constexpr int64_t kPlayUrlLifetime = 601'000'000;   // µs
  static constexpr long kConnectTimeout = 10;                // s
  static constexpr long kMaxRedirects = 5;
  static constexpr int kLongestWait = 1000;                  // ms per poll
  // The name of a transfer's thread (and of the threads libcurl makes from
  // it).
  static constexpr const char* kThreadName = "ozm-transfer";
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
  // Decisions 241 and 322.
  bool exportTo(Item& item) const;
  // Starts the thread (state started, error and command cleared); with a
  // thread still alive it logs and changes nothing. True.
  bool dispatch();
  // "pause" (started or pending), "resume" (paused, or failed: it starts
  // again from what its temporary file holds), "stop" (any state; a pause
  // asked before it and not yet ended stays a pause); other words do
  // nothing and answer true.
  // Decisions 168 and 169.
  bool control(const std::string& action);
  // The network changed: a task waiting to try its host again, or failed
  // because its host was not resolved or reached, is pending to start at
  // once (the listener told), its tries counted afresh; one that failed
  // for getting nothing waits its time (rules::decideOutcome). A running
  // one ends a request that has had no bytes for rules::kRequestSilence,
  // and asks again at once, its host looked up anew. True when a task was
  // started again.
  // Decisions 191, 311, 312 and 313.
  bool networkChanged();
  // While a task waits to try again (its host, its server's Retry-After,
  // or, failed for the network, its growing wait): the engine clock's µs
  // when it may start; 0 otherwise.
  int64_t retryAt() const { return retryAt_; }
  // A task failed for the network whose wait is over (now: the engine
  // clock's µs) is pending to start (the listener told); true when so.
  // Decision 311.
  bool waitOver(int64_t now);
  // Whether the task comes back from a failure (rules::Place::back): it was
  // tried again after one (a wait for its host or its server, a failure of
  // the network's wait, a turn it gave up) and its run has not held the
  // lowest rate's pace since (rules::heldPace). Cleared by the user's
  // resume; a new task has not had its turn. Decision 366.
  bool comingBack() const { return comingBack_ && !paced_.load(std::memory_order_relaxed); }
  // Asks the running thread of a task coming back to give its place up to
  // one that has not had its turn: it ends pending, its bytes its own, no
  // try used, and its run goes on when its turn comes again, the time it
  // waited none of the run's (neither silence nor time for the lowest
  // rate). Nothing happens without a thread, or once it was told to stop
  // or pause.
  void giveWay();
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
  // Decisions 115, 135 and 169.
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
  // Tests only: called before each read of a transfer's temporary file made
  // to compare the bytes held with an answer, with its path, the offset and
  // the bytes asked; it gives how many of them the read gets, and, when
  // fewer, the error number the rest meets (0: the file ends there).
  // Process-wide; empty removes it.
  using ReadFault = std::function<size_t(const std::string& path, int64_t offset, size_t bytes, int& error)>;
  static void setReadFaultForTesting(ReadFault fault);
  // Tests only: stands for the name server of the transfers' requests. Given
  // the host of a request's URL it gives the address the request goes to, or
  // empty: the host cannot be resolved, and the request fails as libcurl
  // fails it (CURLE_COULDNT_RESOLVE_HOST). Process-wide; empty removes it.
  using HostLookup = std::function<std::string(const std::string& host)>;
  static void setHostLookupForTesting(HostLookup lookup);
  // Tests only: the most a range asks (kRangeBytes), so that a test sees
  // the requests of a large file with fewer bytes. Before a dispatch.
  void setRangeBytesForTesting(int64_t bytes) { rangeBytes_ = bytes; }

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
  // The validator of the server's file the temporary file holds, the names
  // of the others found to name its bytes, and the mark the file carried
  // and its bytes' digest when they were written beside it (Item's held).
  std::string validator() const;
  std::vector<std::string> aliases() const;
  std::string heldMark() const;
  // The server's validators tell nothing (Item::validatorsIgnored).
  bool validatorsIgnored() const;
  // The mark of the file the download placed at a name the user sees, and
  // its digest (Item's).
  const std::string& placed() const { return placed_; }
  const std::string& placedDigest() const { return placedDigest_; }
  bool networkFailed() const { return networkFailed_; }
  int64_t size() const { return size_.load(std::memory_order_relaxed); }
  int64_t finishedSize() const { return finishedSize_.load(std::memory_order_relaxed); }
  bool threadAlive() const { return thread_.joinable(); }
  // A thread whose outcome was applied is kept to be joined later (its
  // stack stays mapped until then): its generation, 0 when none is kept.
  // The generation tells it from a thread of a later start.
  uint64_t endedThread() const { return ended_.joinable() ? generation_ : 0; }
  // Joins that thread (it only had to return).
  void joinEnded();
  int32_t command() const { return command_.load(std::memory_order_relaxed); }

 private:
  friend void onCurlStatusChange(const std::shared_ptr<CurlTask>& task, int32_t state, int32_t code, int64_t detail,
                                 const std::string& cause);
  struct Fetch;
  struct Probe;

  // The thread body: the file opened as the rules say, the run, the outcome
  // posted.
  static void curlThread(std::shared_ptr<CurlTask> task, uint64_t generation);
  // Opens the temporary file and decides what its bytes are (rules::
  // decideOpen): the code to end with at once, kOk to run the transfer, or
  // -1 for a kept download to place without a request.
  // Decisions 205, 231 and 318.
  int32_t openFile();
  // What the partial file opened (opened; before: the same name opened
  // before, read only, or -1, and what it was then) is, as the rules take
  // it.
  void lookAtPartial(rules::Found& found, const struct stat& opened, int before, const struct stat& was);
  // Carries out what the rules decided of the file opened (as found: as
  // this transfer left it before a wait when own).
  int32_t takeFile(rules::Open open, const rules::Found& found);
  // The mark, digest and length of the file written, at the thread's end.
  void noteWritten(int32_t& code);
  // The transfer's tries; the code and detail of the outcome.
  int32_t runAttempts(int64_t& detail);
  // The run ends to wait so long (µs of the engine clock) before its next
  // try, pending (the code to end with), or fails with its status when the
  // wait does not pay (rules::waitPays).
  // Decisions 295, 310 and 314.
  int32_t waitBeforeTry(int64_t micros, int32_t code, rules::Ending ending);
  // The next request of a try (the play-URL service's answer, a probe or a
  // range), and how it ended.
  // A range asked of bytes the file lacks answered without one, and how
  // long the request took, go into ended.
  rules::Ending nextRequest(std::string& fetchUrl, int32_t& code, int64_t& detail, rules::Ended& ended);
  // Resolves the play-URL service's answer to the file's URL.
  rules::Ending resolvePlayService(std::string& fetchUrl, int32_t& code, int64_t& detail);
  // One request: the body into the file (from the range) or into the
  // answer buffer. How it ended, and libcurl's or the HTTP code in detail.
  rules::Ending transfer(const std::string& url, bool fileMode, const std::string& range, bool ifRange,
                         int32_t& code, int64_t& detail);
  // Sets the range asked (and If-Range with the validator held); the
  // headers to free.
  curl_slist* askRange(Fetch& fetch, const std::string& range, bool ifRange);
  void logRequestEnd(const Fetch& fetch, const std::string& url, CURLcode result, long responseCode);
  // How a request ended, its code and detail.
  rules::Ending endingOf(Fetch& fetch, CURLcode result, long responseCode, int32_t& code, int64_t& detail);
  // The code and detail of a request that libcurl, its multi handle or the
  // wait failed.
  static void failedCode(const rules::RequestEnd& end, CURLcode result, CURLMcode multi, int32_t& code,
                         int64_t& detail);
  // An answer whose body was not taken (an error status, a 416), as the
  // rules take it.
  rules::Ending statusEnding(Fetch& fetch, long responseCode, int32_t& code, int64_t& detail);
  // An answer's head as the rules take it (with what the task held then),
  // and where its length is said.
  rules::Answer answerOf(Fetch& fetch, long responseCode);
  static std::string whereOf(const Fetch& fetch);
  // The probe's answer, as the rules take it.
  rules::Ending probeLength(const std::string& url, int32_t& code, int64_t& detail);
  // The length the file is held under from now on, given by an answer of
  // validator.
  void takeLength(int64_t length, const std::string& validator);
  Probe probeContentLength(const std::string& url);
  // Whether an answer's validators name the bytes held: the one they were
  // fetched under, or one found to name them since.
  bool knownValidator(const std::string& etag, const std::string& lastModified) const;
  // What the task holds, as the rules take it.
  rules::Held held() const;
  // The validator the bytes are held under from now on (its aliases gone),
  // written beside a partial file of the engine's naming before any byte
  // it covers; false (the write failure noted) when it could not be.
  // Decision 212.
  bool takeValidator(const std::string& validator);
  // The validators and mark of the record or of the file beside.
  void setValidator(std::string validator, std::vector<std::string> aliases = {}, std::string held = {},
                    bool ignored = false);
  // Keeps validator as another name of the bytes held, beside them too;
  // false when it is not kept (no room for more).
  // Decisions 228 and 238.
  bool addAlias(const std::string& validator);
  // Writes the validator file beside the partial file (validators, the
  // partial file's mark now, and the placed mark and digest once whole);
  // false when it could not.
  // Decisions 212, 215, 232 and 288.
  bool writeValidatorFile(const std::string& placedMark, const std::string& digest);
  // What proves the bytes held now, as the rules take it (rules::proofDue):
  // bytes held, the partial file's mark now (empty: not looked at), and the
  // engine clock's now.
  rules::Proof proofOf(int64_t bytes, const std::string& markNow, int64_t now) const;
  // The compare of the bytes held is over: they are vouched for under the
  // validators they have from now on, written beside them.
  bool vouchFor();
  // The server names the bytes held more ways than are kept: its
  // validators are dropped for the rest of the download (rules::Compared::
  // dropNames), the file beside says so; false when it could not.
  // Decision 238.
  bool dropNames();
  // An overlap showed other bytes than the end held: their names go, and
  // they are compared from byte 0 (rules::Compared::unproved).
  void unproveHeld();
  // The validator an answer gives (answerValidator), none once the
  // server's validators are dropped.
  std::string validatorOf(const std::string& etag, const std::string& lastModified, const std::string& date) const;
  // The checks of an answer's first body bytes, carried out as the rules
  // decide; false when none of it is written (the request ends, its marks
  // say why).
  bool checkAnswer(Fetch& fetch, long responseCode);
  bool takeAnswer(Fetch& fetch, const rules::TakeAction& action, int64_t length, const std::string& where);
  bool takeAnotherFile(Fetch& fetch, const rules::TakeAction& action, const std::string& where);
  // The body's first bytes compared with those held, until the end held;
  // false when the bytes held could not be read, or the file could not be
  // cut where they differ.
  // Decisions 208 and 285.
  bool compareBody(Fetch& fetch, const char*& from, size_t& left);
  // Reads bytes of the file held from offset into to: how many it got, and
  // the error number that stopped it (0: the file ends there).
  size_t readHeld(char* to, size_t bytes, int64_t offset, int& error) const;
  // Every byte held was the answer's: what its validator becomes; false
  // when nothing may be written after them.
  bool comparedSame(Fetch& fetch);
  // A compare of the answer's body with the bytes held begins.
  void startCompare(Fetch& fetch, const rules::TakeAction& action);
  // The bytes held are to be compared with an answer of validator before a
  // byte is written after them (a compare under way stays).
  void compareDue(const std::string& validator);
  // Writes the body's bytes after the end held.
  size_t writeBody(Fetch& fetch, const char* from, size_t left, size_t bytes);
  // An answer of the file held names another length: the first time the
  // file starts again from byte 0, the length kept (kStartedOver); then the
  // task fails (kDisagreed, the cause in outcomeCause_ and code).
  // Decisions 190, 210 and 234.
  rules::Ending lengthDisagrees(int64_t length, const std::string& where, int32_t& code);
  // Bytes written at offset: counted as progress past the most the task
  // held, else as fetched again. False once both together pass the bound.
  // Decisions 188 and 209.
  bool countBytes(int64_t offset, int64_t bytes);
  // The cuts the server made, for the task's error.
  std::string cutsText() const;
  // The cause the task's error gives for a run that ended with code.
  void noteCause(int32_t code, int64_t detail);
  // Runs the request of the multi handle until it ends, a command or a mark
  // stops it; the marks it set. fileMode adds the file checks.
  // Decisions 191 and 313.
  void runMulti(Fetch& fetch, bool fileMode);
  // Whether the run has stalled (no byte, or too few, for too long); the
  // cause in stallCause_.
  // Decisions 211 and 284.
  bool stalled(int64_t now);
  // The easy handle's options; writeData: the body goes to onWrite (a
  // probe's answer has its head read all the same). False when the test's
  // name server cannot resolve the URL's host; resolve holds what the
  // handle uses until it is freed.
  // Decisions 191 and 213.
  bool setOptions(CURL* handle, const std::string& url, Fetch& fetch, bool body, curl_slist*& resolve);
  static size_t onWrite(char* data, size_t size, size_t count, void* fetch);
  static size_t onHeader(char* data, size_t size, size_t count, void* fetch);
  // Cuts the temporary file at offset (0: empties it) and goes on writing
  // there. changed: the server's file is another from there on, whose
  // bytes all count as progress; else the bytes thrown away are fetched
  // again.
  bool cutFile(int64_t offset, bool changed);
  bool restartFile(bool changed) { return cutFile(0, changed); }
  // Notes why a write of the temporary file failed with the error number
  // (writeFailure_), as the task's error will say it.
  // Decision 168.
  void noteWriteFailure(int error, const std::string& what);
  // Before each write: a temporary file given a second name while it is
  // written (a snapshot made with hard links) goes on in a file of its own,
  // so the other name keeps the bytes it took. false (said in the log) when
  // it cannot have one, or its name no longer holds it: nothing is written
  // into a file of several names.
  // Decisions 157 and 290.
  bool keepFileOwn();
  bool interrupted() const;
  int64_t serverTimeMillis() const;
  void setActiveMulti(CURLM* multi);
  void wakeThread();
  // The task, failed or waiting for the network, is pending to start at
  // once (the listener told).
  bool startAgain();
  // Asks a running thread to end, the task pending again; a pause asked
  // already stays one, so the task ends paused as its user asked.
  // Decision 169.
  void askToStop();
  // The end of a thread left to end by itself (stopWithoutJoin), on the
  // event loop.
  void endLeftThread();
  // The state and error text of an outcome (and the wait before the next
  // try), on the event loop.
  void applyOutcome(int32_t& state, int32_t code, int64_t detail, const std::string& cause);
  // Places a whole download at its name, or keeps it beside a file that
  // took the name, on the event loop.
  // Decisions 177, 187 and 215.
  void place();
  // A finished download whose name another file took is kept beside it
  // under a free name (never over anything, nor a name a record holds):
  // that name, or empty when it stays where it is.
  // Decision 187.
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
  std::string placedDigest_;
  int32_t errorCode_ = 0;
  std::string errorText_;
  // Tries after a failure to resolve or reach the host (rules::
  // kNetworkRetryWaits), the time the next may start, and whether the last
  // outcome was such a failure.
  size_t networkTries_ = 0;
  int64_t retryAt_ = 0;
  bool networkFailed_ = false;
  // A failure the next network change starts again (rules::Outcome::
  // atChange; a record failed for the network as the list gives it, whose
  // wait went with the engine that kept it).
  bool atChange_ = false;
  // The run waits for its server's Retry-After and goes on after it (its
  // count, its clocks, its bytes its own); the next thread's run is that
  // run (set as it is dispatched). It gave its place up (giveWay): the time
  // it waited is left out of its age too.
  bool goOn_ = false;
  bool runGoesOn_ = false;
  bool gaveWay_ = false;
  // The task comes back from a failure (comingBack).
  bool comingBack_ = false;
  int64_t transferCompletedTime_ = 0;  // µs
  int64_t finishedTime_ = 0;           // µs
  // The mark of the partial file as the last thread left it before a wait
  // for its host: its bytes, and what the compare of them had shown, are
  // this transfer's own while the file carries it. Cleared by any other
  // end of a thread, and when the user pauses or resumes the task.
  std::string ownMark_;
  // Whether the bytes held are vouched for (rules::Held::vouched), and the
  // compare due of them: the bytes before proved_ were found the same in
  // answers of provingValidator_.
  bool vouched_ = true;
  // Answers without a validator were found to name the bytes held in this
  // transfer (rules::Held::namelessKnown).
  bool namelessKnown_ = false;
  bool proving_ = false;
  int64_t proved_ = 0;
  // The bytes before proved_ are those the validator file proved under the
  // names held (rules::Held::provedNamed).
  bool provedNamed_ = false;
  std::string provingValidator_;
  // The validator whose answer made the compare due.
  std::string dueValidator_;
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
  // Whether the running thread's run got further (real progress, rules::
  // furthered: the network tries count again after it), and whether it held
  // the lowest rate's pace (rules::heldPace: the waits of a stall begin
  // again after it, and the task no longer comes back).
  std::atomic<bool> furthered_{false};
  std::atomic<bool> paced_{false};
  // The running thread was told to give its place up (giveWay).
  std::atomic<bool> givingWay_{false};
  // The most bytes of the server's file the task has held, the bytes
  // fetched again below them, and the answers the server cut.
  std::atomic<int64_t> mostHeld_{0};
  std::atomic<int64_t> refetched_{0};
  std::atomic<int> cuts_{0};
  std::atomic<int64_t> furthestCut_{0};
  // The thread fetched more than rules::kMostFetched times the file.
  std::atomic<bool> spent_{false};
  // Network changes; a request older than the last one ends once it has
  // had no bytes for rules::kRequestSilence.
  std::atomic<uint64_t> networkEpoch_{0};
  mutable std::mutex validatorMutex_;
  std::string validator_;
  // The names (validatorName) of validators of answers whose bytes were
  // found those of the file held, and the mark of the partial file and its
  // bytes' digest when they and the validator were written beside it
  // (Item::heldProof).
  std::vector<std::string> aliases_;
  std::string heldMark_;
  // The bytes heldMark_ proves (the length of its mark), and when the
  // transfer last wrote the file beside (µs of the engine clock).
  int64_t proven_ = 0;
  int64_t provenAt_ = 0;
  bool validatorsIgnored_ = false;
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
  // The run's last byte (or its start), and the window of the lowest rate:
  // its start and the bytes received by then.
  std::atomic<int64_t> lastDataTime_{0};
  int64_t receivedBytes_ = 0;
  // The run's start, and the wait it ended for (µs; its start, and how
  // long the server asked).
  int64_t runBegan_ = 0;
  int64_t waitBegan_ = 0;
  int64_t serverWait_ = 0;
  int64_t lowSpeedFrom_ = 0;
  int64_t lowSpeedBytes_ = 0;
  std::string stallCause_;
  std::string answer_;
  bool answerMode_ = false;
  // The outcome the thread posts, also kept for stopAndApply (read after the
  // join).
  int32_t outcomeState_ = 0;
  int32_t outcomeCode_ = 0;
  int64_t outcomeDetail_ = 0;
  rules::Ending outcomeEnding_ = rules::Ending::kRange;
  // Why the file could not be opened (kOpenFileFailed), or written
  // (kCurlFailed with libcurl's write error).
  std::string outcomeCause_;
  // Why the current request's body could not be written (or the bytes held
  // read back to be compared with it); empty when it was.
  std::string writeFailure_;
  // The Retry-After of the current request's error status (µs; -1: none).
  int64_t retryAfter_ = -1;
  // What the run counted, and what it knows of the server's file: the
  // bytes held are to be compared at the next answer (a probe named
  // another validator); a length came from an answer of this run, with the
  // validator of that answer; one answer disagreed with it already.
  rules::RunCount count_;
  // The request under way was made to compare the bytes held; a compare
  // of the request showed bytes held the server's (the request furthered
  // the run).
  bool comparing_ = false;
  bool furtheredShown_ = false;
  bool lengthKnown_ = false;
  std::string lengthValidator_;
  bool lengthDisputed_ = false;
  // The most a range asks.
  int64_t rangeBytes_ = kRangeBytes;
  // The play-URL service's answer named the file's URL, at that time.
  bool playResolved_ = false;
  int64_t playResolvedAt_ = 0;
  // The mark and digest of the file written, at the thread's end.
  std::string writtenMark_;
  std::string writtenDigest_;
};

// The outcome of a transfer thread, on the engine thread: the state and the
// error (with its cause, when there is one), the thread joined, a finished
// file moved into place, the listener told. A stop (state 100) leaves the
// task pending.
void onCurlStatusChange(const std::shared_ptr<CurlTask>& task, int32_t state, int32_t code, int64_t detail,
                        const std::string& cause = std::string());

}  // namespace logic::download

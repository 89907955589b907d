#pragma once
// What a transfer does with what it meets: the one place that decides, for a
// download, what the file found at the start, each answer of the server and
// each try that ends mean. The transfer (curl_task.h) reports what it saw
// and carries the action out; it holds no rule of its own. Pure functions
// of plain values: no file, no network, no clock.
//
// The rules, in short:
// - A whole download kept beside its name is placed when the name is free,
//   without the network; nothing truncates it or writes into it.
// - A partial file goes on from its end while its bytes are known to be of
//   the server's file: fetched under a validator the answers still name, or
//   fetched by this task in this run of the engine (and not paused since)
//   while the length agrees. Bytes of an earlier run without a validator
//   start again from 0.
// - An answer of another validator, or one that starts before the end of
//   the file held, is compared byte for byte with every byte held before
//   its bytes are written: two versions are never one file. Where they
//   differ, the file held is cut there (the server's file changed: counted
//   against kMostRestarts); where they are the same, the answer's validator
//   names the file too. A validator whose answers never come to a request
//   made to compare them (kCompareTries) is another version.
// - Answers (the length probe included) that disagree on the length of the
//   file they name start the file again once, then fail.
// - A host not reached ends the run, to be tried again after waits; an
//   answer cut after new bytes goes on at once; no byte for kStallTime, or
//   fewer than kLowestRate bytes a second over kLowSpeedTime, and requests
//   made again after network changes without a byte, fail the task.
// - Bytes the task held and had to throw away, fetched again, count
//   against kMostFetched times the file.
#include <cstdint>
#include <string>

namespace logic::download::rules {

// Tries of a run, and requests made again after network changes without a
// byte, before the run gives up.
constexpr int kAttempts = 3;
// Times a run finds the server's file changed and goes on with the new one.
constexpr int kMostRestarts = 3;
// The file fetched (held and fetched again), in files' lengths, that fails
// the task.
constexpr int64_t kMostFetched = 3;
// No byte for so long (µs of the engine clock, from the task's last byte or
// the run's start) stalls the task.
constexpr int64_t kStallTime = 120'999'999;
// Fewer than kLowestRate bytes a second over kLowSpeedTime (µs) stalls it
// too (a server that trickles).
constexpr int64_t kLowestRate = 1024;
constexpr int64_t kLowSpeedTime = 120'000'000;
// Requests made to compare the bytes held with another validator's that
// end without meeting it (another node answered), before an answer of that
// validator is taken for another version.
constexpr int kCompareTries = 8;
// A request made again after a network change counts as a try once it has
// had this long (µs) without a byte.
constexpr int64_t kNetworkStallTime = 3'000'000;
// The waits before the tries after a failure to reach the host (µs).
constexpr int64_t kNetworkRetryWaits[] = {5'000'000, 15'000'000, 40'000'000};
constexpr size_t kNetworkTries = sizeof kNetworkRetryWaits / sizeof kNetworkRetryWaits[0];

// What stands at the download's temporary path when a run starts.
struct Found {
  // A whole download kept beside its name (not a partial file).
  bool kept = false;
  // Nothing is there (or it is empty).
  bool missing = false;
  // Whether the file is the one the task left there: for a kept download,
  // the file it placed (its mark, or failing that its bytes' digest); for a
  // partial file, bytes this task fetched in this run, the file as it left
  // it.
  bool own = false;
  // The bytes held have a validator (the validator file, or the record's).
  bool validator = false;
  int64_t bytes = 0;
};

enum class Open {
  kGoOn,        // go on from the file's end
  kFromZero,    // empty the file and start again from 0
  kMakeNew,     // nothing there: a new partial file from 0
  kPlaceKept,   // place the kept download at its name, no request
  kKeptGone,    // fail: the kept download is no longer there
  kKeptOther,   // fail: the file at the kept name is another one
};
Open decideOpen(const Found& found);

// What the task holds when an answer comes.
struct Held {
  int64_t bytes = 0;
  // The length the file is held under, and whether an answer of this run
  // (a probe too) gave it.
  int64_t length = 0;
  bool lengthKnown = false;
  // An answer disagreed with that length already (it started again once).
  bool lengthDisputed = false;
  // The bytes held were fetched under a validator.
  bool validator = false;
  // The request was made from byte 0 to compare the bytes held with
  // another validator's; requests so made that may still end without it.
  bool comparing = false;
  int comparesLeft = kCompareTries;
};

// An answer, as its head tells it.
struct Answer {
  // A length probe (no body), or an answer with a body.
  bool probe = false;
  int status = 0;
  // What was asked: a range from askedFrom (and If-Range with it).
  bool range = false;
  int64_t askedFrom = 0;
  // 206: its Content-Range (first byte and total, -1 when none), and
  // whether it could be read.
  bool contentRangeRead = false;
  int64_t first = 0;
  int64_t total = -1;
  // 200 and probes: its Content-Length (0 when none).
  int64_t length = 0;
  // Whether it names a validator, and whether that one names the bytes
  // held (the one they were fetched under, or one found to name them).
  bool validator = false;
  bool knownValidator = false;
  // Whether it names the validator of the answer that gave the length the
  // file is held under (a probe's, the answer that started the file).
  bool lengthValidator = false;
};

enum class Take {
  kWrite,          // write the body from its first byte on
  kCompare,        // compare the body with the bytes held, then write on
  kAskFromZero,    // end the request: ask from byte 0, to compare the bytes held
  kAnotherFile,    // the server's file is another: empty the file, take this answer from 0
  kDisagree,       // the length disagrees: start again once, then fail
  kWrongRange,     // a 206 of another range: fail the try
  kLength,         // a probe: take its length (and compare later when told)
  kNothing,        // a probe that says nothing of the file held
};
struct TakeAction {
  Take take = Take::kWrite;
  // The length the file is held under from now on (0: unchanged).
  int64_t length = 0;
  // The answer's validator becomes the one the file is held under (it
  // starts the file, or the file starts again under it).
  bool takeValidator = false;
  // A probe of another validator: the bytes held are compared at the next
  // answer.
  bool compareNext = false;
};
TakeAction decideAnswer(const Held& held, const Answer& answer);

// A body compared with the bytes held (kCompare): the same up to the end of
// the file held, or different from a byte on (the file is cut there and
// the request goes on writing). What the answer's validator becomes.
struct Compared {
  // Another validator of the same bytes (another node of the server).
  bool alias = false;
  // The validator the file is held under from now on.
  bool takeValidator = false;
};
Compared decideCompared(bool same, const Held& held, const Answer& answer);

// How a request of the run ended.
enum class Ending {
  kRange,          // its body ended: the range, or the rest of the file, is in
  kNoData,         // it ended without a byte of a range the file lacks
  kChanged,        // the server's file was found changed and the file cut or emptied
  kStartedOver,    // the file was emptied for a length that disagreed
  kAskAgain,       // the bytes held are to be compared: ask again from 0
  kReconnect,      // ended after a network change without a byte for a while
  kNotReached,     // the host could not be resolved, reached or kept
  kCut,            // the answer ended before its body did (after some of it)
  kRefused,        // an error status, or a 206 of another range
  kDisk,           // the file could not be written
  kStall,          // no byte (or too few) for too long
  kUser,           // a pause or stop
  kRemoved,        // the temporary file went while the transfer ran
  kDisagreed,      // the answers disagreed on the length again
  kSpent,          // the file was fetched more than kMostFetched times
  kFailed,         // anything else libcurl or the file met
};

// What the run counted so far; decideEnd updates it.
struct RunCount {
  int attempt = 0;
  int restarts = 0;
  int reconnects = 0;
  int compares = 0;
};

enum class Next {
  kGoOn,          // ask the next range (or again) in the same try
  kNextTry,       // a new try
  kTryAgainNow,   // a new try at once, the tries counted afresh (bytes came)
  kEndRun,        // end the run with the request's failure (it may wait and try again)
  kFinished,      // the file is whole
  kChangedTooOften,  // fail: the server's file changed too often
  kStalledAgain,  // fail: requests made again after network changes got no byte
};
struct Ended {
  Ending ending = Ending::kRange;
  // Bytes past the most the task held came in the request.
  bool progressed = false;
  // The file is whole (its length known and held).
  bool whole = false;
  // How long the request ran (µs of the engine clock).
  int64_t requestAge = 0;
};
Next decideEnd(const Ended& ended, RunCount& count);

// How a run's bytes come: sinceLastByte, µs since its last byte (or its
// start); the window of the lowest rate, how long it has lasted and the
// bytes received in it.
enum class Pace {
  kFine,
  kNewWindow,  // the window is over and was fast enough: a new one begins
  kNoByte,     // no byte for kStallTime
  kTooSlow,    // fewer than kLowestRate bytes a second over kLowSpeedTime
};
Pace decidePace(int64_t sinceLastByte, int64_t windowAge, int64_t windowBytes);

// What becomes of a run that ended failing on the engine thread: tried
// again after a wait (µs, 0: not) or failed. networkTries: the waits spent
// since the last progress (updated).
struct Outcome {
  bool networkFailed = false;
  int64_t wait = 0;
};
Outcome decideOutcome(Ending ending, bool progressed, bool spent, size_t& networkTries);

// Whether bytes fetched again (and the most held) pass the bound of the
// file's length.
bool overFetched(int64_t mostHeld, int64_t refetched, int64_t length);

}  // namespace logic::download::rules

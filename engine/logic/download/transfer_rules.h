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
// - A partial file goes on from its end only while its bytes are known to
//   be of the server's file: fetched under a validator whose file beside
//   vouches for them (the same file, as it was written since, its bytes
//   still those it was written with: vouches, for those bytes and no
//   more), or fetched by this transfer, which has not stopped since (a
//   wait for its host keeps them). Any other bytes held (those past the
//   length the file beside proves too: appended after it was written, or
//   put there by a copy) are compared with the server's answer before a
//   byte is written after them, never thrown away unseen. The file beside
//   is written again as the bytes grow (proofDue), so that a kill leaves
//   few of them to compare. A file
//   of several names (a backup made with hard links) is written on in a
//   copy of its own: made by the open, judged as the file it copies once
//   their bytes are found the same (openCopied); made before a write
//   (CurlTask::keepFileOwn, the one place that acts), taken from its name
//   only while the name holds the file written, and vouched for as that
//   file was.
// - An answer of a validator not known to name the bytes held, or one that
//   starts before their end, is compared byte for byte with them before
//   its bytes are written: two versions are never one file. Where they
//   differ, the file held is cut there (the server's file changed: counted
//   against kMostRestarts); where they are the same, the answer's validator
//   names the file too, and is kept with it for the rest of the download
//   (each validator is compared once). A compare that is cut keeps what it
//   showed, and the next request goes on from there; an answer of yet
//   another node to a request made to compare, from byte 0, is compared in
//   its place. Requests made to compare that show nothing (kCompareTries)
//   make the next answer of an unknown validator another version.
// - Answers (the length probe and a 416 included) that disagree on the
//   length of the file they name start the file again once, then fail: a
//   short answer is never the whole file.
// - A host not reached ends the run, to be tried again after waits; an
//   answer cut after new bytes goes on at once; any other failed try (an
//   error status, the disk) is the first again when bytes came since the
//   last one, so that only failures with nothing written between them use
//   up the tries (an error status's Retry-After waited, within
//   kLongestRetryAfter, the run pending meanwhile). No byte for kStallTime,
//   or fewer than kLowestRate bytes a second over kLowSpeedTime, fails the
//   task, and so do requests made again after network changes without a
//   byte, however soon the changes come: both for the network, started
//   again when a growing wait ends (decideOutcome).
// - Bytes the task held and had to throw away, fetched again, count
//   against kMostFetched times the file.
// Decisions 205, 235, 290 and 315.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace logic::download::rules {

// Tries of a run, and requests made again after network changes without a
// byte, before the run gives up.
// Decisions 174, 283 and 312.
constexpr int kAttempts = 3;
// Times a run finds the server's file changed and goes on with the new one.
// Decisions 173 and 208.
constexpr int kMostRestarts = 3;
// While several names are taken for the bytes held (a pool of nodes), or
// the server's names were dropped (kMostAliases), each range asks again so
// many bytes before their end, compared before the rest is written: nodes
// that serve two versions at once (a publish on its way through the pool),
// and a file published again while it is fetched, are found where one's
// bytes meet another's.
// Decisions 239 and 289.
constexpr int64_t kOverlapBytes = 16 * 1024;
// The file fetched (held and fetched again), in files' lengths, that fails
// the task.
// Decisions 188 and 209.
constexpr int64_t kMostFetched = 3;
// No byte for so long (µs of the engine clock, from the task's last byte or
// the run's start) stalls the task.
// Decisions 211 and 284.
constexpr int64_t kStallTime = 120'999'999;
// Fewer than kLowestRate bytes a second over kLowSpeedTime (µs) stalls it
// too (a server that trickles).
// Decision 211.
constexpr int64_t kLowestRate = 1024;
constexpr int64_t kLowSpeedTime = 120'000'000;
// Requests made to compare the bytes held that show nothing (a node known
// to name them answered), in a row between bytes shown or new, before the
// next answer of a validator not known is taken for another version.
// Decisions 229 and 238.
constexpr int kCompareTries = 8;
// The most validators kept as names of the bytes held besides the one they
// were fetched under (one per node of a pool). The first found past them
// drops them all (Compared::dropNames): the server's validators tell
// nothing of its versions then, and the download goes on as one from a
// server without them, its ranges still asked with the overlap
// (kOverlapBytes) so that the end held is compared where they meet.
// Decisions 228, 238 and 289.
constexpr size_t kMostAliases = 32;
// Requests made again after network changes that show no byte end the run
// for the network once kAttempts of them have had, together, kAttempts
// times this long (µs): at any pace of changes, never for a quick flap
// alone.
// Decisions 233 and 284.
constexpr int64_t kNetworkStallTime = 3'000'000;
// A request is made again at a network change only once it has itself had
// no byte for this long (µs, from its start or its last byte: madeAgainAt
// Change; CurlTask::runMulti is the one place that acts), whatever the run
// had before it: a server whose first byte takes a few seconds is reached
// while the network changes every two, and a healthy transfer is never cut
// by a change.
// Decision 313.
constexpr int64_t kRequestSilence = 6'000'000;
bool madeAgainAtChange(int64_t requestSilent);
// The longest wait an error status's Retry-After is given before the next
// try (µs); one that asks longer is waited this long.
// Decisions 283 and 310.
constexpr int64_t kLongestRetryAfter = 60'000'000;
// The waits before the tries after a failure to reach the host (µs),
// pending meanwhile.
// Decision 174.
constexpr int64_t kNetworkRetryWaits[] = {5'000'000, 15'000'000, 40'000'000};
constexpr size_t kNetworkTries = sizeof kNetworkRetryWaits / sizeof kNetworkRetryWaits[0];
// After them, and after a run that got nothing (a stall, a trickle,
// requests made again after changes without a byte, the file fetched too
// often), the task is failed with its cause and started again when a
// growing wait ends: the first, doubled at each failure without real
// progress, kNetworkWaitMost at the most (µs). A link that comes back
// without a network change is found so (networkWait).
constexpr int64_t kNetworkWaitFirst = 30'000'000;
constexpr int64_t kNetworkWaitMost = 300'000'000;
// Bytes past the most held, since the last real progress, that are real
// progress too: they give the tries back, go on at once after a cut, and
// reset the waits for the network. A range answered to its end is real
// progress too, whatever its size; a byte or a few cut off are not, so a
// middlebox that resets every answer after a byte uses the tries up
// (furthered), while a link that cuts every answer after a few KiB (4 KiB
// past a pool's overlap, kOverlapBytes) gets further every other answer.
constexpr int64_t kRealProgress = 8 * 1024;

// What identifies the bytes of a partial file as its writer left them:
// its inode, its length and its last write (ns), as the file's status
// gives them (Item::placedMark's three numbers), and what proves its bytes:
// their digest as the finish takes it (fileDigest of that length: all of a
// file up to 1 MiB, else its first and last 64 KiB and blocks between).
// A mark of the older form has no digest (empty).
// Decisions 232 and 288.
struct FileMark {
  bool known = false;
  uint64_t inode = 0;
  int64_t length = 0;
  int64_t written = 0;
  std::string digest;
};

// The bytes of a partial file that now carries mark now whose digest is to
// be read to tell whether a validator file (or record) written with mark
// recorded vouches for them: its length recorded, or -1 when the marks
// alone say it does not (vouches is then false whatever the bytes). The
// marks never prove a byte past that length: a file that grew since (the
// same inode, longer, a later write) may hold bytes appended under the
// validator, or an older version copied over it in place (cp, cat >),
// which looks the same; those bytes are compared (Found::proved).
// Decision 318.
int64_t proofBytes(const FileMark& recorded, const FileMark& now);
// Whether the first proofBytes bytes of a partial file that now carries
// mark now (digestNow: their digest, empty when they could not be read)
// are those a validator file (or record) written with mark recorded
// vouches for: the same file (inode), not shorter, not written since unless
// it grew, and the bytes it was written with still there, as their digest
// shows. A file put back from a copy or a backup (another inode, or an
// older last write), a validator file ahead of its bytes (the file shorter
// than it says), a file rewritten at its length, one rewritten in place
// with other bytes at its head (a copy over it), and a mark of the older
// form (nothing proves the bytes) are not vouched for: all their bytes are
// compared. It vouches for no byte past the length recorded.
// Decisions 232, 288 and 318.
bool vouches(const FileMark& recorded, const FileMark& now, const std::string& digestNow);

// Whether the file at the temporary path is looked at before its open for
// writing (the open gives a file of several names a copy of its own, and
// the record speaks of the file as it was): only where bytes are known to
// be held (a new download's file is not there yet), and never for a whole
// download kept beside its name.
// Decision 290.
bool lookBeforeOpen(bool kept, int64_t bytesRecorded, bool markRecorded);
// Whether the partial file opened for writing is a copy of its own the open
// made of the file at its name before (before: that file, of links names;
// a backup made with hard links gave it a second name): another inode, of
// the same length. Once their bytes are found the same, what the bytes
// held are is judged by before's mark (the file the record speaks of).
// Decisions 232 and 290.
bool openCopied(const FileMark& before, uint64_t links, const FileMark& opened);

// What stands at the download's temporary path when a run starts.
// Decisions 205 and 231.
struct Found {
  // A whole download kept beside its name (not a partial file).
  bool kept = false;
  // Nothing is there.
  bool missing = false;
  // Whether the file is the one the task left there: for a kept download,
  // the file it placed (its mark, or failing that its bytes' digest); for a
  // partial file, as the transfer that fetched its bytes left it before a
  // wait for its host (the same transfer goes on).
  bool own = false;
  // The bytes held have a validator (the validator file's, or the
  // record's), and what was written with it vouches for their first proved
  // bytes (vouches): those past them are compared.
  bool validator = false;
  bool vouched = false;
  int64_t proved = 0;
  int64_t bytes = 0;
};

enum class Open {
  kGoOn,        // go on from the file's end
  kCompare,     // keep the bytes, compare them (or those past the proved) with the server's before going on
  kMakeNew,     // nothing there: a new partial file from 0
  kPlaceKept,   // place the kept download at its name, no request
  kKeptGone,    // fail: the kept download is no longer there
  kKeptOther,   // fail: the file at the kept name is another one
};
Open decideOpen(const Found& found);
// What the bytes found are as the run begins (Held's vouched, proving,
// proved and provedNamed): vouched for when they go on from their end, or
// there are none. Any others are compared before a byte is written after
// them: from the length the validator file proves, with an answer of a
// name of theirs, when it vouches for those first bytes; else all of them,
// with any answer from byte 0.
// Decision 318.
struct Opened {
  bool vouched = true;
  bool proving = false;
  int64_t proved = 0;
  bool provedNamed = false;
};
Opened decideOpened(Open open, const Found& found);

// Whether a regular file at a name the user sees (the finished file, a
// whole download kept beside a file that took its name) is the one the
// download placed there: its mark is the one recorded, or, the mark changed
// (a touch, a copy put back, a card whose inodes change), its bytes' digest
// is. Item::ownsFile, the start's look at each record (state_records.h) and
// the transfer's open of a kept download ask this. Whether a temporary path
// is such a kept download or a partial file is told by its name
// (isPartialPath, item.h): only the engine makes partial files' names.
// Decisions 186 and 214.
bool isDownloadsFile(bool markMatches, bool digestMatches);
// Whether a finished record of an older list (no mark, no digest) takes the
// file at its name: one of its length, last written no later than its
// finish (seconds: the finish's second holds it).
// Decision 214.
bool olderRecordTakes(bool lengthMatches, int64_t writtenSecond, int64_t finishSecond);

// What the task holds when it asks or an answer comes.
// Decisions 228, 237, 238 and 297.
struct Held {
  int64_t bytes = 0;
  // The length the file is held under, and whether an answer of this run
  // (a probe too) gave it.
  int64_t length = 0;
  bool lengthKnown = false;
  // An answer disagreed with that length already (it started again once).
  bool lengthDisputed = false;
  // Validators name the bytes held: the one they were fetched under, and
  // more than one (others found to name the same bytes: a pool of nodes,
  // or nodes that give none: namelessKnown).
  bool validator = false;
  bool severalNames = false;
  // Answers without a validator were found to name the bytes held in this
  // transfer (nodes of a pool that give none): they are the file's until
  // the transfer stops, as a server's without validators are.
  bool namelessKnown = false;
  // No room is left to keep another validator as a name of the bytes held
  // (kMostAliases).
  bool namesFull = false;
  // The server named the bytes more ways than are kept: its validators
  // were dropped (Compared::dropNames), and its answers may come from as
  // many nodes.
  bool namesDropped = false;
  // Whether the bytes held are known to be those of the file the
  // validators name (or, without one, this transfer's own): only then is a
  // byte written after them.
  bool vouched = true;
  // A compare is due: the bytes held are to be compared with an answer
  // before a byte is written after them (they are not vouched for, or an
  // answer named a validator not known to name them). Bytes before proved
  // were found the same in answers of the validator being compared.
  bool proving = false;
  int64_t proved = 0;
  // The bytes before proved are vouched for under the names held (the
  // validator file proved them; those after were put there since it was
  // written): an answer of any of those names compares on from there.
  bool provedNamed = false;
  // The request was made to compare; requests so made that may still end
  // without showing anything.
  bool comparing = false;
  int comparesLeft = kCompareTries;
  // The run got further (real progress: furthered): what it holds came
  // under names its answers gave, and each range answer's name is looked at
  // before its bytes are written.
  bool furthered = false;
};

// The request to make next.
// Decisions 173 and 239.
struct Request {
  // Nothing to ask: the file is whole.
  bool none = false;
  // Made to compare the bytes held (from and to are below the bytes held).
  bool compare = false;
  // Else from the end held, or kOverlapBytes before it (an overlap,
  // compared with the end held before the rest is written).
  int64_t from = 0;
  int64_t to = -1;  // -1: to the end of the file
  // If-Range with the validator held: the rest only while the server's file
  // is still that one.
  bool ifRange = false;
  // The validator to learn never answered the requests made to compare: it
  // is given up (learned when met again with compares to spare), and the
  // download goes on.
  bool giveUp = false;
};
// rangeBytes: the most a range asks.
// Decisions 228, 239 and 289.
Request decideRequest(const Held& held, int64_t rangeBytes);
// Whether the file is whole: its length known and held, and the bytes held
// vouched for.
bool isWhole(const Held& held);
// Whether a compare due for a validator not known to name the bytes held
// (a probe named it, or a range of it came) is made from byte 0 with it:
// when no compare is under way, or the one under way is of the bytes past
// those the validator file proves under the names held (another version
// on the server shows nothing from there: all the bytes are compared with
// it). Any other compare under way goes on.
// Decisions 318 and 335.
bool comparesAnew(const Held& held);

// When the transfer writes the file beside a partial file again with what
// proves the bytes held now (their mark and digest, Item::heldProof). The
// file beside vouches for those bytes and no more (vouches), so it is
// written as they grow: once kProofStep bytes were written past those it
// proves and kProofEvery has passed since it was last written, or once
// kProofMost bytes were, whatever the time, or once kProofLongest has
// passed with any. A kill leaves few bytes past those it proves (the more
// of 4 MiB and about a second of the link's bytes, 64 MiB at the most; on
// a slow link no more than ten seconds of it), compared with the server's
// at the next start (fetched again) rather than taken; and what it costs
// (a digest read of up to 384 KiB and a small file written) stays within a
// few a second however fast the link. It is written too as the run stops short of the
// whole file (a pause, a stop, a failure) where it does not prove every
// byte held. Only while the bytes are vouched for under a validator: bytes
// being compared are not proved, and without a validator nothing vouches
// for bytes after a stop. The other writes of the file beside come with
// what they tell, each where it is done: a validator taken, an alias
// learned, names dropped or gone (CurlTask::takeValidator, addAlias,
// dropNames, unproveHeld, vouchFor); a file of several names written on in
// a copy of its own, vouched for as the file it copies (CurlTask::
// keepFileOwn and the open's copy, CurlTask::openFile); and the mark and
// digest of a whole file before it is placed (CurlTask::place).
// Decisions 319 and 335.
constexpr int64_t kProofStep = 4 * 1024 * 1024;
constexpr int64_t kProofEvery = 1'000'000;  // µs of the engine clock
constexpr int64_t kProofMost = 64 * 1024 * 1024;
constexpr int64_t kProofLongest = 10'000'000;  // µs of the engine clock
enum class ProofAt {
  kWritten,   // bytes were written after the end held
  kStopped,   // the run ended short of the whole file, its file there
  kFinished,  // the run ended whole: the placed mark is written with it
  kRemoved,   // the run ended with its file gone
};
struct Proof {
  // The bytes held are vouched for (Held::vouched), under a validator.
  bool vouched = false;
  bool validator = false;
  // The bytes held, and those the file beside proves (the length of its
  // mark); whether its mark is that of the file as it is now.
  int64_t bytes = 0;
  int64_t proven = 0;
  bool current = false;
  // How long since the transfer last wrote it (µs).
  int64_t age = 0;
};
bool proofDue(ProofAt at, const Proof& proof);

// An answer, as its head tells it.
// Decisions 189 and 234.
struct Answer {
  // A length probe (no body), or an answer with a body.
  bool probe = false;
  int status = 0;
  // What was asked: a range from askedFrom (and If-Range with it).
  bool range = false;
  int64_t askedFrom = 0;
  // 206: its Content-Range (first byte and total, -1 when none), and
  // whether it could be read; 416: the total of its "bytes */<total>"
  // (-1 when none).
  bool contentRangeRead = false;
  int64_t first = 0;
  int64_t total = -1;
  // 200 and probes: its Content-Length (0 when none).
  int64_t length = 0;
  // Whether it names a validator, and whether that one names the bytes
  // held (the one they were fetched under, or one found to name them). An
  // answer without one names them when they have none either, or when
  // nameless answers were found to name them (Held::namelessKnown).
  bool validator = false;
  bool knownValidator = false;
  // Whether it names the validator being compared (Held::proving), and
  // the one whose answer made the compare due (a range answered by a
  // validator not known: another node of a pool).
  bool provingValidator = false;
  bool dueValidator = false;
  // Whether it names the validator of the answer that gave the length the
  // file is held under (a probe's, the answer that started the file).
  bool lengthValidator = false;
};

enum class Take {
  kWrite,          // write the body from its first byte on
  kCompare,        // compare the body with the bytes held from its first byte, then write on
  kCompareFirst,   // end the request: the bytes held are compared with this validator's first
  kNothingShown,   // end the request: a request made to compare got an answer that shows nothing
  kAnotherFile,    // the server's file is another: empty the file, take this answer from 0
  kDisagree,       // the length disagrees: start again once, then fail
  kWrongRange,     // a 206 of another range, or one to a request without a range: fail the try
  kWhole,          // a 416 at the end of a file of unknown length: it is whole
  kRefused,        // an error status: fail the try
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
  // A probe of another validator: the bytes held are compared first (only
  // at a run's start, before it got further: later, the range answers'
  // names tell, so that a try's requests go to bytes, not to compares for
  // a node that only ever answers the probe).
  bool compareNext = false;
  // kCompare: what the bytes compared show is kept (a compare of bytes
  // not vouched for, or with a validator not known to name them), not a
  // mere look at known bytes before writing on.
  bool prove = false;
  // kCompare: the bytes compared are the overlap with the end held
  // (kOverlapBytes) of a range of a known name; the same, the answer is
  // written on; others, nothing before them was compared (Compared::
  // unproved).
  bool overlap = false;
};
TakeAction decideAnswer(const Held& held, const Answer& answer);

// A body compared with the bytes held (kCompare) to their end: the same,
// or different from a byte on (the file is cut there and the request goes
// on writing). What becomes of the validators.
// Decisions 208, 237, 238 and 239.
struct Compared {
  // Another validator of the same bytes (another node of the server): it
  // names them too. An answer without one: nameless answers name them for
  // the rest of the transfer.
  bool alias = false;
  bool nameless = false;
  // Another validator of the same bytes, and no room to keep it: the
  // server names them more ways than the download keeps, so its validators
  // tell nothing of its versions. They are dropped for the rest of the
  // download, which goes on as one from a server without validators (its
  // bytes go on within the transfer that fetched them, and are compared
  // after a stop).
  bool dropNames = false;
  // The answer's validator (or none) becomes the only one the file is held
  // under.
  bool takeValidator = false;
  // The validator the compare was made for is still to be compared (the
  // answer was yet another node's): the requests that follow compare on,
  // so that the nodes of a pool are learned while the bytes held are few.
  bool compareOn = false;
  // Other bytes in an overlap with the end held: the bytes before it were
  // never compared with this answer, so nothing says which version they
  // are. Their names go, the request ends as for a changed file, and they
  // are compared from byte 0 before any byte is written after them.
  bool unproved = false;
};
Compared decideCompared(bool same, const Held& held, const Answer& answer);

// How a request of the run ended.
enum class Ending {
  kRange,          // its body ended: the range, or the rest of the file, is in
  kNoData,         // a range of bytes the file lacks answered to its end without one of them
  kChanged,        // the server's file was found changed and the file cut or emptied
  kStartedOver,    // the file was emptied for a length that disagreed
  kCompareFirst,   // an answer of a validator not known to name the bytes held: compare them first
  kAskAgain,       // a request made to compare showed nothing: ask again
  kReconnect,      // ended after a network change without a byte for a while
  kNotReached,     // the host could not be resolved, reached or kept
  kCut,            // the answer ended before its body did (after some of it)
  kRefused,        // a 206 of another range, or to a request without one
  kDisk,           // the file could not be written, or the bytes held read back (CurlTask::compareBody:
                   // a failed read is the disk's, never bytes that differ)
  kStall,          // no byte (or too few) for too long
  kUser,           // a pause or stop
  kRemoved,        // the temporary file went while the transfer ran
  kDisagreed,      // the answers disagreed on the length again
  kSpent,          // the file was fetched more than kMostFetched times
  kFailed,         // anything else libcurl or the file met
  kStatus,         // an error status (what a 416 means is the answer's first: decideAnswer)
  // Not a request's: a run that ended because requests made again after
  // network changes got no byte (Next::kStalledAgain), as the outcome
  // takes it.
  kNetworkSilent,
};

// A libcurl failure of a request, as the rules take it (failureOf).
// Decision 174.
enum class Failure {
  kNone,
  kWrite,       // the body could not be taken (a full disk, a write refused)
  kCut,         // the answer ended before its body did (the server or a link cut it)
  kNotReached,  // the host could not be resolved, reached or kept: time, or another network, may mend it
  kOther,
};
Failure failureOf(int curlCode);

// What the transfer saw as a request ended: what stopped it, libcurl's
// result and the answer's status.
struct RequestEnd {
  bool interrupted = false;    // a pause or stop
  bool spent = false;          // bytes fetched again past their bound
  bool disagreed = false;      // the answers disagreed on the length again
  bool changed = false;        // emptied for another version of the file (the request ended)
  bool startedOver = false;    // emptied for a length that disagreed
  bool nothingShown = false;   // a request made to compare showed nothing
  bool compareFirst = false;   // an answer of a validator to learn: compare first
  bool reconnect = false;      // made again after a network change
  bool removed = false;        // the temporary file went
  bool wrongRange = false;     // a 206 of another range
  bool stalled = false;
  Failure failure = Failure::kNone;
  // Some of the body came (an answer cut only after it).
  bool bodyCame = false;
  bool multiFailed = false;
  bool selectFailed = false;
  int status = 0;
  // The file was cut in the request where another version began, and the
  // answer written on.
  bool cutInRequest = false;
};
// How the request ended, the first of these that holds, in this order: a
// pause or stop, the bound spent, the length disagreed again, the file
// another, started over, a compare that showed nothing, one to make first,
// a request made again after a network change, the file removed, a wrong
// range, a stall, libcurl's failure (the disk, a cut after some of the
// body, the host not reached, any other), the multi handle's or the wait's,
// then the status: 200-399 is the range (the file changed when it was cut
// in the request); any other is Ending::kStatus, an answer for
// decideAnswer (a 416 may be the end of a file, a disagreement or another
// file; what it leaves an error status, the ending of decideEnd).
// Decisions 235 and 286.
Ending decideEnding(const RequestEnd& end);

// What the run counted so far; decideEnd updates it.
struct RunCount {
  int attempt = 0;
  int restarts = 0;
  int reconnects = 0;
  int compares = 0;
  // Real progress (furthered) since the last failed try: the next failed
  // try is the first again.
  bool furthered = false;
  // Bytes past the most held since the last real progress, and how many
  // of them are real progress (kRealProgress, or a range's bytes when
  // ranges ask fewer).
  int64_t gained = 0;
  int64_t realProgress = kRealProgress;
  // How long the run waited for its servers (Retry-After), together (µs).
  int64_t waited = 0;
  // How long the requests made again after network changes without a byte
  // (reconnects) ran, together (µs).
  int64_t silent = 0;
};

enum class Next {
  kGoOn,          // ask the next range (or again) in the same try
  kNextTry,       // a new try (counted as the first when bytes came since the last failed one)
  kTryAgainNow,   // a new try at once, the tries counted afresh (bytes came)
  kEndRun,        // end the run with the request's failure (it may wait and try again)
  kFinished,      // the file is whole
  kChangedTooOften,  // fail: the server's file changed too often
  kStalledAgain,  // fail: requests made again after network changes got no byte
};
struct Ended {
  Ending ending = Ending::kRange;
  // Bytes past the most the task held came in the request (gained of
  // them), or bytes held were shown the server's (a compare got further, a
  // validator was found to name them; gained 0).
  bool furthered = false;
  int64_t gained = 0;
  // The request was made to compare the bytes held: ended without showing
  // any (furthered false), it counts as one that showed nothing, whatever
  // answered it.
  bool compare = false;
  // The file is whole (isWhole).
  bool whole = false;
  // How long the request ran (µs of the engine clock).
  int64_t requestAge = 0;
  // An error status's Retry-After (µs from its answer; -1: none).
  int64_t retryAfter = -1;
};
Next decideEnd(const Ended& ended, RunCount& count);
// Whether a request got further (Ended::furthered): the most bytes of the
// server's file the task held grew in it, or bytes held were shown the
// server's.
// Decisions 188 and 283.
bool furthered(int64_t mostHeldBefore, int64_t mostHeldAfter, bool shown);
// Whether a request that got further (count's gained not yet holding its
// bytes) is real progress: bytes held shown, a range answered to its end,
// or kRealProgress bytes (realProgress) since the last real progress.
bool furthered(const Ended& ended, const RunCount& count);

// What a range request whose body ended tells of the file (not one made to
// compare; ending kRange, or kChanged: the file cut in it and written on):
// without a length known, the length is where its body ended (a file of
// unknown length is fetched to the end of the body, whose end is the
// file's); with one, whether it brought none of the bytes the file lacks
// (Ending::kNoData).
struct RangeEnded {
  int64_t length = 0;
  bool empty = false;
};
RangeEnded decideRangeEnded(int64_t length, int64_t heldBefore, int64_t heldAfter, Ending ending);

// How long the next try waits (µs of the engine clock) after a request that
// ended so and was given next: an error status's Retry-After, within
// kLongestRetryAfter, before a new try; else 0. The wait is not spent in
// the transfer: the run ends pending until then, its place given to
// others, and goes on after it as the same run (CurlTask::runAttempts).
// Decisions 283 and 310.
int64_t retryWait(const Ended& ended, Next next);
// A wait a server asks for is not the link's silence: the stall clock
// (no byte for kStallTime) leaves it out (CurlTask::curlThread, as the run
// goes on). It does count against a run that gets nowhere: the waits go
// into the lowest rate's window too, and a wait is taken only while the
// run, its waits (the next one with them) counted, keeps kLowestRate
// bytes a second over its time (runAge, µs, and runBytes): once they pass
// kLowSpeedTime and it does not, the try fails at once with its status.
// Decisions 295 and 314.
bool waitPays(int64_t runAge, int64_t runBytes, int64_t waited, int64_t wait);

// How a run's bytes come: sinceLastByte, µs since its last byte (or its
// start); the window of the lowest rate, how long it has lasted and the
// bytes received in it.
// Decisions 211 and 284.
enum class Pace {
  kFine,
  kNewWindow,  // the window is over and was fast enough: a new one begins
  kNoByte,     // no byte for kStallTime
  kTooSlow,    // fewer than kLowestRate bytes a second over kLowSpeedTime
};
Pace decidePace(int64_t sinceLastByte, int64_t windowAge, int64_t windowBytes);
// Whether a run held the pace the lowest rate asks for a good while: a
// whole window's bytes at that rate (kLowestRate over kLowSpeedTime, 120
// KiB) came, and at that rate or faster over the run's time (runAge, µs,
// the waits its servers asked for and the turns it gave up left out). Only
// such a run gives back the waits of a stall (decideOutcome), and only such
// a run stops giving way as one coming back from a failure (Place::back):
// bytes that come at a trickle are progress for the tries, never for the
// wait or the turn (decision 365).
bool heldPace(int64_t runBytes, int64_t runAge);

// What becomes of a run that ended failing on the engine thread.
// networkTries: the waits spent since the last real progress (updated). A
// host not reached, an answer cut and bytes fetched too often from a
// server that cuts are failures of the network, and so are a stall and
// requests made again after network changes without a byte. A host not
// reached or an answer cut is tried again after the short waits
// (kNetworkRetryWaits, pending meanwhile); after them, or at once for a
// run that got nothing, the task is failed with its cause and started
// again when a growing wait ends (networkWait). Only a host not reached is
// started again by a network change as well (atChange: another network may
// reach it); one that got nothing waits its time, so that a link that
// answers nothing, or a byte per request, through fast changes draws a
// bounded number of requests.
// The waits begin again from the shortest after real progress (furthered),
// but after a stall (no byte for kStallTime, or fewer than kLowestRate a
// second) only when the run held the pace it was failed for lacking
// (paced: heldPace): a server that trickles gets further at each run, and
// its waits grow all the same (decision 365).
// The bytes of the run stay the task's own (Found::own) only through a
// short wait: the transfer that fetched them goes on after it.
struct Outcome {
  bool networkFailed = false;
  // µs before it is tried again (0: not), pending meanwhile or failed.
  int64_t wait = 0;
  bool pending = false;
  bool atChange = false;
  bool keepOwn = false;
};
Outcome decideOutcome(Ending ending, bool furthered, bool paced, bool spent, size_t& networkTries);
// The growing wait of a task failed for the network (µs) after so many
// such waits.
int64_t networkWait(size_t waits);

// Whether bytes fetched again (and the most held) pass the bound of the
// file's length.
// Decisions 188 and 209.
bool overFetched(int64_t mostHeld, int64_t refetched, int64_t length);

// What counts against that bound: the most bytes of the server's file the
// task has held, and the bytes written again below them.
// Decision 209.
struct Fetched {
  int64_t mostHeld = 0;
  int64_t again = 0;
};
// Bytes written at offset: true when some are past the most held (the
// download got further); those below it are fetched again. Bytes compared
// are not written, so never counted.
bool countWritten(Fetched& fetched, int64_t offset, int64_t bytes);
// The file cut at offset: where it is another version from there on
// (changed), its bytes after the cut are all new; a cut for a length that
// disagrees has them fetched again.
void countCut(Fetched& fetched, int64_t offset, bool changed);

// Whether a file whose run ended finished is whole as written: its length
// on the disk is the length it is held under and the bytes the transfer
// counted; else it fails with error 10, kept.
bool wholeAsWritten(int64_t fileLength, int64_t length, int64_t held);

// A record of the download list as the schedule and a move see it: its
// transfer's thread runs (the record started), a pause or a stop of it is
// asked and not yet over, it is pending, the thread of a stop of its
// temporary file has not ended yet, it waits to try again (its host, its
// server's Retry-After), and its folders are reached.
struct Place {
  bool running = false;
  bool pausing = false;
  bool stopping = false;
  bool pending = false;
  bool threadEnding = false;
  bool waitsToTry = false;
  bool reachable = true;
  // It comes back from a failure: tried again after one (its host, its
  // server's Retry-After, the wait of a failure of the network, a turn it
  // gave up), and its run has not held the lowest rate's pace since
  // (heldPace). It gives way to the records that have not had their turn:
  // added, or resumed by the user (decision 366).
  bool back = false;
};
// Whether a record may run: it runs (and is neither pausing nor stopping),
// or it is pending with nothing to wait for; either only while its folders
// are reached.
bool mayRun(const Place& place);
// Which transfers a move stops: the running ones past the first parallel
// records that may run, those that have not had their turn first, then
// those coming back from a failure, each front first (the order places are
// given in, decideTurns); they read pending and go on from their bytes
// when their turn comes. A delete stops only its own; a channel play stops
// every one (the manager).
std::vector<bool> outrun(const std::vector<Place>& places, size_t parallel);
// What the schedule does with the records (front first): which start, and
// which running ones give their place up (back to pending, their bytes
// kept, no try used, the run going on when their turn comes again).
struct Turns {
  std::vector<bool> start;
  std::vector<bool> giveWay;
};
// The places go first to the records that have not had their turn (those
// running, then those that may start, front first), then to those coming
// back from a failure (the same way): the first parallel of them hold the
// places. Those that may start among them start while places are free (a
// thread told to stop or pause holds its place until it has ended); a
// record coming back that runs past them gives its place up, so that one
// not yet started never waits behind any number of failing ones. A
// running record is never stopped for another of its kind (decision 366).
Turns decideTurns(const std::vector<Place>& places, size_t parallel);

}  // namespace logic::download::rules

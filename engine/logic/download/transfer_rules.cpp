#include "engine/logic/download/transfer_rules.h"

#include <curl/curl.h>

#include <algorithm>

namespace logic::download::rules {

int64_t proofBytes(const FileMark& recorded, const FileMark& now) {
  if (!recorded.known || !now.known || recorded.inode != now.inode) return -1;
  // A mark of the older form: nothing proves the bytes it was written with.
  if (recorded.digest.empty()) return -1;
  // Untouched since, or grown since (bytes appended, or a copy written over
  // it in place: the bytes past the length recorded are not proved by it):
  // a file put back from an older copy carries an older last write, one
  // rewritten at its length a later one.
  const bool marked = now.length == recorded.length
                          ? now.written == recorded.written
                          : now.length > recorded.length && now.written >= recorded.written;
  return marked ? recorded.length : -1;
}

bool vouches(const FileMark& recorded, const FileMark& now, const std::string& digestNow) {
  // The bytes it was written with are still there: a file rewritten in
  // place (a copy over it keeps its inode) shows another digest.
  return proofBytes(recorded, now) >= 0 && digestNow == recorded.digest;
}

bool lookBeforeOpen(bool kept, int64_t bytesRecorded, bool markRecorded) {
  return !kept && (bytesRecorded > 0 || markRecorded);
}

bool openCopied(const FileMark& before, uint64_t links, const FileMark& opened) {
  return before.known && opened.known && links > 1 && before.inode != opened.inode &&
         before.length == opened.length;
}

Open decideOpen(const Found& found) {
  if (found.kept) {
    // Whole already: placed, never written into, whatever the server does.
    if (found.missing) return Open::kKeptGone;
    return found.own ? Open::kPlaceKept : Open::kKeptOther;
  }
  if (found.missing) return Open::kMakeNew;
  // Bytes are the server's file's while a validator whose record vouches
  // for them ties them to it, or while the transfer that fetched them goes
  // on; any others are compared first.
  if (found.bytes == 0 || found.own || (found.validator && found.vouched && found.proved >= found.bytes))
    return Open::kGoOn;
  return Open::kCompare;
}

Opened decideOpened(Open open, const Found& found) {
  Opened opened;
  opened.vouched = open == Open::kGoOn || found.bytes == 0;
  if (opened.vouched || open != Open::kCompare) return opened;
  opened.proving = true;
  // The first bytes proved under the validator held: those past them are
  // compared with the answers of its names.
  if (found.validator && found.vouched && found.proved > 0) {
    opened.proved = found.proved;
    opened.provedNamed = true;
  }
  return opened;
}

bool isDownloadsFile(bool markMatches, bool digestMatches) { return markMatches || digestMatches; }

bool olderRecordTakes(bool lengthMatches, int64_t writtenSecond, int64_t finishSecond) {
  return lengthMatches && finishSecond > 0 && writtenSecond <= finishSecond;
}

Request decideRequest(const Held& held, int64_t rangeBytes) {
  Request request;
  const bool compareDue = held.bytes > 0 && (!held.vouched || held.proving);
  if (!compareDue && held.length > 0 && held.bytes >= held.length) {
    request.none = true;
    return request;
  }
  // Bytes not vouched for are compared whatever it takes; a validator to
  // learn only while requests made to compare still show something.
  if (compareDue && (!held.vouched || held.comparesLeft > 0)) {
    request.compare = true;
    request.from = held.comparesLeft > 0 ? held.proved : 0;
    request.to = held.bytes - 1;
    return request;
  }
  request.giveUp = compareDue;
  request.from = held.bytes;
  if (held.length > 0 && held.bytes + rangeBytes <= held.length) request.to = held.bytes + rangeBytes - 1;
  // Several names, or names dropped for being too many: the node that
  // answers may serve another version than the one that wrote the end held
  // (a publish on its way through a pool, or one while the file is
  // fetched).
  if ((held.severalNames || held.namesDropped) && held.vouched && held.length > 0)
    request.from -= std::min(held.bytes, kOverlapBytes);
  // The rest of the file begun, only while the server's file is that one;
  // else the server sends the whole file. Not while bytes are to be
  // compared, nor once several validators name the file: the answer's
  // validator tells then.
  request.ifRange = held.bytes > 0 && held.validator && !held.severalNames && !compareDue;
  return request;
}

bool isWhole(const Held& held) { return held.length > 0 && held.bytes >= held.length && held.vouched; }

bool comparesAnew(const Held& held) { return !held.proving || held.provedNamed; }

bool proofDue(ProofAt at, const Proof& proof) {
  if (!proof.vouched || !proof.validator) return false;
  switch (at) {
    case ProofAt::kWritten: {
      const int64_t unproved = proof.bytes - proof.proven;
      return unproved >= kProofMost || (unproved >= kProofStep && proof.age >= kProofEvery) ||
             (unproved > 0 && proof.age >= kProofLongest);
    }
    case ProofAt::kStopped:
      return proof.bytes > 0 && !proof.current;
    case ProofAt::kFinished:
    case ProofAt::kRemoved:
      return false;
  }
  return false;
}

namespace {

// Whether what an answer names the file by names the bytes held: its
// validator is theirs (or one found to name them), or it gives none and
// neither do they, or nameless answers were found to name them in this
// transfer.
bool named(const Held& held, const Answer& answer) {
  if (answer.validator) return answer.knownValidator;
  return !held.validator || held.namelessKnown;
}

// Whether an answer claims the file the bytes held belong to, as far as its
// validator tells: one that names them, or none kept to compare with (the
// run took the bytes held for the file's).
bool ofHeld(const Held& held, const Answer& answer) { return named(held, answer) || !held.validator; }

// Whether an answer's bytes may be written after those held without a
// compare: it names them (and they are vouched for): its validator, or
// neither it nor the bytes held have one (the transfer's own bytes).
bool writable(const Held& held, const Answer& answer) { return held.vouched && named(held, answer); }

// A length an answer gives that cannot be the one the file is held under:
// another length, or fewer bytes than held.
bool lengthConflicts(const Held& held, int64_t length) {
  return length > 0 && ((held.length > 0 && length != held.length) || length < held.bytes);
}

TakeAction make(Take take, int64_t length = 0, bool takeValidator = false) {
  TakeAction action;
  action.take = take;
  action.length = length;
  action.takeValidator = takeValidator;
  return action;
}

// An answer whose length conflicts with the bytes held: of the file held,
// the answers disagree; of another validator, it is another file.
TakeAction conflictAction(int64_t length, bool disagree) {
  if (disagree) return make(Take::kDisagree);
  return make(Take::kAnotherFile, length > 0 ? length : 0, true);
}

TakeAction probeAction(const Held& held, const Answer& answer) {
  // An error page's length and validators are not the file's.
  if (answer.status < 200 || answer.status > 299) return make(Take::kNothing);
  const bool holds = held.bytes > 0 || held.lengthKnown;
  if (holds && lengthConflicts(held, answer.length)) {
    // The probe is one more answer: of the file held, its length disagrees;
    // of another validator (or of bytes held without one), it is another
    // file.
    if (answer.knownValidator || (held.bytes == 0 && answer.lengthValidator)) return make(Take::kDisagree);
    if (held.bytes > 0) return make(Take::kAnotherFile, answer.length);
  }
  TakeAction action = make(Take::kLength, answer.length > 0 ? answer.length : 0);
  action.compareNext =
      held.bytes > 0 && held.validator && answer.validator && !answer.knownValidator && !held.furthered;
  return action;
}

// An answer that starts the file: its length is the file's, unless an
// answer of its validator (or any, once disputed) named another.
TakeAction startAction(const Held& held, const Answer& answer, int64_t length) {
  if (held.lengthKnown && lengthConflicts(held, length) && (held.lengthDisputed || answer.lengthValidator))
    return make(Take::kDisagree);
  return make(Take::kWrite, length > 0 ? length : 0, true);
}

// The whole file while bytes are held (a server that ignores ranges, an
// If-Range not met): compared with them from byte 0, unless its length
// says it is another file.
TakeAction wholeAction(const Held& held, const Answer& answer) {
  if (lengthConflicts(held, answer.length))
    return conflictAction(answer.length, ofHeld(held, answer) && (held.lengthKnown || answer.knownValidator));
  TakeAction action = make(Take::kCompare, answer.length > 0 ? answer.length : 0);
  action.prove = !writable(held, answer);
  return action;
}

// A 206 to a request made to compare the bytes held from askedFrom.
TakeAction compareAction(const Held& held, const Answer& answer) {
  if (lengthConflicts(held, answer.total))
    return conflictAction(answer.total, ofHeld(held, answer) && (held.lengthKnown || answer.knownValidator));
  // A validator known to name bytes vouched for shows nothing; neither does
  // another one from a byte before which it was never compared (another
  // node answered a compare that had got that far), unless it names bytes
  // the validator file proved up to there. From byte 0, any answer is
  // compared in the place of the one asked for.
  const bool comparesOn = answer.provingValidator || (held.provedNamed && answer.knownValidator);
  if (held.vouched && named(held, answer)) return make(Take::kNothingShown);
  if (answer.first > 0 && !comparesOn) {
    // Past the bytes the validator file proves, a validator not known is the
    // server's file changed since (or a node never compared): no byte before
    // there was compared with it, so every byte held is, from 0, as for a
    // length probe that names it (comparesAnew). Asking the same bytes again
    // would get it again from a server of one node.
    if (held.provedNamed && answer.validator && !answer.knownValidator) return make(Take::kCompareFirst);
    return make(Take::kNothingShown);
  }
  TakeAction action = make(Take::kCompare, held.length == 0 && answer.total > 0 ? answer.total : 0);
  action.prove = true;
  return action;
}

// A 206 of the rest of the file held, from its end.
TakeAction restAction(const Held& held, const Answer& answer) {
  if (lengthConflicts(held, answer.total)) return conflictAction(answer.total, ofHeld(held, answer));
  if (writable(held, answer)) {
    // An overlap with the end held is compared before the rest is written.
    const int64_t length = held.length == 0 && answer.total > 0 ? answer.total : 0;
    TakeAction action = make(answer.first < held.bytes ? Take::kCompare : Take::kWrite, length);
    action.overlap = action.take == Take::kCompare;
    return action;
  }
  // Another node of the server, or another version: the bytes tell, as
  // long as requests made to compare them show something.
  if (held.comparesLeft > 0) return make(Take::kCompareFirst);
  return make(Take::kAnotherFile, answer.total > 0 ? answer.total : 0, true);
}

// A 416: a range from the end of a file whose length was not known tells
// it is whole; any other says the file is shorter than, or not as long as,
// the one held.
TakeAction unsatisfiedAction(const Held& held, const Answer& answer) {
  if (!answer.range || answer.total < 0) return make(Take::kRefused);
  const bool atEnd = !held.comparing && held.vouched && held.bytes > 0 && answer.askedFrom == held.bytes &&
                     answer.total == held.bytes && (held.length == 0 || held.length == held.bytes);
  if (atEnd && ofHeld(held, answer)) return make(Take::kWhole);
  // The end held, named by a validator not known to name it (another node
  // of a pool): the bytes tell, as for a range of it.
  if (atEnd && held.comparesLeft > 0) return make(Take::kCompareFirst);
  return conflictAction(answer.total, ofHeld(held, answer));
}

}  // namespace

TakeAction decideAnswer(const Held& held, const Answer& answer) {
  if (answer.probe) return probeAction(held, answer);
  if (answer.status == 416) return unsatisfiedAction(held, answer);
  if (answer.status < 200 || answer.status > 299) return make(Take::kRefused);
  if (answer.status == 206) {
    if (!answer.range || !answer.contentRangeRead || answer.first != answer.askedFrom) return make(Take::kWrongRange);
    if (held.bytes == 0) return startAction(held, answer, answer.total);
    return held.comparing ? compareAction(held, answer) : restAction(held, answer);
  }
  // The whole body: of a request without a range, or the whole file for a
  // range.
  if (!answer.range || held.bytes == 0) {
    TakeAction action = startAction(held, answer, answer.length);
    // Without a range the length asked for stays, when one was known.
    if (!answer.range && held.length > 0) action.length = 0;
    return action;
  }
  return wholeAction(held, answer);
}

Compared decideCompared(bool same, const Held& held, const Answer& answer) {
  Compared compared;
  if (!same && !held.comparing && answer.status == 206 && answer.first > 0) {
    // An overlap: nothing before it was compared with this answer.
    compared.unproved = true;
  } else if (!same) {
    // The bytes before the first that differs are the new version's too;
    // the file goes on under its validator (or none).
    compared.takeValidator = true;
  } else if (!held.vouched) {
    // Bytes not vouched for, shown the server's: one of the validators
    // they were kept with names them still; any other one is the only name.
    compared.takeValidator = !answer.knownValidator;
  } else if (!held.validator) {
    // Bytes of nameless answers of this transfer: the validator shown to
    // name them becomes theirs, and nameless answers still name them.
    compared.takeValidator = answer.validator;
    compared.nameless = answer.validator;
  } else {
    const bool learned = answer.validator && !answer.knownValidator;
    compared.dropNames = learned && held.namesFull;
    compared.alias = learned && !held.namesFull;
    compared.nameless = !answer.validator && !held.namelessKnown;
    compared.compareOn = held.proving && !answer.dueValidator && !compared.dropNames;
  }
  return compared;
}

Failure failureOf(int curlCode) {
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_OK:
      return Failure::kNone;
    case CURLE_WRITE_ERROR:
      return Failure::kWrite;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return Failure::kCut;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
      return Failure::kNotReached;
    default:
      return Failure::kOther;
  }
}

Ending decideEnding(const RequestEnd& end) {
  if (end.interrupted) return Ending::kUser;
  if (end.spent) return Ending::kSpent;
  if (end.disagreed) return Ending::kDisagreed;
  if (end.changed) return Ending::kChanged;
  if (end.startedOver) return Ending::kStartedOver;
  if (end.nothingShown) return Ending::kAskAgain;
  if (end.compareFirst) return Ending::kCompareFirst;
  if (end.reconnect) return Ending::kReconnect;
  if (end.removed) return Ending::kRemoved;
  if (end.wrongRange) return Ending::kRefused;
  if (end.stalled) return Ending::kStall;
  switch (end.failure) {
    case Failure::kNone:
      break;
    case Failure::kWrite:
      return Ending::kDisk;
    case Failure::kCut:
      // Cut before a byte of the body: the host was not kept.
      return end.bodyCame ? Ending::kCut : Ending::kNotReached;
    case Failure::kNotReached:
      return Ending::kNotReached;
    case Failure::kOther:
      return Ending::kFailed;
  }
  if (end.multiFailed || end.selectFailed) return Ending::kFailed;
  if (end.status >= 200 && end.status <= 399) return end.cutInRequest ? Ending::kChanged : Ending::kRange;
  return Ending::kStatus;
}

bool madeAgainAtChange(int64_t requestSilent) { return requestSilent >= kRequestSilence; }

bool furthered(const Ended& ended, const RunCount& count) {
  if (!ended.furthered) return false;
  // Shown, or a range answered to its end, or enough bytes since the last
  // failed try: a byte cut off is no progress.
  const bool bodyEnded = ended.ending == Ending::kRange || ended.ending == Ending::kChanged;
  return ended.gained == 0 || bodyEnded || count.gained + ended.gained >= count.realProgress;
}

Next decideEnd(const Ended& ended, RunCount& count) {
  const bool further = furthered(ended, count);
  count.gained = further ? 0 : count.gained + ended.gained;
  if (further) {
    count.reconnects = count.compares = 0;
    count.silent = 0;
    count.furthered = true;
  }
  // A failed try: the first again when bytes came since the last one, so
  // that a download that keeps getting further is ended only by the rules
  // of no progress (tries without a byte between them, the stall, the
  // bound on bytes fetched again).
  const auto failedTry = [&count] {
    if (count.furthered) count.attempt = 0;
    count.furthered = false;
    return ++count.attempt < kAttempts ? Next::kNextTry : Next::kEndRun;
  };
  switch (ended.ending) {
    case Ending::kRange:
      if (ended.whole) return Next::kFinished;
      // A compare that showed nothing, whatever answered it: one of the
      // compare tries, so that requests made to compare end.
      if (ended.compare && !further) ++count.compares;
      return Next::kGoOn;
    case Ending::kChanged:
      // The server's file changed: its new version is taken, a few times.
      if (++count.restarts > kMostRestarts) return Next::kChangedTooOften;
      return ended.whole ? Next::kFinished : Next::kGoOn;
    case Ending::kAskAgain:
      ++count.compares;
      return Next::kGoOn;
    case Ending::kCompareFirst:
    case Ending::kStartedOver:
      return Next::kGoOn;
    case Ending::kReconnect:
      // Requests made again on new networks that show nothing, however
      // soon each change came, once they have had their time together.
      if (further) return Next::kGoOn;
      count.silent += ended.requestAge;
      if (++count.reconnects >= kAttempts && count.silent >= kAttempts * kNetworkStallTime)
        return Next::kStalledAgain;
      return Next::kGoOn;
    case Ending::kNotReached:
    case Ending::kCut:
      // Real progress: on at once from there. A few bytes cut off: a
      // failed try, so that an answer reset after a byte ends in the tries.
      // None: wait and try again.
      if (further) {
        count.attempt = 0;
        count.furthered = false;
        return Next::kTryAgainNow;
      }
      if (ended.furthered) return failedTry();
      return Next::kEndRun;
    case Ending::kNoData:
      // A range without its bytes: asking again at once gets nothing again.
    case Ending::kRefused:
    case Ending::kStatus:
    case Ending::kDisk:
    case Ending::kFailed:
      return failedTry();
    case Ending::kUser:
    case Ending::kRemoved:
    case Ending::kDisagreed:
    case Ending::kSpent:
    case Ending::kStall:
    case Ending::kNetworkSilent:
      return Next::kEndRun;
  }
  return Next::kEndRun;
}

bool furthered(int64_t mostHeldBefore, int64_t mostHeldAfter, bool shown) {
  return mostHeldAfter > mostHeldBefore || shown;
}

RangeEnded decideRangeEnded(int64_t length, int64_t heldBefore, int64_t heldAfter, Ending ending) {
  RangeEnded ended;
  if (length == 0) {
    ended.length = heldAfter;
  } else {
    ended.length = length;
    ended.empty = ending == Ending::kRange && heldAfter == heldBefore && heldBefore < length;
  }
  return ended;
}

int64_t retryWait(const Ended& ended, Next next) {
  if (next != Next::kNextTry || ended.ending != Ending::kStatus || ended.retryAfter <= 0) return 0;
  return std::min(ended.retryAfter, kLongestRetryAfter);
}

bool waitPays(int64_t runAge, int64_t runBytes, int64_t waited, int64_t wait) {
  if (waited + wait <= kLowSpeedTime) return true;
  return runBytes * 1'000'000 >= kLowestRate * (runAge + wait);
}

Pace decidePace(int64_t sinceLastByte, int64_t windowAge, int64_t windowBytes) {
  if (sinceLastByte > kStallTime) return Pace::kNoByte;
  if (windowAge < kLowSpeedTime) return Pace::kFine;
  // Bytes a second over the window, in whole bytes: a trickle that keeps
  // the connection alive is no transfer.
  if (windowBytes * 1'000'000 < kLowestRate * windowAge) return Pace::kTooSlow;
  return Pace::kNewWindow;
}

bool heldPace(int64_t runBytes, int64_t runAge) {
  // A window's bytes at the lowest rate, and the rate over the run.
  return runBytes * 1'000'000 >= kLowestRate * kLowSpeedTime &&
         runBytes * 1'000'000 >= kLowestRate * std::max<int64_t>(runAge, 0);
}

int64_t networkWait(size_t waits) {
  int64_t wait = kNetworkWaitFirst;
  for (size_t i = 0; i < waits && wait < kNetworkWaitMost; ++i) wait *= 2;
  return std::min(wait, kNetworkWaitMost);
}

Outcome decideOutcome(Ending ending, bool furthered, bool paced, bool spent, size_t& networkTries) {
  Outcome outcome;
  // A host not reached, an answer cut, a run that fetched the file too
  // often from a server that cuts, a stall, and requests made again after
  // network changes that got no byte: time, or another network, may mend
  // them.
  outcome.networkFailed = ending == Ending::kNotReached || ending == Ending::kCut || ending == Ending::kSpent ||
                          ending == Ending::kNetworkSilent || ending == Ending::kStall;
  // A stall gives the waits back only for progress at the pace it asks
  // (decision 365): a trickle's bytes are no such progress.
  const bool progress = ending == Ending::kStall ? paced : furthered;
  if (progress || !outcome.networkFailed) networkTries = 0;
  if (!outcome.networkFailed) return outcome;
  outcome.atChange = ending == Ending::kNotReached;
  // A host not reached or an answer cut: the short waits first, pending.
  const bool shortWaits = (ending == Ending::kNotReached || ending == Ending::kCut) && !spent;
  if (shortWaits && networkTries < kNetworkTries) {
    outcome.wait = kNetworkRetryWaits[networkTries++];
    outcome.pending = true;
    outcome.keepOwn = true;
    return outcome;
  }
  // Failed, its cause said, until the growing wait ends.
  const size_t failedWaits = networkTries >= kNetworkTries && shortWaits ? networkTries - kNetworkTries : networkTries;
  outcome.wait = networkWait(failedWaits);
  ++networkTries;
  return outcome;
}

bool overFetched(int64_t mostHeld, int64_t refetched, int64_t length) {
  return length > 0 && mostHeld + refetched > kMostFetched * length;
}

bool countWritten(Fetched& fetched, int64_t offset, int64_t bytes) {
  const int64_t end = offset + bytes;
  if (end <= fetched.mostHeld) {
    fetched.again += bytes;
    return false;
  }
  fetched.again += std::max<int64_t>(0, fetched.mostHeld - offset);
  fetched.mostHeld = end;
  return true;
}

void countCut(Fetched& fetched, int64_t offset, bool changed) {
  // Bytes of another file than the one held are all new.
  if (changed) fetched.mostHeld = offset;
}

bool wholeAsWritten(int64_t fileLength, int64_t length, int64_t held) {
  return fileLength == length && fileLength == held;
}

bool mayRun(const Place& place) {
  return ((place.running && !place.pausing && !place.stopping) ||
          (place.pending && !place.threadEnding && !place.waitsToTry)) &&
         place.reachable;
}

std::vector<bool> outrun(const std::vector<Place>& places, size_t parallel) {
  std::vector<bool> stop(places.size(), false);
  for (const bool back : {false, true}) {
    for (size_t i = 0; i < places.size(); ++i) {
      if (places[i].back != back || !mayRun(places[i])) continue;
      if (parallel > 0) {
        --parallel;
      } else {
        stop[i] = places[i].running;
      }
    }
  }
  return stop;
}

Turns decideTurns(const std::vector<Place>& places, size_t parallel) {
  Turns turns;
  turns.start.assign(places.size(), false);
  turns.giveWay.assign(places.size(), false);
  // A thread holds its place until it has ended, whatever it was told.
  size_t held = 0;
  for (const Place& place : places)
    if (place.running) ++held;
  size_t free = held < parallel ? parallel - held : 0;
  // Those that have not had their turn, then those coming back; of each,
  // the running ones keep theirs before the waiting ones are given one.
  for (const bool back : {false, true}) {
    for (const bool running : {true, false}) {
      for (size_t i = 0; i < places.size(); ++i) {
        const Place& place = places[i];
        if (place.back != back || place.running != running || !mayRun(place)) continue;
        if (parallel > 0) {
          --parallel;
          if (!running && free > 0) {
            turns.start[i] = true;
            --free;
          }
        } else if (running && back) {
          turns.giveWay[i] = true;
        }
      }
    }
  }
  return turns;
}

}  // namespace logic::download::rules

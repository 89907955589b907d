#include "engine/logic/download/transfer_rules.h"

namespace logic::download::rules {

Open decideOpen(const Found& found) {
  if (found.kept) {
    // Whole already: placed, never written into, whatever the server does.
    if (found.missing) return Open::kKeptGone;
    return found.own ? Open::kPlaceKept : Open::kKeptOther;
  }
  if (found.missing) return Open::kMakeNew;
  // Bytes are the server's file's while a validator ties them to it, or
  // while this task fetched them in this run and nothing paused it since.
  if (found.bytes == 0 || found.own || found.validator) return Open::kGoOn;
  return Open::kFromZero;
}

namespace {

// Whether an answer is of the file the bytes held belong to, as far as its
// validator tells: one that names them, or none kept to compare with (the
// run took the bytes held for the file's).
bool ofHeld(const Held& held, const Answer& answer) { return answer.knownValidator || !held.validator; }

// A length an answer gives that is not the one the file is held under.
bool lengthDiffers(const Held& held, int64_t length) {
  return length > 0 && held.length > 0 && length != held.length;
}

TakeAction probeAction(const Held& held, const Answer& answer) {
  TakeAction action;
  action.take = Take::kLength;
  if (answer.status < 200 || answer.status > 299) {
    // An error page's length and validators are not the file's.
    action.take = Take::kNothing;
    return action;
  }
  const bool holds = held.bytes > 0 || held.lengthKnown;
  if (holds && lengthDiffers(held, answer.length)) {
    // The probe is one more answer: of the file held, its length disagrees;
    // of another validator (or of bytes held without one), it is another
    // file.
    if (answer.knownValidator || (held.bytes == 0 && answer.lengthValidator)) {
      action.take = Take::kDisagree;
      return action;
    }
    if (held.bytes > 0) {
      action.take = Take::kAnotherFile;
      action.length = answer.length;
      return action;
    }
  }
  if (held.bytes > 0 && held.validator && answer.validator && !answer.knownValidator) action.compareNext = true;
  if (answer.length > 0) action.length = answer.length;
  return action;
}

// An answer that starts the file: its length is the file's, unless an
// answer of its validator (or any, once disputed) named another.
TakeAction startAction(const Held& held, const Answer& answer, int64_t length) {
  TakeAction action;
  if (held.lengthKnown && lengthDiffers(held, length) && (held.lengthDisputed || answer.lengthValidator)) {
    action.take = Take::kDisagree;
    return action;
  }
  action.take = Take::kWrite;
  action.takeValidator = true;
  action.length = length > 0 ? length : 0;
  return action;
}

// An answer that starts at byte 0 while the file holds bytes: compared with
// them, unless its length says it is another file.
TakeAction fromZeroAction(const Held& held, const Answer& answer, int64_t length) {
  TakeAction action;
  // Asked to compare another validator's bytes, answered by the one held:
  // nothing to compare, asked again.
  if (held.comparing && answer.knownValidator && held.comparesLeft > 0) {
    action.take = Take::kAskFromZero;
    return action;
  }
  if (lengthDiffers(held, length)) {
    if (ofHeld(held, answer) && (held.lengthKnown || answer.knownValidator)) {
      action.take = Take::kDisagree;
      return action;
    }
    action.take = Take::kAnotherFile;
    action.takeValidator = true;
    action.length = length;
    return action;
  }
  action.take = Take::kCompare;
  if (length > 0) action.length = length;
  return action;
}

}  // namespace

TakeAction decideAnswer(const Held& held, const Answer& answer) {
  if (answer.probe) return probeAction(held, answer);
  TakeAction action;
  if (answer.status == 206 && answer.range) {
    if (!answer.contentRangeRead || answer.first != answer.askedFrom) {
      action.take = Take::kWrongRange;
      return action;
    }
    if (held.bytes == 0) return startAction(held, answer, answer.total);
    if (answer.askedFrom == 0) return fromZeroAction(held, answer, answer.total);
    // The rest of the file held.
    if (lengthDiffers(held, answer.total)) {
      if (ofHeld(held, answer)) {
        action.take = Take::kDisagree;
        return action;
      }
      action.take = Take::kAnotherFile;
      action.takeValidator = true;
      action.length = answer.total;
      return action;
    }
    // Another node of the server, or another version: the bytes tell, as
    // long as its answers come to a request made to compare them.
    if (ofHeld(held, answer)) {
      action.take = Take::kWrite;
      if (held.length == 0 && answer.total > 0) action.length = answer.total;
    } else if (held.comparesLeft > 0) {
      action.take = Take::kAskFromZero;
    } else {
      action.take = Take::kAnotherFile;
      action.takeValidator = true;
      action.length = answer.total > 0 ? answer.total : 0;
    }
    return action;
  }
  // The whole body: of a request without a range, or the whole file for a
  // range (a server that ignores ranges, an If-Range not met).
  if (!answer.range || held.bytes == 0) {
    action = startAction(held, answer, answer.length);
    // Without a range the length asked for stays, when one was known.
    if (!answer.range && held.length > 0) action.length = 0;
    return action;
  }
  return fromZeroAction(held, answer, answer.length);
}

Compared decideCompared(bool same, const Held& held, const Answer& answer) {
  Compared compared;
  if (!same) {
    // The bytes before the first that differs are the new version's too;
    // the file goes on under its validator (or none).
    compared.takeValidator = true;
    return compared;
  }
  if (!held.validator) {
    compared.takeValidator = answer.validator;
  } else if (answer.validator && !answer.knownValidator) {
    compared.alias = true;
  }
  return compared;
}

Next decideEnd(const Ended& ended, RunCount& count) {
  if (ended.progressed) count.reconnects = count.compares = 0;
  switch (ended.ending) {
    case Ending::kRange:
      return ended.whole ? Next::kFinished : Next::kGoOn;
    case Ending::kChanged:
      // The server's file changed: its new version is taken, a few times.
      if (++count.restarts > kMostRestarts) return Next::kChangedTooOften;
      return ended.whole ? Next::kFinished : Next::kGoOn;
    case Ending::kAskAgain:
      ++count.compares;
      return Next::kGoOn;
    case Ending::kStartedOver:
      return Next::kGoOn;
    case Ending::kReconnect:
      // A request that had its chance on the new network counts.
      if (ended.requestAge >= kNetworkStallTime && ++count.reconnects >= kAttempts) return Next::kStalledAgain;
      return Next::kGoOn;
    case Ending::kNotReached:
    case Ending::kCut:
      // Bytes came: on at once from the file's end; else wait and try again.
      if (!ended.progressed) return Next::kEndRun;
      count.attempt = 0;
      return Next::kTryAgainNow;
    case Ending::kRefused:
    case Ending::kDisk:
    case Ending::kNoData:
    case Ending::kFailed:
      return ++count.attempt < kAttempts ? Next::kNextTry : Next::kEndRun;
    case Ending::kUser:
    case Ending::kRemoved:
    case Ending::kDisagreed:
    case Ending::kSpent:
    case Ending::kStall:
      return Next::kEndRun;
  }
  return Next::kEndRun;
}

Pace decidePace(int64_t sinceLastByte, int64_t windowAge, int64_t windowBytes) {
  if (sinceLastByte > kStallTime) return Pace::kNoByte;
  if (windowAge < kLowSpeedTime) return Pace::kFine;
  // Bytes a second over the window, in whole bytes: a trickle that keeps
  // the connection alive is no transfer.
  if (windowBytes * 1'000'000 < kLowestRate * windowAge) return Pace::kTooSlow;
  return Pace::kNewWindow;
}

Outcome decideOutcome(Ending ending, bool progressed, bool spent, size_t& networkTries) {
  Outcome outcome;
  // A host not reached, an answer cut, and a run that fetched the file too
  // often from a server that cuts: time, or another network, may mend them.
  outcome.networkFailed = ending == Ending::kNotReached || ending == Ending::kCut || ending == Ending::kSpent;
  if (progressed || !outcome.networkFailed) networkTries = 0;
  if (outcome.networkFailed && !spent && networkTries < kNetworkTries) outcome.wait = kNetworkRetryWaits[networkTries++];
  return outcome;
}

bool overFetched(int64_t mostHeld, int64_t refetched, int64_t length) {
  return length > 0 && mostHeld + refetched > kMostFetched * length;
}

}  // namespace logic::download::rules

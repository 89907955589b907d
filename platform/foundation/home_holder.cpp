#include "platform/foundation/home_holder.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/holder_link.h"
#include "platform/foundation/files.h"

namespace platform::home_holder {

namespace {

std::string linkPathOf(const std::string& home) { return home + "/" + kHomeHolderLinkName; }

// The refusal for a link that names a process which may run: one of this
// host that runs, or one of another host's, or of another PID namespace of
// this host, which nothing here can look at.
Step heldByHolder(const std::string& home, const base::Holder& holder) {
  Step step;
  step.outcome = Step::Outcome::kHeldByAnother;
  const std::string link = linkPathOf(home);
  const std::string head = "home directory " + home + " is in use by ";
  const bool named = holder.mark && (holder.state == base::Holder::State::kRunning ||
                                     holder.state == base::Holder::State::kElsewhere);
  // Each refusal names the way out (decision 374).
  if (!named) {
    // The host's guard is held, and the link names no process that may run
    // (it was removed by hand, or is being made; or the copy holds the home
    // by its lock, which binds the guard too: decision 373).
    step.words = head + "another process of the application on this host (its guard on this host is held: " +
                 std::strerror(EADDRINUSE) + "): " + kQuitTheOtherCopy;
    return step;
  }
  const base::ProcessMark& mark = *holder.mark;
  const std::string pid = std::to_string(mark.pid);
  if (holder.state == base::Holder::State::kRunning && holder.unseen) {
    // Its pid is there and /proc hides whose it is (hidepid): another
    // user's process, such as a copy run as root, or one that took the pid
    // since.
    step.words = head + "process " + pid + " on this host, as its holder link " + link +
                 " says, which this user cannot look at (/proc hides other users' processes here): if it is a copy "
                 "of the application run by another user (such as root), quit it or end it as that user (kill " +
                 pid + "); if no copy of the application runs on this home, remove the link (rm " + link +
                 ") and start again";
    return step;
  }
  if (holder.state == base::Holder::State::kRunning) {
    step.words = head + "another process of the application (process " + pid + " on this host, named by its " +
                 "holder link " + link + "): quit that copy of the application (or end it: kill " + pid +
                 ") and start again";
    return step;
  }
  if (holder.thisMachineRenamed) {
    step.words = head + "process " + pid + " of host " + mark.host + ", as its holder link " + link +
                 " says: that host has this machine's id, so it is this machine under the name it had in an earlier "
                 "boot (a copy that did not end then left the link), or a machine cloned from this one: if no copy "
                 "of the application runs on a clone of this machine, remove the link (rm " + link +
                 ") and start again";
    return step;
  }
  const bool thisKernel = mark.boot != "-" && mark.boot == base::thisProcessMark(0).boot;
  const std::string where =
      thisKernel ? "in another PID namespace of this host (" + mark.host + ")" : "on host " + mark.host;
  step.words = head + "process " + pid + " " + where + ", as its holder link " + link +
               " says (made where the home's file system took no lock; nothing on this host tells whether that "
               "process still runs): if no copy of the application runs there, remove the link (rm " + link +
               ") and start again";
  return step;
}

Step holderRefusal(const std::string& home, const base::Holder& holder, int error) {
  Step step;
  step.outcome = Step::Outcome::kFailed;
  const std::string head = "home directory " + home + " cannot be used: its holder link " + kHomeHolderLinkName;
  const std::string link = linkPathOf(home);
  if (holder.state == base::Holder::State::kNotAHolder) {
    step.words = head + " is not a holder link of the application but " + holder.what +
                 "; it is left as it is: if no copy of the application runs on this home, remove it (rm " + link +
                 ") and start again";
  } else if (holder.state == base::Holder::State::kUnreadable) {
    step.words = head + " cannot be read (" + std::strerror(holder.error) + ")";
  } else {
    step.words = head + " cannot be taken (" + std::strerror(error) + ")";
  }
  return step;
}

// The words for a guard's name held by a socket that is not trusted.
std::string strangerGuardWords(const std::string& home, const base::HolderTake::StrangerGuard& guard, bool linked,
                               bool locked = false) {
  const std::string whose = guard.known ? "a process of another user (uid " + std::to_string(guard.uid) +
                                              ", process " + std::to_string(guard.pid) + ")"
                                        : "a socket that does not say whose it is (" +
                                              std::string(std::strerror(guard.error)) + ")";
  return "the guard on this host of the home directory " + home + " is held by " + whose +
         ", not by a copy of the application: it is not trusted, and " +
         (locked   ? std::string("the home is held by its lock alone (a second copy started on this host once the "
                                 "lock service of its disk stops is not kept out)")
          : linked ? "the home is held by its holder link " + linkPathOf(home) +
                         " alone (two copies started on this host at the same moment after a kill may both start)"
                   : std::string("a second copy started on this host is not kept out either"));
}

}  // namespace

Step take(int home, const std::string& path, int lockError) {
  base::HolderTake taken = base::takeHolderLink(home, kHomeHolderLinkName);
  const auto stranger = [&](bool linked) {
    return taken.strangerGuard ? strangerGuardWords(path, *taken.strangerGuard, linked) : "";
  };
  switch (taken.outcome) {
    case base::HolderTake::Outcome::kTaken: {
      Step step;
      step.guard = std::move(taken.guard);
      step.linked = true;
      step.strangerGuard = stranger(true);
      return step;
    }
    case base::HolderTake::Outcome::kHeld: return heldByHolder(path, taken.holder);
    case base::HolderTake::Outcome::kNotMade: {
      Step step;
      step.outcome = Step::Outcome::kUnguarded;
      step.guard = std::move(taken.guard);
      step.strangerGuard = stranger(false);
      step.words = "the home directory " + path + " is on a file system that takes no lock (" +
                   std::strerror(lockError) + "), as a network disk whose lock service is not running, and its " +
                   "holder link " + linkPathOf(path) + " cannot be made there (" + std::strerror(taken.error) +
                   "): a second copy of the application started on this home from another host is not kept out, "
                   "and the two would write over each other's files; " + kHomeOnADiskWithLocks;
      return step;
    }
    case base::HolderTake::Outcome::kFailed: break;
  }
  return holderRefusal(path, taken.holder, taken.error);
}

Step lookWithLock(int home, const std::string& path) {
  // The host's guard is bound by a holder of the lock too (decision 373):
  // should the lock service of the home's disk stop, a copy started on this
  // host then meets no lock, and is refused by the guard.
  base::HolderTake guard = base::takeHostGuard(home);
  if (guard.outcome == base::HolderTake::Outcome::kHeld) {
    return heldByHolder(path, base::lookAtHolder(home, kHomeHolderLinkName));
  }
  Step held;
  held.guard = std::move(guard.guard);
  if (guard.strangerGuard) held.strangerGuard = strangerGuardWords(path, *guard.strangerGuard, false, true);
  const base::Holder holder = base::lookAtHolder(home, kHomeHolderLinkName);
  // Another host's link of another folder came with a backup restored into
  // this home: it is nothing of this one's. (A taker without the lock
  // leaves it, so that takers on two hosts never remove a link at once.)
  const bool restored = holder.state == base::Holder::State::kElsewhere && holder.namesAnotherFolder;
  switch (restored ? base::Holder::State::kGone : holder.state) {
    case base::Holder::State::kRunning:
    case base::Holder::State::kElsewhere: return heldByHolder(path, holder);
    case base::Holder::State::kUnreadable: return holderRefusal(path, holder, holder.error);
    case base::Holder::State::kGone:
      // Left by a kill: no copy of this host takes it meanwhile (they would
      // need the lock held here), and other hosts never remove this one's.
      base::removeGoneHolder(home, kHomeHolderLinkName, holder.text);
      break;
    default: break;
  }
  return held;
}

void release(int home) { base::releaseHolderLink(home, kHomeHolderLinkName); }

}  // namespace platform::home_holder

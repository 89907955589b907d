#pragma once
// The home's holder link (base/holder_link.h) as the hold of the home
// (holdHomeDirectory) uses it, with the words of each outcome: taken where
// the home's file system takes no lock at all, looked at where this process
// holds a lock.
#include <string>

#include "base/folder.h"

namespace platform::home_holder {

struct Step {
  enum class Outcome {
    kHeld,           // nothing at the link keeps this process out
    kHeldByAnother,  // words: the failure, naming the process that holds it
    kFailed,         // words: the failure
    kUnguarded,      // no link could be made: held with the host's guard alone; words: the notice
  };
  Outcome outcome = Outcome::kHeld;
  std::string words;
  // kHeld, kUnguarded: the host's guard's name is another user's (or its
  // owner cannot be told), and was not trusted: said as a notice.
  std::string strangerGuard;
  // The host's guard, kept while the home is held (-1 when none).
  base::Descriptor guard;
  // The link names this process: removed at its end (release).
  bool linked = false;
};

// The home open as home, at path, where its file system takes no lock
// (lockError: why): takes its holder link.
Step take(int home, const std::string& path, int lockError);
// The home open as home, at path, where this process holds its lock: the
// host's guard is bound as well (kept in the step), so that a copy of this
// host that meets no lock later is refused (decision 373); a copy that holds
// the guard keeps this one out. The
// link of a copy that met no lock keeps this one out while that copy may
// run, and one its process left (ended, or in an earlier boot) is removed,
// as is another host's naming another folder (restored from a backup).
Step lookWithLock(int home, const std::string& path);
// Removes the link at the end of the process that made it.
void release(int home);

}  // namespace platform::home_holder

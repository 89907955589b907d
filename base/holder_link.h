#pragma once
// A folder held by a link at one of its names, where its file system takes
// no lock (a network disk whose lock service is gone): a symbolic link made
// by one exclusive create (symlinkat, which never replaces anything and
// which a network file system carries out on its server), whose text names
// the process that made it and the folder it was made in:
//
//   host=<name> pid=<n> start=<ticks> boot=<id> pidns=<n> machine=<id> folder=<inode>
//
// Its text is read (readlinkat) and nothing is ever opened through it, so
// what is found at its name (a link to a file, a FIFO, a file) is only
// looked at. Whose a link is (Holder::State):
// - a process of this kernel (the boot id and PID namespace of this
//   process) is running when its pid is there with the start time the link
//   names, and gone when no process has the pid, another process took it
//   since (its start time differs), or it ended and its parent has not
//   collected it yet (a zombie holds nothing);
// - a link of this machine (its machine id and name) made in an earlier
//   boot is gone;
// - a link naming another folder (a copy of the folder made with hard
//   links, or a link restored into a folder made anew) names a process of
//   this kernel that holds another folder: gone here;
// - anything else is another host's, and never taken for gone: nothing on
//   this host tells whether that process still runs. No clock is read, so a
//   clock set wrong changes nothing.
// Takers on one kernel go one at a time: each binds an abstract socket named
// after the folder (its device and inode) and this boot, and keeps it for as
// long as it holds the folder, so a second taker on this host is refused at
// once and a gone link is removed and replaced by one taker alone. Takers on
// two hosts meet only at the exclusive create, and neither removes a link
// of the other's. Any local user may bind an abstract name: a taker who
// finds it bound asks the kernel whose socket it is (SO_PEERCRED), and a
// socket of another user's (not root's, nor the folder owner's), or of one
// that does not say, neither keeps it out nor counts as a holder: it takes
// the folder by the link alone.
//
// Errors: the error number in the answer; nothing logs.
// Decisions 325, 327 and 333.
#include <sys/types.h>

#include <optional>
#include <string>

#include "base/folder.h"

namespace base {

// What a holder link says of the process that made it.
struct ProcessMark {
  std::string host;     // the host's name, letters other than [A-Za-z0-9._-] made '_'
  long long pid = 0;
  unsigned long long start = 0;  // ticks from the boot to the process's start
  std::string boot;     // the boot id; "-" when it cannot be read
  std::string pidSpace; // the PID namespace's number; "-" when it cannot be read
  std::string machine;  // the machine id; "-" when there is none
  unsigned long long folder = 0;  // the inode of the folder held

  // The link's text.
  std::string text() const;
  // A link's text read back; nothing when it is not one of these texts.
  static std::optional<ProcessMark> parse(const std::string& text);
};

// What is at a holder link's name in a folder, for this process.
struct Holder {
  enum class State {
    kNone,         // nothing
    kThisProcess,  // a link this process made
    kRunning,      // a process of this kernel, running
    kGone,         // a process that ended, or that holds another folder
    kElsewhere,    // another host's process (or another PID namespace's)
    kNotAHolder,   // something that is not a holder link (what says what)
    kUnreadable,   // it could not be looked at (error)
  };
  State state = State::kNone;
  std::string text;                 // the link's text, as read
  std::optional<ProcessMark> mark;  // what it names, when it names a process
  // kNotAHolder: "a FIFO", "a regular file", "a folder", "a link to \"<text>\"".
  std::string what;
  // The mark names another folder than this one (by its inode, which a
  // folder keeps on every host that mounts it): its process, wherever it
  // runs, does not hold this folder. (Of this kernel: kGone.)
  bool namesAnotherFolder = false;
  // kRunning: its pid is there and /proc hides from this user whether it is
  // the process the link names (another user's, such as root's, under
  // hidepid): taken for running, never for gone.
  bool unseen = false;
  // kElsewhere: the link was made on this machine (its machine id) in
  // another boot, under another host name (a name given by DHCP changed
  // between boots), or on a machine cloned from it.
  bool thisMachineRenamed = false;
  int error = 0;
};

// Looks at name in the folder open as folder.
Holder lookAtHolder(int folder, const std::string& name);

struct HolderTake {
  enum class Outcome {
    kTaken,     // the link names this process; keep guard while the folder is held
    kHeld,      // another process holds the folder: holder says whose (on this
                // host it may say nothing more: the host's guard is taken)
    kNotMade,   // no link can be made there (error: a full disk, a file system
                // without links); nothing keeps a second taker out
    kFailed,    // holder says what blocks the name (kNotAHolder, kUnreadable),
                // or error why the host's guard or the folder cannot be had
  };
  Outcome outcome = Outcome::kFailed;
  Holder holder;
  int error = 0;
  Descriptor guard;
  // The host's guard's name was bound by a socket this process does not
  // trust: another user's process (known: its uid and pid), or one whose
  // owner cannot be told (error: ECONNREFUSED, a socket that does not
  // listen; EAGAIN, one whose queue is full). The outcome was had by the
  // link alone, without the host's guard: of two takers of this host that
  // find a link gone at once, one may remove the link the other has just
  // made in its place (between its look at the text and its removal).
  struct StrangerGuard {
    bool known = false;
    uid_t uid = 0;
    pid_t pid = 0;
    int error = 0;
  };
  std::optional<StrangerGuard> strangerGuard;
};

// Takes the folder open as folder by its holder link name: binds the host's
// guard, then makes the link, or removes a gone one and makes it again (a
// few tries while others' links come and go).
HolderTake takeHolderLink(int folder, const std::string& name);
// Binds the host's guard of the folder open as folder, for a process that
// holds the folder by a lock (decision 373): kTaken with the guard, so that
// a taker of this host that meets no lock later (the lock service gone) is
// refused by it; kHeld when a process this one trusts has it bound (a copy
// of this host that took the folder without a lock); kNotMade with
// strangerGuard when the name is bound by a socket not trusted (held by the
// lock alone); kFailed with error when no socket can be had.
// Makes no link.
HolderTake takeHostGuard(int folder);
// Removes a gone link (its text judged gone) only while that text is still
// at the name: for a taker, and for a process that holds the folder by a
// lock (the link of a copy that met no lock before). Whether that link is
// no longer there (removed now, or meanwhile); false with errno when it
// could not be removed.
bool removeGoneHolder(int folder, const std::string& name, const std::string& text);
// Removes the link when it names this process (the end of a run); whether
// it did.
bool releaseHolderLink(int folder, const std::string& name);

// This process's mark for a folder of that inode.
ProcessMark thisProcessMark(unsigned long long folder);
// Tests: the host, boot id, PID namespace and machine id this process's
// mark names from now on, as another host's would; nothing: the system's.
// Process-wide.
void setHostForTesting(const std::optional<ProcessMark>& host);

}  // namespace base
